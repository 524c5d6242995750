"""What the coordinator learns from a PyWorker's registration: components as
declared in Python (converted to the protocol), service metadata, and the
concurrency limit where the Python value wins over the environment."""

import asyncio
import json

import pytest

from workerkit import core, response, start_worker, wait_until


def test_registration_carries_converted_components(worker_env, monkeypatch):
    p = worker_env
    monkeypatch.setenv("KAVRO_MAX_CONCURRENCY", "2")
    schema = {"type": "object", "required": ["name", 3], "properties": {"name": {"type": "string", "enum": ["a", 1]},
                                                                        "flag": True},
              "items": [{"type": "x"}]}
    trigger = core.PyTriggerSpec(trigger_id="t1", trigger_type="event", event_name="order.created",
                                 batch_window_ms=250)

    async def handler(req):
        return response(req)

    async def main():
        w = core.PyWorker(core.PyWorkerConfig("svc", "2.0.0", "python", 8))
        w.set_components([core.PyComponentInfo("old", "function")])
        w.initialize()
        # After initialize the stored worker takes the new list.
        w.set_components([
            core.PyComponentInfo("plan", "workflow", metadata={"owner": "me"},
                                 config={"max_attempts": "+3", "backoff_multiplier": "1e1", "backoff_type": "",
                                         "max_interval_ms": "2147483648"},
                                 input_schema=json.dumps(schema), output_schema="[1, 2]", definition="",
                                 triggers=[trigger]),
            core.PyComponentInfo("Odd", "Workflow"),
        ])
        w.set_service_metadata({"team": "core"})
        w.set_message_handler(handler)
        w.set_event_loop(asyncio.get_running_loop())
        task = asyncio.ensure_future(w.run())
        await wait_until(p.coordinator.registered_streams, what="registration")
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

    asyncio.run(main())
    reg = p.coordinator.registered_streams()[-1].registration
    assert (reg.service_name, reg.service_version, reg.max_concurrency) == ("svc", "2.0.0", 8)
    assert reg.metadata["team"] == "core"
    plan, odd = reg.components
    assert (plan.name, plan.component_type, odd.component_type) == ("plan", 5, 0)
    assert plan.max_attempts == 3 and plan.backoff_multiplier == 10.0
    assert plan.HasField("backoff_type") and plan.backoff_type == ""
    assert not plan.HasField("max_interval_ms") and plan.config["max_interval_ms"] == "2147483648"
    assert plan.HasField("definition") and not odd.HasField("definition")
    assert plan.input_schema.type == "object"
    assert list(plan.input_schema.required) == ["name"]
    assert list(plan.input_schema.properties) == ["name"]
    assert list(plan.input_schema.properties["name"].enum_values) == ["a"]
    assert not plan.input_schema.HasField("items")
    assert not plan.HasField("output_schema")
    (t,) = plan.triggers
    assert (t.trigger_id, t.event_name, t.batch_window_ms) == ("t1", "order.created", 250)


@pytest.mark.parametrize("endpoint, cause", [
    ("not a url", "Invalid endpoint not a url: "),
    ("ftp://127.0.0.1:1", "gRPC transport error: unsupported URI scheme \"ftp\""),
])
def test_a_run_that_cannot_connect_says_why(monkeypatch, tmp_path, endpoint, cause):
    """The run's RuntimeError carries the last attempt's cause, not only the
    count of attempts (the progress lines went to standard error)."""
    monkeypatch.setenv("KAVRO_COORDINATOR_ENDPOINT", endpoint)
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", endpoint)
    monkeypatch.setenv("KAVRO_MAX_RETRIES", "1")
    monkeypatch.setenv("KAVRO_HEALTH_DIR", str(tmp_path))

    async def main():
        w = core.PyWorker(core.PyWorkerConfig("svc", "1.0.0", "python"))
        w.set_message_handler(lambda req: None)
        with pytest.raises(RuntimeError) as raised:
            await asyncio.wait_for(w.run(), 30)
        return str(raised.value)

    text = asyncio.run(main())
    assert text.startswith("Worker run failed: Other error: Worker failed to connect to coordinator after 1 attempts: "), text
    assert cause in text, text
