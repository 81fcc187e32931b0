// The public C++ and C APIs, linked as a consumer links them (the shared
// library): parameters, the errors of each entry point, and what a failed
// call leaves behind.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/kestrix.h"
#include "kestrix/kestrix.hpp"

namespace {

using kestrix::Parameter;
using kestrix::Tracker;

// Each class built from its struct with every member off its default, and
// by name with the same values: the struct's members must map onto the
// constructor's parameters one to one.
struct NamedCase {
  // Passed to Tracker::create() and compared with class_name(), so it must be spelled exactly as
  // the library spells the class.
  const char* name;
  // A function rather than a ready tracker, so that the tracker is built while the test runs and
  // not while the table is initialized.
  std::function<Tracker()> from_struct;
  // Listed in the constructor's order, because the test compares this list with parameters() index
  // by index.
  std::vector<Parameter> params;
};

// The fractions are sums of powers of two, so a float member widened to double equals the double
// listed beside it: 0.375f gives exactly 0.375, whereas 0.3f would not equal 0.3. Keep to such
// values when adding a row, or the exact comparisons fail.
const NamedCase kNamedCases[] = {
    {"SORT", [] { return Tracker(kestrix::SORT{2, 4, 0.25f}); },
     {{"max_age", 2}, {"min_hits", 4}, {"iou_threshold", 0.25}}},
    {"BYTETRACK", [] { return Tracker(kestrix::BYTETRACK{0.125f, 31, 0.75f, 0.5f, 0.375f}); },
     {{"track_thresh", 0.125}, {"track_buffer", 31}, {"match_thresh", 0.75},
      {"det_thresh", 0.5}, {"second_match_thresh", 0.375}}},
    {"OCSORT", [] { return Tracker(kestrix::OCSORT{31, 4, 0.25f, 5, 0.125f}); },
     {{"max_age", 31}, {"min_hits", 4}, {"iou_threshold", 0.25}, {"delta_t", 5},
      {"inertia", 0.125}}},
    {"BOTSORT",
     [] { return Tracker(kestrix::BOTSORT{0.125f, 31, 0.75f, 0.5f, 0.375f, 0.625f, 0.0625f}); },
     {{"track_thresh", 0.125}, {"track_buffer", 31}, {"match_thresh", 0.75},
      {"det_thresh", 0.5}, {"second_match_thresh", 0.375}, {"proximity_thresh", 0.625},
      {"appearance_thresh", 0.0625}}},
    {"DEEPOCSORT",
     [] { return Tracker(kestrix::DEEPOCSORT{31, 4, 0.25f, 5, 0.125f, 0.75f, 0.375f, 50}); },
     {{"max_age", 31}, {"min_hits", 4}, {"iou_threshold", 0.25}, {"delta_t", 5},
      {"inertia", 0.125}, {"appearance_weight", 0.75}, {"max_cosine_distance", 0.375},
      {"nn_budget", 50}}},
    {"DEEPSORT", [] { return Tracker(kestrix::DEEPSORT{71, 4, 0.625f, 0.375f, 50}); },
     {{"max_age", 71}, {"n_init", 4}, {"max_iou_distance", 0.625},
      {"max_cosine_distance", 0.375}, {"nn_budget", 50}}},
    {"TRACKTRACK",
     [] {
       return Tracker(kestrix::TRACKTRACK{0.5f, 0.625f, 31, 4, 0.75f, 0.5f, 0.25f, 0.125f});
     },
     {{"det_thresh", 0.5}, {"match_thresh", 0.625}, {"track_buffer", 31}, {"min_hits", 4},
      {"init_thresh", 0.75}, {"tai_thresh", 0.5}, {"penalty_low", 0.25},
      {"reduce_step", 0.125}}},
};

// The saved state starts with the class and every parameter, so equal
// states mean equal trackers.
Tracker default_struct(const std::string& name) {
  // Names are matched one by one, and a name without a branch ends up as TRACKTRACK, so a class
  // added to kNamedCases needs its own branch here.
  if (name == "SORT") return Tracker(kestrix::SORT{});
  if (name == "BYTETRACK") return Tracker(kestrix::BYTETRACK{});
  if (name == "OCSORT") return Tracker(kestrix::OCSORT{});
  if (name == "BOTSORT") return Tracker(kestrix::BOTSORT{});
  if (name == "DEEPOCSORT") return Tracker(kestrix::DEEPOCSORT{});
  if (name == "DEEPSORT") return Tracker(kestrix::DEEPSORT{});
  return Tracker(kestrix::TRACKTRACK{});
}

TEST(Parameters, StructsMatchTheConstructorsNamesOrderAndDefaults) {
  for (const NamedCase& c : kNamedCases) {
    SCOPED_TRACE(c.name);
    Tracker named = Tracker::create(c.name, c.params);
    // A member mapped onto the wrong parameter changes the saved bytes, which is how a swap shows
    // up without reading the members back.
    EXPECT_EQ(c.from_struct().save(), named.save());
    EXPECT_STREQ(named.class_name(), c.name);
    // With no parameters given, the struct's defaults meet the constructor's, so a default changed
    // on one side alone fails here.
    EXPECT_EQ(default_struct(c.name).save(), Tracker::create(c.name).save());
    // the names come back in the constructor's order
    const std::vector<Parameter> got = named.parameters();
    // The loop indexes c.params by the size of `got`, so a longer `got` has to stop the test
    // before it reads past the end.
    ASSERT_EQ(got.size(), c.params.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // The names are C strings: EXPECT_STREQ compares their text, where EXPECT_EQ would compare
      // addresses.
      EXPECT_STREQ(got[i].name, c.params[i].name);
      EXPECT_EQ(got[i].value, c.params[i].value);
    }
  }
}

// E cannot be deduced and must be named by the caller. Classes derived from E are accepted too; an
// exception of another type leaves this function and gtest reports it as a failure of the whole
// test.
template <class E>
void expect_error(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(Parameters, BadNamesAndValuesFailAsInPython) {
  using P = std::vector<Parameter>;
  // Returns a callable instead of calling create() at once, so that the exception is thrown inside
  // the try block of expect_error. The captures are copies because `params` is gone by the time
  // the callable runs.
  auto create = [](const char* cls, P params) { return [=] { Tracker::create(cls, params); }; };
  expect_error<kestrix::ValueError>(create("KALMAN", {}), "no tracker class named KALMAN");
  expect_error<kestrix::TypeError>(create("SORT", {{"max_ages", 1}}),
                                   "SORT.__new__() got an unexpected keyword argument 'max_ages'");
  // The two values differ, and still neither wins: a repeated name is an error in itself.
  expect_error<kestrix::TypeError>(create("SORT", {{"max_age", 1}, {"max_age", 2}}),
                                   "SORT.__new__() got multiple values for argument 'max_age'");
  expect_error<kestrix::TypeError>(create("SORT", {{nullptr, 1}}),
                                   "SORT.__new__() keywords must be strings");
  // A fraction, a NaN and an infinity: none of them is a whole number, so each fails as a wrong
  // type and not as out of range.
  for (double v : {1.5, std::nan(""), HUGE_VAL})
    expect_error<kestrix::TypeError>(create("DEEPSORT", {{"nn_budget", v}}),
                                     "'float' object cannot be interpreted as an integer");
  // -1 is whole, so it gets past the integer check and fails on its range, with a different error
  // class.
  expect_error<kestrix::OverflowError>(create("SORT", {{"min_hits", -1}}),
                                       "can't convert negative int to unsigned");
  // This is 2**64, one more than the largest unsigned 64-bit integer. The next double below it,
  // 2**64 - 2048, is the one accepted at the end of this test.
  expect_error<kestrix::OverflowError>(create("SORT", {{"min_hits", 18446744073709551616.0}}),
                                       "int too big to convert");
  // a braced list of one or more names
  EXPECT_EQ(Tracker::create("OCSORT", {{"delta_t", 5}}).parameters()[3].value, 5);
  // max_age is given second but read at index 0: parameters() follows the constructor's order, not
  // the caller's.
  EXPECT_EQ(Tracker::create("OCSORT", {{"delta_t", 5}, {"max_age", 3}}).parameters()[0].value, 3);
  // the largest whole double below 2**64 is taken as it is
  EXPECT_EQ(Tracker::create("SORT", P{{"min_hits", 18446744073709549568.0}}).parameters()[1].value,
            18446744073709549568.0);
}

// A frame of `n` boxes, with room for the arrays a case spoils.
struct FrameData {
  // Flat arrays: four floats per box, one score per box, `dim` floats per embedding, and six
  // floats of camera motion or none.
  std::vector<float> boxes, scores, embeddings, motion;
  std::vector<std::int64_t> class_ids;
  std::size_t dim = 0;
  explicit FrameData(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      // Only the first value moves, by 50 a box: 10, 60, 110 for three boxes.
      boxes.insert(boxes.end(), {10.0f + 50 * i, 20.0f, 30.0f, 60.0f});
      scores.push_back(0.9f);
    }
  }
  kestrix::FrameView view() const {
    return {boxes, scores, class_ids, embeddings, dim, motion};
  }
};

struct StepCase {
  const char* cls;
  // Gets a fresh frame of two boxes without embeddings, class ids or camera motion, and makes it
  // wrong in one way.
  std::function<void(FrameData&)> spoil;
  // True where the class does not take that input at all (TypeError), false where the input is
  // taken but its size does not fit (ValueError).
  bool type_error;
  const char* message;
};

// The counts in the messages follow from the two boxes: 12 values of dim 4 make 3 embeddings, 8
// values cannot be split into threes, and 8 box values less one leave 7. The DEEPSORT case with
// camera motion also supplies two valid embeddings, so that the motion is the only thing wrong.
const StepCase kStepCases[] = {
    {"DEEPSORT", [](FrameData& f) { f.dim = 4, f.embeddings.assign(4, 1.0f); }, false,
     "expected 2 embeddings (one per box), got 1"},
    {"DEEPSORT", [](FrameData&) {}, false, "expected 2 embeddings (one per box), got 0"},
    {"BOTSORT", [](FrameData& f) { f.dim = 4, f.embeddings.assign(12, 1.0f); }, false,
     "expected 2 embeddings (one per box), got 3"},
    {"TRACKTRACK", [](FrameData& f) { f.dim = 3, f.embeddings.assign(8, 1.0f); }, false,
     "expected embeddings of embedding_dim (3) values each, got 8 values"},
    {"DEEPOCSORT", [](FrameData& f) { f.dim = 0, f.embeddings.assign(8, 1.0f); }, false,
     "expected embeddings of embedding_dim (0) values each, got 8 values"},
    {"SORT", [](FrameData& f) { f.scores.pop_back(); }, false,
     "expected 2 scores (one per box), got 1"},
    {"OCSORT", [](FrameData& f) { f.class_ids = {1, 2, 3}; }, false,
     "expected 2 class ids (one per box), got 3"},
    {"BYTETRACK", [](FrameData& f) { f.boxes.pop_back(); }, false,
     "expected boxes of 4 values each, got 7 values"},
    {"SORT", [](FrameData& f) { f.dim = 4, f.embeddings.assign(8, 1.0f); }, true,
     "SORT.step() takes no embeddings"},
    {"DEEPSORT", [](FrameData& f) { f.dim = 1, f.embeddings = {1, 1}, f.motion.assign(6, 0); },
     true, "DEEPSORT.step() takes no camera motion"},
    {"BOTSORT", [](FrameData& f) { f.motion.assign(5, 0); }, false,
     "expected 6 camera motion values, got 5"},
};

// One good frame first, so that the failed step has tracks it could spoil.
TEST(Step, FramesThatDoNotFitFailAndChangeNothing) {
  for (const StepCase& c : kStepCases) {
    SCOPED_TRACE(c.message);
    Tracker tracker = Tracker::create(c.cls);
    FrameData good(2);
    good.dim = 2;
    good.embeddings = {1, 0, 0, 1};
    // These three classes run the good frame without embeddings; a non-empty array would make
    // SORT's first step fail. `dim` may stay at 2, since there are no values to divide.
    if (std::string(c.cls) == "SORT" || std::string(c.cls) == "OCSORT" ||
        std::string(c.cls) == "BYTETRACK")
      good.embeddings.clear();
    kestrix::Result result;
    tracker.step(good.view(), result);
    // Taken after the good step, so the comparison below covers live tracks as well as parameters.
    const std::vector<std::uint8_t> before = tracker.save();

    FrameData bad(2);
    c.spoil(bad);
    // The exception class is a template argument, fixed at compile time, so the flag has to choose
    // between two calls.
    if (c.type_error)
      expect_error<kestrix::TypeError>([&] { tracker.step(bad.view(), result); }, c.message);
    else
      expect_error<kestrix::ValueError>([&] { tracker.step(bad.view(), result); }, c.message);
    EXPECT_EQ(tracker.save(), before);
  }
}

TEST(Step, EmptyFramesNeedNoEmbeddings) {
  for (const NamedCase& c : kNamedCases) {
    Tracker tracker = Tracker::create(c.name);
    kestrix::Result result;
    // A default view has no boxes, so zero embeddings is the matching number even for DEEPSORT,
    // which rejects two boxes without any.
    tracker.step({}, result);
    EXPECT_TRUE(result.empty()) << c.name;
  }
}

// The Python module stores a signalling NaN quiet, whichever way it comes in:
// a frame holding them leaves the state that the frame with them quieted
// leaves, boxes, scores, embeddings and camera motion alike.
TEST(Step, SignallingNansAreStoredQuiet) {
  auto spoiled = [](std::uint32_t nan_bits) {
    // bit_cast sets the exact bit pattern; arithmetic or a conversion on the way could already
    // quiet the NaN.
    const float nan = std::bit_cast<float>(nan_bits);
    FrameData f(2);
    f.boxes[2] = nan;
    f.scores[1] = nan;
    f.dim = 2;
    f.embeddings = {1, nan, 0, 1};
    f.motion = {1, 0, nan, 0, 1, 0};
    return f;
  };
  for (const char* cls : {"DEEPOCSORT", "BOTSORT", "TRACKTRACK"}) {
    SCOPED_TRACE(cls);
    std::vector<std::uint8_t> states[2];
    for (int quiet = 0; quiet < 2; ++quiet) {
      Tracker tracker = Tracker::create(cls);
      kestrix::Result result;
      FrameData good(2);
      good.dim = 2;
      good.embeddings = {1, 0, 0, 1};
      // A good frame first, so that the NaNs also meet existing tracks.
      tracker.step(good.view(), result);
      // The two patterns differ only in bit 0x00400000, the quiet bit. Sign and payload (5) are
      // the same, so quieting the first pattern yields exactly the second, and the states can be
      // compared byte for byte.
      tracker.step(spoiled(quiet ? 0xffc00005u : 0xff800005u).view(), result);
      states[quiet] = tracker.save();
    }
    EXPECT_EQ(states[0], states[1]);
  }
}

TEST(Result, KeepsItsStorageAcrossSteps) {
  // With min_hits at 0 the tracks are reported from their first frame, which the count of three
  // rows below relies on.
  Tracker tracker(kestrix::SORT{.min_hits = 0});
  kestrix::Result result;
  FrameData three(3), one(1);
  tracker.step(three.view(), result);
  ASSERT_EQ(result.size(), 3u);
  const kestrix::Row* storage = result.rows().data();
  // Fewer rows than before, so the storage already held is large enough and its address has no
  // reason to change.
  tracker.step(one.view(), result);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.rows().data(), storage);
  // The single box equals the first of the three, so it continues track 1 instead of starting a
  // fourth.
  EXPECT_EQ(result[0].track_id, 1);
  EXPECT_EQ(result[0].det_index, 0);
}

