#include "transport/tlslink.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "transport/sendqueue.h"
#include "transport/sockaddr.h"

namespace veln::transport {

using base::Error;
using base::Result;
using base::Status;

// ---------------------------------------------------------------------------------------------
// Framing.

Status writeFrame(Stream& w, std::span<const uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxFramePayload) return base::Fail(kFrameTooLarge);
  const size_t n = payload.size();
  const uint8_t header[4] = {0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xff)};
  if (Status st = w.Write(header); !st) return st;
  return w.Write(payload);
}

namespace {

// Fills `out` completely. `started` says whether bytes of the current frame were already read,
// which decides between the two end-of-stream errors.
Status readFull(Stream& r, std::span<uint8_t> out, bool started) {
  size_t got = 0;
  while (got < out.size()) {
    Result<size_t> n = r.Read(out.subspan(got));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return base::Fail(started || got > 0 ? kUnexpectedEnd : kEndOfStream);
    got += *n;
  }
  return {};
}

}  // namespace

namespace {

// The payload length a frame header announces.
Result<uint32_t> frameLength(std::span<const uint8_t, 4> header) {
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                     (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (n == 0 || n > kMaxFramePayload) return base::Fail(kInvalidFrameLength);
  return n;
}

}  // namespace

Result<std::vector<uint8_t>> readFrame(Stream& r) {
  uint8_t header[4];
  if (Status st = readFull(r, header, /*started=*/false); !st) {
    return std::unexpected(std::move(st.error()));
  }
  Result<uint32_t> n = frameLength(header);
  if (!n) return std::unexpected(std::move(n.error()));
  std::vector<uint8_t> payload(*n);
  if (Status st = readFull(r, payload, /*started=*/true); !st) {
    return std::unexpected(std::move(st.error()));
  }
  return payload;
}

// ---------------------------------------------------------------------------------------------
// OpenSSL plumbing.

namespace {

// The text of the oldest queued OpenSSL error, or `fallback` when the queue is empty.
std::string sslErrorText(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return base::StrCat("tls: ", reason);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return base::StrCat("tls: ", buf);
}

// A socket BIO of our own: OpenSSL's writes with write(2), which raises SIGPIPE when the far end
// has gone; a dead peer must cost us a failed send, not the process.
struct fdBio {
  int fd;
  bool eof = false;
};

int bioWrite(BIO* b, const char* data, int len) {
  auto* s = static_cast<fdBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = send(s->fd, data, static_cast<size_t>(len), kSendFlags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return -1;
  }
}

int bioRead(BIO* b, char* out, int len) {
  auto* s = static_cast<fdBio*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = recv(s->fd, out, static_cast<size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      s->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(b);
    return -1;
  }
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<fdBio*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return s != nullptr && s->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioDestroy(BIO* b) {
  delete static_cast<fdBio*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* fdBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veln socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

// Attaches `fd` (not owned by the BIO) to `ssl` for both directions.
Status attachFd(SSL* ssl, int fd) {
  const BIO_METHOD* method = fdBioMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return base::Fail(sslErrorText("tls: cannot allocate a BIO"));
  BIO_set_data(bio, new fdBio{fd});
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // one reference serves both directions
  return {};
}

int64_t toNanos(base::MonoTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Waits until `fd` reports one of `events` (or hang-up/error, left to the caller's next I/O
// call to report). deadline_ns is a steady-clock instant in nanoseconds, 0 for none. Fails with
// kTimeout when the deadline passes. With a non-zero slice_ms the wait also ends, without error,
// after that long.
Status waitFd(int fd, short events, const std::atomic<int64_t>* deadline_ns, int64_t fixed_ns = 0,
              int slice_ms = 0) {
  for (;;) {
    int64_t deadline =
        deadline_ns != nullptr ? deadline_ns->load(std::memory_order_acquire) : fixed_ns;
    int timeout_ms = -1;
    if (deadline != 0) {
      int64_t left = deadline - toNanos(std::chrono::steady_clock::now());
      if (left <= 0) return base::Fail(kTimeout);
      int64_t ms = (left + 999'999) / 1'000'000;
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    if (slice_ms > 0 && (timeout_ms < 0 || timeout_ms > slice_ms)) timeout_ms = slice_ms;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Error::FromErrno("poll", errno));
    }
    if (r > 0 || slice_ms > 0) return {};
  }
}

void setNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Status setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Fail(Error::FromErrno("fcntl", errno));
  }
  return {};
}

using SslCtxPtr = std::shared_ptr<SSL_CTX>;

SslCtxPtr newCtx(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) return nullptr;
  // A link that drops without the TLS close alert ends like any other stream; the frames carry
  // their own authentication, so truncation cannot be passed off as data.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return SslCtxPtr(ctx, SSL_CTX_free);
}

// The dialing side's configuration, made once. The far end is authenticated by the session
// handshake inside the link, so its certificate is not checked.
Result<SslCtxPtr> clientCtx() {
  static SslCtxPtr ctx = newCtx(TLS_client_method());
  if (ctx == nullptr) return base::Fail(sslErrorText("tls: cannot create client context"));
  return ctx;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The TLS connection under a Conn. OpenSSL forbids using one SSL object from two threads at once,
// while a link has one reader and many senders; so every SSL call is made under ssl_mu_ on a
// non-blocking socket, and the waiting for the socket happens outside the lock.

class tlsStream final : public Stream {
 public:
  tlsStream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~tlsStream() override {
    SSL_free(ssl_);
    close(fd_);
  }

  Status Write(std::span<const uint8_t> data) override EXCLUDES(ssl_mu_) {
    if (data.empty()) return {};
    for (;;) {
      int n;
      int err;
      int sys_err;
      std::string ssl_text;
      {
        base::MutexLock lock(ssl_mu_);
        if (closed_) return base::FailWrap("write", Error(kClosed));
        if (broken_) return base::Fail(*broken_);
        ERR_clear_error();
        errno = 0;
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
        sys_err = errno;
        if (err == SSL_ERROR_SSL) ssl_text = sslErrorText("tls: write failed");
        if (err == SSL_ERROR_NONE) return {};  // the whole buffer: partial writes are off
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
          Error e = err == SSL_ERROR_SYSCALL && sys_err != 0
                        ? Error::FromErrno("write", sys_err)
                        : Wrap("write", Error(ssl_text.empty() ? "tls: write failed" : ssl_text));
          broken_ = e;
          return base::Fail(e);
        }
      }
      // A write that needs input is an accepted link's handshake run by a sender. The link's
      // reader may take that input first and finish the handshake itself, leaving nothing for
      // this wait to see: so such a wait is short and the write is simply tried again.
      Status st = err == SSL_ERROR_WANT_WRITE
                      ? waitFd(fd_, POLLOUT, &write_deadline_)
                      : waitFd(fd_, POLLIN, &write_deadline_, 0, /*slice_ms=*/50);
      if (!st) {
        // A record may be half written: the TLS stream cannot carry another byte.
        Error e = Wrap("write", std::move(st.error()));
        base::MutexLock lock(ssl_mu_);
        if (closed_) return base::FailWrap("write", Error(kClosed));
        broken_ = e;
        return base::Fail(e);
      }
    }
  }

  Result<size_t> Read(std::span<uint8_t> out) override EXCLUDES(ssl_mu_) {
    for (;;) {
      short wait_for = 0;
      Result<std::optional<size_t>> n = ReadNow(out, wait_for);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n) return **n;
      Status st = waitFd(fd_, wait_for, &read_deadline_);
      if (!st) return base::FailWrap("read", std::move(st.error()));
    }
  }

  // One read that never waits: the bytes read (0 once the stream has ended), or std::nullopt
  // when the connection must first wait for the socket to become ready for `wait_for` (POLLIN,
  // or POLLOUT while an accepted link's handshake has a flight to send).
  Result<std::optional<size_t>> ReadNow(std::span<uint8_t> out, short& wait_for)
      EXCLUDES(ssl_mu_) {
    const int want = static_cast<int>(std::min<size_t>(out.size(), INT_MAX));
    int err;
    int sys_err;
    std::string ssl_text;
    {
      base::MutexLock lock(ssl_mu_);
      if (closed_) return base::FailWrap("read", Error(kClosed));
      ERR_clear_error();
      errno = 0;
      int n = SSL_read(ssl_, out.data(), want);
      if (n > 0) return static_cast<size_t>(n);
      err = SSL_get_error(ssl_, n);
      sys_err = errno;
      if (err == SSL_ERROR_SSL) ssl_text = sslErrorText("tls: read failed");
    }
    switch (err) {
      case SSL_ERROR_ZERO_RETURN:
        return size_t{0};
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        wait_for = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        return std::optional<size_t>();
      case SSL_ERROR_SYSCALL:
        if (sys_err == 0) return size_t{0};
        return base::Fail(Error::FromErrno("read", sys_err));
      default:
        return base::FailWrap("read", Error(ssl_text.empty() ? "tls: read failed" : ssl_text));
    }
  }

  int fd() const { return fd_; }

  Status SetReadDeadline(base::MonoTime t) EXCLUDES(ssl_mu_) {
    return setDeadline(read_deadline_, t);
  }

  bool Buffered() EXCLUDES(ssl_mu_) {
    base::MutexLock lock(ssl_mu_);
    return !closed_ && SSL_has_pending(ssl_) == 1;
  }
  Status SetWriteDeadline(base::MonoTime t) EXCLUDES(ssl_mu_) {
    return setDeadline(write_deadline_, t);
  }

  Status Close() EXCLUDES(ssl_mu_) {
    base::MutexLock lock(ssl_mu_);
    if (closed_) return base::Fail(kClosed);
    closed_ = true;
    if (SSL_is_init_finished(ssl_) && !broken_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // one non-blocking try at the close alert; the FIN follows anyway
      ERR_clear_error();
    }
    // Wakes every poll on the socket; the descriptor stays ours until destruction, so a waiter
    // can never end up polling a number the kernel has reused.
    shutdown(fd_, SHUT_RDWR);
    return {};
  }

 private:
  Status setDeadline(std::atomic<int64_t>& slot, base::MonoTime t) EXCLUDES(ssl_mu_) {
    base::MutexLock lock(ssl_mu_);
    if (closed_) return base::Fail(kClosed);
    slot.store(t == kNoDeadline ? 0 : std::max<int64_t>(toNanos(t), 1), std::memory_order_release);
    return {};
  }

  const int fd_;  // non-blocking; owned
  base::Mutex ssl_mu_;
  SSL* const ssl_ PT_GUARDED_BY(ssl_mu_);
  bool closed_ GUARDED_BY(ssl_mu_) = false;
  std::optional<Error> broken_ GUARDED_BY(ssl_mu_);  // sticky write failure
  std::atomic<int64_t> read_deadline_{0};            // steady-clock nanoseconds; 0 = none
  std::atomic<int64_t> write_deadline_{0};
};

// ---------------------------------------------------------------------------------------------
// Conn.

Conn::Conn(std::unique_ptr<tlsStream> c, base::AddrPort remote)
    : c_(std::move(c)), remote_(std::move(remote)), poll_events_(POLLIN) {}

Conn::~Conn() = default;

Status Conn::Send(std::span<const uint8_t> payload) {
  base::MutexLock lock(wmu_);
  if (Status st = c_->SetWriteDeadline(std::chrono::steady_clock::now() + kSendTimeout); !st) {
    return st;
  }
  Status result = writeFrame(*c_, payload);
  (void)c_->SetWriteDeadline(kNoDeadline);  // fails only when closed meanwhile
  return result;
}

Status Conn::WriteFrom(SendQueue& q) {
  for (;;) {
    std::span<const uint8_t> bytes = q.Next();
    if (bytes.empty()) return {};
    base::MutexLock lock(wmu_);
    if (Status st = c_->SetWriteDeadline(std::chrono::steady_clock::now() + kSendTimeout); !st) {
      return st;
    }
    Status result = c_->Write(bytes);
    (void)c_->SetWriteDeadline(kNoDeadline);
    if (!result) return result;
    q.Consumed(bytes.size());
  }
}

Result<std::vector<uint8_t>> Conn::ReadFrame() { return readFrame(*c_); }

Result<std::optional<std::vector<uint8_t>>> Conn::TryReadFrame() {
  for (;;) {
    const bool in_header = try_got_ < try_header_.size();
    std::span<uint8_t> into = in_header ? std::span(try_header_).subspan(try_got_)
                                        : std::span(try_payload_).subspan(try_got_ - 4);
    Result<std::optional<size_t>> n = c_->ReadNow(into, poll_events_);
    if (!n) return std::unexpected(std::move(n.error()));
    if (!*n) return std::nullopt;
    if (**n == 0) return base::Fail(try_got_ == 0 ? kEndOfStream : kUnexpectedEnd);
    try_got_ += **n;
    if (in_header && try_got_ == try_header_.size()) {
      Result<uint32_t> len = frameLength(try_header_);
      if (!len) return std::unexpected(std::move(len.error()));
      try_payload_.resize(*len);
    } else if (!in_header && try_got_ == try_header_.size() + try_payload_.size()) {
      try_got_ = 0;
      return std::exchange(try_payload_, {});
    }
  }
}

int Conn::PollFd() const { return c_->fd(); }

Status Conn::SetReadDeadline(base::MonoTime t) { return c_->SetReadDeadline(t); }

Status Conn::Close() { return c_->Close(); }

Stream& Conn::stream() { return *c_; }

bool Conn::Buffered() { return c_->Buffered(); }

// ---------------------------------------------------------------------------------------------
// Addresses.

namespace {

struct hostPort {
  std::string host;  // without brackets; may be empty
  uint16_t port;
};

Result<hostPort> splitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::StrCat("tlslink: address ", base::Quote(address), ": ", why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad("missing ']'");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons");
  }
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value > 65535) {
    return bad("invalid port");
  }
  return hostPort{std::string(host), static_cast<uint16_t>(value)};
}

// Resolves `host` to socket addresses; literals need no lookup. A name lookup that outlives
// `deadline_ns` is abandoned (it finishes on its own thread) and reported as a timeout.
Result<std::vector<base::AddrPort>> resolve(const std::string& host, uint16_t port,
                                            int64_t deadline_ns, bool passive) {
  if (host.empty()) {
    return std::vector<base::AddrPort>{base::AddrPort(base::IPAddr(), port)};
  }
  if (Result<base::IPAddr> ip = base::IPAddr::Parse(host); ip) {
    return std::vector<base::AddrPort>{base::AddrPort(*ip, port)};
  }
  using Lookup = Result<std::vector<base::AddrPort>>;
  std::packaged_task<Lookup()> task([host, port, passive]() -> Lookup {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | (passive ? AI_PASSIVE : 0);
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      return base::Fail(base::StrCat("lookup ", host, ": ", gai_strerror(rc)));
    }
    std::vector<base::AddrPort> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      base::AddrPort ap = FromSockaddr(ai->ai_addr, ai->ai_addrlen);
      if (ap.IsValid()) out.emplace_back(ap.addr(), port);
    }
    freeaddrinfo(res);
    if (out.empty()) return base::Fail(base::StrCat("lookup ", host, ": no addresses"));
    return out;
  });
  std::future<Lookup> result = task.get_future();
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    return base::Fail(base::StrCat("lookup ", host, ": cannot start resolver thread"));
  }
  if (deadline_ns != 0) {
    auto deadline = base::MonoTime(std::chrono::nanoseconds(deadline_ns));
    if (result.wait_until(deadline) != std::future_status::ready) {
      return base::FailWrap(base::StrCat("lookup ", host), Error(kTimeout));
    }
  }
  return result.get();
}

