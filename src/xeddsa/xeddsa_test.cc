/*
 * These tests check the signing code against published vectors read from JSON files and against
 * properties of freshly made signatures. The vector tests count the cases they ran, so a file with
 * missing entries cannot pass unnoticed. The other tests cover the key conversion, both sign-bit
 * branches of the signer, refusal of altered input, and the randomised nonce. Keys are either
 * fixed byte strings, hashes of short texts, which keep a test's key the same from run to run, or
 * random draws.
 */
#include "xeddsa/xeddsa.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "crypto/crypto.h"
#include "testing/hexbytes.h"

namespace veln::xeddsa {
namespace {

using testing::Hex;
using testing::ToHex;

// A wrong length is recorded as a test failure, yet the function still returns: short input is
// padded with zeros and long input is cut at 32 bytes. A bad hex digit throws from Hex instead.
std::array<uint8_t, 32> Arr32(std::string_view hex) {
  std::vector<uint8_t> v = Hex(hex);
  std::array<uint8_t, 32> a{};
  EXPECT_EQ(v.size(), 32u);
  std::copy_n(v.begin(), std::min<size_t>(v.size(), 32), a.begin());
  return a;
}

nlohmann::json Load(const std::string& name) {
  std::ifstream in(std::string(VELN_TESTDATA_DIR) + "/xeddsa/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened leaves the text empty, which parses to a discarded value rather
  // than an exception, so the check below can name the file.
  nlohmann::json doc = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded()) << name << " missing or unreadable";
  return doc;
}

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// The order of the group, little-endian.
const std::array<uint8_t, 32> kL =
    Arr32("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

TEST(Ed25519Test, Rfc8032Vectors) {
  nlohmann::json doc = Load("rfc8032-ed25519.json");
  int n = 0;
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    std::array<uint8_t, 32> pk = Arr32(v["public_key"].get<std::string>());
    std::vector<uint8_t> msg = Hex(v["message"].get<std::string>());
    std::vector<uint8_t> sig = Hex(v["signature"].get<std::string>());
    EXPECT_TRUE(verifyEd25519(pk, msg, sig));
    // Byte 10 lies in R, the first half of the signature, so this damages the point and leaves s
    // alone.
    sig[10] ^= 0x01;
    EXPECT_FALSE(verifyEd25519(pk, msg, sig));
    n++;
  }
  EXPECT_EQ(n, 5);
}

TEST(Ed25519Test, WycheproofVectors) {
  nlohmann::json doc = Load("wycheproof-ed25519_test.json");
  int n = 0;
  for (const auto& g : doc["testGroups"]) {
    std::vector<uint8_t> pk = Hex(g["publicKey"]["pk"].get<std::string>());
    ASSERT_EQ(pk.size(), 32u);
    // The span only refers to pk, and its fixed extent needs the length asserted just above.
    std::span<const uint8_t, 32> key(pk.data(), 32);
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + " " +
                   t["comment"].get<std::string>());
      // Any result other than "valid" is expected to be refused.
      bool want = t["result"].get<std::string>() == "valid";
      EXPECT_EQ(
          verifyEd25519(key, Hex(t["msg"].get<std::string>()), Hex(t["sig"].get<std::string>())),
          want);
      n++;
    }
  }
  EXPECT_EQ(n, 151);
}

