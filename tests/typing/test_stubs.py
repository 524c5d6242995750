"""The type information of kavro._core: its stubs against the built module, a
strict type check of a typed program, docstrings and __version__.

The stubs are taken from where the build (or the installed wheel) put them,
kavro/_core/ beside the extension, so these tests check the layout users get.
"""

import ast
import importlib.metadata
import inspect
import os
import re
import shutil
import subprocess
import sys
import textwrap
import tomllib
import types
from pathlib import Path

import pytest

core = pytest.importorskip("kavro._core")

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
# chat and eval are attributes of the module; their stubs are private modules.
SUBMODULES = ("chat", "eval")
STUB_FILES = ["__init__.pyi", "_chat.pyi", "_eval.pyi", "py.typed"]


@pytest.fixture(scope="module")
def stub_dir():
    d = Path(core.__file__).parent / "_core"
    missing = [f for f in STUB_FILES if not (d / f).is_file()]
    assert not missing, f"{d} lacks {missing} (the build copies the stubs next to the extension)"
    return d


def test_the_installed_wheel_carries_the_stubs_beside_the_namespace():
    # Only when the module under test is the installed wheel's (scripts/wheel_test.sh).
    try:
        dist = importlib.metadata.distribution("kavro-core")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("kavro-core is not installed")
    installed = Path(dist.locate_file(f"kavro/{Path(core.__file__).name}"))
    if not installed.exists() or not installed.samefile(core.__file__):
        pytest.skip("kavro._core is not the installed wheel's")
    names = {str(f) for f in dist.files}
    assert {f"kavro/_core/{f}" for f in STUB_FILES} <= names
    # kavro/ itself belongs to the SDK's Python layer.
    assert not names & {"kavro/__init__.py", "kavro/__init__.pyi", "kavro/py.typed"}


def run(cmd, cwd, env=None, timeout=300):
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


def stubtest(stub_dir, cwd, modules):
    """stubtest of `modules` against the built module, with the runtime
    submodules entered under their stubs' private names (only for this run:
    the module itself never enters them), so that stubtest imports them."""
    script = textwrap.dedent(
        f"""
        import sys
        import kavro._core as core
        for name in {SUBMODULES!r}:
            sys.modules[f"kavro._core._{{name}}"] = getattr(core, name)
        from mypy import stubtest
        sys.exit(stubtest.test_stubs(stubtest.parse_options({modules!r})))
        """
    )
    env = dict(os.environ, PYTHONPATH=str(stub_dir.parent.parent))
    return run([sys.executable, "-c", script], cwd=cwd, env=env)


def test_stubtest_reports_nothing_on_the_module_as_users_run_it(stub_dir, tmp_path):
    # stubtest compares in both directions: a public name of the module or of
    # a class without a stub entry fails, a stub entry the module lacks fails,
    # and so does a parameter whose name, kind or default differs from the
    # runtime text signature. It checks the private stubs of chat and eval
    # (as the package's submodules) against the runtime submodules as
    # strictly as the module: each public name both ways, every signature.
    pytest.importorskip("mypy")
    r = stubtest(stub_dir, tmp_path, ["kavro._core"])
    assert r.returncode == 0, r.stdout + r.stderr
    assert "no issues found in 3 modules" in r.stdout, r.stdout


def test_the_submodule_stubs_catch_a_missing_or_extra_name(stub_dir, tmp_path):
    # The check above must see the submodules' members: a stub of chat that
    # lacks a runtime function, or has one the runtime lacks, fails it.
    pytest.importorskip("mypy")
    kavro = tmp_path / "site" / "kavro"
    kavro.mkdir(parents=True)
    for entry in stub_dir.parent.iterdir():
        if entry.name != "_core":
            (kavro / entry.name).symlink_to(entry)
    # The installed wheel's extension finds its bundled libraries through
    # $ORIGIN/../kavro_core.libs, and $ORIGIN is where the link stands.
    for libs in stub_dir.parent.parent.glob("*.libs"):
        (kavro.parent / libs.name).symlink_to(libs)
    shutil.copytree(stub_dir, kavro / "_core")
    chat = kavro / "_core" / "_chat.pyi"
    text = chat.read_text()
    assert "def slack_add_reaction(" in text
    chat.write_text(text.replace("def slack_add_reaction(", "def slack_add_reactions(", 1))
    r = stubtest(kavro / "_core", tmp_path, ["kavro._core"])
    assert r.returncode != 0
    assert "kavro._core._chat.slack_add_reaction" in r.stdout and "kavro._core._chat.slack_add_reactions" in r.stdout, \
        r.stdout