// Connects a non-blocking TCP socket to `to` by `deadline_ns`; returns the socket.
Result<int> connectBy(const base::AddrPort& to, int64_t deadline_ns) {
  const std::string what = base::StrCat("dial tcp ", to.String());
  const int family = to.addr().Unmap().Is4() ? AF_INET : AF_INET6;
  sockaddr_storage ss;
  Result<socklen_t> len = ToSockaddr(to, family, ss);
  if (!len) return base::FailWrap(what, std::move(len.error()));
  int fd = NewSocket(family, SOCK_STREAM);
  if (fd < 0) return base::Fail(Error::FromErrno(what, errno));
  auto fail = [&](Error e) {
    close(fd);
    return base::Fail(std::move(e));
  };
  if (Status st = setNonBlocking(fd); !st) return fail(Wrap(what, st.error()));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&ss), *len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail(Error::FromErrno(what, errno));
    if (Status st = waitFd(fd, POLLOUT, nullptr, deadline_ns); !st) {
      return fail(Wrap(what, st.error()));
    }
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return fail(Error::FromErrno(what, soerr));
  }
  setNoDelay(fd);
  return fd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dial.

Result<std::unique_ptr<Conn>> Dial(std::string_view address, base::Duration timeout) {
  const int64_t deadline = toNanos(std::chrono::steady_clock::now() + timeout);
  Result<hostPort> hp = splitHostPort(address);
  if (!hp) return std::unexpected(std::move(hp.error()));
  if (hp->host.empty()) {
    return base::Fail(base::StrCat("tlslink: address ", base::Quote(address), ": missing host"));
  }
  Result<std::vector<base::AddrPort>> addrs = resolve(hp->host, hp->port, deadline, false);
  if (!addrs) return base::FailWrap("dial tcp", std::move(addrs.error()));

  // Addresses are tried in the resolver's order; the first that connects is used.
  std::optional<Error> last;
  int fd = -1;
  base::AddrPort remote;
  for (const base::AddrPort& to : *addrs) {
    Result<int> c = connectBy(to, deadline);
    if (c) {
      fd = *c;
      remote = to;
      break;
    }
    last = std::move(c.error());
    if (last->Has(kTimeout)) break;
  }
  if (fd < 0) return base::Fail(*last);

  Result<SslCtxPtr> ctx = clientCtx();
  if (!ctx) {
    close(fd);
    return std::unexpected(std::move(ctx.error()));
  }
  SSL* ssl = SSL_new(ctx->get());
  if (ssl == nullptr) {
    close(fd);
    return base::Fail(sslErrorText("tls: cannot create connection"));
  }
  // From here the stream owns fd and ssl.
  auto stream = std::make_unique<tlsStream>(fd, ssl);
  if (Status st = attachFd(ssl, fd); !st) return std::unexpected(std::move(st.error()));
  SSL_set_read_ahead(ssl, 1);  // whole runs of records per receive call, not two per record
  SSL_set_connect_state(ssl);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) break;
    int err = SSL_get_error(ssl, rc);
    int sys_err = errno;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      Status st = waitFd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, nullptr, deadline);
      if (!st) return base::FailWrap("tls handshake", std::move(st.error()));
      continue;
    }
    if (err == SSL_ERROR_SYSCALL) {
      return base::Fail(sys_err != 0 ? Error::FromErrno("tls handshake", sys_err)
                                     : Wrap("tls handshake", Error(kEndOfStream)));
    }
    return base::FailWrap("tls handshake", Error(sslErrorText("tls: handshake failed")));
  }
  return std::unique_ptr<Conn>(new Conn(std::move(stream), remote));
}

