/*
 * Turns C++ exceptions into Python errors and adds context to an error already pending. A catch
 * block calls raise_from_current_exception, which rethrows the active exception and sorts it by
 * type; what has no closer Python match becomes the InternalError type, made once and shared. The
 * note functions set the pending error aside, attach their text and put the same error back.
 */
#include "binding/errors.h"

#include <exception>
#include <new>

#include "binding/first_use.h"
#include "binding/ref.h"
#include "utils/errors.h"

namespace kestrix::py {

PyObject* internal_error_type() {
  static PyObject* type = nullptr;
  static FirstUseMutex making;
  if (PyObject* made = load_made(type)) return made;
  const FirstUseLock lock(making);
  // Tested again under the lock, since another thread may have made the type during the wait. A
  // failed creation stores null, so the next call tries again.
  if (type == nullptr) {
    publish_made(type, PyErr_NewExceptionWithDoc(
                           "kestrix.InternalError",
                           "A broken internal invariant of a tracker. Never the caller's fault.",
                           PyExc_BaseException, nullptr));
  }
  return type;
}

void raise_internal_error(const char* message) {
  if (PyObject* type = internal_error_type()) PyErr_SetString(type, message);
}

void raise_from_current_exception() {
  try {
    throw;
  } catch (const InvalidInput& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const OutOfMemoryMidStep& e) {
    // Has to stand before the std::bad_alloc handler: it derives from that class, and its advice
    // to call reset() would otherwise be lost.
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError, "out of memory");
  } catch (const std::exception& e) {
    raise_internal_error(e.what());
  } catch (...) {
    raise_internal_error("unknown internal failure");
  }
}

namespace {

// Adds the note make_note() returns (a new string, or null with an error
// set) to the error being raised.
template <class MakeNote>
void add_note(MakeNote&& make_note) {
#if PY_VERSION_HEX >= 0x030C0000
  Ref exc(PyErr_GetRaisedException());
  if (!exc) return;
  Ref note(make_note());
  if (note) {
    Ref done(PyObject_CallMethod(exc.get(), "add_note", "O", note.get()));
  }
  PyErr_Clear();  // a note that cannot be added is skipped
  PyErr_SetRaisedException(exc.release());
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  // The fetched value may not be an exception instance yet, and add_note is a method of the
  // instance.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value == nullptr) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Ref note(make_note());
  if (note) {
    Ref done(PyObject_CallMethod(value, "add_note", "O", note.get()));
  }
  PyErr_Clear();  // a note that cannot be added is skipped
  PyErr_Restore(type, value, traceback);
#endif
}

}  // namespace

void add_processing_note(const char* param) {
  add_note([&] { return PyUnicode_FromFormat("while processing '%s'", param); });
}

void add_processing_note(const char* param, Py_ssize_t stream) {
  if (stream < 0) return add_processing_note(param);
  add_note([&] {
    return PyUnicode_FromFormat("while processing '%s' of stream %zd", param, stream);
  });
}

}  // namespace kestrix::py
