// kestrix: seven online multi-object trackers, for C++.
//
//   #include <kestrix/kestrix.hpp>
//
//   kestrix::Tracker tracker(kestrix::BYTETRACK{.track_buffer = 60});
//   kestrix::Result result;
//   for (each frame) {
//     tracker.step({.boxes = boxes, .scores = scores}, result);
//     for (const kestrix::Row& row : result) use(row);
//   }
//
// A tracker is built from the parameter struct of its class; each struct has
// the members and defaults of the Python class's constructor of the same
// name. `step` takes one frame as spans over the caller's arrays and writes
// the frame's rows into a Result, whose storage is reused from call to call.
// Rows, saved states and error messages are those of the Python module: the
// same frames give the same rows bit for bit, and a state saved on either
// side restores on the other.
//
// A Tracker is not safe for use by several threads at once; distinct
// trackers are independent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/export.h"

namespace kestrix {

// ---- Parameters, one struct per tracker class ------------------------------

struct SORT {
  std::uint64_t max_age = 1;
  std::uint64_t min_hits = 3;
  float iou_threshold = 0.3f;
};

struct BYTETRACK {
  float track_thresh = 0.5f;
  std::uint64_t track_buffer = 30;
  float match_thresh = 0.8f;
  float det_thresh = 0.6f;
  float second_match_thresh = 0.5f;
};

struct OCSORT {
  std::uint64_t max_age = 30;
  std::uint64_t min_hits = 3;
  float iou_threshold = 0.3f;
  std::uint64_t delta_t = 3;
  float inertia = 0.2f;
};

// Takes embeddings (optional) and camera motion (optional).
struct BOTSORT {
  float track_thresh = 0.5f;
  std::uint64_t track_buffer = 30;
  float match_thresh = 0.8f;
  float det_thresh = 0.6f;
  float second_match_thresh = 0.5f;
  float proximity_thresh = 0.5f;
  float appearance_thresh = 0.25f;
};

// Takes embeddings (optional) and camera motion (optional).
struct DEEPOCSORT {
  std::uint64_t max_age = 30;
  std::uint64_t min_hits = 3;
  float iou_threshold = 0.3f;
  std::uint64_t delta_t = 3;
  float inertia = 0.2f;
  float appearance_weight = 0.5f;
  float max_cosine_distance = 0.2f;
  std::uint64_t nn_budget = 100;
};

// Requires one embedding per detection.
struct DEEPSORT {
  std::uint64_t max_age = 70;
  std::uint64_t n_init = 3;
  float max_iou_distance = 0.7f;
  float max_cosine_distance = 0.2f;
  std::uint64_t nn_budget = 100;
};

// Takes embeddings (optional) and camera motion (optional).
struct TRACKTRACK {
  float det_thresh = 0.6f;
  float match_thresh = 0.7f;
  std::uint64_t track_buffer = 30;
  std::uint64_t min_hits = 3;
  float init_thresh = 0.7f;
  float tai_thresh = 0.55f;
  float penalty_low = 0.2f;
  float reduce_step = 0.05f;
};

// One constructor parameter by name, for building a tracker from a class
// name and a list (Tracker::create). Unsigned parameters take a whole,
// non-negative value.
struct Parameter {
  const char* name;
  double value;
};

// ---- One frame in, its rows out --------------------------------------------

// One frame of N detections, read in place during `step` only. A
// detection's position is its detection index.
struct FrameView {
  std::span<const float> boxes;               // N x 4: top-left x, y, width, height
  std::span<const float> scores;              // N
  std::span<const std::int64_t> class_ids{};  // N, or empty for all 0
  // N x embedding_dim, row after row; empty for none. DEEPSORT needs one
  // per detection; BOTSORT, DEEPOCSORT and TRACKTRACK track on motion only
  // without; the others take none.
  std::span<const float> embeddings{};
  std::size_t embedding_dim = 0;
  // Empty, or the six affine coefficients [a, b, tx, c, d, ty] that carry a
  // point (x, y) of the previous frame to (a x + b y + tx, c x + d y + ty)
  // in this one (BOTSORT, DEEPOCSORT, TRACKTRACK).
  std::span<const float> camera_motion{};
};

// One reported track.
struct Row {
  std::int64_t track_id;
  std::array<float, 4> box;  // top-left x, y, width, height
  float score;
  std::int64_t class_id;
  std::int64_t det_index;  // the detection's index in this frame, or -1 for none
};

// The rows of the last step, in the order Python's `update` lists them. The
// storage is kept across steps: a step that reports no more rows than one
// before it allocates nothing.
class Result {
 public:
  std::span<const Row> rows() const { return rows_; }
  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  const Row* begin() const { return rows_.data(); }
  const Row* end() const { return rows_.data() + rows_.size(); }

