// A uniform grid over a set of boxes that finds, for a query box, every box
// of the set whose intersection with it can have positive area.
//
// Association only needs the pairs that overlap when every other pair is
// unmatchable; this index lets it visit those pairs instead of all of them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/geometry.h"

namespace kestrix {

// Largest coordinate magnitude for which w * h + w * h stays finite.
inline constexpr float kTameLimit = 1e18f;

// True when every coordinate is small enough that no sum, product or
// quotient of the overlap arithmetic can overflow or give NaN.
inline bool tame_box(const Tlwh& b) {
  // NaN compares false.
  return std::fabs(b[0]) <= kTameLimit && std::fabs(b[1]) <= kTameLimit &&
         std::fabs(b[2]) <= kTameLimit && std::fabs(b[3]) <= kTameLimit;
}
bool tame_boxes(std::span<const Tlwh> boxes);

class OverlapIndex {
 public:
  // Indexes `boxes`. Boxes with no positive extent in x or y are left out:
  // their intersection with anything is empty.
  void build(std::span<const Tlwh> boxes);

  // Calls visit(j) once for every indexed box j whose x and y extents may
  // overlap those of `query` with positive length (a superset of the boxes
  // with a positive intersection area), in no particular order.
  template <class Visit>
  void for_each_candidate(const Tlwh& query, Visit&& visit);

 private:
  struct CellRange {
    std::uint32_t x0, x1, y0, y1;
    bool empty;
  };
  CellRange cells_of(const Tlwh& box) const;
  std::size_t cell_at(std::size_t cx, std::size_t cy) const {
    return cy * static_cast<std::size_t>(nx_) + cx;
  }

  // A coordinate v lies in column (v - min_x_) * inv_cell_, clamped to the
  // grid and truncated; likewise for rows.
  float min_x_ = 0, min_y_ = 0, inv_cell_ = 1;
  int nx_ = 0, ny_ = 0;
  std::vector<CellRange> ranges_;          // per box while building
  std::vector<std::uint32_t> cell_start_;  // CSR offsets, nx * ny + 1
  std::vector<std::uint32_t> entries_;     // box indices, grouped by cell
  std::vector<std::uint32_t> cursor_;      // fill position per cell while building
  std::vector<std::uint32_t> seen_;        // per box: last query that visited it
  std::uint32_t query_ = 0;
};

template <class Visit>
void OverlapIndex::for_each_candidate(const Tlwh& query, Visit&& visit) {
  const CellRange r = cells_of(query);
  if (r.empty) return;
  if (++query_ == 0) {  // stamp wrapped: forget every earlier visit
    std::fill(seen_.begin(), seen_.end(), 0);
    query_ = 1;
  }
  for (std::size_t cy = r.y0; cy <= r.y1; ++cy) {
    for (std::size_t cx = r.x0; cx <= r.x1; ++cx) {
      const std::size_t c = cell_at(cx, cy);
      for (std::uint32_t k = cell_start_[c]; k < cell_start_[c + 1]; ++k) {
        const std::uint32_t j = entries_[k];
        if (seen_[j] == query_) continue;
        seen_[j] = query_;
        visit(static_cast<std::size_t>(j));
      }
    }
  }
}

// The (row, column) pairs an association must cost when every pair of tame
// boxes without overlap is known to be unmatchable: the pairs whose boxes
// may overlap, and every pair of a row or a column that is not tame or that
// the caller marks to be costed in full. One bad box thus costs its own row
// or column, not the whole frame.
class OverlapPairs {
 public:
  // Takes the column boxes; column j is costed against every row when its
  // box is not tame or full(j) is true.
  template <class Full>
  void build(std::span<const Tlwh> cols, Full&& full);
  void build(std::span<const Tlwh> cols) {
    build(cols, [](std::size_t) { return false; });
  }

  // Calls visit(j) once for every column j that a row with box `row` must
  // be costed against (every column when `row` is not tame or `row_full`),
  // in no particular order.
  template <class Visit>
  void for_each_column(const Tlwh& row, bool row_full, Visit&& visit);
  template <class Visit>
  void for_each_column(const Tlwh& row, Visit&& visit) {
    for_each_column(row, false, visit);
  }
  // The same, calling visit_tame(j) where both boxes are known tame and
  // visit(j) for the other columns.
  template <class VisitTame, class Visit>
  void for_each_column(const Tlwh& row, bool row_full, VisitTame&& visit_tame, Visit&& visit);

  // Columns costed against every row.
  std::size_t full_columns() const { return full_.size(); }

 private:
  OverlapIndex index_;
  std::vector<Tlwh> boxes_;        // the columns, with zero boxes in place of full ones
  std::vector<std::size_t> full_;  // ascending
  std::size_t cols_ = 0;
};

template <class Full>
void OverlapPairs::build(std::span<const Tlwh> cols, Full&& full) {
  cols_ = cols.size();
  full_.clear();
  boxes_.clear();
  for (std::size_t j = 0; j < cols.size(); ++j) {
    const bool whole = !tame_box(cols[j]) || full(j);
    if (whole) full_.push_back(j);
    // A zero box has no extent and stays out of the index.
    boxes_.push_back(whole ? Tlwh{0.0f, 0.0f, 0.0f, 0.0f} : cols[j]);
  }
  index_.build(boxes_);
}

template <class Visit>
void OverlapPairs::for_each_column(const Tlwh& row, bool row_full, Visit&& visit) {
  for_each_column(row, row_full, visit, visit);
}

template <class VisitTame, class Visit>
void OverlapPairs::for_each_column(const Tlwh& row, bool row_full, VisitTame&& visit_tame,
                                   Visit&& visit) {
  if (row_full || !tame_box(row)) {
    for (std::size_t j = 0; j < cols_; ++j) visit(j);
    return;
  }
  index_.for_each_candidate(row, visit_tame);  // the index holds tame boxes only
  for (const std::size_t j : full_) visit(j);
}

}  // namespace kestrix
