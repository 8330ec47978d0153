/*
 * Turns status records into JSON values and text and reads them back, and words two one-line
 * readings of a NatReport. Encoding goes from a record through ToJson to Dump. Decoding goes
 * through Parse to a FromJson function, which looks members up by key with the small read helpers
 * and fills a fresh record. The helpers return plain messages; the exported decoders add the layer
 * prefix once through fail, and the first error ends the decode with no partial record. No state
 * is shared between calls, and a new field needs both its ToJson line and its reader line.
 */
#include "status/status.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/netaddr.h"
#include "status/json.h"

namespace veln::status {
namespace {

using nlohmann::ordered_json;

// Reads the member key of object j into out; absent or null leaves out at zero.
base::Status readU64(const ordered_json& j, const char* key, uint64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // The parser stores a non-negative integer as unsigned, so this is the usual case for received
  // text.
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return {};
  }
  // A value built in code from a signed int is stored as signed even when it is not negative, so
  // it is accepted here. -1 falls through to the error, and so does 1.0, which is a float. An
  // integer too large for 64 bits is parsed as a float too and is refused rather than wrapped.
  if (it->is_number_integer() && it->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(it->get<int64_t>());
    return {};
  }
  return base::Fail(base::StrCat("\"", key, "\" must be an unsigned integer"));
}

// Reads a signed nanosecond count. Unlike readU64 it accepts negative values: -5 becomes a
// duration of -5 ns. Absent or null leaves out as the caller initialised it.
base::Status readDuration(const ordered_json& j, const char* key, std::chrono::nanoseconds& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // is_number_integer is also true for unsigned values, so these are excluded here and get their
  // range check below. Without that, 2^63 would be converted to int64_t and come out negative.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = std::chrono::nanoseconds(it->get<int64_t>());
    return {};
  }
  // The largest count accepted is 2^63 - 1, the most int64_t holds; 2^63 itself goes to the error.
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = std::chrono::nanoseconds(static_cast<int64_t>(it->get<uint64_t>()));
    return {};
  }
  return base::Fail(base::StrCat("\"", key, "\" must be an integer count of nanoseconds"));
}

// An absent or null member leaves out untouched, so the caller's default stands. An empty string
// in the JSON gives the same result as a missing member.
base::Status readString(const ordered_json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return base::Fail(base::StrCat("\"", key, "\" must be a string"));
  out = it->get<std::string>();
  return {};
}

// Reads an array of strings; absent or null leaves out empty.
base::Status readStrings(const ordered_json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(base::StrCat("\"", key, "\" must be an array"));
  for (const ordered_json& e : *it) {
    if (!e.is_string()) return base::Fail(base::StrCat("\"", key, "\" must hold strings"));
    // Elements are appended and out is not cleared first, so callers pass an empty vector. If a
    // later element is not a string, the earlier ones stay in out; the callers here drop the whole
    // record on error.
    out.push_back(e.get<std::string>());
  }
  return {};
}

// Turns a member-level error into the layer's error.
std::unexpected<base::Error> fail(base::Error e) { return base::FailWrap("status", std::move(e)); }

// Errors leave here without the layer prefix, because StatusFromJson adds it. A null node gives a
// record of defaults.
base::Result<NodeStatus> nodeFromJson(const ordered_json& j) {
  NodeStatus n;
  if (j.is_null()) return n;
  if (!j.is_object()) return base::Fail("\"node\" must be an object");
  base::Status st;
  // Each step assigns its result to st and tests it, and || stops at the first failure, so st
  // holds the error of the first bad member in this order. A reader added to the chain must keep
  // the same assign-and-negate form, or its error is lost.
  if (!(st = readString(j, "mapped_endpoint", n.mapped_endpoint)) ||
      !(st = readU64(j, "mac1_drops", n.mac1_drops)) ||
      !(st = readU64(j, "replay_drops", n.replay_drops)) ||
      !(st = readU64(j, "sig_drops", n.sig_drops)) ||
      !(st = readU64(j, "relay_drops", n.relay_drops)) ||
      !(st = readU64(j, "relay_throttle_drops", n.relay_throttle_drops)) ||
      !(st = readU64(j, "stale_index_drops", n.stale_index_drops)) ||
      !(st = readU64(j, "handshake_rate_drops", n.handshake_rate_drops))) {
    return std::unexpected(st.error());
  }
  return n;
}

