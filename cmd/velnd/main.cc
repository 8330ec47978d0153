// velnd: the veln daemon. Reads its flags and configuration, creates and configures the TUN
// interface, opens the UDP socket, assembles the daemon and runs it until an interrupt or
// terminate signal; a hang-up reloads the configuration. The only place that turns errors into
// exit statuses: 0 after a normal stop, -version or -h; 1 after a fatal error; 2 after bad flags.
#include <cstdio>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>
#include <thread>

#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/memory.h"
#include "cmd/velnd/priv.h"
#include "config/config.h"
#include "control/protocol.h"
#include "daemon/daemon.h"
#include "daemon/signals.h"
#include "metrics/server.h"
#include "netcfg/netcfg.h"
#include "transport/udp.h"
#include "tunif/iface.h"

namespace veln::velnd {
namespace {

constexpr char kVersion[] = VELN_VERSION;
constexpr int kTunMTU = 1380;
constexpr char kDNSAddr[] = "127.0.0.1";
constexpr uint16_t kDNSPort = 5354;

// The daemon's logger while run() is on the stack; lines it still buffers are written before
// an early exit.
base::Logger* g_log = nullptr;

[[noreturn]] void exitWith(int code) {
  if (g_log != nullptr) g_log->Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

void fatalIf(const base::Status& st) {
  if (st) return;
  if (g_log != nullptr) g_log->Flush();  // earlier log lines come first
  std::cerr << "error: " << st.error().text() << "\n";
  exitWith(1);
}

int run(int argc, char** argv) {
  base::Logger log;
  g_log = &log;
  struct forgetLog {
    ~forgetLog() { g_log = nullptr; }
  } forget_log;

  std::string config_path, ifname, control, state, level, metrics_listen;
  bool dns = true, version = false;
  base::FlagSet flags(argc > 0 ? argv[0] : "velnd", base::FlagErrorHandling::kExitOnError);
  flags.StringVar(&config_path, "config", "veln.toml", "config path");
  flags.StringVar(&ifname, "ifname", std::string(tunif::kDefaultName), "TUN interface name");
  flags.StringVar(&control, "control", std::string(control::kDefaultPath),
                  "control socket path (empty to disable)");
  flags.BoolVar(&dns, "dns", true, "run the embedded .veln DNS resolver");
  flags.StringVar(&state, "state", "veln.state", "endpoint cache path (empty to disable)");
  flags.StringVar(&level, "log-level", "info", "log verbosity: debug|info|warn|error");
  flags.StringVar(&metrics_listen, "metrics", "",
                  "serve Prometheus metrics on IP:port, such as 127.0.0.1:9464 (empty to disable)");
  flags.BoolVar(&version, "version", false, "print version and exit");
  (void)flags.Parse(argc, argv);  // exits with 2 (or 0 for -h) on its own

  if (version) {
    std::cout << "velnd " << kVersion << "\n";
    return 0;
  }
  base::Result<int> lvl = base::ParseLevel(level);
  if (!lvl) {
    std::cerr << "error: bad -log-level " << base::Quote(level)
              << " (want debug|info|warn|error)\n";
    return 2;
  }
  log.SetLevel(*lvl);
  if (!tunif::ValidName(ifname)) {
    std::cerr << "error: invalid -ifname " << base::Quote(ifname)
              << " (want a letter then up to 14 of letters/digits/._-)\n";
    return 2;
  }
  base::AddrPort metrics_addr;
  if (!metrics_listen.empty()) {
    base::Result<base::AddrPort> ap = metrics::ParseListenAddr(metrics_listen);
    if (!ap) {
      std::cerr << "error: " << ap.error().text() << "\n";
      return 2;
    }
    metrics_addr = *ap;
    // Written out by the operator, so honoured; but the page names every peer with its key
    // and endpoint, which only this host should see by default.
    if (!metrics_addr.addr().IsLoopback()) {
      log.Warn("metrics endpoint listens beyond loopback; whoever reaches it sees the peers",
               {{"addr", metrics_addr}});
    }
  }
  fatalIf(platformPrivilegeCheck(log));

  std::vector<std::string> config_warnings;
  base::Result<config::Config> cfg = config::Load(config_path, &config_warnings);
  if (!cfg) fatalIf(base::Fail(cfg.error()));
  for (const std::string& w : config_warnings) log.Warn(w, {{"file", config_path}});
  base::Result<config::IdentityKeys> id = cfg->Identity();
  if (!id) fatalIf(base::Fail(id.error()));
  base::IPAddr overlay = id->public_key.OverlayAddr();

  base::Result<std::unique_ptr<tunif::Iface>> tun = tunif::CreateTUN(ifname, kTunMTU);
  if (!tun) fatalIf(base::Fail(hintPrivilege(tun.error())));
  const std::string actual = (*tun)->Name();

  std::unique_ptr<netcfg::Configurator> host = netcfg::NewConfigurator();
  if (base::Status st = host->ConfigureInterface(actual, overlay); !st) {
    fatalIf(base::Fail(hintPrivilege(st.error())));
  }

  std::string dns_addr;
  if (dns) dns_addr = base::StrCat(kDNSAddr, ":", kDNSPort);

  base::Result<std::unique_ptr<transport::UDP>> udp =
      transport::UDP::Listen(static_cast<uint16_t>(cfg->ListenPort));
  if (!udp) fatalIf(base::Fail(udp.error()));

  daemon::Options opts{.control_path = control,
                       .dns_addr = dns_addr,
                       .state_path = state,
                       .config_path = config_path,
                       .metrics_addr = metrics_addr};
  const std::string name = cfg->Name;
  const int64_t port = cfg->ListenPort;
  base::Result<std::unique_ptr<daemon::Daemon>> d =
      daemon::Daemon::New(std::move(*cfg), std::move(*tun), std::move(*udp), opts, log);
  if (!d) fatalIf(base::Fail(d.error()));

  log.Info("velnd up", {{"version", kVersion},
                        {"name", name},
                        {"overlay", overlay},
                        {"port", port},
                        {"if", actual},
                        {"dns", dns}});

  if (dns) {
    if (base::Status st = host->RegisterDNS(actual, base::IPAddr::Parse(kDNSAddr).value(), kDNSPort);
        !st) {
      log.Warn("split-DNS registration failed; .veln names will not resolve", {{"err", st.error()}});
      log.Info("the resolver still answers .veln names on its own address; forward the veln "
               "domain to it from the host's resolver, or write them to /etc/hosts with velnctl "
               "hosts -write",
               {{"resolver", base::AddrPort(base::IPAddr::Parse(kDNSAddr).value(), kDNSPort).String()}});
    }
  }

  // From here on the signals are taken by the watcher; every thread started later inherits
  // the blocked mask, so none of them is interrupted by a signal. Interrupt and terminate
  // cancel the stop source once; later ones are absorbed. A hang-up reloads.
  std::stop_source stop;
  daemon::Daemon* dm = d->get();
  std::unique_ptr<daemon::SignalWatcher> watcher = daemon::SignalWatcher::Start(
      [stop]() mutable { stop.request_stop(); },
      [dm] { (void)dm->Reload(); });  // the daemon logs the outcome

  base::Status result = (*d)->Run(stop.get_token());
  // The hang-up subscription ends before anything it uses (the daemon, the logger) is gone; a
  // reload still running is waited for.
  watcher->Stop();

  if (dns) {
    if (base::Status st = host->RevertDNS(actual); !st) {
      log.Warn("DNS revert failed", {{"err", st.error()}});
    }
  }
  (void)host->RemoveRoute(actual);
  if (!result && !result.error().Has(daemon::ErrCanceled())) {
    log.Error("velnd exited with error", {{"error", result.error()}});
    return 1;
  }
  log.Info("velnd stopped");
  return 0;
}

}  // namespace
}  // namespace veln::velnd

int main(int argc, char** argv) {
  veln::base::UseOneMallocArena();
  int code = veln::velnd::run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached helper threads (a name lookup left to finish on its own) may still run; leave
  // without running static destructors under them.
  std::_Exit(code);
}
