/*
 * Checks the link layer from the bytes up: framing against an in-memory stream, then real TLS
 * links over loopback, then the certificate a listener presents. The accepting side runs its
 * handshake inside its first read or write while Dial waits for that handshake, so the tests that
 * complete a link put one end on a second thread and make the accepted end read or send before
 * they collect the dialer's result. MakeLink packs that sequence for tests that need a ready pair.
 * The certificate tests do the same with a helper thread that serves one connection while an
 * OpenSSL client talks to it.
 */
#include "transport/tlslink.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <thread>

#include "testing/hexbytes.h"

namespace veln::transport {
namespace {

using ::testing::HasSubstr;
using testing::Hex;
using ::testing::Not;

// ---------------------------------------------------------------------------------------------
// Framing on an in-memory stream.

// Serves `input` in reads of at most `chunk` bytes (so frames arrive split), then end of stream
// or `read_error`; records each Write call separately, failing the call numbered `fail_write`.
class FakeStream : public Stream {
 public:
  // The default chunk of 1 MiB exceeds the inputs used here, so by default a read is limited just
  // by the caller's buffer and the bytes left.
  explicit FakeStream(std::vector<uint8_t> input = {}, size_t chunk = 1 << 20)
      : input_(input.begin(), input.end()), chunk_(chunk) {}

