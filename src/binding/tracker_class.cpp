/*
 * Implements the Python classes of the trackers: one set of functions serves them all, and a
 * class's description supplies its name, parameters, documentation and core operations. Adding a
 * class to the module registers its type with that description, and construction looks it up again
 * to create a core, which a TrackerState then carries for the life of the object. A call that
 * works on the core first binds its arguments, if it has any, then takes the object's busy lock,
 * and steps or views the core with the interpreter lock released. C++ exceptions are turned into
 * Python errors before control returns to the interpreter.
 */
#include "binding/tracker_class.h"

#include <array>
#include <memory>
#include <new>
#include <string>

#include "binding/arrays.h"
#include "binding/binder.h"
#include "binding/buffer.h"
#include "binding/columns.h"
#include "binding/busy.h"
#include "binding/convert.h"
#include "binding/docstrings.h"
#include "binding/errors.h"
#include "binding/module_state.h"
#include "binding/nogil.h"
#include "binding/param_readback.h"
#include "binding/ref.h"
#include "binding/state.h"
#include "binding/track_arrays.h"
#include "binding/track_snapshot.h"
#include "binding/tracker_object.h"

namespace kestrix::py {

bool take_busy(TrackerObject* obj, BusyHold& hold, bool resetting) {
  // A wait for another thread's call goes through without_interpreter_lock, because that thread
  // needs the interpreter lock to finish; waiting with it held could leave both stuck.
  const bool taken = obj->busy.acquire(
      [](auto&& wait) { without_interpreter_lock(wait); });
  if (!taken) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  // The hold takes the lock over before the half_stepped check, so the failing return below leaves
  // it with the caller's hold as well.
  hold.adopt(obj->busy);
  if (obj->state->half_stepped && !resetting) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the tracker ran out of memory in the middle of a frame and is unusable "
                    "until reset()");
    return false;
  }
  return true;
}

// Runs with the interpreter lock released, so it may not set a Python error: it throws instead,
// and without_interpreter_lock passes the exception on once the lock is back. The flag is written
// under the object's busy lock. Only running out of memory marks the tracker; other exceptions go
// through unchanged.
void step_core(TrackerState& state) {
  try {
    state.spec->ops.step(state.core, state.frame, state.rows);
  } catch (const std::bad_alloc&) {
    state.half_stepped = true;
    throw OutOfMemoryMidStep();
  }
}

// By now the core has advanced by a frame, so a result lost for want of memory cannot be had by
// calling again: the same frame would be stepped twice. The tracker is therefore marked as if the
// step itself had failed. Errors other than MemoryError keep their message and leave the flag
// alone.
PyObject* hand_back(TrackerState& state, PyObject* result) {
  if (result == nullptr && PyErr_ExceptionMatches(PyExc_MemoryError)) {
    state.half_stepped = true;
    PyErr_SetString(PyExc_MemoryError, OutOfMemoryMidStep().what());
  }
  return result;
}

// After the function name come three flags: false, false, false for Detections; true, true, false
// for DetectionsEmbeddings; true, false, true for DetectionsEmbeddingsMotion. The name points into
// state.arrays_signature, so the form must not outlive the state.
ArrayForm array_form(const TrackerState& state) {
  const UpdateForm f = state.spec->update_form;
  return {state.arrays_signature.function.c_str(), f != UpdateForm::Detections,
          f == UpdateForm::DetectionsEmbeddings, f == UpdateForm::DetectionsEmbeddingsMotion};
}

