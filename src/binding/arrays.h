// Conversion of update_arrays' array arguments into a frame.
//
// Every array is read through the buffer protocol, validated (dimensions,
// shape, item kind, lengths) before its items are read, and read once: the
// values go straight into the frame's records, narrowed as `update` narrows
// Python floats. A C-contiguous float32 block of embeddings is not copied:
// the frame refers to it in place while its buffer is held.
#pragma once

#include <Python.h>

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

// Converts the bound arguments (null where not given) into `frame`, in
// parameter order, noting the parameter on failure. `embeddings` receives
// the buffer the frame's embeddings may refer to; keep it until the frame
// is cleared.
bool read_array_frame(const ArrayForm& form, PyObject* const* bound, Frame& frame,
                      Buffer& embeddings);

}  // namespace kestrix::py
