// Dot products of a few rows with many columns, lanes across the columns.
#pragma once

#include <cstddef>
#include <span>

namespace kestrix {

// Columns are handled in groups of this many; the column count must be a
// multiple of it (pad with zero columns).
inline constexpr std::size_t kColumnGroup = 16;
// Rows handled per call, at most.
inline constexpr std::size_t kRowGroup = 4;

// out[r * cols + j] = sum over k = 0, 1, ..., dim - 1 of rows[r][k] * cols_t[k * cols + j]:
// each product rounded to float, then added to the running sum, which starts
// at zero; the same on every vector unit (see simd.h). `cols_t` holds the
// columns transposed, k-major. 1 <= rows.size() <= kRowGroup.
void row_column_dots(std::span<const float* const> rows, const float* cols_t, std::size_t dim,
                     std::size_t cols, float* out);

}  // namespace kestrix
