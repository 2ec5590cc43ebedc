"""Argument binding and the standard conversions: a table of calls and the exact
exception class and text each one raises."""

import array
import pathlib

import numpy as np
import pytest

import orvel_py._native as native
from conftest import FIXTURES, LIMITS, TRI_HAND, vector_config

Config = native.RetargetingConfig

# (call, exception class, exact text, or a prefix when it ends in "...")
SEQ_CASES = [
    (lambda r: r.retarget(), TypeError,
     "SeqRetargeting.retarget() missing 1 required positional argument: 'ref_value'"),
    (lambda r: r.retarget([], [], []), TypeError,
     "SeqRetargeting.retarget() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda r: r.set_qpos([], []), TypeError,
     "SeqRetargeting.set_qpos() takes 1 positional arguments but 2 were given"),
    (lambda r: r.get_qpos([], []), TypeError,
     "SeqRetargeting.get_qpos() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda r: r.link_positions(), TypeError,
     "SeqRetargeting.link_positions() missing 2 required positional arguments: "
     "'robot_qpos' and 'link_names'"),
    (lambda r: r.link_positions([]), TypeError,
     "SeqRetargeting.link_positions() missing 1 required positional argument: 'link_names'"),
    (lambda r: r.link_positions(link_names=[]), TypeError,
     "SeqRetargeting.link_positions() missing 1 required positional argument: 'robot_qpos'"),
    (lambda r: r.retarget([], foo=1), TypeError,
     "SeqRetargeting.retarget() got an unexpected keyword argument 'foo'"),
    (lambda r: r.retarget([], ref_value=[]), TypeError,
     "SeqRetargeting.retarget() got multiple values for argument 'ref_value'"),
    (lambda r: r.set_qpos([], [], foo=1), TypeError,
     "SeqRetargeting.set_qpos() takes 1 positional arguments but 2 were given"),
    (lambda r: r.retarget(None, None, None), TypeError,
     "SeqRetargeting.retarget() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda r: r.retarget(None), TypeError,
     "argument 'ref_value': 'None' is not an instance of 'Sequence'"),
    (lambda r: r.retarget(5), TypeError,
     "argument 'ref_value': 'int' object is not an instance of 'Sequence'"),
    (lambda r: r.retarget({1.0: 2.0}), TypeError,
     "argument 'ref_value': 'dict' object is not an instance of 'Sequence'"),
    (lambda r: r.retarget(x for x in [1.0]), TypeError,
     "argument 'ref_value': 'generator' object is not an instance of 'Sequence'"),
    (lambda r: r.retarget("abc"), TypeError, "argument 'ref_value': ..."),
    (lambda r: r.retarget(["a"]), TypeError,
     "argument 'ref_value': must be real number, not str"),
    (lambda r: r.retarget([None]), TypeError,
     "argument 'ref_value': must be real number, not NoneType"),
    (lambda r: r.retarget([10**400]), OverflowError, "int too large to convert to float"),
    (lambda r: r.retarget([0.0] * 9, fixed_qpos=3), TypeError,
     "argument 'fixed_qpos': 'int' object is not an instance of 'Sequence'"),
    (lambda r: r.get_qpos("ab"), TypeError, "argument 'fixed_qpos': ..."),
    (lambda r: r.set_qpos(None), TypeError,
     "argument 'robot_qpos': 'None' is not an instance of 'Sequence'"),
    (lambda r: r.link_positions([0.0] * 6, "palm"), TypeError, "argument 'link_names': ..."),
    (lambda r: r.link_positions([0.0] * 6, ["palm", 1]), TypeError,
     "argument 'link_names': 'int' object is not an instance of 'str'"),
    (lambda r: r.link_positions([0.0] * 6, None), TypeError,
     "argument 'link_names': 'None' is not an instance of 'Sequence'"),
    (lambda r: r.link_positions([0.0] * 6, ["palm\udc80"]), UnicodeEncodeError, "..."),
]

