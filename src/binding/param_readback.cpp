#include "binding/param_readback.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "binding/ref.h"

namespace kestrix::py {
namespace {

// Shortest text of v as a float or a double, which std::from_chars reads
// back exactly in the same precision.
template <class T>
std::string shortest(T v) {
  char text[64];
  const auto end = std::to_chars(text, text + sizeof text, v).ptr;
  return std::string(text, end);
}

// True when `text`, read as Python reads it (to the nearest double), narrows
// to exactly `v`. A shortest single-precision text lies nearer to `v` than
// to any other float, but reading it to double first could in principle
// land on a halfway point between two floats.
bool reads_back(const std::string& text, float v) {
  double d = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), d);
  const float f = static_cast<float>(d);
  return result.ec == std::errc() && std::memcmp(&f, &v, sizeof f) == 0;
}

}  // namespace

std::string float_literal(float v) {
  if (std::isnan(v)) return "float('nan')";
  if (std::isinf(v)) return v > 0 ? "float('inf')" : "-float('inf')";
  std::string text = shortest(v);
  if (!reads_back(text, v)) text = shortest(static_cast<double>(v));  // exact as a double
  if (text.find_first_of(".e") == std::string::npos) text += ".0";  // a float, not an int
  return text;
}

std::string constructor_call(const char* class_name, std::span<const Param> params,
                             const ParamValues& values) {
  std::string call = std::string(class_name) + "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) call += ", ";
    call += params[i].name;
    call += '=';
    call += params[i].type == ParamType::UInt ? std::to_string(values.uint(i))
                                              : float_literal(values.real(i));
  }
  return call + ")";
}

PyObject* params_dict(std::span<const Param> params, const ParamValues& values) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < params.size(); ++i) {
    Ref value(params[i].type == ParamType::UInt
                  ? PyLong_FromUnsignedLongLong(values.uint(i))
                  : PyFloat_FromDouble(static_cast<double>(values.real(i))));
    if (!value || PyDict_SetItemString(dict.get(), params[i].name, value.get()) < 0)
      return nullptr;
  }
  return dict.release();
}

}  // namespace kestrix::py
