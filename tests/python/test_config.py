"""RetargetingConfig: construction, conversions, properties, repr, loading, build."""

import pathlib
import shutil

import numpy as np
import pytest

import orvel_py._native as native
from conftest import FIXTURES, TIPS, TRI_HAND, abort_exception, position_config, vector_config

Config = native.RetargetingConfig
HANDS = pathlib.Path(native.__file__).parent / "resources" / "assets" / "robots" / "hands"


def _vector(**kw):
    args = dict(target_origin_link_names=["a", "b"], target_task_link_names=["c", "d"],
                target_link_human_indices=[0, 1, 2, 3])
    args.update(kw)
    return Config("vector", "hands/x.urdf", **args)


def test_every_property_of_a_full_configuration():
    config = Config(
        "DexPilot", "hand.urdf",
        add_dummy_free_joint=True,
        target_link_human_indices=[[0, 4], [8]],
        wrist_link_name="palm",
        target_link_names=("l1",),
        target_joint_names=["j1", "j2"],
        target_origin_link_names=[],
        target_task_link_names=["t"],
        finger_tip_link_names=["f1", "f2"],
        scaling_factor=2,
        normal_delta=0.5,
        huber_delta=np.float64(0.25),
        project_dist=1,
        escape_dist=True,
        has_joint_limits=False,
        ignore_mimic_joint=np.bool_(True),
        low_pass_alpha=0.75,
        urdf_dir=pathlib.Path("/data/hands"),
    )
    expected = {
        "type_": "dexpilot",
        "urdf_path": "hand.urdf",
        "add_dummy_free_joint": True,
        "target_link_human_indices": [0, 4, 8],
        "wrist_link_name": "palm",
        "target_link_names": ["l1"],
        "target_joint_names": ["j1", "j2"],
        "target_origin_link_names": [],
        "target_task_link_names": ["t"],
        "finger_tip_link_names": ["f1", "f2"],
        "scaling_factor": 2.0,
        "normal_delta": 0.5,
        "huber_delta": 0.25,
        "project_dist": 1.0,
        "escape_dist": 1.0,
        "has_joint_limits": False,
        "ignore_mimic_joint": True,
        "low_pass_alpha": 0.75,
        "urdf_dir": "/data/hands",
    }
    for name, value in expected.items():
        got = getattr(config, name)
        assert type(got) is type(value), name
        assert got == value, name


def test_defaults():
    config = _vector()
    expected = {
        "type_": "vector",
        "add_dummy_free_joint": False,
        "wrist_link_name": None,
        "target_link_names": None,
        "target_joint_names": None,
        "finger_tip_link_names": None,
        "scaling_factor": 1.0,
        "normal_delta": 0.004,
        "huber_delta": 0.02,
        "project_dist": 0.03,
        "escape_dist": 0.05,
        "has_joint_limits": True,
        "ignore_mimic_joint": False,
        "low_pass_alpha": 0.1,
    }
    for name, value in expected.items():
        got = getattr(config, name)
        assert type(got) is type(value) and got == value, name
    # None for an optional parameter is the same as leaving it out.
    same = _vector(wrist_link_name=None, target_link_names=None, urdf_dir=None)
    assert same.wrist_link_name is None and same.urdf_dir == config.urdf_dir


def test_returned_lists_are_new():
    config = _vector()
    names = config.target_origin_link_names
    names.append("x")
    indices = config.target_link_human_indices
    indices.clear()
    assert config.target_origin_link_names == ["a", "b"]
    assert config.target_link_human_indices == [0, 1, 2, 3]
    assert config.target_origin_link_names is not config.target_origin_link_names


def test_default_urdf_dir_is_beside_the_module():
    expected = str(HANDS) if HANDS.is_dir() else "."
    assert _vector().urdf_dir == expected
    assert _vector(urdf_dir="").urdf_dir == ""
    assert _vector(urdf_dir="/does/not/exist").urdf_dir == "/does/not/exist"


