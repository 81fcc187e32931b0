// A Python tracker object's insides, for the code that steps trackers:
// the class factory's methods and the batch step.
#pragma once

#include <Python.h>

#include <vector>

#include "binding/arrays.h"
#include "binding/binder.h"
#include "binding/busy.h"
#include "binding/class_spec.h"
#include "trackers/common/records.h"
#include "trackers/common/track_table.h"

namespace kestrix::py {

// What one Python tracker object owns besides its header.
struct TrackerState {
  const TrackerClassSpec* spec;
  Signature update_signature;
  ParamValues params;  // the constructor's, for reset and saving
  Signature arrays_signature;
  void* core = nullptr;
  Frame frame;                  // converted arguments, reused across calls
  std::vector<TrackRow> rows;   // reported rows, reused across calls
  // Set when memory ran out in the middle of a step; reset() clears it.
  bool half_stepped = false;
  TrackTable table;             // the tracks for tracks(), reused across calls

  ~TrackerState() {
    if (core != nullptr) spec->ops.destroy(core);
  }
};

struct TrackerObject {
  PyObject_HEAD
  BusyLock busy;
  TrackerState* state;
};

// Takes the object's lock for the current call into `hold`, waiting with
// the interpreter lock released while another thread holds it. Fails with
// RuntimeError when this thread holds it already (a re-entrant call), and,
// but for reset(), when the tracker was left half-stepped.
bool take_busy(TrackerObject* obj, BusyHold& hold, bool resetting = false);

// One frame of the core, without the interpreter lock. A step that runs out
// of memory may stop between two of its changes, so the tracker is marked.
void step_core(TrackerState& state);

// The result of a stepped frame, handed back as it is. When memory ran out
// building it, the caller has lost the frame's rows: the tracker is marked
// as after a step that ran out of memory, and the error says so.
PyObject* hand_back(TrackerState& state, PyObject* result);

// What the tracker's update_arrays takes.
ArrayForm array_form(const TrackerState& state);

// Drops the frame's reference to caller memory when the call ends.
struct DetachFrame {
  Frame& frame;
  ~DetachFrame() { frame.embeddings.clear(); }
};

}  // namespace kestrix::py
