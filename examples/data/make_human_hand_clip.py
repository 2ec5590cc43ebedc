"""Generates a short synthetic right-hand motion as 21 hand-tracking keypoints.

The hand model is a plain kinematic chain per finger with adult dimensions. The
keypoints are in metres in the wrist frame: +z runs from the wrist towards the
fingers, +x is the palm normal (fingers curl towards +x), +y points to the thumb.
Keypoint layout: 0 wrist; 1-4 thumb (CMC, MCP, IP, tip); 5-8 index, 9-12 middle,
13-16 ring, 17-20 little (MCP, PIP, DIP, tip each).

The clip opens the hand, closes it into a fist, opens it, pinches thumb and index
together and opens again. Run it to rewrite human_hand_clip.csv beside it:

    /usr/bin/python3 examples/data/make_human_hand_clip.py
"""

from __future__ import annotations

import pathlib

import numpy as np

FPS = 30.0

# Knuckle (MCP) positions, rest splay about the palm normal, and phalanx lengths
# (proximal, intermediate, distal to the tip).
FINGERS = {
    "index": ((0.0, 0.025, 0.095), -0.10, (0.040, 0.024, 0.020)),
    "middle": ((0.0, 0.005, 0.098), 0.00, (0.044, 0.028, 0.021)),
    "ring": ((0.0, -0.014, 0.092), 0.08, (0.041, 0.027, 0.021)),
    "little": ((0.0, -0.031, 0.083), 0.18, (0.032, 0.019, 0.019)),
}
THUMB_CMC = (0.015, 0.025, 0.035)
THUMB_TILT = 0.7  # how far the resting thumb leans away from the fingers
THUMB_ROLL = -0.6  # turns the thumb's bending plane across the palm
THUMB_LENGTHS = (0.048, 0.034, 0.028)  # metacarpal, proximal, distal to the tip


def rot_x(a: float) -> np.ndarray:
    c, s = np.cos(a), np.sin(a)
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


def rot_y(a: float) -> np.ndarray:
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])


def rot_z(a: float) -> np.ndarray:
    c, s = np.cos(a), np.sin(a)
    return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])


def chain_points(base, r: np.ndarray, lengths, bends) -> np.ndarray:
    """The base and the end of each segment of a finger chain; each segment runs along
    the local z axis, and the next one is bent by the following angle about y."""
    p = np.array(base, dtype=float)
    points = [p.copy()]
    for length, bend in zip(lengths, (*bends, 0.0)):
        p = p + r @ np.array([0.0, 0.0, length])
        points.append(p.copy())
        r = r @ rot_y(bend)
    return np.array(points)


def finger_points(name: str, abd: float, mcp: float, pip: float, dip: float) -> np.ndarray:
    """MCP, PIP, DIP and tip of one finger."""
    base, splay, lengths = FINGERS[name]
    return chain_points(base, rot_x(splay + abd) @ rot_y(mcp), lengths, (pip, dip))


def thumb_points(rot: float, flex: float, mcp: float, ip: float) -> np.ndarray:
    """CMC, MCP, IP and tip of the thumb; rot swings it across the palm."""
    r = rot_z(-rot) @ rot_x(-THUMB_TILT) @ rot_z(THUMB_ROLL) @ rot_y(flex)
    return chain_points(THUMB_CMC, r, THUMB_LENGTHS, (mcp, ip))


def hand_points(pose: dict) -> np.ndarray:
    """The 21 keypoints of one pose: thumb (rot, flex, mcp, ip), fingers (abd, mcp, pip, dip)."""
    points = [np.zeros((1, 3)), thumb_points(*pose["thumb"])]
    for name in ("index", "middle", "ring", "little"):
        points.append(finger_points(name, *pose[name]))
    return np.concatenate(points)


OPEN = {
    "thumb": (0.15, 0.0, 0.1, 0.1),
    "index": (-0.05, 0.05, 0.05, 0.03),
    "middle": (0.0, 0.05, 0.05, 0.03),
    "ring": (0.05, 0.05, 0.05, 0.03),
    "little": (0.1, 0.05, 0.05, 0.03),
}
# In the fist the thumb tip rests on the index and middle fingers.
FIST_THUMB_TIP = (0.055, 0.008, 0.085)
FIST = {
    "thumb": (0.5, 0.5, 0.5, 0.5),
    "index": (0.0, 1.4, 1.6, 1.0),
    "middle": (0.0, 1.45, 1.6, 1.0),
    "ring": (0.0, 1.45, 1.6, 1.0),
    "little": (0.0, 1.4, 1.55, 1.0),
}
PINCH_START = {
    "thumb": (0.3, 0.5, 0.5, 0.5),
    "index": (0.0, 0.8, 0.9, 0.6),
    "middle": (0.0, 0.3, 0.3, 0.2),
    "ring": (0.0, 0.25, 0.25, 0.15),
    "little": (0.05, 0.2, 0.2, 0.1),
}


def solve_thumb(pose: dict, target) -> dict:
    """Bends the thumb of pose until its tip reaches target (damped least squares).

    The swing across the palm (the first thumb angle) stays as posed."""
    q = np.array(pose["thumb"], dtype=float)
    target = np.asarray(target, dtype=float)
    for _ in range(500):
        tip = thumb_points(*q)[3]
        err = target - tip
        if np.linalg.norm(err) < 1e-6:
            break
        jac = np.zeros((3, 3))
        for k in range(3):
            dq = np.zeros(4)
            dq[k + 1] = 1e-7
            jac[:, k] = (thumb_points(*(q + dq))[3] - tip) / 1e-7
        q[1:] += jac.T @ np.linalg.solve(jac @ jac.T + 1e-6 * np.eye(3), err)
    result = dict(pose)
    result["thumb"] = tuple(q)
    return result


def blend(a: dict, b: dict, w: float) -> dict:
    return {k: tuple((1 - w) * np.array(a[k]) + w * np.array(b[k])) for k in a}


def smoothstep(x: float) -> float:
    x = min(max(x, 0.0), 1.0)
    return x * x * (3 - 2 * x)


def clip() -> np.ndarray:
    """(frames, 21, 3) keypoints: open, fist, open, pinch, open."""
    fist = solve_thumb(FIST, FIST_THUMB_TIP)
    # The thumb tip meets the index tip.
    pinch = solve_thumb(PINCH_START, finger_points("index", *PINCH_START["index"])[3])
    # (start pose, end pose, seconds)
    segments = [
        (OPEN, OPEN, 0.4),
        (OPEN, fist, 1.0),
        (fist, fist, 0.4),
        (fist, OPEN, 1.0),
        (OPEN, pinch, 1.0),
        (pinch, pinch, 0.4),
        (pinch, OPEN, 0.8),
    ]
    frames = []
    for start, end, seconds in segments:
        count = int(round(seconds * FPS))
        for i in range(count):
            frames.append(hand_points(blend(start, end, smoothstep((i + 1) / count))))
    return np.array(frames)


def main() -> None:
    keypoints = clip()
    out = pathlib.Path(__file__).with_name("human_hand_clip.csv")
    header = ",".join(f"p{k}_{axis}" for k in range(21) for axis in "xyz")
    np.savetxt(out, keypoints.reshape(len(keypoints), 63), fmt="%.6f", delimiter=",",
               header=header, comments="")
    print(f"wrote {len(keypoints)} frames to {out}")


if __name__ == "__main__":
    main()
