// Time per Kalman predict and update over many tracks, per vector target.
//
//   g++ -std=c++20 -O2 -ffp-contract=off -Isrc bench/kalman_steps.cpp \
//       src/utils/*.cpp -o build/kalman_steps && build/kalman_steps [tracks] [rounds]
//
// Built against an older tree without utils/simd.h (-DKESTRIX_NO_SIMD) it
// times that tree's filter, for a before/after comparison.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "utils/kalman.h"
#ifndef KESTRIX_NO_SIMD
#include "utils/simd.h"
#endif

namespace {

// Times a Kalman filter's predict and update separately and prints the median cost per track in
// nanoseconds. Each round predicts every track, then updates every track against a measurement
// that stays fixed for the whole run, and the states carry over from one round to the next. The
// run is repeated for each vector target that can be forced, or done once when built without the
// SIMD header.
struct State {
  kestrix::Mean mean;
  kestrix::Covariance cov;
};

// Takes a copy so that sorting leaves the caller's order alone. An even count gives the upper
// middle value: 50 rounds pick index 25, the 26th smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run(const char* label, std::size_t tracks, int rounds) {
  const kestrix::KalmanFilter kf;
  // The fixed seed gives every target the same starting states and measurements, so their times
  // compare.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> pos(0.0f, 1000.0f), size(20.0f, 200.0f);
  std::vector<State> states(tracks);
  std::vector<kestrix::Xyah> z(tracks);
  for (std::size_t i = 0; i < tracks; ++i) {
    const kestrix::Gaussian g = kf.initiate({pos(rng), pos(rng), 0.5f, size(rng)});
    states[i] = {g.mean, g.covariance};
    // Slightly off the initial mean, so the first update has a real correction to apply.
    z[i] = {g.mean[0] + 1.0f, g.mean[1] - 1.0f, 0.5f, g.mean[3] + 0.5f};
  }
  std::vector<double> predict_ns, update_ns;
  float sink = 0.0f;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    for (State& s : states) {
      const kestrix::Gaussian g = kf.predict(s.mean, s.cov);
      s.mean = g.mean;
      s.cov = g.covariance;
    }
    // Ends the predict time and starts the update time, so no work falls between the two.
    auto t1 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < tracks; ++i) {
      const kestrix::Gaussian g = kf.update(states[i].mean, states[i].cov, z[i]);
      states[i].mean = g.mean;
      states[i].cov = g.covariance;
    }
    auto t2 = std::chrono::steady_clock::now();
    sink += states[0].mean[0];
    predict_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / tracks);
    update_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count() / tracks);
  }
  // The printed text depends on sink, which keeps the optimizer from discarding the filter
  // results.
  std::printf("%-10s tracks %6zu  predict %7.1f ns  update %7.1f ns  (median of %d rounds)%s\n",
              label, tracks, median(predict_ns), median(update_ns), rounds,
              sink == 12345.0f ? " " : "");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t tracks = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
#ifdef KESTRIX_NO_SIMD
  run("scalar", tracks, rounds);
#else
  for (const auto t : {kestrix::simd::Target::Baseline, kestrix::simd::Target::Avx2}) {
    // A target that cannot be forced prints no line.
    if (!kestrix::simd::force(t)) continue;
    run(std::string(kestrix::simd::name(t)).c_str(), tracks, rounds);
  }
#endif
  return 0;
}
