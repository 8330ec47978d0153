// velnctl's side of the control socket: one request per connection, one JSON reply.
//
// Every request connects to the socket path, checks who serves it, sends the request word and a
// line feed in one write, reads one JSON value and closes the connection, all within one
// 30-second deadline.
//
// Who serves the socket matters: a path given with -control may lie in /tmp, where any local
// user can create a socket before the daemon does and answer in its place (and, say, hand
// `peers add` a forged candidate key). So the client accepts only a server running as root or
// as the calling user,
// and refuses any other with an error. One more server is accepted when the caller is root: the
// owner of the socket's directory, provided that directory (after resolving links) is writable
// by nobody but its owner and each directory above it is owned by root or that user and not
// writable by others unless sticky. That is the daemon running under a service account of its
// own, with the socket in its private runtime directory: no one else could have put it there.
//
// Errors keep the layer's prefix and the system's text:
//   "control: connect /run/veln/velnd.sock: no such file or directory"
//   "control: refusing /tmp/x.sock: served by user id 1001, not by root or by user id 1000"
//   "control: read /run/veln/velnd.sock: i/o timeout"
// Single-threaded use; nothing is kept between calls.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "status/status.h"

namespace veln::control {

// The socket path velnctl uses when no -control flag is given: env_value (the value of
// VELN_CONTROL, null when unset) when it is not empty, else kDefaultPath.
std::string DefaultPath(const char* env_value);

// One exchange: connects, checks the server, sends word + "\n", returns the decoded reply.
base::Result<nlohmann::ordered_json> Call(const std::string& path, std::string_view word);

// Status and Candidates fail with exactly the daemon's text ("access denied") when the reply is
// an error object; use Call and ReplyError (protocol.h) to tell that apart from failing to reach
// the daemon.
base::Result<status::Status> Status(const std::string& path);
base::Result<std::vector<status::CandidateStatus>> Candidates(const std::string& path);

// One peer in detail; the daemon's error text ("no peer named \"x\"") when it has none.
base::Result<status::PeerDetail> PeerDetail(const std::string& path, std::string_view name);
// This node's endpoints as its peers report them.
base::Result<status::NatReport> NatReport(const std::string& path);

// The daemon's reload summary; an error whose text is the reply's "error" member (empty when
// absent) when "ok" is not true.
base::Result<std::string> Reload(const std::string& path);

// The rule above: nothing when a client running as caller_uid may talk to a server running as
// server_uid at path, else the refusal error.
base::Status CheckServer(const std::string& path, uid_t server_uid, uid_t caller_uid);

}  // namespace veln::control
