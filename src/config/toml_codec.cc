/*
 * Translates between TOML text and Config in both directions. Decode parses the text into a node
 * tree, from which the Read functions take one key each: an absent key leaves the field as it was,
 * and a value of the wrong type is an error with its line and dotted path. If the caller wants
 * warnings, UnknownKeys then walks the same tree again for keys that nothing reads. Encode drives
 * a TOMLWriter, which appends to a single string and remembers the first key whose text cannot be
 * written, so such an error surfaces only in Finish.
 */
#include "config/toml_codec.h"

#include <algorithm>
#include <exception>
#include <new>
#include <span>
#include <utility>

#include "base/similar.h"
#include "config/utf8.h"

namespace veln::config {
namespace {

// The names used after "got" in type errors.
const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "local date";
    case toml::node_type::time:
      return "local time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

}  // namespace

base::Error TypeError(const toml::node& n, std::string_view path, std::string_view want) {
  return base::Error(base::StrCat("toml: line ", static_cast<uint64_t>(n.source().begin.line), ": ",
                                  path, ": expected ", want, ", got ", typeName(n.type())));
}

namespace {

std::string indexPath(std::string_view path, size_t i) { return base::StrCat(path, "[", i, "]"); }
// An empty path stands for the top level, where the key is used alone: "" and "relay" give
// "relay", while "peers[0]" and "name" give "peers[0].name".
std::string keyPath(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : base::StrCat(path, ".", key);
}

// What an element of an array of tables looks like, for the wrong-type error.
constexpr std::string_view kServiceForm =
    " (each service is a table: services = [{name = \"web\", proto = \"tcp\", port = 8080}], "
    "or a [[services]] section with those three keys)";
constexpr std::string_view kPeerForm =
    " (each peer is a [[peers]] section with at least name and pubkey)";

// Chosen by the bare key and not by the path, so the services of a peer get the same hint as those
// of the node. Other keys add nothing to the error.
std::string_view formOf(std::string_view key) {
  if (key == "services") return kServiceForm;
  if (key == "peers") return kPeerForm;
  return "";
}

// Calls fn(table, element path) for every element of the array of tables t[key].
template <typename Fn>
base::Status forEachTable(const toml::table& t, std::string_view key, std::string_view path,
                          Fn fn) {
  // An absent key is a success with no calls, so callers see no difference between it and an empty
  // array.
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const toml::array* arr = n->as_array();
  if (arr == nullptr) {
    return std::unexpected(
        base::Error(TypeError(*n, path, "array of tables").text() + std::string(formOf(key))));
  }
  for (size_t i = 0; i < arr->size(); ++i) {
    // A TOML array may mix types, so every element is checked: services = [1] fails at
    // services[0]. Elements before the bad one have already been passed to fn, whose results the
    // caller has to drop.
    const toml::node& el = *arr->get(i);
    std::string el_path = indexPath(path, i);
    const toml::table* tab = el.as_table();
    if (tab == nullptr) {
      return std::unexpected(
          base::Error(TypeError(el, el_path, "table").text() + std::string(formOf(key))));
    }
    if (base::Status s = fn(*tab, el_path); !s) return s;
  }
  return {};
}

// Appends s as a quoted basic string. Bytes from 0x80 up are copied as they are, which keeps UTF-8
// text readable; whether they form valid UTF-8 is checked in TOMLWriter::quoted, not here.
void appendTomlString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char ch : s) {
    // Plain char may be signed. Without the cast a byte such as 0xc3 would be negative, pass for a
    // control character and index kHex out of range.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// The parser reports errors by throwing; they are turned into error values here, so that callers
// need no try block. parse_error has to be caught before std::exception, its base, or the line and
// column would be lost.
base::Result<toml::table> ParseTOML(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return base::Fail(base::StrCat("toml: line ", static_cast<uint64_t>(e.source().begin.line),
                                   ", column ", static_cast<uint64_t>(e.source().begin.column),
                                   ": ", e.description()));
  } catch (const std::bad_alloc&) {
    return base::Fail("toml: out of memory");
  } catch (const std::exception& e) {
    return base::Fail(base::StrCat("toml: ", e.what()));
  } catch (...) {
    return base::Fail("toml: unknown error");
  }
}

// Success does not mean that the key was there: when it is absent, out keeps its value. An empty
// string and a missing key therefore look the same to a caller that starts with an empty field.
base::Status ReadString(const toml::table& t, std::string_view key, std::string_view path,
                        std::string& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const toml::value<std::string>* v = n->as_string();
  if (v == nullptr) return std::unexpected(TypeError(*n, path, "string"));
  out = v->get();
  return {};
}

// Only a TOML integer is accepted, so 7000.0 is a type error and is not converted. The range is
// not checked: 70000 is stored as a port and left for Validate to judge.
base::Status ReadInt(const toml::table& t, std::string_view key, std::string_view path,
                     int64_t& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const toml::value<int64_t>* v = n->as_integer();
  if (v == nullptr) return std::unexpected(TypeError(*n, path, "integer"));
  out = v->get();
  return {};
}

base::Status ReadBool(const toml::table& t, std::string_view key, std::string_view path,
                      bool& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const toml::value<bool>* v = n->as_boolean();
  if (v == nullptr) return std::unexpected(TypeError(*n, path, "boolean"));
  out = v->get();
  return {};
}

base::Status ReadStringArray(const toml::table& t, std::string_view key, std::string_view path,
                             std::vector<std::string>& out) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return {};
  const toml::array* arr = n->as_array();
  if (arr == nullptr) return std::unexpected(TypeError(*n, path, "array of strings"));
  // Gathered apart from out, so a bad element late in the array leaves out unchanged. An empty
  // array does replace it.
  std::vector<std::string> values;
  for (size_t i = 0; i < arr->size(); ++i) {
    const toml::node& el = *arr->get(i);
    const toml::value<std::string>* v = el.as_string();
    if (v == nullptr) return std::unexpected(TypeError(el, indexPath(path, i), "string"));
    values.push_back(v->get());
  }
  out = std::move(values);
  return {};
}

