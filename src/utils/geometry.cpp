#include "utils/geometry.h"

namespace kestrix {

void iou_batch(std::span<const Tlwh> a, std::span<const Tlwh> b, CostMatrix& out) {
  out.resize(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) out(i, j) = iou(a[i], b[j]);
}

CostMatrix iou_batch(std::span<const Tlwh> a, std::span<const Tlwh> b) {
  CostMatrix out;
  iou_batch(a, b, out);
  return out;
}

void iou_cost_matrix(std::span<const Tlwh> a, std::span<const Tlwh> b, CostMatrix& out) {
  out.resize(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) out(i, j) = iou_cost(a[i], b[j]);
}

CostMatrix iou_cost_matrix(std::span<const Tlwh> a, std::span<const Tlwh> b) {
  CostMatrix out;
  iou_cost_matrix(a, b, out);
  return out;
}

}  // namespace kestrix
