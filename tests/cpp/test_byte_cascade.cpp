#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "trackers/bytetrack/track.h"
#include "trackers/common/byte_cascade.h"
#include "utils/errors.h"

namespace kestrix {
namespace {

using Ids = std::vector<std::uint64_t>;

bytetrack::Detection det(float x, float score, std::int64_t index, std::int64_t class_id = 0) {
  bytetrack::Detection d;
  bytetrack::Track::detection({{x, 0.0f, 50.0f, 100.0f}, score, class_id}, index, d);
  return d;
}

// A cascade run over a hand-built pool; the stage-1 cost is given directly so
// that acceptance order is under the test's control.
struct CascadeRun {
  KalmanFilter kf;
  CascadeParams params{0.8f, 0.5f, 0.6f, 30};
  std::vector<bytetrack::Track> pool;
  std::size_t tracked_count = 0;
  std::vector<bytetrack::Detection> high, low;
  CostMatrix cost;
  std::uint64_t next_id = 100;
  std::vector<bytetrack::Track> tracked, lost;
  CascadeScratch<bytetrack::Track> scratch;

  // A track with id `id` at x, last updated in `last_frame`, in the tracked
  // part of the pool (tracked tracks must be added before lost ones).
  void add_track(std::uint64_t id, float x, std::uint64_t last_frame, TrackStatus status) {
    bytetrack::Track t = bytetrack::Track::start_track(det(x, 0.9f, 0), id, last_frame, kf);
    t.status = status;
    if (status == TrackStatus::Tracked) tracked_count += 1;
    pool.push_back(t);
  }
  void set_cost(std::initializer_list<std::initializer_list<float>> rows) {
    cost.resize(rows.size(), rows.size() ? rows.begin()->size() : 0);
    std::size_t r = 0;
    for (const auto& row : rows) {
      std::size_t c = 0;
      for (const float v : row) cost(r, c++) = v;
      ++r;
    }
  }
  void run(std::uint64_t frame) {
    run_cascade<bytetrack::Track>(pool, tracked_count, high, low, cost, params, frame, kf, next_id,
                        tracked, lost, scratch);
  }
};

Ids ids(const std::vector<bytetrack::Track>& tracks) {
  Ids out;
  for (const bytetrack::Track& t : tracks) out.push_back(t.track_id);
  return out;
}

TEST(ByteCascade, TrackedListOrderIsStageOneStageTwoNewThenRefound) {
  CascadeRun r;
  r.add_track(1, 0.0f, 9, TrackStatus::Tracked);    // row 0: continued in stage 1
  r.add_track(2, 200.0f, 9, TrackStatus::Tracked);  // row 1: rescued in stage 2
  r.add_track(3, 400.0f, 9, TrackStatus::Tracked);  // row 2: missed, becomes lost
  r.add_track(4, 600.0f, 5, TrackStatus::Lost);     // row 3: re-found
  r.add_track(5, 800.0f, 5, TrackStatus::Lost);     // row 4: waits
  r.high = {det(600.0f, 0.9f, 0), det(1000.0f, 0.9f, 1), det(0.0f, 0.9f, 2),
            det(1200.0f, 0.7f, 4)};
  r.low = {det(200.0f, 0.2f, 3)};
  // The re-found pair has the lowest cost: it is accepted first, yet listed
  // after every other tracked track.
  r.set_cost({{1, 1, 0.2f, 1},
              {1, 1, 1, 1},
              {1, 1, 1, 1},
              {0.1f, 1, 1, 1},
              {1, 1, 1, 1}});
  r.run(10);
  EXPECT_EQ(ids(r.tracked), (Ids{1, 2, 100, 101, 4}));
  EXPECT_EQ(ids(r.lost), (Ids{3, 5}));
  EXPECT_EQ(r.next_id, 102u);
  for (const bytetrack::Track& t : r.tracked) EXPECT_EQ(t.status, TrackStatus::Tracked);
  for (const bytetrack::Track& t : r.tracked) EXPECT_EQ(t.last_frame, 10u);
  for (const bytetrack::Track& t : r.lost) EXPECT_EQ(t.status, TrackStatus::Lost);
  // Rows carry the absorbed detection: the stage-2 rescue keeps its low score.
  EXPECT_EQ(r.tracked[1].det_index, 3);
  EXPECT_EQ(r.tracked[1].score, 0.2f);
  EXPECT_EQ(r.tracked[4].det_index, 0);
  // New tracks start from the high detections in list order.
  EXPECT_EQ(r.tracked[2].det_index, 1);
  EXPECT_EQ(r.tracked[3].det_index, 4);
  // The lost track keeps its last update frame.
  EXPECT_EQ(r.lost[0].last_frame, 9u);
}

TEST(ByteCascade, StageOneAcceptanceOrderIsAscendingCostThenRowThenColumn) {
  for (const auto& [c01, c10, expected] :
       {std::tuple{0.1f, 0.1f, Ids{1, 2}}, std::tuple{0.1f, 0.05f, Ids{2, 1}},
        std::tuple{0.2f, 0.1f, Ids{2, 1}}}) {
    CascadeRun r;
    r.add_track(1, 0.0f, 1, TrackStatus::Tracked);
    r.add_track(2, 200.0f, 1, TrackStatus::Tracked);
    r.high = {det(0.0f, 0.9f, 0), det(200.0f, 0.9f, 1)};
    r.set_cost({{0.3f, c01}, {c10, 0.3f}});
    r.run(2);
    EXPECT_EQ(ids(r.tracked), expected) << c01 << " " << c10;
    EXPECT_EQ(r.tracked[expected[0] == 1 ? 0 : 1].det_index, 1);  // track 1 took column 1
  }
}

TEST(ByteCascade, MatchThreshIsInclusiveAndNanCostsAreAccepted) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& [cost, matched] :
       {std::pair{0.8f, true}, std::pair{std::nextafter(0.8f, 1.0f), false},
        std::pair{nan, true}}) {
    CascadeRun r;
    r.add_track(1, 0.0f, 1, TrackStatus::Tracked);
    r.high = {det(500.0f, 0.5f, 0)};  // below det_thresh: never starts a track
    r.set_cost({{cost}});
    r.run(2);
    EXPECT_EQ(ids(r.tracked), matched ? Ids{1} : Ids{}) << cost;
    EXPECT_EQ(ids(r.lost), matched ? Ids{} : Ids{1}) << cost;
  }
}

