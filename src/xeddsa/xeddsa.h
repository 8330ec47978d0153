// XEdDSA: Ed25519-style signatures made with X25519 key pairs, so that a node signs the
// statements it gossips (endpoint records, punch requests, vouches) with its one node key.
//
// The signer turns its Montgomery private key into an Edwards scalar whose public point has
// sign bit 0 and signs with a randomised nonce; a verifier maps the X25519 public key to that
// Edwards key and checks an ordinary Ed25519 signature (RFC 8032, pure mode).
//
// Signature: R (32-byte encoded point) followed by s (32-byte little-endian scalar below L).
// Every function is safe to call from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"

namespace veln::xeddsa {

inline constexpr size_t kSignatureSize = 64;
using Signature = std::array<uint8_t, kSignatureSize>;
using Point = std::array<uint8_t, 32>;

// Signs message with the X25519 private key. Signing the same message twice gives different
// signatures, both valid. Fails only when the random source does.
base::Result<Signature> Sign(std::span<const uint8_t, 32> private_key,
                             std::span<const uint8_t> message);

// True when signature is a valid XEdDSA signature of message under the X25519 public key.
// Malformed keys and signatures (any length other than 64, s not below L, undecodable points)
// give false.
bool Verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature);

// The Edwards public key (sign bit 0) belonging to an X25519 public key u: y = (u - 1) / (u + 1)
// mod 2^255 - 19. The top bit of u is ignored and u is taken modulo p. None when u = -1 mod p.
std::optional<Point> montgomeryToEdwards(std::span<const uint8_t, 32> u);

// Ed25519 verification (RFC 8032, pure mode) under an Edwards public key.
bool verifyEd25519(std::span<const uint8_t, 32> edwards_public_key,
                   std::span<const uint8_t> message, std::span<const uint8_t> signature);

// Sign with the 64 random bytes Z given instead of drawn, for known-answer tests.
base::Result<Signature> SignForTest(std::span<const uint8_t, 32> private_key,
                                    std::span<const uint8_t> message,
                                    std::span<const uint8_t, 64> z);

}  // namespace veln::xeddsa
