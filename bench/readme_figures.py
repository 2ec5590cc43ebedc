"""The figures behind the README's statements on errors, limits, first frames, DexPilot
steps and mimic joints, measured through the module on the bundled hands and clip.

    PYTHONPATH=build/python /usr/bin/python3 -m bench.readme_figures [section ...]

(from the repository root, which makes the examples importable). Sections: errors,
limits, first, dexpilot, mimic; all by default. Nothing is timed, so every run prints
the same lines; temporary folders print as <tmp>, the working folder as <cwd> and the
repository, when it is not the working folder, as <repo>.
The Ability hand (../shared/hands/ability_right.urdf) is used where present.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import pathlib
import sys
import tempfile
import xml.etree.ElementTree as ET

import numpy as np

from examples import hand_refs, retarget_demo
from examples.retarget_demo import tip_errors_mm

ROOT = pathlib.Path(__file__).resolve().parent.parent
HANDS = ROOT / "resources" / "assets" / "robots" / "hands"
ABILITY = ROOT.parent / "shared" / "hands" / "ability_right.urdf"
TYPES = ("vector", "position", "dexpilot")
BUNDLED_ALPHA = 0.8
OFF = -1.0
# The clip's first frames hold one open hand.
STILL_FRAMES = 12
JOINT_TOL = 1e-3  # rad
TIP_TOL = 0.1  # mm
# The frame (0-based; frame 31 counting from 1) that goes bad in the non-finite frame
# figures: the hand is closing.
BAD_FRAME = 30
# Calls on the first frame alone, to see where repeating it leads.
LONG_STILL = 2000

native = None  # orvel_py._native, imported in main
_masks: dict[str, str] = {}


# ---- helpers ----------------------------------------------------------------------------

FIELDS = ("add_dummy_free_joint", "target_link_human_indices", "wrist_link_name",
          "target_link_names", "target_joint_names", "target_origin_link_names",
          "target_task_link_names", "finger_tip_link_names", "scaling_factor", "normal_delta",
          "huber_delta", "project_dist", "escape_dist", "has_joint_limits",
          "ignore_mimic_joint", "low_pass_alpha", "urdf_dir")


def variant(config, **changes):
    """A copy of config with some fields changed (None removes an optional field)."""
    fields = {name: getattr(config, name) for name in FIELDS}
    fields.update(changes)
    return native.RetargetingConfig(config.type_, config.urdf_path, **fields)


def bundled(hand: str, kind: str):
    return native.load_from_file(str(HANDS / hand / f"{kind}.yml"))


def bundled_pairs():
    return [(hand, kind) for hand, kind, _ in retarget_demo.bundled_configs()]


def masked(text: str) -> str:
    for path, label in sorted(_masks.items(), key=lambda item: -len(item[0])):
        text = text.replace(path, label)
    return text


def outcome(call) -> str:
    """'ClassName: message' of what call raises, or 'ok' and a short view of its value."""
    try:
        value = call()
    except BaseException as e:  # noqa: B902 - the abort derives from BaseException
        return f"{type(e).__name__}: {masked(str(e))}"
    if value is None:
        return "ok"
    return f"ok {masked(value if isinstance(value, str) else repr(value))}"


def line(label: str, value) -> None:
    print(f"{label}: {value}")


def run_clip(retargeter, refs):
    return np.array([retargeter.retarget(ref) for ref in refs])


def urdf_joints(path: pathlib.Path) -> dict[str, dict]:
    """Per movable joint: its limits and, for a mimic joint, its source, multiplier and offset."""
    joints = {}
    for joint in ET.parse(path).getroot().iter("joint"):
        if joint.get("type") not in ("revolute", "prismatic", "continuous"):
            continue
        entry = {"lower": -math.inf, "upper": math.inf}
        limit = joint.find("limit")
        if limit is not None and joint.get("type") != "continuous":
            entry = {"lower": float(limit.get("lower", 0)), "upper": float(limit.get("upper", 0))}
        mimic = joint.find("mimic")
        if mimic is not None:
            entry["mimic"] = (mimic.get("joint"), float(mimic.get("multiplier", 1)),
                              float(mimic.get("offset", 0)))
        joints[joint.get("name")] = entry
    return joints


def urdf_file(config) -> pathlib.Path:
    path = pathlib.Path(config.urdf_path)
    return path if path.is_absolute() else pathlib.Path(config.urdf_dir) / path


def first_index(flags) -> int | None:
    """The first index from which every flag holds to the end."""
    last_false = None
    for i, flag in enumerate(flags):
        if not flag:
            last_false = i
    if last_false is None:
        return 0
    return None if last_false + 1 >= len(flags) else last_false + 1


def fmt(x: float, digits: int = 4) -> str:
    return f"{x:.{digits}g}"


# ---- Ability hand -----------------------------------------------------------------------

ABILITY_SOURCES = ["index_q1", "middle_q1", "ring_q1", "pinky_q1", "thumb_q1", "thumb_q2"]
ABILITY_TIPS = ["thumb_anchor", "index_anchor", "middle_anchor", "ring_anchor", "pinky_anchor"]
# The clip's frame (+x out of the palm, +y to the thumb) turned into Ability's (fingers
# bend towards +y, the thumb sits at -x): a quarter turn about z.
ABILITY_TURN = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])
# Ability's straight fingers reach about 0.9 of the clip's from the wrist.
ABILITY_SCALE = 0.9


def ability_configs():
    if not ABILITY.is_file():
        return {}
    common = dict(target_joint_names=ABILITY_SOURCES, scaling_factor=ABILITY_SCALE,
                  low_pass_alpha=BUNDLED_ALPHA)
    vector = native.RetargetingConfig(
        "vector", str(ABILITY), target_origin_link_names=["base"] * 5 + ["thumb_anchor"] * 4,
        target_task_link_names=ABILITY_TIPS + ABILITY_TIPS[1:],
        target_link_human_indices=[0] * 5 + [4] * 4 + [4, 8, 12, 16, 20, 8, 12, 16, 20], **common)
    position = native.RetargetingConfig(
        "position", str(ABILITY), target_link_names=ABILITY_TIPS,
        target_link_human_indices=[4, 8, 12, 16, 20], huber_delta=0.005, **common)
    return {"vector": vector, "position": position}


def ability_clip(clip: np.ndarray) -> np.ndarray:
    return clip @ ABILITY_TURN.T


# ---- 1. errors --------------------------------------------------------------------------

def errors(clip, tmp: pathlib.Path) -> None:
    print("== 1. user errors")
    quad = HANDS / "quad_hand"
    pos_base = dict(target_link_names=["thumb_tip", "index_tip"], target_link_human_indices=[4, 8],
                    urdf_dir=str(quad))
    vec_base = dict(target_origin_link_names=["palm", "palm"],
                    target_task_link_names=["thumb_tip", "index_tip"],
                    target_link_human_indices=[0, 0, 4, 8], urdf_dir=str(quad))
    dex_base = dict(wrist_link_name="palm", finger_tip_link_names=["thumb_tip", "index_tip"],
                    urdf_dir=str(quad))
    unknown = [
        ("target_link_names (position)", "position",
         {**pos_base, "target_link_names": ["thumb_tip", "no_link"]}),
        ("target_origin_link_names (vector)", "vector",
         {**vec_base, "target_origin_link_names": ["palm", "no_link"]}),
        ("target_task_link_names (vector)", "vector",
         {**vec_base, "target_task_link_names": ["thumb_tip", "no_link"]}),
        ("finger_tip_link_names (dexpilot)", "dexpilot",
         {**dex_base, "finger_tip_link_names": ["thumb_tip", "no_link"]}),
        ("wrist_link_name (dexpilot)", "dexpilot", {**dex_base, "wrist_link_name": "no_link"}),
        ("target_joint_names (position)", "position",
         {**pos_base, "target_joint_names": ["thumb_mcp_joint", "no_joint"]}),
        ("target_joint_names (penta_hand, mimic adaptor)", "position",
         {**pos_base, "urdf_dir": str(HANDS / "penta_hand"),
          "target_joint_names": ["thumb_mcp_joint", "no_joint"]}),
    ]
    for label, kind, kwargs in unknown:
        urdf = "penta_hand.urdf" if "penta" in label else "quad_hand.urdf"
        made = {}
        line(f"1a {label}: construction",
             outcome(lambda: made.setdefault("c", native.RetargetingConfig(kind, urdf, **kwargs))
                     and None))
        if "c" in made:
            config = made["c"]
            line(f"1a {label}: build", outcome(lambda: config.build() and None))
            line(f"1a {label}: build again", outcome(lambda: config.build() and None))
            line(f"1a {label}: repr after", outcome(lambda: repr(config)))

    # 1b, 1c: one YAML line added to a small valid base without optional fields.
    (tmp / "quad_hand.urdf").write_bytes((quad / "quad_hand.urdf").read_bytes())
    base = {"type": "position", "urdf_path": "quad_hand.urdf",
            "target_link_names": "[thumb_tip, index_tip]", "target_link_human_indices": "[4, 8]"}

    def load_yaml(changes):
        fields = {**base, **changes}
        text = "retargeting:\n" + "".join(f"  {k}: {v}\n" for k, v in fields.items())
        path = tmp / "config.yml"
        path.write_text(text)
        return native.load_from_file(str(path))

    shown = ("scaling_factor", "has_joint_limits", "low_pass_alpha", "target_link_names",
             "target_joint_names", "target_link_human_indices")

    def read_back(changes):
        config = load_yaml(changes)
        values = ", ".join(f"{k}={getattr(config, k)!r}" for k in shown)
        built = config.build()
        return f"{values}; build: target_dof={built.target_dof}"

    line("1b/1c base", outcome(lambda: read_back({})))
    for key, value in [
        ("scaling_factr", "1.2"), ("scaling_factor", '"1.1"'), ("scaling_factor", "1,1"),
        ("scaling_factor", "1.1"), ("has_joint_limits", "no"), ("has_joint_limits", "off"),
        ("has_joint_limits", "0"), ("has_joint_limits", "false"), ("has_joint_limits", "False"),
        ("low_pass_alpha", '"0.5"'), ("low_pass_alpha", "0.5"),
        ("target_joint_names", "thumb_rotation_joint"),
        ("target_joint_names", "[thumb_rotation_joint, 3]"),
        ("target_link_names", "thumb_tip"),
        ("target_link_human_indices", "[4, 8.0]"), ("target_link_human_indices", "[4, 8.5]"),
        ("target_link_human_indices", '[4, "8"]'),
    ]:
        line(f"1b/1c YAML `{key}: {value}`", outcome(lambda: read_back({key: value})))
    line("1c YAML `scaling_factor` given twice",
         outcome(lambda: native.load_from_file(str(_duplicate_key_file(tmp)))))

    # 1d
    line("1d load_from_file(missing file, absolute path)",
         outcome(lambda: native.load_from_file(str(tmp / "missing.yml"))))
    line("1d load_from_file(missing file, relative path 'missing.yml')",
         outcome(lambda: native.load_from_file("missing.yml")))
    line("1d load_from_file(a directory)", outcome(lambda: native.load_from_file(str(tmp))))
    line("1d RetargetingConfig.from_file(a directory)",
         outcome(lambda: native.RetargetingConfig.from_file(str(tmp))))

    # 1e
    nowhere = tmp / "configs"
    nowhere.mkdir(exist_ok=True)
    yml = nowhere / "hand.yml"
    yml.write_text("retargeting:\n  type: position\n  urdf_path: hand.urdf\n"
                   "  target_link_names: [thumb_tip]\n  target_link_human_indices: [4]\n")
    line("1e URDF not found, YAML loaded by absolute path, urdf_path 'hand.urdf'",
         outcome(lambda: native.load_from_file(str(yml)).build()))
    with chdir(tmp):
        line("1e URDF not found, YAML loaded as 'configs/hand.yml' from <tmp>",
             outcome(lambda: native.load_from_file("configs/hand.yml").build()))
        line("1e URDF not found, keywords with urdf_dir='configs' from <tmp>",
             outcome(lambda: native.RetargetingConfig(
                 "position", "hand.urdf", target_link_names=["thumb_tip"],
                 target_link_human_indices=[4], urdf_dir="configs").build()))
    line("1e URDF not found, keywords with urdf_dir=<tmp>/configs",
         outcome(lambda: native.RetargetingConfig(
             "position", "hand.urdf", target_link_names=["thumb_tip"],
             target_link_human_indices=[4], urdf_dir=str(nowhere)).build()))
    line("1e URDF not found, keywords with the default urdf_dir",
         outcome(lambda: native.RetargetingConfig(
             "position", "hand.urdf", target_link_names=["thumb_tip"],
             target_link_human_indices=[4]).build()))
    line("1e URDF not found, absolute urdf_path",
         outcome(lambda: native.RetargetingConfig(
             "position", str(tmp / "hand.urdf"), target_link_names=["thumb_tip"],
             target_link_human_indices=[4]).build()))
    (nowhere / "folder.urdf").mkdir(exist_ok=True)
    line("1e URDF path is a directory",
         outcome(lambda: native.RetargetingConfig(
             "position", "folder.urdf", target_link_names=["thumb_tip"],
             target_link_human_indices=[4], urdf_dir=str(nowhere)).build()))

    # 1f
    config = bundled("quad_hand", "vector")
    refs = [hand_refs.reference_builder(config)(frame) for frame in clip]
    seq = config.build()
    line("1f frame of 32 numbers, 33 read (quad_hand vector)",
         outcome(lambda: seq.retarget(refs[0][:-1])))
    for name, call in [("retarget", lambda: seq.retarget(refs[0])), ("get_qpos", seq.get_qpos),
                       ("set_qpos", lambda: seq.set_qpos([0.0] * 16)), ("reset", seq.reset),
                       ("link_positions", lambda: seq.link_positions([0.0] * 16, ["palm"])),
                       ("joint_names", lambda: seq.joint_names),
                       ("link_names", lambda: seq.link_names),
                       ("target_dof", lambda: seq.target_dof),
                       ("fixed_dof", lambda: seq.fixed_dof),
                       ("retarget('abc') (argument error)", lambda: seq.retarget("abc"))]:
        line(f"1f after the abort, {name}", outcome(call))
    line("1f a new build from the same configuration, retarget",
         outcome(lambda: len(config.build().retarget(refs[0]))))
    for kind in TYPES:
        other = bundled("penta_hand", kind)
        ref = hand_refs.reference_builder(other)(clip[0])
        line(f"1f penta_hand {kind}: frame of {len(ref) - 1} numbers, {len(ref)} read",
             outcome(lambda: other.build().retarget(ref[:-1])))
    line("1f empty frame", outcome(lambda: config.build().retarget([])))

    non_finite(clip)

    # 1h
    config = bundled("quad_hand", "position")
    ref = hand_refs.reference_builder(config)(clip[60])
    flat = config.build().retarget(ref)
    array = np.array(ref).reshape(-1, 3)
    line("1h ndarray of shape (8, 3)", outcome(lambda: config.build().retarget(array)))
    line("1h nested list of shape (8, 3)",
         outcome(lambda: config.build().retarget(array.tolist())))
    for label, value in [("a.ravel()", array.ravel()),
                         ("a.ravel().tolist()", array.ravel().tolist()),
                         ("tuple", tuple(ref)),
                         ("a.ravel().astype(float32)", array.ravel().astype(np.float32))]:
        out = config.build().retarget(value)
        same = [v.hex() for v in out] == [v.hex() for v in flat]
        line(f"1h {label}", f"bit for bit as the flat list: {same}; max diff "
             f"{fmt(float(np.abs(np.array(out) - flat).max()), 3)} rad")
    f32 = array.ravel().astype(np.float32)
    line("1h float32 array = the list of its values widened to float64",
         config.build().retarget(f32) == config.build().retarget([float(v) for v in f32]))

    # 1i
    for hand, kind in bundled_pairs():
        config = bundled(hand, kind)
        ref = hand_refs.reference_builder(config)(clip[60])
        exact = config.build().retarget(ref)
        same = all(config.build().retarget(ref + extra) == exact
                   for extra in ([1.0], [1.0, 2.0], [7.0] * 3, [float("nan")] * 4, [1e300] * 7))
        line(f"1i {hand} {kind}: trailing numbers (1, 2, 3, 4 NaN, 7) leave the output "
             f"bit for bit", same)

    # 1j
    base = bundled("quad_hand", "position")
    joints = base.build().joint_names
    ring = [i for i, name in enumerate(joints) if name.startswith("ring")]
    config = variant(base, target_joint_names=[j for j in joints if not j.startswith("ring")],
                     low_pass_alpha=OFF)
    ref = hand_refs.reference_builder(base)(clip[60])
    line("1j quad_hand position without the 4 ring joints: target_dof, fixed_dof",
         (config.build().target_dof, config.build().fixed_dof))
    full = config.build().retarget(ref, [0.1, 0.2, 0.3, 0.4])
    for fixed in ([0.1, 0.2, 0.3, 0.4], [0.1, 0.2, 0.3, 0.4, 9.0, 9.0], [0.1, 0.2], [], None):
        out = config.build().retarget(ref, fixed)
        line(f"1j fixed_qpos={fixed}: ring joints", [out[i] for i in ring])
    short = config.build().retarget(ref, [0.1, 0.2])
    padded = config.build().retarget(ref, [0.1, 0.2, 0.0, 0.0])
    line("1j short fixed_qpos = zero-padded fixed_qpos, bit for bit", short == padded)
    line("1j long fixed_qpos = trimmed, bit for bit",
         config.build().retarget(ref, [0.1, 0.2, 0.3, 0.4, 9.0]) == full)
    seq = config.build()
    seq.retarget(ref)
    line("1j get_qpos([0.1]): ring joints", [seq.get_qpos([0.1])[i] for i in ring])


def _duplicate_key_file(tmp: pathlib.Path) -> pathlib.Path:
    path = tmp / "twice.yml"
    path.write_text("retargeting:\n  type: position\n  urdf_path: quad_hand.urdf\n"
                    "  target_link_names: [thumb_tip]\n  target_link_human_indices: [4]\n"
                    "  scaling_factor: 1.2\n  scaling_factor: 1.3\n")
    return path


@contextlib.contextmanager
def chdir(path: pathlib.Path):
    before = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(before)


def non_finite(clip) -> None:
    """1g: one frame of the clip holds NaN or inf; what comes out then and after."""
    for hand in ("quad_hand", "penta_hand"):
        for kind in TYPES:
            base = bundled(hand, kind)
            refs = [hand_refs.reference_builder(base)(frame) for frame in clip]
            clean = {alpha: run_clip(variant(base, low_pass_alpha=alpha).build(), refs)
                     for alpha in (BUNDLED_ALPHA, OFF)}
            lag = np.abs(clean[BUNDLED_ALPHA][BAD_FRAME:] - clean[OFF][BAD_FRAME:]).max()
            line(f"1g {hand} {kind}: clean clip, filtered vs unfiltered from frame "
                 f"{BAD_FRAME + 1}, max diff", f"{fmt(lag, 3)} rad")
            for alpha in (BUNDLED_ALPHA, OFF):
                config = variant(base, low_pass_alpha=alpha)
                for bad in (math.nan, math.inf):
                    outputs = {}
                    for where in ("one", "all"):
                        frames = [list(ref) for ref in refs]
                        if where == "one":
                            frames[BAD_FRAME][0] = bad
                        else:
                            frames[BAD_FRAME] = [bad] * len(frames[BAD_FRAME])
                        seq = config.build()
                        out = []
                        for t, frame in enumerate(frames):
                            out.append(seq.retarget(frame))
                            if t == BAD_FRAME:
                                raw = seq.get_qpos()
                        outputs[where] = (np.array(out), raw)
                    out, raw = outputs["one"]
                    same = np.array_equal(out, outputs["all"][0], equal_nan=True)
                    line(f"1g {hand} {kind} alpha={alpha} {bad} in frame {BAD_FRAME + 1}",
                         describe_recovery(seq.joint_names, out, raw, clean[alpha], refs,
                                           config, clip) +
                         f"; whole frame {bad} gives the same outputs: {same}")


def describe_recovery(joint_names, out, raw, twin, refs, config, clip) -> str:
    bad = out[BAD_FRAME]
    nonfinite = [name for name, v in zip(joint_names, bad) if not math.isfinite(v)]
    if not nonfinite:
        warm = twin_raw_before(config, refs)
        kept = np.array_equal(np.array(raw), warm)
        state = f"output finite (solver kept its warm start, the previous solve: {kept})"
    elif len(nonfinite) == len(bad):
        state = f"output NaN in all {len(bad)} joints"
    else:
        state = f"output non-finite in {nonfinite}"
    after = out[BAD_FRAME:]
    finite_from = first_index([np.isfinite(q).all() for q in after])
    close = first_index([np.isfinite(q).all() and np.abs(q - w).max() <= JOINT_TOL
                         for q, w in zip(after, twin[BAD_FRAME:])])
    finite_text = "never" if finite_from is None else f"frame {BAD_FRAME + finite_from + 1}"
    close_text = ("not by the clip's end" if close is None else
                  f"after {close} frames (frame {BAD_FRAME + close + 1} on)")
    end_diff = np.abs(out[-1] - twin[-1]).max()
    seq = config.build()
    later = slice(BAD_FRAME + 1, None)
    tips = tip_errors_mm(config, seq, out[later], clip[later]).mean()
    clean_tips = tip_errors_mm(config, seq, twin[later], clip[later]).mean()
    return (f"{state}; finite from {finite_text}; back within {JOINT_TOL} rad of the clean twin "
            f"(same filter) for good: {close_text}; diff at the last frame {fmt(end_diff, 2)} rad; "
            f"tip error over the later frames {tips:.2f} mm (clean {clean_tips:.2f} mm)")


def twin_raw_before(config, refs) -> np.ndarray:
    seq = config.build()
    for ref in refs[:BAD_FRAME]:
        seq.retarget(ref)
    return np.array(seq.get_qpos())


# ---- 2. limits --------------------------------------------------------------------------

def limits(clip) -> None:
    print("== 2. joint limits over the clip (outputs with each configuration's own filter)")
    cases = [(f"{hand} {kind}", bundled(hand, kind), clip) for hand, kind in bundled_pairs()]
    turned = ability_clip(clip)
    cases += [(f"ability {kind}", config, turned) for kind, config in ability_configs().items()]
    if not ABILITY.is_file():
        line("2 Ability hand", f"{ABILITY} not found, left out")
    else:
        line("2 Ability configurations",
             f"vector (base->anchor x5, thumb_anchor->finger anchor x4) and position (5 anchors), "
             f"over {ABILITY_SOURCES}, scaling_factor {ABILITY_SCALE}, alpha {BUNDLED_ALPHA}; "
             f"clip keypoints turned a quarter turn about z (x_ability = -y_clip, "
             f"y_ability = x_clip)")
    mimic_shown = set()
    for label, config, frames in cases:
        joints = urdf_joints(urdf_file(config))
        build_refs = hand_refs.reference_builder(config)
        refs = [build_refs(frame) for frame in frames]
        for limited in (True, False):
            seq = variant(config, has_joint_limits=limited).build()
            out = run_clip(seq, refs)
            names = seq.joint_names
            worst = {"optimised": (0.0, None), "mimic": (0.0, None)}
            ratio = 0.0
            outside = 0
            for j, name in enumerate(names):
                lo, hi = joints[name]["lower"], joints[name]["upper"]
                excess = float(np.maximum(lo - out[:, j], out[:, j] - hi).max())
                group = "mimic" if "mimic" in joints[name] else "optimised"
                if excess > worst[group][0]:
                    worst[group] = (excess, name)
                if group == "mimic":
                    ratio = max(ratio, excess / (abs(joints[name]["mimic"][1]) * 1e-3))
                outside += int((np.maximum(lo - out[:, j], out[:, j] - hi) > 0).sum())
            text = (f"optimised {worst['optimised'][0]:.6g} rad ({worst['optimised'][1]}), "
                    f"<= 0.001: {worst['optimised'][0] <= 1e-3}")
            if any("mimic" in joints[name] for name in names):
                text += (f"; mimic {worst['mimic'][0]:.6g} rad ({worst['mimic'][1]}), "
                         f"at most {ratio:.6g} x (multiplier x 0.001)")
            line(f"2 {label} has_joint_limits={limited}: largest excess over a URDF limit",
                 f"{text}; values outside their limit: {outside} of {out.size}")
            if limited and label.startswith("ability"):
                err = ability_tip_errors_mm(config, seq, out, frames)
                used = {name: (round(float(out[:, names.index(name)].min()), 3),
                               round(float(out[:, names.index(name)].max()), 3))
                        for name in ("index_q1", "thumb_q1", "thumb_q2")}
                line(f"2 {label}: tip error against the turned, scaled human tips",
                     f"mean {err.mean():.2f} mm, max {err.max():.2f} mm; ranges used {used}")
        hand = label.split()[0]
        if hand not in mimic_shown:
            mimic_shown.add(hand)
            for name, entry in joints.items():
                if "mimic" not in entry:
                    continue
                source, mult, offset = entry["mimic"]
                lo, hi = joints[source]["lower"], joints[source]["upper"]
                ends = sorted((mult * lo + offset, mult * hi + offset))
                wide = sorted((mult * (lo - 1e-3) + offset, mult * (hi + 1e-3) + offset))
                beyond = max(0.0, entry["lower"] - wide[0], wide[1] - entry["upper"])
                line(f"2 {hand} mimic {name} = {mult:g} x {source} + {offset:g}",
                     f"implied by the source's limits [{fmt(ends[0], 6)}, {fmt(ends[1], 6)}], "
                     f"its own URDF limits [{entry['lower']:g}, {entry['upper']:g}]; the most it "
                     f"can pass them with the source 0.001 outside: {fmt(beyond, 3)} rad "
                     f"(multiplier x 0.001 = {fmt(abs(mult) * 1e-3, 3)})")


def ability_tip_errors_mm(config, retargeter, qpos, frames) -> np.ndarray:
    human = [4, 8, 12, 16, 20]
    errors = []
    for q, frame in zip(qpos, frames):
        robot = np.array(retargeter.link_positions(list(q), ABILITY_TIPS))
        errors.append(np.linalg.norm(robot - config.scaling_factor * frame[human], axis=1).mean())
    return 1e3 * np.array(errors)


# ---- 3. first frames --------------------------------------------------------------------

def settle_index(out, err, reference, reference_err) -> int | None:
    """0-based index of the first output from which every later one is within the joint and
    tip tolerances of the reference."""
    return first_index([np.abs(q - reference).max() <= JOINT_TOL and
                        abs(e - reference_err) <= TIP_TOL for q, e in zip(out, err)])


def first_frames(clip) -> None:
    print(f"== 3. first frames (the clip's first {STILL_FRAMES} frames are one open hand: "
          f"{all(np.array_equal(clip[0], f) for f in clip[:STILL_FRAMES])}; frame "
          f"{STILL_FRAMES + 1} differs: {not np.array_equal(clip[0], clip[STILL_FRAMES])}); "
          f"frames count from 1; 'settled' = within {JOINT_TOL} rad and {TIP_TOL} mm tip error of "
          f"the reference output from then on")
    for hand, kind in bundled_pairs():
        base = bundled(hand, kind)
        ref0 = hand_refs.reference_builder(base)(clip[0])
        for alpha in (BUNDLED_ALPHA, OFF):
            config = variant(base, low_pass_alpha=alpha)
            seq = config.build()
            out = np.array([seq.retarget(ref0) for _ in range(LONG_STILL)])
            err = tip_errors_mm(config, seq, out, [clip[0]] * len(out))
            settled, settled_err = out[STILL_FRAMES - 1], err[STILL_FRAMES - 1]
            at = settle_index(out[:STILL_FRAMES], err[:STILL_FRAMES], settled, settled_err)
            last_step = np.abs(out[STILL_FRAMES - 1] - out[STILL_FRAMES - 2]).max()
            at_long = settle_index(out, err, out[-1], err[-1])
            label = f"3 {hand} {kind} alpha={alpha}"
            line(f"{label}: tip error (mm) at frames 1 to {STILL_FRAMES}",
                 " ".join(f"{e:.1f}" for e in err[:STILL_FRAMES]))
            line(f"{label}: settled on the output of frame {STILL_FRAMES} from frame",
                 f"{at + 1}; step from frame {STILL_FRAMES - 1} to {STILL_FRAMES}: "
                 f"{fmt(last_step, 2)} rad; tip error at frame 1 {err[0]:.2f} mm, frame "
                 f"{STILL_FRAMES} {settled_err:.2f} mm; frame 1 off frame {STILL_FRAMES} by "
                 f"{fmt(np.abs(out[0] - settled).max(), 3)} rad")
            line(f"{label}: same frame {LONG_STILL} times",
                 f"settled on the output of call {LONG_STILL} from call "
                 f"{'never' if at_long is None else at_long + 1}; tip error at call 100 "
                 f"{err[99]:.2f} mm, call {LONG_STILL} {err[-1]:.2f} mm; output of frame "
                 f"{STILL_FRAMES} off call {LONG_STILL} by "
                 f"{fmt(np.abs(settled - out[-1]).max(), 3)} rad; last step "
                 f"{fmt(np.abs(out[-1] - out[-2]).max(), 2)} rad")
            # (i) k extra calls on the first frame: the clip's first output is then the
            # retargeter's output of call k + 1, so k = settling frame - 1.
            line(f"{label}: extra first-frame calls that suffice (against frame {STILL_FRAMES}, "
                 f"against call {LONG_STILL})",
                 f"{at}, {'none' if at_long is None else at_long}")
            # (ii) set_qpos with a vector from a scratch retargeter after the still frames.
            scratch = config.build()
            for _ in range(STILL_FRAMES):
                last = scratch.retarget(ref0)
            for seed_label, seed in (("its output", last), ("its get_qpos()", scratch.get_qpos())):
                seq_s = config.build()
                seq_s.set_qpos(seed)
                first = np.array(seq_s.retarget(ref0))
                raw = np.array(seq_s.get_qpos())
                e = tip_errors_mm(config, seq_s, [first], [clip[0]])[0]
                line(f"{label}: set_qpos({seed_label} after {STILL_FRAMES} calls), first output",
                     f"off frame {STILL_FRAMES}'s output by "
                     f"{fmt(np.abs(first - settled).max(), 3)} rad (bit for bit: "
                     f"{np.array_equal(first, settled)}), tip error {e:.2f} mm; "
                     f"the filter passes the first solve unchanged: {np.array_equal(first, raw)}")


# ---- 4. DexPilot steps ------------------------------------------------------------------

def projection_events(config, refs) -> dict[str, list[tuple[int, str]]]:
    """Per finger pair, the frames (from 1) where it enters or leaves the projection, from the
    human tip distances as the retargeter tests them: first-stage pairs (thumb with each other
    finger) by project_dist and escape_dist, then the pairs of the other fingers, projected
    while both their thumb pairs are and they are at most 0.03 apart."""
    tips = config.finger_tip_link_names
    n = len(tips)
    second = [(a, b) for a in range(n - 2) for b in range(a + 1, n - 1)]
    labels = [f"{tips[0]}-{tips[m + 1]}" for m in range(n - 1)]
    labels += [f"{tips[a + 1]}-{tips[b + 1]} (second stage)" for a, b in second]
    state = [False] * len(labels)
    events = {label: [] for label in labels}
    for t, ref in enumerate(refs):
        d = [math.sqrt(sum(v * v for v in ref[3 * m:3 * m + 3])) for m in range(len(labels))]
        before = list(state)
        for m in range(n - 1):
            if config.project_dist > d[m]:
                state[m] = True
            if d[m] > config.escape_dist:
                state[m] = False
        for k, (a, b) in enumerate(second):
            state[n - 1 + k] = state[a] and state[b] and d[n - 1 + k] <= 0.03
        for m, label in enumerate(labels):
            if state[m] != before[m]:
                events[label].append((t + 1, "enters" if state[m] else "leaves"))
    return events


def steps(out: np.ndarray) -> np.ndarray:
    return np.abs(np.diff(out, axis=0)).max(axis=1)


def low_pass(raw: np.ndarray, alpha: float) -> np.ndarray:
    """The retargeter's filter over unfiltered outputs (the solver never sees the filter)."""
    y = raw[0].copy()
    out = [y.copy()]
    for x in raw[1:]:
        y = (x - y) * alpha + y
        out.append(y.copy())
    return np.array(out)