TEST(ByteCascade, LowDetectionsNeitherRefindNorStart) {
  CascadeRun r;
  r.add_track(1, 0.0f, 1, TrackStatus::Tracked);
  r.add_track(2, 300.0f, 1, TrackStatus::Lost);
  r.low = {det(0.0f, 0.3f, 0), det(300.0f, 0.3f, 1), det(900.0f, 0.3f, 2)};
  r.run(2);
  EXPECT_EQ(ids(r.tracked), (Ids{1}));
  EXPECT_EQ(r.tracked[0].det_index, 0);
  EXPECT_EQ(ids(r.lost), (Ids{2}));
  EXPECT_EQ(r.lost[0].last_frame, 1u);
  EXPECT_EQ(r.next_id, 100u);
}

TEST(ByteCascade, StageTwoUsesSecondMatchThreshOnOverlap) {
  // Boxes 50 wide shifted by 10: IoU 40/60, cost 1/3.
  for (const auto& [thresh, rescued] : {std::pair{0.5f, true}, std::pair{0.3f, false}}) {
    CascadeRun r;
    r.params.second_match_thresh = thresh;
    r.add_track(1, 0.0f, 1, TrackStatus::Tracked);
    r.low = {det(10.0f, 0.3f, 0)};
    r.run(2);
    EXPECT_EQ(ids(r.tracked), rescued ? Ids{1} : Ids{}) << thresh;
  }
}

TEST(ByteCascade, DetThreshGatesNewTracksOnly) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  CascadeRun r;
  r.high = {det(0.0f, 0.55f, 0), det(100.0f, 0.6f, 1), det(200.0f, nan, 2),
            det(300.0f, 0.59999996f, 3), det(400.0f, 0.9f, 4)};
  r.run(1);
  EXPECT_EQ(ids(r.tracked), (Ids{100, 101, 102}));
  EXPECT_EQ(r.tracked[0].det_index, 1);
  EXPECT_EQ(r.tracked[1].det_index, 2);
  EXPECT_EQ(r.tracked[2].det_index, 4);

  // The same gap score continues a track and re-finds a lost one.
  CascadeRun s;
  s.add_track(1, 0.0f, 1, TrackStatus::Tracked);
  s.add_track(2, 300.0f, 1, TrackStatus::Lost);
  s.high = {det(0.0f, 0.55f, 0), det(300.0f, 0.55f, 1)};
  s.set_cost({{0, 1}, {1, 0}});
  s.run(3);
  EXPECT_EQ(ids(s.tracked), (Ids{1, 2}));
  EXPECT_TRUE(s.lost.empty());
}