 private:
  friend class Tracker;
  std::vector<Row> rows_;
};

// ---- Errors ----------------------------------------------------------------
// Each carries the message the Python module gives in the same situation.

class KESTRIX_API Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~Error() override;
};
// A value that is refused (Python's ValueError): a frame whose arrays do not
// pair up, an unknown class name.
class KESTRIX_API ValueError : public Error {
 public:
  using Error::Error;
  ~ValueError() override;
};
// A saved state that cannot be restored (Python's ValueError, "invalid
// tracker state: ...").
class KESTRIX_API StateError : public ValueError {
 public:
  using ValueError::ValueError;
  ~StateError() override;
};
// An argument of the wrong kind (Python's TypeError): an unknown or repeated
// parameter name, a fractional unsigned parameter, embeddings or camera
// motion for a class that takes none.
class KESTRIX_API TypeError : public Error {
 public:
  using Error::Error;
  ~TypeError() override;
};
// A value out of its type's range (Python's OverflowError): a negative or
// too large unsigned parameter.
class KESTRIX_API OverflowError : public Error {
 public:
  using Error::Error;
  ~OverflowError() override;
};
// A broken internal invariant of a tracker; never the caller's fault.
class KESTRIX_API InternalError : public Error {
 public:
  using Error::Error;
  ~InternalError() override;
};

// ---- Trackers --------------------------------------------------------------

class KESTRIX_API Tracker {
 public:
  explicit Tracker(const SORT& params);
  explicit Tracker(const BYTETRACK& params);
  explicit Tracker(const OCSORT& params);
  explicit Tracker(const BOTSORT& params);
  explicit Tracker(const DEEPOCSORT& params);
  explicit Tracker(const DEEPSORT& params);
  explicit Tracker(const TRACKTRACK& params);

  // A tracker of the class named `class_name` ("SORT", ...), each parameter
  // not listed at its default. ValueError for an unknown class; TypeError for
  // an unknown or repeated name or a fractional unsigned value;
  // OverflowError for a negative or too large one.
  static Tracker create(std::string_view class_name, std::span<const Parameter> params = {});
  // create("OCSORT", {{"delta_t", 5}, {"inertia", 0.3}})
  static Tracker create(std::string_view class_name, std::initializer_list<Parameter> params) {
    return create(class_name, std::span<const Parameter>(params.begin(), params.size()));
  }

  // A tracker of the saved class holding the saved state, from the bytes of
  // save() or of a pickled Python tracker's state. StateError when the state
  // cannot be restored.
  static Tracker restore(std::span<const std::uint8_t> state);

  // A tracker moved from may only be assigned to or destroyed.
  Tracker(Tracker&& other) noexcept;
  Tracker& operator=(Tracker&& other) noexcept;
  ~Tracker();

  // "SORT", "BYTETRACK", ...
  const char* class_name() const;
  // The constructor's parameter names in order, and their values.
  std::vector<Parameter> parameters() const;

  // Runs one frame and replaces `result`'s rows by the frame's. ValueError
  // or TypeError for a frame that does not fit, before any state changes.
  void step(const FrameView& frame, Result& result);

  // Forgets every track: as freshly constructed, with the same parameters.
  void reset();

  // The whole state as bytes, in the format of the Python module's pickles
  // (`kestrix._restore(state)` rebuilds it there).
  std::vector<std::uint8_t> save() const;

  struct Impl;  // opaque: defined inside the library only

 private:
  explicit Tracker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrix
