/*
 * Moves arguments, results and errors between Python objects and C++ values. bind_fast and
 * bind_tuple sort a call's arguments into one Ref per parameter, following a Signature; the
 * converters then turn those objects into C++ values, and the to_python overloads turn results
 * back into new references. A failed step returns false or null, usually with a Python error
 * pending, and the Ref objects release what was held on the way out. Nearly everything here calls
 * the interpreter, so the caller must hold its lock.
 */
#include "binding.hpp"

#include <string>

namespace orvel::py {

namespace {

// Looks the attribute up on the object's type, so an instance attribute of the same name cannot
// change the answer. Null with the error set when the lookup fails.
Ref type_attribute(PyObject* object, const char* attribute) {
  return Ref::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), attribute));
}

// The type check comes first because the comparison function accepts nothing but a str.
bool text_equals(PyObject* text, const char* ascii) {
  return PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

void raise_too_many(const Signature& sig, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // sig.required also counts required keyword-only parameters, so it is capped at the positional
  // count. With 2 positional and 3 required the text says "takes 2"; with 2 positional and 1
  // required it says "takes from 1 to 2".
  std::size_t required = sig.required < sig.positional ? sig.required : sig.positional;
  if (required == sig.positional) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", sig.display,
                 sig.positional, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 sig.display, required, sig.positional, given, verb);
  }
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_names(std::span<const char* const> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        text += " and ";
      } else {
        text += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

// Puts one keyword argument into its slot; false with TypeError set.
bool bind_keyword(const Signature& sig, PyObject* name, PyObject* value, std::span<Ref> out) {
  for (std::size_t i = 0; i < sig.names.size(); ++i) {
    if (!text_equals(name, sig.names[i])) continue;
    // The slot may already hold a positional argument, as in f(1, a=2) when a is the first
    // parameter.
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", sig.display,
                   sig.names[i]);
      return false;
    }
    out[i] = Ref::borrow(value);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", sig.display, name);
  return false;
}

bool check_missing(const Signature& sig, std::span<Ref> out) {
  // Missing positional parameters are reported before missing keyword-only ones.
  for (int keyword_only = 0; keyword_only < 2; ++keyword_only) {
    // The first pass covers the required parameters that can go by position, the second the
    // keyword-only ones. With 2 positional and 3 required these are slots 0 and 1, then slot 2.
    // With 1 required the second range starts at 2 and ends at 1, so it is empty. The first pass
    // that finds a gap raises, and the other group goes unreported.
    std::size_t begin = keyword_only ? sig.positional : 0;
    std::size_t end = keyword_only ? sig.required : std::min(sig.required, sig.positional);
    std::vector<const char*> missing;
    for (std::size_t i = begin; i < end; ++i) {
      if (!out[i]) missing.push_back(sig.names[i]);
    }
    if (missing.empty()) continue;
    std::string names = quoted_names(missing);
    PyErr_Format(PyExc_TypeError, "%s missing %zu required %s %s: %s", sig.display, missing.size(),
                 keyword_only ? "keyword" : "positional",
                 missing.size() == 1 ? "argument" : "arguments", names.c_str());
    return false;
  }
  return true;
}

}  // namespace

// ---- errors --------------------------------------------------------------

void raise_message(PyObject* cls, std::string_view message) {
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // When decoding itself fails, its own error stays pending in place of the message.
  if (!text) return;
  PyErr_SetObject(cls, text.get());
}

void raise_not_instance(PyObject* object, const char* expected, bool qualified) {
  Ref name = type_attribute(object, qualified ? "__qualname__" : "__name__");
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "'%S' object is not an instance of '%s'", name.get(), expected);
}

void rewrap_argument_error(const char* name) {
  if (!PyErr_Occurred()) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the pending error and hands over its three references. Normalizing then makes
  // value a real exception instance, since it may have been just a message until now.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Subclasses of TypeError and other errors, such as an OverflowError from to_u64, pass through
  // unchanged. PyErr_Restore takes the three references back, so they must not be wrapped in Ref
  // before this branch.
  if (value == nullptr || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  Ref old_type = Ref::steal(type);
  Ref old_value = Ref::steal(value);
  Ref old_traceback = Ref::steal(traceback);
  Ref text = Ref::steal(PyObject_Str(old_value.get()));
  // From here on a failing call leaves its own error pending, and the fetched one is dropped.
  if (!text) return;
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) return;
  Ref replacement =
      Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!replacement) return;
  // PyException_GetCause returns a new reference and PyException_SetCause takes it over, so cause
  // needs no release here.
  if (PyObject* cause = PyException_GetCause(old_value.get())) {
    PyException_SetCause(replacement.get(), cause);
  }
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

PyObject* abort_exception() {
  // Made once per process, under the interpreter lock; never released.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    // If creation fails, cls stays null with the error set and the next call tries again. With
    // BaseException as its base, the class is not caught by a plain "except Exception".
    cls = PyErr_NewExceptionWithDoc(
        "orvel_py._native.AbortError",
        "An operation of the retargeting core stopped on a broken precondition.",
        PyExc_BaseException, nullptr);
  }
  return cls;
}

// ---- binding -------------------------------------------------------------

