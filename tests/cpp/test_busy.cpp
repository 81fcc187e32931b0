// The per-tracker lock: other threads wait, the holder's own thread is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "binding/busy.h"

namespace kestrix::py {
namespace {

auto plain_wait = [](auto&& wait) { wait(); };

TEST(BusyLock, HolderThreadIsRefusedOthersWait) {
  BusyLock lock;
  ASSERT_TRUE(lock.acquire(plain_wait));
  EXPECT_FALSE(lock.acquire(plain_wait));  // re-entry: refused at once

  std::atomic<bool> waited{false}, done{false};
  std::thread other([&] {
    EXPECT_TRUE(lock.acquire([&](auto&& wait) {
      waited = true;
      wait();
    }));
    done = true;
    lock.release();
  });
  while (!waited) std::this_thread::yield();
  EXPECT_FALSE(done);  // still waiting while the first thread holds the lock
  lock.release();
  other.join();
  EXPECT_TRUE(done);
  ASSERT_TRUE(lock.acquire(plain_wait));  // free again
  lock.release();
}

TEST(BusyLock, ExcludesAcrossManyThreads) {
  BusyLock lock;
  long counter = 0;  // guarded by the lock only
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(lock.acquire(plain_wait));
        BusyHold hold;
        hold.adopt(lock);
        counter = counter + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, 4 * 20000);
}

}  // namespace
}  // namespace kestrix::py
