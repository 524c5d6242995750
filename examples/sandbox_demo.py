"""The code sandbox, embedded: JavaScript runs in QuickJS compiled to
WebAssembly inside this process, with a time budget, a memory limit and a
private workspace. Needs the QuickJS WASI module that scripts/setup.sh builds
(KAVRO_QUICKJS_WASM_PATH, or scripts/build_quickjs_wasm.sh prints its path).

    KAVRO_QUICKJS_WASM_PATH=$(scripts/build_quickjs_wasm.sh) python3 examples/sandbox_demo.py
    KAVRO_BUILD_DIR=build/<dir> ...   # a build tree instead of the installed module
"""

import asyncio
import os
import sys
from pathlib import Path

if os.environ.get("KAVRO_BUILD_DIR"):
    sys.path.insert(0, str(Path(os.environ["KAVRO_BUILD_DIR"]) / "python"))

from kavro._core import Sandbox  # noqa: E402


async def main() -> int:
    if not os.environ.get("KAVRO_QUICKJS_WASM_PATH"):
        print("set KAVRO_QUICKJS_WASM_PATH (scripts/build_quickjs_wasm.sh prints it)")
        return 1
    sandbox = Sandbox(backend="wasm")
    print(f"{sandbox!r} languages={sandbox.capabilities()['languages']}")
    runs = {
        "console": "const xs = [3, 1, 2].sort(); console.log('sorted', JSON.stringify(xs))",
        "exception": "null.property",
        "endless loop": "for (;;) {}",
        "too much memory": "new ArrayBuffer(512 * 1024 * 1024)",
    }
    for name, code in runs.items():
        r = await sandbox.execute_code(code, timeout_ms=10_000_000 if "memory" in name else 500)
        out = (r["stdout"] or r["stderr"]).strip().splitlines()[:1]
        print(f"  {name:<16} exit={r['exit_code']:<3} error={r['error']!s:<36} {out[0] if out else ''}")
    await sandbox.write_file("data/in.txt", b"hello workspace")
    listing = await sandbox.list_files(".", recursive=True)
    print("  workspace:", [f["path"] for f in listing["files"]])
    try:
        await sandbox.read_file("../../etc/passwd")
    except RuntimeError as e:
        print("  outside the workspace:", e)
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
