"""What the OTLP pipeline delivers when the collector is not a perfect peer:
gone for a while, answering with retryable and final errors, slow while a
burst arrives, handed an item larger than its 4 MiB receive limit, and flooded
with metric attribute sets. Each scenario runs the core in its own Python
process (telemetry is set up once per process) against the fake collector
in this folder; the process prints what it saw as one JSON line."""

import json
import os
import re
import subprocess
import sys
import textwrap

import grpc
import pytest

pytest.importorskip("kavro._core")

HERE = os.path.dirname(os.path.abspath(__file__))
# Log lines of the telemetry pipeline on the console, shutdown's info line included.
LOG_FILTER = "warn,kavro_sdk_core::telemetry=info"


def run_scenario(body, env_extra=None, timeout=120):
    script = textwrap.dedent(
        """
        import json, os, socket, sys, time, types
        sys.path.insert(0, %r)
        import grpc
        # The runtime context the spans look up; none here.
        context = types.ModuleType("kavro.context")
        context.get_current_context = lambda: None
        sys.modules["kavro.context"] = context
        from collector import Collector, attrs
        from kavro import _core as core

        def wait_for(predicate, seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end and not predicate():
                time.sleep(0.05)
            return predicate()

        made = []  # (span name, time made), by make_for

        def make_for(seconds):
            # spans at a steady pace, ten a second
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                name = f"s{len(made)}"
                core.create_span(name, "task").end(None)
                made.append((f"task.{name}", time.monotonic()))
                time.sleep(0.1)

        def collector_back(port, seconds):
            # A collector listens on `port` again while spans are made for
            # `seconds`; then shutdown. What it got of them, and when its
            # first trace export came.
            back = Collector(port=port).__enter__()
            listening = time.monotonic()
            make_for(seconds)
            after_back = [name for name, t in made if t >= listening]
            wait_for(lambda: set(after_back) <= {s.name for _, _, s in back.spans()}, 20)
            core.shutdown_telemetry()
            got = {span.name for _, _, span in back.spans()}
            first = min((t for signal, t, _ in back.attempts if signal == "traces"), default=listening + 99)
            back.__exit__(None, None, None)
            return {"after_back": len(after_back), "missing": sorted(set(after_back) - got),
                    "first_export_after": first - listening}

        """
        % HERE
    ) + textwrap.dedent(body)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("OTEL_", "KAVRO_"))}
    build = os.environ.get("KAVRO_BUILD_DIR")
    env["PYTHONPATH"] = os.pathsep.join(([os.path.join(build, "python")] if build else []) + [p for p in sys.path if p])
    env.update({"NO_COLOR": "1", "KAVRO_LOG": LOG_FILTER})
    env.update(env_extra or {})
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    return json.loads(lines[-1]), proc.stdout + proc.stderr


def counts(pattern, output):
    return [int(n) for n in re.findall(pattern, output)]


@pytest.mark.parametrize("outage", [3, 30])
def test_spans_made_after_the_collector_is_back_all_arrive_promptly(outage):
    """A 30 s outage outlasts gRPC's default reconnect back-off's early steps
    (its next attempt would come some 13 s after the collector is back); the
    short one shows the same for a blip. Spans are made at a steady pace
    throughout, well within the queue."""
    result, output = run_scenario(
        """
        OUTAGE = %d
        collector = Collector().__enter__()
        port = collector.port
        os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
        core.init_telemetry("outage", "1.0.0")

        make_for(1.5)
        collector.__exit__(None, None, None)
        before = {span.name for _, _, span in collector.spans()}
        make_for(OUTAGE)
        print(json.dumps(dict(collector_back(port, 8), before=len(before))))
        """
        % outage,
        {"OTEL_BSP_SCHEDULE_DELAY": "100"},
    )
    assert result["before"] > 0
    assert result["after_back"] >= 50
    assert result["missing"] == []
    assert result["first_export_after"] < 5.0


