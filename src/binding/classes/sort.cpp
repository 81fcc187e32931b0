// SORT: the Python face of the SORT tracker.
#include "binding/docstrings.h"
#include "binding/tracker_class.h"
#include "trackers/sort/tracker.h"

namespace kestrix {
namespace {

using py::Param;
using py::ParamType;

constexpr Param kParams[] = {
    {"max_age", ParamType::UInt, 1},
    {"min_hits", ParamType::UInt, 3},
    {"iou_threshold", ParamType::Float, 0.3},
};

sort::Tracker build(const py::ParamValues& p) {
  return sort::Tracker({.max_age = p.uint(0), .min_hits = p.uint(1), .iou_threshold = p.real(2)});
}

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
    KESTRIX_TRACKS_DOC_SORT,
    py::core_ops<sort::Tracker, build>(),
};

}  // namespace kestrix
