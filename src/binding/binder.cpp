/*
 * Lays the arguments of a call out in an array with one slot per parameter, null where nothing was
 * given. Both forms of `bind` place the positional arguments first, then match each keyword by
 * name, and last look for surplus positionals and missing required parameters. That order decides
 * which error a call with several mistakes gets: a bad keyword comes before a surplus positional,
 * and that before a missing argument. The slots borrow their objects, so the caller's arguments
 * must stay alive while `out` is used.
 */
#include "binding/binder.h"

#include <algorithm>

#include "binding/errors.h"
#include "binding/ref.h"

namespace kestrix::py {
namespace {

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Assigns one keyword argument; the same checks and order as the interpreter.
bool bind_keyword(const Signature& sig, std::size_t nargs, PyObject* key, PyObject* value,
                  PyObject** out) {
  if (!PyUnicode_Check(key)) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", sig.function.c_str());
    return false;
  }
  for (std::size_t i = 0; i < sig.names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) != 0) continue;
    // A slot is taken either by position (i below nargs) or by an earlier keyword: with two
    // positional arguments, a keyword naming parameter 0 or 1 fails here.
    if (i < nargs || out[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                   sig.function.c_str(), sig.names[i]);
      return false;
    }
    out[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
               sig.function.c_str(), key);
  return false;
}

bool check_positional_count(const Signature& sig, std::size_t nargs) {
  const std::size_t n = sig.names.size();
  if (nargs <= n) return true;
  const char* verb = nargs == 1 ? "was" : "were";
  // Without optional parameters the message gives one count, otherwise a range: 3 required of 7
  // reads "from 3 to 7".
  if (sig.required == n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zu %s given",
                 sig.function.c_str(), n, plural(n), nargs, verb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s() takes from %zu to %zu positional arguments but %zu %s given",
                 sig.function.c_str(), sig.required, n, nargs, verb);
  }
  return false;
}

bool list_missing(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  // Only the leading required slots are looked at; an optional one stays null, which tells the
  // caller to use its default.
  for (std::size_t i = 0; i < sig.required; ++i)
    if (out[i] == nullptr) missing.push_back(sig.names[i]);
  if (missing.empty()) return true;
  // 'a'; 'a' and 'b'; 'a', 'b', and 'c'
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) list += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    list += '\'';
    list += missing[i];
    list += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s",
               sig.function.c_str(), missing.size(), plural(missing.size()), list.c_str());
  return false;
}

// The callers bind before anything else, outside their own handlers: memory
// that runs out naming the missing arguments is a MemoryError here.
bool check_missing(const Signature& sig, PyObject** out) {
  try {
    return list_missing(sig, out);
  } catch (...) {
    raise_from_current_exception();
    return false;
  }
}

void bind_positional(const Signature& sig, PyObject* const* args, std::size_t nargs,
                     PyObject** out) {
  // Null marks a parameter as not given, and both the duplicate and the missing checks read it, so
  // every slot is cleared first.
  std::fill(out, out + sig.names.size(), nullptr);
  // Surplus positionals are dropped here rather than written past the end of `out`;
  // check_positional_count reports them later from nargs.
  for (std::size_t i = 0; i < std::min(nargs, sig.names.size()); ++i) out[i] = args[i];
}

}  // namespace

bool bind(const Signature& sig, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
          PyObject** out) {
  bind_positional(sig, args, nargs, out);
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // Keyword values follow the positionals in `args`: with nargs 2, the value of keyword 0 is
      // args[2].
      if (!bind_keyword(sig, nargs, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out))
        return false;
    }
  }
  return check_positional_count(sig, nargs) && check_missing(sig, out);
}

bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const auto nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
#ifdef Py_LIMITED_API
  std::vector<PyObject*> items(nargs);
  for (std::size_t i = 0; i < nargs; ++i) items[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  bind_positional(sig, items.data(), nargs, out);
#else
  bind_positional(sig, PySequence_Fast_ITEMS(args), nargs, out);
#endif
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(sig, nargs, key, value, out)) return false;
    }
  }
  return check_positional_count(sig, nargs) && check_missing(sig, out);
}

}  // namespace kestrix::py
