"""The calling surface of kavro._core pinned down: for every public class,
method and function, its text signature, what inspect.signature makes of it,
its docstring and, where it can be called without an instance, the TypeError
its argument parser raises for too many positional arguments and for an
unknown keyword (the messages name the function).

signatures.txt holds the surface as released; a change to any line is a change
users see. Regenerate it only for a deliberate change to the API:
    KAVRO_BUILD_DIR=build/dev python tests/typing/test_signatures.py > tests/typing/signatures.txt
"""

import inspect
import json
import sys
import types
from pathlib import Path

HERE = Path(__file__).resolve().parent
GOLDEN = HERE / "signatures.txt"


def callables(core):
    """(qualified name, object, callable without an instance): the public
    callables test_stubs checks for docstrings, in the same order."""
    from test_stubs import public_callables

    for name, obj in public_callables(core, "kavro._core"):
        # Classes, module functions and static methods; not methods.
        yield name, obj, isinstance(obj, (type, types.BuiltinFunctionType))


def refusal(fn, *args, **kwargs):
    # Only calls the argument parser must refuse before any work is done.
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    except Exception as e:  # noqa: BLE001 - recorded, so a change shows
        return f"{type(e).__name__}: {e}"
    return "accepted"


def surface(core):
    lines = []
    for name, obj, free in callables(core):
        entry = {"text_signature": getattr(obj, "__text_signature__", None), "doc": obj.__doc__}
        try:
            entry["signature"] = str(inspect.signature(obj))
        except (TypeError, ValueError) as e:
            entry["signature"] = f"<{type(e).__name__}>"
        if free and entry["text_signature"] not in (None, "()", "($self)"):
            entry["too_many"] = refusal(obj, *([None] * 40))
            entry["unknown_keyword"] = refusal(obj, no_such_argument_anywhere=1)
        lines.append(f"{name} {json.dumps(entry, sort_keys=True)}")
    return lines


def test_the_calling_surface_is_unchanged():
    import pytest

    core = pytest.importorskip("kavro._core")
    expected = GOLDEN.read_text().splitlines()
    actual = surface(core)
    assert len(actual) > 150
    # Compared by name first, so a failure shows the entries that differ.
    want = dict(line.split(" ", 1) for line in expected)
    got = dict(line.split(" ", 1) for line in actual)
    assert sorted(got) == sorted(want)
    assert {k: (want[k], v) for k, v in got.items() if want[k] != v} == {}
    assert actual == expected  # and in the same order


if __name__ == "__main__":
    import os

    sys.path.insert(0, os.path.join(os.environ["KAVRO_BUILD_DIR"], "python"))
    sys.path.insert(0, str(HERE))
    import kavro._core

    print("\n".join(surface(kavro._core)))
