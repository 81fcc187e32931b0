// Trackers driven from several threads, for ThreadSanitizer
// (scripts/ci_tsan.sh) as much as for the plain assertions.
//
// Different trackers in different threads share nothing: each thread's rows
// equal a run on one thread. One tracker shared by threads is stepped only
// under its busy lock: other threads wait their turn, and the frames leave
// the tracker exactly as the same frames stepped in order on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "binding/busy.h"
#include "scene.h"
#include "trackers/botsort/tracker.h"
#include "trackers/bytetrack/tracker.h"
#include "trackers/deepocsort/tracker.h"
#include "trackers/deepsort/tracker.h"
#include "trackers/ocsort/tracker.h"
#include "trackers/sort/tracker.h"
#include "trackers/tracktrack/tracker.h"

namespace kestrix {
namespace {

using Step = std::function<void(const Frame&, std::vector<TrackRow>&)>;

// A fresh tracker of one class behind a type-erased step.
struct Kind {
  const char* name;
  std::function<Step()> make;
};

template <class Tracker, class Params>
Kind kind(const char* name, Params params) {
  return {name, [params] {
            auto tracker = std::make_shared<Tracker>(params);
            return Step([tracker](const Frame& f, std::vector<TrackRow>& rows) { tracker->update(f, rows); });
          }};
}

std::vector<Kind> kinds() {
  return {
      kind<sort::Tracker>("SORT", sort::Params{}),
      kind<bytetrack::Tracker>("BYTETRACK", bytetrack::Params{}),
      kind<ocsort::Tracker>("OCSORT", ocsort::Params{}),
      kind<botsort::Tracker>("BOTSORT", botsort::Params{}),
      kind<deepocsort::Tracker>("DEEPOCSORT", deepocsort::Params{}),
      kind<deepsort::Tracker>("DEEPSORT", deepsort::Params{}),
      kind<tracktrack::Tracker>("TRACKTRACK", tracktrack::Params{}),
  };
}

std::vector<Frame> scene(std::uint32_t seed) {
  testing::SceneOptions o;
  o.seed = seed;
  o.objects = 25;
  o.frames = 30;
  o.embedding_dim = 8;
  o.camera_motion = true;
  o.nan_rate = 0.02f;
  return testing::make_scene(o);
}

using Rows = std::vector<std::vector<TrackRow>>;

Rows run(const Step& step, const std::vector<Frame>& frames) {
  Rows out;
  for (const Frame& f : frames) {
    std::vector<TrackRow> rows;
    step(f, rows);
    out.push_back(std::move(rows));
  }
  return out;
}

TEST(Threads, DifferentTrackersInParallelMatchOneThread) {
  constexpr int kThreads = 4;
  for (const Kind& k : kinds()) {
    std::vector<std::vector<Frame>> scenes;
    std::vector<Rows> expected;
    for (int t = 0; t < kThreads; ++t) {
      scenes.push_back(scene(static_cast<std::uint32_t>(t % 2 + 1)));
      expected.push_back(run(k.make(), scenes.back()));
    }
    std::vector<Rows> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] { got[t] = run(k.make(), scenes[t]); });
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
      EXPECT_TRUE(testing::same_rows(got[t], expected[t])) << k.name << " thread " << t;
  }
}

TEST(Threads, OneTrackerSharedByThreadsStepsOneCallAtATime) {
  constexpr int kThreads = 4;
  const std::vector<Frame> frames = scene(7);
  auto plain_wait = [](auto&& wait) { wait(); };
  for (const Kind& k : kinds()) {
    const Step shared = k.make();
    py::BusyLock busy;
    std::size_t next = 0;  // the next frame to offer; guarded by the lock only
    Rows got;              // likewise
    std::atomic<int> refused{0};

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (;;) {
          if (!busy.acquire(plain_wait)) {  // only the holder's own thread is refused
            refused.fetch_add(1);
            return;
          }
          py::BusyHold hold;
          hold.adopt(busy);
          if (next == frames.size()) return;
          std::vector<TrackRow> rows;
          shared(frames[next], rows);
          got.push_back(std::move(rows));
          ++next;
        }
      });
    }
    for (std::thread& th : threads) th.join();

    EXPECT_EQ(refused.load(), 0) << k.name;
    EXPECT_TRUE(testing::same_rows(got, run(k.make(), frames))) << k.name;
  }
}

}  // namespace
}  // namespace kestrix
