#include "binding/batch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "binding/arrays.h"
#include "binding/binder.h"
#include "binding/busy.h"
#include "binding/columns.h"
#include "binding/errors.h"
#include "binding/module_state.h"
#include "binding/nogil.h"
#include "binding/ref.h"
#include "binding/track_arrays.h"
#include "binding/tracker_object.h"
#include "utils/thread_pool.h"

namespace kestrix::py {

const char* const kUpdateBatchDoc =
    "update_batch(trackers, boxes, scores, class_ids=None, embeddings=None, camera_motion=None, "
    "threads=None)\n--\n\n"
    "Step many trackers at once, each on its own frame given as arrays.\n\n"
    "`trackers` is a sequence of kestrix trackers of any classes, none listed\n"
    "twice. `boxes` and `scores` are sequences with one entry per tracker, each\n"
    "what that tracker's update_arrays takes; `class_ids`, `embeddings` and\n"
    "`camera_motion` are None (none given to any tracker) or sequences likewise,\n"
    "whose entries may be None. Every argument of every stream is checked before\n"
    "any tracker is stepped: on an invalid one nothing is stepped and the error\n"
    "notes the argument and the stream's position (\"while processing 'boxes' of\n"
    "stream 7\"). The trackers are then stepped side by side on `threads` threads\n"
    "(the calling one included; default the number of processors, at most 256)\n"
    "with the interpreter lock released, and the result is a list of TrackArrays,\n"
    "one per tracker in order, equal to what update_arrays on each in turn\n"
    "returns. A tracker another thread is stepping is waited for. Should a step\n"
    "fail (memory running out), the other trackers are stepped and the first\n"
    "failing stream's error is raised. Should memory run out making the results,\n"
    "the trackers stepped are left as after a step that ran out: unusable until\n"
    "reset().";

namespace {

// Per-stream arguments and the tracker's class: positions in the signature.
enum BatchArg { kTrackers, kBatchBoxes, kThreads = kTrackers + 1 + kArrayArgs, kBatchArgs };

constexpr std::size_t kMaxThreads = 256;

const Signature& batch_signature() {
  static const Signature sig = [] {
    Signature s{"update_batch", {"trackers"}, 3};
    for (const char* name : kArrayArgNames) s.names.push_back(name);
    s.names.push_back("threads");
    return s;
  }();
  return sig;
}

// Raises TypeError "<expected>, got <obj's type name>".
void raise_wrong_type(const char* expected, PyObject* obj) {
  Ref name(PyType_GetName(Py_TYPE(obj)));
  if (name) PyErr_Format(PyExc_TypeError, "%s, got %U", expected, name.get());
}

// The threads argument: None for one per processor.
bool read_threads(PyObject* obj, std::size_t& threads) {
  if (obj == nullptr || obj == Py_None) {
    threads = processor_count();
  } else {
    if (!PyLong_Check(obj)) {
      raise_wrong_type("threads must be an int or None", obj);
      return false;
    }
    const long long n = PyLong_AsLongLong(obj);
    if (n == -1 && PyErr_Occurred()) return false;
    if (n < 1) {
      PyErr_Format(PyExc_ValueError, "threads must be at least 1, got %lld", n);
      return false;
    }
    threads = static_cast<std::size_t>(n);
  }
  threads = std::min(threads, kMaxThreads);
  return true;
}

// A per-stream argument as a tuple of `streams` entries (a new reference),
// or null when the argument is None or not given and may be.
bool read_entries(PyObject* obj, const char* name, bool required, Py_ssize_t streams, Ref& out) {
  if (obj == nullptr || (obj == Py_None && !required)) return true;
  out = Ref(PySequence_Tuple(obj));
  if (!out) {
    add_processing_note(name);
    return false;
  }
  const Py_ssize_t n = PyTuple_GET_SIZE(out.get());
  if (streams >= 0 && n != streams) {
    PyErr_Format(PyExc_ValueError, "expected %zd entries in '%s' (one per tracker), got %zd",
                 streams, name, n);
    return false;
  }
  return true;
}

// The trackers of a call, in stream order, with their frames' sources.
struct Stream {
  TrackerObject* tracker;
  ArrayFrameSource source;
};

// The tracker of each stream; fails with TypeError on anything else.
bool read_trackers(const ModuleState& module, PyObject* trackers, std::vector<Stream*>& order,
                   Stream* streams) {
  const Py_ssize_t n = PyTuple_GET_SIZE(trackers);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* obj = PyTuple_GET_ITEM(trackers, i);
    if (tracker_spec_of(module, Py_TYPE(obj)) == nullptr) {
      raise_wrong_type("expected a kestrix tracker", obj);
      add_processing_note("trackers", i);
      return false;
    }
    streams[i].tracker = reinterpret_cast<TrackerObject*>(obj);
    order.push_back(&streams[i]);
  }
  return true;
}

// Sorts `order` by tracker address, the order in which their locks are
// taken (so that batches sharing trackers cannot wait for each other in a
// circle); fails with ValueError on a tracker listed twice.
bool order_trackers(std::vector<Stream*>& order, const Stream* first) {
  std::sort(order.begin(), order.end(), [](const Stream* a, const Stream* b) {
    return std::less<>()(a->tracker, b->tracker) || (a->tracker == b->tracker && a < b);
  });
  for (std::size_t k = 1; k < order.size(); ++k) {
    if (order[k]->tracker != order[k - 1]->tracker) continue;
    const Py_ssize_t i = order[k - 1] - first, j = order[k] - first;
    PyErr_Format(PyExc_ValueError, "the tracker of stream %zd is also the tracker of stream %zd",
                 i, j);
    add_processing_note("trackers", j);
    return false;
  }
  return true;
}

// Every stream's frame, checked with the interpreter lock held.
bool check_frames(PyObject* const* entries, Stream* streams, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::array<PyObject*, kArrayArgs> bound{};
    for (std::size_t a = 0; a < kArrayArgs; ++a)
      bound[a] = entries[a] != nullptr ? PyTuple_GET_ITEM(entries[a], i) : nullptr;
    TrackerState& state = *streams[i].tracker->state;
    ArrayFrameSource& source = streams[i].source;
    if (!check_array_frame(array_form(state), bound.data(), source, i)) return false;
    try {
      state.spec->ops.require_ids(state.core, static_cast<std::size_t>(source.boxes.rows()));
    } catch (...) {
      raise_from_current_exception();
      add_processing_note("boxes", i);
      return false;
    }
  }
  return true;
}

