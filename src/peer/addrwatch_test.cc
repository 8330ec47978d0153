#include "peer/addrwatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/subprocess.h"

namespace veln::peer {
namespace {

#ifdef __linux__

base::Status Ip(std::vector<std::string> args) {
  base::ProcessResult r = base::RunProcess({.program = "ip", .args = std::move(args)});
  if (!r.status) return base::Fail(r.status.error().text() + ": " + r.output);
  return {};
}

// A network namespace of the test's own, and a counter of the watcher's calls.
class AddressWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::random_device rd;
    std::ostringstream name;
    name << "vw-" << std::hex << rd();
    netns_ = name.str().substr(0, 15);
    if (base::Status st = Ip({"netns", "add", netns_}); !st) {
      GTEST_SKIP() << "cannot create a network namespace: " << st.error().text();
    }
    created_ = true;
  }
  void TearDown() override {
    watcher_.reset();
    if (created_) {
      EXPECT_TRUE(Ip({"netns", "del", netns_}));
    }
  }

  // Starts the watcher on a thread inside the namespace: its socket belongs to the namespace.
  void StartWatcher() {
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
      close(fd);
      auto w = AddressWatcher::Start([this] {
        std::lock_guard<std::mutex> lock(mu_);
        ++calls_;
        cv_.notify_all();
      });
      ASSERT_TRUE(w.has_value()) << w.error().text();
      watcher_ = std::move(*w);
    });
    t.join();
  }

  // Waits (bounded) until the watcher has been called more than `seen` times.
  int WaitForCallAfter(int seen) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return calls_ > seen; });
    return calls_;
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  std::string netns_;
  bool created_ = false;
  std::unique_ptr<AddressWatcher> watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
};

TEST_F(AddressWatcherTest, ABurstOfChangesIsOneCall) {
  StartWatcher();
  ASSERT_TRUE(watcher_);
  ASSERT_TRUE(Ip({"-n", netns_, "link", "add", "d0", "type", "veth", "peer", "name", "d1"}));
  ASSERT_TRUE(Ip({"-n", netns_, "link", "set", "d0", "up"}));
  // Three addresses in one go: the kernel sends a notification each (and IPv6 adds its
  // link-local address), the watcher reports them together once they settle.
  for (const char* a : {"10.77.0.1/24", "10.77.1.1/24", "fc00:77::1/64"}) {
    ASSERT_TRUE(Ip({"-n", netns_, "addr", "add", a, "dev", "d0"}));
  }
  int calls = WaitForCallAfter(0);
  ASSERT_GE(calls, 1);
  EXPECT_LE(calls, 3);

  // Removing an address is a change too.
  const int before = Calls();
  ASSERT_TRUE(Ip({"-n", netns_, "addr", "del", "10.77.1.1/24", "dev", "d0"}));
  EXPECT_GT(WaitForCallAfter(before), before);
}

TEST_F(AddressWatcherTest, NothingAfterTheDestructor) {
  StartWatcher();
  ASSERT_TRUE(watcher_);
  ASSERT_TRUE(Ip({"-n", netns_, "link", "add", "d0", "type", "veth", "peer", "name", "d1"}));
  ASSERT_TRUE(Ip({"-n", netns_, "link", "set", "d0", "up"}));
  ASSERT_TRUE(Ip({"-n", netns_, "addr", "add", "10.78.0.1/24", "dev", "d0"}));
  // Stopped while a change may still be settling: the call never comes afterwards.
  watcher_.reset();
  const int at_stop = Calls();
  ASSERT_TRUE(Ip({"-n", netns_, "addr", "add", "10.78.1.1/24", "dev", "d0"}));
  std::this_thread::sleep_for(AddressWatcher::kSettle * 3);
  EXPECT_EQ(Calls(), at_stop);
}

#endif  // __linux__

}  // namespace
}  // namespace veln::peer
