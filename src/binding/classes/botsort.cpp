// BOTSORT: the Python face of the BoT-SORT tracker.
#include <array>

#include "binding/class_spec.h"
#include "binding/docstrings.h"
#include "trackers/botsort/tracker.h"

namespace kestrix {
namespace {

// Each constructor keyword, in order, and the member it sets; the
// defaults are the parameter struct's.
constexpr std::array kFields{
    py::field<&botsort::Params::track_thresh>("track_thresh"),
    py::field<&botsort::Params::track_buffer>("track_buffer"),
    py::field<&botsort::Params::match_thresh>("match_thresh"),
    py::field<&botsort::Params::det_thresh>("det_thresh"),
    py::field<&botsort::Params::second_match_thresh>("second_match_thresh"),
    py::field<&botsort::Params::proximity_thresh>("proximity_thresh"),
    py::field<&botsort::Params::appearance_thresh>("appearance_thresh"),
};
// The spec's `params` is a span over this table, so it relies on the static storage the table has
// at namespace scope. The table and core_ops both work from kFields, which keeps the keywords and
// the members they set in step.
constexpr auto kParams = py::param_table(kFields);

}  // namespace

// The explicit `extern` is needed: a const at namespace scope otherwise has internal linkage, and
// tracker_classes() could not link to it. The values follow the member order of TrackerClassSpec.
// The defaults in the signature text are literals, not taken from botsort::Params, so a changed
// default has to be changed in both places.
extern const py::TrackerClassSpec kBotSortClass = {
    "BOTSORT",
    "builtins.BOTSORT",
    "BOTSORT(track_thresh=0.5, track_buffer=30, match_thresh=0.8, det_thresh=0.6, "
    "second_match_thresh=0.5, proximity_thresh=0.5, appearance_thresh=0.25)\n--\n\n"
    "Python-exposed BoT-SORT tracker.",
    kParams,
    "detections",
    py::UpdateForm::DetectionsEmbeddingsMotion,
    "update($self, detections, embeddings=..., camera_motion=None)\n--\n\n"
    "Update the tracker with detections and optional appearance embeddings.\n\n"
    "Args:\n"
    "    detections (list): List of ([x, y, w, h], score, class_id) tuples.\n"
    "    embeddings (list): Appearance vectors, one per detection. Pass an empty\n"
    "        list to track on motion only.\n"
    "    camera_motion (list, optional): Six affine coefficients\n"
    "        [a, b, tx, c, d, ty] mapping the previous frame to the current one.\n"
    "        Defaults to no camera motion.\n\n" KESTRIX_UPDATE_RETURNS,
    py::core_ops<botsort::Tracker, kFields>(),
};

}  // namespace kestrix
