# Re-records tests/golden: PYTHONPATH=build/python /usr/bin/python3 tests/python/record_golden.py
"""Writes the golden inputs and outputs that test_golden.py compares against, bit for bit.

Run it deliberately, only when outputs are meant to change. The inputs are made here once and
stored as hex floats: for the bundled hands, 60 frames spread over the bundled human hand clip,
turned into reference values by examples/hand_refs.py; for the shared hands, a smooth joint
motion of the robot itself whose link positions (scaled a little off, so that the solver works
for a compromise) become the reference values. Fixed joints of the subset variant follow their
own smooth motion inside the URDF limits.
"""

import argparse
import json
import math
import pathlib
import sys
import xml.etree.ElementTree as ET

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import test_golden as g  # noqa: E402

sys.path.insert(0, str(g.ROOT))
from examples import hand_refs, retarget_demo  # noqa: E402

FRAMES = 60
# Shared hands: vector and DexPilot targets are this much longer than the robot can reach,
# position targets are pulled this much towards the root.
VECTOR_STRETCH = 1.03
POSITION_SHRINK = 0.97


def urdf_joints(path):
    """name -> (lower, upper, mimic) of every joint with a limit; mimic: (source, mult, offset)."""
    joints = {}
    for joint in ET.parse(path).getroot().findall("joint"):
        limit = joint.find("limit")
        if limit is None:
            continue
        mimic = joint.find("mimic")
        if mimic is not None:
            mimic = (mimic.get("joint"), float(mimic.get("multiplier", "1")),
                     float(mimic.get("offset", "0")))
        joints[joint.get("name")] = (float(limit.get("lower")), float(limit.get("upper")), mimic)
    return joints


def smooth(t, phase):
    """0 .. 1 and back over the clip, shifted by phase."""
    return 0.5 - 0.5 * math.cos(2.0 * math.pi * t / (FRAMES - 1) + phase)


def robot_motion(names, joints):
    """Full joint vectors in model order: a closing-and-opening motion, mimic joints following."""
    out = []
    for t in range(FRAMES):
        q = {}
        for k, name in enumerate(names):
            lower, upper, _ = joints[name]
            q[name] = lower + (0.15 + 0.6 * smooth(t, 0.3 * k)) * (upper - lower)
        for name in names:
            mimic = joints[name][2]
            if mimic is not None:
                q[name] = mimic[1] * q[mimic[0]] + mimic[2]
        out.append([q[n] for n in names])
    return out


def shared_frames(hand, kind, config):
    retargeter = config.build()
    urdf = g.SHARED / config.urdf_path
    motion = robot_motion(retargeter.joint_names, urdf_joints(urdf))
    frames = []
    for q in motion:
        def at(links):
            return np.array(retargeter.link_positions(q, list(links)))
        if kind == "vector":
            vectors = at(config.target_task_link_names) - at(config.target_origin_link_names)
            ref = VECTOR_STRETCH * vectors / config.scaling_factor
        elif kind == "position":
            ref = POSITION_SHRINK * at(config.target_link_names)
        else:
            points = at([config.wrist_link_name] + list(config.finger_tip_link_names))
            pairs = hand_refs.dexpilot_pairs(len(config.finger_tip_link_names))
            vectors = np.array([points[task] - points[origin] for origin, task in pairs])
            ref = VECTOR_STRETCH * vectors / config.scaling_factor
        frames.append(ref.ravel().tolist())
    return frames


def bundled_frames(config):
    clip = retarget_demo.load_clip()
    picks = np.linspace(0, len(clip) - 1, FRAMES).round().astype(int)
    build = hand_refs.reference_builder(config)
    return [build(clip[i]) for i in picks]


def fixed_motion(hand, retargeter, urdf):
    """Per frame, values for the joints that are neither targets nor mimic joints."""
    joints = urdf_joints(urdf)
    left_out = [n for n in retargeter.joint_names
                if n in g.SUBSET_LEFT_OUT[hand] and joints[n][2] is None]
    assert len(left_out) == retargeter.fixed_dof, (hand, left_out, retargeter.fixed_dof)
    rows = []
    for t in range(FRAMES):
        rows.append([joints[n][0] + (0.3 + 0.4 * smooth(t, 1.0 + 0.7 * k))
                     * (joints[n][1] - joints[n][0]) for k, n in enumerate(left_out)])
    return rows


def record_hand(hand):
    data = {"hand": hand, "links": g.LINKS[hand], "types": {}}
    for kind in g.TYPES:
        base = g.base_config(hand, kind)
        if hand in g.BUNDLED_HANDS:
            frames = bundled_frames(base)
        else:
            frames = shared_frames(hand, kind, base)
        assert np.isfinite(frames).all()
        variants = {}
        for variant in g.VARIANTS:
            retargeter = g.variant_config(hand, kind, variant).build()
            fixed = None
            if variant == "target_subset":
                urdf = pathlib.Path(base.urdf_dir) / base.urdf_path
                fixed = fixed_motion(hand, retargeter, urdf)
            else:
                assert retargeter.fixed_dof == 0
            qpos, positions = g.run_case(retargeter, frames, fixed, g.LINKS[hand])
            assert np.isfinite(qpos).all() and np.isfinite(positions).all()
            variants[variant] = {
                "joint_names": retargeter.joint_names,
                "fixed_qpos": None if fixed is None else g.to_hex(fixed),
                "qpos": g.to_hex(qpos),
                "link_positions": g.to_hex(positions),
            }
        data["types"][kind] = {"frames": g.to_hex(frames), "variants": variants}
    return data


def dump(value, indent=0):
    """JSON with every list of plain values on one line, so that a diff shows rows."""
    pad = " " * indent
    if isinstance(value, dict):
        items = [f'{pad} {json.dumps(k)}: {dump(v, indent + 1).lstrip()}' for k, v in value.items()]
        return pad + "{\n" + ",\n".join(items) + "\n" + pad + "}"
    if isinstance(value, list) and any(isinstance(v, (list, dict)) for v in value):
        items = [dump(v, indent + 1) for v in value]
        return pad + "[\n" + ",\n".join(items) + "\n" + pad + "]"
    return pad + json.dumps(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("hands", nargs="*", default=list(g.BUNDLED_HANDS + g.SHARED_HANDS))
    args = parser.parse_args()
    g.GOLDEN.mkdir(exist_ok=True)
    for hand in args.hands:
        if hand in g.SHARED_HANDS and not (g.SHARED / g.SHARED_CONFIGS[hand][0]).is_file():
            sys.exit(f"{g.SHARED} has no {g.SHARED_CONFIGS[hand][0]}; the golden files need it")
        path = g.GOLDEN / f"{hand}.json"
        path.write_text(dump(record_hand(hand)) + "\n")
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
