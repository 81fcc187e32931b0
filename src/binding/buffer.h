// Reading arrays through the buffer protocol.
//
// `Buffer` owns one exported Py_buffer, as `Ref` owns a reference. `Array`
// is the checked description of an exported buffer of one or two
// dimensions: its item kind, shape and strides, validated against each
// other before any item is read, so that nothing is read outside the
// extent the exporter declares.
#pragma once

#include <Python.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/ieee.h"

namespace kestrix::py {

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { reset(); }

  // Exports `obj`'s buffer with `flags`, releasing any buffer held before.
  // Returns false with the exporter's error set.
  bool acquire(PyObject* obj, int flags) {
    reset();
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
    held_ = true;
    return true;
  }
  void reset() {
    if (held_) PyBuffer_Release(&view_);
    held_ = false;
  }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

enum class ItemKind { Float, Signed, Unsigned, Other };

// A validated one- or two-dimensional exported array. A one-dimensional
// array has cols() == 1.
class Array {
 public:
  ItemKind kind() const { return kind_; }
  Py_ssize_t itemsize() const { return itemsize_; }
  int ndim() const { return ndim_; }
  Py_ssize_t rows() const { return shape_[0]; }
  Py_ssize_t cols() const { return shape_[1]; }
  // Aligned items of the native float layout, stored row after row without
  // gaps: a block that may be read in place as floats.
  bool is_contiguous_float32() const {
    return kind_ == ItemKind::Float && itemsize_ == 4 && !swap_ &&
           reinterpret_cast<std::uintptr_t>(data_) % alignof(float) == 0 &&
           (shape_[0] <= 1 || strides_[0] == 4 * shape_[1]) && (shape_[1] <= 1 || strides_[1] == 4);
  }
  const float* float32_data() const { return reinterpret_cast<const float*>(data_); }
  // Native signed 64-bit items of one dimension, one after another: a block
  // that may be read in place (through memcpy: it need not be aligned).
  bool is_contiguous_int64() const {
    return kind_ == ItemKind::Signed && itemsize_ == 8 && !swap_ && ndim_ == 1 &&
           (shape_[0] <= 1 || strides_[0] == 8);
  }
  const char* bytes() const { return data_; }

  // Item (i, j) as a single-precision value, narrowed as a Python float
  // is narrowed. Only for kind() == Float.
  float real(Py_ssize_t i, Py_ssize_t j) const;
  // f(i, j, real(i, j)) for every item, row after row; a contiguous float32
  // block is read straight through.
  template <class F>
  void for_each_real(F&& f) const;
  // Item (i, j) widened to 64 bits. Only for kind() Signed or Unsigned; an
  // unsigned item's bits are returned unchanged.
  std::uint64_t integer(Py_ssize_t i, Py_ssize_t j) const;
  // Item (i, j) widened exactly to double precision. Only for kind() Float.
  double wide_real(Py_ssize_t i, Py_ssize_t j) const;

 private:
  friend bool read_array(PyObject*, Buffer&, Array&);
  const char* item(Py_ssize_t i, Py_ssize_t j) const {
    return data_ + i * strides_[0] + j * strides_[1];
  }

  const char* data_ = nullptr;
  ItemKind kind_ = ItemKind::Other;
  Py_ssize_t itemsize_ = 0;
  bool swap_ = false;  // items stored in the other byte order
  int ndim_ = 0;
  std::array<Py_ssize_t, 2> shape_{0, 1};
  std::array<Py_ssize_t, 2> strides_{0, 0};
};

template <class F>
void Array::for_each_real(F&& f) const {
  if (is_contiguous_float32()) {
    const float* p = float32_data();
    for (Py_ssize_t i = 0; i < rows(); ++i)
      for (Py_ssize_t j = 0; j < cols(); ++j) f(i, j, quieted(*p++));
    return;
  }
  for (Py_ssize_t i = 0; i < rows(); ++i)
    for (Py_ssize_t j = 0; j < cols(); ++j) f(i, j, real(i, j));
}

// Exports `obj`'s buffer into `owner` and describes it in `out`. Fails with
// TypeError when `obj` exports no buffer, and with ValueError when its
// shape, strides, item size and length do not agree. The number of
// dimensions and the item kind are the caller's to check; items may only be
// read from arrays of one or two dimensions.
bool read_array(PyObject* obj, Buffer& owner, Array& out);

// "(3, 4)", "(3,)", "()": the shape as numpy writes it.
std::string shape_text(const Py_buffer& view);

}  // namespace kestrix::py
