/*
 * Seals and opens data under one key, with a nonce counter that moves on only after success, so a
 * forged packet uses up no nonce.
 */
#include "noiseik/cipher_state.h"

namespace veln::noiseik {

base::Result<size_t> CipherState::EncryptWithAd(std::span<const uint8_t> ad,
                                                std::span<const uint8_t> plaintext,
                                                std::span<uint8_t> out) {
  // The last increment can bring n_ to 2^64 - 1; stopping here keeps it from wrapping to 0 and
  // repeating nonces.
  if (n_ == kMaxNonce) return base::Fail(kErrNonceExhausted);
  auto n = aead_.Seal(n_, ad, plaintext, out);
  if (!n) return n;
  n_++;
  return n;
}

base::Result<size_t> CipherState::DecryptWithAd(std::span<const uint8_t> ad,
                                                std::span<const uint8_t> ciphertext,
                                                std::span<uint8_t> out) {
  if (n_ == kMaxNonce) return base::Fail(kErrNonceExhausted);
  auto n = aead_.Open(n_, ad, ciphertext, out);
  if (!n) {
    if (n.error().text() == crypto::kAuthFailed) return base::Fail(kErrDecrypt);
    return n;
  }
  n_++;
  return n;
}

}  // namespace veln::noiseik
