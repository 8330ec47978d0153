/*
 * Explains permission errors to the operator and, at start-up, notes in the log when the effective
 * user is root.
 */
#include "cmd/velnd/priv.h"

#include <unistd.h>

#include <cerrno>

namespace veln::velnd {

base::Error hintPrivilege(base::Error err) {
  int e = err.sys_errno();
  if (e != EPERM && e != EACCES) return err;
  // Finished as its own statement, since err is moved from below and the order in which call
  // arguments are evaluated is unspecified.
  std::string text = err.text() +
                     " — velnd needs CAP_NET_ADMIN + CAP_NET_BIND_SERVICE (or run as root); see "
                     "the systemd unit in docs/DEPLOY-VPS.md";
  return base::WrapText(std::move(text), std::move(err));
}

base::Status platformPrivilegeCheck(base::Logger& log) {
  if (::geteuid() == 0) {
    log.Info(
        "running as root; the hardened systemd unit runs velnd as a non-root user with minimal "
        "capabilities — see docs/DEPLOY-VPS.md");
  }
  return {};
}

}  // namespace veln::velnd
