#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "tunif/iface.h"
#include "tunif/offload.h"

namespace veln::tunif {
namespace {

// A device that serves prepared batches and records what is written to it.
class FakeDevice : public Device {
 public:
  struct State {
    std::deque<std::vector<std::vector<uint8_t>>> batches;  // one entry per Read
    int reads = 0;
    std::vector<std::vector<uint8_t>> writes;  // whole buffers as handed over
    std::vector<size_t> offsets;
  };
  FakeDevice(State* s, size_t batch) : s_(s), batch_(batch) {}

  size_t BatchSize() const override { return batch_; }
  base::Result<size_t> Read(std::span<std::vector<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    ++s_->reads;
    if (s_->batches.empty()) return base::Fail("read tun: input/output error");
    std::vector<std::vector<uint8_t>> batch = std::move(s_->batches.front());
    s_->batches.pop_front();
    EXPECT_LE(batch.size(), bufs.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      bufs[i].resize(offset + batch[i].size());
      // Dirty the headroom: it must never leak into a packet.
      std::fill(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(offset), 0xee);
      std::copy(batch[i].begin(), batch[i].end(),
                bufs[i].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[i] = batch[i].size();
    }
    return batch.size();
  }
  base::Status Write(std::span<uint8_t> buf, size_t offset) override {
    s_->writes.emplace_back(buf.begin(), buf.end());
    s_->offsets.push_back(offset);
    return {};
  }
  base::Result<std::string> Name() override { return std::string("fake0"); }
  base::Status Close() override { return {}; }

 private:
  State* s_;
  size_t batch_;
};

std::vector<uint8_t> Packet(uint8_t tag, size_t n) {
  std::vector<uint8_t> p(n, tag);
  p[0] = 0x60;
  return p;
}

TEST(IfaceTest, ServesABatchFromItsQueueWithOneDeviceRead) {
  FakeDevice::State s;
  s.batches.push_back({Packet(1, 40), Packet(2, 1380), Packet(3, 60)});
  s.batches.push_back({});  // a read that fills no slot is simply repeated
  s.batches.push_back({Packet(4, 48)});
  auto ifc = NewIface(std::make_unique<FakeDevice>(&s, 3), "fake0", 1380);

  for (const auto& want : {Packet(1, 40), Packet(2, 1380), Packet(3, 60)}) {
    auto got = ifc->ReadPacket();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), want);
    // The room in front of the packet is the caller's (the sanitizer builds see a write past
    // the buffer); writing there leaves the packet alone.
    std::fill(got->data() - kHeadroom, got->data(), uint8_t{0xee});
    EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), want);
    EXPECT_EQ(s.reads, 1);
  }
  auto fourth = ifc->ReadPacket();
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(std::vector<uint8_t>(fourth->begin(), fourth->end()), Packet(4, 48));
  EXPECT_EQ(s.reads, 3);

  auto err = ifc->ReadPacket();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(), "read tun: input/output error");
}

TEST(IfaceTest, WritesThePacketBehindZeroedHeadroom) {
  FakeDevice::State s;
  auto ifc = NewIface(std::make_unique<FakeDevice>(&s, 1), "fake0", 1380);
  const std::vector<uint8_t> packet = Packet(9, 1380);
  ASSERT_TRUE(ifc->WritePacket(packet).has_value());
  ASSERT_EQ(s.writes.size(), 1u);
  EXPECT_EQ(s.offsets[0], kHeadroom);
  ASSERT_EQ(s.writes[0].size(), kHeadroom + packet.size());
  EXPECT_EQ(std::vector<uint8_t>(s.writes[0].begin(), s.writes[0].begin() + kHeadroom),
            std::vector<uint8_t>(kHeadroom, 0));
  EXPECT_EQ(std::vector<uint8_t>(s.writes[0].begin() + kHeadroom, s.writes[0].end()), packet);
  EXPECT_EQ(ifc->Name(), "fake0");
  EXPECT_EQ(ifc->MTU(), 1380);
}

TEST(IfaceTest, NamesFollowThePattern) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"veln0", true},
      {"a", true},
      {"utun4", true},
      {"Z9._-", true},
      {"abcdefghijklmno", true},    // 15 characters
      {"abcdefghijklmnop", false},  // 16
      {"", false},
      {"0veln", false},
      {"-veln", false},
      {".veln", false},
      {"veln%d", false},
      {"veln 0", false},
      {"veln/0", false},
      {"veln0\n", false},
      {"vel\xc3\xa9n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidName(c.name), c.ok);
  }
  EXPECT_FALSE(ValidName(std::string_view("veln\0x", 6)));
}

#ifdef __linux__
// The Linux device over a SOCK_SEQPACKET socket, which yields one record per read as the TUN
// device yields one packet: plain packets queued behind the first come out of the same Read, up
// to 64 of them, without the runts between them; a Read never waits for more than the first.
TEST(LinuxDeviceTest, TakesThePlainPacketsQueuedBehindTheFirstInOneRead) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  int big = 1 << 20;
  (void)setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  auto dev = linuxDeviceOnFd(sv[0], /*vnet=*/true);
  ASSERT_TRUE(dev.has_value()) << dev.error().text();
  auto send = [&](std::span<const uint8_t> packet) {
    std::vector<uint8_t> rec(VirtioHeader::kSize, 0);  // asks for nothing
    rec.insert(rec.end(), packet.begin(), packet.end());
    ASSERT_EQ(::send(sv[1], rec.data(), rec.size(), 0), static_cast<ssize_t>(rec.size()));
  };
  std::vector<std::vector<uint8_t>> bufs((*dev)->BatchSize());
  std::vector<size_t> sizes(bufs.size());
  auto read = [&] {
    std::vector<std::vector<uint8_t>> got;
    auto n = (*dev)->Read(bufs, sizes, kHeadroom);
    EXPECT_TRUE(n.has_value()) << n.error().text();
    for (size_t i = 0; n && i < *n; ++i) {
      got.emplace_back(bufs[i].begin() + kHeadroom, bufs[i].begin() + kHeadroom + sizes[i]);
    }
    return got;
  };

  send(Packet(1, 40));
  send(Packet(2, 1380));
  const uint8_t runt[3] = {0, 0, 0};
  ASSERT_EQ(::send(sv[1], runt, sizeof runt, 0), 3);
  send(Packet(3, 60));
  EXPECT_EQ(read(), (std::vector<std::vector<uint8_t>>{Packet(1, 40), Packet(2, 1380), Packet(3, 60)}));
  send(Packet(4, 48));
  EXPECT_EQ(read(), std::vector<std::vector<uint8_t>>{Packet(4, 48)});

  std::vector<std::vector<uint8_t>> many;
  for (int i = 0; i < 70; i++) {
    many.push_back(Packet(static_cast<uint8_t>(i), 40 + static_cast<size_t>(i)));
    send(many.back());
  }
  std::vector<std::vector<uint8_t>> first = read(), second = read();
  EXPECT_EQ(first.size(), 64u);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, many);
  close(sv[1]);
}
#endif

}  // namespace
}  // namespace veln::tunif
