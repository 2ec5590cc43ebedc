"""Retargets the bundled human hand clip onto every bundled robot hand with every type.

For each hand and configuration it prints the number of frames, the median time per
frame through SeqRetargeting.retarget and the mean fingertip error against the
scaled human fingertips (robot palm frame = human wrist frame), and writes the joint
trajectory as CSV. Run from the repository root (scripts/demo.sh does):

    PYTHONPATH=build/python /usr/bin/python3 -m examples.retarget_demo [--out build/demo]
"""

from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import time

import numpy as np

from examples import hand_refs

ROOT = pathlib.Path(__file__).resolve().parent.parent
HANDS = ROOT / "resources" / "assets" / "robots" / "hands"
CLIP = ROOT / "examples" / "data" / "human_hand_clip.csv"
TYPES = ("vector", "position", "dexpilot")


def load_clip(path: pathlib.Path = CLIP) -> np.ndarray:
    """(frames, 21, 3) keypoints in metres."""
    return np.loadtxt(path, delimiter=",", skiprows=1).reshape(-1, 21, 3)


def bundled_configs(hands: pathlib.Path = HANDS) -> list[tuple[str, str, pathlib.Path]]:
    """(hand, type, YAML path) for every bundled hand folder and type present."""
    found = []
    for folder in sorted(p for p in hands.iterdir() if p.is_dir()):
        for kind in TYPES:
            path = folder / f"{kind}.yml"
            if path.is_file():
                found.append((folder.name, kind, path))
    return found


def run(native, path: pathlib.Path, clip: np.ndarray) -> dict:
    """Retargets the clip with one configuration file; times and checks every frame."""
    config = native.load_from_file(str(path))
    retargeter = config.build()
    build_refs = hand_refs.reference_builder(config)
    refs = [build_refs(frame) for frame in clip]

    qpos, times = [], []
    for ref in refs:
        start = time.perf_counter_ns()
        qpos.append(retargeter.retarget(ref))
        times.append(time.perf_counter_ns() - start)

    return {
        "joint_names": retargeter.joint_names,
        "qpos": qpos,
        "median_us": statistics.median(times) / 1e3,
        "tip_error_mm": float(np.mean(tip_errors_mm(config, retargeter, qpos, clip))),
    }


def tip_errors_mm(config, retargeter, qpos, clip) -> np.ndarray:
    """Per frame, the mean distance (mm) of the robot's fingertips from the human's scaled
    by the configuration's scaling_factor (robot palm frame = human wrist frame)."""
    tips = hand_refs.fingertip_links(retargeter.link_names)
    names = [name for name, _ in tips]
    human = [k for _, k in tips]
    errors = []
    for q, frame in zip(qpos, clip):
        robot = np.array(retargeter.link_positions(list(q), names))
        errors.append(np.linalg.norm(robot - config.scaling_factor * frame[human], axis=1).mean())
    return 1e3 * np.array(errors)


def write_csv(path: pathlib.Path, joint_names: list[str], qpos: list[list[float]]) -> None:
    with path.open("w") as out:
        out.write(",".join(["frame"] + joint_names) + "\n")
        for i, q in enumerate(qpos):
            out.write(",".join([str(i)] + [repr(v) for v in q]) + "\n")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "demo",
                        help="folder for the joint trajectories (default build/demo)")
    args = parser.parse_args(argv)

    from orvel_py import _native as native

    clip = load_clip()
    args.out.mkdir(parents=True, exist_ok=True)
    print(f"orvel {native.__version__}: {len(clip)} frames of human hand motion from {CLIP.relative_to(ROOT)}")
    print(f"{'hand':<12} {'type':<9} {'frames':>6} {'dof':>4} {'us/frame':>9} {'tip error mm':>13}  output")
    for hand, kind, path in bundled_configs():
        result = run(native, path, clip)
        out = args.out / f"{hand}_{kind}.csv"
        write_csv(out, result["joint_names"], result["qpos"])
        print(f"{hand:<12} {kind:<9} {len(result['qpos']):>6} {len(result['joint_names']):>4} "
              f"{result['median_us']:>9.1f} {result['tip_error_mm']:>13.2f}  {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
