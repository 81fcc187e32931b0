/* kestrix: seven online multi-object trackers, for C and any language with a
 * C foreign-function interface.
 *
 * A tracker is an opaque handle made by kx_create (a class name and named
 * parameters, each missing one at its default) or kx_restore (a saved
 * state), fed one frame at a time by kx_step, and freed by kx_destroy.
 * Rows, saved states and messages are those of the Python module and of the
 * C++ API (kestrix/kestrix.hpp): the same frames give the same rows bit for
 * bit.
 *
 * Every function that can fail returns a kx_status; on failure the calling
 * thread's kx_last_error() holds the message, which is the Python module's
 * for the same situation. No C++ exception leaves this interface. A handle
 * is not safe for use by several threads at once; distinct handles are
 * independent.
 */
#ifndef KESTRIX_KESTRIX_H
#define KESTRIX_KESTRIX_H

#include <stddef.h>
#include <stdint.h>

#include "kestrix/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum kx_status {
  KX_OK = 0,
  KX_ERROR_VALUE = 1,    /* a value refused: arrays that do not pair up, an unknown class */
  KX_ERROR_STATE = 2,    /* a saved state that cannot be restored */
  KX_ERROR_TYPE = 3,     /* an unknown or repeated parameter, a fractional unsigned one,
                            embeddings or camera motion for a class that takes none */
  KX_ERROR_OVERFLOW = 4, /* an unsigned parameter below 0 or at 2**64 or above */
  KX_ERROR_NULL = 5,     /* a required pointer is null */
  KX_ERROR_MEMORY = 6,   /* out of memory */
  KX_ERROR_INTERNAL = 7  /* a broken internal invariant; never the caller's fault */
} kx_status;

typedef struct kx_tracker kx_tracker;

/* One constructor parameter by name ("max_age", ...), as in the Python
 * constructor. An unsigned parameter takes a whole, non-negative value. */
typedef struct kx_param {
  const char* name;
  double value;
} kx_param;

/* One frame of `count` detections, read during kx_step only. */
typedef struct kx_frame {
  size_t count;
  const float* boxes;        /* count x 4: top-left x, y, width, height */
  const float* scores;       /* count */
  const int64_t* class_ids;  /* count, or NULL for all 0 */
  /* embedding_count x embedding_dim values, row after row, or NULL (or a
   * count of 0) for none. DEEPSORT needs one embedding per detection;
   * BOTSORT, DEEPOCSORT and TRACKTRACK track on motion only without; the
   * others take none. */
  const float* embeddings;
  size_t embedding_count;
  size_t embedding_dim;
  /* NULL, or the six affine coefficients [a, b, tx, c, d, ty] carrying a
   * point (x, y) of the previous frame to (a x + b y + tx, c x + d y + ty)
   * (BOTSORT, DEEPOCSORT, TRACKTRACK). */
  const float* camera_motion;
} kx_frame;

/* One reported track. */
typedef struct kx_row {
  int64_t track_id;
  float box[4]; /* top-left x, y, width, height */
  float score;
  int64_t class_id;
  int64_t det_index; /* the detection's index in this frame, or -1 for none */
} kx_row;

/* A new tracker of the class named `class_name` ("SORT", "BYTETRACK",
 * "OCSORT", "BOTSORT", "DEEPOCSORT", "DEEPSORT", "TRACKTRACK") into *out;
 * `params` may be NULL when `count` is 0. */
KESTRIX_API kx_status kx_create(const char* class_name, const kx_param* params, size_t count,
                                kx_tracker** out);

/* A new tracker of the saved class holding the saved state (the bytes of
 * kx_save, of the C++ Tracker::save, or of a pickled Python tracker's state). */
KESTRIX_API kx_status kx_restore(const uint8_t* state, size_t size, kx_tracker** out);

/* Frees a tracker; NULL is ignored. */
KESTRIX_API void kx_destroy(kx_tracker* tracker);

/* Runs one frame. On failure nothing has changed. */
KESTRIX_API kx_status kx_step(kx_tracker* tracker, const kx_frame* frame);

/* The rows of the last step (none before the first, or after a reset): their
 * number into *count, and a pointer valid until the next kx_step, kx_reset
 * or kx_destroy of this tracker. */
KESTRIX_API const kx_row* kx_rows(const kx_tracker* tracker, size_t* count);

/* Forgets every track: as freshly created, with the same parameters. */
KESTRIX_API kx_status kx_reset(kx_tracker* tracker);

/* The whole state as bytes, in the format of the Python module's pickles:
 * a pointer into *data and the size into *size, valid until the next
 * kx_save, kx_reset or kx_destroy of this tracker. */
KESTRIX_API kx_status kx_save(kx_tracker* tracker, const uint8_t** data, size_t* size);

/* The tracker's class name. */
KESTRIX_API const char* kx_class_name(const kx_tracker* tracker);

/* The message of the calling thread's last failed call ("" before any). */
KESTRIX_API const char* kx_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRIX_KESTRIX_H */