base::Status ReadServices(const toml::table& t, std::string_view key, std::string_view path,
                          std::vector<Service>& out) {
  std::vector<Service> services;
  base::Status s = forEachTable(t, key, path, [&](const toml::table& tab, const std::string& p) {
    Service svc;
    if (base::Status r = ReadString(tab, "name", keyPath(p, "name"), svc.Name); !r) return r;
    if (base::Status r = ReadString(tab, "proto", keyPath(p, "proto"), svc.Proto); !r) return r;
    if (base::Status r = ReadInt(tab, "port", keyPath(p, "port"), svc.Port); !r) return r;
    services.push_back(std::move(svc));
    // The type is spelled out because the lambda's return type is deduced and has to match the
    // other returns; a bare {} could not be deduced.
    return base::Status{};
  });
  if (!s) return s;
  // Without this test an absent key would clear out. An explicit services = [] does clear it.
  if (t.contains(key)) out = std::move(services);
  return {};
}

// Reads straight into out, so an error can leave it half filled. Decode passes a new Peer each
// time and drops it on failure.
base::Status ReadPeer(const toml::table& t, std::string_view path, Peer& out) {
  if (base::Status r = ReadString(t, "name", keyPath(path, "name"), out.Name); !r) return r;
  if (base::Status r = ReadString(t, "pubkey", keyPath(path, "pubkey"), out.PubKey); !r) return r;
  if (base::Status r = ReadStringArray(t, "endpoints", keyPath(path, "endpoints"), out.Endpoints);
      !r) {
    return r;
  }
  if (base::Status r = ReadServices(t, "services", keyPath(path, "services"), out.Services); !r) {
    return r;
  }
  return ReadString(t, "tls_endpoint", keyPath(path, "tls_endpoint"), out.TLSEndpoint);
}

