#include "replay/window.h"

namespace veln::replay {

bool Window::Check(uint64_t c) {
  if (!started_) {
    // The first authenticated counter of a session may have any value.
    started_ = true;
    latest_ = c;
    bitmap_ = 1;
    return true;
  }
  if (c <= latest_) {
    uint64_t d = latest_ - c;
    if (d >= kSize) return false;  // too old to tell
    uint64_t bit = uint64_t{1} << d;
    if (bitmap_ & bit) return false;  // replay
    bitmap_ |= bit;
    return true;
  }
  uint64_t d = c - latest_;
  bitmap_ = d < kSize ? (bitmap_ << d) | 1 : 1;
  latest_ = c;
  return true;
}

}  // namespace veln::replay
