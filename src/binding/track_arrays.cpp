#include "binding/track_arrays.h"

#include <cstdint>
#include <cstring>

#include "binding/buffer.h"
#include "binding/ref.h"

namespace kestrix::py {
namespace {

PyStructSequence_Field kFields[] = {
    {"track_ids", "int64 array (M,): the id of each reported track"},
    {"boxes", "float32 array (M, 4): top-left x, y, width, height"},
    {"scores", "float32 array (M,): the score of the track's detection"},
    {"class_ids", "int64 array (M,): the class of each track"},
    {"det_indices", "int64 array (M,): the position of the track's detection in this "
                    "call's boxes, -1 where there is none"},
    {nullptr, nullptr},
};

PyStructSequence_Desc kDesc = {
    "kestrix.TrackArrays",
    "TrackArrays(track_ids, boxes, scores, class_ids, det_indices)\n\n"
    "The tracks reported by update_arrays for one frame, one entry per track in\n"
    "the order of update's rows. Unpacks like a tuple.",
    kFields,
    5,
};

// Re-raises the pending error as ImportError "numpy is needed for
// update_arrays", with the original as its cause.
void raise_numpy_needed() {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* cause = PyErr_GetRaisedException();
  PyErr_SetString(PyExc_ImportError, "numpy is needed for update_arrays");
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
  PyErr_SetString(PyExc_ImportError, "numpy is needed for update_arrays");
  if (value == nullptr) return;
  PyObject *new_type, *new_value, *new_traceback;
  PyErr_Fetch(&new_type, &new_value, &new_traceback);
  PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
  if (new_value != nullptr) PyException_SetCause(new_value, value);  // steals `value`
  else Py_DECREF(value);
  PyErr_Restore(new_type, new_value, new_traceback);
#endif
}

// numpy.empty(shape, dtype), checked to be the C-contiguous writable block
// of `bytes` bytes that numpy.empty makes; `fill` writes into it.
template <class Fill>
PyObject* new_array(const ModuleState& state, PyObject* shape, PyObject* dtype, std::size_t bytes,
                    Fill&& fill) {
  PyObject* args[] = {shape, dtype};
  Ref array(PyObject_Vectorcall(state.numpy_empty, args, 2, nullptr));
  if (!array) return nullptr;
  Buffer buffer;
  if (!buffer.acquire(array.get(), PyBUF_WRITABLE)) return nullptr;
  if (static_cast<std::size_t>(buffer.view().len) != bytes) {
    PyErr_SetString(PyExc_SystemError, "numpy.empty returned an array of an unexpected size");
    return nullptr;
  }
  fill(static_cast<char*>(buffer.view().buf));
  return array.release();
}

template <class T>
void put(char* out, std::size_t i, T value) {
  std::memcpy(out + i * sizeof(T), &value, sizeof(T));
}

}  // namespace

int add_track_arrays_type(PyObject* module) {
  PyTypeObject* type = PyStructSequence_NewType(&kDesc);
  if (type == nullptr) return -1;
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  Py_XSETREF(state->track_arrays_type, reinterpret_cast<PyObject*>(type));
  return PyModule_AddObjectRef(module, "TrackArrays", state->track_arrays_type);
}

bool require_numpy(ModuleState& state) {
  if (state.numpy_empty != nullptr) return true;
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) {
    raise_numpy_needed();
    return false;
  }
  Ref empty(PyObject_GetAttrString(numpy.get(), "empty"));
  Ref dtype(PyObject_GetAttrString(numpy.get(), "dtype"));
  if (!empty || !dtype) return false;
  Ref int64(PyObject_CallFunction(dtype.get(), "s", "int64"));
  Ref float32(PyObject_CallFunction(dtype.get(), "s", "float32"));
  if (!int64 || !float32) return false;
  state.int64_dtype = int64.release();
  state.float32_dtype = float32.release();
  state.numpy_empty = empty.release();
  return true;
}

PyObject* build_track_arrays(const ModuleState& state, std::span<const TrackRow> rows) {
  const std::size_t m = rows.size();
  Ref column(Py_BuildValue("(n)", static_cast<Py_ssize_t>(m)));
  Ref matrix(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(m), Py_ssize_t{4}));
  if (!column || !matrix) return nullptr;

  Ref result(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(state.track_arrays_type)));
  if (!result) return nullptr;
  // Each column in turn; the first failure ends the call.
  auto set = [&](Py_ssize_t field, PyObject* array) {
    if (array == nullptr) return false;
    PyStructSequence_SetItem(result.get(), field, array);
    return true;
  };
  const bool ok =
      set(0, new_array(state, column.get(), state.int64_dtype, m * 8, [&](char* out) {
        for (std::size_t i = 0; i < m; ++i) put(out, i, static_cast<std::int64_t>(rows[i].track_id));
      })) &&
      set(1, new_array(state, matrix.get(), state.float32_dtype, m * 16, [&](char* out) {
        for (std::size_t i = 0; i < m; ++i) std::memcpy(out + i * 16, rows[i].tlwh.data(), 16);
      })) &&
      set(2, new_array(state, column.get(), state.float32_dtype, m * 4, [&](char* out) {
        for (std::size_t i = 0; i < m; ++i) put(out, i, rows[i].score);
      })) &&
      set(3, new_array(state, column.get(), state.int64_dtype, m * 8, [&](char* out) {
        for (std::size_t i = 0; i < m; ++i) put(out, i, rows[i].class_id);
      })) &&
      set(4, new_array(state, column.get(), state.int64_dtype, m * 8, [&](char* out) {
        for (std::size_t i = 0; i < m; ++i) put(out, i, rows[i].det_index.value_or(-1));
      }));
  if (!ok) return nullptr;
  return result.release();
}

}  // namespace kestrix::py
