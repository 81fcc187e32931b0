#include <new>

#include "api/internal.h"
#include "utils/archive.h"
#include "utils/errors.h"

namespace kestrix {

// Out of line, so that each error type's type information lives in the
// library once and is exported with it.
Error::~Error() = default;
ValueError::~ValueError() = default;
StateError::~StateError() = default;
TypeError::~TypeError() = default;
OverflowError::~OverflowError() = default;
InternalError::~InternalError() = default;

namespace api {

void rethrow_public() {
  try {
    throw;
  } catch (const Error&) {
    throw;
  } catch (const CorruptState& e) {
    throw StateError(e.what());
  } catch (const InvalidInput& e) {
    throw ValueError(e.what());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw InternalError(e.what());
  } catch (...) {
    throw InternalError("unknown internal failure");
  }
}

}  // namespace api
}  // namespace kestrix
