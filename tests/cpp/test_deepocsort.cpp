/*
 * Drives the Deep OC-SORT tracker frame by frame and checks that its appearance gallery follows
 * the track list. Samples of a dead track can outlast it, because an update that leaves no track
 * does not prune. A frame whose detection and embedding counts differ must be rejected before any
 * state changes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "trackers/deepocsort/tracker.h"
#include "utils/errors.h"

namespace kestrix {
namespace {

Frame frame_with(std::initializer_list<std::pair<Tlwh, std::vector<float>>> dets) {
  Frame f;
  for (const auto& [box, embedding] : dets) {
    f.detections.push_back({box, 0.9f, 0});
    for (const float v : embedding) f.embeddings.push_value(v);
    f.embeddings.end_embedding();
  }
  return f;
}

TEST(DeepOcSortGallery, FollowsTheLiveTracks) {
  deepocsort::Params params;
  // With max_age 0 a single missed frame kills a track, so one empty frame is enough below.
  params.motion.max_age = 0;
  params.motion.min_hits = 1;
  params.nn_budget = 2;
  deepocsort::Tracker tracker(params);
  std::vector<TrackRow> rows;
  const Tlwh box{0, 0, 50, 100};
  for (int i = 0; i < 3; ++i) tracker.update(frame_with({{box, {1.0f, 0.0f}}}), rows);
  EXPECT_EQ(tracker.gallery().sample_count(1), 2u);  // the newest two
  EXPECT_TRUE(tracker.core().tracks()[0].features.empty());

  // Track 1 dies and none remains: the gallery is left as it was.
  tracker.update(Frame{}, rows);
  EXPECT_TRUE(tracker.core().tracks().empty());
  EXPECT_EQ(tracker.gallery().sample_count(1), 2u);

  // The next gallery update forgets it.
  tracker.update(frame_with({{{500, 0, 50, 100}, {0.0f, 1.0f}}}), rows);
  EXPECT_EQ(tracker.gallery().sample_count(1), 0u);
  EXPECT_EQ(tracker.gallery().sample_count(2), 1u);
}

TEST(DeepOcSortGallery, RefusedFrameChangesNothing) {
  deepocsort::Tracker tracker(deepocsort::Params{});
  std::vector<TrackRow> rows;
  // Two detections share one embedding here, so the counts differ. The valid frame afterwards must
  // still get id 1, which shows that the refused call used up no id.
  Frame bad = frame_with({{{0, 0, 50, 100}, {1.0f}}});
  bad.detections.push_back({{200, 0, 50, 100}, 0.9f, 0});
  EXPECT_THROW(tracker.update(bad, rows), InvalidInput);
  EXPECT_TRUE(tracker.core().tracks().empty());
  tracker.update(frame_with({{{0, 0, 50, 100}, {1.0f}}}), rows);
  EXPECT_EQ(tracker.core().tracks()[0].track_id, 1u);
}

}  // namespace
}  // namespace kestrix
