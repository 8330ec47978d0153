// The real TUN device, in a network namespace of the test's own so the host's interfaces and
// routes are never touched. Needs root; skipped otherwise.
#ifdef __linux__

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "netcfg/netcfg.h"
#include "base/bytes.h"
#include "base/checksum.h"
#include "tunif/batch.h"
#include "tunif/iface.h"
#include "tunif/offload.h"

namespace veln::tunif {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Exercises CreateTUN and the resulting Iface against the running kernel: an echo exchange, merged
// UDP datagrams, closing under a blocked reader, refused names and a failed configuration step.
// SetUp creates a randomly named namespace, each test runs its body through InNetns on a thread
// inside it, and TearDown deletes it. The helpers build packets byte by byte and read interface
// state back from the kernel, so the results do not rest on the code under test alone.
class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    std::random_device rd;
    std::ostringstream name;
    name << "vt-" << std::hex << rd() << rd();
    // The name is "vt-" plus up to 12 hex digits; the random part keeps test runs at the same time
    // from colliding.
    netns_ = name.str().substr(0, 15);
    base::Status st = netcfg::execRunner("ip", {"netns", "add", netns_});
    if (!st) GTEST_SKIP() << "cannot create a network namespace: " << st.error().text();
    // Set only after the namespace exists. TearDown also runs after a skip in SetUp and must not
    // then try to delete a namespace that was not made.
    created_ = true;
  }
  void TearDown() override {
    if (created_) {
      base::Status st = netcfg::execRunner("ip", {"netns", "del", netns_});
      EXPECT_TRUE(st.has_value()) << st.error().text();
    }
  }

  // Runs fn on a thread that has entered the namespace. A network namespace belongs to the
  // thread, so devices, sockets and child processes made on it all live in the namespace.
  void InNetns(const std::function<void()>& fn) {
    // A fresh thread is used because setns changes the calling thread for good; the test's main
    // thread keeps the host's namespace. A failed ASSERT returns from this lambda only, so fn is
    // not run in the wrong namespace. The join keeps fn's captures valid until it ends.
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
      // The thread stays in the namespace without the descriptor, which was needed only to name it
      // to setns.
      close(fd);
      fn();
    });
    t.join();
  }

  std::string netns_;
  bool created_ = false;
};

int InterfaceMTU(const std::string& name) {
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  // The socket is only a handle for the ioctl. Any failure, an unknown interface included, gives
  // -1, which no expected MTU equals.
  int mtu = ioctl(s, SIOCGIFMTU, &ifr) == 0 ? ifr.ifr_mtu : -1;
  close(s);
  return mtu;
}

// The IPv6 addresses of `ifname` with their prefix lengths, as "addr/len".
std::vector<std::string> InterfaceAddresses(const std::string& ifname) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // getifaddrs lists one entry per address of every family, and an entry may have no address at
    // all, so the null check must come before the family is read.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 || ifname != a->ifa_name) {
      continue;
    }
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
    std::array<uint8_t, 16> m;
    std::memcpy(m.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr, 16);
    int len = 0;
    // The prefix length is the number of one bits in the mask: sixteen bytes of 0xff give 128.
    for (uint8_t byte : m) len += __builtin_popcount(byte);
    out.push_back(base::StrCat(base::IPAddr::V6(b).String(), "/", len));
  }
  freeifaddrs(list);
  return out;
}

// True when this thread's namespace routes fd00::/8 to `ifname`.
bool HasOverlayRoute(const std::string& ifname) {
  // Goes through thread-self because the network namespace belongs to the thread; /proc/self would
  // show the routes of the process's main thread.
  std::ifstream f("/proc/thread-self/net/ipv6_route");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string dest, plen, src, splen, hop, metric, ref, use, flags, dev;
    in >> dest >> plen >> src >> splen >> hop >> metric >> ref >> use >> flags >> dev;
    // The kernel prints the destination as 32 hex digits without colons and the prefix length in
    // hex too, hence "08" for /8.
    if (dest == "fd000000000000000000000000000000" && plen == "08" && dev == ifname) return true;
  }
  return false;
}

