// velnctl status and velnctl reload: the two commands that only talk to the running daemon.
//
// status prints the daemon's snapshot as a table (or, with -json, as the daemon's JSON form);
// reload asks the daemon to read its configuration again and prints its summary. Both reach the
// daemon through the control socket client, which refuses a socket served by anyone other than
// root or the calling user.
#include "status/status.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flags.h"
#include "cmd/velnctl/cli.h"
#include "cmd/velnctl/commands.h"
#include "control/client.h"
#include "control/protocol.h"
#include "status/json.h"

namespace veln::velnctl {

std::string fmtDash(const std::string& s) { return s.empty() ? "-" : s; }

// An age in nanoseconds as whole seconds in duration form: 45s, 1m30s, 27h46m40s; "-" for 0.
std::string fmtAge(std::chrono::nanoseconds age) {
  if (age.count() < 1) return "-";
  int64_t s = age.count() / 1'000'000'000;
  if (s < 60) return base::StrCat(s, "s");
  if (s < 3600) return base::StrCat(s / 60, "m", s % 60, "s");
  return base::StrCat(s / 3600, "h", s % 3600 / 60, "m", s % 60, "s");
}

// Binary units: 512B, 1KB, 1.5MB, 1.0GB.
std::string fmtBytes(uint64_t n) {
  char buf[64];
  if (n >= (uint64_t{1} << 30)) {
    std::snprintf(buf, sizeof buf, "%.1fGB", static_cast<double>(n) / (1 << 30));
  } else if (n >= (uint64_t{1} << 20)) {
    std::snprintf(buf, sizeof buf, "%.1fMB", static_cast<double>(n) / (1 << 20));
  } else if (n >= 1024) {
    return base::StrCat(n / 1024, "KB");
  } else {
    return base::StrCat(n, "B");
  }
  return buf;
}

std::string fmtTraffic(uint64_t packets, uint64_t bytes) {
  if (packets == 0) return "-";
  return base::StrCat(packets, "/", fmtBytes(bytes));
}

std::string fmtDrops(uint64_t tx, uint64_t rx, uint64_t acl, uint64_t clamped) {
  if (tx == 0 && rx == 0 && acl == 0 && clamped == 0) return "-";
  std::string out = base::StrCat("tx:", tx, " rx:", rx);
  if (acl != 0) out += base::StrCat(" acl:", acl);
  if (clamped != 0) out += base::StrCat(" mtu:", clamped);
  return out;
}

namespace {

// The node line without its line feed, or empty when there is nothing to show.
std::string fmtNode(const status::NodeStatus& n) {
  std::vector<std::string> items;
  if (!n.mapped_endpoint.empty()) items.push_back("port-mapped:" + n.mapped_endpoint);
  const std::pair<const char*, uint64_t> counters[] = {
      {"mac1-drops:", n.mac1_drops},
      {"replay-drops:", n.replay_drops},
      {"sig-drops:", n.sig_drops},
      {"relay-drops:", n.relay_drops},
      {"relay-throttle-drops:", n.relay_throttle_drops},
      {"stale-index-drops:", n.stale_index_drops},
      {"handshake-rate-drops:", n.handshake_rate_drops},
  };
  for (const auto& [label, count] : counters) {
    if (count != 0) items.push_back(base::StrCat(label, count));
  }
  if (items.empty()) return "";
  std::string out = "node: ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "  ";
    out += items[i];
  }
  return out;
}

// The STATE column: the daemon's state, except that a peer up on a path that carries nothing
// back shows as quiet with the age of its last frame ("quiet 42s").
std::string fmtState(const status::PeerStatus& p) {
  if (p.health == "quiet") return "quiet " + fmtAge(p.last_recv_age);
  return p.state;
}

// The ENDPOINT column: the direct endpoint, or, for a peer without one, the candidates this node
// would try (comma-separated), or "-".
std::string fmtEndpoint(const status::PeerStatus& p) {
  if (!p.endpoint.empty() || p.candidates.empty()) return fmtDash(p.endpoint);
  std::string out;
  for (const std::string& c : p.candidates) {
    if (!out.empty()) out += ",";
    out += c;
  }
  return out;
}

void printStatus(std::ostream& out, const status::Status& st) {
  if (st.peers.empty()) {
    out << "no peers configured\n";
  } else {
    // Each column as wide as its widest cell: a long state or drop count never shifts the
    // columns after it.
    std::vector<std::vector<std::string>> rows = {{"NAME", "PUBKEY", "STATE", "PATH", "OVERLAY",
                                                   "SESSION", "LAST-RX", "TX", "RX", "DROPS",
                                                   "ENDPOINT"}};
    for (const status::PeerStatus& p : st.peers) {
      rows.push_back({p.name, p.pubkey.substr(0, std::min<size_t>(8, p.pubkey.size())), fmtState(p),
                      fmtDash(p.path), p.overlay, fmtAge(p.session_age), fmtAge(p.last_recv_age),
                      fmtTraffic(p.tx_pkts, p.tx_bytes), fmtTraffic(p.rx_pkts, p.rx_bytes),
                      fmtDrops(p.tx_drops, p.rx_drops, p.acl_drops, p.tx_clamped),
                      fmtEndpoint(p)});
    }
    out << formatTable(rows);
  }
  if (std::string node = fmtNode(st.node); !node.empty()) out << node << "\n";
}

}  // namespace

