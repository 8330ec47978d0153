// Byte encodings of the statements members sign about themselves and pass around inside control
// messages: signed endpoint records (gossip), signed punches (hole punching) and vouches
// (introductions), plus the endpoint binary form and the endpoint list they share.
//
// Nothing here signs or verifies: SignedBytes gives the exact byte string a signature covers,
// and the handlers check it with the signer's key. Parsers never read past their input, return
// no partial result, and fail with one of the four fixed errors below; encoders never fail and
// silently drop whatever does not fit the format (see each function).
//
// All values are plain and copied freely; a parsed value owns its endpoints and name. Every
// function is pure and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/tai64n.h"
#include "identity/keys.h"

namespace veln::discovery {

using Signature = std::array<uint8_t, 64>;

// Limits enforced by the encoders and parsers.
inline constexpr size_t kMaxListEndpoints = 16;  // entries in one endpoint list
inline constexpr size_t kMaxBatch = 256;         // records in a gossip batch, vouches in a batch
inline constexpr size_t kMaxVouchName = 64;      // bytes of SubjectName on the wire

// Signed bytes start with these 11 ASCII bytes (no terminator) and one domain byte, so that a
// signature over one kind of statement never verifies as another kind.
inline constexpr std::string_view kSigContext = "veln/sig/v1";
inline constexpr uint8_t kDomainRecord = 1;
inline constexpr uint8_t kDomainPunch = 2;
inline constexpr uint8_t kDomainVouch = 3;

// The four parse errors. Compare with Error::Has or by text.
const base::Error& ErrMalformedGossip();        // "discovery: malformed gossip" (endpoint list)
const base::Error& ErrMalformedSignedGossip();  // "discovery: malformed signed gossip"
const base::Error& ErrMalformedSignedPunch();   // "discovery: malformed signed punch"
const base::Error& ErrMalformedVouch();         // "discovery: malformed vouch"
// Error of ParseEndpoint: "discovery: malformed endpoint".
const base::Error& ErrMalformedEndpoint();

// ---------------------------------------------------------------------------------------------
// Endpoint binary form (the body of an observed-endpoint message, and each endpoint-list entry):
//   <[0|4|16|16+z] address, network order: nothing for the invalid address, 4 bytes IPv4,
//                  16 bytes IPv6, 16 bytes then the zone name's z bytes for a scoped IPv6>
//   <[2] port, little-endian: the one little-endian field of the protocol>
// An IPv4-mapped IPv6 address is written as 16 bytes and decodes as IPv6.

std::vector<uint8_t> MarshalEndpoint(const base::AddrPort& ep);
// The last 2 bytes are the port, the bytes before them the address. Errors (ErrMalformedEndpoint):
// fewer than 2 bytes; an address part of 1-3 or 5-15 bytes. 0 address bytes give the invalid
// address (accepted; callers ignore it).
base::Result<base::AddrPort> ParseEndpoint(std::span<const uint8_t> b);
// The longest endpoint without a zone: 16 address bytes and the port.
inline constexpr size_t kMaxUnscopedEndpointLen = 18;
// ParseEndpoint for an observed-endpoint report: the sender states where it sees this node,
// which is never a scoped address, so a zone (of any length) or anything longer than
// kMaxUnscopedEndpointLen is ErrMalformedEndpoint. Zone names are text a peer chose; kept, they
// would go into this node's own signed record and its log.
base::Result<base::AddrPort> ParseUnscopedEndpoint(std::span<const uint8_t> b);

// ---------------------------------------------------------------------------------------------
// Endpoint list (inside records and punches):
//   <[2] count, big-endian, at most 16>
//   count x { <[1] length L> <[L] endpoint binary form> }
// IPv4 entries are 7 bytes (1 + 4 + 2), IPv6 entries without zone 19 (1 + 16 + 2).

// Writes the endpoints in order, skipping any whose encoding is 256 bytes or longer (a very
// long zone), and stops after 16 written. The count is the number written. Never fails.
std::vector<uint8_t> MarshalEndpoints(std::span<const base::AddrPort> endpoints);

struct EndpointList {
  std::vector<base::AddrPort> endpoints;
  size_t consumed = 0;  // bytes the list occupied; bytes after it belong to the caller
};
// Parses the list at the start of b. Error: ErrMalformedGossip for fewer than 2 bytes, a count
// above 16, a short entry or an entry that is not an endpoint binary form.
base::Result<EndpointList> parseEndpointsAt(std::span<const uint8_t> b);

// ---------------------------------------------------------------------------------------------
// A node's statement of the endpoints at which it can be reached (gossip).
// Wire form, inside a gossip batch:
//   <[32] Subject> <[12] TS> <[E] endpoint list> <[64] Sig>           108 + E bytes, at least 110
// Signed bytes: "veln/sig/v1" <[1] 1> <[32] Subject> <[12] TS> <endpoint list>   56 + E bytes
struct SignedRecord {
  identity::PublicKey Subject;            // whose endpoints, and the signer
  std::vector<base::AddrPort> Endpoints;  // in order of preference
  base::Tai64n TS{};                      // stamp; later compares greater bytewise
  Signature Sig{};                        // by Subject over SignedBytes()

