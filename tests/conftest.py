"""Finds the build under test: with KAVRO_BUILD_DIR set, its python/ directory
(kavro._core and the test-only _kavro_testing) goes first on sys.path;
otherwise the installed wheel is used and tests needing _kavro_testing skip.

A KAVRO_BUILD_DIR whose tree holds no built kavro._core stops the session at
once: the import would quietly fall through to whatever module the
environment has installed (the wheel in .venv), and the tests would pass or
fail for a build nobody meant to test."""

import glob
import importlib.util
import os
import signal
import sys

import pytest

# Shared helpers of the tests (e.g. build_tools).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

_build = os.environ.get("KAVRO_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "python"))


def _module_origin():
    """Where `import kavro._core` would load the module from, or None."""
    try:
        spec = importlib.util.find_spec("kavro._core")
    except ImportError:
        return None
    # The build tree's kavro/_core/ holds only the stubs: a namespace, not the module.
    return spec.origin if spec and spec.origin not in (None, "namespace") else None


# A run started in the background by a non-interactive shell (`cmd &`, nohup)
# inherits SIGINT ignored, and so would every child a test starts: children
# that are stopped with SIGINT (Ctrl-C, a graceful stop) would then never stop.
# A handler here gives every child the default disposition again.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_configure(config):
    if _build and not glob.glob(os.path.join(_build, "python", "kavro", "_core*.so")):
        raise pytest.UsageError(
            f"KAVRO_BUILD_DIR={_build} holds no built kavro._core (python/kavro/_core*.so), so the tests would "
            f"import {_module_origin() or 'no module'} instead. Build it (ninja -C {_build} _core _kavro_testing) "
            "or unset KAVRO_BUILD_DIR to test the installed module.")


def pytest_report_header(config):
    return f"kavro._core: {_module_origin() or 'not found'}"