// A state with one byte changed, or cut short, or of nothing.
TEST(Restore, CorruptStatesFail) {
  Tracker tracker(kestrix::BYTETRACK{});
  kestrix::Result result;
  // The temporary FrameData lives until the end of this statement, so its view stays usable during
  // the step.
  tracker.step(FrameData(2).view(), result);
  std::vector<std::uint8_t> state = tracker.save();

  std::vector<std::uint8_t> flipped = state;
  // XOR with a non-zero mask changes the byte whatever its value was.
  flipped[flipped.size() / 2] ^= 0x40;
  std::vector<std::uint8_t> cut(state.begin(), state.end() - 1);
  for (const auto& bad : {flipped, cut, std::vector<std::uint8_t>{}}) {
    try {
      Tracker::restore(bad);
      ADD_FAILURE() << "restored a corrupt state";
    } catch (const kestrix::StateError& e) {
      // rfind with position 0 can match only at the start, so this tests for the prefix and leaves
      // the rest of the message open.
      EXPECT_EQ(std::string(e.what()).rfind("invalid tracker state: ", 0), 0u) << e.what();
    }
  }
  // The untouched bytes still restore, which shows that the failures above came from the damage
  // and not from the state itself.
  EXPECT_EQ(Tracker::restore(state).save(), state);
}

