// Shared pieces of the tracker docstrings.
#pragma once

#define KESTRIX_UPDATE_RETURNS                                                        \
  "Returns:\n"                                                                        \
  "    list: One (track_id, [x, y, w, h], score, class_id, det_index) tuple per\n"    \
  "        track reported for this frame, where det_index is the position of the\n"  \
  "        track's detection in this call's list."

// update_arrays, the same for every class but for the arguments the class
// takes beside boxes, scores and class ids.
#define KESTRIX_ARRAYS_DOC_HEAD                                                          \
  "update_arrays($self, boxes, scores, class_ids=None, embeddings=None, "                \
  "camera_motion=None)\n--\n\n"                                                        \
  "Update the tracker with one frame of detections given as arrays.\n\n"               \
  "Args:\n"                                                                             \
  "    boxes (array): N x 4 top-left x, y, width, height; float32 or float64.\n"        \
  "    scores (array): N detection scores; float32 or float64.\n"                       \
  "    class_ids (array, optional): N integer class ids. Defaults to all 0.\n"

#define KESTRIX_ARRAYS_DOC_NO_APPEARANCE                       \
  "    embeddings (None): Not taken by this tracker.\n"       \
  "    camera_motion (None): Not taken by this tracker.\n"

#define KESTRIX_ARRAYS_DOC_EMBEDDINGS                                    \
  "    embeddings (array): N x D appearance vectors, one per box. Required.\n" \
  "    camera_motion (None): Not taken by this tracker.\n"

#define KESTRIX_ARRAYS_DOC_MOTION                                                      \
  "    embeddings (array, optional): N x D appearance vectors, one per box.\n"         \
  "        Defaults to none: track on motion only.\n"                                   \
  "    camera_motion (array, optional): Six affine coefficients\n"                      \
  "        [a, b, tx, c, d, ty], or a 2 x 3 matrix, mapping the previous frame to\n"    \
  "        the current one. Defaults to no camera motion.\n"

#define KESTRIX_ARRAYS_DOC_TAIL                                                           \
  "\n"                                                                                    \
  "Any object with the buffer protocol serves as an array (numpy arrays, memoryviews,\n"  \
  "array.array); a C-contiguous float32 array is read in place. Needs numpy.\n\n"        \
  "Returns:\n"                                                                           \
  "    TrackArrays: track_ids (int64, M), boxes (float32, M x 4), scores\n"              \
  "        (float32, M), class_ids (int64, M) and det_indices (int64, M: the\n"          \
  "        position of the track's detection in boxes, -1 where there is none);\n"       \
  "        the rows that update gives for the same values, in the same order."
