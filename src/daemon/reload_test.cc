// Live reload: the summary texts, the service comparison, the restart-only keys, and a running
// daemon reloading an edited file through its control socket and directly (as the hang-up
// watcher does).
#include "daemon/reload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "config/toml_codec.h"
#include "control/client.h"
#include "daemon/daemon.h"
#include "testing/temp_dir.h"

namespace veln::daemon {
namespace {

// Every text is compared whole, so spacing and wording are fixed. An ignored key alone is enough
// to leave the short "no changes" form: the counts are then printed as zeros, and "require" stays
// as it is even for a single key.
TEST(ReloadSummaryTest, Texts) {
  struct Case {
    const char* name;
    int added, removed, updated, renamed;
    bool relay, services;
    std::vector<std::string> ignored;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", 0, 0, 0, 0, false, false, {}, "reload: no changes"},
      {"a peer added and two keys ignored",
       1,
       0,
       0,
       0,
       false,
       false,
       {"listen_port", "tls_listen"},
       "reload: +1 peers, -0 peers, 0 endpoints updated, 0 renamed, services unchanged, relay "
       "unchanged (ignored: listen_port, tls_listen require restart)"},
      {"only an ignored key",
       0,
       0,
       0,
       0,
       false,
       false,
       {"listen_port"},
       "reload: +0 peers, -0 peers, 0 endpoints updated, 0 renamed, services unchanged, relay "
       "unchanged (ignored: listen_port require restart)"},
      {"every count and flag",
       2,
       3,
       4,
       5,
       true,
       true,
       {},
       "reload: +2 peers, -3 peers, 4 endpoints updated, 5 renamed, services changed, relay "
       "changed"},
      {"services alone",
       0,
       0,
       0,
       0,
       false,
       true,
       {},
       "reload: +0 peers, -0 peers, 0 endpoints updated, 0 renamed, services changed, relay "
       "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatReloadSummary(c.added, c.removed, c.updated, c.renamed, c.relay, c.services,
                                  c.ignored),
              c.want);
  }
}

// Sets only the name and the services. That is enough for comparisons that match peers by name and
// never validate; a peer that goes into a file a daemon loads needs a key as well, as StanzaOf
// gives it.
config::Peer PeerNamed(const std::string& name, std::vector<config::Service> services) {
  config::Peer p;
  p.Name = name;
  p.Services = std::move(services);
  return p;
}

TEST(ReloadSummaryTest, ServicesDiffer) {
  const config::Service ssh{"ssh", "tcp", 22}, web{"web", "tcp", 80}, dns{"dns", "udp", 53};
  config::Config base;
  base.Services = {ssh, web};
  base.Peers = {PeerNamed("b", {dns}), PeerNamed("c", {})};
  struct Case {
    const char* name;
    std::function<void(config::Config&)> edit;
    bool want;
  };
  // The base has its own list {ssh, web} and the peers b {dns} and c {}. In the two rename cases
  // dns gives way to web, yet the answer is false: "b" is then missing from one side and "bee" or
  // "B" from the other, so no pair is left to compare.
  const Case cases[] = {
      {"same", [](auto&) {}, false},
      {"own services reordered",
       [&](auto& c) {
         c.Services = {web, ssh};
       },
       true},
      {"own service port changed", [](auto& c) { c.Services[1].Port = 8080; }, true},
      {"own service removed", [](auto& c) { c.Services.pop_back(); }, true},
      {"peers reordered", [](auto& c) { std::swap(c.Peers[0], c.Peers[1]); }, false},
      {"a peer's service protocol changed", [](auto& c) { c.Peers[0].Services[0].Proto = "tcp"; },
       true},
      {"a peer's service added", [&](auto& c) { c.Peers[1].Services = {web}; }, true},
      {"an added peer with services", [&](auto& c) { c.Peers.push_back(PeerNamed("d", {web})); },
       false},
      {"a removed peer", [](auto& c) { c.Peers.pop_back(); }, false},
      {"a peer renamed with other services", [&](auto& c) { c.Peers[0] = PeerNamed("bee", {web}); },
       false},
      {"a peer renamed in letter case only with other services",
       [&](auto& c) { c.Peers[0] = PeerNamed("B", {web}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the edits from piling up.
    config::Config next = base;
    c.edit(next);
    EXPECT_EQ(servicesDiffer(base, next), c.want);
  }
}

TEST(ReloadSummaryTest, RestartOnlyKeysInTheirOrder) {
  config::Config a = config::Generate("a", "").value();
  config::Config b = a;
  EXPECT_TRUE(restartOnlyChanges(a, b).empty());
  // The five keys are set in the reverse of the expected order, so the list has to follow the
  // function's fixed order. The two keys with a strict format are borrowed from newly generated
  // configurations, which keeps them well formed while making them differ.
  b.NetworkPSK = config::Generate("x", "").value().NetworkPSK;
  b.PortMapping = true;
  b.TLSListen = ":443";
  b.ListenPort = 7001;
  b.PrivateKey = config::Generate("y", "").value().PrivateKey;
  EXPECT_EQ(restartOnlyChanges(a, b),
            (std::vector<std::string>{"private_key", "listen_port", "tls_listen", "port_mapping",
                                      "network_psk"}));
  // Everything else takes effect at once.
  config::Config c = a;
  c.Name = "renamed";
  c.Relay = true;
  c.RelayRate = "1MB";
  c.Services = {{"ssh", "tcp", 22}};
  c.Peers = {PeerNamed("b", {})};
  EXPECT_TRUE(restartOnlyChanges(a, c).empty());
}

// A TUN device that carries nothing: reads block until Close.
class IdleIface : public tunif::Iface {
 public:
  // The flag is set under the mutex so that a reader between its check and its wait cannot miss
  // the wake-up. It is never cleared, so reads after Close fail at once.
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  // Waiting on the flag instead of the bare notification covers spurious wake-ups and a Close that
  // came before the read. The one way out is the kClosed failure; no packet is ever delivered.
  base::Result<std::span<uint8_t>> ReadPacket() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return base::Fail(tunif::kClosed);
  }
  // Packets are dropped and reported as written.
  base::Status WritePacket(std::span<const uint8_t>) override { return {}; }
  const std::string& Name() const override { return name_; }
  int MTU() const override { return tunif::kMTU; }

 private:
  // Guards closed_; the name is not changed after construction and needs no lock.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::string name_ = "idle0";
};

// The entry another node would keep for cfg: the public key is derived from cfg's own identity, so
// cfg must hold a valid private key. The port merely gives the endpoint a distinct text; nothing
// in these tests expects an answer from it.
config::Peer StanzaOf(const config::Config& cfg, uint16_t port) {
  config::Peer p;
  p.Name = cfg.Name;
  p.PubKey = cfg.Identity().value().public_key.String();
  p.Endpoints = {base::StrCat("127.0.0.1:", port)};
  return p;
}

// The names come in the order the manager reports them, and the tests compare that order too. It
// need not be the file's order: after the file's peers are swapped, the result expected is still
// b, then c.
std::vector<std::string> PeerNames(Daemon& d) {
  std::vector<std::string> names;
  for (const status::PeerStatus& ps : d.manager().Status().peers) names.push_back(ps.name);
  return names;
}

void WriteRaw(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode is set. Without mode 0600 the reload could refuse the file for its
  // permissions, hiding the error the text was written to cause.
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

TEST(DaemonReloadTest, AnEditedFileIsAppliedStepByStepAndABadOneChangesNothing) {
  veln::testing::TempDir dir("veln-reload");
  std::mutex log_mu;
  std::vector<std::string> lines;
  // The daemon logs from its own threads while the test reads, so the lines are shared under
  // log_mu.
  base::Logger log([&](std::string_view l) {
    std::lock_guard lock(log_mu);
    lines.emplace_back(l);
  });
  // Hands over the collected lines and leaves the list empty, so each step counts only what was
  // logged since the last call.
  auto take_lines = [&] {
    std::lock_guard lock(log_mu);
    return std::exchange(lines, {});
  };

  const std::string path = dir.Sub("veln.toml");
  config::Config cfg = config::Generate("a", "").value();
  const config::Config b = config::Generate("b", cfg.NetworkPSK).value();
  const config::Config c = config::Generate("c", cfg.NetworkPSK).value();
  std::unique_ptr<transport::UDP> udp = transport::UDP::Listen(0).value();
  // Port 0 lets the system choose, so the real port is known only after binding. It is recorded
  // before the file is saved and the daemon is built, so that file, daemon and socket agree and
  // the first step can expect "no changes".
  cfg.ListenPort = udp->LocalPort();
  cfg.Services = {{"ssh", "tcp", 22}, {"web", "tcp", 80}};
  cfg.Peers = {StanzaOf(b, 1)};
  ASSERT_TRUE(cfg.Save(path).has_value());

  Options opts;
  opts.config_path = path;
  opts.control_path = dir.Sub("ctl.sock");
  opts.dns_addr = "127.0.0.1:0";
  auto d = Daemon::New(cfg, std::make_unique<IdleIface>(), std::move(udp), opts, log);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return (*d)->Run(stop.get_token()); });
  // The control socket answers once Run has opened it.
  for (int i = 0; i < 200 && !control::Status(opts.control_path); i++) {
    // At most 200 pauses of 10 ms, about two seconds of sleep. The loop then goes on either way,
    // and a daemon that never answered shows up as failed steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Drops the start-up lines, which would otherwise be counted in the first step.
  take_lines();

  // Each step edits the file (or writes raw text), reloads through the control socket or
  // directly, and states the reply and the peer set after it.
  struct Step {
    const char* name;
    std::function<void(config::Config&)> edit;  // applied to the last saved configuration
    // A step with raw text leaves edit null, so this must be tested before edit is called.
    const char* raw;                            // written instead, when set
    bool via_control;
    std::string want;  // the summary, or "error: " and the start of the error text
    std::vector<std::string> peers;
    std::vector<std::string> warned;  // fields named by restart warnings
  };
  const std::string plus_c =
      "reload: +1 peers, -0 peers, 0 endpoints updated, 0 renamed, services unchanged, relay "
      "unchanged";
  // The steps build on one another and their order matters: each edit starts from the last
  // configuration that was accepted. For example, relay_rate goes from "1MB" to "1024KB", the same
  // amount, so the second spelling must count as no change.
  const Step steps[] = {
      {"unchanged", [](auto&) {}, nullptr, true, "reload: no changes", {"b"}, {}},
      {"a peer added",
       [&](auto& f) { f.Peers.push_back(StanzaOf(c, 2)); },
       nullptr,
       false,
       plus_c,
       {"b", "c"},
       {}},
      {"listen_port and tls_listen changed",
       [](auto& f) {
         // Picks a port sure to differ from the current one: 1, or 2 if it is already 1. The next
         // step reloads the same file and expects "no changes" without warnings, so a difference
         // in a restart-only key is reported once and not on every reload.
         f.ListenPort = f.ListenPort == 1 ? 2 : 1;
         f.TLSListen = "127.0.0.1:8443";
       },
       nullptr,
       true,
       "reload: +0 peers, -0 peers, 0 endpoints updated, 0 renamed, services unchanged, relay "
       "unchanged (ignored: listen_port, tls_listen require restart)",
       {"b", "c"},
       {"listen_port", "tls_listen"}},
      {"the same file again", [](auto&) {}, nullptr, true, "reload: no changes", {"b", "c"}, {}},
      {"own services reordered",
       [](auto& f) { std::swap(f.Services[0], f.Services[1]); },
       nullptr,
       false,
       "reload: +0 peers, -0 peers, 0 endpoints updated, 0 renamed, services changed, relay "
       "unchanged",
       {"b", "c"},
       {}},
      {"peers reordered",
       [](auto& f) { std::swap(f.Peers[0], f.Peers[1]); },
       nullptr,
       true,
       "reload: no changes",
       {"b", "c"},
       {}},
      {"a peer renamed and given an endpoint",
       [](auto& f) {
         // The swap in the step before put c first, so this entry is c. Its key stays the same,
         // which makes the new name a rename and not a removal plus an addition; the second
         // endpoint next to port 2 counts as one update. The later removal of the first entry
         // takes out this peer.
         f.Peers[0].Name = "cee";
         f.Peers[0].Endpoints.push_back("127.0.0.1:3");
       },
       nullptr,
       true,
       "reload: +0 peers, -0 peers, 1 endpoints updated, 1 renamed, services unchanged, relay "
       "unchanged",
       {"b", "cee"},
       {}},
      {"relay turned on",
       [](auto& f) { f.Relay = true; },
       nullptr,
       false,
       "reload: +0 peers, -0 peers, 0 endpoints updated, 0 renamed, services unchanged, relay "
       "changed",
       {"b", "cee"}, {}},
      {"relay_rate alone", [](auto& f) { f.RelayRate = "1MB"; }, nullptr, true,
       "reload: +0 peers, -0 peers, 0 endpoints updated, 0 renamed, services unchanged, relay "
       "changed",
       {"b", "cee"}, {}},
      {"the same rate written another way", [](auto& f) { f.RelayRate = "1024KB"; }, nullptr,
       false, "reload: no changes", {"b", "cee"}, {}},
      {"relay_rate_per_peer alone", [](auto& f) { f.RelayRatePerPeer = "64KB"; }, nullptr, false,
       "reload: +0 peers, -0 peers, 0 endpoints updated, 0 renamed, services unchanged, relay "
       "changed",
       {"b", "cee"}, {}},
      {"a peer removed", [](auto& f) { f.Peers.erase(f.Peers.begin()); }, nullptr, true,
       "reload: +0 peers, -1 peers, 0 endpoints updated, 0 renamed, services unchanged, relay "
       "unchanged",
       {"b"},
       {}},
      {"a syntax error",
       nullptr,
       "name = \"a\"\npeers = [\n",
       true,
       "error: reload aborted, config unchanged: ",
       {"b"},
       {}},
      {"a bad key",
       [&](auto& f) {
         // By now c has been removed from the configuration, so adding it again is valid but for
         // the key text. The error must name the peer, and b must remain the only one running.
         f.Peers.push_back(StanzaOf(c, 2));
         f.Peers.back().PubKey = "not a key";
       },
       nullptr,
       true,
       "error: reload aborted, config unchanged: config: peer \"c\" pubkey",
       {"b"},
       {}},
      {"a duplicate name",
       [&](auto& f) {
         // The key is c's and valid, so the name alone is at fault: "B" collides with "b" because
         // this check ignores letter case, unlike the exact match in servicesDiffer.
         f.Peers.push_back(StanzaOf(c, 2));
         f.Peers.back().Name = "B";
       },
       nullptr,
       false,
       "error: reload aborted, config unchanged: config: node name \"B\" collides",
       {"b"},
       {}},
      {"the last good file again", [](auto&) {}, nullptr, true, "reload: no changes", {"b"}, {}},
  };

  // The last accepted configuration. Failed steps do not advance it, so a broken edit is gone from
  // the next step's file.
  config::Config good = cfg;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    config::Config next = good;
    if (s.raw != nullptr) {
      WriteRaw(path, s.raw);
    } else {
      s.edit(next);
      // Save validates nothing, so broken files are written as they are.
      ASSERT_TRUE(next.Save(path).has_value());
    }
    base::Result<std::string> got =
        s.via_control ? control::Reload(opts.control_path) : (*d)->Reload();
    // Folds success and failure into one text, so a step needs a single expected string for both
    // the control socket and the direct call.
    const std::string text = got ? *got : "error: " + got.error().text();
    if (s.want.starts_with("error: ")) {
      // Only the start is compared, since the rest of the message is detail the step does not fix.
      EXPECT_TRUE(text.starts_with(s.want)) << text;
    } else {
      EXPECT_EQ(text, s.want);
      // Ignored restart-only values are kept here too. The later files must repeat them, or the
      // change back would be reported as a new one.
      good = next;
    }
    // Checked after refused files as well: a failed reload must leave the running peers alone.
    EXPECT_EQ(PeerNames(**d), s.peers);
    const std::vector<std::string> lines = take_lines();
    // Every reload, asked for by either road, logs its outcome.
    const std::string outcome = got ? "INFO " + *got : "ERROR reload failed";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(outcome) != l.npos; }),
              1)
        << outcome;
    std::vector<std::string> warned;
    for (const std::string& l : lines) {
      auto at = l.find("WARN reload: change requires a restart; ignoring field=");
      if (at == std::string::npos) continue;
      // The field name is what follows the last equals sign, less a line feed if there is one:
      // "... ignoring field=tls_listen" gives "tls_listen".
      std::string field = l.substr(l.rfind('=') + 1);
      if (field.ends_with('\n')) field.pop_back();
      warned.push_back(field);
    }
    EXPECT_EQ(warned, s.warned);
  }
  // A misspelt key: the file loads, and the reload names the key and its line.
  {
    base::Result<std::string> text = config::Encode(good);
    ASSERT_TRUE(text.has_value());
    WriteRaw(path, "servics = []\n" + *text);
    ASSERT_TRUE(control::Reload(opts.control_path).has_value());
    const std::vector<std::string> lines = take_lines();
    const std::string want =
        "WARN config: unknown key \"servics\" ignored (line 1); did you mean "
        "\"services\"?";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(want) != l.npos; }),
              1);
  }
  // A file that group or others may read is refused like any invalid one.
  ASSERT_TRUE(good.Save(path).has_value());
  ::chmod(path.c_str(), 0644);
  // The content was just saved from the good configuration, so the mode is the only thing that can
  // cause the refusal.
  base::Result<std::string> got = (*d)->Reload();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text().starts_with("reload aborted, config unchanged: config: "))
      << got.error().text();
  EXPECT_NE(got.error().text().find("insecure permissions"), std::string::npos);

  stop.request_stop();
  // Waits for Run to return; a requested stop is reported as a cancellation error, not as success.
  EXPECT_TRUE(run.get().error().Has(ErrCanceled()));
}

