"""Outputs stay bit-identical across restructuring.

Every bundled hand and every hand of ../shared/hands, with each retargeting type, in three
variants, is driven through a stored clip of reference frames; every returned joint vector and
the final link positions must equal tests/golden/<hand>.json bit for bit (as float.hex text).
The variants: the configuration as written (filter on); dummy free joints with no filter; a
subset of target joints with the other joints held at stored fixed values.

tests/python/record_golden.py writes the golden files; run it only when outputs are meant to
change, and say why in the commit.
"""

import json
import math
import os
import pathlib

import pytest

native = pytest.importorskip("orvel_py._native")

ROOT = pathlib.Path(__file__).resolve().parents[2]
GOLDEN = ROOT / "tests" / "golden"
BUNDLED = ROOT / "resources" / "assets" / "robots" / "hands"
SHARED = pathlib.Path(os.environ.get("ORVEL_SHARED_HANDS", ROOT.parent / "shared" / "hands"))

TYPES = ("vector", "position", "dexpilot")
VARIANTS = ("as_written", "dummy_free_joints", "target_subset")
BUNDLED_HANDS = ("quad_hand", "penta_hand")
SHARED_HANDS = ("allegro_right", "leap_right", "ability_right")

# Configuration fields passed back to RetargetingConfig when a variant changes a bundled one.
FIELDS = (
    "add_dummy_free_joint", "target_link_human_indices", "wrist_link_name", "target_link_names",
    "target_joint_names", "target_origin_link_names", "target_task_link_names",
    "finger_tip_link_names", "scaling_factor", "normal_delta", "huber_delta", "project_dist",
    "escape_dist", "has_joint_limits", "ignore_mimic_joint", "low_pass_alpha", "urdf_dir",
)


def _shared_configs(urdf, root, tips, scaling, position_links=()):
    """Keyword configurations of one shared hand; tips run thumb first, then index onwards.

    Vectors go from the root to every tip and from the thumb tip to every other tip.
    """
    human = [4, 8, 12, 16, 20][: len(tips)]
    thumb, others = tips[0], list(tips[1:])
    return urdf, {
        "vector": dict(
            target_origin_link_names=[root] * len(tips) + [thumb] * len(others),
            target_task_link_names=list(tips) + others,
            target_link_human_indices=[[0] * len(tips) + [4] * len(others), human + human[1:]],
            scaling_factor=scaling,
        ),
        "position": dict(
            target_link_names=list(tips) + list(position_links),
            target_link_human_indices=human + [k - 1 for k in human[: len(position_links)]],
            huber_delta=0.01,
        ),
        "dexpilot": dict(
            wrist_link_name=root,
            finger_tip_link_names=list(tips),
            scaling_factor=scaling,
        ),
    }


# The shared hands have no configuration files; these stand in for them.
SHARED_CONFIGS = {
    "allegro_right": _shared_configs(
        "allegro_right.urdf", "base_link",
        ["link_15.0_tip", "link_3.0_tip", "link_7.0_tip", "link_11.0_tip"], 1.6,
        position_links=["link_15.0", "link_3.0"]),
    "leap_right": _shared_configs(
        "leap_right.urdf", "palm_lower",
        ["thumb_fingertip", "fingertip", "fingertip_2", "fingertip_3"], 1.5,
        position_links=["thumb_dip", "dip"]),
    "ability_right": _shared_configs(
        "ability_right.urdf", "base",
        ["thumb_anchor", "index_anchor", "middle_anchor", "ring_anchor", "pinky_anchor"], 1.2,
        position_links=["thumb_L2", "index_L2"]),
}

# Joints left out of the target joints in the subset variant. Mimic sources must stay targets;
# a left-out mimic joint follows its source, every other one takes a stored fixed value.
SUBSET_LEFT_OUT = {
    "quad_hand": ["thumb_rotation_joint", "index_spread_joint", "ring_spread_joint"],
    "penta_hand": ["thumb_rotation_joint"],
    "allegro_right": ["joint_0.0", "joint_12.0"],
    "leap_right": ["1", "12"],
    "ability_right": ["thumb_q1", "index_q2"],
}

# Links whose positions are pinned for the final joint vector of every case.
LINKS = {
    "quad_hand": ["palm", "thumb_tip", "index_tip", "ring_distal_link"],
    "penta_hand": ["palm", "thumb_tip", "little_tip", "index_distal_link"],
    "allegro_right": ["base_link", "link_15.0_tip", "link_3.0_tip", "link_9.0"],
    "leap_right": ["palm_lower", "thumb_fingertip", "fingertip_3", "pip_2"],
    "ability_right": ["base", "thumb_anchor", "pinky_anchor", "index_L2"],
}