# One mistake each, in the language-model, sandbox, memory, MCP, worker, chat
# and eval parts of the typed program: (text in the program, replacement,
# mypy's error).
MISSPELLINGS = [
    ("response.text", "response.txt", '"Response" has no attribute "txt"'),
    ("temperature=0.2", "temprature=0.2", 'Unexpected keyword argument "temprature"'),
    ('done["stdout"]', 'done["stdot"]', 'has no key "stdot"'),
    ("memory.is_available", "memory.is_avialable", 'has no attribute "is_avialable"'),
    ('entry["tool"]["name"]', 'entry["tools"]["name"]', 'has no key "tools"'),
    ("worker.run()", "worker.start()", '"PyWorker" has no attribute "start"'),
    # chat and eval are attributes of the module, reached through it...
    ("kavro._core.chat.parse_event(", "kavro._core.chat.parse_events(", 'has no attribute "parse_events"'),
    ("parse_event(platform, body)", 'parse_event("slack", body)', 'incompatible type "str"'),
    # ...whose classes annotate as the documentation writes them...
    ("event: chat.ChatEvent)", "event: chat.ChatEvnt)", 'Name "chat.ChatEvnt" is not defined'),
    # ...and never importable modules, for the checker as for Python.
    ("import kavro._core\n", "import kavro._core.chat\n", 'module named "kavro._core.chat"'),
    ("import asyncio\n", "import asyncio\nfrom kavro._core.eval import exact_match\n", 'module named "kavro._core.eval"'),
]


def test_mypy_strict_passes_the_typed_program_and_catches_misspellings(stub_dir, tmp_path):
    pytest.importorskip("mypy")
    # A fresh environment whose site-packages holds only the stubs as
    # installed: mypy must find them through the py.typed marker, as it does
    # for a user's environment.
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    site = run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"], cwd=tmp_path)
    shutil.copytree(stub_dir, Path(site.stdout.strip()) / "kavro" / "_core")

    program = (HERE / "typed_usage.py").read_text()
    work = tmp_path / "work"
    work.mkdir()
    (work / "typed_usage.py").write_text(program)
    for i, (good, bad, _) in enumerate(MISSPELLINGS):
        assert program.count(good) == 1, good
        (work / f"misspelt_{i}.py").write_text(program.replace(good, bad))
    # The example of the package's description on the index, as users copy it.
    (example,) = re.findall(r"```python\n(.*?)```", (ROOT / "docs" / "pypi.md").read_text(), re.S)
    (work / "pypi_example.py").write_text(example)

    r = run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--python-executable", str(python),
             "--no-error-summary", "."], cwd=work)
    errors = [line for line in r.stdout.splitlines() if ": error:" in line]
    assert [e for e in errors if e.startswith(("typed_usage.py", "pypi_example.py"))] == [], r.stdout + r.stderr
    for i, (_, _, message) in enumerate(MISSPELLINGS):
        mine = [e for e in errors if e.startswith(f"misspelt_{i}.py:")]
        assert any(message in e for e in mine), (message, mine, r.stdout)
    assert r.returncode == 1


def public_callables(module, prefix):
    """(qualified name, object) of every public function, class, method and
    submodule, the module itself first."""
    yield prefix, module
    for name in module.__all__:
        obj = getattr(module, name)
        qual = f"{prefix}.{name}"
        if isinstance(obj, types.ModuleType):
            yield from public_callables(obj, qual)
        elif isinstance(obj, type):
            yield qual, obj
            for attr, member in vars(obj).items():
                if attr.startswith("__") and attr not in ("__enter__", "__exit__"):
                    continue
                if isinstance(member, staticmethod):
                    member = member.__func__
                if callable(member):
                    yield f"{qual}.{attr}", member
        else:
            yield qual, obj


