/*
 * Runs both ends of the handshake in memory and checks what each side accepts, refuses and ends up
 * with. The normal path is WriteInit on the initiator, ReadInit and WriteResp on the responder,
 * then ReadResp on the initiator. WriteResp and ReadResp each hand back a send and a recv cipher
 * state, and ExpectPair seals with one side's send and opens with the other's recv. Several error
 * tests go on to finish the exchange with the same objects, because a refused call must leave a
 * handshake usable. The cipher state tests at the end cover the nonce counter alone.
 */
#include "noiseik/handshake.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/hexbytes.h"

namespace veln::noiseik {
namespace {

using testing::ToHex;

// Bytes step by 7 and wrap modulo 256, so Fill(1) begins 1, 8, 15. Different starts give keys that
// differ at each position, and the same start gives the same key on each run.
crypto::Key Fill(uint8_t start) {
  crypto::Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(start + 7 * i);
  return k;
}

crypto::Key Pub(const crypto::Key& priv) { return *crypto::X25519Base(priv); }

void ExpectError(const auto& result, std::string_view want) {
  // A fatal assertion returns from this helper only: error() is not read on a success, but the
  // calling test carries on.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), want);
}

// Seals with one state and opens with the other, at a given counter.
void ExpectPair(CipherState& send, CipherState& recv, uint64_t counter) {
  const std::vector<uint8_t> plain = {0, 'p', 'i', 'n', 'g'};
  std::vector<uint8_t> sealed(plain.size() + crypto::kTagSize);
  // Setting both counters makes the check independent of what either state did before, and lets a
  // test jump from 0 to 12345.
  send.SetNonce(counter);
  ASSERT_TRUE(send.EncryptWithAd({}, plain, sealed));
  std::vector<uint8_t> opened(sealed.size());
  recv.SetNonce(counter);
  auto n = recv.DecryptWithAd({}, sealed, opened);
  ASSERT_TRUE(n) << n.error().text();
  // The buffer was sized for the ciphertext, 5 bytes plus the tag; the returned length cuts it
  // back to 5 for the comparison.
  opened.resize(*n);
  EXPECT_EQ(opened, plain);
}

class HandshakeTest : public ::testing::Test {
 protected:
  crypto::Key alice_ = Fill(1);
  crypto::Key bob_ = Fill(2);
  crypto::Key network_ = Fill(3);
  // Twelve bytes, 28 once sealed with a 16-byte tag. After the 32-byte ephemeral key and the
  // 48-byte sealed static key, that makes an initiation of 108 bytes.
  std::vector<uint8_t> stamp_ = testing::Hex("400000000000000a 00000000");
};

TEST_F(HandshakeTest, CompletesAndSplitsIntoMatchingStates) {
  auto ini = NewInitiator(alice_, network_, Pub(bob_));
  auto res = NewResponder(bob_, network_);
  ASSERT_TRUE(ini && res);
  EXPECT_TRUE(ini->initiator());
  EXPECT_FALSE(res->initiator());
  // The responder is built without knowing its caller; the initiator's static key arrives sealed
  // inside message 1.
  EXPECT_FALSE(res->RemoteStatic().has_value());

  auto m1 = ini->WriteInit(stamp_);
  ASSERT_TRUE(m1) << m1.error().text();
  EXPECT_EQ(m1->size(), kInitMessageSize);
  auto r1 = res->ReadInit(*m1);
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->payload, stamp_);
  EXPECT_EQ(r1->remote_static, Pub(alice_));
  EXPECT_EQ(res->RemoteStatic(), Pub(alice_));

  auto m2 = res->WriteResp();
  ASSERT_TRUE(m2) << m2.error().text();
  EXPECT_EQ(m2->message.size(), kRespMessageSize);
  auto r2 = ini->ReadResp(m2->message);
  ASSERT_TRUE(r2) << r2.error().text();
  // WriteResp was given no payload, so message 2 is just the 32-byte ephemeral key and a 16-byte
  // tag, 48 bytes.
  EXPECT_TRUE(r2->payload.empty());

  ExpectPair(r2->send, m2->recv, 0);
  ExpectPair(m2->send, r2->recv, 0);
  ExpectPair(r2->send, m2->recv, 12345);
  // The two directions use different keys.
  std::vector<uint8_t> sealed(crypto::kTagSize), out(0);
  // Both counters are put at 0, which leaves the key as the only difference between the two
  // states. The plaintext is empty, so the sealed bytes are the tag alone.
  r2->send.SetNonce(0);
  ASSERT_TRUE(r2->send.EncryptWithAd({}, {}, sealed));
  r2->recv.SetNonce(0);
  ExpectError(r2->recv.DecryptWithAd({}, sealed, out), kErrDecrypt);
}

TEST_F(HandshakeTest, ResponderGivenItsPublicKeyAnswersTheSame) {
  // The manager passes its own public key instead of deriving it per initiation; the exchange
  // must be the one a responder that derives it makes.
  auto ini = NewInitiator(alice_, network_, Pub(bob_));
  auto res = NewResponder(bob_, Pub(bob_), network_);
  ASSERT_TRUE(ini && res);
  auto m1 = ini->WriteInit(stamp_);
  ASSERT_TRUE(m1);
  auto r1 = res->ReadInit(*m1);
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->remote_static, Pub(alice_));
  auto m2 = res->WriteResp();
  ASSERT_TRUE(m2);
  auto r2 = ini->ReadResp(m2->message);
  ASSERT_TRUE(r2) << r2.error().text();
  ExpectPair(r2->send, m2->recv, 0);
  ExpectPair(m2->send, r2->recv, 1);

