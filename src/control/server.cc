#include "control/server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <utility>

#include "control/peercred.h"
#include "control/protocol.h"
#include "control/socket_io.h"
#include "status/json.h"

namespace veln::control {

using base::MutexLock;
namespace {

// A request line longer than this cannot hold a request word; reading stops there instead of
// buffering whatever a client streams for two seconds.
constexpr size_t kMaxRequestLine = 64 * 1024;

base::Error pathError(std::string_view what, const std::string& path, int err) {
  return base::Error::FromErrno(base::StrCat("control: ", what, " ", path), err);
}

std::string inUseText(const std::string& path) {
  return base::StrCat("control socket ", path, " is in use by another velnd");
}

// What a connection attempt tells about the socket at a path.
enum class Probe {
  kLive,   // a server accepts connections (or its listen queue is full)
  kStale,  // nobody listens: the socket was left behind
  kGone,   // nothing at the path any more
  kError,  // cannot tell
};

// Connects to the socket at path; err receives the errno behind kError.
Probe probeSocket(const std::string& path, int* err = nullptr) {
  auto addr = UnixAddr(path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  int rc = -1;
  int e = EINVAL;
  // Non-blocking, so a daemon with a full listen queue answers "try again" instead of
  // stalling this start-up.
  if (addr && fd.valid() && PrepareSocket(fd.get())) {
    do {
      rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
    } while (rc != 0 && errno == EINTR);
    e = errno;
  } else if (!fd.valid()) {
    e = errno;
  }
  if (rc == 0 || e == EAGAIN || e == EINPROGRESS) return Probe::kLive;
  if (e == ECONNREFUSED) return Probe::kStale;
  if (e == ENOENT) return Probe::kGone;
  if (err != nullptr) *err = e;
  return Probe::kError;
}

// Creates the socket's directory (one level, mode 0755) when it is missing.
base::Status ensureDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return std::unexpected(pathError("listen", path, errno));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(pathError("listen", path, errno));
  }
  // mkdir's mode passed through the file-creation mask; the directory is meant to be
  // searchable by everyone (the socket's own mode keeps other users out).
  if (::chmod(dir.c_str(), 0755) != 0) return std::unexpected(pathError("chmod", dir, errno));
  return {};
}

// Clears a socket left behind by an earlier run. A socket some daemon still serves is
// refused, and so is anything that is not a socket (a regular file, a symbolic link, which is
// not followed): a mistyped -control pointing at the configuration must not delete it.
base::Status clearStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(pathError("listen", path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return base::Fail(
        base::StrCat("control: listen ", path, ": file exists and is not a socket (left alone)"));
  }
  int err = 0;
  switch (probeSocket(path, &err)) {
    case Probe::kLive:
      return base::Fail(inUseText(path));
    case Probe::kStale:
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(pathError("remove stale socket", path, errno));
      }
      return {};
    case Probe::kGone:
      return {};
    case Probe::kError:
      break;
  }
  return std::unexpected(pathError("probe", path, err));
}

}  // namespace

Server::Server(std::string path, Handlers handlers, base::Logger* logger)
    : path_(std::move(path)),
      handlers_(std::move(handlers)),
      logger_(logger),
      own_uid_(::getuid()) {}

Server::~Server() {
  (void)Close();
  MutexLock lock(mu_);
  if (wake_read_ >= 0) ::close(wake_read_);
  if (wake_write_ >= 0) ::close(wake_write_);
}

base::Result<std::unique_ptr<Server>> Server::Create(std::string path, Handlers handlers,
                                                     base::Logger* logger) {
  auto srv = std::make_unique<Server>(std::move(path), std::move(handlers), logger);
  if (auto st = srv->Listen(); !st) return std::unexpected(st.error());
  return srv;
}

base::Status Server::Listen() {
  MutexLock lock(mu_);
  if (closed_) return base::Fail("control: server closed");
  if (ln_ >= 0) return base::Fail("control: already listening");
  auto addr = UnixAddr(path_);
  if (!addr) return base::FailWrap(base::StrCat("control: listen ", path_), addr.error());
  if (auto st = ensureDirectory(path_); !st) return st;
  if (auto st = clearStaleSocket(path_); !st) return st;

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return std::unexpected(pathError("listen", path_, errno));
  if (auto ps = PrepareSocket(fd.get()); !ps) {
    return base::FailWrap(base::StrCat("control: listen ", path_), ps.error());
  }
  // The mask makes the socket file private from the moment it exists; chmod below only
  // confirms it. The mask is process-wide, so it is restored straight away.
  mode_t old_mask = ::umask(077);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->first), addr->second);
  int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) {
    // Another daemon may have bound the path between the probe above and this bind.
    if (bind_errno == EADDRINUSE && probeSocket(path_) == Probe::kLive) {
      return base::Fail(inUseText(path_));
    }
    return std::unexpected(pathError("listen", path_, bind_errno));
  }
  struct stat bound {};
  if (::lstat(path_.c_str(), &bound) != 0) {
    int err = errno;
    return std::unexpected(pathError("listen", path_, err));
  }
  sock_dev_ = bound.st_dev;
  sock_ino_ = bound.st_ino;
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path_.c_str());
    return std::unexpected(pathError("listen", path_, err));
  }
  if (::chmod(path_.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(path_.c_str());
    return std::unexpected(pathError("chmod", path_, err));
  }
  if (wake_read_ < 0) {
    int p[2];
    if (::pipe(p) != 0) {
      int err = errno;
      ::unlink(path_.c_str());
      return std::unexpected(base::Error::FromErrno("control: pipe", err));
    }
    for (int e : p) ::fcntl(e, F_SETFD, FD_CLOEXEC);
    wake_read_ = p[0];
    wake_write_ = p[1];
  }
  ln_ = fd.Release();
  return {};
}

