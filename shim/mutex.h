// The shim's mutex and its scoped lock: std::mutex and std::unique_lock with
// the attributes that let clang's thread-safety analysis follow them
// (shim/thread_annotations.h). Every lock in shim/ is one of these, and the
// state it guards says so with GUARDED_BY.
#pragma once

#include <mutex>

#include "shim/thread_annotations.h"

namespace zelvo::sync {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

  // Tells the analysis the caller holds this mutex where it cannot see it
  // taken (a callback run under it). Checks nothing at run time.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex from its construction to its destruction, but where it lets
// go with `unlock` and takes it again with `lock`. A condition variable waits
// on `native()`; the analysis counts the mutex held across the wait, as the
// caller's code after it does.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zelvo::sync
