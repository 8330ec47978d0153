// The send path: packets from the TUN device to a peer's session and path.
#include <cstring>

#include "peer/manager.h"

namespace veln::peer {

void Manager::HandleTUN(std::span<const uint8_t> packet) {
  if (packet.size() < kIPv6HeaderSize || (packet[0] >> 4) != 6) return;
  const IPv6Bytes dst = innerDest(packet);
  if (dst[0] == 0xff) return;  // multicast: the overlay has no group delivery

  base::MutexLock lock(mu_);
  const base::MonoTime now = clock_();
  auto it = by_addr_.find(dst);
  if (it == by_addr_.end()) {
    tun_no_peer_++;
    logEveryLocked("tun-no-peer", "dropping TUN packet for unknown overlay address",
                   {{"dst", base::IPAddr::V6(dst)}, {"total_dropped", tun_no_peer_}}, now);
    return;
  }
  Peer& p = *it->second;
  if (!p.sess) {
    // Dropped, not queued: the sender's own retransmission arrives once the session is up.
    p.tx_drops++;
    if (!p.hs) startHandshakeLocked(p, now);
    return;
  }

  recordFlowLocked(packet, p.key, now);

  // Relayed and stream-link frames must still fit one datagram after wrapping, so their inner
  // packets are held to the IPv6 minimum MTU; the local sender learns it from the reply.
  if ((p.relay_via != nullptr || p.link) && packet.size() > kMinMTU) {
    p.tx_clamped++;
    if (!isICMPv6Error(packet)) deliver_(buildPacketTooBig(packet, kMinMTU));
    logEveryLocked("clamp-" + p.name,
                   "clamped oversized packet on relayed path (sent ICMPv6 packet-too-big)",
                   {{"peer", p.name},
                    {"size", packet.size()},
                    {"mtu", kMinMTU},
                    {"total_clamped", p.tx_clamped}},
                   now);
    return;
  }

  // The one allocation of this path: the datagram, built with the plaintext (kind byte and
  // packet) behind the data-frame header and sealed in place.
  std::vector<uint8_t> frame(session::kFrameOverhead + 1 + packet.size());
  auto plain = std::span(frame).subspan(wire::kDataHeaderSize, 1 + packet.size());
  plain[0] = kPayloadIP;
  std::memcpy(plain.data() + 1, packet.data(), packet.size());
  base::Result<size_t> n = p.sess->EncryptFrame(plain, frame);
  if (!n) {
    p.tx_drops++;
    logEveryLocked("encrypt-" + p.name, "dropping TUN packet: encrypt failed",
                   {{"peer", p.name}, {"err", n.error()}}, now);
    return;
  }
  frame.resize(*n);
  sendToPeerLocked(p, frame, now);
  p.tx_pkts++;
  p.tx_bytes += packet.size();
  p.last_send = now;
}

}  // namespace veln::peer
