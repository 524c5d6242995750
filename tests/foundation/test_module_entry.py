"""Importing kavro._core: registration only, one module object per process."""

import os
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("kavro._core")


def run_python(code, timeout=60):
    env = dict(os.environ)
    build = os.environ.get("KAVRO_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.path.join(build, "python") + os.pathsep + env.get("PYTHONPATH", "")
    return subprocess.run(
        [sys.executable, "-W", "error", "-c", textwrap.dedent(code)],
        env=env, capture_output=True, text=True, timeout=timeout,
    )


# Every name the module body may register, in registration order.
REGISTRATION_ORDER = [
    "PyWorkerConfig", "PyWorker", "PyExecuteComponentRequest", "PyExecuteComponentResponse",
    "PyComponentInfo", "PyTriggerSpec", "PyStepCheckpoint", "PyStateTransition", "PyStateUpdate",
    "EntityStateManager",
    "LanguageModelConfig", "LanguageModel", "Response", "StreamChunk", "AsyncStreamHandle", "Usage",
    "Context", "ToolRegistry", "ToolDefinition", "RuntimeControls", "SignalControls", "TaskControls",
    "TimerControls", "DeterministicUtils", "register_tool", "get_registered_tools", "clear_tools",
    "PyCheckpointClient", "PyCheckpointResult",
    "KavroMemoryRecord", "KavroMemorySearchResult", "KavroMemoryRuntime",
    "chat", "eval", "Sandbox", "MCPClientCore", "PySpan", "PyToolSpan", "PyRuntimeContext",
    "init_telemetry", "shutdown_telemetry", "log_from_python", "record_worker_memory_metrics",
    "create_span", "create_tool_span",
]


def test_registration_order_list_is_complete():
    assert len(REGISTRATION_ORDER) == 45 == len(set(REGISTRATION_ORDER))


def test_import_starts_no_thread_and_registers_in_order():
    r = run_python(
        f"""
        import os, sys
        before = sorted(os.listdir("/proc/self/task"))
        import kavro._core as core
        after = sorted(os.listdir("/proc/self/task"))
        assert before == after, (before, after)
        assert isinstance(core.__all__, list)
        order = {REGISTRATION_ORDER!r}
        # __all__ follows the registration order, and nothing else is public.
        assert core.__all__ == [n for n in order if n in core.__all__], core.__all__
        public = sorted(n for n in dir(core) if not n.startswith("_"))
        assert public == sorted(core.__all__), public
        print("ok")
        """
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_second_import_returns_the_same_module():
    r = run_python(
        """
        import sys
        import kavro._core as first
        names = list(first.__all__)
        del sys.modules["kavro._core"]
        import kavro._core as second
        assert first is second
        assert second.__all__ == names
        print("ok")
        """
    )
    assert r.returncode == 0, r.stderr


GETENV_SPY = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>
static int recording = 0;
static char names[8192];
void spy_start(void) { recording = 1; names[0] = 0; }
const char* spy_names(void) { recording = 0; return names; }
static void note(const char* n) {
  if (recording && strlen(names) + strlen(n) + 2 < sizeof names) { strcat(names, n); strcat(names, "\n"); }
}
char* getenv(const char* n) {
  note(n);
  char* (*real)(const char*) = (char* (*)(const char*))dlsym(RTLD_NEXT, "getenv");
  return real(n);
}
char* secure_getenv(const char* n) {
  note(n);
  char* (*real)(const char*) = (char* (*)(const char*))dlsym(RTLD_NEXT, "secure_getenv");
  return real(n);
}
"""


LIBRARY_LOAD_READS = {
    "OPENSSL_ia32cap",
    # libcurl's TLS stack (GnuTLS with nettle and p11-kit), loaded once the
    # module uses the HTTP client.
    "P11_KIT_STRICT", "P11_KIT_DEBUG", "NETTLE_FAT_VERBOSE", "NETTLE_FAT_OVERRIDE",
    "GNUTLS_NO_IMPLICIT_INIT", "GNUTLS_NO_EXPLICIT_INIT", "GNUTLS_DEBUG_LEVEL", "GNUTLS_CPUID_OVERRIDE",
    "GNUTLS_SYSTEM_PRIORITY_FILE", "GNUTLS_SYSTEM_PRIORITY_FAIL_ON_INVALID",
}


def test_import_reads_no_environment_variable(tmp_path):
    # getenv is interposed (LD_PRELOAD) and recorded only around the import.
    src = tmp_path / "spy.c"
    src.write_text(GETENV_SPY)
    lib = tmp_path / "spy.so"
    cc = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(lib), str(src), "-ldl"],
                        capture_output=True, text=True)
    if cc.returncode != 0:
        pytest.skip("no C compiler for the getenv spy: " + cc.stderr)
    env = dict(os.environ, LD_PRELOAD=str(lib))
    build = os.environ.get("KAVRO_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.path.join(build, "python") + os.pathsep + env.get("PYTHONPATH", "")
    code = """
import ctypes
spy = ctypes.CDLL(None)
spy.spy_names.restype = ctypes.c_char_p
spy.spy_start()
spy.getenv(b"KAVRO_SPY_PROBE")
assert spy.spy_names() == b"KAVRO_SPY_PROBE\\n"
spy.spy_start()
import kavro._core
print(repr(spy.spy_names().decode()))
"""
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    names = [n for n in eval(r.stdout.strip()).splitlines() if n]
    # Shared libraries that load with the module (OpenSSL, GnuTLS) read their own
    # tuning variables in their constructors; our code reads none.
    ours = [n for n in names if n not in LIBRARY_LOAD_READS]
    assert ours == [], names


def test_import_from_a_subinterpreter_is_refused():
    r = run_python(
        """
        import kavro._core
        import _xxsubinterpreters as interpreters
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import kavro._core")
        except Exception as e:
            text = str(e)
            # Python 3.12's interpreters are isolated: Python itself refuses a
            # module that does not declare support, before the module's check.
            ours, pythons = "sub-interpreters", "does not support loading in subinterpreters"
            assert "ImportError" in text and (ours in text or pythons in text), text
            print("refused")
        """
    )
    if "No module named '_xxsubinterpreters'" in r.stderr:
        pytest.skip("this Python has no sub-interpreter module")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "refused"