def test_urdf_dir_path_like():
    class Custom:
        def __fspath__(self):
            return "/custom/dir"

    class BytesPath:
        def __fspath__(self):
            return b"/bytes/dir"

    assert _vector(urdf_dir=pathlib.PurePosixPath("/p/q")).urdf_dir == "/p/q"
    assert _vector(urdf_dir=Custom()).urdf_dir == "/custom/dir"
    # Undecodable file names survive the round trip as U+FFFD only in the display text.
    assert _vector(urdf_dir="/x/\udcff").urdf_dir == "/x/\ufffd"
    for bad, text in [
        (b"/bytes", "argument 'urdf_dir': 'bytes' object is not an instance of 'str'"),
        (BytesPath(), "argument 'urdf_dir': 'bytes' object is not an instance of 'str'"),
        (5, "argument 'urdf_dir': expected str, bytes or os.PathLike object, not int"),
    ]:
        with pytest.raises(TypeError) as info:
            _vector(urdf_dir=bad)
        assert type(info.value) is TypeError and str(info.value) == text
    with pytest.raises(UnicodeEncodeError):
        _vector(urdf_dir="/x/\ud800")


_ENUM = "argument 'target_link_human_indices': failed to extract enum IndicesInput ('Flat | Nested')"
_FLAT = "\n- variant Flat (Flat): TypeError: failed to extract field IndicesInput::Flat.0, caused by "
_NESTED = ("\n- variant Nested (Nested): TypeError: failed to extract field IndicesInput::Nested.0, "
           "caused by ")


@pytest.mark.parametrize(
    "value, flat",
    [
        ([[0, 1], [2, 3]], [0, 1, 2, 3]),
        ([[0, 1], [], [2, 3]], [0, 1, 2, 3]),
        ([0, 1, 2, 3], [0, 1, 2, 3]),
        ((0, 1, 2, 3), [0, 1, 2, 3]),
        (range(4), [0, 1, 2, 3]),
        ([True, 2, 1, 3], [1, 2, 1, 3]),
        (np.array([0, 1, 2, 3]), [0, 1, 2, 3]),
        ([np.uint64(2**64 - 1), 0, 1, 2], [2**64 - 1, 0, 1, 2]),
        ([(0, 1), np.array([2, 3])], [0, 1, 2, 3]),
    ],
)
def test_indices_forms(value, flat):
    config = _vector(target_link_human_indices=value)
    assert config.target_link_human_indices == flat
    assert all(type(i) is int for i in config.target_link_human_indices)


@pytest.mark.parametrize("value", [[], [[], []]])
def test_empty_indices_are_present(value):
    with pytest.raises(ValueError, match="^vector retargeting requires non-empty target_link_human_indices$"):
        _vector(target_link_human_indices=value)
    config = Config("dexpilot", "x", wrist_link_name="w", finger_tip_link_names=["a", "b"],
                    target_link_human_indices=value)
    assert config.target_link_human_indices == []


def test_indices_message_for_a_negative_index():
    with pytest.raises(TypeError) as info:
        _vector(target_link_human_indices=[-1])
    assert type(info.value) is TypeError
    assert str(info.value) == (
        _ENUM + _FLAT + "OverflowError: can't convert negative int to unsigned"
        + _NESTED + "TypeError: 'int' object is not an instance of 'Sequence'"
    )


@pytest.mark.parametrize(
    "value", [[0, [1]], [[1], 0], [1.0], "0123", [2**64], [[0], [-1]], [[0], "ab"], [None], 7]
)
def test_indices_in_neither_form(value):
    with pytest.raises(TypeError) as info:
        _vector(target_link_human_indices=value)
    text = str(info.value)
    assert type(info.value) is TypeError
    assert text.startswith(_ENUM + _FLAT)
    assert _NESTED in text and text.count("\n") == 2


def test_bool_parameters():
    assert _vector(has_joint_limits=np.bool_(False)).has_joint_limits is False
    assert _vector(add_dummy_free_joint=(np.array([1, 2]) > 1)[1]).add_dummy_free_joint is True
    for bad, name in [(1, "int"), (0, "int"), (None, "NoneType"), ("yes", "str"),
                      (np.int64(1), "int64"), (1.0, "float")]:
        with pytest.raises(TypeError) as info:
            _vector(has_joint_limits=bad)
        assert str(info.value) == (
            f"argument 'has_joint_limits': '{name}' object is not an instance of 'bool'"
        )


