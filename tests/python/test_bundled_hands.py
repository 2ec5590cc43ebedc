"""The bundled robot hands driven through the module by the bundled human hand clip."""

import pathlib
import subprocess
import sys
import xml.etree.ElementTree as ET

import numpy as np
import pytest

from examples import hand_refs, retarget_demo

native = pytest.importorskip("orvel_py._native")

ROOT = pathlib.Path(__file__).resolve().parents[2]

CLIP = retarget_demo.load_clip()
CONFIGS = retarget_demo.bundled_configs()
# Frames of the clip: the open hand, the tightest fist, the closest pinch.
OPEN_FRAME = 0
FIST_FRAME = int(np.argmin(np.linalg.norm(CLIP[:, 12] - CLIP[:, 9], axis=1)[:75]))
PINCH_FRAME = int(np.argmin(np.linalg.norm(CLIP[:, 4] - CLIP[:, 8], axis=1)))


def test_both_hands_have_all_three_types():
    found = {(hand, kind) for hand, kind, _ in CONFIGS}
    assert found == {(hand, kind) for hand in ("quad_hand", "penta_hand")
                     for kind in ("vector", "position", "dexpilot")}


@pytest.fixture(scope="module", params=CONFIGS, ids=lambda c: f"{c[0]}-{c[1]}")
def clip_run(request):
    _, _, path = request.param
    config = native.load_from_file(str(path))
    retargeter = config.build()
    build_refs = hand_refs.reference_builder(config)
    qpos = [retargeter.retarget(build_refs(frame)) for frame in CLIP]
    return config, retargeter, np.array(qpos)


def urdf_limits(path):
    """(lower, upper) of every joint that has a limit and follows no other joint."""
    robot = ET.parse(path).getroot()
    limits = {}
    for joint in robot.findall("joint"):
        limit = joint.find("limit")
        if limit is not None and joint.find("mimic") is None:
            limits[joint.get("name")] = (float(limit.get("lower")), float(limit.get("upper")))
    return limits


def test_clip_gives_full_joint_vectors_within_limits(clip_run):
    config, retargeter, qpos = clip_run
    assert qpos.shape == (len(CLIP), len(retargeter.joint_names))
    assert np.isfinite(qpos).all()
    limits = urdf_limits(pathlib.Path(config.urdf_dir) / config.urdf_path)
    assert len(limits) == retargeter.target_dof
    for name, (lower, upper) in limits.items():
        column = qpos[:, retargeter.joint_names.index(name)]
        # The solver may use 0.001 beyond each limit.
        assert lower - 1.1e-3 <= column.min() and column.max() <= upper + 1.1e-3, name


def tips_of(retargeter, qpos):
    tips = hand_refs.fingertip_links(retargeter.link_names)
    names = [name for name, _ in tips]
    return np.array(retargeter.link_positions(list(qpos), names)), [k for _, k in tips]


def test_fingertips_follow_the_scaled_human_hand(clip_run):
    config, retargeter, qpos = clip_run
    errors = []
    for q, frame in zip(qpos, CLIP):
        robot, human = tips_of(retargeter, q)
        errors.append(np.linalg.norm(robot - config.scaling_factor * frame[human], axis=1).mean())
    # A different hand cannot match exactly (the bundled ones stay within about 6 mm);
    # wrong reference values put the tips centimetres away.
    assert np.mean(errors) < 0.01


def test_fist_closes_and_pinch_brings_thumb_to_index(clip_run):
    _, retargeter, qpos = clip_run
    names = retargeter.joint_names
    flexion = [names.index(f"{f}_mcp_joint") for f in ("index", "middle", "ring")]
    assert (qpos[FIST_FRAME, flexion] > qpos[OPEN_FRAME, flexion] + 1.0).all()

    def thumb_index_gap(frame):
        robot, human = tips_of(retargeter, qpos[frame])
        return np.linalg.norm(robot[human.index(4)] - robot[human.index(8)])

    assert thumb_index_gap(PINCH_FRAME) < 0.01
    assert thumb_index_gap(OPEN_FRAME) > 0.06


def test_two_retargeters_from_one_config_agree():
    _, _, path = CONFIGS[0]
    config = native.load_from_file(str(path))
    build_refs = hand_refs.reference_builder(config)
    first, second = config.build(), config.build()
    for frame in CLIP[:20]:
        ref = build_refs(frame)
        assert first.retarget(ref) == second.retarget(ref)


@pytest.fixture(scope="module")
def demo_out(tmp_path_factory):
    """The folder the demo writes to, run from the repository root as scripts/demo.sh runs it."""
    out = tmp_path_factory.mktemp("demo")
    subprocess.run([sys.executable, "-m", "examples.retarget_demo", "--out", str(out)],
                   cwd=ROOT, check=True, capture_output=True)
    return out


def test_demo_writes_every_frame_of_each_configuration(clip_run, demo_out):
    config, retargeter, qpos = clip_run
    hand = pathlib.Path(config.urdf_dir).name
    text = (demo_out / f"{hand}_{config.type_}.csv").read_text()
    rows = [line.split(",") for line in text.splitlines()]
    assert rows[0] == ["frame"] + retargeter.joint_names
    assert [int(row[0]) for row in rows[1:]] == list(range(len(CLIP)))
    # Written with repr, so the values read back bit for bit.
    assert [[float(v) for v in row[1:]] for row in rows[1:]] == qpos.tolist()
