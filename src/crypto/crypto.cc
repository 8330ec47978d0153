#include "crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace veln::crypto {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "crypto: OpenSSL failure in %s\n", what);
  std::abort();
}

// Fetched once per process; the provider objects are immutable and shared by all threads.
const EVP_MD* Blake2sMd() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) Die("fetch BLAKE2S-256");
    return m;
  }();
  return md;
}

const EVP_CIPHER* ChaChaPoly() {
  static const EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) Die("fetch ChaCha20-Poly1305");
    return c;
  }();
  return cipher;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Each thread keeps one digest context and one context per MAC; they are re-initialised for
// every computation, so no call allocates after the first on its thread.
EVP_MD_CTX* ThreadMdCtx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr) Die("EVP_MD_CTX_new");
  return ctx.get();
}

EVP_MAC_CTX* NewMacCtx(const char* name) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, name, nullptr);
  if (mac == nullptr) Die(name);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context keeps its own reference
  if (ctx == nullptr) Die(name);
  return ctx;
}

EVP_MAC_CTX* ThreadHmacCtx() {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx([] {
    EVP_MAC_CTX* c = NewMacCtx("HMAC");
    char digest[] = "BLAKE2S-256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(c, params) != 1) Die("HMAC digest");
    return c;
  }());
  return ctx.get();
}

EVP_MAC_CTX* ThreadBlake2sMacCtx() {
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx([] {
    EVP_MAC_CTX* c = NewMacCtx("BLAKE2SMAC");
    size_t size = kDigestSize;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(c, params) != 1) Die("BLAKE2SMAC size");
    return c;
  }());
  return ctx.get();
}

Digest FinishMac(EVP_MAC_CTX* ctx, const char* what) {
  Digest out;
  size_t n = 0;
  if (EVP_MAC_final(ctx, out.data(), &n, out.size()) != 1 || n != out.size()) Die(what);
  return out;
}

void ensureSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) Die("sodium_init");
}

bool AllZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

base::Error OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256];
  if (code == 0) return base::Error(base::StrCat("crypto: ", what, " failed"));
  ERR_error_string_n(code, buf, sizeof(buf));
  return base::Error(base::StrCat("crypto: ", what, " failed: ", buf));
}

void PutNonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

base::Status RandomBytes(std::span<uint8_t> out) {
  // RAND_priv_bytes takes an int length; split very large requests.
  size_t done = 0;
  while (done < out.size()) {
    size_t n = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_priv_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      return std::unexpected(OpenSslError("random source"));
    }
    done += n;
  }
  return {};
}

Digest Blake2s256(std::span<const uint8_t> data) { return Blake2s256({data}); }

Digest Blake2s256(Parts parts) {
  EVP_MD_CTX* ctx = ThreadMdCtx();
  if (EVP_DigestInit_ex2(ctx, Blake2sMd(), nullptr) != 1) Die("BLAKE2s init");
  for (std::span<const uint8_t> p : parts) {
    if (EVP_DigestUpdate(ctx, p.data(), p.size()) != 1) Die("BLAKE2s update");
  }
  Digest out;
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &n) != 1 || n != out.size()) Die("BLAKE2s final");
  return out;
}

Digest KeyedBlake2s256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  if (key.empty() || key.size() > 32) Die("BLAKE2SMAC key length");
  EVP_MAC_CTX* ctx = ThreadBlake2sMacCtx();
  if (EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1) Die("BLAKE2SMAC init");
  if (EVP_MAC_update(ctx, data.data(), data.size()) != 1) Die("BLAKE2SMAC update");
  return FinishMac(ctx, "BLAKE2SMAC final");
}

Digest HmacBlake2s(std::span<const uint8_t> key, Parts parts) {
  EVP_MAC_CTX* ctx = ThreadHmacCtx();
  // HMAC refuses a null key pointer even when the length is zero.
  static const uint8_t kEmpty[1] = {0};
  const uint8_t* k = key.empty() ? kEmpty : key.data();
  if (EVP_MAC_init(ctx, k, key.size(), nullptr) != 1) Die("HMAC init");
  for (std::span<const uint8_t> p : parts) {
    if (EVP_MAC_update(ctx, p.data(), p.size()) != 1) Die("HMAC update");
  }
  return FinishMac(ctx, "HMAC final");
}

// X25519 runs on libsodium: OpenSSL's EVP interface builds two key objects and a context per
// operation, which made it 2.6 times slower, and a handshake does six of these per side.
base::Result<Key> X25519(const Key& scalar, const Key& point) {
  ensureSodium();
  Key out{};
  // libsodium refuses (-1) exactly when the result would be all zero: a small-order point.
  if (crypto_scalarmult_curve25519(out.data(), scalar.data(), point.data()) != 0 || AllZero(out)) {
    Wipe(out);
    return base::Fail("crypto: x25519 result is all zero");
  }
  return out;
}

