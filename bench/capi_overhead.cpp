// Per-frame time of the C API over the C++ API, side by side in one process:
// the same frames of N objects through a tracker of each API, in turns, for
// several repeats; prints the median time per frame of each and their ratio.
// The C API's work beyond the C++ API's is its argument checks and the
// exception guard; its rows are the C++ rows, not copied.
//
//   cmake --install <build> --prefix /tmp/kestrix
//   g++ -std=c++20 -O2 bench/capi_overhead.cpp -o build/capi_overhead \
//       $(PKG_CONFIG_PATH=/tmp/kestrix/lib/pkgconfig pkg-config --cflags --libs kestrix) \
//       -Wl,-rpath,/tmp/kestrix/lib
//   build/capi_overhead [objects=100] [frames=300] [repeats=15]
#include <kestrix/kestrix.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <kestrix/kestrix.hpp>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kDim = 16;

struct Frame {
  std::vector<float> boxes, scores, embeddings;
  std::vector<std::int64_t> class_ids;
  std::size_t count() const { return scores.size(); }
};

// Objects walking across a wide image, each missed one frame in twenty.
std::vector<Frame> make_frames(std::size_t objects, std::size_t frames) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(-1.0f, 1.0f), unit(0.0f, 1.0f);
  std::vector<Frame> out(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t i = 0; i < objects; ++i) {
      if (unit(rng) < 0.05f) continue;
      const float x = 60.0f * static_cast<float>(i % 25) + 2.0f * static_cast<float>(f);
      const float y = 120.0f * static_cast<float>(i / 25) + static_cast<float>(f);
      out[f].boxes.insert(out[f].boxes.end(), {x + jitter(rng), y + jitter(rng), 40, 90});
      out[f].scores.push_back(0.3f + 0.7f * unit(rng));
      out[f].class_ids.push_back(static_cast<std::int64_t>(i % 3));
      for (std::size_t k = 0; k < kDim; ++k)
        out[f].embeddings.push_back((k == i % kDim ? 1.0f : 0.0f) + 0.05f * jitter(rng));
    }
  }
  return out;
}

using Clock = std::chrono::steady_clock;

// Microseconds per frame for the whole sequence; `rows` counts what was read.
double run_cpp(const char* cls, bool embeddings, const std::vector<Frame>& frames,
               std::size_t& rows) {
  kestrix::Tracker tracker = kestrix::Tracker::create(cls);
  kestrix::Result result;
  const auto start = Clock::now();
  for (const Frame& f : frames) {
    tracker.step({.boxes = f.boxes,
                  .scores = f.scores,
                  .class_ids = f.class_ids,
                  .embeddings = embeddings ? std::span<const float>(f.embeddings)
                                           : std::span<const float>(),
                  .embedding_dim = kDim},
                 result);
    for (const kestrix::Row& r : result) rows += static_cast<std::size_t>(r.track_id);
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(frames.size());
}

double run_c(const char* cls, bool embeddings, const std::vector<Frame>& frames,
             std::size_t& rows) {
  kx_tracker* tracker = nullptr;
  if (kx_create(cls, nullptr, 0, &tracker) != KX_OK) std::abort();
  const auto start = Clock::now();
  for (const Frame& f : frames) {
    const kx_frame frame = {f.count(),
                            f.boxes.data(),
                            f.scores.data(),
                            f.class_ids.data(),
                            embeddings ? f.embeddings.data() : nullptr,
                            f.count(),
                            kDim,
                            nullptr};
    if (kx_step(tracker, &frame) != KX_OK) std::abort();
    std::size_t count;
    const kx_row* r = kx_rows(tracker, &count);
    for (std::size_t i = 0; i < count; ++i) rows += static_cast<std::size_t>(r[i].track_id);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                    static_cast<double>(frames.size());
  kx_destroy(tracker);
  return us;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t objects = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::size_t nframes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 15;
  const std::vector<Frame> frames = make_frames(objects, nframes);
  std::printf("%zu objects, %zu frames, %d repeats: median us per frame\n", objects, nframes,
              repeats);
  std::printf("%-10s %10s %10s %8s\n", "class", "C++ API", "C API", "C / C++");
  for (const auto& [cls, embeddings] :
       {std::pair{"SORT", false}, {"BYTETRACK", false}, {"OCSORT", false}, {"DEEPSORT", true}}) {
    std::vector<double> cpp, c, ratio;
    std::size_t rows_cpp = 0, rows_c = 0;
    for (int r = 0; r < repeats; ++r) {
      // In turns, each first half of the time, so that drift hits both alike.
      double a, b;
      if (r % 2 == 0) {
        a = run_cpp(cls, embeddings, frames, rows_cpp);
        b = run_c(cls, embeddings, frames, rows_c);
      } else {
        b = run_c(cls, embeddings, frames, rows_c);
        a = run_cpp(cls, embeddings, frames, rows_cpp);
      }
      cpp.push_back(a);
      c.push_back(b);
      ratio.push_back(b / a);
    }
    if (rows_cpp != rows_c) {
      std::fprintf(stderr, "%s: the two APIs reported different rows\n", cls);
      return 1;
    }
    std::printf("%-10s %10.2f %10.2f %8.3f\n", cls, median(cpp), median(c), median(ratio));
  }
  return 0;
}
