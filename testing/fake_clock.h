// A clock that moves only when a test says so.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace veln::testing {

class FakeClock {
 public:
  // Starts well away from the epoch so "now - 10 min" never underflows.
  FakeClock() : now_(std::chrono::hours(1000)) {}
  void Advance(std::chrono::nanoseconds d) { now_ += d; }
  base::MonoTime Now() const { return now_; }
  base::Clock AsClock() {
    return [this] { return now_; };
  }

 private:
  base::MonoTime now_;
};

}  // namespace veln::testing
