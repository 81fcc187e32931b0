// The per-object busy flag: one update at a time, re-entry fails at once.
#pragma once

#include <atomic>

namespace kestrix::py {

class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    taken_ = flag_.compare_exchange_strong(expected, true, std::memory_order_acquire);
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() {
    if (taken_) flag_.store(false, std::memory_order_release);
  }
  // False when another call holds the flag.
  explicit operator bool() const { return taken_; }

 private:
  std::atomic<bool>& flag_;
  bool taken_;
};

}  // namespace kestrix::py
