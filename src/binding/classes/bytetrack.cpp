// BYTETRACK: the Python face of the ByteTrack tracker.
#include "binding/docstrings.h"
#include "binding/tracker_class.h"
#include "trackers/bytetrack/tracker.h"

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
};

bytetrack::Tracker build(const py::ParamValues& p) {
  return bytetrack::Tracker({.track_thresh = p.real(0),
                      .track_buffer = p.uint(1),
                      .match_thresh = p.real(2),
                      .det_thresh = p.real(3),
                      .second_match_thresh = p.real(4)});
}

}  // namespace

extern const py::TrackerClassSpec kByteTrackClass = {
    "BYTETRACK",
    "builtins.BYTETRACK",
    "BYTETRACK(track_thresh=0.5, track_buffer=30, match_thresh=0.8, det_thresh=0.6, "
    "second_match_thresh=0.5)\n--\n\n",
    kParams,
    "output_results",
    py::UpdateForm::Detections,
    "update($self, output_results)\n--\n\n"
    "Update the tracker with detections from the current frame.\n\n"
    "Args:\n"
    "    output_results (list): A list of detections, where each detection is a tuple of\n"
    "        ([x, y, w, h], score, class_id).\n\n" KESTRIX_UPDATE_RETURNS,
    KESTRIX_TRACKS_DOC_CASCADE,
    py::core_ops<bytetrack::Tracker, build>(),
};

}  // namespace kestrix