namespace {

// These three lists have to match the keys that Decode, ReadPeer and ReadServices read. A key read
// there but missing here would take effect and still be reported as ignored. The suggestions for
// misspelt keys come from them too.
constexpr std::string_view kTopKeys[] = {
    "name",       "private_key",  "network_psk", "listen_port",        "relay", "services", "peers",
    "tls_listen", "port_mapping", "relay_rate",  "relay_rate_per_peer"};
constexpr std::string_view kPeerKeys[] = {"name", "pubkey", "endpoints", "services",
                                          "tls_endpoint"};
constexpr std::string_view kServiceKeys[] = {"name", "proto", "port"};

// A warning with the line it is about.
using lineWarning = std::pair<uint64_t, std::string>;

// One warning per key of t that is not in known.
void unknownKeysOf(const toml::table& t, std::span<const std::string_view> known,
                   std::string_view path, std::vector<lineWarning>& found) {
  for (const auto& [k, node] : t) {
    const std::string_view key = k.str();
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    const uint64_t line =
        k.source().begin.line != 0 ? k.source().begin.line : node.source().begin.line;
    std::string text = base::StrCat("config: unknown key ", base::Quote(keyPath(path, key)),
                                    " ignored (line ", line, ")");
    // Only the keys of the same kind of table are candidates, so "prt" in a service can suggest
    // "port" but not a top-level key.
    if (std::string_view near = base::Closest(key, known); !near.empty()) {
      text += base::StrCat("; did you mean ", base::Quote(near), "?");
    }
    found.emplace_back(line, std::move(text));
  }
}

// The elements of t[key] that are tables, with their paths.
template <typename Fn>
void forEachElement(const toml::table& t, std::string_view key, std::string_view path, Fn fn) {
  // Unlike forEachTable this passes over wrong types in silence; reporting them is the decoder's
  // part, and Decode has done so before it asks for warnings.
  const toml::array* arr = t.get_as<toml::array>(key);
  if (arr == nullptr) return;
  for (size_t i = 0; i < arr->size(); ++i) {
    // Skipped elements still count, so the index in the path is the position in the file.
    if (const toml::table* tab = arr->get(i)->as_table()) fn(*tab, indexPath(path, i));
  }
}

}  // namespace

// Looks into known tables only. An unknown section yields one warning for its own key and none for
// what it contains.
std::vector<std::string> UnknownKeys(const toml::table& t) {
  std::vector<lineWarning> found;
  unknownKeysOf(t, kTopKeys, "", found);
  forEachElement(t, "services", "services", [&](const toml::table& s, const std::string& p) {
    unknownKeysOf(s, kServiceKeys, p, found);
  });
  forEachElement(t, "peers", "peers", [&](const toml::table& peer, const std::string& p) {
    unknownKeysOf(peer, kPeerKeys, p, found);
    forEachElement(peer, "services", keyPath(p, "services"),
                   [&](const toml::table& s, const std::string& sp) {
                     unknownKeysOf(s, kServiceKeys, sp, found);
                   });
  });
  // In file order (a table's keys come in no particular order).
  std::stable_sort(found.begin(), found.end(),
                   [](const lineWarning& a, const lineWarning& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [line, text] : found) out.push_back(std::move(text));
  return out;
}

// Checks syntax and types but not the rules of a valid configuration; a caller who needs those has
// to call Validate on the result, as Load does.
base::Result<Config> Decode(std::string_view text, std::vector<std::string>* warnings) {
  base::Result<toml::table> doc = ParseTOML(text);
  if (!doc) return std::unexpected(doc.error());
  const toml::table& t = *doc;
  Config c;
  base::Status steps[] = {
      ReadString(t, "name", "name", c.Name),
      ReadString(t, "private_key", "private_key", c.PrivateKey),
      ReadString(t, "network_psk", "network_psk", c.NetworkPSK),
      ReadInt(t, "listen_port", "listen_port", c.ListenPort),
      ReadBool(t, "relay", "relay", c.Relay),
      ReadServices(t, "services", "services", c.Services),
      forEachTable(t, "peers", "peers",
                   [&](const toml::table& tab, const std::string& p) {
                     Peer peer;
                     if (base::Status r = ReadPeer(tab, p, peer); !r) return r;
                     c.Peers.push_back(std::move(peer));
                     return base::Status{};
                   }),
      ReadString(t, "tls_listen", "tls_listen", c.TLSListen),
      ReadBool(t, "port_mapping", "port_mapping", c.PortMapping),
      ReadString(t, "relay_rate", "relay_rate", c.RelayRate),
      ReadString(t, "relay_rate_per_peer", "relay_rate_per_peer", c.RelayRatePerPeer),
  };
  for (base::Status& s : steps) {
    if (!s) return std::unexpected(std::move(s.error()));
  }
  // Reached only on success, so a failed decode leaves the caller's vector alone. The assignment
  // replaces anything it held.
  if (warnings != nullptr) *warnings = UnknownKeys(t);
  return c;
}

// Starts a line with two spaces per level: none at the top, two under [[peers]], four under
// [[peers.services]].
void TOMLWriter::key(std::string_view key) {
  after_comment_ = false;
  out_.append(static_cast<size_t>(level_) * 2, ' ');
  out_ += key;
  out_ += " = ";
}

void TOMLWriter::quoted(std::string_view key, std::string_view s) {
  // Only the first offending key is kept. Writing goes on regardless, since Finish withholds the
  // text as a whole.
  if (!IsValidUTF8(s) && bad_key_.empty()) bad_key_ = std::string(key);
  appendTomlString(out_, s);
}

void TOMLWriter::String(std::string_view k, std::string_view value) {
  key(k);
  quoted(k, value);
  out_.push_back('\n');
}

void TOMLWriter::Int(std::string_view k, int64_t value) {
  key(k);
  out_ += std::to_string(value);
  out_.push_back('\n');
}

void TOMLWriter::Bool(std::string_view k, bool value) {
  key(k);
  out_ += value ? "true" : "false";
  out_.push_back('\n');
}

void TOMLWriter::StringArray(std::string_view k, const std::vector<std::string>& values) {
  key(k);
  out_.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ", ";
    // An element is reported under the key of its array, so a bad endpoint is named "endpoints"
    // without an index.
    quoted(k, values[i]);
  }
  out_ += "]\n";
}

