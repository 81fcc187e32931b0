#include "binding/convert.h"

#include <array>
#include <cstring>

#include "binding/ref.h"
#include "utils/ieee.h"

namespace kestrix::py {
namespace {

// "'int' object is not an instance of 'Sequence'", or for None
// "'None' is not an instance of 'Sequence'".
void raise_not_instance(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  Ref name(PyType_GetQualName(Py_TYPE(obj)));
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
}

bool require_sequence(PyObject* obj) {
  if (obj != Py_None && PySequence_Check(obj)) return true;
  raise_not_instance(obj, "Sequence");
  return false;
}

// A sequence read as a list: strings are sequences but are refused.
bool require_list_like(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "'str' object cannot be converted to a list");
    return false;
  }
  return require_sequence(obj);
}

// Calls visit(item) for every item in iteration order, holding a strong
// reference to each item while it is visited.
template <class Visit>
bool for_each_item(PyObject* seq, Visit&& visit) {
  if (PyList_CheckExact(seq)) {
    // As the list iterator does: the size is read again at every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
#ifdef Py_GIL_DISABLED
      // Another thread may shrink the list or replace the item between the
      // size check and the read: the item is taken with its reference in one
      // step, and a list that became shorter ends the iteration.
      const Ref item(PyList_GetItemRef(seq, i));
      if (!item) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) return false;
        PyErr_Clear();
        return true;
      }
#else
      const Ref item = Ref::borrow(PyList_GET_ITEM(seq, i));
#endif
      if (!visit(item.get())) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(seq)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) {
      if (!visit(PyTuple_GET_ITEM(seq, i))) return false;
    }
    return true;
  }
  const Ref it(PyObject_GetIter(seq));
  if (!it) return false;
  while (const Ref item{PyIter_Next(it.get())}) {
    if (!visit(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// Exactly N float-convertible items, read by index.
template <std::size_t N>
bool read_fixed(PyObject* obj, std::array<float, N>& out) {
  if (!require_sequence(obj)) return false;
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) != N) {
    PyErr_Format(PyExc_ValueError, "expected a sequence of length %zu (got %zd)", N, n);
    return false;
  }
  for (std::size_t i = 0; i < N; ++i) {
    const Ref item(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i)));
    if (!item || !read_float(item.get(), out[i])) return false;
  }
  return true;
}

bool read_detection(PyObject* obj, RawDetection& out) {
  if (!PyTuple_Check(obj)) {
    raise_not_instance(obj, "tuple");
    return false;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(obj);
  if (n != 3) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 3, but got tuple of length %zd", n);
    return false;
  }
  return read_fixed(PyTuple_GET_ITEM(obj, 0), out.tlwh) &&
         read_float(PyTuple_GET_ITEM(obj, 1), out.score) &&
         read_int64(PyTuple_GET_ITEM(obj, 2), out.class_id);
}

// A one-dimensional numpy array of float32 or float64, read through the
// buffer protocol. The values are those that item-by-item conversion would
// give (float64 narrowed to single, float32 exact), without creating a
// scalar object per element. Returns false (with no error set) when the
// object is not such an array, so the caller falls back to iteration.
bool read_float_array(PyObject* obj, EmbeddingList& out) {
  // Only numpy's own array type: its items are exactly its buffer's values.
#ifdef Py_LIMITED_API
  // Lists and tuples, the common case, without looking up type names.
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || !limited::type_is(obj, "numpy", "ndarray"))
    return false;
#else
  if (std::strcmp(Py_TYPE(obj)->tp_name, "numpy.ndarray") != 0) return false;
#endif
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) < 0) {
    PyErr_Clear();
    return false;
  }
  const char* fmt = view.format != nullptr ? view.format : "B";
  if (*fmt == '=' || *fmt == '<' || *fmt == '@') ++fmt;
  const bool is_f32 = std::strcmp(fmt, "f") == 0 && view.itemsize == 4;
  const bool is_f64 = std::strcmp(fmt, "d") == 0 && view.itemsize == 8;
  if (view.ndim != 1 || !(is_f32 || is_f64)) {
    PyBuffer_Release(&view);
    return false;
  }
  const auto* base = static_cast<const char*>(view.buf);
  // A broadcast array may claim more items than memory holds: reserved
  // first, the room fails before any item is read.
  try {
    out.reserve(1, static_cast<std::size_t>(view.shape[0]));
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
    const char* p = base + i * view.strides[0];
    if (is_f32) {
      float v;
      std::memcpy(&v, p, sizeof v);
      out.push_value(quieted(v));  // as through a Python float
    } else {
      double v;
      std::memcpy(&v, p, sizeof v);
      out.push_value(static_cast<float>(v));
    }
  }
  PyBuffer_Release(&view);
  out.end_embedding();
  return true;
}

