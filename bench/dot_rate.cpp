// Rate of the blocked dot-product kernel against the processor's peak for
// separate multiplies and adds (no fused multiply-add), per vector target.
//
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/dot_rate.cpp src/utils/dot_products.cpp \
//       src/utils/simd.cpp -o build/dot_rate && build/dot_rate [rows] [columns] [repeats]
//
// The peak is measured, not assumed: twelve independent chains of
// acc = acc + x * y in registers, as wide as the target's vectors. The
// kernel runs a gallery of `rows` samples (default 100) against `columns`
// features (default 112) for D = 64, 128, 512, 2048, and the column kernel
// runs the same gallery against one feature. Rates are multiply-adds
// (one multiply and one add) per second; the median of the repeats, each of
// at least 50 ms of this thread's processor time, alternating peak and kernel so that the load of a shared
// machine falls on both alike.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "utils/dot_products.h"
#include "utils/simd.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

volatile float sink;

// Processor time of this thread: on a shared machine, wall time would count
// the other processes' turns.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class V>
__attribute__((always_inline)) inline double peak_chains(long iters) {
  constexpr int kChains = 12;
  V acc[kChains], x[kChains];
  for (int c = 0; c < kChains; ++c) {
    acc[c] = V{} + 1.0f;
    x[c] = V{} + (1.0f + 1e-3f * static_cast<float>(c));
  }
  const V y = V{} + static_cast<float>(sink) + 1e-6f;
  const double t0 = thread_seconds();
  for (long i = 0; i < iters; ++i) {
#pragma GCC unroll 12
    for (int c = 0; c < kChains; ++c) acc[c] = acc[c] + x[c] * y;
  }
  const double s = thread_seconds() - t0;
  float total = 0.0f;
  for (int c = 0; c < kChains; ++c) total += acc[c][0];
  sink = total;
  return static_cast<double>(iters) * kChains * (sizeof(V) / sizeof(float)) / s;
}

__attribute__((noinline)) double peak_baseline(long iters) { return peak_chains<kestrix::simd::F4>(iters); }
#if defined(KESTRIX_HAVE_AVX2_KERNELS)
__attribute__((noinline, target("avx2"))) double peak_avx2(long iters) {
  return peak_chains<kestrix::simd::F8>(iters);
}
#endif

double peak(kestrix::simd::Target t, long iters) {
#if defined(KESTRIX_HAVE_AVX2_KERNELS)
  if (t == kestrix::simd::Target::Avx2) return peak_avx2(iters);
#endif
  (void)t;
  return peak_baseline(iters);
}

struct Problem {
  std::vector<std::vector<float>> samples;
  std::vector<const float*> rows;
  std::vector<float> cols_t, out;
  std::size_t dim, stride;
};

Problem make(std::size_t rows, std::size_t cols, std::size_t dim) {
  std::mt19937 rng(1);
  std::normal_distribution<float> g;
  Problem p;
  p.dim = dim;
  p.stride = (cols + kestrix::kDotColumns - 1) / kestrix::kDotColumns * kestrix::kDotColumns;
  p.samples.assign(rows, std::vector<float>(dim));
  for (auto& s : p.samples)
    for (float& x : s) x = g(rng);
  for (const auto& s : p.samples) p.rows.push_back(s.data());
  p.cols_t.assign(dim * p.stride, 0.0f);
  for (std::size_t k = 0; k < dim; ++k)
    for (std::size_t j = 0; j < cols; ++j) p.cols_t[k * p.stride + j] = g(rng);
  p.out.resize(rows * p.stride);
  return p;
}

// Multiply-adds per second of the useful columns.
double kernel_rate(Problem& p, std::size_t cols, double seconds) {
  const double t0 = thread_seconds();
  long calls = 0;
  double s = 0.0;
  do {
    kestrix::dot_products(p.rows, p.cols_t.data(), p.dim, p.stride, p.out.data());
    ++calls;
    s = thread_seconds() - t0;
  } while (s < seconds);
  sink = p.out[0];
  return static_cast<double>(calls) * p.rows.size() * cols * p.dim / s;
}

// The same for dot_column: every row against the first feature.
double column_rate(Problem& p, double seconds) {
  std::vector<float> col(p.dim);
  for (std::size_t k = 0; k < p.dim; ++k) col[k] = p.cols_t[k * p.stride];
  const double t0 = thread_seconds();
  long calls = 0;
  double s = 0.0;
  do {
    kestrix::dot_column(p.rows, col.data(), p.dim, p.out.data());
    ++calls;
    s = thread_seconds() - t0;
  } while (s < seconds);
  sink = p.out[0];
  return static_cast<double>(calls) * p.rows.size() * p.dim / s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::size_t cols = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 112;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 7;
  std::printf("gallery %zu samples x %zu features; median of %d repeats; G = 1e9 multiply-adds/s\n",
              rows, cols, repeats);
  std::printf("%-9s %6s %10s %10s %9s %10s %9s\n", "target", "D", "peak G/s", "kernel G/s", "of peak",
              "column G/s", "of peak");
  for (const auto t : {kestrix::simd::Target::Baseline, kestrix::simd::Target::Avx2}) {
    if (!kestrix::simd::force(t)) continue;
    long iters = 1 << 20;  // peak loop sized to about 50 ms
    while (peak(t, iters) * 0.05 > static_cast<double>(iters) * 12 * 8 * 2) iters *= 2;
    for (const std::size_t dim : {64u, 128u, 512u, 2048u}) {
      Problem p = make(rows, cols, dim);
      std::vector<double> peaks, rates, column_rates;
      for (int r = 0; r < repeats; ++r) {
        peaks.push_back(peak(t, iters));
        rates.push_back(kernel_rate(p, cols, 0.05));
        column_rates.push_back(column_rate(p, 0.05));
      }
      const double pk = median(peaks), kr = median(rates), cr = median(column_rates);
      std::printf("%-9s %6zu %10.2f %10.2f %8.0f%% %10.2f %8.0f%%\n", kestrix::simd::name(t).data(),
                  dim, pk / 1e9, kr / 1e9, 100.0 * kr / pk, cr / 1e9, 100.0 * cr / pk);
    }
  }
  return 0;
}
