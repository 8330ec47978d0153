#include "wire/mac.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <string_view>

#include "crypto/crypto.h"
#include "wire/messages.h"

namespace veln::wire {
namespace {

// Domain label of the mac1 key; the version suffix changes whenever the derivation does, so keys
// of incompatible releases never match.
constexpr std::string_view kMacLabel = "veln/mac1/v2";

}  // namespace

MacKey deriveMacKey(std::span<const uint8_t, 32> network_key) {
  std::span<const uint8_t> label(reinterpret_cast<const uint8_t*>(kMacLabel.data()),
                                 kMacLabel.size());
  return crypto::Blake2s256({label, network_key});
}

bool isHandshakeMsg(std::span<const uint8_t> b) {
  return !b.empty() && (b[0] == kTypeHandshakeInit || b[0] == kTypeHandshakeResp);
}

Mac1 computeMac1(std::span<const uint8_t> msg, const MacKey& key) {
  crypto::Digest full = crypto::KeyedBlake2s256(key, msg);
  Mac1 out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

void appendMac1(std::vector<uint8_t>& msg, const MacKey& key) {
  Mac1 mac = computeMac1(msg, key);
  msg.insert(msg.end(), mac.begin(), mac.end());
}

std::optional<std::span<const uint8_t>> verifyMac1(std::span<const uint8_t> msg,
                                                   const MacKey& key) {
  if (msg.size() < kMac1Size) return std::nullopt;
  std::span<const uint8_t> body = msg.first(msg.size() - kMac1Size);
  Mac1 want = computeMac1(body, key);
  // CRYPTO_memcmp ORs the differences of all 16 bytes and tests once: no early exit that would
  // let a forger find the code byte by byte from response times.
  if (CRYPTO_memcmp(want.data(), msg.data() + body.size(), kMac1Size) != 0) return std::nullopt;
  return body;
}

}  // namespace veln::wire
