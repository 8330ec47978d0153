/*
 * Holds accepted TLS links until a peer authenticates over them, then hands them on. Admit files a
 * link in waiting_ and wakes Run, which polls a snapshot of the map together with a wake pipe,
 * reads frames from ready links into the handler and closes links whose deadline has passed. mu_
 * guards waiting_, slots_ and stopped_, and is released around polling, handlers and closing.
 * Whoever takes a link's entry out of waiting_ under the lock decides its fate, so eviction,
 * expiry and promotion cannot both claim it.
 */
#include "daemon/link_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace veln::daemon {

namespace {

constexpr char kNotInTime[] = "closing tls link: nothing authenticated in time";
constexpr char kGaveWay[] = "closing tls link: making room for a new one";

// Milliseconds from now until `at` for poll, rounded up so the wait never ends early.
int msUntil(base::MonoTime at, base::MonoTime now) {
  if (at <= now) return 0;
  // With 1.2 ms left this gives 2. Rounding down would wake poll before the deadline and spin on
  // zero timeouts until it passed.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

base::Result<std::unique_ptr<LinkGate>> LinkGate::Create(Handlers handlers, LinkLimits limits,
                                                         base::Logger& log, base::Clock clock) {
  int p[2];
  if (pipe(p) != 0) return base::Fail(base::Error::FromErrno("daemon: link gate pipe", errno));
  for (int fd : p) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);  // a full pipe is an awake gate
  }
  return std::unique_ptr<LinkGate>(
      new LinkGate(std::move(handlers), limits, log, std::move(clock), p[0], p[1]));
}

LinkGate::LinkGate(Handlers handlers, LinkLimits limits, base::Logger& log, base::Clock clock,
                   int wake_read, int wake_write)
    : handlers_(std::move(handlers)),
      log_(log),
      clock_(std::move(clock)),
      wake_read_(wake_read),
      wake_write_(wake_write),
      slots_(limits) {}

LinkGate::~LinkGate() {
  close(wake_read_);
  close(wake_write_);
}

void LinkGate::wake() {
  const uint8_t one = 1;
  (void)!write(wake_write_, &one, 1);
}

void LinkGate::Admit(std::unique_ptr<transport::Conn> conn) {
  const base::IPAddr source = conn->RemoteAddr().addr();
  auto link = std::make_shared<StreamLink>(std::move(conn), log_);
  std::shared_ptr<StreamLink> gave_way;
  bool admitted = false;
  {
    base::MutexLock lock(mu_);
    if (!stopped_) {
      LinkSlots::Admission a = slots_.Admit(source, clock_());
      if (auto it = a.evicted ? waiting_.find(*a.evicted) : waiting_.end(); it != waiting_.end()) {
        gave_way = std::move(it->second);
        waiting_.erase(it);
      }
      if (a.admitted) {
        waiting_.emplace(*a.admitted, link);
        admitted = true;
      }
    }
  }
  // Logged and closed after the lock is released; its entry is already gone, so Run cannot promote
  // it.
  if (gave_way) {
    log_.Debug(kGaveWay, {{"endpoint", gave_way->conn().RemoteAddr()}});
    gave_way->Close();
  }
  if (!admitted) {
    link->Close();
    return;
  }
  // Run may be polling a snapshot taken before this link was added, so without a wake the link
  // could sit unread.
  wake();
}

