/*
 * Makes the Python class SeqRetargeting, which owns a core retargeter behind a lock. Instances
 * come from wrap_seq_retargeting, which config_build calls; Python code cannot create them
 * directly. Each method binds its arguments, checks the receiver, converts everything to C++
 * values, runs the core call through locked() and only then builds the Python result. Results
 * leave the locked section as local copies, so nothing refers to the retargeter once the lock is
 * released. The class itself is made in two stages, to control the order of its members.
 */
#include <Python.h>

#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "classes.hpp"

namespace orvel::py {
namespace {

// As in PyRetargetingConfig, the header comes first and the C++ member is built and destroyed by
// hand. The retargeter is reachable only through the lock that wraps it.
struct PySeqRetargeting {
  PyObject_HEAD
  PoisonLock<SeqRetargeting> inner;
};

constexpr const char* kClassName = "SeqRetargeting";

// Destroys the lock together with the retargeter in it, without locking: the last reference is
// gone, so no method can still be running on this object. Then the memory is freed, and the class
// reference goes last.
void seq_dealloc(PyObject* self) {
  PyTypeObject* cls = Py_TYPE(self);
  reinterpret_cast<PySeqRetargeting*>(self)->inner.~PoisonLock<SeqRetargeting>();
  auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(cls, Py_tp_free));
  free_memory(self);
  Py_DECREF(cls);
}

// Must succeed before locked() is called, because that casts self without a check. On false the
// error is set.
bool is_seq(PyObject* self) { return check_receiver(self, seq_retargeting_class(), kClassName); }

// Runs the core call under the object's lock. The lock is taken only after every
// argument is converted and released before any result object is made, so no
// Python code ever runs while it is held.
template <typename Fn>
bool locked(PyObject* self, Fn&& fn) {
  // False from run is reported as a poisoned lock, and nothing else comes back this way. What fn
  // computes has to leave through its captured variables.
  if (reinterpret_cast<PySeqRetargeting*>(self)->inner.run(std::forward<Fn>(fn))) return true;
  PyErr_SetString(PyExc_RuntimeError, "SeqRetargeting lock poisoned");
  return false;
}

bool to_optional_doubles(const char* name, const Ref& value,
                         std::optional<std::vector<double>>& out) {
  return optional_argument(name, value, out, to_double_list);
}

// Meant for a local vector after locked() has returned, since it creates Python objects.
PyObject* result(const std::vector<double>& values) {
  return to_python(std::span<const double>(values));
}

// ---- methods ------------------------------------------------------------------

constexpr const char* kRetargetNames[] = {"ref_value", "fixed_qpos"};
// Both arguments may be given by position, but only ref_value is required.
const Signature kRetargetSignature{"SeqRetargeting.retarget()", kRetargetNames, 2, 1};

PyObject* seq_retarget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Bound<2> b;
    if (!bind_fast(kRetargetSignature, args, nargs, kwnames, b) || !is_seq(self)) return nullptr;
    std::vector<double> ref_value;
    std::optional<std::vector<double>> fixed_qpos;
    if (!argument("ref_value", [&] { return to_double_list(b[0].get(), ref_value); }) ||
        !to_optional_doubles("fixed_qpos", b[1], fixed_qpos)) {
      return nullptr;
    }
    std::vector<double> qpos;
    std::span<const double> fixed;
    // Without fixed_qpos the core gets an empty span, so here an omitted argument and an empty
    // list look the same. The span only views the local vector, which outlives the call.
    if (fixed_qpos) fixed = *fixed_qpos;
    if (!locked(self, [&](SeqRetargeting& s) { qpos = s.retarget(ref_value, fixed); })) {
      return nullptr;
    }
    return result(qpos);
  });
}

// Takes no arguments, so there is nothing to bind and the second parameter is unused.
PyObject* seq_reset(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!is_seq(self) || !locked(self, [](SeqRetargeting& s) { s.reset(); })) return nullptr;
    return none();
  });
}

constexpr const char* kSetQposNames[] = {"robot_qpos"};
const Signature kSetQposSignature{"SeqRetargeting.set_qpos()", kSetQposNames, 1, 1};

PyObject* seq_set_qpos(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Bound<1> b;
    if (!bind_fast(kSetQposSignature, args, nargs, kwnames, b) || !is_seq(self)) return nullptr;
    std::vector<double> robot_qpos;
    // The || runs the conversion to its end before the lock is taken, and skips the core call when
    // the conversion fails.
    if (!argument("robot_qpos", [&] { return to_double_list(b[0].get(), robot_qpos); }) ||
        !locked(self, [&](SeqRetargeting& s) { s.set_qpos(robot_qpos); })) {
      return nullptr;
    }
    return none();
  });
}

