#include "trackers/ocsort/first_pass.h"

#include "utils/reference.h"

namespace kestrix::ocsort {

void FirstPass::begin(std::span<const Track> tracks, std::span<const RawDetection> dets,
                      std::uint64_t delta_t, float inertia, float max_cost) {
  tracks_ = tracks;
  delta_t_ = delta_t;
  inertia_ = inertia;
  max_cost_ = max_cost;
  track_boxes_.clear();
  for (const Track& t : tracks) track_boxes_.push_back(t.tlwh);
  det_boxes_.clear();
  det_scores_.clear();
  for (const RawDetection& d : dets) {
    det_boxes_.push_back(d.tlwh);
    det_scores_.push_back(d.score);
  }
}

void FirstPass::dense_motion_cost() {
  iou_batch(track_boxes_, det_boxes_, iou_);
  ocm_angle_bonus(tracks_, det_boxes_, det_scores_, delta_t_, inertia_, bonus_);
  cost_.resize(tracks_.size(), det_boxes_.size());
  for (std::size_t i = 0; i < tracks_.size(); ++i)
    for (std::size_t j = 0; j < det_boxes_.size(); ++j)
      cost_(i, j) = motion_cost(iou_(i, j), bonus_(i, j));
}

void FirstPass::motion_only(MatchResult& out) {
  // Tame boxes: a pair without positive overlap has IoU exactly 0 and costs
  // at least 1 - the bonus bound of its detection's score; where that lies
  // beyond max_cost the pair cannot be accepted.
  const auto reachable_apart = [&](std::size_t j) {
    return !(1.0f - angle_bonus_bound(det_scores_[j], inertia_) > max_cost_);
  };
  if (!reference::literal_paths() && overlaps_suffice(reachable_apart)) {
    // Every pair left out costs more than max_cost, so greedy on the pairs
    // offered takes what greedy on the full matrix takes.
    cells_.clear();
    for_each_offered_pair([&](std::size_t i, std::size_t j, float m) {
      if (!(m > max_cost_))  // NaN included: a bad row or column may give it
        cells_.push_back({m, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
    });
    greedy_match_cells(tracks_.size(), det_boxes_.size(), cells_, max_cost_, out);
    count_overlap_only_pass();
    return;
  }
  dense_motion_cost();
  greedy_match(cost_, max_cost_, out);
}

}  // namespace kestrix::ocsort
