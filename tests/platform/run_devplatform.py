"""Runs the development platform as a child process driven over its stdin.

    python run_devplatform.py ['{"coordinator": {...}, "engine": {...}, "execution_engine": {...}}'] [PORT]

The optional argument configures the platform before it serves: per service
either attributes of the service object (e.g. the coordinator's
"registration", "refusal_error", "registration_status": [code, details]) or
faults ("fail": [{"code", "details", "method", "times"}], "delay", "silence"),
and for the coordinator "runtime_service": {"auto_reply", "delay", "clear",
"script": [steps]} (see devplatform.server.RuntimeService; a step's "reply"
is a RuntimeServiceResponse as JSON).

PORT (default 0: a free one) lets a platform that was killed come back at the
same address. Once serving, it prints one JSON line, {"address": "http://127.0.0.1:PORT",
"port": PORT}, then answers each JSON command read from stdin with one JSON
line on stdout. It stops when stdin closes.

Commands ({"op": ...}):
  calls        service, method?      -> {"calls": [{method, peer, metadata, at, request}]}
  wait_calls   service, method?, count, timeout -> same, once `count` calls are recorded
  streams                            -> {"streams": [{worker_id, peer, metadata, registered, ended, received}]}
                                        (each received message also carries "_case" and "_raw",
                                        its encoded bytes in base64)
  runtime_requests operation?        -> {"requests": [{stream, worker_id, request, _raw}]}: every
                                        RuntimeServiceRequest (stream = index in "streams")
  wait_runtime_requests count, timeout, operation? -> same, once `count` are recorded
  wait_streams count, timeout, registered? -> same, once there are `count` (registered) streams
  send         message (RuntimeMessage as JSON)       -> {"ok": true}; to the latest stream
  close_stream code?, details?       -> {"ok": true}
  dispatch_many count, prefix, component?, component_type?, input_data?, is_streaming? -> {"ok": true}; `count` dispatches
                                        to the latest stream, invocation ids prefix0..prefix{count-1}
  wait_responses count, within       -> {"responses": n}: dispatch responses the latest stream has
                                        carried, once there are `count` (a counter, no rescan)
  events                             -> {"events": [EventStreamMessage as JSON]}
  wait_event_count count, timeout    -> {"events": n}: EventStream messages received, once there are `count`
  wait_delivered count, timeout      -> {"events": n, "responses": m}: EventStream messages and dispatch
                                        responses of every coordinator stream (replies, and events sent
                                        that way), once there are `count` of both together
  wait_events  count, timeout        -> same
  configure    the same object as the argument        -> {"ok": true}
  add_job      job (JobAssignment as JSON)             -> {"ok": true}; queued for PollJobs
  close_event_streams                -> {"ok": true}
  stall_event_streams                -> {"ok": true}; the open EventStreams are no longer read
  read_event_streams stop_after?, per_second?, end_after?, answer_after?, total_per_second?
                                     -> {"ok": true}; how streams opened from now on are read, and
                                        all of them together (ExecutionEngine.read_event_streams)
  now                                -> {"now": monotonic seconds}, the clock of "at"
  batches      service, method       -> {"batches": [{events, bytes, types, at}]}: per journal batch call
                                        (WriteJournalEventsBatch or AppendBatch) its event count, encoded
                                        size and event types, without the payloads
  timeline                           -> {"timeline": [{service, method, at, request}]}: the calls of
                                        every service and each EventStream message (method
                                        "EventStream.message", request = the message), by arrival
A command that fails answers {"error": text}.
"""

from __future__ import annotations

import base64
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402

from devplatform import DevPlatform, coordinator_pb2, engine_pb2  # noqa: E402


def _status_code(name: str) -> grpc.StatusCode:
    return getattr(grpc.StatusCode, name.upper())


def _to_json(msg) -> dict:
    return json_format.MessageToDict(msg, preserving_proto_field_name=True)


