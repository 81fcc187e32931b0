// Conversion of update_arrays' array arguments into a frame.
//
// Every array is read through the buffer protocol and validated
// (dimensions, shape, item kind, lengths, class ids in range) with the
// interpreter lock held; its items are then read once, straight into the
// frame's records and narrowed as `update` narrows Python floats, by plain
// code that may run with the lock released: it touches only the memory of
// the buffers, which stay exported until the call ends. A C-contiguous
// float32 block of embeddings is not copied: the frame refers to it in
// place.
#pragma once

#include <Python.h>

#include <optional>

#include "binding/buffer.h"
#include "trackers/common/records.h"

namespace kestrix::py {

// What a class's update_arrays takes beside boxes, scores and class ids.
struct ArrayForm {
  const char* function;  // "SORT.update_arrays", for messages
  bool embeddings;       // takes embeddings
  bool embeddings_required;
  bool camera_motion;  // takes camera motion
};

// Argument positions in update_arrays' signature.
enum ArrayArg { kBoxes, kScores, kClassIds, kEmbeddings, kCameraMotion, kArrayArgs };
inline constexpr const char* kArrayArgNames[kArrayArgs] = {"boxes", "scores", "class_ids",
                                                           "embeddings", "camera_motion"};

// The checked array arguments of one call, their buffers held.
struct ArrayFrameSource {
  Buffer boxes_buffer, scores_buffer, class_ids_buffer, embeddings_buffer;
  Array boxes, scores, class_ids, embeddings;
  bool has_class_ids = false;  // else every class id is 0
  bool has_embeddings = false;
  std::optional<CameraMotion> camera_motion;
};

// Exports and checks the bound arguments (null where not given) into
// `source`, in parameter order, noting the parameter on failure (and the
// stream of a batch, when `stream` is not negative).
bool check_array_frame(const ArrayForm& form, PyObject* const* bound, ArrayFrameSource& source,
                       Py_ssize_t stream = -1);

// Replaces `frame` by the checked arguments' values. Cannot fail but by
// running out of memory; touches no Python object. The frame may refer to
// `source`'s embeddings: keep `source` until the frame is cleared.
void fill_array_frame(const ArrayFrameSource& source, Frame& frame);

}  // namespace kestrix::py
