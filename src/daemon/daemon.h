// One running node, assembled from the parts the entry point opened (TUN interface, UDP socket,
// configuration): the endpoint table and its cache file, the peer manager, the control server,
// the DNS server and the TLS stream links.
//
// Lifecycle: New builds everything (nothing listens, no task runs); Run, called once, opens the
// optional listeners, starts the tasks, runs the manager's tick loop on the calling thread until
// the stop token fires, then shuts down in a fixed order (TLS listener, DNS socket, control
// server, UDP socket, TUN device, every link), waits for every task and saves the endpoint cache.
//
// Locks: links_mu_ guards the link set, the shutdown flag and the starting of tasks; it is never
// held while calling the manager. reload_mu_ serialises reloads and is taken before the
// manager's lock.
#pragma once

#include <condition_variable>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/netaddr.h"
#include "config/config.h"
#include "control/server.h"
#include "discovery/table.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "identity/keys.h"
#include "peer/manager.h"
#include "transport/tlslink.h"
#include "transport/udp.h"
#include "tunif/iface.h"

namespace veln::daemon {

// What Run returns after an orderly stop: "context canceled".
const base::Error& ErrCanceled();
// What dialTLS returns when a dial completes after shutdown began: "daemon: shutting down".
const base::Error& ErrShuttingDown();

// Host-local paths and switches from velnd's flags; an empty text disables the part.
struct Options {
  std::string control_path;  // control socket
  std::string dns_addr;      // DNS listen address, "127.0.0.1:5354"
  std::string state_path;    // endpoint cache file
  std::string config_path;   // configuration file, for reload
};

// The DNS node table: lower-cased node name -> overlay address and services, for the node itself
// and every configured peer.
base::Result<dns::NodeTable> buildNodes(const config::Config& cfg, const identity::PublicKey& self);

class Daemon {
 public:
  // The logger must outlive the daemon.
  static base::Result<std::unique_ptr<Daemon>> New(config::Config cfg,
                                                   std::unique_ptr<tunif::Iface> ifc,
                                                   std::unique_ptr<transport::UDP> udp,
                                                   const Options& opts, base::Logger& log);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Runs until stop fires, then shuts down. Returns ErrCanceled() after an orderly stop, or the
  // error of a listener that could not be opened (with the UDP socket and TUN device closed).
  base::Status Run(std::stop_token stop) EXCLUDES(links_mu_);

  // Reloads the configuration without a restart; returns a summary for the log.
  base::Result<std::string> Reload() EXCLUDES(reload_mu_);

  peer::Manager& manager() { return *mgr_; }

 private:
  // A stream link as the manager sees it; the registry and the manager share it.
  class linkSender;

  explicit Daemon(base::Logger& log) : log_(log) {}

  // Starts body on a task of its own, counted in workers_; false once shutdown began.
  bool startWorker(std::function<void()> body) EXCLUDES(links_mu_);
  void workerDone() EXCLUDES(links_mu_);
  // Registers a link and starts its reader; false once shutdown began.
  bool startLink(const std::shared_ptr<linkSender>& link) EXCLUDES(links_mu_);
  base::Result<peer::Link> dialTLS(const std::string& address) EXCLUDES(links_mu_);
  void acceptLoop() EXCLUDES(links_mu_);
  void serveLink(std::shared_ptr<linkSender> link) EXCLUDES(links_mu_);
  void tunLoop();
  void udpLoop();
  void flushSends(transport::UDP::Batch& sends);
  void saveCacheLoop(std::stop_token stop);
  void saveCache(std::string_view failure_message);
  void closeOpened(bool dns, bool ctl);
  void waitWorkers() EXCLUDES(links_mu_);

  base::Logger& log_;
  std::unique_ptr<discovery::Table> table_;
  std::unique_ptr<peer::Manager> mgr_;
  std::unique_ptr<transport::UDP> udp_;
  std::unique_ptr<tunif::Iface> ifc_;
  std::unique_ptr<control::Server> ctl_;
  std::unique_ptr<dns::Server> dns_;
  std::shared_ptr<dns::Resolver> resolver_;
  base::IPAddr addr_;
  std::string state_path_;
  std::unique_ptr<transport::Listener> tls_ln_;
  std::string tls_listen_;
  bool relay_ = false;
  bool port_mapping_ = false;
  identity::PublicKey self_;
  std::string cfg_path_;

  base::Mutex links_mu_;
  std::set<std::shared_ptr<linkSender>> links_ GUARDED_BY(links_mu_);
  bool shutdown_ GUARDED_BY(links_mu_) = false;
  int workers_ GUARDED_BY(links_mu_) = 0;
  std::condition_variable workers_zero_;  // waits on links_mu_.native()

  base::Mutex reload_mu_ ACQUIRED_BEFORE(links_mu_);
  config::Config cfg_ GUARDED_BY(reload_mu_);
  dns::NodeTable dns_nodes_ GUARDED_BY(reload_mu_);
};

}  // namespace veln::daemon
