"""Child processes of the conventions suite: each covers many entry points in
one interpreter, so that the rows needing a fresh process (fork, exit,
process-wide telemetry) cost a few processes, not one per cell. Run as
`python scenario.py <mode>`; the peers' addresses come in the environment
(CONVENTIONS_PEER_PORT, CONVENTIONS_MCP_URL, CONVENTIONS_PLATFORM). Each mode
prints one JSON line on standard output as its last line.

  fork     per entry: a thread is inside a call when the process forks
           (os.fork, then multiprocessing's fork start method); the child's
           first call of the entry must answer or fail within a bound
  exit     every entry's call in flight when the interpreter exits normally
  secrets  every credential-carrying setting with a peer that echoes it;
           every exception text, and everything exported to a collector
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import os
import signal
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
for extra in (HERE, HERE.parent / "support", HERE.parent / "lm", HERE.parent / "telemetry"):
    sys.path.insert(0, str(extra))

CHILD_BOUND = 8.0  # seconds a forked child's first call may take


class _PeerAt:
    def __init__(self, port):
        self.port = port

    def base(self, mode="ok", path="", userinfo=""):
        return f"http://{userinfo}127.0.0.1:{self.port}/{mode}{path}"


class _Platform:
    def __init__(self, address):
        self.address = address


@contextlib.contextmanager
def patched_environ(values):
    """os.environ with `values` set, restored as it was afterwards."""
    saved = {k: os.environ.get(k) for k in values}
    os.environ.update(values)
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


class EnvBase:
    async def with_env(self, values, build):
        with patched_environ(values):
            return await build(self)


class ChildEnv(EnvBase):
    def __init__(self):
        self.peer = _PeerAt(int(os.environ["CONVENTIONS_PEER_PORT"]))
        self.mcp_url = os.environ["CONVENTIONS_MCP_URL"]
        self.platform = _Platform(os.environ["CONVENTIONS_PLATFORM"])


async def settle(aw):
    try:
        await aw
        return "result"
    except asyncio.CancelledError:
        return "cancelled"
    except Exception as exc:  # noqa: BLE001 - the outcome is the text
        return f"{type(exc).__name__}: {exc}"


async def first_call(env, entry, inherited=None):
    """The entry's call, on the object the process inherited when given one."""
    from registry import AWAITABLES

    e = AWAITABLES[entry]
    obj = inherited[0] if inherited else None
    try:
        async with asyncio.timeout(CHILD_BOUND):
            if not inherited:
                obj = await e.setup(env)
            await e.call(obj)
            return "result"
    except TimeoutError:
        return "hung"
    except asyncio.CancelledError:
        return "cancelled"
    except Exception as exc:  # noqa: BLE001 - the outcome is the text
        return f"{type(exc).__name__}: {exc}"


# --- fork --------------------------------------------------------------------------


def _busy(env, entry, inside: threading.Event, stop: threading.Event, held: list):
    """Calls the entry again and again on its own loop until told to stop;
    `held` gets the object, which a forked child inherits."""
    from registry import AWAITABLES

    e = AWAITABLES[entry]

    async def main():
        obj = await e.setup(env)
        held.append(obj)
        while not stop.is_set():
            fut = asyncio.ensure_future((e.lasting or e.slow or e.call)(obj))
            await asyncio.sleep(0.02)
            inside.set()
            await settle(fut)
        if e.close is not None:
            await settle(e.close(obj))

    asyncio.run(main())


def _first_outcome(env, entry, held):
    try:
        return asyncio.run(first_call(env, entry, held))
    except TimeoutError:
        return "hung"
    except BaseException as exc:  # noqa: BLE001
        return f"{type(exc).__name__}: {exc}"


def _child_report(env, entry, write_fd, held):
    os.write(write_fd, json.dumps(_first_outcome(env, entry, held)).encode())


def _reap(pid, bound):
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return status
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def _mp_child(env, entry, conn, held):
    conn.send(_first_outcome(env, entry, held))


