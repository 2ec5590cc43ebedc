#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from the project's fixtures and bundled hands.

urdf/  every URDF fixture and bundled hand, as is
yaml/  every YAML configuration fixture and bundled configuration, as is
build/ the configurations written for the fuzzed hand (tests/fixtures/python), each
       followed by a NUL byte and calls in build_fuzz.cpp's format
"""
import math
import pathlib
import shutil
import struct

root = pathlib.Path(__file__).resolve().parent.parent
fixtures = root / "tests" / "fixtures"
hands = root / "resources" / "assets" / "robots" / "hands"
corpus = root / "fuzz" / "corpus"


def seed_name(path):
    """The file's path below its folder, flattened (hands share file names)."""
    for base in (fixtures, hands):
        if base in path.parents:
            return str(path.relative_to(base)).replace("/", "_")
    raise ValueError(path)


def refresh(folder, sources):
    target = corpus / folder
    if target.exists():
        shutil.rmtree(target)
    target.mkdir(parents=True)
    for path in sources:
        shutil.copyfile(path, target / seed_name(path))


def doubles(*values):
    return struct.pack("<%dd" % len(values), *values)


RETARGET, SET_QPOS, LINK_POSITIONS, RESET_GET_QPOS = 0, 1, 2, 3
GIVEN, EXTRA = 4, 8

# Calls after each document: plausible frames, then the hostile doubles.
finite = [0.02 * (i % 5) - 0.03 for i in range(36)]
hostile = [math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, -0.0, 2.2250738585072014e-308]
call_sets = {
    "frames": bytes([RETARGET]) + doubles(*finite) + bytes([RETARGET]) + doubles(*finite[::-1]),
    "hostile": bytes([RETARGET]) + doubles(*(hostile * 5)) + bytes([RETARGET]) + doubles(*finite),
    "state": bytes([SET_QPOS]) + doubles(*hostile) + bytes([LINK_POSITIONS]) + doubles(*finite[:8])
    + bytes([RESET_GET_QPOS]) + doubles(1.0, 2.0) + bytes([RETARGET]) + doubles(*finite),
    "lengths": bytes([RETARGET | GIVEN, 2, 9]) + doubles(*hostile[:2], *finite[:9])
    + bytes([LINK_POSITIONS | GIVEN | EXTRA, 3, 2]) + doubles(*finite[:3])
    + bytes([SET_QPOS | GIVEN, 40]) + doubles(*(hostile * 5)),
}

refresh("urdf", sorted(fixtures.rglob("*.urdf")) + sorted(hands.rglob("*.urdf")))
refresh("yaml", sorted(fixtures.rglob("*.yml")) + sorted(hands.rglob("*.yml")))

build = corpus / "build"
if build.exists():
    shutil.rmtree(build)
build.mkdir(parents=True)
for config in sorted((fixtures / "python").glob("*.yml")):
    for name, calls in call_sets.items():
        (build / f"{config.stem}_{name}").write_bytes(config.read_bytes() + b"\0" + calls)
