/*
 * Reads one frame from Python arrays in two passes. check_array_frame opens each buffer, validates
 * it and records it in an ArrayFrameSource; on failure it returns false with a Python exception
 * set. fill_array_frame then converts the recorded arrays into a Frame without checking again, so
 * it may run only on a source that passed. The frame can refer to the embeddings in place, so the
 * source's buffers must stay open for as long as the frame is used.
 */
#include "binding/arrays.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "binding/convert.h"
#include "binding/errors.h"
#include "utils/signalling_nan.h"
#include "binding/ref.h"

namespace kestrix::py {
namespace {

// Like the other checks here, returns false only with a Python exception set. That lets callers
// chain checks with &&: the first failure stops the chain and its exception is the one reported.
bool require_shape(const Buffer& buffer, bool ok, const char* expected) {
  if (ok) return true;
  PyErr_Format(PyExc_ValueError, "expected an array of shape %s, got shape %s", expected,
               shape_text(buffer.view()).c_str());
  return false;
}

bool require_items(const Buffer& buffer, bool ok, const char* expected) {
  if (ok) return true;
  // In the buffer protocol a null format means unsigned bytes, written "B".
  const char* format = buffer.view().format != nullptr ? buffer.view().format : "B";
  PyErr_Format(PyExc_TypeError, "expected %s items, got format '%s' (%zd bytes each)", expected,
               format, buffer.view().itemsize);
  return false;
}

bool require_floats(const Buffer& buffer, const Array& a) {
  return require_items(buffer, a.kind() == ItemKind::Float, "float32 or float64");
}

bool require_length(Py_ssize_t got, std::size_t n, const char* what) {
  if (static_cast<std::size_t>(got) == n) return true;
  PyErr_Format(PyExc_ValueError, "expected %zu %s (one per box), got %zd", n, what, got);
  return false;
}

// A broadcast array may claim any number of rows for a few bytes: the count
// is checked before the frame is sized by it.
bool check_boxes(PyObject* obj, Buffer& buffer, Array& a) {
  // The order is needed: read_array fills `a`, and the number of dimensions is tested before the
  // columns are asked for.
  if (!read_array(obj, buffer, a) ||
      !require_shape(buffer, a.ndim() == 2 && a.cols() == 4, "(N, 4)") ||
      !require_floats(buffer, a))
    return false;
  if (static_cast<std::size_t>(a.rows()) <= kMaxFrameDetections) return true;
  PyErr_Format(PyExc_ValueError, "%zd boxes exceed the %zu detections a frame can hold", a.rows(),
               kMaxFrameDetections);
  return false;
}

bool check_scores(PyObject* obj, std::size_t n, Buffer& buffer, Array& a) {
  return read_array(obj, buffer, a) && require_shape(buffer, a.ndim() == 1, "(N,)") &&
         require_floats(buffer, a) && require_length(a.rows(), n, "scores");
}

// A class id given as a float (as some detectors give classes) must be a
// whole number within the signed 64-bit range; it is then taken exactly.
bool check_float_class_id(Py_ssize_t i, double v) {
  // The range is closed below and open above, because -2^63 fits a signed 64-bit integer and 2^63
  // does not. INT64_MAX itself has no exact double, so it could not serve as the limit.
  constexpr double kLimit = 9223372036854775808.0;  // 2**63
  const bool whole = v == std::trunc(v);              // false for NaN, true for infinities
  if (whole && v >= -kLimit && v < kLimit) return true;
  // PyErr_Format has no conversion for a double, so the value is boxed as a Python float and
  // printed with %R.
  Ref value(PyFloat_FromDouble(v));
  if (!value) return false;
  // 1e19 and the infinities count as whole and give OverflowError; 2.5 and NaN give ValueError.
  if (whole)
    PyErr_Format(PyExc_OverflowError, "class_ids[%zd] = %R is out of signed 64-bit range", i,
                 value.get());
  else
    PyErr_Format(PyExc_ValueError, "class_ids[%zd] = %R is not a whole number", i, value.get());
  return false;
}

bool check_class_ids(PyObject* obj, std::size_t n, Buffer& buffer, Array& a) {
  if (!read_array(obj, buffer, a) || !require_shape(buffer, a.ndim() == 1, "(N,)") ||
      !require_items(buffer, a.kind() != ItemKind::Other, "integer or float") ||
      !require_length(a.rows(), n, "class ids"))
    return false;
  if (a.kind() == ItemKind::Float) {
    for (Py_ssize_t i = 0; i < a.rows(); ++i)
      if (!check_float_class_id(i, a.wide_real(i, 0))) return false;
    return true;
  }
  // Only unsigned 64-bit items can exceed a signed class id.
  if (a.kind() != ItemKind::Unsigned || a.itemsize() < 8) return true;
  for (Py_ssize_t i = 0; i < a.rows(); ++i) {
    const std::uint64_t v = a.integer(i, 0);
    // Compared as unsigned: an id of 2^63 read as signed would be negative and slip under the
    // limit.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) {
      PyErr_Format(PyExc_OverflowError, "class id %llu is out of signed 64-bit range",
                   static_cast<unsigned long long>(v));
      return false;
    }
  }
  return true;
}

bool check_embeddings(const ArrayForm& form, PyObject* obj, std::size_t n, Buffer& buffer,
                      Array& a) {
  // Tested before the object is read, so a class without embeddings gives this error even when the
  // array itself is malformed.
  if (!form.embeddings) {
    PyErr_Format(PyExc_TypeError, "%s() takes no embeddings", form.function);
    return false;
  }
  if (!read_array(obj, buffer, a) || !require_shape(buffer, a.ndim() == 2, "(N, D)") ||
      !require_floats(buffer, a))
    return false;
  // As with update's lists, an empty block means no embeddings where the
  // class can track without them.
  return (a.rows() == 0 && !form.embeddings_required) ||
         require_length(a.rows(), n, "embeddings");
}

bool read_motion(const ArrayForm& form, PyObject* obj, std::optional<CameraMotion>& out) {
  if (obj == nullptr || obj == Py_None) {
    // Clears the output, so that a source used before carries no motion over into this frame.
    out.reset();
    return true;
  }
  if (!form.camera_motion) {
    PyErr_Format(PyExc_TypeError, "%s() takes no camera motion", form.function);
    return false;
  }
  // Six numbers in any sequence, as update takes them.
  if (!PyObject_CheckBuffer(obj)) return read_camera_motion(obj, out);
  Buffer buffer;
  Array a;
  if (!read_array(obj, buffer, a)) return false;
  const bool flat = a.ndim() == 1 && a.rows() == 6;
  const bool matrix = a.ndim() == 2 && a.rows() == 2 && a.cols() == 3;
  if (!require_shape(buffer, flat || matrix, "(6,) or (2, 3)") || !require_floats(buffer, a))
    return false;
  CameraMotion m;
  for (std::size_t k = 0; k < 6; ++k) {
    const auto i = static_cast<Py_ssize_t>(k);
    // A matrix is read row by row into the same order as the flat form: k = 2 takes row 0, column
    // 2, and k = 4 takes row 1, column 1.
    m[k] = flat ? a.real(i, 0) : a.real(i / 3, i % 3);
  }
  out = m;
  return true;
}

}  // namespace

