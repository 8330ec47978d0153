#include "daemon/daemon.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "daemon/notify.h"
#include "discovery/cache.h"
#include "metrics/prometheus.h"
#include "peer/addrwatch.h"
#include "peer/localendpoints.h"
#include "portmapper/portmapper.h"

namespace veln::daemon {

const base::Error& ErrCanceled() {
  static const base::Error e("context canceled");
  return e;
}

const base::Error& ErrShuttingDown() {
  static const base::Error e("daemon: shutting down");
  return e;
}

namespace {

// A link on which no frame arrives for this long is closed.
constexpr auto kLinkIdle = std::chrono::seconds(60);
// Failed accepts and refused links are logged at most once in this time.
constexpr auto kAcceptLogEvery = std::chrono::seconds(10);
// How often the confirmed endpoints are written to the cache file.
constexpr auto kCacheSaveInterval = std::chrono::seconds(30);
// A batch is flushed early once it holds this many packets, to bound its memory and delay.
constexpr size_t kMaxBatch = 256;

// The batches of the thread running a packet loop: while one is set, the manager's send
// (respectively deliver) callback on that thread queues into it instead of making a system call
// per packet, and the loop flushes it once it has handed up everything it read. Other threads
// (maintenance, links, the other loop) write at once.
thread_local transport::UDP::Batch* t_sends = nullptr;
thread_local tunif::PacketBatch* t_deliveries = nullptr;

// The batches of a receiving loop (the UDP loop, a link's reader), installed as its thread's
// t_sends and t_deliveries for the loop's life: the packets opened from what one receive brought
// go to the interface together, consecutive segments of a TCP stream merged where the device
// takes that, and what the manager sends while handling them (a relay's forwarded frames, above
// all) leaves together too.
class receiveBatches {
 public:
  receiveBatches(transport::UDP& udp, tunif::Iface& ifc, base::Logger& log)
      : udp_(udp), ifc_(ifc), log_(log), deliveries_(ifc.MergesTCP(), ifc.MergesUDP()) {
    t_deliveries = &deliveries_;
    t_sends = &sends_;
  }
  ~receiveBatches() {
    Flush();
    t_deliveries = nullptr;
    t_sends = nullptr;
  }
  receiveBatches(const receiveBatches&) = delete;
  receiveBatches& operator=(const receiveBatches&) = delete;

  // Flushing early bounds the batches' memory and delay.
  bool Full() const { return deliveries_.added() >= kMaxBatch || sends_.size() >= kMaxBatch; }
  void Flush() {
    if (!sends_.empty()) {
      base::Status st = udp_.SendBatch(sends_);
      if (!st) log_.Debug("send failed", {{"err", st.error()}});
    }
    if (!deliveries_.empty()) {
      base::Status st = ifc_.WriteBatch(deliveries_);
      if (!st) log_.Debug("tun write failed", {{"err", st.error()}});
    }
  }

