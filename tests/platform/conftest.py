"""Fixtures of the development platform's own tests.

tests/platform is put on sys.path so that ``import devplatform`` works from
anywhere under tests/ without a package __init__ (a package named ``platform``
would shadow the standard library module).
"""

import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import devplatform  # noqa: E402


@pytest.fixture
def dev_platform():
    with devplatform.DevPlatform() as p:
        yield p


def _codec_tool_candidates():
    explicit = os.environ.get("KAVRO_PROTO_CODEC_TOOL")
    if explicit:
        yield Path(explicit)
    build = os.environ.get("KAVRO_BUILD_DIR")
    if build:
        yield Path(build) / "sdk" / "sdk-core" / "kavro_proto_codec_tool"
    found = sorted((devplatform.REPO_ROOT / "build").glob("*/sdk/sdk-core/kavro_proto_codec_tool"),
                   key=lambda p: p.stat().st_mtime, reverse=True)
    yield from found


@pytest.fixture(scope="session")
def codec_tool() -> Path:
    """The C++ codec tool of a build tree (KAVRO_PROTO_CODEC_TOOL, KAVRO_BUILD_DIR or build/*)."""
    for path in _codec_tool_candidates():
        if path.is_file() and os.access(path, os.X_OK):
            return path
    pytest.skip("kavro_proto_codec_tool is not built (ninja -C build/<dir> kavro_proto_codec_tool)")