TEST(Tracker, ResetAndMoveKeepTheParameters) {
  Tracker tracker(kestrix::OCSORT{.max_age = 5});
  const std::vector<std::uint8_t> fresh = tracker.save();
  kestrix::Result result;
  tracker.step(FrameData(2).view(), result);
  Tracker moved = std::move(tracker);
  // Makes sure the step changed something; otherwise the comparison after reset() would prove
  // nothing.
  EXPECT_NE(moved.save(), fresh);
  moved.reset();
  // The saved state includes the parameters, so equal bytes mean that max_age is still 5 after
  // both the move and the reset.
  EXPECT_EQ(moved.save(), fresh);
}

// ---- The C API --------------------------------------------------------------

struct Handle {
  kx_tracker* t = nullptr;
  // Also runs for handles that were never filled, such as `bad` below, so kx_destroy must accept
  // null.
  ~Handle() { kx_destroy(t); }
};

TEST(CApi, CreateFailsWithStatusAndMessage) {
  Handle h;
  EXPECT_EQ(kx_create("SORT", nullptr, 0, nullptr), KX_ERROR_NULL);
  EXPECT_STREQ(kx_last_error(), "out is null");
  EXPECT_EQ(kx_create(nullptr, nullptr, 0, &h.t), KX_ERROR_NULL);
  // A null parameter array is an error only with a count above zero: the next call passes null
  // with 0 and gets as far as the class name.
  EXPECT_EQ(kx_create("SORT", nullptr, 1, &h.t), KX_ERROR_NULL);
  EXPECT_EQ(kx_create("KALMAN", nullptr, 0, &h.t), KX_ERROR_VALUE);
  EXPECT_STREQ(kx_last_error(), "no tracker class named KALMAN");
  const kx_param unknown[] = {{"max_ages", 1}};
  EXPECT_EQ(kx_create("SORT", unknown, 1, &h.t), KX_ERROR_TYPE);
  EXPECT_STREQ(kx_last_error(), "SORT.__new__() got an unexpected keyword argument 'max_ages'");
  const kx_param negative[] = {{"max_age", -2}};
  EXPECT_EQ(kx_create("SORT", negative, 1, &h.t), KX_ERROR_OVERFLOW);
  // One check for all the failed calls above: none of them wrote to the handle.
  EXPECT_EQ(h.t, nullptr);
  const kx_param fine[] = {{"max_age", 2}, {"iou_threshold", 0.5}};
  ASSERT_EQ(kx_create("SORT", fine, 2, &h.t), KX_OK);
  EXPECT_STREQ(kx_class_name(h.t), "SORT");
}