 private:
  transport::UDP& udp_;
  tunif::Iface& ifc_;
  base::Logger& log_;
  tunif::PacketBatch deliveries_;
  transport::UDP::Batch sends_;
};

// The manager seals data frames straight into the send batch of the calling loop.
class batchSink final : public peer::FrameSink {
 public:
  std::span<uint8_t> Reserve(size_t len, const base::AddrPort& to) override {
    if (t_sends == nullptr) return {};
    return t_sends->Append(len, to);
  }
  void Cancel() override {
    if (t_sends != nullptr) t_sends->DropLast();
  }
};
batchSink g_batch_sink;

}  // namespace

base::Result<dns::NodeTable> buildNodes(const config::Config& cfg,
                                        const identity::PublicKey& self) {
  auto services = [](const std::vector<config::Service>& in) {
    std::vector<dns::Service> out;
    out.reserve(in.size());
    for (const config::Service& s : in) {
      out.push_back(dns::Service{s.Name, s.Proto, static_cast<uint16_t>(s.Port)});
    }
    return out;
  };
  dns::NodeTable nodes;
  nodes[config::LowerName(cfg.Name)] = dns::Node{self.OverlayAddr(), services(cfg.Services)};
  for (const config::Peer& p : cfg.Peers) {
    base::Result<identity::PublicKey> key = identity::ParsePublicKey(p.PubKey);
    if (!key) return base::Fail(key.error());
    nodes[config::LowerName(p.Name)] = dns::Node{key->OverlayAddr(), services(p.Services)};
  }
  return nodes;
}

base::Result<std::unique_ptr<Daemon>> Daemon::New(config::Config cfg,
                                                  std::unique_ptr<tunif::Iface> ifc,
                                                  std::unique_ptr<transport::UDP> udp,
                                                  const Options& opts, base::Logger& log) {
  base::Result<config::IdentityKeys> id = cfg.Identity();
  if (!id) return base::Fail(id.error());
  base::Result<std::array<uint8_t, 32>> psk = cfg.PSK();
  if (!psk) return base::Fail(psk.error());

  std::unique_ptr<Daemon> d(new Daemon(log));
  d->table_ = std::make_unique<discovery::Table>();
  if (!opts.state_path.empty()) {
    base::Result<discovery::EndpointMap> cache = discovery::LoadCache(opts.state_path);
    if (!cache) {
      log.Warn("could not load endpoint cache; starting empty",
               {{"path", opts.state_path}, {"err", cache.error()}});
    } else {
      for (const auto& [key, ep] : *cache) {
        d->table_->Add(key, ep, discovery::SourceRemembered);
      }
    }
  }

  base::Result<int64_t> rate = config::ParseByteRate(cfg.RelayRate);
  if (!rate) return base::FailWrap("relay_rate", rate.error());
  base::Result<int64_t> rate_per_peer = config::ParseByteRate(cfg.RelayRatePerPeer);
  if (!rate_per_peer) return base::FailWrap("relay_rate_per_peer", rate_per_peer.error());

  transport::UDP* sock = udp.get();
  tunif::Iface* tun = ifc.get();
  peer::Manager::Options mo;
  mo.peers = cfg.Peers;
  mo.send = [sock](std::span<const uint8_t> b, const base::AddrPort& to) -> base::Status {
    if (t_sends != nullptr) {
      t_sends->Add(b, to);
      return {};
    }
    return sock->Send(b, to);
  };
  mo.deliver = [tun](std::span<const uint8_t> packet) {
    if (t_deliveries != nullptr) {
      t_deliveries->Add(packet);
      return;
    }
    (void)tun->WritePacket(packet);
  };
  mo.table = d->table_.get();
  mo.frame_sink = &g_batch_sink;
  mo.private_key = id->private_key;
  mo.network_key = *psk;
  mo.relay = cfg.Relay;
  mo.relay_rate = *rate;
  mo.relay_rate_per_peer = *rate_per_peer;
  base::Result<std::unique_ptr<peer::Manager>> mgr = peer::Manager::Create(std::move(mo), log);
  if (!mgr) return base::Fail(mgr.error());
  d->mgr_ = std::move(*mgr);
  d->mgr_->SetServices(cfg.Services);
  // The port the socket is bound to: with listen_port 0 the system picked one, and the local
  // endpoints this node advertises must carry it.
  d->mgr_->SetListenPort(udp->LocalPort());
  // Listed here, outside the manager's lock (it asks the system), and again on every change of
  // the host's addresses (Run's address watcher).
  d->mgr_->SetLocalEndpoints(peer::localEndpoints(udp->LocalPort()));

  d->udp_ = std::move(udp);
  d->ifc_ = std::move(ifc);
  d->addr_ = id->public_key.OverlayAddr();
  d->state_path_ = opts.state_path;
  d->tls_listen_ = cfg.TLSListen;
  d->relay_ = cfg.Relay;
  d->port_mapping_ = cfg.PortMapping;
  d->self_ = id->public_key;
  d->cfg_path_ = opts.config_path;

  Daemon* self = d.get();
  d->mgr_->SetDialer([self](const std::string& address) { return self->dialTLS(address); });

  if (!opts.control_path.empty()) {
    control::Handlers h;
    peer::Manager* m = d->mgr_.get();
    h.snapshot = [m] { return m->Status(); };
    h.candidates = [m] { return m->Candidates(); };
    h.peer_detail = [m](std::string_view name) { return m->PeerDetail(name); };
    h.nat = [m] { return m->NatReport(); };
    h.reload = [self] { return self->Reload(); };
    d->ctl_ = std::make_unique<control::Server>(opts.control_path, std::move(h), &log);
  }
  if (opts.metrics_addr.IsValid()) {
    // The snapshot is a copy taken under the manager's lock; rendering and writing it happen
    // after that lock is released.
    peer::Manager* m = d->mgr_.get();
    d->metrics_ = std::make_unique<metrics::Server>(
        opts.metrics_addr, [m] { return metrics::Render(m->Status(), VELN_VERSION); }, &log);
  }
  if (!opts.dns_addr.empty()) {
    base::Result<dns::NodeTable> nodes = buildNodes(cfg, id->public_key);
    if (!nodes) return base::Fail(nodes.error());
    d->resolver_ = std::make_shared<dns::Resolver>();
    d->resolver_->SetNodes(*nodes);
    base::MutexLock lock(d->reload_mu_);
    d->dns_nodes_ = std::move(*nodes);
    d->dns_ = std::make_unique<dns::Server>(opts.dns_addr, d->resolver_);
  }
  {
    base::MutexLock lock(d->reload_mu_);
    d->cfg_ = std::move(cfg);
  }
  return d;
}

Daemon::~Daemon() = default;

bool Daemon::startWorker(std::string_view name, std::function<void()> body) {
  {
    base::MutexLock lock(links_mu_);
    if (shutdown_) return false;
    workers_.insert(name);
  }
  std::thread([this, name, body = std::move(body)] {
    if (hooks_.task_start) hooks_.task_start(name);
    body();
    workerDone(name);
  }).detach();
  return true;
}

void Daemon::workerDone(std::string_view name) {
  // The thread's OpenSSL state (its random generators, above all) is freed now rather than at
  // the thread's exit, which may come after the daemon, and even the process, is gone.
  OPENSSL_thread_stop();
  base::MutexLock lock(links_mu_);
  workers_.erase(workers_.find(name));
  workers_zero_.notify_all();
}

bool Daemon::startLink(const std::shared_ptr<StreamLink>& link, std::function<void()> on_end) {
  {
    base::MutexLock lock(links_mu_);
    if (shutdown_) return false;
    links_.insert(link);
    workers_.insert("link");
    workers_.insert("link-writer");
  }
  std::thread([this, link] {
    if (hooks_.task_start) hooks_.task_start("link-writer");
    link->WriteLoop();
    workerDone("link-writer");
  }).detach();
  std::thread([this, link, on_end = std::move(on_end)] {
    if (hooks_.task_start) hooks_.task_start("link");
    serveLink(link);
    if (on_end) on_end();
    workerDone("link");
  }).detach();
  return true;
}

base::Result<peer::Link> Daemon::dialTLS(const std::string& address) {
  base::Result<std::unique_ptr<transport::Conn>> conn = transport::Dial(address);
  if (!conn) return base::Fail(conn.error());
  auto link = std::make_shared<StreamLink>(std::move(*conn), log_);
  if (!startLink(link)) {
    link->Close();
    return base::Fail(ErrShuttingDown());
  }
  return peer::Link(link);
}

void Daemon::serveLink(std::shared_ptr<StreamLink> link) {
  // Like the UDP loop's, handed on before a read that would wait.
  receiveBatches batches(*udp_, *ifc_, log_);
  for (;;) {
    if (batches.Full() || !link->conn().Buffered()) batches.Flush();
    (void)link->conn().SetReadDeadline(std::chrono::steady_clock::now() + kLinkIdle);
    base::Result<std::vector<uint8_t>> frame = transport::readFrame(link->conn().stream());
    if (!frame) break;
    mgr_->HandleLink(link, *frame);
  }
  batches.Flush();
  link->Close();
  mgr_->ClearLink(link);
  {
    base::MutexLock lock(links_mu_);
    links_.erase(link);
  }
}

void Daemon::acceptLoop(std::stop_token stop) {
  base::Duration backoff{};
  std::optional<base::MonoTime> last_log;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    base::Result<std::unique_ptr<transport::Conn>> conn = tls_ln_->Accept();
    if (conn) {
      backoff = {};
      gate_->Admit(std::move(*conn));
      continue;
    }
    if (conn.error().Has(transport::kListenerClosed) || stop.stop_requested()) return;
    // Out of descriptors, buffers or memory: what frees them is other links ending, so keep
    // trying, a little later each time.
    backoff = backoff == base::Duration{} ? base::Duration(kAcceptBackoffMin)
                                          : std::min<base::Duration>(backoff * 2, kAcceptBackoffMax);
    const base::MonoTime now = std::chrono::steady_clock::now();
    if (!last_log || now - *last_log >= kAcceptLogEvery) {
      last_log = now;
      log_.Warn("tls accept failed; retrying", {{"err", conn.error()}});
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, backoff, [] { return false; });
  }
}

