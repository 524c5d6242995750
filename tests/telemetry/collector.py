"""A fake OpenTelemetry collector: the three OTLP/gRPC collector services on a
loopback port, decoding with the opentelemetry-proto package's own generated
messages (independent of the core's copies) and recording every request.

CollectorProcess runs it as a child process, for callers that want the
collector's work out of their own interpreter."""

import base64
import subprocess
import sys
import threading
from concurrent import futures

import grpc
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
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        collector = self

        class Traces(trace_service_pb2_grpc.TraceServiceServicer):
            def Export(self, request, context):
                collector._record(collector.traces, request, context)
                return trace_service_pb2.ExportTraceServiceResponse()

        class Logs(logs_service_pb2_grpc.LogsServiceServicer):
            def Export(self, request, context):
                collector._record(collector.logs, request, context)
                return logs_service_pb2.ExportLogsServiceResponse()

        class Metrics(metrics_service_pb2_grpc.MetricsServiceServicer):
            def Export(self, request, context):
                collector._record(collector.metrics, request, context)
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
