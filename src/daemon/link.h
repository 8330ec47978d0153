// One stream link as the daemon runs it: the TLS connection, the queue its senders fill and the
// state the registry needs. The manager sees it as a peer::Sender; the daemon runs two tasks
// for it, the reader (frames into the manager) and the writer (the queue onto the connection).
//
// Send never waits: it queues the frame and returns, so the manager may call it under its lock.
// When the far end stalls, the writer waits in its write (at most transport::kSendTimeout, then
// the link is broken and closed) and frames beyond the queue's room are dropped: counted, and
// logged at most once per kLinkDropLogEvery for this link.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "peer/peer.h"
#include "transport/sendqueue.h"
#include "transport/tlslink.h"

namespace veln::daemon {

inline constexpr auto kLinkDropLogEvery = std::chrono::seconds(10);

class StreamLink : public peer::ClosableSender {
 public:
  // The logger must outlive the link.
  StreamLink(std::unique_ptr<transport::Conn> conn, base::Logger& log,
             base::Clock clock = base::SystemClock(),
             size_t queue_bytes = transport::kSendQueueBytes);

  // Queues one frame; never waits. A frame that finds the queue full is dropped and counted,
  // and the call still succeeds (like a datagram lost on the way). Fails only once the link is
  // closed or its writer gave up: then the manager stops using it.
  base::Status Send(std::span<const uint8_t> frame) override EXCLUDES(log_mu_);

  // Closes the queue (the writer ends) and the connection (the reader ends). Safe from any
  // task, more than once.
  void Close() override;

  // The writer task's body: writes what the queue holds until Close, or until a write fails,
  // which closes the link.
  void WriteLoop();

  // The manager authenticated a frame from a peer over this link.
  void Authenticated() override { authenticated_.store(true, std::memory_order_relaxed); }
  bool authenticated() const { return authenticated_.load(std::memory_order_relaxed); }

  transport::Conn& conn() { return *conn_; }
  // Frames dropped because the queue was full.
  uint64_t dropped() const { return queue_.dropped(); }

 private:
  std::unique_ptr<transport::Conn> conn_;
  base::Logger& log_;
  base::Clock clock_;
  transport::SendQueue queue_;
  std::atomic<bool> authenticated_{false};
  base::Mutex log_mu_;
  base::MonoTime last_drop_log_ GUARDED_BY(log_mu_){};
  bool logged_drop_ GUARDED_BY(log_mu_) = false;
};

}  // namespace veln::daemon
