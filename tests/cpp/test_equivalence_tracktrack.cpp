// TrackTrack gives the same rows, bit for bit, whether association and
// track-aware initialisation look only at overlapping pairs or at every pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "equivalence.h"
#include "floats.h"
#include "trackers/tracktrack/assignment.h"
#include "trackers/tracktrack/tracker.h"

namespace kestrix::tracktrack {
namespace {

using testing::kInf;

using kestrix::testing::expect_same_rows_both_ways;
using kestrix::testing::sweep_scenes;
using kestrix::testing::SweepCase;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares both unmatched lists as well as the pairs, so a row or column that one path drops or
// reports twice fails even when the pairs agree.
void expect_same(const MatchResult& a, const MatchResult& b) {
  EXPECT_EQ(a.matches, b.matches);
  EXPECT_EQ(a.unmatched_rows, b.unmatched_rows);
  EXPECT_EQ(a.unmatched_cols, b.unmatched_cols);
}

// Random sparse matrices whose other cells are 1.0, with values chosen to
// tie, straddle the thresholds and sort at the ends of the total order.
TEST(TrackTrackEquivalence, CellAssignmentSameAsFullMatrix) {
  // Built from its bits so that the sign is certain: in the IEEE total order a NaN with the sign
  // bit set sorts below -infinity, while a positive one sorts above +infinity.
  const float neg_nan = std::bit_cast<float>(0xffc00000u);
  const float values[] = {0.0f,  -0.0f, 0.1f,    0.1f, 0.3f, 0.5f, 0.65f,   0.7f,
                          0.7f,  0.95f, std::nextafter(1.0f, 0.0f), 1.0f, 1.0f, 1.5f,
                          -0.2f, kInf,  -kInf,   kNaN, neg_nan};
  // None exceeds 1.0, the cost of a cell left out of the list. Above that, a left-out cell would
  // itself fall under the threshold, and the cell list does not carry it.
  const float thresholds[] = {0.7f, 1.0f, 0.0f, -0.0f, 0.3f, -kInf};
  const float steps[] = {0.05f, 0.0f, -0.0f, 0.3f, kInf};
  std::mt19937 rng(5);
  // Shared by every run, so anything left over from an earlier matrix of another size would show
  // up as a mismatch.
  AssignmentScratch scratch;
  std::size_t matched = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // Sizes run from 0 to 11, so matrices with no rows, no columns or neither are covered too.
    const std::size_t rows = rng() % 12, cols = rng() % 12;
    const std::size_t fill = 1 + rng() % 4;  // about 1 cell in fill is given
    const bool few_values = trial % 2 == 0;  // a small set of values: many ties
    CostMatrix dense(rows, cols);
    std::vector<CostCell> cells;
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) {
        dense(r, c) = 1.0f;
        if (rng() % fill != 0) continue;
        // The index is 0, 2, 4 or 6, which picks 0.0, 0.1, 0.3 or 0.65; with four values, equal
        // costs in one row or column are common.
        const float v = few_values ? values[rng() % 4 * 2]
                                   : values[rng() % std::size(values)];
        dense(r, c) = v;
        cells.push_back({v, static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c)});
      }
    }
    // The cells were appended row by row; shuffling them checks that the result does not depend on
    // the order in which they are given.
    std::shuffle(cells.begin(), cells.end(), rng);
    for (const float t : thresholds) {
      for (const float s : steps) {
        // A fresh copy for each run, so that every threshold and step starts from the same
        // shuffled list even if the call reorders it.
        std::vector<CostCell> given = cells;
        MatchResult sparse, full;
        iterative_assignment_cells(rows, cols, given, t, s, scratch, sparse);
        full = iterative_assignment(dense, t, s);
        SCOPED_TRACE(::testing::Message() << "trial " << trial << " thresh " << t << " step "
                                          << s);
        expect_same(sparse, full);
        matched += full.matches.size();
      }
    }
  }
  // Two empty results also compare equal, so this total over all runs shows that the comparison
  // covered real matches.
  EXPECT_GT(matched, 5000u);
}

// The cases put parameters where a comparison changes its outcome: both signed zeros, negatives,
// infinity, NaN (every ordered comparison with it is false), and match_thresh at exactly 1 and at
// the next float above it. Fields a case does not name keep their defaults.
TEST(TrackTrackEquivalence, SameRowsAsEveryPairOnGeneratedScenes) {
  // A low init_thresh makes many initialisation candidates, so suppression
  // among candidates is exercised as well as blocking by tracks.
  const std::vector<SweepCase<Params>> cases{
      {"defaults", {}, 1000},
      {"many candidates", {.init_thresh = 0.2f, .tai_thresh = 0.3f}, 1000},
      {"tai 0", {.init_thresh = 0.2f, .tai_thresh = 0.0f}, 500},
      {"tai -0", {.init_thresh = 0.2f, .tai_thresh = -0.0f}, 500},
      {"tai negative", {.init_thresh = 0.2f, .tai_thresh = -0.1f}, 0},
      {"tai NaN", {.init_thresh = 0.2f, .tai_thresh = kNaN}, 1000},
      {"tai 1", {.init_thresh = 0.0f, .tai_thresh = 1.0f}, 1000},
      {"match exactly 1", {.match_thresh = 1.0f, .min_hits = 1}, 1000},
      {"match just above 1", {.match_thresh = std::nextafter(1.0f, 2.0f)}, 1000},
      {"match 0", {.match_thresh = 0.0f}, 0},
      {"match negative", {.match_thresh = -1.0f}, 0},
      {"match NaN", {.match_thresh = kNaN}, 0},
      {"step 0", {.reduce_step = 0.0f}, 1000},
      {"step -0", {.reduce_step = -0.0f}, 1000},
      {"step negative", {.reduce_step = -0.05f}, 1000},
      {"step NaN", {.reduce_step = kNaN}, 1000},
      {"step infinite", {.match_thresh = 1.0f, .reduce_step = kInf}, 1000},
      {"penalty negative", {.det_thresh = 0.8f, .penalty_low = -1.0f}, 300},
      {"penalty NaN", {.penalty_low = kNaN}, 300},
      {"buffer 0, hits 0", {.track_buffer = 0, .min_hits = 0}, 1000},
      {"det NaN", {.det_thresh = kNaN, .init_thresh = 0.0f}, 0},
  };
  expect_same_rows_both_ways<Tracker>(cases, sweep_scenes(20, true));
}

}  // namespace
}  // namespace kestrix::tracktrack
