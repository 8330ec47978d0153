// The three outer messages that nodes exchange over UDP and stream links: the handshake
// initiation, the handshake response and the data frame. Byte 0 of each is its type; bytes 1-3
// are reserved (written as zero, ignored on receipt). Integers are big-endian.
//
// Handshake initiation, type 1:
//   <[1] 1> <[3] reserved> <[4] SenderIndex> <[n <= 256] Noise>          8 + n bytes
// Handshake response, type 2:
//   <[1] 2> <[3] reserved> <[4] SenderIndex> <[4] ReceiverIndex> <[n <= 256] Noise>
// Data frame, type 3:
//   <[1] 3> <[3] reserved> <[4] ReceiverIndex> <[8] Counter> <[rest] Ciphertext>
//
// Handshake messages travel with a 16-byte mac1 after them on UDP and stream links (see
// wire/mac.h); the forms here never include it: Parse expects it verified and removed, and
// Marshal does not add it. Data frames carry no mac1.
//
// Everything here is a pure function; any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/error.h"

namespace veln::wire {

inline constexpr uint8_t kTypeHandshakeInit = 1;
inline constexpr uint8_t kTypeHandshakeResp = 2;
inline constexpr uint8_t kTypeData = 3;

inline constexpr size_t kInitHeaderSize = 8;
inline constexpr size_t kRespHeaderSize = 12;
inline constexpr size_t kDataHeaderSize = 16;
// Largest Noise part a handshake message may carry. The handshake itself produces 108 bytes
// (initiation) and 48 bytes (response); the bound leaves room and keeps a forged message from
// making the receiver copy a whole datagram.
inline constexpr size_t kMaxNoiseSize = 256;

// The one error Parse returns, whatever is wrong.
inline constexpr const char* kMalformedMessage = "wire: malformed message";

struct HandshakeInit {
  uint32_t SenderIndex = 0;  // the initiator's fresh local index, never 0
  std::vector<uint8_t> Noise;

  std::vector<uint8_t> Marshal() const;
  bool operator==(const HandshakeInit&) const = default;
};

struct HandshakeResp {
  uint32_t SenderIndex = 0;    // the responder's fresh local index
  uint32_t ReceiverIndex = 0;  // the initiation's SenderIndex
  std::vector<uint8_t> Noise;

  std::vector<uint8_t> Marshal() const;
  bool operator==(const HandshakeResp&) const = default;
};

struct Data {
  uint32_t ReceiverIndex = 0;       // the receiver's local index of the session
  uint64_t Counter = 0;             // the sender's counter, also the AEAD nonce
  std::vector<uint8_t> Ciphertext;  // sealed plaintext with its 16-byte tag

  std::vector<uint8_t> Marshal() const;
  bool operator==(const Data&) const = default;
};

using Message = std::variant<HandshakeInit, HandshakeResp, Data>;

// Parses one outer message (mac1 already removed). The byte strings of the result are copies.
// Any fault gives kMalformedMessage: shorter than the type's header, a Noise part longer than
// kMaxNoiseSize, or an unknown type. An empty Noise part or ciphertext is accepted here and
// refused by the layer that reads it.
base::Result<Message> Parse(std::span<const uint8_t> b);

// A data frame read in place, for the receive path that should not copy: the ciphertext is a
// view into b and lives only as long as b. Same checks as Parse for type 3; any other type is
// kMalformedMessage.
struct DataView {
  uint32_t ReceiverIndex = 0;
  uint64_t Counter = 0;
  std::span<const uint8_t> Ciphertext;
};
base::Result<DataView> ParseDataView(std::span<const uint8_t> b);

// Writes the 16-byte data-frame header into out[0..16), which must be at least that long.
void PutDataHeader(std::span<uint8_t> out, uint32_t receiver_index, uint64_t counter);

}  // namespace veln::wire
