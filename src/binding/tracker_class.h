// The one class factory behind all seven tracker classes.
//
// A tracker class is a table (binding/class_spec.h, one per class in
// binding/classes/). Everything else (binding, conversion, the per-object
// lock, errors, the result list, saving and restoring) lives here.
#pragma once

#include <Python.h>

#include "binding/class_spec.h"

namespace kestrix::py {

// Creates the class described by `spec` and adds it to `module`.
// Returns -1 with an error set on failure.
int add_tracker_class(PyObject* module, const TrackerClassSpec& spec);

// The module function `_restore(state)`: a new tracker of the saved class
// (looked up in `module`) holding the saved state. ValueError for a state
// that cannot be restored.
PyObject* restore_tracker(PyObject* module, PyObject* state);

}  // namespace kestrix::py