void Daemon::tunLoop() {
  // Everything one device read brought (the segments of a large TCP packet) is sealed first and
  // then sent together.
  transport::UDP::Batch sends;
  t_sends = &sends;
  static_assert(tunif::kHeadroom >= peer::kTUNHeadroom);
  for (;;) {
    base::Result<std::span<uint8_t>> packet = ifc_->ReadPacket();
    if (!packet) break;
    // Sealed where it lies: the manager writes the payload kind into the room the interface
    // leaves in front of the packet.
    mgr_->HandleTUN(std::span(packet->data() - tunif::kHeadroom, tunif::kHeadroom + packet->size()),
                    tunif::kHeadroom);
    if (ifc_->Queued() == 0 || sends.size() >= kMaxBatch) flushSends(sends);
  }
  flushSends(sends);
  t_sends = nullptr;
}

void Daemon::flushSends(transport::UDP::Batch& sends) {
  if (sends.empty()) return;
  base::Status st = udp_->SendBatch(sends);
  if (!st) log_.Debug("send failed", {{"err", st.error()}});
}

void Daemon::udpLoop() {
  receiveBatches batches(*udp_, *ifc_, log_);
  udp_->ReadLoop(
      [this, &batches](std::span<const uint8_t> packet, const base::AddrPort& from) {
        mgr_->HandleUDP(from, packet);
        if (batches.Full()) batches.Flush();
      },
      &log_, [&batches] { batches.Flush(); });
}

