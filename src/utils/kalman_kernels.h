// The Kalman filter's arithmetic over short vectors, one kernel set per
// vector target (see utils/simd.h).
//
// Each kernel computes the same values as the plain loops in kalman.cpp and
// matrix.h, bit for bit: a vector lane holds one output entry, and every
// entry is formed by the same IEEE operations in the same order (sums over k
// ascending from +0.0). predict and update cover the case where the state
// is finite; they return false otherwise (also when an intermediate overflows)
// and leave the dense fallback to the caller.
#pragma once

#include "utils/matrix.h"

namespace kestrix::kernels {

struct KalmanKernels {
  // F x and F P F^T + Q for the fixed motion matrix F, Q = diag(q).
  bool (*predict)(const Vec<8>& mean, const Mat<8, 8>& cov, const Vec<8>& q, Vec<8>& mean_out,
                  Mat<8, 8>& cov_out);
  // The correction by z, with S = H P H^T + diag(r) and the identity in place
  // of S^-1 when S's determinant is zero.
  bool (*update)(const Vec<8>& mean, const Mat<8, 8>& cov, const Vec<4>& r, const Vec<4>& z,
                 Vec<8>& mean_out, Mat<8, 8>& cov_out);
  // The dense product x y (any values).
  void (*multiply)(const Mat<8, 8>& x, const Mat<8, 8>& y, Mat<8, 8>& out);
};

// The kernels of the active target.
const KalmanKernels& active();

}  // namespace kestrix::kernels
