/*
 * Defines the named tuple that tracks() returns, publishes the constants for its states column,
 * and fills it from a table of a tracker's tracks. The table already holds one sequence per field,
 * so building a snapshot walks it column by column, index i being the same track in each. The type
 * lives in the module state, which has to be set up before a snapshot can be built.
 */
#include "binding/track_snapshot.h"

#include <cstdint>

#include "binding/columns.h"

namespace kestrix::py {
namespace {

PyStructSequence_Field kSnapshotFields[] = {
    {"track_ids", "int64 array (M,): the id of each track"},
    {"states", "uint8 array (M,): TENTATIVE, CONFIRMED or LOST"},
    {"boxes", "float32 array (M, 4): the box the tracker would report for the track, "
              "top-left x, y, width, height"},
    {"filter_boxes", "float32 array (M, 4): the Kalman filter's estimate as top-left x, y, "
                     "width, height; a prediction for a track unmatched in the last frame"},
    {"scores", "float32 array (M,): the score of the track's last detection"},
    {"class_ids", "int64 array (M,): the class of each track"},
    {"hits", "uint64 array (M,): detections the track absorbed, the first one included"},
    {"age", "uint64 array (M,): frames since the track started, 0 in its first frame"},
    {"frames_since_update", "uint64 array (M,): frames since the track last absorbed a "
                            "detection, 0 when matched in the last frame"},
    {"det_indices", "int64 array (M,): the position of the track's detection in the last "
                    "frame's detections, -1 where it was not matched in that frame"},
    {nullptr, nullptr},
};

// The final 10 counts the entries of kSnapshotFields before the null one; a new field needs this
// number, the text above it and a column in build_track_snapshot.
PyStructSequence_Desc kSnapshotDesc = {
    "kestrix.TrackSnapshot",
    "TrackSnapshot(track_ids, states, boxes, filter_boxes, scores, class_ids, hits, age,\n"
    "              frames_since_update, det_indices)\n\n"
    "Every track a tracker holds after its last update, one entry per track in\n"
    "the tracker's own order; returned by tracks(). Unpacks like a tuple.",
    kSnapshotFields,
    10,
};

}  // namespace

int add_track_snapshot_type(PyObject* module) {
  PyTypeObject* type = PyStructSequence_NewType(&kSnapshotDesc);
  if (type == nullptr) return -1;
  auto* state = static_cast<ModuleState*>(PyModule_GetState(module));
  // The state takes over the reference that PyStructSequence_NewType returned, dropping a type
  // kept there before. PyModule_AddObjectRef then takes one of its own, so the module attribute
  // and the state own the type independently.
  Py_XSETREF(state->track_snapshot_type, reinterpret_cast<PyObject*>(type));
  if (PyModule_AddObjectRef(module, "TrackSnapshot", state->track_snapshot_type) < 0) return -1;
  // The constants are the numeric values of TrackPhase, and the states column casts the same enum,
  // so that comparing the column with kestrix.LOST works. A phase added to the enum needs an entry
  // here too.
  for (const auto& [name, phase] : {std::pair{"TENTATIVE", TrackPhase::Tentative},
                                    std::pair{"CONFIRMED", TrackPhase::Confirmed},
                                    std::pair{"LOST", TrackPhase::Lost}}) {
    if (PyModule_AddIntConstant(module, name, static_cast<long>(phase)) < 0) return -1;
  }
  return 0;
}

PyObject* build_track_snapshot(const ModuleState& state, const TrackTable& t) {
  // Columns are matched to fields by the order of these calls alone. The two box columns, and the
  // three uint64 ones, have the same form, so a swap among them would show only in the values.
  Columns out(state, state.track_snapshot_type, t.size());
  out.add<std::int64_t>(state.int64_dtype,
                        [&](std::size_t i) { return static_cast<std::int64_t>(t.track_ids[i]); });
  out.add<std::uint8_t>(state.uint8_dtype,
                        [&](std::size_t i) { return static_cast<std::uint8_t>(t.phases[i]); });
  out.add_boxes([&](std::size_t i) -> const Tlwh& { return t.boxes[i]; });
  out.add_boxes([&](std::size_t i) -> const Tlwh& { return t.filter_boxes[i]; });
  out.add<float>(state.float32_dtype, [&](std::size_t i) { return t.scores[i]; });
  out.add<std::int64_t>(state.int64_dtype, [&](std::size_t i) { return t.class_ids[i]; });
  out.add<std::uint64_t>(state.uint64_dtype, [&](std::size_t i) { return t.hits[i]; });
  out.add<std::uint64_t>(state.uint64_dtype, [&](std::size_t i) { return t.age[i]; });
  out.add<std::uint64_t>(state.uint64_dtype,
                         [&](std::size_t i) { return t.frames_since_update[i]; });
  out.add<std::int64_t>(state.int64_dtype, [&](std::size_t i) { return t.det_indices[i]; });
  return out.finish();
}

}  // namespace kestrix::py