def _service(platform: DevPlatform, name: str):
    return {"coordinator": platform.coordinator, "engine": platform.engine,
            "execution_engine": platform.execution_engine}[name]


def configure(platform: DevPlatform, config: dict) -> None:
    for name, settings in config.items():
        service = _service(platform, name)
        for key, value in settings.items():
            if key == "fail":
                for f in value:
                    service.faults.fail(_status_code(f["code"]), f.get("details", ""),
                                        method=f.get("method"), times=f.get("times", 1))
            elif key in ("delay", "silence"):
                setattr(service.faults, key, value)
            elif key == "clear_faults":
                service.faults.clear()
            elif key == "runtime_service":
                service.runtime_service.configure(value)
            elif key == "registration_status":
                service.registration_status = (_status_code(value[0]), value[1])
            else:
                if not hasattr(service, key):
                    raise ValueError(f"unknown setting {name}.{key}")
                setattr(service, key, value)


def _calls(platform: DevPlatform, cmd: dict) -> list:
    out = []
    for c in _service(platform, cmd["service"]).calls(cmd.get("method")):
        if isinstance(c.request, list):
            request = [_to_json(m) for m in list(c.request)]
        elif hasattr(c.request, "DESCRIPTOR"):
            request = _to_json(c.request)
        else:
            request = None
        out.append({"method": c.method, "peer": c.peer, "metadata": c.metadata, "at": c.at,
                    "request": request})
    return out


def _raw(msg) -> str:
    return base64.b64encode(msg.SerializeToString()).decode()


def _streams(platform: DevPlatform) -> list:
    return [{"worker_id": s.worker_id, "peer": s.peer, "metadata": s.metadata,
             "registered": s.registered, "ended": s.ended,
             "received": [_to_json(m) | {"_case": m.WhichOneof("message_type"), "_raw": _raw(m)}
                          for m in s.received()]}
            for s in platform.coordinator.streams()]


def _runtime_requests(platform: DevPlatform, cmd: dict) -> list:
    streams = platform.coordinator.streams()
    return [{"stream": streams.index(s), "worker_id": s.worker_id, "request": _to_json(r), "_raw": _raw(r)}
            for s, r in platform.coordinator.runtime_service.requests(cmd.get("operation"))]


def _timeline(platform: DevPlatform) -> list:
    out = []
    for name in ("coordinator", "engine", "execution_engine"):
        for c in _calls(platform, {"service": name}):
            if c["method"] in ("WorkerStream", "EventStream"):
                c["request"] = None  # their messages are listed on their own
            out.append({"service": name} | c)
    for at, msg in platform.execution_engine.event_arrivals():
        out.append({"service": "execution_engine", "method": "EventStream.message", "at": at,
                    "request": _to_json(msg)})
    out.sort(key=lambda e: e["at"])  # stable: equal times keep the order of recording
    return out


