"""Mistakes a user makes with a configuration, a file or a frame: what each raises, with
which text, and whether the configuration or retargeter can be used afterwards."""

import re

import numpy as np
import pytest

import orvel_py._native as native
from conftest import (
    TIPS, TRI_HAND, TRI_HAND_MIMIC, abort_exception, dexpilot_config, dexpilot_ref, motion,
    position_config, position_ref, vector_config, vector_ref,
)

ABORT = "the abort class"
# What can be done after the error: the same call fails the same way again and the
# configuration still reads (AGAIN); the retargeter works as if the call had not been
# made (WORKS); every call on the retargeter fails, a new build works (POISONED).
AGAIN, WORKS, POISONED = "again", "works", "poisoned"

# A small valid configuration, written to configs/hand.yml.
BASE_YAML = f"""retargeting:
  type: position
  urdf_path: {TRI_HAND}
  target_link_names: [thumb_tip, index_tip, middle_tip]
  target_link_human_indices: [4, 8, 12]
  scaling_factor: 1.25
"""
FRAMES = {"vector": vector_ref(motion()[5]), "position": position_ref(motion()[5]),
          "dexpilot": dexpilot_ref(motion()[5])}
NOT_FOUND = ("URDF path tri_hand.urdf does not exist (tried configs/tri_hand.urdf, "
             "configs/assets/robots/hands/tri_hand.urdf, assets/robots/hands/tri_hand.urdf, "
             "{tmp}/tri_hand.urdf)")
NUMPY_2D = re.compile(r"argument 'ref_value': only .* arrays can be converted to Python scalars")


def _yaml(tmp, old, new):
    """configs/hand.yml with one line of the base replaced (old "" appends new)."""
    text = BASE_YAML.replace(old, new) if old else BASE_YAML + new + "\n"
    assert text != BASE_YAML
    (tmp / "configs" / "hand.yml").write_text(text)
    return "configs/hand.yml"


def _folder(path):
    path.mkdir()
    return path


# (mistake, stage, setup: tmp folder -> what the stage takes, class, message, afterwards).
# Stages: "load" loads the path it gets, "build" builds the configuration, "retarget" builds
# the configuration and retargets the frame. Messages are exact, "{tmp}" standing for the
# temporary folder (the working folder), or a pattern the whole text matches.
MISTAKES = [
    ("a link the URDF lacks in target_link_names", "build",
     lambda tmp: position_config(target_link_names=["thumb_tip", "no_link", "middle_tip"]),
     ABORT, "Link no_link not found", AGAIN),
    ("a link the URDF lacks in target_origin_link_names", "build",
     lambda tmp: vector_config(target_origin_link_names=["palm", "no_link", "palm"]),
     ABORT, "Link no_link not found", AGAIN),
    ("a link the URDF lacks in target_task_link_names", "build",
     lambda tmp: vector_config(target_task_link_names=["thumb_tip", "no_link", "middle_tip"]),
     ABORT, "Link no_link not found", AGAIN),
    ("a link the URDF lacks in finger_tip_link_names", "build",
     lambda tmp: native.RetargetingConfig("dexpilot", str(TRI_HAND), wrist_link_name="palm",
                                          finger_tip_link_names=["thumb_tip", "no_link"]),
     ABORT, "Link no_link not found", AGAIN),
    ("a link the URDF lacks as wrist_link_name", "build",
     lambda tmp: native.RetargetingConfig("dexpilot", str(TRI_HAND), wrist_link_name="no_link",
                                          finger_tip_link_names=TIPS),
     ABORT, "Link no_link not found", AGAIN),
    ("a joint the URDF lacks in target_joint_names", "build",
     lambda tmp: position_config(target_joint_names=["thumb_j1", "no_joint"]),
     ABORT, "Joint no_joint not found in robot", AGAIN),
    ("a mimic joint's source left out of target_joint_names", "build",
     lambda tmp: native.RetargetingConfig(
         "dexpilot", str(TRI_HAND_MIMIC), wrist_link_name="palm", finger_tip_link_names=TIPS,
         target_joint_names=["thumb_j1", "thumb_j2", "index_j1"]),
     RuntimeError, "Source joint middle_j1 not in target joints", AGAIN),
    ("a YAML file with a relative urdf_path kept apart from its URDF", "build",
     lambda tmp: native.load_from_file(_yaml(tmp, f"urdf_path: {TRI_HAND}",
                                             "urdf_path: tri_hand.urdf")),
     RuntimeError, NOT_FOUND, AGAIN),
    ("urdf_dir naming a folder without the URDF", "build",
     lambda tmp: vector_config(urdf_dir="configs"), RuntimeError, NOT_FOUND, AGAIN),
    ("a folder where the URDF should be", "build",
     lambda tmp: position_config(urdf_dir=str(_folder(tmp / "configs" / "tri_hand.urdf").parent)),
     RuntimeError, "Failed to read URDF: {tmp}/configs/tri_hand.urdf: Is a directory", AGAIN),
    ("a configuration file that does not exist", "load", lambda tmp: "missing.yml",
     ValueError, "Failed to read config: missing.yml: No such file or directory", None),
    ("a folder given as the configuration file", "load", lambda tmp: "configs",
     ValueError, "Failed to read config: configs: Is a directory", None),
    ("a key written twice", "load", lambda tmp: _yaml(tmp, "", "  scaling_factor: 1.1"),
     ValueError, 'YAML parse error: duplicate key "scaling_factor" at line 7 column 3', None),
    ("a name list written as one name", "load",
     lambda tmp: _yaml(tmp, "[thumb_tip, index_tip, middle_tip]", "thumb_tip"),
     ValueError, "position retargeting requires non-empty target_link_names", None),
    ("a keypoint index written as a float", "load",
     lambda tmp: _yaml(tmp, "[4, 8, 12]", "[4, 8.0, 12]"),
     ValueError, "position retargeting requires non-empty target_link_human_indices", None),
    ("a frame one number short", "retarget",
     lambda tmp: (vector_config(), FRAMES["vector"][:-1]),
     ABORT, "index out of bounds: the len is 8 but the index is 8", POISONED),
    ("a DexPilot frame without its last wrist vector", "retarget",
     lambda tmp: (dexpilot_config(), FRAMES["dexpilot"][:-3]),
     ABORT, "index out of bounds: the len is 15 but the index is 15", POISONED),
    ("an empty frame", "retarget", lambda tmp: (position_config(), []),
     ABORT, "index out of bounds: the len is 0 but the index is 0", POISONED),
    ("a frame as an (n, 3) array", "retarget",
     lambda tmp: (position_config(), np.array(FRAMES["position"]).reshape(-1, 3)),
     TypeError, NUMPY_2D, WORKS),
    ("a frame as (n, 3) nested lists", "retarget",
     lambda tmp: (position_config(), np.array(FRAMES["position"]).reshape(-1, 3).tolist()),
     TypeError, "argument 'ref_value': must be real number, not list", WORKS),
]


