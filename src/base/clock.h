// Time comes in from outside: objects that need the time are given a Clock when built, and
// small pure classes take `now` as an argument.
#pragma once

#include <chrono>
#include <functional>

namespace veln::base {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Clock = std::function<MonoTime()>;          // intervals and deadlines
using WallClock = std::function<WallTime()>;      // stamps, files
using Duration = std::chrono::nanoseconds;

inline Clock SystemClock() { return [] { return std::chrono::steady_clock::now(); }; }
inline WallClock SystemWallClock() { return [] { return std::chrono::system_clock::now(); }; }

}  // namespace veln::base
