"""Repeated calls neither leak references nor grow memory."""

import gc
import sys
import tracemalloc

import pytest

import orvel_py._native as native
from conftest import FIXTURES, SANITIZED, TIPS, motion, vector_config, vector_ref

CALLS = 100_000


def _rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def _loop(fn, calls=CALLS):
    # Warm up so that caches and allocator pools are in place before measuring.
    for _ in range(1000):
        fn()
    gc.collect()
    tracemalloc.start()
    rss = _rss_bytes()
    before = tracemalloc.take_snapshot()
    for _ in range(calls):
        fn()
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    python_growth = sum(s.size_diff for s in after.compare_to(before, "filename"))
    return python_growth, _rss_bytes() - rss


def _assert_bounded(python_growth, rss_growth):
    assert python_growth < 64 * 1024
    # ASan keeps freed blocks in a quarantine of up to 256 MiB before reusing
    # them, so resident memory grows by design under the sanitizers; the
    # reference counts and the traced Python memory still read the same there.
    if not SANITIZED:
        assert rss_growth < 8 * 1024 * 1024


@pytest.fixture(scope="module")
def cheap():
    # Two optimised joints keep each frame cheap enough for 100k calls.
    return vector_config(target_joint_names=["index_j1", "index_j2"]).build()


def test_retarget_does_not_leak(cheap):
    ref = vector_ref(motion()[3])
    fixed = [0.1, 0.2, 0.3, 0.4]
    tracked = [ref, fixed, ref[0], fixed[0], None]
    counts = [sys.getrefcount(o) for o in tracked]
    objects = len(gc.get_objects())
    python_growth, rss_growth = _loop(lambda: cheap.retarget(ref, fixed))
    assert [sys.getrefcount(o) for o in tracked][:4] == counts[:4]
    assert len(gc.get_objects()) - objects < 100
    _assert_bounded(python_growth, rss_growth)


def test_other_members_do_not_leak(cheap):
    q = cheap.get_qpos()
    names = TIPS + ["palm"]
    counts = [sys.getrefcount(o) for o in (q, names, names[0])]

    def calls():
        cheap.get_qpos(None)
        cheap.set_qpos(q)
        cheap.link_positions(q, names)
        cheap.joint_names
        cheap.fixed_dof

    python_growth, rss_growth = _loop(calls, CALLS // 5)
    assert [sys.getrefcount(o) for o in (q, names, names[0])] == counts
    _assert_bounded(python_growth, rss_growth)


def test_failing_calls_do_not_leak(cheap):
    bad = [1.0, "x"]

    def calls():
        for fn in (lambda: native.RetargetingConfig("vector", "x", target_link_human_indices=[-1]),
                   lambda: cheap.retarget(bad),
                   lambda: native.load_from_file(str(FIXTURES / "missing.yml")),
                   lambda: cheap.link_positions([0.0], ["palm"])):
            try:
                fn()
            except (TypeError, ValueError):
                pass

    python_growth, rss_growth = _loop(calls, CALLS // 4)
    _assert_bounded(python_growth, rss_growth)


def test_config_construction_and_reads_do_not_leak():
    path = str(FIXTURES / "vector.yml")

    def calls():
        c = vector_config(scaling_factor=0.5)
        repr(c)
        c.target_link_human_indices
        c.urdf_dir
        native.load_from_file(path)

    python_growth, rss_growth = _loop(calls, CALLS // 4)
    _assert_bounded(python_growth, rss_growth)
