// The diagnostics of velnctl: one peer in detail (status NAME), this node's endpoints as its
// peers see them (status -nat), and ping through the overlay with the path of every reply.
//
// ping sends ICMPv6 echo requests from this host to the peer's overlay address, so they take
// the way every application's packets take: the TUN device, the daemon, the peer's path. It
// uses an unprivileged ICMPv6 datagram socket where the system allows one (Linux with
// net.ipv4.ping_group_range covering the caller's group) and a raw socket otherwise, which needs
// root. After each reply it asks the daemon for the peer's path.
#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/flags.h"
#include "cmd/velnctl/cli.h"
#include "cmd/velnctl/commands.h"
#include "control/client.h"
#include "control/protocol.h"
#include "status/json.h"
#include "status/status.h"

namespace veln::velnctl {
namespace {

// A ping reply that has not come within this time is counted as lost.
constexpr auto kReplyWait = std::chrono::seconds(2);
// Echo requests carry this many bytes after the ICMPv6 header (the sequence number of the
// request and some padding, like the usual tools).
constexpr size_t kPingPayload = 56;

// A round trip in milliseconds with two decimals, like ping's.
std::string fmtRTT(std::chrono::nanoseconds rtt) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f ms",
                std::chrono::duration<double, std::milli>(rtt).count());
  return buf;
}

std::string ago(std::chrono::nanoseconds age) {
  std::string a = fmtAge(age);
  return a == "-" ? "now" : a + " ago";
}

// One request over the control socket; on failure the "error:" line is written (the "cannot
// reach" text for a socket problem, the daemon's own text for its error object).
std::optional<nlohmann::ordered_json> ask(const std::string& control, const std::string& word,
                                          const Streams& io) {
  auto reply = control::Call(control, word);
  if (!reply) {
    io.err << "error: cannot reach velnd at " << control << ": " << reply.error().text()
           << "\nis velnd running (and is -control correct)?\n";
    return std::nullopt;
  }
  if (auto daemon_error = control::ReplyError(*reply)) {
    io.err << "error: " << *daemon_error << "\n";
    return std::nullopt;
  }
  return std::move(*reply);
}

}  // namespace

void printPeerDetail(std::ostream& out, const status::PeerDetail& d) {
  const status::PeerStatus& p = d.peer;
  std::string state = p.state;
  if (!p.health.empty()) state += " (" + p.health + ")";
  std::vector<std::vector<std::string>> head = {
      {"peer:", p.name},
      {"key:", p.pubkey},
      {"overlay:", p.overlay},
      {"state:", state},
      {"path:", fmtDash(p.path)},
      {"endpoint:", fmtDash(p.endpoint)},
      {"session:", fmtAge(p.session_age)},
      {"last handshake:", p.last_handshake_age.count() > 0 ? ago(p.last_handshake_age) : "-"},
      {"last received:", p.last_recv_age.count() > 0 ? ago(p.last_recv_age) : "-"},
      {"rtt:", p.rtt.count() > 0 ? fmtRTT(p.rtt) : "-"},
      {"tx:", fmtTraffic(p.tx_pkts, p.tx_bytes)},
      {"rx:", fmtTraffic(p.rx_pkts, p.rx_bytes)},
      {"drops:", fmtDrops(p.tx_drops, p.rx_drops, p.acl_drops, p.tx_clamped)},
  };
  out << formatTable(head);
  out << "\nendpoints (in the order tried):\n";
  if (d.endpoints.empty()) {
    out << "  none\n";
  } else {
    std::vector<std::vector<std::string>> rows = {{"  ENDPOINT", "SOURCE", "SEEN"}};
    for (const status::CandidateEndpoint& c : d.endpoints) {
      rows.push_back({"  " + c.endpoint, c.source, ago(c.age)});
    }
    out << formatTable(rows);
  }
  out << "\npath changes (oldest first):\n";
  if (d.path_history.empty()) {
    out << "  none\n";
  } else {
    std::vector<std::vector<std::string>> rows = {{"  WHEN", "CHANGE", "ENDPOINT", "REASON"}};
    for (const status::PathChange& c : d.path_history) {
      rows.push_back({"  " + ago(c.age), c.from + " -> " + c.to, fmtDash(c.endpoint), c.reason});
    }
    out << formatTable(rows);
  }
}

