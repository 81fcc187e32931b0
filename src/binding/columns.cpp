#include "binding/columns.h"

#include <cstring>
#include <string>

#include "binding/first_use.h"

namespace kestrix::py {
namespace {

// Re-raises the pending error as ImportError `message`, with the original
// as its cause.
void raise_import_error(const char* message) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_ImportError, message);
  if (cause == nullptr) return;
  PyObject* exc = PyErr_GetRaisedException();
  PyException_SetCause(exc, cause);  // steals `cause`
  PyErr_SetRaisedException(exc);
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyErr_SetString(PyExc_ImportError, message);
  if (value == nullptr) return;
  PyObject *new_type, *new_value, *new_traceback;
  PyErr_Fetch(&new_type, &new_value, &new_traceback);
  PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
  if (new_value != nullptr) PyException_SetCause(new_value, value);  // steals `value`
  else Py_DECREF(value);
  PyErr_Restore(new_type, new_value, new_traceback);
#endif
}

// numpy's C functions are published as a table in a capsule, each at a
// fixed position for good (numpy's binary interface): position 0 gives the
// interface's version, 184 is PyArray_Empty(ndim, dims, dtype, fortran).
// The table is taken only at the versions whose layout is known here (numpy
// 1.x and 2.x); an array's data pointer then follows its object header.
using ArrayEmpty = PyObject* (*)(int, const Py_ssize_t*, PyObject*, int);
constexpr std::size_t kVersionEntry = 0, kEmptyEntry = 184;
constexpr unsigned kKnownVersions[] = {0x01000009u, 0x02000000u};

char* array_data(PyObject* array) {
  char* data;
  std::memcpy(&data, reinterpret_cast<char*>(array) + sizeof(PyObject), sizeof data);
  return data;
}

// PyArray_Empty of the numpy module `numpy` (the one whose empty and dtype
// the module took), where it publishes the table at a known version; null
// otherwise, numpy.empty then being called. Clears the errors of looking.
void* array_empty_of(PyObject* numpy) {
  // numpy._core from numpy 2 on, numpy.core before (numpy 2 keeps that name
  // as a shim that warns when used).
  for (const char* core : {"_core", "core"}) {
    Ref package(PyObject_GetAttrString(numpy, core));
    if (!package) {
      PyErr_Clear();
      continue;
    }
    Ref module(PyObject_GetAttrString(package.get(), "_multiarray_umath"));
    Ref capsule(module ? PyObject_GetAttrString(module.get(), "_ARRAY_API") : nullptr);
    void** table = capsule && PyCapsule_CheckExact(capsule.get())
                       ? static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr))
                       : nullptr;
    PyErr_Clear();
    if (table == nullptr || table[kVersionEntry] == nullptr) return nullptr;
    const unsigned version = reinterpret_cast<unsigned (*)()>(table[kVersionEntry])();
    for (unsigned known : kKnownVersions)
      if (version == known) return table[kEmptyEntry];
    return nullptr;
  }
  return nullptr;
}

}  // namespace

bool require_numpy(ModuleState& state, const char* method) {
  if (load_made(state.numpy_empty) != nullptr) return true;
  const FirstUseLock lock(state.numpy_lock);
  if (state.numpy_empty != nullptr) return true;
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) {
    raise_import_error(("numpy is needed for " + std::string(method)).c_str());
    return false;
  }
  Ref empty(PyObject_GetAttrString(numpy.get(), "empty"));
  Ref dtype(PyObject_GetAttrString(numpy.get(), "dtype"));
  if (!empty || !dtype) return false;
  Ref uint8(PyObject_CallFunction(dtype.get(), "s", "uint8"));
  Ref int64(PyObject_CallFunction(dtype.get(), "s", "int64"));
  Ref uint64(PyObject_CallFunction(dtype.get(), "s", "uint64"));
  Ref float32(PyObject_CallFunction(dtype.get(), "s", "float32"));
  if (!uint8 || !int64 || !uint64 || !float32) return false;
  state.uint8_dtype = uint8.release();
  state.int64_dtype = int64.release();
  state.uint64_dtype = uint64.release();
  state.float32_dtype = float32.release();
  state.numpy_array_empty = array_empty_of(numpy.get());
  publish_made(state.numpy_empty, empty.release());  // last: the others are set
  return true;
}

Columns::Columns(const ModuleState& state, PyObject* type, std::size_t entries)
    : state_(state), entries_(entries) {
  if (state.numpy_array_empty == nullptr) {  // the shapes numpy.empty is called with
    const auto n = static_cast<Py_ssize_t>(entries);
    column_shape_ = Ref(Py_BuildValue("(n)", n));
    box_shape_ = Ref(Py_BuildValue("(nn)", n, Py_ssize_t{4}));
    if (!column_shape_ || !box_shape_) return;
  }
  result_ = Ref(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type)));
}

char* Columns::next_array(int ndim, PyObject* dtype, std::size_t entry_bytes) {
  if (!result_) return nullptr;
  if (state_.numpy_array_empty != nullptr) {
    const Py_ssize_t dims[2] = {static_cast<Py_ssize_t>(entries_), 4};
    Py_INCREF(dtype);  // the constructor takes a reference, even when it fails
    PyObject* array = reinterpret_cast<ArrayEmpty>(state_.numpy_array_empty)(ndim, dims, dtype, 0);
    if (array != nullptr) {
      PyStructSequence_SetItem(result_.get(), next_field_++, array);
      return array_data(array);
    }
    result_ = Ref();  // the first failure ends the tuple
    return nullptr;
  }
  return call_empty(ndim, dtype, entry_bytes);
}

char* Columns::call_empty(int ndim, PyObject* dtype, std::size_t entry_bytes) {
  PyObject* args[] = {ndim == 2 ? box_shape_.get() : column_shape_.get(), dtype};
  Ref array(PyObject_Vectorcall(state_.numpy_empty, args, 2, nullptr));
  if (array && buffer_.acquire(array.get(), PyBUF_WRITABLE)) {
    if (static_cast<std::size_t>(buffer_.view().len) == entries_ * entry_bytes) {
      PyStructSequence_SetItem(result_.get(), next_field_++, array.release());
      return static_cast<char*>(buffer_.view().buf);
    }
    PyErr_SetString(PyExc_SystemError, "numpy.empty returned an array of an unexpected size");
  }
  result_ = Ref();  // the first failure ends the tuple
  return nullptr;
}

PyObject* Columns::finish() { return result_.release(); }

}  // namespace kestrix::py
