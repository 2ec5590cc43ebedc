/*
 * Makes the Python class RetargetingConfig, an object that carries a core configuration by value,
 * and the two functions that read one from a file. The constructor binds its arguments, converts
 * them in order into a local configuration, validates that and only then allocates the Python
 * object; the file path goes through load instead, and both end in wrap_config. Properties, repr
 * and build() check the receiver's type first and then reach the configuration through inner().
 * build() hands a copy to the core and wraps the result as a SeqRetargeting. The class object is
 * made on first need and shared by later calls.
 */
#include <Python.h>

#include <charconv>
#include <cmath>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "classes.hpp"
#include "file_io.hpp"

namespace orvel::py {
namespace {

// PyObject_HEAD must come first, as Python sees only a PyObject* and the casts here rely on equal
// addresses. The C++ member is constructed and destroyed by hand, in wrap_config and
// config_dealloc, because Python allocates and frees raw memory.
struct PyRetargetingConfig {
  PyObject_HEAD
  RetargetingConfig inner;
};

// An unchecked cast: a caller must have passed check_receiver first, or be the class's own
// deallocator.
RetargetingConfig& inner(PyObject* self) {
  return reinterpret_cast<PyRetargetingConfig*>(self)->inner;
}

constexpr const char* kClassName = "RetargetingConfig";

// A new instance of cls that takes the configuration over; null with the error set.
PyObject* wrap_config(PyTypeObject* cls, RetargetingConfig config) {
  // For a class made by PyType_FromSpec, tp_alloc also takes a reference to the class, which
  // config_dealloc gives back. The 0 says that there are no variable-size items.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(cls, Py_tp_alloc));
  PyObject* self = alloc(cls, 0);
  if (self == nullptr) return nullptr;
  // The allocator gives zeroed memory in which no constructor has run, so the member is built in
  // place. Before this line the object must not be released, since config_dealloc would destroy a
  // configuration that never existed.
  new (&reinterpret_cast<PyRetargetingConfig*>(self)->inner) RetargetingConfig(std::move(config));
  return self;
}

// For callers that Python hands no class, such as load; config_new_body passes on the cls it was
// given.
PyObject* wrap_config(RetargetingConfig config) {
  PyObject* cls = retargeting_config_class();
  if (cls == nullptr) return nullptr;
  return wrap_config(reinterpret_cast<PyTypeObject*>(cls), std::move(config));
}

// The order matters: the class is read while self still exists, the C++ member is destroyed before
// its memory goes, and the class reference is dropped last because tp_free is looked up through
// it.
void config_dealloc(PyObject* self) {
  PyTypeObject* cls = Py_TYPE(self);
  inner(self).~RetargetingConfig();
  auto free_memory = reinterpret_cast<freefunc>(PyType_GetSlot(cls, Py_tp_free));
  free_memory(self);
  Py_DECREF(cls);
}

// ---- target_link_human_indices ------------------------------------------------

// "ClassName: message" of the pending error, which is cleared; null on a failure.
Ref describe_pending_error() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the error indicator and hands over three references, any of which may be null.
  // Normalizing then turns the value into a real exception instance, so that its class name and
  // text can be read below.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type);
  Ref owned_value = Ref::steal(value);
  Ref owned_traceback = Ref::steal(traceback);
  if (!owned_value) return Ref::steal(PyUnicode_FromString("unknown error"));
  Ref name = Ref::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(owned_value.get())), "__name__"));
  // From here on a failure leaves its own new error pending in place of the described one, and
  // to_indices returns false with that.
  if (!name) return Ref();
  Ref text = Ref::steal(PyObject_Str(owned_value.get()));
  if (!text) return Ref();
  return Ref::steal(PyUnicode_FromFormat("%U: %U", name.get(), text.get()));
}

// Has the shape of an element converter, so to_indices can use it both on the whole argument and,
// through to_list, on each row.
bool to_index_row(PyObject* object, std::vector<std::uint64_t>& out) {
  return to_list(object, out, to_u64);
}

