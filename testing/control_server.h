// A listening control server with Serve running on a thread of its own, for tests of the
// control socket from either side. Tests that use it link veln_control.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "control/server.h"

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

}  // namespace veln::testing