def dexpilot_steps(clip) -> None:
    print("== 4. DexPilot steps over the clip")
    for hand in ("quad_hand", "penta_hand"):
        base = bundled(hand, "dexpilot")
        refs = [hand_refs.reference_builder(base)(frame) for frame in clip]
        events = projection_events(base, refs)
        event_frames = sorted({t for found in events.values() for t, _ in found})
        line(f"4 {hand} dexpilot projection", f"project_dist {base.project_dist}, escape_dist "
             f"{base.escape_dist}, second stage at most 0.03")
        for pair, found in events.items():
            line(f"4 {hand} pair {pair}",
                 ", ".join(f"{what} at frame {t}" for t, what in found) or "never projected")
        raw = None
        for alpha in (OFF, BUNDLED_ALPHA, 0.1):
            seq = variant(base, low_pass_alpha=alpha).build()
            out = run_clip(seq, refs)
            if alpha == OFF:
                raw = out
            s = steps(out)
            top = np.argsort(-s, kind="stable")[:5]
            names = seq.joint_names
            worst = [f"frame {t + 2}: {s[t]:.3f} "
                     f"({names[int(np.argmax(np.abs(out[t + 1] - out[t])))]})" for t in top]
            line(f"4 {hand} dexpilot alpha={alpha}: largest steps (rad)", "; ".join(worst))
            big = [t + 2 for t in range(len(s)) if s[t] > 0.1]
            on_event = [t for t in big if t in event_frames]
            after_event = [t for t in big if t - 1 in event_frames]
            line(f"4 {hand} dexpilot alpha={alpha}: frames with a step > 0.1 rad",
                 f"{big}; at a projection change: {on_event}; the frame after one: {after_event}")
        top_frames = [int(t) + 2 for t in np.argsort(-steps(raw), kind="stable")[:5]]
        for kind in ("vector", "position"):
            other = bundled(hand, kind)
            other_refs = [hand_refs.reference_builder(other)(frame) for frame in clip]
            s = steps(run_clip(variant(other, low_pass_alpha=OFF).build(), other_refs))
            moving = s[STILL_FRAMES - 1:]
            line(f"4 {hand} {kind} alpha={OFF}: steps at the dexpilot's top frames {top_frames}",
                 f"{[round(float(s[t - 2]), 3) for t in top_frames]}; largest {s.max():.3f} at "
                 f"frame {int(np.argmax(s)) + 2}, from frame {STILL_FRAMES + 1} on "
                 f"{moving.max():.3f} at frame {int(np.argmax(moving)) + STILL_FRAMES + 1}")
        best = None
        for step in range(100, 0, -1):
            alpha = step / 100
            if steps(low_pass(raw, alpha)).max() < 0.1:
                best = alpha
                break
        if best is None:
            line(f"4 {hand} dexpilot: alpha keeping every step below 0.1 rad", "none down to 0.01")
            continue
        check = steps(run_clip(variant(base, low_pass_alpha=best).build(), refs)).max()
        lag = math.log(0.1) / math.log(1 - best) if best < 1 else 0.0
        line(f"4 {hand} dexpilot: largest alpha (0.01 steps) keeping every step below 0.1 rad",
             f"{best} (largest step then {check:.4f} rad through the retargeter); 90% of a step "
             f"after log(0.1)/log(1-alpha) = {lag:.1f} frames ({lag / 30:.2f} s at 30 frames/s)")


