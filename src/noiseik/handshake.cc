/*
 * Runs a two-message key agreement in which both sides fold the same keys, ciphertexts and
 * Diffie-Hellman results into a running hash and chaining key, then split the result into two
 * cipher states. NewWithOptions seeds that state from the protocol name, the prologue and the
 * responder's static key. The calls then go WriteInit, ReadInit, WriteResp, ReadResp, with step_
 * holding each side to its order. A reader must mix exactly what the writer mixed, in the same
 * order, or the next tag does not open. Each call works on a copy of sym_ and stores it back only
 * when nothing more can fail.
 */
#include "noiseik/handshake.h"

#include <algorithm>
#include <array>

namespace veln::noiseik {
namespace {

using crypto::Digest;
using crypto::Key;

constexpr size_t kDhLen = 32;
constexpr size_t kTagLen = crypto::kTagSize;
constexpr size_t kMaxMessage = 65535;  // the framework's limit on any handshake message

std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The framework's HKDF with HMAC-BLAKE2s: up to three 32-byte outputs from chaining key ck and
// input key material ikm.
std::array<Digest, 3> hkdf(const Key& ck, std::span<const uint8_t> ikm, int outputs) {
  static constexpr uint8_t kOne[1] = {1}, kTwo[1] = {2}, kThree[1] = {3};
  // There is room for three outputs whatever the caller asks for; with two, out[2] stays zero and
  // must not be used as a key.
  std::array<Digest, 3> out{};
  Digest temp = crypto::HmacBlake2s(ck, {ikm});
  out[0] = crypto::HmacBlake2s(temp, {kOne});
  out[1] = crypto::HmacBlake2s(temp, {out[0], kTwo});
  if (outputs == 3) out[2] = crypto::HmacBlake2s(temp, {out[1], kThree});
  // Every output can be computed again from temp, so it is as secret as they are.
  crypto::Wipe(temp);
  return out;
}

void wipeAll(std::array<Digest, 3>& d) {
  for (Digest& x : d) crypto::Wipe(x);
}

// Does not check the length: b must hold at least 32 bytes, which the callers make sure of before
// they slice a message.
Key keyAt(std::span<const uint8_t> b) {
  Key k;
  std::copy_n(b.begin(), k.size(), k.begin());
  return k;
}

// Both peers start from this name, so it must match byte for byte. With a psk in position 2 it is
// Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s, 37 bytes; without a psk it has 33. position plays no part
// without a psk.
std::string protocolName(const std::optional<Key>& psk, int position) {
  std::string name = "Noise_IK";
  if (psk) name += "psk" + std::to_string(position);
  return name + "_25519_ChaChaPoly_BLAKE2s";
}

}  // namespace

// The old h goes in ahead of data, so the result depends on everything mixed so far and on its
// order.
void Handshake::Symmetric::mixHash(std::span<const uint8_t> data) {
  h = crypto::Blake2s256({h, data});
}

// ck moves on together with k, so later keys still depend on every earlier secret. The nonce
// restarts at 0 because the key is new.
void Handshake::Symmetric::mixKey(std::span<const uint8_t> ikm) {
  std::array<Digest, 3> out = hkdf(ck, ikm, 2);
  ck = out[0];
  k = out[1];
  has_k = true;
  n = 0;
  wipeAll(out);
}

// The middle output goes into h, which ties the transcript to the psk as well. The cipher key is
// therefore the third output, not the second as in mixKey.
void Handshake::Symmetric::mixKeyAndHash(std::span<const uint8_t> ikm) {
  std::array<Digest, 3> out = hkdf(ck, ikm, 3);
  ck = out[0];
  mixHash(out[1]);
  k = out[2];
  has_k = true;
  n = 0;
  wipeAll(out);
}

base::Status Handshake::Symmetric::encryptAndHash(std::span<const uint8_t> plaintext,
                                                  std::vector<uint8_t>& out) {
  // out already holds the earlier parts of the message, which were hashed when they were added;
  // only the bytes from start on belong to this call.
  size_t start = out.size();
  if (!has_k) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
  } else {
    out.resize(start + plaintext.size() + kTagLen);
    crypto::ChaCha20Poly1305 aead(k);
    // h is the associated data here and absorbs the ciphertext only afterwards, so the tag vouches
    // for all that came before this part.
    auto sealed = aead.Seal(n, h, plaintext, std::span(out).subspan(start));
    if (!sealed) return std::unexpected(sealed.error());
    n++;
  }
  mixHash(std::span(out).subspan(start));
  return {};
}

