// What the kestrix module object owns besides its classes.
#pragma once

#include <Python.h>

#include <cstddef>

#include "binding/first_use.h"

namespace kestrix::py {

struct TrackerClassSpec;

// Room for the tracker classes a module holds.
inline constexpr std::size_t kMaxTrackerClasses = 8;

struct ModuleState {
  // The module's tracker classes (strong references) and their
  // descriptions, in the order they were added.
  PyObject* tracker_types[kMaxTrackerClasses];
  const TrackerClassSpec* tracker_specs[kMaxTrackerClasses];
  std::size_t tracker_count;
  PyObject* track_arrays_type;    // kestrix.TrackArrays, created with the module
  PyObject* track_snapshot_type;  // kestrix.TrackSnapshot, likewise
  // Taken from numpy on the first call that returns arrays.
  PyObject* numpy_empty;
  PyObject* uint8_dtype;
  PyObject* int64_dtype;
  PyObject* uint64_dtype;
  PyObject* float32_dtype;
  // numpy's C constructor of uninitialised arrays, where that numpy publishes
  // one this module knows (binding/columns.cpp); null otherwise.
  void* numpy_array_empty;
  FirstUseMutex numpy_lock;  // taking the above from numpy; numpy_empty is set last
};

// The state of the module that defines `type` (a tracker class).
ModuleState& module_state_of(PyTypeObject* type);

// The state of the module object itself.
ModuleState& module_state(PyObject* module);

// Keeps `type` (a new reference is taken) as the class `spec` describes.
// Returns -1 with an error set when there is no room left.
int register_tracker_class(ModuleState& state, PyObject* type, const TrackerClassSpec& spec);

// The description of `type` if it is one of the module's tracker classes,
// else null.
const TrackerClassSpec* tracker_spec_of(const ModuleState& state, PyTypeObject* type);

// Module slots for the state: visit and drop its references.
int traverse_module_state(PyObject* module, visitproc visit, void* arg);
int clear_module_state(PyObject* module);
void free_module_state(void* module);

}  // namespace kestrix::py
