/*
 * Exercises Session end to end, on pairs of sessions keyed by a real handshake rather than by
 * fixed cipher states. Most tests seal on the initiator and open on the responder, then check
 * counters, receiver indexes and error texts. The rest cover the limits: short buffers, the end of
 * the counter range, the rekey age and two threads sending at once. Each test makes its own pair,
 * so send counters start at 0 and the replay windows start empty.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "noiseik/handshake.h"
#include "testing/fake_clock.h"
#include "testing/hexbytes.h"

namespace veln::session {
namespace {

using testing::FakeClock;

// The cast keeps the low 8 bits, so the bytes count upwards and wrap after 255. Fill(1) begins at
// 31, Fill(2) at 62 and Fill(3) at 93, which gives three distinct keys.
crypto::Key Fill(uint8_t start) {
  crypto::Key k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(start * 31 + i);
  return k;
}

struct Pair {
  std::unique_ptr<Session> initiator;
  std::unique_ptr<Session> responder;
};

// Runs a real handshake and builds both sides' sessions the way the manager does.
Pair MakePair(base::Clock clock = base::SystemClock()) {
  // Both sides share net, and the initiator has to know the responder's public key before it can
  // start.
  crypto::Key a = Fill(1), b = Fill(2), net = Fill(3);
  auto ini = noiseik::NewInitiator(a, net, *crypto::X25519Base(b));
  auto res = noiseik::NewResponder(b, net);
  auto m1 = ini->WriteInit(testing::Hex("400000000000000a00000000"));
  auto r1 = res->ReadInit(*m1);
  auto m2 = res->WriteResp();
  auto r2 = ini->ReadResp(m2->message);
  EXPECT_TRUE(r2.has_value());
  // The responder learns the initiator's key from message 1.
  identity::PublicKey a_pub{r1->remote_static}, b_pub{*crypto::X25519Base(b)};
  // The indexes mirror each other: frames from the initiator carry 22, which is the responder's
  // local index. Both sessions get the same clock, so a test can age them together.
  return Pair{
      Session::New(/*local_index=*/11, /*remote_index=*/22, b_pub, std::move(r2->send),
                   std::move(r2->recv), clock),
      Session::New(/*local_index=*/22, /*remote_index=*/11, a_pub, std::move(m2->send),
                   std::move(m2->recv), clock),
  };
}

std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

// The two directions count separately. The initiator's frame in round i has counter i even though
// the responder seals a frame of its own in every round.
TEST(SessionTest, FramesFlowBothWays) {
  Pair p = MakePair();
  EXPECT_EQ(p.initiator->Peer().bytes, *crypto::X25519Base(Fill(2)));
  for (int i = 0; i < 3; i++) {
    auto f = p.initiator->Encrypt(Text("hello"));
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->ReceiverIndex, 22u);
    EXPECT_EQ(f->Counter, static_cast<uint64_t>(i));
    auto plain = p.responder->Decrypt(*f);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(*plain, Text("hello"));

    auto g = p.responder->Encrypt(Text("back"));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->ReceiverIndex, 11u);
    auto back = p.initiator->Decrypt(*g);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Text("back"));
  }
}

// An empty plaintext still yields a 16-byte tag, and the 16-byte header brings the marshalled
// frame to 32 bytes.
TEST(SessionTest, KeepaliveIsABareTag) {
  Pair p = MakePair();
  auto f = p.initiator->Encrypt({});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Ciphertext.size(), 16u);
  EXPECT_EQ(f->Marshal().size(), 32u);
  auto plain = p.responder->Decrypt(*f);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

TEST(SessionTest, FrameFormsMatchTheRecordForms) {
  Pair p = MakePair();
  std::vector<uint8_t> payload = Text("\x00packet bytes");
  // In place: the plaintext is built behind the header's headroom.
  std::vector<uint8_t> buf(payload.size() + kFrameOverhead);
  std::copy(payload.begin(), payload.end(), buf.begin() + wire::kDataHeaderSize);
  // The plaintext starts at out[16], exactly where its ciphertext is written. A source that
  // overlapped at another offset would not be sealing in place.
  auto n = p.initiator->EncryptFrame(std::span(buf).subspan(16, payload.size()), buf);
  ASSERT_TRUE(n) << n.error().text();
  ASSERT_EQ(*n, buf.size());
  auto parsed = wire::Parse(buf);
  ASSERT_TRUE(parsed);
  const wire::Data& frame = std::get<wire::Data>(*parsed);
  EXPECT_EQ(frame.ReceiverIndex, 22u);
  EXPECT_EQ(frame.Counter, 0u);

  // Opened in place from a view of the received buffer.
  auto view = wire::ParseDataView(buf);
  ASSERT_TRUE(view);
  std::span<uint8_t> ct(buf.data() + 16, view->Ciphertext.size());
  // Input and output are the same span, so the plaintext replaces the ciphertext from its first
  // byte and ends 16 bytes earlier, where the tag began.
  auto m = p.responder->DecryptTo(view->Counter, ct, ct);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(std::vector<uint8_t>(ct.begin(), ct.begin() + *m), payload);

  // One byte short of the 32 bytes of overhead. The size is checked before a counter is taken, so
  // this refusal uses none up.
  auto too_small = p.initiator->EncryptFrame(payload, std::span(buf).first(payload.size() + 31));
  ASSERT_FALSE(too_small.has_value());
  EXPECT_EQ(too_small.error().text(), "session: frame buffer too small");
}

