/*
 * Scores each box of one list against each box of another into a dense matrix; the returning
 * overloads wrap the ones that fill a caller's matrix, which can reuse its storage.
 */
#include "utils/geometry.h"

namespace kestrix {
namespace {

// out(i, j) = cell(a[i], b[j]) for every pair, row by row.
template <float (*cell)(const Tlwh&, const Tlwh&)>
void pairwise(std::span<const Tlwh> a, std::span<const Tlwh> b, CostMatrix& out) {
  // Old values may survive the resize, but the loops below overwrite every cell.
  out.resize(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) out(i, j) = cell(a[i], b[j]);
}

}  // namespace

void iou_batch(std::span<const Tlwh> a, std::span<const Tlwh> b, CostMatrix& out) {
  pairwise<iou>(a, b, out);
}

CostMatrix iou_batch(std::span<const Tlwh> a, std::span<const Tlwh> b) {
  CostMatrix out;
  iou_batch(a, b, out);
  return out;
}

void iou_cost_matrix(std::span<const Tlwh> a, std::span<const Tlwh> b, CostMatrix& out) {
  pairwise<iou_cost>(a, b, out);
}

CostMatrix iou_cost_matrix(std::span<const Tlwh> a, std::span<const Tlwh> b) {
  CostMatrix out;
  iou_cost_matrix(a, b, out);
  return out;
}

}  // namespace kestrix