// The order in which the streams are stepped: as given on one thread; with
// helpers, the frames with the most boxes first, so that the last streams
// taken are short and the threads end close together (ties in order).
std::vector<std::size_t> step_order(const Stream* streams, Py_ssize_t n, std::size_t helpers) {
  std::vector<std::size_t> order(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (helpers > 0)
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return streams[a].source.boxes.rows() > streams[b].source.boxes.rows();
    });
  return order;
}

// Clears every stream's frame when the call ends: a frame may refer to the
// caller's embeddings.
struct DetachFrames {
  Stream* streams;
  Py_ssize_t n;
  ~DetachFrames() {
    for (Py_ssize_t i = 0; i < n; ++i) streams[i].tracker->state->frame.embeddings.clear();
  }
};

// The result list, filled by the calling thread only: with several threads,
// between its own steps while the helpers still have streams to step (the
// interpreter lock taken back for the while), and the rest at the end.
class Results {
 public:
  // With the interpreter lock held by `thread` (the calling thread's state).
  Results(const ModuleState& module, const Stream* streams, Py_ssize_t n, PyThreadState* thread)
      : module_(module), streams_(streams), thread_(thread), list_(PyList_New(n)),
        stepped_(std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(n))),
        built_(static_cast<std::size_t>(n)) {}

  bool made() const { return static_cast<bool>(list_); }

  // From any thread, once stream i is stepped (or failed: then it is never
  // built, the call fails).
  void mark_stepped(std::size_t i) { stepped_[i].store(true, std::memory_order_release); }

  // Without the interpreter lock, on the calling thread: builds what is
  // stepped if at least `least` streams are, taking the lock for the while.
  void build_some(std::size_t least, const std::vector<std::exception_ptr>& errors) {
    if (failed_) return;
    std::size_t ready = 0;
    for (std::size_t i = 0; i < built_.size(); ++i)
      ready += !built_[i] && stepped_[i].load(std::memory_order_acquire);
    if (ready < least) return;
    take_interpreter_lock(thread_);
    build_stepped(errors);
    PyEval_SaveThread();
  }

  // With the interpreter lock: builds every stepped stream's result not
  // built yet. Returns false with an error set once a build has failed.
  bool build_stepped(const std::vector<std::exception_ptr>& errors) {
    for (std::size_t i = 0; i < built_.size() && !failed_; ++i) {
      // A stream's error is read only once the stream is stepped.
      if (built_[i] || !stepped_[i].load(std::memory_order_acquire) || errors[i]) continue;
      PyObject* arrays = build_track_arrays(module_, streams_[i].tracker->state->rows);
      if (arrays == nullptr) {
        failed_ = true;  // the error stays set on this thread until the call returns
        break;
      }
      PyList_SET_ITEM(list_.get(), static_cast<Py_ssize_t>(i), arrays);
      built_[i] = true;
    }
    return !failed_;
  }

  PyObject* release() { return list_.release(); }

 private:
  const ModuleState& module_;
  const Stream* streams_;
  PyThreadState* thread_;
  Ref list_;
  std::unique_ptr<std::atomic<bool>[]> stepped_;
  std::vector<bool> built_;
  bool failed_ = false;
};

