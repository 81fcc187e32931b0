/*
 * Turns a class name and a list of named doubles into the values a tracker is built from.
 * find_class looks up the class's spec; named_params lays down the spec's defaults by index, then
 * writes the caller's values over them, so the result follows the spec's order whatever the order
 * of the list.
 */
#include <bitset>
#include <cmath>
#include <string>

#include "api/internal.h"

namespace kestrix::api {

const py::TrackerClassSpec* find_class(std::string_view name) {
  for (const py::TrackerClassSpec* spec : py::tracker_classes())
    if (name == spec->name) return spec;
  return nullptr;
}

namespace {

// The value of an unsigned parameter. A C caller hands every value over as
// a double; a whole one stands for the integer Python would take.
std::uint64_t unsigned_value(double v) {
  // Wholeness is tested before sign: -1.5 is a TypeError, -1.0 goes on to the OverflowError below,
  // and -0.0 passes as 0.
  if (!std::isfinite(v) || v != std::trunc(v)) throw TypeError("'float' object cannot be interpreted as an integer");
  if (v < 0) throw OverflowError("can't convert negative int to unsigned");
  // The bound is 2^64, which a double holds exactly. Converting a value that large to uint64_t
  // would be undefined behaviour.
  if (v >= 18446744073709551616.0) throw OverflowError("int too big to convert");
  return static_cast<std::uint64_t>(v);
}

}  // namespace

py::ParamValues named_params(const py::TrackerClassSpec& spec, std::span<const Parameter> params) {
  const std::string function = std::string(spec.name) + ".__new__()";
  py::ParamValues values;
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    const py::Param& p = spec.params[i];
    if (p.type == py::ParamType::UInt)
      values.set_uint(i, static_cast<std::uint64_t>(p.default_value));
    else
      values.set_real(i, static_cast<float>(p.default_value));
  }
  // Marks the parameters already set, so a repeated name is refused instead of the last value
  // winning.
  std::bitset<py::kMaxParams> given;
  for (const Parameter& arg : params) {
    if (arg.name == nullptr) throw TypeError(function + " keywords must be strings");
    std::size_t i = 0;
    while (i < spec.params.size() && std::string_view(arg.name) != spec.params[i].name) ++i;
    if (i == spec.params.size())
      throw TypeError(function + " got an unexpected keyword argument '" + arg.name + "'");
    if (given[i])
      throw TypeError(function + " got multiple values for argument '" + arg.name + "'");
    given[i] = true;
    if (spec.params[i].type == py::ParamType::UInt)
      values.set_uint(i, unsigned_value(arg.value));
    else
      values.set_real(i, static_cast<float>(arg.value));
  }
  return values;
}

}  // namespace kestrix::api