// Flat (a sequence of integers) first, then Nested (a sequence of such rows).
bool to_indices(PyObject* object, std::vector<std::uint64_t>& out) {
  if (to_index_row(object, out)) return true;
  // The flat error has to be taken off before the second attempt, which would otherwise run with
  // an error pending; its text is kept for the combined message.
  Ref flat_error = describe_pending_error();
  if (!flat_error) return false;
  std::vector<std::vector<std::uint64_t>> rows;
  if (to_list(object, rows, to_index_row)) {
    // Drops whatever the failed flat attempt may have left, then joins the rows in order: [[0, 1],
    // [2]] gives 0, 1, 2. The row lengths are not kept.
    out.clear();
    for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
    return true;
  }
  Ref nested_error = describe_pending_error();
  if (!nested_error) return false;
  // Both readings failed, so the caller gets a single TypeError whatever the classes of the two
  // errors were; their class names survive inside the text.
  PyErr_Format(PyExc_TypeError,
               "failed to extract enum IndicesInput ('Flat | Nested')\n"
               "- variant Flat (Flat): TypeError: failed to extract field IndicesInput::Flat.0, "
               "caused by %U\n"
               "- variant Nested (Nested): TypeError: failed to extract field "
               "IndicesInput::Nested.0, caused by %U",
               flat_error.get(), nested_error.get());
  return false;
}

// ---- the default URDF directory -------------------------------------------------

// resources/assets/robots/hands beside the module's file when it is a directory,
// else "."; never raises.
std::filesystem::path default_urdf_dir() {
  const std::filesystem::path fallback(".");
  // Each step runs only when the one before gave an object. A failure anywhere therefore ends in
  // an empty encoded, perhaps with an error pending, and one test below covers them all.
  Ref module = Ref::steal(PyImport_ImportModule("orvel_py._native"));
  Ref file = module ? Ref::steal(PyObject_GetAttrString(module.get(), "__file__")) : Ref();
  // The file system encoding gives back the bytes of the real path, including those that Python
  // holds as surrogate escapes because they could not be decoded.
  Ref encoded = file && PyUnicode_Check(file.get())
                    ? Ref::steal(PyUnicode_EncodeFSDefault(file.get()))
                    : Ref();
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!encoded || PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) {
    // Needed because this function returns a path and not a failure: an error left pending would
    // surface later in an unrelated call. It does nothing when __file__ merely was not a str.
    PyErr_Clear();
    return fallback;
  }
  std::filesystem::path module_file(std::string(data, static_cast<std::size_t>(size)));
  std::optional<std::filesystem::path> parent = path_parent(module_file);
  if (!parent) return fallback;
  std::filesystem::path candidate = path_join(*parent, "resources/assets/robots/hands");
  return path_is_directory(candidate) ? candidate : fallback;
}

// ---- construction ---------------------------------------------------------------

constexpr const char* kNewNames[] = {
    "type",
    "urdf_path",
    "add_dummy_free_joint",
    "target_link_human_indices",
    "wrist_link_name",
    "target_link_names",
    "target_joint_names",
    "target_origin_link_names",
    "target_task_link_names",
    "finger_tip_link_names",
    "scaling_factor",
    "normal_delta",
    "huber_delta",
    "project_dist",
    "escape_dist",
    "has_joint_limits",
    "ignore_mimic_joint",
    "low_pass_alpha",
    "urdf_dir",
};
// A position in kNewNames is also the index into Bound, and config_new_body uses the numbers 0 to
// 18 directly. Inserting or moving a name means renumbering there, and changing the signature text
// in the class's doc slot.
constexpr std::size_t kNewCount = std::size(kNewNames);
// The first two names may be given by position and both are required; the other 17 are
// keyword-only.
const Signature kNewSignature{"RetargetingConfig.__new__()", kNewNames, 2, 2};

// Converts a given (not omitted) argument; an omitted one keeps its default.
template <typename T, typename Fn>
bool defaulted(const Bound<kNewCount>& bound, std::size_t i, T& out, Fn convert) {
  // An empty slot means the argument was omitted. out is then left alone, so the default is the
  // one RetargetingConfig gave the member, not a value stated here.
  if (!bound[i]) return true;
  return argument(kNewNames[i], [&] { return convert(bound[i].get(), out); });
}

