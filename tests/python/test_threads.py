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


def test_threads_sharing_one_retargeter():
    seq = vector_config().build()
    n = len(seq.joint_names)
    outputs = []
    lock = threading.Lock()

    def fn():
        mine = []
        for k, ref in enumerate(FRAMES):
            mine.append(seq.retarget(ref))
            mine.append(seq.get_qpos())
            if k % 7 == 0:
                seq.reset()
            mine.append([p[0] for p in seq.link_positions(mine[-1], ["index_tip"])] * n)
        with lock:
            outputs.extend(mine)

    _start([fn] * 8)
    assert len(outputs) == 8 * 3 * len(FRAMES)
    assert all(len(v) == n and all(isinstance(x, float) for x in v) for v in outputs)
    assert seq.fixed_dof == 0
