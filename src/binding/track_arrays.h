// The result of update_arrays: kestrix.TrackArrays, a named tuple of numpy
// arrays with one entry per reported track, in the order of a row of
// `update`.
#pragma once

#include <Python.h>

#include <span>

#include "binding/module_state.h"
#include "trackers/common/records.h"

namespace kestrix::py {

// Creates the TrackArrays type, keeps it in the module state and adds it to
// the module. Returns -1 with an error set on failure.
int add_track_arrays_type(PyObject* module);

// A new TrackArrays holding new arrays filled from `rows`. Requires
// require_numpy (binding/columns.h) to have succeeded.
PyObject* build_track_arrays(const ModuleState& state, std::span<const TrackRow> rows);

}  // namespace kestrix::py