def test_numpy_bool_truth_errors_pass_unchanged():
    with pytest.raises(ValueError, match="^The truth value of an array is ambiguous$"):
        _vector(ignore_mimic_joint=_NumpyBoolLike())


class _NumpyBoolLike:
    """Looks like numpy's boolean scalar type by module and name, fails its truth test."""

    def __bool__(self):
        raise ValueError("The truth value of an array is ambiguous")


_NumpyBoolLike.__module__ = "numpy"
_NumpyBoolLike.__name__ = "bool_"


@pytest.mark.parametrize(
    "kwargs, cls, text",
    [
        (dict(scaling_factor="2"), TypeError, "argument 'scaling_factor': must be real number, not str"),
        (dict(scaling_factor=None), TypeError,
         "argument 'scaling_factor': must be real number, not NoneType"),
        (dict(low_pass_alpha=10**400), OverflowError, "int too large to convert to float"),
        (dict(target_link_names="abc"), TypeError, "argument 'target_link_names': ..."),
        (dict(target_link_names=["a", 1]), TypeError,
         "argument 'target_link_names': 'int' object is not an instance of 'str'"),
        (dict(wrist_link_name=["w"]), TypeError,
         "argument 'wrist_link_name': 'list' object is not an instance of 'str'"),
        # converted in signature order, whatever the order of the call
        (dict(has_joint_limits=1, scaling_factor="x"), TypeError, "argument 'scaling_factor': ..."),
        (dict(urdf_dir=5, wrist_link_name=3), TypeError, "argument 'wrist_link_name': ..."),
    ],
)
def test_conversion_errors(kwargs, cls, text):
    with pytest.raises(BaseException) as info:
        _vector(**kwargs)
    assert type(info.value) is cls
    if text.endswith("..."):
        assert str(info.value).startswith(text[:-3])
    else:
        assert str(info.value) == text


# A valid configuration of each type; every row below changes one thing in it.
VALID = {
    "vector": dict(target_origin_link_names=["a", "b"], target_task_link_names=["c", "d"],
                   target_link_human_indices=[0, 1, 2, 3]),
    "position": dict(target_link_names=["a", "b"], target_link_human_indices=[1, 2]),
    "dexpilot": dict(wrist_link_name="w", finger_tip_link_names=["a", "b"]),
}
X = "x.urdf"


def _valid(kind, urdf_path, changes):
    """The valid configuration of kind (the vector one for an unknown kind), changed."""
    return Config(kind, urdf_path, **{**VALID.get(kind, VALID["vector"]), **changes})


@pytest.mark.parametrize("kind", sorted(VALID))
def test_each_valid_configuration_passes(kind):
    assert _valid(kind, X, {}).type_ == kind


@pytest.mark.parametrize(
    "kind, urdf_path, changes, cls, text",
    [
        ("foo", X, {}, ValueError, "Unknown retargeting type: foo"),
        ("FOO", X, {}, ValueError, "Unknown retargeting type: foo"),
        (" vector", X, {}, ValueError, "Unknown retargeting type:  vector"),
        # Every argument is converted before the type is read, and the type before the path.
        ("foo", X, dict(scaling_factor="x"), TypeError,
         "argument 'scaling_factor': must be real number, not str"),
        ("foo", "", {}, ValueError, "Unknown retargeting type: foo"),
        # The path is tested before the fields of the type.
        ("position", "", dict(target_link_names=None), ValueError,
         "retargeting config: urdf_path must not be empty"),
        ("position", X, dict(target_link_names=None), ValueError,
         "position retargeting requires non-empty target_link_names"),
        ("position", X, dict(target_link_human_indices=[]), ValueError,
         "position retargeting requires non-empty target_link_human_indices"),
        ("position", X, dict(target_link_names=["a", "b", "c"]), ValueError,
         "position retargeting: target_link_human_indices has 2 entries but "
         "target_link_names has 3"),
        ("vector", X, dict(target_origin_link_names=None), ValueError,
         "vector retargeting requires non-empty target_origin_link_names"),
        ("vector", X, dict(target_task_link_names=[]), ValueError,
         "vector retargeting requires non-empty target_task_link_names"),
        ("vector", X, dict(target_task_link_names=["c"]), ValueError,
         "vector retargeting: target_origin_link_names has 2 entries but "
         "target_task_link_names has 1"),
        ("vector", X, dict(target_link_human_indices=[0, 1, 2]), ValueError,
         "vector retargeting: target_link_human_indices must flatten to 2 x 2 entries, got 3"),
        ("dexpilot", X, dict(wrist_link_name=""), ValueError,
         "dexpilot retargeting requires wrist_link_name"),
        ("dexpilot", X, dict(wrist_link_name=None), ValueError,
         "dexpilot retargeting requires wrist_link_name"),
        ("dexpilot", X, dict(finger_tip_link_names=[]), ValueError,
         "dexpilot retargeting requires non-empty finger_tip_link_names"),
    ],
)
def test_type_and_validation_errors(kind, urdf_path, changes, cls, text):
    with pytest.raises(BaseException) as info:
        _valid(kind, urdf_path, changes)
    assert type(info.value) is cls
    assert str(info.value) == text