  base::Status Write(std::span<const uint8_t> data) override {
    // The check comes before the recording, so `writes` holds just the calls that succeeded. A
    // failed call does not raise the count, so calls after it fail as well.
    if (writes.size() + 1 == fail_write) return base::Fail("write: broken pipe");
    writes.emplace_back(data.begin(), data.end());
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> out) override {
    if (input_.empty()) {
      // The error surfaces only once the input is drained, which lets a test place a failure at an
      // exact byte position inside a frame.
      if (read_error) return base::Fail(*read_error);
      return size_t{0};
    }
    // At least 1 whenever input is left, since neither `out` nor the chunk is empty, so 0 keeps
    // its meaning of end of stream. With a 4-byte buffer, chunk 3 and 5 bytes left, this hands out
    // 3.
    size_t n = std::min({out.size(), chunk_, input_.size()});
    std::copy_n(input_.begin(), n, out.begin());
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  std::vector<std::vector<uint8_t>> writes;
  size_t fail_write = 0;  // 1-based; 0 never fails
  std::optional<std::string> read_error;

 private:
  std::deque<uint8_t> input_;
  size_t chunk_;
};

// Joins recorded writes into the byte sequence the far end would read, for example header and
// payload into one frame.
std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bytes step by 7 modulo 256: seed 1 gives 1, 8, 15 and so on. Neighbouring bytes differ, so a
// payload shifted or missing a byte does not compare equal.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

TEST(FrameTest, WritesHeaderAndPayloadInTwoCallsAndReadsThemBack) {
  struct Case {
    size_t size;
    std::vector<uint8_t> header;
  };
  // The sizes are both limits of the length field's range, one that needs the second byte, and one
  // with two non-zero bytes: 1380 = 5 * 256 + 100, hence 05 64.
  const Case cases[] = {
      {1, Hex("00 00 00 01")},
      {256, Hex("00 00 01 00")},
      {1380, Hex("00 00 05 64")},
      {65535, Hex("00 00 ff ff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> payload = Pattern(c.size, static_cast<uint8_t>(c.size));
    FakeStream out;
    ASSERT_TRUE(writeFrame(out, payload).has_value());
    ASSERT_EQ(out.writes.size(), 2u);
    EXPECT_EQ(out.writes[0], c.header);
    EXPECT_EQ(out.writes[1], payload);

    // Back again, also when the stream hands out a few bytes at a time.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      // With chunk 3 no single read can deliver the four header bytes, so the reader has to loop
      // within the header as well as within the payload.
      FakeStream in(Concat(out.writes), chunk);
      auto got = readFrame(in);
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, payload);
      // Equal contents would not reveal spare room in the vector; this pins the exact-size
      // allocation that readFrame promises.
      EXPECT_EQ(got->capacity(), c.size);
      // A second read finds the stream empty, which shows that the first took exactly one frame,
      // and that an end between frames is a plain EOF and not an unexpected one.
      auto next = readFrame(in);
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error().text(), "EOF");
    }
  }
}

TEST(FrameTest, RefusesEmptyAndOversizedPayloadsWithoutWriting) {
  // 0 and 65536 lie just outside the two ends of the valid range. Both give the same text,
  // although for the empty payload nothing is too large.
  for (size_t size : {size_t{0}, size_t{65536}, size_t{100000}}) {
    SCOPED_TRACE(size);
    FakeStream out;
    base::Status st = writeFrame(out, std::vector<uint8_t>(size, 1));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "tlslink: frame exceeds 65535 bytes");
    // The size has to be checked before the header goes out: a header without its payload would
    // make the far end take the next frame's bytes for this one's.
    EXPECT_TRUE(out.writes.empty());
  }
}

TEST(FrameTest, FailedHeaderWriteSkipsThePayload) {
  FakeStream out;
  out.fail_write = 1;
  base::Status st = writeFrame(out, Pattern(10, 0));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: broken pipe");
  EXPECT_TRUE(out.writes.empty());

  // Here the header goes through and the payload write fails, so one recorded call remains and the
  // stream's own error text still comes back unwrapped.
  FakeStream out2;
  out2.fail_write = 2;
  st = writeFrame(out2, Pattern(10, 0));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: broken pipe");
  EXPECT_EQ(out2.writes.size(), 1u);
}

TEST(FrameTest, RejectsBadLengthsAndReportsWhereTheStreamEnded) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    const char* want;
  };
  // The length must be judged on all four bytes: in ff 00 00 01 the low half alone would read as a
  // valid 1, and 00 01 00 00 is 65536, the first value over the limit. The aa after some headers
  // is there to show that a bad length is not reported as a short stream. The last five inputs
  // move the end of the stream from before the header, through it, into the payload.
  const Case cases[] = {
      {"zero length", Hex("00 00 00 00 aa"), "tlslink: invalid frame length"},
      {"65536", Hex("00 01 00 00 aa"), "tlslink: invalid frame length"},
      {"top byte set", Hex("ff 00 00 01 aa"), "tlslink: invalid frame length"},
      {"all ones", Hex("ff ff ff ff"), "tlslink: invalid frame length"},
      {"nothing at all", {}, "EOF"},
      {"one header byte", Hex("00"), "unexpected EOF"},
      {"two header bytes", Hex("00 00"), "unexpected EOF"},
      {"header only", Hex("00 00 00 05"), "unexpected EOF"},
      {"short payload", Hex("00 00 00 05 01 02 03"), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {size_t{1}, size_t{1} << 20}) {
      // One-byte reads make the end of the stream show up as a separate read after some bytes were
      // already taken, so the reader must remember whether it has begun a frame.
      FakeStream in(c.input, chunk);
      auto got = readFrame(in);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(FrameTest, EveryTruncationOfAFrameIsAnEndOfStreamError) {
  FakeStream out;
  ASSERT_TRUE(writeFrame(out, Pattern(40, 9)).has_value());
  const std::vector<uint8_t> frame = Concat(out.writes);
  // The frame is 44 bytes, 4 of header and 40 of payload. k runs from 0 to 43: 1 to 3 cut the
  // header, 4 leaves a whole header with no payload, and 43 lacks just the last byte. Only k = 0
  // falls on a frame boundary.
  for (size_t k = 0; k < frame.size(); ++k) {
    SCOPED_TRACE(k);
    FakeStream in(std::vector<uint8_t>(frame.begin(), frame.begin() + k));
    auto got = readFrame(in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), k == 0 ? "EOF" : "unexpected EOF");
  }
}

TEST(FrameTest, ReadErrorsPassThroughUnchanged) {
  // The header promises 4 bytes and 2 follow, so the failure strikes inside the payload. The
  // stream's error must win over "unexpected EOF", since the stream did not end.
  FakeStream in(Hex("00 00 00 04 01 02"));
  in.read_error = "read: connection reset by peer";
  auto got = readFrame(in);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read: connection reset by peer");
}

// ---------------------------------------------------------------------------------------------
// Links over loopback.

struct Link {
  // Any of these may be null: MakeLink returns early with what it has when a step fails, so a test
  // must check both ends before using them.
  std::unique_ptr<Listener> ln;
  std::unique_ptr<Conn> dialed;
  std::unique_ptr<Conn> accepted;
};

// A dialed link and its accepted end. Dial returns only after the TLS handshake, which the
// accepting side runs inside its first read or write: here a greeting frame, read back at once.
Link MakeLink(std::string_view listen = "127.0.0.1:0") {
  Link l;
  auto ln = ListenTLS(listen);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds a value. The same pattern recurs throughout these tests.
  EXPECT_TRUE(ln.has_value()) << ln.error().text();
  if (!ln) return l;
  l.ln = std::move(*ln);
  // Dial blocks until the handshake is done, and the other half of that handshake runs on this
  // thread, so the two need separate threads. Port 0 lets the kernel choose, and Addr() tells
  // which port it chose.
  auto dialed = std::async(std::launch::async, [&] { return Dial(l.ln->Addr().String()); });
  auto acc = l.ln->Accept();
  EXPECT_TRUE(acc.has_value()) << acc.error().text();
  if (acc) {
    // This Send runs the server side of the handshake; without it the dialer would sit in its
    // handshake until kDialTimeout.
    EXPECT_TRUE((*acc)->Send(Hex("99")).has_value());
  }
  auto d = dialed.get();
  EXPECT_TRUE(d.has_value()) << d.error().text();
  if (!acc || !d) return l;
  // Taking the greeting off the stream leaves the dialed end at a frame boundary with nothing
  // pending, so a test's first read there gets the test's own frame.
  auto greeting = (*d)->ReadFrame();
  EXPECT_TRUE(greeting.has_value() && *greeting == Hex("99"));
  l.dialed = std::move(*d);
  l.accepted = std::move(*acc);
  return l;
}

TEST(TLSLinkTest, FramesTravelBothWays) {
  Link l = MakeLink();
  ASSERT_TRUE(l.dialed && l.accepted);
  // Compares the address without the port, because the dialer's port is an ephemeral one picked by
  // the kernel.
  EXPECT_EQ(l.accepted->RemoteAddr().addr(), *base::IPAddr::Parse("127.0.0.1"));

  const std::vector<uint8_t> small = Hex("01 02 03");
  const std::vector<uint8_t> big = Pattern(65535, 1);
  ASSERT_TRUE(l.dialed->Send(small).has_value());
  // Both sends finish on this thread before anything is read, so the socket buffers have to hold
  // roughly 64 KiB until the reads below.
  ASSERT_TRUE(l.dialed->Send(big).has_value());
  auto a = l.accepted->ReadFrame();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(*a, small);
  auto b = l.accepted->ReadFrame();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(*b, big);

  ASSERT_TRUE(l.accepted->Send(small).has_value());
  // Reads through stream() instead of ReadFrame: both run the same framing on the same connection,
  // so they may be mixed at frame boundaries.
  auto c = readFrame(l.dialed->stream());
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(*c, small);

  base::Status refused = l.dialed->Send({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "tlslink: frame exceeds 65535 bytes");
}

// Buffered says whether a read can be served from what already arrived: true between two small
// frames that came together, false once both are read.
TEST(TLSLinkTest, BufferedTellsWhetherReceivedBytesWait) {
  Link l = MakeLink();
  ASSERT_TRUE(l.dialed && l.accepted);
  // The greeting in MakeLink went the other way, so no frame data has reached this end yet.
  EXPECT_FALSE(l.accepted->Buffered());
  ASSERT_TRUE(l.dialed->Send(Hex("01 02")).has_value());
  ASSERT_TRUE(l.dialed->Send(Hex("03 04")).has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both are on loopback by now
  auto a = l.accepted->ReadFrame();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  // Holds because the second frame had arrived before the first was read; without the pause above
  // it could still be on its way.
  EXPECT_TRUE(l.accepted->Buffered());
  auto b = l.accepted->ReadFrame();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(*b, Hex("03 04"));
  EXPECT_FALSE(l.accepted->Buffered());
  ASSERT_TRUE(l.accepted->Close().has_value());
  // The call stays valid on a closed link and reports nothing to read.
  EXPECT_FALSE(l.accepted->Buffered());
}

// A poll loop serves an accepted link without ever waiting in a read: the TLS handshake and
// frames that arrive in pieces (a header record, then a payload spanning several records) are
// gathered across calls; between whole frames the blocking reader may take over, and the end of
// the stream is reported as such.
TEST(TLSLinkTest, TryReadFrameRunsTheHandshakeAndGathersFramesWithoutWaiting) {
  auto ln = ListenTLS("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value()) << ln.error().text();
  const std::vector<uint8_t> small = Hex("01 02 03");
  // A TLS record carries at most 16384 bytes of plaintext, so this payload needs at least four of
  // them and cannot arrive in one.
  const std::vector<uint8_t> big = Pattern(65535, 5);
  // Holds back the dialer's Close until the three frames have been read, so the end of the stream
  // comes when this thread asks for it.
  std::promise<void> read_all;
  auto dialer = std::async(std::launch::async, [&]() -> base::Status {
    auto c = Dial((*ln)->Addr().String());
    if (!c) return base::Fail(c.error());
    for (const auto& f : {small, big, small}) {
      if (base::Status st = (*c)->Send(f); !st) return st;
    }
    read_all.get_future().wait();
    return (*c)->Close();
  });
  auto acc = (*ln)->Accept();
  ASSERT_TRUE(acc.has_value()) << acc.error().text();
  Conn& c = **acc;
  // The client speaks first in TLS, so an accepted link starts out waiting for input.
  EXPECT_EQ(c.PollEvents(), POLLIN);
  // Polls and reads without waiting until a frame is whole or the read fails.
  auto next = [&]() -> base::Result<std::vector<uint8_t>> {
    for (;;) {
      // Tried before polling on purpose: bytes the TLS layer has already taken off the socket no
      // longer make the descriptor readable, so polling first could wait for data that is already
      // here.
      auto f = c.TryReadFrame();
      if (!f) return std::unexpected(f.error());
      // The outer value means the read did not fail, the inner one that the frame is whole. An
      // empty inner value falls through to the poll, and the bytes gathered so far stay in the
      // connection.
      if (*f) return std::move(**f);
      // Events are asked for afresh in each round, since what the connection waits for can change
      // from call to call, for instance during the handshake.
      pollfd p{c.PollFd(), c.PollEvents(), 0};
      // Anything but 1 means a timeout (0) or a failed poll (-1). The limit turns a stuck link
      // into a test failure instead of a hang.
      if (poll(&p, 1, 10'000) != 1) return base::Fail("test: nothing arrived within 10 s");
    }
  };
  auto a = next();
  ASSERT_TRUE(a.has_value()) << a.error().text();
  EXPECT_EQ(*a, small);
  auto b = next();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  EXPECT_EQ(*b, big);
  // Allowed here because `big` is complete, so no frame is half gathered; a blocking read in the
  // middle of one would lose the part TryReadFrame holds.
  auto third = c.ReadFrame();
  ASSERT_TRUE(third.has_value()) << third.error().text();
  EXPECT_EQ(*third, small);
  // Lets the dialer close. Its close then reaches next() as an end between frames, hence the plain
  // EOF.
  read_all.set_value();
  auto end = next();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().text(), kEndOfStream);
  base::Status dialed = dialer.get();
  EXPECT_TRUE(dialed.has_value()) << dialed.error().text();
}

TEST(TLSLinkTest, ConcurrentSendersProduceWholeFrames) {
  Link l = MakeLink();
  ASSERT_TRUE(l.dialed && l.accepted);
  constexpr uint32_t kPerTask = 1000;
  // Payload: task id, sequence number, then a filler whose length and bytes derive from both,
  // so a frame torn apart or spliced with another cannot pass the check.
  auto payload = [](uint8_t task, uint32_t seq) {
    // The sequence number takes two bytes, high byte first, which is enough for 1000 frames. Task
    // 1 with sequence 999 starts 01 03 e7.
    std::vector<uint8_t> p = {task, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    // The filler is 1 to 3000 bytes long, never empty. For task 1 and sequence 999: (36963 + 101)
    // % 3000 = 1064, so 1065 bytes, and the seed 1 ^ 999 = 998 is cut to its low byte, 230.
    std::vector<uint8_t> fill = Pattern(1 + (seq * 37 + task * 101) % 3000, task ^ seq);
    p.insert(p.end(), fill.begin(), fill.end());
    return p;
  };
  auto sender = [&](uint8_t task) {
    for (uint32_t i = 0; i < kPerTask; ++i) {
      base::Status st = l.dialed->Send(payload(task, i));
      if (!st) return st;
    }
    // Spelled out because both returns of the lambda must have the same type for it to be deduced.
    return base::Status{};
  };
  auto s1 = std::async(std::launch::async, sender, uint8_t{1});
  auto s2 = std::async(std::launch::async, sender, uint8_t{2});

  // The next sequence number expected from each task, indexed by task id; slot 0 stays unused.
  uint32_t next[3] = {0, 0, 0};
  for (uint32_t i = 0; i < 2 * kPerTask; ++i) {
    // Reading while the senders run keeps the socket buffers draining; otherwise a sender could
    // stall and run into kSendTimeout.
    auto f = l.accepted->ReadFrame();
    ASSERT_TRUE(f.has_value()) << "frame " << i << ": " << f.error().text();
    ASSERT_GE(f->size(), 3u);
    const uint8_t task = (*f)[0];
    ASSERT_TRUE(task == 1 || task == 2);
    const uint32_t seq = (uint32_t{(*f)[1]} << 8) | (*f)[2];
    // Each task waits for one Send to return before starting the next, so its own frames arrive in
    // order. How the two tasks' frames alternate is left open.
    ASSERT_EQ(seq, next[task]) << "task " << int(task);
    // Rebuilding the payload from the id and sequence number just read checks the length and the
    // filler bytes in one comparison.
    ASSERT_EQ(*f, payload(task, seq));
    ++next[task];
  }
  EXPECT_TRUE(s1.get().has_value());
  EXPECT_TRUE(s2.get().has_value());
}

TEST(TLSLinkTest, AcceptedHandshakeMayRunInAReaderAndASenderAtOnce) {
  // The race exists only at the first use of a link, so each round makes a new one to give the two
  // threads many chances to meet in different orders.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto ln = ListenTLS("127.0.0.1:0");
    ASSERT_TRUE(ln.has_value());
    auto dialed = std::async(std::launch::async, [&] { return Dial((*ln)->Addr().String()); });
    auto acc = (*ln)->Accept();
    ASSERT_TRUE(acc.has_value());
    Conn& a = **acc;
    // The link's reader and a sender both start before the handshake has run.
    auto reader = std::async(std::launch::async, [&] { return a.ReadFrame(); });
    auto sender = std::async(std::launch::async, [&] { return a.Send(Hex("5a")); });
    auto d = dialed.get();
    ASSERT_TRUE(d.has_value()) << d.error().text();
    // The sender has to finish while the reader is still waiting, as nothing has been sent to that
    // reader yet. A read that blocked writers for its whole wait would hang here.
    base::Status sent = sender.get();
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
    auto f = (*d)->ReadFrame();
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(*f, Hex("5a"));
    // This frame is what releases the reader started above, so it must be sent before
    // reader.get().
    ASSERT_TRUE((*d)->Send(Hex("a5")).has_value());
    auto r = reader.get();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, Hex("a5"));
  }
}

TEST(TLSLinkTest, ReadDeadlineEndsAWaitAndCanBeLifted) {
  Link l = MakeLink();
  ASSERT_TRUE(l.dialed && l.accepted);
  ASSERT_TRUE(
      l.accepted->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))
          .has_value());
  // Nothing is in flight on this link, so only the deadline can end the read.
  auto timed_out = l.accepted->ReadFrame();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().text(), "read: i/o timeout");
  // The operation puts "read: " in front of the text, which is why callers look for kTimeout
  // inside the error instead of comparing the whole.
  EXPECT_TRUE(timed_out.error().Has(kTimeout));

  // A deadline in the past fails at once; lifting it lets the link carry on.
  ASSERT_TRUE(
      l.accepted->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(l.accepted->ReadFrame().has_value());
  ASSERT_TRUE(l.accepted->SetReadDeadline(kNoDeadline).has_value());
  ASSERT_TRUE(l.dialed->Send(Hex("02 03")).has_value());
  // The timed-out reads had taken no bytes, so the stream still stands at a frame boundary and the
  // next frame is read from its first byte.
  auto got = l.accepted->ReadFrame();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, Hex("02 03"));
}

TEST(TLSLinkTest, CloseWakesABlockedReaderAndTheFarEndSeesTheEnd) {
  Link l = MakeLink();
  ASSERT_TRUE(l.dialed && l.accepted);
  auto blocked = std::async(std::launch::async, [&] { return l.accepted->ReadFrame(); });
  // Gives the reader time to block, so that Close has a waiting read to wake and not one that has
  // yet to start.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(l.accepted->Close().has_value());
  auto r = blocked.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Has(kClosed)) << r.error().text();

  auto far = l.dialed->ReadFrame();
  ASSERT_FALSE(far.has_value());
  // An orderly close between frames reads as a plain EOF at the other end, not as an unexpected
  // one.
  EXPECT_EQ(far.error().text(), "EOF");

  // Closed: the write deadline cannot be set, so nothing is written.
  base::Status send = l.accepted->Send(Hex("01"));
  ASSERT_FALSE(send.has_value());
  // The text has no "write: " prefix: the failure comes from setting the deadline, before any
  // write is tried.
  EXPECT_EQ(send.error().text(), "use of closed network connection");
  base::Status dl = l.accepted->SetReadDeadline(kNoDeadline);
  ASSERT_FALSE(dl.has_value());
  EXPECT_EQ(dl.error().text(), "use of closed network connection");
  base::Status again = l.accepted->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "use of closed network connection");
}

