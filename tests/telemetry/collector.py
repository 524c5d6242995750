"""A fake OpenTelemetry collector: the three OTLP/gRPC collector services on a
loopback port, decoding with the opentelemetry-proto package's own generated
messages (independent of the core's copies) and recording every request.
It keeps gRPC's default 4 MiB receive limit, as a real collector does, and
can inject faults: queue answers per signal in `faults` (see fail()), or
make every export slow with `delay`.

CollectorProcess runs it as a child process, for callers that want the
collector's work out of their own interpreter."""

import base64
import subprocess
import sys
import threading
import time
from concurrent import futures

import grpc
from google.protobuf import any_pb2, duration_pb2
from opentelemetry.proto.collector.logs.v1 import logs_service_pb2, logs_service_pb2_grpc
from opentelemetry.proto.collector.metrics.v1 import metrics_service_pb2, metrics_service_pb2_grpc
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc


class Collector:
    def __init__(self, tls=None, port=0):
        """tls: optional (private key PEM, certificate chain PEM) bytes; port: 0 for any free one."""
        self.lock = threading.Lock()
        self.traces = []
        self.logs = []
        self.metrics = []
        self.metadata = []
        self.faults = {"traces": [], "logs": [], "metrics": []}
        self.attempts = []  # (signal, time.monotonic(), "OK" or the status code's name)
        self.delay = 0.0  # seconds each export takes before it is answered
        self.rejected_spans = 0  # claimed in every trace answer's partial success
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        collector = self

        class Traces(trace_service_pb2_grpc.TraceServiceServicer):
            def Export(self, request, context):
                collector._answer("traces", collector.traces, request, context)
                response = trace_service_pb2.ExportTraceServiceResponse()
                if collector.rejected_spans:
                    response.partial_success.rejected_spans = collector.rejected_spans
                    response.partial_success.error_message = "rejected by the test"
                return response

        class Logs(logs_service_pb2_grpc.LogsServiceServicer):
            def Export(self, request, context):
                collector._answer("logs", collector.logs, request, context)
                return logs_service_pb2.ExportLogsServiceResponse()

        class Metrics(metrics_service_pb2_grpc.MetricsServiceServicer):
            def Export(self, request, context):
                collector._answer("metrics", collector.metrics, request, context)
                return metrics_service_pb2.ExportMetricsServiceResponse()

        trace_service_pb2_grpc.add_TraceServiceServicer_to_server(Traces(), self._server)
        logs_service_pb2_grpc.add_LogsServiceServicer_to_server(Logs(), self._server)
        metrics_service_pb2_grpc.add_MetricsServiceServicer_to_server(Metrics(), self._server)
        if tls:
            creds = grpc.ssl_server_credentials([tls])
            self.port = self._server.add_secure_port(f"127.0.0.1:{port}", creds)
        else:
            self.port = self._server.add_insecure_port(f"127.0.0.1:{port}")
        self.tls = bool(tls)

    def fail(self, signal, code, message="injected", retry_delay=None):
        """The next unanswered export of `signal` ("traces", "logs", "metrics")
        fails with `code`; `retry_delay` (seconds) adds a google.rpc.RetryInfo."""
        with self.lock:
            self.faults[signal].append((code, message, retry_delay))

    def _answer(self, signal, into, request, context):
        with self.lock:
            fault = self.faults[signal].pop(0) if self.faults[signal] else None
            self.attempts.append((signal, time.monotonic(), fault[0].name if fault else "OK"))
        if self.delay:
            time.sleep(self.delay)
        if fault:
            code, message, retry_delay = fault
            if retry_delay is not None:
                details = status_with_retry_info(code, message, retry_delay)
                context.set_trailing_metadata((("grpc-status-details-bin", details),))
            context.abort(code, message)
        self._record(into, request, context)

    def _record(self, into, request, context):
        with self.lock:
            into.append(request)
            self.metadata.append(dict(context.invocation_metadata()))

    @property
    def endpoint(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    def __enter__(self):
        self._server.start()
        return self

    def __exit__(self, *exc):
        self._server.stop(grace=None)

    # Flattened views -----------------------------------------------------------

    def spans(self):
        with self.lock:
            return [
                (rs.resource, ss.scope, span)
                for req in self.traces
                for rs in req.resource_spans
                for ss in rs.scope_spans
                for span in ss.spans
            ]

    def log_records(self):
        with self.lock:
            return [
                (rl.resource, sl.scope, rec)
                for req in self.logs
                for rl in req.resource_logs
                for sl in rl.scope_logs
                for rec in sl.log_records
            ]

    def metric_list(self):
        with self.lock:
            return [
                (rm.resource, sm.scope, m)
                for req in self.metrics
                for rm in req.resource_metrics
                for sm in rm.scope_metrics
                for m in sm.metrics
            ]


class CollectorProcess:
    """The collector in a child process: `endpoint` while it runs; `spans()`
    stops it and returns what it received, as Collector.spans() does."""

    def __init__(self):
        self._proc = subprocess.Popen([sys.executable, __file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      text=True)
        line = self._proc.stdout.readline()
        if not line.strip().isdigit():
            self.close()
            raise RuntimeError(f"the collector did not start: {line!r}")
        self.endpoint = f"http://127.0.0.1:{int(line)}"
        self._traces = None

    def spans(self):
        if self._traces is None:
            out, _ = self._proc.communicate(timeout=30)
            self._traces = [trace_service_pb2.ExportTraceServiceRequest.FromString(base64.b64decode(line))
                            for line in out.split()]
        return [(rs.resource, ss.scope, span) for req in self._traces for rs in req.resource_spans
                for ss in rs.scope_spans for span in ss.spans]

    def close(self):
        if self._proc.poll() is None:
            self._proc.kill()
        self._proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _serve_until_stdin_closes():
    """The child of CollectorProcess: prints the port, serves until its stdin
    closes, then prints each trace export request, base64, one per line."""
    with Collector() as collector:
        print(collector.port, flush=True)
        sys.stdin.read()
        with collector.lock:
            for request in collector.traces:
                print(base64.b64encode(request.SerializeToString()).decode())


def _varint(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def _bytes_field(number, payload):
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def status_with_retry_info(code, message, delay_seconds):
    """A serialized google.rpc.Status whose details hold one
    google.rpc.RetryInfo, encoded by hand (no googleapis protos needed)."""
    delay = duration_pb2.Duration()
    delay.FromNanoseconds(int(delay_seconds * 1e9))
    retry_info = _bytes_field(1, delay.SerializeToString())
    detail = any_pb2.Any(type_url="type.googleapis.com/google.rpc.RetryInfo", value=retry_info)
    return (_varint(1 << 3) + _varint(code.value[0]) + _bytes_field(2, message.encode())
            + _bytes_field(3, detail.SerializeToString()))


def any_value(v):
    kind = v.WhichOneof("value")
    if kind == "array_value":
        return [any_value(x) for x in v.array_value.values]
    return getattr(v, kind) if kind else None


def attrs(items):
    """Attribute list as (key, value) pairs in wire order (keys may repeat)."""
    return [(kv.key, any_value(kv.value)) for kv in items]


if __name__ == "__main__":
    _serve_until_stdin_closes()