// Passes the slot on even when it is empty, as optional_argument takes the whole slot; defaulted
// makes that test itself.
template <typename T, typename Fn>
bool maybe(const Bound<kNewCount>& bound, std::size_t i, std::optional<T>& out, Fn convert) {
  return optional_argument(kNewNames[i], bound[i], out, convert);
}

// Works on a local configuration throughout, so a bad argument or a failed validation returns
// before any Python object has been allocated.
PyObject* config_new_body(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  Bound<kNewCount> b;
  if (!bind_tuple(kNewSignature, args, kwargs, b)) return nullptr;

  std::string type_text;
  RetargetingConfig config;
  std::optional<std::filesystem::path> urdf_dir;
  // The chain stops at the first failure, so with several bad arguments the error is about the
  // first one in signature order. Each step must leave the Python error set when it returns false.
  bool converted = argument("type", [&] { return to_text(b[0].get(), type_text); }) &&
                   argument("urdf_path", [&] { return to_text(b[1].get(), config.urdf_path); }) &&
                   defaulted(b, 2, config.add_dummy_free_joint, to_bool) &&
                   maybe(b, 3, config.target_link_human_indices, to_indices) &&
                   maybe(b, 4, config.wrist_link_name, to_text) &&
                   maybe(b, 5, config.target_link_names, to_text_list) &&
                   maybe(b, 6, config.target_joint_names, to_text_list) &&
                   maybe(b, 7, config.target_origin_link_names, to_text_list) &&
                   maybe(b, 8, config.target_task_link_names, to_text_list) &&
                   maybe(b, 9, config.finger_tip_link_names, to_text_list) &&
                   defaulted(b, 10, config.scaling_factor, to_double) &&
                   defaulted(b, 11, config.normal_delta, to_double) &&
                   defaulted(b, 12, config.huber_delta, to_double) &&
                   defaulted(b, 13, config.project_dist, to_double) &&
                   defaulted(b, 14, config.escape_dist, to_double) &&
                   defaulted(b, 15, config.has_joint_limits, to_bool) &&
                   defaulted(b, 16, config.ignore_mimic_joint, to_bool) &&
                   defaulted(b, 17, config.low_pass_alpha, to_double) &&
                   maybe(b, 18, urdf_dir, to_path);
  if (!converted) return nullptr;

  // An unknown type wins over every validation message, but not over a wrong kind.
  auto type = RetargetingType::from_str(type_text);
  if (!type) {
    raise_message(PyExc_ValueError, type.error());
    return nullptr;
  }
  config.type = *type;
  // default_urdf_dir imports the module and looks at the disk, so it runs only when no directory
  // was given. This has to come before validate(), which sees the finished configuration.
  config.urdf_dir = urdf_dir ? std::move(*urdf_dir) : default_urdf_dir();
  if (auto valid = config.validate(); !valid) {
    raise_message(PyExc_ValueError, valid.error());
    return nullptr;
  }
  return wrap_config(cls, std::move(config));
}

PyObject* config_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  return guard<PyObject*>(nullptr, [&] { return config_new_body(cls, args, kwargs); });
}

// ---- from_file and load_from_file --------------------------------------------------

constexpr const char* kPathNames[] = {"path"};

// Shared by the static method and the module function; only sig differs, so that argument errors
// name the function that was called. Neither default_urdf_dir nor validate() is called on this
// path: the configuration is wrapped as the core returns it.
PyObject* load(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    Bound<1> b;
    if (!bind_fast(sig, args, nargs, kwnames, b)) return nullptr;
    std::string path;
    if (!argument("path", [&] { return to_text(b[0].get(), path); })) return nullptr;
    auto config = RetargetingConfig::load_from_file(std::filesystem::path(path));
    if (!config) {
      raise_message(PyExc_ValueError, config.error());
      return nullptr;
    }
    return wrap_config(std::move(*config));
  });
}

// A static method gets no receiver, so the first parameter is ignored. The signature is built on
// the first call and kept.
PyObject* config_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"RetargetingConfig.from_file()", kPathNames, 1, 1};
  return load(sig, args, nargs, kwnames);
}