base::Result<Key> X25519Base(const Key& scalar) {
  ensureSodium();
  Key out{};
  if (crypto_scalarmult_curve25519_base(out.data(), scalar.data()) != 0) {
    return base::Fail("crypto: x25519 base point multiplication failed");
  }
  return out;
}

void Wipe(std::span<uint8_t> b) { OPENSSL_cleanse(b.data(), b.size()); }

ChaCha20Poly1305::~ChaCha20Poly1305() { Wipe(key_); }

ChaCha20Poly1305::ChaCha20Poly1305(ChaCha20Poly1305&& o) noexcept
    : key_(o.key_), enc_(std::move(o.enc_)), dec_(std::move(o.dec_)) {
  Wipe(o.key_);
}

ChaCha20Poly1305& ChaCha20Poly1305::operator=(ChaCha20Poly1305&& o) noexcept {
  if (this != &o) {
    key_ = o.key_;
    enc_ = std::move(o.enc_);
    dec_ = std::move(o.dec_);
    Wipe(o.key_);
  }
  return *this;
}

namespace {

// The tag as a cipher parameter: getting and setting it this way skips the generic control
// call, which builds the same parameter on every packet.
std::array<OSSL_PARAM, 2> tagParam(uint8_t* tag) {
  return {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
          OSSL_PARAM_construct_end()};
}

}  // namespace

base::Result<EVP_CIPHER_CTX*> ChaCha20Poly1305::context(bool encrypt) {
  CtxPtr& slot = encrypt ? enc_ : dec_;
  if (slot == nullptr) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (ctx == nullptr || EVP_CipherInit_ex2(ctx.get(), ChaChaPoly(), key_.data(), nullptr,
                                             encrypt ? 1 : 0, nullptr) != 1) {
      return std::unexpected(OpenSslError("chacha20-poly1305 setup"));
    }
    slot = std::move(ctx);
  }
  return slot.get();
}

base::Result<size_t> ChaCha20Poly1305::Seal(uint64_t counter, std::span<const uint8_t> ad,
                                            std::span<const uint8_t> plaintext,
                                            std::span<uint8_t> out) {
  if (out.size() < plaintext.size() + kTagSize || plaintext.size() > INT_MAX ||
      ad.size() > INT_MAX) {
    return base::Fail("crypto: seal buffer too small");
  }
  auto ctx = context(/*encrypt=*/true);
  if (!ctx) return std::unexpected(ctx.error());
  EVP_CIPHER_CTX* c = *ctx;
  uint8_t nonce[12];
  PutNonce(counter, nonce);
  int n = 0;
  int fin = 0;
  uint8_t spare[16];  // a stream cipher's final step writes nothing; OpenSSL wants a pointer
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) != 1 ||
      (!ad.empty() &&
       EVP_EncryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!plaintext.empty() && EVP_EncryptUpdate(c, out.data(), &n, plaintext.data(),
                                               static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(c, spare, &fin) != 1 ||
      EVP_CIPHER_CTX_get_params(c, tagParam(out.data() + plaintext.size()).data()) != 1) {
    return std::unexpected(OpenSslError("chacha20-poly1305 seal"));
  }
  return plaintext.size() + kTagSize;
}

base::Result<size_t> ChaCha20Poly1305::Open(uint64_t counter, std::span<const uint8_t> ad,
                                            std::span<const uint8_t> ciphertext,
                                            std::span<uint8_t> out) {
  if (ciphertext.size() < kTagSize) return base::Fail(kAuthFailed);
  size_t len = ciphertext.size() - kTagSize;
  if (out.size() < len || len > INT_MAX || ad.size() > INT_MAX) {
    return base::Fail("crypto: open buffer too small");
  }
  auto ctx = context(/*encrypt=*/false);
  if (!ctx) return std::unexpected(ctx.error());
  EVP_CIPHER_CTX* c = *ctx;
  uint8_t nonce[12];
  PutNonce(counter, nonce);
  // The tag is copied first: with in-place opening, decrypting would not overwrite it (it lies
  // after the plaintext), but OpenSSL wants a writable buffer for SET_TAG.
  uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + len, kTagSize);
  int n = 0;
  int fin = 0;
  uint8_t spare[16];  // a stream cipher's final step writes nothing; OpenSSL wants a pointer
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, tagParam(tag).data()) != 1 ||
      (!ad.empty() &&
       EVP_DecryptUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (len > 0 &&
       EVP_DecryptUpdate(c, out.data(), &n, ciphertext.data(), static_cast<int>(len)) != 1)) {
    return std::unexpected(OpenSslError("chacha20-poly1305 open"));
  }
  if (EVP_DecryptFinal_ex(c, spare, &fin) != 1) {
    ERR_clear_error();
    return base::Fail(kAuthFailed);
  }
  return len;
}

}  // namespace veln::crypto
