// OC-SORT and Deep OC-SORT cost only the overlapping pairs where the
// parameters and values prove every other pair unmatchable; the rows must
// be those of the literal dense association, bit for bit.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "equivalence.h"
#include "floats.h"
#include "trackers/deepocsort/tracker.h"
#include "trackers/ocsort/association.h"
#include "trackers/ocsort/tracker.h"

namespace kestrix::ocsort {
namespace {

using testing::kNan;
using testing::kInf;

using testing::FastAndLiteral;
using testing::make_scene;
using testing::same_rows;
using testing::SceneOptions;
using testing::total;
using testing::with;

// Whether the overlap-only first pass must run in some frame, in every
// frame after the first (which has no tracks yet), or in none.
enum class Sparse { Must, EveryFrame, Never };

// Changes applied to a generated scene.
enum class Twist {
  None,
  NanScores,      // every 13th detection scores NaN (boxes stay finite)
  OddScores,      // negative, above 1 and -0 scores
  InfiniteScore,  // one infinite score in every fourth frame
  HugeBox,        // one box far too large to index in every fifth frame
  NoEmbeddings,   // the frames' embeddings dropped
};

std::vector<Frame> scene(const SceneOptions& options, Twist twist) {
  std::vector<Frame> frames = make_scene(options);
  const float odd[] = {-0.5f, 1.5f, -0.0f, 1.0f, -0.25f};
  for (std::size_t f = 0; f < frames.size(); ++f) {
    std::vector<RawDetection>& dets = frames[f].detections;
    if (dets.empty()) continue;
    switch (twist) {
      case Twist::None:
        break;
      case Twist::NanScores:
        for (std::size_t j = 0; j < dets.size(); j += 13) dets[j].score = kNan;
        break;
      case Twist::OddScores:
        for (std::size_t j = 0; j < dets.size(); j += 3) dets[j].score = odd[(j / 3) % 5];
        break;
      case Twist::InfiniteScore:
        if (f % 4 == 3) dets[0].score = kInf;
        break;
      case Twist::HugeBox:
        if (f % 5 == 4) dets[0].tlwh[2] = 3e19f;
        break;
      case Twist::NoEmbeddings:
        frames[f].embeddings = EmbeddingList{};
        break;
    }
  }
  return frames;
}

SceneOptions crowd(float density, std::size_t objects = 150) {
  SceneOptions o;
  o.objects = objects;
  o.density = density;
  return o;
}

Params oc(float iou_threshold = 0.3f, float inertia = 0.2f, std::uint64_t delta_t = 3,
                std::uint64_t max_age = 30, std::uint64_t min_hits = 3) {
  return {.max_age = max_age,
          .min_hits = min_hits,
          .iou_threshold = iou_threshold,
          .delta_t = delta_t,
          .inertia = inertia};
}

struct OcCase {
  std::string name;
  SceneOptions scene;
  Twist twist;
  Params params;
  Sparse sparse;
  std::size_t min_rows = 100;  // tracks are matched and confirmed
};

class OcSortEquivalence : public ::testing::TestWithParam<OcCase> {};

TEST_P(OcSortEquivalence, SameRowsAsLiteralAssociation) {
  const OcCase& c = GetParam();
  const std::vector<Frame> frames = scene(c.scene, c.twist);
  const FastAndLiteral<Tracker> runs(c.params, frames);
  const Tracker& fast = runs.fast;
  EXPECT_TRUE(same_rows(runs.fast_rows, runs.literal_rows));
  EXPECT_EQ(runs.literal.overlap_only_first_passes() + runs.literal.overlap_only_rematches(), 0u);
  if (c.sparse == Sparse::EveryFrame) {
    EXPECT_EQ(fast.overlap_only_first_passes(), frames.size() - 1);
  }
  if (c.sparse != Sparse::Never) {
    EXPECT_GT(fast.overlap_only_first_passes(), 0u);
    EXPECT_GT(fast.overlap_only_rematches(), 0u);
  } else {
    EXPECT_EQ(fast.overlap_only_first_passes(), 0u);
  }
  EXPECT_GE(total(runs.fast_rows), c.min_rows);
}

SceneOptions lattice() {
  SceneOptions o = crowd(4.0f);
  o.lattice = true;
  return o;
}

// A crowd with a few boxes in every frame that no index can hold (NaN of
// either sign, infinite, far away, overflowing): they and the tracks they
// start are costed against everything, the rest by overlap.
SceneOptions with_untame(std::size_t per_frame, std::size_t objects = 150) {
  SceneOptions o = crowd(3.0f, objects);
  o.untame = per_frame;
  return o;
}

SceneOptions with_nan(float rate) {
  SceneOptions o = crowd(3.0f, 60);
  o.nan_rate = rate;
  return o;
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, OcSortEquivalence,
    ::testing::Values(
        OcCase{"crowd3", crowd(3), Twist::None, oc(), Sparse::Must},
        OcCase{"crowd6", crowd(6, 200), Twist::None, oc(), Sparse::Must},
        OcCase{"lattice_ties", lattice(), Twist::None, oc(), Sparse::Must},
        OcCase{"nan_boxes_and_scores", with_nan(0.02f), Twist::None, oc(), Sparse::Must},
        OcCase{"nan_scores", crowd(3), Twist::NanScores, oc(), Sparse::EveryFrame},
        OcCase{"odd_scores", crowd(3), Twist::OddScores, oc(), Sparse::Must},
        OcCase{"infinite_score", crowd(3), Twist::InfiniteScore, oc(), Sparse::Must},
        OcCase{"huge_box", crowd(3), Twist::HugeBox, oc(), Sparse::EveryFrame},
        OcCase{"untame_1", with_untame(1), Twist::None, oc(), Sparse::EveryFrame},
        OcCase{"untame_4", with_untame(4), Twist::None, oc(), Sparse::EveryFrame},
        OcCase{"untame_4_threshold_0_95", with_untame(4), Twist::None, oc(0.95f),
               Sparse::EveryFrame, 1},
        // 1 - iou_threshold against the bound on the direction bonus.
        OcCase{"threshold_0", crowd(3), Twist::None, oc(0.0f), Sparse::Never},
        OcCase{"threshold_1", crowd(3), Twist::None, oc(1.0f), Sparse::Must, 0},
        OcCase{"threshold_1_5", crowd(3), Twist::None, oc(1.5f), Sparse::Must, 0},
        OcCase{"threshold_negative", crowd(3), Twist::None, oc(-0.5f), Sparse::Never},
        OcCase{"threshold_nan", crowd(3), Twist::None, oc(kNan), Sparse::Never},
        OcCase{"threshold_0_95", lattice(), Twist::None, oc(0.95f), Sparse::Must, 1},
        OcCase{"threshold_tiny", crowd(3), Twist::None, oc(1e-8f), Sparse::Never},
        OcCase{"inertia_1", crowd(3), Twist::None, oc(0.3f, 1.0f), Sparse::Never},
        OcCase{"inertia_1_threshold_0_6", crowd(3), Twist::None, oc(0.6f, 1.0f), Sparse::Must},
        OcCase{"inertia_0", crowd(3), Twist::None, oc(0.3f, 0.0f), Sparse::Must},
        OcCase{"inertia_nan", crowd(3), Twist::None, oc(0.3f, kNan), Sparse::Must},
        OcCase{"inertia_5", crowd(3), Twist::None, oc(0.6f, 5.0f), Sparse::Must},
        // Scores above 1 let the bonus reach max_cost: their columns are
        // costed in full, the rest by overlap.
        OcCase{"inertia_5_odd_scores", crowd(3), Twist::OddScores, oc(0.6f, 5.0f),
               Sparse::EveryFrame},
        OcCase{"delta_t_0", crowd(3), Twist::None, oc(0.3f, 0.2f, 0), Sparse::Must},
        OcCase{"delta_t_1", crowd(3), Twist::None, oc(0.3f, 0.2f, 1), Sparse::Must},
        OcCase{"max_age_0", crowd(3), Twist::None, oc(0.3f, 0.2f, 3, 0), Sparse::Must},
        OcCase{"min_hits_0", lattice(), Twist::None, oc(0.3f, 0.2f, 3, 30, 0), Sparse::Must}),
    [](const auto& info) { return info.param.name; });

// Deep OC-SORT: with embeddings, non-overlapping pairs with a close gallery
// can be accepted under the default parameters, so only parameters whose
// blend is bounded above the greedy limit take the overlap-only pass.
struct DeepCase {
  std::string name;
  SceneOptions scene;
  Twist twist;
  deepocsort::Params params;
  Sparse sparse;
};

class DeepOcSortEquivalence : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepOcSortEquivalence, SameRowsAsLiteralAssociation) {
  const DeepCase& c = GetParam();
  const std::vector<Frame> frames = scene(c.scene, c.twist);
  const FastAndLiteral<deepocsort::Tracker> runs(c.params, frames);
  const deepocsort::Tracker& fast = runs.fast;
  EXPECT_TRUE(same_rows(runs.fast_rows, runs.literal_rows));
  EXPECT_GT(total(runs.fast_rows), 100u);
  if (c.sparse == Sparse::EveryFrame) {
    EXPECT_EQ(fast.core().overlap_only_first_passes(), frames.size() - 1);
  }
  if (c.sparse != Sparse::Never) {
    EXPECT_GT(fast.core().overlap_only_first_passes(), 0u);
  } else {
    EXPECT_EQ(fast.core().overlap_only_first_passes(), 0u);
  }
}

SceneOptions seen(float density, bool camera_motion = false, bool lattice = false) {
  SceneOptions o = crowd(density, 120);
  o.embedding_dim = 8;
  o.camera_motion = camera_motion;
  o.lattice = lattice;
  return o;
}

deepocsort::Params deep(float iou_threshold = 0.3f, float appearance_weight = 0.5f,
                      float max_cosine_distance = 0.2f, std::uint64_t nn_budget = 100) {
  return {.motion = oc(iou_threshold),
          .appearance_weight = appearance_weight,
          .max_cosine_distance = max_cosine_distance,
          .nn_budget = nn_budget};
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, DeepOcSortEquivalence,
    ::testing::Values(
        DeepCase{"motion_only_camera", seen(4, true), Twist::NoEmbeddings, deep(), Sparse::Must},
        DeepCase{"defaults_stay_dense", seen(4), Twist::None, deep(), Sparse::Never},
        DeepCase{"threshold_0_7", seen(4), Twist::None, deep(0.7f), Sparse::Must},
        DeepCase{"threshold_0_7_camera", seen(4, true), Twist::None, deep(0.7f), Sparse::Must},
        DeepCase{"threshold_0_6_lattice", seen(4, false, true), Twist::None, deep(0.6f),
                 Sparse::Must},
        // NaN and out-of-range scores give no bound on the blend: their
        // columns are costed in full, the rest by overlap.
        DeepCase{"nan_scores", seen(4), Twist::NanScores, deep(0.7f), Sparse::EveryFrame},
        DeepCase{"odd_scores", seen(4), Twist::OddScores, deep(0.7f), Sparse::EveryFrame},
        DeepCase{"untame_camera", with(seen(4, true), [](SceneOptions& o) { o.untame = 3; }),
                 Twist::None, deep(0.7f), Sparse::EveryFrame},
        DeepCase{"weight_0", seen(4, true), Twist::None, deep(0.3f, 0.0f), Sparse::Must},
        DeepCase{"weight_1", seen(4), Twist::None, deep(0.3f, 1.0f), Sparse::Never},
        DeepCase{"weight_nan", seen(4), Twist::None, deep(0.7f, kNan), Sparse::Never},
        DeepCase{"weight_nan_no_blend", seen(4), Twist::None, deep(0.3f, kNan, -1.0f),
                 Sparse::Must},
        DeepCase{"cosine_negative", seen(4), Twist::None, deep(0.3f, 0.5f, -1.0f), Sparse::Must},
        DeepCase{"cosine_nan", seen(4), Twist::None, deep(0.7f, 0.5f, kNan), Sparse::Must},
        DeepCase{"cosine_infinite", seen(4), Twist::None, deep(0.7f, 0.5f, kInf), Sparse::Must},
        DeepCase{"cosine_2_threshold_0_8", seen(4), Twist::None, deep(0.8f, 0.5f, 2.0f),
                 Sparse::Must},
        DeepCase{"budget_0", seen(4), Twist::None, deep(0.7f, 0.5f, 0.2f, 0), Sparse::Must},
        DeepCase{"budget_1_dense", seen(4), Twist::None, deep(0.3f, 0.5f, 0.2f, 1),
                 Sparse::Never}),
    [](const auto& info) { return info.param.name; });

// A track whose observations are centred at random lattice points.
Track random_track(std::mt19937& rng, std::size_t observations) {
  std::uniform_int_distribution<int> pos(0, 40), size(-2, 12);
  Track t;
  for (std::size_t k = 0; k < observations; ++k)
    t.observations.append(
        {{float(pos(rng)), float(pos(rng)), float(size(rng)) / 4.0f, float(size(rng))}, k + 1},
        3);
  return t;
}

TEST(AngleBonusBound, BoundsEveryCellWhateverTheScoreSign) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> pos(-5, 45), size(-2, 12);
  const float scores[] = {1.0f, 0.5f, 0.0f, -0.0f, -0.5f, -2.0f, 1.5f, 3e38f, kNan};
  for (const float inertia : {0.0f, 0.2f, 1.0f, kNan}) {
    for (int trial = 0; trial < 200; ++trial) {
      const Track t = random_track(rng, 1 + rng() % 4);
      const TravelDirection dir = travel_direction(t, 3);
      const Tlwh box{float(pos(rng)), float(pos(rng)), float(size(rng)), float(size(rng))};
      for (const float score : scores) {
        const float bonus = angle_bonus(dir, box, score, inertia);
        EXPECT_LE(bonus, angle_bonus_bound(score, inertia));
        EXPECT_GE(bonus, 0.0f);
      }
    }
  }
  // A negative score rewards a detection straight behind the track, so the
  // bound must look at both ends of the angle.
  Track t;
  t.observations.append({{0, 0, 1, 10}, 1}, 3);
  t.observations.append({{10, 0, 1, 10}, 2}, 3);
  const float behind = angle_bonus(travel_direction(t, 3), {-5, -5, 10, 10}, -1.0f, 0.2f);
  EXPECT_GT(behind, 0.09f);
  EXPECT_LE(behind, angle_bonus_bound(-1.0f, 0.2f));
}

