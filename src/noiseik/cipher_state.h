// A Noise CipherState: a ChaCha20-Poly1305 key and a 64-bit nonce counter. The handshake hands
// two of them to its caller when it splits; a transport session keeps them for its lifetime and
// sets the nonce explicitly before every packet.
//
// Not synchronised: the owner serialises calls (a session does so under its lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "base/error.h"
#include "crypto/crypto.h"

namespace veln::noiseik {

// The nonce value the framework reserves; a cipher state refuses to use it.
inline constexpr uint64_t kMaxNonce = std::numeric_limits<uint64_t>::max();

inline constexpr const char* kErrNonceExhausted = "noiseik: nonce exhausted";
inline constexpr const char* kErrDecrypt = "noiseik: decryption failed";

class CipherState {
 public:
  explicit CipherState(const crypto::Key& key) : aead_(key) {}
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;

  void SetNonce(uint64_t n) { n_ = n; }
  uint64_t Nonce() const { return n_; }

  // Seals plaintext with the current nonce into out (plaintext.size() + 16 bytes, which is the
  // returned count) and advances the nonce. out may start exactly at plaintext. Fails with
  // kErrNonceExhausted when the nonce is 2^64 - 1, or when out is too small.
  base::Result<size_t> EncryptWithAd(std::span<const uint8_t> ad,
                                     std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  // Opens ciphertext with the current nonce into out (ciphertext.size() - 16 bytes, returned)
  // and advances the nonce on success only. Fails with kErrDecrypt when the tag does not match
  // (out then holds nothing usable), kErrNonceExhausted as above.
  base::Result<size_t> DecryptWithAd(std::span<const uint8_t> ad,
                                     std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

 private:
  crypto::ChaCha20Poly1305 aead_;
  uint64_t n_ = 0;
};

}  // namespace veln::noiseik
