// Watches the host's interface addresses and says when they change, so that the daemon can tell
// its peers where it is now instead of waiting for them to notice (a laptop that moves to
// another network, a new DHCP lease, an interface coming up).
//
// On Linux it listens to the kernel's address notifications (netlink groups of IPv4 and IPv6
// interface addresses); elsewhere it compares the address list every few seconds. Changes are
// coalesced: a burst of notifications (an interface going down takes all its addresses) gives
// one call, after the burst has been quiet for the settle time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace veln::peer {

class AddressWatcher {
 public:
  // How long the addresses must have been quiet before `changed` runs.
  static constexpr std::chrono::milliseconds kSettle{200};

  // Starts the watcher's thread; `changed` runs on it after each settled change (never under
  // any lock of the watcher's, and never after the destructor has returned). Errors: the
  // socket's ("netlink: socket: ...", "netlink: bind: ...").
  static base::Result<std::unique_ptr<AddressWatcher>> Start(std::function<void()> changed);

  virtual ~AddressWatcher() = default;

 protected:
  AddressWatcher() = default;
};

}  // namespace veln::peer
