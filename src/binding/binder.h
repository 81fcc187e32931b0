// Binding of positional and keyword arguments to named parameters, with the
// interpreter's own wording for every arity and keyword error.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kestrix::py {

struct Signature {
  std::string function;            // as named in messages, e.g. "SORT.update"
  std::vector<const char*> names;  // parameters in order
  std::size_t required = 0;        // leading parameters without a default
};

// Vectorcall form. On success out[i] is the argument bound to parameter i
// (borrowed) or null when it was not given. On failure a TypeError is set
// (a MemoryError when memory runs out making its message). Throws nothing.
bool bind(const Signature& sig, PyObject* const* args, std::size_t nargs, PyObject* kwnames,
          PyObject** out);

// Tuple-and-dict form (kwargs may be null).
bool bind(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace kestrix::py
