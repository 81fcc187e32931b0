// What the kestrix module object owns besides its classes.
#pragma once

#include <Python.h>

#include "binding/first_use.h"

namespace kestrix::py {

struct ModuleState {
  PyObject* track_arrays_type;    // kestrix.TrackArrays, created with the module
  PyObject* track_snapshot_type;  // kestrix.TrackSnapshot, likewise
  // Taken from numpy on the first call that returns arrays.
  PyObject* numpy_empty;
  PyObject* uint8_dtype;
  PyObject* int64_dtype;
  PyObject* uint64_dtype;
  PyObject* float32_dtype;
  FirstUseMutex numpy_lock;  // taking the above from numpy; numpy_empty is set last
};

// The state of the module that defines `type` (a tracker class).
ModuleState& module_state_of(PyTypeObject* type);

// Module slots for the state: visit and drop its references.
int traverse_module_state(PyObject* module, visitproc visit, void* arg);
int clear_module_state(PyObject* module);
void free_module_state(void* module);

}  // namespace kestrix::py
