/*
 * Runs the DeepSORT tracker on small synthetic frames and checks track counters, gallery sizes and
 * the handling of bad input. Every box carries the same embedding, so appearance cannot tell two
 * tracks apart and position has to. Tracks feed their features to the gallery, which is pruned
 * only by a frame that ends with a track.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "trackers/deepsort/tracker.h"
#include "utils/errors.h"

namespace kestrix::deepsort {
namespace {

// A frame of boxes, each with the embedding {1, 0}.
Frame frame(std::initializer_list<Tlwh> boxes) {
  Frame f;
  for (const Tlwh& b : boxes) {
    f.detections.push_back({b, 0.9f, 0});
    f.embeddings.push_value(1.0f);
    f.embeddings.push_value(0.0f);
    f.embeddings.end_embedding();
  }
  return f;
}

// Starts from an empty row list on each call, so the result holds the rows of this frame alone,
// while the tracker keeps its state between calls.
std::vector<TrackRow> step(Tracker& tracker, const Frame& f) {
  std::vector<TrackRow> rows;
  tracker.update(f, rows);
  return rows;
}

constexpr Tlwh kBox{10, 10, 20, 40};
constexpr Tlwh kFar{300, 10, 20, 40};

TEST(SquaredMahalanobis, RowVectorTimesInverseTimesOffset) {
  const Vec<4> y{1, 2, 3, 4};
  EXPECT_EQ(squared_mahalanobis(y, Mat<4, 4>::identity()), 30.0f);
  // Per component: 1*1*4 = 4, 2*2*0.25 = 1, 3*3*1 = 9 and 4*4*0 = 0. The unequal weights catch a
  // swapped index that the identity would hide.
  EXPECT_EQ(squared_mahalanobis(y, Mat<4, 4>::diagonal({4, 0.25f, 1, 0})), 4.0f + 1.0f + 9.0f);
  Mat<4, 4> upper = Mat<4, 4>::identity();
  upper(0, 1) = 1.0f;  // adds y0 * y1 once, whichever side it sits on
  EXPECT_EQ(squared_mahalanobis(y, upper), 32.0f);
  EXPECT_TRUE(std::isnan(squared_mahalanobis({NAN, 0, 0, 0}, Mat<4, 4>::identity())));
}

TEST(DeepSortTrack, LifeCycleCounters) {
  Tracker tracker({});
  step(tracker, frame({kBox}));
  ASSERT_EQ(tracker.tracks().size(), 1u);
  // This reference is read only until the next update, which may move or erase elements of the
  // vector; later checks index tracks() again.
  const Track& t = tracker.tracks()[0];
  EXPECT_EQ(t.track_id, 1u);
  EXPECT_EQ(t.hits, 1u);
  EXPECT_EQ(t.age, 1u);
  EXPECT_EQ(t.time_since_update, 0u);
  EXPECT_TRUE(t.is_tentative());
  EXPECT_TRUE(t.pending_features.empty());  // handed to the gallery
  EXPECT_EQ(tracker.metric().sample_count(1), 1u);

  step(tracker, frame({kBox}));
  step(tracker, frame({kBox}));
  EXPECT_TRUE(tracker.tracks()[0].is_confirmed());
  EXPECT_EQ(tracker.tracks()[0].hits, 3u);
  step(tracker, frame({}));
  // Age counts the miss as well, giving 4 after four frames, while the gallery still holds the
  // three samples from the hits.
  EXPECT_EQ(tracker.tracks()[0].age, 4u);
  EXPECT_EQ(tracker.tracks()[0].time_since_update, 1u);
  EXPECT_EQ(tracker.metric().sample_count(1), 3u);
}

TEST(DeepSortGallery, DeletedTracksArePrunedOnlyWhenTracksRemain) {
  Tracker tracker({.max_age = 0});
  for (int i = 0; i < 3; ++i) step(tracker, frame({kBox}));
  ASSERT_EQ(tracker.metric().sample_count(1), 3u);

  // Track 1 dies and none remains: its gallery stays for now.
  step(tracker, frame({}));
  EXPECT_TRUE(tracker.tracks().empty());
  EXPECT_EQ(tracker.metric().sample_count(1), 3u);

  // The next frame that ends with a track drops it.
  step(tracker, frame({kFar}));
  EXPECT_EQ(tracker.metric().sample_count(1), 0u);
  EXPECT_EQ(tracker.metric().sample_count(2), 1u);

  // A track that dies while another lives is dropped in the same frame.
  step(tracker, frame({kBox}));  // track 2 dies tentative, track 3 starts
  // kBox does not overlap kFar, so track 2 misses. Track 3 is alive at the end of the frame, which
  // is what lets the pruning run at once.
  EXPECT_EQ(tracker.metric().sample_count(2), 0u);
  EXPECT_EQ(tracker.metric().sample_count(3), 1u);
}

TEST(DeepSortGallery, BudgetKeepsNewestSamples) {
  Tracker tracker({.nn_budget = 2});
  for (int i = 0; i < 5; ++i) step(tracker, frame({kBox}));
  EXPECT_EQ(tracker.metric().sample_count(1), 2u);
}

TEST(DeepSortTracker, CountMismatchThrowsBeforeAnyChange) {
  Tracker tracker({});
  step(tracker, frame({kBox}));
  Frame bad = frame({kBox, kFar});
  bad.embeddings.clear();
  std::vector<TrackRow> rows;
  // The inner catch checks the message, then rethrows so that EXPECT_THROW can still check the
  // type.
  EXPECT_THROW(
      {
        try {
          tracker.update(bad, rows);
        } catch (const InvalidInput& e) {
          EXPECT_STREQ(e.what(), "Number of detections and embeddings must match");
          throw;
        }
      },
      InvalidInput);
  ASSERT_EQ(tracker.tracks().size(), 1u);
  // An age still at 1 shows that the counts are compared before the tracks are aged.
  EXPECT_EQ(tracker.tracks()[0].age, 1u);
  EXPECT_TRUE(rows.empty());
}

TEST(DeepSortTracker, LargestMaxAgeKeepsUnseenConfirmedTracks) {
  // The largest 64-bit value would wrap to a small one if anything were added to it, and track 1
  // would then be dropped during the 50 misses.
  Tracker tracker({.max_age = std::numeric_limits<std::uint64_t>::max()});
  for (int i = 0; i < 3; ++i) step(tracker, frame({kBox}));
  for (int i = 0; i < 50; ++i) step(tracker, frame({kFar}));  // track 1 unseen
  const std::vector<TrackRow> rows = step(tracker, frame({kBox}));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].track_id, 1u);
  EXPECT_EQ(rows[0].det_index, 0);
}

}  // namespace
}  // namespace kestrix::deepsort
