"""The caller-side reference helper of the examples: layouts per retargeting type."""

from types import SimpleNamespace

import numpy as np
import pytest

from examples import hand_refs

# Keypoint k sits at (k, 10k, 100k), so every difference names its two keypoints.
KEYPOINTS = np.array([[k, 10.0 * k, 100.0 * k] for k in range(21)])


def diff(task, origin):
    return list(KEYPOINTS[task] - KEYPOINTS[origin])


# DexPilot vector order written out by hand: finger pairs (tip i - tip j, i < j,
# first finger first), then every tip minus the wrist.
FIVE_FINGER_ORDER = [(4, 8), (4, 12), (4, 16), (4, 20), (8, 12), (8, 16), (8, 20),
                     (12, 16), (12, 20), (16, 20), (4, 0), (8, 0), (12, 0), (16, 0), (20, 0)]


@pytest.mark.parametrize("tips, order", [
    ([4, 8], [(4, 8), (4, 0), (8, 0)]),
    ([4, 8, 12], [(4, 8), (4, 12), (8, 12), (4, 0), (8, 0), (12, 0)]),
    ([4, 8, 12, 16], [(4, 8), (4, 12), (4, 16), (8, 12), (8, 16), (12, 16),
                      (4, 0), (8, 0), (12, 0), (16, 0)]),
    ([4, 8, 12, 16, 20], FIVE_FINGER_ORDER),
])
def test_dexpilot_vectors_follow_optimizer_order(tips, order):
    expected = [x for task, origin in order for x in diff(task, origin)]
    assert hand_refs.dexpilot_refs(KEYPOINTS, tips) == pytest.approx(expected)


def test_vector_refs_are_task_minus_origin_per_row_pair():
    refs = hand_refs.vector_refs(KEYPOINTS, [0, 0, 4, 8, 12, 8])
    assert refs == pytest.approx(diff(8, 0) + diff(12, 0) + diff(8, 4))


def test_odd_index_count_is_refused():
    with pytest.raises(ValueError):
        hand_refs.vector_refs(KEYPOINTS, [0, 0, 4])


def test_position_refs_are_scaled_points():
    refs = hand_refs.position_refs(KEYPOINTS, [8, 4], scale=2.0)
    assert refs == pytest.approx(list(2.0 * KEYPOINTS[8]) + list(2.0 * KEYPOINTS[4]))


@pytest.mark.parametrize("names, tips", [
    (["thumb_tip", "index_tip", "middle_tip", "ring_tip"], [4, 8, 12, 16]),
    (["Little_Tip", "RING", "thumb_distal"], [20, 16, 4]),
    (["pinky_tip", "thumb_tip"], [20, 4]),
    # Unnamed fingers take the unused tips in thumb-to-little order.
    (["link_a", "index_tip", "link_b"], [4, 8, 12]),
])
def test_finger_names_pick_human_tips(names, tips):
    assert hand_refs.finger_keypoints(names) == tips


def config(**fields):
    base = dict(type_="vector", target_link_human_indices=None, finger_tip_link_names=None,
                scaling_factor=1.0)
    base.update(fields)
    return SimpleNamespace(**base)


def test_builder_follows_configuration():
    vector = hand_refs.reference_builder(config(target_link_human_indices=[0, 4, 8, 8]))
    assert vector(KEYPOINTS) == pytest.approx(diff(8, 0) + diff(8, 4))

    position = hand_refs.reference_builder(
        config(type_="position", target_link_human_indices=[4], scaling_factor=1.5))
    assert position(KEYPOINTS) == pytest.approx(list(1.5 * KEYPOINTS[4]))

    by_name = hand_refs.reference_builder(
        config(type_="dexpilot", finger_tip_link_names=["index_tip", "thumb_tip"]))
    assert by_name(KEYPOINTS) == pytest.approx(diff(8, 4) + diff(8, 0) + diff(4, 0))

    # Indices for every vector (origins, then tasks) win over the names.
    explicit = hand_refs.reference_builder(config(
        type_="dexpilot", finger_tip_link_names=["index_tip", "thumb_tip"],
        target_link_human_indices=[3, 0, 0, 7, 7, 3]))
    assert explicit(KEYPOINTS) == pytest.approx(diff(7, 3) + diff(7, 0) + diff(3, 0))


def test_fingertip_links_pair_robot_tips_with_human_tips():
    links = ["palm", "thumb_tip", "thumb_distal_link", "index_tip", "little_tip", "tip"]
    assert hand_refs.fingertip_links(links) == [("thumb_tip", 4), ("index_tip", 8), ("little_tip", 20)]
