// DEEPSORT: the Python face of the DeepSORT tracker.
#include <array>

#include "binding/class_spec.h"
#include "binding/docstrings.h"
#include "trackers/deepsort/tracker.h"

namespace kestrix {
namespace {

// Each constructor keyword, in order, and the member it sets; the
// defaults are the parameter struct's.
constexpr std::array kFields{
    py::field<&deepsort::Params::max_age>("max_age"),
    py::field<&deepsort::Params::n_init>("n_init"),
    py::field<&deepsort::Params::max_iou_distance>("max_iou_distance"),
    py::field<&deepsort::Params::max_cosine_distance>("max_cosine_distance"),
    py::field<&deepsort::Params::nn_budget>("nn_budget"),
};
constexpr auto kParams = py::param_table(kFields);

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
    py::core_ops<deepsort::Tracker, kFields>(),
};

}  // namespace kestrix