// Reloads from the hang-up watcher and the control socket at once, racing with a stop: every
// one returns a summary, none deadlocks, and a reload after Run has returned still works.
TEST(DaemonReloadTest, ConcurrentReloadsAndAStop) {
  veln::testing::TempDir dir("veln-reload");
  base::Logger log([](std::string_view) {});
  const std::string path = dir.Sub("veln.toml");
  config::Config cfg = config::Generate("a", "").value();
  const config::Config b = config::Generate("b", cfg.NetworkPSK).value();
  const config::Config c = config::Generate("c", cfg.NetworkPSK).value();
  std::unique_ptr<transport::UDP> udp = transport::UDP::Listen(0).value();
  cfg.ListenPort = udp->LocalPort();
  cfg.Peers = {StanzaOf(b, 1)};
  ASSERT_TRUE(cfg.Save(path).has_value());
  Options opts;
  opts.config_path = path;
  opts.control_path = dir.Sub("ctl.sock");
  auto d = Daemon::New(cfg, std::make_unique<IdleIface>(), std::move(udp), opts, log);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return (*d)->Run(stop.get_token()); });
  for (int i = 0; i < 200 && !control::Status(opts.control_path); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Counted from three threads and checked once after all of them have been joined, as a total.
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  // One thread keeps rewriting the file (atomically) between one and two peers.
  std::thread writer([&] {
    config::Config next = cfg;
    for (int i = 0; !done.load(); i++) {
      next.Peers = {StanzaOf(b, 1)};
      // Even rounds write b alone and odd rounds b and c, so reloads keep adding and removing a
      // peer.
      if (i % 2 == 1) next.Peers.push_back(StanzaOf(c, 2));
      if (!next.Save(path)) failures++;
    }
  });
  std::thread direct([&] {
    while (!done.load()) {
      // Runs on through the stop and after Run has returned; a failure at any point counts.
      if (!(*d)->Reload()) failures++;
    }
  });
  std::thread via_control([&] {
    // A fixed number of rounds, so this thread ends by itself without watching done.
    for (int i = 0; i < 20; i++) {
      // Once the stop came the socket is gone; only the answers before count.
      base::Result<std::string> r = control::Reload(opts.control_path);
      // A refused reload has an error text starting with "reload"; other errors, such as a failed
      // connection, are not counted.
      if (!r && r.error().text().starts_with("reload")) failures++;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.request_stop();
  // The stop must complete while the writer and the direct reloads are still busy, so done is set
  // only later.
  EXPECT_TRUE(run.get().error().Has(ErrCanceled()));
  via_control.join();
  done = true;
  direct.join();
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  base::Result<std::string> after = (*d)->Reload();
  EXPECT_TRUE(after.has_value()) << after.error().text();
  const std::vector<std::string> names = PeerNames(**d);
  // Which file came last depends on the round in which the writer stopped, so both peer sets are
  // right.
  EXPECT_TRUE(names == std::vector<std::string>{"b"} ||
              names == (std::vector<std::string>{"b", "c"}));
}

TEST(DaemonReloadTest, WithoutAConfigPathNothingIsRead) {
  base::Logger log([](std::string_view) {});
  config::Config cfg = config::Generate("a", "").value();
  // Default options carry no configuration path, and Run is never started: Reload must report the
  // missing path by itself.
  auto d = Daemon::New(cfg, std::make_unique<IdleIface>(), transport::UDP::Listen(0).value(),
                       Options{}, log);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  base::Result<std::string> got = (*d)->Reload();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "reload: no config path (daemon started without one)");
}

}  // namespace
}  // namespace veln::daemon
