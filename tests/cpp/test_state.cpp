// Saved tracker state: a restored tracker continues bit for bit, and a
// damaged or hostile state is refused with CorruptState, never a crash.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "scene.h"
#include "trackers/botsort/tracker.h"
#include "trackers/bytetrack/tracker.h"
#include "trackers/deepocsort/tracker.h"
#include "trackers/deepsort/tracker.h"
#include "trackers/ocsort/tracker.h"
#include "trackers/sort/tracker.h"
#include "trackers/tracktrack/tracker.h"
#include "utils/archive.h"

namespace kestrix {
namespace {

using testing::make_scene;
using testing::Rows;
using testing::run;
using testing::same_rows;
using testing::SceneOptions;
using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes save(const T& tracker) {
  StateWriter w;
  w(tracker);
  return w.finish();
}

template <class T>
void load(T& tracker, const Bytes& bytes) {
  StateReader r(bytes);
  r(tracker);
  r.finish();
}

// Rewrites the checksum so that only the structural checks stand guard.
Bytes resealed(Bytes bytes) {
  const std::uint32_t c = crc32(std::span(bytes).first(bytes.size() - 4));
  for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(c >> (8 * i));
  return bytes;
}

// Every class, with the options of a scene that exercises its state:
// appearance and camera motion where the tracker takes them, NaN boxes.
struct Sort {
  static sort::Tracker make() { return sort::Tracker({.max_age = 3, .min_hits = 1}); }
  static constexpr bool appearance = false;
};
struct Byte {
  static bytetrack::Tracker make() { return bytetrack::Tracker({}); }
  static constexpr bool appearance = false;
};
struct OcSort {
  static ocsort::Tracker make() { return ocsort::Tracker({.min_hits = 1}); }
  static constexpr bool appearance = false;
};
struct DeepOcSort {
  static deepocsort::Tracker make() {
    deepocsort::Params p;
    p.motion.min_hits = 1;
    p.nn_budget = 3;
    return deepocsort::Tracker(p);
  }
  static constexpr bool appearance = true;
};
struct BotSort {
  static botsort::Tracker make() { return botsort::Tracker({}); }
  static constexpr bool appearance = true;
};
struct DeepSort {
  static deepsort::Tracker make() {
    deepsort::Params p;
    p.nn_budget = 4;
    return deepsort::Tracker(p);
  }
  static constexpr bool appearance = true;
};
struct TrackTrackCls {
  static tracktrack::Tracker make() { return tracktrack::Tracker({.min_hits = 1}); }
  static constexpr bool appearance = true;
};

template <class C>
class StateTest : public ::testing::Test {};
using Classes = ::testing::Types<Sort, Byte, OcSort, DeepOcSort, BotSort, DeepSort, TrackTrackCls>;
TYPED_TEST_SUITE(StateTest, Classes);

std::vector<Frame> scene_for(bool appearance, float nan_rate) {
  SceneOptions o;
  o.seed = 7;
  o.objects = 25;
  o.frames = 24;
  o.nan_rate = nan_rate;
  if (appearance) {
    o.embedding_dim = 6;
    o.camera_motion = true;
  }
  return make_scene(o);
}

TYPED_TEST(StateTest, RestoredTrackerContinuesBitForBit) {
  for (const float nan_rate : {0.0f, 0.1f}) {
    const std::vector<Frame> frames = scene_for(TypeParam::appearance, nan_rate);
    const std::vector<Frame> first(frames.begin(), frames.begin() + 12);
    const std::vector<Frame> rest(frames.begin() + 12, frames.end());
    auto original = TypeParam::make();
    run(original, first);
    const Bytes state = save(original);

    auto restored = TypeParam::make();
    load(restored, state);
    EXPECT_EQ(save(restored), state);  // nothing lost or added on the way
    const Rows expected = run(original, rest);
    EXPECT_TRUE(same_rows(run(restored, rest), expected)) << "nan_rate " << nan_rate;
    EXPECT_GT(testing::total(expected), 0u);
    EXPECT_EQ(save(restored), save(original));
  }
}

TYPED_TEST(StateTest, DamagedStatesAreRefused) {
  // A small state: a few frames of a few objects.
  SceneOptions o;
  o.objects = 2;
  o.frames = 3;
  o.false_rate = 0;
  o.miss_rate = 0;
  o.embedding_dim = TypeParam::appearance ? 2 : 0;
  auto tracker = TypeParam::make();
  run(tracker, make_scene(o));
  const Bytes state = save(tracker);

  for (std::size_t n = 0; n < state.size(); ++n) {
    auto t = TypeParam::make();
    EXPECT_THROW(load(t, Bytes(state.begin(), state.begin() + n)), CorruptState) << n;
  }
  Bytes longer = state;
  longer.push_back(0);
  auto t = TypeParam::make();
  EXPECT_THROW(load(t, longer), CorruptState);
  for (std::size_t i = 0; i < state.size(); ++i) {
    for (const std::uint8_t mask : {0x01, 0x80, 0xff}) {
      Bytes flipped = state;
      flipped[i] ^= mask;
      auto t = TypeParam::make();
      EXPECT_THROW(load(t, flipped), CorruptState) << i;
      // Past the checksum, a flip either reads as another valid state or is
      // caught by the structural checks (the sanitizer build watches the rest).
      auto u = TypeParam::make();
      try {
        load(u, resealed(flipped));
      } catch (const CorruptState&) {
      }
    }
  }
}

TEST(StateArchive, CountsLargerThanTheirDataAreRefused) {
  // A SORT state with one track: its track count sits right after the header.
  sort::Tracker tracker({.min_hits = 1});
  std::vector<TrackRow> rows;
  Frame f;
  f.detections.push_back({{0, 0, 10, 10}, 0.9f, 0});
  tracker.update(f, rows);
  const Bytes state = save(tracker);
  for (const std::uint64_t count :
       {std::uint64_t{2}, std::uint64_t{1} << 32, std::numeric_limits<std::uint64_t>::max()}) {
    Bytes bad = state;
    for (int i = 0; i < 8; ++i) bad[8 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    sort::Tracker t({});
    EXPECT_THROW(load(t, resealed(bad)), CorruptState) << count;
  }
}

TEST(StateArchive, FieldChecksRefuseInconsistentStates) {
  // An embedding list whose offsets run past its values.
  StateWriter w;
  w(std::vector<float>{1.0f}, std::vector<std::uint64_t>{0, 2});
  EmbeddingList list;
  const Bytes bytes = w.finish();
  StateReader r(bytes);
  EXPECT_THROW(r(list), CorruptState);

  // An enum value past the largest live one (a deleted track).
  sort::Tracker tracker({.min_hits = 1});
  std::vector<TrackRow> rows;
  Frame f;
  f.detections.push_back({{0, 0, 10, 10}, 0.9f, 0});
  tracker.update(f, rows);
  Bytes state = save(tracker);
  const std::size_t state_byte = state.size() - 4 - 8 - 1;  // before next_id and the checksum
  ASSERT_EQ(state[state_byte], 1);                            // Confirmed
  state[state_byte] = 2;
  sort::Tracker t({});
  EXPECT_THROW(load(t, resealed(state)), CorruptState);

  // A map whose keys repeat.
  StateWriter m;
  m(std::uint64_t{2}, std::uint64_t{5}, std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{0});
  std::unordered_map<std::uint64_t, std::deque<float>> map;
  const Bytes map_bytes = m.finish();
  StateReader mr(map_bytes);
  EXPECT_THROW(mr(map), CorruptState);
}

TEST(StateArchive, HeaderErrorsSaySo) {
  const Bytes state = save(sort::Tracker({}));
  Bytes future = state;
  future[4] = 9;
  try {
    StateReader r(future);
    FAIL();
  } catch (const CorruptState& e) {
    EXPECT_STREQ(e.what(), "unsupported tracker state version 9 (this build reads version 2)");
  }
  Bytes foreign = state;
  foreign[0] = 'x';
  EXPECT_THROW(StateReader{foreign}, CorruptState);
}

TEST(StateArchive, ExtremeValuesRoundTrip) {
  StateWriter w;
  w(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), -0.0f,
    std::optional<std::int64_t>{}, std::optional<std::int64_t>{-1});
  const Bytes bytes = w.finish();
  StateReader r(bytes);
  std::uint64_t u = 0;
  std::int64_t i = 0;
  float z = 0;
  std::optional<std::int64_t> a{3}, b;
  r(u, i, z, a, b);
  r.finish();
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(i, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(z), 0x80000000u);
  EXPECT_FALSE(a);
  EXPECT_EQ(b, -1);
}

float from_bits(std::uint32_t u) { return std::bit_cast<float>(u); }

// NaNs of every sign and payload, between values whose bits must stay:
// signed zeros, infinities, a subnormal, the largest finite float.
const std::vector<std::uint32_t> kMixedBits = {0xffc01234u, 0x80000000u, 0x7f800001u, 0x7f800000u,
                                               0xff800000u, 0x00000001u, 0xffc00000u, 0x7f7fffffu,
                                               0x7fc00000u, 0xffffffffu, 0x00000000u};

std::vector<std::uint32_t> bits_of(const auto& floats) {
  std::vector<std::uint32_t> out;
  for (const float v : floats) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// Every NaN is written as 0x7fc00000, through each way a float is written:
// alone, in a vector (copied as a block) and in a deque (one by one); every
// other value keeps its bits.
TEST(StateArchive, EveryNanIsWrittenAsTheOneQuietNan) {
  std::vector<float> values;
  for (const std::uint32_t u : kMixedBits) values.push_back(from_bits(u));
  std::vector<std::uint32_t> expected = kMixedBits;
  for (std::uint32_t& u : expected)
    if ((u & 0x7fffffffu) > 0x7f800000u) u = 0x7fc00000u;

  StateWriter w;
  for (const float v : values) w(v);
  w(values, std::deque<float>(values.begin(), values.end()));
  const Bytes bytes = w.finish();
  StateReader r(bytes);
  std::vector<float> single(values.size()), block;
  std::deque<float> one_by_one;
  for (float& v : single) r(v);
  r(block, one_by_one);
  r.finish();
  EXPECT_EQ(bits_of(single), expected);
  EXPECT_EQ(bits_of(block), expected);
  EXPECT_EQ(bits_of(one_by_one), expected);
}

// A document written elsewhere may hold any NaN; the reader keeps its bits.
TEST(StateArchive, ReaderTakesNansAsWritten) {
  StateWriter w;
  w(std::uint32_t{0xffc01234u}, std::uint64_t{1}, std::uint32_t{0xff800001u});
  const Bytes bytes = w.finish();
  StateReader r(bytes);
  float single = 0;
  std::vector<float> block;
  r(single, block);
  r.finish();
  EXPECT_EQ(std::bit_cast<std::uint32_t>(single), 0xffc01234u);
  EXPECT_EQ(bits_of(block), std::vector<std::uint32_t>{0xff800001u});
}

}  // namespace
}  // namespace kestrix
