/*
 * Gathers the tracker class specs, each defined in a source file of its own, into one fixed table
 * of pointers and hands it out as a span.
 */
#include "binding/class_spec.h"

namespace kestrix {

extern const py::TrackerClassSpec kByteTrackClass;
extern const py::TrackerClassSpec kSortClass;
extern const py::TrackerClassSpec kDeepSortClass;
extern const py::TrackerClassSpec kOcSortClass;
extern const py::TrackerClassSpec kDeepOcSortClass;
extern const py::TrackerClassSpec kBotSortClass;
extern const py::TrackerClassSpec kTrackTrackClass;

namespace py {

std::span<const TrackerClassSpec* const> tracker_classes() {
  // Static storage keeps the returned span valid after the call.
  static const TrackerClassSpec* const classes[] = {
      &kByteTrackClass,   &kSortClass,    &kDeepSortClass,   &kOcSortClass,
      &kDeepOcSortClass,  &kBotSortClass, &kTrackTrackClass,
  };
  return classes;
}

}  // namespace py
}  // namespace kestrix
