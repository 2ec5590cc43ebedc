"""Shared fixtures: the module, the fixture hands and an independent forward
kinematics of the three-finger hand written with numpy."""

import math
import os
import pathlib
import re

import numpy as np
import pytest

import orvel_py._native as native

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = pathlib.Path(os.environ.get("ORVEL_FIXTURES", ROOT / "tests" / "fixtures")) / "python"
TRI_HAND = FIXTURES / "tri_hand.urdf"
TRI_HAND_MIMIC = FIXTURES / "tri_hand_mimic.urdf"
# Set by the build when the module and the test run carry ASan and UBSan.
SANITIZED = os.environ.get("ORVEL_SANITIZED") == "1"


def project_version():
    """The VERSION of project() in CMakeLists.txt, where the version is written."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"^project\(.*\bVERSION\s+([0-9.]+)\)", text, re.MULTILINE).group(1)


# Document order; no preferred-name table matches these names.
JOINTS = ["thumb_j1", "thumb_j2", "index_j1", "index_j2", "middle_j1", "middle_j2"]
LINKS = ["palm"] + [f"{f}_{p}" for f in ("thumb", "index", "middle") for p in ("base", "mid", "tip")]
TIPS = ["thumb_tip", "index_tip", "middle_tip"]
LIMITS = [(-0.3, 1.2), (0.0, 1.4), (0.0, 1.6), (0.0, 1.6), (0.0, 1.6), (0.0, 1.6)]

# Finger base origin (xyz, rpy) on the palm, as the fixture URDF writes it.
_BASES = {
    "thumb": ((-0.035, 0.01, 0.03), (0.0, -0.5, 0.0)),
    "index": ((0.0, 0.0, 0.09), (0.0, 0.0, 0.0)),
    "middle": ((0.025, 0.0, 0.088), (0.0, 0.0, 0.0)),
}


def _rot_x(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def _rot_y(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def _rot_z(a):
    c, s = math.cos(a), math.sin(a)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def tri_hand_positions(q):
    """World positions of every link of tri_hand for a joint vector in JOINTS order."""
    out = {"palm": np.zeros(3)}
    for k, finger in enumerate(("thumb", "index", "middle")):
        xyz, (r, p, y) = _BASES[finger]
        rot = _rot_z(y) @ _rot_y(p) @ _rot_x(r)
        pos = np.array(xyz, dtype=float)
        out[f"{finger}_base"] = pos.copy()
        rot = rot @ _rot_x(q[2 * k])
        pos = pos + rot @ np.array([0.0, 0.0, 0.045])
        out[f"{finger}_mid"] = pos.copy()
        rot = rot @ _rot_x(q[2 * k + 1])
        pos = pos + rot @ np.array([0.0, 0.0, 0.03])
        out[f"{finger}_tip"] = pos
    return out


def motion(frames=24):
    """A smooth closing-and-opening motion inside the joint limits, JOINTS order."""
    out = []
    for t in range(frames):
        s = 0.5 - 0.5 * math.cos(2.0 * math.pi * t / frames)
        out.append([lo + (0.15 + 0.7 * s) * (hi - lo) for lo, hi in LIMITS])
    return out


def vector_ref(q, scaling=1.0):
    """Palm-to-tip human vectors that a vector retargeter scaled by scaling maps onto q."""
    pos = tri_hand_positions(q)
    return [float(v) / scaling for tip in TIPS for v in pos[tip] - pos["palm"]]


def position_ref(q):
    pos = tri_hand_positions(q)
    return [float(v) for tip in TIPS for v in pos[tip]]


def dexpilot_ref(q):
    """Pair vectors tip i - tip j (i < j), then tip - palm, for a joint vector in JOINTS order."""
    pos = tri_hand_positions(q)
    tips = [pos[t] for t in TIPS]
    ref = []
    for i, j in ((0, 1), (0, 2), (1, 2)):
        ref += [float(v) for v in tips[i] - tips[j]]
    for t in tips:
        ref += [float(v) for v in t - pos["palm"]]
    return ref


def vector_config(**overrides):
    kwargs = dict(
        target_origin_link_names=["palm", "palm", "palm"],
        target_task_link_names=TIPS,
        target_link_human_indices=[[0, 0, 0], [4, 8, 12]],
        urdf_dir=str(FIXTURES),
    )
    kwargs.update(overrides)
    return native.RetargetingConfig("vector", "tri_hand.urdf", **kwargs)


def position_config(**overrides):
    kwargs = dict(
        target_link_names=TIPS,
        target_link_human_indices=[4, 8, 12],
        urdf_dir=str(FIXTURES),
    )
    kwargs.update(overrides)
    return native.RetargetingConfig("position", "tri_hand.urdf", **kwargs)


def dexpilot_config(**overrides):
    return native.RetargetingConfig(
        "dexpilot", "tri_hand.urdf", wrist_link_name="palm", finger_tip_link_names=TIPS,
        urdf_dir=str(FIXTURES), **overrides)


def abort_exception():
    """The abort class, taken from an abort (it is no module attribute)."""
    config = native.RetargetingConfig(
        "dexpilot", str(TRI_HAND), wrist_link_name="palm", finger_tip_link_names=["index_tip"]
    )
    try:
        config.build()
    except BaseException as e:  # noqa: B902 - the point is that it is no Exception
        return type(e)
    raise AssertionError("a one-finger DexPilot build did not abort")


@pytest.fixture
def retargeter():
    return vector_config().build()