bool bind_fast(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<Ref> out) {
  // This check also bounds the copy below: a positional argument can land only in the first
  // sig.positional slots. The caller provides one slot per name in the signature.
  if (static_cast<std::size_t>(nargs) > sig.positional) {
    raise_too_many(sig, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = Ref::borrow(args[i]);
  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      // In this calling convention the keyword values follow the positional ones in args: with
      // nargs 2, the first name in kwnames belongs to args[2].
      if (!bind_keyword(sig, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_missing(sig, out);
}

bool bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<Ref> out) {
  Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  // PyTuple_Size returns -1 with the error set when args is not a tuple.
  if (nargs < 0) return false;
  if (static_cast<std::size_t>(nargs) > sig.positional) {
    raise_too_many(sig, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    out[static_cast<std::size_t>(i)] = Ref::borrow(PyTuple_GetItem(args, i));
  }
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // The dict yields borrowed references; bind_keyword takes its own reference to a value that it
    // stores.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(sig, key, value, out)) return false;
    }
  }
  return check_missing(sig, out);
}

bool check_receiver(PyObject* object, PyObject* cls, const char* class_name) {
  if (cls == nullptr) return false;
  if (object != nullptr && PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(cls))) {
    return true;
  }
  // A null receiver is reported as None, so the message names 'NoneType'.
  if (object == nullptr) object = Py_None;
  raise_not_instance(object, class_name, true);
  return false;
}

// ---- argument conversions ----------------------------------------------------

bool to_text(PyObject* object, std::string& out) {
  if (!PyUnicode_Check(object)) {
    raise_not_instance(object, "str");
    return false;
  }
  // The buffer belongs to the str object, so the text is copied out. The explicit size keeps
  // embedded null characters. A str with lone surrogates has no UTF-8 form and fails here.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_double(PyObject* object, double& out) {
  double value = PyFloat_AsDouble(object);
  // -1.0 is also a valid result, so it counts as a failure only when an error is pending.
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_u64(PyObject* object, std::uint64_t& out) {
  // An int is used as it is, while other objects go through __index__, which refuses a float with
  // a TypeError. A bool is an int in Python, so True gives 1. Negative values and those from 2^64
  // up raise OverflowError in the conversion below.
  Ref index = PyLong_Check(object) ? Ref::borrow(object) : Ref::steal(PyNumber_Index(object));
  if (!index) return false;
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool to_bool(PyObject* object, bool& out) {
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  Ref module = type_attribute(object, "__module__");
  Ref name = module ? type_attribute(object, "__name__") : Ref();
  // The numpy type is recognized by module and class name, under either of two spellings, so numpy
  // is neither imported nor linked.
  bool numpy_bool = module && name && text_equals(module.get(), "numpy") &&
                    (text_equals(name.get(), "bool_") || text_equals(name.get(), "bool"));
  // Drops an error left by a failed attribute lookup, so the object is then judged simply as not a
  // bool.
  PyErr_Clear();
  if (!numpy_bool) {
    raise_not_instance(object, "bool");
    return false;
  }
  int truth = PyObject_IsTrue(object);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool to_path(PyObject* object, std::filesystem::path& out) {
  Ref fspath = Ref::steal(PyOS_FSPath(object));
  if (!fspath) return false;
  // PyOS_FSPath may also return bytes, which are refused here.
  if (!PyUnicode_Check(fspath.get())) {
    raise_not_instance(fspath.get(), "str");
    return false;
  }
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(fspath.get()));
  if (!encoded) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return false;
  out = std::filesystem::path(std::string(data, static_cast<std::size_t>(size)));
  return true;
}

bool check_sequence(PyObject* object) {
  // A str is itself a sequence; without this refusal "abc" would be read as the three items "a",
  // "b" and "c".
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "a 'str' object cannot be taken as a list");
    return false;
  }
  if (object == Py_None) {
    PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'Sequence'");
    return false;
  }
  if (!PySequence_Check(object)) {
    raise_not_instance(object, "Sequence");
    return false;
  }
  return true;
}

// ---- results -------------------------------------------------------------

PyObject* to_python(double value) { return PyFloat_FromDouble(value); }

PyObject* to_python_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

PyObject* to_python(std::uint64_t value) {
  return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
}

PyObject* to_python(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

namespace {

template <typename T>
PyObject* list_of(std::span<const T> values) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = to_python(values[i]);
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to item, so item is not released here. If a later
    // item fails, the Ref frees the partly filled list along with the items already in it.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace

PyObject* to_python(std::span<const double> values) { return list_of(values); }

PyObject* to_python(std::span<const std::string> texts) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = to_python(std::string_view(texts[i]));
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* to_python(std::span<const std::uint64_t> values) { return list_of(values); }

PyObject* to_python(std::span<const std::array<double, 3>> points) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(points.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    // Each point becomes a tuple of three floats, so the result is a list of (x, y, z) tuples.
    PyObject* item = Py_BuildValue("(ddd)", p[0], p[1], p[2]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

PyObject* none() { return Py_NewRef(Py_None); }

// ---- the guard -----------------------------------------------------------------

void raise_current_exception() noexcept {
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type. This
    // works only when called from inside a catch block; with no exception in flight, throw ends
    // the process. std::bad_alloc derives from std::exception, so its clause has to come first to
    // give a MemoryError.
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // AbortError and anything else the core lets escape: stop the operation only.
    if (PyObject* cls = abort_exception()) raise_message(cls, e.what());
  } catch (...) {
    // When the class could not be made, abort_exception has left its own error pending, so Python
    // still sees a failure.
    if (PyObject* cls = abort_exception()) raise_message(cls, "unknown C++ exception");
  }
}

}  // namespace orvel::py
