"""The conventions suite: one table of rows (how an awaitable is consumed,
cancelled, stranded by its loop, what context it sees, fork, exit, repeated
use, secrets in errors and exports) run against every public entry point the
suite finds in the stubs (registry.py). The summary at the end lists each
entry point and row with the number of cells it ran.

KNOWN_OPEN names the cells that fail today for a fault being mended on its
own; each runs as a strict expected failure, so it must be removed here the
day the mend lands."""

from __future__ import annotations

import asyncio
import collections
import contextlib
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent
for extra in (HERE, TESTS / "support", TESTS / "lm", TESTS / "mcp", TESTS / "platform", TESTS / "worker",
              TESTS / "telemetry"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

KNOWN_OPEN: dict[tuple[str, str], str] = {}

# Cells seen to fail in some runs only (the fork lands at a moment that
# matters): expected failures that may pass, until mended.
INTERMITTENT_OPEN: dict[tuple[str, str], str] = {}

# (entry, row) -> cells run, filled by `tally` and printed at the end.
RAN: collections.Counter = collections.Counter()


def tally(entry: str, row: str, n: int = 1) -> None:
    RAN[(entry, row)] += n


def pytest_collection_modifyitems(config, items):
    for item in items:
        spec = getattr(item, "callspec", None)
        if spec is None:
            continue
        entry, row = spec.params.get("entry"), spec.params.get("row")
        reason = KNOWN_OPEN.get((entry, row))
        if reason:
            item.add_marker(pytest.mark.xfail(reason=reason, strict=True))
        elif (entry, row) in INTERMITTENT_OPEN:
            item.add_marker(pytest.mark.xfail(reason=INTERMITTENT_OPEN[(entry, row)], strict=False))


def pytest_sessionfinish(session):
    # A parallel run's worker hands its counts to the controlling process,
    # which prints the summary.
    workeroutput = getattr(session.config, "workeroutput", None)
    if workeroutput is not None:
        workeroutput["conventions_ran"] = [[entry, row, n] for (entry, row), n in RAN.items()]


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    for entry, row, n in getattr(node, "workeroutput", {}).get("conventions_ran", []):
        RAN[(entry, row)] += n


def pytest_terminal_summary(terminalreporter):
    if not RAN:
        return
    tr = terminalreporter
    tr.section("conventions: entry points and rows run")
    by_entry = collections.defaultdict(dict)
    rows = collections.Counter()
    for (entry, row), n in sorted(RAN.items()):
        by_entry[entry][row] = n
        rows[row] += n
    for entry, cells in sorted(by_entry.items()):
        tr.write_line(f"{entry}: " + ", ".join(f"{row}={n}" for row, n in sorted(cells.items())))
    tr.write_line(f"{len(by_entry)} entry points; rows: " + ", ".join(f"{r}={n}" for r, n in sorted(rows.items())))


from scenario import EnvBase, patched_environ  # noqa: E402


class Env(EnvBase):
    """The peers every entry point is called against, and the environment that points at them."""

    def __init__(self, peer, mcp_url, platform, tmp):
        self.peer = peer
        self.mcp_url = mcp_url
        self.platform = platform
        self.tmp = tmp

    def variables(self) -> dict[str, str]:
        return {
            "KAVRO_LM_MAX_RETRIES": "0",
            "OPENAI_API_KEY": "sk-conventions",
            "OPENAI_BASE_URL": self.peer.base("ok", "/v1"),
            "GROQ_API_KEY": "gsk-conventions",
            "GROQ_BASE_URL": self.peer.base("slow", "/openai/v1"),
            "KAVRO_MEMORY_ENABLED": "1",
            "KAVRO_MEMORY_DB_PATH": str(self.tmp / "memory" / "memory.db"),
            "KAVRO_COORDINATOR_ENDPOINT": self.platform.address,
            "KAVRO_EE_ENDPOINT": self.platform.address,
            "KAVRO_HEALTH_DIR": str(self.tmp / "health"),
            "KAVRO_MAX_RETRIES": "1",
            "TMPDIR": str(self.tmp / "tmp"),
        }


@pytest.fixture(scope="session")
def env(tmp_path_factory):
    pytest.importorskip("kavro._core")
    import devplatform
    from build_tools import quickjs_wasm_or_skip
    from mcp_peers import TOOL_SERVER, serve
    from peers import Peer

    tmp = tmp_path_factory.mktemp("conventions")
    (tmp / "tmp").mkdir()
    wasm = quickjs_wasm_or_skip()
    peer = Peer()
    proc, port = serve(TOOL_SERVER, "http")
    with contextlib.ExitStack() as stack:
        stack.callback(peer.close)
        stack.callback(lambda: (proc.kill(), proc.wait()))
        platform = stack.enter_context(devplatform.DevPlatform())
        e = Env(peer, f"http://127.0.0.1:{port}/mcp", platform, tmp)
        with patched_environ(e.variables() | {"KAVRO_QUICKJS_WASM_PATH": wasm}):
            yield e


def run(coro, timeout=60):
    """Runs `coro` on a fresh loop, bounded."""
    async def bounded():
        async with asyncio.timeout(timeout):
            return await coro
    return asyncio.run(bounded())