def test_type_text_any_case():
    for text in ("VECTOR", "Vector", "vEcToR"):
        assert Config(text, "x", target_origin_link_names=["a"], target_task_link_names=["b"],
                      target_link_human_indices=[0, 1]).type_ == "vector"
    assert Config("Position", "x", target_link_names=["a"],
                  target_link_human_indices=[0]).type_ == "position"


@pytest.mark.parametrize(
    "scaling, text",
    [
        (1.0, "1"), (0.5, "0.5"), (2.25, "2.25"), (1e-7, "0.0000001"), (1e20, "1" + "0" * 20),
        (0.1 + 0.2, "0.30000000000000004"), (-3.0, "-3"), (float("nan"), "NaN"),
        (float("inf"), "inf"), (float("-inf"), "-inf"), (123456.789, "123456.789"),
        (5e-324, "0." + "0" * 323 + "5"),
        # Above 2^53 the shortest digits, not the exact value of the double.
        (1e23, "1" + "0" * 23), (2.0**70, "11805916207174113" + "0" * 5),
        (1.7976931348623157e308, "17976931348623157" + "0" * 292),
        (0.0, "0"), (-0.0, "-0"), (-2.5e-5, "-0.000025"),
    ],
)
def test_repr(scaling, text):
    config = _vector(scaling_factor=scaling)
    expected = f"RetargetingConfig(type='vector', urdf_path='hands/x.urdf', scaling_factor={text})"
    assert repr(config) == expected
    assert str(config) == expected


def test_repr_shows_the_path_unescaped():
    config = Config("position", "it's a \"hand\".urdf", target_link_names=["a"],
                    target_link_human_indices=[0])
    assert repr(config) == (
        "RetargetingConfig(type='position', urdf_path='it's a \"hand\".urdf', scaling_factor=1)"
    )


def test_repr_round_trips_random_doubles():
    rng = np.random.default_rng(7)
    for value in rng.standard_normal(400) * 10.0 ** rng.integers(-300, 300, 400):
        text = repr(_vector(scaling_factor=float(value)))
        digits = text.rsplit("scaling_factor=", 1)[1][:-1]
        assert "e" not in digits
        assert float(digits) == float(value)
        assert len(digits.replace("-", "").replace(".", "").strip("0")) == len(
            repr(float(value)).split("e")[0].replace("-", "").replace(".", "").strip("0")
        )


# ---- from_file / load_from_file -------------------------------------------------------


@pytest.mark.parametrize("load", [Config.from_file, native.load_from_file])
def test_load_fixtures(load):
    vector = load(str(FIXTURES / "vector.yml"))
    assert type(vector) is Config
    assert (vector.type_, vector.urdf_path, vector.urdf_dir) == ("vector", "tri_hand.urdf", str(FIXTURES))
    assert vector.target_origin_link_names == ["palm"] * 3
    assert vector.target_task_link_names == TIPS
    assert vector.target_link_human_indices == [0, 0, 0, 4, 8, 12]
    assert (vector.scaling_factor, vector.low_pass_alpha) == (1.25, 0.5)

    position = load(str(FIXTURES / "position.yml"))
    assert position.type_ == "position"
    assert position.target_link_names == TIPS
    assert (position.huber_delta, position.normal_delta, position.low_pass_alpha) == (0.01, 0.0, -1.0)

    dexpilot = load(str(FIXTURES / "dexpilot.yml"))
    assert dexpilot.type_ == "dexpilot"
    assert dexpilot.wrist_link_name == "palm"
    assert dexpilot.target_link_human_indices is None
    assert (dexpilot.project_dist, dexpilot.escape_dist, dexpilot.huber_delta) == (0.02, 0.04, 0.02)