void printNatReport(std::ostream& out, const status::NatReport& r) {
  out << "listen port: " << r.listen_port << "\n";
  out << "observed by peers:\n";
  if (r.observed.empty()) {
    out << "  none\n";
  } else {
    std::vector<std::vector<std::string>> rows = {{"  ENDPOINT", "SCOPE", "REPORTED"}};
    for (const status::ObservedStatus& o : r.observed) {
      rows.push_back({"  " + o.endpoint, o.scope, ago(o.age)});
    }
    out << formatTable(rows);
  }
  out << "local endpoints:";
  if (r.local.empty()) out << " none";
  for (const std::string& l : r.local) out << " " << l;
  out << "\n" << status::NatVerdict(r) << "\n" << status::NatMappingLine(r) << "\n";
}

namespace {

// One request whose JSON reply decodes into a record: printed as JSON again (-json) or as text.
template <typename T>
int showReply(const std::string& control, const std::string& word, bool json, const Streams& io,
              base::Result<T> (*decode)(const nlohmann::ordered_json&),
              std::string (*encode)(const T&), void (*print)(std::ostream&, const T&)) {
  auto reply = ask(control, word, io);
  if (!reply) return 1;
  base::Result<T> v = decode(*reply);
  if (!v) {
    io.err << "error: " << v.error().text() << "\n";
    return 1;
  }
  if (json) {
    io.out << encode(*v) << "\n";
  } else {
    print(io.out, *v);
  }
  io.out.flush();
  return 0;
}

}  // namespace

int statusPeer(const std::string& control, const std::string& name, bool json, const Streams& io) {
  return showReply<status::PeerDetail>(control, control::PeerRequestWord(name), json, io,
                                       status::PeerDetailFromJson, status::EncodePeerDetail,
                                       printPeerDetail);
}

int statusNat(const std::string& control, bool json, const Streams& io) {
  return showReply<status::NatReport>(control, std::string(control::kRequestNat), json, io,
                                      status::NatReportFromJson, status::EncodeNatReport,
                                      printNatReport);
}

namespace {

// An ICMPv6 socket for echo requests: the unprivileged datagram kind, else a raw one.
base::Result<int> openPingSocket(bool& raw) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  raw = false;
  if (fd >= 0) return fd;
  const int dgram_errno = errno;
  fd = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMPV6);
  if (fd < 0) {
    return std::unexpected(base::Error::FromErrno(
        "ping: icmpv6 socket (an unprivileged one needs net.ipv4.ping_group_range, a raw one root)",
        dgram_errno));
  }
  raw = true;
  // Only echo replies reach a raw socket.
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
  (void)::setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  return fd;
}

base::Status parseCount(std::string_view v, int& out) {
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 1) {
    return base::Fail("must be a whole number of at least 1");
  }
  out = n;
  return {};
}

base::Status parseInterval(std::string_view v, std::chrono::milliseconds& out) {
  std::string text(v);
  char* end = nullptr;
  double secs = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !(secs >= 0.01) || secs > 3600) {
    return base::Fail("must be a number of seconds from 0.01 to 3600");
  }
  out = std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
  return {};
}

// The peer's path word as the daemon has it now ("-" when down); empty when it cannot be asked.
std::string currentPath(const std::string& control, const std::string& name) {
  auto d = control::PeerDetail(control, name);
  if (!d) return "";
  return fmtDash(d->peer.path);
}

}  // namespace

