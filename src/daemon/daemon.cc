#include "daemon/daemon.h"

#include <semaphore>

#include "discovery/cache.h"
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

// At most this many accepted stream links are served at once; dialed links do not count.
constexpr int kMaxAcceptedLinks = 128;
// A link on which no frame arrives for this long is closed (the TLS handshake of an accepted
// link must finish within it too).
constexpr auto kLinkIdle = std::chrono::seconds(60);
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

}  // namespace

class Daemon::linkSender : public peer::ClosableSender {
 public:
  explicit linkSender(std::unique_ptr<transport::Conn> conn) : conn_(std::move(conn)) {}
  base::Status Send(std::span<const uint8_t> frame) override { return conn_->Send(frame); }
  void Close() override { (void)conn_->Close(); }
  transport::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<transport::Conn> conn_;
};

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
    h.reload = [self] { return self->Reload(); };
    d->ctl_ = std::make_unique<control::Server>(opts.control_path, std::move(h), &log);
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

base::Result<std::string> Daemon::Reload() {
  base::MutexLock lock(reload_mu_);
  // Live reload of the peer set is not part of this build; the daemon keeps its configuration.
  return base::Fail("reload not supported");
}

bool Daemon::startWorker(std::function<void()> body) {
  {
    base::MutexLock lock(links_mu_);
    if (shutdown_) return false;
    workers_++;
  }
  std::thread([this, body = std::move(body)] {
    body();
    workerDone();
  }).detach();
  return true;
}

void Daemon::workerDone() {
  base::MutexLock lock(links_mu_);
  if (--workers_ == 0) workers_zero_.notify_all();
}

bool Daemon::startLink(const std::shared_ptr<linkSender>& link) {
  {
    base::MutexLock lock(links_mu_);
    if (shutdown_) return false;
    links_.insert(link);
    workers_++;
  }
  std::thread([this, link] { serveLink(link); }).detach();
  return true;
}

base::Result<peer::Link> Daemon::dialTLS(const std::string& address) {
  base::Result<std::unique_ptr<transport::Conn>> conn = transport::Dial(address);
  if (!conn) return base::Fail(conn.error());
  auto link = std::make_shared<linkSender>(std::move(*conn));
  if (!startLink(link)) {
    link->Close();
    return base::Fail(ErrShuttingDown());
  }
  return peer::Link(link);
}

void Daemon::serveLink(std::shared_ptr<linkSender> link) {
  for (;;) {
    (void)link->conn().SetReadDeadline(std::chrono::steady_clock::now() + kLinkIdle);
    base::Result<std::vector<uint8_t>> frame = transport::readFrame(link->conn().stream());
    if (!frame) break;
    mgr_->HandleLink(link, *frame);
  }
  link->Close();
  mgr_->ClearLink(link);
  {
    base::MutexLock lock(links_mu_);
    links_.erase(link);
  }
  workerDone();
}

void Daemon::acceptLoop() {
  auto slots = std::make_shared<std::counting_semaphore<kMaxAcceptedLinks>>(kMaxAcceptedLinks);
  for (;;) {
    base::Result<std::unique_ptr<transport::Conn>> conn = tls_ln_->Accept();
    if (!conn) return;
    if (!slots->try_acquire()) {
      (void)(*conn)->Close();
      continue;
    }
    auto link = std::make_shared<linkSender>(std::move(*conn));
    std::thread([this, link, slots] {
      bool registered = false;
      {
        base::MutexLock lock(links_mu_);
        if (!shutdown_) {
          links_.insert(link);
          workers_++;
          registered = true;
        }
      }
      if (registered) {
        serveLink(link);
      } else {
        link->Close();
      }
      slots->release();
    }).detach();
  }
}

void Daemon::tunLoop() {
  // Everything one device read brought (the segments of a large TCP packet) is sealed first and
  // then sent together.
  transport::UDP::Batch sends;
  t_sends = &sends;
  for (;;) {
    base::Result<std::vector<uint8_t>> packet = ifc_->ReadPacket();
    if (!packet) break;
    mgr_->HandleTUN(*packet);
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
  // The packets opened from one receive call go to the interface together, consecutive segments
  // of a TCP stream merged where the device takes that.
  tunif::PacketBatch deliveries(ifc_->MergesTCP());
  t_deliveries = &deliveries;
  auto flush = [this, &deliveries] {
    if (deliveries.empty()) return;
    base::Status st = ifc_->WriteBatch(deliveries);
    if (!st) log_.Debug("tun write failed", {{"err", st.error()}});
  };
  udp_->ReadLoop(
      [this, &deliveries, &flush](std::vector<uint8_t> packet, const base::AddrPort& from) {
        mgr_->HandleUDP(from, packet);
        if (deliveries.added() >= kMaxBatch) flush();
      },
      &log_, flush);
  flush();
  t_deliveries = nullptr;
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

void Daemon::closeOpened(bool dns, bool ctl) {
  if (dns && dns_) (void)dns_->Close();
  if (ctl && ctl_) (void)ctl_->Close();
  (void)udp_->Close();
  (void)ifc_->Close();
}

base::Status Daemon::Run(std::stop_token stop) {
  if (ctl_) {
    if (base::Status st = ctl_->Listen(); !st) {
      closeOpened(false, false);
      return st;
    }
    startWorker([this] { ctl_->Serve(); });
  }
  if (dns_) {
    if (base::Status st = dns_->Listen(); !st) {
      closeOpened(false, true);
      return st;
    }
    startWorker([this] { dns_->Serve(); });
  }
  if (!tls_listen_.empty() && relay_) {
    base::Result<std::unique_ptr<transport::Listener>> ln = transport::ListenTLS(tls_listen_);
    if (!ln) {
      closeOpened(true, true);
      return base::Fail(ln.error());
    }
    tls_ln_ = std::move(*ln);
    startWorker([this] { acceptLoop(); });
  }
  startWorker([this] { udpLoop(); });
  startWorker([this] { tunLoop(); });
  if (!state_path_.empty()) {
    startWorker([this, stop] { saveCacheLoop(stop); });
  }
  if (port_mapping_) {
    // Router port mapping: each change of the public endpoint goes to the manager, which
    // advertises it; the mapper ends by itself once the stop is requested.
    const uint16_t port = udp_->LocalPort();
    startWorker([this, stop, port] {
      portmapper::Mapper mapper = portmapper::NewMapper(port, log_);
      mapper.Run(stop, [this](const base::AddrPort& ep) { mgr_->SetMappedEndpoint(ep); });
    });
  }

  mgr_->Connect();
  mgr_->Run(stop);

  // Shutdown, in this order.
  std::vector<std::shared_ptr<linkSender>> open_links;
  {
    base::MutexLock lock(links_mu_);
    shutdown_ = true;
    open_links.assign(links_.begin(), links_.end());
  }
  if (tls_ln_) (void)tls_ln_->Close();
  if (dns_) (void)dns_->Close();
  if (ctl_) (void)ctl_->Close();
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
  workers_zero_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return workers_ == 0; });
}

}  // namespace veln::daemon