TEST(XeddsaTest, SignalVectors) {
  nlohmann::json doc = Load("signal-xeddsa-vectors.json");
  int n = 0;
  for (const auto& v : doc["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    std::array<uint8_t, 32> priv = Arr32(v["private_key"].get<std::string>());
    // A vector without a public key gets the one derived from its private key.
    std::array<uint8_t, 32> pub = v.contains("public_key")
                                      ? Arr32(v["public_key"].get<std::string>())
                                      : *crypto::X25519Base(priv);
    std::vector<uint8_t> msg = Hex(v["message"].get<std::string>());
    std::vector<uint8_t> sig = Hex(v["signature"].get<std::string>());
    bool want = v["expect_valid"].get<bool>();
    EXPECT_EQ(Verify(pub, msg, sig), want);
    // Only these vectors carry the 64 random bytes, so only here can the signature be rebuilt and
    // compared byte for byte.
    if (v["kind"] == "xeddsa") {
      std::vector<uint8_t> z = Hex(v["random"].get<std::string>());
      ASSERT_EQ(z.size(), 64u);
      auto mine = SignForTest(priv, msg, std::span<const uint8_t, 64>(z.data(), 64));
      ASSERT_TRUE(mine.has_value());
      EXPECT_EQ(ToHex(*mine), ToHex(sig));
      sig[0] ^= 1;
      EXPECT_FALSE(Verify(pub, msg, sig));
      // Flipping the same bit again restores the signature, so the next refusal is due to the key
      // alone.
      sig[0] ^= 1;
      std::array<uint8_t, 32> ff;
      // With the top bit dropped, 32 bytes of 0xff are 2^255 - 1, which is 18 mod p. That u has an
      // Edwards form, so the refusal comes from the signature check and not from the conversion.
      ff.fill(0xff);
      EXPECT_FALSE(Verify(ff, msg, sig));
    }
    n++;
  }
  EXPECT_EQ(n, 3);
}

TEST(XeddsaTest, MontgomeryToEdwards) {
  // u = 9, the X25519 base point, maps to the Ed25519 base point, y = 4/5.
  std::array<uint8_t, 32> nine{};
  nine[0] = 9;
  auto base = montgomeryToEdwards(nine);
  ASSERT_TRUE(base);
  EXPECT_EQ(ToHex(*base), "5866666666666666666666666666666666666666666666666666666666666666");

  // The top bit is ignored, and values at or above p are taken modulo p.
  std::array<uint8_t, 32> nine_top = nine;
  nine_top[31] |= 0x80;
  EXPECT_EQ(montgomeryToEdwards(nine_top), base);
  // p ends in 0xed, its lowest byte, which comes first here; 0xed + 9 = 0xf6.
  std::array<uint8_t, 32> p_plus_9 =
      Arr32("f6ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_EQ(montgomeryToEdwards(p_plus_9), base);

  // u = p - 1 = -1 has no Edwards point; every signature under it is refused.
  std::array<uint8_t, 32> minus_one =
      Arr32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_FALSE(montgomeryToEdwards(minus_one).has_value());
  std::array<uint8_t, 32> priv = crypto::Blake2s256(Text("some key"));
  auto sig = Sign(priv, Text("m"));
  ASSERT_TRUE(sig);
  EXPECT_FALSE(Verify(minus_one, Text("m"), *sig));
}

// The sign bit of clamp(k)·B decides whether the signer negates its scalar; both branches must
// produce signatures that verify under the plain X25519 public key.
TEST(XeddsaTest, SignaturesVerifyWhicheverSignBitTheKeyHad) {
  // The test calls libsodium directly before any Sign, so it must initialise the library itself.
  ASSERT_GE(sodium_init(), 0);
  bool seen[2] = {false, false};
  // Each random key gives either sign bit with a chance of about one half, so 64 draws miss one of
  // them with a chance of about 2^-63.
  for (int i = 0; i < 64 && !(seen[0] && seen[1]); i++) {
    std::array<uint8_t, 32> priv;
    ASSERT_TRUE(crypto::RandomBytes(priv));
    std::array<uint8_t, 32> ed;
    // This variant clamps the scalar itself, so it yields the same point whose sign bit
    // SignForTest inspects.
    ASSERT_EQ(crypto_scalarmult_ed25519_base(ed.data(), priv.data()), 0);
    int bit = ed[31] >> 7;
    seen[bit] = true;
    auto pub = crypto::X25519Base(priv);
    ASSERT_TRUE(pub);
    std::vector<uint8_t> msg = Text("endpoint record " + std::to_string(i));
    auto sig = Sign(priv, msg);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(Verify(*pub, msg, *sig)) << "sign bit " << bit;
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(XeddsaTest, TamperingIsRefused) {
  std::array<uint8_t, 32> priv = crypto::Blake2s256(Text("node key"));
  auto pub = *crypto::X25519Base(priv);
  std::vector<uint8_t> msg = Text("veln/sig/v1 some statement");
  auto sig = Sign(priv, msg);
  ASSERT_TRUE(sig);
  ASSERT_TRUE(Verify(pub, msg, *sig));

  for (size_t i = 0; i < msg.size() * 8; i++) {
    std::vector<uint8_t> bad = msg;
    // Each round flips one bit of a fresh copy; i = 9, for example, is bit 1 of byte 1.
    bad[i / 8] ^= static_cast<uint8_t>(1 << (i % 8));
    EXPECT_FALSE(Verify(pub, bad, *sig)) << "message bit " << i;
  }
  // The first 256 rounds damage R and the last 256 damage s.
  for (size_t i = 0; i < sig->size() * 8; i++) {
    Signature bad = *sig;
    bad[i / 8] ^= static_cast<uint8_t>(1 << (i % 8));
    EXPECT_FALSE(Verify(pub, msg, bad)) << "signature bit " << i;
  }
  // s + L is the same scalar unreduced; it must be refused.
  Signature unreduced = *sig;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; i++) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry into the next byte is 0 or 1.
    unsigned sum = unreduced[32 + i] + kL[i] + carry;
    unreduced[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  // s is below L, and L is just above 2^252, so s + L fits in 32 bytes and nothing is lost.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(Verify(pub, msg, unreduced));
  // Wrong lengths and another signer's key.
  EXPECT_FALSE(Verify(pub, msg, std::span(*sig).first(63)));
  std::vector<uint8_t> longer(sig->begin(), sig->end());
  longer.push_back(0);
  EXPECT_FALSE(Verify(pub, msg, longer));
  EXPECT_FALSE(Verify(*crypto::X25519Base(crypto::Blake2s256(Text("other"))), msg, *sig));
}

TEST(XeddsaTest, SignaturesAreRandomised) {
  std::array<uint8_t, 32> priv = crypto::Blake2s256(Text("node key"));
  auto pub = *crypto::X25519Base(priv);
  auto a = Sign(priv, Text("same"));
  auto b = Sign(priv, Text("same"));
  ASSERT_TRUE(a && b);
  // A fresh z changes the nonce r, and with it R and s, though key and message are the same.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(Verify(pub, Text("same"), *a));
  EXPECT_TRUE(Verify(pub, Text("same"), *b));
}

}  // namespace
}  // namespace veln::xeddsa
