// orvel_py._native, as Python would spell it:
//
//   """Native bindings for orvel-py hand retargeting"""
//   __version__ = "<VERSION of project() in CMakeLists.txt>"
//
//   class RetargetingConfig:                      # final, immutable
//       def __new__(cls, type, urdf_path, *, add_dummy_free_joint=False,
//                   target_link_human_indices=None, wrist_link_name=None,
//                   target_link_names=None, target_joint_names=None,
//                   target_origin_link_names=None, target_task_link_names=None,
//                   finger_tip_link_names=None, scaling_factor=1.0, normal_delta=4e-3,
//                   huber_delta=2e-2, project_dist=0.03, escape_dist=0.05,
//                   has_joint_limits=True, ignore_mimic_joint=False,
//                   low_pass_alpha=0.1, urdf_dir=None): ...
//       @staticmethod
//       def from_file(path: str) -> RetargetingConfig: ...
//       def build(self) -> SeqRetargeting: ...
//       def __repr__(self) -> str: ...
//       type_, urdf_path, ..., urdf_dir               # 19 read-only properties
//
//   class SeqRetargeting:                         # final; made only by build()
//       def retarget(self, ref_value, fixed_qpos=None) -> list[float]: ...
//       def reset(self) -> None: ...
//       def set_qpos(self, robot_qpos) -> None: ...
//       def get_qpos(self, fixed_qpos=None) -> list[float]: ...
//       def link_positions(self, robot_qpos, link_names) -> list[tuple[float, float, float]]: ...
//       joint_names, link_names, fixed_dof, target_dof  # read-only properties
//
//   def load_from_file(path: str) -> RetargetingConfig: ...
//
//   __all__ = ["__doc__", "__version__", "RetargetingConfig", "SeqRetargeting", "load_from_file"]
#include <Python.h>

#include "binding.hpp"
#include "classes.hpp"

#ifndef ORVEL_VERSION
#error "ORVEL_VERSION, the project's version, comes from the build (bindings/python/CMakeLists.txt)"
#endif

namespace orvel::py {
namespace {

// Appends name to __all__ (made when missing), then sets the attribute; takes value over.
int add(PyObject* module, const char* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  if (!owned) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  } else if (!PyList_Check(all.get())) {
    raise_not_instance(all.get(), "list");
    return -1;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, owned.get());
}

int native(PyObject* module) {
  if (add(module, "__doc__",
          PyUnicode_FromString("Native bindings for orvel-py hand retargeting")) < 0)
    return -1;
  if (add(module, "__version__", PyUnicode_FromString(ORVEL_VERSION)) < 0) return -1;
  if (add(module, "RetargetingConfig", Py_XNewRef(retargeting_config_class())) < 0) return -1;
  if (add(module, "SeqRetargeting", Py_XNewRef(seq_retargeting_class())) < 0) return -1;
  if (add(module, "load_from_file", make_load_from_file(module)) < 0) return -1;
  return 0;
}

int module_exec(PyObject* module) {
  return guard(-1, [&] {
    if (module == nullptr) return -1;
    if (!PyModule_Check(module)) {
      raise_not_instance(module, "module", true);
      return -1;
    }
    return native(module);
  });
}

PyModuleDef_Slot native_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef native_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "Native Python extension module for orvel hand retargeting.",
    0,
    nullptr,
    native_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orvel::py

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&orvel::py::native_def); }
