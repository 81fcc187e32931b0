// Results as named tuples of new numpy arrays, one array per field: the
// numpy functions the module takes on first use, and the builder that fills
// such a tuple column by column. The arrays are made by numpy's own C
// constructor of uninitialised arrays where numpy publishes one this module
// knows (numpy 1.x and 2.x do), else by calling numpy.empty: the same arrays
// either way, the constructor without the argument parsing of a call and
// without exporting each new array's buffer to reach its memory.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "binding/buffer.h"
#include "binding/module_state.h"
#include "binding/ref.h"
#include "utils/geometry.h"

namespace kestrix::py {

// Takes numpy.empty and the dtypes from numpy on first use. Fails with
// ImportError "numpy is needed for <method>" (the cause chained) when
// numpy cannot be imported.
bool require_numpy(ModuleState& state, const char* method);

// A new struct sequence of a named-tuple type whose fields are arrays of
// `entries` items each, filled one field after another. After the first
// failure the remaining fields are skipped and finish() reports it.
class Columns {
 public:
  // `state` must have passed require_numpy.
  Columns(const ModuleState& state, PyObject* type, std::size_t entries);

  // The next field: an array of shape (entries,) and `dtype`, whose item i
  // is item(i) stored as T.
  template <class T, class Item>
  void add(PyObject* dtype, Item&& item) {
    fill(1, dtype, sizeof(T), [&](char* out) {
      for (std::size_t i = 0; i < entries_; ++i) {
        const T v = item(i);
        std::memcpy(out + i * sizeof(T), &v, sizeof(T));
      }
    });
  }

  // The next field: a float32 array of shape (entries, 4) whose row i is
  // box(i).
  template <class Box>
  void add_boxes(Box&& box) {
    fill(2, state_.float32_dtype, sizeof(Tlwh), [&](char* out) {
      for (std::size_t i = 0; i < entries_; ++i) {
        const Tlwh& b = box(i);
        std::memcpy(out + i * sizeof(Tlwh), b.data(), sizeof(Tlwh));
      }
    });
  }

  // The tuple, or null with the first error set.
  PyObject* finish();

 private:
  // A new C-contiguous writable array of `dtype` and shape (entries,) or
  // (entries, 4) for `ndim` 1 or 2, whose block of entries x `entry_bytes`
  // bytes is written by write(data); set as the next field.
  template <class Write>
  void fill(int ndim, PyObject* dtype, std::size_t entry_bytes, Write&& write) {
    char* data = next_array(ndim, dtype, entry_bytes);
    if (data != nullptr) write(data);
    buffer_.reset();
  }
  char* next_array(int ndim, PyObject* dtype, std::size_t entry_bytes);
  // The same through numpy.empty(shape, dtype), the block checked to be as
  // large as expected.
  char* call_empty(int ndim, PyObject* dtype, std::size_t entry_bytes);

  const ModuleState& state_;
  std::size_t entries_;
  Ref result_;
  // The shapes (entries,) and (entries, 4), made for numpy.empty only.
  Ref column_shape_;
  Ref box_shape_;
  Py_ssize_t next_field_ = 0;
  Buffer buffer_;  // the array being written
};

}  // namespace kestrix::py
