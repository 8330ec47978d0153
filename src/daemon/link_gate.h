// The door of the TLS listener: accepted links wait here, all served by one task, until they
// authenticate. An unauthenticated link costs a socket, its TLS state and the frame it is
// reading; no task of its own. The task runs each link's TLS handshake and reads its frames
// without ever waiting on one link (a poll loop over all of them), and hands every frame to the
// manager; the first frame the manager authenticates (a handshake or session frame of a
// configured peer, StreamLink::Authenticated) passes the link on to be served like any other,
// with a reader and a writer task of its own. Admission and giving way follow LinkSlots; a link
// that has not authenticated by its deadline, whose read fails or that gives way is closed.
//
// Threads: Admit from the accept loop, Run on the gate's own task, the release function handed
// on with a promoted link from that link's reader. The gate must outlive every promoted link's
// release function.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "daemon/link.h"
#include "daemon/link_slots.h"
#include "transport/tlslink.h"

namespace veln::daemon {

// At most this many frames of one link are read in a row before the gate turns to the others.
inline constexpr int kGateFramesInARow = 8;

class LinkGate {
 public:
  struct Handlers {
    // One frame read from a link, for the manager (HandleLink).
    std::function<void(const std::shared_ptr<StreamLink>& link, std::span<const uint8_t> frame)>
        handle;
    // Serves an authenticated link from now on; `release` must run once it has ended. False when
    // it cannot be served (shutdown began): the gate closes it and frees its slot.
    std::function<bool(const std::shared_ptr<StreamLink>& link, std::function<void()> release)>
        promote;
  };

  // Fails only when the wake-up pipe cannot be made. The logger must outlive the gate.
  static base::Result<std::unique_ptr<LinkGate>> Create(Handlers handlers, LinkLimits limits,
                                                        base::Logger& log,
                                                        base::Clock clock = base::SystemClock());
  ~LinkGate();
  LinkGate(const LinkGate&) = delete;
  LinkGate& operator=(const LinkGate&) = delete;

  // Takes a link the listener accepted: closes it at once when it is refused (or Run has
  // ended), closes the one that gives way to it. Never waits for the network.
  void Admit(std::unique_ptr<transport::Conn> conn) EXCLUDES(mu_);

  // The gate's task: serves the waiting links until stop, then closes them.
  void Run(std::stop_token stop) EXCLUDES(mu_);

  // Links admitted and not yet ended, and how many of them wait to authenticate.
  int links() const EXCLUDES(mu_);
  int pending() const EXCLUDES(mu_);

 private:
  LinkGate(Handlers handlers, LinkLimits limits, base::Logger& log, base::Clock clock,
           int wake_read, int wake_write);

  struct waiting {
    LinkSlots::Id id;
    std::shared_ptr<StreamLink> link;
  };
  void wake();
  // Reads what one link brought; true when it may hold more right now.
  bool serve(const waiting& w) EXCLUDES(mu_);
  // Drops a waiting link (closed, its slot free) and logs why, when there is a reason to tell.
  void drop(const waiting& w, std::string_view why) EXCLUDES(mu_);
  void closeExpired(base::MonoTime now) EXCLUDES(mu_);

  Handlers handlers_;
  base::Logger& log_;
  base::Clock clock_;
  const int wake_read_;  // Admit and stop write a byte to wake_write_; Run polls wake_read_
  const int wake_write_;

  mutable base::Mutex mu_;
  LinkSlots slots_ GUARDED_BY(mu_);
  std::map<LinkSlots::Id, std::shared_ptr<StreamLink>> waiting_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace veln::daemon