# Kept without a description on purpose: their documented form is the call
# signature alone (help() shows that), and callers rely on exactly that. Every
# other public callable needs a docstring; each name here must stay without one.
BARE_CALL_FORMS = {
    # The module itself: its docstring is the empty text.
    "kavro._core",
    # Worker configuration and the value classes the worker exchanges.
    "kavro._core.PyWorkerConfig",
    "kavro._core.PyExecuteComponentRequest",
    "kavro._core.PyExecuteComponentResponse",
    "kavro._core.PyComponentInfo",
    "kavro._core.PyTriggerSpec",
    "kavro._core.PyStepCheckpoint",
    "kavro._core.PyStateTransition",
    "kavro._core.PyStateUpdate",
    # Language models (the calls themselves have descriptions).
    "kavro._core.LanguageModelConfig.from_environment",
    "kavro._core.LanguageModel.list_providers",
    # The durable run context and its control classes (the controls' methods,
    # with_runtime and the tool registry have descriptions).
    "kavro._core.Context",
    "kavro._core.Context.runtime",
    "kavro._core.Context.signals",
    "kavro._core.Context.tasks",
    "kavro._core.Context.timers",
    "kavro._core.Context.utils",
    "kavro._core.ToolDefinition",
    "kavro._core.RuntimeControls",
    "kavro._core.SignalControls",
    "kavro._core.TaskControls",
    "kavro._core.TimerControls",
    "kavro._core.DeterministicUtils",
    # The fixed chat platforms (from_str keeps its description).
    "kavro._core.chat.Platform.slack",
    "kavro._core.chat.Platform.discord",
    "kavro._core.chat.Platform.teams",
    "kavro._core.chat.Platform.telegram",
}


def test_every_public_callable_and_module_has_a_docstring_except_the_bare_call_forms():
    found = dict(public_callables(core, "kavro._core"))
    assert len(found) > 150
    assert BARE_CALL_FORMS <= found.keys()  # no stale entry
    undocumented = {name for name, obj in found.items() if not (obj.__doc__ or "").strip()}
    assert undocumented == BARE_CALL_FORMS
    # The bare forms carry no text at all: None, or the empty text for the
    # module; a signature, where there is one, is still reported.
    assert core.__doc__ == ""
    for name in BARE_CALL_FORMS - {"kavro._core"}:
        assert found[name].__doc__ is None, name
    assert core.MCPClientCore.__text_signature__ == "(id, answer_timeout=30.0, total_timeout=600.0)"
    assert core.Context.with_runtime.__text_signature__ == (
        "(tenant_id, session_id, run_id, step_id, attempt, invocation_id=None)")
    assert core.chat.Platform.slack.__text_signature__ == "()"


# The main entry points: help() gives each a description after its signature,
# saying what it does, what it returns and what it raises.
ENTRY_POINTS = [
    "LanguageModel.generate", "LanguageModel.stream", "PyWorker", "Context.with_runtime",
    "TaskControls.spawn", "TimerControls.sleep", "SignalControls.wait", "RuntimeControls.checkpoint",
    "RuntimeControls.fail", "DeterministicUtils.now", "DeterministicUtils.rand", "ToolRegistry",
    "MCPClientCore", "MCPClientCore.add_server", "MCPClientCore.add_stdio_server", "MCPClientCore.add_sse_server",
    "MCPClientCore.add_streamable_http_server", "MCPClientCore.connect", "MCPClientCore.disconnect",
    "MCPClientCore.list_tools", "MCPClientCore.list_server_tools", "MCPClientCore.call_tool",
    "MCPClientCore.call_tool_auto",
]


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_help_of_each_entry_point_describes_it(name):
    import pydoc

    obj = core
    for part in name.split("."):
        obj = getattr(obj, part)
    doc = obj.__doc__ or ""
    assert len(doc.split()) >= 8, doc
    # The description does not replace the signature help() shows.
    assert obj.__text_signature__ and "--" not in doc
    page = pydoc.plain(pydoc.render_doc(obj))
    assert doc.splitlines()[0] in page
    # Classes describe what they are; rand() has nothing to return.
    if name not in ("PyWorker", "ToolRegistry", "MCPClientCore", "DeterministicUtils.rand"):
        assert re.search(r"\b(returns?|awaitable|list of|the current)\b", doc, re.I), doc
    assert re.search(r"\braises?\b", doc, re.I), doc