// Looks up only the keys it knows, which lets PeerDetailFromJson pass in its larger object, where
// the peer's members sit beside "endpoints" and "path_history". A null element of a peer list
// becomes a default PeerStatus and still counts as an entry.
base::Result<PeerStatus> peerFromJson(const ordered_json& j) {
  PeerStatus p;
  if (j.is_null()) return p;
  if (!j.is_object()) return base::Fail("each peer must be an object");
  base::Status st;
  if (!(st = readString(j, "name", p.name)) || !(st = readString(j, "overlay", p.overlay)) ||
      !(st = readString(j, "pubkey", p.pubkey)) || !(st = readString(j, "state", p.state)) ||
      !(st = readDuration(j, "session_age", p.session_age)) ||
      !(st = readString(j, "endpoint", p.endpoint)) ||
      !(st = readDuration(j, "last_recv_age", p.last_recv_age)) ||
      !(st = readString(j, "path", p.path)) || !(st = readU64(j, "tx_pkts", p.tx_pkts)) ||
      !(st = readU64(j, "tx_bytes", p.tx_bytes)) || !(st = readU64(j, "rx_pkts", p.rx_pkts)) ||
      !(st = readU64(j, "rx_bytes", p.rx_bytes)) || !(st = readU64(j, "tx_drops", p.tx_drops)) ||
      !(st = readU64(j, "rx_drops", p.rx_drops)) || !(st = readU64(j, "acl_drops", p.acl_drops)) ||
      !(st = readU64(j, "tx_clamped", p.tx_clamped)) ||
      !(st = readString(j, "health", p.health)) ||
      !(st = readDuration(j, "last_handshake_age", p.last_handshake_age)) ||
      !(st = readStrings(j, "candidates", p.candidates)) ||
      !(st = readDuration(j, "rtt", p.rtt))) {
    return std::unexpected(st.error());
  }
  return p;
}

// Follows the pattern of peerFromJson: null gives a default record, and CandidatesFromJson adds
// the prefix to an error.
base::Result<CandidateStatus> candidateFromJson(const ordered_json& j) {
  CandidateStatus c;
  if (j.is_null()) return c;
  if (!j.is_object()) return base::Fail("each candidate must be an object");
  base::Status st;
  if (!(st = readString(j, "name", c.name)) || !(st = readString(j, "pubkey", c.pubkey)) ||
      !(st = readString(j, "overlay", c.overlay))) {
    return std::unexpected(st.error());
  }
  if (!(st = readStrings(j, "introducers", c.introducers))) return std::unexpected(st.error());
  return c;
}

// Reads an array of objects with one reader per element; absent or null leaves out empty.
template <typename T, typename F>
base::Status readObjects(const ordered_json& j, const char* key, std::vector<T>& out, F each) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_array()) return base::Fail(base::StrCat("\"", key, "\" must be an array"));
  for (const ordered_json& e : *it) {
    // Checked before each is called, so the element readers need no type check of their own. A
    // null element is refused here, whereas a null in the "peers" array is read as a default
    // entry.
    if (!e.is_object()) return base::Fail(base::StrCat("\"", key, "\" must hold objects"));
    // A new T for each element keeps a member missing in one element from inheriting the value of
    // the element before it.
    T v;
    if (auto st = each(e, v); !st) return st;
    out.push_back(std::move(v));
  }
  return {};
}

// Fills an out-parameter instead of returning a Result, as do the two readers after it, because
// readObjects calls them in the form each(element, value).
base::Status candidateEndpointFromJson(const ordered_json& j, CandidateEndpoint& c) {
  base::Status st;
  if (!(st = readString(j, "endpoint", c.endpoint)) || !(st = readString(j, "source", c.source)) ||
      !(st = readDuration(j, "age", c.age))) {
    return st;
  }
  return {};
}

base::Status pathChangeFromJson(const ordered_json& j, PathChange& c) {
  base::Status st;
  if (!(st = readDuration(j, "age", c.age)) || !(st = readString(j, "from", c.from)) ||
      !(st = readString(j, "to", c.to)) || !(st = readString(j, "endpoint", c.endpoint)) ||
      !(st = readString(j, "reason", c.reason))) {
    return st;
  }
  return {};
}

