#include "binding/module_state.h"

namespace kestrix::py {
namespace {

ModuleState& state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

}  // namespace

ModuleState& module_state_of(PyTypeObject* type) { return state(PyType_GetModule(type)); }

int traverse_module_state(PyObject* module, visitproc visit, void* arg) {
  ModuleState& s = state(module);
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
  Py_CLEAR(s.track_arrays_type);
  Py_CLEAR(s.track_snapshot_type);
  Py_CLEAR(s.numpy_empty);
  Py_CLEAR(s.uint8_dtype);
  Py_CLEAR(s.int64_dtype);
  Py_CLEAR(s.uint64_dtype);
  Py_CLEAR(s.float32_dtype);
  return 0;
}

void free_module_state(void* module) { clear_module_state(static_cast<PyObject*>(module)); }

}  // namespace kestrix::py