CONFIG_CASES = [
    (lambda: Config(), TypeError,
     "RetargetingConfig.__new__() missing 2 required positional arguments: 'type' and 'urdf_path'"),
    (lambda: Config("vector"), TypeError,
     "RetargetingConfig.__new__() missing 1 required positional argument: 'urdf_path'"),
    (lambda: Config("vector", "x.urdf", "extra"), TypeError,
     "RetargetingConfig.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: Config("vector", type="vector"), TypeError,
     "RetargetingConfig.__new__() got multiple values for argument 'type'"),
    (lambda: Config("vector", "x.urdf", scaling=2), TypeError,
     "RetargetingConfig.__new__() got an unexpected keyword argument 'scaling'"),
    (lambda: Config.from_file(), TypeError,
     "RetargetingConfig.from_file() missing 1 required positional argument: 'path'"),
    (lambda: Config.from_file("a", path="a"), TypeError,
     "RetargetingConfig.from_file() got multiple values for argument 'path'"),
    (lambda: native.load_from_file("a", "b"), TypeError,
     "load_from_file() takes 1 positional arguments but 2 were given"),
    (lambda: native.load_from_file(file="a"), TypeError,
     "load_from_file() got an unexpected keyword argument 'file'"),
    (lambda: Config(1, 2, foo=3), TypeError,
     "RetargetingConfig.__new__() got an unexpected keyword argument 'foo'"),
    (lambda: Config(1, "x.urdf"), TypeError,
     "argument 'type': 'int' object is not an instance of 'str'"),
    (lambda: Config("vector", pathlib.Path("x.urdf")), TypeError,
     "argument 'urdf_path': 'PosixPath' object is not an instance of 'str'"),
    (lambda: Config("vector", b"x.urdf"), TypeError,
     "argument 'urdf_path': 'bytes' object is not an instance of 'str'"),
    (lambda: Config("vector", None), TypeError,
     "argument 'urdf_path': 'NoneType' object is not an instance of 'str'"),
    (lambda: Config("vector\ud800", "x"), UnicodeEncodeError, "..."),
    (lambda: Config.from_file(pathlib.Path("x.yml")), TypeError,
     "argument 'path': 'PosixPath' object is not an instance of 'str'"),
    (lambda: native.load_from_file(None), TypeError,
     "argument 'path': 'NoneType' object is not an instance of 'str'"),
]


def _check(call, cls, text):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is cls
    message = str(info.value)
    if text.endswith("..."):
        assert message.startswith(text[:-3])
    else:
        assert message == text


@pytest.mark.parametrize("call, cls, text", SEQ_CASES, ids=[c[2][:60] for c in SEQ_CASES])
def test_seq_retargeting_binding_and_conversion(retargeter, call, cls, text):
    _check(lambda: call(retargeter), cls, text)


@pytest.mark.parametrize("call, cls, text", CONFIG_CASES, ids=[c[2][:60] for c in CONFIG_CASES])
def test_config_binding_and_conversion(call, cls, text):
    _check(call, cls, text)


def test_methods_without_parameters_refuse_arguments(retargeter):
    config = vector_config()
    for call in (lambda: retargeter.reset(1), lambda: config.build(1),
                 lambda: retargeter.reset(x=1), lambda: config.build(x=1)):
        with pytest.raises(TypeError):
            call()


def test_descriptors_refuse_foreign_receivers(retargeter):
    config = vector_config()
    with pytest.raises(TypeError):
        native.SeqRetargeting.retarget(config, [0.0] * 9)
    with pytest.raises(TypeError):
        native.SeqRetargeting.fixed_dof.__get__(config)
    with pytest.raises(TypeError):
        native.RetargetingConfig.build(retargeter)
    with pytest.raises(TypeError):
        native.RetargetingConfig.__repr__(retargeter)


class _FloatRaises:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


class _TypeErrorSubclass(TypeError):
    pass


def _type_error_with_cause():
    try:
        raise KeyError("inner")
    except KeyError as cause:
        err = TypeError("bad float")
        err.__cause__ = cause
        return err


def test_rewrap_keeps_cause_and_passes_other_classes(retargeter):
    err = _type_error_with_cause()
    with pytest.raises(TypeError) as info:
        retargeter.retarget([_FloatRaises(err)])
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'ref_value': bad float"
    assert isinstance(info.value.__cause__, KeyError)
    assert info.value is not err

    for exc in (_TypeErrorSubclass("sub"), ValueError("value"), KeyboardInterrupt()):
        with pytest.raises(type(exc)) as info:
            retargeter.retarget([_FloatRaises(exc)])
        assert info.value is exc


