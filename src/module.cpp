// The kestrix extension module: seven tracker classes, and the function
// that rebuilds a pickled tracker.
#include <Python.h>

#include "binding/batch.h"
#include "binding/module_state.h"
#include "binding/track_arrays.h"
#include "binding/track_snapshot.h"
#include "binding/tracker_class.h"

namespace kestrix {

namespace {

int exec_module(PyObject* module) {
  for (const py::TrackerClassSpec* spec : py::tracker_classes()) {
    if (py::add_tracker_class(module, *spec) < 0) return -1;
  }
  if (py::add_track_arrays_type(module) < 0) return -1;
  if (py::add_track_snapshot_type(module) < 0) return -1;
  return PyModule_AddStringConstant(module, "__version__", KESTRIX_VERSION);
}

PyMethodDef module_methods[] = {
    {"_restore", py::restore_tracker, METH_O,
     "_restore(state, /)\n--\n\nA tracker rebuilt from the bytes of its __reduce__."},
    {"update_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::update_batch)),
     METH_FASTCALL | METH_KEYWORDS, py::kUpdateBatchDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_GIL_DISABLED
    // Safe without the interpreter lock: containers are read through strong
    // references, shared state is set up under a lock, and each tracker has
    // its own lock (src/binding/busy.h).
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kestrix",
    "The Python module for Kestrix.",
    sizeof(py::ModuleState),
    module_methods,
    module_slots,
    py::traverse_module_state,
    py::clear_module_state,
    py::free_module_state,
};

}  // namespace
}  // namespace kestrix

PyMODINIT_FUNC PyInit_kestrix() { return PyModuleDef_Init(&kestrix::module_def); }