bool read_embedding(PyObject* obj, EmbeddingList& out) {
  if (!require_list_like(obj)) return false;
  if (read_float_array(obj, out)) return true;
  const bool ok = for_each_item(obj, [&](PyObject* item) {
    float v;
    if (!read_float(item, v)) return false;
    out.push_value(v);
    return true;
  });
  if (!ok) return false;
  out.end_embedding();
  return true;
}

// Each new value goes straight into its slot (the tuple takes the
// reference); a slot left empty by a failure is skipped when the tuple dies.
PyObject* build_row(const TrackRow& row) {
  Ref tuple(PyTuple_New(5));
  if (!tuple) return nullptr;
  PyObject* t = tuple.get();
  PyObject* id = PyLong_FromUnsignedLongLong(row.track_id);
  if (id == nullptr) return nullptr;
  PyTuple_SET_ITEM(t, 0, id);
  PyObject* box = PyList_New(4);
  if (box == nullptr) return nullptr;
  PyTuple_SET_ITEM(t, 1, box);
  for (Py_ssize_t i = 0; i < 4; ++i) {
    PyObject* v = PyFloat_FromDouble(row.tlwh[static_cast<std::size_t>(i)]);
    if (v == nullptr) return nullptr;
    PyList_SET_ITEM(box, i, v);
  }
  PyObject* score = PyFloat_FromDouble(row.score);
  if (score == nullptr) return nullptr;
  PyTuple_SET_ITEM(t, 2, score);
  PyObject* cls = PyLong_FromLongLong(row.class_id);
  if (cls == nullptr) return nullptr;
  PyTuple_SET_ITEM(t, 3, cls);
  PyObject* det = row.det_index ? PyLong_FromLongLong(*row.det_index) : Py_NewRef(Py_None);
  if (det == nullptr) return nullptr;
  PyTuple_SET_ITEM(t, 4, det);
  return tuple.release();
}

}  // namespace

bool read_float(PyObject* obj, float& out) {
  if (PyFloat_CheckExact(obj)) {
    out = static_cast<float>(PyFloat_AS_DOUBLE(obj));
    return true;
  }
  const double d = PyFloat_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = static_cast<float>(d);
  return true;
}

bool read_int64(PyObject* obj, std::int64_t& out) {
  const long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool read_uint64(PyObject* obj, std::uint64_t& out) {
  const Ref index(PyNumber_Index(obj));
  if (!index) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool read_detections(PyObject* obj, std::vector<RawDetection>& out) {
  if (!require_list_like(obj)) return false;
  return for_each_item(obj, [&](PyObject* item) {
    if (out.size() == kMaxFrameDetections) {
      PyErr_Format(PyExc_ValueError, "more than the %zu detections a frame can hold",
                   kMaxFrameDetections);
      return false;
    }
    RawDetection det;
    if (!read_detection(item, det)) return false;
    out.push_back(det);
    return true;
  });
}

bool read_embeddings(PyObject* obj, EmbeddingList& out) {
  if (!require_list_like(obj)) return false;
  return for_each_item(obj, [&](PyObject* item) { return read_embedding(item, out); });
}

bool read_camera_motion(PyObject* obj, std::optional<CameraMotion>& out) {
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  CameraMotion m;
  if (!read_fixed(obj, m)) return false;
  out = m;
  return true;
}

PyObject* build_rows(std::span<const TrackRow> rows) {
  // Every row makes two containers (the tuple and its box list), and each
  // container allocation counts towards the collector's threshold: at 10,000
  // rows the collector would run dozens of times inside this loop, each run
  // walking the rows built so far and moving them to older generations. It
  // runs at most once afterwards instead; the caller's setting is restored.
  // The switch is the whole process's. On a free-threaded interpreter other
  // threads build rows (or set the switch) at the same moment, and a thread
  // turning it back on would undo another's setting: there it is left alone.
#ifdef Py_GIL_DISABLED
  constexpr int collector_was_on = 0;
#else
  const int collector_was_on = PyGC_Disable();
#endif
  Ref list(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  bool ok = list.get() != nullptr;
  for (std::size_t i = 0; ok && i < rows.size(); ++i) {
    PyObject* row = build_row(rows[i]);
    if (row == nullptr) {
      ok = false;
      break;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row);
  }
  if (collector_was_on) PyGC_Enable();
  return ok ? list.release() : nullptr;
}

}  // namespace kestrix::py
