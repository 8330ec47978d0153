// Relay frames: how an outer message travels through a third member. The relayed node wraps a
// message for the far end in a relay-forward control message of its session with the relay; the
// relay unwraps it and wraps it again, as relay data naming the origin, in its session with the
// far end. Both control messages carry the same frame after their sub-type byte:
//
//   <[32] public key> <outer message: a whole handshake or data message, without mac1>
//
// In relay forward the key names the destination, in relay data the origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "identity/keys.h"

namespace veln::peer {

// The largest outer message a relay frame carries. A full gossip or vouch batch makes exactly a
// data frame of this size.
inline constexpr size_t kMaxRelayMessage = 2048;

// A parsed relay frame; `msg` points into the parsed body.
struct relayFrame {
  identity::PublicKey key;
  std::span<const uint8_t> msg;
};

// Bytes of the control message buildRelayFrame writes for a message of `msg_len` bytes: the
// sub-type, the key and the message.
inline constexpr size_t relayFrameSize(size_t msg_len) {
  return 1 + identity::kKeySize + msg_len;
}

// Writes the control message <ctype> <key> <msg> into out, which must hold exactly
// relayFrameSize(msg.size()) bytes. Allocates nothing, so the data path can build it in place.
void buildRelayFrame(std::span<uint8_t> out, uint8_t ctype, const identity::PublicKey& key,
                     std::span<const uint8_t> msg);
// The same, in a new vector.
std::vector<uint8_t> buildRelayFrame(uint8_t ctype, const identity::PublicKey& key,
                                     std::span<const uint8_t> msg);

// Reads the body of a relay control message (what follows its sub-type byte). Errors:
// "relay: frame shorter than its key", "relay: message over 2048 bytes".
base::Result<relayFrame> parseRelayFrame(std::span<const uint8_t> body);

}  // namespace veln::peer
