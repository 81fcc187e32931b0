#include "binding/nogil.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "utils/spin_pause.h"
#include "utils/thread_pool.h"

namespace kestrix::py::detail {
namespace {

using Clock = std::chrono::steady_clock;

// A thread that left a call this recently is taken to be running its loop
// towards the next call, with the lock: longer, and it is doing other work.
constexpr std::int64_t kBetweenCallsNs = 20'000;
// The longest wait without sleeping.
constexpr std::int64_t kMaxWaitNs = 50'000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One slot per thread that calls kestrix, while it lives: when it last left
// a call, 0 while it is in one. Threads beyond the slots are not followed
// between calls (waits for them are as without slots).
struct alignas(64) Slot {
  std::atomic<bool> taken{false};
  std::atomic<std::int64_t> left_call{0};
};
constexpr int kSlots = 64;
Slot slots[kSlots];
std::atomic<int> slots_used{0};  // slots at or above this were never taken

struct Lease {
  Slot* slot = nullptr;
  bool tried = false;
  ~Lease() {
    if (slot == nullptr) return;
    slot->left_call.store(0, std::memory_order_relaxed);
    slot->taken.store(false, std::memory_order_release);
  }
};
thread_local Lease lease;

Slot* own_slot() {
  if (lease.tried) return lease.slot;
  lease.tried = true;
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (slots[i].taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      int used = slots_used.load(std::memory_order_relaxed);
      while (used < i + 1 &&
             !slots_used.compare_exchange_weak(used, i + 1, std::memory_order_relaxed)) {
      }
      lease.slot = &slots[i];
      break;
    }
  }
  return lease.slot;
}

// Other threads that left a call within kBetweenCallsNs of `now` (the
// calling thread may wait outside a call, for instance in reset()).
int other_threads_between_calls(std::int64_t now) {
  int count = 0;
  const int used = slots_used.load(std::memory_order_relaxed);
  for (int i = 0; i < used; ++i) {
    if (&slots[i] == lease.slot) continue;
    const std::int64_t left = slots[i].left_call.load(std::memory_order_relaxed);
    count += left != 0 && now - left < kBetweenCallsNs;
  }
  return count;
}

}  // namespace

void note_call_start() {
  if (Slot* s = own_slot()) s->left_call.store(0, std::memory_order_relaxed);
}

void note_call_end() {
  if (Slot* s = own_slot()) s->left_call.store(now_ns(), std::memory_order_relaxed);
}

void wait_for_lock_users() {
  static const int processors = static_cast<int>(processor_count());
  // Worth waiting for only while a kestrix thread holds the lock, inside a
  // call or just after one, and only while the waiters do not take
  // processors the holders need.
  const auto held = [](std::int64_t now) {
    const int holders =
        lock_users.load(std::memory_order_relaxed) + other_threads_between_calls(now);
    return holders > 0 &&
           holders + lock_free_runners.load(std::memory_order_relaxed) <= processors;
  };
  const std::int64_t start = now_ns();
  for (std::int64_t now = start; held(now) && now - start < kMaxWaitNs; now = now_ns())
    for (int i = 0; i < 8; ++i) spin_pause();
}

}  // namespace kestrix::py::detail
