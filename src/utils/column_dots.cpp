/*
 * Computes dot products of up to four rows with many columns, taking the columns sixteen at a time
 * and keeping a running sum for each row and column of the group. The entry point checks the
 * column count, pads the row list to a full group and picks a kernel by the active vector unit.
 * Both kernels add products in ascending k with a separate multiply and add, so their sums agree
 * bit for bit.
 */
#include "utils/column_dots.h"

#include <cstring>

#include "utils/errors.h"
#include "utils/simd.h"

namespace kestrix {
namespace {

// Row pointers padded to kRowGroup by repeating the first row, so that the
// kernels always run full groups; the padded sums are not stored.
struct Rows {
  const float* p[kRowGroup];
  std::size_t n;
};

Rows pad(std::span<const float* const> rows) {
  // Must precede the fill below, which reads row 0 even for padding.
  ensure(!rows.empty() && rows.size() <= kRowGroup, "row group of 1 to 4 rows");
  Rows out{};
  out.n = rows.size();
  // With three rows, p becomes row 0, 1, 2, 0.
  for (std::size_t r = 0; r < kRowGroup; ++r) out.p[r] = rows[r < rows.size() ? r : 0];
  return out;
}

void portable(const Rows& rows, const float* cols_t, std::size_t dim, std::size_t cols,
              float* out) {
  for (std::size_t j0 = 0; j0 < cols; j0 += kColumnGroup) {
    float acc[kRowGroup][kColumnGroup] = {};
    for (std::size_t k = 0; k < dim; ++k) {
      // Storage is k-major, so one k's values for the group are adjacent: with cols = 32, k = 2
      // and j0 = 16 they start at float 80.
      const float* col = cols_t + k * cols + j0;
      for (std::size_t r = 0; r < kRowGroup; ++r) {
        const float a = rows.p[r][k];
        for (std::size_t l = 0; l < kColumnGroup; ++l) acc[r][l] += a * col[l];
      }
    }
    // Stopping at rows.n keeps padded sums out of `out`, which needs room only for the real rows.
    for (std::size_t r = 0; r < rows.n; ++r)
      std::memcpy(out + r * cols + j0, acc[r], sizeof acc[r]);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// Eight float lanes. Only the avx2 target is enabled here: it has no fused
// multiply-add, and -ffp-contract=off keeps every product rounded anyway.
typedef float Lanes8 __attribute__((vector_size(32)));

__attribute__((target("avx2"))) void avx2(const Rows& rows, const float* cols_t,
                                          std::size_t dim, std::size_t cols, float* out) {
  for (std::size_t j0 = 0; j0 < cols; j0 += kColumnGroup) {
    Lanes8 acc[kRowGroup][2];
    for (std::size_t r = 0; r < kRowGroup; ++r) acc[r][0] = acc[r][1] = Lanes8{};
    for (std::size_t k = 0; k < dim; ++k) {
      Lanes8 c0, c1;
      // memcpy loads without requiring 32-byte alignment of cols_t.
      std::memcpy(&c0, cols_t + k * cols + j0, sizeof c0);
      std::memcpy(&c1, cols_t + k * cols + j0 + 8, sizeof c1);
      for (std::size_t r = 0; r < kRowGroup; ++r) {
        const float a = rows.p[r][k];
        const Lanes8 av = {a, a, a, a, a, a, a, a};
        acc[r][0] += av * c0;
        acc[r][1] += av * c1;
      }
    }
    for (std::size_t r = 0; r < rows.n; ++r) {
      std::memcpy(out + r * cols + j0, &acc[r][0], sizeof acc[r][0]);
      std::memcpy(out + r * cols + j0 + 8, &acc[r][1], sizeof acc[r][1]);
    }
  }
}
#endif

}  // namespace

void row_column_dots(std::span<const float* const> rows, const float* cols_t, std::size_t dim,
                     std::size_t cols, float* out) {
  // Kernels read and write whole groups, so 20 columns would run on to column 31.
  ensure(cols % kColumnGroup == 0, "column count must be a multiple of the group");
  const Rows padded = pad(rows);
  switch (simd::active()) {
#if defined(__x86_64__) && defined(__GNUC__)
    case simd::Target::Avx2:
      avx2(padded, cols_t, dim, cols, out);
      return;
#endif
    default:
      portable(padded, cols_t, dim, cols, out);
      return;
  }
}

}  // namespace kestrix
