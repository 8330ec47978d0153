// The send path: packets from the TUN device to a peer's session and path.
#include <cstring>

#include "peer/manager.h"

namespace veln::peer {
namespace {

// An IPv6 packet to a unicast address: the only kind the overlay carries (it has no group
// delivery).
bool sendable(std::span<const uint8_t> packet) {
  if (packet.size() < kIPv6HeaderSize || (packet[0] >> 4) != 6) return false;
  return innerDest(packet)[0] != 0xff;
}

}  // namespace

void Manager::HandleTUN(std::span<const uint8_t> packet) {
  if (!sendable(packet)) return;
  base::MutexLock lock(mu_);
  const base::MonoTime now = clock_();
  Peer* p = routeTUNLocked(packet, now);
  if (p == nullptr) return;
  // The packet goes behind the data-frame header and the kind byte and is sealed in place.
  const size_t len = session::kFrameOverhead + 1 + packet.size();
  if (seal_buf_.size() < len) seal_buf_.resize(len);
  auto plain = std::span(seal_buf_).subspan(wire::kDataHeaderSize, 1 + packet.size());
  plain[0] = kPayloadIP;
  std::memcpy(plain.data() + 1, packet.data(), packet.size());
  sealTUNLocked(*p, packet.size(), plain, now);
}

void Manager::HandleTUN(std::span<uint8_t> buf, size_t room) {
  if (room < kTUNHeadroom || room > buf.size()) return;
  const std::span<uint8_t> packet = buf.subspan(room);
  if (!sendable(packet)) return;
  base::MutexLock lock(mu_);
  const base::MonoTime now = clock_();
  Peer* p = routeTUNLocked(packet, now);
  if (p == nullptr) return;
  // The kind byte goes in front of the packet, and the cipher reads both from there.
  const std::span<uint8_t> plain = buf.subspan(room - 1);
  plain[0] = kPayloadIP;
  const size_t len = session::kFrameOverhead + plain.size();
  if (seal_buf_.size() < len) seal_buf_.resize(len);
  sealTUNLocked(*p, packet.size(), plain, now);
}

Peer* Manager::routeTUNLocked(std::span<const uint8_t> packet, base::MonoTime now) {
  const IPv6Bytes dst = innerDest(packet);
  auto it = by_addr_.find(dst);
  if (it == by_addr_.end()) {
    tun_no_peer_++;
    if (logTurnLocked("tun-no-peer", "", now)) {
      log_.Info("dropping TUN packet for unknown overlay address",
                {{"dst", base::IPAddr::V6(dst)}, {"total_dropped", tun_no_peer_}});
    }
    return nullptr;
  }
  Peer& p = *it->second;
  if (!p.sess) {
    // Dropped, not queued: the sender's own retransmission arrives once the session is up.
    p.tx_drops++;
    if (!p.hs) startHandshakeLocked(p, now);
    return nullptr;
  }

  recordFlowLocked(packet, p.key, now);

  // Relayed and stream-link frames must still fit one datagram after wrapping, so their inner
  // packets are held to the IPv6 minimum MTU; the local sender learns it from the reply.
  if ((p.relay_via != nullptr || p.link) && packet.size() > kMinMTU) {
    p.tx_clamped++;
    if (!isICMPv6Error(packet)) deliver_(buildPacketTooBig(packet, kMinMTU));
    if (logTurnLocked("clamp-", p.name, now)) {
      log_.Info("clamped oversized packet on relayed path (sent ICMPv6 packet-too-big)",
                {{"peer", p.name},
                 {"size", packet.size()},
                 {"mtu", kMinMTU},
                 {"total_clamped", p.tx_clamped}});
    }
    return nullptr;
  }
  return &p;
}

void Manager::sealTUNLocked(Peer& p, size_t inner, std::span<const uint8_t> plain,
                            base::MonoTime now) {
  // On a direct path the frame is sealed straight into the datagram that leaves, where the
  // calling thread has one; otherwise into seal_buf_, which the path then copies.
  std::span<uint8_t> out;
  if (frame_sink_ != nullptr && p.relay_via == nullptr && !p.link && p.endpoint.IsValid()) {
    out = frame_sink_->Reserve(session::kFrameOverhead + plain.size(), p.endpoint);
  }
  const bool in_sink = !out.empty();
  if (!in_sink) out = seal_buf_;
  base::Result<size_t> n = p.sess->EncryptFrame(plain, out);
  if (!n) {
    if (in_sink) frame_sink_->Cancel();
    p.tx_drops++;
    if (logTurnLocked("encrypt-", p.name, now)) {
      log_.Info("dropping TUN packet: encrypt failed", {{"peer", p.name}, {"err", n.error()}});
    }
    return;
  }
  if (!in_sink) sendOuterLocked(p, out.first(*n), now);
  p.tx_pkts++;
  p.tx_bytes += inner;
  p.last_send = now;
  if (p.unanswered_since <= p.last_recv) p.unanswered_since = now;
}

}  // namespace veln::peer
