// Privilege hints of velnd: what the operator is told when the daemon lacks the rights to
// create and configure its interface.
#pragma once

#include "base/error.h"
#include "base/log.h"

namespace veln::velnd {

// Wraps a permission error (EPERM, EACCES) as
// "<err> — velnd needs CAP_NET_ADMIN + CAP_NET_BIND_SERVICE (or run as root); see the systemd
// unit in docs/DEPLOY-VPS.md"; any other error is returned unchanged.
base::Error hintPrivilege(base::Error err);

// Logs a reminder when running as root. Never fails.
base::Status platformPrivilegeCheck(base::Logger& log);

}  // namespace veln::velnd
