// The core steps of many streams with no Python in between: the frames
// bench/parallel.py writes, stepped through the C++ API on one thread,
// stream by stream within each frame, as update_batch with one thread runs
// them. Prints the best microseconds per frame of all streams over the
// repeats, in wall time and in the thread's processor time (which a busy
// machine disturbs less): the floor for the batch call's time.
//
// With THREADS above 1, the streams are dealt out to that many threads
// (stream s to thread s % THREADS), each stepping its own streams through
// every frame with nothing shared: the best a machine can do for one thread
// per camera. The processor time is then the whole process's.
//
//   g++ -std=c++20 -O2 -ffp-contract=off -Iinclude -Isrc bench/core_steps.cpp \
//       src/api/*.cpp src/binding/classes/*.cpp src/binding/state.cpp \
//       build/<dir>/libkestrix_core.a -o build/core_steps
//   build/core_steps CLASS FRAMES_FILE [repeats=5] [threads=1]
//
// FRAMES_FILE: u32 streams, u32 frames, then for each frame and each
// stream: u32 n, u32 embedding dim d (0: none), u8 (1: camera motion
// follows), n*4 f32 boxes, n f32 scores, n i64 class ids, n*d f32
// embeddings, 6 f32 camera motion.
#include <kestrix/kestrix.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct StreamFrame {
  std::size_t dim = 0;
  std::vector<float> boxes, scores, embeddings, motion;
  std::vector<std::int64_t> class_ids;
};

template <class T>
void read(std::FILE* f, T* out, std::size_t count) {
  if (count != 0 && std::fread(out, sizeof(T), count, f) != count) {
    std::fprintf(stderr, "short frames file\n");
    std::exit(2);
  }
}

double cpu_us(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
}

double thread_us() { return cpu_us(CLOCK_THREAD_CPUTIME_ID); }

using Frames = std::vector<std::vector<StreamFrame>>;

void step(kestrix::Tracker& tracker, const StreamFrame& sf, kestrix::Result& result) {
  tracker.step({.boxes = sf.boxes,
                .scores = sf.scores,
                .class_ids = sf.class_ids,
                .embeddings = sf.embeddings,
                .embedding_dim = sf.dim,
                .camera_motion = sf.motion},
               result);
}

// Every frame of the streams s % threads == t, on thread t; returns the
// wall and process time in microseconds and adds the rows to `checksum`.
std::pair<double, double> run_threads(const char* cls, const Frames& data, std::size_t threads,
                                      std::size_t& checksum) {
  const std::size_t streams = data.front().size();
  std::vector<kestrix::Tracker> trackers;
  for (std::size_t s = 0; s < streams; ++s) trackers.push_back(kestrix::Tracker::create(cls));
  std::vector<std::size_t> rows(threads, 0);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_us(CLOCK_PROCESS_CPUTIME_ID);
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      kestrix::Result result;
      for (const auto& frame : data) {
        for (std::size_t s = t; s < streams; s += threads) {
          step(trackers[s], frame[s], result);
          rows[t] += result.size();
        }
      }
    });
  }
  for (std::thread& th : pool) th.join();
  const double cpu = cpu_us(CLOCK_PROCESS_CPUTIME_ID) - cpu_start;
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  for (std::size_t r : rows) checksum += r;
  return {wall, cpu};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CLASS FRAMES_FILE [repeats] [threads]\n", argv[0]);
    return 2;
  }
  const char* cls = argv[1];
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  const std::size_t threads = argc > 4 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[4]))) : 1;
  std::FILE* f = std::fopen(argv[2], "rb");
  if (f == nullptr) return 2;
  std::uint32_t head[2];
  read(f, head, 2);
  const std::size_t streams = head[0], frames = head[1];
  Frames data(frames, std::vector<StreamFrame>(streams));
  for (auto& frame : data) {
    for (StreamFrame& s : frame) {
      std::uint32_t n, dim;
      std::uint8_t has_motion;
      read(f, &n, 1);
      read(f, &dim, 1);
      read(f, &has_motion, 1);
      s.dim = dim;
      s.boxes.resize(4 * n);
      s.scores.resize(n);
      s.class_ids.resize(n);
      s.embeddings.resize(n * dim);
      read(f, s.boxes.data(), s.boxes.size());
      read(f, s.scores.data(), n);
      read(f, s.class_ids.data(), n);
      read(f, s.embeddings.data(), s.embeddings.size());
      if (has_motion) {
        s.motion.resize(6);
        read(f, s.motion.data(), 6);
      }
    }
  }
  std::fclose(f);

  double best = 1e300, best_cpu = 1e300;
  std::size_t checksum = 0;
  for (int r = 0; r < repeats; ++r) {
    if (threads > 1) {
      const auto [wall, cpu] = run_threads(cls, data, threads, checksum);
      best = std::min(best, wall / static_cast<double>(frames));
      best_cpu = std::min(best_cpu, cpu / static_cast<double>(frames));
      continue;
    }
    std::vector<kestrix::Tracker> trackers;
    std::vector<kestrix::Result> results(streams);
    for (std::size_t s = 0; s < streams; ++s) trackers.push_back(kestrix::Tracker::create(cls));
    double total = 0, cpu = 0;
    for (const auto& frame : data) {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = thread_us();
      for (std::size_t s = 0; s < streams; ++s) {
        step(trackers[s], frame[s], results[s]);
      }
      cpu += thread_us() - cpu_start;
      total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                   .count();
      for (const kestrix::Result& res : results) checksum += res.size();
    }
    best = std::min(best, total / static_cast<double>(frames));
    best_cpu = std::min(best_cpu, cpu / static_cast<double>(frames));
  }
  std::printf("%.3f %.3f %zu\n", best, best_cpu, checksum);
  return 0;
}
