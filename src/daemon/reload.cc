// Live reload of a running daemon. Reloads are serialised by reload_mu_, which is taken before
// the manager's lock and the resolver's; the packet paths go on meanwhile and see the new peer
// set once the manager's Reload returns. A reload either applies everything it can or, when the
// new file cannot be used, changes nothing (the restart warnings aside).
#include "daemon/reload.h"

#include <optional>
#include <unordered_map>
#include <utility>

#include "daemon/daemon.h"
#include "daemon/notify.h"

namespace veln::daemon {

std::vector<std::string> restartOnlyChanges(const config::Config& current,
                                            const config::Config& next) {
  std::vector<std::string> changed;
  if (current.PrivateKey != next.PrivateKey) changed.emplace_back("private_key");
  if (current.ListenPort != next.ListenPort) changed.emplace_back("listen_port");
  if (current.TLSListen != next.TLSListen) changed.emplace_back("tls_listen");
  if (current.PortMapping != next.PortMapping) changed.emplace_back("port_mapping");
  if (current.NetworkPSK != next.NetworkPSK) changed.emplace_back("network_psk");
  return changed;
}

// Service lists compare position by position on name, protocol and port (Service's ==).
bool servicesDiffer(const config::Config& current, const config::Config& next) {
  // The node's own list is compared first, then each peer's against the peer of the same name. A
  // peer that was added, removed or renamed finds no match and so does not count as a service
  // change.
  if (current.Services != next.Services) return true;
  std::unordered_map<std::string, const std::vector<config::Service>*> before;
  // The map borrows pointers into current.Peers, so current must stay unmodified until the lookups
  // below are done.
  for (const config::Peer& p : current.Peers) before.emplace(p.Name, &p.Services);
  for (const config::Peer& p : next.Peers) {
    auto it = before.find(p.Name);
    if (it != before.end() && *it->second != p.Services) return true;
  }
  return false;
}

std::string formatReloadSummary(int added, int removed, int endpoints_updated, int renamed,
                                bool relay_changed, bool services_changed,
                                const std::vector<std::string>& ignored) {
  if (added == 0 && removed == 0 && endpoints_updated == 0 && renamed == 0 && !relay_changed &&
      !services_changed && ignored.empty()) {
    return "reload: no changes";
  }
  auto word = [](bool changed) { return changed ? "changed" : "unchanged"; };
  std::string s =
      base::StrCat("reload: +", added, " peers, -", removed, " peers, ", endpoints_updated,
                   " endpoints updated, ", renamed, " renamed, services ", word(services_changed),
                   ", relay ", word(relay_changed));
  if (!ignored.empty()) {
    s += " (ignored: ";
    for (size_t i = 0; i < ignored.size(); i++) {
      if (i > 0) s += ", ";
      s += ignored[i];
    }
    s += " require restart)";
  }
  return s;
}

base::Result<std::string> Daemon::Reload() {
  base::MutexLock lock(reload_mu_);
  if (announce_reloads_) NotifyReloading("reloading the configuration");
  base::Result<std::string> summary = applyReload();
  if (summary) {
    log_.Info(*summary);
  } else {
    log_.Error("reload failed", {{"err", summary.error()}});
  }
  if (announce_reloads_) NotifyReady(summary ? *summary : summary.error().text());
  return summary;
}

base::Result<std::string> Daemon::applyReload() {
  if (cfg_path_.empty()) return base::Fail("reload: no config path (daemon started without one)");
  std::vector<std::string> warnings;
  base::Result<config::Config> next = config::Load(cfg_path_, &warnings);
  if (!next) return base::FailWrap("reload aborted, config unchanged", std::move(next.error()));
  for (const std::string& w : warnings) log_.Warn(w, {{"file", cfg_path_}});

  const std::vector<std::string> ignored = restartOnlyChanges(cfg_, *next);
  for (const std::string& key : ignored) {
    log_.Warn("reload: change requires a restart; ignoring", {{"field", key}});
  }

  std::optional<dns::NodeTable> nodes;
  if (dns_) {
    base::Result<dns::NodeTable> built = buildNodes(*next, self_);
    if (!built) return base::FailWrap("reload: build DNS nodes", std::move(built.error()));
    nodes = std::move(*built);
  }
  base::Result<int64_t> rate = config::ParseByteRate(next->RelayRate);
  if (!rate) {
    return base::FailWrap("reload aborted, config unchanged: relay_rate", std::move(rate.error()));
  }
  base::Result<int64_t> rate_per_peer = config::ParseByteRate(next->RelayRatePerPeer);
  if (!rate_per_peer) {
    return base::FailWrap("reload aborted, config unchanged: relay_rate_per_peer",
                          std::move(rate_per_peer.error()));
  }
  const bool services_changed = servicesDiffer(cfg_, *next);
  // Rates compare as numbers, so "1MB" and "1024KB" are the same rate. The running file's
  // rates parsed when it was loaded.
  const bool rates_changed =
      *rate != config::ParseByteRate(cfg_.RelayRate).value_or(-1) ||
      *rate_per_peer != config::ParseByteRate(cfg_.RelayRatePerPeer).value_or(-1);

  const peer::Manager::ReloadResult r =
      mgr_->Reload(next->Peers, next->Relay, *rate, *rate_per_peer);
  mgr_->SetServices(next->Services);
  if (nodes) {
    resolver_->SetNodes(*nodes);
    dns_nodes_ = std::move(*nodes);
  }
  cfg_ = std::move(*next);
  // The relay part of the summary covers relay, relay_rate and relay_rate_per_peer.
  return formatReloadSummary(r.added, r.removed, r.endpoints_updated, r.renamed,
                             r.relay_changed || rates_changed, services_changed, ignored);
}

}  // namespace veln::daemon
