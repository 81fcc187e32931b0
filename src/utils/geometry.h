// Box overlap in tlwh form (top-left x, top-left y, width, height).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "utils/ieee.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrix {

using Tlwh = std::array<float, 4>;

// A dense row-major matrix of single-precision costs. Rows are by convention
// tracks, columns detections. The storage is kept across resizes so a matrix
// reused frame after frame stops allocating once it is large enough.
class CostMatrix {
 public:
  CostMatrix() = default;
  CostMatrix(std::size_t rows, std::size_t cols) { resize(rows, cols); }

  void resize(std::size_t rows, std::size_t cols) {
    rows_ = rows;
    cols_ = cols;
    data_.resize(rows * cols);
  }
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  float& operator()(std::size_t r, std::size_t c) { return data_[r * cols_ + c]; }
  float operator()(std::size_t r, std::size_t c) const { return data_[r * cols_ + c]; }
  std::span<float> row(std::size_t r) { return {data_.data() + r * cols_, cols_}; }
  std::span<const float> row(std::size_t r) const { return {data_.data() + r * cols_, cols_}; }
  std::span<const float> values() const { return {data_.data(), rows_ * cols_}; }

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::vector<float> data_;
};

// Intersection and union of two boxes, the shared first steps of IoU and of
// the IoU cost. Min and max follow IEEE minNum / maxNum. Inline: association
// evaluates these for every candidate pair.
struct Overlap {
  float inter;
  float uni;
};

namespace detail {
// a > b ? a : b, without a branch where the processor has the instruction
// (whether two boxes overlap is as good as random).
inline float greater_or_first(float a, float b) {
#if defined(__SSE2__)
  return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(a), _mm_set_ss(b)));
#else
  return a > b ? a : b;
#endif
}

// The overlap arithmetic; `finite` is for boxes of which every coordinate,
// and so every sum and product below, is finite (see tame_box): no operand
// can then be NaN, and plain comparisons give what minNum / maxNum give.
template <bool finite>
inline Overlap overlap_of(const Tlwh& a, const Tlwh& b) {
  const auto lo = [](float x, float y) {
    if constexpr (finite) return y < x ? y : x;
    else return min_num(x, y);
  };
  const auto hi = [](float x, float y) {
    if constexpr (finite) return greater_or_first(y, x);
    else return max_num(x, y);
  };
  const float left = hi(a[0], b[0]);
  const float top = hi(a[1], b[1]);
  const float right = lo(a[0] + a[2], b[0] + b[2]);
  const float bottom = lo(a[1] + a[3], b[1] + b[3]);
  const float width = hi(right - left, 0.0f);
  const float height = hi(bottom - top, 0.0f);
  const float inter = width * height;
  const float uni = (a[2] * a[3] + b[2] * b[3]) - inter;
  return {inter, uni};
}

// 1 - IoU, or exactly 1 when the union is not positive.
inline float cost_of(const Overlap& o) {
  if (o.uni <= 0.0f) return 1.0f;
  return 1.0f - o.inter / o.uni;
}
}  // namespace detail

inline Overlap overlap(const Tlwh& a, const Tlwh& b) { return detail::overlap_of<false>(a, b); }

// IoU of two boxes: 0 when the union is not positive, else inter / union
// (a NaN union yields NaN).
inline float iou(const Tlwh& a, const Tlwh& b) {
  const Overlap o = overlap(a, b);
  if (o.uni <= 0.0f) return 0.0f;
  return o.inter / o.uni;
}

// 1 - IoU, or exactly 1 when the union is not positive.
inline float iou_cost(const Tlwh& a, const Tlwh& b) { return detail::cost_of(overlap(a, b)); }

// iou_cost for two boxes of which every coordinate is finite and tame (see
// tame_box): the same value without the NaN cases of minNum / maxNum.
inline float iou_cost_finite(const Tlwh& a, const Tlwh& b) {
  return detail::cost_of(detail::overlap_of<true>(a, b));
}

// IoU of every box of a (rows) against every box of b (columns).
void iou_batch(std::span<const Tlwh> a, std::span<const Tlwh> b, CostMatrix& out);
CostMatrix iou_batch(std::span<const Tlwh> a, std::span<const Tlwh> b);

// 1 - IoU of every box of a (rows) against every box of b (columns).
void iou_cost_matrix(std::span<const Tlwh> a, std::span<const Tlwh> b, CostMatrix& out);
CostMatrix iou_cost_matrix(std::span<const Tlwh> a, std::span<const Tlwh> b);

}  // namespace kestrix
