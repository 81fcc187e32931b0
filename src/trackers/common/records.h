// The records that cross between the Python boundary and the trackers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "utils/geometry.h"

namespace kestrix {

// One detection of the current frame; its position in the frame's list is
// its detection index.
struct RawDetection {
  Tlwh tlwh;
  float score;
  std::int64_t class_id;
};

// One reported track.
struct TrackRow {
  std::uint64_t track_id;
  Tlwh tlwh;
  float score;
  std::int64_t class_id;
  std::optional<std::int64_t> det_index;
};

// A list of embeddings of any lengths, stored flat so that a frame's
// embeddings take two buffers however many there are. Instead of holding its
// values, the list may refer to a caller's block of equal-length embeddings
// (see refer_to).
class EmbeddingList {
 public:
  std::size_t size() const { return offsets_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const float> operator[](std::size_t i) const {
    const float* base = external_ != nullptr ? external_ : values_.data();
    return {base + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }
  void clear() {
    values_.clear();
    offsets_.assign(1, 0);
    external_ = nullptr;
  }
  // Appends to the embedding being built; end_embedding() closes it.
  void push_value(float v) { values_.push_back(v); }
  void end_embedding() { offsets_.push_back(values_.size()); }

  // Replaces the contents by `count` embeddings of `dim` values each, stored
  // one after another at `data`, which is read in place: it must stay valid
  // and unchanged until the next clear().
  void refer_to(const float* data, std::size_t count, std::size_t dim) {
    clear();
    for (std::size_t i = 1; i <= count; ++i) offsets_.push_back(i * dim);
    external_ = data;
  }

 private:
  std::vector<float> values_;
  std::vector<std::size_t> offsets_{0};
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