def _matches(text, message, tmp):
    if isinstance(message, re.Pattern):
        return message.fullmatch(text) is not None
    return text == message.replace("{tmp}", str(tmp))


def _raised(call):
    try:
        call()
    except BaseException as e:  # noqa: B902 - the abort is no Exception
        return e
    pytest.fail("no error was raised")


@pytest.mark.parametrize("mistake, stage, setup, cls, message, after", MISTAKES,
                         ids=[row[0] for row in MISTAKES])
def test_user_mistake(tmp_path, monkeypatch, mistake, stage, setup, cls, message, after):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "configs").mkdir()
    (tmp_path / "configs" / "hand.yml").write_text(BASE_YAML)
    subject = setup(tmp_path)
    if stage == "load":
        call = lambda: native.load_from_file(subject)  # noqa: E731
    elif stage == "build":
        call = subject.build
    else:
        config, frame = subject
        retargeter = config.build()
        call = lambda: retargeter.retarget(frame)  # noqa: E731

    error = _raised(call)
    expected = abort_exception() if cls is ABORT else cls
    assert type(error) is expected
    assert _matches(str(error), message, tmp_path), str(error)

    if after == AGAIN:
        shown = repr(subject)
        again = _raised(call)
        assert type(again) is expected and str(again) == str(error)
        assert repr(subject) == shown
    elif after in (WORKS, POISONED):
        good = FRAMES[config.type_]
        fresh = config.build().retarget(good)
        if after == WORKS:
            assert retargeter.retarget(good) == fresh
        else:
            for later in (lambda: retargeter.retarget(good), retargeter.get_qpos,
                          retargeter.reset, lambda: retargeter.joint_names):
                poisoned = _raised(later)
                assert type(poisoned) is RuntimeError
                assert str(poisoned) == "SeqRetargeting lock poisoned"
            assert config.build().retarget(good) == fresh
    else:
        assert after is None and stage == "load"


# (mistake, one-line change of the base YAML, field, what the loaded configuration reads).
# Each loads without an error or any output: the value is taken as absent.
SILENT = [
    ("a misspelt key", ("", "  scaling_factr: 1.2"), "scaling_factor", 1.25),
    ("a quoted number", ("scaling_factor: 1.25", 'scaling_factor: "1.1"'), "scaling_factor", 1.0),
    ("a decimal comma", ("scaling_factor: 1.25", "scaling_factor: 1,1"), "scaling_factor", 1.0),
    ("yes/no for a boolean", ("", "  has_joint_limits: no"), "has_joint_limits", True),
    ("a quoted alpha", ("", '  low_pass_alpha: "0.5"'), "low_pass_alpha", 0.1),
    ("one joint name without brackets", ("", "  target_joint_names: thumb_j1"),
     "target_joint_names", None),
]


@pytest.mark.parametrize("mistake, change, field, value", SILENT, ids=[row[0] for row in SILENT])
def test_yaml_value_of_the_wrong_kind_reads_as_absent(tmp_path, capfd, mistake, change, field,
                                                      value):
    (tmp_path / "configs").mkdir()
    config = native.load_from_file(str(tmp_path / _yaml(tmp_path, *change)))
    got = getattr(config, field)
    assert type(got) is type(value) and got == value
    assert config.build().joint_names
    assert capfd.readouterr() == ("", "")
