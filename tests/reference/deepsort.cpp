// DeepSORT's literal cascade cost: the gated appearance cost of every
// confirmed track against every detection, computed once per frame, and each
// level's matrix copied out of it. The tracker's own path computes only the
// cells of a level's tracks against the detections still open.
#include "trackers/deepsort/tracker.h"

namespace kestrix::deepsort {

void Tracker::full_cost(const Frame& frame) {
  // Row r is the r-th confirmed track, column j detection j.
  metric_.distance(frame.embeddings, confirmed_ids_, cost_);
  // A detection implausibly far from where the track should be loses its
  // appearance evidence; a NaN distance is not greater and leaves it.
  for (std::size_t r = 0; r < confirmed_.size(); ++r) {
    const Track& t = tracks_[confirmed_[r]];
    const Projection proj = kalman_filter_.project(t.mean, t.covariance);
    const Mat<4, 4> s_inv = inverse4_or_identity(proj.covariance);
    for (std::size_t j = 0; j < frame.detections.size(); ++j) {
      if (squared_mahalanobis(to_xyah(frame.detections[j].tlwh) - proj.mean, s_inv) >
          kGatingThreshold)
        cost_(r, j) = kNoSamples;
    }
  }
}

void Tracker::level_cost_literal() {
  level_cost_.resize(level_rows_.size(), unmatched_dets_.size());
  for (std::size_t r = 0; r < level_rows_.size(); ++r)
    for (std::size_t c = 0; c < unmatched_dets_.size(); ++c)
      level_cost_(r, c) = cost_(level_rows_[r], unmatched_dets_[c]);
}

}  // namespace kestrix::deepsort
