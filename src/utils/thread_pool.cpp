#include "utils/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <unistd.h>

#include "utils/spin_pause.h"

namespace kestrix {
namespace {

using Clock = std::chrono::steady_clock;

// How long a thread watches for what it waits for before it sleeps: longer
// than a batch caller takes between calls and than a helper usually takes
// to finish its last index.
constexpr auto kWatch = std::chrono::microseconds(200);

// Watching only pays where every thread involved can have a processor.
bool may_watch() { return processor_count() > 1; }

// Calls done() between pauses until it returns true or kWatch has passed;
// returns its last answer.
template <class Done>
bool watch(Done&& done) {
  if (!may_watch()) return done();
  const auto until = Clock::now() + kWatch;
  for (;;) {
    if (done()) return true;
    for (int i = 0; i < 16; ++i) spin_pause();
    if (Clock::now() >= until) return done();
  }
}

}  // namespace

ThreadPool::ThreadPool() : owner_(getpid()) {}

ThreadPool::~ThreadPool() { shut_down(); }

void ThreadPool::shut_down() {
  // In a child made by fork the helpers do not exist and the mutex may be
  // held for good.
  if (owner_ != getpid()) return;
  std::vector<std::thread> threads;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (callers_ > 0) return;
    stopping_.store(true, std::memory_order_relaxed);
    threads.swap(threads_);
  }
  work_.notify_all();
  for (std::thread& t : threads) t.join();
}

std::size_t ThreadPool::helpers() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void ThreadPool::drain(Job& job) {
  for (std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed); i < job.count;
       i = job.next.fetch_add(1, std::memory_order_relaxed))
    job.call(job.task, i);
}

void ThreadPool::start_helpers(std::size_t wanted) {
  while (!stopping_ && threads_.size() < wanted) {
    try {
      threads_.emplace_back([this] { helper_loop(); });
    } catch (const std::system_error&) {
      return;  // no more threads: run with those there are
    }
  }
}

ThreadPool::Job* ThreadPool::open_job() {
  for (Job* job : jobs_)
    if (job->seats > 0 && job->next.load(std::memory_order_relaxed) < job->count) return job;
  return nullptr;
}

void ThreadPool::watch_for_job(std::uint64_t seen) const {
  watch([&] {
    return posted_.load(std::memory_order_acquire) != seen ||
           stopping_.load(std::memory_order_relaxed);
  });
}

void ThreadPool::helper_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool watching = false;  // just worked or was woken: watch before sleeping
  for (;;) {
    if (stopping_) return;
    if (Job* job = open_job()) {
      --job->seats;
      job->inside.fetch_add(1, std::memory_order_relaxed);
      lock.unlock();
      drain(*job);
      lock.lock();
      // The caller may see the count drop without the mutex and return:
      // nothing of the job is touched after this.
      if (job->inside.fetch_sub(1, std::memory_order_acq_rel) == 1) left_.notify_all();
      watching = true;
      continue;
    }
    if (watching) {
      watching = false;
      const std::uint64_t seen = posted_.load(std::memory_order_acquire);
      lock.unlock();
      watch_for_job(seen);
      lock.lock();
      continue;
    }
    const std::uint64_t wakes = wakes_;
    ++sleepers_;
    work_.wait(lock, [&] { return stopping_ || wakes_ != wakes || open_job() != nullptr; });
    --sleepers_;
    watching = true;
  }
}

void ThreadPool::prepare(std::size_t helpers) {
  if (helpers == 0) return;
  std::size_t woken = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    start_helpers(helpers);
    woken = std::min(helpers, sleepers_);
    if (woken > 0) ++wakes_;
  }
  // Every sleeper sees the new count; those not notified stay asleep until
  // their next notification, when they find nothing and sleep again.
  for (std::size_t k = 0; k < woken; ++k) work_.notify_one();
}

void ThreadPool::run_erased(std::size_t count, std::size_t helpers,
                            void (*call)(void*, std::size_t), void* task,
                            void (*before_wait)(void*), void* waiting) {
  Job job;
  job.call = call;
  job.task = task;
  job.count = count;
  // A helper is worth waking only for an index the caller has not reached.
  helpers = std::min(helpers, count == 0 ? 0 : count - 1);
  bool shared = false;  // whether helpers were asked to join
  if (helpers > 0) {
    std::size_t seats = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      start_helpers(helpers);
      seats = job.seats = std::min(helpers, threads_.size());
      shared = seats > 0;
      if (shared) {
        jobs_.push_back(&job);
        ++callers_;
        posted_.fetch_add(1, std::memory_order_release);
        // Helpers watching for a job find it without a notification.
        seats = std::min(seats, sleepers_);
      }
    }
    if (seats == 1)
      work_.notify_one();
    else if (seats > 1)
      work_.notify_all();
  }
  drain(job);
  before_wait(waiting);
  if (!shared) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  }
  // Every index is taken and no helper joins any more; those inside finish
  // their indices before they leave.
  if (!watch([&] { return job.inside.load(std::memory_order_acquire) == 0; })) {
    std::unique_lock<std::mutex> lock(mutex_);
    left_.wait(lock, [&] { return job.inside.load(std::memory_order_relaxed) == 0; });
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  --callers_;
}

namespace {

// Holds the process's pool and stops its helpers at exit. The pool itself
// is never freed: a thread still inside a call when the process exits may
// use it until the end.
struct SharedPool {
  std::atomic<ThreadPool*> pool{nullptr};
  ~SharedPool() {
    ThreadPool* p = pool.load(std::memory_order_acquire);
    if (p != nullptr) p->shut_down();
  }
};
SharedPool shared;

}  // namespace

std::size_t processor_count() {
  static const std::size_t count = std::max(1u, std::thread::hardware_concurrency());
  return count;
}

ThreadPool& shared_thread_pool() {
  ThreadPool* p = shared.pool.load(std::memory_order_acquire);
  if (p != nullptr && p->owner() == getpid()) return *p;
  // First use, or the first in a child made by fork: the parent's pool is
  // left as it is (its helpers do not exist here and its mutex may be held).
  auto* fresh = new ThreadPool();
  if (shared.pool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread made one first
  return *p;
}

}  // namespace kestrix
