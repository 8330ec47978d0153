/*
 * Decouples the senders of frames from a TLS connection by a bounded queue: Send only pushes,
 * while WriteLoop, run on a task of its own, drains the queue into the connection until Close or a
 * failed write ends it.
 */
#include "daemon/link.h"

namespace veln::daemon {

StreamLink::StreamLink(std::unique_ptr<transport::Conn> conn, base::Logger& log,
                       base::Clock clock, size_t queue_bytes)
    : conn_(std::move(conn)), log_(log), clock_(std::move(clock)), queue_(queue_bytes) {}

base::Status StreamLink::Send(std::span<const uint8_t> frame) {
  if (frame.empty() || frame.size() > transport::kMaxFramePayload) {
    return base::Fail(transport::kFrameTooLarge);
  }
  switch (queue_.Push(frame)) {
    case transport::SendQueue::Pushed::kQueued:
      return {};
    case transport::SendQueue::Pushed::kClosed:
      return base::Fail(transport::kClosed);
    case transport::SendQueue::Pushed::kFull:
      break;
  }
  const base::MonoTime now = clock_();
  base::MutexLock lock(log_mu_);
  // The flag lets the first drop through whatever the clock reads, since last_drop_log_ means
  // nothing before then. With drops at 0 s, 9 s and 10 s, the first and the third are logged.
  if (!logged_drop_ || now - last_drop_log_ >= kLinkDropLogEvery) {
    logged_drop_ = true;
    last_drop_log_ = now;
    log_.Warn("tls link send queue full; dropping frames",
              {{"endpoint", conn_->RemoteAddr()}, {"total_dropped", queue_.dropped()}});
  }
  return {};
}

void StreamLink::Close() {
  queue_.Close();
  (void)conn_->Close();
}

void StreamLink::WriteLoop() {
  base::Status st = conn_->WriteFrom(queue_);
  if (!st) {
    log_.Debug("tls link write failed", {{"endpoint", conn_->RemoteAddr()}, {"err", st.error()}});
    Close();
  }
}

}  // namespace veln::daemon
