// Validation of a configuration record, and the small parsers it uses.
#include <limits>
#include <set>
#include <unordered_map>

#include "base/netaddr.h"
#include "config/config.h"
#include "config/utf8.h"

namespace veln::config {
namespace {

using base::Quote;
using base::StrCat;

// Empty is tested first, since front() and back() are undefined on an empty view. There is no
// length limit, so a 300-letter name passes.
bool validServiceName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Stops at the first bad entry and puts label in the message: "own" for the node's services, "peer
// bob" for a peer's. Entries are not compared with each other, so two may have the same name.
base::Status validateServices(const std::vector<Service>& list, std::string_view label) {
  for (const Service& s : list) {
    if (!validServiceName(s.Name)) {
      return base::Fail(StrCat("config: ", label, " service name ", Quote(s.Name),
                               " must be a DNS label (lowercase a-z, 0-9, -)"));
    }
    if (s.Proto != "tcp" && s.Proto != "udp") {
      return base::Fail(StrCat("config: ", label, " service ", Quote(s.Name), " proto ",
                               Quote(s.Proto), " must be tcp or udp"));
    }
    if (s.Port < 1 || s.Port > 65535) {
      return base::Fail(
          StrCat("config: ", label, " service ", Quote(s.Name), " port ", s.Port, " out of range"));
    }
  }
  return {};
}

base::Status validateUDPEndpoint(std::string_view text, std::string_view label) {
  base::Result<base::AddrPort> ap = base::AddrPort::Parse(text);
  if (!ap) {
    return base::Fail(StrCat("config: ", label, " ", Quote(text),
                             ": must be a literal address with a port, IPv4 as 1.2.3.4:7000 or "
                             "IPv6 as [2001:db8::1]:7000 (hostnames are not supported for UDP "
                             "endpoints)"));
  }
  if (ap->port() == 0) {
    return base::Fail(
        StrCat("config: ", label, " ", Quote(text), ": port 0 is not a valid endpoint"));
  }
  if (ap->addr().IsUnspecified()) {
    return base::Fail(
        StrCat("config: ", label, " ", Quote(text), ": the unspecified address is not reachable"));
  }
  if (!ap->addr().zone().empty()) {
    return base::Fail(StrCat("config: ", label, " ", Quote(text), ": zone ",
                             Quote(ap->addr().zone()),
                             " is local to this host and cannot be advertised to a peer"));
  }
  return {};
}

// A port number as written in host:port: decimal digits only, 1..65535.
bool validPortNumber(std::string_view port) {
  if (port.empty()) return false;
  int64_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    // Testing inside the loop stops v before it can overflow: it is at most 65535 before each
    // step, so at most 655359 after it, however long the input. Leading zeros do not count: 00080
    // gives 80.
    if (v > 65535) return false;
  }
  return v >= 1;
}

base::Status validateHostPort(std::string_view text, std::string_view label) {
  std::string host, port;
  if (base::Status s = SplitHostPort(text, host, port); !s) {
    return base::FailWrap(StrCat("config: ", label, " ", Quote(text)), s.error());
  }
  // SplitHostPort takes whatever follows the last colon as the port, even nothing, so "host:" and
  // ":https" get this far and are refused here. An empty host, as in ":8443", is accepted.
  if (!validPortNumber(port)) {
    return base::Fail(StrCat("config: ", label, " ", Quote(text), ": port out of range"));
  }
  return {};
}

// Unicode white space as Go's unicode.IsSpace sees it, at the start of s; returns its length in
// bytes or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  size_t w = 0;
  char32_t r = DecodeRune(s, i, w);
  bool space = r == 0x85 || r == 0xa0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200a) ||
               r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
  return space ? w : 0;
}

