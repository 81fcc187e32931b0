// A pool of long-lived helper threads that run indexed tasks beside the
// calling thread.
//
// run(count, helpers, task) calls task(i) once for every i below `count`:
// the calling thread takes indices one after another, and up to `helpers`
// of the pool's threads take indices too while any are left. Helpers are
// started on first need and kept for later calls; calls from several
// threads at once share them. The pool has its own mutex and condition
// variables and knows nothing of Python.
//
// Waking a sleeping thread can take tens of microseconds on a virtual
// machine, a good part of a short call. So a helper that has just finished
// its part, or that prepare() woke ahead of a call, watches for the next
// call without sleeping for a short while (kWatch) before it sleeps again,
// and a caller whose helpers still run waits for them the same way before
// it sleeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kestrix {

class ThreadPool {
 public:
  ThreadPool();
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Calls task(i) for every i in [0, count) and returns when every call has
  // returned. Calls for different indices may run at once, on the calling
  // thread and on helpers. task must not throw. Where helpers cannot be
  // started, fewer run (at worst, the calling thread alone).
  template <class Task>
  void run(std::size_t count, std::size_t helpers, Task&& task) {
    run(count, helpers, std::forward<Task>(task), [] {});
  }

  // The same, and the calling thread calls before_wait() once when no index
  // is left to take, before it waits for helpers still running theirs: work
  // of its own that fills that wait.
  template <class Task, class BeforeWait>
  void run(std::size_t count, std::size_t helpers, Task&& task, BeforeWait&& before_wait) {
    run_erased(count, helpers, [](void* t, std::size_t i) { (*static_cast<Task*>(t))(i); },
               static_cast<void*>(&task), [](void* w) { (*static_cast<BeforeWait*>(w))(); },
               static_cast<void*>(&before_wait));
  }

  // Wakes up to `helpers` sleeping helpers (starting them first where
  // there are fewer) to watch for a call, which the caller is about to
  // make: their waking then overlaps what the caller does before it.
  void prepare(std::size_t helpers);

  // Stops and joins the helpers unless a call is under way (then it leaves
  // them be). Later calls run on the calling thread alone.
  void shut_down();

  // Helper threads started so far.
  std::size_t helpers() const;

  // The process that made the pool: in a child made by fork the helpers do
  // not exist, and the pool must not be used.
  pid_t owner() const { return owner_; }

 private:
  struct Job {
    void (*call)(void*, std::size_t);
    void* task;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::size_t seats = 0;  // helpers that may still join (under mutex_)
    // Helpers working on it: changed under mutex_, read by the caller
    // without it while it watches for them to leave.
    std::atomic<std::size_t> inside{0};
  };

  void run_erased(std::size_t count, std::size_t helpers, void (*call)(void*, std::size_t),
                  void* task, void (*before_wait)(void*), void* waiting);
  static void drain(Job& job);
  // Starts helpers until there are `wanted`, or until one cannot be started.
  void start_helpers(std::size_t wanted);
  Job* open_job();
  void helper_loop();
  // Watches, without sleeping, for a job posted after `seen` (or a stop)
  // for at most kWatch.
  void watch_for_job(std::uint64_t seen) const;

  const pid_t owner_;
  mutable std::mutex mutex_;
  std::condition_variable work_;  // helpers wait here for a job
  std::condition_variable left_;  // callers wait here for their helpers to leave
  std::vector<Job*> jobs_;        // jobs under way, oldest first
  std::vector<std::thread> threads_;
  std::size_t callers_ = 0;   // calls under way
  std::size_t sleepers_ = 0;  // helpers waiting on work_
  std::uint64_t wakes_ = 0;   // prepare() calls that woke helpers (under mutex_)
  std::atomic<std::uint64_t> posted_{0};  // jobs posted so far
  std::atomic<bool> stopping_{false};
};

// The process's pool, made on first use; in a child made by fork, a new one
// (the parent's is abandoned: its threads do not exist there). Its helpers
// are stopped when the process exits.
ThreadPool& shared_thread_pool();

// The number of processors the process may run on (at least 1), read once.
std::size_t processor_count();

}  // namespace kestrix
