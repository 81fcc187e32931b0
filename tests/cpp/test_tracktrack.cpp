#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "cost_matrix.h"
#include "trackers/tracktrack/assignment.h"
#include "trackers/tracktrack/cost.h"
#include "trackers/tracktrack/track.h"
#include "trackers/tracktrack/tracker.h"
#include "utils/errors.h"

namespace kestrix::tracktrack {
namespace {

using testing::Idx;
using testing::matrix;
using testing::Pairs;

// ---- iterative_assignment -------------------------------------------------

struct AssignmentCase {
  const char* name;
  CostMatrix cost;
  Pairs matches;
  Idx unmatched_rows;
  Idx unmatched_cols;
};

class IterativeAssignment : public ::testing::TestWithParam<AssignmentCase> {};

TEST_P(IterativeAssignment, MatchesInPassOrder) {
  const AssignmentCase& c = GetParam();
  const MatchResult r = iterative_assignment(c.cost, 0.7f, 0.05f);
  EXPECT_EQ(r.matches, c.matches);
  EXPECT_EQ(r.unmatched_rows, c.unmatched_rows);
  EXPECT_EQ(r.unmatched_cols, c.unmatched_cols);
}

const float kNan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, IterativeAssignment,
    ::testing::Values(
        // Pass 1 at 0.7 takes (0, 0); pass 2 at 0.65 takes (1, 1).
        AssignmentCase{"TwoPasses", matrix({{0.1f, 0.2f}, {0.15f, 0.5f}}), {{0, 0}, {1, 1}}, {}, {}},
        // 0.68 is under the starting threshold but not under 0.65.
        AssignmentCase{"ThresholdShrinks", matrix({{0.1f, 0.3f}, {0.2f, 0.68f}}), {{0, 0}}, {1}, {1}},
        // Equal smallest costs in a row: the lower column wins.
        AssignmentCase{"RowTieLowestColumn", matrix({{0.2f, 0.2f}}), {{0, 0}}, {}, {1}},
        // Equal smallest costs in a column: the lower row wins.
        AssignmentCase{"ColumnTieLowestRow", matrix({{0.2f}, {0.2f}}), {{0, 0}}, {1}, {}},
        // Row 0's best column prefers row 1, so row 0 waits a pass although
        // column 1 is under the threshold.
        AssignmentCase{"NotMutualWaitsAPass", matrix({{0.1f, 0.2f}, {0.05f, 0.9f}}),
                       {{1, 0}, {0, 1}}, {}, {}},
        // All mutual picks of one pass are taken together, rows ascending,
        // and the threshold drops once per pass, not per pair.
        AssignmentCase{"OnePassManyPairs",
                       matrix({{1.0f, 0.66f, 1.0f}, {0.1f, 1.0f, 1.0f}, {1.0f, 1.0f, 0.68f}}),
                       {{0, 1}, {1, 0}, {2, 2}}, {}, {}},
        // The threshold test is strict.
        AssignmentCase{"EqualToThresholdFails", matrix({{0.7f}}), {}, {0}, {0}},
        // -0.0 sorts before +0.0.
        AssignmentCase{"NegativeZeroFirst", matrix({{0.0f, -0.0f}}), {{0, 1}}, {}, {0}},
        // A positive NaN sorts last; a NaN pick never matches.
        AssignmentCase{"PositiveNanLast", matrix({{kNan, 0.3f}}), {{0, 1}}, {}, {0}},
        AssignmentCase{"NanNeverMatches", matrix({{kNan}}), {}, {0}, {0}},
        // A NaN of either sign or payload sorts after every number: a
        // negative one is not picked over a finite cost...
        AssignmentCase{"NegativeNanLast", matrix({{-kNan, 0.3f}}), {{0, 1}}, {}, {0}},
        AssignmentCase{"NegativeNanLastInColumn", matrix({{-kNan, 0.3f}, {0.2f, kNan}}),
                       {{0, 1}, {1, 0}}, {}, {}},
        // ...and NaNs tie with each other: the lowest index is picked, and
        // blocks without matching.
        AssignmentCase{"NanTiesLowestIndex",
                       matrix({{std::bit_cast<float>(0x7fc00123u), -kNan, 0.5f},
                               {-kNan, kNan, std::bit_cast<float>(0xff800001u)}}),
                       {{0, 2}}, {1}, {0, 1}},
        AssignmentCase{"NoColumns", CostMatrix(2, 0), {}, {0, 1}, {}},
        AssignmentCase{"NoRows", CostMatrix(0, 3), {}, {}, {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IterativeAssignmentThreshold, StopsAtTheFirstPassWithoutMatches) {
  // A zero step keeps the threshold; a step of 0.3 lowers it to 0.4 for the
  // second pass, which then finds nothing under it and ends the run.
  const CostMatrix cost = matrix({{0.1f, 0.2f}, {0.15f, 0.5f}});
  EXPECT_EQ(iterative_assignment(cost, 0.7f, 0.0f).matches, (Pairs{{0, 0}, {1, 1}}));
  EXPECT_EQ(iterative_assignment(cost, 0.7f, 0.3f).matches, (Pairs{{0, 0}}));
}

// ---- build_cost ----------------------------------------------------------

Track track(Tlwh box, float score = 0.8f, float prev_score = 0.8f, float vcx = 0.0f,
            float vcy = 0.0f, std::optional<std::vector<float>> feature = std::nullopt) {
  Track t{};
  t.box = box;
  t.score = score;
  t.prev_score = prev_score;
  t.kalman.mean[4] = vcx;
  t.kalman.mean[5] = vcy;
  t.smooth_feature = std::move(feature);
  t.state = TrackState::Tracked;
  return t;
}

Det det(Tlwh box, float score = 0.8f, std::span<const float> feature = {}, bool with = false) {
  Det d{};
  d.box = box;
  d.score = score;
  if (with) {
    d.feature = feature;
    float sum = 0.0f;
    for (float x : feature) sum += x * x;
    d.feature_norm = std::sqrt(sum);
  }
  return d;
}

float one_cost(const Track& t, const Det& d, bool high = true, bool with_embeddings = false,
               float penalty_low = 0.2f) {
  const std::vector<Track> tracks{t};
  const std::vector<Det> dets{d};
  const std::vector<std::size_t> candidates{0};
  CostMatrix out;
  build_cost(tracks, dets, candidates, high ? 1 : 0, penalty_low, with_embeddings, out);
  return out(0, 0);
}

const Tlwh kBox{0, 0, 10, 10};

TEST(BuildCost, IdenticalBoxHighScoreIsFreeLowScorePaysPenalty) {
  EXPECT_EQ(one_cost(track(kBox), det(kBox)), 0.0f);
  EXPECT_EQ(one_cost(track(kBox), det(kBox), /*high=*/false), 0.2f);
}

TEST(BuildCost, OverlapAtMostPointOneCostsOneEvenWithSameAppearance) {
  const std::vector<float> f{1.0f, 0.0f};
  // IoU 10 / 190.
  const Track t = track(kBox, 0.8f, 0.8f, 0, 0, f);
  EXPECT_EQ(one_cost(t, det({9, 0, 10, 10}, 0.8f, f, true), true, true), 1.0f);
  // No overlap, and a degenerate pair with union 0.
  EXPECT_EQ(one_cost(track(kBox), det({50, 50, 10, 10})), 1.0f);
  EXPECT_EQ(one_cost(track({0, 0, 0, 0}), det({0, 0, 0, 0})), 1.0f);
  // Even a low-score column stays at exactly 1.
  EXPECT_EQ(one_cost(track(kBox), det({50, 50, 10, 10}), false), 1.0f);
}

TEST(BuildCost, VerticalOffsetCostsMoreThanHorizontalAtEqualIou) {
  // Both have IoU 50 / 150; only the vertical one loses height overlap
  // (5 of an enclosing 15).
  EXPECT_EQ(one_cost(track(kBox), det({5, 0, 10, 10})), 1.0f - 50.0f / 150.0f);
  EXPECT_EQ(one_cost(track(kBox), det({0, 5, 10, 10})),
            1.0f - (5.0f / 15.0f) * (50.0f / 150.0f));
}

TEST(BuildCost, ScoreTermComparesWithTheExtrapolatedScore) {
  // Predicted 0.75 + (0.75 - 0.5) = 1.0 against a detection of 0.5.
  EXPECT_EQ(one_cost(track(kBox, 0.75f, 0.5f), det(kBox, 0.5f)), 0.1f * 0.5f);
}

TEST(BuildCost, AppearanceHalvesTheWeights) {
  const std::vector<float> x{1.0f, 0.0f};
  const std::vector<float> y{0.0f, 3.0f};
  const std::vector<float> empty;
  const Track with_feature = track(kBox, 0.8f, 0.8f, 0, 0, x);
  // Same direction (lengths differ, the extra position is ignored by the dot).
  const std::vector<float> x_long{2.0f, 0.0f, 0.0f};
  EXPECT_EQ(one_cost(with_feature, det(kBox, 0.8f, x_long, true), true, true), 0.0f);
  // Orthogonal: appearance 1 at weight 0.5.
  EXPECT_EQ(one_cost(with_feature, det(kBox, 0.8f, y, true), true, true), 0.5f);
  // A track without a feature, or an empty detection feature: full cost.
  EXPECT_EQ(one_cost(track(kBox), det(kBox, 0.8f, x, true), true, true), 0.5f);
  EXPECT_EQ(one_cost(with_feature, det(kBox, 0.8f, empty, true), true, true), 0.5f);
  // Horizontal offset: the overlap term now weighs 0.5.
  EXPECT_EQ(one_cost(with_feature, det({5, 0, 10, 10}, 0.8f, x, true), true, true),
            0.5f * (1.0f - 50.0f / 150.0f));
  // A frame without embeddings ignores features entirely.
  EXPECT_EQ(one_cost(with_feature, det(kBox, 0.8f, y, true), true, false), 0.0f);
}

TEST(BuildCost, DirectionTermGrowsBehindAMovingTrack) {
  const Track moving = track({10, 0, 10, 10}, 0.8f, 0.8f, /*vcx=*/1.0f);
  const float ahead = one_cost(moving, det({12, 0, 10, 10}));
  const float behind = one_cost(moving, det({8, 0, 10, 10}));
  EXPECT_EQ(ahead, 1.0f - 80.0f / 120.0f);
  EXPECT_EQ(behind, ahead + 0.8f * 0.05f);
  // At right angles: half the full amount.
  const float side = one_cost(moving, det({10, 2, 10, 10}));
  EXPECT_EQ(side, (1.0f - (8.0f / 12.0f) * (80.0f / 120.0f)) + (0.8f * 0.5f) * 0.05f);
  // A track slower than 1e-5 or a detection on its centre adds nothing.
  EXPECT_EQ(one_cost(track({10, 0, 10, 10}, 0.8f, 0.8f, 1e-6f), det({8, 0, 10, 10})), ahead);
  EXPECT_EQ(one_cost(moving, det({10, 0, 10, 10})), 0.0f);
}

TEST(BuildCost, ClampedIntoUnitInterval) {
  // 1 - 80/120 plus a 0.9 penalty is above 1.
  EXPECT_EQ(one_cost(track(kBox), det({2, 0, 10, 10}), false, false, 0.9f), 1.0f);
  // A negative penalty cannot push a free pair below 0.
  EXPECT_EQ(one_cost(track(kBox), det(kBox), false, false, -0.5f), 0.0f);
}

TEST(BuildCost, ShapesAndColumnOrder) {
  const std::vector<Track> tracks{track(kBox), track({100, 0, 10, 10})};
  const std::vector<Det> dets{det({100, 0, 10, 10}), det(kBox)};
  CostMatrix out;
  // Candidate order decides the columns; column 1 is low-score.
  const std::vector<std::size_t> candidates{1, 0};
  build_cost(tracks, dets, candidates, 1, 0.2f, false, out);
  ASSERT_EQ(out.rows(), 2u);
  ASSERT_EQ(out.cols(), 2u);
  EXPECT_EQ(out(0, 0), 0.0f);
  EXPECT_EQ(out(0, 1), 1.0f);
  EXPECT_EQ(out(1, 0), 1.0f);
  EXPECT_EQ(out(1, 1), 0.2f);

  build_cost(tracks, dets, {}, 0, 0.2f, false, out);
  EXPECT_EQ(out.rows(), 2u);
  EXPECT_EQ(out.cols(), 0u);
  build_cost({}, dets, candidates, 1, 0.2f, false, out);
  EXPECT_EQ(out.rows(), 0u);
}

TEST(BuildCost, CandidateOutsideDetectionsIsInternalFailure) {
  const std::vector<Track> tracks{track(kBox)};
  const std::vector<Det> dets{det(kBox)};
  const std::vector<std::size_t> candidates{1};
  CostMatrix out;
  EXPECT_THROW(build_cost(tracks, dets, candidates, 1, 0.2f, false, out), InternalFailure);
}

// ---- Track::update -------------------------------------------------------

Track started(std::optional<std::vector<float>> feature) {
  KalmanFilter kf;
  const Gaussian g = kf.initiate(to_xyah(kBox));
  Track t = track(kBox, 0.9f, 0.9f, 0, 0, std::move(feature));
  t.kalman = {g.mean, g.covariance};
  t.hits = 1;
  t.state = TrackState::New;
  return t;
}

TEST(TrackUpdate, ConfirmsAtMinHitsAndShiftsScores) {
  KalmanFilter kf;
  Track t = started(std::nullopt);
  const Det d = det({1, 1, 10, 10}, 0.7f);
  t.update(d, kf, 5, 3);
  EXPECT_EQ(t.state, TrackState::New);
  EXPECT_EQ(t.hits, 2u);
  EXPECT_EQ(t.last_frame, 5u);
  EXPECT_EQ(t.box, (Tlwh{1, 1, 10, 10}));
  EXPECT_EQ(t.prev_score, 0.9f);
  EXPECT_EQ(t.score, 0.7f);
  t.update(det({1, 1, 10, 10}, 0.6f), kf, 6, 3);
  EXPECT_EQ(t.state, TrackState::Tracked);
  EXPECT_EQ(t.prev_score, 0.7f);
  EXPECT_FALSE(t.smooth_feature.has_value());
}

TEST(TrackUpdate, SmoothFeatureBlendsByDetectionScore) {
  KalmanFilter kf;
  // Score 1 gives alpha 0.95; the extra third position is kept, then the
  // whole vector is renormalised.
  Track t = started(std::vector<float>{1.0f, 0.0f, 0.0f});
  const std::vector<float> f{0.0f, 4.0f};
  t.update(det(kBox, 1.0f, f, true), kf, 2, 3);
  const float a = 0.95f;
  const float b = 1.0f - 0.95f;
  const float norm = std::sqrt(a * a + b * b);
  EXPECT_EQ(*t.smooth_feature, (std::vector<float>{a / norm, b / norm, 0.0f}));

  // Score 0.5: alpha = 0.5 x 0.050000012 + 0.95.
  Track u = started(std::vector<float>{1.0f, 0.0f});
  u.update(det(kBox, 0.5f, f, true), kf, 2, 3);
  const float a5 = 0.5f * 0.050000012f + 0.95f;
  const float b5 = 1.0f - a5;
  const float n5 = std::sqrt(a5 * a5 + b5 * b5);
  EXPECT_EQ(*u.smooth_feature, (std::vector<float>{a5 / n5, b5 / n5}));

  // Score 0: alpha = 0.050000012 + 0.95 is exactly 1, so the detection's
  // appearance does not count at all.
  Track z = started(std::vector<float>{1.0f, 0.0f});
  z.update(det(kBox, 0.0f, f, true), kf, 2, 3);
  EXPECT_EQ(*z.smooth_feature, (std::vector<float>{1.0f, 0.0f}));
}

TEST(TrackUpdate, FeatureTakenOverNormalisedOrLeftAlone) {
  KalmanFilter kf;
  Track t = started(std::nullopt);
  const std::vector<float> f{3.0f, 4.0f};
  t.update(det(kBox, 0.9f, f, true), kf, 2, 3);
  EXPECT_EQ(*t.smooth_feature, (std::vector<float>{0.6f, 0.8f}));
  // A detection without a feature leaves the running appearance unchanged.
  t.update(det(kBox, 0.9f), kf, 3, 3);
  EXPECT_EQ(*t.smooth_feature, (std::vector<float>{0.6f, 0.8f}));
  // A zero embedding is blended in unchanged (it cannot be normalised).
  const std::vector<float> zero{0.0f, 0.0f};
  t.update(det(kBox, 1.0f, zero, true), kf, 4, 3);
  const float n = std::sqrt((0.95f * 0.6f) * (0.95f * 0.6f) + (0.95f * 0.8f) * (0.95f * 0.8f));
  EXPECT_EQ(*t.smooth_feature, (std::vector<float>{(0.95f * 0.6f) / n, (0.95f * 0.8f) / n}));
}

// ---- TrackTrack frame step ----------------------------------------------

Frame frame(std::initializer_list<RawDetection> dets,
            std::initializer_list<std::vector<float>> embeddings = {},
            std::optional<CameraMotion> motion = std::nullopt) {
  Frame f;
  f.detections = dets;
  for (const auto& e : embeddings) {
    for (float v : e) f.embeddings.push_value(v);
    f.embeddings.end_embedding();
  }
  f.camera_motion = motion;
  return f;
}

std::vector<std::uint64_t> ids(const std::vector<TrackRow>& rows) {
  std::vector<std::uint64_t> out;
  for (const TrackRow& r : rows) out.push_back(r.track_id);
  return out;
}

TEST(TrackTrackFrames, FollowsTwoObjectsUnderAPanningCamera) {
  tracktrack::Tracker tracker({});
  std::vector<TrackRow> rows;
  // Two objects fixed in the world; the camera pans 40 px per frame, which
  // moves them by 40 px in the image.
  for (int i = 0; i < 4; ++i) {
    const float dx = 40.0f * static_cast<float>(i);
    rows.clear();
    tracker.update(frame({{{dx, 0, 50, 100}, 0.9f, 1}, {{200 + dx, 0, 50, 100}, 0.8f, 2}},
                         {{1.0f, 0.0f}, {0.0f, 1.0f, 0.5f}},
                         i == 0 ? std::nullopt : std::optional<CameraMotion>({1, 0, 40, 0, 1, 0})),
                   rows);
  }
  ASSERT_EQ(ids(rows), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(rows[0].tlwh, (Tlwh{120, 0, 50, 100}));
  EXPECT_EQ(rows[1].det_index, 1);
  EXPECT_EQ(rows[1].class_id, 2);
  EXPECT_EQ(tracker.frame_count(), 4u);
  EXPECT_EQ(tracker.tracks()[1].smooth_feature->size(), 3u);
}

TEST(TrackTrackFrames, MismatchedEmbeddingsRefusedBeforeAnyChange) {
  tracktrack::Tracker tracker({});
  std::vector<TrackRow> rows;
  tracker.update(frame({{{0, 0, 50, 100}, 0.9f, 1}}), rows);
  const Track before = tracker.tracks().at(0);
  try {
    tracker.update(frame({{{0, 0, 50, 100}, 0.9f, 1}}, {{1.0f}, {1.0f}}), rows);
    FAIL() << "expected InvalidInput";
  } catch (const InvalidInput& e) {
    EXPECT_STREQ(e.what(), "Number of detections and embeddings must match");
  }
  EXPECT_EQ(tracker.frame_count(), 1u);
  ASSERT_EQ(tracker.tracks().size(), 1u);
  EXPECT_EQ(tracker.tracks()[0].kalman.mean, before.kalman.mean);
  EXPECT_EQ(tracker.tracks()[0].box, before.box);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace kestrix::tracktrack
