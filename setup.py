"""Builds orvel_py._native with the project's CMake build and puts it, with the
bundled hands, into the orvel_py package. Needs cmake, ninja (or make) and a
C++23 compiler with the libraries that scripts/install_deps.sh installs, except
GoogleTest and Google Benchmark."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = pathlib.Path(__file__).resolve().parent
(ROOT / "build-pip").mkdir(exist_ok=True)
HANDS = pathlib.Path("resources") / "assets" / "robots" / "hands"
# The module alone: no tests, no benchmarks, so neither GoogleTest nor Google Benchmark.
CMAKE_OPTIONS = ["-DCMAKE_BUILD_TYPE=Release", "-DORVEL_BUILD_TESTS=OFF", "-DORVEL_BUILD_BENCH=OFF"]


def project_version():
    """The VERSION of project() in CMakeLists.txt, the one place the version is written."""
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"^project\([^)]*\bVERSION\s+([0-9][0-9.]*)", text, re.MULTILINE)
    if match is None:
        raise RuntimeError("CMakeLists.txt: project() has no VERSION")
    return match.group(1)


class CMakeExtension(Extension):
    def __init__(self, name, target):
        super().__init__(name, sources=[], py_limited_api=True)
        self.target = target


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = pathlib.Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        subprocess.check_call(
            ["cmake", "-S", str(ROOT), "-B", str(build_dir), *generator, *CMAKE_OPTIONS,
             f"-DPython3_EXECUTABLE={sys.executable}"]
        )
        jobs = self.parallel or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count() or 1
        subprocess.check_call(
            ["cmake", "--build", str(build_dir), "--target", ext.target, "--parallel", str(jobs)]
        )
        built = build_dir / "python" / "orvel_py" / "_native.abi3.so"
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


class BuildPyWithHands(build_py):
    """Copies the bundled hands to where the module looks for its default URDF directory."""

    def run(self):
        super().run()
        source = ROOT / HANDS
        if source.is_dir():
            target = pathlib.Path(self.build_lib) / "orvel_py" / HANDS
            shutil.rmtree(target, ignore_errors=True)
            shutil.copytree(source, target)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("orvel_py._native", "orvel_native")],
    cmdclass={"build_ext": CMakeBuild, "build_py": BuildPyWithHands},
    options={
        # Out of the way of the CMake build tree in build/.
        "build": {"build_base": "build-pip"},
        "bdist_wheel": {"py_limited_api": "cp310"},
        "egg_info": {"egg_base": "build-pip"},
    },
)