// ---------------------------------------------------------------------------------------------
// The listener's certificate.

namespace {

// Lifetime of the listener certificate: it is never checked, so it just has to stay valid for as
// long as a daemon may run; the hour before now absorbs clock differences with the dialer.
constexpr long kCertBackdateSeconds = 3600;
constexpr long kCertLifetimeSeconds = 87600L * 3600;  // 3650 days

struct certificate {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

Status addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return base::Fail(sslErrorText("tls: cannot build certificate extension"));
  int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return base::Fail(sslErrorText("tls: cannot add certificate extension"));
  return {};
}

// A fresh throw-away certificate: new Ed25519 key, random 128-bit serial, CN "veln" as subject
// and issuer, valid from an hour ago for 3650 days, digital signature / server auth only.
Result<certificate> selfSignedCert() {
  auto fail = [](std::string_view what) {
    return base::Fail(sslErrorText(base::StrCat("tls: ", what)));
  };
  certificate c;
  c.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!c.key) return fail("cannot generate key");
  c.cert.reset(X509_new());
  X509* x = c.cert.get();
  if (x == nullptr || X509_set_version(x, X509_VERSION_3) != 1) return fail("cannot build cert");

  uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("cannot draw serial number");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr),
                                                 BN_free);
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)) == nullptr) {
    return fail("cannot set serial number");
  }

  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("veln"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, name) != 1) {
    return fail("cannot set certificate name");
  }

  const time_t now = time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(x), now - kCertBackdateSeconds) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x), now + kCertLifetimeSeconds) == nullptr) {
    return fail("cannot set certificate validity");
  }
  if (X509_set_pubkey(x, c.key.get()) != 1) return fail("cannot set certificate key");
  if (Status st = addExtension(x, NID_key_usage, "critical,digitalSignature"); !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (Status st = addExtension(x, NID_ext_key_usage, "serverAuth"); !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (X509_sign(x, c.key.get(), nullptr) <= 0) return fail("cannot sign certificate");
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listener.

Result<std::unique_ptr<Listener>> ListenTLS(std::string_view address) {
  Result<certificate> cert = selfSignedCert();
  if (!cert) return std::unexpected(std::move(cert.error()));

  SslCtxPtr ctx = newCtx(TLS_server_method());
  if (ctx == nullptr) return base::Fail(sslErrorText("tls: cannot create server context"));
  if (SSL_CTX_use_certificate(ctx.get(), cert->cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), cert->key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    return base::Fail(sslErrorText("tls: cannot install certificate"));
  }

  Result<hostPort> hp = splitHostPort(address);
  if (!hp) return std::unexpected(std::move(hp.error()));
  const std::string what = base::StrCat("listen tcp ", address);
  Result<std::vector<base::AddrPort>> addrs = resolve(hp->host, hp->port, 0, true);
  if (!addrs) return base::FailWrap(what, std::move(addrs.error()));
  base::AddrPort at = addrs->front();

  // An empty or unspecified host listens on every address through one dual-stack socket (IPv4
  // alone on a host without IPv6).
  const bool wildcard = !at.addr().IsValid() || at.addr().IsUnspecified();
  int family = wildcard || at.addr().Is6() ? AF_INET6 : AF_INET;
  int fd = NewSocket(family, SOCK_STREAM);
  if (fd < 0 && wildcard && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    family = AF_INET;
    fd = NewSocket(family, SOCK_STREAM);
  }
  if (fd < 0) return base::Fail(Error::FromErrno(what, errno));
  auto fail = [&](int err) {
    close(fd);
    return base::Fail(Error::FromErrno(what, err));
  };
  const int on = 1;
  const int off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (family == AF_INET6 && wildcard &&
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return fail(errno);
  }
  sockaddr_storage ss;
  Result<socklen_t> len = wildcard
                              ? ToSockaddr(base::AddrPort(family == AF_INET6 ? base::IPAddr::V6({})
                                                                             : base::IPAddr::V4({}),
                                                          hp->port),
                                           family, ss)
                              : ToSockaddr(at, family, ss);
  if (!len) {
    close(fd);
    return base::FailWrap(what, std::move(len.error()));
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&ss), *len) != 0) return fail(errno);
  if (listen(fd, SOMAXCONN) != 0) return fail(errno);
  if (Status st = setNonBlocking(fd); !st) {
    close(fd);
    return base::FailWrap(what, std::move(st.error()));
  }
  int wake[2];
  if (pipe(wake) != 0) return fail(errno);
  fcntl(wake[0], F_SETFD, FD_CLOEXEC);
  fcntl(wake[1], F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<Listener>(new Listener(fd, wake[0], wake[1], std::move(ctx)));
}

Listener::Listener(int fd, int wake_read, int wake_write, std::shared_ptr<ssl_ctx_st> ctx)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), ctx_(std::move(ctx)) {}