TEST(CApi, StepFailsWithStatusAndMessageAndKeepsTheRows) {
  Handle h;
  ASSERT_EQ(kx_create("DEEPSORT", nullptr, 0, &h.t), KX_OK);
  // Starts at a value that cannot be right, so reading 0 proves that kx_rows wrote it.
  size_t count = 99;
  kx_rows(h.t, &count);
  EXPECT_EQ(count, 0u);

  const float boxes[] = {10, 20, 30, 60, 80, 20, 30, 60};
  const float scores[] = {0.9f, 0.8f};
  const float embeddings[] = {1, 0, 0, 1};
  kx_frame frame = {2, boxes, scores, nullptr, embeddings, 2, 2, nullptr};
  ASSERT_EQ(kx_step(h.t, &frame), KX_OK);
  const kx_row* rows = kx_rows(h.t, &count);
  // A copy, because the pointer may lead to storage that a later step rewrites.
  const std::vector<kx_row> kept(rows, rows + count);

  frame.embedding_count = 1;
  EXPECT_EQ(kx_step(h.t, &frame), KX_ERROR_VALUE);
  EXPECT_STREQ(kx_last_error(), "expected 2 embeddings (one per box), got 1");
  // Each fault is undone before the next is tried, so that every status has a single cause.
  frame.embedding_count = 2;
  const float motion[6] = {1, 0, 0, 0, 1, 0};
  frame.camera_motion = motion;
  EXPECT_EQ(kx_step(h.t, &frame), KX_ERROR_TYPE);
  EXPECT_STREQ(kx_last_error(), "DEEPSORT.step() takes no camera motion");
  frame.camera_motion = nullptr;
  frame.scores = nullptr;
  EXPECT_EQ(kx_step(h.t, &frame), KX_ERROR_NULL);
  EXPECT_STREQ(kx_last_error(), "scores is null");
  // The scores are still null here, yet the expected status is KX_ERROR_VALUE: the count is
  // checked before the pointers. Four values for each of that many boxes would overflow size_t.
  frame.count = SIZE_MAX / 2;
  EXPECT_EQ(kx_step(h.t, &frame), KX_ERROR_VALUE);
  EXPECT_EQ(kx_step(nullptr, &frame), KX_ERROR_NULL);
  EXPECT_EQ(kx_step(h.t, nullptr), KX_ERROR_NULL);

  rows = kx_rows(h.t, &count);
  ASSERT_EQ(count, kept.size());
  EXPECT_EQ(std::memcmp(rows, kept.data(), count * sizeof(kx_row)), 0);
}