def test_in_a_worker_process_spans_after_the_collector_is_back_arrive_promptly():
    """Where a worker runs, its platform connection's thread serves gRPC's I/O
    and the exporter waits for an absent collector without polling for gRPC
    itself (so it takes no share of the worker's streams). The collector must
    still be found as soon as it listens again."""
    result, _ = run_scenario(
        """
        import asyncio, threading
        sys.path.insert(0, %r)
        from devplatform.process import DevPlatformProcess

        platform = DevPlatformProcess()
        collector = Collector().__enter__()
        port = collector.port
        collector.__exit__(None, None, None)  # gone from the start
        os.environ.update(OTEL_EXPORTER_OTLP_ENDPOINT=collector.endpoint,
                          KAVRO_COORDINATOR_ENDPOINT=platform.address, KAVRO_EE_ENDPOINT=platform.address)
        core.init_telemetry("outage", "1.0.0")
        loop = asyncio.new_event_loop()
        stopped = threading.Event()

        def serve():
            async def main():
                w = core.PyWorker(core.PyWorkerConfig("svc", "1.0.0", "python", 1))
                w.set_components([core.PyComponentInfo("greet", "function")])
                w.set_message_handler(lambda req: None)
                w.set_event_loop(asyncio.get_running_loop())
                try:
                    await w.run()
                except asyncio.CancelledError:
                    pass
            global task
            task = loop.create_task(main())
            loop.run_until_complete(task)
            stopped.set()

        threading.Thread(target=serve, daemon=True).start()
        platform.wait_streams(1, timeout=30, registered=True)

        make_for(3)
        result = collector_back(port, 5)
        loop.call_soon_threadsafe(task.cancel)
        stopped.wait(10)
        platform.close()
        print(json.dumps(result))
        """
        % os.path.join(os.path.dirname(HERE), "platform"),
        {"OTEL_BSP_SCHEDULE_DELAY": "100"},
    )
    assert result["after_back"] >= 30
    assert result["missing"] == []
    assert result["first_export_after"] < 5.0


# (the collector's answers to the first exports, delivered spans, export attempts, what shutdown says)
RETRY_CASES = {
    "unavailable then resource exhausted with a delay": (
        [(grpc.StatusCode.UNAVAILABLE, None), (grpc.StatusCode.RESOURCE_EXHAUSTED, 0.5)],
        20, 3, "Telemetry shutdown completed successfully"),
    "resource exhausted without a delay is final": (
        [(grpc.StatusCode.RESOURCE_EXHAUSTED, None)],
        0, 1, "Telemetry shutdown completed, but 20 spans were not delivered"),
    "invalid argument is final": (
        [(grpc.StatusCode.INVALID_ARGUMENT, None)],
        0, 1, "Telemetry shutdown completed, but 20 spans were not delivered"),
}


@pytest.mark.parametrize("case", RETRY_CASES, ids=list(RETRY_CASES))
def test_retryable_answers_are_retried_and_final_ones_are_counted(case):
    faults, delivered, attempts, shutdown_line = RETRY_CASES[case]
    result, output = run_scenario(
        """
        with Collector() as collector:
            for code, delay in %s:
                collector.fail("traces", getattr(grpc.StatusCode, code), "injected", retry_delay=delay)
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
            core.init_telemetry("retry", "1.0.0")
            for i in range(20):
                core.create_span(f"s{i}", "task").end(None)
            core.shutdown_telemetry()  # one batch of 20, retried within shutdown's 5 s
            times = [t for signal, t, _ in collector.attempts if signal == "traces"]
            print(json.dumps({"delivered": len(collector.spans()), "attempts": len(times),
                              "gaps": [b - a for a, b in zip(times, times[1:])]}))
        """
        % [(code.name, delay) for code, delay in faults],
        {"OTEL_BSP_SCHEDULE_DELAY": "60000"},
    )
    assert result["delivered"] == delivered
    assert result["attempts"] == attempts
    if attempts == 3:
        # The collector's 0.5 s retry delay was honoured. (Short, so that
        # the three attempts, a 1 s back-off between the first two, fit well
        # within shutdown's export time on a busy machine too.)
        assert result["gaps"][1] >= 0.45
    assert shutdown_line in output
    if delivered == 0:
        assert counts(r"Failed to export (\d+) spans: code \d+: injected", output) == [20]


