// Stand-ins for the parts of the Python C API that the binding uses and that
// the limited API of 3.11 (the stable ABI) leaves out. Only the stable-ABI
// build (CMake option KESTRIX_LIMITED_API) includes this header, ahead of every
// binding source; each stand-in has the meaning of the macro or function it
// replaces, through calls that the stable ABI exports.
#pragma once

#include <Python.h>

#include <cstddef>

#ifndef Py_LIMITED_API
#error "limited_api.h is for the stable-ABI build only"
#endif

// Item access without the object layouts: checked calls, same results for the
// in-range indices the binding uses.
#define PyTuple_GET_SIZE(op) PyTuple_Size(op)
#define PyTuple_GET_ITEM(op, i) PyTuple_GetItem(op, i)
#define PyList_GET_SIZE(op) PyList_Size(op)
#define PyList_GET_ITEM(op, i) PyList_GetItem(op, i)
#define PyList_SET_ITEM(op, i, v) ((void)PyList_SetItem(op, i, v))
#define PyTuple_SET_ITEM(op, i, v) ((void)PyTuple_SetItem(op, i, v))
#define PyFloat_AS_DOUBLE(op) PyFloat_AsDouble(op)

#ifndef Py_XSETREF
#define Py_XSETREF(dst, src)                         \
  do {                                               \
    PyObject** kestrix_dst_ = (PyObject**)&(dst);    \
    PyObject* kestrix_old_ = *kestrix_dst_;          \
    *kestrix_dst_ = (PyObject*)(src);                \
    Py_XDECREF(kestrix_old_);                        \
  } while (0)
#endif

#if Py_LIMITED_API + 0 < 0x030C0000
// Vectorcall entry points are in the stable ABI from 3.12 on; fast-call
// methods (METH_FASTCALL) are there already and receive the same arguments.
#ifndef PyVectorcall_NARGS
#define PyVectorcall_NARGS(n) \
  static_cast<Py_ssize_t>(static_cast<std::size_t>(n) & ~(std::size_t{1} << (8 * sizeof(std::size_t) - 1)))
#endif

// A positional call through a temporary tuple.
inline PyObject* PyObject_Vectorcall(PyObject* callable, PyObject* const* args, std::size_t nargsf,
                                     PyObject* kwnames) {
  if (kwnames != nullptr) {
    PyErr_SetString(PyExc_SystemError, "keyword arguments in a limited-API vectorcall");
    return nullptr;
  }
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  PyObject* tuple = PyTuple_New(n);
  if (tuple == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SetItem(tuple, i, args[i]);
  }
  PyObject* result = PyObject_Call(callable, tuple, nullptr);
  Py_DECREF(tuple);
  return result;
}
#endif

namespace kestrix::py::limited {

// Whether obj's type is module.name (what a type's tp_name of "module.name"
// says in the full API). Never raises.
inline bool type_is(PyObject* obj, const char* module, const char* name) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyObject* type_name = PyType_GetName(Py_TYPE(obj));
  PyObject* type_module = type_name ? PyObject_GetAttrString(type, "__module__") : nullptr;
  const bool same = type_module != nullptr && PyUnicode_Check(type_module) &&
                    PyUnicode_CompareWithASCIIString(type_name, name) == 0 &&
                    PyUnicode_CompareWithASCIIString(type_module, module) == 0;
  if (type_name == nullptr || type_module == nullptr) PyErr_Clear();
  Py_XDECREF(type_module);
  Py_XDECREF(type_name);
  return same;
}

inline PyObject* type_alloc(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}

inline void type_free(PyTypeObject* type, PyObject* self) {
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
}

}  // namespace kestrix::py::limited