TEST(LastObservationRematch, OverlappingPairsGiveTheDenseResult) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pos(0, 40), size(-2, 12);
  const float thresholds[] = {0.3f, 0.0f, 1e-8f, 0.9f, 1.0f, -0.5f, kNan};
  std::size_t sparse_matches = 0;  // pairs found on overlapping pairs only
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<Track> tracks;
    for (std::size_t i = 0, n = rng() % 30; i < n; ++i) tracks.push_back(random_track(rng, 2));
    std::vector<Tlwh> boxes;
    for (std::size_t j = 0, n = rng() % 30; j < n; ++j)
      boxes.push_back({float(pos(rng)), float(pos(rng)), float(size(rng)), float(size(rng))});
    if (trial % 7 == 0 && !boxes.empty()) boxes[0][0] = kNan;
    std::vector<std::size_t> dets, trks;
    for (std::size_t j = 0; j < boxes.size(); ++j)
      if (rng() % 4) dets.push_back(j);
    for (std::size_t i = 0; i < tracks.size(); ++i)
      if (rng() % 4) trks.push_back(i);
    for (const float threshold : thresholds) {
      RematchScratch fast, literal;
      std::vector<DetTrackPair> pf{{99, 99}}, pl{{99, 99}};
      std::vector<std::size_t> df = dets, dl = dets, tf = trks, tl = trks;
      last_observation_rematch(tracks, boxes, pf, df, tf, threshold, fast);
      {
        const reference::LiteralPaths on;
        last_observation_rematch(tracks, boxes, pl, dl, tl, threshold, literal);
      }
      EXPECT_EQ(literal.overlap_only_runs, 0u);
      SCOPED_TRACE(::testing::Message() << "trial " << trial << " threshold " << threshold);
      EXPECT_EQ(pf, pl);
      EXPECT_EQ(df, dl);
      EXPECT_EQ(tf, tl);
      if (fast.overlap_only_runs > 0) sparse_matches += pf.size() - 1;
    }
  }
  EXPECT_GT(sparse_matches, 30u);
}

}  // namespace
}  // namespace kestrix::ocsort