void LinkGate::Run(std::stop_token stop) {
  // stopped_ is set before the wake, so Run either sees it before polling or is woken from poll.
  // If stop was already requested, the callback runs right here and the loop ends on its first
  // check.
  std::stop_callback on_stop(stop, [this] {
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
    }
    wake();
  });
  std::vector<waiting> polled;
  std::vector<pollfd> fds;
  std::vector<LinkSlots::Id> busy;  // stopped at kGateFramesInARow: served again at once
  for (;;) {
    polled.clear();
    fds.clear();
    fds.push_back(pollfd{wake_read_, POLLIN, 0});
    std::optional<base::MonoTime> next;
    {
      base::MutexLock lock(mu_);
      if (stopped_) break;
      for (const auto& [id, link] : waiting_) {
        polled.push_back(waiting{id, link});
        fds.push_back(pollfd{link->conn().PollFd(), link->conn().PollEvents(), 0});
      }
      next = slots_.NextDeadline();
    }
    // Links in busy may have frames already read off the socket, which poll would not report, so
    // the wait is zero. With no busy link and no deadline, -1 waits for a wake or a link.
    const int timeout_ms = !busy.empty() ? 0 : next ? msUntil(*next, clock_()) : -1;
    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
      log_.Warn("tls link gate: poll failed", {{"err", base::Error::FromErrno("poll", errno)}});
    }
    if (fds[0].revents != 0) {
      uint8_t drain[64];
      // Several wakes collapse into one pass. The read end is non-blocking, so the loop ends once
      // the pipe is empty.
      while (read(wake_read_, drain, sizeof drain) > 0) {
      }
    }
    std::vector<LinkSlots::Id> was_busy;
    was_busy.swap(busy);
    for (size_t i = 0; i < polled.size(); i++) {
      const bool again =
          std::find(was_busy.begin(), was_busy.end(), polled[i].id) != was_busy.end();
      // fds[0] is the wake pipe, so polled[i] belongs to fds[i + 1].
      if (fds[i + 1].revents == 0 && !again) continue;
      if (serve(polled[i])) busy.push_back(polled[i].id);
    }
    closeExpired(clock_());
  }
  // Promoted links have already left waiting_ and are not closed here.
  std::map<LinkSlots::Id, std::shared_ptr<StreamLink>> left;
  {
    base::MutexLock lock(mu_);
    left.swap(waiting_);
    for (const auto& [id, link] : left) slots_.Remove(id);
  }
  for (const auto& [id, link] : left) link->Close();
}

// Returns true when the link used up its kGateFramesInARow turn and may have more to read; the cap
// keeps one chatty link from starving the others.
bool LinkGate::serve(const waiting& w) {
  for (int i = 0; i < kGateFramesInARow; i++) {
    base::Result<std::optional<std::vector<uint8_t>>> frame = w.link->conn().TryReadFrame();
    if (!frame) {
      drop(w, {});
      return false;
    }
    if (!*frame) return false;
    handlers_.handle(w.link, **frame);
    if (!w.link->authenticated()) continue;
    {
      base::MutexLock lock(mu_);
      // Gone meanwhile: it gave way to a newer link and is closed.
      if (waiting_.erase(w.id) == 0 || !slots_.Authenticate(w.id)) return false;
    }
    // The slot outlives the waiting_ entry: a promoted link keeps it until release runs. The
    // callback captures this and takes mu_, so the gate must still exist and the caller must not
    // hold that lock.
    auto release = [this, id = w.id] {
      base::MutexLock lock(mu_);
      slots_.Remove(id);
    };
    if (!handlers_.promote(w.link, release)) {
      w.link->Close();
      release();
    }
    return false;
  }
  return true;
}

void LinkGate::drop(const waiting& w, std::string_view why) {
  {
    base::MutexLock lock(mu_);
    if (waiting_.erase(w.id) == 0) return;  // gave way meanwhile, and is closed
    slots_.Remove(w.id);
  }
  if (!why.empty()) log_.Debug(why, {{"endpoint", w.link->conn().RemoteAddr()}});
  w.link->Close();
}

void LinkGate::closeExpired(base::MonoTime now) {
  std::vector<LinkSlots::Id> expired;
  std::vector<waiting> late;
  {
    base::MutexLock lock(mu_);
    slots_.Expired(now, expired);
    for (LinkSlots::Id id : expired) {
      auto it = waiting_.find(id);
      if (it != waiting_.end()) late.push_back(waiting{id, it->second});
    }
  }
  // drop locks mu_ itself, so it runs after the block above; a link evicted in between is skipped
  // by its erase check.
  for (const waiting& w : late) drop(w, kNotInTime);
}

int LinkGate::links() const {
  base::MutexLock lock(mu_);
  return slots_.links();
}

int LinkGate::pending() const {
  base::MutexLock lock(mu_);
  return slots_.pending();
}

}  // namespace veln::daemon
