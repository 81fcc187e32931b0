// Running a tracker on its fast paths and on the literal reference paths
// (utils/reference.h) over the same frames, for the equivalence sweeps.
// Built only into kestrix_equivalence_tests, whose core has those paths.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scene.h"
#include "utils/reference.h"

namespace kestrix::testing {

static_assert(reference::kBuilt, "the equivalence sweeps need the core built with its literal paths");

// Runs `frames` through a tracker on the literal paths.
template <class Tracker>
Rows run_literal(Tracker& tracker, const std::vector<Frame>& frames) {
  const reference::LiteralPaths literal;
  return run(tracker, frames);
}

// Two trackers of the same parameters, one run on the fast paths and one on
// the literal paths over the same frames; each keeps its counters.
template <class Tracker>
struct FastAndLiteral {
  template <class Params>
  FastAndLiteral(const Params& params, const std::vector<Frame>& frames)
      : fast(params), literal(params) {
    fast_rows = run(fast, frames);
    literal_rows = run_literal(literal, frames);
  }

  Tracker fast, literal;
  Rows fast_rows, literal_rows;
};

using NamedScenes = std::vector<std::pair<std::string, SceneOptions>>;

// The crowds every parameter set of a tracker-level sweep runs on, seeded
// from `seed` on: crowds, exact ties on a lattice, NaN boxes and scores,
// boxes that are not tame and, with `appearance`, embeddings and camera
// motion.
inline NamedScenes sweep_scenes(std::uint32_t seed, bool appearance) {
  NamedScenes out{
      {"crowd 3", crowd(seed + 1, 3.0f)},
      {"crowd 6", crowd(seed + 2, 6.0f)},
      {"lattice", with(crowd(seed + 3, 4.0f), [](SceneOptions& o) { o.lattice = true; })},
      {"nan", with(crowd(seed + 4, 4.0f), [](SceneOptions& o) { o.nan_rate = 0.02f; })},
      {"rare nan", with(crowd(seed + 5, 4.0f), [](SceneOptions& o) { o.nan_rate = 0.003f; })},
      {"untame", with(crowd(seed + 9, 4.0f), [](SceneOptions& o) { o.untame = 3; })},
  };
  if (!appearance) return out;
  out.push_back({"embeddings", with(crowd(seed + 6, 5.0f), [](SceneOptions& o) {
                   o.embedding_dim = 8;
                 })});
  out.push_back({"embeddings, lattice, camera", with(crowd(seed + 7, 4.0f), [](SceneOptions& o) {
                   o.embedding_dim = 4;
                   o.lattice = true;
                   o.camera_motion = true;
                 })});
  out.push_back({"embeddings, nan, camera", with(crowd(seed + 8, 4.0f), [](SceneOptions& o) {
                   o.embedding_dim = 6;
                   o.nan_rate = 0.005f;
                   o.camera_motion = true;
                 })});
  out.push_back({"embeddings, untame, camera", with(crowd(seed + 10, 4.0f), [](SceneOptions& o) {
                   o.embedding_dim = 6;
                   o.untame = 3;
                   o.camera_motion = true;
                 })});
  return out;
}

// One parameter set of a sweep.
template <class Params>
struct SweepCase {
  std::string label;
  Params params;
  std::size_t min_continued;  // the scenes must really exercise matching
};

// Every case on every scene: the same rows both ways, and at least
// `min_continued` rows of tracks continued by association (relaxed on
// scenes with many NaNs).
template <class Tracker, class Params>
void expect_same_rows_both_ways(const std::vector<SweepCase<Params>>& cases,
                                const NamedScenes& scenes) {
  for (const SweepCase<Params>& c : cases) {
    for (const auto& [name, scene] : scenes) {
      SCOPED_TRACE(c.label + " / " + name);
      const FastAndLiteral<Tracker> runs(c.params, make_scene(scene));
      EXPECT_TRUE(same_rows(runs.fast_rows, runs.literal_rows));
      EXPECT_GE(continued(runs.fast_rows), scene.nan_rate > 0.01f ? 0 : c.min_continued)
          << "rows " << total(runs.fast_rows);
    }
  }
}

}  // namespace kestrix::testing
