// BYTETRACK: the Python face of the ByteTrack tracker.
#include <array>

#include "binding/class_spec.h"
#include "binding/docstrings.h"
#include "trackers/bytetrack/tracker.h"

namespace kestrix {
namespace {

// Each constructor keyword, in order, and the member it sets; the
// defaults are the parameter struct's.
constexpr std::array kFields{
    py::field<&bytetrack::Params::track_thresh>("track_thresh"),
    py::field<&bytetrack::Params::track_buffer>("track_buffer"),
    py::field<&bytetrack::Params::match_thresh>("match_thresh"),
    py::field<&bytetrack::Params::det_thresh>("det_thresh"),
    py::field<&bytetrack::Params::second_match_thresh>("second_match_thresh"),
};
constexpr auto kParams = py::param_table(kFields);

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
    py::core_ops<bytetrack::Tracker, kFields>(),
};

}  // namespace kestrix
