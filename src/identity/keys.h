// Node identity: X25519 key pairs, their text form and the overlay address derived from a
// public key.
//
// Both key types are plain 32-byte values: copied by value, compared bytewise, usable as hash
// map keys. A PrivateKey holds the scalar exactly as drawn from the random source (unclamped);
// clamping happens inside X25519 each time the key is used, never on the stored bytes.
//
// Text form of both types (and of the network pre-shared key): standard base64 with padding,
// always 44 characters. Parsing trims nothing; carriage returns and line feeds inside the text
// are skipped by the decoder.
//
// Everything here is a pure function of its inputs (apart from the random source read by
// GeneratePrivateKey), so any thread may call it at any time.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/netaddr.h"

namespace veln::identity {

inline constexpr size_t kKeySize = 32;

struct PublicKey {
  std::array<uint8_t, kKeySize> bytes{};

  // The 44-character base64 text.
  std::string String() const;
  // 0xfd followed by bytes 0..14 of BLAKE2s-256(bytes): an fd00::/8 address without zone.
  base::IPAddr OverlayAddr() const;
  bool IsZero() const;

  auto operator<=>(const PublicKey&) const = default;
  bool operator==(const PublicKey&) const = default;
};

struct PrivateKey {
  std::array<uint8_t, kKeySize> bytes{};

  // The 44-character base64 text of the stored (unclamped) bytes.
  std::string String() const;
  // X25519(bytes, 9) with the scalar clamped inside the function.
  base::Result<PublicKey> Public() const;
  bool IsZero() const;

  auto operator<=>(const PrivateKey&) const = default;
  bool operator==(const PrivateKey&) const = default;
};

// 32 bytes from the operating system's secure random source, returned unchanged.
base::Result<PrivateKey> GeneratePrivateKey();

// Decode the 44-character text form. Errors: the base64 decoder's own error
// ("illegal base64 data at input byte N"), or "identity: key must be 32 bytes, got N".
base::Result<PublicKey> ParsePublicKey(std::string_view text);
base::Result<PrivateKey> ParsePrivateKey(std::string_view text);

struct PublicKeyHash {
  size_t operator()(const PublicKey& k) const;
};

}  // namespace veln::identity

template <>
struct std::hash<veln::identity::PublicKey> : veln::identity::PublicKeyHash {};