TEST(TLSLinkTest, SendGivesUpOnAStalledPeerAndTheLinkStaysBroken) {
  Link l = MakeLink();
  ASSERT_TRUE(l.dialed && l.accepted);
  // The accepting side never reads: sends fill the socket buffers, then one hits the deadline.
  const std::vector<uint8_t> big = Pattern(65535, 3);
  const auto start = std::chrono::steady_clock::now();
  base::Status st;
  // The count merely bounds the loop, at about 6.5 GB of payload; the expected way out is a failed
  // Send once the buffers are full.
  for (int i = 0; i < 100000 && st.has_value(); ++i) st = l.dialed->Send(big);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: i/o timeout");
  // The clock started before the first Send, so the time measured covers filling the buffers plus
  // one full send timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSendTimeout);

  // A single byte fails with the earlier error too. The write that timed out may have left part of
  // a frame on the wire, and anything sent after that would be read as the rest of it.
  base::Status again = l.dialed->Send(Hex("01"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "write: i/o timeout");
}

TEST(TLSLinkTest, DialGivesUpWhenTheHandshakeNeverCompletes) {
  // A TCP listener that accepts connections (in the kernel's backlog) but never speaks TLS.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sin{};
  // The port stays zero, so the kernel assigns a free one; getsockname below reads it back.
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  // The kernel completes the TCP connection without an accept call, so Dial gets past connect and
  // then waits for a TLS reply that never comes. The backlog has room for both dials made here.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  const std::string addr = base::StrCat("127.0.0.1:", ntohs(sin.sin_port));

  const auto start = std::chrono::steady_clock::now();
  auto c = Dial(addr);  // the default limit
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c.has_value());
  // The prefix shows which phase timed out: a connect that ran out of time would read "dial tcp
  // ...".
  EXPECT_EQ(c.error().text(), "tls handshake: i/o timeout");
  EXPECT_GE(took, kDialTimeout);
  EXPECT_LT(took, kDialTimeout + std::chrono::seconds(30));

  // The same limit covers the connect: with a short one the error is the same.
  auto quick = Dial(addr, std::chrono::milliseconds(100));
  ASSERT_FALSE(quick.has_value());
  EXPECT_TRUE(quick.error().Has(kTimeout));
  close(fd);
}

