/*
 * Checks key derivation, text form, addresses and hashing against fixed vectors, and uses freshly
 * generated keys for properties that must hold for arbitrary input. Expected keys are built from
 * hex, which bypasses the base64 parser, so a parser error cannot hide in both sides of a
 * comparison. The parse tests feed the same kind of text to the public and private parsers where
 * the two must agree.
 */
#include "identity/keys.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "testing/hexbytes.h"

namespace veln::identity {
namespace {

using ::veln::testing::Hex;

// Works for both key types, since each has a bytes array. The hex must not exceed 32 bytes, as the
// copy does not check; a shorter one would leave zeros at the end.
template <typename K>
K FromHex(std::string_view hex) {
  K k;
  std::vector<uint8_t> b = Hex(hex);
  std::copy(b.begin(), b.end(), k.bytes.begin());
  return k;
}

// RFC 7748 section 6.1 key pairs.
constexpr const char* kAlicePriv =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePub =
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kBobPriv = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";

TEST(KeysTest, PublicMatchesRfc7748) {
  struct Case {
    const char* priv;
    const char* pub;
  };
  // Each private key must give the published public key, which pins the derivation to the standard
  // rather than to its own earlier results.
  for (const Case& c : {Case{kAlicePriv, kAlicePub}, Case{kBobPriv, kBobPub}}) {
    SCOPED_TRACE(c.priv);
    base::Result<PublicKey> pub = FromHex<PrivateKey>(c.priv).Public();
    ASSERT_TRUE(pub.has_value()) << pub.error().text();
    EXPECT_EQ(*pub, FromHex<PublicKey>(c.pub));
  }
}

TEST(KeysTest, UnclampedPrivateKeyIsKeptAsWritten) {
  // Alice's key with bit 7 of byte 31 set: clamping would clear it (and set bit 6).
  const std::string unclamped_text = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LKo=";
  base::Result<PrivateKey> k = ParsePrivateKey(unclamped_text);
  ASSERT_TRUE(k.has_value()) << k.error().text();
  // The published last byte is 0x2a; with bit 7 set it becomes 0xaa. Parsing must not turn it
  // back.
  EXPECT_EQ(k->bytes[31], 0xaa);
  EXPECT_EQ(k->String(), unclamped_text);
  // The same public key as the stored RFC form and as the fully clamped form.
  PrivateKey clamped = *k;
  // Clamping by hand: byte 0 goes from 0x77 to 0x70, and byte 31 from 0xaa to 0x2a and then to
  // 0x6a. X25519 makes the same changes internally, so the public key stays the same.
  clamped.bytes[0] &= 248;
  clamped.bytes[31] = (clamped.bytes[31] & 127) | 64;
  EXPECT_EQ(*k->Public(), FromHex<PublicKey>(kAlicePub));
  EXPECT_EQ(*clamped.Public(), FromHex<PublicKey>(kAlicePub));
  // This text differs from the first by one character, K to C, which is bit 7 of the last byte
  // cleared again.
  EXPECT_EQ(*ParsePrivateKey("dwfdEzIKpN08UxAdMmUyMz8GB5lxoQdroFr5aF10XLh=")->Public(),
            FromHex<PublicKey>(kAlicePub));
}

TEST(KeysTest, TextForm) {
  PublicKey alice = FromHex<PublicKey>(kAlicePub);
  EXPECT_EQ(alice.String(), "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
  EXPECT_EQ(FromHex<PrivateKey>(kBobPriv).String(), "XanQvhFEewf10D+Xi3PN1x66wEpzTHg4YJ+WM/+K4Au=");
  EXPECT_EQ(PublicKey{}.String(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");

  // Round trip for many keys, each text 44 characters ending in '='.
  for (int i = 0; i < 64; ++i) {
    base::Result<PrivateKey> priv = GeneratePrivateKey();
    ASSERT_TRUE(priv.has_value());
    PublicKey pub = *priv->Public();
    for (const std::string& text : {priv->String(), pub.String()}) {
      // 32 bytes are ten groups of three plus two left over, so eleven groups of four characters,
      // the last one padded with a single '='.
      EXPECT_EQ(text.size(), 44u);
      EXPECT_EQ(text.back(), '=');
    }
    EXPECT_EQ(*ParsePrivateKey(priv->String()), *priv);
    EXPECT_EQ(*ParsePublicKey(pub.String()), pub);
  }
}

TEST(KeysTest, ParseErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string good = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
  // Offsets count from 0 and include skipped line breaks, which is why a blank after a newline is
  // reported at 45 and not 44. An incomplete last group is reported at its start: 43 characters
  // are ten full groups, then a broken one at 40. The 31 and 33 byte cases are valid base64 of 44
  // characters, differing in padding, so the length check rejects them and not the decoder.
  const Case cases[] = {
      {"padding left off", good.substr(0, 43), "illegal base64 data at input byte 40"},
      {"31 bytes",
       "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "identity: key must be 32 bytes, got 31"},
      {"33 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       "identity: key must be 32 bytes, got 33"},
      {"empty", "", "identity: key must be 32 bytes, got 0"},
      {"leading blank", " " + good, "illegal base64 data at input byte 0"},
      {"trailing blank", good + " ", "illegal base64 data at input byte 44"},
      {"trailing newline then blank", good + "\n ", "illegal base64 data at input byte 45"},
      {"url alphabet",
       "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=", "illegal base64 data at input byte 23"},
      {"two keys", good + good, "illegal base64 data at input byte 44"},
  };
  // Both parsers must give the same message for the same text, because they share one decoding
  // step.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<PublicKey> pub = ParsePublicKey(c.text);
    ASSERT_FALSE(pub.has_value());
    EXPECT_EQ(pub.error().text(), c.want);
    base::Result<PrivateKey> priv = ParsePrivateKey(c.text);
    ASSERT_FALSE(priv.has_value());
    EXPECT_EQ(priv.error().text(), c.want);
  }
}

TEST(KeysTest, LineBreaksInsideKeyTextAreSkipped) {
  const PublicKey want = FromHex<PublicKey>(kAlicePub);
  // Breaks are accepted within the text and after the padding, so wrapped keys and keys read with
  // their line ending both parse.
  for (const char* text : {"hSDwCYkwp1R0i33ctD73Wg2/Og0m\nOBr066SpjqqbTmo=",
                           "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\r\n",
                           "hSDwCYkwp1R0i33ctD73Wg2/\r\nOg0mOBr066SpjqqbTmo="}) {
    SCOPED_TRACE(base::Quote(text));
    base::Result<PublicKey> k = ParsePublicKey(text);
    ASSERT_TRUE(k.has_value()) << k.error().text();
    EXPECT_EQ(*k, want);
  }
}

TEST(KeysTest, OverlayAddress) {
  // Expected values: 0xfd then the first 15 bytes of BLAKE2s-256 of the key, computed with an
  // independent BLAKE2s implementation.
  struct Case {
    const char* pub;
    const char* addr;
  };
  // The first row shows the layout: fd is the fixed byte, and 15, 6c, 32 are the first digest
  // bytes. The text form drops leading zeros, so the group b5e in the last row is 0x0b5e.
  const Case cases[] = {
      {kAlicePub, "fd15:6c32:9c9c:a9de:a7d5:cdd2:c4e5:c3b2"},
      {kBobPub, "fd00:8ae4:1c50:2430:ca00:41d4:291e:ea5c"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "fd32:b5e:a99e:653b:c2b5:93db:4130:d10a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pub);
    base::IPAddr a = FromHex<PublicKey>(c.pub).OverlayAddr();
    EXPECT_TRUE(a.Is6());
    EXPECT_EQ(a.zone(), "");
    EXPECT_EQ(a.String(), c.addr);
  }

  // Every address lies in fd00::/8; different keys give different addresses.
  std::set<base::IPAddr> seen;
  for (int i = 0; i < 200; ++i) {
    PublicKey k = *GeneratePrivateKey()->Public();
    base::IPAddr a = k.OverlayAddr();
    EXPECT_EQ(a.As16()[0], 0xfd);
    EXPECT_TRUE(a.IsPrivate());
    seen.insert(a);
  }
  // Addresses keep 120 hash bits, so a repeat among 200 keys would point to a derivation error and
  // not to chance.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(KeysTest, GeneratedKeysAreFreshAndUnclamped) {
  std::set<PrivateKey> keys;
  bool saw_unclamped = false;
  for (int i = 0; i < 64; ++i) {
    base::Result<PrivateKey> k = GeneratePrivateKey();
    ASSERT_TRUE(k.has_value());
    EXPECT_FALSE(k->IsZero());
    keys.insert(*k);
    // Stored bytes are as drawn: over 64 keys some low bits of byte 0 or bit 7 of byte 31 are
    // set (the chance that none is, with clamping absent, is 2^-256).
    if ((k->bytes[0] & 7) != 0 || (k->bytes[31] & 0x80) != 0 || (k->bytes[31] & 0x40) == 0) {
      saw_unclamped = true;
    }
  }
  // The set drops duplicates, so a full count means no key was drawn twice.
  EXPECT_EQ(keys.size(), 64u);
  EXPECT_TRUE(saw_unclamped);
}

TEST(KeysTest, ValueSemanticsAndHashing) {
  PublicKey a = FromHex<PublicKey>(kAlicePub);
  PublicKey b = FromHex<PublicKey>(kBobPub);
  EXPECT_TRUE(PublicKey{}.IsZero());
  EXPECT_FALSE(a.IsZero());
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);  // bytewise: 0x85 < 0xde
  PublicKey copy = a;
  EXPECT_EQ(copy, a);
  // Flips one bit in the last byte, which shows that comparison covers the whole key.
  copy.bytes[31] ^= 1;
  EXPECT_NE(copy, a);

  // No hasher is named, so this also checks that the std::hash specialization for PublicKey is
  // found.
  std::unordered_map<PublicKey, std::string> by_key;
  by_key[a] = "alice";
  by_key[b] = "bob";
  by_key[copy] = "other";
  EXPECT_EQ(by_key.size(), 3u);
  // The lookup uses a separately built key, so it succeeds only if equal bytes give equal hashes.
  // A miss would insert an empty string and fail the comparison.
  EXPECT_EQ(by_key[FromHex<PublicKey>(kAlicePub)], "alice");
  EXPECT_EQ(PublicKeyHash{}(a), std::hash<PublicKey>{}(FromHex<PublicKey>(kAlicePub)));
}

}  // namespace
}  // namespace veln::identity
