// A uniform grid over a set of boxes that finds, for a query box, every box
// of the set whose intersection with it can have positive area.
//
// Association only needs the pairs that overlap when every other pair is
// unmatchable; this index lets it visit those pairs instead of all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/geometry.h"

namespace kestrix {

// True when every coordinate is small enough that no sum, product or
// quotient of the overlap arithmetic can overflow or give NaN.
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
    std::size_t x0, x1, y0, y1;
    bool empty;
  };
  CellRange cells_of(const Tlwh& box) const;

  double min_x_ = 0, min_y_ = 0, cell_ = 1;
  std::size_t nx_ = 0, ny_ = 0;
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
      const std::size_t cell = cy * nx_ + cx;
      for (std::uint32_t k = cell_start_[cell]; k < cell_start_[cell + 1]; ++k) {
        const std::uint32_t j = entries_[k];
        if (seen_[j] == query_) continue;
        seen_[j] = query_;
        visit(static_cast<std::size_t>(j));
      }
    }
  }
}

}  // namespace kestrix
