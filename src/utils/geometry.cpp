#include "utils/geometry.h"

#include "utils/ieee.h"

namespace kestrix {

Overlap overlap(const Tlwh& a, const Tlwh& b) {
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

float iou(const Tlwh& a, const Tlwh& b) {
  const Overlap o = overlap(a, b);
  if (o.uni <= 0.0f) return 0.0f;
  return o.inter / o.uni;
}

float iou_cost(const Tlwh& a, const Tlwh& b) {
  const Overlap o = overlap(a, b);
  if (o.uni <= 0.0f) return 1.0f;
  return 1.0f - o.inter / o.uni;
}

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
