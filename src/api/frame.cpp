#include <string>

#include "api/internal.h"
#include "utils/signalling_nan.h"

namespace kestrix::api {
namespace {

std::string function_name(const py::TrackerClassSpec& spec) {
  return std::string(spec.name) + ".step()";
}

void require_length(std::size_t got, std::size_t n, const char* what) {
  if (got != n)
    throw ValueError("expected " + std::to_string(n) + " " + what + " (one per box), got " +
                     std::to_string(got));
}

// The number of embeddings in the view (0 for none).
std::size_t embedding_count(const py::TrackerClassSpec& spec, const FrameView& view,
                            std::size_t n) {
  if (view.embeddings.empty()) {
    // As with Python's arrays, an empty block means none where the class
    // can track without; DEEPSORT needs one per detection.
    if (spec.update_form == py::UpdateForm::DetectionsEmbeddings) require_length(0, n, "embeddings");
    return 0;
  }
  if (spec.update_form == py::UpdateForm::Detections)
    throw TypeError(function_name(spec) + " takes no embeddings");
  const std::size_t dim = view.embedding_dim;
  if (dim == 0 || view.embeddings.size() % dim != 0)
    throw ValueError("expected embeddings of embedding_dim (" + std::to_string(dim) +
                     ") values each, got " + std::to_string(view.embeddings.size()) + " values");
  const std::size_t count = view.embeddings.size() / dim;
  require_length(count, n, "embeddings");
  return count;
}

// The block in place, or a quieted copy when it holds a signalling NaN.
void read_embeddings(const FrameView& view, std::size_t count, EmbeddingList& out) {
  const float* data = view.embeddings.data();
  const std::size_t dim = view.embedding_dim;
  if (!has_signalling_nan(data, count * dim)) return out.refer_to(data, count, dim);
  out.reserve(count, count * dim);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < dim; ++j) out.push_value(quieted(data[i * dim + j]));
    out.end_embedding();
  }
}

}  // namespace

void read_frame(const py::TrackerClassSpec& spec, const FrameView& view, Frame& frame) {
  if (view.boxes.size() % 4 != 0)
    throw ValueError("expected boxes of 4 values each, got " + std::to_string(view.boxes.size()) +
                     " values");
  const std::size_t n = view.boxes.size() / 4;
  require_length(view.scores.size(), n, "scores");
  if (!view.class_ids.empty()) require_length(view.class_ids.size(), n, "class ids");
  const std::size_t embeddings = embedding_count(spec, view, n);
  if (!view.camera_motion.empty()) {
    if (spec.update_form != py::UpdateForm::DetectionsEmbeddingsMotion)
      throw TypeError(function_name(spec) + " takes no camera motion");
    if (view.camera_motion.size() != 6)
      throw ValueError("expected 6 camera motion values, got " +
                       std::to_string(view.camera_motion.size()));
  }

  // Every value is taken as the Python module takes it: a signalling NaN
  // quiet, so that the same frames leave the same saved state.
  frame.clear();
  frame.detections.resize(n);  // every class id 0, the value when none are given
  for (std::size_t i = 0; i < n; ++i) {
    RawDetection& d = frame.detections[i];
    for (std::size_t j = 0; j < 4; ++j) d.tlwh[j] = quieted(view.boxes[4 * i + j]);
    d.score = quieted(view.scores[i]);
    if (!view.class_ids.empty()) d.class_id = view.class_ids[i];
  }
  if (embeddings != 0) read_embeddings(view, embeddings, frame.embeddings);
  if (!view.camera_motion.empty()) {
    CameraMotion m;
    for (std::size_t k = 0; k < 6; ++k) m[k] = quieted(view.camera_motion[k]);
    frame.camera_motion = m;
  }
}

}  // namespace kestrix::api
