/*
 * Takes a track through its life: creation from a box, prediction, matching to a detection, the
 * replay after a gap and camera motion. A track pairs a Kalman state with a short history of
 * observed boxes, and the history is what the replay starts from when a detection arrives after
 * missed frames. In each frame predict runs before match, and the counters rely on that order.
 * Expected states are mostly built by running the same filter steps by hand and comparing the
 * floats exactly.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "trackers/ocsort/track.h"
#include "utils/errors.h"
#include "utils/kalman.h"

namespace kestrix::ocsort {
namespace {

constexpr float kWp = 0.05f;
constexpr float kWv = 0.00625f;

// A track of class 7 and id 42 with score 0.9 and no embedding; `frame` is the frame of its first
// observation, from which later gaps are counted.
Track make(const Tlwh& box, std::uint64_t frame = 1) {
  return Track::create(box, 7, 42, frame, std::nullopt, 0.9f, kWp, kWv);
}

std::vector<std::uint64_t> frames(const ObservationHistory& h) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < h.size(); ++i) out.push_back(h[i].frame);
  return out;
}

// Reads the diagonal alone, so a stray value off the diagonal passes unnoticed unless a test looks
// at it separately.
std::vector<float> diagonal(const Covariance& c) {
  std::vector<float> d;
  for (std::size_t i = 0; i < 8; ++i) d.push_back(c(i, i));
  return d;
}

TEST(ObsTrackCreate, StartsFromTheBox) {
  const std::vector<float> embedding{1.0f, 2.0f};
  const Track t =
      Track::create({10, 20, 30, 60}, -3, 9, 5, std::span<const float>(embedding), 0.5f, kWp,
                       kWv);
  ASSERT_EQ(t.observations.size(), 1u);
  EXPECT_EQ(t.observations[0].z, (Xyah{25, 50, 0.5f, 60}));
  EXPECT_EQ(t.observations[0].frame, 5u);
  EXPECT_EQ(t.kalman.mean, (Mean{25, 50, 0.5f, 60, 0, 0, 0, 0}));
  // For height 60 the position variances are (2 * 0.05 * 60)^2 = 36 and the velocity variances (10
  // * 0.00625 * 60)^2 = 14.0625; the aspect ratio's two do not depend on the height.
  EXPECT_EQ(diagonal(t.kalman.covariance),
            (std::vector<float>{36, 36, 1e-2f * 1e-2f, 36, 14.0625f, 14.0625f, 1e-5f * 1e-5f,
                                14.0625f}));
  EXPECT_EQ(t.kalman.covariance(0, 1), 0.0f);
  ASSERT_EQ(t.features.size(), 1u);
  EXPECT_EQ(std::vector<float>(t.features[0].begin(), t.features[0].end()), embedding);
  EXPECT_EQ(t.tlwh, (Tlwh{10, 20, 30, 60}));
  EXPECT_EQ(t.class_id, -3);
  EXPECT_EQ(t.track_id, 9u);
  EXPECT_EQ(t.score, 0.5f);
  EXPECT_FALSE(t.det_index.has_value());
  EXPECT_EQ(t.hits, 1u);
  EXPECT_EQ(t.hit_streak, 1u);
  EXPECT_EQ(t.time_since_update, 0u);
  EXPECT_EQ(t.age, 1u);
  EXPECT_EQ(t.state, Track::Tentative);
}

TEST(ObsTrackCreate, ZeroHeightBox) {
  // Height 0 makes the height-scaled variances vanish, leaving just the two fixed ones, and the
  // aspect ratio divides by 1e-6 rather than by zero.
  const Track t = make({0, 0, 4, 0});
  EXPECT_EQ(t.observations[0].z[2], 4.0f / 1e-6f);
  EXPECT_EQ(diagonal(t.kalman.covariance),
            (std::vector<float>{0, 0, 1e-2f * 1e-2f, 0, 0, 0, 1e-5f * 1e-5f, 0}));
  // Without an embedding the list stays empty; it does not gain an empty entry.
  EXPECT_TRUE(t.features.empty());
}

TEST(ObservationHistory, KeepsTheNewestDeltaTPlusOne) {
  ObservationHistory h;
  // A delta_t of 3 keeps four entries, so after seven appends frames 1 to 3 are gone.
  for (std::uint64_t f = 1; f <= 7; ++f) h.append({{}, f}, 3);
  EXPECT_EQ(frames(h), (std::vector<std::uint64_t>{4, 5, 6, 7}));
  EXPECT_EQ(h.back().frame, 7u);

  ObservationHistory only_newest;
  for (std::uint64_t f = 1; f <= 3; ++f) {
    only_newest.append({{}, f}, 0);
    EXPECT_EQ(frames(only_newest), (std::vector<std::uint64_t>{f}));
  }

  // The largest delta_t never drops anything (delta_t + 1 must not wrap).
  ObservationHistory unbounded;
  for (std::uint64_t f = 1; f <= 5; ++f)
    unbounded.append({{}, f}, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(frames(unbounded), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(ObsTrackPredict, AgesAndBreaksTheStreakAfterAMiss) {
  const KalmanFilter kf;
  Track t = make({0, 0, 10, 20});
  t.kalman.mean[4] = 2.0f;  // moving right
  // The streak depends on time_since_update as it was before this call: 0 here, so the streak
  // survives. The next predict finds 1 and resets it. Counting up before that test would break the
  // streak one frame early.
  t.predict(kf);
  EXPECT_EQ(t.hit_streak, 1u);  // matched in the previous frame
  EXPECT_EQ(t.time_since_update, 1u);
  EXPECT_EQ(t.age, 2u);
  EXPECT_EQ(t.tlwh, to_tlwh(t.kalman.mean));
  // The centre moves from 5 to 7 and the width stays 10, so the left edge is at 2.
  EXPECT_EQ(t.tlwh[0], 2.0f);
  t.predict(kf);
  EXPECT_EQ(t.hit_streak, 0u);
  EXPECT_EQ(t.time_since_update, 2u);
  EXPECT_EQ(t.age, 3u);
}

TEST(ObsTrackReUpdate, NothingWithinOneFrame) {
  const KalmanFilter kf;
  Track t = make({0, 0, 10, 20}, 5);
  t.kalman.mean[4] = 3.0f;
  const Track before = t;
  // The last observation is at frame 5, so these are gaps of -1, 0 and 1, none with a missed frame
  // between. Frame numbers are unsigned: without a guard, 4 - 5 would wrap to a huge number of
  // steps.
  for (const std::uint64_t frame : {4u, 5u, 6u}) {
    t.our_re_update(to_xyah({50, 0, 10, 20}), frame, kf);
    EXPECT_EQ(t.kalman.mean, before.kalman.mean);
    EXPECT_EQ(t.kalman.covariance.a, before.kalman.covariance.a);
    EXPECT_EQ(t.tlwh, before.tlwh);
  }
}

TEST(ObsTrackReUpdate, WalksTheVirtualPathFromTheLastObservation) {
  const KalmanFilter kf;
  // Last observation (0, 0, 10, 20) at frame 5; found at (30, 6, 16, 26) in
  // frame 8: three steps at t = 1/3, 2/3, 1.
  Track t = make({0, 0, 10, 20}, 5);
  const Xyah z = to_xyah({30, 6, 16, 26});

  // The replay restarts from a fresh state at the last observation instead of continuing from the
  // current one.
  Gaussian expected = kf.initiate(to_xyah({0, 0, 10, 20}));
  for (const float i : {1.0f, 2.0f, 3.0f}) {
    const float s = i / 3.0f;
    // Left, top, width and height are interpolated, and centre and aspect ratio follow from them.
    // At s = 1/3 the box is (10, 2, 12, 22), with centre (16, 13). Interpolating the aspect ratio
    // directly would give other values between the ends.
    const float w = 10.0f + (16.0f - 10.0f) * s, h = 20.0f + (26.0f - 20.0f) * s;
    const float x = 0.0f + (30.0f - 0.0f) * s, y = 0.0f + (6.0f - 0.0f) * s;
    const Gaussian p = kf.predict(expected.mean, expected.covariance);
    expected = kf.update(p.mean, p.covariance, {x + w * 0.5f, y + h * 0.5f, w / h, h});
  }

  // What the track carried while unmatched has no influence.
  Track drifted = t;
  drifted.kalman.mean = {500, -80, 3, 7, 40, 40, 1, 1};
  drifted.kalman.covariance = Covariance::identity();
  for (Track* track : {&t, &drifted}) {
    track->our_re_update(z, 8, kf);
    EXPECT_EQ(track->kalman.mean, expected.mean);
    EXPECT_EQ(track->kalman.covariance.a, expected.covariance.a);
    EXPECT_EQ(track->tlwh, to_tlwh(expected.mean));
    // The virtual boxes never enter the history, and the replay does not record the detection
    // either; that is left to match.
    EXPECT_EQ(frames(track->observations), (std::vector<std::uint64_t>{5}));
  }
  EXPECT_GT(t.kalman.mean[4], 0.0f);  // the path's velocity, rightwards
}

TEST(ObsTrackReUpdate, EmptyHistoryIsAnInternalFailure) {
  const KalmanFilter kf;
  // A default-constructed track has no observations, so the replay has no box to start from and
  // must throw.
  Track t;
  try {
    t.our_re_update({0, 0, 1, 1}, 3, kf);
    FAIL() << "expected InternalFailure";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "observations is non-empty by invariant");
  }
}

TEST(ObsTrackMatch, TakesTheDetectionAndBoundsTheHistory) {
  const KalmanFilter kf;
  Track t = make({0, 0, 10, 20}, 1);
  for (std::uint64_t frame = 2; frame <= 5; ++frame) {
    t.predict(kf);
    const RawDetection det{{static_cast<float>(frame) + 0.3f, 0.1f, 10, 20}, 0.25f, 4};
    // The arguments after the detection are its index, the frame and a delta_t of 2, which keeps
    // three observations: frames 3, 4 and 5.
    t.match(det, 2, frame, 2, kf);
    EXPECT_EQ(t.tlwh, det.tlwh);  // the detection's own box, not the state
  }
  EXPECT_EQ(frames(t.observations), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(t.observations.back().z, to_xyah({5.3f, 0.1f, 10, 20}));
  EXPECT_EQ(t.score, 0.25f);
  EXPECT_EQ(t.class_id, 4);
  EXPECT_EQ(t.det_index, std::optional<std::int64_t>(2));
  // Creation counts as the first hit and the four matches add the rest; the streak is also 5
  // because no frame was missed.
  EXPECT_EQ(t.hits, 5u);
  EXPECT_EQ(t.hit_streak, 5u);
  EXPECT_EQ(t.time_since_update, 0u);
}

TEST(ObsTrackMatch, AfterAGapReUpdatesThenUpdates) {
  const KalmanFilter kf;
  Track t = make({0, 0, 10, 20}, 1);
  for (int i = 0; i < 3; ++i) t.predict(kf);  // frames 2, 3, 4 unmatched
  const RawDetection det{{9, 3, 12, 22}, 0.5f, 1};
  const Xyah z = to_xyah(det.tlwh);

  Track expected = t;
  // From frame 1 to frame 4 the replay takes three virtual steps, the last of them at the
  // detection's own box.
  expected.our_re_update(z, 4, kf);
  // match then updates with the detection once more, with no predict in between, so expecting the
  // replayed state alone would fail.
  const Gaussian g = kf.update(expected.kalman.mean, expected.kalman.covariance, z);

  t.match(det, 0, 4, 3, kf);
  EXPECT_EQ(t.kalman.mean, g.mean);
  EXPECT_EQ(t.kalman.covariance.a, g.covariance.a);
  EXPECT_EQ(t.hit_streak, 1u);  // broken by the miss, then this hit
  // A delta_t of 3 leaves room for four entries, so frame 1 stays, and the missed frames 2 and 3
  // leave none.
  EXPECT_EQ(frames(t.observations), (std::vector<std::uint64_t>{1, 4}));
}

TEST(ObsTrackCameraMotion, MovesStateAndEveryObservation) {
  const KalmanFilter kf;
  Track t = make({0, 0, 10, 20}, 1);
  t.predict(kf);
  t.match({{4, 2, 10, 20}, 1.0f, 0}, 0, 2, 3, kf);
  const Track before = t;

  // The six numbers are a 2x3 affine matrix row by row: x' = x + 5 and y' = y - 3.
  t.apply_camera_motion({1, 0, 5, 0, 1, -3});
  KalmanTrack k = before.kalman;
  // This call also transforms k, so the comparison of means below depends on it having run first.
  EXPECT_EQ(t.tlwh, k.apply_camera_motion({1, 0, 5, 0, 1, -3}));
  EXPECT_EQ(t.kalman.mean, k.mean);
  for (std::size_t i = 0; i < 2; ++i) {
    const Xyah& was = before.observations[i].z;
    EXPECT_EQ(t.observations[i].z, (Xyah{was[0] + 5, was[1] - 3, was[2], was[3]}));
    EXPECT_EQ(t.observations[i].frame, before.observations[i].frame);
  }

  // A zoom doubles centres and heights; the aspect ratio stays, so widths
  // double too.
  Track zoomed = before;
  // The second observation is (9, 12, 0.5, 20), which becomes (18, 24, 0.5, 40).
  zoomed.apply_camera_motion({2, 0, 0, 0, 2, 0});
  const Xyah& was = before.observations[1].z;
  EXPECT_EQ(zoomed.observations[1].z, (Xyah{was[0] * 2, was[1] * 2, was[2], was[3] * 2}));

  // A quarter turn maps (cx, cy) to (-cy, cx) and keeps the height (s = 1).
  Track turned = before;
  // Here (9, 12) goes to (-12, 9); the stored aspect ratio is carried over, not inverted.
  turned.apply_camera_motion({0, -1, 0, 1, 0, 0});
  EXPECT_EQ(turned.observations[1].z, (Xyah{-was[1], was[0], was[2], was[3]}));
}

}  // namespace
}  // namespace kestrix::ocsort
