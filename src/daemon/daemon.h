// One running node, assembled from the parts the entry point opened (TUN interface, UDP socket,
// configuration): the endpoint table and its cache file, the peer manager, the control server,
// the DNS server, the metrics endpoint and the TLS stream links.
//
// Lifecycle: New builds everything (nothing listens, no task runs) and hands the manager the
// host's local endpoints; Run, called once, opens the optional listeners, starts the tasks and
// the address watcher (each settled change of the host's addresses hands the manager the new
// local endpoints, listed outside its lock), tells the service manager it is ready (notify.h),
// runs the manager's tick loop on the calling thread until the stop token fires, stops the
// address watcher, then tells the service manager that it is stopping and shuts down in a fixed
// order (TLS listener, DNS socket, control server, metrics endpoint, UDP socket, TUN device,
// every link), waits for every task and saves the endpoint cache.
//
// Locks: links_mu_ guards the link set, the shutdown flag and the starting of tasks; it is never
// held while calling the manager. reload_mu_ serialises reloads and is taken before the
// manager's lock; Run takes it alone, briefly, to order its READY and STOPPING notifications
// with those of reloads.
#pragma once

#include <condition_variable>
#include <map>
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
#include "daemon/link.h"
#include "daemon/link_gate.h"
#include "control/server.h"
#include "discovery/table.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "identity/keys.h"
#include "metrics/server.h"
#include "peer/manager.h"
#include "transport/tlslink.h"
#include "transport/udp.h"
#include "tunif/iface.h"

namespace veln::daemon {

// The limits of accepted stream links (kMaxAcceptedLinks, kMaxPendingLinks, kMaxLinksPerSource,
// kLinkAuthTimeout) are in link_slots.h.
// After a failed accept (out of descriptors or buffers) the loop waits this long, doubling per
// failure in a row up to kAcceptBackoffMax, and accepts again.
inline constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(5);
inline constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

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
  // Metrics endpoint (GET /metrics over HTTP); the invalid address disables it.
  base::AddrPort metrics_addr{};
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
  base::Status Run(std::stop_token stop) EXCLUDES(links_mu_, reload_mu_);

  // Reloads the configuration file without a restart (reload.cc): the peer set, the node's own
  // services, the relay settings and the DNS node table take effect at once; restart-only keys
  // are reported and left alone. The service manager is told that a reload runs and, once it
  // ended either way, that the daemon is ready again. Returns the one-line summary, or an error
  // with the running
  // daemon unchanged ("reload: no config path (daemon started without one)", "reload aborted,
  // config unchanged: <cause>", "reload: build DNS nodes: <cause>"). Every reload, whoever asks
  // for it (a hang-up, the control socket), logs its summary or "reload failed".
  base::Result<std::string> Reload() EXCLUDES(reload_mu_);

  peer::Manager& manager() { return *mgr_; }

  // Observation points for tests, set before Run and left alone afterwards. task_start runs on
  // every counted task before its body, with the task's name ("control", "dns", "metrics",
  // "accept", "link-gate", "udp", "tun", "cache", "portmapper", "link", "link-writer");
  // workers_left runs under links_mu_ each time shutdown looks at the counted tasks still
  // running (by name), so it must not call into the daemon. link_auth_timeout, when set,
  // replaces the 10 s an accepted link has to carry its first authenticated frame.
  struct HooksForTest {
    std::function<void(std::string_view task)> task_start;
    std::function<void(const std::multiset<std::string_view>& running)> workers_left;
    base::Duration link_auth_timeout{};
  };
  void SetHooksForTest(HooksForTest hooks) { hooks_ = std::move(hooks); }

  // The TLS listener's bound address while it runs; the invalid address when there is none.
  base::AddrPort TLSAddr() const { return tls_ln_ ? tls_ln_->Addr() : base::AddrPort(); }
  // The metrics endpoint's bound address once Run opened it; the invalid address when off.
  base::AddrPort MetricsAddr() const { return metrics_ ? metrics_->Addr() : base::AddrPort(); }

 private:
  explicit Daemon(base::Logger& log) : log_(log) {}

  // Starts body on a task of its own, counted in workers_ before the task exists; false once
  // shutdown began.
  bool startWorker(std::string_view name, std::function<void()> body) EXCLUDES(links_mu_);
  void workerDone(std::string_view name) EXCLUDES(links_mu_);
  // Registers a link and starts its reader and its writer, counted like workers; on_end runs on
  // the reader's task once the link is gone. False once shutdown began (on_end is not run then).
  // Accepted links come here from the gate once they have authenticated.
  bool startLink(const std::shared_ptr<StreamLink>& link, std::function<void()> on_end = {})
      EXCLUDES(links_mu_);
  base::Result<peer::Link> dialTLS(const std::string& address) EXCLUDES(links_mu_);
  // Hands every accepted connection to the gate.
  void acceptLoop(std::stop_token stop) EXCLUDES(links_mu_);
  // The link reader.
  void serveLink(std::shared_ptr<StreamLink> link) EXCLUDES(links_mu_);
  void tunLoop();
  void udpLoop();
  void flushSends(transport::UDP::Batch& sends);
  void saveCacheLoop(std::stop_token stop);
  void saveCache(std::string_view failure_message);
  // Ends a Run that could not open a listener: no task starts any more, what was opened is
  // closed and every task already started has ended.
  void abortRun(bool dns, bool ctl) EXCLUDES(links_mu_);
  void waitWorkers() EXCLUDES(links_mu_);
  // Reload's work, between the service manager's reloading and ready notifications, without its
  // log line.
  base::Result<std::string> applyReload() REQUIRES(reload_mu_);

  base::Logger& log_;
  std::unique_ptr<discovery::Table> table_;
  std::unique_ptr<peer::Manager> mgr_;
  std::unique_ptr<transport::UDP> udp_;
  std::unique_ptr<tunif::Iface> ifc_;
  std::unique_ptr<control::Server> ctl_;
  std::unique_ptr<dns::Server> dns_;
  std::unique_ptr<metrics::Server> metrics_;
  std::shared_ptr<dns::Resolver> resolver_;
  base::IPAddr addr_;
  std::string state_path_;
  std::unique_ptr<transport::Listener> tls_ln_;
  std::unique_ptr<LinkGate> gate_;  // accepted links until they authenticate; with tls_ln_
  std::string tls_listen_;
  bool relay_ = false;
  bool port_mapping_ = false;
  identity::PublicKey self_;
  std::string cfg_path_;

  base::Mutex links_mu_;
  std::set<std::shared_ptr<StreamLink>> links_ GUARDED_BY(links_mu_);
  bool shutdown_ GUARDED_BY(links_mu_) = false;
  // The counted tasks, by name: each is entered before its task starts and leaves when it ends.
  std::multiset<std::string_view> workers_ GUARDED_BY(links_mu_);
  std::condition_variable workers_zero_;  // waits on links_mu_.native()
  HooksForTest hooks_;

  base::Mutex reload_mu_ ACQUIRED_BEFORE(links_mu_);
  config::Config cfg_ GUARDED_BY(reload_mu_);
  dns::NodeTable dns_nodes_ GUARDED_BY(reload_mu_);
  // Whether reloads are announced to the service manager: from Run's READY to its STOPPING, so
  // a hang-up before the start or during shutdown cannot report the daemon ready.
  bool announce_reloads_ GUARDED_BY(reload_mu_) = false;
};

}  // namespace veln::daemon
