// Invitations: a small TOML document that lets a new machine join a network in one step. It
// carries the network pre-shared key and one existing member, the anchor, as a ready-made peer
// stanza:
//
//   psk = "<base64 of 32 bytes>"
//
//   [anchor]
//     name = "alpha"
//     pubkey = "<base64 public key>"
//     endpoints = ["203.0.113.7:7000", "[2001:db8::7]:7000"]
//
//     [[anchor.services]]
//       name = "web"
//       proto = "tcp"
//       port = 80
//
// An optional top-level "network" label comes first when set (velnctl invite never sets it;
// it is neither checked nor used). Keys the reader does not know are ignored.
//
// The invitation holds the network key in clear text: it must be handed over and stored like
// the configuration file itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace veln::invite {

struct Invitation {
  std::string Network;  // optional label; left out of the document when empty
  std::string PSK;      // network key, base64 of 32 bytes
  config::Peer Anchor;  // the inviting member
};

// validate, then the TOML document above.
base::Result<std::string> Marshal(std::string_view network, std::string_view psk,
                                  const config::Peer& anchor);

// Decodes the document ("invite: not a valid invitation: <TOML reader's error>"), then
// validate, whose error is returned unchanged.
base::Result<Invitation> Parse(std::string_view text);

// First failure wins:
//   "invite: psk is required"
//   "invite: psk: invalid base64: <decoder error>"
//   "invite: psk: must decode to 32 bytes, got N"
//   "invite: anchor name is required"
//   "invite: anchor pubkey is required"
//   "invite: anchor pubkey: <key parse error>"
//   "invite: anchor endpoint is required"
//   "invite: anchor endpoint \"<text>\": <endpoint parse error>"
// Endpoints only have to parse as literal address:port here; port 0, the unspecified address
// and zones are refused when the joining node validates its configuration. The label, the
// anchor's services and its TLS endpoint are not checked.
base::Status validate(std::string_view psk, const config::Peer& anchor);

}  // namespace veln::invite
