// DeepSORT computes gating and gallery distances only for the cells the
// cascade reads, and matches a level on its acceptable cells where nothing
// else can be accepted; the rows must be those of the literal path (full
// appearance and gating matrices, dense matching), bit for bit.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "equivalence.h"
#include "floats.h"
#include "trackers/deepsort/tracker.h"

namespace kestrix {
namespace {

using testing::kNan;
using testing::kInf;

using testing::FastAndLiteral;
using testing::make_scene;
using testing::same_rows;
using testing::SceneOptions;
using testing::total;

// Whether some cascade level must be matched on its cells, or none.
enum class Cells { Must, Never };

struct Case {
  std::string name;
  SceneOptions scene;
  deepsort::Params params;
  Cells cells;
};

SceneOptions crowd(float density, std::size_t dim = 8) {
  SceneOptions o;
  o.objects = 120;
  o.density = density;
  o.embedding_dim = dim;
  o.frames = 30;
  return o;
}

// One embedding per detection, as the tracker requires: an empty one when
// the scene has none.
std::vector<Frame> scene(const SceneOptions& options) {
  std::vector<Frame> frames = make_scene(options);
  for (Frame& f : frames)
    if (f.embeddings.size() != f.detections.size())
      for (std::size_t j = 0; j < f.detections.size(); ++j) f.embeddings.end_embedding();
  return frames;
}

class DeepSortEquivalence : public ::testing::TestWithParam<Case> {};

TEST_P(DeepSortEquivalence, SameRowsAsLiteralAssociation) {
  const Case& c = GetParam();
  const FastAndLiteral<deepsort::Tracker> runs(c.params, scene(c.scene));
  EXPECT_TRUE(same_rows(runs.fast_rows, runs.literal_rows));
  EXPECT_EQ(runs.literal.cell_levels(), 0u);
  if (c.cells == Cells::Must) {
    EXPECT_GT(runs.fast.cell_levels(), 0u);
    EXPECT_GT(total(runs.fast_rows), 100u);  // tracks are matched and confirmed
  } else {
    EXPECT_EQ(runs.fast.cell_levels(), 0u);
  }
}

SceneOptions lattice() {
  SceneOptions o = crowd(4);
  o.lattice = true;
  return o;
}

SceneOptions with_nan() {
  SceneOptions o = crowd(3);
  o.nan_rate = 0.02f;
  return o;
}

deepsort::Params ds(float max_cosine_distance = 0.2f, float max_iou_distance = 0.7f,
                  std::uint64_t max_age = 70, std::uint64_t n_init = 3,
                  std::uint64_t nn_budget = 100) {
  return {.max_age = max_age,
          .n_init = n_init,
          .max_iou_distance = max_iou_distance,
          .max_cosine_distance = max_cosine_distance,
          .nn_budget = nn_budget};
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, DeepSortEquivalence,
    ::testing::Values(
        Case{"crowd3", crowd(3), ds(), Cells::Must},
        Case{"crowd6", crowd(6), ds(), Cells::Must},
        Case{"lattice_ties", lattice(), ds(), Cells::Must},
        Case{"nan", with_nan(), ds(), Cells::Must},
        Case{"empty_embeddings_cosine_1", crowd(3, 0), ds(1.0f), Cells::Must},
        // The cascade threshold against the gated-out cost kNoSamples.
        Case{"cosine_0", crowd(3), ds(0.0f), Cells::Must},
        Case{"cosine_1", crowd(4), ds(1.0f), Cells::Must},
        Case{"cosine_2", crowd(4), ds(2.0f), Cells::Must},
        Case{"cosine_negative", crowd(3), ds(-1.0f), Cells::Must},
        Case{"cosine_no_samples", crowd(3), ds(kNoSamples), Cells::Never},
        Case{"cosine_infinite", crowd(3), ds(kInf), Cells::Never},
        Case{"cosine_nan", crowd(3), ds(kNan), Cells::Never},
        // The overlap stage and the life cycle.
        Case{"iou_0_nothing_confirms", crowd(3), ds(0.2f, 0.0f), Cells::Never},
        Case{"iou_1", crowd(3), ds(0.2f, 1.0f), Cells::Must},
        Case{"iou_above_1", crowd(3), ds(0.2f, 1.5f), Cells::Must},
        Case{"iou_nan", crowd(3), ds(0.2f, kNan), Cells::Must},
        Case{"max_age_0", crowd(3), ds(0.2f, 0.7f, 0), Cells::Never},
        Case{"max_age_1", crowd(3), ds(0.2f, 0.7f, 1), Cells::Must},
        Case{"n_init_0", crowd(3), ds(0.2f, 0.7f, 70, 0), Cells::Must},
        Case{"budget_0", crowd(3), ds(0.2f, 0.7f, 70, 3, 0), Cells::Must},
        Case{"budget_1", lattice(), ds(0.2f, 0.7f, 70, 3, 1), Cells::Must}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrix
