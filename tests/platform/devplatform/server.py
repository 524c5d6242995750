"""The development platform's gRPC servers, run on their own event loop.

One grpc.aio server on 127.0.0.1 (a free port, or a given one) serves the three platform
services: ``api.v1.WorkerCoordinatorService``, ``api.v1.EngineService`` and
``api.v1.ExecutionEngineService``. Every call is recorded with its peer address
and metadata; faults (a queue of error statuses, silence, delay, closing a
stream) are injected per service and method; the coordinator's runtime
service answers from a script (``RuntimeService``). The loop runs in a background
thread so that synchronous test code can drive it:

    with DevPlatform() as p:
        connect a worker to p.coordinator_address ...
        stream = p.coordinator.wait_for_registration()
        p.coordinator.dispatch(invocation_id="run-1", component_name="greet")
        p.wait_for(lambda: p.coordinator.responses(), timeout=5)

Everything recorded is read through methods that return copies, so a test
thread never iterates a list the loop is appending to.
"""

from __future__ import annotations

import asyncio
import dataclasses
import itertools
import math
import random
import threading
import time
import types
from collections import deque
from typing import Any, Callable, Optional

import grpc
from google.protobuf import json_format
from grpc import aio

from api.v1 import coordinator_pb2 as co
from api.v1 import coordinator_pb2_grpc as co_grpc
from api.v1 import engine_pb2 as en
from api.v1 import engine_pb2_grpc as en_grpc
from api.v1 import execution_engine_pb2 as ee
from api.v1 import execution_engine_pb2_grpc as ee_grpc
from api.v1 import runtime_service_pb2 as rs

WORKER_ID_HEADER = "x-kavro-worker-id"

# How the coordinator answers a registration.
ACK = "ack"  # RegisterServiceResponse(ack=True)
REFUSE = "refuse"  # RegisterServiceResponse(ack=False, error=...), then the call ends
WRONG_FIRST = "wrong_first"  # a dispatch first, then the acknowledgement
SILENT = "silent"  # no answer; the call stays open
CLOSE = "close"  # the call ends at once with status OK and no answer
ERROR = "error"  # the call ends with registration_status
REGISTRATION_MODES = (ACK, REFUSE, WRONG_FIRST, SILENT, CLOSE, ERROR)


@dataclasses.dataclass
class Call:
    """One unary or client-streaming call as the server saw it."""

    method: str
    request: Any  # the request message, or the list of streamed messages
    peer: str
    metadata: dict[str, str]
    at: float = dataclasses.field(default_factory=time.monotonic)


class Faults:
    """Faults to inject into one service's calls.

    ``fail(code, details, method=None, times=1)`` queues error statuses: the next
    matching call (of ``method``, or of any method when None) ends with it.
    ``silence`` makes every call wait until the client gives up; ``delay``
    (seconds) holds every answer back; ``delays`` (method -> seconds) holds
    back the answers of one method only.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._statuses: deque[tuple[Optional[str], grpc.StatusCode, str]] = deque()
        self.silence = False
        self.delay = 0.0
        self.delays: dict[str, float] = {}

    def fail(self, code: grpc.StatusCode, details: str = "", *, method: Optional[str] = None,
             times: int = 1) -> None:
        with self._lock:
            for _ in range(times):
                self._statuses.append((method, code, details))

    def clear(self) -> None:
        with self._lock:
            self._statuses.clear()
        self.silence = False
        self.delay = 0.0
        self.delays = {}

    def pending(self) -> int:
        with self._lock:
            return len(self._statuses)

    def _take(self, method: str) -> Optional[tuple[grpc.StatusCode, str]]:
        with self._lock:
            for i, (m, code, details) in enumerate(self._statuses):
                if m is None or m == method:
                    del self._statuses[i]
                    return code, details
        return None

    async def apply(self, method: str, context: aio.ServicerContext) -> None:
        """Runs the configured faults for one call; aborts the call on a queued status."""
        if self.delay:
            await asyncio.sleep(self.delay)
        if self.delays.get(method):
            await asyncio.sleep(self.delays[method])
        if self.silence:
            await asyncio.Event().wait()  # until the client cancels or the server stops
        status = self._take(method)
        if status is not None:
            await context.abort(status[0], status[1])


class _Recorder:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._calls: list[Call] = []

    def _record(self, method: str, request: Any, context: aio.ServicerContext) -> Call:
        md = {k: v for k, v in (context.invocation_metadata() or ()) if isinstance(v, str)}
        call = Call(method, request, context.peer(), md)
        with self._lock:
            self._calls.append(call)
        return call

    def calls(self, method: Optional[str] = None) -> list[Call]:
        with self._lock:
            return [c for c in self._calls if method is None or c.method == method]

    def requests(self, method: str) -> list[Any]:
        return [c.request for c in self.calls(method)]


# --- coordinator ------------------------------------------------------------------------------

class WorkerStreamRecord:
    """One WorkerStream call: who opened it and everything it carried."""

    def __init__(self, loop: asyncio.AbstractEventLoop, worker_id: Optional[str], peer: str,
                 metadata: dict[str, str]) -> None:
        self.worker_id = worker_id  # the x-kavro-worker-id header, None when missing
        self.peer = peer
        self.metadata = metadata
        self.registration: Optional[co.RegisterService] = None
        self.first_message: Optional[co.ServiceMessage] = None
        self.registered = False
        self.ended = False  # the worker closed its side, or the call is over
        self._lock = threading.Lock()
        self._received: list[co.ServiceMessage] = []
        self._received_at: list[float] = []  # arrival of each of _received (time.monotonic)
        self._replied = threading.Condition(self._lock)
        self.responses_received = 0  # DispatchComponentResponses so far, counted as they arrive
        self._loop = loop
        self._outbox: asyncio.Queue = asyncio.Queue()

    def received(self) -> list[co.ServiceMessage]:
        with self._lock:
            return list(self._received)

    def arrivals(self) -> list[tuple[float, co.ServiceMessage]]:
        """Every received message with the time it arrived (time.monotonic, like Call.at)."""
        with self._lock:
            return list(zip(self._received_at, self._received))

    def _add(self, msg: co.ServiceMessage) -> None:
        with self._lock:
            self._received.append(msg)
            self._received_at.append(time.monotonic())
            if msg.WhichOneof("message_type") == "dispatch_component_response":
                self.responses_received += 1
                self._replied.notify_all()

    def wait_responses(self, count: int, timeout: float) -> int:
        """Waits until `count` dispatch responses have arrived in all (or the
        time-out) and returns how many have; no rescan of what was received."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while self.responses_received < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._replied.wait(left)
            return self.responses_received

    def send_many(self, msgs: list) -> None:
        """Queues several messages for the worker with one wake-up of the platform's loop."""
        def put_all() -> None:
            for m in msgs:
                self._outbox.put_nowait(m)
        self._loop.call_soon_threadsafe(put_all)

    def send(self, msg: co.RuntimeMessage) -> None:
        """Queues one message for the worker (callable from any thread)."""
        self._loop.call_soon_threadsafe(self._outbox.put_nowait, msg)

    def close(self, code: grpc.StatusCode = grpc.StatusCode.OK, details: str = "") -> None:
        """Ends the call after the messages already queued: OK ends it cleanly."""
        self._loop.call_soon_threadsafe(self._outbox.put_nowait, (code, details))