  // A public key that is not its own makes it a responder for someone else.
  auto wrong = NewResponder(bob_, Pub(alice_), network_);
  // A new initiator is needed because the first has already written its message 1. The private key
  // still matches this message; what differs is the responder public key that Noise IK hashes
  // before the first message, so the sealed static key fails to open.
  auto m1b = NewInitiator(alice_, network_, Pub(bob_))->WriteInit(stamp_);
  ASSERT_TRUE(wrong && m1b);
  ExpectError(wrong->ReadInit(*m1b), kErrDecrypt);
}

TEST_F(HandshakeTest, EphemeralKeysAreFresh) {
  auto a = NewInitiator(alice_, network_, Pub(bob_));
  auto b = NewInitiator(alice_, network_, Pub(bob_));
  auto ma = a->WriteInit(stamp_);
  auto mb = b->WriteInit(stamp_);
  ASSERT_TRUE(ma && mb);
  // The first 32 bytes are the ephemeral public key, sent in the clear. All other inputs are
  // equal, so a repeat here would mean a reused ephemeral.
  EXPECT_NE(ToHex(std::span(*ma).first(32)), ToHex(std::span(*mb).first(32)));
}

TEST_F(HandshakeTest, DifferentNetworkKeysFailAtTheInitiator) {
  auto ini = NewInitiator(alice_, network_, Pub(bob_));
  auto res = NewResponder(bob_, Fill(4));
  auto m1 = ini->WriteInit(stamp_);
  ASSERT_TRUE(m1);
  // The psk enters only with message 2: the responder cannot tell yet.
  ASSERT_TRUE(res->ReadInit(*m1));
  auto m2 = res->WriteResp();
  ASSERT_TRUE(m2);
  // Only the initiator notices the mismatch. By now the responder already holds split cipher
  // states, which no peer can match.
  ExpectError(ini->ReadResp(m2->message), kErrDecrypt);
}

TEST_F(HandshakeTest, InitiationForAnotherResponderFails) {
  crypto::Key carol = Fill(5);
  auto ini = NewInitiator(alice_, network_, Pub(carol));
  auto res = NewResponder(bob_, network_);
  auto m1 = ini->WriteInit(stamp_);
  ASSERT_TRUE(m1);
  ExpectError(res->ReadInit(*m1), kErrDecrypt);
  // A failed read must not expose a peer identity, not even a partly processed one.
  EXPECT_FALSE(res->RemoteStatic().has_value());
}

TEST_F(HandshakeTest, WrongSideCallsFailAndLeaveTheStateUntouched) {
  auto ini = NewInitiator(alice_, network_, Pub(bob_));
  auto res = NewResponder(bob_, network_);
  ExpectError(res->WriteInit(stamp_), "noiseik: WriteInit on responder");
  // The dummy buffers here and below have the lengths of genuine messages, 108 and 48, so the
  // refusal comes from the role or the order and not from a short input.
  ExpectError(ini->ReadInit(std::vector<uint8_t>(108)), "noiseik: ReadInit on initiator");
  ExpectError(ini->WriteResp(), kErrWriteRespOnInitiator);
  ExpectError(res->ReadResp(std::vector<uint8_t>(48)), kErrReadRespOnResponder);
  // Out of order on the right side.
  ExpectError(ini->ReadResp(std::vector<uint8_t>(48)), kErrOutOfOrder);
  ExpectError(res->WriteResp(), kErrOutOfOrder);

  auto m1 = ini->WriteInit(stamp_);
  ASSERT_TRUE(m1);
  ExpectError(ini->WriteInit(stamp_), kErrOutOfOrder);
  ASSERT_TRUE(res->ReadInit(*m1));
  ExpectError(res->ReadInit(*m1), kErrOutOfOrder);
  auto m2 = res->WriteResp();
  ASSERT_TRUE(m2);
  ExpectError(res->WriteResp(), kErrOutOfOrder);
  auto r2 = ini->ReadResp(m2->message);
  ASSERT_TRUE(r2);
  // Even the genuine response is refused a second time, and the cipher states already handed out
  // keep working.
  ExpectError(ini->ReadResp(m2->message), kErrOutOfOrder);
  ExpectPair(r2->send, m2->recv, 0);
}

