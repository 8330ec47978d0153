// Sliding replay window of the receive direction of a transport session: 64 counters wide,
// the highest accepted counter included. A counter is accepted once; counters 64 or more behind
// the highest accepted one are refused, because the window no longer remembers whether they
// were seen.
//
// Not synchronised: the session calls it under its own lock. Only counters of frames that
// authenticated may be passed in, so that a forger cannot move the window.
#pragma once

#include <cstdint>

namespace veln::replay {

class Window {
 public:
  // Window width in counters.
  static constexpr uint64_t kSize = 64;

  // Accepts c (true) and records it, or refuses it (false) as a replay or as too old.
  bool Check(uint64_t c);

 private:
  uint64_t latest_ = 0;  // highest accepted counter
  uint64_t bitmap_ = 0;  // bit i set: counter latest_ - i was accepted
  bool started_ = false;
};

}  // namespace veln::replay
