/*
 * Runs trackers of different classes through one Impl, which pairs an untyped core with the spec
 * whose ops create, step, reset and destroy it. Parameter structs, named parameters and saved
 * states all end in adopt, which takes ownership of the core. A step converts the caller's frame,
 * lets the core fill internal rows and copies these into the Result. Construction, step, reset and
 * save run inside public_errors, so what they throw is a public error type or std::bad_alloc.
 */
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/internal.h"
#include "binding/state.h"
#include "utils/errors.h"

namespace kestrix {

// `core` must come from the ops of this same `spec`: it is an untyped pointer, and later calls on
// it, destruction included, go through that spec.
struct Tracker::Impl {
  const py::TrackerClassSpec* spec;
  py::ParamValues params;  // the constructor's, for reset and saving
  void* core;              // owned
  Frame frame;             // the converted frame, reused across steps
  std::vector<TrackRow> rows;

  Impl(const py::TrackerClassSpec* s, const py::ParamValues& p, void* c)
      : spec(s), params(p), core(c) {}
  // A copy would hold the same core, and the second destructor would destroy it again.
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { spec->ops.destroy(core); }
};

namespace {

const py::TrackerClassSpec& class_named(const char* name) {
  const py::TrackerClassSpec* spec = api::find_class(name);
  ensure(spec != nullptr, "a parameter struct without its tracker class");
  return *spec;
}

// The values of a parameter struct's members, in the constructor's order.
template <class... V>
py::ParamValues pack(const py::TrackerClassSpec& spec, V... members) {
  // Values are matched to parameters by position. For SORT, max_age and min_hits go to indexes 0
  // and 1 as integers and iou_threshold to index 2 as a float. The checks see only the count and
  // the types, so two floats listed in the wrong order would pass unnoticed.
  ensure(sizeof...(V) == spec.params.size(), "a parameter struct that does not fit its class");
  py::ParamValues values;
  std::size_t i = 0;
  const auto put = [&](auto v) {
    constexpr bool real = std::is_same_v<decltype(v), float>;
    ensure(real == (spec.params[i].type == py::ParamType::Float),
           "a parameter struct member of another type than its parameter");
    if constexpr (real)
      values.set_real(i, v);
    else
      values.set_uint(i, v);
    ++i;
  };
  (put(members), ...);
  return values;
}

// A tracker owning `core`, a core of `spec`'s class built from `values`
// (destroyed here if the tracker cannot be made).
std::unique_ptr<Tracker::Impl> adopt(const py::TrackerClassSpec& spec,
                                     const py::ParamValues& values, void* core) {
  std::unique_ptr<void, void (*)(void*)> owned(core, spec.ops.destroy);
  auto impl = std::make_unique<Tracker::Impl>(&spec, values, core);
  // From here on ~Impl destroys the core; without the release it would be destroyed twice.
  owned.release();
  return impl;
}

std::unique_ptr<Tracker::Impl> build(const py::TrackerClassSpec& spec,
                                     const py::ParamValues& values) {
  return adopt(spec, values, spec.ops.create(values));
}

template <class F>
auto public_errors(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    // rethrow_public never returns, so the lambda's result is the only way out with a value.
    api::rethrow_public();
  }
}

// Drops the frame's reference to caller memory when a step ends.
struct DetachFrame {
  Frame& frame;
  ~DetachFrame() { frame.embeddings.clear(); }
};

// The public row carries the detection index as -1 for none.
void copy_rows(const std::vector<TrackRow>& rows, std::vector<Row>& out) {
  out.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TrackRow& r = rows[i];
    Row& o = out[i];
    o.track_id = static_cast<std::int64_t>(r.track_id);
    for (std::size_t k = 0; k < 4; ++k) o.box[k] = r.tlwh[k];
    o.score = r.score;
    o.class_id = r.class_id;
    o.det_index = r.det_index ? *r.det_index : -1;
  }
}

}  // namespace

