#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "daemon/notify.h"

namespace veln::daemon {
namespace {

void notify(std::string text, std::string_view status) {
  std::string line(status);
  std::replace(line.begin(), line.end(), '\n', ' ');
  text += "\nSTATUS=";
  text += line;
  // 0: keep NOTIFY_SOCKET in the environment, so every later notification finds it too.
  (void)sd_notify(0, text.c_str());
}

}  // namespace

void NotifyReady(std::string_view status) { notify("READY=1", status); }

void NotifyReloading(std::string_view status) {
  // The manager matches the reload to the time it was asked for by this stamp.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t usec =
      static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  notify(base::StrCat("RELOADING=1\nMONOTONIC_USEC=", usec), status);
}

void NotifyStopping(std::string_view status) { notify("STOPPING=1", status); }

}  // namespace veln::daemon
