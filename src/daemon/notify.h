// Readiness notifications to the service manager that started the daemon, one file per
// platform. On Linux they follow systemd's notification protocol (a service of Type=notify
// waits for READY=1); elsewhere they do nothing.
//
// Each call is a no-op when no service manager asked for notifications (NOTIFY_SOCKET unset),
// and a failure to deliver one is ignored: the daemon runs the same either way. `status` is a
// one-line text for the manager's status display (STATUS=); line feeds in it are replaced by
// blanks.
#pragma once

#include <string_view>

namespace veln::daemon {

// The daemon has its listeners open and its tasks running, or a reload has ended.
void NotifyReady(std::string_view status);
// A reload begins; NotifyReady follows when it ends, whatever its outcome.
void NotifyReloading(std::string_view status);
// Shutdown begins.
void NotifyStopping(std::string_view status);

}  // namespace veln::daemon
