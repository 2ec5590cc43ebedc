// The thin layer between CPython's limited API and the module's classes:
// owning references, argument binding by position and keyword, the standard
// conversions of arguments and results, the per-object poisonable lock and the
// guard that keeps every C++ exception out of the interpreter.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abort.hpp"

namespace orvel::py {

// One owned strong reference; released on destruction.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (which may be null).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* object) { return Ref(Py_XNewRef(object)); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    Ref old(std::exchange(object_, std::exchange(other.object_, nullptr)));
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// ---- errors --------------------------------------------------------------

// Raises cls with a UTF-8 message (malformed bytes shown as U+FFFD).
void raise_message(PyObject* cls, std::string_view message);

// TypeError "'{type name}' object is not an instance of '{expected}'"; qualified
// uses the type's __qualname__ in place of its __name__.
void raise_not_instance(PyObject* object, const char* expected, bool qualified = false);

// When the pending error is exactly a TypeError, replaces it by TypeError
// "argument '{name}': {text}" that keeps the original's cause.
void rewrap_argument_error(const char* name);

// The class of aborted operations: derived directly from BaseException, made once.
PyObject* abort_exception();

// ---- binding -------------------------------------------------------------

// What binding needs to know about an operation's parameters.
struct Signature {
  const char* display;                 // "SeqRetargeting.retarget()", "load_from_file()"
  std::span<const char* const> names;  // every parameter, in order
  std::size_t positional;              // leading parameters that may be given by position
  std::size_t required;                // leading parameters without a default
};

// The bound arguments, one per parameter; empty where an optional one was omitted.
template <std::size_t N>
using Bound = std::array<Ref, N>;

// Binds a vectorcall (METH_FASTCALL | METH_KEYWORDS); false with TypeError set.
bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<Ref> out);

// Binds a tuple of positional arguments and an optional keyword dict (tp_new).
bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<Ref> out);

// The receiver check: false with TypeError set unless object is an instance of cls.
bool check_receiver(PyObject* object, PyObject* cls, const char* class_name);

// ---- argument conversions (false with the error set) ------------------------

// A str (or subclass) as UTF-8.
bool to_text(PyObject* object, std::string& out);
// Whatever the interpreter's float conversion takes.
bool to_double(PyObject* object, double& out);
// An int in 0 .. 2^64 - 1, or an object with an index conversion to one.
bool to_u64(PyObject* object, std::uint64_t& out);
// True or False, or a numpy boolean scalar through its truth value.
bool to_bool(PyObject* object, bool& out);
// A str or an os.PathLike giving a str, encoded with the file-system encoding.
bool to_path(PyObject* object, std::filesystem::path& out);

// The sequence check and str refusal of every list conversion.
bool check_sequence(PyObject* object);

// A non-str sequence, items taken by iteration and converted by item(object, T&).
template <typename T, typename ItemFn>
bool to_list(PyObject* object, std::vector<T>& out, ItemFn item) {
  if (!check_sequence(object)) return false;
  out.clear();
  // Exact lists and tuples by index: what their iterators do, without making one.
  bool is_list = PyList_CheckExact(object);
  if (is_list || PyTuple_CheckExact(object)) {
    auto size = [&] { return is_list ? PyList_Size(object) : PyTuple_Size(object); };
    out.reserve(static_cast<std::size_t>(size()));
    for (Py_ssize_t i = 0; i < size(); ++i) {
      // Held while converting: an item's own methods may shrink the list.
      Ref next = Ref::borrow(is_list ? PyList_GetItem(object, i) : PyTuple_GetItem(object, i));
      T value{};
      if (!item(next.get(), value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }
  Py_ssize_t hint = PySequence_Size(object);
  if (hint < 0) {
    PyErr_Clear();
    hint = 0;
  }
  // Only a hint: a huge or lying length must not fail the conversion.
  out.reserve(static_cast<std::size_t>(hint < 4096 ? hint : 4096));
  Ref iter = Ref::steal(PyObject_GetIter(object));
  if (!iter) return false;
  while (Ref next = Ref::steal(PyIter_Next(iter.get()))) {
    T value{};
    if (!item(next.get(), value)) return false;
    out.push_back(std::move(value));
  }
  return !PyErr_Occurred();
}

// The frame's hot path: an exact list of exact floats runs no Python code
// while it is read, so it needs neither references nor a size check per item.
inline bool to_double_list(PyObject* object, std::vector<double>& out) {
  if (PyList_CheckExact(object)) {
    Py_ssize_t size = PyList_Size(object);
    out.resize(static_cast<std::size_t>(size));
    Py_ssize_t i = 0;
    for (; i < size; ++i) {
      PyObject* item = PyList_GetItem(object, i);
      if (!PyFloat_CheckExact(item)) break;
      out[static_cast<std::size_t>(i)] = PyFloat_AsDouble(item);
    }
    if (i == size) return true;
  }
  return to_list(object, out, to_double);
}
inline bool to_text_list(PyObject* object, std::vector<std::string>& out) {
  return to_list(object, out, to_text);
}

// Converts one bound argument, naming the parameter in a TypeError.
template <typename Fn>
bool argument(const char* name, Fn&& convert) {
  if (convert()) return true;
  rewrap_argument_error(name);
  return false;
}

// An optional argument: omitted or None leaves out empty.
template <typename T, typename Fn>
bool optional_argument(const char* name, const Ref& value, std::optional<T>& out, Fn convert) {
  if (!value || value.get() == Py_None) return true;
  T converted{};
  if (!argument(name, [&] { return convert(value.get(), converted); })) return false;
  out = std::move(converted);
  return true;
}

// ---- results (new references, null with the error set) --------------------

PyObject* to_python(double value);
PyObject* to_python_bool(bool value);
PyObject* to_python(std::uint64_t value);
PyObject* to_python(std::string_view text);
PyObject* to_python(std::span<const double> values);
PyObject* to_python(std::span<const std::string> texts);
PyObject* to_python(std::span<const std::uint64_t> values);
PyObject* to_python(std::span<const std::array<double, 3>> points);
PyObject* none();

// ---- the lock ----------------------------------------------------------------

// A mutual-exclusion lock around one value; an exception that leaves a locked
// section poisons it for good.
template <typename T>
class PoisonLock {
 public:
  explicit PoisonLock(T value) : value_(std::move(value)) {}

  // Runs fn(value) under the lock; false (fn not run) once poisoned.
  template <typename Fn>
  bool run(Fn&& fn) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (poisoned_) return false;
    try {
      fn(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

// ---- the guard -----------------------------------------------------------------

// Sets the Python error for a C++ exception caught at an entry point.
void raise_current_exception() noexcept;

// Runs an entry point's body; any C++ exception becomes a Python error and
// the failure value (null or -1) is returned.
template <typename R, typename Fn>
R guard(R failure, Fn&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_current_exception();
    return failure;
  }
}

}  // namespace orvel::py