  std::vector<uint8_t> SignedBytes() const;
  // 108 + the length of the encoded endpoint list.
  size_t WireSize() const;
};

// Gossip batch (body of the gossip control message):
//   <[2] record count, big-endian, at most 256> <records back to back>
// Writes the first 256 records; later ones are dropped. Never fails.
std::vector<uint8_t> MarshalSignedGossip(std::span<const SignedRecord> records);
// Records in wire order; bytes after the last record are ignored. Any fault, including a bad
// endpoint list: ErrMalformedSignedGossip, whole batch refused.
base::Result<std::vector<SignedRecord>> ParseSignedGossip(std::span<const uint8_t> b);

// ---------------------------------------------------------------------------------------------
// A request to a peer the requester cannot reach to try the requester's endpoints. It names no
// target; the target key travels beside it, outside the signature.
// Wire form (the body of a punch request; follows the target key in a punch relay):
//   <[32] Requester> <[12] TS> <[64] Sig> <[E] endpoint list>      the signature comes first here
// Signed bytes: "veln/sig/v1" <[1] 2> <[32] Requester> <[12] TS> <endpoint list>
struct SignedPunch {
  identity::PublicKey Requester;  // who asks, and the signer
  base::Tai64n TS{};
  Signature Sig{};                        // by Requester over SignedBytes()
  std::vector<base::AddrPort> Endpoints;  // the requester's observed endpoints

  std::vector<uint8_t> SignedBytes() const;
};

std::vector<uint8_t> MarshalSignedPunch(const SignedPunch& punch);
// Fewer than 110 bytes: ErrMalformedSignedPunch. An endpoint-list fault is returned unchanged
// (ErrMalformedGossip). Bytes after the list are ignored.
base::Result<SignedPunch> ParseSignedPunch(std::span<const uint8_t> b);

// ---------------------------------------------------------------------------------------------
// A member's statement that it accepts Subject under the name SubjectName (introductions).
// Wire form, inside a vouch batch:
//   <[32] Introducer> <[32] Subject> <[1] N, 0..64> <[N] SubjectName> <[12] TS> <[64] Sig>
//                                                                              141 + N bytes
// Signed bytes: "veln/sig/v1" <[1] 3> <[32] Introducer> <[32] Subject> <[1] N>
//               <[N] first N bytes of SubjectName> <[12] TS>     N = min(size, 64); 89 + N bytes
struct Vouch {
  identity::PublicKey Introducer;  // who makes the statement, and the signer
  identity::PublicKey Subject;     // who is vouched for
  std::string SubjectName;         // raw bytes, no encoding imposed; made printable for display
  base::Tai64n TS{};
  Signature Sig{};  // by Introducer over SignedBytes()

  std::vector<uint8_t> SignedBytes() const;
  // 141 + the name's length, or 0 when the name is longer than 64 bytes (never written).
  size_t WireSize() const;
};

// Vouch batch (body of the vouch control message):
//   <[2] vouch count, big-endian, at most 256> <vouches back to back>
// Skips vouches whose name is longer than 64 bytes and stops after 256 written. Never fails.
std::vector<uint8_t> MarshalVouches(std::span<const Vouch> vouches);
// Vouches in wire order; trailing bytes ignored. Any fault (including a name length above 64):
// ErrMalformedVouch, whole batch refused.
base::Result<std::vector<Vouch>> ParseVouches(std::span<const uint8_t> b);

}  // namespace veln::discovery
