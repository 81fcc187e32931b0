// The records that cross between the Python boundary and the trackers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "utils/errors.h"
#include "utils/geometry.h"
#include "utils/ieee.h"

namespace kestrix {

// One detection of the current frame; its position in the frame's list is
// its detection index.
struct RawDetection {
  Tlwh tlwh;
  float score;
  std::int64_t class_id;
};

// The most detections one frame may carry: matching numbers a frame's boxes
// in 30 bits (see OverlapIndex).
inline constexpr std::size_t kMaxFrameDetections = (std::size_t{1} << 30) - 1;

// One reported track.
struct TrackRow {
  std::uint64_t track_id;
  Tlwh tlwh;
  float score;
  std::int64_t class_id;
  std::optional<std::int64_t> det_index;
};

// Appends a row to `rows`, written field by field where it lands: a row
// built as a temporary and then copied in is stored in pieces and reloaded
// whole, which stalls common x86 cores on every row.
inline void append_row(std::vector<TrackRow>& rows, std::uint64_t track_id, const Tlwh& tlwh,
                       float score, std::int64_t class_id,
                       std::optional<std::int64_t> det_index) {
  TrackRow& r = rows.emplace_back();
  r.track_id = track_id;
  r.tlwh = tlwh;
  r.score = score;
  r.class_id = class_id;
  r.det_index = det_index;
}

// Turns a NaN into the one quiet NaN (utils/ieee.h): values leave the core
// pinned so that they are the same bit for bit from every build.
inline void pin_nan(float& v) { v = one_nan(v); }

// pin_nan on every box value and score of `rows`.
inline void pin_nans(std::span<TrackRow> rows) {
  for (TrackRow& r : rows) {
    for (float& v : r.tlwh) pin_nan(v);
    pin_nan(r.score);
  }
}

// A list of embeddings of any lengths, stored flat so that a frame's
// embeddings take two buffers however many there are. Instead of holding its
// values, the list may refer to a caller's block of equal-length embeddings
// (see refer_to).
class EmbeddingList {
 public:
  std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const float> operator[](std::size_t i) const {
    const float* base = external_ != nullptr ? external_ : values_.data();
    return {base + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  void clear() {
    values_.clear();
    offsets_.clear();
    external_ = nullptr;
  }
  // Makes room for `count` more embeddings of `values` values in all.
  void reserve(std::size_t count, std::size_t values) {
    values_.reserve(values_.size() + values);
    offsets_.reserve(offsets_.size() + count + 1);
  }
  // Appends to the embedding being built; end_embedding() closes it.
  void push_value(float v) { values_.push_back(v); }
  void end_embedding() {
    if (offsets_.empty()) offsets_.push_back(0);
    offsets_.push_back(values_.size());
  }

  // Replaces the contents by `count` embeddings of `dim` values each, stored
  // one after another at `data`, which is read in place: it must stay valid
  // and unchanged until the next clear().
  void refer_to(const float* data, std::size_t count, std::size_t dim) {
    clear();
    offsets_.push_back(0);
    for (std::size_t i = 1; i <= count; ++i) offsets_.push_back(i * dim);
    external_ = data;
  }

  // Saved state (see utils/archive.h): the values and the offsets, which
  // are empty for an empty list, or else start at 0, never decrease and end
  // at the value count.
  template <class Ar>
  void fields(Ar& ar) {
    if constexpr (!Ar::loading)
      ensure(external_ == nullptr, "saving an embedding list that refers to caller memory");
    ar(values_, offsets_);
    ar.check(offsets_.empty() ? values_.empty()
                              : offsets_.front() == 0 && offsets_.back() == values_.size() &&
                                    std::is_sorted(offsets_.begin(), offsets_.end()),
             "embedding offsets out of range");
  }

 private:
  // An empty list holds no memory (every track carries one), so the leading
  // 0 of `offsets_` comes with the first embedding.
  std::vector<float> values_;
  std::vector<std::size_t> offsets_;
  const float* external_ = nullptr;  // the caller's block, when referred to
};

// [a, b, tx, c, d, ty]: (x, y) of the previous frame lies at
// (a x + b y + tx, c x + d y + ty) in the current one.
using CameraMotion = std::array<float, 6>;

// One frame's converted arguments.
struct Frame {
  std::vector<RawDetection> detections;
  EmbeddingList embeddings;
  std::optional<CameraMotion> camera_motion;

  void clear() {
    detections.clear();
    embeddings.clear();
    camera_motion.reset();
  }
};

}  // namespace kestrix
