// Running plain C++ work with the interpreter lock released.
#pragma once

#include <Python.h>

#include <exception>

namespace kestrix::py {

// Calls f() with the interpreter lock released and takes the lock back
// before returning or passing on f's exception. f must not touch any Python
// object.
template <class F>
void without_interpreter_lock(F&& f) {
  std::exception_ptr error;
  PyThreadState* thread = PyEval_SaveThread();
  try {
    f();
  } catch (...) {
    error = std::current_exception();
  }
  PyEval_RestoreThread(thread);
  if (error) std::rethrow_exception(error);
}

}  // namespace kestrix::py
