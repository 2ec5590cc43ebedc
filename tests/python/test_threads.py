"""Several Python threads at once: each on its own retargeter, and all on one."""

import threading

from conftest import motion, vector_config, vector_ref

FRAMES = [vector_ref(q) for q in motion(40)]


def _run_all(seq):
    return [seq.retarget(ref) for ref in FRAMES]


def _start(targets):
    errors = []

    def wrap(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # noqa: B902 - reported below
                errors.append(e)
        return run

    threads = [threading.Thread(target=wrap(fn)) for fn in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a thread did not finish"
    assert not errors, errors


def test_threads_each_on_its_own_retargeter_match_a_serial_run():
    config = vector_config()
    serial = _run_all(config.build())
    results = [None] * 6
    seqs = [config.build() for _ in results]

    def worker(i):
        def fn():
            results[i] = _run_all(seqs[i])
        return fn

    _start([worker(i) for i in range(len(results))])
    assert all(r == serial for r in results)


def test_threads_sharing_one_retargeter_take_turns():
    # Without a filter every result is the solver's point, which also becomes the warm start.
    seq = vector_config(low_pass_alpha=2.0).build()
    midpoints = seq.get_qpos()
    records = []
    lock = threading.Lock()

    def fn():
        mine = []
        for k, ref in enumerate(FRAMES):
            out = seq.retarget(ref)
            warm = seq.get_qpos()
            if k % 7 == 0:
                seq.reset()
            mine.append((out, warm, seq.link_positions(out, ["index_tip"])))
        with lock:
            records.extend(mine)

    _start([fn] * 8)
    assert len(records) == 8 * len(FRAMES)
    # Each read sees a whole call's result: a warm start is some frame's result or the
    # midpoints after a reset, and a link position is that of the vector passed.
    results = {tuple(out) for out, _, _ in records}
    for out, warm, tip in records:
        assert tuple(warm) in results or warm == midpoints
        assert tip == seq.link_positions(out, ["index_tip"])
    assert len(seq.retarget(FRAMES[0])) == len(midpoints)
