#include "metrics/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "control/socket_io.h"
#include "metrics/prometheus.h"
#include "transport/sockaddr.h"

namespace veln::metrics {
namespace {

using control::UniqueFd;

// How long a connection is kept after the reply, for the client's own close.
constexpr auto kLinger = std::chrono::seconds(1);
// And how much it may still send then.
constexpr size_t kMaxLingerBytes = 64 * 1024;

Response plain(int code, std::string_view reason) {
  return Response{.code = code,
                  .reason = reason,
                  .body = base::StrCat(reason, "\n"),
                  .content_type = "text/plain; charset=utf-8"};
}

}  // namespace

Response Answer(std::string_view head, bool truncated,
                const std::function<std::string()>& render) {
  if (truncated) return plain(431, "Request Header Fields Too Large");
  const size_t eol = head.find('\n');
  if (eol == std::string_view::npos) return plain(400, "Bad Request");
  std::string_view line = head.substr(0, eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // METHOD SP request-target SP HTTP/1.x
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return plain(400, "Bad Request");
  }
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.") || target.empty()) return plain(400, "Bad Request");
  target = target.substr(0, target.find('?'));
  if (target != "/metrics") return plain(404, "Not Found");
  if (method != "GET") return plain(405, "Method Not Allowed");
  return Response{.code = 200, .reason = "OK", .body = render(), .content_type = kContentType};
}

base::Result<base::AddrPort> ParseListenAddr(std::string_view text) {
  base::Result<base::AddrPort> ap = text.starts_with(':')
                                        ? base::AddrPort::Parse(base::StrCat("127.0.0.1", text))
                                        : base::AddrPort::Parse(text);
  if (!ap || !ap->IsValid()) {
    return base::Fail(base::StrCat("metrics: invalid listen address ", base::Quote(text),
                                   " (want IP:port, such as 127.0.0.1:9464)"));
  }
  return *ap;
}

Server::Server(base::AddrPort addr, std::function<std::string()> render, base::Logger* logger)
    : addr_(std::move(addr)), render_(std::move(render)), logger_(logger) {}

Server::~Server() {
  Close();
  base::MutexLock lock(mu_);
  if (ln_ >= 0) ::close(ln_);  // Serve never ran
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

base::Status Server::Listen() {
  base::MutexLock lock(mu_);
  const std::string what = base::StrCat("metrics: listen ", addr_.String());
  if (closed_ || ln_ >= 0) return base::Fail(base::StrCat(what, ": server closed or listening"));
  const int family = addr_.addr().Is6() ? AF_INET6 : AF_INET;
  UniqueFd fd(transport::NewSocket(family, SOCK_STREAM));
  if (!fd.valid()) return base::Fail(base::Error::FromErrno(what, errno));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss{};
  base::Result<socklen_t> len = transport::ToSockaddr(addr_, family, ss);
  if (!len) return base::FailWrap(what, std::move(len.error()));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&ss), *len) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return base::Fail(base::Error::FromErrno(what, errno));
  }
  if (base::Status st = control::PrepareSocket(fd.get()); !st) {
    return base::FailWrap(what, std::move(st.error()));
  }
  socklen_t sslen = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &sslen) != 0) {
    return base::Fail(base::Error::FromErrno(what, errno));
  }
  if (wake_read_ < 0) {
    int p[2];
    if (::pipe(p) != 0) return base::Fail(base::Error::FromErrno(what, errno));
    for (int e : p) ::fcntl(e, F_SETFD, FD_CLOEXEC);
    wake_read_ = p[0];
    wake_write_ = p[1];
  }
  bound_ = transport::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), sslen);
  ln_ = fd.Release();
  return {};
}

base::AddrPort Server::Addr() const {
  base::MutexLock lock(mu_);
  return bound_;
}

void Server::Serve() {
  int ln, wake;
  {
    base::MutexLock lock(mu_);
    if (closed_ || ln_ < 0) return;
    ln = ln_;
    wake = wake_read_;
  }
  // Only this loop closes the listener (on its way out), so its number stays ours throughout.
  for (;;) {
    pollfd fds[2] = {{.fd = ln, .events = POLLIN, .revents = 0},
                     {.fd = wake, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      if (logger_) logger_->Warn("metrics: wait failed", {{"err", base::ErrnoText(errno)}});
      break;
    }
    if (fds[1].revents != 0) break;  // Close
    const int conn = ::accept(ln, nullptr, nullptr);
    if (conn >= 0) {
      handle(conn, wake);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
               errno != ECONNABORTED) {
      // Out of descriptors and the like: a later scrape may find them again.
      if (logger_) logger_->Debug("metrics: accept failed", {{"err", base::ErrnoText(errno)}});
      pollfd w{.fd = wake, .events = POLLIN, .revents = 0};
      (void)::poll(&w, 1, 100);
    }
  }
  base::MutexLock lock(mu_);
  ::close(std::exchange(ln_, -1));
}

void Server::handle(int fd, int wake) {
  UniqueFd conn(fd);
  if (!control::PrepareSocket(fd)) return;
  const control::Deadline deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  std::string head;
  std::array<char, 2048> buf;
  bool truncated = false;
  for (;;) {
    base::Result<size_t> n = control::ReadSome(fd, buf, deadline, wake);
    if (!n) {
      // A timeout answers what arrived so far; Close ends the connection unanswered.
      if (n.error().text() == control::kClosedText || head.empty()) return;
      break;
    }
    if (*n == 0) break;
    head.append(buf.data(), *n);
    if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) {
      break;
    }
    if (head.size() > kMaxRequestHead) {
      truncated = true;
      break;
    }
  }
  if (head.empty()) return;
  const Response r = Answer(head, truncated, render_);
  const std::string reply =
      base::StrCat("HTTP/1.1 ", r.code, " ", r.reason, "\r\nContent-Type: ", r.content_type,
                   "\r\nContent-Length: ", r.body.size(), "\r\nConnection: close\r\n\r\n", r.body);
  // A client that went away or stopped reading only loses its own reply.
  (void)control::WriteAll(fd, reply, std::chrono::steady_clock::now() + kWriteTimeout, wake);
  // Tell the client the reply is complete, then read what it still sends (for a moment, and a
  // bounded amount) so that unread bytes do not turn the close into a reset that could cut the
  // reply short.
  ::shutdown(fd, SHUT_WR);
  const control::Deadline linger = std::chrono::steady_clock::now() + kLinger;
  for (size_t drained = 0; drained < kMaxLingerBytes;) {
    base::Result<size_t> n = control::ReadSome(fd, buf, linger, wake);
    if (!n || *n == 0) break;
    drained += *n;
  }
}

void Server::Close() {
  base::MutexLock lock(mu_);
  if (closed_ || ln_ < 0) return;
  closed_ = true;
  // Serve wakes, ends the request it serves and closes the listener.
  ssize_t w = ::write(wake_write_, "x", 1);
  (void)w;
}

}  // namespace veln::metrics
