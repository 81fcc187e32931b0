// Python exceptions raised by the boundary.
#pragma once

#include <Python.h>

#include <new>

namespace kestrix::py {

// The InternalError type (a direct subclass of BaseException), created on
// first use. Null with an error set if it cannot be created.
PyObject* internal_error_type();

// Raises InternalError with the given message.
void raise_internal_error(const char* message);

// Memory ran out in the middle of a frame step: the tracker holds parts of
// two frames' states and refuses every call but reset() (see TrackerState).
class OutOfMemoryMidStep : public std::bad_alloc {
 public:
  const char* what() const noexcept override {
    return "out of memory in the middle of a frame: the tracker is unusable until reset()";
  }
};

// Translates the C++ exception being handled into the matching Python error:
// MemoryError for memory that ran out (a call fails with its tracker as it
// was, but for OutOfMemoryMidStep). Call only from inside a catch block.
void raise_from_current_exception();

// Adds the note "while processing '<param>'" to the error being raised.
void add_processing_note(const char* param);

// The same for the argument of one stream of a batch: "while processing
// '<param>' of stream <stream>" (as above when `stream` is negative).
void add_processing_note(const char* param, Py_ssize_t stream);

}  // namespace kestrix::py