constexpr const char* kGetQposNames[] = {"fixed_qpos"};
// None of the arguments is required, so get_qpos() may be called with nothing.
const Signature kGetQposSignature{"SeqRetargeting.get_qpos()", kGetQposNames, 1, 0};

PyObject* seq_get_qpos(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Bound<1> b;
    if (!bind_fast(kGetQposSignature, args, nargs, kwnames, b) || !is_seq(self)) return nullptr;
    std::optional<std::vector<double>> fixed_qpos;
    if (!to_optional_doubles("fixed_qpos", b[0], fixed_qpos)) return nullptr;
    // Unlike retarget, this keeps an omitted argument (no span) apart from an empty list (a span
    // of length 0), and the core receives that difference.
    std::optional<std::span<const double>> fixed;
    if (fixed_qpos) fixed = std::span<const double>(*fixed_qpos);
    std::vector<double> qpos;
    if (!locked(self, [&](SeqRetargeting& s) { qpos = s.get_qpos(fixed); })) return nullptr;
    return result(qpos);
  });
}

constexpr const char* kLinkPositionsNames[] = {"robot_qpos", "link_names"};
const Signature kLinkPositionsSignature{"SeqRetargeting.link_positions()", kLinkPositionsNames, 2,
                                        2};

PyObject* seq_link_positions(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Bound<2> b;
    if (!bind_fast(kLinkPositionsSignature, args, nargs, kwnames, b) || !is_seq(self)) {
      return nullptr;
    }
    std::vector<double> robot_qpos;
    std::vector<std::string> link_names;
    if (!argument("robot_qpos", [&] { return to_double_list(b[0].get(), robot_qpos); }) ||
        !argument("link_names", [&] { return to_text_list(b[1].get(), link_names); })) {
      return nullptr;
    }
    // Starts out as a success with no positions and is overwritten under the lock. Two failures
    // stay apart: a poisoned lock gives RuntimeError, while an error returned by the core becomes
    // a ValueError once the lock is free.
    std::expected<std::vector<std::array<double, 3>>, std::string> positions;
    if (!locked(self, [&](SeqRetargeting& s) {
          positions = s.optimizer().link_positions(robot_qpos, link_names);
        })) {
      return nullptr;
    }
    if (!positions) {
      raise_message(PyExc_ValueError, positions.error());
      return nullptr;
    }
    return to_python(std::span<const std::array<double, 3>>(*positions));
  });
}

// ---- properties ------------------------------------------------------------------

// A read-only property: the value is read under the lock and converted after it.
template <typename T, T (*Read)(SeqRetargeting&)>
PyObject* seq_property(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    // Declared outside the lambda so that it outlives the lock; T therefore has to be
    // default-constructible and assignable.
    T value{};
    if (!is_seq(self) || !locked(self, [&](SeqRetargeting& s) { value = Read(s); })) {
      return nullptr;
    }
    // A vector has to be passed to to_python as a span, while a count goes in directly. The choice
    // is made at compile time, so only the matching branch is instantiated.
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return to_python(std::span<const std::string>(value));
    } else {
      return to_python(value);
    }
  });
}

// Returns by value on purpose: the copy is made while the lock is held. A reference would still
// point into the optimizer after the release.
std::vector<std::string> joint_names_of(SeqRetargeting& s) {
  return s.optimizer().dof_joint_names();
}
std::vector<std::string> link_names_of(SeqRetargeting& s) { return s.optimizer().link_names(); }
// The count is the length of the index list. The return type is fixed at 64 bits so that it
// matches the Read parameter of seq_property.
std::uint64_t fixed_dof_of(SeqRetargeting& s) { return s.optimizer().idx_pin2fixed().size(); }
std::uint64_t target_dof_of(SeqRetargeting& s) { return s.optimizer().idx_pin2target().size(); }

// Each name stands for one instantiation of seq_property, which lets the property tables below
// list them as plain function pointers.
constexpr getter seq_joint_names = seq_property<std::vector<std::string>, joint_names_of>;
constexpr getter seq_link_names = seq_property<std::vector<std::string>, link_names_of>;
constexpr getter seq_fixed_dof = seq_property<std::uint64_t, fixed_dof_of>;
constexpr getter seq_target_dof = seq_property<std::uint64_t, target_dof_of>;

