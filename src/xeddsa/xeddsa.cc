/*
 * Signing clamps the private key, reduces it to a scalar, negates that scalar when its public
 * point has the sign bit set, and builds R and s with libsodium. Checking maps the X25519 key to
 * an Edwards point with OpenSSL big numbers and leaves the rest to libsodium's Ed25519 verifier.
 * The two sides agree because both settle on the point with sign bit 0. Sign draws the nonce
 * randomness and leaves the arithmetic to SignForTest; Verify chains montgomeryToEdwards and
 * verifyEd25519.
 */
#include "xeddsa/xeddsa.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "crypto/crypto.h"

namespace veln::xeddsa {
namespace {

using Scalar = std::array<uint8_t, 32>;

void ensureSodium() {
  // The local static makes concurrent first callers share one sodium_init call. That call returns
  // 1 when the library is already initialised, hence >= 0 and not == 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) {
    std::fprintf(stderr, "xeddsa: libsodium failed to initialise\n");
    std::abort();
  }
}

// hash1's domain separator: the little-endian encoding of 2^256 - 2, so that the nonce hash can
// never collide with the challenge hash of a signature.
constexpr std::array<uint8_t, 32> kNoncePrefix = [] {
  std::array<uint8_t, 32> p{};
  // Read as a point these bytes hold y = 2^255 - 2, which is not below p = 2^255 - 19, so no
  // canonically encoded R can equal them.
  p.fill(0xff);
  p[0] = 0xfe;
  return p;
}();

// SHA-512 of the concatenated parts, reduced modulo L.
Scalar hashToScalar(std::initializer_list<std::span<const uint8_t>> parts) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  for (std::span<const uint8_t> p : parts) crypto_hash_sha512_update(&st, p.data(), p.size());
  std::array<uint8_t, 64> digest;
  crypto_hash_sha512_final(&st, digest.data());
  Scalar out;
  crypto_core_ed25519_scalar_reduce(out.data(), digest.data());
  sodium_memzero(digest.data(), digest.size());
  return out;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

base::Result<Signature> SignForTest(std::span<const uint8_t, 32> private_key,
                                    std::span<const uint8_t> message,
                                    std::span<const uint8_t, 64> z) {
  ensureSodium();
  // a = clamp(k) mod L.
  std::array<uint8_t, 64> wide{};
  // The upper 32 bytes stay zero because the reduction reads a 64-byte little-endian number, which
  // must still equal the clamped key.
  std::copy(private_key.begin(), private_key.end(), wide.begin());
  wide[0] &= 248;
  wide[31] &= 127;
  wide[31] |= 64;
  Scalar a;
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
  sodium_memzero(wide.data(), wide.size());

  // A = a·B, then force its sign bit to 0 by negating both when it is set.
  Point A;
  if (crypto_scalarmult_ed25519_base_noclamp(A.data(), a.data()) != 0) {
    sodium_memzero(a.data(), a.size());
    return base::Fail("xeddsa: private key reduces to zero");
  }
  if (A[31] & 0x80) {
    Scalar neg;
    // (-a)·B has the same y as a·B and the opposite x, so clearing the bit in A gives the new
    // public point without a second multiplication.
    crypto_core_ed25519_scalar_negate(neg.data(), a.data());
    a = neg;
    sodium_memzero(neg.data(), neg.size());
    A[31] &= 0x7f;
  }

  // The nonce depends on the secret scalar and the message as well as on z, so a repeated z with
  // another message still gives another r.
  Scalar r = hashToScalar({kNoncePrefix, a, message, z});
  Point R;
  if (crypto_scalarmult_ed25519_base_noclamp(R.data(), r.data()) != 0) {
    // r = 0 happens with probability 2^-252; refusing is simpler than a retry loop.
    sodium_memzero(a.data(), a.size());
    return base::Fail("xeddsa: degenerate nonce");
  }
  // The verifier recomputes this hash from its own A, so A must already have its sign bit cleared
  // here.
  Scalar h = hashToScalar({R, A, message});
  Scalar ha, s;
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  // s = h·a + r mod L, which makes s·B = h·A + R, the equation the verifier checks.
  crypto_core_ed25519_scalar_add(s.data(), ha.data(), r.data());
  sodium_memzero(a.data(), a.size());
  sodium_memzero(r.data(), r.size());
  sodium_memzero(ha.data(), ha.size());

  Signature sig;
  std::copy(R.begin(), R.end(), sig.begin());
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  return sig;
}

base::Result<Signature> Sign(std::span<const uint8_t, 32> private_key,
                             std::span<const uint8_t> message) {
  std::array<uint8_t, 64> z;
  if (auto st = crypto::RandomBytes(z); !st) return std::unexpected(st.error());
  auto sig = SignForTest(private_key, message, z);
  sodium_memzero(z.data(), z.size());
  return sig;
}

std::optional<Point> montgomeryToEdwards(std::span<const uint8_t, 32> u_bytes) {
  std::array<uint8_t, 32> le;
  std::copy(u_bytes.begin(), u_bytes.end(), le.begin());
  le[31] &= 0x7f;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  // A new BIGNUM is zero, so setting bit 255 and subtracting 19 below yields p.
  Bn p(BN_new()), u(BN_lebin2bn(le.data(), le.size(), nullptr)), num(BN_new()), den(BN_new()),
      inv(BN_new()), y(BN_new());
  if (!ctx || !p || !u || !num || !den || !inv || !y) return std::nullopt;
  // p = 2^255 - 19
  if (BN_set_bit(p.get(), 255) != 1 || BN_sub_word(p.get(), 19) != 1 ||
      BN_nnmod(u.get(), u.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_sub(num.get(), u.get(), BN_value_one(), p.get(), ctx.get()) != 1 ||
      BN_mod_add(den.get(), u.get(), BN_value_one(), p.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  if (BN_is_zero(den.get())) return std::nullopt;  // u = -1: no Edwards point
  // For u = 9 this computes y = 8/10 = 4/5 mod p.
  if (BN_mod_inverse(inv.get(), den.get(), p.get(), ctx.get()) == nullptr ||
      BN_mod_mul(y.get(), num.get(), inv.get(), p.get(), ctx.get()) != 1) {
    return std::nullopt;
  }
  Point out;
  if (BN_bn2lebinpad(y.get(), out.data(), out.size()) != static_cast<int>(out.size())) {
    return std::nullopt;
  }
  return out;  // y < p < 2^255, so the sign bit is already 0
}

bool verifyEd25519(std::span<const uint8_t, 32> edwards_public_key,
                   std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  ensureSodium();
  // libsodium's call takes no signature length and reads 64 bytes, so the size must be checked
  // first.
  if (signature.size() != kSignatureSize) return false;
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                             edwards_public_key.data()) == 0;
}

bool Verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature) {
  std::optional<Point> A = montgomeryToEdwards(public_key);
  if (!A) return false;
  return verifyEd25519(*A, message, signature);
}

}  // namespace veln::xeddsa
