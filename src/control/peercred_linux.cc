/*
 * Reads the peer's user id from the SO_PEERCRED record of a unix stream socket.
 */
#include <errno.h>
#include <sys/socket.h>

#include "control/peercred.h"

namespace veln::control {

base::Result<uid_t> PeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(base::Error::FromErrno("peer credentials", errno));
  }
  // A short record could leave uid at its initial 0, root's id.
  if (len != sizeof cred) return base::Fail("peer credentials: short credential record");
  return cred.uid;
}

}  // namespace veln::control
