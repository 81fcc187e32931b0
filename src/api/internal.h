// What the C++ and C entry points share behind the public headers.
#pragma once

#include <span>
#include <string_view>

#include "binding/class_spec.h"
#include "kestrix/kestrix.hpp"
#include "trackers/common/records.h"

namespace kestrix::api {

// The class named `name`, or null.
const py::TrackerClassSpec* find_class(std::string_view name);

// `spec`'s defaults with `params` set over them by name. Throws TypeError or
// OverflowError as the Python constructor does for the same arguments.
py::ParamValues named_params(const py::TrackerClassSpec& spec, std::span<const Parameter> params);

// Checks `view` against what `spec`'s class takes and reads it into `frame`,
// which may refer to the view's embeddings in place until it is cleared.
// Throws ValueError or TypeError before touching `frame`.
void read_frame(const py::TrackerClassSpec& spec, const FrameView& view, Frame& frame);

// Rethrows the exception being handled as one of the public error types
// (std::bad_alloc as it is).
[[noreturn]] void rethrow_public();

}  // namespace kestrix::api
