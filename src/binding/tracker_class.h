// The one class factory behind all seven tracker classes.
//
// A tracker's Python file is a table: the class name and docstrings, the
// constructor parameters with their defaults, the form of `update`, and how
// to build its core from the converted parameters. Everything else (binding,
// conversion, the per-object lock, errors, the result list, saving and
// restoring) lives here.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "trackers/common/records.h"
#include "trackers/common/track_table.h"
#include "trackers/common/track_ids.h"
#include "utils/archive.h"

namespace kestrix::py {

inline constexpr std::size_t kMaxParams = 8;

enum class ParamType { UInt, Float };

struct Param {
  const char* name;
  ParamType type;
  double default_value;  // integer defaults are small and exact as doubles
};

// Converted constructor arguments, by parameter position.
class ParamValues {
 public:
  std::uint64_t uint(std::size_t i) const { return uints_[i]; }
  float real(std::size_t i) const { return reals_[i]; }
  void set_uint(std::size_t i, std::uint64_t v) { uints_[i] = v; }
  void set_real(std::size_t i, float v) { reals_[i] = v; }

 private:
  std::array<std::uint64_t, kMaxParams> uints_{};
  std::array<float, kMaxParams> reals_{};
};

// The arguments `update` takes after its detection list.
enum class UpdateForm {
  Detections,                  // (detections)
  DetectionsEmbeddings,        // (detections, embeddings)
  DetectionsEmbeddingsMotion,  // (detections, embeddings=[], camera_motion=None)
};

// Type-erased access to a tracker core.
struct CoreOps {
  void* (*create)(const ParamValues&);
  void (*destroy)(void*);
  // Runs one frame, appending the reported rows with every NaN pinned to
  // the one quiet NaN. May throw InvalidInput (before changing state: also
  // when the frame could start more tracks than ids remain) or
  // InternalFailure.
  void (*step)(void*, const Frame&, std::vector<TrackRow>&);
  // The core's saved state (its fields besides the parameters), in both
  // directions; load reads into a core just created from the saved
  // parameters and throws CorruptState on a bad state.
  void (*save)(const void*, StateWriter&);
  void (*load)(void*, StateReader&);
  // Back to the state of a core just built from `params`.
  void (*reset)(void*, const ParamValues&);
  // Fills the table with every track the core holds; changes nothing.
  void (*view)(const void*, TrackTable&);
};

// CoreOps for a core type built by `build` with an `update(frame, rows)` step.
template <class Core, Core (*Build)(const ParamValues&)>
constexpr CoreOps core_ops() {
  return {
      [](const ParamValues& p) -> void* { return new Core(Build(p)); },
      [](void* core) { delete static_cast<Core*>(core); },
      [](void* core, const Frame& frame, std::vector<TrackRow>& rows) {
        const std::size_t first = rows.size();
        require_track_ids(static_cast<Core*>(core)->next_id(), frame.detections.size());
        static_cast<Core*>(core)->update(frame, rows);
        pin_nans(std::span<TrackRow>(rows).subspan(first));
      },
      [](const void* core, StateWriter& out) { out(*static_cast<const Core*>(core)); },
      [](void* core, StateReader& in) { in(*static_cast<Core*>(core)); },
      [](void* core, const ParamValues& p) { *static_cast<Core*>(core) = Build(p); },
      [](const void* core, TrackTable& out) { static_cast<const Core*>(core)->view(out); },
  };
}

struct TrackerClassSpec {
  const char* name;       // "SORT"
  const char* type_name;  // "builtins.SORT"
  const char* doc;        // class docstring, starting with the text signature
  std::span<const Param> params;
  const char* detections_name;  // keyword of the detection list
  UpdateForm update_form;
  const char* update_doc;
  const char* tracks_doc;
  CoreOps ops;
};

// Creates the class described by `spec` and adds it to `module`.
// Returns -1 with an error set on failure.
int add_tracker_class(PyObject* module, const TrackerClassSpec& spec);

// The module function `_restore(state)`: a new tracker of the saved class
// (looked up in `module`) holding the saved state. ValueError for a state
// that cannot be restored.
PyObject* restore_tracker(PyObject* module, PyObject* state);

}  // namespace kestrix::py
