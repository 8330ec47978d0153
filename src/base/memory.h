// The process's use of the C library's allocator. A daemon's threads (packet loops, servers,
// the maintenance pass) allocate little and rarely at the same time, and a burst (a gossip
// round with many peers, a busy control socket) should not leave its freed memory resident.
#pragma once

namespace veln::base {

// One allocator arena for all threads instead of one per thread that allocated: each extra
// arena keeps its own free memory. Call once, before any thread starts.
void UseOneMallocArena();

// Hands free memory held by the allocator back to the system. Walks the allocator's free
// lists under its lock: call from a thread that is not on a packet path, now and then.
void ReleaseFreeMemory();

}  // namespace veln::base