def fork_mode(entries):
    import multiprocessing

    env = ChildEnv()
    results = {}
    for entry in entries:
        inside, stop, held = threading.Event(), threading.Event(), []
        busy = threading.Thread(target=_busy, args=(env, entry, inside, stop, held))
        busy.start()
        inside.wait(30)
        # os.fork while another thread is inside a call.
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            try:
                _child_report(env, entry, w, held)
            finally:
                os._exit(0)
        os.close(w)
        status = _reap(pid, CHILD_BOUND + 10)
        got = os.read(r, 1 << 16)
        os.close(r)
        results[f"{entry}|os.fork"] = json.loads(got) if got else f"no answer (status {status})"
        # multiprocessing's fork start method, the same way.
        ctx = multiprocessing.get_context("fork")
        parent_end, child_end = ctx.Pipe(duplex=False)
        p = ctx.Process(target=_mp_child, args=(env, entry, child_end, held))
        p.start()
        child_end.close()
        answer = parent_end.recv() if parent_end.poll(CHILD_BOUND + 10) else "hung"
        p.join(10)
        if p.is_alive():
            p.kill()
            p.join()
        results[f"{entry}|multiprocessing"] = answer
        # The parent goes on: its thread ends its calls, and a new call answers.
        stop.set()
        busy.join(60)
        results[f"{entry}|parent"] = "alive" if not busy.is_alive() else "stuck"
        try:
            results[f"{entry}|parent_after"] = asyncio.run(first_call(env, entry))
        except TimeoutError:
            results[f"{entry}|parent_after"] = "hung"
    return results


# --- exit --------------------------------------------------------------------------


def exit_mode(entries):
    """Starts every entry's call on a loop thread and lets the interpreter exit
    while they are in flight (the thread is a daemon; the main thread ends)."""
    import kavro._core as core
    from registry import AWAITABLES

    env = ChildEnv()
    core.init_telemetry("conventions-exit", "1.0.0")
    started = threading.Event()

    async def main():
        objs = []
        for entry in entries:
            e = AWAITABLES[entry]
            try:
                obj = await e.setup(env)
            except Exception:  # noqa: BLE001 - a setup failure is still an entry in flight elsewhere
                continue
            objs.append(obj)
            asyncio.ensure_future((e.slow or e.call)(obj))
        span = core.create_span("in-flight", "function", None, {"k": "v"})
        span.__enter__()
        started.set()
        await asyncio.sleep(3600)

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    started.wait(60)
    time.sleep(0.3)
    print(json.dumps({"started": started.is_set()}), flush=True)
    # Returning ends the interpreter with all of it in flight.


# --- secrets -----------------------------------------------------------------------

SECRET = 'sk-K3yZq/+="ab\\c~d:e&f'
MARKERS = ("K3yZq", "Pw0rdZq", "T0kQz")
URL_PASSWORD = "Pw0rdZq"
URL_TOKEN = "T0kQz"


def _strings(message):
    from google.protobuf.json_format import MessageToDict

    out = []

    def walk(v):
        if isinstance(v, str):
            out.append(v)
        elif isinstance(v, dict):
            for k, x in v.items():
                out.append(k)
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)

    walk(MessageToDict(message))
    return out


