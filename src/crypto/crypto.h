// Thin wrappers for the primitives the secure packet protocol is built from: the system random
// source, BLAKE2s-256 (plain, keyed and as HMAC) and ChaCha20-Poly1305 with an explicit 64-bit
// counter nonce from OpenSSL 3, and X25519 from libsodium.
//
// Thread safety: every free function may be called from any thread at any time (each thread
// keeps its own OpenSSL contexts). A ChaCha20Poly1305 object is not synchronised; its owner
// serialises calls (a transport session does so under its own lock).
//
// The hash functions cannot fail for any input; should OpenSSL itself break (out of memory,
// provider missing) they abort the process rather than return a wrong digest.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "base/error.h"

namespace veln::crypto {

inline constexpr size_t kKeySize = 32;     // X25519 scalars and points, AEAD keys, digests
inline constexpr size_t kDigestSize = 32;  // BLAKE2s-256
inline constexpr size_t kTagSize = 16;     // Poly1305 tag appended by Seal

using Key = std::array<uint8_t, kKeySize>;
using Digest = std::array<uint8_t, kDigestSize>;
// Several byte strings hashed as if concatenated, without building the concatenation.
using Parts = std::initializer_list<std::span<const uint8_t>>;

// Fills out from the operating system's cryptographically secure random source.
base::Status RandomBytes(std::span<uint8_t> out);

// Unkeyed BLAKE2s with a 32-byte digest (RFC 7693).
Digest Blake2s256(std::span<const uint8_t> data);
Digest Blake2s256(Parts parts);

// BLAKE2s in keyed mode (RFC 7693 section 3.3) with a 32-byte digest. key is 1 to 32 bytes;
// any other length aborts (a programming error: every caller passes a fixed-size key).
Digest KeyedBlake2s256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// HMAC (RFC 2104) with BLAKE2s-256 as the hash: block 64 bytes, output 32 bytes.
Digest HmacBlake2s(std::span<const uint8_t> key, Parts parts);

// X25519 (RFC 7748). The scalar is clamped inside. An all-zero result (the point was of small
// order) is refused, since it would make every such key agreement produce the same secret.
base::Result<Key> X25519(const Key& scalar, const Key& point);
// The public key belonging to a private scalar: X25519(scalar, 9).
base::Result<Key> X25519Base(const Key& scalar);

// ChaCha20-Poly1305 (RFC 8439) under one fixed key. The 96-bit nonce is four zero bytes and the
// 64-bit counter in little-endian order. OpenSSL contexts are created and keyed once, on the
// first Seal and the first Open; each later call only sets the nonce, so the per-packet path does
// no allocation. The key is wiped from this object when it is destroyed.
class ChaCha20Poly1305 {
 public:
  explicit ChaCha20Poly1305(const Key& key) : key_(key) {}
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(ChaCha20Poly1305&&) noexcept;
  ChaCha20Poly1305& operator=(ChaCha20Poly1305&&) noexcept;
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Writes plaintext.size() + kTagSize bytes to out (ciphertext, then tag) and returns that
  // count. out may start exactly at plaintext (in place) but must not otherwise overlap it.
  // Fails when out is too small or OpenSSL fails.
  base::Result<size_t> Seal(uint64_t counter, std::span<const uint8_t> ad,
                            std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  // Checks the tag and writes ciphertext.size() - kTagSize bytes of plaintext to out, returning
  // that count. On a failed check nothing meaningful is left in out (it may hold unverified
  // bytes and must be discarded) and the error is "crypto: message authentication failed".
  // The same aliasing rule as Seal applies.
  base::Result<size_t> Open(uint64_t counter, std::span<const uint8_t> ad,
                            std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

 private:
  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  };
  using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
  base::Result<EVP_CIPHER_CTX*> context(bool encrypt);

  Key key_;
  CtxPtr enc_;
  CtxPtr dec_;
};

// The error Open returns when the tag does not match.
inline constexpr const char* kAuthFailed = "crypto: message authentication failed";

// Overwrites b with zeros in a way the compiler may not drop.
void Wipe(std::span<uint8_t> b);

}  // namespace veln::crypto
