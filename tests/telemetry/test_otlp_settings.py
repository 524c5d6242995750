"""Exporter settings a developer may well get wrong or set on purpose, each in
a Python process of its own (telemetry is set up once per process): a header
gRPC cannot send, a zero schedule delay, and an endpoint where nothing
listens. None of them may abort the process, burn a core while idle, or make
shutdown wait for a collector that refuses the connection."""

import json
import re

import pytest

from test_otlp_delivery import run_scenario

pytest.importorskip("kavro._core")

@pytest.mark.parametrize("variable, item, named", [
    ("OTEL_EXPORTER_OTLP_HEADERS", "Bad Key=v", '"bad..."'),
    ("OTEL_EXPORTER_OTLP_HEADERS", "x-accent=\u00e9t\u00e9", '"x-accent"'),
    ("OTEL_EXPORTER_OTLP_HEADERS", "x-accent=%C3%A9", '"x-accent"'),
    ("OTEL_EXPORTER_OTLP_HEADERS", "x-line=a%0Ab", '"x-line"'),
    ("OTEL_EXPORTER_OTLP_HEADERS", "x-tab=a\tb", '"x-tab"'),
    ("OTEL_EXPORTER_OTLP_HEADERS", ":path=/evil", '":path"'),
    ("OTEL_EXPORTER_OTLP_HEADERS", "caf%C3%A9=v", '"caf\u00e9"'),
    ("OTEL_EXPORTER_OTLP_LOGS_HEADERS", "x-line=a%0Ab", '"x-line"'),
])
def test_a_header_grpc_cannot_send_is_left_out_with_one_warning(variable, item, named):
    """The header would abort the process at the first export of any signal:
    it is left out, set-up says so once, naming the key and not the value,
    and the other headers still reach the collector with every signal."""
    headers = f"good=1,{item},Also=2"
    result, output = run_scenario(
        """
        with Collector() as collector:
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
            core.init_telemetry("headers", "1.0.0")
            core.create_span("one", "task").end(None)
            core.log_from_python("warning", "a record")
            core.record_worker_memory_metrics("python", "idle", "comp", "task", {"rss_bytes": 1})
            core.shutdown_telemetry()  # exports all three signals
            print(json.dumps({"signals": [len(collector.traces), len(collector.logs), len(collector.metrics)],
                              "metadata": [{k: v for k, v in m.items() if isinstance(v, str)}
                                           for m in collector.metadata]}))
        """,
        {variable: headers} if variable == "OTEL_EXPORTER_OTLP_HEADERS" else
        {"OTEL_EXPORTER_OTLP_HEADERS": "good=1,Also=2", variable: item},
    )
    assert min(result["signals"]) >= 1, result
    for metadata in result["metadata"]:
        assert metadata["good"] == "1" and metadata["also"] == "2", metadata
        assert not set(metadata) & {"bad key", "x-accent", "x-line", "x-tab", "caf\u00e9"}, metadata
    warnings = [line for line in output.splitlines() if "cannot be sent over gRPC" in line]
    assert len(warnings) == 1, output[-3000:]
    assert f"{variable}: header {named} (" in warnings[0] and " WARN " in warnings[0], warnings
    assert not re.search(r"evil|\u00e9t\u00e9|a\tb", warnings[0]), warnings


