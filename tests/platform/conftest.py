"""Fixtures of the development platform's own tests.

tests/platform is put on sys.path so that ``import devplatform`` works from
anywhere under tests/ without a package __init__ (a package named ``platform``
would shadow the standard library module).
"""

import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import devplatform  # noqa: E402
from build_tools import find_built_tool  # noqa: E402


@pytest.fixture
def dev_platform():
    with devplatform.DevPlatform() as p:
        yield p


@pytest.fixture(scope="session")
def codec_tool() -> Path:
    """The C++ codec tool of a build tree (KAVRO_PROTO_CODEC_TOOL, KAVRO_BUILD_DIR or build/*)."""
    return find_built_tool("kavro_proto_codec_tool", "KAVRO_PROTO_CODEC_TOOL")
