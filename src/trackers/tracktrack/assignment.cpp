#include "trackers/tracktrack/assignment.h"

#include <cstdint>

#include "utils/ieee.h"

namespace kestrix::tracktrack {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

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
    // 1. Each free row's cheapest free column, the lowest index on ties.
    for (std::size_t r = 0; r < rows; ++r) {
      if (!s.row_free[r]) continue;
      std::size_t best = kNone;
      std::int32_t best_key = 0;
      for (std::size_t c = 0; c < cols; ++c) {
        if (!s.col_free[c]) continue;
        const std::int32_t key = total_order_key(cost(r, c));
        if (best == kNone || key < best_key) {
          best = c;
          best_key = key;
        }
      }
      s.best_col[r] = best;
    }
    // 2. Each free column's cheapest free row, the lowest index on ties.
    for (std::size_t c = 0; c < cols; ++c) {
      if (!s.col_free[c]) continue;
      std::size_t best = kNone;
      std::int32_t best_key = 0;
      for (std::size_t r = 0; r < rows; ++r) {
        if (!s.row_free[r]) continue;
        const std::int32_t key = total_order_key(cost(r, c));
        if (best == kNone || key < best_key) {
          best = r;
          best_key = key;
        }
      }
      s.best_row[c] = best;
    }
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
    for (const auto& [r, c] : s.pass) {
      s.row_free[r] = 0;
      s.col_free[c] = 0;
      out.matches.emplace_back(r, c);
    }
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