@pytest.mark.parametrize("item, said, sent", [
    # "Key: value" for "key=value": nothing was ever sent of it before, without a word.
    ("Authorization: Bearer s3cret", 'item 2 ("Authorization") has no "=" between its key and its value: it is left '
                                     'out, the other headers still go', None),
    ("=s3cret", 'item 2 has no key before its "=": it is left out, the other headers still go', None),
    ("x-api-key=s3cret%zz", 'header "x-api-key": a "%" in its value starts no escape (%XX): it is sent with that '
                            '"%" as it stands', ("x-api-key", "s3cret%zz")),
], ids=["colon for equals", "no key", "stray percent"])
def test_a_header_item_not_sent_as_written_is_said_once(item, said, sent):
    result, output = run_scenario(
        """
        with Collector() as collector:
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
            core.init_telemetry("headers", "1.0.0")
            core.create_span("one", "task").end(None)
            core.shutdown_telemetry()
            print(json.dumps({"metadata": [{k: v for k, v in m.items() if isinstance(v, str)}
                                           for m in collector.metadata]}))
        """,
        {"OTEL_EXPORTER_OTLP_HEADERS": f"good=1,{item},also=2"},
    )
    assert result["metadata"]
    for metadata in result["metadata"]:
        assert metadata["good"] == "1" and metadata["also"] == "2", metadata
        assert "authorization" not in metadata
        if sent:
            assert metadata[sent[0]] == sent[1]
    warnings = [line for line in output.splitlines() if "OTEL_EXPORTER_OTLP_HEADERS: " in line]
    assert len(warnings) == 1 and " WARN " in warnings[0], output[-3000:]
    assert warnings[0].endswith(f"OTEL_EXPORTER_OTLP_HEADERS: {said} "), warnings
    assert "s3cret" not in warnings[0]


def test_zero_schedule_delays_export_at_once_and_sleep_while_idle():
    """A zero delay exports each span and log record as it comes; with nothing
    queued the export threads sleep (they used to wake without pause, about a
    third of a core each)."""
    result, _ = run_scenario(
        """
        with Collector() as collector:
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = collector.endpoint
            core.init_telemetry("zero-delay", "1.0.0")
            core.create_span("first", "task").end(None)
            core.log_from_python("warning", "first record")
            arrived = wait_for(lambda: collector.spans() and collector.log_records(), 20)
            cpu, wall = time.process_time(), time.monotonic()
            time.sleep(3)
            idle_cpu = time.process_time() - cpu
            core.create_span("after-idle", "task").end(None)
            woke = wait_for(lambda: any(s.name == "task.after-idle" for _, _, s in collector.spans()), 20)
            core.shutdown_telemetry()
        print(json.dumps({"arrived": bool(arrived), "idle_cpu": idle_cpu, "woke": woke}))
        """,
        {"OTEL_BSP_SCHEDULE_DELAY": "0", "OTEL_BLRP_SCHEDULE_DELAY": "0"},
    )
    assert result["arrived"] and result["woke"], result
    # Spinning cost about 2 s of CPU in 3 s; an idle process costs next to nothing.
    assert result["idle_cpu"] < 0.5, result


@pytest.mark.parametrize("when", ["queued", "in flight"])
def test_shutdown_against_a_refused_connection_returns_at_once_and_names_the_loss(when):
    """Nothing listens on the endpoint (an unused local port, as advised for
    development): shutdown does not wait out the exports' time for it, whether
    the spans are still queued or an export on the schedule is already
    waiting for the connection, and it names what was not delivered."""
    result, output = run_scenario(
        """
        with socket.socket() as s:  # a port with nobody behind it
            s.bind(("127.0.0.1", 0))
            os.environ["OTEL_EXPORTER_OTLP_ENDPOINT"] = f"http://127.0.0.1:{s.getsockname()[1]}"
        core.init_telemetry("refused", "1.0.0")
        for i in range(3):
            core.create_span(f"s{i}", "task").end(None)
        core.log_from_python("warning", "a record")
        core.record_worker_memory_metrics("python", "idle", "comp", "task", {"rss_bytes": 1})
        if %r == "in flight":
            time.sleep(1.0)  # the 100 ms schedule has started exports that wait for the connection
        started = time.monotonic()
        core.shutdown_telemetry()
        print(json.dumps({"seconds": time.monotonic() - started}), flush=True)
        """ % when,
        {"OTEL_BSP_SCHEDULE_DELAY": "100", "OTEL_BLRP_SCHEDULE_DELAY": "100"} if when == "in flight" else {},
    )
    assert result["seconds"] < 1.0, result  # it took 4.8 s; generous for a loaded machine
    assert "timed out" not in output
    assert ("Telemetry shutdown completed, but 3 spans, 1 log records and 1 metric data points were not delivered"
            in output), output[-3000:]
