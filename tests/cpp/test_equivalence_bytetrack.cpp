// ByteTrack and BoT-SORT give the same rows, bit for bit, whether
// association costs only the overlapping pairs or every pair.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "scene.h"
#include "trackers/botsort/tracker.h"
#include "trackers/bytetrack/tracker.h"

namespace kestrix {
namespace {

using testing::make_scene;
using testing::run;
using testing::same_rows;
using testing::SceneOptions;
using testing::Rows;
using testing::continued;
using testing::total;
using testing::crowd;
using testing::with;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kBelowOne = std::nextafter(1.0f, 0.0f);

// The scenes every parameter set runs on: crowds, exact ties on a lattice,
// NaN boxes and scores, camera motion (BoT-SORT) and embeddings (BoT-SORT).
std::vector<std::pair<std::string, SceneOptions>> scenes(bool appearance) {
  std::vector<std::pair<std::string, SceneOptions>> out{
      {"crowd 3", crowd(11, 3.0f)},
      {"crowd 6", crowd(12, 6.0f)},
      {"lattice", with(crowd(13, 4.0f), [](SceneOptions& o) { o.lattice = true; })},
      {"nan", with(crowd(14, 4.0f), [](SceneOptions& o) { o.nan_rate = 0.02f; })},
      {"rare nan", with(crowd(15, 4.0f), [](SceneOptions& o) { o.nan_rate = 0.003f; })},
      {"untame", with(crowd(19, 4.0f), [](SceneOptions& o) { o.untame = 3; })},
  };
  if (appearance) {
    out.push_back({"embeddings", with(crowd(16, 5.0f), [](SceneOptions& o) {
                     o.embedding_dim = 8;
                   })});
    out.push_back({"embeddings, lattice, camera", with(crowd(17, 4.0f), [](SceneOptions& o) {
                     o.embedding_dim = 4;
                     o.lattice = true;
                     o.camera_motion = true;
                   })});
    out.push_back({"embeddings, nan, camera", with(crowd(18, 4.0f), [](SceneOptions& o) {
                     o.embedding_dim = 6;
                     o.nan_rate = 0.005f;
                     o.camera_motion = true;
                   })});
    out.push_back({"embeddings, untame, camera", with(crowd(20, 4.0f), [](SceneOptions& o) {
                     o.embedding_dim = 6;
                     o.untame = 3;
                     o.camera_motion = true;
                   })});
  }
  return out;
}

template <class Tracker, class Params>
void expect_same_both_ways(const Params& params, const SceneOptions& scene,
                           std::size_t min_continued) {
  const std::vector<Frame> frames = make_scene(scene);
  Params literal_params = params;
  literal_params.literal_association = true;
  Tracker indexed(params), literal(literal_params);
  const Rows a = run(indexed, frames);
  const Rows b = run(literal, frames);
  EXPECT_TRUE(same_rows(a, b));
  EXPECT_GE(continued(a), min_continued) << "rows " << total(a);
}

TEST(ByteTrackEquivalence, SameRowsAsEveryPairOnGeneratedScenes) {
  struct Case {
    std::string label;
    bytetrack::Params params;
    std::size_t min_continued;  // the scene must really exercise matching
  };
  const std::vector<Case> cases{
      {"defaults", {}, 1500},
      {"match 0.5", {.match_thresh = 0.5f, .second_match_thresh = 0.3f}, 1500},
      {"match just below 1", {.match_thresh = kBelowOne, .second_match_thresh = kBelowOne}, 1500},
      {"match exactly 1", {.match_thresh = 1.0f, .second_match_thresh = 1.0f}, 1500},
      {"match above 1", {.match_thresh = 1.5f, .second_match_thresh = 2.0f}, 1500},
      {"match 0", {.match_thresh = 0.0f, .second_match_thresh = 0.0f}, 0},
      {"match negative", {.match_thresh = -0.5f, .second_match_thresh = -kInf}, 0},
      {"match NaN", {.match_thresh = kNaN, .second_match_thresh = kNaN}, 0},
      {"track_buffer 0, all high",
       {.track_thresh = 0.0f, .track_buffer = 0, .det_thresh = 0.0f},
       1500},
      {"NaN score thresholds", {.track_thresh = kNaN, .det_thresh = kNaN}, 0},
  };
  for (const Case& c : cases) {
    for (const auto& [name, scene] : scenes(false)) {
      SCOPED_TRACE(c.label + " / " + name);
      expect_same_both_ways<bytetrack::Tracker>(c.params, scene,
                                         scene.nan_rate > 0.01f ? 0 : c.min_continued);
    }
  }
}

TEST(BotSortEquivalence, SameRowsAsEveryPairOnGeneratedScenes) {
  using botsort::Params;
  using botsort::Tracker;
  struct Case {
    std::string label;
    botsort::Params params;
    std::size_t min_continued;
  };
  const std::vector<Case> cases{
      {"defaults", {}, 1500},
      // Appearance lowers the cost of most overlapping pairs.
      {"appearance everywhere near", {.proximity_thresh = kBelowOne, .appearance_thresh = 2.0f},
       1500},
      {"proximity exactly 1", {.proximity_thresh = 1.0f, .appearance_thresh = 2.0f}, 1500},
      {"proximity above 1", {.proximity_thresh = 2.0f, .appearance_thresh = 0.5f}, 1500},
      {"proximity NaN", {.proximity_thresh = kNaN, .appearance_thresh = 0.5f}, 1500},
      {"proximity negative", {.proximity_thresh = -1.0f}, 1500},
      {"appearance NaN", {.appearance_thresh = kNaN}, 1500},
      {"appearance 0", {.appearance_thresh = 0.0f}, 1500},
      {"match just below 1", {.match_thresh = kBelowOne, .proximity_thresh = 0.9f}, 1500},
      {"match exactly 1", {.match_thresh = 1.0f}, 1500},
      {"match above 1", {.match_thresh = 1.5f, .proximity_thresh = 0.9f}, 1500},
      {"match 0", {.match_thresh = 0.0f, .appearance_thresh = 1.0f}, 0},
      {"match negative", {.match_thresh = -0.5f, .second_match_thresh = -1.0f}, 0},
      {"match NaN", {.match_thresh = kNaN, .second_match_thresh = kNaN}, 0},
      {"track_buffer 0, all high", {.track_thresh = 0.0f, .track_buffer = 0, .det_thresh = 0.0f},
       1500},
  };
  for (const Case& c : cases) {
    for (const auto& [name, scene] : scenes(true)) {
      SCOPED_TRACE(c.label + " / " + name);
      expect_same_both_ways<botsort::Tracker>(c.params, scene,
                                            scene.nan_rate > 0.01f ? 0 : c.min_continued);
    }
  }
}

}  // namespace
}  // namespace kestrix
