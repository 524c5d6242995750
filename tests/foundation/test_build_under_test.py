"""The tests run against the build they are pointed at: README's block for one
subsystem builds the module it then tests, and with KAVRO_BUILD_DIR set the
module imported is that tree's (or the session refuses to start)."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def dev_block():
    """The README's commands for working on one subsystem (the indented block
    that runs cmake --preset dev)."""
    blocks = re.findall(r"(?:^    \S.*\n)+", (ROOT / "README.md").read_text(), re.M)
    (block,) = [b for b in blocks if "cmake --preset dev" in b]
    return block


def test_the_readme_block_builds_the_module_it_tests():
    block = dev_block()
    (ninja,) = re.findall(r"^\s*ninja -C (\S+) ([^&\n]+)", block, re.M)
    build_dir, targets = ninja[0], ninja[1].split()
    (pytest_dir,) = re.findall(r"KAVRO_BUILD_DIR=(\S+) python -m pytest", block)
    assert pytest_dir == "$PWD/" + build_dir
    # The module and the test-only extension, under the names CMake gives them.
    cmake = (ROOT / "sdk" / "sdk-python" / "CMakeLists.txt").read_text()
    modules = set(re.findall(r"Python_add_library\((\w+) MODULE", cmake))
    assert modules == {"_core", "_kavro_testing"} and modules <= set(targets)


def test_the_module_imported_is_the_build_dirs():
    build = os.environ.get("KAVRO_BUILD_DIR")
    if not build:
        pytest.skip("KAVRO_BUILD_DIR is unset: the installed module is under test")
    core = pytest.importorskip("kavro._core")
    assert Path(core.__file__).resolve().is_relative_to(Path(build, "python").resolve()), core.__file__


def test_a_build_dir_without_the_module_stops_the_session(tmp_path):
    env = dict(os.environ, KAVRO_BUILD_DIR=str(tmp_path))
    # Any test will do: the session must not reach it.
    r = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         f"{Path(__file__).relative_to(ROOT)}::test_the_readme_block_builds_the_module_it_tests"],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == pytest.ExitCode.USAGE_ERROR, r.stdout + r.stderr
    assert f"KAVRO_BUILD_DIR={tmp_path} holds no built kavro._core" in r.stderr
    assert "passed" not in r.stdout