base::Status observedFromJson(const ordered_json& j, ObservedStatus& o) {
  base::Status st;
  if (!(st = readString(j, "endpoint", o.endpoint)) || !(st = readString(j, "scope", o.scope)) ||
      !(st = readDuration(j, "age", o.age))) {
    return st;
  }
  return {};
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// text. Decoding looks keys up by name and does not depend on it.
ordered_json ToJson(const NodeStatus& n) {
  ordered_json j = ordered_json::object();
  if (!n.mapped_endpoint.empty()) j["mapped_endpoint"] = n.mapped_endpoint;
  j["mac1_drops"] = n.mac1_drops;
  j["replay_drops"] = n.replay_drops;
  j["sig_drops"] = n.sig_drops;
  j["relay_drops"] = n.relay_drops;
  j["relay_throttle_drops"] = n.relay_throttle_drops;
  j["stale_index_drops"] = n.stale_index_drops;
  j["handshake_rate_drops"] = n.handshake_rate_drops;
  return j;
}

ordered_json ToJson(const PeerStatus& p) {
  ordered_json j = ordered_json::object();
  j["name"] = p.name;
  j["overlay"] = p.overlay;
  j["pubkey"] = p.pubkey;
  j["state"] = p.state;
  // The standard fixes only a minimum width for the tick type of nanoseconds, so the cast settles
  // on the type that readDuration converts back to.
  j["session_age"] = static_cast<int64_t>(p.session_age.count());
  j["endpoint"] = p.endpoint;
  j["last_recv_age"] = static_cast<int64_t>(p.last_recv_age.count());
  if (!p.path.empty()) j["path"] = p.path;
  j["tx_pkts"] = p.tx_pkts;
  j["tx_bytes"] = p.tx_bytes;
  j["rx_pkts"] = p.rx_pkts;
  j["rx_bytes"] = p.rx_bytes;
  j["tx_drops"] = p.tx_drops;
  j["rx_drops"] = p.rx_drops;
  j["acl_drops"] = p.acl_drops;
  j["tx_clamped"] = p.tx_clamped;
  if (!p.health.empty()) j["health"] = p.health;
  j["last_handshake_age"] = static_cast<int64_t>(p.last_handshake_age.count());
  // Starts as an explicit array because a default-constructed JSON value is null: with no
  // candidates the member would otherwise be written as null instead of [].
  ordered_json cands = ordered_json::array();
  for (const std::string& c : p.candidates) cands.push_back(c);
  j["candidates"] = std::move(cands);
  j["rtt"] = static_cast<int64_t>(p.rtt.count());
  return j;
}

ordered_json ToJson(const Status& s) {
  ordered_json j = ordered_json::object();
  j["node"] = ToJson(s.node);
  ordered_json peers = ordered_json::array();
  for (const PeerStatus& p : s.peers) peers.push_back(ToJson(p));
  j["peers"] = std::move(peers);
  return j;
}

ordered_json ToJson(const CandidateStatus& c) {
  ordered_json j = ordered_json::object();
  j["name"] = c.name;
  j["pubkey"] = c.pubkey;
  j["overlay"] = c.overlay;
  ordered_json intro = ordered_json::array();
  for (const std::string& i : c.introducers) intro.push_back(i);
  j["introducers"] = std::move(intro);
  return j;
}

ordered_json ToJson(const std::vector<CandidateStatus>& list) {
  // Must be made an array up front; with an empty list the loop adds nothing and a default value
  // would be dumped as null.
  ordered_json j = ordered_json::array();
  for (const CandidateStatus& c : list) j.push_back(ToJson(c));
  return j;
}

ordered_json ToJson(const PeerDetail& d) {
  // The detail is the flat PeerStatus object with two more members, not a nested "peer" object. A
  // key added to PeerStatus must therefore differ from "endpoints" and "path_history", or the
  // assignments below would overwrite it.
  ordered_json j = ToJson(d.peer);
  ordered_json eps = ordered_json::array();
  for (const CandidateEndpoint& c : d.endpoints) {
    // The library turns a braced list into an object when each item is a pair that starts with a
    // string, so these lists become objects rather than arrays of arrays.
    eps.push_back(ordered_json{{"endpoint", c.endpoint},
                               {"source", c.source},
                               {"age", static_cast<int64_t>(c.age.count())}});
  }
  j["endpoints"] = std::move(eps);
  ordered_json hist = ordered_json::array();
  for (const PathChange& c : d.path_history) {
    hist.push_back(ordered_json{{"age", static_cast<int64_t>(c.age.count())},
                                {"from", c.from},
                                {"to", c.to},
                                {"endpoint", c.endpoint},
                                {"reason", c.reason}});
  }
  j["path_history"] = std::move(hist);
  return j;
}

ordered_json ToJson(const NatReport& r) {
  ordered_json j = ordered_json::object();
  j["listen_port"] = r.listen_port;
  ordered_json obs = ordered_json::array();
  for (const ObservedStatus& o : r.observed) {
    obs.push_back(ordered_json{{"endpoint", o.endpoint},
                               {"scope", o.scope},
                               {"age", static_cast<int64_t>(o.age.count())}});
  }
  j["observed"] = std::move(obs);
  ordered_json local = ordered_json::array();
  for (const std::string& l : r.local) local.push_back(l);
  j["local"] = std::move(local);
  if (!r.mapped_endpoint.empty()) j["mapped_endpoint"] = r.mapped_endpoint;
  return j;
}

base::Result<PeerDetail> PeerDetailFromJson(const ordered_json& j) {
  PeerDetail d;
  if (j.is_null()) return d;
  // Also does the type check for the whole reply: anything but an object fails here, so the
  // readObjects calls below look up their keys in an object.
  auto peer = peerFromJson(j);
  if (!peer) return fail(std::move(peer.error()));
  d.peer = std::move(*peer);
  base::Status st;
  if (!(st = readObjects(j, "endpoints", d.endpoints, candidateEndpointFromJson)) ||
      !(st = readObjects(j, "path_history", d.path_history, pathChangeFromJson))) {
    return fail(std::move(st.error()));
  }
  return d;
}

base::Result<NatReport> NatReportFromJson(const ordered_json& j) {
  NatReport r;
  if (j.is_null()) return r;
  if (!j.is_object()) return fail(base::Error("reply must be an object"));
  // Read at full width first, so that the range can be checked before narrowing to uint16_t.
  uint64_t port = 0;
  base::Status st;
  if (!(st = readU64(j, "listen_port", port)) ||
      !(st = readObjects(j, "observed", r.observed, observedFromJson)) ||
      !(st = readStrings(j, "local", r.local)) ||
      !(st = readString(j, "mapped_endpoint", r.mapped_endpoint))) {
    return fail(std::move(st.error()));
  }
  // Without this check the cast would wrap silently: 70000 would become port 4464.
  if (port > 65535) return fail(base::Error("\"listen_port\" must be a port number"));
  r.listen_port = static_cast<uint16_t>(port);
  return r;
}

// The order of the tests decides the answer: a local match wins over anything the ports say, and
// differing ports win over the comparison with listen_port.
std::string NatVerdict(const NatReport& r) {
  if (r.observed.empty()) return "no endpoint reported by peers yet";
  for (const ObservedStatus& o : r.observed) {
    // Compares endpoint text exactly, whatever the scope, and a single match among the reports is
    // enough.
    if (std::find(r.local.begin(), r.local.end(), o.endpoint) != r.local.end()) {
      return "no NAT seen";
    }
  }
  // Holds the distinct ports of the public endpoints. Two reports with different addresses but the
  // same port add one entry, and an endpoint that does not parse adds none.
  std::vector<uint16_t> ports;
  for (const ObservedStatus& o : r.observed) {
    if (o.scope != "public") continue;
    auto ep = base::AddrPort::Parse(o.endpoint);
    if (!ep) continue;
    if (std::find(ports.begin(), ports.end(), ep->port()) == ports.end()) {
      ports.push_back(ep->port());
    }
  }
  if (ports.empty()) return "only private endpoints reported";
  // With listen_port 7000, observed ports 7000 and 41000 end here although one of them matches.
  // 7000 reported twice leaves one entry and reads as kept; 41000 alone reads as changed.
  if (ports.size() > 1) return "the NAT changes the port per destination";
  if (ports[0] == r.listen_port) return "the NAT keeps the port";
  return "the NAT changes the port";
}

std::string NatMappingLine(const NatReport& r) {
  return "port mapping: " + (r.mapped_endpoint.empty() ? std::string("none") : r.mapped_endpoint);
}

// Serialises compactly, then escapes markup characters in a second pass. The "null" returned on
// failure is itself valid JSON, which the FromJson functions read as an empty record or list.
std::string Dump(const ordered_json& j) {
  std::string raw;
  try {
    raw = j.dump(/*indent=*/-1, /*indent_char=*/' ', /*ensure_ascii=*/false,
                 ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    // With the replacing error handler dump has nothing left to throw for; an allocation
    // failure is the only way here.
    return "null";
  }
  // Outside strings a JSON text holds only punctuation, digits, letters of literals and white
  // space, so every <, > and & in the dump sits inside a string and can be escaped in place.
  std::string out;
  // A lower bound only, since each escaped character grows from one byte to six: a string holding
  // a<b goes from 3 bytes to 8 between its quotes.
  out.reserve(raw.size());
  // Working byte by byte cannot split a character, because the bytes of a multi-byte UTF-8
  // sequence are all 0x80 or above and match none of the three cases. A JSON parser turns the
  // escapes back into the same characters.
  for (char c : raw) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Converts the parser's exception into an error value. The message carries no "status: " prefix
// yet; the Decode functions add it.
base::Result<ordered_json> Parse(std::string_view text) {
  try {
    return ordered_json::parse(text.begin(), text.end());
  } catch (const ordered_json::exception& e) {
    return base::Fail(base::StrCat("invalid JSON: ", e.what()));
  }
}

base::Result<Status> StatusFromJson(const ordered_json& j) {
  Status s;
  if (j.is_null()) return s;
  if (!j.is_object()) return fail(base::Error("reply must be an object"));
  // A null "node" needs no test here because nodeFromJson accepts it; "peers" is iterated directly
  // and so has its own null test.
  if (auto it = j.find("node"); it != j.end()) {
    auto node = nodeFromJson(*it);
    if (!node) return fail(std::move(node.error()));
    s.node = std::move(*node);
  }
  if (auto it = j.find("peers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(base::Error("\"peers\" must be an array"));
    for (const ordered_json& e : *it) {
      auto peer = peerFromJson(e);
      // One malformed peer fails the whole reply, and the peers read before it are discarded.
      if (!peer) return fail(std::move(peer.error()));
      s.peers.push_back(std::move(*peer));
    }
  }
  return s;
}

// The top level is the array itself, not an object with a list member. Null gives an empty list,
// and element order is kept.
base::Result<std::vector<CandidateStatus>> CandidatesFromJson(const ordered_json& j) {
  std::vector<CandidateStatus> list;
  if (j.is_null()) return list;
  if (!j.is_array()) return fail(base::Error("candidate list must be an array"));
  for (const ordered_json& e : j) {
    auto c = candidateFromJson(e);
    if (!c) return fail(std::move(c.error()));
    list.push_back(std::move(*c));
  }
  return list;
}

// DecodeStatus gives back an equal Status from this text, except where a string held invalid UTF-8
// that Dump replaced.
std::string EncodeStatus(const Status& s) { return Dump(ToJson(s)); }

std::string EncodePeerDetail(const PeerDetail& d) { return Dump(ToJson(d)); }

std::string EncodeNatReport(const NatReport& r) { return Dump(ToJson(r)); }

base::Result<PeerDetail> DecodePeerDetail(std::string_view json) {
  auto j = Parse(json);
  // Only the parse error is wrapped here. PeerDetailFromJson prefixes its own errors, and wrapping
  // its result again would double the "status: ". The other Decode functions follow the same rule.
  if (!j) return fail(std::move(j.error()));
  return PeerDetailFromJson(*j);
}

base::Result<NatReport> DecodeNatReport(std::string_view json) {
  auto j = Parse(json);
  if (!j) return fail(std::move(j.error()));
  return NatReportFromJson(*j);
}

std::string EncodeCandidates(const std::vector<CandidateStatus>& list) {
  return Dump(ToJson(list));
}

// Empty input is a parse error, while the text null decodes to a default Status.
base::Result<Status> DecodeStatus(std::string_view json) {
  auto j = Parse(json);
  if (!j) return fail(std::move(j.error()));
  return StatusFromJson(*j);
}

base::Result<std::vector<CandidateStatus>> DecodeCandidates(std::string_view json) {
  auto j = Parse(json);
  if (!j) return fail(std::move(j.error()));
  return CandidatesFromJson(*j);
}

}  // namespace veln::status
