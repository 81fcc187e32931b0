// The C interface: each call runs the C++ API and turns any exception into
// a status and the thread's last message.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "kestrix/kestrix.h"
#include "kestrix/kestrix.hpp"

// kx_rows and kx_save hand out pointers into these members, so such a pointer lasts at most as
// long as the handle. The rows are replaced by the next successful kx_step or kx_reset, the bytes
// by the next successful kx_save or kx_reset.
struct kx_tracker {
  kestrix::Tracker tracker;
  kestrix::Result result;
  std::vector<std::uint8_t> saved;  // the last kx_save's bytes
};

// The C row and the C++ row are one layout, so the rows go out as they are.
static_assert(sizeof(kx_row) == sizeof(kestrix::Row));
static_assert(offsetof(kx_row, track_id) == offsetof(kestrix::Row, track_id));
static_assert(offsetof(kx_row, box) == offsetof(kestrix::Row, box));
static_assert(offsetof(kx_row, score) == offsetof(kestrix::Row, score));
static_assert(offsetof(kx_row, class_id) == offsetof(kestrix::Row, class_id));
static_assert(offsetof(kx_row, det_index) == offsetof(kestrix::Row, det_index));

namespace {

// Kept per thread, so one thread's failure never replaces the message another is about to read. A
// successful call does not clear it: the text is meaningful only after a call that returned an
// error.
thread_local std::string last_error;

// Hands `status` back so that callers can write `return fail(...)`. Copying the message may
// allocate and throw, and no exception may leave through the C functions.
kx_status fail(kx_status status, const char* message) {
  try {
    last_error = message;
  } catch (...) {
    last_error.clear();  // no room for the message: the status still tells
  }
  return status;
}

// Runs `f`, mapping the exception it throws, if any, to its status.
template <class F>
kx_status guarded(F&& f) {
  // The order of the handlers matters. StateError derives from ValueError, so placed after it the
  // state handler would never run and a bad saved state would report KX_ERROR_VALUE. All the
  // kestrix errors derive from std::exception, so that handler must follow theirs.
  try {
    f();
    return KX_OK;
  } catch (const kestrix::StateError& e) {
    return fail(KX_ERROR_STATE, e.what());
  } catch (const kestrix::ValueError& e) {
    return fail(KX_ERROR_VALUE, e.what());
  } catch (const kestrix::TypeError& e) {
    return fail(KX_ERROR_TYPE, e.what());
  } catch (const kestrix::OverflowError& e) {
    return fail(KX_ERROR_OVERFLOW, e.what());
  } catch (const std::bad_alloc&) {
    return fail(KX_ERROR_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    // InternalError has no handler of its own and ends here, as does a standard exception such as
    // std::length_error.
    return fail(KX_ERROR_INTERNAL, e.what());
  } catch (...) {
    return fail(KX_ERROR_INTERNAL, "unknown internal failure");
  }
}

kx_status null_argument(const char* name) {
  return fail(KX_ERROR_NULL, (std::string(name) + " is null").c_str());
}

// A null pointer gives an empty span whatever `count` says. kx_step relies on this to pass a fixed
// count of 6 for a camera motion that may be absent.
template <class T>
std::span<const T> span_of(const T* data, std::size_t count) {
  return data == nullptr ? std::span<const T>() : std::span<const T>(data, count);
}

}  // namespace

extern "C" {

kx_status kx_create(const char* class_name, const kx_param* params, size_t count,
                    kx_tracker** out) {
  // Checked before the first write through it. From then on a failing call leaves *out null,
  // because only a fully built handle is stored there.
  if (out == nullptr) return null_argument("out");
  *out = nullptr;
  if (class_name == nullptr) return null_argument("class_name");
  if (params == nullptr && count != 0) return null_argument("params");
  static_assert(sizeof(kx_param) == sizeof(kestrix::Parameter));
  const auto* named = reinterpret_cast<const kestrix::Parameter*>(params);
  return guarded([&] {
    *out = new kx_tracker{kestrix::Tracker::create(class_name, span_of(named, count)), {}, {}};
  });
}

kx_status kx_restore(const uint8_t* state, size_t size, kx_tracker** out) {
  if (out == nullptr) return null_argument("out");
  *out = nullptr;
  if (state == nullptr && size != 0) return null_argument("state");
  return guarded([&] {
    *out = new kx_tracker{kestrix::Tracker::restore(span_of(state, size)), {}, {}};
  });
}

void kx_destroy(kx_tracker* tracker) { delete tracker; }

kx_status kx_step(kx_tracker* tracker, const kx_frame* frame) {
  if (tracker == nullptr) return null_argument("tracker");
  if (frame == nullptr) return null_argument("frame");
  const std::size_t n = frame->count;
  const std::size_t embeddings = frame->embeddings == nullptr ? 0 : frame->embedding_count;
  const std::size_t dim = frame->embedding_dim;
  // Tested by division, before the products 4 * n and embeddings * dim are formed below, since a
  // wrapped product would give a span of the wrong length. With a 64-bit size_t the largest count
  // let through is 2^62 - 1. The test of dim keeps a zero out of the divisor.
  if (n > SIZE_MAX / 4 || (dim != 0 && embeddings > SIZE_MAX / dim))
    return fail(KX_ERROR_VALUE, "count times the values per detection overflows size_t");
  if (n != 0 && frame->boxes == nullptr) return null_argument("boxes");
  if (n != 0 && frame->scores == nullptr) return null_argument("scores");
  const kestrix::FrameView view{
      .boxes = span_of(frame->boxes, 4 * n),
      .scores = span_of(frame->scores, n),
      .class_ids = span_of(frame->class_ids, n),
      .embeddings = span_of(frame->embeddings, embeddings * dim),
      .embedding_dim = frame->embedding_dim,
      .camera_motion = span_of(frame->camera_motion, 6),
  };
  // The rows are replaced only after the core has finished, so after a failed step kx_rows still
  // gives those of the last successful one.
  return guarded([&] { tracker->tracker.step(view, tracker->result); });
}

const kx_row* kx_rows(const kx_tracker* tracker, size_t* count) {
  if (tracker == nullptr) {
    if (count != nullptr) *count = 0;
    return nullptr;
  }
  if (count != nullptr) *count = tracker->result.size();
  return reinterpret_cast<const kx_row*>(tracker->result.rows().data());
}

kx_status kx_reset(kx_tracker* tracker) {
  if (tracker == nullptr) return null_argument("tracker");
  return guarded([&] {
    tracker->tracker.reset();
    tracker->result = {};
    tracker->saved = {};
  });
}

kx_status kx_save(kx_tracker* tracker, const uint8_t** data, size_t* size) {
  if (tracker == nullptr) return null_argument("tracker");
  if (data == nullptr) return null_argument("data");
  if (size == nullptr) return null_argument("size");
  return guarded([&] {
    // *data and *size are written only once save() has succeeded. A failed call leaves them, and
    // the bytes of the previous save, as they were.
    tracker->saved = tracker->tracker.save();
    *data = tracker->saved.data();
    *size = tracker->saved.size();
  });
}

const char* kx_class_name(const kx_tracker* tracker) {
  return tracker == nullptr ? nullptr : tracker->tracker.class_name();
}

const char* kx_last_error(void) { return last_error.c_str(); }

}  // extern "C"
