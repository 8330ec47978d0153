// velnctl peers ls, peers add and peers rm: the operator's side of introductions.
//
// A member vouches for its peers to every other peer; the daemon shows the nodes it does not
// know yet as join candidates. `peers ls` lists them, `peers add` writes one into the
// configuration (name and key only: its endpoints are learned through the network) and asks the
// daemon to reload, `peers rm` removes a configured peer the same way. The file is changed with
// the configuration's own load, validation and atomic save before the reload is asked for, so a
// failed reload leaves the change in the file for the next reload or start.
#include <cstdlib>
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
#include "status/status.h"

namespace veln::velnctl {
namespace {

constexpr char kControlHelp[] = "velnd control socket path (VELN_CONTROL sets the default)";
constexpr char kConfigHelp[] = "config path";
constexpr char kFingerprintHelp[] =
    "pubkey or overlay address, to disambiguate candidates sharing a name";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

int cannotReach(const Streams& io, const std::string& control, const base::Error& e) {
  io.err << "error: cannot reach velnd at " << control << ": " << e.text()
         << "\nis velnd running (and is -control correct)?\n";
  io.err.flush();
  return 1;
}

int fail(const Streams& io, const std::string& text) {
  io.err << "error: " << text << "\n";
  io.err.flush();
  return 1;
}

}  // namespace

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
  if (!fingerprint.empty()) {
    std::vector<const status::CandidateStatus*> matched;
    for (const status::CandidateStatus* c : named) {
      if (c->pubkey == fingerprint || c->overlay == fingerprint) matched.push_back(c);
    }
    if (matched.empty()) {
      return base::Fail(base::StrCat("fingerprint does not match candidate ", name));
    }
    named = std::move(matched);
  }
  if (named.size() == 1) return *named[0];
  std::vector<std::string> keys;
  for (const status::CandidateStatus* c : named) keys.push_back(c->pubkey);
  return base::Fail(base::StrCat("multiple candidates named ", name, " (", join(keys, ", "),
                                 "); disambiguate with -fingerprint <pubkey|overlay>"));
}

base::Status addPeerToConfig(const std::string& path, const std::string& name,
                             const std::string& key) {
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
  cfg->Peers.push_back(std::move(added));
  // Catches what the exact comparisons let through: a name that differs from another only in
  // letter case, an empty name, a key that is no key.
  if (base::Status st = cfg->Validate(); !st) return st;
  return cfg->Save(path);
}

base::Status removePeerFromConfig(const std::string& path, const std::string& name) {
  base::Result<config::Config> cfg = config::Load(path);
  if (!cfg) return std::unexpected(cfg.error());
  for (auto it = cfg->Peers.begin(); it != cfg->Peers.end(); ++it) {
    if (it->Name != name) continue;
    cfg->Peers.erase(it);
    return cfg->Save(path);
  }
  return base::Fail(base::StrCat("no configured peer named ", base::Quote(name)));
}

int cmdPeersLs(std::span<const std::string> args, const Streams& io) {
  base::FlagSet set("peers ls", base::FlagErrorHandling::kContinueOnError);
  set.SetOutput(io.err);
  std::string control;
  set.StringVar(&control, "control", control::DefaultPath(std::getenv(control::kPathEnv)), kControlHelp);
  if (auto code = parseExitOnError(set, args)) return *code;

  auto list = control::Candidates(control);
  if (!list) return cannotReach(io, control, list.error());
  if (list->empty()) {
    io.out << "no candidate peers discovered\n";
  } else {
    auto line = [&](const std::string& name, const std::string& key, const std::string& overlay,
                    const std::string& introducers) {
      io.out << pad(name, 16) << " " << pad(key, 44) << " " << pad(overlay, 24) << " "
             << introducers << "\n";
    };
    line("NAME", "FINGERPRINT", "OVERLAY", "INTRODUCED-BY");
    for (const status::CandidateStatus& c : *list) {
      line(c.name, c.pubkey, c.overlay, join(c.introducers, ","));
    }
  }
  return fatalIf(flushOutput(io.out), io.err);
}

int cmdPeersAdd(std::span<const std::string> args, const Streams& io) {
  base::FlagSet set("peers add", base::FlagErrorHandling::kContinueOnError);
  set.SetOutput(io.err);
  std::string config_path, control, fingerprint;
  set.StringVar(&config_path, "config", config::kDefaultPath, kConfigHelp);
  set.StringVar(&control, "control", control::DefaultPath(std::getenv(control::kPathEnv)), kControlHelp);
  set.StringVar(&fingerprint, "fingerprint", "", kFingerprintHelp);
  if (auto code = parseExitOnError(set, args)) return *code;
  if (set.Args().size() != 1) {
    set.Usage();
    return 2;
  }
  const std::string& name = set.Args()[0];

  auto list = control::Candidates(control);
  if (!list) return cannotReach(io, control, list.error());
  auto chosen = selectCandidate(*list, name, fingerprint);
  if (!chosen) return fail(io, chosen.error().text());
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

int cmdPeersRm(std::span<const std::string> args, const Streams& io) {
  base::FlagSet set("peers rm", base::FlagErrorHandling::kContinueOnError);
  set.SetOutput(io.err);
  std::string config_path, control;
  set.StringVar(&config_path, "config", config::kDefaultPath, kConfigHelp);
  set.StringVar(&control, "control", control::DefaultPath(std::getenv(control::kPathEnv)), kControlHelp);
  if (auto code = parseExitOnError(set, args)) return *code;
  if (set.Args().size() != 1) {
    set.Usage();
    return 2;
  }
  const std::string& name = set.Args()[0];

  if (base::Status st = removePeerFromConfig(config_path, name); !st) {
    return fail(io, st.error().text());
  }
  if (auto summary = control::Reload(control); !summary) {
    return fail(io, base::StrCat("removed ", name, " from ", config_path,
                                 " but reload failed: ", summary.error().text()));
  }
  io.out << "removed " << name << "; reloaded.\n";
  return fatalIf(flushOutput(io.out), io.err);
}

}  // namespace veln::velnctl
