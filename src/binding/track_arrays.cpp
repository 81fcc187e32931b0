/*
 * Defines the named tuple that update_arrays returns and fills it from the tracks a step reported.
 * The type is made once for the module and kept in its state, where the builder finds it together
 * with the numpy dtypes. Each column is filled through a lambda that picks one field of a row by
 * its index.
 */
#include "binding/track_arrays.h"

#include <cstdint>

#include "binding/columns.h"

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

// The final 5 is the number of fields visible as tuple items, so it has to change along with
// kFields.
PyStructSequence_Desc kDesc = {
    "kestrix.TrackArrays",
    "TrackArrays(track_ids, boxes, scores, class_ids, det_indices)\n\n"
    "The tracks reported by update_arrays for one frame, one entry per track in\n"
    "the order of update's rows. Unpacks like a tuple.",
    kFields,
    5,
};

}  // namespace

int add_track_arrays_type(PyObject* module) {
  PyTypeObject* type = PyStructSequence_NewType(&kDesc);
  if (type == nullptr) return -1;
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  Py_XSETREF(state->track_arrays_type, reinterpret_cast<PyObject*>(type));
  return PyModule_AddObjectRef(module, "TrackArrays", state->track_arrays_type);
}

PyObject* build_track_arrays(const ModuleState& state, std::span<const TrackRow> rows) {
  // The add calls follow the order of kFields: swapping two int64 columns would keep the dtypes
  // right but put values under the wrong names.
  Columns out(state, state.track_arrays_type, rows.size());
  out.add<std::int64_t>(state.int64_dtype,
                        [&](std::size_t i) { return static_cast<std::int64_t>(rows[i].track_id); });
  out.add_boxes([&](std::size_t i) -> const Tlwh& { return rows[i].tlwh; });
  out.add<float>(state.float32_dtype, [&](std::size_t i) { return rows[i].score; });
  out.add<std::int64_t>(state.int64_dtype, [&](std::size_t i) { return rows[i].class_id; });
  out.add<std::int64_t>(state.int64_dtype,
                        [&](std::size_t i) { return rows[i].det_index.value_or(-1); });
  return out.finish();
}

}  // namespace kestrix::py
