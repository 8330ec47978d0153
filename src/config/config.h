// The node configuration file (TOML): the record, loading with the permission check and full
// validation, generation of a new node, and atomic saving.
//
// A Config is a plain record owned by whoever loaded or generated it; nothing in it is shared or
// locked. Every Config returned by Load or Generate has passed Validate. Field names follow the
// file's keys (Name <-> name, PubKey <-> pubkey, ...); see the TOML layout in toml_codec.h.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "identity/keys.h"

namespace veln::config {

inline constexpr const char* kDefaultPath = "veln.toml";
inline constexpr int64_t kDefaultListenPort = 7000;
inline constexpr mode_t kFileMode = 0600;

// A service a node offers: the only ports of the node its peers may reach.
struct Service {
  std::string Name;   // a DNS label: a-z, 0-9 and '-', not starting or ending with '-'
  std::string Proto;  // "tcp" or "udp"
  int64_t Port = 0;   // 1..65535

  bool operator==(const Service&) const = default;
};

// One accepted peer ([[peers]]).
struct Peer {
  std::string Name;                    // unique (case-insensitively) among all node names
  std::string PubKey;                  // text form of identity::PublicKey
  std::vector<std::string> Endpoints;  // literal UDP endpoints "1.2.3.4:7000", "[2001:db8::1]:7000"
  std::vector<Service> Services;       // what the peer offers ([[peers.services]])
  std::string TLSEndpoint;  // host:port of the peer's TLS stream links; host may be a name

  bool operator==(const Peer&) const = default;
};

// The node's private key and the public key derived from it.
struct IdentityKeys {
  identity::PrivateKey private_key;
  identity::PublicKey public_key;
};

// The whole file.
struct Config {
  std::string Name;        // the node's name
  std::string PrivateKey;  // text form of identity::PrivateKey
  std::string NetworkPSK;  // base64 of the 32-byte network pre-shared key
  int64_t ListenPort = 0;  // UDP port, 1..65535
  bool Relay = false;      // forward relayed traffic; open the TLS listener
  std::vector<Service> Services;
  std::vector<Peer> Peers;       // in file order
  std::string TLSListen;         // host:port of the TLS listener (relay nodes only); optional
  bool PortMapping = false;      // ask the router for a mapping (PCP / NAT-PMP)
  std::string RelayRate;         // total relay byte rate ("10MB"); empty or 0 = unlimited
  std::string RelayRatePerPeer;  // per-peer relay byte rate; empty or 0 = same as RelayRate

  // Every rule in order; the first failure is returned ("config: name required", ...).
  base::Status Validate() const;
  // ParsePrivateKey(PrivateKey), then Public(); errors unwrapped.
  base::Result<IdentityKeys> Identity() const;
  // The decoded network key. Errors: the base64 decoder's, or "psk must be 32 bytes, got N".
  base::Result<std::array<uint8_t, 32>> PSK() const;
  // Encodes as TOML, with the comments that explain each key, and replaces path atomically
  // with mode 0600. On failure the old file is untouched.
  base::Status Save(const std::filesystem::path& path) const;

  bool operator==(const Config&) const = default;
};

// Stat (following links), permission check, TOML decode, Validate. The OS, TOML-reader and
// validation errors are returned unwrapped. Keys the file holds and the record does not know
// are ignored; with warnings, each is described there ("config: unknown key \"servics\"
// ignored (line 3); did you mean \"services\"?") for the caller to show.
base::Result<Config> Load(const std::filesystem::path& path,
                          std::vector<std::string>* warnings = nullptr);

// A new node: fresh private key, the given PSK text or 32 fresh random bytes when psk is empty,
// listen_port 7000. Fails with Validate's error (e.g. a bad caller-supplied PSK).
base::Result<Config> Generate(std::string_view name, std::string_view psk);

// The longest node name, in bytes (a DNS label).
inline constexpr size_t kMaxNodeName = 63;

// The rule for this node's own name, which peers resolve as <name>.veln: empty gives "config:
// name required"; otherwise letters (any script), digits, '-' and '_', not beginning or ending
// with '-', at most kMaxNodeName bytes: "config: name %q holds \"!\"; a node name is one DNS
// label (<name>.veln): ...". Validate and velnctl init both apply it.
base::Status CheckNodeName(std::string_view name);

// "10MB" -> 10485760. Units B, KB, MB, GB (binary, case-insensitive); blanks around the number
// allowed; empty or "0" -> 0. Errors: "invalid byte rate %q", "byte rate %q overflows".
base::Result<int64_t> ParseByteRate(std::string_view text);

// Splits "host:port", "[v6]:port" or ":port" like Go's net.SplitHostPort. Errors:
// "address <text>: missing port in address", "... too many colons in address", ...
base::Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Full Unicode lower-casing of UTF-8 text (simple per-character mapping); bytes that are not
// valid UTF-8 become U+FFFD. Used wherever node names are compared or published.
std::string LowerName(std::string_view name);

// The permission rule: any access for group or others is refused with
// "config: <path> has insecure permissions 0NNN (holds the private key and PSK); run: chmod 600
// <path>". The owner's bits are not examined.
base::Status checkConfigPerm(const std::filesystem::path& path, mode_t mode);

}  // namespace veln::config
