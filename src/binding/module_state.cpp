/*
 * Keeps the references that one module object holds to its tracker classes, result types and numpy
 * objects, in memory the interpreter allots per module. Registration stores a class and its
 * description at the same index, and lookup scans those pairs by type identity. The garbage
 * collector reaches the references through traverse and clear, and freeing the module runs clear
 * too. A reference added to the state therefore belongs in both of those functions.
 */
#include "binding/module_state.h"

namespace kestrix::py {
namespace {

ModuleState& state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

}  // namespace

ModuleState& module_state_of(PyTypeObject* type) { return state(PyType_GetModule(type)); }

ModuleState& module_state(PyObject* module) { return state(module); }

int register_tracker_class(ModuleState& s, PyObject* type, const TrackerClassSpec& spec) {
  if (s.tracker_count == kMaxTrackerClasses) {
    PyErr_SetString(PyExc_SystemError, "too many tracker classes for the module state");
    return -1;
  }
  s.tracker_types[s.tracker_count] = Py_NewRef(type);
  s.tracker_specs[s.tracker_count] = &spec;
  ++s.tracker_count;
  return 0;
}

const TrackerClassSpec* tracker_spec_of(const ModuleState& s, PyTypeObject* type) {
  for (std::size_t i = 0; i < s.tracker_count; ++i)
    if (s.tracker_types[i] == reinterpret_cast<PyObject*>(type)) return s.tracker_specs[i];
  return nullptr;
}

int traverse_module_state(PyObject* module, visitproc visit, void* arg) {
  ModuleState& s = state(module);
  for (std::size_t i = 0; i < s.tracker_count; ++i) Py_VISIT(s.tracker_types[i]);
  Py_VISIT(s.track_arrays_type);
  Py_VISIT(s.track_snapshot_type);
  Py_VISIT(s.numpy_empty);
  Py_VISIT(s.uint8_dtype);
  Py_VISIT(s.int64_dtype);
  Py_VISIT(s.uint64_dtype);
  Py_VISIT(s.float32_dtype);
  return 0;
}

int clear_module_state(PyObject* module) {
  ModuleState& s = state(module);
  for (std::size_t i = 0; i < s.tracker_count; ++i) Py_CLEAR(s.tracker_types[i]);
  // With the count at 0 and the cleared fields null, a second run, as when free follows clear,
  // drops nothing twice.
  s.tracker_count = 0;
  Py_CLEAR(s.track_arrays_type);
  Py_CLEAR(s.track_snapshot_type);
  Py_CLEAR(s.numpy_empty);
  Py_CLEAR(s.uint8_dtype);
  Py_CLEAR(s.int64_dtype);
  Py_CLEAR(s.uint64_dtype);
  Py_CLEAR(s.float32_dtype);
  s.numpy_array_empty = nullptr;
  return 0;
}

void free_module_state(void* module) { clear_module_state(static_cast<PyObject*>(module)); }

}  // namespace kestrix::py
