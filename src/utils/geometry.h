// Box overlap in tlwh form (top-left x, top-left y, width, height).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "utils/ieee.h"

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
inline Overlap overlap(const Tlwh& a, const Tlwh& b) {
  const float left = max_num(a[0], b[0]);
  const float top = max_num(a[1], b[1]);
  const float right = min_num(a[0] + a[2], b[0] + b[2]);
  const float bottom = min_num(a[1] + a[3], b[1] + b[3]);
  const float width = max_num(right - left, 0.0f);
  const float height = max_num(bottom - top, 0.0f);
  const float inter = width * height;
  const float uni = (a[2] * a[3] + b[2] * b[3]) - inter;
  return {inter, uni};
}

// IoU of two boxes: 0 when the union is not positive, else inter / union
// (a NaN union yields NaN).
inline float iou(const Tlwh& a, const Tlwh& b) {
  const Overlap o = overlap(a, b);
  if (o.uni <= 0.0f) return 0.0f;
  return o.inter / o.uni;
}

// 1 - IoU, or exactly 1 when the union is not positive.
inline float iou_cost(const Tlwh& a, const Tlwh& b) {
  const Overlap o = overlap(a, b);
  if (o.uni <= 0.0f) return 1.0f;
  return 1.0f - o.inter / o.uni;
}

// iou_cost for two boxes of which every coordinate, and so every sum and
// product of the overlap arithmetic, is finite (see tame_box): no operand
// can then be NaN, so plain comparisons give what minNum / maxNum give.
inline float iou_cost_finite(const Tlwh& a, const Tlwh& b) {
  const auto lo = [](float x, float y) { return y < x ? y : x; };
  const auto hi = [](float x, float y) { return y > x ? y : x; };
  const float width = hi(lo(a[0] + a[2], b[0] + b[2]) - hi(a[0], b[0]), 0.0f);
  const float height = hi(lo(a[1] + a[3], b[1] + b[3]) - hi(a[1], b[1]), 0.0f);
  const float inter = width * height;
  const float uni = (a[2] * a[3] + b[2] * b[3]) - inter;
  if (uni <= 0.0f) return 1.0f;
  return 1.0f - inter / uni;
}

// IoU of every box of a (rows) against every box of b (columns).
void iou_batch(std::span<const Tlwh> a, std::span<const Tlwh> b, CostMatrix& out);
CostMatrix iou_batch(std::span<const Tlwh> a, std::span<const Tlwh> b);

// 1 - IoU of every box of a (rows) against every box of b (columns).
void iou_cost_matrix(std::span<const Tlwh> a, std::span<const Tlwh> b, CostMatrix& out);
CostMatrix iou_cost_matrix(std::span<const Tlwh> a, std::span<const Tlwh> b);

}  // namespace kestrix