base::Result<std::vector<uint8_t>> Handshake::Symmetric::decryptAndHash(
    std::span<const uint8_t> ciphertext) {
  std::vector<uint8_t> plain;
  if (!has_k) {
    plain.assign(ciphertext.begin(), ciphertext.end());
  } else {
    // Without this check the subtraction below would wrap around to a huge size.
    if (ciphertext.size() < kTagLen) return base::Fail(kErrShortMessage);
    plain.resize(ciphertext.size() - kTagLen);
    crypto::ChaCha20Poly1305 aead(k);
    auto opened = aead.Open(n, h, ciphertext, plain);
    if (!opened) {
      crypto::Wipe(plain);
      if (opened.error().text() == crypto::kAuthFailed) return base::Fail(kErrDecrypt);
      return std::unexpected(opened.error());
    }
    n++;
  }
  // The ciphertext is hashed, not the plaintext, because that is what encryptAndHash hashed on the
  // other side.
  mixHash(ciphertext);
  return plain;
}

// h is left alone, so HandshakeHash still answers after the split. The destructor of Symmetric
// calls this too, which clears the working copies when a step returns early.
void Handshake::Symmetric::wipe() {
  crypto::Wipe(ck);
  crypto::Wipe(k);
  has_k = false;
}

// Symmetric declares copying but no move, so moving a Handshake copies sym_; the moved-from object
// clears its own copy here.
Handshake::~Handshake() {
  sym_.wipe();
  crypto::Wipe(s_.priv);
  crypto::Wipe(e_.priv);
  if (psk_) crypto::Wipe(*psk_);
  if (fixed_ephemeral_) crypto::Wipe(*fixed_ephemeral_);
}

base::Result<Handshake> Handshake::NewWithOptions(const Options& o) {
  if (o.initiator && !o.remote_static) {
    return base::Fail("noiseik: initiator needs the responder's static key");
  }
  if (o.psk && (o.psk_position < 0 || o.psk_position > 2)) {
    return base::Fail("noiseik: psk position must be 0, 1 or 2");
  }
  // A given public key is taken as it is and not compared with the private one. If they did not
  // belong together, the two sides would mix different values and the handshake would fail.
  base::Result<Key> pub = o.static_public ? base::Result<Key>(*o.static_public)
                                           : crypto::X25519Base(o.static_private);
  if (!pub) return std::unexpected(pub.error());

  Handshake hs;
  hs.initiator_ = o.initiator;
  hs.s_ = {o.static_private, *pub};
  // A responder ignores any remote key in the options; it learns the peer's key from message 1.
  hs.rs_ = o.initiator ? o.remote_static : std::nullopt;
  hs.psk_ = o.psk;
  hs.psk_position_ = o.psk_position;
  hs.fixed_ephemeral_ = o.ephemeral_private;

  // InitializeSymmetric: a name of up to 32 bytes is used padded with zeros, a longer one
  // (ours is 37 bytes) is hashed.
  std::string name = protocolName(o.psk, o.psk_position);
  if (name.size() <= hs.sym_.h.size()) {
    hs.sym_.h.fill(0);
    std::copy(name.begin(), name.end(), hs.sym_.h.begin());
  } else {
    hs.sym_.h = crypto::Blake2s256(asBytes(name));
  }
  // ck is taken before the prologue is mixed, so the prologue and the pre-message change only h. A
  // difference there still shows, because h is the associated data of every sealed part.
  hs.sym_.ck = hs.sym_.h;
  hs.sym_.mixHash(o.prologue);
  // Pre-message of IK: the responder's static key.
  hs.sym_.mixHash(o.initiator ? *hs.rs_ : hs.s_.pub);
  return hs;
}

// Hands the pair back instead of storing it, so a step that fails later leaves e_ as it was.
base::Result<Handshake::KeyPair> Handshake::newEphemeral() const {
  KeyPair e;
  if (fixed_ephemeral_) {
    e.priv = *fixed_ephemeral_;
  } else if (auto st = crypto::RandomBytes(e.priv); !st) {
    return std::unexpected(st.error());
  }
  auto pub = crypto::X25519Base(e.priv);
  if (!pub) return std::unexpected(pub.error());
  e.pub = *pub;
  return e;
}

// Reads sym_, not a working copy, so the caller must store its final state first and wipe it only
// afterwards. On both sides the first cipher state is for initiator to responder and the second
// for the way back.
std::pair<CipherState, CipherState> Handshake::split() const {
  std::array<Digest, 3> out = hkdf(sym_.ck, {}, 2);
  std::pair<CipherState, CipherState> states{CipherState(out[0]), CipherState(out[1])};
  wipeAll(out);
  return states;
}

