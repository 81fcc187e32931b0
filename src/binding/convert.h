// Conversion of Python values into the trackers' records and back.
//
// Every reader returns false with a Python error set on failure. Items read
// from a container are held by a strong reference while they are converted,
// since a conversion may run Python code that mutates the container.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trackers/common/records.h"

namespace kestrix::py {

// A float, or anything the interpreter turns into one; narrowed to single.
bool read_float(PyObject* obj, float& out);
// An int or an object with __index__, in signed 64-bit range.
bool read_int64(PyObject* obj, std::int64_t& out);
// An int or an object with __index__, 0 or greater, in unsigned 64-bit range.
bool read_uint64(PyObject* obj, std::uint64_t& out);

// A sequence (not str) of ([x, y, w, h], score, class_id) tuples.
bool read_detections(PyObject* obj, std::vector<RawDetection>& out);
// A sequence (not str) of sequences (not str) of floats.
bool read_embeddings(PyObject* obj, EmbeddingList& out);
// None, or a sequence of exactly six floats.
bool read_camera_motion(PyObject* obj, std::optional<CameraMotion>& out);

// A new list of (track_id, [x, y, w, h], score, class_id, det_index) tuples.
PyObject* build_rows(std::span<const TrackRow> rows);

}  // namespace kestrix::py
