// A tracker's constructor parameters read back: the `params` dict and the
// constructor call that repr shows.
#pragma once

#include <Python.h>

#include <span>
#include <string>

#include "binding/class_spec.h"

namespace kestrix::py {

// {name: value} in signature order: an int for an integer parameter, and for
// a float parameter the exact value of the single-precision number the
// tracker holds (0.3 gives 0.30000001192092896).
PyObject* params_dict(std::span<const Param> params, const ParamValues& values);

// "SORT(max_age=1, min_hits=3, iou_threshold=0.3)": a call that builds a
// tracker of the same class with the same parameters, bit for bit.
std::string constructor_call(const char* class_name, std::span<const Param> params,
                             const ParamValues& values);

// The shortest Python literal that reads back as a float whose
// single-precision value is `v` ("0.3", "30.0", "-0.0", "1e-05"); NaN and
// the infinities as "float('nan')", "float('inf')", "-float('inf')".
std::string float_literal(float v);

}  // namespace kestrix::py
