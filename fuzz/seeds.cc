// Writes the seed corpus of the fuzz targets (fuzz/corpus/<target>/) from real messages made by
// the code itself: a handshake initiation and response between the keys the handshake target
// uses, data frames, stream-link frames carrying them, control requests and replies, an
// endpoint cache file, an invitation, oversized packets for the packet-too-big path and TUN
// reads with virtio-net headers, release archives (tar, and one gzip-compressed) and join-candidate
// names. Run it from the repository's top directory after changing a
// format:   build-fuzz/fuzz/fuzz_seeds fuzz/corpus
// The handshake messages carry fresh ephemeral keys and differ from run to run; every other
// file comes out the same while its format stays the same.
#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/netaddr.h"
#include "config/config.h"
#include "crypto/crypto.h"
#include "discovery/cache.h"
#include "identity/keys.h"
#include "invite/invite.h"
#include "noiseik/handshake.h"
#include "status/status.h"
#include "tunif/offload.h"
#include "wire/mac.h"
#include "wire/messages.h"

namespace {

using namespace veln;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

fs::path out_dir;

void Put(const std::string& target, const std::string& name, const Bytes& b) {
  fs::create_directories(out_dir / target);
  std::ofstream f(out_dir / target / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) {
    std::fprintf(stderr, "seeds: cannot write %s/%s\n", target.c_str(), name.c_str());
    std::exit(1);
  }
}
void Put(const std::string& target, const std::string& name, std::string_view s) {
  Put(target, name, Bytes(s.begin(), s.end()));
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Frame(const Bytes& payload) {  // a stream-link frame
  Bytes f(4);
  base::PutU32(f.data(), static_cast<uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}
crypto::Key Fill(uint8_t v) {
  crypto::Key k;
  k.fill(v);
  return k;
}
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "seeds: %s failed\n", what);
    std::exit(1);
  }
}

// One entry of a release archive: a regular file (with contents), a directory, a symbolic or a
// hard link (to `link`).
struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string contents{};
  std::string link{};
  int mode = 0755;
};

// A ustar archive of the entries, gzip-compressed when asked.
Bytes Tar(const std::vector<TarEntry>& entries, bool gzip = false) {
  Bytes out(1 << 20);
  size_t used = 0;
  archive* w = archive_write_new();
  bool ok = archive_write_set_format_ustar(w) == ARCHIVE_OK &&
            (!gzip || (archive_write_add_filter_gzip(w) == ARCHIVE_OK &&
                       // no time stamp in the gzip header: the same seed on every run
                       archive_write_set_filter_option(w, "gzip", "timestamp", nullptr) ==
                           ARCHIVE_OK)) &&
            archive_write_set_bytes_in_last_block(w, 1) == ARCHIVE_OK &&
            archive_write_open_memory(w, out.data(), out.size(), &used) == ARCHIVE_OK;
  for (const TarEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, static_cast<mode_t>(t.mode));
    archive_entry_set_mtime(e, 0, 0);
    if (t.type == AE_IFLNK) archive_entry_set_symlink(e, t.link.c_str());
    if (t.type == AE_IFREG && !t.link.empty()) archive_entry_set_hardlink(e, t.link.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(t.contents.size()));
    ok = ok && archive_write_header(w, e) == ARCHIVE_OK;
    if (!t.contents.empty()) {
      ok = ok && archive_write_data(w, t.contents.data(), t.contents.size()) ==
                     static_cast<la_ssize_t>(t.contents.size());
    }
    archive_entry_free(e);
  }
  ok = ok && archive_write_close(w) == ARCHIVE_OK;
  archive_write_free(w);
  Check(ok, "tar");
  out.resize(used);
  return out;
}

// An IPv6 packet of `size` bytes from fd00::1 to fd00::2: TCP (from 60 bytes on), an ICMPv6
// echo request, or any other next header with zero bytes after the IPv6 header.
Bytes Packet(size_t size, uint8_t proto) {
  Bytes p(size, 0);
  p[0] = 0x60;
  base::PutU16(&p[4], static_cast<uint16_t>(size - 40));
  p[6] = proto;
  p[7] = 64;
  p[8] = p[24] = 0xfd;
  p[23] = 1;
  p[39] = 2;
  if (proto == 58) {
    if (size > 40) p[40] = 128;
  } else if (proto == 6 && size >= 60) {
    base::PutU16(&p[40], 40000);
    base::PutU16(&p[42], 22);
    p[52] = 0x50;
    p[53] = 0x18;
  }
  for (size_t i = 60; i < size; i++) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}
