// Fixed-size single-precision matrices with plain loops.
//
// Every product is dense (zero entries included, so infinities and -0.0
// propagate as the plain sum does) and each entry is summed over k in
// ascending order starting from +0.0, so results are identical on every
// compiler that honours -ffp-contract=off.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstddef>

namespace kestrix {

template <std::size_t N>
using Vec = std::array<float, N>;

template <std::size_t R, std::size_t C>
struct Mat {
  std::array<float, R * C> a{};

  template <class Ar>
  void fields(Ar& ar) {
    ar(a);
  }

  float& operator()(std::size_t i, std::size_t j) { return a[i * C + j]; }
  float operator()(std::size_t i, std::size_t j) const { return a[i * C + j]; }

  static Mat identity() {
    static_assert(R == C);
    Mat m;
    for (std::size_t i = 0; i < R; ++i) m(i, i) = 1.0f;
    return m;
  }
  static Mat diagonal(const Vec<R>& d) {
    static_assert(R == C);
    Mat m;
    for (std::size_t i = 0; i < R; ++i) m(i, i) = d[i];
    return m;
  }
};

template <std::size_t R, std::size_t K, std::size_t C>
Mat<R, C> operator*(const Mat<R, K>& x, const Mat<K, C>& y) {
  // Loop order i, k, j: each entry still accumulates over k ascending from
  // +0.0, but the inner loop runs across independent entries.
  Mat<R, C> out;
  for (std::size_t i = 0; i < R; ++i) {
    float* row = &out.a[i * C];
    for (std::size_t k = 0; k < K; ++k) {
      const float xik = x(i, k);
      const float* yk = &y.a[k * C];
      for (std::size_t j = 0; j < C; ++j) row[j] += xik * yk[j];
    }
  }
  return out;
}

template <std::size_t R, std::size_t K>
Vec<R> operator*(const Mat<R, K>& x, const Vec<K>& v) {
  Vec<R> out{};
  for (std::size_t i = 0; i < R; ++i) {
    float s = 0.0f;
    for (std::size_t k = 0; k < K; ++k) s += x(i, k) * v[k];
    out[i] = s;
  }
  return out;
}

template <std::size_t R, std::size_t C>
Mat<C, R> transpose(const Mat<R, C>& x) {
  Mat<C, R> out;
  for (std::size_t i = 0; i < R; ++i)
    for (std::size_t j = 0; j < C; ++j) out(j, i) = x(i, j);
  return out;
}

template <std::size_t R, std::size_t C>
Mat<R, C> operator+(const Mat<R, C>& x, const Mat<R, C>& y) {
  Mat<R, C> out;
  for (std::size_t i = 0; i < R * C; ++i) out.a[i] = x.a[i] + y.a[i];
  return out;
}

template <std::size_t R, std::size_t C>
Mat<R, C> operator-(const Mat<R, C>& x, const Mat<R, C>& y) {
  Mat<R, C> out;
  for (std::size_t i = 0; i < R * C; ++i) out.a[i] = x.a[i] - y.a[i];
  return out;
}

template <std::size_t N>
Vec<N> operator+(const Vec<N>& x, const Vec<N>& y) {
  Vec<N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = x[i] + y[i];
  return out;
}

template <std::size_t N>
Vec<N> operator-(const Vec<N>& x, const Vec<N>& y) {
  Vec<N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = x[i] - y[i];
  return out;
}

// False when any value is an infinity or NaN (exponent bits all ones).
template <std::size_t N>
bool all_finite(const std::array<float, N>& values) {
  std::uint32_t flags = 0;
  for (const float v : values) {
    // Adding one unit of exponent carries into the sign bit exactly when
    // the exponent is all ones.
    flags |= (std::bit_cast<std::uint32_t>(v) & 0x7f800000u) + 0x00800000u;
  }
  return (flags & 0x80000000u) == 0;
}

// Inverse of a 4x4 matrix by cofactors (adjugate divided by the determinant).
// Each 3x3 minor is expanded along its first row and the determinant along
// the first row of x, all added left to right. Returns false and leaves `out`
// untouched when the determinant is exactly zero (+0.0 or -0.0); a NaN
// determinant is not zero and goes through the division.
bool inverse4(const Mat<4, 4>& x, Mat<4, 4>& out);

// The inverse of x, or the identity when its determinant is exactly zero.
Mat<4, 4> inverse4_or_identity(const Mat<4, 4>& x);

}  // namespace kestrix