TEST(ByteCascade, LostTrackWaitsWhileFramesSinceUpdateAtMostTrackBuffer) {
  struct Case {
    std::uint64_t track_buffer, last_frame, frame;
    bool kept;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c : {Case{30, 1, 31, true}, Case{30, 1, 32, false}, Case{0, 5, 6, false},
                        Case{1, 5, 6, true}, Case{max, 1, 2, true},
                        // A last_frame after the frame wraps around to a huge gap.
                        Case{30, 7, 6, false}, Case{max, 7, 6, true}}) {
    CascadeRun r;
    r.params.track_buffer = c.track_buffer;
    r.add_track(1, 0.0f, c.last_frame, TrackStatus::Lost);
    r.high = {det(0.0f, 0.9f, 0)};
    r.set_cost({{1.0f}});  // not re-found
    r.run(c.frame);
    EXPECT_EQ(ids(r.lost), c.kept ? Ids{1} : Ids{}) << c.track_buffer << " " << c.frame;
    EXPECT_EQ(ids(r.tracked), (Ids{100}));
  }
}

TEST(ByteCascade, TrackLostThisFrameAlwaysEntersTheLostListFirst) {
  CascadeRun r;
  r.params.track_buffer = 0;
  r.add_track(1, 0.0f, 9, TrackStatus::Tracked);
  r.add_track(2, 300.0f, 9, TrackStatus::Tracked);
  r.add_track(3, 600.0f, 8, TrackStatus::Lost);  // gap 2 > 0: dropped
  r.add_track(4, 900.0f, 10, TrackStatus::Lost);  // gap 0: waits
  r.run(10);
  EXPECT_TRUE(r.tracked.empty());
  EXPECT_EQ(ids(r.lost), (Ids{1, 2, 4}));
}

TEST(ByteCascade, EmptyPoolStartsEveryConfidentHighDetectionInOrder) {
  CascadeRun r;
  r.high = {det(0.0f, 0.9f, 0), det(100.0f, 0.7f, 2)};
  r.low = {det(200.0f, 0.1f, 1)};
  r.run(1);
  EXPECT_EQ(ids(r.tracked), (Ids{100, 101}));
  EXPECT_EQ(r.tracked[1].det_index, 2);
  EXPECT_EQ(r.tracked[1].last_frame, 1u);
  EXPECT_EQ(r.next_id, 102u);
}

TEST(ByteCascade, RefusesInputsThatBreakItsInvariants) {
  CascadeRun misfit;  // cost matrix that does not fit the pool and the detections
  misfit.add_track(1, 0.0f, 1, TrackStatus::Tracked);
  misfit.high = {det(0.0f, 0.9f, 0)};
  misfit.set_cost({{0, 0}});
  EXPECT_THROW(misfit.run(2), InternalFailure);

  CascadeRun order;  // a lost track in the tracked part of the pool
  order.add_track(1, 0.0f, 1, TrackStatus::Tracked);
  order.pool[0].status = TrackStatus::Lost;
  EXPECT_THROW(order.run(2), InternalFailure);
}

TEST(PredictTracks, LostTracksLoseHeightVelocityAndTheHookSeesEveryTrackTrackedFirst) {
  const KalmanFilter kf;
  std::vector<bytetrack::Track> tracked{bytetrack::Track::start_track(det(0.0f, 0.9f, 0), 1, 1, kf)};
  std::vector<bytetrack::Track> lost{bytetrack::Track::start_track(det(300.0f, 0.9f, 1), 2, 1, kf)};
  lost[0].status = TrackStatus::Lost;
  for (bytetrack::Track* t : {&tracked[0], &lost[0]}) {
    t->mean[4] = 2.0f;  // vcx
    t->mean[7] = 4.0f;  // vh
  }
  Ids seen;
  predict_tracks(tracked, lost, kf, [&](bytetrack::Track& t) { seen.push_back(t.track_id); });
  EXPECT_EQ(seen, (Ids{1, 2}));
  EXPECT_EQ(tracked[0].mean[3], 104.0f);
  EXPECT_EQ(tracked[0].mean[7], 4.0f);
  EXPECT_EQ(lost[0].mean[3], 100.0f);
  EXPECT_EQ(lost[0].mean[7], 0.0f);
  EXPECT_EQ(lost[0].mean[0], 327.0f);  // centre 325 moved by vcx
  EXPECT_EQ(tracked[0].tlwh, to_tlwh(tracked[0].mean));
  EXPECT_EQ(lost[0].tlwh, to_tlwh(lost[0].mean));
}

}  // namespace
}  // namespace kestrix
