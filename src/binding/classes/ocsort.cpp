// OCSORT: the Python face of the OC-SORT tracker.
#include <array>

#include "binding/class_spec.h"
#include "binding/docstrings.h"
#include "trackers/ocsort/tracker.h"

namespace kestrix {
namespace {

// Each constructor keyword, in order, and the member it sets; the
// defaults are the parameter struct's.
constexpr std::array kFields{
    py::field<&ocsort::Params::max_age>("max_age"),
    py::field<&ocsort::Params::min_hits>("min_hits"),
    py::field<&ocsort::Params::iou_threshold>("iou_threshold"),
    py::field<&ocsort::Params::delta_t>("delta_t"),
    py::field<&ocsort::Params::inertia>("inertia"),
};
constexpr auto kParams = py::param_table(kFields);

}  // namespace

extern const py::TrackerClassSpec kOcSortClass = {
    "OCSORT",
    "builtins.OCSORT",
    "OCSORT(max_age=30, min_hits=3, iou_threshold=0.3, delta_t=3, inertia=0.2)\n--\n\n"
    "Python-exposed OC-SORT tracker.",
    kParams,
    "detections",
    py::UpdateForm::Detections,
    "update($self, detections)\n--\n\n"
    "Update the tracker with detections from the current frame.\n\n"
    "Args:\n"
    "    detections (list): List of ([x, y, w, h], score, class_id) tuples.\n\n"
    KESTRIX_UPDATE_RETURNS,
    py::core_ops<ocsort::Tracker, kFields>(),
};

}  // namespace kestrix
