// The outgoing side of a stream link: a bounded queue of frames that senders fill without ever
// waiting, and that one writer task drains onto the link.
//
//   SendQueue q;                        // nothing allocated yet
//   sender (any task, even under a lock):
//     switch (q.Push(packet)) { kQueued: ok; kFull: dropped and counted; kClosed: link gone }
//   writer task:
//     for (;;) { auto bytes = q.Next(); if (bytes.empty()) break;   // blocks; empty after Close
//                write(bytes); q.Consumed(bytes.size()); }
//   owner: q.Close();                   // wakes the writer; later pushes report kClosed
//
// Frames are stored already framed (the 4-byte length header, then the payload) in one ring of
// bytes, allocated once on the first Push, so a push costs one copy and no allocation. Next hands
// out the longest run of queued bytes that is contiguous in the ring; a run may end inside a
// frame, which is fine on a byte stream. The bytes Next returned stay untouched by Push until
// Consumed gives them back, so the writer reads them without holding the queue's lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/mutex.h"

namespace veln::transport {

// Room for a few full-size frames, or a few hundred packets of tunnel MTU size: enough to ride
// out a short stall of the far end; a longer one drops rather than growing the queue.
inline constexpr size_t kSendQueueBytes = 256 * 1024;

class SendQueue {
 public:
  enum class Pushed {
    kQueued,  // the frame will be written
    kFull,    // no room: the frame is dropped and counted
    kClosed,  // the queue was closed: nothing more is written
  };

  // capacity must hold at least one frame of the largest payload (kMaxFramePayload + 4 bytes).
  explicit SendQueue(size_t capacity = kSendQueueBytes);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Queues one frame holding `payload` (1 to kMaxFramePayload bytes; anything else is refused
  // as kFull would be, without counting). Never blocks; safe from any task.
  Pushed Push(std::span<const uint8_t> payload) EXCLUDES(mu_);

  // Writer side, one task only. Waits until bytes are queued or the queue is closed; returns
  // the next contiguous run of queued bytes, or an empty span once closed.
  std::span<const uint8_t> Next() EXCLUDES(mu_);
  // Gives back the first n bytes of the run Next returned (they were written).
  void Consumed(size_t n) EXCLUDES(mu_);

  // Closes the queue: the writer's Next returns empty, queued bytes are discarded, and every
  // later Push reports kClosed. Safe from any task, more than once.
  void Close() EXCLUDES(mu_);

  // Frames dropped because the queue was full.
  uint64_t dropped() const EXCLUDES(mu_);
  // Bytes queued and not yet consumed.
  size_t queued() const EXCLUDES(mu_);

 private:
  const size_t capacity_;
  mutable base::Mutex mu_;
  std::condition_variable ready_;  // waits on mu_.native(): bytes queued or closed
  std::unique_ptr<uint8_t[]> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;  // first queued byte
  size_t size_ GUARDED_BY(mu_) = 0;  // queued bytes, from head_ on, wrapping
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
};

}  // namespace veln::transport
