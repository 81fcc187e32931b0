#include "binding/state.h"

#include <memory>

namespace kestrix::py {
namespace {

// Longer than any class name, short enough to refuse junk early.
constexpr std::size_t kMaxClassName = 64;

// The constructor parameters, in order, each tagged with its type.
template <class Ar>
void param_fields(Ar& ar, std::span<const Param> params, ParamValues& values) {
  std::uint64_t count = params.size();
  ar(count);
  ar.check(count == params.size(), "wrong number of constructor parameters");
  for (std::size_t i = 0; i < params.size(); ++i) {
    const bool is_uint = params[i].type == ParamType::UInt;
    std::uint8_t tag = is_uint ? 0 : 1;
    ar(tag);
    ar.check(tag == (is_uint ? 0 : 1), "constructor parameter of the wrong type");
    if (is_uint) {
      std::uint64_t v = values.uint(i);
      ar(v);
      values.set_uint(i, v);
    } else {
      float v = values.real(i);
      ar(v);
      values.set_real(i, v);
    }
  }
}

// The saved class name: letters, digits and underscores only, so that it
// can go into a message as it is.
std::string read_class_name(StateReader& in) {
  std::string name = in.get_string(kMaxClassName);
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_';
    in.check(ok, "class name holds other characters than letters, digits and underscores");
  }
  return name;
}

}  // namespace

std::vector<std::uint8_t> save_tracker(const TrackerClassSpec& spec, const ParamValues& params,
                                       const void* core) {
  StateWriter out;
  out.put_string(spec.name);
  ParamValues copy = params;
  param_fields(out, spec.params, copy);
  spec.ops.save(core, out);
  return out.finish();
}

std::string saved_class_name(std::span<const std::uint8_t> bytes) {
  StateReader in(bytes);
  return read_class_name(in);
}

void* load_tracker(const TrackerClassSpec& spec, std::span<const std::uint8_t> bytes,
                   ParamValues& params) {
  StateReader in(bytes);
  const std::string name = read_class_name(in);
  if (name != spec.name)
    throw CorruptState("a state of class " + name + " cannot be restored into " + spec.name);
  param_fields(in, spec.params, params);
  const auto destroy = spec.ops.destroy;
  std::unique_ptr<void, decltype(destroy)> core(spec.ops.create(params), destroy);
  spec.ops.load(core.get(), in);
  in.finish();
  return core.release();
}

}  // namespace kestrix::py
