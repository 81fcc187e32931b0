// Running plain C++ work with the interpreter lock released.
//
// Streams stepped from several threads spend most of each call here, with
// the lock released, and the rest converting arguments, building results
// and running the caller's loop between calls, with it. When a thread's work
// ends while another thread holds the lock for one of those, the lock is
// usually free again within microseconds; but the interpreter makes a
// waiting thread sleep, and waking a sleeping thread can cost tens of
// microseconds, more than the wait itself. So the thread first waits
// briefly without sleeping, while the lock is likely held for a short
// while by a thread that calls kestrix (inside a call, or just returned
// from one), and only while the threads involved do not outnumber the
// processors. The wait only delays taking the lock back: it never changes
// a result.
//
// A free-threaded interpreter has no such lock to contend for: there the
// thread only detaches from the interpreter around the work (so that the
// collector's pauses need not wait for it), with no counting and no wait.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>

#include <unistd.h>

namespace kestrix::py {

namespace detail {
// Threads holding the interpreter lock inside a kestrix call (from the
// call's InterpreterLockUse to its end, less the spans run without it).
inline std::atomic<int> lock_users{0};
// Threads running work without the lock, or waiting to take it back.
inline std::atomic<int> lock_free_runners{0};
inline thread_local bool in_call = false;

// Marks the calling thread as inside a call, or as having just left one (a
// caller stepping streams in a loop holds the lock between its calls).
void note_call_start();
void note_call_end();

// Waits while the interpreter lock is likely held briefly by a thread that
// calls kestrix, at most about 50 microseconds, when every thread involved
// can have a processor.
void wait_for_lock_users();
}  // namespace detail

// Marks the calling thread, for the scope of a kestrix call, as one that
// holds the interpreter lock (nested calls from conversion hooks count once).
class InterpreterLockUse {
 public:
#ifdef Py_GIL_DISABLED
  InterpreterLockUse() = default;
  InterpreterLockUse(const InterpreterLockUse&) = delete;
  InterpreterLockUse& operator=(const InterpreterLockUse&) = delete;
};
#else
  InterpreterLockUse() : outer_(!detail::in_call) {
    if (!outer_) return;
    detail::in_call = true;
    detail::lock_users.fetch_add(1, std::memory_order_relaxed);
    detail::note_call_start();
  }
  ~InterpreterLockUse() {
    if (!outer_) return;
    detail::note_call_end();
    detail::lock_users.fetch_sub(1, std::memory_order_relaxed);
    detail::in_call = false;
  }
  InterpreterLockUse(const InterpreterLockUse&) = delete;
  InterpreterLockUse& operator=(const InterpreterLockUse&) = delete;

 private:
  bool outer_;
};
#endif

// Takes the interpreter lock back for `thread` (the calling thread's state).
// While the interpreter shuts down, a thread other than the one shutting it
// down may not take the lock back: CPython before 3.14 ends it right there
// by unwinding its stack as if by an exception. That unwinding would run
// destructors that touch Python objects without the lock, or end in a
// handler that does not pass it on (which aborts the process). Such a
// thread is parked for good instead, as later CPython does itself: it holds
// no Python lock, and what it refers to stays alive until the process ends.
// (The unwinding is the only way out of PyEval_RestoreThread but a plain
// return: its handler names no type, since it has no exception object.)
inline void take_interpreter_lock(PyThreadState* thread) {
  try {
    PyEval_RestoreThread(thread);
  } catch (...) {
    for (;;) pause();
  }
}

// Calls f() with the interpreter lock released and takes the lock back
// before returning or passing on f's exception. f must not touch any Python
// object.
template <class F>
void without_interpreter_lock(F&& f) {
#ifndef Py_GIL_DISABLED
  const bool counted = detail::in_call;
  if (counted) detail::lock_users.fetch_sub(1, std::memory_order_relaxed);
  detail::lock_free_runners.fetch_add(1, std::memory_order_relaxed);
#endif
  std::exception_ptr error;
  PyThreadState* thread = PyEval_SaveThread();
  try {
    f();
  } catch (...) {
    error = std::current_exception();
  }
#ifndef Py_GIL_DISABLED
  detail::wait_for_lock_users();
#endif
  take_interpreter_lock(thread);
#ifndef Py_GIL_DISABLED
  detail::lock_free_runners.fetch_sub(1, std::memory_order_relaxed);
  if (counted) detail::lock_users.fetch_add(1, std::memory_order_relaxed);
#endif
  if (error) std::rethrow_exception(error);
}

}  // namespace kestrix::py