class RuntimeService:
    """The coordinator's runtime service: what it answers to the
    RuntimeServiceRequests that arrive on a worker stream.

    Each request takes the first scripted step whose ``operation`` matches
    its oneof case ("timer_sleep", "signal_wait", ... or None for any); with
    no such step, ``auto_reply`` decides: a success answer carrying the
    operation's result case, or (the default) no answer at all. A step is a
    dict with one action and optional ``operation``, ``times`` (requests it
    serves, 1 by default) and ``delay`` (seconds before it acts):

        {"reply": RuntimeServiceResponse or its JSON form}  request_id filled in when empty
        {"silent": True}                                     no answer; the caller keeps waiting
        {"close": "OK" or a status code name, "details": ""} the stream ends (OK: cleanly)

    ``delay`` delays every answer. Every request is recorded with its
    stream: ``requests()``.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._script: list[dict] = []
        self._requests: list[tuple["WorkerStreamRecord", Any]] = []
        self._tasks: set[asyncio.Task] = set()
        self._invocations = itertools.count(1)
        self.auto_reply = False
        self.delay = 0.0

    def configure(self, settings: dict) -> None:
        """Applies {"auto_reply", "delay", "script": [steps], "clear"} (the driver's JSON form)."""
        if settings.get("clear"):
            self.clear()
        if "auto_reply" in settings:
            self.auto_reply = bool(settings["auto_reply"])
        if "delay" in settings:
            self.delay = float(settings["delay"])
        for step in settings.get("script", ()):
            self.script(**step)

    def script(self, *, operation: Optional[str] = None, times: int = 1, delay: float = 0.0,
               reply: Any = None, silent: bool = False, close: Optional[str] = None,
               details: str = "") -> None:
        if sum(x is not None and x is not False for x in (reply, silent or None, close)) != 1:
            raise ValueError("a step takes exactly one of reply, silent and close")
        if isinstance(reply, dict):
            reply = json_format.ParseDict(reply, rs.RuntimeServiceResponse())
        step = {"operation": operation, "times": times, "delay": delay, "reply": reply,
                "silent": silent, "close": close, "details": details}
        with self._lock:
            self._script.append(step)

    def clear(self) -> None:
        with self._lock:
            self._script.clear()
        self.auto_reply = False
        self.delay = 0.0

    def requests(self, operation: Optional[str] = None) -> list[tuple["WorkerStreamRecord", Any]]:
        """(stream, RuntimeServiceRequest) of every request so far, in arrival order."""
        with self._lock:
            return [(s, r) for s, r in self._requests
                    if operation is None or r.WhichOneof("operation") == operation]

    def _take(self, operation: Optional[str]) -> Optional[dict]:
        with self._lock:
            for i, step in enumerate(self._script):
                if step["operation"] is None or step["operation"] == operation:
                    step["times"] -= 1
                    if step["times"] <= 0:
                        del self._script[i]
                    return step
        return None

    def default_reply(self, request: Any) -> Any:
        """A success answer with the operation's result case, as the platform would give."""
        case = request.WhichOneof("operation")
        reply = rs.RuntimeServiceResponse(request_id=request.request_id, success=True)
        if case == "task_spawn":
            reply.task_spawn.invocation_id = f"inv-{next(self._invocations)}"
            reply.task_spawn.status = "ENQUEUED"
        elif case == "timer_sleep":
            reply.timer_sleep.timer_key = request.timer_sleep.timer_key
            reply.timer_sleep.completed_at.GetCurrentTime()
        elif case == "signal_wait":
            reply.signal_wait.delivered = True
            reply.signal_wait.dedupe_id = request.signal_wait.dedupe_id
        elif case is not None:
            getattr(reply, case).SetInParent()
        return reply

    def _handle(self, stream: "WorkerStreamRecord", request: Any) -> None:
        """Called on the platform's loop for each request, in arrival order."""
        with self._lock:
            self._requests.append((stream, request))
        step = self._take(request.WhichOneof("operation"))
        if step is None:
            if not self.auto_reply:
                return
            step = {"reply": self.default_reply(request), "close": None, "silent": False, "delay": 0.0}
        delay = self.delay + step["delay"]
        if delay:
            task = asyncio.get_running_loop().create_task(self._act_later(delay, stream, request, step))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)
        else:
            self._act(stream, request, step)

    async def _act_later(self, delay: float, stream: "WorkerStreamRecord", request: Any, step: dict) -> None:
        await asyncio.sleep(delay)
        self._act(stream, request, step)

    def _act(self, stream: "WorkerStreamRecord", request: Any, step: dict) -> None:
        if step["silent"]:
            return
        if step["close"] is not None:
            stream._outbox.put_nowait((getattr(grpc.StatusCode, step["close"].upper()), step["details"]))
            return
        reply = rs.RuntimeServiceResponse()
        reply.CopyFrom(step["reply"])
        if not reply.request_id:
            reply.request_id = request.request_id
        stream._outbox.put_nowait(co.RuntimeMessage(worker_id=stream.worker_id or "",
                                                    runtime_service_response=reply))