TEST(TLSLinkTest, DialReportsRefusedConnectionsAndBadAddresses) {
  // A port that was just free: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  // The port was bound but never put into the listening state, and closing releases it, so a
  // connection attempt there is refused.
  close(fd);
  const std::string addr = base::StrCat("127.0.0.1:", ntohs(sin.sin_port));
  auto refused = Dial(addr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), base::StrCat("dial tcp ", addr, ": connection refused"));

  struct Case {
    const char* address;
    const char* want;
  };
  // These pin how an address is split: an IPv6 address needs brackets, or its colons cannot be
  // told from the one before the port; ports are numeric and at most 65535, so service names fail;
  // and a host is required for dialing, although ListenTLS accepts an empty one.
  const Case cases[] = {
      {"relay.example", "tlslink: address \"relay.example\": missing port"},
      {"[::1:443", "tlslink: address \"[::1:443\": missing ']'"},
      {"::1:443", "tlslink: address \"::1:443\": too many colons"},
      {"192.0.2.1:", "tlslink: address \"192.0.2.1:\": invalid port"},
      {"192.0.2.1:65536", "tlslink: address \"192.0.2.1:65536\": invalid port"},
      {"192.0.2.1:https", "tlslink: address \"192.0.2.1:https\": invalid port"},
      {":443", "tlslink: address \":443\": missing host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = Dial(c.address);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(TLSLinkTest, WildcardListenerTakesIPv4AndIPv6AndCloseWakesAccept) {
  auto ln = ListenTLS(":0");
  ASSERT_TRUE(ln.has_value()) << ln.error().text();
  const uint16_t port = (*ln)->Addr().port();
  ASSERT_NE(port, 0);
  // An empty host binds the unspecified address, so the port is the only part of Addr() a client
  // can use; the loop supplies its own hosts.
  EXPECT_TRUE((*ln)->Addr().addr().IsUnspecified()) << (*ln)->Addr().String();

  for (const char* host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    // One listener must take both families, so the same port is dialed once through each loopback
    // address.
    auto d = std::async(std::launch::async, [&] { return Dial(base::StrCat(host, ":", port)); });
    auto a = (*ln)->Accept();
    ASSERT_TRUE(a.has_value()) << a.error().text();
    ASSERT_TRUE((*a)->Send(Hex("01")).has_value());  // runs the accepting side's handshake
    auto dialed = d.get();
    ASSERT_TRUE(dialed.has_value()) << dialed.error().text();
    ASSERT_TRUE((*dialed)->Send(Hex("aa bb")).has_value());
    auto f = (*a)->ReadFrame();
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(*f, Hex("aa bb"));
  }

  auto blocked = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE((*ln)->Close().has_value());
  auto r = blocked.get();
  ASSERT_FALSE(r.has_value());
  // The exact text matters to an accept loop: it separates a closed listener, where the loop
  // should stop, from errors that leave the listener usable.
  EXPECT_EQ(r.error().text(), "tlslink: listener closed");
}

TEST(TLSLinkTest, ListenReportsABusyAddress) {
  auto first = ListenTLS("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  // Addr() gives the port actually chosen, so the second ListenTLS asks for an address that is in
  // use while `first` is alive.
  const std::string addr = (*first)->Addr().String();
  auto second = ListenTLS(addr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), base::StrCat("listen tcp ", addr, ": address already in use"));
}

// ---------------------------------------------------------------------------------------------
// The listener's certificate, as a client sees it.

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Runs a plain OpenSSL client handshake against `port` and returns the server's certificate.
// The listener's side of the handshake runs in its first read, so the test serves one.
X509Ptr FetchCertificate(Listener& ln) {
  auto served = std::async(std::launch::async, [&] {
    auto c = ln.Accept();
    if (c) (void)(*c)->ReadFrame();  // drives the handshake, ends when the client goes
  });
  X509Ptr out(nullptr, X509_free);
  // A client context does not verify the peer unless told to, so the handshake succeeds with a
  // self-signed certificate.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(ln.Addr().port());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
    SSL_set_fd(ssl, fd);
    // The get1 form returns a reference of its own, so the certificate stays valid after SSL_free;
    // X509Ptr releases it.
    if (SSL_connect(ssl) == 1) out.reset(SSL_get1_peer_certificate(ssl));
    // Sends the close alert, which ends the ReadFrame waiting on the helper thread.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free has not closed it.
  close(fd);
  // Has to come after the client is gone: the helper's read ends only then, and waiting earlier
  // would hang.
  served.get();
  return out;
}

TEST(TLSCertificateTest, IsAFreshSelfSignedEd25519ServerCertificate) {
  auto ln = ListenTLS("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value()) << ln.error().text();
  const time_t now = time(nullptr);
  X509Ptr cert = FetchCertificate(**ln);
  ASSERT_NE(cert, nullptr);
  X509* x = cert.get();

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  // Borrowed from the certificate, so it is not freed here and must not outlive `cert`.
  EVP_PKEY* key = X509_get0_pubkey(x);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_id(key), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_verify(x, key), 1) << "not signed by its own key";

  // Subject and issuer: exactly one attribute, CN=veln.
  for (X509_NAME* name : {X509_get_subject_name(x), X509_get_issuer_name(x)}) {
    ASSERT_EQ(X509_NAME_entry_count(name), 1);
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)), NID_commonName);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                          static_cast<size_t>(ASN1_STRING_length(v))),
              "veln");
  }

  // Valid from an hour ago for 3650 days.
  auto secondsFromNow = [&](const ASN1_TIME* t) {
    int days = 0;
    int secs = 0;
    ASN1_TIME* ref = ASN1_TIME_set(nullptr, now);
    EXPECT_EQ(ASN1_TIME_diff(&days, &secs, ref, t), 1);
    ASN1_TIME_free(ref);
    // Days and seconds come back with the same sign, so they simply add up: an hour ago is 0 days
    // and -3600 seconds, giving -3600.
    return int64_t{days} * 86400 + secs;
  };
  const int64_t before = secondsFromNow(X509_get0_notBefore(x));
  const int64_t after = secondsFromNow(X509_get0_notAfter(x));
  EXPECT_NEAR(before, -3600, 120);
  EXPECT_NEAR(after, int64_t{87600} * 3600, 120);
  // Exact where the two checks above allow 120 seconds, because the reference time cancels out.
  // The 3650 days (87600 hours) count from the moment of creation, and the hour of back-dating
  // comes on top: 87601.
  EXPECT_EQ(after - before, int64_t{87601} * 3600);

  // Key usage: digital signature only (and marked critical); extended: server auth only.
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  int ku = X509_get_ext_by_NID(x, NID_key_usage, -1);
  ASSERT_GE(ku, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, ku)), 1);
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_LT(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), 0);
  // Together with the checks above this leaves no room for a further extension, such as basic
  // constraints.
  EXPECT_EQ(X509_get_ext_count(x), 2);

  // Serial: a non-negative number below 2^128.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);
}

