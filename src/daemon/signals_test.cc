#include "daemon/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace veln::daemon {
namespace {

using namespace std::chrono_literals;

// Fails the child process with a message the death test shows.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(1);
}

// Runs in a child process of its own, where the watcher is the only other thread, so signals
// sent to the process can reach nobody else.
void stopWaitsForAReloadAndEndsTheSubscription() {
  std::mutex mu;
  std::condition_variable cv;
  int stops = 0, hangups = 0;
  bool in_hangup = false, hangup_done = false, stop_called = false, stop_returned = false;
  auto w = SignalWatcher::Start(
      [&] {
        std::lock_guard lock(mu);
        stops++;
        cv.notify_all();
      },
      [&] {
        std::unique_lock lock(mu);
        hangups++;
        in_hangup = true;
        cv.notify_all();
        // A reload in progress when the daemon stops: it must finish before Stop returns. It
        // holds on until Stop was called and then returned, or for a second at most.
        cv.wait(lock, [&] { return stop_called; });
        cv.wait_for(lock, 1s, [&] { return stop_returned; });
        hangup_done = true;
      });

  kill(getpid(), SIGTERM);
  {
    std::unique_lock lock(mu);
    check(cv.wait_for(lock, 10s, [&] { return stops == 1; }), "terminate did not reach on_stop");
  }
  kill(getpid(), SIGHUP);
  {
    std::unique_lock lock(mu);
    check(cv.wait_for(lock, 10s, [&] { return in_hangup; }), "hang-up did not reach on_hangup");
    stop_called = true;
    cv.notify_all();
  }
  w->Stop();
  {
    std::lock_guard lock(mu);
    check(hangup_done, "Stop returned while a hang-up callback was still running");
    stop_returned = true;
    cv.notify_all();
  }
  // The subscription is over: these stay pending, absorbed, and call nothing.
  kill(getpid(), SIGHUP);
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  check(hangups == 1, "a hang-up after Stop ran the callback");
  check(stops == 1, "a stop signal after Stop ran the callback");
  w->Stop();
  std::_Exit(0);
}

TEST(SignalWatcherDeathTest, StopWaitsForAReloadAndEndsTheSubscription) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stopWaitsForAReloadAndEndsTheSubscription(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veln::daemon
