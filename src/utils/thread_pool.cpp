#include "utils/thread_pool.h"

#include <algorithm>
#include <system_error>

#include <unistd.h>

namespace kestrix {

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
    stopping_ = true;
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

void ThreadPool::helper_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Job* job = nullptr;
    work_.wait(lock, [&] { return stopping_ || (job = open_job()) != nullptr; });
    if (stopping_) return;
    --job->seats;
    ++job->inside;
    lock.unlock();
    drain(*job);
    lock.lock();
    if (--job->inside == 0) left_.notify_all();
  }
}

void ThreadPool::run_erased(std::size_t count, std::size_t helpers,
                            void (*call)(void*, std::size_t), void* task) {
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
      }
    }
    if (seats == 1)
      work_.notify_one();
    else if (seats > 1)
      work_.notify_all();
  }
  drain(job);
  if (!shared) return;
  std::unique_lock<std::mutex> lock(mutex_);
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
  // Every index is taken; those helpers took finish before they leave.
  left_.wait(lock, [&] { return job.inside == 0; });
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