namespace {

constexpr const char* kResetDoc =
    "reset($self, /)\n--\n\n"
    "Forget every track: the tracker is as freshly constructed, with the same\n"
    "parameters, and new tracks take ids from 1 again.";
constexpr const char* kParamsDoc =
    "The constructor's parameters as a new dict, in signature order: ints, and\n"
    "floats as the exact values of the single-precision numbers the tracker holds.";
constexpr const char* kReduceDoc =
    "__reduce__($self, /)\n--\n\n"
    "Support for pickle and copy: the tracker's whole state (parameters, tracks,\n"
    "histories, galleries, counters) as versioned bytes.";

// The trailing 0 is the number of required arguments: every constructor parameter may be left out
// and then takes its default in read_params.
Signature constructor_signature(const TrackerClassSpec& spec) {
  Signature sig{std::string(spec.name) + ".__new__", {}, 0};
  for (const Param& p : spec.params) sig.names.push_back(p.name);
  return sig;
}

// The last number counts the required arguments. It rises to 2 where embeddings must be given, but
// stays 1 for the form with camera motion, whose embeddings and camera_motion are both optional.
// The order of the names is the order in which read_frame reads the bound arguments.
Signature update_signature(const TrackerClassSpec& spec) {
  Signature sig{std::string(spec.name) + ".update", {spec.detections_name}, 1};
  switch (spec.update_form) {
    case UpdateForm::Detections:
      break;
    case UpdateForm::DetectionsEmbeddings:
      sig.names.push_back("embeddings");
      sig.required = 2;
      break;
    case UpdateForm::DetectionsEmbeddingsMotion:
      sig.names.push_back("embeddings");
      sig.names.push_back("camera_motion");
      break;
  }
  return sig;
}

Signature arrays_signature(const TrackerClassSpec& spec) {
  Signature sig{std::string(spec.name) + ".update_arrays", {}, 2};
  for (const char* name : kArrayArgNames) sig.names.push_back(name);
  return sig;
}

// The adjacent literals are joined at compile time, so the returned pointer stays valid for the
// whole process, as the method table requires.
const char* arrays_doc(UpdateForm form) {
  switch (form) {
    case UpdateForm::Detections:
      return KESTRIX_ARRAYS_DOC_HEAD KESTRIX_ARRAYS_DOC_NO_APPEARANCE KESTRIX_ARRAYS_DOC_TAIL;
    case UpdateForm::DetectionsEmbeddings:
      return KESTRIX_ARRAYS_DOC_HEAD KESTRIX_ARRAYS_DOC_EMBEDDINGS KESTRIX_ARRAYS_DOC_TAIL;
    case UpdateForm::DetectionsEmbeddingsMotion:
      return KESTRIX_ARRAYS_DOC_HEAD KESTRIX_ARRAYS_DOC_MOTION KESTRIX_ARRAYS_DOC_TAIL;
  }
  return nullptr;
}

// The description of a class, found from its type (see add_tracker_class).
const TrackerClassSpec* spec_of(PyTypeObject* type);

// A null entry in bound means the argument was omitted, and the table's default is used. On a
// failed conversion the Python error is already set and only gains a note naming the parameter;
// the values after it are not filled in, so the caller must discard them all.
bool read_params(const TrackerClassSpec& spec, PyObject* const* bound, ParamValues& values) {
  for (std::size_t i = 0; i < spec.params.size(); ++i) {
    const Param& p = spec.params[i];
    PyObject* arg = bound[i];
    bool ok = true;
    if (p.type == ParamType::UInt) {
      std::uint64_t v = static_cast<std::uint64_t>(p.default_value);
      if (arg != nullptr) ok = read_uint64(arg, v);
      values.set_uint(i, v);
    } else {
      float v = static_cast<float>(p.default_value);
      if (arg != nullptr) ok = read_float(arg, v);
      values.set_real(i, v);
    }
    if (!ok) {
      add_processing_note(p.name);
      return false;
    }
  }
  return true;
}

// A new object of `type` owning `state`.
PyObject* wrap_state(PyTypeObject* type, std::unique_ptr<TrackerState> state) {
#ifdef Py_LIMITED_API
  PyObject* self = limited::type_alloc(type);
#else
  PyObject* self = type->tp_alloc(type, 0);
#endif
  // On failure the unique_ptr still owns the state and deletes it; ownership passes to the object
  // only once the allocation has succeeded.
  if (self == nullptr) return nullptr;
  auto* obj = reinterpret_cast<TrackerObject*>(self);
  // The allocator returns plain memory and runs no C++ constructor, so the lock is constructed in
  // place here and destroyed by hand in tracker_dealloc.
  new (&obj->busy) BusyLock();
  obj->state = state.release();
  return self;
}

// Builds both signatures once per object, so that update calls need not assemble them again. The
// parameters are kept beside the core because reset, repr and pickling read them later.
std::unique_ptr<TrackerState> new_state(const TrackerClassSpec* spec, const ParamValues& params,
                                        void* core) {
  auto state = std::make_unique<TrackerState>();
  state->spec = spec;
  state->core = core;  // owned from here on
  state->params = params;
  state->update_signature = update_signature(*spec);
  state->arrays_signature = arrays_signature(*spec);
  return state;
}

PyObject* tracker_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  const TrackerClassSpec* spec = spec_of(type);
  // The lookup goes through the module state, so it finds nothing once that state has been
  // cleared, even if the class itself is still alive.
  if (spec == nullptr) {
    raise_internal_error("tracker class without a description");
    return nullptr;
  }
  try {
    const Signature sig = constructor_signature(*spec);
    std::array<PyObject*, kMaxParams> bound{};
    if (!bind(sig, args, kwargs, bound.data())) return nullptr;
    ParamValues values;
    if (!read_params(*spec, bound.data(), values)) return nullptr;

    return wrap_state(type, new_state(spec, values, spec->ops.create(values)));
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

void tracker_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<TrackerObject*>(self);
  delete obj->state;
  obj->busy.~BusyLock();
  // The type is read before the object's memory goes and released last: each instance of a heap
  // type holds a reference to it, and tp_free is reached through it.
  PyTypeObject* type = Py_TYPE(self);
#ifdef Py_LIMITED_API
  limited::type_free(type, self);
#else
  type->tp_free(self);
#endif
  Py_DECREF(type);
}

// Converts the bound arguments into `frame`, in parameter order, noting the
// parameter on failure.
bool read_frame(const Signature& sig, PyObject* const* bound, Frame& frame) {
  frame.clear();
  if (!read_detections(bound[0], frame.detections)) {
    add_processing_note(sig.names[0]);
    return false;
  }
  // A null embeddings argument is one the caller left out, which bind allows only where it is
  // optional; frame.clear() has already emptied the frame. Camera motion, in contrast, is passed
  // on to its reader even when null.
  if (sig.names.size() > 1 && bound[1] != nullptr &&
      !read_embeddings(bound[1], frame.embeddings)) {
    add_processing_note(sig.names[1]);
    return false;
  }
  if (sig.names.size() > 2 && !read_camera_motion(bound[2], frame.camera_motion)) {
    add_processing_note(sig.names[2]);
    return false;
  }
  return true;
}

PyObject* tracker_update(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                         PyObject* kwnames) {
  auto* obj = reinterpret_cast<TrackerObject*>(self);
  TrackerState& state = *obj->state;
  const Signature& sig = state.update_signature;
  // Three slots are the most that update_signature names; those of omitted arguments stay null.
  std::array<PyObject*, 3> bound{};
  if (!bind(sig, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames,
            bound.data()))
    return nullptr;

  const InterpreterLockUse lock_use;
  BusyHold hold;
  // The conversion writes into state.frame, which the calls on this tracker share, so the hold has
  // to come first. It is declared after lock_use and thus destroyed before it.
  if (!take_busy(obj, hold)) return nullptr;
  try {
    // Conversion finishes before the step begins, so bad input returns an error with the core
    // untouched and the tracker still usable.
    if (!read_frame(sig, bound.data(), state.frame)) return nullptr;
    state.rows.clear();
    without_interpreter_lock([&] { step_core(state); });
    return hand_back(state, build_rows(state.rows));
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

PyObject* tracker_update_arrays(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                                PyObject* kwnames) {
  auto* obj = reinterpret_cast<TrackerObject*>(self);
  TrackerState& state = *obj->state;
  const Signature& sig = state.arrays_signature;
  std::array<PyObject*, kArrayArgs> bound{};
  if (!bind(sig, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames,
            bound.data()))
    return nullptr;
  // Numpy is fetched before the busy lock is taken, so a failure there does not involve the
  // tracker at all.
  ModuleState& module = module_state_of(Py_TYPE(self));
  if (!require_numpy(module, "update_arrays")) return nullptr;

  const InterpreterLockUse lock_use;
  BusyHold hold;
  if (!take_busy(obj, hold)) return nullptr;
  try {
    // Checked with the lock; read into the frame, which may refer to the
    // embeddings in place, and stepped without it.
    ArrayFrameSource source;
    // Declared after source and therefore destroyed before it on every way out, while the source
    // still exists; the frame must not go on referring to the caller's embeddings after the call.
    const DetachFrame detach{state.frame};
    if (!check_array_frame(array_form(state), bound.data(), source)) return nullptr;
    state.rows.clear();
    without_interpreter_lock([&] {
      // Memory running out here raises an ordinary error and does not set half_stepped, since only
      // step_core does that and the core has not been stepped yet.
      fill_array_frame(source, state.frame);
      step_core(state);
    });
    return hand_back(state, build_track_arrays(module, state.rows));
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

PyObject* tracker_tracks(PyObject* self, PyObject*) {
  auto* obj = reinterpret_cast<TrackerObject*>(self);
  TrackerState& state = *obj->state;
  ModuleState& module = module_state_of(Py_TYPE(self));
  if (!require_numpy(module, "tracks")) return nullptr;

  const InterpreterLockUse lock_use;
  BusyHold hold;
  if (!take_busy(obj, hold)) return nullptr;
  try {
    // The table belongs to the state and is shared between calls, so the busy lock is held until
    // the snapshot has been built from it. Viewing advances no frame, which is why a failure here
    // does not mark the tracker as half stepped.
    without_interpreter_lock([&] { state.spec->ops.view(state.core, state.table); });
    return build_track_snapshot(module, state.table);
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

PyObject* tracker_reset(PyObject* self, PyObject*) {
  auto* obj = reinterpret_cast<TrackerObject*>(self);
  BusyHold hold;
  // Resetting skips the half_stepped check, as this is the one call that can bring such a tracker
  // back.
  if (!take_busy(obj, hold, /*resetting=*/true)) return nullptr;
  try {
    TrackerState& state = *obj->state;
    state.spec->ops.reset(state.core, state.params);
    // Cleared only after the core's reset has returned: if that throws, a half-stepped tracker
    // stays refused by the other calls.
    state.half_stepped = false;
    Py_RETURN_NONE;
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

// (restore, (state bytes,)): the module's restore function rebuilds the
// tracker, whatever the class's module attribute says.
PyObject* tracker_reduce(PyObject* self, PyObject*) {
  auto* obj = reinterpret_cast<TrackerObject*>(self);
  PyObject* module = PyType_GetModule(Py_TYPE(self));  // borrowed
  if (module == nullptr) return nullptr;
  Ref restore(PyObject_GetAttrString(module, "_restore"));
  if (!restore) return nullptr;
  BusyHold hold;
  if (!take_busy(obj, hold)) return nullptr;
  try {
    const TrackerState& state = *obj->state;
    const std::vector<std::uint8_t> bytes = save_tracker(*state.spec, state.params, state.core);
    Ref data(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<Py_ssize_t>(bytes.size())));
    if (!data) return nullptr;
    // The format yields a pair whose second item is a one-item tuple, the form pickle expects for
    // a callable and its arguments. Each O takes a new reference, so both Refs still release their
    // own.
    return Py_BuildValue("O(O)", restore.get(), data.get());
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

// The parameters never change after construction, so repr and params read
// them without the object's lock (also from inside a call on the tracker).
PyObject* tracker_repr(PyObject* self) {
  try {
    const TrackerState& state = *reinterpret_cast<TrackerObject*>(self)->state;
    const std::string call = constructor_call(state.spec->name, state.spec->params, state.params);
    return PyUnicode_FromStringAndSize(call.data(), static_cast<Py_ssize_t>(call.size()));
  } catch (...) {
    raise_from_current_exception();
    return nullptr;
  }
}

PyObject* tracker_params(PyObject* self, void*) {
  const TrackerState& state = *reinterpret_cast<TrackerObject*>(self)->state;
  return params_dict(state.spec->params, state.params);
}

// The null setter makes params read-only. The table is static because the type refers to it
// instead of copying it.
PyGetSetDef kGetSet[] = {
    {"params", tracker_params, nullptr, kParamsDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The method table of a class. The interpreter copies a type's slots but
// not its method table, which the type (and its method descriptors) refer
// to for their whole life: one table per class for the process.
PyMethodDef* method_table(const TrackerClassSpec& spec) {
  using Table = std::array<PyMethodDef, 6>;
  // Filled completely on the first call and never changed afterwards, so the pointers handed out
  // from its elements stay valid. Each table has five methods and the null entry that ends it.
  static const std::vector<Table> tables = [] {
    std::vector<Table> t;
    for (const TrackerClassSpec* s : tracker_classes()) {
      t.push_back(Table{{
          {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tracker_update)),
           METH_FASTCALL | METH_KEYWORDS, s->update_doc},
          {"update_arrays",
           reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tracker_update_arrays)),
           METH_FASTCALL | METH_KEYWORDS, arrays_doc(s->update_form)},
          {"tracks", tracker_tracks, METH_NOARGS, s->tracks_doc},
          {"reset", tracker_reset, METH_NOARGS, kResetDoc},
          {"__reduce__", tracker_reduce, METH_NOARGS, kReduceDoc},
          {nullptr, nullptr, 0, nullptr},
      }});
    }
    return t;
  }();
  const auto classes = tracker_classes();
  // Matches by address, not by name: spec has to be one of the objects tracker_classes() lists,
  // and a copy of one gives null.
  for (std::size_t i = 0; i < classes.size(); ++i)
    if (classes[i] == &spec) return const_cast<PyMethodDef*>(tables[i].data());
  return nullptr;
}

const TrackerClassSpec* spec_of(PyTypeObject* type) {
  return tracker_spec_of(module_state_of(type), type);
}

}  // namespace

// Nothing inside the try block returns, so each path reaches PyBuffer_Release below, and the bytes
// stay in place while the state is being read from them.
PyObject* restore_tracker(PyObject* module, PyObject* data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
  PyObject* result = nullptr;
  try {
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(view.buf),
                                              static_cast<std::size_t>(view.len));
    const std::string name = saved_class_name(bytes);
    // The class the module holds under that name, if it is one of ours.
    Ref attr(PyObject_GetAttrString(module, name.c_str()));
    // Only a missing name is cleared, to be reported below as a ValueError; another error from the
    // lookup stays set and is what the caller sees.
    if (!attr && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    const TrackerClassSpec* spec = nullptr;
    if (attr && PyType_Check(attr.get())) {
      spec = tracker_spec_of(module_state(module), reinterpret_cast<PyTypeObject*>(attr.get()));
      // The module attribute may have been rebound: if the name A now leads to the class described
      // as B, a state saved from A is refused.
      if (spec != nullptr && name != spec->name) spec = nullptr;
    }
    if (PyErr_Occurred()) {
      // the lookup failed for another reason than a missing name
    } else if (spec == nullptr) {
      PyErr_Format(PyExc_ValueError, "invalid tracker state: no tracker class named %s",
                   name.c_str());
    } else {
      // load_tracker fills these from the saved bytes, so a later reset or repr uses the saved
      // parameters and not the class defaults.
      ParamValues params;
      void* core = load_tracker(*spec, bytes, params);
      result = wrap_state(reinterpret_cast<PyTypeObject*>(attr.get()),
                          new_state(spec, params, core));
    }
  } catch (...) {
    raise_from_current_exception();
  }
  PyBuffer_Release(&view);
  return result;
}

int add_tracker_class(PyObject* module, const TrackerClassSpec& spec) {
  PyMethodDef* methods = method_table(spec);
  if (methods == nullptr) {
    raise_internal_error("tracker class not among the module's classes");
    return -1;
  }
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(tracker_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(tracker_dealloc)},
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_methods, methods},
      {Py_tp_repr, reinterpret_cast<void*>(tracker_repr)},
      {Py_tp_getset, kGetSet},
      {0, nullptr},
  };
  // Without Py_TPFLAGS_BASETYPE the classes cannot be subclassed, so the type of an instance is
  // always one created here. The methods rely on it: PyType_GetModule fails for a subclass that
  // was not itself created with a module.
  PyType_Spec type_spec{
      spec.type_name,
      static_cast<int>(sizeof(TrackerObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  // Passing the module ties the type to it, which is what lets module_state_of get from an
  // instance's type back to the state.
  Ref type(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
  if (!type) return -1;
  // Registered before it is published, so that a class reachable from Python already has its
  // description. The state and the module each take their own reference, and the Ref drops the
  // first one.
  if (register_tracker_class(module_state(module), type.get(), spec) < 0) return -1;
  return PyModule_AddObjectRef(module, spec.name, type.get());
}

}  // namespace kestrix::py
