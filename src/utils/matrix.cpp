/*
 * Inverts a 4x4 matrix from signed 3x3 minors; the vector inverse4 in kalman_kernels.cpp repeats
 * these products and sums in the same order, so a change here must be made there too to keep
 * results bit-identical.
 */
#include "utils/matrix.h"

namespace kestrix {
namespace {

// The 3x3 minor of x without row r and column c, expanded along its first row.
float minor3(const Mat<4, 4>& x, std::size_t r, std::size_t c) {
  float m[3][3];
  for (std::size_t i = 0, mi = 0; i < 4; ++i) {
    if (i == r) continue;
    for (std::size_t j = 0, mj = 0; j < 4; ++j) {
      if (j == c) continue;
      // With c = 1, columns 0, 2 and 3 land in slots 0, 1 and 2.
      m[mi][mj++] = x(i, j);
    }
    ++mi;
  }
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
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
  // Reading cof(j, i) transposes the cofactors; x is no longer read here, so out may alias it.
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
