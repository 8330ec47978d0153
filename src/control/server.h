// The daemon's control socket server.
//
// velnctl asks for the status snapshot, the join candidates or a reload over a unix stream
// socket (protocol.h). The server knows nothing of the peer manager: the daemon hands it three
// function values and wires them to the manager and to its own reload.
//
// Lifecycle and threads:
//   Server srv(path, handlers, &logger);   // or Server::Create, which also listens
//   srv.Listen();                          // removes a stale socket, binds with mode 0600
//   srv.Serve();                           // on a task of its own; returns after Close
//   srv.Close();                           // from any other thread: cuts the current request
//                                          // short, stops Serve, removes the socket file
// Connections are served strictly one at a time on Serve's thread; later clients wait in the
// listen queue. The handlers run on Serve's thread, outside every lock of the server; they take
// whatever locks they need themselves. The server must not be destroyed while Serve runs; the
// destructor calls Close.
//
// Access: only callers with user id 0 or the daemon's real user id are served; everyone else
// gets {"error":"access denied"}. The socket file is created with mode 0600 as a second fence,
// but the check on the connection is what counts (a socket's mode is not honoured everywhere).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "status/status.h"

namespace veln::control {

struct Handlers {
  // The status snapshot (the manager's Status). An empty function answers an empty snapshot.
  std::function<status::Status()> snapshot{};
  // The join candidates (the manager's Candidates). An empty function answers [].
  std::function<std::vector<status::CandidateStatus>()> candidates{};
  // The whole reload, returning its summary or its error. May be empty: reload requests then
  // get {"error":"reload not supported","ok":false}.
  std::function<base::Result<std::string>()> reload{};
  // One peer in detail by its name (the manager's PeerDetail); nullopt for no such peer. An
  // empty function knows no peer.
  std::function<std::optional<status::PeerDetail>(std::string_view name)> peer_detail{};
  // This node's endpoints as peers see them (the manager's NatReport). An empty function answers
  // an empty report.
  std::function<status::NatReport()> nat{};
};

class Server {
 public:
  // logger may be null; when set it must outlive the server.
  Server(std::string path, Handlers handlers, base::Logger* logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Constructs and listens. Errors as for Listen.
  static base::Result<std::unique_ptr<Server>> Create(std::string path, Handlers handlers,
                                                      base::Logger* logger);

  // Creates the socket's directory with mode 0755 when it is missing (one level only),
  // replaces a stale socket at the path, binds with the file-creation mask 077, sets mode 0600
  // and listens. A socket at the path is stale when connecting to it is refused; one that
  // accepts belongs to a running daemon and is left to it. Anything else at the path (a
  // regular file, a symbolic link, never followed) is left alone too.
  // Errors: "control socket <path> is in use by another velnd",
  // "control: listen <path>: file exists and is not a socket (left alone)",
  // "control: listen <path>: <reason>", "control: chmod <path>: <reason>".
  base::Status Listen() EXCLUDES(mu_);

  // The accept loop: serves one connection after another until Close (or until accepting
  // fails). Returns at once when the server is not listening.
  void Serve() EXCLUDES(mu_);

  // Stops the server: the request being served ends at once, Serve returns, the listener is
  // closed (its close error is the result) and the socket file removed, provided the path
  // still names the socket this server bound. A second call, or one before Listen, does
  // nothing.
  base::Status Close() EXCLUDES(mu_);

  const std::string& path() const { return path_; }

 private:
  void handle(int fd) EXCLUDES(mu_);
  bool authorized(int fd);
  // The reply for a request word.
  nlohmann::ordered_json answer(std::string_view word);
  // Writes one reply and a line feed within the write deadline; failures are ignored.
  void reply(int fd, const nlohmann::ordered_json& value);

  const std::string path_;
  const Handlers handlers_;
  base::Logger* const logger_;
  const uid_t own_uid_;  // the daemon's real user id

  // Close wakes every wait of Serve and handle by making this pipe readable; it is never
  // drained, so once closed every later wait ends at once too.
  int wake_read_ = -1;
  int wake_write_ = -1;

  // Serve and Close meet here; never held during a handler or a blocking wait.
  base::Mutex mu_;
  int ln_ GUARDED_BY(mu_) = -1;  // listening socket, -1 before Listen and after Close
  bool closed_ GUARDED_BY(mu_) = false;
  int conn_ GUARDED_BY(mu_) = -1;  // the connection being served, or -1
  // The socket file this server bound, so that Close removes no one else's.
  dev_t sock_dev_ GUARDED_BY(mu_) = 0;
  ino_t sock_ino_ GUARDED_BY(mu_) = 0;
};

}  // namespace veln::control