void TOMLWriter::header(std::string_view open, std::string_view name, std::string_view close) {
  // The depth follows from the dots: "peers" gives 1 and "peers.services" gives 2; the header
  // itself stands one level further out than its keys. A header never sets the level back to 0, so
  // top-level keys have to be written before the first one, as TOML itself demands.
  level_ = 1 + static_cast<int>(std::count(name.begin(), name.end(), '.'));
  // A comment just before the header belongs to it; a blank line after a blank line is noise.
  if (!out_.empty() && !after_comment_ && !out_.ends_with("\n\n")) out_.push_back('\n');
  after_comment_ = false;
  out_.append(static_cast<size_t>(level_ - 1) * 2, ' ');
  out_ += open;
  out_ += name;
  out_ += close;
  out_.push_back('\n');
}

void TOMLWriter::Comment(std::string_view text) {
  // The comparison includes the end, so that an empty text gives one "#" line and a text ending in
  // a line break gives a last empty one. For "a" the loop stops after one pass, with i at 2.
  for (size_t i = 0; i <= text.size();) {
    size_t end = text.find('\n', i);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(i, end - i);
    // An empty line becomes a bare "#", without a trailing space.
    out_ += line.empty() ? "#" : base::StrCat("# ", line);
    out_.push_back('\n');
    i = end + 1;
  }
  // Tells header() to put no blank line between this comment and the section it introduces.
  after_comment_ = true;
}

void TOMLWriter::Blank() {
  out_.push_back('\n');
  // The blank line separates the comment from what follows. A header written next adds no second
  // one, because it finds the text already ending in two line breaks.
  after_comment_ = false;
}

void TOMLWriter::Table(std::string_view name) { header("[", name, "]"); }
void TOMLWriter::ArrayTable(std::string_view name) { header("[[", name, "]]"); }

base::Result<std::string> TOMLWriter::Finish() const {
  if (!bad_key_.empty()) {
    return base::Fail(base::StrCat("config: cannot write ", bad_key_, ": text is not valid UTF-8"));
  }
  return out_;
}

// table is the full dotted name. For "peers.services" TOML attaches each entry to the latest
// [[peers]] section, so this has to run before the next peer is started.
void WriteServices(TOMLWriter& w, const std::vector<Service>& services, std::string_view table) {
  for (const Service& s : services) {
    w.ArrayTable(table);
    w.String("name", s.Name);
    w.String("proto", s.Proto);
    w.Int("port", s.Port);
  }
}

// Writes the body only; the caller has already written the section's header. The services must
// come last, because a key after a [[peers.services]] header would belong to that service and not
// to the peer.
void WritePeer(TOMLWriter& w, const Peer& peer, std::string_view section) {
  w.String("name", peer.Name);
  w.String("pubkey", peer.PubKey);
  // Empty fields are left out. They read back as the same empty values, so the record survives
  // unchanged.
  if (!peer.Endpoints.empty()) w.StringArray("endpoints", peer.Endpoints);
  if (!peer.TLSEndpoint.empty()) w.String("tls_endpoint", peer.TLSEndpoint);
  WriteServices(w, peer.Services, base::StrCat(section, ".services"));
}

