// The daemon's signals: interrupt and terminate stop it, hang-up reloads it. A SignalWatcher
// takes them on a thread of its own with sigwait; every other thread keeps them blocked.
//
//   auto w = SignalWatcher::Start(on_stop, on_hangup);  // before any other thread is started
//   ... run the daemon ...
//   w->Stop();   // no callback runs after this returns; a running one is waited for
//
// After Stop the three signals stay blocked in every thread: later ones are absorbed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace veln::daemon {

class SignalWatcher {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (threads it starts later inherit
  // that) and starts watching. on_stop runs for every interrupt or terminate, on_hangup for
  // every hang-up, one at a time on the watcher's thread.
  static std::unique_ptr<SignalWatcher> Start(std::function<void()> on_stop,
                                              std::function<void()> on_hangup);
  // Stops watching and waits for the watcher's thread, including a callback it is running.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // As the destructor; a second call does nothing.
  void Stop();

 private:
  SignalWatcher() = default;
  void watch();

  std::function<void()> on_stop_;
  std::function<void()> on_hangup_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace veln::daemon