// `bound` is indexed by ArrayArg, with null or None standing for an omitted optional argument.
// Boxes are checked first because their row count is the length that the other per-detection
// arrays are held to.
bool check_array_frame(const ArrayForm& form, PyObject* const* bound, ArrayFrameSource& source,
                       Py_ssize_t stream) {
  // To be called only once an exception is set: it passes the argument's name and the stream on to
  // add_processing_note, then gives the false to return.
  auto fail = [stream](ArrayArg arg) {
    add_processing_note(kArrayArgNames[arg], stream);
    return false;
  };
  if (!check_boxes(bound[kBoxes], source.boxes_buffer, source.boxes)) return fail(kBoxes);
  const auto n = static_cast<std::size_t>(source.boxes.rows());
  if (!check_scores(bound[kScores], n, source.scores_buffer, source.scores)) return fail(kScores);
  PyObject* class_ids = bound[kClassIds];
  // fill_array_frame goes by this flag alone; when it is false, source.class_ids has not been read
  // for this frame and must not be used.
  source.has_class_ids = class_ids != nullptr && class_ids != Py_None;
  if (source.has_class_ids &&
      !check_class_ids(class_ids, n, source.class_ids_buffer, source.class_ids))
    return fail(kClassIds);
  PyObject* embeddings = bound[kEmbeddings];
  source.has_embeddings = embeddings != nullptr && embeddings != Py_None;
  // Leaving embeddings out is a TypeError here. An empty array for such a class gets past this
  // test and fails in check_embeddings with a ValueError, unless the frame has no boxes either.
  if (!source.has_embeddings && form.embeddings_required) {
    PyErr_Format(PyExc_TypeError, "%s() requires embeddings", form.function);
    return fail(kEmbeddings);
  }
  if (source.has_embeddings &&
      !check_embeddings(form, embeddings, n, source.embeddings_buffer, source.embeddings))
    return fail(kEmbeddings);
  if (!read_motion(form, bound[kCameraMotion], source.camera_motion)) return fail(kCameraMotion);
  return true;
}