Listener::~Listener() {
  {
    base::MutexLock lock(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  close(wake_read_);
  close(wake_write_);
}

Result<std::unique_ptr<Conn>> Listener::Accept() {
  for (;;) {
    int conn_fd;
    sockaddr_storage ss;
    socklen_t sslen = sizeof ss;
    int listen_fd;
    {
      base::MutexLock lock(mu_);
      if (fd_ < 0) return base::Fail(kListenerClosed);
      listen_fd = fd_;
      conn_fd = accept(fd_, reinterpret_cast<sockaddr*>(&ss), &sslen);
    }
    if (conn_fd < 0) {
      int err = errno;
      // A connection reset while still queued is the client's affair, not the listener's.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return base::Fail(Error::FromErrno("accept", err));
      // Wait outside the lock. If Close releases the descriptor meanwhile (and the number is
      // reused), the wake pipe still ends the wait and the check above then reports the close.
      pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) {
        return base::Fail(Error::FromErrno("poll", errno));
      }
      continue;
    }
    fcntl(conn_fd, F_SETFD, FD_CLOEXEC);
    if (Status st = setNonBlocking(conn_fd); !st) {
      close(conn_fd);
      return std::unexpected(std::move(st.error()));
    }
    setNoDelay(conn_fd);
    SSL* ssl = SSL_new(ctx_.get());
    if (ssl == nullptr) {
      close(conn_fd);
      return base::Fail(sslErrorText("tls: cannot create connection"));
    }
    auto stream = std::make_unique<tlsStream>(conn_fd, ssl);
    if (Status st = attachFd(ssl, conn_fd); !st) return std::unexpected(std::move(st.error()));
    SSL_set_read_ahead(ssl, 1);
    SSL_set_accept_state(ssl);
    return std::unique_ptr<Conn>(
        new Conn(std::move(stream), FromSockaddr(reinterpret_cast<sockaddr*>(&ss), sslen)));
  }
}

base::AddrPort Listener::Addr() const {
  base::MutexLock lock(mu_);
  if (fd_ < 0) return base::AddrPort();
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return base::AddrPort();
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
}

Status Listener::Close() {
  base::MutexLock lock(mu_);
  if (fd_ < 0) return base::Fail(kListenerClosed);
  int rc = close(fd_);
  int err = errno;
  fd_ = -1;
  const uint8_t one = 1;
  (void)!write(wake_write_, &one, 1);  // the pipe stays readable: every later wait ends at once
  if (rc != 0 && err != EINTR) return base::Fail(Error::FromErrno("close", err));
  return {};
}

}  // namespace veln::transport
