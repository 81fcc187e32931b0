// SORT: the Python face of the SORT tracker.
#include <array>

#include "binding/class_spec.h"
#include "binding/docstrings.h"
#include "trackers/sort/tracker.h"

namespace kestrix {
namespace {

// Each constructor keyword, in order, and the member it sets; the
// defaults are the parameter struct's.
constexpr std::array kFields{
    py::field<&sort::Params::max_age>("max_age"),
    py::field<&sort::Params::min_hits>("min_hits"),
    py::field<&sort::Params::iou_threshold>("iou_threshold"),
};
constexpr auto kParams = py::param_table(kFields);

}  // namespace

extern const py::TrackerClassSpec kSortClass = {
    "SORT",
    "builtins.SORT",
    "SORT(max_age=1, min_hits=3, iou_threshold=0.3)\n--\n\n",
    kParams,
    "detections",
    py::UpdateForm::Detections,
    "update($self, detections)\n--\n\n"
    "Update the tracker with detections from the current frame.\n\n"
    "Args:\n"
    "    detections (list): A list of detections, where each detection is a tuple of\n"
    "        ([x, y, w, h], score, class_id).\n\n" KESTRIX_UPDATE_RETURNS,
    py::core_ops<sort::Tracker, kFields>(),
};

}  // namespace kestrix