int cmdStatus(std::span<const std::string> args, const Streams& io) {
  base::FlagSet set("status", base::FlagErrorHandling::kContinueOnError);
  setupFlags(set, io);
  std::string control;
  bool json = false;
  bool nat = false;
  set.StringVar(&control, "control", control::DefaultPath(std::getenv(control::kPathEnv)),
                kControlFlagHelp);
  set.BoolVar(&json, "json", false, "print the status as JSON instead of a table");
  set.BoolVar(&nat, "nat", false,
              "show this node's endpoints as its peers see them and what that says of its NAT");
  if (auto code = parseExitOnError(set, args, io)) return *code;
  // A name never starts with '-' (it is a DNS label): such an argument is a flag written after
  // the name, or after "--".
  const std::vector<std::string>& rest = set.Args();
  if (rest.size() > 1 || (nat && !rest.empty()) || (!rest.empty() && rest[0].starts_with("-"))) {
    std::string got;
    for (const std::string& a : rest) got += " " + base::Quote(a);
    io.err << "error: status takes at most one argument, a peer's name (none with -nat); got" << got
           << " (flags must come before the name)\n";
    return 2;
  }
  if (nat) return statusNat(control, json, io);
  if (!set.Args().empty()) return statusPeer(control, set.Args()[0], json, io);

  auto unreachable = [&](const base::Error& e) {
    io.err << "error: cannot reach velnd at " << control << ": " << e.text()
           << "\nis velnd running (and is -control correct)?\n";
    return 1;
  };
  auto reply = control::Call(control, control::kRequestStatus);
  if (!reply) return unreachable(reply.error());
  // A daemon that refuses the request (another user's call, say) answers with an error object;
  // that is a failure, not an empty status.
  if (auto daemon_error = control::ReplyError(*reply)) {
    io.err << "error: " << *daemon_error << "\n";
    return 1;
  }
  auto st = status::StatusFromJson(*reply);
  if (!st) return unreachable(st.error());

  if (json) {
    io.out << status::EncodeStatus(*st) << "\n";
  } else {
    printStatus(io.out, *st);
  }
  io.out.flush();
  return 0;
}

int cmdReload(std::span<const std::string> args, const Streams& io) {
  base::FlagSet set("reload", base::FlagErrorHandling::kContinueOnError);
  setupFlags(set, io);
  std::string control;
  set.StringVar(&control, "control", control::DefaultPath(std::getenv(control::kPathEnv)),
                kControlFlagHelp);
  if (auto code = parseExitOnError(set, args, io, /*no_args=*/true)) return *code;

  auto summary = control::Reload(control);
  if (!summary) {
    io.err << "error: reload failed: " << summary.error().text() << "\n";
    return 1;
  }
  io.out << *summary << "\n";
  io.out.flush();
  return 0;
}

}  // namespace veln::velnctl
