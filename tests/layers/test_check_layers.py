"""scripts/check_layers.py: a folder may include only itself, the foundation
and what its line of the layer table declares."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_layers.py"

LAYERS = """\
foundation: json util | fmt::fmt
http:  | CURL::libcurl
lm: http | 
"""


def run(layers_text, files, tmp_path, module_files=None):
    # The tree as it sits under sdk/: the core's folders, then the module's.
    sdk = tmp_path / "sdk"
    src = sdk / "sdk-core" / "src"
    for root, tree in ((src, files), (sdk, module_files or {})):
        for rel, text in tree.items():
            p = root / rel
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_text(text)
    for d in ("json", "util", "http", "lm"):
        (src / d).mkdir(parents=True, exist_ok=True)
    layers = tmp_path / "kavro_layers.txt"
    layers.write_text(layers_text)
    return subprocess.run(
        [sys.executable, str(SCRIPT), "--layers", str(layers), "--src", str(src)],
        capture_output=True, text=True, check=False,
    )


CASES = [
    # (name, files, layer table, expected exit code, expected text in the report)
    ("declared folder and foundation",
     {"lm/a.cc": '#include "lm/a.h"\n#include "http/client.h"\n#include "json/json.h"\n#include "error.h"\n'
                 "#include <fmt/format.h>\n#include <vector>\n"},
     LAYERS, 0, ""),
    ("undeclared folder",
     {"http/client.cc": '#include "lm/retry.h"\n'},
     LAYERS, 1, "src/http/client.cc: includes lm/retry.h but http does not declare lm"),
    ("foundation reaching up",
     {"util/env.cc": '#include "http/client.h"\n'},
     LAYERS, 1, "includes http/client.h but util does not declare http"),
    ("third-party library the folder does not link",
     {"lm/x.cc": "#include <curl/curl.h>\n"},
     LAYERS, 1, "includes curl/curl.h from a library lm does not link"),
    ("third-party library the folder links",
     {"http/x.cc": "#include <curl/curl.h>\n"},
     LAYERS, 0, ""),
    ("folder missing from the table",
     {"mcp/client.cc": '#include "http/client.h"\n'},
     LAYERS, 1, "src/mcp: not in the layer table"),
]


@pytest.mark.parametrize("name,files,layers,code,text", CASES, ids=[c[0] for c in CASES])
def test_check_layers(name, files, layers, code, text, tmp_path):
    r = run(layers, files, tmp_path)
    assert r.returncode == code, r.stdout + r.stderr
    assert text in r.stdout


# The extension module's folders, named by their path under sdk/.
MODULE_LAYERS = LAYERS + """\
sdk-python/binding:  | Python::SABIModule
sdk-python/src: binding lm | 
"""

MODULE_CASES = [
    # (name, core files, module files, layer table, expected exit code, expected text in the report)
    ("feature file uses the binding, a declared folder and the foundation",
     {}, {"sdk-python/src/chat.cc": '#include "binding/args.h"\n#include "lm/model.h"\n#include "json/json.h"\n'
                                    '#include "types.h"\n#include "error.h"\n'},
     MODULE_LAYERS, 0, ""),
    ("feature file uses an undeclared core folder",
     {}, {"sdk-python/src/mcp.cc": '#include "http/client.h"\n'},
     MODULE_LAYERS, 1, "sdk-python/src/mcp.cc: includes http/client.h but sdk-python/src does not declare http"),
    ("binding reaches into a core subsystem",
     {}, {"sdk-python/binding/args.cc": '#include "lm/model.h"\n'},
     MODULE_LAYERS, 1, "sdk-python/binding/args.cc: includes lm/model.h but sdk-python/binding does not declare lm"),
    ("binding includes the CPython API",
     {}, {"sdk-python/binding/python.h": "#include <Python.h>\n"},
     MODULE_LAYERS, 0, ""),
    ("feature file includes the CPython API past the binding",
     {}, {"sdk-python/src/worker.cc": "#include <Python.h>\n"},
     MODULE_LAYERS, 1, "includes Python.h from a library sdk-python/src does not link"),
    ("core folder reaches up into the binding",
     {"lm/a.cc": '#include "binding/errors.h"\n'}, {"sdk-python/binding/errors.h": ""},
     MODULE_LAYERS, 1, "src/lm/a.cc: includes binding/errors.h but lm does not declare binding"),
    ("core folder includes the CPython API",
     {"lm/a.cc": "#include <Python.h>\n"}, {"sdk-python/binding/python.h": ""},
     MODULE_LAYERS, 1, "src/lm/a.cc: includes Python.h from a library lm does not link"),
    ("module line without its folder",
     {}, {}, MODULE_LAYERS + "sdk-python/tools: binding | \n", 1, "sdk-python/tools: in the layer table but not a folder"),
]


@pytest.mark.parametrize("name,files,module_files,layers,code,text", MODULE_CASES, ids=[c[0] for c in MODULE_CASES])
def test_check_layers_of_the_module(name, files, module_files, layers, code, text, tmp_path):
    for folder in ("binding", "src"):
        (tmp_path / "sdk" / "sdk-python" / folder).mkdir(parents=True, exist_ok=True)
    r = run(layers, files, tmp_path, module_files)
    assert r.returncode == code, r.stdout + r.stderr
    assert text in r.stdout


def test_the_tree_keeps_its_layers():
    build = os.environ.get("KAVRO_BUILD_DIR")
    layers = pathlib.Path(build or "") / "kavro_layers.txt"
    if not build or not layers.exists():
        pytest.skip("needs a configured build (KAVRO_BUILD_DIR)")
    r = subprocess.run(
        [sys.executable, str(SCRIPT), "--layers", str(layers), "--src", str(ROOT / "sdk" / "sdk-core" / "src")],
        capture_output=True, text=True, check=False,
    )
    assert r.returncode == 0, r.stdout