class Coordinator(_Recorder, co_grpc.WorkerCoordinatorServiceServicer):
    """The coordinator's worker stream.

    Configuration (plain attributes, read when a stream opens or a message
    arrives): ``registration`` one of REGISTRATION_MODES, ``refusal_error``,
    ``registration_status`` (code, details) for ERROR, ``registration_delay``
    seconds, ``answer_heartbeats`` (HealthResponse for each HealthCheck),
    ``heartbeat_delay`` (seconds each HealthResponse is held back),
    ``runtime_service_handler`` (a callable taking a RuntimeServiceRequest and
    returning a RuntimeServiceResponse, or None for no answer; when set it
    answers instead of ``runtime_service``, the scripted runtime service),
    ``read_per_second`` (None: as fast as they come; else the stream reads at
    most that many messages a second, as a busy coordinator does).
    """

    def __init__(self, platform: "DevPlatform") -> None:
        _Recorder.__init__(self)
        self._platform = platform
        self.registration = ACK
        self.refusal_error = "registration refused"
        self.registration_status = (grpc.StatusCode.UNAVAILABLE, "coordinator unavailable")
        self.registration_delay = 0.0
        self.answer_heartbeats = True
        self.heartbeat_delay = 0.0
        self.runtime_service_handler: Optional[Callable[[Any], Any]] = None
        self.read_per_second: Optional[float] = None
        self.runtime_service = RuntimeService()
        self._streams: list[WorkerStreamRecord] = []
        self._violations: list[str] = []

    # -- reading what happened --

    def streams(self) -> list[WorkerStreamRecord]:
        with self._lock:
            return list(self._streams)

    def registered_streams(self) -> list[WorkerStreamRecord]:
        return [s for s in self.streams() if s.registered]

    def received(self) -> list[co.ServiceMessage]:
        """Every ServiceMessage of every stream, registration included, per stream in order."""
        return [m for s in self.streams() for m in s.received()]

    def payloads(self, case: str) -> list[Any]:
        """The payloads of one ServiceMessage case, e.g. "dispatch_component_response"."""
        return [getattr(m, case) for m in self.received() if m.WhichOneof("message_type") == case]

    def responses(self) -> list[co.DispatchComponentResponse]:
        return self.payloads("dispatch_component_response")

    def violations(self) -> list[str]:
        """Protocol faults of the worker, e.g. a first message that is not a registration."""
        with self._lock:
            return list(self._violations)

    def wait_for_registration(self, timeout: float = 5.0, count: int = 1) -> WorkerStreamRecord:
        """Waits until `count` streams have registered and returns the latest."""
        self._platform.wait_for(lambda: len(self.registered_streams()) >= count, timeout,
                                what=f"{count} registered worker stream(s)")
        return self.registered_streams()[-1]

    # -- pushing to workers --

    def _target(self, stream: Optional[WorkerStreamRecord]) -> WorkerStreamRecord:
        if stream is not None:
            return stream
        live = [s for s in self.registered_streams() if not s.ended] or self.registered_streams()
        if not live:
            raise RuntimeError("no registered worker stream")
        return live[-1]

    def send(self, msg: co.RuntimeMessage, stream: Optional[WorkerStreamRecord] = None) -> None:
        self._target(stream).send(msg)

    def dispatch(self, request: Optional[co.DispatchComponentRequest] = None, *,
                 stream: Optional[WorkerStreamRecord] = None, **fields: Any) -> co.DispatchComponentRequest:
        """Pushes one DispatchComponentRequest, given whole or by its fields."""
        req = request if request is not None else co.DispatchComponentRequest(**fields)
        target = self._target(stream)
        target.send(co.RuntimeMessage(worker_id=target.worker_id or "", dispatch_component=req))
        return req

    def cancel(self, invocation_id: str, reason: str = "", *,
               message_type: int = co.RUNTIME_MESSAGE_TYPE_CANCEL_EXECUTION,
               stream: Optional[WorkerStreamRecord] = None) -> None:
        target = self._target(stream)
        target.send(co.RuntimeMessage(
            worker_id=target.worker_id or "", message_type=message_type,
            cancel_execution=co.CancelExecutionRequest(invocation_id=invocation_id, reason=reason)))

    def replace_worker(self, stream: Optional[WorkerStreamRecord] = None) -> None:
        target = self._target(stream)
        target.send(co.RuntimeMessage(worker_id=target.worker_id or "",
                                      message_type=co.RUNTIME_MESSAGE_TYPE_WORKER_REPLACED))

    def drain(self, reason: str = "draining", coordinator_id: str = "devplatform",
              stream: Optional[WorkerStreamRecord] = None) -> None:
        target = self._target(stream)
        target.send(co.RuntimeMessage(
            worker_id=target.worker_id or "", message_type=co.RUNTIME_MESSAGE_TYPE_COORDINATOR_DRAINING,
            coordinator_draining=co.CoordinatorDraining(
                coordinator_id=coordinator_id, reason=reason,
                drain_started_at_ms=int(time.time() * 1000))))

    def reply_runtime_service(self, response: Any, stream: Optional[WorkerStreamRecord] = None) -> None:
        target = self._target(stream)
        target.send(co.RuntimeMessage(worker_id=target.worker_id or "", runtime_service_response=response))

    def close_streams(self, code: grpc.StatusCode = grpc.StatusCode.OK, details: str = "") -> None:
        for s in self.streams():
            if not s.ended:
                s.close(code, details)

    # -- the servicer --

    async def WorkerStream(self, request_iterator, context):  # noqa: N802 (generated name)
        md = {k: v for k, v in (context.invocation_metadata() or ()) if isinstance(v, str)}
        stream = WorkerStreamRecord(asyncio.get_running_loop(), md.get(WORKER_ID_HEADER),
                                    context.peer(), md)
        with self._lock:
            self._streams.append(stream)
            self._calls.append(Call("WorkerStream", stream, stream.peer, md))
        reader: Optional[asyncio.Task] = None
        try:
            first = await _next(request_iterator)
            if first is None:
                return
            stream._add(first)
            stream.first_message = first
            if first.WhichOneof("message_type") != "register_service":
                with self._lock:
                    self._violations.append(
                        f"first message is {first.WhichOneof('message_type')}, not register_service")
            else:
                stream.registration = first.register_service
            if not await self._answer_registration(stream, context):
                return
            reader = asyncio.create_task(self._read(stream, request_iterator))
            while True:
                item = await stream._outbox.get()
                if isinstance(item, tuple):
                    code, details = item
                    if code != grpc.StatusCode.OK:
                        await context.abort(code, details)
                    return
                await context.write(item)
        finally:
            stream.ended = True
            if reader is not None:
                reader.cancel()

    async def _answer_registration(self, stream: WorkerStreamRecord, context) -> bool:
        mode = self.registration
        if self.registration_delay:
            await asyncio.sleep(self.registration_delay)
        wid = stream.worker_id or ""
        if mode == ACK:
            stream.registered = True
            await context.write(co.RuntimeMessage(
                worker_id=wid, register_service_response=co.RegisterServiceResponse(ack=True)))
            return True
        if mode == REFUSE:
            await context.write(co.RuntimeMessage(
                worker_id=wid,
                register_service_response=co.RegisterServiceResponse(ack=False, error=self.refusal_error)))
            return False
        if mode == WRONG_FIRST:
            await context.write(co.RuntimeMessage(
                worker_id=wid, dispatch_component=co.DispatchComponentRequest(invocation_id="unexpected")))
            stream.registered = True
            await context.write(co.RuntimeMessage(
                worker_id=wid, register_service_response=co.RegisterServiceResponse(ack=True)))
            return True
        if mode == SILENT:
            # Keep recording what the worker sends; never answer.
            stream.registered = False
            return True
        if mode == CLOSE:
            return False
        if mode == ERROR:
            await context.abort(*self.registration_status)
        raise ValueError(f"unknown registration mode {mode!r}")

    async def _read(self, stream: WorkerStreamRecord, request_iterator) -> None:
        try:
            async for msg in request_iterator:
                if self.read_per_second:
                    await asyncio.sleep(1.0 / self.read_per_second)
                stream._add(msg)
                case = msg.WhichOneof("message_type")
                if case == "health_check" and self.answer_heartbeats:
                    answer = co.RuntimeMessage(
                        worker_id=stream.worker_id or "",
                        health_response=co.HealthResponse(ack=True, timestamp=int(time.time()), message="ok"))
                    if self.heartbeat_delay:
                        asyncio.get_running_loop().call_later(self.heartbeat_delay, stream._outbox.put_nowait,
                                                              answer)
                    else:
                        stream._outbox.put_nowait(answer)
                elif case == "runtime_service_request" and self.runtime_service_handler:
                    reply = self.runtime_service_handler(msg.runtime_service_request)
                    if reply is not None:
                        stream._outbox.put_nowait(co.RuntimeMessage(
                            worker_id=stream.worker_id or "", runtime_service_response=reply))
                elif case == "runtime_service_request":
                    self.runtime_service._handle(stream, msg.runtime_service_request)
        except (grpc.RpcError, aio.AioRpcError):
            pass
        else:
            # The worker closed its side: like the platform, end the call.
            stream._outbox.put_nowait((grpc.StatusCode.OK, ""))
        finally:
            stream.ended = True


