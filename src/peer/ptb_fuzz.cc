// Sends arbitrary packets from the TUN device to a peer reached over a stream link, whose path
// carries at most the IPv6 minimum MTU. A larger packet must not go out; unless it is an ICMPv6
// error (or cannot be walked), exactly one packet-too-big must come back into the node's own
// interface: well formed, from the packet's destination to its source, announcing 1280, quoting
// the packet's start, with a valid checksum, itself never answered again, and no larger than
// 1280 bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "peer/ipv6.h"
#include "testing/manager_harness.h"

namespace {

using namespace veln;

testing::ManagerHarness* Pair() {
  auto* h = new testing::ManagerHarness({"alpha", "beta"});
  h->UseLink(0, 1);
  h->mgr(0).Connect();
  h->Pump();
  if (!h->AllUp()) std::abort();
  return h;
}

// The packet the input stands for: its bytes with version 6 and alpha's and beta's overlay
// addresses as source and destination; grown with zeros past 1280 bytes when the first input
// byte is odd, so the clamp is reached often.
std::vector<uint8_t> PacketOf(std::span<const uint8_t> in, const testing::ManagerHarness::Node& a,
                              const testing::ManagerHarness::Node& b) {
  std::vector<uint8_t> p(in.begin(), in.end());
  if (p.size() < peer::kIPv6HeaderSize) p.resize(peer::kIPv6HeaderSize);
  if (!in.empty() && (in[0] & 1)) p.resize(std::max(p.size(), peer::kMinMTU + 1 + in.size() % 700));
  p[0] = static_cast<uint8_t>(0x60 | (p[0] & 0x0f));
  std::copy(a.overlay.begin(), a.overlay.end(), p.begin() + 8);
  std::copy(b.overlay.begin(), b.overlay.end(), p.begin() + 24);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing::ManagerHarness* h = Pair();
  const std::vector<uint8_t> p = PacketOf(std::span(data, size), h->node(0), h->node(1));
  h->ClearSent();
  h->ClearDelivered(0);
  h->mgr(0).HandleTUN(p);
  const auto replies = h->Delivered(0);
  if (p.size() <= peer::kMinMTU) {
    if (!replies.empty()) std::abort();
    h->Pump();  // delivered to beta (or refused there); nothing is kept between inputs
    h->ClearDelivered(1);
    return 0;
  }
  if (!h->Sent().empty()) std::abort();
  if (peer::isICMPv6Error(p)) {
    if (!replies.empty()) std::abort();
    return 0;
  }
  if (replies.size() != 1) std::abort();
  const std::vector<uint8_t>& r = replies[0];
  if (r.size() != peer::kMinMTU) std::abort();  // p is larger, so the quote fills the reply
  if (r[0] != 0x60 || r[6] != peer::kProtoICMPv6 || r[40] != peer::kICMPv6PacketTooBig ||
      r[41] != 0 || base::GetU16(&r[4]) != r.size() - peer::kIPv6HeaderSize ||
      base::GetU32(&r[44]) != peer::kMinMTU) {
    std::abort();
  }
  if (!std::equal(r.begin() + 8, r.begin() + 24, p.begin() + 24) ||
      !std::equal(r.begin() + 24, r.begin() + 40, p.begin() + 8) ||
      !std::equal(r.begin() + 48, r.end(), p.begin())) {
    std::abort();
  }
  if (peer::icmpv6Checksum(r) != base::GetU16(&r[42])) std::abort();
  if (!peer::isICMPv6Error(r)) std::abort();  // a reply is never answered again
  return 0;
}
