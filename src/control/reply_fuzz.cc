// Answers velnctl's requests with arbitrary bytes, the way whatever serves the control socket
// could. The client must return a decoded reply or an error, never crash; and whatever it
// accepts as a status snapshot, candidate list, peer detail or NAT report must survive encoding and decoding again
// unchanged (nothing lost or invented on the way in).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "control/client.h"
#include "control/fuzz_socket.h"
#include "control/protocol.h"
#include "status/json.h"

namespace {

using namespace veln;

std::mutex reply_mu;
std::string reply_bytes;

// A server that reads the request line and writes the current reply bytes, then closes.
void StartFakeServer(const std::string& path) {
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (ln < 0 || ::bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(ln, 16) != 0) {
    std::abort();
  }
  std::thread([ln] {
    for (;;) {
      int fd = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') {
      }
      std::string out;
      {
        std::lock_guard lock(reply_mu);
        out = reply_bytes;
      }
      (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }).detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = control::fuzz::SocketPath("veln-reply-fuzz");
  static const bool started = (StartFakeServer(path), true);
  (void)started;
  {
    std::lock_guard lock(reply_mu);
    reply_bytes.assign(reinterpret_cast<const char*>(data), size);
  }

  if (auto s = control::Status(path)) {
    auto again = status::StatusFromJson(status::ToJson(*s));
    if (!again || *again != *s) std::abort();
  }
  if (auto c = control::Candidates(path)) {
    auto again = status::CandidatesFromJson(status::ToJson(*c));
    if (!again || *again != *c) std::abort();
  }
  if (auto d = control::PeerDetail(path, "beta")) {
    auto again = status::PeerDetailFromJson(status::ToJson(*d));
    if (!again || *again != *d) std::abort();
  }
  if (auto n = control::NatReport(path)) {
    auto again = status::NatReportFromJson(status::ToJson(*n));
    if (!again || *again != *n) std::abort();
  }
  (void)control::Reload(path);
  if (auto j = control::Call(path, control::kRequestStatus)) (void)control::ReplyError(*j);
  return 0;
}
