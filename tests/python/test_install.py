"""The package as a user gets it: the README's usage runs from another folder,
setup.py's build needs no test libraries, and `pip install .` into a fresh virtual
environment installs a working package with its bundled hands (slow: it compiles
the core; runs only when ORVEL_TEST_PIP_INSTALL=1)."""

import ast
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT, project_version

BUNDLED = ROOT / "resources" / "assets" / "robots" / "hands"


def readme_usage():
    """The Python block of the README's "Using the module" section."""
    text = (ROOT / "README.md").read_text()
    section = text.split("\n## Using the module\n", 1)[1].split("\n## ", 1)[0]
    match = re.search(r"```python\n(.*?)```", section, re.DOTALL)
    assert match, "the README shows no Python usage"
    return match.group(1)


# Appended to the README's usage: what it must have produced.
USAGE_CHECK = """
assert len(qpos) == len(retargeter.joint_names) == 16, qpos
assert all(type(v) is float for v in qpos)
assert len(tips) == 1 and len(tips[0]) == 3, tips
assert pathlib.Path(orvel_py.__file__).resolve().parent != pathlib.Path.cwd()
"""


def run_usage(python, cwd, env):
    code = "import pathlib\n" + readme_usage() + USAGE_CHECK
    subprocess.run([str(python), "-c", code], cwd=cwd, env=env, check=True)


def test_readme_usage_runs_from_another_folder(tmp_path):
    run_usage(sys.executable, tmp_path, dict(os.environ))


def setup_cmake_options():
    """setup.py's CMAKE_OPTIONS, read without running setup.py."""
    tree = ast.parse((ROOT / "setup.py").read_text())
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(
            isinstance(t, ast.Name) and t.id == "CMAKE_OPTIONS" for t in node.targets
        ):
            return ast.literal_eval(node.value)
    raise AssertionError("setup.py has no CMAKE_OPTIONS")


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_setup_configures_only_the_module_without_googletest_or_benchmark(tmp_path):
    # A find_package of either library outside its option fails this configuration.
    disabled = ["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"]
    build = tmp_path / "build"
    result = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), *setup_cmake_options(),
                             *disabled], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
    targets = subprocess.run(["cmake", "--build", str(build), "--target", "help"],
                             capture_output=True, text=True, check=True).stdout
    assert "orvel_native" in targets
    left_out = [*(ROOT / "tests").glob("*_test.cpp"), *(ROOT / "bench").glob("*_bench.cpp")]
    assert left_out
    for source in left_out:
        assert source.stem not in targets
    assert not (build / "CTestTestfile.cmake").exists()


def test_setup_takes_the_version_of_the_cmake_project():
    out = subprocess.run([sys.executable, "setup.py", "--version"], cwd=ROOT, capture_output=True,
                         text=True, check=True).stdout
    assert out.split() == [project_version()]


INSTALLED_CHECK = """
import importlib.metadata, pathlib, orvel_py._native as m
assert m.__file__.endswith("_native.abi3.so"), m.__file__
hands = pathlib.Path(m.__file__).parent / "resources" / "assets" / "robots" / "hands"
assert hands.is_dir() and not hands.is_symlink(), hands
c = m.RetargetingConfig("position", "x.urdf", target_link_names=["a"], target_link_human_indices=[0])
assert c.urdf_dir == str(hands), c.urdf_dir
files = sorted(str(p.relative_to(hands)) for p in hands.rglob("*") if p.is_file())
print(m.__version__, importlib.metadata.version("orvel-py"), *files)
"""


@pytest.mark.skipif(os.environ.get("ORVEL_TEST_PIP_INSTALL") != "1",
                    reason="set ORVEL_TEST_PIP_INSTALL=1")
def test_pip_install_offline_into_a_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.check_call(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)])
    python = venv / "bin" / "python"
    subprocess.check_call(
        [str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "-q", str(ROOT)],
        cwd=tmp_path,
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.check_output([str(python), "-c", INSTALLED_CHECK], cwd=tmp_path, env=env,
                                  text=True).split()
    bundled = sorted(str(p.relative_to(BUNDLED)) for p in BUNDLED.rglob("*") if p.is_file())
    assert out == [project_version(), project_version(), *bundled]
    run_usage(python, tmp_path, env)