def handle(platform: DevPlatform, cmd: dict) -> dict:
    op = cmd["op"]
    timeout = float(cmd.get("timeout", 5.0))
    if op == "calls":
        return {"calls": _calls(platform, cmd)}
    if op == "wait_calls":
        platform.wait_for(lambda: len(_calls(platform, cmd)) >= cmd["count"], timeout, what="calls")
        return {"calls": _calls(platform, cmd)}
    if op == "streams":
        return {"streams": _streams(platform)}
    if op == "wait_streams":
        want_registered = cmd.get("registered", False)
        platform.wait_for(
            lambda: len([s for s in platform.coordinator.streams()
                         if s.registered or not want_registered]) >= cmd["count"],
            timeout, what="streams")
        return {"streams": _streams(platform)}
    if op == "runtime_requests":
        return {"requests": _runtime_requests(platform, cmd)}
    if op == "wait_runtime_requests":
        platform.wait_for(lambda: len(_runtime_requests(platform, cmd)) >= cmd["count"], timeout,
                          what="runtime service requests")
        return {"requests": _runtime_requests(platform, cmd)}
    if op == "send":
        msg = json_format.ParseDict(cmd["message"], coordinator_pb2.RuntimeMessage())
        platform.coordinator.streams()[-1].send(msg)
        return {"ok": True}
    if op == "dispatch_many":
        stream = platform.coordinator.streams()[-1]
        component = cmd.get("component", "noop")
        data = cmd.get("input_data", "{}").encode()
        stream.send_many([coordinator_pb2.RuntimeMessage(
            worker_id=stream.worker_id or "",
            dispatch_component=coordinator_pb2.DispatchComponentRequest(
                invocation_id=f"{cmd['prefix']}{i}", component_name=component, lease_id=f"L{i}",
                component_type=int(cmd.get("component_type", 0)), input_data=data,
                is_streaming=bool(cmd.get("is_streaming", False))))
            for i in range(int(cmd["count"]))])
        return {"ok": True}
    if op == "wait_responses":
        within = float(cmd.get("within", timeout))
        return {"responses": platform.coordinator.streams()[-1].wait_responses(int(cmd["count"]), within)}
    if op == "close_stream":
        platform.coordinator.streams()[-1].close(_status_code(cmd.get("code", "OK")), cmd.get("details", ""))
        return {"ok": True}
    if op == "wait_event_count":
        count = int(cmd["count"])
        deadline = time.monotonic() + timeout
        while platform.execution_engine.event_count() < count and time.monotonic() < deadline:
            time.sleep(0.005)
        return {"events": platform.execution_engine.event_count()}
    if op == "wait_delivered":
        count = int(cmd["count"])
        deadline = time.monotonic() + timeout

        def delivered() -> tuple[int, int]:
            return (platform.execution_engine.event_count(),
                    sum(s.responses_received for s in platform.coordinator.streams()))
        while sum(delivered()) < count and time.monotonic() < deadline:
            time.sleep(0.005)
        events, responses = delivered()
        return {"events": events, "responses": responses}
    if op == "events":
        return {"events": [_to_json(e) for e in platform.execution_engine.events()]}
    if op == "wait_events":
        platform.wait_for(lambda: len(platform.execution_engine.events()) >= cmd["count"], timeout,
                          what="events")
        return {"events": [_to_json(e) for e in platform.execution_engine.events()]}
    if op == "configure":
        configure(platform, cmd["config"])
        return {"ok": True}
    if op == "add_job":
        platform.engine.add_job(json_format.ParseDict(cmd["job"], engine_pb2.JobAssignment()))
        return {"ok": True}
    if op == "read_event_streams":
        platform.execution_engine.read_event_streams(
            **{k: cmd[k] for k in ("stop_after", "per_second", "end_after", "answer_after", "total_per_second")
               if k in cmd})
        return {"ok": True}
    if op == "stall_event_streams":
        platform.execution_engine.stall_event_streams()
        return {"ok": True}
    if op == "close_event_streams":
        platform.execution_engine.close_event_streams()
        return {"ok": True}
    if op == "timeline":
        return {"timeline": _timeline(platform)}
    if op == "batches":
        out = []
        for c in _service(platform, cmd["service"]).calls(cmd.get("method")):
            items = list(c.request.records if hasattr(c.request, "records") else c.request.events)
            out.append({"events": len(items), "bytes": c.request.ByteSize(), "at": c.at,
                        "types": [e.event_type for e in items]})
        return {"batches": out}
    if op == "now":
        return {"now": time.monotonic()}
    raise ValueError(f"unknown op {op!r}")


def main() -> int:
    config = json.loads(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] else {}
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    with DevPlatform(port=port) as platform:
        configure(platform, config)
        print(json.dumps({"address": platform.address, "port": platform.port}), flush=True)
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                reply = handle(platform, json.loads(line))
            except Exception as e:  # noqa: BLE001 - reported to the driver
                reply = {"error": f"{type(e).__name__}: {e}"}
            print(json.dumps(reply), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
