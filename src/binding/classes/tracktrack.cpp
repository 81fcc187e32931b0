// TRACKTRACK: the Python face of the TrackTrack tracker.
#include "binding/docstrings.h"
#include "binding/tracker_class.h"
#include "trackers/tracktrack/tracker.h"

namespace kestrix {
namespace {

using py::Param;
using py::ParamType;

constexpr Param kParams[] = {
    {"det_thresh", ParamType::Float, 0.6},
    {"match_thresh", ParamType::Float, 0.7},
    {"track_buffer", ParamType::UInt, 30},
    {"min_hits", ParamType::UInt, 3},
    {"init_thresh", ParamType::Float, 0.7},
    {"tai_thresh", ParamType::Float, 0.55},
    {"penalty_low", ParamType::Float, 0.2},
    {"reduce_step", ParamType::Float, 0.05},
};

tracktrack::Tracker build(const py::ParamValues& p) {
  return tracktrack::Tracker({.det_thresh = p.real(0),
                                 .match_thresh = p.real(1),
                                 .track_buffer = p.uint(2),
                                 .min_hits = p.uint(3),
                                 .init_thresh = p.real(4),
                                 .tai_thresh = p.real(5),
                                 .penalty_low = p.real(6),
                                 .reduce_step = p.real(7)});
}

}  // namespace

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
    KESTRIX_TRACKS_DOC_TRACKTRACK,
    py::core_ops<tracktrack::Tracker, build>(),
};

}  // namespace kestrix
