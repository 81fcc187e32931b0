#include "utils/assignment.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "utils/ieee.h"
#include "utils/overlap_index.h"

namespace kestrix {
namespace {

struct Candidate {
  std::int32_t key;     // cost_order_key of the cost
  std::uint64_t index;  // row-major position, the tie-break
  bool operator<(const Candidate& o) const {
    return key != o.key ? key < o.key : index < o.index;
  }
};

// Per-thread scratch, so repeated matching reuses its buffers.
struct Scratch {
  std::vector<Candidate> candidates;
  std::vector<char> row_used;
  std::vector<char> col_used;
  std::vector<CostCell> cells;
  OverlapPairs pairs;
  CostMatrix cost;
};

// Not inlined: inlined, every use of the returned reference may look the
// thread-local address up again, a library call per cell in a shared module.
[[gnu::noinline]] Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Where the ascending walk stops: at the smallest cost_order_key of a cost
// greater than max_cost (a NaN is never greater). A cell is visited exactly
// when it sorts below that key.
struct WalkStop {
  bool found = false;
  std::int32_t key = 0;

  void see(float cost, float max_cost) {
    if (cost > max_cost) lower(cost_order_key(cost));
  }
  void lower(std::int32_t k) {
    if (!found || k < key) key = k;
    found = true;
  }
  bool visits(std::int32_t k) const { return !found || k < key; }
};

// Sorts the candidates and takes them greedily; every candidate given is
// one the walk reaches.
void walk(std::size_t rows, std::size_t cols, Scratch& s, MatchResult& out) {
  std::sort(s.candidates.begin(), s.candidates.end());
  s.row_used.assign(rows, 0);
  s.col_used.assign(cols, 0);
  const std::size_t most = std::min(rows, cols);
  for (const Candidate& c : s.candidates) {
    if (out.matches.size() == most) break;  // every later candidate is blocked
    const std::size_t r = c.index / cols;
    const std::size_t col = c.index % cols;
    if (s.row_used[r] || s.col_used[col]) continue;
    s.row_used[r] = 1;
    s.col_used[col] = 1;
    out.matches.emplace_back(r, col);
  }
  for (std::size_t r = 0; r < rows; ++r)
    if (!s.row_used[r]) out.unmatched_rows.push_back(r);
  for (std::size_t c = 0; c < cols; ++c)
    if (!s.col_used[c]) out.unmatched_cols.push_back(c);
}

}  // namespace

void greedy_match(const CostMatrix& cost, float max_cost, MatchResult& out) {
  out.clear();
  const std::size_t rows = cost.rows();
  const std::size_t cols = cost.cols();
  if (rows == 0) return;

  // The walk in ascending cost order stops at the first cost greater than
  // max_cost; every candidate sorted before it is visited and nothing after
  // it is. So it is enough to find the smallest such cost first and to sort
  // only the candidates that sort strictly below it.
  const std::span<const float> values = cost.values();
  WalkStop stop;
  for (const float c : values) stop.see(c, max_cost);

  Scratch& s = scratch();
  s.candidates.clear();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::int32_t k = cost_order_key(values[i]);
    if (stop.visits(k)) s.candidates.push_back({k, i});
  }
  walk(rows, cols, s, out);
}

MatchResult greedy_match(const CostMatrix& cost, float max_cost) {
  MatchResult out;
  greedy_match(cost, max_cost, out);
  return out;
}

void greedy_match_cells(std::size_t rows, std::size_t cols, std::vector<CostCell>& cells,
                        float max_cost, MatchResult& out) {
  out.clear();
  if (rows == 0) return;
  // As in greedy_match: the walk visits exactly the cells that sort below
  // the smallest cost greater than max_cost. When a cell is left out, that
  // cost exists and, being no NaN, sorts at or below +inf; the listed cells
  // sorting below it are the same whether the stop is taken at the left-out
  // cost or at +inf, since a listed cost between the two is itself greater
  // than max_cost and stops the walk first.
  WalkStop stop;
  if (cells.size() < rows * cols) stop.lower(cost_order_key(std::numeric_limits<float>::infinity()));
  for (const CostCell& c : cells) stop.see(c.cost, max_cost);
  Scratch& s = scratch();
  s.candidates.clear();
  for (const CostCell& c : cells) {
    const std::int32_t k = cost_order_key(c.cost);
    if (stop.visits(k)) s.candidates.push_back({k, std::uint64_t{c.row} * cols + c.col});
  }
  walk(rows, cols, s, out);
}

void iou_match_dense(std::span<const Tlwh> a, std::span<const Tlwh> b, float max_cost,
                     MatchResult& out) {
  if (!a.empty() && !b.empty()) {
    Scratch& s = scratch();
    iou_cost_matrix(a, b, s.cost);
    greedy_match(s.cost, max_cost, out);
    return;
  }
  out.clear();
  for (std::size_t r = 0; r < a.size(); ++r) out.unmatched_rows.push_back(r);
  for (std::size_t c = 0; c < b.size(); ++c) out.unmatched_cols.push_back(c);
}

void iou_match(std::span<const Tlwh> a, std::span<const Tlwh> b, float max_cost,
               MatchResult& out) {
  // Below a max_cost of 1 a pair of tame boxes without overlap costs exactly
  // 1 and is never accepted, so among tame boxes only overlapping pairs need
  // a cost. A box that is not tame (NaN, infinite, huge) may give any cost,
  // so its row or column is costed in full.
  if (a.empty() || b.empty() || !(max_cost < 1.0f)) {
    iou_match_dense(a, b, max_cost, out);
    return;
  }
  Scratch& s = scratch();
  // A pair costing more than max_cost may be left out like the pairs never
  // costed (see greedy_match_cells); NaN costs are kept. Each cell is
  // written and then kept or not without a branch: whether a cost passes is
  // as good as random. A row adds at most b.size() cells.
  std::size_t kept = 0;
  const auto keep = [&](float cost, std::size_t i, std::size_t j) {
    s.cells[kept] = {cost, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)};
    kept += !(cost > max_cost);
  };
  s.pairs.build(b);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (s.cells.size() < kept + b.size()) s.cells.resize(kept + b.size());
    s.pairs.for_each_column(
        a[i], false, [&](std::size_t j) { keep(iou_cost_finite(a[i], b[j]), i, j); },
        [&](std::size_t j) { keep(iou_cost(a[i], b[j]), i, j); });
  }
  s.cells.resize(kept);
  greedy_match_cells(a.size(), b.size(), s.cells, max_cost, out);
}

MatchResult iou_match(std::span<const Tlwh> a, std::span<const Tlwh> b, float max_cost) {
  MatchResult out;
  iou_match(a, b, max_cost, out);
  return out;
}

}  // namespace kestrix
