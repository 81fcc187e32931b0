// Runs all seven tracker cores over a fixed set of generated scenes and
// prints every reported row with its floats in hexadecimal bits, so that
// builds with different compilers and optimisation levels can be compared
// byte for byte. Scenes include adversarial input: NaN (of both signs) and
// infinite boxes and scores, overflowing and negative sizes, NaN
// parameters, odd embeddings and odd camera motion.
//
// The scenes are generated with integer arithmetic and exact conversions
// only, so every build feeds the trackers the same bits.
#include <bit>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "trackers/botsort/tracker.h"
#include "trackers/bytetrack/tracker.h"
#include "trackers/common/records.h"
#include "trackers/deepocsort/tracker.h"
#include "trackers/deepsort/tracker.h"
#include "trackers/ocsort/tracker.h"
#include "trackers/sort/tracker.h"
#include "trackers/tracktrack/tracker.h"

namespace kestrix {
namespace {

// These constants serve both as broken input in the scenes and as broken parameter values in main.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Taken from its bit pattern because C++ arithmetic does not promise the sign or payload of a NaN
// it yields.
const float kNegNan = std::bit_cast<float>(0xffc00001u);  // sign bit set, payload 1
constexpr float kMax = std::numeric_limits<float>::max();

// splitmix64; unit() is exact: 24 random bits times 2^-24.
struct Rng {
  // The whole state of the generator. It moves by a fixed step per call, so equal seeds replay
  // equal sequences, and one added or dropped draw shifts all that follow.
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Shifting by 40 leaves the top 24 bits, which a float's significand holds without rounding, so
  // the result lies in [0, 1) and cannot reach 1. Top bits of 0x800000 give 0.5.
  float unit() { return static_cast<float>(next() >> 40) * 0x1p-24f; }
  // Yields 0 to n - 1. n must not be zero, as it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

// Built once in main and shared by the runs, which work on copies of the frames. The name becomes
// the last part of the label on printed rows.
struct Scene {
  std::string name;
  std::vector<Frame> frames;
};

constexpr std::size_t kDim = 8;

// Objects on straight paths with jitter, misses, false positives, a spread
// of scores, embeddings near a per-object prototype and, in every third
// frame, a small camera motion. With `adversarial`, every frame also
// carries a few of the values a faulty detector or caller may send.
Scene generated(const std::string& name, std::uint64_t seed, std::size_t objects,
                std::size_t frames, bool adversarial) {
  Rng rng{seed};
  struct Object {
    float x, y, vx, vy, w, h;
    float proto[kDim];
  };
  std::vector<Object> obs(objects);
  for (Object& o : obs) {
    // A braced list evaluates its elements left to right, so the draws reach the same fields under
    // every compiler; function arguments carry no such guarantee. Speeds start in [-3, 3) across
    // and [-2, 2) down, sizes in [15, 45) by [30, 90).
    o = {rng.unit() * 600.0f, rng.unit() * 400.0f, rng.unit() * 6.0f - 3.0f,
         rng.unit() * 4.0f - 2.0f, 15.0f + rng.unit() * 30.0f, 30.0f + rng.unit() * 60.0f, {}};
    for (float& p : o.proto) p = rng.unit() - 0.5f;
  }
  Scene scene{name, {}};
  for (std::size_t f = 0; f < frames; ++f) {
    Frame frame;
    std::vector<std::vector<float>> embeddings;
    for (const Object& o : obs) {
      const bool miss = rng.unit() < 0.1f;
      const bool extra = rng.unit() < 0.1f;
      // Gives 0 to 2 detections: a miss alone gives none, a miss with an extra gives one false
      // positive, and an extra without a miss gives the true detection followed by a false one.
      const int copies = (miss ? 0 : 1) + (extra ? 1 : 0);
      for (int k = 0; k < copies; ++k) {
        // The true detection strays at most 1 from the object's position, since (unit - 0.5) * 2
        // lies in [-1, 1). A false positive strays up to 10, yet keeps a similar size and
        // embedding, so it competes for the same track.
        const float jitter = k == 0 && !miss ? 2.0f : 20.0f;
        // The nested braces fix the order of the draws here too. About 30% of the scores fall
        // between 0.1 and 0.5, the rest between 0.5 and 1.
        RawDetection d{{o.x + (rng.unit() - 0.5f) * jitter, o.y + (rng.unit() - 0.5f) * jitter,
                        o.w * (0.95f + 0.1f * rng.unit()), o.h * (0.95f + 0.1f * rng.unit())},
                       rng.unit() < 0.3f ? 0.1f + 0.4f * rng.unit() : 0.5f + 0.5f * rng.unit(),
                       static_cast<std::int64_t>(rng.below(3))};
        frame.detections.push_back(d);
        std::vector<float> e(kDim);
        for (std::size_t i = 0; i < kDim; ++i) e[i] = o.proto[i] + 0.2f * (rng.unit() - 0.5f);
        // Kept as separate vectors, index for index with the detections, so that the adversarial
        // step can still change single values before they are flattened into the frame.
        embeddings.push_back(e);
      }
    }
    // An empty frame must be skipped, because below(n) would divide by zero.
    if (adversarial && !frame.detections.empty()) {
      const std::size_t n = frame.detections.size();
      // The detection and the embedding are drawn separately and may belong to different objects.
      // Both are drawn before the switch, whichever case follows, and the same one may be hit more
      // than once.
      for (int k = 0; k < 3; ++k) {
        RawDetection& d = frame.detections[rng.below(n)];
        std::vector<float>& e = embeddings[rng.below(n)];
        switch (rng.below(12)) {
          case 0: d.tlwh[rng.below(4)] = kNan; break;
          case 1: d.tlwh[rng.below(4)] = kNegNan; break;
          // Since C++17 the right side of an assignment is evaluated first, so the sign is drawn
          // before the index. Splitting the statement in the other order would change the scene.
          case 2: d.tlwh[rng.below(4)] = rng.below(2) ? kInf : -kInf; break;
          case 3: d.tlwh[3] = -3.4028235e38f; break;            // overflows the state
          case 4: d.tlwh[2] = kMax; d.tlwh[3] = kMax; break;    // overflowing area
          // 3e19 is above the largest 64-bit integer, about 1.8e19, so converting it to an integer
          // index would be undefined.
          case 5: d.tlwh[2] = -d.tlwh[2]; break;                // negative size
          case 6: d.tlwh[rng.below(2)] = 3e19f; break;          // far too far to index
          case 7: d.score = rng.below(2) ? kNan : kNegNan; break;
          case 8: d.score = rng.below(2) ? kInf : -1.0f; break;
          case 9: e[rng.below(kDim)] = rng.below(2) ? kNan : kInf; break;
          case 10: for (float& v : e) v = 0.0f; break;          // zero embedding
          case 11: d.score = 2.0f; break;
        }
      }
    }
    // Flattened only after the adversarial edits, so those reach the frame. One end_embedding per
    // detection keeps embedding i paired with detection i.
    for (const auto& e : embeddings) {
      for (const float v : e) frame.embeddings.push_value(v);
      frame.embeddings.end_embedding();
    }
    if (f % 3 == 1) {
      const float s = 0.01f * (rng.unit() - 0.5f);
      // s stays within 0.005 of zero and the third and sixth values within 2. With s = 0.005 the
      // other four are 1.005, -0.005, 0.005 and 1.005.
      CameraMotion m{1.0f + s, -s, 4.0f * (rng.unit() - 0.5f), s, 1.0f + s,
                     4.0f * (rng.unit() - 0.5f)};
      // Frames 4, 13, 22 and so on. These also satisfy f % 3 == 1, so the broken value lands in a
      // motion that exists.
      if (adversarial && f % 9 == 4) m[rng.below(6)] = rng.below(2) ? kNan : kInf;
      frame.camera_motion = m;
    }
    scene.frames.push_back(std::move(frame));
    // Objects move after the frame is stored, so frame 0 shows the starting positions. Nothing
    // holds them inside the initial 600 by 400 area.
    for (Object& o : obs) {
      o.x += o.vx;
      o.y += o.vy;
    }
  }
  return scene;
}

// Embeddings alternate between (1, 0) and (0, 1) by place in the list, not by object. A box that
// changes place therefore changes its embedding: in plain({b}), b carries the one a has in
// plain({a, b}).
Frame plain(std::vector<RawDetection> dets) {
  Frame f;
  f.detections = std::move(dets);
  for (std::size_t i = 0; i < f.detections.size(); ++i) {
    f.embeddings.push_value(i % 2 ? 0.0f : 1.0f);
    f.embeddings.push_value(i % 2 ? 1.0f : 0.0f);
    f.embeddings.end_embedding();
  }
  return f;
}

// A track whose state overflows to infinities and then NaN, next to a
// plain one; in the last frame one detection is left for both.
Scene overflow_scene() {
  const RawDetection a{{0, 0, 10, 10}, 0.9f, 0}, b{{100, 100, 10, 10}, 0.9f, 0};
  const RawDetection bad{{0, 0, 10, -3.4028235e38f}, 0.9f, 0};
  // The second frame replaces a with the box of extreme negative height, the third brings a back,
  // and the last keeps only b, now first in the list and so with a's former embedding.
  return {"overflow", {plain({a, b}), plain({bad, b}), plain({a, b}), plain({b})}};
}

// An infinite box: its appearance-blended cost is NaN.
Scene infinite_box_scene() {
  const RawDetection a{{kInf, 0, 10, 10}, 0.9f, 0}, b{{100, 100, 10, 10}, 0.9f, 0};
  // The infinite box is absent from the second frame and returns in the third. The last frame
  // swaps the order, which also swaps the two embeddings.
  return {"infinite_box", {plain({a, b}), plain({b}), plain({a, b}), plain({b, a})}};
}

void print_rows(const std::string& label, std::size_t frame, std::vector<TrackRow>& rows) {
  // NaNs made by arithmetic can differ in sign and payload between builds, so their raw bits are
  // no basis for a byte comparison.
  pin_nans(rows);  // as rows leave the core
  // Bits show differences that decimal output may hide, such as 0 against -0; a score of 1 prints
  // as 3f800000. A row without a detection index prints det=-1.
  for (const TrackRow& r : rows) {
    std::printf("%s %zu id=%" PRIu64 " box=%08x,%08x,%08x,%08x score=%08x class=%" PRId64
                " det=%" PRId64 "\n",
                label.c_str(), frame, r.track_id, std::bit_cast<std::uint32_t>(r.tlwh[0]),
                std::bit_cast<std::uint32_t>(r.tlwh[1]), std::bit_cast<std::uint32_t>(r.tlwh[2]),
                std::bit_cast<std::uint32_t>(r.tlwh[3]), std::bit_cast<std::uint32_t>(r.score),
                r.class_id, r.det_index ? *r.det_index : -1);
  }
}

// What the caller of a tracker gives it: all of the frame, or the frame
// without embeddings and camera motion.
enum class Takes { Detections, Embeddings, Everything };

// Feeds the scenes through one tracker type with one setting and prints what comes out. A new
// tracker per scene keeps tracks from leaking into the next one, while within a scene the same
// tracker sees the frames in order.
template <class Tracker, class Params>
void run(const std::string& tracker, const std::string& setting, const Params& params,
         Takes takes, const std::vector<Scene>& scenes) {
  for (const Scene& scene : scenes) {
    Tracker t(params);
    const std::string label = tracker + "/" + setting + "/" + scene.name;
    for (std::size_t f = 0; f < scene.frames.size(); ++f) {
      // A copy, because the scenes are shared with later runs and the next lines strip parts of
      // the frame.
      Frame frame = scene.frames[f];
      if (takes == Takes::Detections) frame.embeddings.clear();
      if (takes != Takes::Everything) frame.camera_motion.reset();
      std::vector<TrackRow> rows;
      // An exception becomes a line of the compared output, and the scene goes on with the same
      // tracker. Rows added before the throw are still printed below.
      try {
        t.update(frame, rows);
      } catch (const std::exception& e) {
        std::printf("%s %zu error: %s\n", label.c_str(), f, e.what());
      }
      print_rows(label, f, rows);
    }
  }
}

}  // namespace
}  // namespace kestrix

// Prints the runs in a fixed order, which is part of what is compared. The exit status is 0 even
// when updates threw, since errors show up only as printed lines.
int main() {
  using namespace kestrix;
  const std::vector<Scene> scenes = {
      generated("crowd", 1, 60, 30, false),
      generated("adversarial", 2, 60, 30, true),
      generated("adversarial_dense", 3, 150, 12, true),
      overflow_scene(),
      infinite_box_scene(),
  };
  // Copies of the same scenes with detections and camera motion intact but no embeddings. The
  // suffix keeps their labels apart from the originals.
  const std::vector<Scene> no_embeddings = [&] {
    std::vector<Scene> s = scenes;
    for (Scene& scene : s) {
      scene.name += "_noemb";
      for (Frame& f : scene.frames) f.embeddings.clear();
    }
    return s;
  }();

  run<sort::Tracker>("SORT", "default", sort::Params{}, Takes::Detections, scenes);
  // Boxes that do not overlap have an IoU of exactly 0, so this puts them right on the threshold.
  run<sort::Tracker>("SORT", "iou0", sort::Params{.iou_threshold = 0.0f}, Takes::Detections, scenes);
  // Every ordered comparison with NaN is false, so a test written as a < b and one written as !(a
  // >= b) part ways here. Fields not named keep their defaults.
  run<sort::Tracker>("SORT", "nan", sort::Params{.min_hits = 1, .iou_threshold = kNan},
                   Takes::Detections, scenes);

  run<bytetrack::Tracker>("BYTETRACK", "default", bytetrack::Params{}, Takes::Detections, scenes);
  run<bytetrack::Tracker>("BYTETRACK", "match1", bytetrack::Params{.match_thresh = 1.0f},
                   Takes::Detections, scenes);
  run<bytetrack::Tracker>("BYTETRACK", "nan",
                   bytetrack::Params{.track_thresh = kNan, .match_thresh = kNan,
                                   .det_thresh = kNan, .second_match_thresh = kNan},
                   Takes::Detections, scenes);

  run<ocsort::Tracker>("OCSORT", "default", ocsort::Params{}, Takes::Detections, scenes);
  run<ocsort::Tracker>("OCSORT", "iou0", ocsort::Params{.min_hits = 1, .iou_threshold = 0.0f},
                     Takes::Detections, scenes);
  run<ocsort::Tracker>("OCSORT", "nan", ocsort::Params{.iou_threshold = kNan, .inertia = kNan},
                     Takes::Detections, scenes);

  // The trackers in this loop get whole frames, so they run both with and without embeddings.
  for (const auto* set : {&scenes, &no_embeddings}) {
    run<deepocsort::Tracker>("DEEPOCSORT", "default", deepocsort::Params{}, Takes::Everything, *set);
    run<deepocsort::Tracker>("DEEPOCSORT", "iou0",
                           deepocsort::Params{.motion = {.min_hits = 1, .iou_threshold = 0.0f}},
                           Takes::Everything, *set);
    run<deepocsort::Tracker>("DEEPOCSORT", "nan",
                           deepocsort::Params{.motion = {.min_hits = 1, .iou_threshold = kNan},
                                            .appearance_weight = kNan,
                                            .max_cosine_distance = kNan},
                           Takes::Everything, *set);
    // Only the weight is NaN here, which separates its effect from that of the NaN thresholds in
    // the run above.
    run<deepocsort::Tracker>("DEEPOCSORT", "nan_weight",
                           deepocsort::Params{.motion = {.min_hits = 1}, .appearance_weight = kNan},
                           Takes::Everything, *set);

    run<botsort::Tracker>("BOTSORT", "default", botsort::Params{},
                                 Takes::Everything, *set);
    run<botsort::Tracker>("BOTSORT", "match1", botsort::Params{.match_thresh = 1.0f},
                                 Takes::Everything, *set);
    run<botsort::Tracker>(
        "BOTSORT", "nan",
        botsort::Params{.match_thresh = kNan, .proximity_thresh = kNan,
                               .appearance_thresh = kNan},
        Takes::Everything, *set);

    run<tracktrack::Tracker>("TRACKTRACK", "default", tracktrack::Params{},
                                Takes::Everything, *set);
    run<tracktrack::Tracker>(
        "TRACKTRACK", "loose",
        tracktrack::Params{.match_thresh = 1.0f, .min_hits = 1, .tai_thresh = 0.0f},
        Takes::Everything, *set);
    run<tracktrack::Tracker>(
        "TRACKTRACK", "nan",
        tracktrack::Params{.det_thresh = kNan, .match_thresh = kNan,
                                     .tai_thresh = kNan, .penalty_low = kNan,
                                     .reduce_step = kNan},
        Takes::Everything, *set);
  }

  run<deepsort::Tracker>("DEEPSORT", "default", deepsort::Params{}, Takes::Embeddings, scenes);
  // Cosine distance reaches at most 2 and IoU distance at most 1, so both limits sit at the end of
  // their range.
  run<deepsort::Tracker>("DEEPSORT", "loose",
                       deepsort::Params{.n_init = 1, .max_iou_distance = 1.0f,
                                      .max_cosine_distance = 2.0f},
                       Takes::Embeddings, scenes);
  run<deepsort::Tracker>("DEEPSORT", "nan",
                       deepsort::Params{.max_iou_distance = kNan, .max_cosine_distance = kNan},
                       Takes::Embeddings, scenes);
  return 0;
}
