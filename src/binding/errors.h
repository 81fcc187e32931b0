// Python exceptions raised by the boundary.
#pragma once

#include <Python.h>

namespace kestrix::py {

// The InternalError type (a direct subclass of BaseException), created on
// first use. Null with an error set if it cannot be created.
PyObject* internal_error_type();

// Raises InternalError with the given message.
void raise_internal_error(const char* message);

// Translates the C++ exception being handled into the matching Python error.
// Call only from inside a catch block.
void raise_from_current_exception();

// Adds the note "while processing '<param>'" to the error being raised.
void add_processing_note(const char* param);

}  // namespace kestrix::py