# ---- 5. mimic joints listed or not ------------------------------------------------------

def mimic_listing(clip) -> None:
    print("== 5. penta_hand vector: mimic joints listed or not")
    base = bundled("penta_hand", "vector")
    refs = [hand_refs.reference_builder(base)(frame) for frame in clip]
    joints = urdf_joints(urdf_file(base))
    mimic = [name for name, entry in joints.items() if "mimic" in entry]

    def over_clip(label, config, fixed=None):
        made = {}
        text = outcome(lambda: made.setdefault("seq", config.build()) and None)
        if "seq" not in made:
            line(f"5 {label}", text)
            return
        seq = made["seq"]
        out = np.array([seq.retarget(ref, fixed) for ref in refs])
        err = tip_errors_mm(config, seq, out, clip)
        follows = all(
            abs(q[seq.joint_names.index(name)] -
                (joints[name]["mimic"][1] * q[seq.joint_names.index(joints[name]["mimic"][0])] +
                 joints[name]["mimic"][2])) < 1e-12
            for q in out for name in mimic)
        values = sorted({round(float(out[t, seq.joint_names.index(n)]), 6)
                         for t in range(len(out)) for n in mimic})
        shown = values if len(values) <= 3 else f"{len(values)} distinct values"
        line(f"5 {label}",
             f"builds; target_dof={seq.target_dof}, fixed_dof={seq.fixed_dof}; tip error mean "
             f"{err.mean():.2f} mm, max {err.max():.2f} mm; mimic joints = multiplier x source "
             f"in every frame: {follows}; mimic values: {shown}")

    over_clip("bundled (6 driven joints listed)", base)
    over_clip("target_joint_names omitted (all 15 optimised)",
              variant(base, target_joint_names=None))
    listed = base.target_joint_names
    over_clip("index_pip_joint listed with its source",
              variant(base, target_joint_names=listed + ["index_pip_joint"]))
    over_clip("all mimic joints listed with their sources",
              variant(base, target_joint_names=listed + mimic))
    line("5 a mimic source (index_mcp_joint) missing from target_joint_names",
         outcome(lambda: variant(base, target_joint_names=[j for j in listed
                                                           if j != "index_mcp_joint"]).build()))
    ignore = variant(base, ignore_mimic_joint=True)
    over_clip("ignore_mimic_joint true, mimic joints not listed", ignore)
    seq = ignore.build()
    fixed_names = [name for name in seq.joint_names if name not in listed]
    line("5 ignore_mimic_joint true: fixed joints (fixed_qpos order)", fixed_names)
    over_clip("ignore_mimic_joint true, fixed_qpos 0.5 for every fixed joint", ignore,
              [0.5] * len(fixed_names))


SECTIONS = {"errors": None, "limits": limits, "first": first_frames, "dexpilot": dexpilot_steps,
            "mimic": mimic_listing}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sections", nargs="*", metavar="section",
                        help="any of " + ", ".join(SECTIONS) + " (default: all)")
    args = parser.parse_args(argv)
    unknown = [name for name in args.sections if name not in SECTIONS]
    if unknown:
        parser.error(f"unknown section {unknown[0]!r}")

    global native
    from orvel_py import _native
    native = _native

    clip = retarget_demo.load_clip()
    np.set_printoptions(precision=6)
    with tempfile.TemporaryDirectory() as tmp:
        tmp_path = pathlib.Path(tmp)
        _masks[str(tmp_path)] = "<tmp>"
        _masks[os.getcwd()] = "<cwd>"
        if os.getcwd() != str(ROOT):
            _masks[str(ROOT)] = "<repo>"
        print(f"orvel {native.__version__}; clip of {len(clip)} frames; bundled alpha "
              f"{BUNDLED_ALPHA}, off = {OFF}")
        for name in args.sections or list(SECTIONS):
            if name == "errors":
                errors(clip, tmp_path)
            else:
                SECTIONS[name](clip)
    return 0


if __name__ == "__main__":
    sys.exit(main())
