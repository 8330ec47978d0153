// The user id of the process at the other end of a connected unix stream socket, as the kernel
// recorded it (when the server called listen, or when the client called connect). Neither side
// can claim another user's id, which makes it the basis of the control socket's access checks.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace veln::control {

// Errors carry the system's text ("peer credentials: bad file descriptor").
base::Result<uid_t> PeerUID(int fd);

}  // namespace veln::control
