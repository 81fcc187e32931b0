/* The C twin of track_scene.cpp, through the C API: runs the generated
 * scene (scene.h) through one tracker class and prints every row in the
 * same format. Halfway through, the tracker is saved and the rest runs on a
 * tracker restored from the bytes.
 *
 *   track_scene_c BYTETRACK
 */
#include <kestrix/kestrix.h>

#include <stdio.h>
#include <string.h>

#include "scene.h"

/* Feeds the generated frames to one tracker and prints its rows, with floats as the hex of their
   bits, so 1.0f prints as 3f800000 and outputs compare exactly. One handle is live at a time,
   except while the restored tracker briefly overlaps the one it replaces. Any failing call ends
   the run with exit code 1. */
static uint32_t bits(float v) {
  uint32_t b;
  memcpy(&b, &v, sizeof b);
  return b;
}

static int takes(const char* name, const char* const* classes) {
  /* The list carries no length; its closing NULL stops the loop. */
  for (; *classes != NULL; ++classes)
    if (strcmp(name, *classes) == 0) return 1;
  return 0;
}

static int failed(kx_status status) {
  fprintf(stderr, "kestrix: %s (status %d)\n", kx_last_error(), (int)status);
  return 1;
}

int main(int argc, char** argv) {
  static const char* const with_motion[] = {"BOTSORT", "DEEPOCSORT", "TRACKTRACK", NULL};
  static const char* const with_embeddings[] = {"BOTSORT", "DEEPOCSORT", "TRACKTRACK",
                                                "DEEPSORT", NULL};
  if (argc != 2) {
    fprintf(stderr, "usage: %s CLASS\n", argv[0]);
    return 2;
  }
  const char* name = argv[1];
  kx_tracker* tracker = NULL;
  kx_status status = kx_create(name, NULL, 0, &tracker);
  if (status != KX_OK) return failed(status);

  scene_frame frame;
  uint64_t state = 1;
  for (int f = 0; f < SCENE_FRAMES; ++f) {
    /* With 60 frames, 0 to 29 run on the first tracker and 30 to 59 on the restored one. */
    if (f == SCENE_FRAMES / 2) {
      const uint8_t* saved;
      size_t size;
      kx_tracker* restored = NULL;
      status = kx_save(tracker, &saved, &size);
      if (status == KX_OK) status = kx_restore(saved, size, &restored);
      /* Only after the restore, because the saved bytes stay valid only until their tracker is
         destroyed. Freeing it before the status check also covers the failure path. */
      kx_destroy(tracker);
      tracker = restored;
      if (status != KX_OK) return failed(status);
    }
    scene_make_frame(&state, f, &frame);
    /* Optional inputs must be NULL for classes that take none, or the step fails with
       KX_ERROR_TYPE. DEEPSORT gets embeddings but no camera motion. */
    const kx_frame input = {
        .count = frame.count,
        .boxes = frame.boxes,
        .scores = frame.scores,
        .class_ids = frame.class_ids,
        .embeddings = takes(name, with_embeddings) ? frame.embeddings : NULL,
        .embedding_count = frame.count,
        .embedding_dim = SCENE_DIM,
        .camera_motion = takes(name, with_motion) ? scene_camera_motion : NULL,
    };
    status = kx_step(tracker, &input);
    if (status != KX_OK) {
      kx_destroy(tracker);
      /* The message belongs to the thread, not the handle, so it can be read after the destroy. */
      return failed(status);
    }
    size_t count;
    /* Borrowed from the tracker and valid until its next step, so the rows are printed within this
       frame. */
    const kx_row* rows = kx_rows(tracker, &count);
    for (size_t i = 0; i < count; ++i) {
      const kx_row* r = &rows[i];
      printf("%d %lld %08x %08x %08x %08x %08x %lld %lld\n", f, (long long)r->track_id,
             bits(r->box[0]), bits(r->box[1]), bits(r->box[2]), bits(r->box[3]),
             bits(r->score), (long long)r->class_id, (long long)r->det_index);
    }
  }
  kx_destroy(tracker);
  return 0;
}
