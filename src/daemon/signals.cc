/*
 * Blocks the three signals in the starting thread, then lets a watcher thread collect them in a
 * sigwait loop that runs the matching callback. Blocking and waiting use the same set, so a signal
 * that is held back is also one that is waited for. Stop raises a flag, wakes the loop with a
 * hang-up and joins the thread.
 */
#include "daemon/signals.h"

#include <pthread.h>
#include <signal.h>

namespace veln::daemon {

namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::unique_ptr<SignalWatcher> SignalWatcher::Start(std::function<void()> on_stop,
                                                    std::function<void()> on_hangup) {
  sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::unique_ptr<SignalWatcher> w(new SignalWatcher);
  w->on_stop_ = std::move(on_stop);
  w->on_hangup_ = std::move(on_hangup);
  w->thread_ = std::thread([p = w.get()] { p->watch(); });
  return w;
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // A hang-up aimed at the watcher's thread alone ends its wait; being blocked everywhere, it
  // cannot reach any other thread.
  pthread_kill(thread_.native_handle(), SIGHUP);
  thread_.join();
}

void SignalWatcher::watch() {
  const sigset_t set = watchedSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // Tested before the callbacks, so the hang-up that Stop sends does not run a reload.
    if (stopping_.load()) return;
    if (sig == SIGHUP) {
      if (on_hangup_) on_hangup_();
    } else if (on_stop_) {
      on_stop_();
    }
  }
}

}  // namespace veln::daemon
