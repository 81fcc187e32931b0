// A tracker's saved state as bytes: which class, its constructor parameters
// and its core's fields, in the sealed archive of utils/archive.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "binding/class_spec.h"

namespace kestrix::py {

std::vector<std::uint8_t> save_tracker(const TrackerClassSpec& spec, const ParamValues& params,
                                       const void* core);

// The class name a state was saved from. Throws CorruptState.
std::string saved_class_name(std::span<const std::uint8_t> bytes);

// A new core holding the saved state, and the saved parameters in `params`.
// The state must come from the class `spec` describes. Throws CorruptState.
void* load_tracker(const TrackerClassSpec& spec, std::span<const std::uint8_t> bytes,
                   ParamValues& params);

}  // namespace kestrix::py
