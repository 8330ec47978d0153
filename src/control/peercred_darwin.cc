/*
 * Asks the kernel, through LOCAL_PEERCRED, which user is at the other end of a unix stream socket.
 */
#ifdef __APPLE__

#include <errno.h>
#include <sys/socket.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include "control/peercred.h"

namespace veln::control {

base::Result<uid_t> PeerUID(int fd) {
  xucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(base::Error::FromErrno("peer credentials", errno));
  }
  // The version vouches for the record's layout, so it is checked before cr_uid is used.
  if (len != sizeof cred || cred.cr_version != XUCRED_VERSION) {
    return base::Fail("peer credentials: unexpected credential record");
  }
  return cred.cr_uid;
}

}  // namespace veln::control

#endif  // __APPLE__
