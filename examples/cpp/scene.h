/* A generated scene shared by the C and C++ examples: objects walking
 * across the image, sometimes missed, with scores from 0 to 1, class ids,
 * small appearance vectors and a steady camera pan. Every value is a
 * multiple of a power of two, exact in single precision, so that any
 * language that draws the same numbers feeds the trackers the same frame.
 * scene.py draws it again for the Python module. */
#ifndef KESTRIX_EXAMPLE_SCENE_H
#define KESTRIX_EXAMPLE_SCENE_H

#include <stddef.h>
#include <stdint.h>

enum { SCENE_OBJECTS = 12, SCENE_FRAMES = 60, SCENE_DIM = 8 };

typedef struct scene_frame {
  size_t count;
  float boxes[SCENE_OBJECTS * 4];
  float scores[SCENE_OBJECTS];
  int64_t class_ids[SCENE_OBJECTS];
  float embeddings[SCENE_OBJECTS * SCENE_DIM];
} scene_frame;

/* The camera pan every frame: [a, b, tx, c, d, ty]. */
static const float scene_camera_motion[6] = {1.0f, 0.0f, 0.5f, 0.0f, 1.0f, -0.25f};

static uint32_t scene_draw(uint64_t* state) {
  *state = *state * 6364136223846793005u + 1442695040888963407u;
  return (uint32_t)(*state >> 33);
}

/* Frame `f` of the scene into *out; `state` carries the draws from frame to
 * frame and starts at 1. */
static void scene_make_frame(uint64_t* state, int f, scene_frame* out) {
  out->count = 0;
  for (int i = 0; i < SCENE_OBJECTS; ++i) {
    const uint32_t missed = scene_draw(state) % 10;
    const uint32_t jx = scene_draw(state) % 5, jy = scene_draw(state) % 5;
    const uint32_t score = scene_draw(state) % 1024;
    float embedding[SCENE_DIM];
    for (int k = 0; k < SCENE_DIM; ++k)
      embedding[k] = (float)((i * 7 + k * 3) % 11 - 5) / 8.0f +
                     (float)((int)(scene_draw(state) % 3) - 1) / 64.0f;
    if (missed == 0) continue;
    const size_t n = out->count++;
    out->boxes[4 * n + 0] = (float)(40 * i + 3 * f) + (float)jx * 0.25f;
    out->boxes[4 * n + 1] = (float)(20 * (i % 4) + 2 * f) + (float)jy * 0.25f;
    out->boxes[4 * n + 2] = (float)(30 + (i % 3) * 4);
    out->boxes[4 * n + 3] = (float)(60 + (i % 2) * 8);
    out->scores[n] = (float)score / 1024.0f;
    out->class_ids[n] = i % 3;
    for (int k = 0; k < SCENE_DIM; ++k) out->embeddings[n * SCENE_DIM + k] = embedding[k];
  }
}

#endif
