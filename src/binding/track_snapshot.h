// The result of tracks(): kestrix.TrackSnapshot, a named tuple of numpy
// arrays with one entry per track the tracker holds, and the module's
// constants for the track states.
#pragma once

#include <Python.h>

#include "binding/module_state.h"
#include "trackers/common/track_table.h"

namespace kestrix::py {

// Creates the TrackSnapshot type, keeps it in the module state and adds it
// and the state constants TENTATIVE, CONFIRMED and LOST to the module.
// Returns -1 with an error set on failure.
int add_track_snapshot_type(PyObject* module);

// A new TrackSnapshot holding new arrays filled from `table`. Requires
// require_numpy (binding/columns.h) to have succeeded.
PyObject* build_track_snapshot(const ModuleState& state, const TrackTable& table);

}  // namespace kestrix::py
