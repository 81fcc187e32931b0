// DEEPOCSORT: the Python face of the Deep OC-SORT tracker.
#include <array>

#include "binding/class_spec.h"
#include "binding/docstrings.h"
#include "trackers/deepocsort/tracker.h"

namespace kestrix {
namespace {

// Each constructor keyword, in order, and the member it sets; the
// defaults are the parameter struct's.
constexpr std::array kFields{
    py::field<&deepocsort::Params::motion, &ocsort::Params::max_age>("max_age"),
    py::field<&deepocsort::Params::motion, &ocsort::Params::min_hits>("min_hits"),
    py::field<&deepocsort::Params::motion, &ocsort::Params::iou_threshold>("iou_threshold"),
    py::field<&deepocsort::Params::motion, &ocsort::Params::delta_t>("delta_t"),
    py::field<&deepocsort::Params::motion, &ocsort::Params::inertia>("inertia"),
    py::field<&deepocsort::Params::appearance_weight>("appearance_weight"),
    py::field<&deepocsort::Params::max_cosine_distance>("max_cosine_distance"),
    py::field<&deepocsort::Params::nn_budget>("nn_budget"),
};
// Five entries reach through Params::motion into the nested ocsort::Params and three set members
// of deepocsort::Params itself, yet the table is one flat list of keywords: delta_t=5 ends up in
// motion.delta_t, nn_budget=50 in nn_budget.
constexpr auto kParams = py::param_table(kFields);

}  // namespace

// The update form has to agree with the signature in the update docstring, since the form, not the
// text, states which arguments follow the detections. In the class docstring, CPython splits off
// everything up to the "--" line as the text signature; that part must begin with the class name
// and an opening parenthesis, or the whole string is shown as the docstring.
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
    py::core_ops<deepocsort::Tracker, kFields>(),
};

}  // namespace kestrix