PyObject* module_load_from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const Signature sig{"load_from_file()", kPathNames, 1, 1};
  return load(sig, args, nargs, kwnames);
}

// ---- build and __repr__ ------------------------------------------------------------

PyObject* config_build(PyObject* self, PyObject*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_receiver(self, retargeting_config_class(), kClassName)) return nullptr;
    // The core consumes its configuration; ours stays as it was.
    auto built = RetargetingConfig::build(RetargetingConfig(inner(self)));
    // A failed build is a RuntimeError, while a configuration refused by the constructor or the
    // loader is a ValueError.
    if (!built) {
      raise_message(PyExc_RuntimeError, built.error());
      return nullptr;
    }
    return wrap_seq_retargeting(std::move(*built));
  });
}

// Shortest round-trip digits, positional, never an exponent. The digits come
// from the scientific form: the fixed form prints the exact value of large
// doubles (1e23 as 99999999999999991611392) rather than the shortest digits.
std::string shortest_positional(double value) {
  // These two cases must leave early: their text has no exponent, and the parsing below counts on
  // finding an 'e'.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Ample room: the longest shortest-form double takes 24 characters, as in
  // -1.7976931348623157e+308.
  char buffer[64];
  auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  if (result.ec != std::errc()) return "NaN";
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  // The sign is set aside so that only digits are collected below. Negative zero keeps it and
  // comes out as "-0".
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // std::from_chars accepts a leading minus but not a plus, so "+23" has to become "23" first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // digits d0 d1 ... stand for d0.d1... x 10^exponent
  int point = exponent + 1;  // digits before the decimal point
  int count = static_cast<int>(digits.size());
  // The value is below 1, so zeros go between the point and the digits. For 0.004 the text is
  // 4e-03: exponent -3, point -2, hence "0." then two zeros then "4".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // A whole number, padded with zeros and given no decimal point. 1e23 has one digit and point
    // 24, so 23 zeros follow; 1.0 comes out as "1".
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    // The point falls inside the digits: 12.5 is 1.25e+01, so the digits 125 with point 2 split
    // into "12" and "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

PyObject* config_repr(PyObject* self) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_receiver(self, retargeting_config_class(), kClassName)) return nullptr;
    const RetargetingConfig& config = inner(self);
    std::string text = "RetargetingConfig(type='";
    text += config.type.as_str();
    text += "', urdf_path='";
    text += config.urdf_path;
    text += "', scaling_factor=";
    text += shortest_positional(config.scaling_factor);
    text += ")";
    // With "replace", bytes that are not valid UTF-8 turn into replacement characters, so an odd
    // urdf_path does not make repr() raise.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  });
}

// ---- properties ------------------------------------------------------------------

PyObject* field(RetargetingType type) { return to_python(type.as_str()); }
// The field overloads are chosen by the type of the member that get reads. A new kind of member
// needs its own overload, or an implicit conversion may quietly pick another one.
PyObject* field(const std::string& text) { return to_python(std::string_view(text)); }
// Has a converter of its own name because a bool would convert implicitly to the number types that
// to_python takes.
PyObject* field(bool value) { return to_python_bool(value); }
PyObject* field(double value) { return to_python(value); }
PyObject* field(const std::filesystem::path& path) {
  return to_python(std::string_view(path_display(path)));
}
// An unset optional reads as None in Python; a set one goes on to the overload for its content.
PyObject* field(const std::optional<std::string>& text) { return text ? field(*text) : none(); }
PyObject* field(const std::optional<std::vector<std::string>>& texts) {
  return texts ? to_python(std::span<const std::string>(*texts)) : none();
}
PyObject* field(const std::optional<std::vector<std::uint64_t>>& values) {
  return values ? to_python(std::span<const std::uint64_t>(*values)) : none();
}

// The member pointer is a template argument, so each property gets a getter function of its own
// and the closure pointer stays unused.
template <auto Member>
PyObject* get(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    if (!check_receiver(self, retargeting_config_class(), kClassName)) return nullptr;
    return field(inner(self).*Member);
  });
}