@pytest.mark.parametrize("collector", ["absent", "frozen"])
def test_shutdown_names_what_a_waiting_export_did_not_deliver(collector):
    """Spans flowing, and the export the schedule started before shutdown
    waits on its own 10 s time-out for a collector that is not there, or
    that takes each request and never answers: shutdown stops that export
    when its 5 s run out and names the spans, rather than timing out with
    nothing named."""
    result, output = run_scenario(
        """
        if %r == "absent":
            with socket.socket() as s:  # a port with nobody behind it
                s.bind(("127.0.0.1", 0))
                os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = f"http://127.0.0.1:{s.getsockname()[1]}"
        else:
            collector = Collector().__enter__()
            collector.delay = 60
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
        core.init_telemetry("waiting", "1.0.0")
        for i in range(100):
            core.create_span(f"s{i}", "task").end(None)
        time.sleep(1.0)  # the schedule (100 ms) has started the export, which waits
        started = time.monotonic()
        core.shutdown_telemetry()
        print(json.dumps({"seconds": time.monotonic() - started}), flush=True)
        sys.stderr.flush()
        os._exit(0)  # the frozen collector's handler threads would hold up the interpreter's exit
        """
        % collector,
        {"OTEL_BSP_SCHEDULE_DELAY": "100"},
    )
    assert "timed out" not in output, output[-3000:]
    assert re.search(r"Telemetry shutdown completed, but 100 spans\b", output), output[-3000:]
    assert counts(r"Failed to export (\d+) spans", output) == [100]


@pytest.mark.parametrize("queued,collector", [(1024, "absent"), (100000, "absent"), (100000, "slow")])
def test_shutdown_names_the_loss_whatever_is_queued(queued, collector):
    """More than a batch is queued when shutdown comes: the export of the
    first batch is already waiting on its own 10 s time-out, and the next
    batch must not start on a fresh one. Shutdown ends within its 5 s and
    names every span it did not deliver (queued past the 2048 limit or not
    exported), never "timed out"."""
    result, output = run_scenario(
        """
        if %r == "absent":
            with socket.socket() as s:  # a port with nobody behind it
                s.bind(("127.0.0.1", 0))
                os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = f"http://127.0.0.1:{s.getsockname()[1]}"
        else:
            collector = Collector().__enter__()
            collector.delay = 2  # each export takes 2 s
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
        core.init_telemetry("queued", "1.0.0")
        for i in range(%d):
            core.create_span(f"s{i}", "task").end(None)
        started = time.monotonic()
        core.shutdown_telemetry()
        delivered = len(collector.spans()) if %r == "slow" else 0
        print(json.dumps({"seconds": time.monotonic() - started, "delivered": delivered}), flush=True)
        sys.stderr.flush()
        os._exit(0)  # the slow collector's handler threads would hold up the interpreter's exit
        """
        % (collector, queued, collector),
    )
    assert "timed out" not in output, output[-3000:]
    assert result["seconds"] < 6.5, result  # the bound is 5 s; generous for a loaded machine
    # Only an answered export counts as delivered: on a busy machine the slow
    # collector may take a batch whose answer comes after shutdown gave up on
    # it, and that batch is named as lost. Never is a span the collector did
    # not get counted as delivered, and every span named is accounted for.
    named = counts(r"Telemetry shutdown completed, but (\d+) spans were not delivered", output)
    assert len(named) == 1, output[-3000:]
    assert queued - result["delivered"] <= named[0] <= queued, (named, result)
    said = counts(r"Dropped (\d+) spans", output) + counts(r"Failed to export (\d+) spans", output)
    assert sum(said) == named[0], output[-3000:]


