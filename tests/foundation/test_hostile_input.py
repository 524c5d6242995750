"""Hostile values over the public surface of kavro._core.

Every public function, constructor, method and property of the module and its
submodules is called with a table of hostile values (wrong types, huge and
lying lengths, integers at and past every width, lone surrogates, NUL, objects
whose every special method raises, ...), one position at a time. Any Python
exception is an acceptable answer; what is not: a crash, a SystemError (a
C-API contract broken), or an allocator failure leaking out of C++
("vector::reserve", "basic_string", "bad_alloc", MemoryError).

Each group of callables runs in its own child process, which names every call
before making it, so that a crash is caught and the call that caused it named.
The table is bounded: the whole test takes a few seconds.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest
from exit_status import describe_exit

core = pytest.importorskip("kavro._core")

CHILD = textwrap.dedent(
    r'''
    import inspect, os, sys, types, zlib
    sys.path[:0] = [p for p in os.environ.get("KAVRO_HOSTILE_PATH", "").split(os.pathsep) if p]
    import kavro._core as core

    class Raises:
        """Every conversion hook raises."""
        def _boom(self, *a, **k):
            raise ZeroDivisionError("hostile")
        __index__ = __int__ = __float__ = __len__ = __iter__ = __getitem__ = _boom
        __str__ = __repr__ = __bool__ = __hash__ = __eq__ = __fspath__ = _boom
        keys = items = _boom

    class LyingLength:
        """Reports an enormous length, holds three small ints."""
        def __len__(self):
            return 2**62
        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return 1

    class StrSub(str):
        pass

    class IntSub(int):
        def __index__(self):
            raise ZeroDivisionError("hostile")

    recursive = []
    recursive.append(recursive)
    deep = []
    for _ in range(10000):
        deep = [deep]

    HOSTILE = [
        None, True, False, 0, -1, 2**31, -2**31 - 1, 2**32, 2**63, -2**63 - 1, 2**64, 10**100, IntSub(3),
        float("nan"), float("inf"), -0.0, 1e308,
        "", "\0", "a\0b", "\ud800", "x" * 200000, "é😀", StrSub("s"), "\r\n",
        b"", b"\0\xff", b"\xff" * 1000, bytearray(b"ab"), memoryview(b"ab"),
        [], [None], [1, 2, 3], (), ("a",), {}, {"k": None}, {1: "v"}, {"\ud800": "v"}, {"k": "\ud800"},
        range(2**62), range(-5, 5), LyingLength(), Raises(), object(), recursive, deep, type, sys,
    ]
    FILLER = ["x", b"x", 1, None]

    def params_of(fn):
        try:
            sig = inspect.signature(fn)
        except (ValueError, TypeError):
            return None
        ps = [p for p in sig.parameters.values() if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        if ps and ps[0].name == "self":
            ps = ps[1:]
        return [p.name for p in ps]

    BAD = ("vector::", "basic_string", "bad_alloc", "std::", "length_error")
    failures = []
    calls = 0

    def attempt(label, fn, *args, **kwargs):
        global calls
        calls += 1
        os.write(1, (label + "\n").encode("utf-8", "backslashreplace"))
        try:
            r = fn(*args, **kwargs)
        except (SystemError, MemoryError) as e:
            failures.append(f"{label}: {type(e).__name__}: {e}")
            return None
        except BaseException as e:
            if isinstance(e, (KeyboardInterrupt, SystemExit)):
                raise
            text = str(e)
            if any(b in text for b in BAD):
                failures.append(f"{label}: {type(e).__name__} with a C++ message: {text[:200]}")
            return None
        if inspect.iscoroutine(r):
            r.close()
        return r

    def hammer(label, fn, names):
        n = len(names) if names is not None else 2
        for arity in sorted({0, 1, n, n + 1}):
            for vi, v in enumerate(HOSTILE):
                attempt(f"{label}/{arity}/all{vi}", fn, *([v] * arity))
                for pos in range(arity):
                    for fi, f in enumerate(FILLER):
                        args = [f] * arity
                        args[pos] = v
                        attempt(f"{label}/{arity}/pos{pos}/v{vi}/f{fi}", fn, *args)
        if names:
            for vi, v in enumerate(HOSTILE):
                attempt(f"{label}/kw/{names[-1]}/v{vi}", fn, **{names[-1]: v})
        attempt(f"{label}/kw/unknown", fn, **{"\ud800": 1})

    def members(obj):
        for name in sorted(dir(obj)):
            if name.startswith("_"):
                continue
            yield name

    def surface():
        modules = [("kavro._core", core)]
        for name in members(core):
            v = getattr(core, name)
            if isinstance(v, types.ModuleType):
                modules.append((f"kavro._core.{name}", v))
        for mname, m in modules:
            for name in members(m):
                v = getattr(m, name)
                if isinstance(v, types.ModuleType):
                    continue
                yield f"{mname}.{name}", v

    SKIP = set(filter(None, os.environ.get("KAVRO_HOSTILE_SKIP", "").split(",")))

    def run_group(group):
        for label, obj in surface():
            if zlib.crc32(label.encode()) % GROUPS != group:
                continue
            if any(label.endswith(s) for s in SKIP):
                continue
            if isinstance(obj, type):
                hammer(label, obj, params_of(obj))
                for inst in INSTANCES.get(obj.__name__, lambda: [])():
                    for name in members(type(inst)):
                        full = f"{label}.{name}"
                        if any(full.endswith(s) for s in SKIP):
                            continue
                        attr = inspect.getattr_static(type(inst), name)
                        if callable(attr) and not isinstance(attr, property) and type(attr).__name__ != "getset_descriptor":
                            hammer(full, getattr(inst, name), params_of(getattr(inst, name)))
                        else:
                            attempt(f"{full}/get", getattr, inst, name)
                            for vi, v in enumerate(HOSTILE):
                                attempt(f"{full}/set/v{vi}", setattr, inst, name, v)
                            attempt(f"{full}/del", delattr, inst, name)
                    attempt(f"{label}/repr", repr, inst)
            elif callable(obj):
                hammer(label, obj, params_of(obj))

    INSTANCES = {}
    exec(os.environ.get("KAVRO_HOSTILE_INSTANCES", ""), globals())

    GROUPS = int(sys.argv[2])
    run_group(int(sys.argv[1]))
    print(f"DONE {calls} calls", flush=True)
    for f in failures:
        print("FAILURE " + f, flush=True)
    sys.exit(1 if failures else 0)
    '''
)

# Valid instances whose methods and properties get the same treatment.
INSTANCES = textwrap.dedent(
    r'''
    def _worker():
        return [core.PyWorker(core.PyWorkerConfig("s", "1", "t"))]

    INSTANCES.update({
        "StreamingMessageBuffer": lambda: [core.chat.StreamingMessageBuffer(0)],
        "Platform": lambda: [core.chat.Platform.slack()],
        "PlatformRequest": lambda: [core.chat.slack_post_message("t", "C", "x")],
        "PyWorker": _worker,
        "PyWorkerConfig": lambda: [core.PyWorkerConfig("s", "1", "t")],
        "PyComponentInfo": lambda: [core.PyComponentInfo("c", "function")],
        "PyTriggerSpec": lambda: [core.PyTriggerSpec()],
        "PyStateUpdate": lambda: [core.PyStateUpdate(b"", None, None)],
        "EntityStateManager": lambda: [core.EntityStateManager("t")],
        "PySpan": lambda: [core.create_span("n", "function")],
        "PyToolSpan": lambda: [core.create_tool_span("t", "id", "d", "{}")],
        "ScorerInput": lambda: [core.eval.ScorerInput("x", "y")],
        "ScorerResult": lambda: [core.eval.ScorerResult(1.0)],
        "TraceAssertion": lambda: [core.eval.TraceAssertion.no_errors()],
    })
    '''
)

GROUPS = 6

# Calls that block by design (they wait for a platform or for an exporter to
# drain) are left out; their arguments are covered by the tests of their
# subsystem.
SKIP = [".run", ".shutdown_telemetry", ".flush_telemetry", ".init_telemetry"]


def _run(group: int, env: dict) -> str | None:
    try:
        done = subprocess.run([sys.executable, "-c", CHILD, str(group), str(GROUPS)], env=env,
                              capture_output=True, timeout=120)
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode(errors="replace").splitlines()
        return f"group {group}: timed out after the call {out[-1] if out else '(none)'}"
    out = done.stdout.decode(errors="replace").splitlines()
    if done.returncode == 0 and out and out[-1].startswith("DONE"):
        return None
    failures = [line for line in out if line.startswith("FAILURE ")]
    if failures:
        return f"group {group}:\n" + "\n".join(failures[:20])
    last = next((line for line in reversed(out) if not line.startswith(("DONE", "FAILURE"))), "(none)")
    return (f"group {group}: {describe_exit(done.returncode)} during the call {last}\n"
            f"{done.stderr.decode(errors='replace')[-2000:]}")


def test_hostile_values_over_the_public_surface(tmp_path):
    env = dict(os.environ)
    env["KAVRO_HOSTILE_PATH"] = os.pathsep.join(p for p in sys.path if p)
    env["KAVRO_HOSTILE_INSTANCES"] = INSTANCES
    env["KAVRO_HOSTILE_SKIP"] = ",".join(SKIP)
    env["OTEL_EXPORTER_OTLP_ENDPOINT"] = "http://127.0.0.1:1"
    env["KAVRO_LOG"] = "off"
    env["KAVRO_HEALTH_DIR"] = str(tmp_path / "health")
    env.pop("KAVRO_ENGINE_URL", None)
    with ThreadPoolExecutor(max_workers=min(GROUPS, os.cpu_count() or 2)) as pool:
        problems = [p for p in pool.map(lambda g: _run(g, env), range(GROUPS)) if p]
    assert not problems, "\n\n".join(problems)