base::Result<std::vector<uint8_t>> Handshake::WriteInit(std::span<const uint8_t> payload) {
  if (!initiator_) return base::Fail(kErrWriteInitOnResponder);
  if (step_ != Step::kStart) return base::Fail(kErrOutOfOrder);
  // The other parts take 32 + 48 + 16 = 96 bytes, so a payload of 65439 bytes still fits and 65440
  // is refused.
  if (payload.size() > kMaxMessage - kDhLen - (kDhLen + kTagLen) - kTagLen) {
    return base::Fail(kErrLongMessage);
  }
  Symmetric sym = sym_;
  std::vector<uint8_t> out;
  out.reserve(kDhLen * 2 + kTagLen * 2 + payload.size());
  // Position 0 puts the psk before everything else and position 1 after ss; in position 2 it first
  // enters in message 2.
  if (pskAt(0)) sym.mixKeyAndHash(*psk_);
  // e
  auto e = newEphemeral();
  if (!e) return std::unexpected(e.error());
  out.insert(out.end(), e->pub.begin(), e->pub.end());
  sym.mixHash(e->pub);
  // With a psk the ephemeral key also goes into the chaining key, so that keys made from the psk
  // differ from one handshake to the next.
  if (psk_) sym.mixKey(e->pub);
  // es
  auto es = crypto::X25519(e->priv, *rs_);
  if (!es) return std::unexpected(es.error());
  sym.mixKey(*es);
  crypto::Wipe(*es);
  // s
  if (auto st = sym.encryptAndHash(s_.pub, out); !st) return std::unexpected(st.error());
  // ss
  auto ss = crypto::X25519(s_.priv, *rs_);
  if (!ss) return std::unexpected(ss.error());
  sym.mixKey(*ss);
  crypto::Wipe(*ss);
  if (pskAt(1)) sym.mixKeyAndHash(*psk_);
  if (auto st = sym.encryptAndHash(payload, out); !st) return std::unexpected(st.error());

  // Nothing below can fail, so state, ephemeral key and step change together. The ephemeral is
  // kept because ReadResp needs its private half for ee.
  sym_ = sym;
  e_ = *e;
  crypto::Wipe(e->priv);
  sym.wipe();
  step_ = Step::kSentOrReadInit;
  return out;
}

base::Result<InitRead> Handshake::ReadInit(std::span<const uint8_t> msg) {
  if (initiator_) return base::Fail(kErrReadInitOnInitiator);
  if (step_ != Step::kStart) return base::Fail(kErrOutOfOrder);
  // An empty payload still carries a tag, so the least is 32 + 32 + 16 + 16 = 96 bytes.
  if (msg.size() < kDhLen + kDhLen + kTagLen + kTagLen) return base::Fail(kErrShortMessage);
  if (msg.size() > kMaxMessage) return base::Fail(kErrLongMessage);
  Symmetric sym = sym_;
  if (pskAt(0)) sym.mixKeyAndHash(*psk_);
  // e
  Key re = keyAt(msg.first(kDhLen));
  sym.mixHash(re);
  if (psk_) sym.mixKey(re);
  // es
  auto es = crypto::X25519(s_.priv, re);
  if (!es) return std::unexpected(es.error());
  // This equals the initiator's es, since X25519 gives the same secret from either private half
  // and the other's public key.
  sym.mixKey(*es);
  crypto::Wipe(*es);
  // s
  auto rs = sym.decryptAndHash(msg.subspan(kDhLen, kDhLen + kTagLen));
  if (!rs) return std::unexpected(rs.error());
  // The opened part is 48 - 16 = 32 bytes, just what keyAt copies. The key is only a claim until
  // the payload opens: that tag depends on ss, which takes the matching private key. So rs_ is set
  // at the end.
  Key remote = keyAt(*rs);
  // ss
  auto ss = crypto::X25519(s_.priv, remote);
  if (!ss) return std::unexpected(ss.error());
  sym.mixKey(*ss);
  crypto::Wipe(*ss);
  if (pskAt(1)) sym.mixKeyAndHash(*psk_);
  auto payload = sym.decryptAndHash(msg.subspan(kDhLen * 2 + kTagLen));
  if (!payload) return std::unexpected(payload.error());

  sym_ = sym;
  sym.wipe();
  re_ = re;
  rs_ = remote;
  step_ = Step::kSentOrReadInit;
  return InitRead{std::move(*payload), remote};
}

