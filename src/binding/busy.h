// The per-object lock: one call at a time on a tracker.
//
// A call from another thread waits for the holder to finish; a call from the
// holder's own thread (re-entry from a conversion hook) is refused at once,
// since waiting would never end. Plain C++, no Python: the caller passes how
// to wait, which for the binding releases the interpreter lock around the
// wait. Nothing here waits for anything while holding the internal mutex
// except the condition itself, so a waiter that gives up the interpreter
// lock first cannot deadlock with a holder that needs it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrix::py {

class BusyLock {
 public:
  // Takes the lock for the calling thread. Returns false, without waiting,
  // when the calling thread holds it already. When another thread holds it,
  // calls around_wait(wait) and expects it to call wait() once; wait()
  // returns with the lock taken.
  template <class AroundWait>
  bool acquire(AroundWait&& around_wait) {
    const std::thread::id me = std::this_thread::get_id();
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!held_) {
        take(me);
        return true;
      }
      // Only the holder can release, so this cannot change under us.
      if (owner_ == me) return false;
    }
    around_wait([this, me] {
      std::unique_lock<std::mutex> lock(mutex_);
      released_.wait(lock, [this] { return !held_; });
      take(me);
    });
    return true;
  }

  void release() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
      owner_ = std::thread::id();
    }
    released_.notify_one();
  }

 private:
  void take(std::thread::id me) {
    held_ = true;
    owner_ = me;
  }

  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::thread::id owner_;
};

// Holds a taken BusyLock until the end of the scope.
class BusyHold {
 public:
  BusyHold() = default;
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold() {
    if (lock_ != nullptr) lock_->release();
  }
  // Adopts `lock`, which the calling thread has just acquired.
  void adopt(BusyLock& lock) { lock_ = &lock; }

 private:
  BusyLock* lock_ = nullptr;
};

}  // namespace kestrix::py
