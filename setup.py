"""Builds orvel_py._native with the project's CMake build and puts it, with the
bundled hands, into the orvel_py package. Needs cmake, ninja (or make) and a
C++23 compiler with the libraries that scripts/install_deps.sh installs."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = pathlib.Path(__file__).resolve().parent
(ROOT / "build-pip").mkdir(exist_ok=True)
HANDS = pathlib.Path("resources") / "assets" / "robots" / "hands"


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
            ["cmake", "-S", str(ROOT), "-B", str(build_dir), *generator,
             "-DCMAKE_BUILD_TYPE=Release",
             "-DORVEL_BUILD_BENCH=OFF",
             f"-DPython3_EXECUTABLE={sys.executable}"]
        )
        jobs = str(self.parallel or os.cpu_count() or 1)
        subprocess.check_call(
            ["cmake", "--build", str(build_dir), "--target", ext.target, "--parallel", jobs]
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
    ext_modules=[CMakeExtension("orvel_py._native", "orvel_native")],
    cmdclass={"build_ext": CMakeBuild, "build_py": BuildPyWithHands},
    options={
        # Out of the way of the CMake build tree in build/.
        "build": {"build_base": "build-pip"},
        "bdist_wheel": {"py_limited_api": "cp310"},
        "egg_info": {"egg_base": "build-pip"},
    },
)
