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
#include <map>
#include <memory>
#include <semaphore>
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

// At most this many accepted stream links are served at once; dialed links do not count.
inline constexpr int kMaxAcceptedLinks = 128;
// At most this many of them from one source address.
inline constexpr int kMaxLinksPerSource = 8;
// An accepted link must carry an authenticated frame (a handshake or session frame from a
// configured peer) within this time, or it is closed. The TLS handshake counts against it.
inline constexpr auto kLinkAuthTimeout = std::chrono::seconds(10);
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

  // Reloads the configuration file without a restart (reload.cc): the peer set, the node's own
  // services, the relay settings and the DNS node table take effect at once; restart-only keys
  // are reported and left alone. Returns the one-line summary, or an error with the running
  // daemon unchanged ("reload: no config path (daemon started without one)", "reload aborted,
  // config unchanged: <cause>", "reload: build DNS nodes: <cause>"). Every reload, whoever asks
  // for it (a hang-up, the control socket), logs its summary or "reload failed".
  base::Result<std::string> Reload() EXCLUDES(reload_mu_);

  peer::Manager& manager() { return *mgr_; }

  // Observation points for tests, set before Run and left alone afterwards. task_start runs on
  // every counted task before its body, with the task's name ("control", "dns", "accept", "udp",
  // "tun", "cache", "portmapper", "link", "link-writer"); workers_left runs under links_mu_ each time shutdown
  // looks at the counted tasks still running (by name), so it must not call into the daemon.
  // link_auth_timeout, when set, replaces the 10 s an accepted link has to carry its first
  // authenticated frame.
  struct HooksForTest {
    std::function<void(std::string_view task)> task_start;
    std::function<void(const std::multiset<std::string_view>& running)> workers_left;
    base::Duration link_auth_timeout{};
  };
  void SetHooksForTest(HooksForTest hooks) { hooks_ = std::move(hooks); }

  // The TLS listener's bound address while it runs; the invalid address when there is none.
  base::AddrPort TLSAddr() const { return tls_ln_ ? tls_ln_->Addr() : base::AddrPort(); }

 private:
  explicit Daemon(base::Logger& log) : log_(log) {}

  // The work of Reload, without its log line.
  base::Result<std::string> reloadLocked() REQUIRES(reload_mu_);

  // Starts body on a task of its own, counted in workers_ before the task exists; false once
  // shutdown began.
  bool startWorker(std::string_view name, std::function<void()> body) EXCLUDES(links_mu_);
  void workerDone(std::string_view name) EXCLUDES(links_mu_);
  // Registers a link and starts its reader (see serveLink for auth_by) and its writer, counted
  // like workers; on_end runs on the reader's task once the link is gone. False once shutdown
  // began (on_end is not run then).
  bool startLink(const std::shared_ptr<StreamLink>& link, base::MonoTime auth_by,
                 std::function<void()> on_end = {}) EXCLUDES(links_mu_);
  base::Result<peer::Link> dialTLS(const std::string& address) EXCLUDES(links_mu_);
  void acceptLoop(std::stop_token stop) EXCLUDES(links_mu_);
  // Takes a link from the accept loop: refused (closed at once) when its source address already
  // has kMaxLinksPerSource links; otherwise registered and served, with auth_by as the time by
  // which it must have carried an authenticated frame.
  void adoptAccepted(std::unique_ptr<transport::Conn> conn,
                     std::shared_ptr<std::counting_semaphore<kMaxAcceptedLinks>> slots)
      EXCLUDES(links_mu_);
  // The link reader. auth_by is the time by which the link must have carried an authenticated
  // frame, or kNoDeadline.
  void serveLink(std::shared_ptr<StreamLink> link, base::MonoTime auth_by) EXCLUDES(links_mu_);
  void tunLoop();
  void udpLoop();
  void flushSends(transport::UDP::Batch& sends);
  void saveCacheLoop(std::stop_token stop);
  void saveCache(std::string_view failure_message);
  // Ends a Run that could not open a listener: no task starts any more, what was opened is
  // closed and every task already started has ended.
  void abortRun(bool dns, bool ctl) EXCLUDES(links_mu_);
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
  std::set<std::shared_ptr<StreamLink>> links_ GUARDED_BY(links_mu_);
  // Accepted links being served, per source address (IPv4-mapped addresses unmapped).
  std::map<base::IPAddr, int> links_per_source_ GUARDED_BY(links_mu_);
  bool shutdown_ GUARDED_BY(links_mu_) = false;
  // The counted tasks, by name: each is entered before its task starts and leaves when it ends.
  std::multiset<std::string_view> workers_ GUARDED_BY(links_mu_);
  std::condition_variable workers_zero_;  // waits on links_mu_.native()
  HooksForTest hooks_;

  base::Mutex reload_mu_ ACQUIRED_BEFORE(links_mu_);
  config::Config cfg_ GUARDED_BY(reload_mu_);
  dns::NodeTable dns_nodes_ GUARDED_BY(reload_mu_);
};

}  // namespace veln::daemon
