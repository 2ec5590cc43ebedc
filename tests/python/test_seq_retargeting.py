"""SeqRetargeting: members, results against an independent forward kinematics,
the abort guard and the poisoned lock."""

import gc
import math
import sys

import numpy as np
import pytest

import orvel_py._native as native
from conftest import (
    FIXTURES, JOINTS, LIMITS, LINKS, TIPS, abort_exception, dexpilot_config, dexpilot_ref,
    motion, position_config, position_ref, tri_hand_positions, vector_config, vector_ref,
)

MIDPOINTS = [(lo + hi) * 0.5 for lo, hi in LIMITS]


def test_reads_of_a_new_retargeter(retargeter):
    assert retargeter.joint_names == JOINTS
    assert retargeter.link_names == LINKS
    assert (retargeter.target_dof, retargeter.fixed_dof) == (6, 0)
    assert all(type(v) is int for v in (retargeter.target_dof, retargeter.fixed_dof))
    qpos = retargeter.get_qpos()
    assert all(type(v) is float for v in qpos)
    assert qpos == MIDPOINTS
    assert retargeter.get_qpos(None) == qpos == retargeter.get_qpos([])


def test_returned_lists_are_new(retargeter):
    names = retargeter.joint_names
    names[0] = "changed"
    assert retargeter.joint_names == JOINTS
    assert retargeter.joint_names is not retargeter.joint_names
    q = retargeter.get_qpos()
    q[0] = 99.0
    assert retargeter.get_qpos() == MIDPOINTS


def test_fixed_joints_and_their_values():
    seq = position_config(target_joint_names=["index_j1", "thumb_j2"]).build()
    assert (seq.target_dof, seq.fixed_dof) == (2, 4)
    assert seq.target_dof + seq.fixed_dof == len(seq.joint_names)
    # Fixed values go to the remaining joints in ascending model order.
    expected = [0.1, MIDPOINTS[1], MIDPOINTS[2], 0.2, 0.3, 0.4]
    assert seq.get_qpos([0.1, 0.2, 0.3, 0.4, 0.5]) == expected
    assert seq.get_qpos([0.1]) == [0.1, MIDPOINTS[1], MIDPOINTS[2], 0.0, 0.0, 0.0]
    out = seq.retarget(position_ref(motion()[5]), [0.1, 0.2, 0.3, 0.4])
    assert [out[i] for i in (0, 3, 4, 5)] == [0.1, 0.2, 0.3, 0.4]


def test_link_positions_against_independent_kinematics(retargeter):
    for q in motion(7):
        got = retargeter.link_positions(q, LINKS + ["index_tip"])
        expected = tri_hand_positions(q)
        assert len(got) == len(LINKS) + 1
        for name, point in zip(LINKS + ["index_tip"], got):
            assert type(point) is tuple and len(point) == 3
            assert all(type(v) is float for v in point)
            assert point == pytest.approx(tuple(expected[name]), abs=1e-12), name
    assert retargeter.link_positions(MIDPOINTS, []) == []


def test_link_positions_failures_leave_the_object_usable(retargeter):
    with pytest.raises(ValueError) as info:
        retargeter.link_positions(MIDPOINTS[:-1], ["palm"])
    assert type(info.value) is ValueError
    assert str(info.value) == "Expected qpos length 6, got 5"
    with pytest.raises(ValueError, match="^Link nowhere not found$"):
        retargeter.link_positions(MIDPOINTS, ["palm", "nowhere"])
    assert retargeter.link_positions(MIDPOINTS, ["palm"]) == [(0.0, 0.0, 0.0)]


def test_position_retargeting_recovers_the_generating_joints():
    seq = native.load_from_file(str(FIXTURES / "position.yml")).build()
    for q in motion(12)[::3]:
        out = seq.retarget(position_ref(q))
        assert len(out) == 6
        got = seq.link_positions(out, TIPS)
        want = [tuple(tri_hand_positions(q)[t]) for t in TIPS]
        for a, b in zip(got, want):
            assert a == pytest.approx(b, abs=5e-3)


def test_vector_retargeting_follows_scaled_targets():
    seq = native.load_from_file(str(FIXTURES / "vector.yml")).build()
    seq_unfiltered = vector_config(scaling_factor=1.25, low_pass_alpha=2.0, normal_delta=0.0).build()
    frames = motion(16)
    for q in frames:
        out = seq_unfiltered.retarget(vector_ref(q, 1.25))
        tips = seq_unfiltered.link_positions(out, TIPS)
        want = [tuple(tri_hand_positions(q)[t]) for t in TIPS]
        for a, b in zip(tips, want):
            assert a == pytest.approx(b, abs=5e-3)
    # The filtered retargeter blends with alpha 0.5: second output = y1 + 0.5 (v2 - y1).
    y1 = seq.retarget(vector_ref(frames[0], 1.25))
    v2 = seq.get_qpos()
    assert v2 == pytest.approx(y1, abs=0)
    y2 = seq.retarget(vector_ref(frames[4], 1.25))
    v2 = seq.get_qpos()
    assert y2 == pytest.approx([a + 0.5 * (b - a) for a, b in zip(y1, v2)], abs=1e-15)