def test_load_is_lenient():
    config = native.load_from_file(str(FIXTURES / "lenient.yml"))
    assert config.type_ == "position"
    assert config.urdf_dir == str(FIXTURES)
    assert config.add_dummy_free_joint is True
    assert config.has_joint_limits is True
    assert config.scaling_factor == 1.0
    assert type(config.normal_delta) is float and config.normal_delta == 3.0
    assert config.target_link_names == ["thumb_tip", "index_tip"]
    assert config.target_link_human_indices == [2**64 - 1, 8]
    assert config.wrist_link_name is None


def test_load_directory_of_a_bare_file_name(tmp_path, monkeypatch):
    shutil.copy(FIXTURES / "vector.yml", tmp_path / "hand.yml")
    monkeypatch.chdir(tmp_path)
    assert Config.from_file("hand.yml").urdf_dir == ""
    assert Config.from_file(str(tmp_path / "hand.yml")).urdf_dir == str(tmp_path)


@pytest.mark.parametrize(
    "text, message",
    [
        (None, "Failed to read config: {path}: No such file or directory"),
        ("retargeting: [", "YAML parse error: ..."),
        ("other: {type: vector}\n", "Missing 'retargeting' key in config"),
        ("retargeting: {urdf_path: x}\n", "Missing 'type' in retargeting config"),
        ("retargeting: {type: 3}\n", "Missing 'type' in retargeting config"),
        ("retargeting: {type: Cubic}\n", "Unknown retargeting type: cubic"),
        ("retargeting: {type: position}\n", "retargeting config: urdf_path must not be empty"),
    ],
)
def test_load_failures(tmp_path, text, message):
    path = tmp_path / "config.yml"
    if text is not None:
        path.write_text(text)
    for load in (Config.from_file, native.load_from_file):
        with pytest.raises(ValueError) as info:
            load(str(path))
        assert type(info.value) is ValueError
        if message.endswith("..."):
            assert str(info.value).startswith(message[:-3])
        else:
            assert str(info.value) == message.format(path=path)


@pytest.mark.parametrize(
    "path, reason",
    [
        ("cfg/missing.yml", "No such file or directory"),
        ("./cfg/../cfg", "Is a directory"),
        ("cfg//bad.yml", "stream did not contain valid UTF-8"),
        ("cfg/bad.yml\0x", "path contains a NUL byte"),
        (str(FIXTURES / "missing.yml"), "No such file or directory"),
    ],
)
def test_load_failure_names_the_file_as_written(tmp_path, monkeypatch, path, reason):
    (tmp_path / "cfg").mkdir()
    (tmp_path / "cfg" / "bad.yml").write_bytes(b"retargeting: {type: vector, urdf_path: h\xff}\n")
    monkeypatch.chdir(tmp_path)
    for load in (Config.from_file, native.load_from_file):
        with pytest.raises(ValueError) as info:
            load(path)
        assert type(info.value) is ValueError
        assert str(info.value) == f"Failed to read config: {path}: {reason}"


# ---- build --------------------------------------------------------------------------


def test_build_gives_independent_retargeters():
    config = vector_config()
    a, b = config.build(), config.build()
    assert type(a) is native.SeqRetargeting and a is not b
    a.set_qpos([0.5] * 6)
    assert b.get_qpos() != a.get_qpos()


def test_build_failure_leaves_the_config_usable(tmp_path):
    config = position_config(urdf_dir=str(tmp_path))
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            config.build()
        assert type(info.value) is RuntimeError and str(info.value)
    shutil.copy(TRI_HAND, tmp_path / "tri_hand.urdf")
    assert len(config.build().joint_names) == 6
    assert config.urdf_dir == str(tmp_path)


