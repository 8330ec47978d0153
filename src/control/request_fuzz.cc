// Sends arbitrary bytes as a request to a live control server over its socket, the way any
// local program can. The server must answer exactly as the request word says: the status
// snapshot, the candidate list, the reload reply, the one peer asked for by name (or "no peer
// named"), the NAT report, {"error":"unknown request"} for anything else
// (nothing for an empty request), always one line of JSON; and it must go on serving.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "control/fuzz_socket.h"
#include "control/protocol.h"
#include "control/server.h"
#include "status/json.h"

namespace {

using namespace veln;

control::Server* StartServer(const std::string& path) {
  control::Handlers h;
  h.snapshot = [] {
    status::Status s;
    s.node.mapped_endpoint = "203.0.113.1:7000";
    return s;
  };
  h.candidates = [] { return std::vector<status::CandidateStatus>{}; };
  h.reload = []() -> base::Result<std::string> { return std::string("nothing changed"); };
  h.peer_detail = [](std::string_view name) -> std::optional<status::PeerDetail> {
    if (name != "beta") return std::nullopt;
    status::PeerDetail d;
    d.peer.name = "beta";
    return d;
  };
  h.nat = [] { return status::NatReport{.listen_port = 7000}; };
  auto* srv = new control::Server(path, h, nullptr);
  if (!srv->Listen()) std::abort();
  std::thread([srv] { srv->Serve(); }).detach();
  return srv;
}

std::string Exchange(const std::string& path, std::string_view request) {
  int fd = control::fuzz::Connect(path);
  size_t at = 0;
  while (at < request.size()) {
    ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading everything
    at += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = control::fuzz::SocketPath("veln-control-fuzz");
  static control::Server* srv = StartServer(path);
  (void)srv;
  std::string_view request(reinterpret_cast<const char*>(data), size);
  std::string reply = Exchange(path, request);

  // What the server reads: up to and including the first line feed.
  std::string_view line = request.substr(0, request.find('\n') == std::string_view::npos
                                                ? request.size()
                                                : request.find('\n') + 1);
  if (line.empty()) {
    if (!reply.empty()) std::abort();
    return 0;
  }
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) std::abort();
  auto j = status::Parse(std::string_view(reply).substr(0, reply.size() - 1));
  if (!j) std::abort();
  std::string_view word = control::RequestWord(line);
  if (word == control::kRequestStatus) {
    auto s = status::StatusFromJson(*j);
    if (!s || s->node.mapped_endpoint != "203.0.113.1:7000") std::abort();
  } else if (word == control::kRequestCandidates) {
    if (!j->is_array() || !j->empty()) std::abort();
  } else if (word == control::kRequestReload) {
    auto r = control::ReloadReplyFromJson(*j);
    if (!r || !r->ok || r->summary != "nothing changed") std::abort();
  } else if (word == control::kRequestNat) {
    auto r = status::NatReportFromJson(*j);
    if (!r || r->listen_port != 7000) std::abort();
  } else if (auto name = control::PeerRequest(word)) {
    if (*name == "beta") {
      auto d = status::PeerDetailFromJson(*j);
      if (!d || d->peer.name != "beta") std::abort();
    } else if (*j != control::NoSuchPeerReply(*name)) {
      std::abort();
    }
  } else if (*j != control::UnknownRequestReply()) {
    std::abort();
  }
  return 0;
}