async def _next(request_iterator):
    try:
        return await request_iterator.__anext__()
    except StopAsyncIteration:
        return None


# --- engine -------------------------------------------------------------------------------------

class Engine(_Recorder, en_grpc.EngineServiceServicer):
    """The engine: a journal, step memoisation and a job queue.

    ``memoized[(tenant_id, run_id, step_key)]`` holds step outputs: FindByStepKey
    answers from it, a StepStarted checkpoint reports them as memoized and a
    StepCompleted checkpoint stores its payload. ``jobs()`` lists the job queue
    that PollJobs claims from (``add_job`` fills it).
    """

    def __init__(self) -> None:
        _Recorder.__init__(self)
        self.faults = Faults()
        self.memoized: dict[tuple[str, str, str], bytes] = {}
        self._journal: list[en.Record] = []
        self._jobs: deque[en.JobAssignment] = deque()
        self._clock = itertools.count(1)

    def journal(self) -> list[en.Record]:
        with self._lock:
            return list(self._journal)

    def add_job(self, job: Optional[en.JobAssignment] = None, **fields: Any) -> en.JobAssignment:
        job = job if job is not None else en.JobAssignment(**fields)
        with self._lock:
            self._jobs.append(job)
        return job

    def jobs(self) -> list[en.JobAssignment]:
        with self._lock:
            return list(self._jobs)

    def _append(self, record: en.Record) -> en.Record:
        stored = en.Record()
        stored.CopyFrom(record)
        with self._lock:
            stored.offset = len(self._journal)
            self._journal.append(stored)
        return stored

    async def Append(self, request, context):  # noqa: N802
        self._record("Append", request, context)
        await self.faults.apply("Append", context)
        stored = self._append(request.record)
        return en.AppendResponse(offset=stored.offset, timestamp_ns=time.time_ns())

    async def AppendBatch(self, request, context):  # noqa: N802
        self._record("AppendBatch", request, context)
        await self.faults.apply("AppendBatch", context)
        offsets = [self._append(r).offset for r in request.records]
        return en.AppendBatchResponse(offsets=offsets, written_count=len(offsets))

    async def Checkpoint(self, request, context):  # noqa: N802
        self._record("Checkpoint", request, context)
        await self.faults.apply("Checkpoint", context)
        cp = request.checkpoint
        key = (request.tenant_id, cp.run_id, cp.step_key)
        if cp.checkpoint_type == en.CHECKPOINT_TYPE_STEP_STARTED and key in self.memoized:
            return en.CheckpointResponse(success=True, memoized=True, cached_output=self.memoized[key])
        if cp.checkpoint_type == en.CHECKPOINT_TYPE_STEP_COMPLETED:
            self.memoized[key] = cp.payload
        return en.CheckpointResponse(success=True)

    async def FindByStepKey(self, request, context):  # noqa: N802
        self._record("FindByStepKey", request, context)
        await self.faults.apply("FindByStepKey", context)
        data = self.memoized.get((request.tenant_id, request.run_id, request.step_key))
        if data is None:
            return en.FindByStepKeyResponse(found=False)
        return en.FindByStepKeyResponse(found=True, record=en.Record(
            project_id=request.tenant_id, run_id=request.run_id, step_key=request.step_key,
            data=data, data_type="json"))

    async def PollJobs(self, request, context):  # noqa: N802
        self._record("PollJobs", request, context)
        await self.faults.apply("PollJobs", context)
        claimed = []
        with self._lock:
            while self._jobs and len(claimed) < max(request.max_jobs, 0):
                claimed.append(self._jobs.popleft())
        return en.PollJobsResponse(jobs=claimed)

    async def CompleteJob(self, request, context):  # noqa: N802
        self._record("CompleteJob", request, context)
        await self.faults.apply("CompleteJob", context)
        return en.CompleteJobResponse(acknowledged=True)


