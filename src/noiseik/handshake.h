// The Noise IK handshake with the network key as pre-shared key in position 2:
// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s with the prologue "veln/3".
//
//   <- s                          (the initiator knows the responder's static key)
//   -> e, es, s, ss               message 1: 32 + 48 + payload + 16 bytes
//   <- e, ee, se, psk             message 2: 32 + payload + 16 bytes
//
// A Handshake is used for one exchange. The initiator calls WriteInit and then ReadResp; the
// responder calls ReadInit and then WriteResp. Each successful last step splits the state into
// two cipher states for the transport session. A failed step leaves the state exactly as it was,
// so a forged or corrupted message cannot spoil a handshake that a genuine message would
// complete later.
//
// Ownership and threads: a Handshake exclusively owns its keys (wiped on destruction) and is not
// synchronised; its owner serialises calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"
#include "noiseik/cipher_state.h"

namespace veln::noiseik {

// The prologue both sides hash first: peers of an incompatible protocol revision fail the
// handshake instead of misreading each other.
inline constexpr std::string_view kPrologue = "veln/3";

// Sizes of the messages this system makes (12-byte timestamp in message 1, nothing in 2).
inline constexpr size_t kInitMessageSize = 108;
inline constexpr size_t kRespMessageSize = 48;

inline constexpr const char* kErrWriteInitOnResponder = "noiseik: WriteInit on responder";
inline constexpr const char* kErrReadInitOnInitiator = "noiseik: ReadInit on initiator";
inline constexpr const char* kErrWriteRespOnInitiator = "noiseik: WriteResp on initiator";
inline constexpr const char* kErrReadRespOnResponder = "noiseik: ReadResp on responder";
inline constexpr const char* kErrOutOfOrder = "noiseik: handshake message out of order";
inline constexpr const char* kErrShortMessage = "noiseik: message too short";
inline constexpr const char* kErrLongMessage = "noiseik: message too long";
// kErrDecrypt (cipher_state.h) marks a message that failed authentication; X25519 refusals
// ("crypto: x25519 result is all zero") are passed through unchanged.

// What ReadInit learned from message 1.
struct InitRead {
  std::vector<uint8_t> payload;  // the initiator's payload (the timestamp)
  crypto::Key remote_static;     // the initiator's static public key
};

// Message 2 and the responder's transport states.
struct RespWritten {
  std::vector<uint8_t> message;
  CipherState send;  // responder to initiator
  CipherState recv;  // initiator to responder
};

// The initiator's transport states after message 2.
struct RespRead {
  CipherState send;              // initiator to responder
  CipherState recv;              // responder to initiator
  std::vector<uint8_t> payload;  // message 2's payload; empty for this system's peers
};

class Handshake {
 public:
  // Everything that defines a handshake. Production code goes through newState (NewInitiator,
  // NewResponder); the full set exists so that published vectors (other prologues, psk
  // positions, fixed ephemerals) drive the same code.
  struct Options {
    bool initiator = false;
    crypto::Key static_private{};
    // The public half of the static pair; derived from static_private when absent. Given by a
    // responder that answers many initiations, so the derivation (one X25519) is done once.
    // It must belong to static_private.
    std::optional<crypto::Key> static_public;
    std::optional<crypto::Key> remote_static;  // required on the initiator
    std::vector<uint8_t> prologue;
    std::optional<crypto::Key> psk;  // none: plain Noise_IK
    int psk_position = 2;            // 0, 1 or 2 (the message the psk token belongs to)
    // Replaces the random ephemeral key; only for known-answer tests.
    std::optional<crypto::Key> ephemeral_private;
  };
  static base::Result<Handshake> NewWithOptions(const Options& options);

  ~Handshake();
  Handshake(Handshake&&) noexcept = default;
  Handshake& operator=(Handshake&&) noexcept = default;

  bool initiator() const { return initiator_; }

  // Message 1 carrying payload. Initiator only, once.
  base::Result<std::vector<uint8_t>> WriteInit(std::span<const uint8_t> payload);
  // Reads message 1. Responder only, once. Errors: kErrReadInitOnInitiator, kErrOutOfOrder,
  // kErrShortMessage, kErrDecrypt, or an X25519 refusal.
  base::Result<InitRead> ReadInit(std::span<const uint8_t> msg);
  // Message 2 (empty payload unless given) and the split. Responder only, after ReadInit.
  base::Result<RespWritten> WriteResp(std::span<const uint8_t> payload = {});
  // Reads message 2 and splits. Initiator only, after WriteInit. Same errors as ReadInit.
  base::Result<RespRead> ReadResp(std::span<const uint8_t> msg);

  // The peer's static public key: known from the start on the initiator, after ReadInit on the
  // responder.
  const std::optional<crypto::Key>& RemoteStatic() const { return rs_; }
  // The handshake hash h (channel binding); final once the handshake has split.
  const crypto::Digest& HandshakeHash() const { return sym_.h; }

 private:
  enum class Step { kStart, kSentOrReadInit, kDone };
  // The framework's SymmetricState: chaining key, hash and the current handshake cipher key.
  struct Symmetric {
    crypto::Key ck{};
    crypto::Digest h{};
    crypto::Key k{};
    bool has_k = false;
    uint64_t n = 0;

    Symmetric() = default;
    Symmetric(const Symmetric&) = default;
    Symmetric& operator=(const Symmetric&) = default;
    ~Symmetric() { wipe(); }

    void mixHash(std::span<const uint8_t> data);
    void mixKey(std::span<const uint8_t> ikm);
    void mixKeyAndHash(std::span<const uint8_t> ikm);
    // Appends the sealed (or, before any key, plain) bytes to out and hashes them.
    base::Status encryptAndHash(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out);
    base::Result<std::vector<uint8_t>> decryptAndHash(std::span<const uint8_t> ciphertext);
    void wipe();
  };
  struct KeyPair {
    crypto::Key priv{};
    crypto::Key pub{};
  };

  Handshake() = default;
  base::Result<KeyPair> newEphemeral() const;
  std::pair<CipherState, CipherState> split() const;
  bool pskAt(int position) const { return psk_.has_value() && psk_position_ == position; }

  bool initiator_ = false;
  Step step_ = Step::kStart;
  KeyPair s_;
  KeyPair e_;
  std::optional<crypto::Key> rs_;
  crypto::Key re_{};
  std::optional<crypto::Key> psk_;
  int psk_position_ = 2;
  std::optional<crypto::Key> fixed_ephemeral_;
  Symmetric sym_;
};

// The system's handshake for addressing the peer whose static public key is peer_static.
base::Result<Handshake> NewInitiator(const crypto::Key& private_key, const crypto::Key& network_key,
                                     const crypto::Key& peer_static);
// The system's handshake for answering an initiation.
base::Result<Handshake> NewResponder(const crypto::Key& private_key,
                                     const crypto::Key& network_key);
// The same with the node's static public key given (it must belong to private_key), so that
// answering an initiation does not derive it again.
base::Result<Handshake> NewResponder(const crypto::Key& private_key,
                                     const crypto::Key& static_public,
                                     const crypto::Key& network_key);
// Both of the above: the protocol with prologue kPrologue and network_key as psk in position 2.
// peer_static must be present when initiator is set; the static public key is derived from
// private_key (an X25519 error is returned).
base::Result<Handshake> newState(bool initiator, const std::optional<crypto::Key>& peer_static,
                                 const crypto::Key& private_key, const crypto::Key& network_key);

}  // namespace veln::noiseik