// Returns a view into the caller's text, so that text must outlive the result. The end is found by
// walking forward, because a white space character may take several bytes: in "5KB" followed by
// U+3000, end stops at 3 and the three bytes after it are dropped.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = spaceAt(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  size_t end = 0;  // just past the last character that is not white space
  for (size_t i = 0; i < s.size();) {
    if (size_t n = spaceAt(s, i); n != 0) {
      i += n;
      continue;
    }
    size_t w = 1;
    DecodeRune(s, i, w);
    i += w;
    end = i;
  }
  return s.substr(0, end);
}

bool endsWithUnit(std::string_view s, std::string_view unit) {
  if (s.size() < unit.size()) return false;
  std::string_view tail = s.substr(s.size() - unit.size());
  for (size_t i = 0; i < unit.size(); ++i) {
    char c = tail[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != unit[i]) return false;
  }
  return true;
}

// strconv.ParseInt(s, 10, 64): optional sign, then one or more decimal digits, in range.
bool parseInt64(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // A negative number may have a magnitude of 2^63, one more than the largest positive value.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d <= limit without computing it, as the product could wrap. For
    // 9223372036854775808 the last digit is 8, (limit - 8) / 10 is 922337203685477579 and v is
    // 922337203685477580, so it is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negates while still unsigned, since a magnitude of 2^63 does not fit in int64_t as a positive
  // number.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

// Beyond ASCII, any well-formed character that is not white space is accepted, so "été" passes.
// The length is counted in bytes, so such letters use up the limit faster.
base::Status CheckNodeName(std::string_view name) {
  if (name.empty()) return base::Fail("config: name required");
  auto refuse = [&](std::string_view why) {
    return base::Fail(StrCat("config: name ", Quote(name), " ", why,
                             "; a node name is one DNS label (<name>.veln): letters, digits, - "
                             "and _, not beginning or ending with -"));
  };
  if (name.size() > kMaxNodeName) return refuse(StrCat("is longer than ", kMaxNodeName, " bytes"));
  if (name.front() == '-' || name.back() == '-') return refuse("begins or ends with -");
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return refuse(StrCat("holds ", Quote(name.substr(i, 1))));
      ++i;
      continue;
    }
    size_t w = 1;
    const char32_t r = DecodeRune(name, i, w);
    // A U+FFFD properly written in the name takes three bytes, so width 1 tells a malformed byte
    // from that character.
    if (r == 0xfffd && w == 1) return refuse("is not valid UTF-8");
    if (spaceAt(name, i) != 0) return refuse("holds white space");
    i += w;
  }
  return {};
}

// Trims, strips one unit, trims again, parses and multiplies, with units in powers of 1024: " 10
// kB " becomes "10 ", then "10", then 10240. Empty text means 0.
base::Result<int64_t> ParseByteRate(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s.empty() || s == "0") return 0;
  int64_t mult = 1;
  // The two-letter units come before plain B because they end in B too; otherwise "10KB" would
  // lose one letter and fail as "10K".
  if (endsWithUnit(s, "GB")) {
    mult = int64_t{1} << 30;
    s.remove_suffix(2);
  } else if (endsWithUnit(s, "MB")) {
    mult = int64_t{1} << 20;
    s.remove_suffix(2);
  } else if (endsWithUnit(s, "KB")) {
    mult = 1024;
    s.remove_suffix(2);
  } else if (endsWithUnit(s, "B")) {
    s.remove_suffix(1);
  }
  s = trimSpace(s);
  int64_t n = 0;
  if (!parseInt64(s, n) || n < 0) return base::Fail(StrCat("invalid byte rate ", Quote(s)));
  // Dividing the maximum avoids the very overflow being tested for. With GB the quotient is
  // 8589934591, so 8589934591GB passes and 8589934592GB is refused.
  if (n > std::numeric_limits<int64_t>::max() / mult) {
    return base::Fail(StrCat("byte rate ", Quote(s), " overflows"));
  }
  return n * mult;
}

