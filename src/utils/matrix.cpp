#include "utils/matrix.h"

namespace kestrix {
namespace {

// Rows (or columns) left when index i is removed, in ascending order.
constexpr std::size_t kRest[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};

// The 3x3 minor of x without row r and column c, expanded along its first
// row: m00 (m11 m22 - m12 m21) - m01 (m10 m22 - m12 m20) + m02 (m10 m21 - m11 m20).
inline float minor3(const Mat<4, 4>& x, std::size_t r, std::size_t c) {
  const std::size_t r0 = kRest[r][0], r1 = kRest[r][1], r2 = kRest[r][2];
  const std::size_t c0 = kRest[c][0], c1 = kRest[c][1], c2 = kRest[c][2];
  return x(r0, c0) * (x(r1, c1) * x(r2, c2) - x(r1, c2) * x(r2, c1)) -
         x(r0, c1) * (x(r1, c0) * x(r2, c2) - x(r1, c2) * x(r2, c0)) +
         x(r0, c2) * (x(r1, c0) * x(r2, c1) - x(r1, c1) * x(r2, c0));
}

}  // namespace

bool inverse4(const Mat<4, 4>& x, Mat<4, 4>& out) {
  Mat<4, 4> cof;
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) {
      const float m = minor3(x, i, j);
      cof(i, j) = ((i + j) % 2 == 1) ? -m : m;
    }
  }
  const float det = x(0, 0) * cof(0, 0) + x(0, 1) * cof(0, 1) + x(0, 2) * cof(0, 2) +
                    x(0, 3) * cof(0, 3);
  if (det == 0.0f) return false;
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) out(i, j) = cof(j, i) / det;
  return true;
}

Mat<4, 4> inverse4_or_identity(const Mat<4, 4>& x) {
  Mat<4, 4> inv;
  if (!inverse4(x, inv)) return Mat<4, 4>::identity();
  return inv;
}

}  // namespace kestrix
