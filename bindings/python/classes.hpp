// The module's two classes and its function, as the module body registers them
// and as each class makes instances of the other.
#pragma once

#include <Python.h>

#include "retargeting_config.hpp"
#include "seq_retarget.hpp"

namespace orvel::py {

// The class objects, made once per process on first need; borrowed, or null
// with the error set.
PyObject* retargeting_config_class();
PyObject* seq_retargeting_class();

// A new Python SeqRetargeting that takes the retargeter over with a fresh lock.
PyObject* wrap_seq_retargeting(SeqRetargeting retargeter);

// The built-in function load_from_file, bound to the module.
PyObject* make_load_from_file(PyObject* module);

}  // namespace orvel::py
