// The overlay DNS server: one UDP socket on the loopback address (127.0.0.1:5354 in the daemon)
// answered by a Resolver, one query at a time, on the one task that runs Serve().
//
// Life cycle, as the daemon drives it:
//   Server srv("127.0.0.1:5354", resolver);   // nothing is open yet
//   srv.Listen();                              // binds the socket; errors go back to the caller
//   worker: srv.Serve();                       // the request loop; returns once closed
//   shutdown: srv.Close();                     // wakes and ends Serve, then closes the socket
//
// Close() may be called from any task while Serve() blocks in another: it wakes the loop, waits
// for Serve() to return and then releases the socket, so once Close() returns the port is free
// and nothing of the loop still runs. Serve() called after Close() returns at once. The
// destructor closes the server if that has not happened.
#pragma once

#include <condition_variable>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/netaddr.h"
#include "dns/resolver.h"

namespace veln::dns {

// The address the daemon listens on.
inline constexpr std::string_view kDefaultListenAddr = "127.0.0.1:5354";

class Server {
 public:
  // addr is a literal address with a port ("127.0.0.1:5354", "[::1]:0"); port 0 picks a free
  // port (see LocalAddr). res must not be null; reloads call res->SetNodes() directly.
  Server(std::string addr, std::shared_ptr<Resolver> res);
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the UDP socket bound to the address. Errors: "dns: invalid AddrPort ..." for a bad
  // address, "dns: listen udp <addr>: <reason>" when the socket cannot be opened or bound (the
  // errno is kept), "dns: already listening", "dns: server closed".
  base::Status Listen() EXCLUDES(mu_);

  // The request loop: receive one datagram (up to 4096 bytes), answer it, send the reply back to
  // its source (a send error is ignored), repeat. Returns when receiving fails, normally because
  // Close() was called. Returns at once when the server is not listening.
  void Serve() EXCLUDES(mu_);

  // Stops Serve() (waiting for it to return) and closes the socket. Closing twice, or a server
  // that never listened, succeeds.
  base::Status Close() EXCLUDES(mu_);

  // The bound address after Listen() (the actual port when 0 was asked for); the invalid
  // AddrPort before.
  base::AddrPort LocalAddr() const EXCLUDES(mu_);

  const std::string& addr() const { return addr_; }
  Resolver& resolver() const { return *res_; }

 private:
  const std::string addr_;
  const std::shared_ptr<Resolver> res_;

  mutable base::Mutex mu_;
  std::condition_variable serve_done_;  // signalled when Serve() stops running
  int sock_ GUARDED_BY(mu_) = -1;
  // Close() writes a byte into wake_w_ to end the poll in Serve(), which watches wake_r_.
  int wake_r_ GUARDED_BY(mu_) = -1;
  int wake_w_ GUARDED_BY(mu_) = -1;
  base::AddrPort local_ GUARDED_BY(mu_);
  bool serving_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace veln::dns