void Daemon::saveCache(std::string_view failure_message) {
  base::Status st = discovery::SaveCache(state_path_, table_->ConfirmedSnapshot());
  if (!st) log_.Warn(failure_message, {{"path", state_path_}, {"err", st.error()}});
}

void Daemon::saveCacheLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  for (;;) {
    // Wakes at the interval, or at once when the stop is requested.
    cv.wait_for(lock, stop, kCacheSaveInterval, [] { return false; });
    if (stop.stop_requested()) return;
    saveCache("could not save endpoint cache");
  }
}

void Daemon::abortRun(bool dns, bool ctl) {
  {
    base::MutexLock lock(links_mu_);
    shutdown_ = true;
  }
  if (dns && dns_) (void)dns_->Close();
  if (ctl && ctl_) (void)ctl_->Close();
  if (metrics_) metrics_->Close();  // nothing to do unless it listens
  (void)udp_->Close();
  (void)ifc_->Close();
  // The servers started so far run on tasks of their own; the daemon may be destroyed as soon
  // as Run returns.
  waitWorkers();
}

base::Status Daemon::Run(std::stop_token stop) {
  if (ctl_) {
    if (base::Status st = ctl_->Listen(); !st) {
      abortRun(false, false);
      return st;
    }
    startWorker("control", [this] { ctl_->Serve(); });
  }
  if (dns_) {
    if (base::Status st = dns_->Listen(); !st) {
      abortRun(false, true);
      return st;
    }
    startWorker("dns", [this] { dns_->Serve(); });
  }
  if (metrics_) {
    if (base::Status st = metrics_->Listen(); !st) {
      abortRun(true, true);
      return st;
    }
    log_.Info("metrics listening", {{"addr", metrics_->Addr()}});
    startWorker("metrics", [this] { metrics_->Serve(); });
  }
  if (!tls_listen_.empty() && relay_) {
    base::Result<std::unique_ptr<transport::Listener>> ln = transport::ListenTLS(tls_listen_);
    if (!ln) {
      abortRun(true, true);
      return base::Fail(ln.error());
    }
    tls_ln_ = std::move(*ln);
    // Accepted links wait in the gate, all on its one task, until they authenticate; then they
    // are served like dialed ones.
    LinkLimits limits;
    if (hooks_.link_auth_timeout != base::Duration{}) limits.auth_timeout = hooks_.link_auth_timeout;
    base::Result<std::unique_ptr<LinkGate>> gate = LinkGate::Create(
        LinkGate::Handlers{
            .handle = [this](const std::shared_ptr<StreamLink>& link,
                             std::span<const uint8_t> frame) { mgr_->HandleLink(link, frame); },
            .promote = [this](const std::shared_ptr<StreamLink>& link,
                              std::function<void()> release) {
              return startLink(link, std::move(release));
            }},
        limits, log_);
    if (!gate) {
      (void)tls_ln_->Close();
      abortRun(true, true);
      return base::Fail(gate.error());
    }
    gate_ = std::move(*gate);
    startWorker("link-gate", [this, stop] { gate_->Run(stop); });
    startWorker("accept", [this, stop] { acceptLoop(stop); });
  }
  startWorker("udp", [this] { udpLoop(); });
  startWorker("tun", [this] { tunLoop(); });
  if (!state_path_.empty()) {
    startWorker("cache", [this, stop] { saveCacheLoop(stop); });
  }
  if (port_mapping_) {
    // Router port mapping: each change of the public endpoint goes to the manager, which
    // advertises it; the mapper ends by itself once the stop is requested.
    const uint16_t port = udp_->LocalPort();
    startWorker("portmapper", [this, stop, port] {
      portmapper::Mapper mapper = portmapper::NewMapper(port, log_);
      mapper.Run(stop, [this](const base::AddrPort& ep) { mgr_->SetMappedEndpoint(ep); });
    });
  }

  // A settled change of the host's addresses (a new network, a new lease) goes to the manager,
  // which tells the peers and tries every path again. Without the watcher (no netlink socket)
  // the peers notice the move themselves, only later.
  std::unique_ptr<peer::AddressWatcher> watcher;
  {
    const uint16_t port = udp_->LocalPort();
    base::Result<std::unique_ptr<peer::AddressWatcher>> w = peer::AddressWatcher::Start(
        [this, port] { mgr_->HostAddressesChanged(peer::localEndpoints(port)); });
    if (w) {
      watcher = std::move(*w);
    } else {
      log_.Warn("cannot watch the host's addresses; moves are noticed later",
                {{"err", w.error()}});
    }
  }

  {
    base::MutexLock lock(reload_mu_);
    announce_reloads_ = true;
    NotifyReady("running");
  }
  mgr_->Connect();
  mgr_->Run(stop);
  watcher.reset();  // no call into the manager after this
  {
    // Waits for a reload that runs, so its READY comes before STOPPING.
    base::MutexLock lock(reload_mu_);
    announce_reloads_ = false;
    NotifyStopping("shutting down");
  }

  // Shutdown, in this order.
  std::vector<std::shared_ptr<StreamLink>> open_links;
  {
    base::MutexLock lock(links_mu_);
    shutdown_ = true;
    open_links.assign(links_.begin(), links_.end());
  }
  if (tls_ln_) (void)tls_ln_->Close();
  if (dns_) (void)dns_->Close();
  if (ctl_) (void)ctl_->Close();
  if (metrics_) metrics_->Close();
  (void)udp_->Close();
  (void)ifc_->Close();
  for (const auto& link : open_links) link->Close();
  waitWorkers();
  if (!state_path_.empty()) saveCache("could not save endpoint cache at shutdown");
  return base::Fail(ErrCanceled());
}

void Daemon::waitWorkers() {
  std::unique_lock lock(links_mu_.native());
  // The analysis cannot follow a condition variable on the native mutex; workers_ is read here
  // with links_mu_ held through `lock`.
  workers_zero_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS {
    if (hooks_.workers_left) hooks_.workers_left(workers_);
    return workers_.empty();
  });
}

}  // namespace veln::daemon
