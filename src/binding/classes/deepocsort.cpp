// DEEPOCSORT: the Python face of the Deep OC-SORT tracker.
#include "binding/docstrings.h"
#include "binding/tracker_class.h"
#include "trackers/deepocsort/tracker.h"

namespace kestrix {
namespace {

using py::Param;
using py::ParamType;

constexpr Param kParams[] = {
    {"max_age", ParamType::UInt, 30},
    {"min_hits", ParamType::UInt, 3},
    {"iou_threshold", ParamType::Float, 0.3},
    {"delta_t", ParamType::UInt, 3},
    {"inertia", ParamType::Float, 0.2},
    {"appearance_weight", ParamType::Float, 0.5},
    {"max_cosine_distance", ParamType::Float, 0.2},
    {"nn_budget", ParamType::UInt, 100},
};

deepocsort::Tracker build(const py::ParamValues& p) {
  return deepocsort::Tracker({.motion = {.max_age = p.uint(0),
                                       .min_hits = p.uint(1),
                                       .iou_threshold = p.real(2),
                                       .delta_t = p.uint(3),
                                       .inertia = p.real(4)},
                            .appearance_weight = p.real(5),
                            .max_cosine_distance = p.real(6),
                            .nn_budget = p.uint(7)});
}

}  // namespace

extern const py::TrackerClassSpec kDeepOcSortClass = {
    "DEEPOCSORT",
    "builtins.DEEPOCSORT",
    "DEEPOCSORT(max_age=30, min_hits=3, iou_threshold=0.3, delta_t=3, inertia=0.2, "
    "appearance_weight=0.5, max_cosine_distance=0.2, nn_budget=100)\n--\n\n"
    "Python-exposed Deep OC-SORT tracker.",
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
    "        [a, b, tx, c, d, ty] mapping the previous frame to the current one,\n"
    "        for moving-camera footage. Defaults to no camera motion.\n\n"
    KESTRIX_UPDATE_RETURNS,
    KESTRIX_TRACKS_DOC_OCSORT,
    py::core_ops<deepocsort::Tracker, build>(),
};

}  // namespace kestrix
