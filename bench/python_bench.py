"""Frames per second through SeqRetargeting.retarget on the bundled hands, per type,
next to the core's figure for the same work (bench/bundled_hands_bench.cpp), and the
binding's own cost per call.

    PYTHONPATH=build/python /usr/bin/python3 -m bench.python_bench [--build build] [--seconds 1]

(from the repository root, which makes the examples importable).

The binding cost is measured with get_qpos given a list as long as a frame's
reference values: the same argument conversion, lock and result list as retarget,
around a core call that does next to nothing. "binding %" relates it to the time of
one frame through Python; "py-C++ us" is the plain difference of the two frame
times, a noisier view of the same cost.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import subprocess
import sys
import time

from examples import hand_refs, retarget_demo

ROOT = pathlib.Path(__file__).resolve().parent.parent


def frames_per_second(retargeter, refs: list[list[float]], seconds: float) -> float:
    """Best of five rounds, each cycling through the clip for about seconds / 5 (like the
    C++ figure: the best of five repetitions)."""
    retarget = retargeter.retarget
    for ref in refs:
        retarget(ref)
    rates = []
    for _ in range(5):
        frames, start = 0, time.perf_counter()
        while True:
            for ref in refs:
                retarget(ref)
            frames += len(refs)
            elapsed = time.perf_counter() - start
            if elapsed >= seconds / 5:
                break
        rates.append(frames / elapsed)
    return max(rates)


def binding_call_seconds(retargeter, ref: list[float], calls: int = 200_000) -> float:
    """Seconds per get_qpos call with a reference-sized list: conversion, lock, result list."""
    get_qpos = retargeter.get_qpos
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(calls // 5):
            get_qpos(ref)
        best = min(best, (time.perf_counter() - start) / (calls // 5))
    return best


def cpp_figures(build: pathlib.Path, seconds: float) -> dict[str, float]:
    """Best items_per_second of five repetitions per benchmark name, if the C++ benchmark is built."""
    binary = build / "bundled_hands_bench"
    if not binary.exists():
        return {}
    out = subprocess.run([str(binary), "--benchmark_format=json",
                          f"--benchmark_min_time={seconds / 5}", "--benchmark_repetitions=5"],
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for entry in json.loads(out)["benchmarks"]:
        if entry.get("run_type") == "iteration" and "items_per_second" in entry:
            name = entry["run_name"]
            figures[name] = max(figures.get(name, 0.0), entry["items_per_second"])
    return figures


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build")
    parser.add_argument("--seconds", type=float, default=1.0, help="time per measurement")
    args = parser.parse_args(argv)

    from orvel_py import _native as native

    clip = retarget_demo.load_clip()
    cpp = cpp_figures(args.build, args.seconds)
    print(f"{len(clip)}-frame clip, cycled; frames per second (C++ column: {args.build}/bundled_hands_bench)")
    print(f"{'hand':<12} {'type':<9} {'python fps':>11} {'C++ fps':>10} {'py/C++':>7} "
          f"{'py-C++ us':>10} {'binding us':>11} {'binding %':>10}")
    for hand, kind, path in retarget_demo.bundled_configs():
        config = native.load_from_file(str(path))
        retargeter = config.build()
        build_refs = hand_refs.reference_builder(config)
        refs = [build_refs(frame) for frame in clip]
        fps = frames_per_second(retargeter, refs, args.seconds)
        binding = binding_call_seconds(retargeter, refs[0])
        native_fps = cpp.get(f"BundledHand/{hand}/{kind}")
        if native_fps:
            extra = f"{native_fps:>10.0f} {fps / native_fps:>7.2f} {1e6 / fps - 1e6 / native_fps:>10.2f}"
        else:
            extra = f"{'n/a':>10} {'n/a':>7} {'n/a':>10}"
        print(f"{hand:<12} {kind:<9} {fps:>11.0f} {extra} "
              f"{1e6 * binding:>11.2f} {100 * binding * fps:>9.2f}%")
    return 0


if __name__ == "__main__":
    sys.exit(main())