// Delegates to the private constructor that takes a finished Impl. The struct's name serves twice,
// as the parameter type and, as text, as the name looked up among the classes, so the two must be
// spelled alike. The members must be listed in the order of the spec's parameters.
#define KESTRIX_FROM_STRUCT(Struct, ...)                                     \
  Tracker::Tracker(const Struct& p)                                          \
      : Tracker(public_errors([&] {                                          \
          const py::TrackerClassSpec& spec = class_named(#Struct);           \
          return build(spec, pack(spec, __VA_ARGS__));                       \
        })) {}

KESTRIX_FROM_STRUCT(SORT, p.max_age, p.min_hits, p.iou_threshold)
KESTRIX_FROM_STRUCT(BYTETRACK, p.track_thresh, p.track_buffer, p.match_thresh, p.det_thresh,
                    p.second_match_thresh)
KESTRIX_FROM_STRUCT(OCSORT, p.max_age, p.min_hits, p.iou_threshold, p.delta_t, p.inertia)
KESTRIX_FROM_STRUCT(BOTSORT, p.track_thresh, p.track_buffer, p.match_thresh, p.det_thresh,
                    p.second_match_thresh, p.proximity_thresh, p.appearance_thresh)
KESTRIX_FROM_STRUCT(DEEPOCSORT, p.max_age, p.min_hits, p.iou_threshold, p.delta_t, p.inertia,
                    p.appearance_weight, p.max_cosine_distance, p.nn_budget)
KESTRIX_FROM_STRUCT(DEEPSORT, p.max_age, p.n_init, p.max_iou_distance, p.max_cosine_distance,
                    p.nn_budget)
KESTRIX_FROM_STRUCT(TRACKTRACK, p.det_thresh, p.match_thresh, p.track_buffer, p.min_hits,
                    p.init_thresh, p.tai_thresh, p.penalty_low, p.reduce_step)

#undef KESTRIX_FROM_STRUCT

Tracker::Tracker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The special members are defaulted here and not in the header because unique_ptr needs the
// complete Impl to delete it.
Tracker::Tracker(Tracker&& other) noexcept = default;
Tracker& Tracker::operator=(Tracker&& other) noexcept = default;
Tracker::~Tracker() = default;

Tracker Tracker::create(std::string_view class_name, std::span<const Parameter> params) {
  return Tracker(public_errors([&] {
    const py::TrackerClassSpec* spec = api::find_class(class_name);
    if (spec == nullptr) throw ValueError("no tracker class named " + std::string(class_name));
    return build(*spec, api::named_params(*spec, params));
  }));
}

Tracker Tracker::restore(std::span<const std::uint8_t> state) {
  return Tracker(public_errors([&] {
    // The class is read from the bytes themselves, so the caller need not know which tracker was
    // saved.
    const std::string name = py::saved_class_name(state);
    const py::TrackerClassSpec* spec = api::find_class(name);
    if (spec == nullptr) throw StateError("invalid tracker state: no tracker class named " + name);
    // What load_tracker leaves in `params` is what the restored tracker will later reset and save
    // with.
    py::ParamValues params;
    void* core = py::load_tracker(*spec, state, params);
    return adopt(*spec, params, core);
  }));
}

const char* Tracker::class_name() const { return impl_->spec->name; }

std::vector<Parameter> Tracker::parameters() const {
  std::vector<Parameter> out;
  for (std::size_t i = 0; i < impl_->spec->params.size(); ++i) {
    const py::Param& p = impl_->spec->params[i];
    // A float widens to double exactly, so a 0.3f is listed as 0.30000001192092896 and narrows
    // back to the same float when given to create. Integers are exact up to 2^53.
    const double v = p.type == py::ParamType::UInt ? static_cast<double>(impl_->params.uint(i))
                                                   : static_cast<double>(impl_->params.real(i));
    out.push_back({p.name, v});
  }
  return out;
}

void Tracker::step(const FrameView& frame, Result& result) {
  public_errors([&] {
    Impl& s = *impl_;
    // Declared before the frame is read, so the reference to the caller's embeddings is dropped on
    // every way out, including a throw from the core.
    const DetachFrame detach{s.frame};
    api::read_frame(*s.spec, frame, s.frame);
    s.rows.clear();
    s.spec->ops.step(s.core, s.frame, s.rows);
    // Copied last, so a step that throws leaves the caller's rows unchanged.
    copy_rows(s.rows, result.rows_);
  });
}

void Tracker::reset() {
  public_errors([&] { impl_->spec->ops.reset(impl_->core, impl_->params); });
}

std::vector<std::uint8_t> Tracker::save() const {
  return public_errors([&] { return py::save_tracker(*impl_->spec, impl_->params, impl_->core); });
}

}  // namespace kestrix
