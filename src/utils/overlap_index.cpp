#include "utils/overlap_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/errors.h"

namespace kestrix {
namespace {

bool has_extent(const Tlwh& b) { return b[0] + b[2] > b[0] && b[1] + b[3] > b[1]; }

// The grid line of coordinate v: (v - origin) * inv clamped to [-1, n] and
// truncated. Each step is monotone in v (for finite v, finite origin and a
// finite positive inv, the product is never NaN), so two intervals that
// share a point share a cell; the clamps keep that true for boxes reaching
// outside the grid, and keep the value in range for the conversion.
int grid_line(float v, float origin, float inv, int n) {
  float t = (v - origin) * inv;
  t = t > -1.0f ? t : -1.0f;
  t = t < static_cast<float>(n) ? t : static_cast<float>(n);
  return static_cast<int>(t);
}

// Cells no smaller than this keep 1 / cell finite in single precision.
constexpr double kMinCell = 1e-30;

}  // namespace

OverlapIndex::CellRange OverlapIndex::cells_of(const Tlwh& b) const {
  if (nx_ == 0 || !has_extent(b)) return {0, 0, 0, 0, true};
  const int x0 = grid_line(b[0], min_x_, inv_cell_, nx_);
  const int x1 = grid_line(b[0] + b[2], min_x_, inv_cell_, nx_);
  const int y0 = grid_line(b[1], min_y_, inv_cell_, ny_);
  const int y1 = grid_line(b[1] + b[3], min_y_, inv_cell_, ny_);
  if (x1 < 0 || y1 < 0 || x0 >= nx_ || y0 >= ny_) return {0, 0, 0, 0, true};
  return {static_cast<std::uint32_t>(std::max(x0, 0)), static_cast<std::uint32_t>(std::min(x1, nx_ - 1)),
          static_cast<std::uint32_t>(std::max(y0, 0)), static_cast<std::uint32_t>(std::min(y1, ny_ - 1)),
          false};
}

void OverlapIndex::build(std::span<const Tlwh> boxes, Method method) {
  method_ = method;
  if (method == Method::Scan) build_scan(boxes);
  else build_grid(boxes);
}

void OverlapIndex::build_scan(std::span<const Tlwh> boxes) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  scan_len_ = (boxes.size() + 7) / 8 * 8;
  edges_.resize(4 * scan_len_);
  scan_words_.resize((scan_len_ + 63) / 64);
  float* left = edges_.data();
  float* right = left + scan_len_;
  float* top = right + scan_len_;
  float* bottom = top + scan_len_;
  for (std::size_t j = 0; j < scan_len_; ++j) {
    const bool kept = j < boxes.size() && has_extent(boxes[j]);
    left[j] = kept ? boxes[j][0] : inf;
    right[j] = kept ? boxes[j][0] + boxes[j][2] : -inf;
    top[j] = kept ? boxes[j][1] : inf;
    bottom[j] = kept ? boxes[j][1] + boxes[j][3] : -inf;
  }
}

void OverlapIndex::build_grid(std::span<const Tlwh> boxes) {
  nx_ = ny_ = 0;
  ensure(boxes.size() <= kBoxMask, "overlap index: too many boxes for the grid's entries");
  found_.resize(boxes.size() + 1);

  // Grid extent and a cell about the size of a typical box.
  double lo_x = 0, lo_y = 0, hi_x = 0, hi_y = 0, size_sum = 0;
  std::size_t n = 0;
  for (const Tlwh& b : boxes) {
    if (!has_extent(b)) continue;
    const double x0 = b[0], y0 = b[1], x1 = b[0] + b[2], y1 = b[1] + b[3];
    if (n == 0) {
      lo_x = x0, lo_y = y0, hi_x = x1, hi_y = y1;
    } else {
      lo_x = std::min(lo_x, x0), lo_y = std::min(lo_y, y0);
      hi_x = std::max(hi_x, x1), hi_y = std::max(hi_y, y1);
    }
    size_sum += std::max(x1 - x0, y1 - y0);
    ++n;
  }
  if (n == 0) return;
  double cell = std::max(size_sum / static_cast<double>(n), kMinCell);
  const double span_x = hi_x - lo_x, span_y = hi_y - lo_y;
  // Keep the cell count near the box count when the boxes are scattered.
  const double max_cells = 4.0 * static_cast<double>(n) + 16.0;
  while ((span_x / cell + 1) * (span_y / cell + 1) > max_cells) cell *= 2;
  // The grid's size comes from the same mapping as every box's cells, so
  // each indexed coordinate (at most hi_x, hi_y) falls inside it. The bounds
  // are coordinates or sums of two floats, so floats themselves.
  min_x_ = static_cast<float>(lo_x), min_y_ = static_cast<float>(lo_y);
  inv_cell_ = static_cast<float>(1.0 / cell);
  nx_ = static_cast<int>((static_cast<float>(hi_x) - min_x_) * inv_cell_) + 1;
  ny_ = static_cast<int>((static_cast<float>(hi_y) - min_y_) * inv_cell_) + 1;

  // Two passes (count, then fill) lay the cells out contiguously. A box
  // spans one or two cells each way as a rule (a cell is about a box's
  // size): those are counted without a branch, adding 0 to the cells it
  // does not cover, for which a row of padding follows the grid.
  const std::size_t cells = static_cast<std::size_t>(nx_) * static_cast<std::size_t>(ny_);
  cell_start_.assign(cells + 1 + static_cast<std::size_t>(nx_) + 1, 0);
  ranges_.resize(boxes.size());
  for (std::size_t j = 0; j < boxes.size(); ++j) {
    const CellRange r = ranges_[j] = cells_of(boxes[j]);
    const std::uint32_t live = r.empty ? 0 : 1;
    const std::uint32_t wide = r.x1 > r.x0, tall = r.y1 > r.y0;
    if (r.x1 - r.x0 <= 1 && r.y1 - r.y0 <= 1) {
      std::uint32_t* at = &cell_start_[cell_at(r.x0, r.y0) + 1];
      at[0] += live;
      at[1] += live & wide;
      at[nx_] += live & tall;
      at[nx_ + 1] += live & wide & tall;
      continue;
    }
    for (std::size_t cy = r.y0; cy <= r.y1; ++cy)
      for (std::size_t cx = r.x0; cx <= r.x1; ++cx) ++cell_start_[cell_at(cx, cy) + 1];
  }
  cell_start_.resize(cells + 1);
  for (std::size_t c = 1; c < cell_start_.size(); ++c) cell_start_[c] += cell_start_[c - 1];
  entries_.resize(cell_start_.back());
  cursor_.assign(cell_start_.begin(), cell_start_.end() - 1);
  for (std::size_t j = 0; j < boxes.size(); ++j) {
    const CellRange r = ranges_[j];
    if (r.empty) continue;
    for (std::size_t cy = r.y0; cy <= r.y1; ++cy)
      for (std::size_t cx = r.x0; cx <= r.x1; ++cx)
        entries_[cursor_[cell_at(cx, cy)]++] = static_cast<std::uint32_t>(j) |
                                               (cx == r.x0 ? kFirstColumn : 0) |
                                               (cy == r.y0 ? kFirstRow : 0);
  }
}

}  // namespace kestrix