class _Floatish:
    def __float__(self):
        return 0.25


class _Indexish:
    def __index__(self):
        return 2


class _Seq:
    """A sequence by protocol only: __getitem__ and __len__, no list base."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class _LyingLength(_Seq):
    def __len__(self):
        raise RuntimeError("no length")


_SIX = [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]


@pytest.mark.parametrize(
    "value",
    [
        list(_SIX),
        tuple(_SIX),
        np.array(_SIX),
        np.array(_SIX, dtype=np.float32),
        [np.float64(v) for v in _SIX],
        _Seq(_SIX),
        _LyingLength(_SIX),
        array.array("d", _SIX),
    ],
    ids=["list", "tuple", "ndarray", "float32", "numpy-scalars", "protocol", "bad-len", "array"],
)
def test_sequences_accepted(retargeter, value):
    # Every joint of the fixture retargeter is optimised, so the warm start round-trips.
    retargeter.set_qpos(value)
    assert retargeter.get_qpos() == pytest.approx(_SIX)


def test_numbers_accepted_as_doubles(retargeter):
    n = len(retargeter.joint_names)
    values = [True, 1, _Floatish(), _Indexish(), np.int64(0), np.float32(0.5)] + [0.0] * (n - 6)
    retargeter.set_qpos(values)
    assert retargeter.get_qpos() == pytest.approx([1.0, 1.0, 0.25, 2.0, 0.0, 0.5] + [0.0] * (n - 6))
    assert retargeter.link_positions(range(n), ["palm"]) == [(0.0, 0.0, 0.0)]


def test_numpy_arrays_and_tuples_in_every_list_parameter(retargeter):
    from conftest import motion, vector_ref

    q = motion()[3]
    ref = vector_ref(q, 1.0)
    as_list = vector_config(low_pass_alpha=2.0).build()
    as_array = vector_config(low_pass_alpha=2.0).build()
    a = as_list.retarget(ref, [])
    b = as_array.retarget(np.array(ref), ())
    assert a == b
    qpos = np.array(as_list.get_qpos())
    assert as_list.link_positions(qpos, ("palm", "index_tip")) == as_list.link_positions(
        list(qpos), ["palm", "index_tip"]
    )


def test_two_dimensional_array_is_refused(retargeter):
    with pytest.raises(TypeError) as info:
        retargeter.retarget(np.zeros((3, 3)))
    assert str(info.value).startswith("argument 'ref_value': ")


def test_keywords_for_every_parameter(retargeter):
    n = len(retargeter.joint_names)
    q = retargeter.get_qpos(fixed_qpos=None)
    retargeter.set_qpos(robot_qpos=q)
    assert retargeter.link_positions(robot_qpos=q, link_names=["palm"]) == [(0.0, 0.0, 0.0)]
    assert len(retargeter.retarget(ref_value=[0.0] * 9, fixed_qpos=None)) == n
    config = Config(type="vector", urdf_path="x.urdf", target_origin_link_names=["a"],
                    target_task_link_names=["b"], target_link_human_indices=[0, 1])
    assert config.urdf_path == "x.urdf"
    path = str(FIXTURES / "vector.yml")
    assert Config.from_file(path=path).type_ == native.load_from_file(path=path).type_
    assert Config.from_file(path).urdf_dir == str(FIXTURES)
    assert vector_config().from_file(path).scaling_factor == 1.25
    assert TRI_HAND.exists()


def test_list_changed_by_an_items_own_conversion(retargeter):
    values = [0.1, 0.2]

    class Shrinks:
        def __float__(self):
            values.clear()  # drops the list's reference to this very object
            return 0.3

    values += [Shrinks(), 0.4, 0.5]
    retargeter.set_qpos(values)
    # As iteration would: the items up to the one that emptied the list.
    assert retargeter.get_qpos()[:4] == [0.1, 0.2, 0.3, sum(LIMITS[3]) * 0.5]
