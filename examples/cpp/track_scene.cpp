// Runs the generated scene (scene.h) through one tracker class and prints
// every row: frame, track id, box and score as float bit patterns, class id,
// detection index. Halfway through, the tracker is saved and the rest runs
// on a tracker restored from the bytes, which changes no row.
//
//   track_scene BYTETRACK
#include <kestrix/kestrix.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

#include "scene.h"

namespace {

// Each class at its default parameters, built from its parameter struct.
kestrix::Tracker make_tracker(std::string_view name) {
  if (name == "SORT") return kestrix::Tracker(kestrix::SORT{});
  if (name == "BYTETRACK") return kestrix::Tracker(kestrix::BYTETRACK{});
  if (name == "OCSORT") return kestrix::Tracker(kestrix::OCSORT{});
  if (name == "BOTSORT") return kestrix::Tracker(kestrix::BOTSORT{});
  if (name == "DEEPOCSORT") return kestrix::Tracker(kestrix::DEEPOCSORT{});
  if (name == "DEEPSORT") return kestrix::Tracker(kestrix::DEEPSORT{});
  return kestrix::Tracker::create(name);  // TRACKTRACK, or an error for an unknown name
}

std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CLASS\n", argv[0]);
    return 2;
  }
  const std::string_view name = argv[1];
  const bool embeddings = name == "BOTSORT" || name == "DEEPOCSORT" || name == "DEEPSORT" ||
                          name == "TRACKTRACK";
  const bool motion = embeddings && name != "DEEPSORT";
  try {
    kestrix::Tracker tracker = make_tracker(name);
    kestrix::Result result;  // reused by every step
    scene_frame frame;
    std::uint64_t state = 1;
    for (int f = 0; f < SCENE_FRAMES; ++f) {
      if (f == SCENE_FRAMES / 2) tracker = kestrix::Tracker::restore(tracker.save());
      scene_make_frame(&state, f, &frame);
      const std::size_t n = frame.count;
      tracker.step({.boxes = {frame.boxes, 4 * n},
                    .scores = {frame.scores, n},
                    .class_ids = {frame.class_ids, n},
                    .embeddings = {frame.embeddings, embeddings ? n * SCENE_DIM : 0},
                    .embedding_dim = SCENE_DIM,
                    .camera_motion = {scene_camera_motion, motion ? 6u : 0u}},
                   result);
      for (const kestrix::Row& r : result)
        std::printf("%d %lld %08x %08x %08x %08x %08x %lld %lld\n", f,
                    static_cast<long long>(r.track_id), bits(r.box[0]), bits(r.box[1]),
                    bits(r.box[2]), bits(r.box[3]), bits(r.score),
                    static_cast<long long>(r.class_id), static_cast<long long>(r.det_index));
    }
  } catch (const kestrix::Error& e) {
    std::fprintf(stderr, "kestrix: %s\n", e.what());
    return 1;
  }
  return 0;
}
