// Mutex and MutexLock with clang thread-safety annotations. libstdc++'s std::mutex carries no
// annotations, so the analysis could not see it; use these everywhere instead.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
// The attributes work at compile time, when clang's thread-safety warnings are on; they take no
// lock themselves.
#define VELN_TSA(x) __attribute__((x))
#else
#define VELN_TSA(x)  // g++ ignores the analysis
#endif

#define CAPABILITY(x) VELN_TSA(capability(x))
#define SCOPED_CAPABILITY VELN_TSA(scoped_lockable)
#define GUARDED_BY(x) VELN_TSA(guarded_by(x))
// Covers the data a pointer member points to, while GUARDED_BY covers the member itself.
#define PT_GUARDED_BY(x) VELN_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) VELN_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELN_TSA(acquired_after(__VA_ARGS__))
// The caller must hold the lock on entry and still holds it on return; EXCLUDES is the opposite
// demand.
#define REQUIRES(...) VELN_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) VELN_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) VELN_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) VELN_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) VELN_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) VELN_TSA(release_shared_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken.
#define TRY_ACQUIRE(...) VELN_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) VELN_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELN_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) VELN_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS VELN_TSA(no_thread_safety_analysis)

namespace veln::base {

// Not recursive: a thread that locks it again while holding it has undefined behavior, as with
// std::mutex.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Unlock only after a true result; on false the caller holds nothing.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the lock is held here. The body is empty, so nothing is checked at run
  // time.
  void AssertHeld() ASSERT_CAPABILITY(this) {}

  // For condition variables that wait on this mutex.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds the mutex from construction to the end of the scope, early returns and exceptions
// included.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  // A reference, so the mutex must outlive the lock object.
  Mutex& mu_;
};

// Many readers or one writer. A thread holding it shared must not call Lock() on it, since there
// is no upgrade.
class CAPABILITY("shared_mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  // On a scoped type plain RELEASE() also ends a shared hold, so the annotation differs from
  // UnlockShared's.
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }

 private:
  SharedMutex& mu_;
};

}  // namespace veln::base
