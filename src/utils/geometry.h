// Box overlap in tlwh form (top-left x, top-left y, width, height).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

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
// the IoU cost. Min and max follow IEEE minNum / maxNum.
struct Overlap {
  float inter;
  float uni;
};
Overlap overlap(const Tlwh& a, const Tlwh& b);

// IoU of two boxes: 0 when the union is not positive, else inter / union
// (a NaN union yields NaN).
float iou(const Tlwh& a, const Tlwh& b);

// 1 - IoU, or exactly 1 when the union is not positive.
float iou_cost(const Tlwh& a, const Tlwh& b);

// IoU of every box of a (rows) against every box of b (columns).
void iou_batch(std::span<const Tlwh> a, std::span<const Tlwh> b, CostMatrix& out);
CostMatrix iou_batch(std::span<const Tlwh> a, std::span<const Tlwh> b);

// 1 - IoU of every box of a (rows) against every box of b (columns).
void iou_cost_matrix(std::span<const Tlwh> a, std::span<const Tlwh> b, CostMatrix& out);
CostMatrix iou_cost_matrix(std::span<const Tlwh> a, std::span<const Tlwh> b);

}  // namespace kestrix
