// kestrix.update_batch: one call steps many trackers, each on its own frame
// of arrays, the way a batched detector hands frames over.
#pragma once

#include <Python.h>

namespace kestrix::py {

// The module function update_batch(trackers, boxes, scores, class_ids=None,
// embeddings=None, camera_motion=None, threads=None) (fast-call form).
PyObject* update_batch(PyObject* module, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames);

// Its docstring.
extern const char* const kUpdateBatchDoc;

}  // namespace kestrix::py