# --- execution engine ---------------------------------------------------------------------------

class ExecutionEngine(_Recorder, ee_grpc.ExecutionEngineServiceServicer):
    """The execution engine. ``events()`` lists every EventStreamMessage received
    on any stream, ``close_event_streams()`` ends the open ones early, and
    ``read_event_streams()`` scripts how later streams are read."""

    def __init__(self) -> None:
        _Recorder.__init__(self)
        self.faults = Faults()
        self._events: list[ee.EventStreamMessage] = []
        self._event_times: list[float] = []  # arrival of each of _events, on the clock of Call.at
        self._sequence = itertools.count(1)
        self._open_streams: set[asyncio.Event] = set()
        self._stalled: set[asyncio.Event] = set()  # open streams no longer read
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._reading: dict = {}
        self._streams_opened = 0
        self._total_rate: Optional[float] = None
        self._next_read = 0.0  # when the next message may be read under _total_rate (loop time)
        self._ends: list = []
        self._stream_records: list[dict] = []

    def read_event_streams(self, *, stop_after: Optional[int] = None, per_second: Optional[float] = None,
                           end_after: Optional[float] = None, answer_after: Optional[float] = None,
                           total_per_second: Optional[float] = None, ends: Optional[list] = None,
                           batches: bool = False) -> None:
        """How every stream from now on is read: after `stop_after` messages of
        all streams together it reads nothing more (the call stays up, so the
        worker's writes back up); at most `per_second` messages a second; each
        stream answered (with the count read) `end_after` seconds after it opened;
        the answer to a half-close given `answer_after` seconds late (an engine
        that far away; a (low, high) pair: somewhere between, each stream). No
        argument: read at full speed until the worker half-closes, and answer
        at once. `total_per_second` is what the engine reads of all streams
        together, the open ones included, from now on (each stream takes its
        turn; None: no such limit). `ends` ends some streams otherwise, by the
        number of each stream from now on (1, 2, ...): (every, first, how) ends
        streams first, first + every, ... with `how`: "reset" (UNAVAILABLE once
        the worker has half-closed, no answer), "unavailable" (UNAVAILABLE once
        everything is read, no answer) or "answer_after:N" (the answer, with
        the count read, once N messages are read). `batches`: answers leave
        together at the turn of each second (after `answer_after`), as from an
        engine that answers what it read in one batch a second."""
        with self._lock:
            self._reading = {"stop_after": stop_after, "per_second": per_second, "end_after": end_after,
                             "answer_after": answer_after, "batches": batches}
            self._total_rate = total_per_second
            self._next_read = 0.0
            self._ends = list(ends or [])
            self._numbered = 0

    def stream_records(self) -> list[dict]:
        """Per EventStream, in the order they opened: (run id, source timestamp)
        of each message it received, in order ("events"), and the count it
        answered with ("answered", None when it ended without an answer)."""
        with self._lock:
            return [{"events": [(m.run_id, m.source_timestamp_ns) for m in r["events"]], "answered": r["answered"]}
                    for r in self._stream_records]

    def streams_opened(self) -> int:
        with self._lock:
            return self._streams_opened

    def events(self) -> list[ee.EventStreamMessage]:
        with self._lock:
            return list(self._events)

    def event_arrivals(self) -> list[tuple[float, ee.EventStreamMessage]]:
        """Every streamed event with the time it arrived (time.monotonic, like Call.at)."""
        with self._lock:
            return list(zip(self._event_times, self._events))

    def event_count(self) -> int:
        with self._lock:
            return len(self._events)

    def open_event_streams(self) -> int:
        return len(self._open_streams)

    def close_event_streams(self) -> None:
        """Answers every open EventStream now, with the count received so far."""
        if self._loop is None:
            return
        for ev in list(self._open_streams):
            self._loop.call_soon_threadsafe(ev.set)

    def stall_event_streams(self) -> None:
        """Stops reading the streams open now (the call stays up, so the worker's
        writes back up); streams opened later are read as usual."""
        with self._lock:
            self._stalled |= self._open_streams

    async def _total_turn(self) -> None:
        """Waits for the next read the total rate allows (one turn each, in the
        order the streams ask)."""
        with self._lock:
            rate = self._total_rate
            if not rate:
                return
            now = self._loop.time()
            at = max(now, self._next_read)
            self._next_read = at + 1.0 / rate
        if at > now:
            await asyncio.sleep(at - now)

    async def EventStream(self, request_iterator, context):  # noqa: N802
        self._loop = asyncio.get_running_loop()
        received: list[ee.EventStreamMessage] = []
        self._record("EventStream", received, context)
        await self.faults.apply("EventStream", context)
        closed = asyncio.Event()
        self._open_streams.add(closed)
        record = {"events": received, "answered": None}
        with self._lock:
            reading = dict(self._reading)
            self._streams_opened += 1
            self._numbered = getattr(self, "_numbered", 0) + 1
            how = next((h for every, first, h in self._ends
                        if self._numbered >= first and (self._numbered - first) % every == 0), None)
            self._stream_records.append(record)
        answer_at = int(how.split(":", 1)[1]) if how and how.startswith("answer_after:") else None
        if reading.get("end_after") is not None:
            self._loop.call_later(reading["end_after"], closed.set)
        per_second = reading.get("per_second")
        stop_after = reading.get("stop_after")

        async def pump() -> None:
            messages = request_iterator.__aiter__()
            while True:
                while closed in self._stalled:  # not read: flow control holds the writer back
                    await asyncio.sleep(0.05)
                while stop_after is not None and len(self._events) >= stop_after:
                    await asyncio.sleep(0.05)
                if per_second:
                    await asyncio.sleep(1.0 / per_second)
                await self._total_turn()
                try:
                    msg = await messages.__anext__()
                except StopAsyncIteration:
                    break
                received.append(msg)
                with self._lock:
                    self._events.append(msg)
                    self._event_times.append(time.monotonic())
                if answer_at is not None and len(received) >= answer_at:
                    break

        reader = asyncio.create_task(pump())
        closer = asyncio.create_task(closed.wait())
        try:
            await asyncio.wait({reader, closer}, return_when=asyncio.FIRST_COMPLETED)
            if reading.get("answer_after") and reader.done():
                late = reading["answer_after"]
                await asyncio.sleep(random.uniform(*late) if isinstance(late, (list, tuple)) else late)
            if reading.get("batches") and reader.done():
                now = time.time()
                await asyncio.sleep(math.floor(now) + 1 - now)
        finally:
            self._open_streams.discard(closed)
            with self._lock:
                self._stalled.discard(closed)
            reader.cancel()
            closer.cancel()
        if how in ("reset", "unavailable") and reader.done():
            await context.abort(grpc.StatusCode.UNAVAILABLE, "stream " + how)
        with self._lock:
            record["answered"] = len(received)
        return ee.EventStreamAck(success=True, events_received=len(received))

    async def WriteCheckpoint(self, request, context):  # noqa: N802
        self._record("WriteCheckpoint", request, context)
        await self.faults.apply("WriteCheckpoint", context)
        return ee.WriteCheckpointResponse(success=True, sequence_number=next(self._sequence))

    async def WriteJournalEventsBatch(self, request, context):  # noqa: N802
        self._record("WriteJournalEventsBatch", request, context)
        await self.faults.apply("WriteJournalEventsBatch", context)
        last = 0
        for _ in request.events:
            last = next(self._sequence)
        return ee.WriteJournalEventsBatchResponse(written_count=len(request.events), last_sequence_num=last)