// A forged or damaged response must not spoil the handshake: the genuine one still completes.
TEST_F(HandshakeTest, FailedReadsLeaveTheStateUntouched) {
  auto ini = NewInitiator(alice_, network_, Pub(bob_));
  auto res = NewResponder(bob_, network_);
  auto m1 = ini->WriteInit(stamp_);
  ASSERT_TRUE(m1);

  // One bit is flipped in each byte in turn, covering the ephemeral key, the sealed static key and
  // the sealed payload. The same responder takes all the damaged copies, so a failure that altered
  // its keys or hash would make the genuine read below fail.
  for (size_t i = 0; i < m1->size(); i++) {
    std::vector<uint8_t> bad = *m1;
    bad[i] ^= 0x20;
    EXPECT_FALSE(res->ReadInit(bad).has_value()) << "byte " << i;
  }
  for (size_t n = 0; n < m1->size(); n++) {
    EXPECT_FALSE(res->ReadInit(std::span(*m1).first(n)).has_value()) << "length " << n;
  }
  // One byte below the minimum of 96: 32 for the ephemeral key, 48 for the sealed static key and
  // 16 for the tag of an empty payload.
  ExpectError(res->ReadInit(std::span(*m1).first(95)), kErrShortMessage);
  ASSERT_TRUE(res->ReadInit(*m1));
  auto m2 = res->WriteResp();
  ASSERT_TRUE(m2);

  for (size_t i = 0; i < m2->message.size(); i++) {
    std::vector<uint8_t> bad = m2->message;
    bad[i] ^= 0x01;
    EXPECT_FALSE(ini->ReadResp(bad).has_value()) << "byte " << i;
  }
  for (size_t n = 0; n < m2->message.size(); n++) {
    EXPECT_FALSE(ini->ReadResp(std::span(m2->message).first(n)).has_value()) << "length " << n;
  }
  // One byte below the 48 that an empty response needs.
  ExpectError(ini->ReadResp(std::span(m2->message).first(47)), kErrShortMessage);
  auto r2 = ini->ReadResp(m2->message);
  ASSERT_TRUE(r2) << r2.error().text();
  ExpectPair(r2->send, m2->recv, 7);
  ExpectPair(m2->send, r2->recv, 7);
}

TEST_F(HandshakeTest, SmallOrderEphemeralIsRefused) {
  auto res = NewResponder(bob_, network_);
  std::vector<uint8_t> m1(kInitMessageSize, 0);  // ephemeral key 0: a small-order point
  // The error comes from the key agreement itself, not from a failed decryption: an all-zero
  // shared secret is refused before it can serve as a key.
  ExpectError(res->ReadInit(m1), "crypto: x25519 result is all zero");
}

TEST_F(HandshakeTest, RandomInputIsRefusedWithoutCrash) {
  // The fixed seed repeats the same inputs on each run. Lengths 0 to 300 cover both message sizes,
  // 48 and 108, with room on either side.
  std::mt19937 rng(7);
  for (size_t n = 0; n <= 300; n++) {
    std::vector<uint8_t> b(n);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    auto res = NewResponder(bob_, network_);
    EXPECT_FALSE(res->ReadInit(b).has_value()) << n;
    auto ini = NewInitiator(alice_, network_, Pub(bob_));
    // Without this call ReadResp would refuse for being out of order and the random bytes would
    // not be examined.
    ASSERT_TRUE(ini->WriteInit(stamp_));
    EXPECT_FALSE(ini->ReadResp(b).has_value()) << n;
  }
}

TEST(CipherStateTest, RefusesTheReservedNonce) {
  CipherState cs(Fill(9));
  std::vector<uint8_t> out(crypto::kTagSize);
  // The last usable counter. Sealing with it succeeds and moves the state to kMaxNonce, where both
  // sealing and opening are refused.
  cs.SetNonce(kMaxNonce - 1);
  ASSERT_TRUE(cs.EncryptWithAd({}, {}, out));
  EXPECT_EQ(cs.Nonce(), kMaxNonce);
  ExpectError(cs.EncryptWithAd({}, {}, out), kErrNonceExhausted);
  std::vector<uint8_t> plain;
  ExpectError(cs.DecryptWithAd({}, out, plain), kErrNonceExhausted);
}

TEST(CipherStateTest, FailedDecryptKeepsTheNonce) {
  CipherState a(Fill(9)), b(Fill(9));
  std::vector<uint8_t> sealed(crypto::kTagSize + 3), plain(3);
  const std::vector<uint8_t> msg = {1, 2, 3};
  ASSERT_TRUE(a.EncryptWithAd({}, msg, sealed));
  std::vector<uint8_t> bad = sealed;
  bad[0] ^= 1;
  ExpectError(b.DecryptWithAd({}, bad, plain), kErrDecrypt);
  // Had the failed attempt advanced the counter, the genuine message, sealed at 0, would no longer
  // open.
  EXPECT_EQ(b.Nonce(), 0u);
  ASSERT_TRUE(b.DecryptWithAd({}, sealed, plain));
  EXPECT_EQ(plain, msg);
  EXPECT_EQ(b.Nonce(), 1u);
}

}  // namespace
}  // namespace veln::noiseik