def stub_callables(stub_dir):
    """(runtime path, stub function, stub class path) of every public callable
    the stubs describe: module functions, methods, and constructors (`__new__`
    is the class), those of the private module stubs of chat and eval under
    the names the module has."""

    def walk(body, path, owner):
        for node in body:
            if isinstance(node, ast.ClassDef):
                if not node.name.startswith("_"):
                    yield from walk(node.body, path + (node.name,), path + (node.name,))
            elif isinstance(node, ast.FunctionDef):
                if any((isinstance(d, ast.Name) and d.id == "property") or isinstance(d, ast.Attribute)
                       for d in node.decorator_list):
                    continue  # a property, or its setter
                if node.name == "__new__":
                    yield path, node, owner
                elif not node.name.startswith("_"):
                    yield path + (node.name,), node, owner

    yield from walk(ast.parse((stub_dir / "__init__.pyi").read_text()).body, (), None)
    for name in SUBMODULES:
        yield from walk(ast.parse((stub_dir / f"_{name}.pyi").read_text()).body, (name,), None)


def resolve(path):
    obj = core
    for part in path:
        obj = getattr(obj, part)
    return obj


def test_help_says_what_the_stubs_say(stub_dir):
    """help() of every public callable against its stub entry: a call typed
    as returning an awaitable says so and of what, and never calls itself
    synchronous; its class says what those awaitables are; every default
    help() shows is the real one (the stub's), never a placeholder."""
    import pydoc

    checked = awaitables = 0
    for path, fn, owner in stub_callables(stub_dir):
        obj = resolve(path)
        name = ".".join(path)
        page = pydoc.plain(pydoc.render_doc(obj))
        assert "Ellipsis" not in page, (name, page)
        if fn.returns is not None and ast.unparse(fn.returns).startswith("Awaitable["):
            awaitables += 1
            doc = " ".join((obj.__doc__ or "").split())
            assert re.search(r"\bawaitable of\b", doc, re.I), (name, doc)
            assert not re.search(r"\bsynchronous(ly)?\b", doc, re.I), (name, doc)
            if owner:
                class_doc = " ".join((resolve(owner).__doc__ or "").split())
                assert "asyncio future" in class_doc and "starts at the call" in class_doc, (owner, class_doc)
                assert not re.search(r"\bsynchronous\b", class_doc, re.I), (owner, class_doc)
        runtime = inspect.signature(obj).parameters
        args = fn.args
        positional = args.posonlyargs + args.args
        stub_defaults = dict(zip([a.arg for a in positional][len(positional) - len(args.defaults):], args.defaults))
        stub_defaults.update({a.arg: d for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None})
        for param in runtime.values():
            assert param.default is not Ellipsis, (name, param)
        for arg, default in stub_defaults.items():
            assert arg in runtime, (name, arg)
            assert ast.unparse(default) != "...", (name, arg)  # the stub shows the real default too
            assert runtime[arg].default == ast.literal_eval(default), (name, arg, runtime[arg].default)
        checked += 1
    assert checked > 120 and awaitables >= 35, (checked, awaitables)


def test_rand_says_it_always_raises(stub_dir):
    with pytest.raises(RuntimeError, match="^Internal error: rand\\(\\) not wired to deterministic runtime$"):
        core.Context().utils().rand()
    assert "always raises RuntimeError" in core.DeterministicUtils.rand.__doc__
    assert "rand() not\nwired to deterministic runtime" in core.DeterministicUtils.rand.__doc__
    stub = (stub_dir / "__init__.pyi").read_text()
    assert "def rand(self) -> NoReturn: ..." in stub


def test_every_class_names_the_module_path_it_is_reached_by():
    # The stubs' path: kavro._core.X, and kavro._core.chat.X / kavro._core.eval.X
    # for the submodules' classes (whose module objects are named "chat" and "eval").
    classes = {name: obj for name, obj in public_callables(core, "kavro._core") if isinstance(obj, type)}
    assert {"kavro._core.chat.ChatEvent", "kavro._core.eval.ScorerInput", "kavro._core.PyWorker"} <= classes.keys()
    wrong = {name: f"{obj.__module__}.{obj.__qualname__}" for name, obj in classes.items()
             if f"{obj.__module__}.{obj.__qualname__}" != name}
    assert wrong == {}
    assert repr(core.eval.ScorerInput) == "<class 'kavro._core.eval.ScorerInput'>"
    assert repr(core.chat.Platform) == "<class 'kavro._core.chat.Platform'>"
    assert core.chat.__name__ == "chat" and core.eval.__name__ == "eval"


def test_version_is_the_project_version():
    with open(ROOT / "pyproject.toml", "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    assert core.__version__ == version
    assert "__version__" not in core.__all__
