#include "binding/nogil.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestrix::py::detail {
namespace {

// Tells the processor this is a wait loop (it then spends less power and
// frees resources for a sibling thread).
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void wait_for_lock_users() {
  static const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Worth waiting for only while a kestrix call holds the lock, and only
  // while the waiters do not take processors the holders need.
  const auto held = [] {
    const int users = lock_users.load(std::memory_order_relaxed);
    return users > 0 && users + lock_free_runners.load(std::memory_order_relaxed) <= processors;
  };
  if (!held()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
  do {
    for (int i = 0; i < 8; ++i) relax();
  } while (held() && std::chrono::steady_clock::now() < deadline);
}

}  // namespace kestrix::py::detail
