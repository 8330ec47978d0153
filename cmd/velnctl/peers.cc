// velnctl peers ls, peers add and peers rm: the operator's side of introductions.
//
// A member vouches for its peers to every other peer; the daemon shows the nodes it does not
// know yet as join candidates. `peers ls` lists them, `peers add` writes one into the
// configuration (name and key only: its endpoints are learned through the network) and asks the
// daemon to reload, `peers rm` removes a configured peer the same way. The file is changed with
// the configuration's own load, validation and atomic save before the reload is asked for, so a
// failed reload leaves the change in the file for the next reload or start.
#include <cstdlib>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "cmd/velnctl/cli.h"
#include "cmd/velnctl/commands.h"
#include "config/config.h"
#include "control/client.h"
#include "control/protocol.h"
#include "identity/keys.h"
#include "status/json.h"
#include "status/status.h"

namespace veln::velnctl {
namespace {

// Works on two sides: the running daemon, reached through its control socket, and the
// configuration file. Listing only asks the daemon. Adding finds a key, either from the daemon's
// candidates or from -pubkey, and gives it to addPeerToConfig; removing goes by the configured
// name alone. Both changing commands save the file first and call Reload second, and they do not
// take the change back when the reload fails. Nothing is kept in memory between commands.
constexpr char kControlHelp[] = "velnd control socket path (VELN_CONTROL sets the default)";
constexpr char kConfigHelp[] = "config path";
constexpr char kFingerprintHelp[] =
    "pubkey or overlay address, to disambiguate candidates sharing a name";

// The separator goes only between parts: "a" and "b" with "," give "a,b", one part stands alone,
// and an empty list gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// For a failed candidate request, which comes before any change to the file. A failed reload is
// reported through fail instead, because its message must say that the file has already changed.
int cannotReach(const Streams& io, const std::string& control, const base::Error& e) {
  io.err << "error: cannot reach velnd at " << control << ": " << e.text()
         << "\nis velnd running (and is -control correct)?\n";
  io.err.flush();
  return 1;
}

// Returns the exit status 1, so that a caller can report and leave in one statement.
int fail(const Streams& io, const std::string& text) {
  io.err << "error: " << text << "\n";
  io.err.flush();
  return 1;
}

}  // namespace

// Narrows the list by name, then by fingerprint if one is given, and succeeds only if exactly one
// candidate is left. With two nodes called "bob", the name alone is refused and the key of one of
// them settles it. The result is a copy, so it does not depend on the list afterwards.
base::Result<status::CandidateStatus> selectCandidate(
    const std::vector<status::CandidateStatus>& list, std::string_view name,
    std::string_view fingerprint) {
  std::vector<const status::CandidateStatus*> named;
  for (const status::CandidateStatus& c : list) {
    if (c.name == name) named.push_back(&c);
  }
  if (named.empty()) {
    return base::Fail(base::StrCat("no candidate named ", name, " (try: velnctl peers ls)"));
  }
  // Applied even when a single candidate has the name, so a fingerprint that does not fit is an
  // error and not ignored.
  if (!fingerprint.empty()) {
    std::vector<const status::CandidateStatus*> matched;
    for (const status::CandidateStatus* c : named) {
      // Either form is accepted, but only in full; a shortened key matches nothing.
      if (c->pubkey == fingerprint || c->overlay == fingerprint) matched.push_back(c);
    }
    if (matched.empty()) {
      return base::Fail(base::StrCat("fingerprint does not match candidate ", name));
    }
    named = std::move(matched);
  }
  if (named.size() == 1) return *named[0];
  // The keys go into the message so that the operator can pass one of them to -fingerprint.
  std::vector<std::string> keys;
  for (const status::CandidateStatus* c : named) keys.push_back(c->pubkey);
  return base::Fail(base::StrCat("multiple candidates named ", name, " (", join(keys, ", "),
                                 "); disambiguate with -fingerprint <pubkey|overlay>"));
}

// Works on a loaded copy: the file stays as it was unless the duplicate checks and the validation
// pass and Save is reached. The key is compared as text, so callers should pass it in the form the
// configuration uses.
base::Status addPeerToConfig(const std::string& path, const std::string& name,
                             const std::string& key, const std::vector<std::string>& endpoints) {
  base::Result<config::Config> cfg = config::Load(path);
  if (!cfg) return std::unexpected(cfg.error());
  for (const config::Peer& p : cfg->Peers) {
    if (p.Name == name) {
      return base::Fail(base::StrCat("peer ", base::Quote(name), " is already configured"));
    }
    if (p.PubKey == key) {
      return base::Fail(base::StrCat("a peer with this pubkey is already configured (as ",
                                     base::Quote(p.Name), ")"));
    }
  }
  config::Peer added;
  added.Name = name;
  added.PubKey = key;
  added.Endpoints = endpoints;
  cfg->Peers.push_back(std::move(added));
  // Catches what the exact comparisons let through: a name that differs from another only in
  // letter case, an empty name, a key that is no key.
  if (base::Status st = cfg->Validate(); !st) return st;
  return cfg->Save(path);
}

// Matches the name exactly, so "bob" does not remove "Bob". A name that is not found is an error,
// and the file is not saved.
base::Status removePeerFromConfig(const std::string& path, const std::string& name) {
  base::Result<config::Config> cfg = config::Load(path);
  if (!cfg) return std::unexpected(cfg.error());
  for (auto it = cfg->Peers.begin(); it != cfg->Peers.end(); ++it) {
    if (it->Name != name) continue;
    // Erasing invalidates the iterator that drives the loop, so the function must return from here
    // and not go on to the next peer.
    cfg->Peers.erase(it);
    return cfg->Save(path);
  }
  return base::Fail(base::StrCat("no configured peer named ", base::Quote(name)));
}

int cmdPeersLs(std::span<const std::string> args, const Streams& io) {
  base::FlagSet set("peers ls", base::FlagErrorHandling::kContinueOnError);
  setupFlags(set, io);
  std::string control;
  bool json = false;
  // The environment only supplies the default; a -control flag parsed later replaces it.
  set.StringVar(&control, "control", control::DefaultPath(std::getenv(control::kPathEnv)), kControlHelp);
  set.BoolVar(&json, "json", false, "print the candidates as a JSON array instead of a table");
  if (auto code = parseExitOnError(set, args, io, /*no_args=*/true)) return *code;

  auto list = control::Candidates(control);
  if (!list) return cannotReach(io, control, list.error());
  // Tested before the empty case, so a script that asked for JSON gets JSON for an empty list too,
  // and not the sentence meant for people.
  if (json) {
    io.out << status::Dump(status::ToJson(*list)) << "\n";
  } else if (list->empty()) {
    io.out << "no candidate peers discovered\n";
  } else {
    // The headings are an ordinary first row, so they are laid out together with the data.
    std::vector<std::vector<std::string>> rows = {
        {"NAME", "FINGERPRINT", "OVERLAY", "INTRODUCED-BY"}};
    for (const status::CandidateStatus& c : *list) {
      rows.push_back({c.name, c.pubkey, c.overlay, join(c.introducers, ",")});
    }
    io.out << formatTable(rows);
  }
  return fatalIf(flushOutput(io.out), io.err);
}

namespace {

// The one name peers add and peers rm take; otherwise the listing and a line naming what was
// given, and the exit status 2.
std::optional<int> oneName(const base::FlagSet& set, const Streams& io) {
  // An empty optional tells the caller to go on; a value is the status to leave with, as with
  // parseExitOnError.
  if (set.Args().size() == 1) return std::nullopt;
  set.Usage();
  std::string got;
  for (const std::string& a : set.Args()) got += " " + base::Quote(a);
  // The hint about flags covers a line such as "peers rm bob -config x": parsing stops at the
  // name, so three arguments are left over where one was expected.
  io.err << "error: " << set.name() << " takes exactly one argument, the peer's name; got "
         << set.Args().size() << (set.Args().empty() ? "" : ":") << got
         << (set.Args().size() > 1 ? " (flags must come before the name)" : "") << "\n";
  io.err.flush();
  return 2;
}

}  // namespace

// Adds a peer in one of two ways. With -pubkey the key comes from the command line and the daemon
// is needed only for the reload; without it the daemon must first supply the candidates. Flags
// that belong to the other way are refused before the file is touched.
int cmdPeersAdd(std::span<const std::string> args, const Streams& io) {
  base::FlagSet set("peers add", base::FlagErrorHandling::kContinueOnError);
  setupFlags(set, io);
  std::string config_path, control, fingerprint, pubkey;
  std::vector<std::string> endpoints;
  set.StringVar(&config_path, "config", config::kDefaultPath, kConfigHelp);
  set.StringVar(&control, "control", control::DefaultPath(std::getenv(control::kPathEnv)), kControlHelp);
  set.StringVar(&fingerprint, "fingerprint", "", kFingerprintHelp);
  set.StringVar(&pubkey, "pubkey", "",
                "add the node with this public key instead of a candidate (a node that "
                "joined with this node's invitation)");
  set.StringListVar(&endpoints, "endpoint",
                    "with -pubkey: the node's reachable ip:port (repeatable)");
  if (auto code = parseExitOnError(set, args, io)) return *code;
  // Has to come before Args()[0] is read, since it guarantees that there is exactly one argument.
  if (auto code = oneName(set, io)) return *code;
  const std::string& name = set.Args()[0];

  if (!pubkey.empty()) {
    if (!fingerprint.empty()) {
      return fatalUsage(usagef("give -fingerprint (to choose a candidate) or -pubkey (to add a "
                               "node by its key), not both"),
                        io.err);
    }
    base::Result<identity::PublicKey> key = identity::ParsePublicKey(pubkey);
    if (!key) return fatalUsage(usageErr(base::Wrap("-pubkey", key.error())), io.err);
    // The parsed key is turned back into text, so the duplicate check and the file use the form
    // String() gives and not the spelling that was typed.
    const std::string text = key->String();
    if (base::Status st = addPeerToConfig(config_path, name, text, endpoints); !st) {
      return fail(io, st.error().text());
    }
    // After a failed reload the peer is already in the file. Running the same add again would stop
    // at the duplicate check; what remains to be done is velnctl reload.
    if (auto summary = control::Reload(control); !summary) {
      return fail(io, base::StrCat("added ", name, " to ", config_path,
                                   " but reload failed: ", summary.error().text()));
    }
    io.out << "added " << name << " (" << text << ", overlay " << key->OverlayAddr().String()
           << "); reloaded.\n";
    return fatalIf(flushOutput(io.out), io.err);
  }
  // Reached only without -pubkey. Dropping the endpoints silently would let the operator believe
  // they had been stored.
  if (!endpoints.empty()) {
    return fatalUsage(usagef("-endpoint goes with -pubkey; a candidate's endpoints are learned "
                             "through the network"),
                      io.err);
  }

  // Asked for before the file is changed, so an unreachable daemon leaves the configuration as it
  // was.
  auto list = control::Candidates(control);
  if (!list) return cannotReach(io, control, list.error());
  auto chosen = selectCandidate(*list, name, fingerprint);
  if (!chosen) return fail(io, chosen.error().text());
  // Passes the candidate's own key and no endpoints.
  if (base::Status st = addPeerToConfig(config_path, chosen->name, chosen->pubkey); !st) {
    return fail(io, st.error().text());
  }
  if (auto summary = control::Reload(control); !summary) {
    return fail(io, base::StrCat("added ", chosen->name, " to ", config_path,
                                 " but reload failed: ", summary.error().text()));
  }
  io.out << "added " << chosen->name << " (" << chosen->pubkey << ", overlay " << chosen->overlay
         << ", introduced by " << join(chosen->introducers, ",") << "); reloaded.\n";
  return fatalIf(flushOutput(io.out), io.err);
}

// Needs the daemon only for the final reload: the name is looked up in the file, not among the
// running peers.
int cmdPeersRm(std::span<const std::string> args, const Streams& io) {
  base::FlagSet set("peers rm", base::FlagErrorHandling::kContinueOnError);
  setupFlags(set, io);
  std::string config_path, control;
  set.StringVar(&config_path, "config", config::kDefaultPath, kConfigHelp);
  set.StringVar(&control, "control", control::DefaultPath(std::getenv(control::kPathEnv)), kControlHelp);
  if (auto code = parseExitOnError(set, args, io)) return *code;
  if (auto code = oneName(set, io)) return *code;
  const std::string& name = set.Args()[0];

  // An unknown name ends the command here, before the daemon is asked to reload.
  if (base::Status st = removePeerFromConfig(config_path, name); !st) {
    return fail(io, st.error().text());
  }
  // The removal is already saved at this point, so a second run would report that no such peer is
  // configured; a reload is enough to finish the work.
  if (auto summary = control::Reload(control); !summary) {
    return fail(io, base::StrCat("removed ", name, " from ", config_path,
                                 " but reload failed: ", summary.error().text()));
  }
  io.out << "removed " << name << "; reloaded.\n";
  return fatalIf(flushOutput(io.out), io.err);
}

}  // namespace veln::velnctl
