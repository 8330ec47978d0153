// mac1: the 16-byte code every handshake message carries on UDP and stream links, keyed from the
// network pre-shared key. A node without the network key cannot make a handshake message that
// a daemon will even parse, so forged handshakes cost the receiver one keyed hash and no lock.
//
//   macKey = BLAKE2s-256("veln/mac1/v2" || network key)            computed once per manager
//   mac1   = first 16 bytes of keyed-BLAKE2s-256(key = macKey, the marshalled message)
//
// Everything here is a pure function; any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veln::wire {

inline constexpr size_t kMac1Size = 16;

using MacKey = std::array<uint8_t, 32>;
using Mac1 = std::array<uint8_t, kMac1Size>;

// The mac1 key belonging to a 32-byte network key.
MacKey deriveMacKey(std::span<const uint8_t, 32> network_key);

// True when b is a handshake message (type 1 or 2): those carry mac1 outside sessions.
bool isHandshakeMsg(std::span<const uint8_t> b);

// mac1 over msg, the complete marshalled message without mac1.
Mac1 computeMac1(std::span<const uint8_t> msg, const MacKey& key);

// Appends mac1 of msg's current contents to msg.
void appendMac1(std::vector<uint8_t>& msg, const MacKey& key);

// Checks the trailing 16 bytes of msg and returns the message without them, or nullopt when
// msg is shorter than 16 bytes or the code does not match. The comparison takes the same time
// wherever the first difference lies, so a forger learns nothing from timing. The returned span
// views msg.
std::optional<std::span<const uint8_t>> verifyMac1(std::span<const uint8_t> msg, const MacKey& key);

}  // namespace veln::wire