// The null setter is what makes the property read-only: assigning to it raises AttributeError.
template <auto Member>
constexpr PyGetSetDef property(const char* name) {
  return {name, get<Member>, nullptr, nullptr, nullptr};
}

using C = RetargetingConfig;

// The descriptors Python makes point into this table, so it must live as long as the class. The
// all-null entry ends it.
PyGetSetDef RetargetingConfig_getset[] = {
    property<&C::type>("type_"),
    property<&C::urdf_path>("urdf_path"),
    property<&C::add_dummy_free_joint>("add_dummy_free_joint"),
    property<&C::target_link_human_indices>("target_link_human_indices"),
    property<&C::wrist_link_name>("wrist_link_name"),
    property<&C::target_link_names>("target_link_names"),
    property<&C::target_joint_names>("target_joint_names"),
    property<&C::target_origin_link_names>("target_origin_link_names"),
    property<&C::target_task_link_names>("target_task_link_names"),
    property<&C::finger_tip_link_names>("finger_tip_link_names"),
    property<&C::scaling_factor>("scaling_factor"),
    property<&C::normal_delta>("normal_delta"),
    property<&C::huber_delta>("huber_delta"),
    property<&C::project_dist>("project_dist"),
    property<&C::escape_dist>("escape_dist"),
    property<&C::has_joint_limits>("has_joint_limits"),
    property<&C::ignore_mimic_joint>("ignore_mimic_joint"),
    property<&C::low_pass_alpha>("low_pass_alpha"),
    property<&C::urdf_dir>("urdf_dir"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags tell Python which argument list the function really has and must match it, since the
// cast hides the true type; going through void (*)() avoids compiler warnings about mismatched
// function types. build already has the plain two-argument shape. The text before "--" becomes the
// signature that inspect and help() show.
PyMethodDef RetargetingConfig_methods[] = {
    {"from_file", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(config_from_file)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_file(path)\n--\n\n"},
    {"build", config_build, METH_NOARGS, "build($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Static because the function object keeps a pointer to this entry instead of copying it.
PyMethodDef load_from_file_def = {
    "load_from_file",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(module_load_from_file)),
    METH_FASTCALL | METH_KEYWORDS,
    "load_from_file(path)\n--\n\n",
};

// The defaults in the doc text are only shown, never applied, so they have to be kept equal to the
// member defaults by hand.
PyType_Slot RetargetingConfig_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("RetargetingConfig(type, urdf_path, *, add_dummy_free_joint=False, "
                       "target_link_human_indices=None, wrist_link_name=None, "
                       "target_link_names=None, target_joint_names=None, "
                       "target_origin_link_names=None, target_task_link_names=None, "
                       "finger_tip_link_names=None, scaling_factor=1.0, normal_delta=4e-3, "
                       "huber_delta=2e-2, project_dist=0.03, escape_dist=0.05, "
                       "has_joint_limits=True, ignore_mimic_joint=False, low_pass_alpha=0.1, "
                       "urdf_dir=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(config_new)},
    {Py_tp_repr, reinterpret_cast<void*>(config_repr)},
    {Py_tp_dealloc, reinterpret_cast<void*>(config_dealloc)},
    {Py_tp_methods, RetargetingConfig_methods},
    {Py_tp_getset, RetargetingConfig_getset},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed. The part of the name before the dot
// becomes __module__, and with "builtins" Python prints the class name without a module prefix.
PyType_Spec RetargetingConfig_spec = {
    "builtins.RetargetingConfig",
    static_cast<int>(sizeof(PyRetargetingConfig)),
    0,
    Py_TPFLAGS_DEFAULT,
    RetargetingConfig_slots,
};

}  // namespace

PyObject* retargeting_config_class() {
  // Made once per process, under the interpreter lock; never released.
  static PyObject* cls = nullptr;
  // After a failure cls is still null, so the error goes to this caller and the next call tries
  // again.
  if (cls == nullptr) cls = PyType_FromSpec(&RetargetingConfig_spec);
  return cls;
}

// The module becomes the function's self and its name the function's __module__. The function
// object takes its own references to both, so name may be dropped on return.
PyObject* make_load_from_file(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(&load_from_file_def, module, name.get());
}

}  // namespace orvel::py
