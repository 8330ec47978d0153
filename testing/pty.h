// A child process on the slave side of a fresh pseudo-terminal, as an operator's shell would run
// a command: for tests of prompts that switch echo off and must restore the terminal. The test
// keeps the slave open to look at its attributes and types on the master side.
//
//   PtyChild child([] { return RunSomething(); });   // runs in the child; returns its status
//   ASSERT_TRUE(child.WaitEchoOff());
//   child.Type("secret\n");
//   std::string screen;
//   EXPECT_EQ(child.Finish(screen), 0);
//
// Tests that use it link `util` (openpty).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace veln::testing {

class PtyChild {
 public:
  // body runs in the child with the slave as standard input, output and error and as
  // controlling terminal; its return value is the child's exit status. A body that execs a
  // program returns only when the exec failed.
  template <typename Body>
  explicit PtyChild(Body body) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    pid_ = fork();
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
    if (pid_ == 0) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      close(slave_);
      _exit(body());
    }
  }
  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool EchoOn() {
    struct termios t;
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return (t.c_lflag & ECHO) != 0;
  }
  // Waits (generously, the machine may be loaded) until the child has switched echo off.
  bool WaitEchoOff() {
    for (int i = 0; i < 4000; ++i) {
      if (!EchoOn()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void Type(const std::string& s) {
    ASSERT_EQ(write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }

  // Waits for the child to end and returns its raw wait status. For children that print
  // little: what they print waits on the terminal for Screen.
  int Wait() {
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    reaped_ = true;
    return status;
  }
  // Everything the terminal showed that has not been read yet, once the child is gone.
  std::string Screen() {
    std::string s;
    char buf[4096];
    for (;;) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) break;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, static_cast<size_t>(n));
    }
    return s;
  }

  // Collects the screen while the child runs, so that output of any length cannot stall it,
  // until the child exits. Returns its exit code, or 128 + the signal that ended it.
  int Finish(std::string& screen) {
    if (pid_ <= 0) return -1;
    char buf[4096];
    for (;;) {
      struct pollfd p = {master_, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) {
          screen.append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        screen += Screen();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
  }

 private:
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace veln::testing
