// Fuzz builds only: the module's own operator new, which fails on request.
//
// The fuzz harnesses arm it through ctypes (kestrix_fuzz_fail_alloc): from
// then on the module's `first`-th allocation and the `count` - 1 after it
// fail as an exhausted heap would (std::bad_alloc, or null from the nothrow
// forms), so that every path a failed allocation takes is run and checked.
// Everything else is handed to the operator new the module would use without
// this file (the sanitizer's when one is preloaded, else the C++ runtime's),
// looked up by name, so that a sanitizer still sees every allocation and
// every delete finds the allocation it expects. The definitions are hidden:
// the rest of the process keeps its own operator new.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Allocations seen since the hook was armed; those numbered from `first`
// up to (not including) `last` fail.
std::atomic<bool> armed{false};
std::atomic<std::int64_t> seen{0};
std::atomic<std::int64_t> first_failing{0};
std::atomic<std::int64_t> last_failing{0};
std::atomic<std::int64_t> failed{0};

bool fail_now() {
  if (!armed.load(std::memory_order_acquire)) return false;
  const std::int64_t n = seen.fetch_add(1, std::memory_order_relaxed);
  if (n < first_failing.load(std::memory_order_relaxed) ||
      n >= last_failing.load(std::memory_order_relaxed))
    return false;
  failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The definition of `name` the module would bind to: the first in the
// process's global scope (a preloaded sanitizer's), else the next after the
// module (the C++ runtime's).
template <class F>
F real(const char* name) {
  void* found = dlsym(RTLD_DEFAULT, name);
  if (found == nullptr) found = dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<F>(found);
}

using Plain = void* (*)(std::size_t);
using NoThrow = void* (*)(std::size_t, const std::nothrow_t&);
using Aligned = void* (*)(std::size_t, std::align_val_t);

template <class F>
struct Real {
  const char* name;
  std::atomic<F> fn{nullptr};
  F get() {
    F f = fn.load(std::memory_order_acquire);
    if (f == nullptr) {
      f = real<F>(name);
      fn.store(f, std::memory_order_release);
    }
    return f;
  }
};

Real<Plain> new_one{"_Znwm"}, new_array{"_Znam"};
Real<NoThrow> new_one_nothrow{"_ZnwmRKSt9nothrow_t"}, new_array_nothrow{"_ZnamRKSt9nothrow_t"};
Real<Aligned> new_one_aligned{"_ZnwmSt11align_val_t"}, new_array_aligned{"_ZnamSt11align_val_t"};

}  // namespace

// By their mangled names: <new> declares the operators with default
// visibility, and these must stay the module's own.
#define KESTRIX_HIDDEN extern "C" __attribute__((visibility("hidden")))

KESTRIX_HIDDEN void* _Znwm(std::size_t n) {
  if (fail_now()) throw std::bad_alloc();
  return new_one.get()(n);
}
KESTRIX_HIDDEN void* _Znam(std::size_t n) {
  if (fail_now()) throw std::bad_alloc();
  return new_array.get()(n);
}
KESTRIX_HIDDEN void* _ZnwmRKSt9nothrow_t(std::size_t n, const std::nothrow_t& t) noexcept {
  if (fail_now()) return nullptr;
  return new_one_nothrow.get()(n, t);
}
KESTRIX_HIDDEN void* _ZnamRKSt9nothrow_t(std::size_t n, const std::nothrow_t& t) noexcept {
  if (fail_now()) return nullptr;
  return new_array_nothrow.get()(n, t);
}
KESTRIX_HIDDEN void* _ZnwmSt11align_val_t(std::size_t n, std::align_val_t a) {
  if (fail_now()) throw std::bad_alloc();
  return new_one_aligned.get()(n, a);
}
KESTRIX_HIDDEN void* _ZnamSt11align_val_t(std::size_t n, std::align_val_t a) {
  if (fail_now()) throw std::bad_alloc();
  return new_array_aligned.get()(n, a);
}

// Arms the hook: after `first` allocations that succeed, `count` fail (every
// one from there when `count` is negative); `first` negative disarms it.
// Returns how many allocations failed since the previous call.
extern "C" __attribute__((visibility("default"))) std::int64_t kestrix_fuzz_fail_alloc(
    std::int64_t first, std::int64_t count) {
  const std::int64_t before = failed.exchange(0, std::memory_order_relaxed);
  armed.store(false, std::memory_order_release);
  if (first < 0) return before;
  seen.store(0, std::memory_order_relaxed);
  first_failing.store(first, std::memory_order_relaxed);
  last_failing.store(count < 0 || count > INT64_MAX - first ? INT64_MAX : first + count,
                     std::memory_order_relaxed);
  armed.store(true, std::memory_order_release);
  return before;
}
