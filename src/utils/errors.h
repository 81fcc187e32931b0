// Exceptions by which the tracking core reports failures to its caller.
#pragma once

#include <stdexcept>
#include <string>

namespace kestrix {

// A caller input the tracker refuses before it changes any state (for
// example embeddings that do not pair up with the detections).
class InvalidInput : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A broken internal invariant. It is never the caller's fault.
class InternalFailure : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Throws InternalFailure with `message` unless `condition` holds.
inline void ensure(bool condition, const char* message) {
  if (!condition) throw InternalFailure(message);
}

}  // namespace kestrix
