// BOTSORT: the Python face of the BoT-SORT tracker.
#include "binding/docstrings.h"
#include "binding/tracker_class.h"
#include "trackers/botsort/tracker.h"

namespace kestrix {
namespace {

using py::Param;
using py::ParamType;

constexpr Param kParams[] = {
    {"track_thresh", ParamType::Float, 0.5},
    {"track_buffer", ParamType::UInt, 30},
    {"match_thresh", ParamType::Float, 0.8},
    {"det_thresh", ParamType::Float, 0.6},
    {"second_match_thresh", ParamType::Float, 0.5},
    {"proximity_thresh", ParamType::Float, 0.5},
    {"appearance_thresh", ParamType::Float, 0.25},
};

botsort::Tracker build(const py::ParamValues& p) {
  return botsort::Tracker({.track_thresh = p.real(0),
                                  .track_buffer = p.uint(1),
                                  .match_thresh = p.real(2),
                                  .det_thresh = p.real(3),
                                  .second_match_thresh = p.real(4),
                                  .proximity_thresh = p.real(5),
                                  .appearance_thresh = p.real(6)});
}

}  // namespace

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
    KESTRIX_TRACKS_DOC_CASCADE,
    py::core_ops<botsort::Tracker, build>(),
};

}  // namespace kestrix