TEST(SessionTest, ReplaysAndStaleFramesAreRefused) {
  Pair p = MakePair();
  std::vector<wire::Data> frames;
  // The session is new, so frames[i] has counter i and the steps below can use a counter as an
  // index.
  for (int i = 0; i <= 100; i++) frames.push_back(*p.initiator->Encrypt(Text("x")));
  struct Step {
    int counter;
    const char* want_error;  // nullptr: accepted
  };
  // After 100, counter 37 is 63 behind and is accepted once. 36 is 64 behind and gets the replay
  // error although it was never delivered, since the window cannot tell the two cases apart. 99
  // still passes, so the refusals in between changed nothing.
  const Step steps[] = {
      {100, nullptr},     {100, kErrReplayed}, {37, nullptr},
      {37, kErrReplayed}, {36, kErrReplayed},  {99, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.counter);
    auto got = p.responder->Decrypt(frames[s.counter]);
    if (s.want_error == nullptr) {
      // gtest evaluates the streamed message only on failure, so error() is not called on a result
      // that holds a value.
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), s.want_error);
    }
  }
}

TEST(SessionTest, ForgedFrameDoesNotMoveTheWindow) {
  Pair p = MakePair();
  auto f = p.initiator->Encrypt(Text("genuine"));
  ASSERT_TRUE(f);
  // Ciphertext includes the tag, so this damages each of the 7 text bytes and 16 tag bytes in
  // turn. Every attempt reuses counter 0, which must stay free for the genuine frame at the end.
  for (size_t i = 0; i < f->Ciphertext.size(); i++) {
    wire::Data bad = *f;
    bad.Ciphertext[i] ^= 0x04;
    auto got = p.responder->Decrypt(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), noiseik::kErrDecrypt);
  }
  // A forged frame with a far-ahead counter must not push the genuine one out of the window.
  wire::Data ahead = *f;
  // The counter is also the nonce, so changing it alone is enough to break authentication.
  ahead.Counter = 1000;
  EXPECT_FALSE(p.responder->Decrypt(ahead).has_value());
  // With no room for a tag, this is refused by the length check in Decrypt before the cipher is
  // used.
  wire::Data empty{.ReceiverIndex = 22, .Counter = 0, .Ciphertext = {}};
  EXPECT_FALSE(p.responder->Decrypt(empty).has_value());
  auto ok = p.responder->Decrypt(*f);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, Text("genuine"));
}

TEST(SessionTest, CounterRangeEndsWithoutWrapping) {
  Pair p = MakePair();
  p.initiator->SetSendCounterForTest(noiseik::kMaxNonce - 1);
  auto last = p.initiator->Encrypt(Text("last"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Counter, noiseik::kMaxNonce - 1);
  // The counter stays at kMaxNonce once it gets there, so repeated attempts fail alike instead of
  // wrapping to 0.
  for (int i = 0; i < 3; i++) {
    auto refused = p.initiator->Encrypt(Text("one too many"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), noiseik::kErrNonceExhausted);
  }
  // A received frame claiming the reserved counter is refused too.
  wire::Data forged = *last;
  forged.Counter = noiseik::kMaxNonce;
  EXPECT_FALSE(p.responder->Decrypt(forged).has_value());
  // The refused frame did not start the window, so this is the first counter it sees and may have
  // any value.
  EXPECT_TRUE(p.responder->Decrypt(*last).has_value());
}

TEST(SessionTest, RekeyIsDueStrictlyAfter120Seconds) {
  FakeClock clock;
  Pair p = MakePair(clock.AsClock());
  EXPECT_EQ(p.initiator->Created(), clock.Now());
  EXPECT_FALSE(p.initiator->ShouldRekey());
  clock.Advance(std::chrono::seconds(120));
  // The comparison is strict: at exactly 120 seconds the session is not yet due, and one
  // nanosecond later it is.
  EXPECT_FALSE(p.initiator->ShouldRekey());
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(p.initiator->ShouldRekey());
}

// Each thread appends to its own vector, so the session is the only object they share while
// running, and its mutex is what keeps the counters distinct.
TEST(SessionTest, ConcurrentSendersGetDistinctCounters) {
  Pair p = MakePair();
  constexpr int kPerThread = 500;
  std::vector<wire::Data> a, b;
  std::thread ta([&] {
    for (int i = 0; i < kPerThread; i++) a.push_back(*p.initiator->Encrypt(Text("a")));
  });
  std::thread tb([&] {
    for (int i = 0; i < kPerThread; i++) b.push_back(*p.initiator->Encrypt(Text("b")));
  });
  ta.join();
  tb.join();
  std::vector<wire::Data> all = a;
  all.insert(all.end(), b.begin(), b.end());
  // Sorting restores the sending order. Opening all of a before b could leave early counters of b
  // more than 63 behind, and the window would refuse them.
  std::sort(all.begin(), all.end(),
            [](const wire::Data& x, const wire::Data& y) { return x.Counter < y.Counter; });
  std::set<uint64_t> counters;
  for (const wire::Data& f : all) {
    counters.insert(f.Counter);
    EXPECT_TRUE(p.responder->Decrypt(f).has_value()) << f.Counter;
  }
  // A counter used twice would collapse in the set and leave fewer than 1000 entries.
  EXPECT_EQ(counters.size(), 2u * kPerThread);
}

}  // namespace
}  // namespace veln::session
