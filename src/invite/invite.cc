/*
 * Writes and reads invitations under one set of checks. Marshal validates its arguments before it
 * writes anything; Parse has decode pull out the fields, leaving absent ones empty, and then
 * validates the result. A missing key therefore ends as one of validate's "required" errors, while
 * bad syntax or a wrong type fails in decode and is wrapped as "not a valid invitation".
 */
#include "invite/invite.h"

#include "base/base64.h"
#include "base/netaddr.h"
#include "config/toml_codec.h"
#include "identity/keys.h"

namespace veln::invite {
namespace {

using base::StrCat;

constexpr size_t kPSKBytes = 32;


// The document's fields, without validation.
base::Result<Invitation> decode(std::string_view text) {
  base::Result<toml::table> doc = config::ParseTOML(text);
  if (!doc) return std::unexpected(doc.error());
  Invitation inv;
  if (base::Status s = config::ReadString(*doc, "network", "network", inv.Network); !s) {
    return std::unexpected(s.error());
  }
  if (base::Status s = config::ReadString(*doc, "psk", "psk", inv.PSK); !s) {
    return std::unexpected(s.error());
  }
  // An absent anchor is no error here: inv.Anchor keeps its default value and validate then
  // reports the empty name.
  if (const toml::node* n = doc->get("anchor"); n != nullptr) {
    const toml::table* t = n->as_table();
    // The key is there but holds something else, as in anchor = "alpha"; without this check it
    // would be dereferenced as a table.
    if (t == nullptr) {
      return base::Fail(config::TypeError(*n, "anchor", "table"));
    }
    if (base::Status s = config::ReadPeer(*t, "anchor", inv.Anchor); !s) {
      return std::unexpected(s.error());
    }
  }
  return inv;
}

}  // namespace

base::Status validate(std::string_view psk, const config::Peer& anchor) {
  if (psk.empty()) return base::Fail("invite: psk is required");
  base::Result<std::vector<uint8_t>> key = base::DecodeBase64(psk);
  if (!key) return base::FailWrap("invite: psk: invalid base64", key.error());
  // The length that counts is the decoded one: 44 characters of padded base64 give 32 bytes, but
  // they can also give 31.
  if (key->size() != kPSKBytes) {
    return base::Fail(StrCat("invite: psk: must decode to 32 bytes, got ", key->size()));
  }
  if (anchor.Name.empty()) return base::Fail("invite: anchor name is required");
  if (anchor.PubKey.empty()) return base::Fail("invite: anchor pubkey is required");
  if (base::Result<identity::PublicKey> pub = identity::ParsePublicKey(anchor.PubKey); !pub) {
    return base::FailWrap("invite: anchor pubkey", pub.error());
  }
  if (anchor.Endpoints.empty()) return base::Fail("invite: anchor endpoint is required");
  for (const std::string& ep : anchor.Endpoints) {
    if (base::Result<base::AddrPort> ap = base::AddrPort::Parse(ep); !ap) {
      return base::FailWrap(StrCat("invite: anchor endpoint ", base::Quote(ep)), ap.error());
    }
  }
  return {};
}

base::Result<std::string> Marshal(std::string_view network, std::string_view psk,
                                  const config::Peer& anchor) {
  if (base::Status s = validate(psk, anchor); !s) return std::unexpected(s.error());
  config::TOMLWriter w;
  // Top-level keys have to be written before the [anchor] header, since TOML puts the keys that
  // follow a header into that table.
  if (!network.empty()) w.String("network", network);
  w.String("psk", psk);
  w.Table("anchor");
  config::WritePeer(w, anchor, "anchor");
  return w.Finish();
}

base::Result<Invitation> Parse(std::string_view text) {
  base::Result<Invitation> inv = decode(text);
  if (!inv) return base::FailWrap("invite: not a valid invitation", inv.error());
  if (base::Status s = validate(inv->PSK, inv->Anchor); !s) return std::unexpected(s.error());
  return inv;
}

}  // namespace veln::invite
