// Shared pieces of the tracker docstrings.
#pragma once

// Adjacent string literals join at compile time, so this piece can be pasted after the text of any
// one method; it has no newline at its end and therefore closes a docstring. The tuple order has
// to stay that of build_row in convert.cpp, which fills slots 0 to 4 with these five values and
// puts None in the last one when the row has no det_index.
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
  "    class_ids (array, optional): N class ids, integers or floats holding whole\n"      \
  "        numbers. Defaults to all 0.\n"

// Goes between KESTRIX_ARRAYS_DOC_HEAD and KESTRIX_ARRAYS_DOC_TAIL. The head ends its last
// argument with a newline and the tail starts with one, so this piece begins at the argument
// indent and ends with a single newline. The signature in the head names embeddings and
// camera_motion for every class, which is why both are described even where only None fits.
#define KESTRIX_ARRAYS_DOC_NO_APPEARANCE                       \
  "    embeddings (None): Not taken by this tracker.\n"       \
  "    camera_motion (None): Not taken by this tracker.\n"

// The shared signature shows embeddings=None, so the word "Required" here is the only sign to a
// reader that the default does not serve for such a tracker.
#define KESTRIX_ARRAYS_DOC_EMBEDDINGS                                    \
  "    embeddings (array): N x D appearance vectors, one per box. Required.\n" \
  "    camera_motion (None): Not taken by this tracker.\n"

// The six coefficients are the 2 x 3 matrix read row by row: a point (x, y) goes to (a*x + b*y +
// tx, c*x + d*y + ty). For example [1, 0, 5, 0, 1, -2] takes (10, 20) to (15, 18). The matrix form
// belongs to the array call: read_camera_motion in convert.cpp wants a flat sequence of length 6
// and raises ValueError for a nested list of two rows.
#define KESTRIX_ARRAYS_DOC_MOTION                                                      \
  "    embeddings (array, optional): N x D appearance vectors, one per box.\n"         \
  "        Defaults to none: track on motion only.\n"                                   \
  "    camera_motion (array, optional): Six affine coefficients\n"                      \
  "        [a, b, tx, c, d, ty], or a 2 x 3 matrix, mapping the previous frame to\n"    \
  "        the current one. Defaults to no camera motion.\n"

// Must come last: its leading newline makes the blank line that ends the argument list, and its
// last line is left open. A missing detection is -1 here but None in the rows of build_row,
// because an int64 array has no room for None. With M = 2 the boxes field has shape (2, 4) and the
// other four have shape (2,).
#define KESTRIX_ARRAYS_DOC_TAIL                                                           \
  "\n"                                                                                    \
  "Any object with the buffer protocol serves as an array (numpy arrays, memoryviews,\n"  \
  "array.array); a C-contiguous float32 array is read in place. Needs numpy.\n\n"        \
  "Returns:\n"                                                                           \
  "    TrackArrays: track_ids (int64, M), boxes (float32, M x 4), scores\n"              \
  "        (float32, M), class_ids (int64, M) and det_indices (int64, M: the\n"          \
  "        position of the track's detection in boxes, -1 where there is none);\n"       \
  "        the rows that update gives for the same values, in the same order."

// tracks(), the same for every class but for what each state means in the
// class and the order of its tracks.
#define KESTRIX_TRACKS_DOC_HEAD                                                          \
  "tracks($self, /)\n--\n\n"                                                            \
  "Every track the tracker holds after its last update, with its state and its\n"       \
  "Kalman-predicted box. A snapshot in new arrays: it changes nothing in the\n"          \
  "tracker. Needs numpy.\n\n"                                                           \
  "Returns:\n"                                                                           \
  "    TrackSnapshot: track_ids (int64, M), states (uint8, M), boxes (float32,\n"       \
  "        M x 4: the box the tracker would report for the track), filter_boxes\n"     \
  "        (float32, M x 4: the Kalman filter's estimate, a prediction for a track\n"   \
  "        unmatched in the last frame), scores (float32, M), class_ids (int64, M),\n"  \
  "        hits, age and frames_since_update (uint64, M), and det_indices (int64,\n"   \
  "        M: -1 where the track was not matched in the last frame). Boxes are\n"      \
  "        top-left x, y, width, height.\n\n"                                          \
  "States: kestrix.TENTATIVE (0), CONFIRMED (1) and LOST (2). The confirmed tracks\n"  \
  "are those of the last update's rows, in the same order.\n"

// Trackers that confirm a track after enough hits and keep it, matched or
// not, until it has gone unmatched too long.
#define KESTRIX_TRACKS_DOC_CONFIRMING(tentative)                \
  KESTRIX_TRACKS_DOC_HEAD                                       \
  "    TENTATIVE: " tentative "\n"                              \
  "    CONFIRMED: confirmed, and matched in the last frame.\n"  \
  "    LOST: confirmed, and unmatched for 1 to max_age frames.\n" \
  "Order: ascending track id."

// The argument is pasted between two string literals, so it must itself be a literal, not a
// variable; the comma inside its quotes does not split it into two arguments. "Matched or not"
// sets this class apart from the next two: a miss does not end the tentative state. With min_hits
// 3, a track with two detections is still tentative.
#define KESTRIX_TRACKS_DOC_SORT \
  KESTRIX_TRACKS_DOC_CONFIRMING("fewer than min_hits detections so far, matched or not.")
// Two literals with no comma between them count as one macro argument. The newline and eight
// spaces inside continue the entry at the indent of the other wrapped lines, and the newline after
// the entry comes from KESTRIX_TRACKS_DOC_CONFIRMING.
#define KESTRIX_TRACKS_DOC_OCSORT                                                   \
  KESTRIX_TRACKS_DOC_CONFIRMING("matched in every frame since it started, fewer than\n" \
                                "        min_hits frames so far.")
// The same wording as for OC-SORT but for the name of the threshold, which is n_init here, so the
// two texts need to be changed together.
#define KESTRIX_TRACKS_DOC_DEEPSORT                                                 \
  KESTRIX_TRACKS_DOC_CONFIRMING("matched in every frame since it started, fewer than\n" \
                                "        n_init frames so far.")

// ByteTrack and BoT-SORT: a tracked list and a lost list.
#define KESTRIX_TRACKS_DOC_CASCADE                                                       \
  KESTRIX_TRACKS_DOC_HEAD                                                               \
  "    TENTATIVE: never; a new track is reported in its first frame.\n"                 \
  "    CONFIRMED: a tracked track, matched or started in the last frame.\n"              \
  "    LOST: a lost track, unmatched since; it waits at most track_buffer frames\n"     \
  "        to be found again.\n"                                                          \
  "Order: the tracked tracks, then the lost ones, each list in the tracker's order."

// Built on the head directly, since neither shared variant fits: the order is not by track id, as
// in the confirming one, and there is a tentative state, which the cascade one rules out. The head
// also promises that the confirmed tracks follow the order of the last update's rows, so a change
// to the list order described here has to keep that true.
#define KESTRIX_TRACKS_DOC_TRACKTRACK                                                     \
  KESTRIX_TRACKS_DOC_HEAD                                                                \
  "    TENTATIVE: a new track, fewer than min_hits detections so far, matched in\n"      \
  "        every frame.\n"                                                                 \
  "    CONFIRMED: a tracked track, matched in the last frame.\n"                          \
  "    LOST: a lost track, unmatched for 1 to track_buffer frames.\n"                    \
  "Order: the tracker's list: the tracks that were tracked or lost before the last\n"   \
  "frame, then those that were new before it, then the tracks it started."
