"""Turns 21 human hand keypoints into the reference values a retargeter expects.

Keypoints follow the common hand-tracking layout, in metres in the wrist frame:
0 wrist; 1-4 thumb (CMC, MCP, IP, tip); 5-8 index, 9-12 middle, 13-16 ring,
17-20 little finger (MCP, PIP, DIP, tip each).

The reference values of one frame are a flat list, three numbers per target, in the
optimizer's target order:
- vector: keypoint[task] - keypoint[origin] per vector; the configuration's
  target_link_human_indices hold the origin indices, then the task indices (the two
  rows of the YAML file, flattened). The optimizer scales them itself.
- position: the keypoints named by target_link_human_indices. The optimizer uses
  them unchanged, so they are multiplied here by a scale (by default the
  configuration's scaling_factor) to fit a robot hand of another size.
- dexpilot: first the finger pairs, for i < j the vector tip_i - tip_j with pairs
  taken (1,2), (1,3), ..., (1,n), (2,3), ..., (n-1,n); then tip_i - wrist for every
  finger i. The optimizer scales them itself. Which keypoint is finger i's tip:
  1. target_link_human_indices, when it holds 2 x (number of vectors) entries, is
     read like a vector configuration's (origins, then tasks, in that order);
  2. otherwise each finger_tip_link_names entry is matched by name: the first of
     "thumb", "index", "middle", "ring", "little" (or "pinky") that the link name
     contains picks tip 4, 8, 12, 16 or 20;
  3. names that match no finger take the unused tips in thumb-to-little order.

Works on anything with the configuration's attributes (orvel_py._native's
RetargetingConfig, or a stand-in), so it needs only numpy.
"""

from __future__ import annotations

from typing import Callable, Sequence

import numpy as np

WRIST = 0
HUMAN_TIPS = {"thumb": 4, "index": 8, "middle": 12, "ring": 16, "little": 20}
_FINGER_WORDS = (("thumb", 4), ("index", 8), ("middle", 12), ("ring", 16),
                 ("little", 20), ("pinky", 20))


def _points(keypoints) -> np.ndarray:
    points = np.asarray(keypoints, dtype=float)
    if points.shape != (21, 3):
        points = points.reshape(21, 3)
    return points


def _split_rows(indices: Sequence[int]) -> tuple[list[int], list[int]]:
    indices = [int(i) for i in indices]
    if len(indices) % 2:
        raise ValueError(f"origin and task indices must have equal counts, got {len(indices)} in all")
    half = len(indices) // 2
    return indices[:half], indices[half:]


def vector_refs(keypoints, indices: Sequence[int]) -> list[float]:
    """keypoint[task] - keypoint[origin] per vector; indices are origins then tasks."""
    points = _points(keypoints)
    origins, tasks = _split_rows(indices)
    return (points[tasks] - points[origins]).ravel().tolist()


def position_refs(keypoints, indices: Sequence[int], scale: float = 1.0) -> list[float]:
    """The keypoints named by indices, multiplied by scale."""
    points = _points(keypoints)
    return (scale * points[[int(i) for i in indices]]).ravel().tolist()


def dexpilot_pairs(num_fingers: int) -> list[tuple[int, int]]:
    """(origin, task) per vector in the optimizer's order; 0 is the wrist, 1..n the fingers."""
    pairs = [(j, i) for i in range(1, num_fingers) for j in range(i + 1, num_fingers + 1)]
    pairs += [(0, i) for i in range(1, num_fingers + 1)]
    return pairs


def dexpilot_indices(finger_keypoints: Sequence[int], wrist: int = WRIST) -> list[int]:
    """Keypoint indices of every DexPilot vector: the origins, then the tasks."""
    points = [wrist] + [int(k) for k in finger_keypoints]
    pairs = dexpilot_pairs(len(finger_keypoints))
    return [points[o] for o, _ in pairs] + [points[t] for _, t in pairs]


def finger_keypoints(finger_tip_link_names: Sequence[str]) -> list[int]:
    """The human tip keypoint of every robot finger tip link, matched by name."""
    found: list[int | None] = []
    for name in finger_tip_link_names:
        lowered = name.lower()
        found.append(next((tip for word, tip in _FINGER_WORDS if word in lowered), None))
    spare = [tip for tip in HUMAN_TIPS.values() if tip not in found]
    return [tip if tip is not None else spare.pop(0) for tip in found]


def dexpilot_refs(keypoints, tips: Sequence[int], wrist: int = WRIST) -> list[float]:
    """Finger-pair vectors, then wrist-to-tip vectors, for the given tip keypoints."""
    return vector_refs(keypoints, dexpilot_indices(tips, wrist))


def reference_builder(config, scale: float | None = None) -> Callable[[object], list[float]]:
    """A function from one frame's keypoints to that configuration's reference values.

    scale applies to position configurations only; None takes config.scaling_factor.
    """
    kind = config.type_
    indices = config.target_link_human_indices
    if kind == "vector":
        indices = list(indices)
        return lambda keypoints: vector_refs(keypoints, indices)
    if kind == "position":
        indices = list(indices)
        factor = config.scaling_factor if scale is None else scale
        return lambda keypoints: position_refs(keypoints, indices, factor)
    if kind == "dexpilot":
        tips = list(config.finger_tip_link_names)
        vectors = len(dexpilot_pairs(len(tips)))
        if indices is not None and len(indices) == 2 * vectors:
            indices = list(indices)
        else:
            indices = dexpilot_indices(finger_keypoints(tips))
        return lambda keypoints: vector_refs(keypoints, indices)
    raise ValueError(f"unknown retargeting type {kind!r}")


def fingertip_links(link_names: Sequence[str]) -> list[tuple[str, int]]:
    """(robot link, human tip keypoint) for every link whose name ends in "tip" and names a finger."""
    pairs = []
    for name in link_names:
        lowered = name.lower()
        if not lowered.endswith("tip"):
            continue
        tip = next((t for word, t in _FINGER_WORDS if word in lowered), None)
        if tip is not None:
            pairs.append((name, tip))
    return pairs