def test_dexpilot_with_mimic_joints():
    seq = native.load_from_file(str(FIXTURES / "dexpilot.yml")).build()
    q = motion()[6]
    out = seq.retarget(dexpilot_ref([q[0], q[1], q[2], 0.8 * q[2], q[4], 0.8 * q[4]]))
    assert len(out) == 6
    # Mimic joints follow their sources.
    assert out[3] == pytest.approx(0.8 * out[2], abs=1e-12)
    assert out[5] == pytest.approx(0.8 * out[4], abs=1e-12)
    assert seq.get_qpos()[3] == pytest.approx(0.8 * seq.get_qpos()[2], abs=1e-12)


@pytest.mark.parametrize("fixed", ["omitted", None, []])
def test_absent_fixed_values_are_alike(fixed):
    ref = vector_ref(motion()[2])
    seq = vector_config().build()
    baseline = seq.retarget(ref)
    seq2 = vector_config().build()
    out = seq2.retarget(ref) if fixed == "omitted" else seq2.retarget(ref, fixed)
    assert out == baseline


def test_set_qpos_and_reset(retargeter):
    retargeter.set_qpos([0.5, 0.6])
    assert retargeter.get_qpos() == [0.5, 0.6] + MIDPOINTS[2:]
    retargeter.set_qpos([9.0] * 6)
    assert retargeter.get_qpos() == [9.0] * 6
    assert retargeter.reset() is None
    assert retargeter.get_qpos() == MIDPOINTS


def test_abort_during_a_frame_poisons_only_that_object():
    config = vector_config()
    seq, other = config.build(), config.build()
    caught = None
    try:
        try:
            seq.retarget([0.1, 0.2])  # fewer than three numbers per target
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("the abort was caught as an Exception")
    except BaseException as e:  # noqa: B902
        caught = e
    assert type(caught) is abort_exception()
    assert len(caught.args) == 1 and type(caught.args[0]) is str and caught.args[0]

    poisoned = [
        lambda: seq.retarget([0.0] * 9),
        lambda: seq.reset(),
        lambda: seq.set_qpos(MIDPOINTS),
        lambda: seq.get_qpos(),
        lambda: seq.link_positions(MIDPOINTS, ["palm"]),
        lambda: seq.joint_names,
        lambda: seq.link_names,
        lambda: seq.fixed_dof,
        lambda: seq.target_dof,
    ]
    for call in poisoned * 2:
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError
        assert str(info.value) == "SeqRetargeting lock poisoned"
    # Argument errors come before the lock.
    with pytest.raises(TypeError, match="^argument 'ref_value': "):
        seq.retarget("abc")
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        seq.retarget()

    assert len(other.retarget(vector_ref(motion()[1]))) == 6
    assert other.fixed_dof == 0
    assert len(config.build().retarget(vector_ref(motion()[1]))) == 6
    del seq
    gc.collect()


def test_argument_iteration_may_call_back_into_the_same_object(retargeter):
    seen = []

    class Reentrant:
        def __len__(self):
            return 6

        def __getitem__(self, i):
            if i >= 6:
                raise IndexError(i)
            seen.append(retargeter.get_qpos())
            return 0.25

    retargeter.set_qpos(Reentrant())
    assert len(seen) == 6
    assert retargeter.get_qpos() == [0.25] * 6
    out = retargeter.retarget(vector_ref(motion()[0]), Reentrant())
    assert len(out) == 6


def test_retargeter_outlives_its_config():
    config = vector_config()
    seq = config.build()
    del config
    gc.collect()
    assert len(seq.retarget(vector_ref(motion()[3]))) == 6


def test_objects_release_their_class_reference():
    config = vector_config()
    for cls, make in ((native.SeqRetargeting, config.build),
                      (native.RetargetingConfig, vector_config)):
        make()
        before = sys.getrefcount(cls)
        many = [make() for _ in range(50)]
        assert sys.getrefcount(cls) >= before + 50
        del many
        assert sys.getrefcount(cls) == before


def test_reference_values_beyond_the_targets_are_ignored():
    ref = vector_ref(motion()[8])
    a = vector_config().build().retarget(ref)
    b = vector_config().build().retarget(np.concatenate([ref, [1.0, 2.0, 3.0, 4.0]]))
    assert a == b


def _hex(values):
    return [float(v).hex() for v in values]


@pytest.mark.parametrize("make_config, make_ref", [
    (vector_config, vector_ref),
    (position_config, position_ref),
    (dexpilot_config, dexpilot_ref),
], ids=["vector", "position", "dexpilot"])
@pytest.mark.parametrize("bad", [float("inf"), float("nan")], ids=["inf", "nan"])
def test_one_non_finite_frame_does_not_ruin_later_filtered_frames(make_config, make_ref, bad):
    # A tracker that loses the hand for one frame hands over such a frame.
    alpha = 0.3
    frames = [make_ref(q) for q in motion(6)]
    frames[2] = list(frames[2])
    frames[2][1] = bad
    filtered = make_config(low_pass_alpha=alpha).build()
    raw = make_config(low_pass_alpha=-1.0).build()  # the same solves, unfiltered
    previous = None
    for t, frame in enumerate(frames):
        got = filtered.retarget(frame)
        v = raw.retarget(frame)
        if previous is None:
            expected = v
        else:
            # A non-finite filter entry restarts from the sample; finite ones blend as always.
            expected = [x if not math.isfinite(y) else (x - y) * alpha + y
                        for x, y in zip(v, previous)]
        assert _hex(got) == _hex(expected), t
        if t > 2:
            assert all(math.isfinite(y) for y in got), t
        previous = got