def test_build_failure_from_the_urdf(tmp_path):
    (tmp_path / "tri_hand.urdf").write_text("<robot name='r'><link name='a'/>")
    with pytest.raises(RuntimeError):
        position_config(urdf_dir=str(tmp_path)).build()


@pytest.mark.parametrize(
    "urdf_path, urdf_dir, found",
    [
        ("{tmp}/hand.urdf", None, "{tmp}/hand.urdf"),
        ("hand.urdf", "{tmp}", "{tmp}/hand.urdf"),
        ("hand.urdf", "{tmp}/", "{tmp}/hand.urdf"),
        ("robot.urdf", "{tmp}/cfg", "{tmp}/assets/robots/hands/robot.urdf"),
        ("hand.urdf", "{tmp}/cfg/..", "{tmp}/cfg/../hand.urdf"),
    ],
)
def test_build_failure_names_the_urdf_the_search_found(tmp_path, urdf_path, urdf_dir, found):
    # Directories where the search looks for a file: the read fails on the first it meets.
    (tmp_path / "hand.urdf").mkdir()
    (tmp_path / "cfg").mkdir()
    (tmp_path / "assets" / "robots" / "hands" / "robot.urdf").mkdir(parents=True)
    tmp = str(tmp_path)
    kwargs = {} if urdf_dir is None else {"urdf_dir": urdf_dir.format(tmp=tmp)}
    config = Config("position", urdf_path.format(tmp=tmp), target_link_names=TIPS,
                    target_link_human_indices=[4, 8, 12], **kwargs)
    with pytest.raises(RuntimeError) as info:
        config.build()
    assert type(info.value) is RuntimeError
    assert str(info.value) == f"Failed to read URDF: {found.format(tmp=tmp)}: Is a directory"


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: Config("dexpilot", str(TRI_HAND), wrist_link_name="palm",
                        finger_tip_link_names=["index_tip"]), "DexPilot requires 2-5 fingers"),
        (lambda: position_config(target_link_names=["palm", "no_link", "index_tip"]),
         "Link no_link not found"),
        (lambda: position_config(target_joint_names=["thumb_j1", "no_joint"]),
         "Joint no_joint not found in robot"),
    ],
)
def test_abort_during_build(make, text):
    config = make()
    caught = None
    try:
        try:
            config.build()
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("the abort was caught as an Exception")
    except BaseException as e:  # noqa: B902
        caught = e
    assert type(caught) is abort_exception()
    assert caught.args == (text,)
    # The configuration is untouched and can be used again.
    with pytest.raises(abort_exception()):
        config.build()
    assert config.urdf_path and repr(config)


def test_build_with_mimic_joints():
    config = native.load_from_file(str(FIXTURES / "dexpilot.yml"))
    seq = config.build()
    assert seq.joint_names == ["thumb_j1", "thumb_j2", "index_j1", "index_j2", "middle_j1", "middle_j2"]
    assert (seq.target_dof, seq.fixed_dof) == (4, 0)
    ignored = Config("dexpilot", str(FIXTURES / "tri_hand_mimic.urdf"), wrist_link_name="palm",
                     finger_tip_link_names=TIPS, target_joint_names=["thumb_j1", "index_j1"],
                     ignore_mimic_joint=True).build()
    assert (ignored.target_dof, ignored.fixed_dof) == (2, 4)
    with pytest.raises(RuntimeError, match="^Source joint middle_j1 not in target joints$"):
        Config("dexpilot", str(FIXTURES / "tri_hand_mimic.urdf"), wrist_link_name="palm",
               finger_tip_link_names=TIPS, target_joint_names=["thumb_j1", "index_j1"]).build()


def test_default_urdf_dir_used_by_build(tmp_path, monkeypatch):
    # A relative urdf_path with the default directory is searched for from the cwd too.
    config = Config("position", "tri_hand.urdf", target_link_names=TIPS,
                    target_link_human_indices=[4, 8, 12])
    monkeypatch.chdir(FIXTURES)
    assert len(config.build().joint_names) == 6
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError):
        config.build()
