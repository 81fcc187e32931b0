// A tracker class as a table: the class name and docstrings, the
// constructor parameters, the form of `update`, and the type-erased access
// to its core. Knows nothing of Python; binding/tracker_class.h makes the
// Python class from it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "binding/params.h"
#include "trackers/common/records.h"
#include "trackers/common/track_table.h"
#include "trackers/common/track_ids.h"
#include "utils/archive.h"

namespace kestrix::py {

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
  // Throws InvalidInput when the core has fewer ids left than a frame of
  // `detections` could start tracks (step's own first check, alone).
  void (*require_ids)(const void*, std::size_t detections);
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

// CoreOps for a core type built from its parameter struct, described by
// `Fields` (see params.h), with an `update(frame, rows)` step.
template <class Core, const auto& Fields>
constexpr CoreOps core_ops() {
  return {
      [](const ParamValues& p) -> void* { return new Core(params_from(Fields, p)); },
      [](void* core) { delete static_cast<Core*>(core); },
      [](void* core, const Frame& frame, std::vector<TrackRow>& rows) {
        const std::size_t first = rows.size();
        require_track_ids(static_cast<Core*>(core)->next_id(), frame.detections.size());
        static_cast<Core*>(core)->update(frame, rows);
        pin_nans(std::span<TrackRow>(rows).subspan(first));
      },
      [](const void* core, std::size_t detections) {
        require_track_ids(static_cast<const Core*>(core)->next_id(), detections);
      },
      [](const void* core, StateWriter& out) { out(*static_cast<const Core*>(core)); },
      [](void* core, StateReader& in) { in(*static_cast<Core*>(core)); },
      [](void* core, const ParamValues& p) { *static_cast<Core*>(core) = Core(params_from(Fields, p)); },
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

// The seven classes, in the order the module adds them.
std::span<const TrackerClassSpec* const> tracker_classes();

}  // namespace kestrix::py
