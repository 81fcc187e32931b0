// A uniform grid over a set of boxes that finds, for a query box, every box
// of the set whose intersection with it can have positive area.
//
// Association only needs the pairs that overlap when every other pair is
// unmatchable; this index lets it visit those pairs instead of all of them.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/geometry.h"
#include "utils/overlap_scan.h"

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

class OverlapIndex {
 public:
  // How a query finds its boxes: by testing every box, eight at a time and
  // without a branch per box (cheapest for up to a couple of hundred
  // boxes), or through a uniform grid (for crowds).
  enum class Method { Scan, Grid };
  // Up to this many boxes build() scans.
  static constexpr std::size_t kScanLimit = 192;

  // Indexes `boxes`. Boxes with no positive extent in x or y are left out:
  // their intersection with anything is empty.
  void build(std::span<const Tlwh> boxes) {
    build(boxes, boxes.size() <= kScanLimit ? Method::Scan : Method::Grid);
  }
  void build(std::span<const Tlwh> boxes, Method method);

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
  void build_scan(std::span<const Tlwh> boxes);
  void build_grid(std::span<const Tlwh> boxes);
  template <class Visit>
  void scan(const Tlwh& query, Visit&& visit);
  std::size_t cell_at(std::size_t cx, std::size_t cy) const {
    return cy * static_cast<std::size_t>(nx_) + cx;
  }

  Method method_ = Method::Grid;
  // Scan: the left, right, top and bottom edges of the boxes, each in a
  // block of scan_len_; a box left out, and the padding, has left +inf and
  // right -inf, which no query overlaps.
  std::vector<float> edges_;
  std::size_t scan_len_ = 0;  // a multiple of 8
  std::vector<std::uint64_t> scan_words_;  // one query's hits, a bit per box

  // Grid: a coordinate v lies in column (v - min_x_) * inv_cell_, clamped to the
  // grid and truncated; likewise for rows.
  float min_x_ = 0, min_y_ = 0, inv_cell_ = 1;
  int nx_ = 0, ny_ = 0;
  std::vector<CellRange> ranges_;          // per box while building
  std::vector<std::uint32_t> cell_start_;  // CSR offsets, nx * ny + 1
  // Box indices, grouped by cell; an entry in the first column or the
  // first row of its box's cells is flagged. A query meets a box in every
  // cell the two share, and counts it in the first of those, the top-left
  // one: in a column that is the query's first or the box's first, and
  // likewise for rows.
  static constexpr std::uint32_t kFirstColumn = std::uint32_t{1} << 31;
  static constexpr std::uint32_t kFirstRow = std::uint32_t{1} << 30;
  static constexpr std::uint32_t kBoxMask = kFirstRow - 1;
  std::vector<std::uint32_t> entries_;
  std::vector<std::uint32_t> cursor_;      // fill position per cell while building
  std::vector<std::uint32_t> found_;       // one query's boxes, one spare
};

template <class Visit>
void OverlapIndex::scan(const Tlwh& query, Visit&& visit) {
  overlap_scan_bits(edges_.data(), scan_len_, query, scan_words_.data());
  for (std::size_t w = 0; w < scan_words_.size(); ++w)
    for (std::uint64_t bits = scan_words_[w]; bits != 0; bits &= bits - 1)
      visit(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
}

template <class Visit>
void OverlapIndex::for_each_candidate(const Tlwh& query, Visit&& visit) {
  if (method_ == Method::Scan) {
    scan(query, visit);
    return;
  }
  const CellRange r = cells_of(query);
  if (r.empty) return;
  // The cells of one grid row lie side by side in entries_: one run of
  // entries per row, the query's first column at its start. A box met in a
  // cell that is not the first the two share (it spans several cells) is
  // written and then not counted, without a branch per entry.
  std::uint32_t* found = found_.data();
  std::size_t n = 0;
  for (std::size_t cy = r.y0; cy <= r.y1; ++cy) {
    const std::uint32_t row_flag = cy == r.y0 ? kFirstRow : 0;
    const std::uint32_t first_column_end = cell_start_[cell_at(r.x0, cy) + 1];
    const std::uint32_t end = cell_start_[cell_at(r.x1, cy) + 1];
    for (std::uint32_t k = cell_start_[cell_at(r.x0, cy)]; k < end; ++k) {
      const std::uint32_t e = entries_[k];
      const std::uint32_t flags = e | row_flag | (k < first_column_end ? kFirstColumn : 0);
      found[n] = e & kBoxMask;
      n += (flags & (kFirstColumn | kFirstRow)) == (kFirstColumn | kFirstRow);
    }
  }
  for (std::size_t i = 0; i < n; ++i) visit(static_cast<std::size_t>(found[i]));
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