base::Result<RespWritten> Handshake::WriteResp(std::span<const uint8_t> payload) {
  if (initiator_) return base::Fail(kErrWriteRespOnInitiator);
  // Past this check ReadInit has succeeded, so re_ and rs_ hold the initiator's keys.
  if (step_ != Step::kSentOrReadInit) return base::Fail(kErrOutOfOrder);
  if (payload.size() > kMaxMessage - kDhLen - kTagLen) return base::Fail(kErrLongMessage);
  Symmetric sym = sym_;
  std::vector<uint8_t> out;
  out.reserve(kDhLen + kTagLen + payload.size());
  // e
  auto e = newEphemeral();
  if (!e) return std::unexpected(e.error());
  out.insert(out.end(), e->pub.begin(), e->pub.end());
  sym.mixHash(e->pub);
  if (psk_) sym.mixKey(e->pub);
  // ee
  auto ee = crypto::X25519(e->priv, re_);
  if (!ee) return std::unexpected(ee.error());
  sym.mixKey(*ee);
  crypto::Wipe(*ee);
  // se
  auto se = crypto::X25519(e->priv, *rs_);
  if (!se) return std::unexpected(se.error());
  // se joins the responder's ephemeral with the initiator's static key, so ReadResp reaches the
  // same value from s_.priv and the received ephemeral.
  sym.mixKey(*se);
  crypto::Wipe(*se);
  if (pskAt(2)) sym.mixKeyAndHash(*psk_);
  // Even an empty payload yields a 16-byte tag, which shows the initiator that both sides hold the
  // same keys and psk.
  if (auto st = sym.encryptAndHash(payload, out); !st) return std::unexpected(st.error());

  sym_ = sym;
  sym.wipe();
  crypto::Wipe(e->priv);
  step_ = Step::kDone;
  auto [c1, c2] = split();
  sym_.wipe();
  // The pair is swapped because the responder receives with the initiator's sending key; ReadResp
  // returns it unswapped.
  return RespWritten{std::move(out), std::move(c2), std::move(c1)};
}

base::Result<RespRead> Handshake::ReadResp(std::span<const uint8_t> msg) {
  if (!initiator_) return base::Fail(kErrReadRespOnResponder);
  if (step_ != Step::kSentOrReadInit) return base::Fail(kErrOutOfOrder);
  if (msg.size() < kDhLen + kTagLen) return base::Fail(kErrShortMessage);
  if (msg.size() > kMaxMessage) return base::Fail(kErrLongMessage);
  Symmetric sym = sym_;
  // e
  Key re = keyAt(msg.first(kDhLen));
  sym.mixHash(re);
  if (psk_) sym.mixKey(re);
  // ee
  auto ee = crypto::X25519(e_.priv, re);
  if (!ee) return std::unexpected(ee.error());
  sym.mixKey(*ee);
  crypto::Wipe(*ee);
  // se
  auto se = crypto::X25519(s_.priv, re);
  if (!se) return std::unexpected(se.error());
  sym.mixKey(*se);
  crypto::Wipe(*se);
  if (pskAt(2)) sym.mixKeyAndHash(*psk_);
  // A reply that does not open returns before anything is stored, so the initiator can still read
  // a genuine one afterwards.
  auto payload = sym.decryptAndHash(msg.subspan(kDhLen));
  if (!payload) return std::unexpected(payload.error());

  sym_ = sym;
  sym.wipe();
  re_ = re;
  step_ = Step::kDone;
  auto [c1, c2] = split();
  sym_.wipe();
  // ee was the last use of this key, so it is cleared now and does not wait for the destructor.
  crypto::Wipe(e_.priv);
  return RespRead{std::move(c1), std::move(c2), std::move(*payload)};
}

namespace {

base::Result<Handshake> newStateWith(bool initiator, const std::optional<crypto::Key>& peer_static,
                                     const crypto::Key& private_key,
                                     const std::optional<crypto::Key>& static_public,
                                     const crypto::Key& network_key) {
  Handshake::Options o;
  o.initiator = initiator;
  o.static_private = private_key;
  o.static_public = static_public;
  o.remote_static = peer_static;
  std::span<const uint8_t> prologue = asBytes(kPrologue);
  o.prologue.assign(prologue.begin(), prologue.end());
  o.psk = network_key;
  o.psk_position = 2;
  auto hs = Handshake::NewWithOptions(o);
  // The Handshake has its own copies by now and Options does not wipe itself, so both secrets are
  // cleared here, whether or not the call succeeded.
  crypto::Wipe(o.static_private);
  crypto::Wipe(*o.psk);
  return hs;
}

}  // namespace

base::Result<Handshake> newState(bool initiator, const std::optional<crypto::Key>& peer_static,
                                 const crypto::Key& private_key, const crypto::Key& network_key) {
  return newStateWith(initiator, peer_static, private_key, std::nullopt, network_key);
}

base::Result<Handshake> NewInitiator(const crypto::Key& private_key, const crypto::Key& network_key,
                                     const crypto::Key& peer_static) {
  // The order changes here: newState takes the peer's key first. The compiler would accept swapped
  // keys, as they share one type.
  return newState(/*initiator=*/true, peer_static, private_key, network_key);
}

base::Result<Handshake> NewResponder(const crypto::Key& private_key,
                                     const crypto::Key& network_key) {
  return newState(/*initiator=*/false, std::nullopt, private_key, network_key);
}

base::Result<Handshake> NewResponder(const crypto::Key& private_key,
                                     const crypto::Key& static_public,
                                     const crypto::Key& network_key) {
  return newStateWith(/*initiator=*/false, std::nullopt, private_key, static_public, network_key);
}

}  // namespace veln::noiseik
