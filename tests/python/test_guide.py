"""Runs every snippet of docs/own_hand.md, in order, on the hand it is written for and on the
bundled and real hands, replacing only the blocks that hold a hand's own values.

Each run happens in a fresh folder laid out like the repository root (the guide's relative
paths), so the URDF copies it writes land there. What it checks is what the guide promises:
the snippets run, the hand's side is recognised, and the fingers follow the human's.
"""

import os
import pathlib
import re

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "own_hand.md"
HANDS = ROOT / "resources" / "assets" / "robots" / "hands"
SHARED = pathlib.Path(os.environ.get("ORVEL_SHARED_HANDS", ROOT.parent / "shared" / "hands"))

FIVE = ("thumb", "index", "middle", "ring", "little")


def bundled(hand, fingers, wrist="palm"):
    """The values of a bundled hand: every finger ends in <finger>_tip, knuckles <finger>_proximal_link."""
    return {
        "the URDF": f"urdf = pathlib.Path({str(HANDS / hand / (hand + '.urdf'))!r})",
        "the fingertips": f"fingers = { {f: f + '_tip' for f in fingers}!r}\nadd_tips = {{}}",
        "the knuckles": f"knuckles = { {f: f + '_proximal_link' for f in fingers}!r}",
        "the wrist": f"wrist_link = {wrist!r}\nwrist_point = None",
    }


def shared(urdf, fingers, knuckles, add_tips=None, wrist=None):
    return {
        "the URDF": f"urdf = pathlib.Path({str(SHARED / urdf)!r})",
        "the fingertips": f"fingers = {dict(zip(FIVE, fingers))!r}\nadd_tips = {add_tips or {}!r}",
        "the knuckles": f"knuckles = {dict(zip(FIVE, knuckles))!r}",
        "the wrist": f"wrist_link = {wrist!r}\nwrist_point = None",
    }


# Per hand: the replacement of each "# Your hand:" block (None: the guide's own), whether it is a
# left hand, and the largest mean fingertip error (mm) away from the thumb that vector and
# position retargeting may leave over the bundled clip, measured with some room. The real hands'
# figures are the hands' own: Ability's coupled fingers cannot bend like a human's.
CASES = {
    "left_hand": (None, True, 3.0),
    "quad_hand": (bundled("quad_hand", FIVE[:4]), False, 4.0),
    "penta_hand": (bundled("penta_hand", FIVE), False, 4.0),
    "allegro_right": (shared(
        "allegro_right.urdf", ["link_15.0_tip", "link_3.0_tip", "link_7.0_tip", "link_11.0_tip"],
        ["link_14.0", "link_1.0", "link_5.0", "link_9.0"]), False, 6.0),
    "leap_right": (shared(
        "leap_right.urdf", ["thumb_tip", "index_tip", "middle_tip", "ring_tip"],
        ["thumb_dip", "mcp_joint", "mcp_joint_2", "mcp_joint_3"],
        add_tips={"thumb_tip": ("thumb_fingertip", 0.03), "index_tip": ("fingertip", 0.03),
                  "middle_tip": ("fingertip_2", 0.03), "ring_tip": ("fingertip_3", 0.03)}), False, 8.0),
    "ability_right": (shared(
        "ability_right.urdf",
        ["thumb_anchor", "index_anchor", "middle_anchor", "ring_anchor", "pinky_anchor"],
        ["thumb_L2", "index_L1", "middle_L1", "ring_L1", "pinky_L1"], wrist="base"), False, 25.0),
}


def guide_blocks():
    """(label or None, code) for every python block of the guide, in order."""
    blocks = re.findall(r"^```python\n(.*?)^```", GUIDE.read_text(), re.S | re.M)
    out = []
    for code in blocks:
        first = code.splitlines()[0]
        label = first.removeprefix("# Your hand: ").rstrip(".") if first.startswith("# Your hand: ") else None
        out.append((label, code))
    return out


def test_every_hand_block_has_a_replacement_for_each_hand():
    labels = [label for label, _ in guide_blocks() if label]
    assert labels == ["the URDF", "the fingertips", "the knuckles", "the wrist"]
    for name, (values, _, _) in CASES.items():
        assert values is None or sorted(values) == sorted(labels), name


@pytest.fixture
def repository_like(tmp_path, monkeypatch):
    for folder in ("tests", "examples"):
        (tmp_path / folder).symlink_to(ROOT / folder)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def run_guide(values, capsys):
    namespace = {}
    for label, code in guide_blocks():
        if label and values is not None:
            code = values[label]
        exec(compile(code, f"{GUIDE.name} ({label or 'snippet'})", "exec"), namespace)
    capsys.readouterr()
    return namespace


@pytest.mark.parametrize("hand", CASES)
def test_guide_runs_and_tracks(hand, repository_like, capsys):
    values, left, bound_mm = CASES[hand]
    if values is not None and str(SHARED) in values["the URDF"] and not SHARED.is_dir():
        pytest.skip("../shared/hands is absent")
    g = run_guide(values, capsys)

    assert g["robot_left"] is left
    axes = g["robot_axes"]
    np.testing.assert_allclose(axes.T @ axes, np.eye(3), atol=1e-12)
    assert np.linalg.det(axes) == pytest.approx(-1.0 if left else 1.0)

    names, limits, mimic = g["names"], g["limits"], g["mimic"]
    optimised = np.array([name not in mimic for name in g["model"].joint_names])
    for kind, (qpos, tip_error, pinch_error) in g["results"].items():
        assert np.isfinite(qpos).all() and np.isfinite(tip_error).all(), kind
        past = np.maximum(limits[:, 0] - qpos, qpos - limits[:, 1])
        assert past[:, optimised].max() <= 0.001 + 1e-12, kind
        if kind in ("vector", "position"):
            away_from_thumb = tip_error[:, names.index("index"):].mean()
            assert away_from_thumb < bound_mm, (kind, away_from_thumb)

    # Where the thumb sits far from a human's, the pinch vectors bring the pinches closer.
    _, thumb_off, pinch = g["results"]["vector"]
    _, _, pinched = g["results"]["vector with pinches"]
    if thumb_off[:, 0].mean() > 20.0:
        assert pinched.mean() < 0.75 * pinch.mean()
