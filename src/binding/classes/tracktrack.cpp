// TRACKTRACK: the Python face of the TrackTrack tracker.
#include <array>

#include "binding/class_spec.h"
#include "binding/docstrings.h"
#include "trackers/tracktrack/tracker.h"

namespace kestrix {
namespace {

// Each constructor keyword, in order, and the member it sets; the
// defaults are the parameter struct's.
constexpr std::array kFields{
    py::field<&tracktrack::Params::det_thresh>("det_thresh"),
    py::field<&tracktrack::Params::match_thresh>("match_thresh"),
    py::field<&tracktrack::Params::track_buffer>("track_buffer"),
    py::field<&tracktrack::Params::min_hits>("min_hits"),
    py::field<&tracktrack::Params::init_thresh>("init_thresh"),
    py::field<&tracktrack::Params::tai_thresh>("tai_thresh"),
    py::field<&tracktrack::Params::penalty_low>("penalty_low"),
    py::field<&tracktrack::Params::reduce_step>("reduce_step"),
};
// The order of the entries is the constructor's and differs between trackers: here track_buffer
// comes third, after match_thresh, while BOTSORT has it second. Reordering kFields would put it
// out of step with the signature text below.
constexpr auto kParams = py::param_table(kFields);

}  // namespace

// core_ops builds the type-erased functions for tracktrack::Tracker. Its step checks that enough
// ids remain before update() runs, so a refused frame leaves the core unchanged, and afterwards
// pins NaNs only in the rows this frame appended: with 4 rows already in the vector and 3 added,
// only indices 4 to 6 are touched.
extern const py::TrackerClassSpec kTrackTrackClass = {
    "TRACKTRACK",
    "builtins.TRACKTRACK",
    "TRACKTRACK(det_thresh=0.6, match_thresh=0.7, track_buffer=30, min_hits=3, "
    "init_thresh=0.7, tai_thresh=0.55, penalty_low=0.2, reduce_step=0.05)\n--\n\n"
    "Python-exposed TrackTrack tracker.",
    kParams,
    "detections",
    py::UpdateForm::DetectionsEmbeddingsMotion,
    "update($self, detections, embeddings=..., camera_motion=None)\n--\n\n"
    "Update the tracker with detections and optional appearance embeddings.\n\n"
    "Args:\n"
    "    detections (list): List of ([x, y, w, h], score, class_id) tuples.\n"
    "    embeddings (list): Appearance vectors, one per detection, or an empty list\n"
    "        to track on motion only.\n"
    "    camera_motion (list, optional): Six affine coefficients [a, b, tx, c, d, ty]\n"
    "        mapping the previous frame to the current one. Defaults to none.\n\n"
    KESTRIX_UPDATE_RETURNS,
    py::core_ops<tracktrack::Tracker, kFields>(),
};

}  // namespace kestrix
