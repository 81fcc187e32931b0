/*
 * Checks two association steps that work on a track's past observations rather than on its
 * predicted box. The angle bonus compares a track's direction of travel with the direction from
 * its newest observation to each detection, and scales the reward by detection score and inertia.
 * The rematch takes the detections and tracks still unmatched, pairs them by overlap with the
 * newest observation, and edits the three lists in place. Helpers build tracks from bare centre
 * points so the expected geometry stays simple.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "trackers/ocsort/association.h"
#include "utils/errors.h"

namespace kestrix::ocsort {
namespace {

using Idx = std::vector<std::size_t>;
using Pairs = std::vector<DetTrackPair>;

// A track whose history holds observations centred at the given points
// (oldest first), each a 10 x 10 box.
Track track_through(std::initializer_list<std::pair<float, float>> centres) {
  // Frames count up from 1 in list order, so the last centre given is the newest observation. Each
  // is stored as centre, aspect ratio 1 and height 10.
  Track t;
  std::uint64_t frame = 1;
  for (const auto& [cx, cy] : centres)
    t.observations.append({{cx, cy, 1.0f, 10.0f}, frame++},
                          std::numeric_limits<std::uint64_t>::max());
  return t;
}

// A 10 x 10 box centred at (cx, cy).
Tlwh centred(float cx, float cy) { return {cx - 5, cy - 5, 10, 10}; }

TEST(OcmAngleBonus, RewardsDetectionsAheadOnly) {
  // The track moves along +x and was last seen at (10, 0), so offsets to the detections are
  // measured from there, not from the origin.
  const std::vector<Track> tracks{track_through({{0, 0}, {10, 0}})};
  const std::vector<Tlwh> dets{centred(20, 0), centred(10, 10), centred(0, 0), centred(10, 0),
                               centred(20, 0)};
  const std::vector<float> scores{1.0f, 1.0f, 1.0f, 1.0f, 0.5f};
  const CostMatrix b = ocm_angle_bonus(tracks, dets, scores, 3, 0.2f);
  ASSERT_EQ(b.rows(), 1u);
  ASSERT_EQ(b.cols(), 5u);
  // Straight ahead: just under 0.2 * 0.5, since the 1e-6 added to each
  // length keeps cos below 1.
  EXPECT_NEAR(b(0, 0), 0.09996f, 1e-5f);
  // With lengths of 10, cos is about 1 - 2e-7 and the angle about 6e-4 rad. Taken as a share of pi
  // that is 0.0002, and 0.2 * (0.5 - 0.0002) gives 0.09996.
  EXPECT_LT(b(0, 0), 0.1f);
  EXPECT_EQ(b(0, 1), 0.0f);  // 90 degrees off
  EXPECT_EQ(b(0, 2), 0.0f);  // behind
  EXPECT_EQ(b(0, 3), 0.0f);  // on the newest observation: no offset at all
  // Same place as the first detection but with score 0.5, so the bonus is halved.
  EXPECT_NEAR(b(0, 4), 0.04998f, 1e-5f);
}

TEST(OcmAngleBonus, ZeroRowsAndZeroMatrices) {
  const std::vector<Track> tracks{track_through({{0, 0}}), track_through({{0, 0}, {10, 0}}),
                                     track_through({{5, 5}, {5, 5}})};
  const std::vector<Tlwh> dets{centred(20, 0)};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const CostMatrix b = ocm_angle_bonus(tracks, dets, std::vector<float>{1.0f}, 3, 0.2f);
  EXPECT_EQ(b(0, 0), 0.0f);  // one observation
  EXPECT_GT(b(1, 0), 0.0f);
  EXPECT_EQ(b(2, 0), 0.0f);  // never moved
  // A NaN inertia must switch the bonus off just as zero does, instead of spreading NaN through
  // the costs.
  for (const float inertia : {0.0f, nan}) {
    const CostMatrix off = ocm_angle_bonus(tracks, dets, std::vector<float>{1.0f}, 3, inertia);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(off(i, 0), 0.0f) << inertia;
  }
  // A negative score gives no bonus rather than a penalty, and a NaN score gives none either.
  // Track 1 is used because it earns a bonus with a normal score.
  EXPECT_EQ(ocm_angle_bonus(tracks, dets, std::vector<float>{-1.0f}, 3, 0.2f)(1, 0), 0.0f);
  EXPECT_EQ(ocm_angle_bonus(tracks, dets, std::vector<float>{nan}, 3, 0.2f)(1, 0), 0.0f);

  EXPECT_EQ(ocm_angle_bonus({}, dets, std::vector<float>{1.0f}, 3, 0.2f).rows(), 0u);
  const CostMatrix no_dets = ocm_angle_bonus(tracks, {}, {}, 3, 0.2f);
  EXPECT_EQ(no_dets.rows(), 3u);
  EXPECT_EQ(no_dets.cols(), 0u);
}

TEST(OcmAngleBonus, DirectionSpansDeltaTObservations) {
  // The newest step points down-right, the whole history points right.
  const Track four = track_through({{0, 0}, {0, 50}, {0, 50}, {10, 0}});
  const std::vector<Tlwh> dets{centred(20, 0)};
  const std::vector<float> score{1.0f};
  // A delta_t of 3 reaches from the newest entry (10, 0) back to the oldest (0, 0), a step of (10,
  // 0) straight at the detection.
  const float from_oldest = ocm_angle_bonus({&four, 1}, dets, score, 3, 0.2f)(0, 0);
  EXPECT_NEAR(from_oldest, 0.09996f, 1e-5f);

  const Track last_two = track_through({{0, 50}, {10, 0}});
  // A delta_t of 1 uses only (0, 50) to (10, 0), so a history cut down to those two entries must
  // give the identical value.
  EXPECT_EQ(ocm_angle_bonus({&four, 1}, dets, score, 1, 0.2f)(0, 0),
            ocm_angle_bonus({&last_two, 1}, dets, score, 1, 0.2f)(0, 0));
  // A delta_t beyond the history falls back to the oldest entry.
  EXPECT_EQ(ocm_angle_bonus({&four, 1}, dets, score, 10, 0.2f)(0, 0), from_oldest);
}

TEST(OcmAngleBonus, FewerScoresThanBoxesIsAnInternalFailure) {
  const std::vector<Track> tracks{track_through({{0, 0}, {10, 0}})};
  const std::vector<Tlwh> dets{centred(20, 0), centred(30, 0)};
  EXPECT_THROW(ocm_angle_bonus(tracks, dets, std::vector<float>{1.0f}, 3, 0.2f), InternalFailure);
}

// Eight tracks far apart, each with one observation at (100 i, 0) and a
// predicted box far away from it.
std::vector<Track> eight_tracks() {
  std::vector<Track> tracks;
  for (int i = 0; i < 8; ++i) {
    Track t = track_through({{100.0f * static_cast<float>(i), 0}});
    // With the predicted box this far off, a match can only come from the stored observation.
    t.tlwh = {5000, 5000, 10, 10};
    tracks.push_back(t);
  }
  return tracks;
}

TEST(LastObservationRematch, MatchesOnTheNewestObservation) {
  const std::vector<Track> tracks = eight_tracks();
  // Detection 2 overlaps track 7's observation (IoU 0.6), the rest nothing.
  std::vector<Tlwh> dets(6, Tlwh{-900, -900, 10, 10});
  // Track 7 was seen at x 695 to 705 and this box spans 697.5 to 707.5. They share 7.5 * 10 = 75
  // of a union of 125, which is 0.6.
  dets[2] = {695 + 2.5f, -5, 10, 10};
  // Pairs are (detection, track). One made earlier must stay in front, with new ones appended
  // after it.
  Pairs matched{{0, 3}};
  Idx dets_left{1, 2, 5};
  Idx tracks_left{4, 7};
  last_observation_rematch(tracks, dets, matched, dets_left, tracks_left, 0.3f);
  EXPECT_EQ(matched, (Pairs{{0, 3}, {2, 7}}));
  EXPECT_EQ(dets_left, (Idx{1, 5}));
  EXPECT_EQ(tracks_left, (Idx{4}));
}

TEST(LastObservationRematch, BestOverlapMustExceedTheThreshold) {
  const std::vector<Track> tracks = eight_tracks();
  // The box is the upper half of track 0's observation: 50 shared of a union of 100.
  const std::vector<Tlwh> dets{{-5, -5, 10, 5}};  // IoU exactly 0.5 with track 0
  // An overlap equal to the threshold is refused, and a refusal must leave all three lists
  // untouched.
  for (const float threshold : {0.5f, 0.6f}) {
    Pairs matched;
    Idx dets_left{0};
    Idx tracks_left{0, 1};
    last_observation_rematch(tracks, dets, matched, dets_left, tracks_left, threshold);
    EXPECT_TRUE(matched.empty());
    EXPECT_EQ(dets_left, (Idx{0}));
    EXPECT_EQ(tracks_left, (Idx{0, 1}));
  }
  Pairs matched;
  Idx dets_left{0};
  Idx tracks_left{0, 1};
  // Just below the overlap the pair is accepted, and both indices leave their lists.
  last_observation_rematch(tracks, dets, matched, dets_left, tracks_left, 0.49f);
  EXPECT_EQ(matched, (Pairs{{0, 0}}));
  EXPECT_TRUE(dets_left.empty());
  EXPECT_EQ(tracks_left, (Idx{1}));
}

TEST(LastObservationRematch, EmptySideChangesNothing) {
  const std::vector<Track> tracks = eight_tracks();
  const std::vector<Tlwh> dets{centred(0, 0)};
  Pairs matched;
  Idx none;
  Idx tracks_left{0};
  last_observation_rematch(tracks, dets, matched, none, tracks_left, 0.3f);
  EXPECT_EQ(tracks_left, (Idx{0}));
  Idx dets_left{0};
  last_observation_rematch(tracks, dets, matched, dets_left, none, 0.3f);
  EXPECT_EQ(dets_left, (Idx{0}));
  EXPECT_TRUE(matched.empty());
}

TEST(LastObservationRematch, EmptyHistoryIsAnInternalFailure) {
  // A default track has no observations, which the rematch treats as a broken invariant rather
  // than as a track without overlap.
  const std::vector<Track> tracks(1);
  const std::vector<Tlwh> dets{centred(0, 0)};
  Pairs matched;
  Idx dets_left{0};
  Idx tracks_left{0};
  // Caught by hand, since the message text is checked as well as the exception type.
  try {
    last_observation_rematch(tracks, dets, matched, dets_left, tracks_left, 0.3f);
    FAIL() << "expected InternalFailure";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "observations is non-empty by invariant");
  }
}

}  // namespace
}  // namespace kestrix::ocsort