# --- the platform -------------------------------------------------------------------------------

class DevPlatform:
    """All three services on one loopback port, served from a background thread."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, server_options: Optional[list] = None) -> None:
        # server_options: gRPC server arguments, e.g. small flow-control
        # windows so that a stream nobody reads backs up its writer quickly.
        self.server_options = list(server_options or [])
        self.host = host
        self.port = port  # 0: a free port, chosen when the platform starts
        self.coordinator = Coordinator(self)
        self.engine = Engine()
        self.execution_engine = ExecutionEngine()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._server: Optional[aio.Server] = None
        self._stopped: Optional[asyncio.Event] = None

    # Every service answers at the same address; the three names say which
    # configuration value each address is meant for.
    @property
    def address(self) -> str:
        return f"http://{self.host}:{self.port}"

    coordinator_address = address
    engine_address = address
    execution_engine_address = address

    def start(self, timeout: float = 10.0) -> "DevPlatform":
        if self._thread is not None:
            return self
        ready = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self._serve(ready))
            except BaseException as e:  # noqa: BLE001 - reported to start()
                failure.append(e)
                ready.set()
            finally:
                loop.close()

        self._thread = threading.Thread(target=run, name="devplatform", daemon=True)
        self._thread.start()
        if not ready.wait(timeout):
            raise TimeoutError("development platform did not start")
        if failure:
            raise RuntimeError("development platform failed to start") from failure[0]
        return self

    async def _serve(self, ready: threading.Event) -> None:
        self._stopped = asyncio.Event()
        server = aio.server(options=self.server_options)
        co_grpc.add_WorkerCoordinatorServiceServicer_to_server(self.coordinator, server)
        en_grpc.add_EngineServiceServicer_to_server(self.engine, server)
        ee_grpc.add_ExecutionEngineServiceServicer_to_server(self.execution_engine, server)
        self.port = server.add_insecure_port(f"{self.host}:{self.port}")
        await server.start()
        self._server = server
        ready.set()
        await self._stopped.wait()
        await server.stop(grace=None)
        await self._end_tasks()

    @staticmethod
    async def _end_tasks(bound: float = 5.0) -> None:
        """Ends every task left on the loop before it closes under them, in an
        order that keeps gRPC quiet: the services' own tasks (Python coroutines)
        are cancelled first; gRPC's tasks (compiled coroutines, each watching one
        call the stop cancelled) end by themselves once that call's last event
        arrives. Cancelling one of those instead makes gRPC print a
        CancelledError traceback, so only what is left after `bound` is."""
        def others() -> list:
            return [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]

        ours = [t for t in others() if isinstance(t.get_coro(), types.CoroutineType)]
        for t in ours:
            t.cancel()
        await asyncio.gather(*ours, return_exceptions=True)
        if rest := others():
            _, late = await asyncio.wait(rest, timeout=bound)
            for t in late:
                t.cancel()
            await asyncio.gather(*late, return_exceptions=True)

    def stop(self, timeout: float = 10.0) -> None:
        if self._thread is None:
            return
        if self._loop is not None and self._stopped is not None and not self._loop.is_closed():
            try:
                self._loop.call_soon_threadsafe(self._stopped.set)
            except RuntimeError:
                pass  # the loop already ended
        self._thread.join(timeout)
        self._thread = None

    def __enter__(self) -> "DevPlatform":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def run(self, coro, timeout: float = 10.0) -> Any:
        """Runs a coroutine on the platform's loop and returns its result."""
        assert self._loop is not None, "platform not started"
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    def wait_for(self, predicate: Callable[[], Any], timeout: float = 5.0, *, interval: float = 0.01,
                 what: str = "condition") -> Any:
        """Polls `predicate` until it returns a true value (returned) or `timeout` passes."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
            time.sleep(interval)
