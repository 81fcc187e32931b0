// The helper threads behind the batch step, for ThreadSanitizer
// (scripts/ci_tsan.sh) as much as for the plain assertions: every index is
// run once, calls from several threads share the helpers, and trackers
// stepped on helpers (their busy locks taken in address order by callers
// that share some of them) end as stepped on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "binding/busy.h"
#include "scene.h"
#include "trackers/ocsort/tracker.h"
#include "utils/archive.h"
#include "utils/thread_pool.h"

namespace kestrix {
namespace {

TEST(ThreadPool, RunsEveryIndexOnceWithAnyNumberOfHelpers) {
  ThreadPool pool;
  for (std::size_t count : {0u, 1u, 2u, 7u, 300u}) {
    for (std::size_t helpers : {0u, 1u, 3u, 50u}) {
      std::vector<std::atomic<int>> calls(count);
      pool.run(count, helpers, [&](std::size_t i) { calls[i].fetch_add(1); });
      for (std::size_t i = 0; i < count; ++i)
        ASSERT_EQ(calls[i].load(), 1) << count << " " << helpers << " " << i;
    }
  }
  // Helpers are kept, and never more than the largest call could use.
  EXPECT_EQ(pool.helpers(), 50u);
}

TEST(ThreadPool, CallsFromSeveralThreadsShareTheHelpers) {
  ThreadPool pool;
  constexpr int kCallers = 4, kRounds = 200;
  std::vector<long> sums(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        std::vector<long> out(16);  // written by whichever thread runs the index
        pool.run(out.size(), 2, [&](std::size_t i) { out[i] = static_cast<long>(i) + c; });
        for (long v : out) sums[c] += v;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(sums[c], kRounds * (120L + 16L * c));
}

TEST(ThreadPool, BeforeWaitRunsOnceOnTheCallerAfterItsLastIndex) {
  ThreadPool pool;
  const std::thread::id me = std::this_thread::get_id();
  for (std::size_t helpers : {0u, 1u, 3u}) {
    std::atomic<std::size_t> mine{0};  // indices the caller ran
    std::vector<std::size_t> seen;     // what it had run when before_wait ran, on the caller
    pool.run(
        40, helpers,
        [&](std::size_t) {
          if (std::this_thread::get_id() == me) mine.fetch_add(1);
        },
        [&] { seen.push_back(std::this_thread::get_id() == me ? mine.load() : 1000); });
    EXPECT_EQ(seen, std::vector<std::size_t>{mine.load()}) << helpers;
  }
}

// Whether a helper joins `pool`'s next call: its first index waits (up to
// seconds, not for ever) for another thread to take an index.
bool helper_joins(ThreadPool& pool) {
  std::atomic<int> entered{0};
  bool joined = false;
  pool.run(2, 1, [&](std::size_t i) {
    entered.fetch_add(1);
    if (i != 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (entered.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    joined = entered.load() == 2;
  });
  return joined;
}

// A helper is found by the next call however it waits for it: watching
// right after a call, asleep once the watch is over, or woken by prepare()
// (watching again, or asleep after that watch too).
TEST(ThreadPool, HelpersJoinTheNextCallWhetherWatchingOrAsleep) {
  ThreadPool pool;
  pool.prepare(1);
  EXPECT_EQ(pool.helpers(), 1u);
  EXPECT_TRUE(helper_joins(pool)) << "woken by prepare";
  EXPECT_TRUE(helper_joins(pool)) << "watching after a call";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(helper_joins(pool)) << "asleep";
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pool.prepare(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(helper_joins(pool)) << "asleep after prepare's watch";
  pool.prepare(1);
  pool.shut_down();  // stops a watching helper too
  EXPECT_EQ(pool.helpers(), 0u);
}

TEST(ThreadPool, AfterShutDownCallsRunOnTheCallingThread) {
  ThreadPool pool;
  pool.run(4, 3, [](std::size_t) {});
  pool.shut_down();
  EXPECT_EQ(pool.helpers(), 0u);
  const std::thread::id me = std::this_thread::get_id();
  bool elsewhere = false;
  pool.run(4, 3, [&](std::size_t) { elsewhere |= std::this_thread::get_id() != me; });
  EXPECT_FALSE(elsewhere);
}

// A tracker behind its busy lock, as the binding holds one.
struct Guarded {
  py::BusyLock busy;
  ocsort::Tracker tracker{ocsort::Params{}};
  std::vector<TrackRow> rows;
};

std::vector<std::uint8_t> saved(const ocsort::Tracker& t) {
  StateWriter out;
  out(t);
  return out.finish();
}

TEST(ThreadPool, BatchesSharingTrackersStepThemUnderTheirLocks) {
  testing::SceneOptions o;
  o.objects = 20;
  o.frames = 1;
  const Frame frame = testing::make_scene(o).front();  // the same frame every call
  constexpr int kTrackers = 6, kRounds = 40;
  std::vector<std::unique_ptr<Guarded>> trackers;
  for (int k = 0; k < kTrackers; ++k) trackers.push_back(std::make_unique<Guarded>());
  ThreadPool pool;
  // Each caller steps every tracker of its batch once per round: the locks
  // in address order, the steps on the pool.
  auto batch_loop = [&](std::vector<Guarded*> batch) {
    std::sort(batch.begin(), batch.end());
    for (int r = 0; r < kRounds; ++r) {
      for (Guarded* g : batch) g->busy.acquire([](auto&& wait) { wait(); });
      pool.run(batch.size(), 1, [&](std::size_t i) {
        batch[i]->rows.clear();
        batch[i]->tracker.update(frame, batch[i]->rows);
      });
      for (Guarded* g : batch) g->busy.release();
    }
  };
  std::vector<Guarded*> all, reversed, odd;
  for (int k = 0; k < kTrackers; ++k) all.push_back(trackers[k].get());
  reversed.assign(all.rbegin(), all.rend());
  for (int k = 1; k < kTrackers; k += 2) odd.push_back(all[k]);
  std::thread a(batch_loop, all), b(batch_loop, reversed), c(batch_loop, odd);
  a.join();
  b.join();
  c.join();
  ocsort::Tracker twice(ocsort::Params{}), thrice(ocsort::Params{});
  std::vector<TrackRow> rows;
  for (int r = 0; r < 2 * kRounds; ++r) twice.update(frame, rows);
  for (int r = 0; r < 3 * kRounds; ++r) thrice.update(frame, rows);
  for (int k = 0; k < kTrackers; ++k)
    EXPECT_EQ(saved(trackers[k]->tracker), saved(k % 2 ? thrice : twice)) << k;
}

}  // namespace
}  // namespace kestrix