void fill_array_frame(const ArrayFrameSource& source, Frame& frame) {
  // Must come before the resize below, which sets only newly added elements: detections left from
  // an earlier frame would keep their class ids.
  frame.clear();
  std::vector<RawDetection>& dets = frame.detections;
  const auto n = static_cast<std::size_t>(source.boxes.rows());
  dets.resize(n);
  // Float32 blocks without a signalling NaN, as detectors give them, are
  // copied as they are (quieting changes nothing there).
  if (source.boxes.is_contiguous_float32() &&
      !has_signalling_nan(source.boxes.float32_data(), 4 * n)) {
    const float* p = source.boxes.float32_data();
    for (std::size_t i = 0; i < n; ++i) std::memcpy(dets[i].tlwh.data(), p + 4 * i, sizeof(Tlwh));
  } else {
    // The general path, for float64 items, for layouts that are not contiguous and for blocks with
    // a signalling NaN. Each value arrives as a float with its row and column.
    source.boxes.for_each_real([&](Py_ssize_t i, Py_ssize_t j, float v) {
      dets[static_cast<std::size_t>(i)].tlwh[static_cast<std::size_t>(j)] = v;
    });
  }
  if (source.scores.is_contiguous_float32() && !has_signalling_nan(source.scores.float32_data(), n)) {
    const float* p = source.scores.float32_data();
    for (std::size_t i = 0; i < n; ++i) dets[i].score = p[i];
  } else {
    source.scores.for_each_real(
        [&](Py_ssize_t i, Py_ssize_t, float v) { dets[static_cast<std::size_t>(i)].score = v; });
  }
  // resize() left every class id 0, the value when none are given.
  if (source.has_class_ids && source.class_ids.is_contiguous_int64()) {
    // Copied bytewise, which does not require the buffer to be aligned for 64-bit integers.
    const char* p = source.class_ids.bytes();
    for (std::size_t i = 0; i < n; ++i)
      std::memcpy(&dets[i].class_id, p + i * sizeof(std::int64_t), sizeof(std::int64_t));
  } else if (source.has_class_ids) {
    const Array& a = source.class_ids;
    for (std::size_t i = 0; i < dets.size(); ++i) {
      const auto row = static_cast<Py_ssize_t>(i);
      // Both casts rely on check_class_ids. It let through only whole floats in range, so 7.0
      // becomes exactly 7; for a float out of range the cast would be undefined behaviour. It also
      // refused unsigned ids above INT64_MAX.
      dets[i].class_id = a.kind() == ItemKind::Float
                             ? static_cast<std::int64_t>(a.wide_real(row, 0))
                             : static_cast<std::int64_t>(a.integer(row, 0));
    }
  }
  if (source.has_embeddings) {
    const Array& a = source.embeddings;
    // rows * cols cannot overflow: the export's length in bytes is their
    // product times the item size (read_array).
    const auto rows = static_cast<std::size_t>(a.rows());
    const auto values = static_cast<std::size_t>(a.rows() * a.cols());
    if (a.is_contiguous_float32() && !has_signalling_nan(a.float32_data(), values)) {
      // Nothing is copied: the frame now points into the array's own memory, and must be cleared
      // or refilled before that buffer is released.
      frame.embeddings.refer_to(a.float32_data(), rows, static_cast<std::size_t>(a.cols()));
    } else {
      // A broadcast block may claim more values than memory holds: the
      // reservation fails before any is read.
      frame.embeddings.reserve(rows, values);
      // Values are pushed row by row and end_embedding closes each row, so the two loops cannot be
      // swapped.
      for (Py_ssize_t i = 0; i < a.rows(); ++i) {
        for (Py_ssize_t j = 0; j < a.cols(); ++j) frame.embeddings.push_value(a.real(i, j));
        frame.embeddings.end_embedding();
      }
    }
  }
  // Assigned even when the source has no motion, so the frame's motion is always that of this
  // source.
  frame.camera_motion = source.camera_motion;
}

}  // namespace kestrix::py
