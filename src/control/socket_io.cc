/*
 * Reads and writes control sockets so that a wait ends at a deadline or once a wake descriptor
 * turns readable. PrepareSocket has to run first: WriteAll sends before it waits, and on a
 * blocking descriptor that send could outlast the deadline. ReadSome and WriteAll both wait in
 * waitFor and pass its errors on unchanged, so callers can tell a timeout from a close by the
 * text.
 */
#include "control/socket_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace veln::control {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE set in PrepareSocket instead
#endif

// Waits for events on fd until the deadline or until wake_fd is readable.
base::Status waitFor(int fd, short events, Deadline deadline, int wake_fd) {
  for (;;) {
    // Worked out afresh on each pass, so interrupted polls don't extend the deadline. Rounding up
    // turns 0.4 ms left into 1, not into an early timeout.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail(std::string(kTimeoutText));
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0},
                     {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    // The cap keeps the count within int. With 90 s left, poll returns after 60 s with nothing
    // ready and the loop waits again.
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1,
                   static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::FromErrno("poll", errno));
    }
    // Checked first, so a close wins over data that is ready too.
    if (wake_fd >= 0 && fds[1].revents != 0) return base::Fail(std::string(kClosedText));
    // Errors and hang-ups count as ready: the following read or write reports them.
    if (fds[0].revents != 0) return {};
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test, self-assignment would close the descriptor being kept.
  if (this != &o) {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

int UniqueFd::Reset() {
  if (fd_ < 0) return 0;
  // fd_ is cleared even if close fails, so the same number is never closed twice.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

base::Status PrepareSocket(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    return std::unexpected(base::Error::FromErrno("set non-blocking", errno));
  }
  int fdfl = ::fcntl(fd, F_GETFD);
  if (fdfl < 0 || ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) < 0) {
    return std::unexpected(base::Error::FromErrno("set close-on-exec", errno));
  }
#ifdef SO_NOSIGPIPE
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) < 0) {
    return std::unexpected(base::Error::FromErrno("set SO_NOSIGPIPE", errno));
  }
#endif
  return {};
}

base::Result<size_t> ReadSome(int fd, std::span<char> buf, Deadline deadline, int wake_fd) {
  for (;;) {
    if (auto st = waitFor(fd, POLLIN, deadline, wake_fd); !st) {
      return std::unexpected(st.error());
    }
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    // Readiness can be gone by the time recv runs; wait again.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return std::unexpected(base::Error::FromErrno("read", errno));
  }
}

base::Status WriteAll(int fd, std::string_view data, Deadline deadline, int wake_fd) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), kSendFlags);
    if (n >= 0) {
      // After a partial send only the rest is tried again: 4 of 10 bytes sent leaves 6.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return std::unexpected(base::Error::FromErrno("write", errno));
    }
    if (auto st = waitFor(fd, POLLOUT, deadline, wake_fd); !st) return st;
  }
  return {};
}

base::Result<std::pair<sockaddr_un, socklen_t>> UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return base::Fail("empty socket path");
  // The path and its terminating NUL must fit.
  if (path.size() >= sizeof addr.sun_path) return base::Fail("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Counts the terminating NUL, already there from the zeroed addr: "/tmp/velnd.sock" adds 15 + 1
  // to the offset.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return std::pair{addr, len};
}

}  // namespace veln::control