@pytest.mark.parametrize("collector", ["absent", "frozen", "unavailable"])
def test_shutdown_names_a_large_queue_it_could_not_send_within_its_bound(collector):
    """100,000 spans queued (the queue holds 200,000), and a collector that is
    not there, takes each request and never answers, or answers every one
    UNAVAILABLE. Past the flush's deadline no more requests are built: the
    rest is counted at once, and shutdown names the exact loss within its 5 s
    instead of running into it with nothing named."""
    result, output = run_scenario(
        """
        kind = %r
        if kind == "absent":
            with socket.socket() as s:  # a port with nobody behind it
                s.bind(("127.0.0.1", 0))
                os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = f"http://127.0.0.1:{s.getsockname()[1]}"
        else:
            collector = Collector().__enter__()
            if kind == "frozen":
                collector.delay = 60
            else:
                for _ in range(2000):
                    collector.fail("traces", grpc.StatusCode.UNAVAILABLE, "injected")
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
        core.init_telemetry("large", "1.0.0")
        for i in range(100000):
            core.create_span(f"s{i}", "task").end(None)
        started = time.monotonic()
        core.shutdown_telemetry()
        print(json.dumps({"seconds": time.monotonic() - started}), flush=True)
        sys.stderr.flush()
        os._exit(0)  # the frozen collector's handler threads would hold up the interpreter's exit
        """
        % collector,
        {"OTEL_BSP_MAX_QUEUE_SIZE": "200000", "OTEL_BSP_SCHEDULE_DELAY": "60000"},
    )
    assert "timed out" not in output, output[-3000:]
    assert result["seconds"] < 5.5, result
    assert "Telemetry shutdown completed, but 100000 spans were not delivered" in output, output[-3000:]
    assert sum(counts(r"Failed to export (\d+) spans", output)) == 100000


def test_a_collector_claiming_more_rejections_than_it_was_sent_is_capped():
    # One span sent, "600 rejected" in the answer: one span was lost, not 600.
    result, output = run_scenario(
        """
        with Collector() as collector:
            collector.rejected_spans = 600
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
            core.init_telemetry("claims", "1.0.0")
            core.create_span("only", "task").end(None)
            core.shutdown_telemetry()
            print(json.dumps({"received": len(collector.spans())}))
        """,
        {"OTEL_BSP_SCHEDULE_DELAY": "60000"},
    )
    assert result["received"] == 1
    assert "Telemetry shutdown completed, but 1 spans were not delivered" in output, output[-3000:]


@pytest.mark.parametrize("level", ["debug", "trace"])
def test_the_log_exports_own_lines_never_feed_the_log_pipeline(level):
    """A log filter that takes the exporter's own target: each export logs
    "Exported N log records over OTLP", which must not become the next
    export's record. Shutdown then flushes what the application logged in a
    request or two, and delivers all of it."""
    result, output = run_scenario(
        """
        with Collector() as collector:
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
            core.init_telemetry("feedback", "1.0.0")
            for i in range(5):
                core.log_from_python("info", f"record {i}", target="app")
            core.shutdown_telemetry()
            time.sleep(1.5)  # a loop would go on exporting after the flush
            bodies = [r.body.string_value for _, _, r in collector.log_records()]
            print(json.dumps({"requests": len(collector.logs), "bodies": bodies}))
        """,
        {"KAVRO_OTEL_LOG_FILTER": f"kavro={level},kavro_sdk_python=trace", "OTEL_BLRP_SCHEDULE_DELAY": "60000"},
    )
    assert [b for b in result["bodies"] if b.startswith("record")] == [f"record {i}" for i in range(5)]
    assert [b for b in result["bodies"] if b.startswith("Exported")] == []
    assert result["requests"] <= 3, result
    assert "Telemetry shutdown completed successfully" in output, output[-3000:]


