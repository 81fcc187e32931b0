// DEEPSORT: the Python face of the DeepSORT tracker.
#include "binding/docstrings.h"
#include "binding/tracker_class.h"
#include "trackers/deepsort/tracker.h"

namespace kestrix {
namespace {

using py::Param;
using py::ParamType;

constexpr Param kParams[] = {
    {"max_age", ParamType::UInt, 70},
    {"n_init", ParamType::UInt, 3},
    {"max_iou_distance", ParamType::Float, 0.7},
    {"max_cosine_distance", ParamType::Float, 0.2},
    {"nn_budget", ParamType::UInt, 100},
};

deepsort::Tracker build(const py::ParamValues& p) {
  return deepsort::Tracker({.max_age = p.uint(0),
                          .n_init = p.uint(1),
                          .max_iou_distance = p.real(2),
                          .max_cosine_distance = p.real(3),
                          .nn_budget = p.uint(4)});
}

}  // namespace

extern const py::TrackerClassSpec kDeepSortClass = {
    "DEEPSORT",
    "builtins.DEEPSORT",
    "DEEPSORT(max_age=70, n_init=3, max_iou_distance=0.7, max_cosine_distance=0.2, "
    "nn_budget=100)\n--\n\n",
    kParams,
    "detections",
    py::UpdateForm::DetectionsEmbeddings,
    "update($self, detections, embeddings)\n--\n\n"
    "Update the tracker with detections and embeddings.\n\n"
    "Args:\n"
    "    detections (`List[Tuple[List[float], float, int]]`): List of (tlwh, score, class_id).\n"
    "    embeddings (`List[List[float]]`): List of appearance embeddings corresponding to "
    "detections.\n\n" KESTRIX_UPDATE_RETURNS,
    KESTRIX_TRACKS_DOC_DEEPSORT,
    py::core_ops<deepsort::Tracker, build>(),
};

}  // namespace kestrix
