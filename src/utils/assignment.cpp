#include "utils/assignment.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <utility>

#include "utils/ieee.h"
#include "utils/overlap_index.h"
#include "utils/reference.h"

namespace kestrix {
namespace {

// A cell the walk may take: its cost_order_key, then its position, the
// tie-break. Packed into one unsigned word whose order is that of (key,
// row, column): the key made unsigned in the top 32 bits, then the row,
// then the column, each in as many bits as its count needs. A matrix whose
// row and column bits exceed 32 uses the wide form.
struct Packing {
  unsigned col_bits = 0;
  bool fits = false;

  Packing(std::size_t rows, std::size_t cols) {
    col_bits = static_cast<unsigned>(std::bit_width(cols - 1));
    fits = std::bit_width(rows - 1) + col_bits <= 32;
  }
  std::uint64_t pack(std::int32_t key, std::size_t r, std::size_t c) const {
    const std::uint32_t k = static_cast<std::uint32_t>(key) ^ 0x80000000u;
    return std::uint64_t{k} << 32 | std::uint64_t{r} << col_bits | c;
  }
  std::size_t row(std::uint64_t p) const {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(p) >> col_bits);
  }
  std::size_t col(std::uint64_t p) const {
    return static_cast<std::size_t>(p & ((std::uint64_t{1} << col_bits) - 1));
  }
};

struct WideCandidate {
  std::int32_t key;
  std::uint64_t index;  // row-major position
  bool operator<(const WideCandidate& o) const {
    return key != o.key ? key < o.key : index < o.index;
  }
};

// Per-thread scratch, so repeated matching reuses its buffers.
struct Scratch {
  std::vector<std::uint64_t> packed;
  std::vector<std::uint64_t> sort_buffer;
  std::vector<WideCandidate> wide;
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

// One least-significant-digit-first pass per digit of kBits bits, skipping
// the digits in which all words agree: no comparisons, so no mispredicted
// branch per word.
template <unsigned kBits>
void radix_sort(std::vector<std::uint64_t>& v, std::vector<std::uint64_t>& buffer) {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << kBits) - 1;
  std::uint64_t any = 0, all = ~std::uint64_t{0};
  for (const std::uint64_t x : v) any |= x, all &= x;
  const std::uint64_t varying = any ^ all;
  buffer.resize(v.size());
  std::array<std::uint32_t, kMask + 1> start;
  for (unsigned shift = 0; shift < 64; shift += kBits) {
    if (((varying >> shift) & kMask) == 0) continue;
    start.fill(0);
    for (const std::uint64_t x : v) ++start[(x >> shift) & kMask];
    std::uint32_t sum = 0;
    for (std::uint32_t& c : start) sum += std::exchange(c, sum);
    for (const std::uint64_t x : v) buffer[start[(x >> shift) & kMask]++] = x;
    v.swap(buffer);
  }
}

// Sorts ascending: few words by comparisons, more by bytes, many by digits
// of eleven bits (fewer passes, each with a larger table to clear).
void sort_words(std::vector<std::uint64_t>& v, std::vector<std::uint64_t>& buffer) {
  if (v.size() < 256) std::sort(v.begin(), v.end());
  else if (v.size() < 4096) radix_sort<8>(v, buffer);
  else radix_sort<11>(v, buffer);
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

// The candidates of a rows x cols matrix, every one a cell the walk reaches:
// add() them in any order, then take() them greedily.
class Walk {
 public:
  Walk(std::size_t rows, std::size_t cols, Scratch& s)
      : rows_(rows), cols_(cols), packing_(rows, cols), s_(s) {
    s.packed.clear();
    s.wide.clear();
  }
  void add(std::int32_t key, std::size_t r, std::size_t c) {
    if (packing_.fits) s_.packed.push_back(packing_.pack(key, r, c));
    else s_.wide.push_back({key, std::uint64_t{r} * cols_ + c});
  }
  void take(MatchResult& out) {
    s_.row_used.assign(rows_, 0);
    s_.col_used.assign(cols_, 0);
    // Every candidate is written to the next match and kept only when its
    // row and column are both free: whether they are is as good as random,
    // so no branch decides it. The walk ends once every row or every column
    // is taken, when every later candidate is blocked.
    const std::size_t most = std::min(rows_, cols_);
    std::size_t taken = 0;
    out.matches.resize(most + 1);
    const auto accept = [&](std::size_t r, std::size_t c) {
      const char free = !(s_.row_used[r] | s_.col_used[c]);
      s_.row_used[r] |= free;
      s_.col_used[c] |= free;
      out.matches[taken] = {r, c};
      taken += static_cast<std::size_t>(free);
      return taken < most;
    };
    if (packing_.fits) {
      sort_words(s_.packed, s_.sort_buffer);
      for (const std::uint64_t p : s_.packed)
        if (!accept(packing_.row(p), packing_.col(p))) break;
    } else {
      std::sort(s_.wide.begin(), s_.wide.end());
      for (const WideCandidate& c : s_.wide)
        if (!accept(c.index / cols_, c.index % cols_)) break;
    }
    out.matches.resize(taken);
    list_unused(s_.row_used, out.unmatched_rows);
    list_unused(s_.col_used, out.unmatched_cols);
  }

 private:
  // The positions of `used` that are 0, ascending, likewise without a
  // branch per position.
  static void list_unused(const std::vector<char>& used, std::vector<std::size_t>& out) {
    out.resize(used.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < used.size(); ++i) {
      out[n] = i;
      n += static_cast<std::size_t>(!used[i]);
    }
    out.resize(n);
  }

  std::size_t rows_, cols_;
  Packing packing_;
  Scratch& s_;
};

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

  Walk walk(rows, cols, scratch());
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const std::int32_t k = cost_order_key(values[r * cols + c]);
      if (stop.visits(k)) walk.add(k, r, c);
    }
  }
  walk.take(out);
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
  Walk walk(rows, cols, scratch());
  for (const CostCell& c : cells) {
    const std::int32_t k = cost_order_key(c.cost);
    if (stop.visits(k)) walk.add(k, c.row, c.col);
  }
  walk.take(out);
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
  if (reference::literal_paths() || a.empty() || b.empty() || !(max_cost < 1.0f)) {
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
