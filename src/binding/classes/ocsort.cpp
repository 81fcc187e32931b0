// OCSORT: the Python face of the OC-SORT tracker.
#include "binding/docstrings.h"
#include "binding/tracker_class.h"
#include "trackers/ocsort/tracker.h"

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
};

ocsort::Tracker build(const py::ParamValues& p) {
  return ocsort::Tracker({.max_age = p.uint(0),
                        .min_hits = p.uint(1),
                        .iou_threshold = p.real(2),
                        .delta_t = p.uint(3),
                        .inertia = p.real(4)});
}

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
    KESTRIX_TRACKS_DOC_OCSORT,
    py::core_ops<ocsort::Tracker, build>(),
};

}  // namespace kestrix