// Hides the real parameter list from the compiler, so an entry that uses it must carry
// METH_FASTCALL | METH_KEYWORDS, or Python would call the function with the wrong arguments.
template <typename Fn>
PyCFunction fast(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// The class dictionary keeps the members in the order help() shows them: the four
// methods, joint_names, link_names, link_positions, fixed_dof, target_dof.
// PyType_FromSpec puts every method before every property, so the type is made
// with the first six and the other three are added behind them.
PyMethodDef SeqRetargeting_methods[] = {
    {"retarget", fast(seq_retarget), METH_FASTCALL | METH_KEYWORDS,
     "retarget($self, ref_value, fixed_qpos=None)\n--\n\n"},
    {"reset", seq_reset, METH_NOARGS, "reset($self)\n--\n\n"},
    {"set_qpos", fast(seq_set_qpos), METH_FASTCALL | METH_KEYWORDS,
     "set_qpos($self, robot_qpos)\n--\n\n"},
    {"get_qpos", fast(seq_get_qpos), METH_FASTCALL | METH_KEYWORDS,
     "get_qpos($self, fixed_qpos=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Holds only the two properties that come before link_positions; the others are in later_getset.
PyGetSetDef SeqRetargeting_getset[] = {
    {"joint_names", seq_joint_names, nullptr, nullptr, nullptr},
    {"link_names", seq_link_names, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef link_positions_def = {"link_positions", fast(seq_link_positions),
                                  METH_FASTCALL | METH_KEYWORDS,
                                  "link_positions($self, robot_qpos, link_names)\n--\n\n"};

// Needs no closing null entry, because add_later_members loops over the array itself and
// PyType_FromSpec never sees it.
PyGetSetDef later_getset[] = {
    {"fixed_dof", seq_fixed_dof, nullptr, nullptr, nullptr},
    {"target_dof", seq_target_dof, nullptr, nullptr, nullptr},
};

// Adds the members that follow the first six; false with the error set.
bool add_later_members(PyObject* cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  // The descriptor keeps a pointer to the static entry, and setting the attribute takes its own
  // reference, so the local one can go. Setting attributes works because the class is not flagged
  // immutable.
  Ref method = Ref::steal(PyDescr_NewMethod(type, &link_positions_def));
  if (!method || PyObject_SetAttrString(cls, link_positions_def.ml_name, method.get()) < 0) {
    return false;
  }
  // The loop variable must be a reference: the descriptor stores the address of def, and a copy
  // would be gone after the iteration.
  for (PyGetSetDef& def : later_getset) {
    Ref property = Ref::steal(PyDescr_NewGetSet(type, &def));
    if (!property || PyObject_SetAttrString(cls, def.name, property.get()) < 0) return false;
  }
  return true;
}

PyType_Slot SeqRetargeting_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(seq_dealloc)},
    {Py_tp_methods, SeqRetargeting_methods},
    {Py_tp_getset, SeqRetargeting_getset},
    {0, nullptr},
};

// With Py_TPFLAGS_DISALLOW_INSTANTIATION, calling the class from Python raises TypeError, so there
// is no instance whose lock was never constructed. Leaving out Py_TPFLAGS_BASETYPE rules out
// subclasses.
PyType_Spec SeqRetargeting_spec = {
    "builtins.SeqRetargeting",
    static_cast<int>(sizeof(PySeqRetargeting)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    SeqRetargeting_slots,
};

}  // namespace

PyObject* seq_retargeting_class() {
  // Made once per process, under the interpreter lock; never released.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    Ref made = Ref::steal(PyType_FromSpec(&SeqRetargeting_spec));
    // cls is set only once the later members are in place. If adding them fails, the half-made
    // class is dropped and the next call starts afresh, so no caller sees an incomplete one.
    if (!made || !add_later_members(made.get())) return nullptr;
    cls = made.release();
  }
  return cls;
}

// Takes the retargeter by value, so it is destroyed with the parameter if the class or the
// allocation fails.
PyObject* wrap_seq_retargeting(SeqRetargeting retargeter) {
  PyObject* cls = seq_retargeting_class();
  if (cls == nullptr) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  // Builds the lock and moves the retargeter into it in one step, in memory where no constructor
  // has run. seq_dealloc is the counterpart.
  new (&reinterpret_cast<PySeqRetargeting*>(self)->inner)
      PoisonLock<SeqRetargeting>(std::move(retargeter));
  return self;
}

}  // namespace orvel::py