void Server::Serve() {
  int ln;
  int wake;
  {
    MutexLock lock(mu_);
    if (closed_ || ln_ < 0) return;
    ln = ln_;
    wake = wake_read_;
  }
  for (;;) {
    pollfd fds[2] = {{.fd = ln, .events = POLLIN, .revents = 0},
                     {.fd = wake, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      if (logger_) logger_->Warn("control: accept failed", {{"err", base::ErrnoText(errno)}});
      return;
    }
    int conn;
    {
      // Accepting under the lock keeps Close from closing the listener in between, so the
      // descriptor number cannot have been reused by then. The listener is non-blocking.
      MutexLock lock(mu_);
      if (closed_) return;
      if (fds[0].revents == 0) continue;
      conn = ::accept(ln, nullptr, nullptr);
    }
    if (conn < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (logger_) logger_->Warn("control: accept failed", {{"err", base::ErrnoText(errno)}});
      return;
    }
    handle(conn);
  }
}

void Server::handle(int fd) {
  UniqueFd conn(fd);
  int wake;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    conn_ = fd;
    wake = wake_read_;
  }
  // Every way out clears conn_ before the descriptor is closed, so Close never shuts down a
  // reused descriptor number.
  struct ClearConn {
    Server* s;
    ~ClearConn() {
      MutexLock lock(s->mu_);
      s->conn_ = -1;
    }
  } clear{this};

  if (!PrepareSocket(fd)) return;
  if (!authorized(fd)) {
    reply(fd, AccessDeniedReply());
    return;
  }

  // Read up to and including the first line feed. Bytes that arrived before the stream ended
  // or the deadline passed still count as the request.
  const Deadline deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  std::string line;
  std::array<char, 4096> buf;
  bool closing = false;
  while (line.size() < kMaxRequestLine) {
    auto n = ReadSome(fd, buf, deadline, wake);
    if (!n) {
      closing = n.error().text() == kClosedText;
      break;
    }
    if (*n == 0) break;
    std::string_view got(buf.data(), *n);
    if (size_t nl = got.find('\n'); nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      break;
    }
    line.append(got);
  }
  if (line.empty() || closing) return;
  reply(fd, answer(RequestWord(line)));
}

bool Server::authorized(int fd) {
  auto uid = PeerUID(fd);
  if (!uid) {
    if (logger_) logger_->Debug("control: access denied", {{"err", uid.error()}});
    return false;
  }
  // Root and the daemon's own user may read the status and trigger reloads; any other local
  // user could otherwise learn the peer set or make the daemon reload at will.
  if (*uid == 0 || *uid == own_uid_) return true;
  if (logger_) logger_->Debug("control: access denied", {{"uid", static_cast<int64_t>(*uid)}});
  return false;
}

nlohmann::ordered_json Server::answer(std::string_view word) {
  if (word == kRequestStatus) {
    return status::ToJson(handlers_.snapshot ? handlers_.snapshot() : status::Status{});
  }
  if (word == kRequestCandidates) {
    return status::ToJson(handlers_.candidates ? handlers_.candidates()
                                               : std::vector<status::CandidateStatus>{});
  }
  if (word == kRequestReload) {
    if (!handlers_.reload) return ReloadUnsupportedReply();
    return ReloadReplyJson(handlers_.reload());
  }
  if (word == kRequestNat)
    return status::ToJson(handlers_.nat ? handlers_.nat() : status::NatReport{});
  if (std::optional<std::string_view> name = PeerRequest(word)) {
    std::optional<status::PeerDetail> d;
    if (handlers_.peer_detail) d = handlers_.peer_detail(*name);
    if (!d) return NoSuchPeerReply(*name);
    return status::ToJson(*d);
  }
  return UnknownRequestReply();
}

void Server::reply(int fd, const nlohmann::ordered_json& value) {
  int wake;
  {
    MutexLock lock(mu_);
    wake = wake_read_;
  }
  std::string text = status::Dump(value);
  text.push_back('\n');
  // A client that went away or stopped reading only loses its own reply.
  (void)WriteAll(fd, text, std::chrono::steady_clock::now() + kWriteTimeout, wake);
}

base::Status Server::Close() {
  MutexLock lock(mu_);
  if (closed_ || ln_ < 0) return {};
  closed_ = true;
  // Wake Serve's poll and any wait of the request being served; the pipe stays readable.
  ssize_t w = ::write(wake_write_, "x", 1);
  (void)w;
  if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  int rc = ::close(std::exchange(ln_, -1));
  int close_errno = errno;
  // Only the socket this server bound is removed: if the path was replaced since (by another
  // daemon, say), the replacement belongs to someone else.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == sock_dev_ &&
      st.st_ino == sock_ino_) {
    ::unlink(path_.c_str());
  }
  if (rc != 0) return std::unexpected(pathError("close", path_, close_errno));
  return {};
}

}  // namespace veln::control