def base_config(hand, kind):
    """The configuration as written: the bundled YAML file, or the shared hand's keywords."""
    if hand in BUNDLED_HANDS:
        return native.load_from_file(str(BUNDLED / hand / f"{kind}.yml"))
    urdf, configs = SHARED_CONFIGS[hand]
    return native.RetargetingConfig(kind, urdf, urdf_dir=str(SHARED), **configs[kind])


def variant_config(hand, kind, variant):
    base = base_config(hand, kind)
    if variant == "as_written":
        return base
    kwargs = {name: getattr(base, name) for name in FIELDS}
    if variant == "dummy_free_joints":
        # An alpha outside [0, 1] turns the filter off.
        kwargs.update(add_dummy_free_joint=True, low_pass_alpha=-1.0)
    elif variant == "target_subset":
        targets = base.target_joint_names or base.build().joint_names
        kwargs["target_joint_names"] = [n for n in targets if n not in SUBSET_LEFT_OUT[hand]]
    else:
        raise ValueError(variant)
    return native.RetargetingConfig(base.type_, base.urdf_path, **kwargs)


def run_case(retargeter, frames, fixed_qpos, links):
    """Every returned joint vector of the clip and the links' positions at the last one."""
    qpos = []
    for i, ref in enumerate(frames):
        if fixed_qpos is None:
            qpos.append(retargeter.retarget(ref))
        else:
            qpos.append(retargeter.retarget(ref, fixed_qpos[i]))
    positions = retargeter.link_positions(qpos[-1], links)
    return qpos, [list(p) for p in positions]


def to_hex(rows):
    return [[float(v).hex() for v in row] for row in rows]


def from_hex(rows):
    return [[float.fromhex(v) for v in row] for row in rows]


_loaded = {}


def golden(hand):
    if hand not in _loaded:
        _loaded[hand] = json.loads((GOLDEN / f"{hand}.json").read_text())
    return _loaded[hand]


def _first_difference(where, rows, columns, got, want):
    """None when equal, else a message naming the first differing row and column."""
    if len(got) != len(want):
        return f"{where}: {len(got)} rows, golden has {len(want)}"
    for i, (g, w) in enumerate(zip(got, want)):
        if g == w:
            continue
        if len(g) != len(w):
            return f"{where}, {rows(i)}: {len(g)} values, golden has {len(w)}"
        k = next(k for k in range(len(g)) if g[k] != w[k])
        differing = sum(1 for a, b in zip(got, want) if a != b)
        return (f"{where}, {rows(i)}, {columns[k]}: got {g[k]}, golden {w[k]} "
                f"({differing} of {len(want)} rows differ)")
    return None


CASES = [(hand, kind, variant) for hand in BUNDLED_HANDS + SHARED_HANDS
         for kind in TYPES for variant in VARIANTS]


@pytest.mark.parametrize("hand,kind,variant", CASES, ids=["-".join(c) for c in CASES])
def test_outputs_match_the_golden_bits(hand, kind, variant):
    if hand in SHARED_HANDS and not (SHARED / SHARED_CONFIGS[hand][0]).is_file():
        pytest.skip(f"no {SHARED_CONFIGS[hand][0]} in {SHARED}")
    data = golden(hand)
    case = data["types"][kind]["variants"][variant]
    frames = from_hex(data["types"][kind]["frames"])
    fixed = None if case["fixed_qpos"] is None else from_hex(case["fixed_qpos"])
    # Only finite frames are pinned: a mend after a non-finite frame may change outputs.
    assert all(math.isfinite(v) for row in frames + (fixed or []) for v in row)

    retargeter = variant_config(hand, kind, variant).build()
    where = f"{hand}/{kind}/{variant}"
    assert retargeter.joint_names == case["joint_names"], f"{where}: joint order changed"
    qpos, positions = run_case(retargeter, frames, fixed, data["links"])

    problem = _first_difference(where, lambda i: f"frame {i}", case["joint_names"],
                                to_hex(qpos), case["qpos"])
    assert problem is None, problem
    links = data["links"]
    problem = _first_difference(f"{where}, link_positions at the last frame",
                                lambda i: links[i], "xyz", to_hex(positions),
                                case["link_positions"])
    assert problem is None, problem
