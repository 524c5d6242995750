"""Finds the build under test: with KAVRO_BUILD_DIR set, its python/ directory
(kavro._core and the test-only _kavro_testing) goes first on sys.path;
otherwise the installed wheel is used and tests needing _kavro_testing skip."""

import os
import sys

# Shared helpers of the tests (e.g. build_tools).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "support"))

_build = os.environ.get("KAVRO_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "python"))
