// Deterministic generated scenes for tests that run a tracker through two
// association paths and compare the rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "trackers/common/records.h"

namespace kestrix::testing {

struct SceneOptions {
  std::uint32_t seed = 1;
  std::size_t objects = 60;    // objects alive at a time
  std::size_t frames = 25;
  float density = 1.0f;        // > 1 packs objects closer: crowds, occlusion
  bool lattice = false;        // integer coordinates and sizes: many exact ties
  float miss_rate = 0.1f;      // detections dropped
  float false_rate = 0.1f;     // extra detections per object
  float low_rate = 0.3f;       // detections with a low score
  float nan_rate = 0.0f;       // detections with a NaN in box or score
  std::size_t untame = 0;      // detections per frame given a box that is not tame
  std::size_t embedding_dim = 0;  // 0: no embeddings
  float appearance_noise = 0.3f;  // per dimension, against prototypes of unit variance
  bool non_negative = false;      // prototypes |gaussian|, embeddings clipped at 0 (after a ReLU)
  bool camera_motion = false;
};

// Objects on straight paths that enter, cross and leave; detections with
// jitter, misses, false positives and a spread of scores. Embeddings are a
// per-object prototype plus noise. Frame by frame, the order of detections
// is shuffled.
inline std::vector<Frame> make_scene(const SceneOptions& o) {
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const float side = 40.0f * std::sqrt(static_cast<float>(o.objects) / o.density) + 50.0f;

  struct Object {
    float x, y, vx, vy, w, h;
    std::vector<float> prototype;
  };
  auto spawn = [&]() {
    Object ob{unit(rng) * side, unit(rng) * side, noise(rng) * 2.0f, noise(rng) * 2.0f,
              12.0f + unit(rng) * 20.0f, 25.0f + unit(rng) * 40.0f, {}};
    for (std::size_t k = 0; k < o.embedding_dim; ++k)
      ob.prototype.push_back(o.non_negative ? std::abs(noise(rng)) : noise(rng));
    return ob;
  };
  std::vector<Object> objects;
  for (std::size_t i = 0; i < o.objects; ++i) objects.push_back(spawn());

  auto snap = [&](float v) { return o.lattice ? std::round(v) : v; };
  std::vector<Frame> frames;
  for (std::size_t f = 0; f < o.frames; ++f) {
    Frame frame;
    std::vector<std::pair<RawDetection, std::vector<float>>> dets;
    auto emit = [&](const Object& ob, float jitter, float score) {
      RawDetection d{{snap(ob.x + noise(rng) * jitter), snap(ob.y + noise(rng) * jitter),
                      snap(ob.w * (1.0f + 0.05f * noise(rng))),
                      snap(ob.h * (1.0f + 0.05f * noise(rng)))},
                     o.lattice ? std::round(score * 10.0f) / 10.0f : score,
                     static_cast<std::int64_t>(rng() % 3)};
      if (unit(rng) < o.nan_rate) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        if (rng() % 2) d.tlwh[rng() % 4] = nan; else d.score = nan;
      }
      std::vector<float> e;
      for (const float p : ob.prototype) {
        const float v = p + o.appearance_noise * noise(rng);
        e.push_back(o.non_negative && v < 0.0f ? 0.0f : v);
      }
      dets.emplace_back(d, e);
    };
    for (Object& ob : objects) {
      if (unit(rng) >= o.miss_rate) {
        const float score = unit(rng) < o.low_rate ? 0.1f + 0.4f * unit(rng) : 0.5f + 0.5f * unit(rng);
        emit(ob, 1.0f, score);
      }
      if (unit(rng) < o.false_rate) emit(ob, 15.0f, 0.05f + 0.6f * unit(rng));
      ob.x += ob.vx;
      ob.y += ob.vy;
      if (ob.x < -50 || ob.y < -50 || ob.x > side + 50 || ob.y > side + 50) ob = spawn();
    }
    // Boxes no overlap index can hold: NaN of either sign, infinite,
    // far away, and sizes that overflow the area or a track's state.
    for (std::size_t k = 0; k < o.untame && k < dets.size(); ++k) {
      Tlwh& b = dets[(f * 7 + k * 13) % dets.size()].first.tlwh;
      switch ((f + k) % 7) {
        case 0: b[0] = std::numeric_limits<float>::quiet_NaN(); break;
        case 1: b[2] = -std::numeric_limits<float>::quiet_NaN(); break;
        case 2: b[1] = std::numeric_limits<float>::infinity(); break;
        case 3: b[3] = -3.4028235e38f; break;
        case 4: b[2] = b[3] = std::numeric_limits<float>::max(); break;
        case 5: b[0] = 3e19f; break;
        case 6: b[2] = 3e19f; break;
      }
    }
    std::shuffle(dets.begin(), dets.end(), rng);
    for (auto& [d, e] : dets) {
      frame.detections.push_back(d);
      if (o.embedding_dim > 0) {
        for (const float v : e) frame.embeddings.push_value(v);
        frame.embeddings.end_embedding();
      }
    }
    if (o.camera_motion && f % 3 != 0) {
      const float angle = 0.01f * noise(rng), zoom = 1.0f + 0.01f * noise(rng);
      frame.camera_motion = CameraMotion{zoom * std::cos(angle), -zoom * std::sin(angle),
                                         3.0f * noise(rng), zoom * std::sin(angle),
                                         zoom * std::cos(angle), 3.0f * noise(rng)};
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

using Rows = std::vector<std::vector<TrackRow>>;

// Rows whose track was also reported in the frame before: tracks continued
// by association rather than started.
inline std::size_t continued(const Rows& rows) {
  std::size_t n = 0;
  for (std::size_t f = 1; f < rows.size(); ++f) {
    std::set<std::uint64_t> before;
    for (const TrackRow& r : rows[f - 1]) before.insert(r.track_id);
    for (const TrackRow& r : rows[f]) n += before.count(r.track_id);
  }
  return n;
}

inline std::size_t total(const Rows& rows) {
  std::size_t n = 0;
  for (const auto& f : rows) n += f.size();
  return n;
}

// A crowd of 150 objects over 30 frames.
inline SceneOptions crowd(std::uint32_t seed, float density) {
  SceneOptions o;
  o.seed = seed;
  o.objects = 150;
  o.frames = 30;
  o.density = density;
  return o;
}

// `o` changed by `change`.
inline SceneOptions with(SceneOptions o, auto&& change) {
  change(o);
  return o;
}

// Runs `frames` through a tracker and returns every frame's rows.
template <class Tracker>
Rows run(Tracker& tracker, const std::vector<Frame>& frames) {
  Rows out;
  for (const Frame& f : frames) {
    std::vector<TrackRow> rows;
    tracker.update(f, rows);
    out.push_back(std::move(rows));
  }
  return out;
}

inline bool same_bits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Rows equal bit for bit (NaN payloads and signed zeros included).
inline bool same_rows(const Rows& a, const Rows& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t f = 0; f < a.size(); ++f) {
    if (a[f].size() != b[f].size()) return false;
    for (std::size_t i = 0; i < a[f].size(); ++i) {
      const TrackRow& x = a[f][i];
      const TrackRow& y = b[f][i];
      if (x.track_id != y.track_id || x.class_id != y.class_id || x.det_index != y.det_index ||
          !same_bits(x.score, y.score))
        return false;
      for (std::size_t k = 0; k < 4; ++k)
        if (!same_bits(x.tlwh[k], y.tlwh[k])) return false;
    }
  }
  return true;
}

}  // namespace kestrix::testing
