// A transport session: the result of one completed handshake with one peer. It seals
// plaintexts into data frames and opens received frames, refusing frames that were already
// accepted or lie too far behind (replay::Window).
//
// Per packet a session does one AEAD operation and one window update; the frame forms
// (EncryptFrame, DecryptTo) write into caller buffers and allocate nothing, the record forms
// (Encrypt, Decrypt) allocate only the returned bytes. The cipher contexts are keyed once, when
// the session is made.
//
// Threads and locks: LocalIndex, RemoteIndex, Peer, Now and Created never change after New and
// may be read without a lock. mu_ serialises Encrypt* and Decrypt* (it guards the cipher states,
// the send counter and the window); callers in the manager already hold the manager's lock, so
// the order is always manager lock, then session lock. ShouldRekey takes no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "identity/keys.h"
#include "noiseik/cipher_state.h"
#include "replay/window.h"
#include "wire/messages.h"

namespace veln::session {

// A session older than this asks for a new handshake. There is no limit on the frame count:
// the 64-bit counter cannot run out in practice.
inline constexpr auto kRekeyAfter = std::chrono::seconds(120);

inline constexpr const char* kErrReplayed = "session: replayed counter";

// Bytes a sealed frame adds to its plaintext: the data-frame header and the AEAD tag.
inline constexpr size_t kFrameOverhead = wire::kDataHeaderSize + crypto::kTagSize;

class Session {
 public:
  // send seals this node's frames, recv opens the peer's (as the handshake split them). now is
  // the clock for the age of the session; Created is read from it here.
  static std::unique_ptr<Session> New(uint32_t local_index, uint32_t remote_index,
                                      const identity::PublicKey& peer, noiseik::CipherState send,
                                      noiseik::CipherState recv,
                                      base::Clock now = base::SystemClock());

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // This node's index of the session; received frames carry it as ReceiverIndex.
  uint32_t LocalIndex() const { return local_index_; }
  // The peer's index; written into every sent frame's ReceiverIndex.
  uint32_t RemoteIndex() const { return remote_index_; }
  const identity::PublicKey& Peer() const { return peer_; }
  const base::Clock& Now() const { return now_; }
  base::MonoTime Created() const { return created_; }

  // Seals plaintext with the next counter. The counter is used up even when sealing fails.
  base::Result<wire::Data> Encrypt(std::span<const uint8_t> plaintext) EXCLUDES(mu_);
  // Writes the complete data frame (header, ciphertext, tag: plaintext.size() + kFrameOverhead
  // bytes, the returned count) into out. plaintext may already lie at out[16..] (sealing in
  // place), so a caller can build the plaintext behind 16 bytes of headroom and send out as is.
  base::Result<size_t> EncryptFrame(std::span<const uint8_t> plaintext, std::span<uint8_t> out)
      EXCLUDES(mu_);

  // Opens a received frame. Errors: the cipher's (authentication failure, a counter of
  // 2^64 - 1), which leave the window untouched, or kErrReplayed for a frame that authenticated
  // but was seen before or is too old.
  base::Result<std::vector<uint8_t>> Decrypt(const wire::Data& frame) EXCLUDES(mu_);
  // The same into out (at least ciphertext.size() - 16 bytes), returning the plaintext length.
  // out may start exactly at ciphertext (opening in place). On error out holds nothing usable.
  base::Result<size_t> DecryptTo(uint64_t counter, std::span<const uint8_t> ciphertext,
                                 std::span<uint8_t> out) EXCLUDES(mu_);

  // True once the session is more than kRekeyAfter old.
  bool ShouldRekey() const;

  // Moves the send counter, to reach the end of the counter range in tests.
  void SetSendCounterForTest(uint64_t c) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    send_ctr_ = c;
  }

 private:
  Session(uint32_t local_index, uint32_t remote_index, const identity::PublicKey& peer,
          noiseik::CipherState send, noiseik::CipherState recv, base::Clock now);

  // Takes the next send counter. 2^64 - 1 is never passed: the cipher refuses it, and stepping
  // past it would wrap to 0 and reuse a nonce.
  uint64_t nextCounterLocked() REQUIRES(mu_);

  const uint32_t local_index_;
  const uint32_t remote_index_;
  const identity::PublicKey peer_;
  const base::Clock now_;
  const base::MonoTime created_;

  base::Mutex mu_;  // taken after the manager's lock, never before it
  noiseik::CipherState send_ GUARDED_BY(mu_);
  noiseik::CipherState recv_ GUARDED_BY(mu_);
  uint64_t send_ctr_ GUARDED_BY(mu_) = 0;
  replay::Window window_ GUARDED_BY(mu_);
};

}  // namespace veln::session
