// Python objects that the module makes on first use, when threads may get
// there at once.
//
// With the interpreter lock only one thread runs the making. A free-threaded
// interpreter runs them side by side: the first takes the lock below and
// makes the object, later ones wait on it (a PyMutex, so that a waiting
// thread still takes part in the collector's pauses) and then find the
// object made. The pointer that says "made" is read with acquire and written
// with release, last, so that a thread that sees it also sees everything
// made before it.
#pragma once

#include <Python.h>

#include <atomic>

namespace kestrix::py {

#ifdef Py_GIL_DISABLED
using FirstUseMutex = PyMutex;
#else
struct FirstUseMutex {};
#endif

// Holds a FirstUseMutex for its scope (nothing to hold with the interpreter lock).
class FirstUseLock {
 public:
#ifdef Py_GIL_DISABLED
  explicit FirstUseLock(FirstUseMutex& mutex) : mutex_(mutex) { PyMutex_Lock(&mutex_); }
  ~FirstUseLock() { PyMutex_Unlock(&mutex_); }
#else
  explicit FirstUseLock(FirstUseMutex&) {}
#endif
  FirstUseLock(const FirstUseLock&) = delete;
  FirstUseLock& operator=(const FirstUseLock&) = delete;

 private:
#ifdef Py_GIL_DISABLED
  FirstUseMutex& mutex_;
#endif
};

inline PyObject* load_made(PyObject*& slot) {
  return std::atomic_ref<PyObject*>(slot).load(std::memory_order_acquire);
}
inline void publish_made(PyObject*& slot, PyObject* made) {
  std::atomic_ref<PyObject*>(slot).store(made, std::memory_order_release);
}

}  // namespace kestrix::py
