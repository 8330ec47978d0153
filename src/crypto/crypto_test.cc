/*
 * Pins the crypto wrappers to fixed answers and checks what they refuse. Small helpers turn text
 * and hex into byte spans and keys, and results are turned back into hex so that a mismatch prints
 * readably. The hash wrappers reuse one OpenSSL context per thread, so consecutive calls also show
 * that re-initialising drops the previous state. The AEAD tests share a fixture whose key,
 * associated data, text and counter together produce one expected output, so changing one of them
 * means recomputing it.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "testing/hexbytes.h"

namespace veln::crypto {
namespace {

using testing::Hex;
using testing::ToHex;

// Returns a view, not a copy, so the characters must outlive the span. The terminating zero of a
// literal is not part of it.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A wrong length is recorded as a failure but does not stop the test: ASSERT macros need a void
// function. The copy is therefore cut to the shorter length, and missing bytes stay zero.
Key KeyFromHex(std::string_view hex) {
  std::vector<uint8_t> v = Hex(hex);
  Key k{};
  EXPECT_EQ(v.size(), k.size());
  std::copy_n(v.begin(), std::min(v.size(), k.size()), k.begin());
  return k;
}

// Counts up from 00 and wraps after ff, so Range(255) ends in fe.
std::vector<uint8_t> Range(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i);
  return v;
}

TEST(Blake2sTest, KnownAnswers) {
  // RFC 7693 appendix B.
  EXPECT_EQ(ToHex(Blake2s256(Bytes("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // The parts form hashes the concatenation.
  EXPECT_EQ(Blake2s256({Bytes("a"), Bytes(""), Bytes("bc")}), Blake2s256(Bytes("abc")));
  // Keyed mode, key 00..1f, from the BLAKE2 reference known-answer file.
  std::vector<uint8_t> key = Range(32);
  EXPECT_EQ(ToHex(KeyedBlake2s256(key, {})),
            "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  // 255 bytes are three full 64-byte blocks and one of 63, so this covers both block chaining and
  // a partly filled last block.
  EXPECT_EQ(ToHex(KeyedBlake2s256(key, Range(255))),
            "3fb735061abc519dfe979e54c1ee5bfad0a9d858b3315bad34bde999efd724dd");
}

TEST(Blake2sTest, HmacKnownAnswers) {
  // Computed independently with Python's hmac and hashlib.blake2s.
  EXPECT_EQ(ToHex(HmacBlake2s(Bytes("key"),
                              {Bytes("The quick brown fox "), Bytes("jumps over the lazy dog")})),
            "f93215bb90d4af4c3061cd932fb169fb8bb8a91d0b4022baea1271e1323cd9a0");
  // A key longer than the 64-byte block is hashed first.
  EXPECT_EQ(ToHex(HmacBlake2s(Range(100), {})),
            "60c8ad712b1d426c37f4b615c6232c8a91904ab8685338e99b3e8ac9f0834c68");
}

TEST(X25519Test, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* point;
    const char* want;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    auto got = X25519(KeyFromHex(c.scalar), KeyFromHex(c.point));
    // Must stop here on an error, because dereferencing a result that holds none is undefined.
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(ToHex(*got), c.want);
  }
}

// Each side combines its own private scalar with the other's public key; both orders must give the
// same secret.
TEST(X25519Test, KeyAgreementOfRfc7748Section6) {
  Key alice = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = KeyFromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = X25519Base(alice);
  auto bob_pub = X25519Base(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(ToHex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = X25519(alice, *bob_pub);
  auto ba = X25519(bob, *alice_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ToHex(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
}

// The scalar is a valid one from the key agreement test, so a refusal can only come from the
// point. Read as little-endian numbers, the first two points are 0 and 1, and the last is 2^255 -
// 20, one below the field prime.
TEST(X25519Test, RefusesSmallOrderPoints) {
  Key scalar = KeyFromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* p : points) {
    SCOPED_TRACE(p);
    auto got = X25519(scalar, KeyFromHex(p));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "crypto: x25519 result is all zero");
  }
}

TEST(RandomBytesTest, FillsBuffer) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Two independent 64-byte draws match by chance with probability 2^-512, so equality means the
  // buffers were not filled with random data.
  EXPECT_NE(a, b);
  // An empty request never enters the fill loop and still counts as success.
  EXPECT_TRUE(RandomBytes({}));
}

// GoogleTest builds a new fixture object for each test, so changes to these members do not carry
// over.
class AeadTest : public ::testing::Test {
 protected:
  Key key_ = KeyFromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::vector<uint8_t> ad_ = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view text_ =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // Computed independently with Python's cryptography package, nonce 00000000 0807060504030201.
  std::string want_ =
      "b8d08ad235a97bbc4dd551cc6b1911b3961e31851245f58e7f581dbe0627e811f7465bd39dd94d5546bf48ac1a"
      "2dd43cbda6f795d215ec93abb888192adfa41a10ee4bb956f2bbbe7294b33f513dbeeba962d9c2f8cc18c88a91"
      "71bebc9ffb116a4383f49408e055ad9ca5fa75dccb65b94fd963bce6a7bfba85f5b845fd1ee7f5f1";
  // All eight bytes differ, so writing the counter into the nonce in the wrong byte order would
  // change the result.
  uint64_t counter_ = 0x0102030405060708;
};

TEST_F(AeadTest, SealsKnownAnswerAndOpensIt) {
  ChaCha20Poly1305 aead(key_);
  std::vector<uint8_t> out(text_.size() + kTagSize);
  auto n = aead.Seal(counter_, ad_, Bytes(text_), out);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, out.size());
  EXPECT_EQ(ToHex(out), want_);

  // Reusing the same object for a second packet resets the state.
  auto again = aead.Seal(counter_, ad_, Bytes(text_), out);
  ASSERT_TRUE(again);
  // Sealing is deterministic, so equal inputs give equal bytes. Repeating a counter is acceptable
  // here only because the message is the same; under one key, different messages need different
  // counters.
  EXPECT_EQ(ToHex(out), want_);

  // A separate object shows that opening depends on the key alone, not on state left by the
  // sealing object.
  ChaCha20Poly1305 other(key_);
  std::vector<uint8_t> plain(text_.size());
  auto m = other.Open(counter_, ad_, out, plain);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(std::string(plain.begin(), plain.end()), text_);
}

TEST_F(AeadTest, EmptyPlaintextGivesBareTag) {
  ChaCha20Poly1305 aead(Key{});  // tag computed with Python's cryptography package
  std::array<uint8_t, kTagSize> out{};
  auto n = aead.Seal(0, {}, {}, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kTagSize);
  EXPECT_EQ(ToHex(out), "4eb972c9a8fb3a1b382bb4d36f5ffad1");
  // With 16 bytes of input the plaintext length is 16 - 16 = 0, so a zero-length output is large
  // enough.
  std::array<uint8_t, 0> none{};
  auto m = aead.Open(0, {}, out, none);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 0u);
}

TEST_F(AeadTest, RefusesAnyTampering) {
  ChaCha20Poly1305 aead(key_);
  std::vector<uint8_t> sealed(text_.size() + kTagSize);
  ASSERT_TRUE(aead.Seal(counter_, ad_, Bytes(text_), sealed));
  // Larger than the plaintext needs; Open requires only a minimum size and returns the real
  // length.
  std::vector<uint8_t> plain(sealed.size());
  for (size_t i = 0; i < sealed.size(); i++) {
    std::vector<uint8_t> bad = sealed;
    // Flips one bit per round, first through the 114 ciphertext bytes and then through the 16 tag
    // bytes.
    bad[i] ^= 0x01;
    auto got = aead.Open(counter_, ad_, bad, plain);
    ASSERT_FALSE(got.has_value()) << "byte " << i;
    EXPECT_EQ(got.error().text(), kAuthFailed);
  }
  std::vector<uint8_t> bad_ad = ad_;
  bad_ad[0] ^= 0x80;
  EXPECT_FALSE(aead.Open(counter_, bad_ad, sealed, plain));
  // A different counter gives a different nonce, so the tag no longer matches even though the
  // message is intact.
  EXPECT_FALSE(aead.Open(counter_ + 1, ad_, sealed, plain));
  // 15 bytes cannot hold a tag, so Open returns before it touches the cipher context.
  EXPECT_FALSE(aead.Open(counter_, ad_, std::span(sealed).first(kTagSize - 1), plain));
  // The genuine message still opens after all the failures.
  auto ok = aead.Open(counter_, ad_, sealed, plain);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, text_.size());
}

TEST_F(AeadTest, WorksInPlaceAndChecksBufferSizes) {
  ChaCha20Poly1305 aead(key_);
  std::vector<uint8_t> buf(text_.begin(), text_.end());
  // Room for the tag is added before any span is taken, since resizing may move the storage.
  buf.resize(text_.size() + kTagSize);
  auto n = aead.Seal(counter_, ad_, std::span(buf).first(text_.size()), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(ToHex(buf), want_);
  auto m = aead.Open(counter_, ad_, buf, buf);
  ASSERT_TRUE(m);
  // Open leaves the old tag behind the plaintext, so only the first *m bytes are compared.
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *m), text_);

  // One byte short: 114 + 16 = 130 are needed and 129 given. The size check comes before any
  // encryption.
  std::vector<uint8_t> small(text_.size() + kTagSize - 1);
  auto too_small = aead.Seal(counter_, ad_, Bytes(text_), small);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().text(), "crypto: seal buffer too small");
}

TEST_F(AeadTest, MovedObjectKeepsWorking) {
  ChaCha20Poly1305 a(key_);
  std::vector<uint8_t> out(text_.size() + kTagSize);
  // Sealing before the move creates the encryption context, so the new object must carry on with a
  // context it took over rather than build its own.
  ASSERT_TRUE(a.Seal(counter_, ad_, Bytes(text_), out));
  ChaCha20Poly1305 b(std::move(a));
  ASSERT_TRUE(b.Seal(counter_, ad_, Bytes(text_), out));
  EXPECT_EQ(ToHex(out), want_);
}

}  // namespace
}  // namespace veln::crypto