namespace {

// The comments of a commented file: what each key is for, and examples of the sections.
constexpr std::string_view kFileHeader =
    "veln node configuration; docs/CONFIG.md describes every key.\n"
    "velnctl peers add and peers rm write this file anew: comments of your own do not\n"
    "survive them. It holds secrets: keep it mode 0600.";
constexpr std::string_view kServicesIntro =
    "Services: the only ports of this node that peers may reach (TCP or UDP). Without\n"
    "one, peers reach nothing here but ping and the replies to what this node sent.";
// Begins with a line break so that, put after "For example:", it yields an empty "#" line before
// the sample section.
constexpr std::string_view kServicesExample =
    "\n"
    "[[services]]\n"
    "  name = \"web\"\n"
    "  proto = \"tcp\"\n"
    "  port = 8080";
constexpr std::string_view kPeersIntro =
    "Peers: the nodes this one accepts, by key; nodes not listed get no answer.\n"
    "velnctl peers add writes them (a candidate, or -pubkey <key> <name>).";
constexpr std::string_view kPeersExample =
    "\n"
    "[[peers]]\n"
    "  name = \"beta\"\n"
    "  pubkey = \"<beta's public key, as velnctl show prints it there>\"\n"
    "  endpoints = [\"203.0.113.7:7000\"]";

}  // namespace

// The plain keys all come before the first section header, since TOML would otherwise count them
// as part of that section. Text that is not valid UTF-8 does not stop the writing and is reported
// by Finish at the end.
base::Result<std::string> Encode(const Config& c, bool comments) {
  TOMLWriter w;
  auto note = [&](std::string_view text) {
    if (comments) w.Comment(text);
  };
  if (comments) {
    w.Comment(kFileHeader);
    w.Blank();
  }
  note("This node's name; peers reach it as <name>.veln.");
  w.String("name", c.Name);
  note("The node's identity (secret): replacing it removes the node from every peer.");
  w.String("private_key", c.PrivateKey);
  note("The network's pre-shared key (secret), the same on every member.");
  w.String("network_psk", c.NetworkPSK);
  note("The UDP port velnd listens on.");
  w.Int("listen_port", c.ListenPort);
  note("Forward traffic between peers that cannot reach each other directly.");
  w.Bool("relay", c.Relay);
  // This and the following optional keys are written only when set. Left out, they read back as an
  // empty string or false, which is what the record held.
  if (!c.TLSListen.empty()) {
    note("Where this relay accepts TLS stream links from peers without UDP.");
    w.String("tls_listen", c.TLSListen);
  }
  if (c.PortMapping) {
    note("Ask the router for a port mapping (PCP or NAT-PMP).");
    w.Bool("port_mapping", true);
  }
  // The rate is written as the text it was given, so "10MB" does not turn into a number of bytes.
  if (!c.RelayRate.empty()) {
    note("The most bytes per second relayed for all peers together (B, KB, MB, GB).");
    w.String("relay_rate", c.RelayRate);
  }
  if (!c.RelayRatePerPeer.empty()) {
    note("The most bytes per second relayed for any one peer.");
    w.String("relay_rate_per_peer", c.RelayRatePerPeer);
  }
  if (comments) {
    // Sets the introduction apart from the keys above; the first [[services]] header then follows
    // it directly.
    w.Blank();
    w.Comment(kServicesIntro);
    // The sample is shown only while there is no real entry to serve as a pattern. It is all
    // comment, so it adds no service when the file is read back.
    if (c.Services.empty()) w.Comment(base::StrCat("For example:\n", kServicesExample));
  }
  WriteServices(w, c.Services, "services");
  if (comments) {
    w.Blank();
    w.Comment(kPeersIntro);
    if (c.Peers.empty()) w.Comment(base::StrCat("For example:\n", kPeersExample));
  }
  // Peers keep the order of the record, each followed by its own services.
  for (const Peer& p : c.Peers) {
    w.ArrayTable("peers");
    WritePeer(w, p, "peers");
  }
  return w.Finish();
}

}  // namespace veln::config