def secrets_mode():
    from collector import Collector
    from peers import Peer
    from registry import PROVIDER_VARS

    import kavro._core as core

    peer = Peer()
    errors = {}
    with Collector() as collector:
        os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
        os.environ.pop("KAVRO_LOG", None)
        os.environ.pop("KAVRO_OTEL_LOG_FILTER", None)
        os.environ["KAVRO_LM_MAX_RETRIES"] = "0"
        core.init_telemetry("conventions-secrets", "1.0.0")

        async def lm_case(provider, key_var, base_var, path):
            for var in [v for p in PROVIDER_VARS.values() for v in p[0] + p[1]]:
                os.environ.pop(var, None)
            os.environ[key_var] = SECRET
            os.environ[base_var] = peer.base("echo", path)
            lm = core.LanguageModel()
            model = f"{provider}/m"
            for style in ("generate", "stream", "stream_iter"):
                try:
                    if style == "stream_iter":
                        async for _ in lm.stream_iter("hi", model=model):
                            pass
                    else:
                        await getattr(lm, style)("hi", model=model)
                    errors[f"lm:{provider}:{key_var}:{base_var}:{style}"] = "no error"
                except Exception as exc:  # noqa: BLE001
                    errors[f"lm:{provider}:{key_var}:{base_var}:{style}"] = f"{type(exc).__name__}: {exc}"

        async def main():
            for provider, (keys, bases, path) in PROVIDER_VARS.items():
                for key_var in keys:
                    for base_var in bases:
                        await lm_case(provider, key_var, base_var, path)
            # Memory: its embeddings carry OPENAI_API_KEY.
            os.environ.update({"OPENAI_API_KEY": SECRET, "OPENAI_BASE_URL": peer.base("echo", "/v1"),
                               "KAVRO_MEMORY_ENABLED": "1", "KAVRO_MEMORY_FAILURE_POLICY": "require_memory_or_fail",
                               "KAVRO_MEMORY_DB_PATH": os.path.join(os.environ["TMPDIR"], "mem", "m.db")})
            try:
                rt = await core.KavroMemoryRuntime.from_env()
                await rt.save("t", "d", "user", "u", "a fact")
                await rt.search("t", "d", "a fact", [("user", "u")])
                errors["memory:embeddings"] = "no error"
            except Exception as exc:  # noqa: BLE001
                errors["memory:embeddings"] = f"{type(exc).__name__}: {exc}"
            # The remote sandbox, with each of its credentials.
            for setting in ("api_key", "bearer_token"):
                try:
                    sb = core.Sandbox(backend="remote", endpoint=peer.base("echo"), **{setting: SECRET})
                    await sb.execute_code("1")
                    errors[f"sandbox:remote:{setting}"] = "no error"
                except Exception as exc:  # noqa: BLE001
                    errors[f"sandbox:remote:{setting}"] = f"{type(exc).__name__}: {exc}"
            # MCP over HTTP, with a key and a header.
            for transport in ("add_streamable_http_server", "add_sse_server"):
                c = core.MCPClientCore("secrets", 5.0)
                getattr(c, transport)("s", peer.base("echo", f"/mcp?token={URL_TOKEN}", f"agent:{URL_PASSWORD}@"),
                                      {"X-Api-Key": SECRET}, SECRET)
                try:
                    await c.connect()
                    errors[f"mcp:{transport}"] = "no error"
                except Exception as exc:  # noqa: BLE001
                    errors[f"mcp:{transport}"] = f"{type(exc).__name__}: {exc}"
            # The checkpoint client and the worker, at an endpoint with a password and a token.
            closed = f"http://agent:{URL_PASSWORD}@127.0.0.1:9/?token={URL_TOKEN}"
            try:
                cp = core.PyCheckpointClient(closed)
                await cp.connect()
                errors["checkpoint:endpoint"] = "no error"
            except Exception as exc:  # noqa: BLE001
                errors["checkpoint:endpoint"] = f"{type(exc).__name__}: {exc}"
            os.environ.update({"KAVRO_COORDINATOR_ENDPOINT": closed, "KAVRO_EE_ENDPOINT": closed,
                               "KAVRO_MAX_RETRIES": "1"})
            w = core.PyWorker(core.PyWorkerConfig("secrets", "1.0.0", "python"))
            w.set_components([core.PyComponentInfo("greet", "function")])
            w.set_message_handler(lambda req: None)
            try:
                async with asyncio.timeout(60):
                    await w.run()
                errors["worker:coordinator"] = "no error"
            except Exception as exc:  # noqa: BLE001
                errors["worker:coordinator"] = f"{type(exc).__name__}: {exc}"
            # A peer's bytes that are not UTF-8, in spans batched with others.
            os.environ["OPENAI_API_KEY"] = "sk-badutf8"
            os.environ["OPENAI_BASE_URL"] = peer.base("badutf8", "/v1")
            lm = core.LanguageModel()
            for _ in range(3):
                try:
                    await lm.generate("hi", model="openai/m")
                except Exception as exc:  # noqa: BLE001
                    errors["badutf8"] = f"{type(exc).__name__}: {exc}"

        asyncio.run(main())
        core.shutdown_telemetry()
        exported = [s for req in collector.traces + collector.logs for s in _strings(req)]
        statuses = [span.status.message for _, _, span in collector.spans()]
        names = [span.name for _, _, span in collector.spans()]
    peer.close()
    return {"errors": errors, "exported": exported, "statuses": statuses, "span_names": names}


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "fork":
        print(json.dumps(fork_mode(sys.argv[2:])), flush=True)
    elif mode == "exit":
        exit_mode(sys.argv[2:])
    elif mode == "secrets":
        print(json.dumps(secrets_mode(), ensure_ascii=True), flush=True)
    else:
        raise SystemExit(f"unknown mode {mode}")
