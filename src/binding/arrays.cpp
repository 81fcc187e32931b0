#include "binding/arrays.h"

#include <cstdint>

#include "binding/convert.h"
#include "binding/errors.h"

namespace kestrix::py {
namespace {

bool require_shape(const Buffer& buffer, bool ok, const char* expected) {
  if (ok) return true;
  PyErr_Format(PyExc_ValueError, "expected an array of shape %s, got shape %s", expected,
               shape_text(buffer.view()).c_str());
  return false;
}

bool require_items(const Buffer& buffer, bool ok, const char* expected) {
  if (ok) return true;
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

bool read_boxes(PyObject* obj, std::vector<RawDetection>& out) {
  Buffer buffer;
  Array a;
  if (!read_array(obj, buffer, a) ||
      !require_shape(buffer, a.ndim() == 2 && a.cols() == 4, "(N, 4)") ||
      !require_floats(buffer, a))
    return false;
  out.resize(static_cast<std::size_t>(a.rows()));
  a.for_each_real([&](Py_ssize_t i, Py_ssize_t j, float v) {
    out[static_cast<std::size_t>(i)].tlwh[static_cast<std::size_t>(j)] = v;
  });
  return true;
}

bool read_scores(PyObject* obj, std::vector<RawDetection>& out) {
  Buffer buffer;
  Array a;
  if (!read_array(obj, buffer, a) || !require_shape(buffer, a.ndim() == 1, "(N,)") ||
      !require_floats(buffer, a) || !require_length(a.rows(), out.size(), "scores"))
    return false;
  a.for_each_real(
      [&](Py_ssize_t i, Py_ssize_t, float v) { out[static_cast<std::size_t>(i)].score = v; });
  return true;
}

bool read_class_ids(PyObject* obj, std::vector<RawDetection>& out) {
  if (obj == nullptr || obj == Py_None) {
    for (RawDetection& d : out) d.class_id = 0;
    return true;
  }
  Buffer buffer;
  Array a;
  if (!read_array(obj, buffer, a) || !require_shape(buffer, a.ndim() == 1, "(N,)") ||
      !require_items(buffer, a.kind() == ItemKind::Signed || a.kind() == ItemKind::Unsigned,
                     "integer") ||
      !require_length(a.rows(), out.size(), "class ids"))
    return false;
  const bool is_unsigned = a.kind() == ItemKind::Unsigned;
  for (Py_ssize_t i = 0; i < a.rows(); ++i) {
    const std::uint64_t v = a.integer(i, 0);
    if (is_unsigned && v > static_cast<std::uint64_t>(INT64_MAX)) {
      PyErr_Format(PyExc_OverflowError, "class id %llu is out of signed 64-bit range",
                   static_cast<unsigned long long>(v));
      return false;
    }
    out[static_cast<std::size_t>(i)].class_id = static_cast<std::int64_t>(v);
  }
  return true;
}

bool read_embeddings(const ArrayForm& form, PyObject* obj, std::size_t n, EmbeddingList& out,
                     Buffer& buffer) {
  if (obj == nullptr || obj == Py_None) {
    if (!form.embeddings_required) return true;
    PyErr_Format(PyExc_TypeError, "%s() requires embeddings", form.function);
    return false;
  }
  if (!form.embeddings) {
    PyErr_Format(PyExc_TypeError, "%s() takes no embeddings", form.function);
    return false;
  }
  Array a;
  if (!read_array(obj, buffer, a) || !require_shape(buffer, a.ndim() == 2, "(N, D)") ||
      !require_floats(buffer, a))
    return false;
  // As with update's lists, an empty block means no embeddings where the
  // class can track without them.
  if (!(a.rows() == 0 && !form.embeddings_required) &&
      !require_length(a.rows(), n, "embeddings"))
    return false;
  const auto rows = static_cast<std::size_t>(a.rows());
  const auto dim = static_cast<std::size_t>(a.cols());
  if (a.is_contiguous_float32()) {
    out.refer_to(a.float32_data(), rows, dim);
    return true;
  }
  for (Py_ssize_t i = 0; i < a.rows(); ++i) {
    for (Py_ssize_t j = 0; j < a.cols(); ++j) out.push_value(a.real(i, j));
    out.end_embedding();
  }
  buffer.reset();
  return true;
}

bool read_motion(const ArrayForm& form, PyObject* obj, std::optional<CameraMotion>& out) {
  if (obj == nullptr || obj == Py_None) {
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
    m[k] = flat ? a.real(i, 0) : a.real(i / 3, i % 3);
  }
  out = m;
  return true;
}

}  // namespace

bool read_array_frame(const ArrayForm& form, PyObject* const* bound, Frame& frame,
                      Buffer& embeddings) {
  frame.clear();
  auto fail = [](ArrayArg arg) {
    add_processing_note(kArrayArgNames[arg]);
    return false;
  };
  if (!read_boxes(bound[kBoxes], frame.detections)) return fail(kBoxes);
  if (!read_scores(bound[kScores], frame.detections)) return fail(kScores);
  if (!read_class_ids(bound[kClassIds], frame.detections)) return fail(kClassIds);
  if (!read_embeddings(form, bound[kEmbeddings], frame.detections.size(), frame.embeddings,
                       embeddings))
    return fail(kEmbeddings);
  if (!read_motion(form, bound[kCameraMotion], frame.camera_motion)) return fail(kCameraMotion);
  return true;
}

}  // namespace kestrix::py
