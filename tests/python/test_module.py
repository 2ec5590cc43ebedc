"""The module's surface: attributes, classes, text signatures, immutability."""

import importlib
import importlib.util
import inspect
import os
import pathlib
import subprocess
import sys

import pytest

import orvel_py
import orvel_py._native as native
from conftest import SANITIZED, abort_exception, project_version, vector_config


def test_module_attributes_in_order():
    assert native.__all__ == [
        "__doc__",
        "__version__",
        "RetargetingConfig",
        "SeqRetargeting",
        "load_from_file",
    ]
    assert native.__doc__ == "Native bindings for orvel-py hand retargeting"
    assert native.__version__ == project_version()
    assert native.__name__ == "orvel_py._native"
    assert native.__file__.endswith("_native.abi3.so")
    assert orvel_py.RetargetingConfig is native.RetargetingConfig


def test_imports_from_the_source_root():
    # The package's sources must not shadow the built package there.
    root = pathlib.Path(__file__).resolve().parents[2]
    package_parent = pathlib.Path(native.__file__).resolve().parents[1]
    env = dict(os.environ, PYTHONPATH=str(package_parent))
    out = subprocess.check_output(
        [sys.executable, "-c", "import orvel_py._native as m; print(m.__file__)"],
        cwd=root, env=env, text=True,
    )
    assert pathlib.Path(out.strip()).resolve() == pathlib.Path(native.__file__).resolve()


@pytest.mark.skipif(not SANITIZED, reason="only in the sanitizer build")
def test_sanitizer_run_loads_the_instrumented_module():
    # A sanitizer run that imported a release module would check nothing and pass.
    assert b"libasan.so" in pathlib.Path(native.__file__).read_bytes()
    maps = pathlib.Path("/proc/self/maps").read_text()
    assert "libasan.so" in maps and "libubsan.so" in maps


@pytest.mark.parametrize(
    "existing, expected",
    [
        (None, ["__doc__", "__version__", "RetargetingConfig", "SeqRetargeting", "load_from_file"]),
        (["pre"], ["pre", "__doc__", "__version__", "RetargetingConfig", "SeqRetargeting",
                   "load_from_file"]),
        (("pre",), TypeError),
    ],
)
def test_module_body_on_a_fresh_module_object(existing, expected):
    # The execution slot run by hand, so that __all__ can be set before it runs.
    spec = importlib.util.find_spec("orvel_py._native")
    module = importlib.util.module_from_spec(spec)
    assert module.__doc__ == "Native Python extension module for orvel hand retargeting."
    if existing is not None:
        module.__all__ = existing
    if expected is TypeError:
        with pytest.raises(TypeError):
            spec.loader.exec_module(module)
        assert module.__all__ == existing
        assert module.__doc__ == "Native Python extension module for orvel hand retargeting."
    else:
        spec.loader.exec_module(module)
        assert module.__all__ == expected
        assert module.RetargetingConfig is native.RetargetingConfig


def test_reimport_runs_the_body_again_with_the_same_classes():
    classes = (native.RetargetingConfig, native.SeqRetargeting)
    saved = sys.modules.pop("orvel_py._native")
    try:
        again = importlib.import_module("orvel_py._native")
        assert again is not saved
        assert again.__all__ == saved.__all__
        assert (again.RetargetingConfig, again.SeqRetargeting) == classes
    finally:
        sys.modules["orvel_py._native"] = saved


def test_load_from_file_is_a_builtin_bound_to_the_module():
    f = native.load_from_file
    assert type(f).__name__ == "builtin_function_or_method"
    assert f.__self__ is native
    assert f.__module__ == "orvel_py._native"
    assert str(inspect.signature(f)) == "(path)"


@pytest.mark.parametrize("cls", [native.RetargetingConfig, native.SeqRetargeting])
def test_class_names(cls):
    name = cls.__name__
    assert cls.__module__ == "builtins"
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    assert cls.__bases__ == (object,)


@pytest.mark.parametrize("cls", [native.RetargetingConfig, native.SeqRetargeting])
def test_no_subclassing(cls):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (cls,), {})


def test_seq_retargeting_cannot_be_instantiated():
    with pytest.raises(TypeError, match="cannot create 'builtins.SeqRetargeting' instances"):
        native.SeqRetargeting()
    assert native.SeqRetargeting.__doc__ is None


def test_text_signatures():
    config = native.RetargetingConfig
    assert str(inspect.signature(config)) == (
        "(type, urdf_path, *, add_dummy_free_joint=False, target_link_human_indices=None, "
        "wrist_link_name=None, target_link_names=None, target_joint_names=None, "
        "target_origin_link_names=None, target_task_link_names=None, finger_tip_link_names=None, "
        "scaling_factor=1.0, normal_delta=0.004, huber_delta=0.02, project_dist=0.03, "
        "escape_dist=0.05, has_joint_limits=True, ignore_mimic_joint=False, low_pass_alpha=0.1, "
        "urdf_dir=None)"
    )
    assert config.__doc__ == ""
    seq = native.SeqRetargeting
    cases = {
        config.from_file: "(path)",
        config.build: "(self, /)",
        seq.retarget: "(self, /, ref_value, fixed_qpos=None)",
        seq.reset: "(self, /)",
        seq.set_qpos: "(self, /, robot_qpos)",
        seq.get_qpos: "(self, /, fixed_qpos=None)",
        seq.link_positions: "(self, /, robot_qpos, link_names)",
    }
    for method, signature in cases.items():
        assert str(inspect.signature(method)) == signature, method
        assert method.__doc__ is None, method


def test_properties_are_read_only_without_docs():
    config = vector_config()
    seq = config.build()
    config_props = [
        "type_", "urdf_path", "add_dummy_free_joint", "target_link_human_indices",
        "wrist_link_name", "target_link_names", "target_joint_names",
        "target_origin_link_names", "target_task_link_names", "finger_tip_link_names",
        "scaling_factor", "normal_delta", "huber_delta", "project_dist", "escape_dist",
        "has_joint_limits", "ignore_mimic_joint", "low_pass_alpha", "urdf_dir",
    ]
    seq_props = ["joint_names", "link_names", "fixed_dof", "target_dof"]
    for obj, names in ((config, config_props), (seq, seq_props)):
        cls = type(obj)
        for name in names:
            descriptor = cls.__dict__[name]
            assert type(descriptor).__name__ == "getset_descriptor"
            assert descriptor.__doc__ is None
            with pytest.raises(AttributeError):
                setattr(obj, name, getattr(obj, name))
            with pytest.raises(AttributeError):
                delattr(obj, name)
        with pytest.raises(AttributeError):
            obj.new_attribute = 1
        assert not hasattr(obj, "__dict__")
        with pytest.raises(TypeError):
            __import__("weakref").ref(obj)


def test_members_in_order():
    def public(cls):
        return [name for name in vars(cls) if not name.startswith("_")]

    assert public(native.SeqRetargeting) == [
        "retarget", "reset", "set_qpos", "get_qpos", "joint_names", "link_names",
        "link_positions", "fixed_dof", "target_dof",
    ]
    assert public(native.RetargetingConfig)[:3] == ["from_file", "build", "type_"]


def test_equality_is_identity():
    a, b = vector_config(), vector_config()
    assert a == a and a != b


def test_abort_exception_class():
    cls = abort_exception()
    assert cls.__bases__ == (BaseException,)
    assert not issubclass(cls, Exception)
    assert cls is abort_exception()
