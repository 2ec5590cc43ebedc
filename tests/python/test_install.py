"""`pip install .` offline into a fresh virtual environment (slow: it compiles the
core). Runs only when ORVEL_TEST_PIP_INSTALL=1."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(
    os.environ.get("ORVEL_TEST_PIP_INSTALL") != "1", reason="set ORVEL_TEST_PIP_INSTALL=1"
)

CHECK = """
import os, pathlib, orvel_py._native as m
assert m.__file__.endswith("_native.abi3.so"), m.__file__
hands = pathlib.Path(m.__file__).parent / "resources" / "assets" / "robots" / "hands"
c = m.RetargetingConfig("position", "x.urdf", target_link_names=["a"], target_link_human_indices=[0])
assert c.urdf_dir == (str(hands) if hands.is_dir() else "."), c.urdf_dir
assert not hands.is_symlink()
print(m.__version__, c.urdf_dir)
"""


def test_pip_install_offline_into_a_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.check_call(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)])
    python = venv / "bin" / "python"
    subprocess.check_call(
        [str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "-q", str(ROOT)],
        cwd=tmp_path,
    )
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = subprocess.check_output([str(python), "-c", CHECK], cwd=tmp_path, env=env, text=True)
    assert out.startswith("0.4.0 ")
