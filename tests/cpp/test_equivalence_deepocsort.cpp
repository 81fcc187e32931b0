// Deep OC-SORT with galleries: the fast path skips gallery scans on a bound
// and costs only overlapping pairs and pairs of possibly close appearance;
// the rows must be those of the literal path (every scan, dense
// association), bit for bit, on every vector unit.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "equivalence.h"
#include "floats.h"
#include "simd_targets.h"
#include "trackers/deepocsort/tracker.h"

namespace kestrix {
namespace {

using testing::kNan;
using testing::kInf;

using testing::for_each_simd_target;
using testing::run;
using testing::run_literal;
using testing::same_rows;
using testing::SceneOptions;
using testing::total;
using testing::with;

// Whether the close-appearance first pass must run in some frame, or in none.
// (EveryFrame: in every frame that has tracks, bad boxes or not).
enum class Close { Must, EveryFrame, Never };

SceneOptions seen(float density = 4.0f) {
  SceneOptions o;
  o.objects = 120;
  o.frames = 30;
  o.density = density;
  o.embedding_dim = 32;
  return o;
}

struct DeepCase {
  std::string name;
  SceneOptions scene;
  deepocsort::Params params;
  Close close;
};

deepocsort::Params deep(auto&& change) {
  deepocsort::Params p;
  change(p);
  return p;
}
const auto defaults = [](deepocsort::Params&) {};

class DeepOcSortGalleryEquivalence : public ::testing::TestWithParam<DeepCase> {};

TEST_P(DeepOcSortGalleryEquivalence, SameRowsAsLiteralAssociation) {
  const DeepCase& c = GetParam();
  const std::vector<Frame> frames = testing::make_scene(c.scene);
  deepocsort::Tracker literal(c.params);
  const auto want = run_literal(literal, frames);
  EXPECT_GT(total(want), 100u);
  for_each_simd_target([&](simd::Target) {
    deepocsort::Tracker fast(c.params);
    EXPECT_TRUE(same_rows(run(fast, frames), want));
    if (c.close == Close::EveryFrame) {
      EXPECT_EQ(fast.close_appearance_first_passes(), c.scene.frames - 1);
    } else if (c.close == Close::Must) {
      EXPECT_GT(fast.close_appearance_first_passes(), 0u);
      EXPECT_GT(fast.gallery().skipped_scans(), 0u);
    } else {
      EXPECT_EQ(fast.close_appearance_first_passes(), 0u);
    }
  });
  EXPECT_EQ(literal.close_appearance_first_passes(), 0u);
  EXPECT_EQ(literal.gallery().skipped_scans(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, DeepOcSortGalleryEquivalence,
    ::testing::Values(
        DeepCase{"defaults", seen(), deep(defaults), Close::Must},
        DeepCase{"sparse_crowd", seen(1), deep(defaults), Close::Must},
        DeepCase{"camera", with(seen(), [](auto& o) { o.camera_motion = true; }), deep(defaults),
                 Close::Must},
        DeepCase{"lattice_ties", with(seen(), [](auto& o) { o.lattice = true; }), deep(defaults),
                 Close::Must},
        DeepCase{"nan_boxes_and_scores", with(seen(), [](auto& o) { o.nan_rate = 0.003f; }),
                 deep(defaults), Close::Must},
        // A few boxes that are not tame in every frame cost their own rows
        // and columns, not the whole frame.
        DeepCase{"untame_boxes", with(seen(), [](auto& o) { o.untame = 3; }), deep(defaults),
                 Close::EveryFrame},
        DeepCase{"long_embeddings", with(seen(), [](auto& o) { o.embedding_dim = 130; }),
                 deep(defaults), Close::Must},
        // max_cosine_distance, the limit of the bound.
        DeepCase{"cosine_0", seen(), deep([](auto& p) { p.max_cosine_distance = 0.0f; }),
                 Close::Must},
        DeepCase{"cosine_0_6", seen(), deep([](auto& p) { p.max_cosine_distance = 0.6f; }),
                 Close::Must},
        DeepCase{"cosine_0_9", seen(), deep([](auto& p) { p.max_cosine_distance = 0.9f; }),
                 Close::Must},
        // Nothing is blended: the overlap-only pass.
        DeepCase{"cosine_negative", seen(), deep([](auto& p) { p.max_cosine_distance = -1.0f; }),
                 Close::Never},
        DeepCase{"cosine_1", seen(), deep([](auto& p) { p.max_cosine_distance = 1.0f; }),
                 Close::Never},
        DeepCase{"cosine_nan", seen(), deep([](auto& p) { p.max_cosine_distance = kNan; }),
                 Close::Never},
        DeepCase{"cosine_infinite", seen(), deep([](auto& p) { p.max_cosine_distance = kInf; }),
                 Close::Never},
        // The blend and the motion cost around the greedy limit.
        DeepCase{"weight_0", seen(), deep([](auto& p) { p.appearance_weight = 0.0f; }),
                 Close::Never},
        DeepCase{"weight_1", seen(), deep([](auto& p) { p.appearance_weight = 1.0f; }),
                 Close::Must},
        DeepCase{"weight_nan", seen(), deep([](auto& p) { p.appearance_weight = kNan; }),
                 Close::Must},
        DeepCase{"threshold_0", seen(), deep([](auto& p) { p.motion.iou_threshold = 0.0f; }),
                 Close::Never},
        DeepCase{"threshold_0_1", seen(), deep([](auto& p) { p.motion.iou_threshold = 0.1f; }),
                 Close::Must},
        DeepCase{"inertia_1", seen(), deep([](auto& p) { p.motion.inertia = 1.0f; }),
                 Close::Never},
        // Embeddings like real ones: noisier, and non-negative with every
        // pair of objects correlated; the bound proves less, the scans run.
        DeepCase{"noisy_embeddings", with(seen(), [](auto& o) { o.appearance_noise = 0.57f; }),
                 deep(defaults), Close::Must},
        DeepCase{"non_negative_embeddings",
                 with(seen(), [](auto& o) { o.non_negative = true, o.appearance_noise = 0.11f; }),
                 deep(defaults), Close::Must},
        DeepCase{"non_negative_noisy_embeddings",
                 with(seen(), [](auto& o) { o.non_negative = true, o.appearance_noise = 0.57f; }),
                 deep(defaults), Close::Must},
        DeepCase{"non_negative_full_galleries",
                 with(seen(), [](auto& o) { o.non_negative = true, o.frames = 60; }),
                 deep([](auto& p) { p.max_cosine_distance = 0.5f, p.nn_budget = 40; }),
                 Close::Must},
        DeepCase{"budget_1", seen(), deep([](auto& p) { p.nn_budget = 1; }), Close::Must},
        DeepCase{"budget_3", seen(), deep([](auto& p) { p.nn_budget = 3; }), Close::Must}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kestrix
