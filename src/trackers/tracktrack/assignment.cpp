#include "trackers/tracktrack/assignment.h"

#include <algorithm>
#include <cstdint>

#include "utils/ieee.h"

namespace kestrix::tracktrack {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The free index i < n with the smallest cost_of(i) in the cost order
// (totalOrder with every NaN one value above +inf), the lowest index on
// ties; kNone when none is free.
template <class Free, class CostOf>
std::size_t cheapest_free(std::size_t n, const Free& free, CostOf&& cost_of) {
  std::size_t best = kNone;
  std::int32_t best_key = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!free[i]) continue;
    const std::int32_t key = cost_order_key(cost_of(i));
    if (best == kNone || key < best_key) {
      best = i;
      best_key = key;
    }
  }
  return best;
}

// Marks the pass's rows and columns used and appends its pairs.
void take_pass(AssignmentScratch& s, MatchResult& out) {
  for (const auto& [r, c] : s.pass) {
    s.row_free[r] = 0;
    s.col_free[c] = 0;
    out.matches.emplace_back(r, c);
  }
}

}  // namespace

void iterative_assignment(const CostMatrix& cost, float match_thresh, float reduce_step,
                          AssignmentScratch& s, MatchResult& out) {
  out.clear();
  const std::size_t rows = cost.rows();
  const std::size_t cols = cost.cols();
  s.row_free.assign(rows, 1);
  s.col_free.assign(cols, 1);
  s.best_col.assign(rows, kNone);
  s.best_row.assign(cols, kNone);

  float threshold = match_thresh;
  while (rows > 0 && cols > 0) {
    // 1. Each free row's cheapest free column, and 2. each free column's
    //    cheapest free row; the lowest index wins ties.
    for (std::size_t r = 0; r < rows; ++r)
      if (s.row_free[r])
        s.best_col[r] = cheapest_free(cols, s.col_free, [&](std::size_t c) { return cost(r, c); });
    for (std::size_t c = 0; c < cols; ++c)
      if (s.col_free[c])
        s.best_row[c] = cheapest_free(rows, s.row_free, [&](std::size_t r) { return cost(r, c); });
    // 3. Match mutual picks cheaper than the threshold, rows ascending.
    s.pass.clear();
    for (std::size_t r = 0; r < rows; ++r) {
      if (!s.row_free[r]) continue;
      const std::size_t c = s.best_col[r];
      if (c == kNone || !s.col_free[c] || s.best_row[c] != r) continue;
      if (!(cost(r, c) < threshold)) continue;  // a NaN cost never matches
      s.pass.emplace_back(r, c);
    }
    // 4. Stop on a fruitless pass; otherwise take the pairs and tighten.
    if (s.pass.empty()) break;
    take_pass(s, out);
    threshold = threshold - reduce_step;
  }

  for (std::size_t r = 0; r < rows; ++r)
    if (s.row_free[r]) out.unmatched_rows.push_back(r);
  for (std::size_t c = 0; c < cols; ++c)
    if (s.col_free[c]) out.unmatched_cols.push_back(c);
}

// Why the cells suffice. Thresholds start at match_thresh <= 1 and only fall
// (t - s <= t for s >= 0, never NaN from t <= 1), so a cost of 1.0, or any
// cost sorting at or above 1.0 in the cost order (every NaN included), never
// matches. A row matches only its best column, so a row whose best free cell
// sorts at or above 1.0 matches nothing, whatever that best is; and a row
// whose best sorts below 1.0 finds it among the cells below 1.0, since every
// other cell sorts above. Its column then also has a cell below 1.0, so the
// column's best is found among those cells too. Hence a pass needs only the
// cells below 1.0 (negative costs included), and gives the same
// pairs in the same order; the passes, and so the stop, are the same.
void iterative_assignment_cells(std::size_t rows, std::size_t cols, std::vector<CostCell>& cells,
                                float match_thresh, float reduce_step, AssignmentScratch& s,
                                MatchResult& out) {
  out.clear();
  const std::int32_t one = cost_order_key(1.0f);
  std::erase_if(cells, [&](const CostCell& c) { return cost_order_key(c.cost) >= one; });
  s.row_free.assign(rows, 1);
  s.col_free.assign(cols, 1);
  s.best_col.assign(rows, kNone);
  s.best_row.assign(cols, kNone);
  s.best_col_key.assign(rows, 0);
  s.best_row_key.assign(cols, 0);
  s.best_cost.assign(rows, 0.0f);

  float threshold = match_thresh;
  while (!cells.empty()) {
    // 1-2. Each free row's and free column's cheapest free partner below
    //      1.0, the lowest index on ties. Every cell left has both free; a
    //      row without cells has no pick.
    std::fill(s.best_col.begin(), s.best_col.end(), kNone);
    for (const CostCell& c : cells) s.best_row[c.col] = kNone;
    for (const CostCell& c : cells) {
      const std::int32_t key = cost_order_key(c.cost);
      std::size_t& bc = s.best_col[c.row];
      if (bc == kNone || key < s.best_col_key[c.row] ||
          (key == s.best_col_key[c.row] && c.col < bc)) {
        bc = c.col;
        s.best_col_key[c.row] = key;
        s.best_cost[c.row] = c.cost;
      }
      std::size_t& br = s.best_row[c.col];
      if (br == kNone || key < s.best_row_key[c.col] ||
          (key == s.best_row_key[c.col] && c.row < br)) {
        br = c.row;
        s.best_row_key[c.col] = key;
      }
    }
    // 3. Match mutual picks cheaper than the threshold, rows ascending.
    s.pass.clear();
    for (std::size_t r = 0; r < rows; ++r) {
      if (!s.row_free[r]) continue;
      const std::size_t c = s.best_col[r];
      if (c == kNone || s.best_row[c] != r) continue;
      if (!(s.best_cost[r] < threshold)) continue;  // a NaN cost never matches
      s.pass.emplace_back(r, c);
    }
    // 4. Stop on a fruitless pass; otherwise take the pairs, drop their
    //    cells and tighten.
    if (s.pass.empty()) break;
    take_pass(s, out);
    std::erase_if(cells,
                  [&](const CostCell& c) { return !s.row_free[c.row] || !s.col_free[c.col]; });
    threshold = threshold - reduce_step;
  }

  for (std::size_t r = 0; r < rows; ++r)
    if (s.row_free[r]) out.unmatched_rows.push_back(r);
  for (std::size_t c = 0; c < cols; ++c)
    if (s.col_free[c]) out.unmatched_cols.push_back(c);
}

MatchResult iterative_assignment(const CostMatrix& cost, float match_thresh, float reduce_step) {
  AssignmentScratch scratch;
  MatchResult out;
  iterative_assignment(cost, match_thresh, reduce_step, scratch, out);
  return out;
}

}  // namespace kestrix::tracktrack