@pytest.mark.parametrize("signal", ["spans", "log records"])
def test_a_burst_past_the_queue_is_logged_with_its_drop_count(signal):
    """A slow collector and a burst of 20,000 items: the queue (2048) overflows;
    the drops are said in a line or two with counts that add up to exactly
    what never arrived, and shutdown says the same total."""
    make = {"spans": 'core.create_span(f"s{i}", "task").end(None)',
            "log records": 'core.log_from_python("info", f"record {i}", target="app")'}[signal]
    received = {"spans": "collector.spans()", "log records": "collector.log_records()"}[signal]
    result, output = run_scenario(
        """
        with Collector() as collector:
            collector.delay = 0.3
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
            core.init_telemetry("burst", "1.0.0")
            for i in range(20000):
                %s
            core.shutdown_telemetry()
            print(json.dumps({"received": len(%s)}))
        """
        % (make, received),
        {"OTEL_BSP_SCHEDULE_DELAY": "100", "OTEL_BLRP_SCHEDULE_DELAY": "100"},
    )
    lost = 20000 - result["received"]
    assert lost > 0
    said = counts(rf"Dropped (\d+) {signal}: the export queue was full \(2048 at most\)", output)
    assert 1 <= len(said) <= 3
    assert sum(said) == lost
    assert f"Telemetry shutdown completed, but {lost} {signal} were not delivered" in output


@pytest.mark.parametrize("signal", ["spans", "log records"])
def test_an_item_over_the_message_limit_is_lost_alone(signal):
    """51 items in one batch, one of them carrying 5 MB: the collector refuses
    any request over 4 MiB, so the 50 others must go without it."""
    make = {"spans": """
                span = core.create_span(f"s{i}", "task")
                if i == 25:
                    span.set_attribute("blob", "x" * 5_000_000)
                span.end(None)""",
            "log records": """
                core.log_from_python("info", "x" * 5_000_000 if i == 25 else f"record {i}", target="app")"""}[signal]
    received = {"spans": "[s.name for _, _, s in collector.spans()]",
                "log records": "[r.body.string_value for _, _, r in collector.log_records()]"}[signal]
    result, output = run_scenario(
        """
        with Collector() as collector:
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
            core.init_telemetry("oversize", "1.0.0")
            for i in range(51):%s
            core.shutdown_telemetry()
            got = %s
            print(json.dumps({"received": len(got), "big_arrived": any(len(x) > 1000 for x in got),
                              "requests": len(collector.traces) + len(collector.logs)}))
        """
        % (textwrap.indent(textwrap.dedent(make), " " * 16), received),
        {"OTEL_BSP_SCHEDULE_DELAY": "60000", "OTEL_BLRP_SCHEDULE_DELAY": "60000"},
    )
    assert result == {"received": 50, "big_arrived": False, "requests": result["requests"]}
    assert result["requests"] >= 2
    assert re.search(rf"Failed to export 1 {signal}: .* of \d+ bytes encoded exceeds the collector's "
                     r"4194304-byte message limit", output)
    assert f"Telemetry shutdown completed, but 1 {signal} were not delivered" in output


@pytest.mark.parametrize("name_bytes", [16, 3000], ids=["short names", "long names"])
def test_forty_thousand_component_names_keep_metric_export_accepted(name_bytes):
    """The instrument keeps 2,000 points; with 3 KB names even those make one
    instrument larger than a request may be, so its points go in several."""
    result, output = run_scenario(
        """
        with Collector() as collector:
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
            core.init_telemetry("labels", "1.0.0")
            for i in range(40000):
                name = f"component-{i}-".ljust(%d, "x")
                core.record_worker_memory_metrics("python", "execute", name, "function",
                                                  {"rss_bytes": 1000 + i, "heap": 10})
            core.create_span("after", "task").end(None)
            core.shutdown_telemetry()
            points = [dp for _, _, m in collector.metric_list() if m.name == "kavro.worker.memory.bytes"
                      for dp in m.gauge.data_points]
            overflow = [dp for dp in points if ("otel.metric.overflow", True) in attrs(dp.attributes)]
            print(json.dumps({"points": len(points), "overflow": len(overflow),
                              "overflow_attrs": [attrs(dp.attributes) for dp in overflow],
                              "refused": [a for a in collector.attempts if a[2] != "OK"],
                              "requests": len(collector.metrics), "spans": len(collector.spans())}))
        """
        % name_bytes,
    )
    assert result["points"] == 2000
    assert result["overflow"] == 1
    assert result["overflow_attrs"] == [[["otel.metric.overflow", True]]]
    assert result["refused"] == []
    assert result["spans"] == 1
    assert result["requests"] >= (2 if name_bytes > 1000 else 1)
    assert "Telemetry shutdown completed successfully" in output