Bytes Virtio(const tunif::VirtioHeader& h, const Bytes& packet) {
  Bytes b(tunif::VirtioHeader::kSize);
  h.Encode(b.data());
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}
Bytes Record(const Bytes& read) {  // one TUN read in tun_read_fuzz's input
  Bytes r(2);
  base::PutU16(r.data(), static_cast<uint16_t>(read.size()));
  r.insert(r.end(), read.begin(), read.end());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus-dir>\n");
    return 2;
  }
  out_dir = argv[1];

  // The handshake between the keys noiseik_read_fuzz uses: alice (1s) to bob (2s), network 3s.
  const crypto::Key alice = Fill(1), bob = Fill(2), network = Fill(3);
  auto ini = noiseik::NewInitiator(alice, network, *crypto::X25519Base(bob));
  Check(ini.has_value(), "initiator");
  const Bytes stamp = {0x40, 0, 0, 0, 0x65, 0x43, 0x21, 0x00, 0, 0, 0, 1};
  auto m1 = ini->WriteInit(stamp);
  Check(m1.has_value(), "initiation");
  auto res = noiseik::NewResponder(bob, network);
  Check(res.has_value() && res->ReadInit(*m1).has_value(), "responder");
  auto m2 = res->WriteResp();
  Check(m2.has_value(), "response");
  Put("noiseik_read_fuzz", "initiation", *m1);
  Put("noiseik_read_fuzz", "response", m2->message);

  // Outer messages, bare and with mac1 as they travel.
  const wire::MacKey mac = wire::deriveMacKey(network);
  const Bytes init = wire::HandshakeInit{0x11223344, *m1}.Marshal();
  const Bytes resp = wire::HandshakeResp{0x55667788, 0x11223344, m2->message}.Marshal();
  Bytes sealed(1 + 60 + crypto::kTagSize, 0xa5);
  const Bytes data = wire::Data{0x11223344, 7, sealed}.Marshal();
  const Bytes keepalive = wire::Data{0x11223344, 8, Bytes(crypto::kTagSize, 0x5a)}.Marshal();
  Bytes init_mac = init, resp_mac = resp;
  wire::appendMac1(init_mac, mac);
  wire::appendMac1(resp_mac, mac);
  Put("wire_parse_fuzz", "init", init);
  Put("wire_parse_fuzz", "init_mac1", init_mac);
  Put("wire_parse_fuzz", "resp", resp);
  Put("wire_parse_fuzz", "resp_mac1", resp_mac);
  Put("wire_parse_fuzz", "data", data);
  Put("wire_parse_fuzz", "keepalive", keepalive);
  // receive_fuzz: entry byte 0 (raw datagram), 1 (mac1 added), 2 (TUN packet).
  Put("receive_fuzz", "raw_init_mac1", Cat({{0}, init_mac}));
  Put("receive_fuzz", "raw_data", Cat({{0}, data}));
  Put("receive_fuzz", "init", Cat({{1}, init}));
  Put("receive_fuzz", "resp", Cat({{1}, resp}));
  Put("receive_fuzz", "tun_tcp", Cat({{2}, Packet(120, 6)}));
  Put("receive_fuzz", "tun_echo", Cat({{2}, Packet(84, 58)}));

  // Stream-link frames: the first byte picks how the stream is cut.
  Put("tlslink_frame_fuzz", "init_data", Cat({{0}, Frame(init_mac), Frame(data)}));
  Put("tlslink_frame_fuzz", "resp_small_pieces", Cat({{0x1b}, Frame(resp_mac), Frame(keepalive)}));
  Put("tlslink_frame_fuzz", "cut_short", Cat({{0x2d}, Frame(data)}));
  const Bytes data_frame = Frame(data);
  Put("tlslink_frame_fuzz", "payload_cut", Cat({{0}, Bytes(data_frame.begin(), data_frame.end() - 9)}));

  // Control requests and replies.
  Put("control_request_fuzz", "status", "status\n");
  Put("control_request_fuzz", "candidates", "candidates\n");
  Put("control_request_fuzz", "reload", "reload\n");
  Put("control_request_fuzz", "spaced", " \tstatus \r\n");
  Put("control_request_fuzz", "unknown", "peers\n");
  status::Status st;
  st.node.mapped_endpoint = "203.0.113.7:7000";
  st.node.mac1_drops = 3;
  status::PeerStatus ps;
  ps.name = "beta";
  ps.overlay = "fd12:3456:789a::2";
  ps.pubkey = std::string(43, 'B') + "=";
  ps.state = "up";
  ps.session_age = std::chrono::seconds(42);
  ps.endpoint = "[2001:db8::2]:7000";
  ps.last_recv_age = std::chrono::milliseconds(1500);
  ps.path = "direct";
  ps.tx_pkts = 10;
  ps.rx_bytes = 1400;
  st.peers.push_back(ps);
  Put("control_reply_fuzz", "status", status::EncodeStatus(st) + "\n");
  status::CandidateStatus cs{"gamma", std::string(43, 'C') + "=", "fd12:3456:789a::3", {"beta"}};
  Put("control_reply_fuzz", "candidates", status::EncodeCandidates({cs}) + "\n");
  Put("control_reply_fuzz", "reload_ok", "{\"ok\":true,\"summary\":\"2 peers\"}\n");
  Put("control_reply_fuzz", "reload_error", "{\"error\":\"reload not supported\",\"ok\":false}\n");
  Put("control_reply_fuzz", "denied", "{\"error\":\"access denied\"}\n");

  // An endpoint cache file, written by the code that writes it.
  identity::PrivateKey k1, k2;
  k1.bytes = Fill(4);
  k2.bytes = Fill(5);
  discovery::EndpointMap cache;
  cache[*k1.Public()] = *base::AddrPort::Parse("203.0.113.5:7000");
  cache[*k2.Public()] = *base::AddrPort::Parse("[2001:db8::1]:7000");
  const fs::path cache_file = out_dir / "discovery_cache_fuzz" / "two_peers";
  fs::create_directories(cache_file.parent_path());
  Check(discovery::SaveCache(cache_file, cache).has_value(), "cache");
  Put("discovery_cache_fuzz", "empty", "{}");

  // An invitation as velnctl invite writes it.
  config::Peer anchor;
  anchor.Name = "alpha";
  anchor.PubKey = k1.Public()->String();
  anchor.Endpoints = {"203.0.113.7:7000", "[2001:db8::7]:7000"};
  anchor.Services = {{"web", "tcp", 80}};
  anchor.TLSEndpoint = "relay.example.net:443";
  auto psk = std::string("AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=");
  auto invitation = invite::Marshal("", psk, anchor);
  Check(invitation.has_value(), "invitation");
  Put("invite_fuzz", "invitation", *invitation);

  // Oversized packets for the packet-too-big path (odd first byte: grown past 1280 bytes).
  Bytes tcp = Packet(1400, 6), echo = Packet(1500, 58), err = Packet(1400, 58);
  err[40] = 1;  // destination unreachable: never answered
  Put("ptb_fuzz", "tcp_1400", tcp);
  Put("ptb_fuzz", "echo_1500", echo);
  Put("ptb_fuzz", "icmp_error", err);
  Bytes grow = Packet(60, 6);
  grow[0] = 0x61;
  Put("ptb_fuzz", "grown", grow);

  // TUN reads: a plain packet, one with a checksum to finish, a large TCP packet to cut.
  tunif::VirtioHeader plain;
  tunif::VirtioHeader csum;
  csum.flags = tunif::VirtioHeader::kNeedsCsum;
  csum.csum_start = 40;
  csum.csum_offset = 16;
  tunif::VirtioHeader gso = csum;
  gso.gso_type = tunif::VirtioHeader::kGSOTCPv6;
  gso.hdr_len = 60;
  gso.gso_size = 1220;
  Put("tun_read_fuzz", "three_reads",
      Cat({Record(Virtio(plain, Packet(84, 58))), Record(Virtio(csum, Packet(200, 6))),
           Record(Virtio(gso, Packet(3000, 6)))}));
  Put("tun_read_fuzz", "runt", Cat({Record(Bytes(6, 0)), Record(Virtio(plain, Packet(40, 59)))}));

  // Release archives: a good one (also compressed, as the server has it), entries that try to
  // leave the destination, and links, which are never created.
  const std::vector<TarEntry> release = {
      {.name = "veln-v2.5.0/", .type = AE_IFDIR},
      {.name = "veln-v2.5.0/velnd", .contents = "#!/bin/sh\necho velnd v2.5.0\n"},
      {.name = "veln-v2.5.0/velnctl", .contents = "#!/bin/sh\necho velnctl v2.5.0\n"},
  };
  Put("extract_fuzz", "release", Tar(release));
  Put("extract_fuzz", "release_gzip", Tar(release, /*gzip=*/true));
  Put("extract_fuzz", "escapes",
      Tar({{.name = "../x", .contents = "escaped\n"},
           {.name = "velnd", .contents = "x"},
           {.name = "velnctl", .contents = "x"}}));
  Put("extract_fuzz", "climb", Tar({{.name = "a/../../x", .contents = "escaped\n"}}));
  Put("extract_fuzz", "back_inside",
      Tar({{.name = "a/../b/velnd", .contents = "x"},
           {.name = "b//./velnctl", .contents = "x", .mode = 0644}}));
  Put("extract_fuzz", "absolute", Tar({{.name = "/etc/veln-x", .contents = "x"}}));
  Put("extract_fuzz", "links",
      Tar({{.name = "velnd", .type = AE_IFLNK, .link = "/bin/sh"},
           {.name = "dir", .type = AE_IFLNK, .link = ".."},
           {.name = "dir/x", .contents = "through the link\n"},
           {.name = "velnctl", .contents = "x"},
           {.name = "hard", .contents = "", .link = "velnctl"}}));

  // Join-candidate names as vouches carry them.
  Put("candidate_name_fuzz", "plain", "carol");
  Put("candidate_name_fuzz", "escape", "Carol\x1b[1m\x07");
  Put("candidate_name_fuzz", "bidi", "evil\u202egnp.exe\u2066x\u2069");
  Put("candidate_name_fuzz", "spaces", "a\tb\nc d\u00a0e\u2028f\u200bg");
  Put("candidate_name_fuzz", "long", std::string(40, 'n'));
  Put("candidate_name_fuzz", "bad_utf8", "\xff\x41\xc0\xaf\xed\xa0\x80");
  Put("candidate_name_fuzz", "scripts",
      "Zo\u00eb \u6771\u4eac \U0001f98a \u0928\u092e\u0938\u094d\u0924\u0947");
  return 0;
}