TEST(TLSCertificateTest, EveryListenerHasItsOwnCertificate) {
  auto a = ListenTLS("127.0.0.1:0");
  auto b = ListenTLS("127.0.0.1:0");
  ASSERT_TRUE(a.has_value() && b.has_value());
  X509Ptr ca = FetchCertificate(**a);
  X509Ptr cb = FetchCertificate(**b);
  ASSERT_TRUE(ca != nullptr && cb != nullptr);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())),
            0);
  // EVP_PKEY_eq returns 1 only for equal keys; 0 and the negative error values all count as not
  // equal.
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(ca.get()), X509_get0_pubkey(cb.get())), 1);
}

// Runs argv with `input` on standard input; returns the exit status and what it printed (both
// output streams). The status is -1 when the program could not be run.
std::pair<int, std::string> RunProgram(std::vector<std::string> argv, const std::string& input) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {-1, ""};
  // The pointers refer to the strings in `argv`, a by-value copy that stays alive through the
  // call; execvp wants the array to end in a null pointer.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    // The child must drop its copy of the write end as well, or its standard input would never
    // reach end of file.
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execvp(args[0], args.data());
    // Reached only when execvp fails; the caller then sees a non-zero status of 127. _exit skips
    // the exit handlers and buffered output inherited from the test process.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this end open, the read loop below would never see the end of the
  // output.
  close(out[1]);
  // Inputs here are small: they fit the pipe, so writing before reading cannot deadlock.
  (void)!write(in[1], input.data(), input.size());
  // Signals end of input, which is what makes s_client finish when it is run with an empty
  // `input`.
  close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Collected after the output is drained: a child blocked on a full pipe would never exit, and
  // waiting first would deadlock.
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