// Results that cannot be made for memory lose every stepped frame's rows:
// those trackers are left as after a step that ran out, until reset().
PyObject* rows_lost(const Stream* streams, Py_ssize_t n,
                    const std::vector<std::exception_ptr>& errors) {
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!errors[static_cast<std::size_t>(i)]) hand_back(*streams[i].tracker->state, nullptr);
  return nullptr;
}

}  // namespace

PyObject* update_batch(PyObject* module_object, PyObject* const* args, Py_ssize_t nargsf,
                       PyObject* kwnames) {
  const Signature* sig = nullptr;
  try {
    sig = &batch_signature();
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
  std::array<PyObject*, kBatchArgs> bound{};
  if (!bind(*sig, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)),
            kwnames, bound.data()))
    return nullptr;
  ModuleState& module = module_state(module_object);
  if (!require_numpy(module, "update_batch")) return nullptr;
  std::size_t threads = 0;
  if (!read_threads(bound[kThreads], threads)) {
    add_processing_note("threads");
    return nullptr;
  }
  // Tuples hold every tracker and array until the call ends, whatever the
  // caller does to its sequences meanwhile.
  Ref trackers;
  if (!read_entries(bound[kTrackers], "trackers", true, -1, trackers)) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(trackers.get());
  std::array<Ref, kArrayArgs> entry_refs;
  std::array<PyObject*, kArrayArgs> entries{};
  for (std::size_t a = 0; a < kArrayArgs; ++a) {
    if (!read_entries(bound[kBatchBoxes + a], kArrayArgNames[a], a == kBoxes || a == kScores, n,
                      entry_refs[a]))
      return nullptr;
    entries[a] = entry_refs[a].get();
  }

  try {
    const auto streams = std::make_unique<Stream[]>(static_cast<std::size_t>(n));
    std::vector<Stream*> order;
    order.reserve(static_cast<std::size_t>(n));
    if (!read_trackers(module, trackers.get(), order, streams.get()) ||
        !order_trackers(order, streams.get()))
      return nullptr;

    // The helpers wake while the trackers are locked and the frames checked.
    const std::size_t helpers = n > 1 ? std::min(threads, static_cast<std::size_t>(n)) - 1 : 0;
    shared_thread_pool().prepare(helpers);

    const InterpreterLockUse lock_use;
    const auto holds = std::make_unique<BusyHold[]>(static_cast<std::size_t>(n));
    for (Stream* s : order) {
      const Py_ssize_t i = s - streams.get();
      if (!take_busy(s->tracker, holds[static_cast<std::size_t>(i)])) {
        add_processing_note("trackers", i);
        return nullptr;
      }
    }
    const DetachFrames detach{streams.get(), n};
    if (!check_frames(entries.data(), streams.get(), n)) return nullptr;

    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(n));
    Results results(module, streams.get(), n, PyThreadState_Get());
    if (!results.made()) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) streams[i].tracker->state->rows.clear();
    const std::vector<std::size_t> schedule = step_order(streams.get(), n, helpers);
    const std::thread::id caller = std::this_thread::get_id();
    without_interpreter_lock([&] {
      shared_thread_pool().run(
          static_cast<std::size_t>(n), helpers,
          [&](std::size_t k) {
            const std::size_t i = schedule[k];
            TrackerState& state = *streams[i].tracker->state;
            try {
              fill_array_frame(streams[i].source, state.frame);
              step_core(state);
            } catch (...) {
              errors[i] = std::current_exception();
            }
            results.mark_stepped(i);
            // While the helpers have streams left to step, the calling
            // thread builds a few results at a time, so that little building
            // is left for the end, when nothing else runs.
            if (helpers > 0 && std::this_thread::get_id() == caller &&
                k + 2 < static_cast<std::size_t>(n))
              results.build_some(4, errors);
          },
          // Then it builds what is stepped while the helpers finish theirs.
          [&] {
            if (helpers > 0) results.build_some(1, errors);
          });
    });
    // The error of a build between steps is still set: it is raised.
    if (PyErr_Occurred()) return rows_lost(streams.get(), n, errors);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!errors[static_cast<std::size_t>(i)]) continue;
      try {
        std::rethrow_exception(errors[static_cast<std::size_t>(i)]);
      } catch (...) {
        raise_from_current_exception();
      }
      add_processing_note("trackers", i);
      return nullptr;
    }
    if (!results.build_stepped(errors)) return rows_lost(streams.get(), n, errors);
    return results.release();
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

}  // namespace kestrix::py
