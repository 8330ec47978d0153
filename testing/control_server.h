// Control servers for tests of the control socket from either side: the real server with Serve
// running on a thread of its own, and a stand-in that answers every connection with fixed bytes
// (a refusing or broken daemon). Tests that use them link veln_control.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "control/server.h"
#include "control/socket_io.h"

namespace veln::testing {

class RunningServer {
 public:
  RunningServer(std::string path, control::Handlers handlers)
      : server_(std::move(path), std::move(handlers), nullptr) {
    auto st = server_.Listen();
    EXPECT_TRUE(st) << st.error().text();
    thread_ = std::thread([this] { server_.Serve(); });
  }
  ~RunningServer() { Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Closes the server (removing its socket) and waits for Serve to return; once only.
  void Stop() {
    if (thread_.joinable()) {
      auto st = server_.Close();
      EXPECT_TRUE(st) << st.error().text();
      thread_.join();
    }
  }

 private:
  control::Server server_;
  std::thread thread_;
};

// A stand-in daemon that answers every connection with the same bytes.
class FixedReplyServer {
 public:
  FixedReplyServer(const std::string& path, std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = control::UnixAddr(path);
    EXPECT_TRUE(addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr->first), addr->second), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[64];
        (void)::read(c, buf, sizeof buf);
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~FixedReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace veln::testing
