// Data-path and handshake costs, reported in one run:
//   - 1400-byte frames sealed and opened through Session, against raw OpenSSL
//     ChaCha20-Poly1305 on the same buffers (the session should reach at least 0.9 of raw);
//   - complete handshakes (both sides, both messages) per second;
//   - mac1 checks per second on a 132-byte initiation.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>

#include "noiseik/handshake.h"
#include "session/session.h"
#include "wire/mac.h"

namespace veln::session {
namespace {

constexpr size_t kFrame = 1400;

// The first byte is the same in every key made here; keys for different v differ in all the
// remaining bytes.
crypto::Key Fill(uint8_t v) {
  crypto::Key k;
  k.fill(v);
  k[0] = 0x10;
  return k;
}

struct Pair {
  std::unique_ptr<Session> a, b;
};

// Runs the two-message handshake in memory, where each call consumes what the previous one
// produced, so the order is fixed. The indexes cross over: 1 is local to a and remote to b, and 2
// the reverse.
Pair MakePair() {
  crypto::Key a = Fill(1), b = Fill(2), net = Fill(3);
  auto ini = noiseik::NewInitiator(a, net, *crypto::X25519Base(b));
  auto res = noiseik::NewResponder(b, net);
  auto m1 = ini->WriteInit(std::vector<uint8_t>(12));
  auto r1 = res->ReadInit(*m1);
  auto m2 = res->WriteResp();
  auto r2 = ini->ReadResp(m2->message);
  identity::PublicKey a_pub{r1->remote_static}, b_pub{*crypto::X25519Base(b)};
  // The responder's ciphers come from WriteResp and the initiator's from ReadResp, the last
  // handshake call on each side. What a seals with its send state, b opens with its recv state.
  return {Session::New(1, 2, b_pub, std::move(r2->send), std::move(r2->recv)),
          Session::New(2, 1, a_pub, std::move(m2->send), std::move(m2->recv))};
}

// The buffers are allocated once and reused, so the loop times sealing, header parsing, opening
// and the window update. The send counter rises by one per iteration, which is why the receiver
// never sees a repeat.
void BM_SessionSealOpen1400(benchmark::State& state) {
  Pair p = MakePair();
  std::vector<uint8_t> plain(kFrame, 0x5a);
  std::vector<uint8_t> frame(kFrame + kFrameOverhead);
  std::vector<uint8_t> out(kFrame);
  for (auto _ : state) {
    auto n = p.a->EncryptFrame(plain, frame);
    auto view = wire::ParseDataView(std::span(frame).first(*n));
    auto m = p.b->DecryptTo(view->Counter, view->Ciphertext, out);
    if (!m) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration counts 1400 bytes once although they are both sealed and opened. The raw
  // benchmark counts the same way, so the two throughputs can be compared directly.
  state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_SessionSealOpen1400);

// The record forms, which allocate the returned bytes, for comparison.
void BM_SessionEncryptDecrypt1400(benchmark::State& state) {
  Pair p = MakePair();
  std::vector<uint8_t> plain(kFrame, 0x5a);
  for (auto _ : state) {
    auto f = p.a->Encrypt(plain);
    auto m = p.b->Decrypt(*f);
    if (!m) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(m->data());
  }
  state.SetBytesProcessed(state.iterations() * kFrame);
}
BENCHMARK(BM_SessionEncryptDecrypt1400);

void BM_RawOpenSslSealOpen1400(benchmark::State& state) {
  crypto::Key key = Fill(4);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Cipher and key are set once per context. The init calls in the loop pass null for both and
  // change only the nonce, matching a session whose contexts are keyed once.
  EVP_EncryptInit_ex2(enc, cipher, key.data(), nullptr, nullptr);
  EVP_DecryptInit_ex2(dec, cipher, key.data(), nullptr, nullptr);
  std::vector<uint8_t> plain(kFrame, 0x5a);
  std::vector<uint8_t> frame(kFrame + kFrameOverhead);
  std::vector<uint8_t> out(kFrame);
  uint8_t nonce[12] = {};
  uint8_t spare[16];
  uint64_t counter = 0;
  for (auto _ : state) {
    // The counter fills the last 8 of the 12 nonce bytes, in host byte order; the first 4 stay
    // zero. A new value per iteration means no nonce repeats under this key.
    std::memcpy(nonce + 4, &counter, 8);
    counter++;
    int n = 0;
    // Skipping 16 bytes puts the ciphertext at the offset it has in a session frame, so both
    // benchmarks work on the same layout.
    uint8_t* ct = frame.data() + 16;
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce, nullptr);
    EVP_EncryptUpdate(enc, ct, &n, plain.data(), kFrame);
    // The final call must come before the tag can be fetched. It yields no further bytes for this
    // cipher, so spare only gives it a valid pointer.
    EVP_EncryptFinal_ex(enc, spare, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, ct + kFrame);
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce, nullptr);
    // The expected tag has to be set before the final call, which compares it and returns 1 only
    // on a match.
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, ct + kFrame);
    EVP_DecryptUpdate(dec, out.data(), &n, ct, kFrame);
    if (EVP_DecryptFinal_ex(dec, spare, &n) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * kFrame);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_RawOpenSslSealOpen1400);

// Both handshake objects are built inside the loop, so their set-up is part of the measured cost.
// The responder's public key and the stamp are prepared once outside it.
void BM_HandshakeRoundTrip(benchmark::State& state) {
  crypto::Key a = Fill(1), b = Fill(2), net = Fill(3);
  crypto::Key b_pub = *crypto::X25519Base(b);
  std::vector<uint8_t> stamp(12);
  for (auto _ : state) {
    auto ini = noiseik::NewInitiator(a, net, b_pub);
    auto res = noiseik::NewResponder(b, net);
    auto m1 = ini->WriteInit(stamp);
    auto r1 = res->ReadInit(*m1);
    auto m2 = res->WriteResp();
    auto r2 = ini->ReadResp(m2->message);
    if (!r1 || !r2) state.SkipWithError("handshake failed");
  }
  // kIsRate divides the iteration count by the measured time, which turns it into handshakes per
  // second.
  state.counters["handshakes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HandshakeRoundTrip);

void BM_Mac1Verify(benchmark::State& state) {
  wire::MacKey key = wire::deriveMacKey(Fill(3));
  std::vector<uint8_t> msg =
      wire::HandshakeInit{.SenderIndex = 7, .Noise = std::vector<uint8_t>(108, 1)}.Marshal();
  // The tag is appended once before timing starts, so the loop measures verification alone, on the
  // same message each time.
  wire::appendMac1(msg, key);
  for (auto _ : state) {
    auto body = wire::verifyMac1(msg, key);
    if (!body) state.SkipWithError("mac1 failed");
    benchmark::DoNotOptimize(body);
  }
  state.counters["verifies/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Mac1Verify);

}  // namespace
}  // namespace veln::session

BENCHMARK_MAIN();