int cmdPing(std::span<const std::string> args, const Streams& io) {
  base::FlagSet set("ping", base::FlagErrorHandling::kContinueOnError);
  setupFlags(set, io);
  std::string control;
  int count = 4;
  std::chrono::milliseconds interval{1000};
  set.StringVar(&control, "control", control::DefaultPath(std::getenv(control::kPathEnv)),
                kControlFlagHelp);
  set.FuncVar("c", "how many echo requests to send (default 4)",
              [&](std::string_view v) { return parseCount(v, count); });
  set.FuncVar("i", "seconds between requests (default 1)",
              [&](std::string_view v) { return parseInterval(v, interval); });
  if (auto code = parseExitOnError(set, args, io)) return *code;
  if (set.Args().size() != 1) {
    set.Usage();
    io.err << "error: ping takes exactly one argument, the peer's name\n";
    return 2;
  }
  const std::string& name = set.Args()[0];

  auto reply = ask(control, control::PeerRequestWord(name), io);
  if (!reply) return 1;
  auto d = status::PeerDetailFromJson(*reply);
  if (!d) {
    io.err << "error: " << d.error().text() << "\n";
    return 1;
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  if (::inet_pton(AF_INET6, d->peer.overlay.c_str(), &to.sin6_addr) != 1) {
    io.err << "error: ping: peer " << base::Quote(name) << " has no overlay address ("
           << base::Quote(d->peer.overlay) << ")\n";
    return 1;
  }
  bool raw = false;
  auto sock = openPingSocket(raw);
  if (!sock) {
    io.err << "error: " << sock.error().text() << "\n";
    return 1;
  }
  const int fd = *sock;
  const uint16_t ident = static_cast<uint16_t>(::getpid());
  std::string path = fmtDash(d->peer.path);
  io.out << "PING " << name << " (" << d->peer.overlay << "): path " << path << "\n";
  io.out.flush();

  int received = 0;
  for (int seq = 1; seq <= count; seq++) {
    const auto sent_at = std::chrono::steady_clock::now();
    std::array<uint8_t, sizeof(icmp6_hdr) + kPingPayload> req{};
    icmp6_hdr hdr{};
    hdr.icmp6_type = ICMP6_ECHO_REQUEST;
    hdr.icmp6_id = htons(ident);
    hdr.icmp6_seq = htons(static_cast<uint16_t>(seq));
    std::memcpy(req.data(), &hdr, sizeof hdr);
    for (size_t i = sizeof hdr; i < req.size(); i++) req[i] = static_cast<uint8_t>(i);
    if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
        0) {
      io.out << "seq=" << seq << " not sent: " << base::ErrnoText(errno) << "\n";
    } else {
      // Wait for the reply to this request; replies to earlier ones and strangers are skipped.
      bool got = false;
      for (;;) {
        const auto left = kReplyWait - (std::chrono::steady_clock::now() - sent_at);
        if (left <= std::chrono::nanoseconds::zero()) break;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
        if (::poll(&p, 1, ms) <= 0) continue;
        std::array<uint8_t, 2048> buf;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < static_cast<ssize_t>(sizeof(icmp6_hdr))) continue;
        icmp6_hdr got_hdr;
        std::memcpy(&got_hdr, buf.data(), sizeof got_hdr);
        // A datagram socket's kernel gives it only its own replies (with an identifier of its
        // choosing); a raw socket sees every echo reply of the host.
        if (got_hdr.icmp6_type != ICMP6_ECHO_REPLY) continue;
        if (raw && ntohs(got_hdr.icmp6_id) != ident) continue;
        if (ntohs(got_hdr.icmp6_seq) != static_cast<uint16_t>(seq)) continue;
        got = true;
        break;
      }
      if (got) {
        received++;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent_at)
                .count();
        std::string now_path = currentPath(control, name);
        if (now_path.empty()) now_path = path;
        char rtt[32];
        std::snprintf(rtt, sizeof rtt, "%.2f", ms);
        io.out << "reply from " << name << ": seq=" << seq << " time=" << rtt
               << " ms path=" << now_path << "\n";
        if (now_path != path) {
          io.out << "path changed: " << path << " -> " << now_path << "\n";
          path = now_path;
        }
      } else {
        io.out << "seq=" << seq << " no reply within " << kReplyWait.count() << "s\n";
      }
    }
    io.out.flush();
    if (seq < count) {
      const auto next = sent_at + interval;
      if (next > std::chrono::steady_clock::now()) std::this_thread::sleep_until(next);
    }
  }
  ::close(fd);
  io.out << count << " sent, " << received << " received\n";
  io.out.flush();
  return received > 0 ? 0 : 1;
}

}  // namespace veln::velnctl
