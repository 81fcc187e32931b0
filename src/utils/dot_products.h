// Dot products of many rows with many columns, blocked like a small matrix
// multiply, each output summed exactly as the plain scalar loop sums it.
#pragma once

#include <cstddef>
#include <span>

namespace kestrix {

// Columns are handled in groups of this many: the column buffer's stride is
// a multiple of it (pad with zero columns).
inline constexpr std::size_t kDotColumns = 16;

// out[i * stride + j] = sum over k = 0, 1, ..., dim - 1 of rows[i][k] * cols_t[k * stride + j]
// for every row i and every j < stride: each product rounded to float, then
// added to the running sum, which starts at zero (no fused multiply-add, no
// partial sums), so each output has the bits of the scalar loop. The same
// on every vector unit (see simd.h). `cols_t` holds the columns transposed,
// k-major; `stride` is a multiple of kDotColumns; `out` holds
// rows.size() * stride floats.
void dot_products(std::span<const float* const> rows, const float* cols_t, std::size_t dim,
                  std::size_t stride, float* out);

// out[i] = sum over k = 0, 1, ..., dim - 1 of rows[i][k] * col[k], summed as
// dot_products sums: the same bits as the scalar loop. For many rows against
// a single column, where dot_products would mostly compute padding: the
// rows are transposed in registers, a block of them per vector.
void dot_column(std::span<const float* const> rows, const float* col, std::size_t dim, float* out);

}  // namespace kestrix