TEST(CApi, SaveRestoreAndCorruptState) {
  Handle h, twin, bad;
  ASSERT_EQ(kx_create("OCSORT", nullptr, 0, &h.t), KX_OK);
  const float boxes[] = {10, 20, 30, 60};
  const float scores[] = {0.9f};
  const kx_frame frame = {1, boxes, scores, nullptr, nullptr, 0, 0, nullptr};
  ASSERT_EQ(kx_step(h.t, &frame), KX_OK);
  const uint8_t* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(kx_save(h.t, &data, &size), KX_OK);
  // Copied because `data` is read-only and the test alters a byte further down.
  std::vector<uint8_t> state(data, data + size);
  ASSERT_EQ(kx_restore(state.data(), state.size(), &twin.t), KX_OK);
  EXPECT_STREQ(kx_class_name(twin.t), "OCSORT");

  state[size - 1] ^= 1;  // the checksum no longer fits
  EXPECT_EQ(kx_restore(state.data(), state.size(), &bad.t), KX_ERROR_STATE);
  EXPECT_EQ(bad.t, nullptr);
  EXPECT_EQ(std::string(kx_last_error()).rfind("invalid tracker state: ", 0), 0u);
  EXPECT_EQ(kx_restore(nullptr, 4, &bad.t), KX_ERROR_NULL);
  EXPECT_EQ(kx_save(h.t, nullptr, &size), KX_ERROR_NULL);
  EXPECT_EQ(kx_reset(nullptr), KX_ERROR_NULL);
}

TEST(CApi, LastErrorBelongsToTheThread) {
  kx_tracker* t = nullptr;
  ASSERT_EQ(kx_create("KALMAN", nullptr, 0, &t), KX_ERROR_VALUE);
  // A value that kx_last_error does not return here, so the empty string below can only come from
  // the thread's own call.
  std::string other = "unset";
  // Joined before `other` is read, so the two threads never touch it at once.
  std::thread([&] { other = kx_last_error(); }).join();
  EXPECT_EQ(other, "");
  EXPECT_STREQ(kx_last_error(), "no tracker class named KALMAN");
}

}  // namespace
