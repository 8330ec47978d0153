// launchd has no readiness protocol for daemons: nothing to tell it.
#include "daemon/notify.h"

namespace veln::daemon {

void NotifyReady(std::string_view) {}
void NotifyReloading(std::string_view) {}
void NotifyStopping(std::string_view) {}

}  // namespace veln::daemon
