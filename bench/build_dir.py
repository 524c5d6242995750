"""Imported first by the benchmarks: when KAVRO_BUILD_DIR is set, its built
module (KAVRO_BUILD_DIR/python) is the one `import kavro` finds; otherwise
the one installed in the environment is."""

import os
import sys

_build = os.environ.get("KAVRO_BUILD_DIR")
if _build:
    sys.path.insert(0, os.path.join(_build, "python"))
