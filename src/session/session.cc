/*
 * Seals and opens the frames of one session, with a single mutex over both directions. Sealing
 * takes a counter, sets it as the cipher's nonce and encrypts within one locked section, so two
 * threads cannot seal under the same counter. Opening uses the counter from the frame as the nonce
 * and asks the window about it only after the cipher has authenticated the frame. Decrypt adds a
 * length check and a buffer to DecryptTo, while Encrypt and EncryptFrame each run the sealing
 * steps themselves.
 */
#include "session/session.h"

#include <utility>

namespace veln::session {

std::unique_ptr<Session> Session::New(uint32_t local_index, uint32_t remote_index,
                                      const identity::PublicKey& peer, noiseik::CipherState send,
                                      noiseik::CipherState recv, base::Clock now) {
  // std::make_unique cannot reach the private constructor, hence the plain new.
  return std::unique_ptr<Session>(new Session(local_index, remote_index, peer, std::move(send),
                                              std::move(recv), std::move(now)));
}

// created_ is read through now_, so now_ must stay declared before created_: members are
// initialised in declaration order.
Session::Session(uint32_t local_index, uint32_t remote_index, const identity::PublicKey& peer,
                 noiseik::CipherState send, noiseik::CipherState recv, base::Clock now)
    : local_index_(local_index),
      remote_index_(remote_index),
      peer_(peer),
      now_(std::move(now)),
      created_(now_()),
      send_(std::move(send)),
      recv_(std::move(recv)) {}

uint64_t Session::nextCounterLocked() {
  uint64_t c = send_ctr_;
  if (c != noiseik::kMaxNonce) send_ctr_ = c + 1;
  return c;
}

base::Result<wire::Data> Session::Encrypt(std::span<const uint8_t> plaintext) {
  wire::Data frame;
  frame.ReceiverIndex = remote_index_;
  frame.Ciphertext.resize(plaintext.size() + crypto::kTagSize);
  base::MutexLock lock(mu_);
  frame.Counter = nextCounterLocked();
  send_.SetNonce(frame.Counter);
  auto n = send_.EncryptWithAd({}, plaintext, frame.Ciphertext);
  if (!n) return std::unexpected(n.error());
  return frame;
}

base::Result<size_t> Session::EncryptFrame(std::span<const uint8_t> plaintext,
                                           std::span<uint8_t> out) {
  if (out.size() < plaintext.size() + kFrameOverhead) {
    return base::Fail("session: frame buffer too small");
  }
  base::MutexLock lock(mu_);
  uint64_t c = nextCounterLocked();
  send_.SetNonce(c);
  auto n = send_.EncryptWithAd({}, plaintext, out.subspan(wire::kDataHeaderSize));
  if (!n) return std::unexpected(n.error());
  // The header is written last, so a failed seal leaves the first bytes of out as they were.
  wire::PutDataHeader(out, remote_index_, c);
  return wire::kDataHeaderSize + *n;
}

base::Result<std::vector<uint8_t>> Session::Decrypt(const wire::Data& frame) {
  // Without this check the subtraction below would wrap for input shorter than a tag and request a
  // huge vector. A bare tag passes and gives an empty plaintext.
  if (frame.Ciphertext.size() < crypto::kTagSize) return base::Fail(noiseik::kErrDecrypt);
  std::vector<uint8_t> plain(frame.Ciphertext.size() - crypto::kTagSize);
  auto n = DecryptTo(frame.Counter, frame.Ciphertext, plain);
  if (!n) return std::unexpected(n.error());
  return plain;
}

base::Result<size_t> Session::DecryptTo(uint64_t counter, std::span<const uint8_t> ciphertext,
                                        std::span<uint8_t> out) {
  base::MutexLock lock(mu_);
  recv_.SetNonce(counter);
  auto n = recv_.DecryptWithAd({}, ciphertext, out);
  if (!n) return n;
  // Only an authenticated counter reaches the window, so a forged frame cannot move it.
  if (!window_.Check(counter)) return base::Fail(kErrReplayed);
  return n;
}

bool Session::ShouldRekey() const { return now_() - created_ > kRekeyAfter; }

}  // namespace veln::session