// Needs at least the 40-byte IPv6 header. With the checksum field zero it returns the value to
// store; over a packet that already carries a correct checksum it returns 0, which is how the
// reply is verified.
uint16_t Checksum(const std::vector<uint8_t>& packet) {
  // ICMPv6: the pseudo-header (source, destination, upper-layer length, next header) and the
  // ICMP message.
  uint32_t sum = 0;
  auto add = [&](uint8_t hi, uint8_t lo) { sum += (uint32_t{hi} << 8) | lo; };
  // Bytes 8 to 39 are the source and destination addresses, the part of the pseudo-header that can
  // be taken from the packet as it stands.
  for (size_t i = 8; i < 40; i += 2) add(packet[i], packet[i + 1]);
  const size_t len = packet.size() - 40;
  sum += static_cast<uint32_t>(len >> 16) + static_cast<uint32_t>(len & 0xffff);
  sum += 58;
  for (size_t i = 40; i < packet.size(); i += 2) {
    // An odd last byte is padded with a zero low byte. The loop that follows folds the carries
    // back in: 0x1fffe becomes 0xffff, whose complement is 0.
    add(packet[i], i + 1 < packet.size() ? packet[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMPv6 echo request of `total` bytes from src to dst.
std::vector<uint8_t> EchoRequest(const base::IPAddr& src, const base::IPAddr& dst, uint16_t id,
                                 size_t total) {
  std::vector<uint8_t> p(total, 0);
  // total must be at least 48, the IPv6 and echo headers together. For 1380 the payload length is
  // 1340, or 0x053c, stored as 0x05 and 0x3c.
  const size_t payload = total - 40;
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(payload >> 8);
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 58;  // ICMPv6
  p[7] = 64;
  auto s = src.As16();
  auto d = dst.As16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  p[40] = 128;  // echo request
  p[44] = static_cast<uint8_t>(id >> 8);
  p[45] = static_cast<uint8_t>(id);
  p[47] = 1;  // sequence 1
  // The pattern differs from byte to byte, so data that is shifted or cut shows up when the reply
  // is compared.
  for (size_t i = 48; i < total; ++i) p[i] = static_cast<uint8_t>(i * 13);
  // Must come after every other field is filled and while bytes 42 and 43 are still zero, since
  // the sum covers them.
  const uint16_t sum = Checksum(p);
  p[42] = static_cast<uint8_t>(sum >> 8);
  p[43] = static_cast<uint8_t>(sum);
  return p;
}

// Covers the whole path: create, configure address and route, write a request, read the kernel's
// answer, remove the route, close.
TEST_F(TunDeviceTest, ConfiguredDeviceCarriesAnEchoExchangeWithTheKernel) {
  InNetns([] {
    auto ifc = CreateTUN(kDefaultName, kMTU);
    ASSERT_TRUE(ifc.has_value()) << ifc.error().text();
    Iface& dev = **ifc;
    EXPECT_EQ(dev.Name(), "veln0");
    EXPECT_EQ(dev.MTU(), 1380);
    EXPECT_EQ(InterfaceMTU("veln0"), 1380);

    const base::IPAddr overlay = *base::IPAddr::Parse("fd12:3456:789a:bcde::1");
    const base::IPAddr far = *base::IPAddr::Parse("fd99::2");
    netcfg::linuxConfigurator cfg;
    base::Status st = cfg.ConfigureInterface(dev.Name(), overlay);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_THAT(InterfaceAddresses("veln0"), ::testing::Contains("fd12:3456:789a:bcde::1/128"));
    EXPECT_TRUE(HasOverlayRoute("veln0"));

    // A full-size request from a far overlay address: the kernel answers it through the
    // fd00::/8 route, back into the device.
    const std::vector<uint8_t> request = EchoRequest(far, overlay, 0x4242, 1380);
    // The request can go in before the reader starts: the device queues the reply until it is
    // read.
    ASSERT_TRUE(dev.WritePacket(request).has_value());
    auto reader = std::async(std::launch::async, [&]() -> base::Result<std::vector<uint8_t>> {
      for (;;) {  // skip what else the kernel sends (router solicitations, MLD reports)
        auto p = dev.ReadPacket();
        if (!p) return std::unexpected(std::move(p.error()));
        // 48 bytes hold both headers, so the indexes are in range; 58 is ICMPv6 and 129 an echo
        // reply.
        if (p->size() >= 48 && (*p)[6] == 58 && (*p)[40] == 129) {
          // Copied because the view from ReadPacket points into the device's buffers and is valid
          // only until the next call.
          return std::vector<uint8_t>(p->begin(), p->end());
        }
      }
    });
    // A future from std::async waits for its thread when destroyed, so simply failing here would
    // hang on a reader blocked in ReadPacket. Closing first makes that call return an error, and
    // the wait keeps dev alive until the thread is done.
    if (reader.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      (void)dev.Close();  // unblocks the reader
      reader.wait();
      FAIL() << "no echo reply";
    }
    auto reply = reader.get();
    ASSERT_TRUE(reply.has_value()) << reply.error().text();
    ASSERT_EQ(reply->size(), request.size());
    EXPECT_EQ(std::vector<uint8_t>(reply->begin() + 8, reply->begin() + 24),
              std::vector<uint8_t>(request.begin() + 24, request.begin() + 40));  // from overlay
    EXPECT_EQ(std::vector<uint8_t>(reply->begin() + 24, reply->begin() + 40),
              std::vector<uint8_t>(request.begin() + 8, request.begin() + 24));  // to far
    // The comparison starts at byte 44 because the type and checksum before it differ between
    // request and reply.
    EXPECT_EQ(std::vector<uint8_t>(reply->begin() + 44, reply->end()),
              std::vector<uint8_t>(request.begin() + 44, request.end()));  // id, seq, data
    EXPECT_EQ(Checksum(*reply), 0);

    ASSERT_TRUE(cfg.RemoveRoute(dev.Name()).has_value());
    EXPECT_FALSE(HasOverlayRoute("veln0"));
    EXPECT_TRUE(dev.Close().has_value());
  });
}

// A UDP datagram from src:sport to dst:dport with a correct checksum.
std::vector<uint8_t> Datagram(const base::IPAddr& src, const base::IPAddr& dst, uint16_t sport,
                              uint16_t dport, const std::vector<uint8_t>& payload) {
  // 40 bytes of IPv6 header and 8 of UDP. The length field counts the UDP header as well: a
  // 300-byte payload gives 308 in both headers.
  std::vector<uint8_t> p(48);
  const size_t len = 8 + payload.size();
  p[0] = 0x60;
  base::PutU16(&p[4], static_cast<uint16_t>(len));
  p[6] = 17;
  p[7] = 64;
  auto s = src.As16();
  auto d = dst.As16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  base::PutU16(&p[40], sport);
  base::PutU16(&p[42], dport);
  base::PutU16(&p[44], static_cast<uint16_t>(len));
  p.insert(p.end(), payload.begin(), payload.end());
  // Summed over the UDP header and payload while the checksum field at 46 is still zero.
  const uint64_t sum = base::ChecksumAdd(PseudoHeaderSum(p, 17, len), std::span(p).subspan(40));
  base::PutU16(&p[46], base::Checksum(sum));
  return p;
}

TEST_F(TunDeviceTest, MergedDatagramsReachASocketOneByOne) {
  InNetns([] {
    auto ifc = CreateTUN(kDefaultName, kMTU);
    ASSERT_TRUE(ifc.has_value()) << ifc.error().text();
    Iface& dev = **ifc;
    // The skip leaves only this lambda; InNetns then returns and the test ends with nothing after
    // it.
    if (!dev.MergesUDP()) GTEST_SKIP() << "this kernel takes no merged UDP datagrams";
    const base::IPAddr overlay = *base::IPAddr::Parse("fd12:3456:789a:bcde::1");
    const base::IPAddr far = *base::IPAddr::Parse("fd99::2");
    netcfg::linuxConfigurator cfg;
    ASSERT_TRUE(cfg.ConfigureInterface(dev.Name(), overlay).has_value());

    int sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(5300);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A datagram that never arrives makes recv fail after 5 seconds instead of blocking the test
    // forever.
    timeval timeout{5, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    // Five datagrams of one flow, the last one shorter, merged into one write.
    std::vector<std::vector<uint8_t>> payloads;
    PacketBatch batch(true, true);
    for (size_t i = 0; i < 5; ++i) {
      // Segments of a merged packet share one size except the last, which may be shorter: four of
      // 300 bytes and one of 37, 1237 in all.
      std::vector<uint8_t> payload(i < 4 ? 300 : 37);
      // Each payload starts at a different value (0, 31, 62, 93, 124), so swapped or repeated
      // datagrams do not compare equal.
      for (size_t j = 0; j < payload.size(); ++j) payload[j] = static_cast<uint8_t>(i * 31 + j);
      batch.Add(Datagram(far, overlay, 4000, 5300, payload));
      payloads.push_back(std::move(payload));
    }
    // Checks that the batch really merged the five; otherwise WriteBatch would send plain packets
    // and the test would pass without reaching WriteMerged.
    ASSERT_EQ(batch.size(), 1u);
    ASSERT_EQ(batch.header(0).gso_type, VirtioHeader::kGSOUDP);
    base::Status st = dev.WriteBatch(batch);
    ASSERT_TRUE(st.has_value()) << st.error().text();
    for (const auto& want : payloads) {
      // Larger than all five payloads together, so a packet the kernel failed to split would
      // arrive as 1237 bytes and fail the comparison.
      std::vector<uint8_t> got(2048);
      const ssize_t n = recv(sock, got.data(), got.size(), 0);
      ASSERT_GE(n, 0) << std::strerror(errno);
      got.resize(static_cast<size_t>(n));
      EXPECT_EQ(got, want);
    }
    close(sock);
    EXPECT_TRUE(dev.Close().has_value());
  });
}

TEST_F(TunDeviceTest, CloseWakesABlockedReaderAndReleasesTheDevice) {
  InNetns([] {
    auto ifc = CreateTUN("vt0", kMTU);
    ASSERT_TRUE(ifc.has_value()) << ifc.error().text();
    Iface& dev = **ifc;
    // The interface is down: nothing arrives, so the reader blocks until Close.
    auto reader = std::async(std::launch::async, [&] { return dev.ReadPacket(); });
    // A timeout here means ReadPacket has not returned on its own, so the return after Close can
    // be put down to Close.
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_TRUE(dev.Close().has_value());
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "tunif: device closed");

    // The closed state lasts: fd_ stays -1, so later reads and writes fail with the same text
    // rather than touching a reused descriptor number.
    auto again = dev.ReadPacket();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "tunif: device closed");
    base::Status w = dev.WritePacket(std::vector<uint8_t>(40, 0x60));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), "tunif: device closed");
    // A TUN interface that was not made persistent disappears with its last descriptor; index 0
    // means no such interface.
    EXPECT_EQ(if_nametoindex("vt0"), 0u) << "the interface outlived Close";
  });
}

TEST_F(TunDeviceTest, RefusedNamesCreateNoDevice) {
  InNetns([] {
    struct Case {
      std::string name;
      std::string want;
      int err;
    };
    // "lo" passes ValidName and is refused by the kernel, also on createDevice's second try
    // without the header. The other two fail the pattern, one for its space and one for being 16
    // characters where 15 is the limit, so no system call is made and the error number is 0.
    const Case cases[] = {
        {"lo", "create tun lo: invalid argument", EINVAL},  // exists, and is no TUN device
        {"bad name", "tunif: invalid interface name \"bad name\"", 0},
        {"abcdefghijklmnop", "tunif: invalid interface name \"abcdefghijklmnop\"", 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto ifc = CreateTUN(c.name, kMTU);
      ASSERT_FALSE(ifc.has_value());
      EXPECT_EQ(ifc.error().text(), c.want);
      EXPECT_EQ(ifc.error().sys_errno(), c.err);
    }

    // A second daemon asking for a device that is in use.
    auto first = CreateTUN("vt1", kMTU);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    // first must still be open here, as it is what keeps vt1 in use. EBUSY is not EINVAL, so
    // createDevice does not retry without the header.
    auto second = CreateTUN("vt1", kMTU);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().text(), "create tun vt1: device or resource busy");
  });
}

TEST_F(TunDeviceTest, FailedAddressStepStopsConfigurationBeforeTheRoute) {
  InNetns([] {
    netcfg::linuxConfigurator cfg;
    // No device is created, so adding the address fails. The error must name the exact command and
    // exit status; the rest is the tool's own wording and is checked only for the interface name.
    base::Status st = cfg.ConfigureInterface("nosuch0", *base::IPAddr::Parse("fd12::1"));
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(),
                StartsWith("ip [-6 addr add fd12::1/128 dev nosuch0]: exit status 1: "));
    EXPECT_THAT(st.error().text(), HasSubstr("nosuch0"));
    EXPECT_FALSE(HasOverlayRoute("nosuch0"));
  });
}

}  // namespace
}  // namespace veln::tunif

#endif  // __linux__