// Writes host and port only on success, with the brackets around an IPv6 host removed. The content
// of the port is not looked at; validateHostPort does that.
base::Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto addrErr = [&](std::string_view why) {
    return base::Fail(hostport.empty() ? std::string(why)
                                       : StrCat("address ", hostport, ": ", why));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrErr(kMissingPort);
  // Where the searches for stray brackets start. They move past the leading bracket pair when
  // there is one, so that the pair itself is not reported.
  size_t j = 0, k = 0;
  std::string_view h;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hostport.size()) return addrErr(kMissingPort);
    // The closing bracket must stand right before the last colon. "[::1]:443:1" has an earlier
    // colon there, hence too many colons; "[::1]x:443" has other text there, hence missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrErr(kTooManyColons);
      return addrErr(kMissingPort);
    }
    h = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    if (h.find(':') != std::string_view::npos) return addrErr(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return addrErr("unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return addrErr("unexpected ']' in address");
  }
  host = std::string(h);
  port = std::string(hostport.substr(i + 1));
  return {};
}

// Returns the first error found, so the order of checks decides which message a user sees: node
// settings first, then peers in list order. Identity() and PSK() are called only for their errors;
// the keys they return are dropped.
base::Status Config::Validate() const {
  if (base::Status s = CheckNodeName(Name); !s) return s;
  if (base::Result<IdentityKeys> id = Identity(); !id) {
    return base::FailWrap("config: private_key", id.error());
  }
  if (base::Result<std::array<uint8_t, 32>> psk = PSK(); !psk) {
    return base::FailWrap("config: network_psk", psk.error());
  }
  if (ListenPort < 1 || ListenPort > 65535) {
    return base::Fail(StrCat("config: listen_port ", ListenPort, " out of range"));
  }
  if (!TLSListen.empty()) {
    if (base::Status s = validateHostPort(TLSListen, "tls_listen"); !s) return s;
  }
  if (base::Status s = validateServices(Services, "own"); !s) return s;
  if (base::Result<int64_t> r = ParseByteRate(RelayRate); !r) {
    return base::FailWrap("config: relay_rate", r.error());
  }
  if (base::Result<int64_t> r = ParseByteRate(RelayRatePerPeer); !r) {
    return base::FailWrap("config: relay_rate_per_peer", r.error());
  }

  // Starts with the node's own name, so a peer cannot take it either.
  std::set<std::string> taken = {LowerName(Name)};
  // Holds peer keys only; the node's own key is left out, so a peer may carry it. The name is kept
  // so that a clash can report both peers.
  std::unordered_map<identity::PublicKey, std::string> by_key;
  for (const Peer& p : Peers) {
    if (p.Name.empty()) {
      return base::Fail(
          StrCat("config: peer names must be unique and non-empty (", Quote(p.Name), ")"));
    }
    base::Result<identity::PublicKey> key = identity::ParsePublicKey(p.PubKey);
    if (!key) return base::FailWrap(StrCat("config: peer ", Quote(p.Name), " pubkey"), key.error());
    // Compares parsed keys, not their text, so the same key with a line break inside its base64 is
    // still found.
    if (auto it = by_key.find(*key); it != by_key.end()) {
      return base::Fail(StrCat("config: peers ", Quote(it->second), " and ", Quote(p.Name),
                               " have the same public key; the daemon indexes peers by key, so "
                               "one would silently replace the other"));
    }
    by_key.emplace(*key, p.Name);
    if (!taken.insert(LowerName(p.Name)).second) {
      return base::Fail(StrCat("config: node name ", Quote(p.Name),
                               " collides with another node name (names are compared "
                               "case-insensitively because DNS resolves them that way)"));
    }
    std::string label = StrCat("peer ", p.Name);
    for (const std::string& ep : p.Endpoints) {
      if (base::Status s = validateUDPEndpoint(ep, StrCat(label, " endpoint")); !s) return s;
    }
    if (!p.TLSEndpoint.empty()) {
      if (base::Status s = validateHostPort(p.TLSEndpoint, StrCat(label, " tls_endpoint")); !s) {
        return s;
      }
    }
    if (base::Status s = validateServices(p.Services, label); !s) return s;
  }
  return {};
}

}  // namespace veln::config
