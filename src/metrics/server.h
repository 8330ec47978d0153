// The daemon's metrics endpoint: a small HTTP/1.1 server that answers GET /metrics with the
// text its handler renders (prometheus.h) and nothing else.
//
// Lifecycle and threads, as for the control server:
//   Server srv(addr, handler, &logger);
//   srv.Listen();   // binds the TCP address
//   srv.Serve();    // on a task of its own; returns after Close
//   srv.Close();    // from any other thread: cuts the current request short, stops Serve
// Connections are served one at a time on Serve's thread, each for one request (the reply
// says "Connection: close"), and within kRequestTimeout to read the request and kWriteTimeout
// to write the reply. A request whose head (request line and headers) exceeds kMaxRequestHead
// gets 431; a malformed one 400; a method other than GET 405; any path but /metrics 404. The
// handler runs on Serve's thread outside the server's lock; the reply is written after it
// returned, so whatever locks it took are released by then.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/netaddr.h"

namespace veln::metrics {

// Limits of one request: a scraper sends a few hundred bytes at once.
inline constexpr size_t kMaxRequestHead = 8 * 1024;
inline constexpr auto kRequestTimeout = std::chrono::seconds(5);
inline constexpr auto kWriteTimeout = std::chrono::seconds(5);

// What comes out of a request: the status line's code and reason, and the body.
struct Response {
  int code = 200;
  std::string_view reason = "OK";
  std::string body;
  std::string_view content_type;
};

// The answer to one request head (everything up to and including its blank line, or as much as
// arrived). Pure, so every case can be tested without a socket.
Response Answer(std::string_view head, bool truncated,
                const std::function<std::string()>& render);

// The -metrics value: "IP:port" ("[IPv6]:port"), or ":port" for 127.0.0.1. Error:
// "metrics: invalid listen address "..." (want IP:port, such as 127.0.0.1:9464)".
base::Result<base::AddrPort> ParseListenAddr(std::string_view text);

class Server {
 public:
  // render produces the metrics text; logger may be null, else it must outlive the server.
  Server(base::AddrPort addr, std::function<std::string()> render, base::Logger* logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Error: "metrics: listen <addr>: <reason>".
  base::Status Listen() EXCLUDES(mu_);
  // The accept loop, until Close. Returns at once when the server is not listening.
  void Serve() EXCLUDES(mu_);
  // Stops Serve, which then closes the listener (or the destructor does, when Serve never
  // ran); a second call, or one before Listen, does nothing.
  void Close() EXCLUDES(mu_);
  // The bound address (with the port the system picked for port 0) once listening.
  base::AddrPort Addr() const EXCLUDES(mu_);

 private:
  void handle(int fd, int wake);

  const base::AddrPort addr_;
  const std::function<std::string()> render_;
  base::Logger* const logger_;

  mutable base::Mutex mu_;
  int ln_ GUARDED_BY(mu_) = -1;
  bool closed_ GUARDED_BY(mu_) = false;
  base::AddrPort bound_ GUARDED_BY(mu_);
  // Close makes the read end readable and never drains it, so every later wait ends at once.
  int wake_read_ GUARDED_BY(mu_) = -1;
  int wake_write_ GUARDED_BY(mu_) = -1;
};

}  // namespace veln::metrics
