// Runs the handshake against every published Noise_IK vector with X25519, ChaCha20-Poly1305 and
// BLAKE2s (plain, psk0, psk1 and psk2, the last being the protocol this system uses), each with
// its own prologue, static and ephemeral keys and psk, and then the transport messages that
// follow with the split cipher states.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "noiseik/handshake.h"
#include "testing/hexbytes.h"

namespace veln::noiseik {
namespace {

using testing::Hex;
using testing::ToHex;

// One test vector in the form RunVector takes, whichever file it came from. A psk_position of -1
// means the plain pattern without a psk. The first two messages are the handshake, the rest are
// transport messages.
struct Vector {
  std::string source;
  std::string name;
  std::vector<uint8_t> init_prologue, resp_prologue;
  crypto::Key init_static{}, resp_static{}, init_ephemeral{}, resp_ephemeral{};
  std::optional<crypto::Key> psk;
  int psk_position = -1;
  std::optional<std::string> handshake_hash;
  std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> messages;  // payload, ct
};

// Hex of any length other than a key's gives an all-zero key instead of an error.
crypto::Key KeyOf(const std::string& hex) {
  std::vector<uint8_t> v = Hex(hex);
  crypto::Key k{};
  if (v.size() == k.size()) std::copy(v.begin(), v.end(), k.begin());
  return k;
}

// Which of our variants a protocol name is, or -2 when it is not one of them.
int PskPosition(const std::string& name) {
  static const std::map<std::string, int> kNames = {
      {"Noise_IK_25519_ChaChaPoly_BLAKE2s", -1},
      {"Noise_IKpsk0_25519_ChaChaPoly_BLAKE2s", 0},
      {"Noise_IKpsk1_25519_ChaChaPoly_BLAKE2s", 1},
      {"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s", 2},
  };
  auto it = kNames.find(name);
  // -1 is already the answer for plain IK, so an unknown name needs a value of its own.
  return it == kNames.end() ? -2 : it->second;
}

// A file that cannot be opened reads as empty. Both loaders then return no vectors, and it is the
// counts at the end of the test that fail.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parses blocks of key=value lines separated by blank lines. Each block gathers in a map, and
// flush turns it into a Vector if its protocol is one of ours.
std::vector<Vector> LoadFlynn(const std::string& path) {
  std::vector<Vector> out;
  std::istringstream in(ReadFile(path));
  std::map<std::string, std::string> block;
  auto flush = [&] {
    if (block.count("handshake") && PskPosition(block["handshake"]) != -2) {
      Vector v;
      // The number counts the vectors kept so far, not the blocks in the file, since other
      // protocols are skipped.
      v.source = "flynn #" + std::to_string(out.size());
      v.name = block["handshake"];
      v.psk_position = PskPosition(v.name);
      v.init_prologue = v.resp_prologue = Hex(block["prologue"]);
      v.init_static = KeyOf(block["init_static"]);
      v.resp_static = KeyOf(block["resp_static"]);
      v.init_ephemeral = KeyOf(block["gen_init_ephemeral"]);
      v.resp_ephemeral = KeyOf(block["gen_resp_ephemeral"]);
      if (block.count("preshared_key")) v.psk = KeyOf(block["preshared_key"]);
      // Messages are numbered from 0 and end at the first missing ciphertext. The test uses count
      // because operator[] would insert the key it looks for.
      for (int i = 0; block.count("msg_" + std::to_string(i) + "_ciphertext"); i++) {
        std::string n = "msg_" + std::to_string(i);
        v.messages.emplace_back(Hex(block[n + "_payload"]), Hex(block[n + "_ciphertext"]));
      }
      out.push_back(std::move(v));
    }
    // Blocks of other protocols are cleared too, or their fields would leak into the next one.
    // Repeated blank lines just flush an empty map.
    block.clear();
  };
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    size_t eq = line.find('=');
    if (eq != std::string::npos) block[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last block may end with the file instead of a blank line. If it was already flushed, the
  // map is empty and this adds nothing.
  flush();
  return out;
}

std::vector<Vector> LoadCacophony(const std::string& path) {
  std::vector<Vector> out;
  // With exceptions off, malformed JSON comes back as a discarded value, checked on the next line.
  nlohmann::json doc = nlohmann::json::parse(ReadFile(path), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return out;
  for (const auto& j : doc["vectors"]) {
    std::string name = j.value("protocol_name", "");
    if (PskPosition(name) == -2) continue;
    Vector v;
    v.source = "cacophony " + name;
    v.name = name;
    v.psk_position = PskPosition(name);
    v.init_prologue = Hex(j.value("init_prologue", ""));
    v.resp_prologue = Hex(j.value("resp_prologue", ""));
    v.init_static = KeyOf(j.value("init_static", ""));
    v.resp_static = KeyOf(j.value("resp_static", ""));
    v.init_ephemeral = KeyOf(j.value("init_ephemeral", ""));
    v.resp_ephemeral = KeyOf(j.value("resp_ephemeral", ""));
    // Only the initiator's list is read, as RunVector gives both sides the same psk. Without
    // exactly one entry the psk stays unset.
    if (j.contains("init_psks") && j["init_psks"].size() == 1) {
      v.psk = KeyOf(j["init_psks"][0].get<std::string>());
    }
    // This sets the optional for each vector of this file, so RunVector compares the hash.
    // LoadFlynn leaves it unset and that comparison is skipped.
    v.handshake_hash = j.value("handshake_hash", "");
    for (const auto& m : j["messages"]) {
      v.messages.emplace_back(Hex(m.value("payload", "")), Hex(m.value("ciphertext", "")));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Plays one vector through both roles. The fixed ephemeral keys make the output deterministic, so
// each written message can be compared byte for byte with the published one.
void RunVector(const Vector& v) {
  ASSERT_GE(v.messages.size(), 2u);
  auto resp_pub = crypto::X25519Base(v.resp_static);
  auto init_pub = crypto::X25519Base(v.init_static);
  ASSERT_TRUE(resp_pub && init_pub);

  Handshake::Options io;
  io.initiator = true;
  io.static_private = v.init_static;
  io.remote_static = *resp_pub;
  io.prologue = v.init_prologue;
  io.psk = v.psk;
  io.psk_position = v.psk_position;
  io.ephemeral_private = v.init_ephemeral;
  // Copying the initiator's options shares the psk and its position; the fields that differ by
  // role are then replaced.
  Handshake::Options ro = io;
  ro.initiator = false;
  ro.static_private = v.resp_static;
  // The responder must learn this key from message 1, which the checks after ReadInit confirm.
  ro.remote_static.reset();
  ro.prologue = v.resp_prologue;
  ro.ephemeral_private = v.resp_ephemeral;
  auto ini = Handshake::NewWithOptions(io);
  auto res = Handshake::NewWithOptions(ro);
  ASSERT_TRUE(ini && res);

  const auto& [p0, c0] = v.messages[0];
  auto m1 = ini->WriteInit(p0);
  ASSERT_TRUE(m1) << m1.error().text();
  EXPECT_EQ(ToHex(*m1), ToHex(c0));
  // Reads the published bytes, not m1, so the reader is tested against the vector even when the
  // writer is wrong. Message 2 is handled the same way.
  auto read1 = res->ReadInit(c0);
  ASSERT_TRUE(read1) << read1.error().text();
  EXPECT_EQ(ToHex(read1->payload), ToHex(p0));
  EXPECT_EQ(read1->remote_static, *init_pub);
  ASSERT_TRUE(res->RemoteStatic().has_value());
  EXPECT_EQ(*res->RemoteStatic(), *init_pub);

  const auto& [p1, c1] = v.messages[1];
  auto m2 = res->WriteResp(p1);
  ASSERT_TRUE(m2) << m2.error().text();
  EXPECT_EQ(ToHex(m2->message), ToHex(c1));
  auto read2 = ini->ReadResp(c1);
  ASSERT_TRUE(read2) << read2.error().text();
  EXPECT_EQ(ToHex(read2->payload), ToHex(p1));
  EXPECT_EQ(ini->HandshakeHash(), res->HandshakeHash());
  if (v.handshake_hash) {
    EXPECT_EQ(ToHex(ini->HandshakeHash()), *v.handshake_hash);
  }

  // Transport messages alternate initiator, responder, ... with nonces counting from 0.
  for (size_t i = 2; i < v.messages.size(); i++) {
    SCOPED_TRACE("transport message " + std::to_string(i));
    const auto& [p, c] = v.messages[i];
    // Messages 0 and 1 were the handshake, so even numbers belong to the initiator. Message 2 is
    // its nonce 0, message 3 the responder's nonce 0, message 4 the initiator's nonce 1. SetNonce
    // is not called: the states must advance by themselves.
    bool from_initiator = i % 2 == 0;
    CipherState& send = from_initiator ? read2->send : m2->send;
    CipherState& recv = from_initiator ? m2->recv : read2->recv;
    std::vector<uint8_t> sealed(p.size() + crypto::kTagSize);
    ASSERT_TRUE(send.EncryptWithAd({}, p, sealed));
    EXPECT_EQ(ToHex(sealed), ToHex(c));
    std::vector<uint8_t> opened(c.size());
    auto n = recv.DecryptWithAd({}, c, opened);
    ASSERT_TRUE(n) << n.error().text();
    opened.resize(*n);
    EXPECT_EQ(ToHex(opened), ToHex(p));
  }
}

TEST(NoiseVectorsTest, EveryIkVectorWithOurPrimitives) {
  std::string dir = std::string(VELN_TESTDATA_DIR) + "/noise/";
  std::vector<Vector> all = LoadFlynn(dir + "flynn-noise-vectors.txt");
  std::vector<Vector> more = LoadCacophony(dir + "cacophony.txt");
  all.insert(all.end(), more.begin(), more.end());
  int psk2 = 0;
  for (const Vector& v : all) {
    SCOPED_TRACE(v.source + " " + v.name);
    // A fatal assertion inside RunVector ends that vector only; the loop goes on, and the trace
    // above names the one that failed.
    RunVector(v);
    // Counts vectors loaded, whether or not they passed.
    if (v.psk_position == 2) psk2++;
  }
  // The files hold 4 + 1 vectors of the protocol in use; none may go missing unnoticed.
  EXPECT_EQ(psk2, 5) << "vector files not found or changed under " << dir;
  EXPECT_EQ(all.size(), 19u);  // flynn: 4 of each variant; cacophony: IK, psk1, psk2
}

}  // namespace
}  // namespace veln::noiseik
