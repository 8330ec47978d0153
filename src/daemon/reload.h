// Live reload: the parts of a reload that need no running daemon. Daemon::Reload (reload.cc)
// re-reads the configuration file and applies what can change without a restart: the peer set,
// the node's own services, the relay settings and the DNS node table. The configuration keys
// below need a restart; a reload names them in its summary and leaves them as they were.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace veln::daemon {

// The restart-only keys whose values differ between the two configurations, in this order:
// private_key, listen_port, tls_listen, port_mapping, network_psk.
std::vector<std::string> restartOnlyChanges(const config::Config& current,
                                            const config::Config& next);

// Whether the services changed: the node's own list (a reordering counts), or the list of a peer
// present under the same name (exactly) in both. Peers only in one of them do not count.
bool servicesDiffer(const config::Config& current, const config::Config& next);

// The one-line summary: "reload: no changes" when nothing changed at all, otherwise
// "reload: +A peers, -R peers, E endpoints updated, N renamed, services S, relay L" with S and L
// "changed" or "unchanged", followed by " (ignored: k1, k2 require restart)" when restart-only
// keys changed.
std::string formatReloadSummary(int added, int removed, int endpoints_updated, int renamed,
                                bool relay_changed, bool services_changed,
                                const std::vector<std::string>& ignored);

}  // namespace veln::daemon
