/*
 * Turns keys into base64 text and back, and derives public keys and overlay addresses from them. A
 * new identity goes from random bytes to a PrivateKey, from there to its PublicKey, and from that
 * to an address. Both parsers share one decoder that enforces the length, and errors from the
 * decoder and the crypto calls are passed up unchanged.
 */
#include "identity/keys.h"

#include <algorithm>
#include <vector>

#include "base/base64.h"
#include "crypto/crypto.h"

namespace veln::identity {
namespace {

using Bytes32 = std::array<uint8_t, kKeySize>;

// Decodes the text form of a key: standard base64 that must decode to exactly 32 bytes.
base::Result<Bytes32> parse32(std::string_view text) {
  base::Result<std::vector<uint8_t>> raw = base::DecodeBase64(text);
  if (!raw) return std::unexpected(raw.error());
  // Must precede the copy, because out has room for exactly 32 bytes.
  if (raw->size() != kKeySize) {
    return base::Fail(base::StrCat("identity: key must be 32 bytes, got ", raw->size()));
  }
  Bytes32 out;
  std::copy(raw->begin(), raw->end(), out.begin());
  // The decoded text may be a private key, so the heap buffer is erased before it is freed.
  crypto::Wipe(*raw);
  return out;
}

bool allZero(const Bytes32& b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

}  // namespace

std::string PublicKey::String() const { return base::EncodeBase64(bytes); }

base::IPAddr PublicKey::OverlayAddr() const {
  // Only 15 of the 32 digest bytes fit after the fixed first byte, so the address identifies a key
  // by 120 bits of its hash.
  crypto::Digest d = crypto::Blake2s256(bytes);
  std::array<uint8_t, 16> a;
  a[0] = 0xfd;
  std::copy(d.begin(), d.begin() + 15, a.begin() + 1);
  return base::IPAddr::V6(a);
}

bool PublicKey::IsZero() const { return allZero(bytes); }

std::string PrivateKey::String() const { return base::EncodeBase64(bytes); }

base::Result<PublicKey> PrivateKey::Public() const {
  base::Result<crypto::Key> pub = crypto::X25519Base(bytes);
  if (!pub) return std::unexpected(pub.error());
  return PublicKey{*pub};
}

bool PrivateKey::IsZero() const { return allZero(bytes); }

base::Result<PrivateKey> GeneratePrivateKey() {
  PrivateKey k;
  if (base::Status s = crypto::RandomBytes(k.bytes); !s) return std::unexpected(s.error());
  return k;
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  base::Result<Bytes32> b = parse32(text);
  if (!b) return std::unexpected(b.error());
  return PublicKey{*b};
}

base::Result<PrivateKey> ParsePrivateKey(std::string_view text) {
  base::Result<Bytes32> b = parse32(text);
  if (!b) return std::unexpected(b.error());
  return PrivateKey{*b};
}

size_t PublicKeyHash::operator()(const PublicKey& k) const {
  // The view carries its length, so zero bytes inside a key do not end the hashed range.
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.bytes.size()));
}

}  // namespace veln::identity