time_t ParseOpenSSLDate(const std::string& text) {
  // "Dec 14 20:11:00 2025 GMT"
  std::tm tm{};
  // Text that does not match gives 0, far outside the ranges the caller accepts, so a parse
  // failure shows up as a failed comparison.
  if (strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm) == nullptr) return 0;
  // The text is in GMT, so timegm is needed; mktime would apply the local time zone.
  return timegm(&tm);
}

TEST(TLSCertificateTest, OpenSSLClientCompletesAHandshake) {
  // A missing program gives a non-zero status as well, so the test is skipped on machines without
  // the command-line tool.
  if (RunProgram({"openssl", "version"}, "").first != 0) GTEST_SKIP() << "no openssl program";
  auto ln = ListenTLS("127.0.0.1:0");
  ASSERT_TRUE(ln.has_value()) << ln.error().text();
  auto served = std::async(std::launch::async, [&] {
    auto c = (*ln)->Accept();
    if (c) (void)(*c)->ReadFrame();
  });
  const time_t now = time(nullptr);
  auto [rc, out] = RunProgram(
      {"openssl", "s_client", "-connect", base::StrCat("127.0.0.1:", (*ln)->Addr().port())}, "");
  // s_client has exited by now, which ended the helper's read, so this does not block on an open
  // connection.
  served.get();
  ASSERT_EQ(rc, 0) << out;
  // Shows from the client's side that the listener did not ask for a client certificate.
  EXPECT_THAT(out, HasSubstr("No client certificate CA names sent"));
  EXPECT_THAT(out, HasSubstr("subject=CN = veln"));
  const size_t begin = out.find("-----BEGIN CERTIFICATE-----");
  const size_t end = out.find("-----END CERTIFICATE-----");
  ASSERT_NE(begin, std::string::npos) << out;
  ASSERT_NE(end, std::string::npos) << out;
  // 25 is the length of the END marker, so the slice includes it; the newline completes the last
  // PEM line.
  const std::string pem = out.substr(begin, end + 25 - begin) + "\n";

  auto [xrc, text] = RunProgram({"openssl", "x509", "-noout", "-text"}, pem);
  ASSERT_EQ(xrc, 0) << text;
  EXPECT_THAT(text, HasSubstr("Public Key Algorithm: ED25519"));
  EXPECT_THAT(text, HasSubstr("Subject: CN = veln\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: CN = veln\n"));
  // The expected text spans two lines, so it ties the usage to its own extension heading, and
  // shows that it is critical and that digital signature is the last usage listed.
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature\n"));
  EXPECT_THAT(
      text,
      HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"));
  EXPECT_THAT(text, Not(HasSubstr("Alternative Name")));

  auto [drc, dates] = RunProgram({"openssl", "x509", "-noout", "-startdate", "-enddate"}, pem);
  ASSERT_EQ(drc, 0) << dates;
  const size_t nb = dates.find("notBefore=");
  const size_t na = dates.find("notAfter=");
  ASSERT_TRUE(nb != std::string::npos && na != std::string::npos) << dates;
  // Skips the 10 characters of "notBefore=" and stops at the end of that line; the next line does
  // the same with the 9 of "notAfter=".
  const time_t not_before = ParseOpenSSLDate(dates.substr(nb + 10, dates.find('\n', nb) - nb - 10));
  const time_t not_after = ParseOpenSSLDate(dates.substr(na + 9, dates.find('\n', na) - na - 9));
  EXPECT_NEAR(static_cast<double>(not_before - now), -3600, 120) << dates;
  // Measured from now, not from notBefore, so the back-dated hour does not appear in this figure.
  EXPECT_NEAR(static_cast<double>(not_after - now), 87600.0 * 3600, 120) << dates;
}

}  // namespace
}  // namespace veln::transport
