/*
 * Packs a key and an outer message into a relay control message and splits a received body back
 * into the two; the builders put a sub-type byte first, while the parser expects it already
 * stripped.
 */
#include "peer/relay.h"

#include <cstring>

namespace veln::peer {

void buildRelayFrame(std::span<uint8_t> out, uint8_t ctype, const identity::PublicKey& key,
                     std::span<const uint8_t> msg) {
  out[0] = ctype;
  std::memcpy(out.data() + 1, key.bytes.data(), key.bytes.size());
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!msg.empty()) std::memcpy(out.data() + 1 + key.bytes.size(), msg.data(), msg.size());
}

std::vector<uint8_t> buildRelayFrame(uint8_t ctype, const identity::PublicKey& key,
                                     std::span<const uint8_t> msg) {
  std::vector<uint8_t> out(relayFrameSize(msg.size()));
  buildRelayFrame(out, ctype, key, msg);
  return out;
}

base::Result<relayFrame> parseRelayFrame(std::span<const uint8_t> body) {
  if (body.size() < identity::kKeySize) return base::Fail("relay: frame shorter than its key");
  // The check above keeps this unsigned subtraction from wrapping.
  if (body.size() - identity::kKeySize > kMaxRelayMessage) {
    return base::Fail("relay: message over 2048 bytes");
  }
  relayFrame f;
  std::memcpy(f.key.bytes.data(), body.data(), identity::kKeySize);
  f.msg = body.subspan(identity::kKeySize);
  return f;
}

}  // namespace veln::peer
