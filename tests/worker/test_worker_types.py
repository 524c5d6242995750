"""The worker binding's registered names, text signatures and value classes:
constructors with their defaults and argument checks, copies on every read,
and assignment rules of the declaration classes."""

import inspect

import pytest

from workerkit import core

WORKER_NAMES = [
    "PyWorkerConfig", "PyWorker", "PyExecuteComponentRequest", "PyExecuteComponentResponse", "PyComponentInfo",
    "PyTriggerSpec", "PyStepCheckpoint", "PyStateTransition", "PyStateUpdate", "EntityStateManager",
]

SIGNATURES = {
    "PyWorkerConfig": "(service_name, service_version, service_type, max_concurrency=None)",
    "PyWorker": "(config)",
    "PyExecuteComponentRequest": "(invocation_id, service_name, component_name, input_data, component_type, "
                                 "object_id, method_name, state_snapshot, journal_position, metadata, "
                                 "step_checkpoints, flow_instance_id, flow_step)",
    "PyExecuteComponentResponse": "(invocation_id, success, output_data, state_update, error_message, metadata, "
                                  "event_type, content_index, sequence, attempt)",
    "PyComponentInfo": "(name, component_type, metadata=None, config=None, input_schema=None, "
                       "output_schema=None, definition=None, triggers=None)",
    "PyTriggerSpec": "(trigger_id=..., trigger_type=..., event_name=..., filter_expression=..., "
                     "input_mapping=..., batch_window_ms=0, delay_expression=...)",
    "PyStepCheckpoint": "(name, key, status, attempt, updated_at, result)",
    "PyStateTransition": "(operation, key, old_value, new_value, timestamp)",
    "PyStateUpdate": "(new_state, transitions, output_data)",
    "EntityStateManager": "(tenant_id)",
    "PyCheckpointClient": "(endpoint=None)",
}

METHOD_SIGNATURES = {
    ("PyWorker", "set_entity_state_manager"): "($self, manager)",
    ("PyWorker", "set_message_handler"): "($self, handler)",
    ("PyWorker", "set_cancel_handler"): "($self, handler)",
    ("PyWorker", "set_components"): "($self, py_components)",
    ("PyWorker", "set_service_metadata"): "($self, metadata)",
    ("PyWorker", "flush_workflow_checkpoints"): "($self)",
    ("PyWorker", "queue_event"): "($self, invocation_id, event_type, event_data, content_index, sequence, "
                                 "metadata, source_timestamp_ns, is_streaming, correlation_id=None, "
                                 "parent_correlation_id=None)",
    ("PyWorker", "emit_event_sync"): "($self, run_id, event_type, event_data, sequence_number, metadata, "
                                     "source_timestamp_ns, timeout_ms=5000)",
    ("PyWorker", "emit_event_async"): "($self, run_id, event_type, event_data, sequence_number, metadata, "
                                      "source_timestamp_ns, timeout_ms=5000)",
    ("PyWorker", "emit_event_batch_async"): "($self, events)",
    ("PyWorker", "set_event_loop"): "($self, event_loop)",
    ("PyWorker", "initialize"): "($self)",
    ("PyWorker", "run"): "($self)",
    ("EntityStateManager", "py_load_state"): "($self, entity_type, entity_key, scope=..., scope_id=...)",
    ("EntityStateManager", "py_save_state"): "($self, entity_type, entity_key, state_json, expected_version, "
                                             "scope=..., scope_id=...)",
    ("EntityStateManager", "py_get_cached_or_load"): "($self, entity_type, entity_key, scope=..., scope_id=...)",
    ("EntityStateManager", "py_invalidate_cache"): "($self, entity_type, entity_key, scope, scope_id)",
    ("EntityStateManager", "py_clear_cache"): "($self)",
    ("EntityStateManager", "py_send_message"): "($self, correlation_id, message_type, payload)",
    ("EntityStateManager", "py_list_messages"): "($self, correlation_id, limit)",
    ("EntityStateManager", "py_create_session"): "($self, session_id, component_name, session_type)",
    ("EntityStateManager", "py_cache_stats"): "($self)",
    ("PyCheckpointClient", "connect"): "($self)",
    ("PyCheckpointClient", "step_started"): "($self, tenant_id, run_id, step_key, step_name, step_type, "
                                            "input_payload)",
    ("PyCheckpointClient", "step_completed"): "($self, tenant_id, run_id, step_key, step_name, step_type, "
                                              "output_payload, latency_ms)",
    ("PyCheckpointClient", "step_failed"): "($self, tenant_id, run_id, step_key, step_name, step_type, "
                                           "error_message, error_type)",
    ("PyCheckpointClient", "get_memoized_step"): "($self, tenant_id, run_id, step_key)",
}


def test_registration_order_and_names():
    names = core.__all__
    assert names[:10] == WORKER_NAMES
    # The checkpoint client group follows the language-model and durable-context groups.
    i = names.index("PyCheckpointClient")
    assert names[i + 1] == "PyCheckpointResult"
    assert all(hasattr(core, n) for n in WORKER_NAMES + ["PyCheckpointClient", "PyCheckpointResult"])


@pytest.mark.parametrize("name,signature", sorted(SIGNATURES.items()))
def test_class_text_signatures(name, signature):
    cls = getattr(core, name)
    assert cls.__text_signature__ == signature
    assert cls.__name__ == name


def test_docstrings():
    assert core.PyWorker.__doc__.startswith("A worker of the platform")
    assert core.PyExecuteComponentRequest.__doc__ is None
    assert core.EntityStateManager.__doc__.startswith(
        "Manages entity state persistence via gRPC with caching and optimistic concurrency")
    assert core.PyCheckpointResult.__doc__ == "Result of a checkpoint operation exposed to Python"
    assert core.PyCheckpointResult.__text_signature__ is None
    assert core.PyCheckpointClient.__doc__ == (
        "Python-accessible checkpoint client for step-level memoization\n\n"
        "This client provides synchronous checkpoint calls that can return\n"
        "memoized results, enabling durable step execution with replay support.")
    with pytest.raises(TypeError):
        core.PyCheckpointResult()


@pytest.mark.parametrize("owner,method", sorted(METHOD_SIGNATURES))
def test_method_text_signatures(owner, method):
    fn = getattr(getattr(core, owner), method)
    assert fn.__text_signature__ == METHOD_SIGNATURES[(owner, method)]


def test_first_docstring_lines():
    w = core.PyWorker
    assert w.set_message_handler.__doc__.splitlines()[0] == "Set the message handler callback"
    assert w.queue_event.__doc__.startswith("Queue a journal event through the unified event emission API")
    assert w.emit_event_batch_async.__doc__.splitlines()[-1] == (
        "Each event is a tuple: (run_id, event_type, event_data, sequence, metadata, timestamp_ns)")
    assert core.EntityStateManager.py_cache_stats.__doc__.startswith("Get cache statistics (Python-facing method)")


@pytest.mark.parametrize("name", WORKER_NAMES + ["PyCheckpointClient"])
def test_classes_are_final_and_closed(name):
    cls = getattr(core, name)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def request(**over):
    args = dict(invocation_id="run-1", service_name="svc", component_name="greet", input_data=b"",
                component_type=None, object_id=None, method_name=None, state_snapshot=None,
                journal_position=None, metadata=None, step_checkpoints=None, flow_instance_id=None, flow_step=None)
    args.update(over)
    return core.PyExecuteComponentRequest(**args)


def test_request_defaults():
    r = request()
    assert (r.component_type, r.state_snapshot, r.journal_position, r.metadata, r.step_checkpoints) == (
        "function", b"", 0, {}, [])
    assert (r.runtime_context, r.session_id, r.user_id, r.attempt, r.is_streaming) == (None, None, None, 0, False)
    assert r.object_id is None and r.flow_step is None
    r2 = request(component_type="anything", flow_step=0, journal_position=-5)
    assert (r2.component_type, r2.flow_step, r2.journal_position) == ("anything", 0, -5)


def test_reads_are_copies():
    cp = core.PyStepCheckpoint("s", None, "done", 1, None, None)
    r = request(metadata={"a": "1"}, step_checkpoints=[cp])
    md = r.metadata
    md["b"] = "2"
    assert r.metadata == {"a": "1"}
    assert r.metadata is not r.metadata
    cps = r.step_checkpoints
    cps.append(cp)
    assert len(r.step_checkpoints) == 1
    assert r.step_checkpoints[0] is not r.step_checkpoints[0]
    assert (cp.key, cp.updated_at, cp.result) == (None, None, b"")

    t = core.PyStateTransition("set", "k", None, b"v", 7)
    su = core.PyStateUpdate(b"new", [t], None)
    resp = core.PyExecuteComponentResponse("run-1", True, b"x", su, None, None, None, None, None, None)
    assert resp.state_update is not resp.state_update
    assert resp.state_update.transitions[0].old_value == b""
    assert (resp.event_type, resp.content_index, resp.sequence, resp.attempt, resp.metadata) == ("", 0, 0, 0, {})
    with pytest.raises(AttributeError):
        resp.success = False
    with pytest.raises(AttributeError):
        resp.extra = 1


@pytest.mark.parametrize("value,ok", [
    (b"ab", True), (bytearray(b"ab"), True), ([97, 98], True), ("ab", False), ([256], False), ([1.5], False),
])
def test_bytes_arguments(value, ok):
    if ok:
        assert core.PyStateUpdate(value, None, None).new_state == b"ab"
    else:
        with pytest.raises(TypeError, match="new_state"):
            core.PyStateUpdate(value, None, None)


def test_constructor_argument_errors():
    with pytest.raises(TypeError):
        core.PyStateUpdate(b"x")  # every parameter is required
    with pytest.raises(TypeError, match="attempt"):
        core.PyStepCheckpoint("s", None, "done", "1", None, None)
    with pytest.raises(OverflowError):
        core.PyStepCheckpoint("s", None, "done", 2**31, None, None)
    with pytest.raises(TypeError, match="step_checkpoints"):
        request(step_checkpoints=[1])
    with pytest.raises(TypeError, match="max_concurrency"):
        core.PyWorkerConfig("s", "1", "t", "8")
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            core.PyWorkerConfig("s", "1", "t", bad)
    with pytest.raises(TypeError, match="config"):
        core.PyWorker("not a config")
    cfg = core.PyWorkerConfig("s", "1", "t")
    assert not [a for a in dir(cfg) if not a.startswith("__")]


def test_trigger_spec_and_component_info():
    t = core.PyTriggerSpec()
    assert [t.trigger_id, t.trigger_type, t.event_name, t.filter_expression, t.input_mapping,
            t.delay_expression, t.batch_window_ms] == ["", "", "", "", "", "", 0]
    with pytest.raises(TypeError):
        core.PyTriggerSpec(trigger_id=None)
    ci = core.PyComponentInfo("greet", "function", triggers=[t])
    triggers = ci.triggers
    triggers[0].trigger_id = "changed"
    triggers.append(core.PyTriggerSpec(trigger_id="x"))
    assert [x.trigger_id for x in ci.triggers] == [""]
    ci.triggers = [core.PyTriggerSpec(trigger_id="a"), core.PyTriggerSpec(trigger_id="b")]
    assert [x.trigger_id for x in ci.triggers] == ["a", "b"]
    ci.definition = ""
    assert ci.definition == ""
    ci.definition = None
    assert ci.definition is None
    with pytest.raises(TypeError, match="metadata"):
        ci.metadata = None
    with pytest.raises(TypeError, match="name"):
        ci.name = 3
    assert ci.name == "greet"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del ci.name
    ci.config = {"max_attempts": "3"}
    assert ci.config == {"max_attempts": "3"}


def test_signatures_visible_to_inspect():
    assert str(inspect.signature(core.PyWorkerConfig)) == (
        "(service_name, service_version, service_type, max_concurrency=None)")


class _LyingLength:
    """A sequence that reports an enormous length and holds three items."""

    def __init__(self, item, length=2**62):
        self.item, self.length = item, length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError(i)
        return self.item


def _set_triggers(value):
    info = core.PyComponentInfo("c", "function")
    info.triggers = value


def _worker():
    return core.PyWorker(core.PyWorkerConfig("s", "1", "t"))


# A sequence may report any length: the loaders check what they read and
# never reserve by the reported length, so the error names the argument
# instead of leaking an allocator failure (RuntimeError "vector::reserve",
# MemoryError).
@pytest.mark.parametrize("call, arg", [
    (lambda v: core.PyStateUpdate(b"", v, b""), "transitions"),
    (lambda v: core.PyStateUpdate(v, None, None), "new_state"),
    (lambda v: core.PyComponentInfo("c", "function", triggers=v), "triggers"),
    (_set_triggers, "triggers"),
    (lambda v: _worker().set_components(v), "py_components"),
    (lambda v: core.PyExecuteComponentResponse("i", True, v, None, None, None, None, None, None, None),
     "output_data"),
])
@pytest.mark.parametrize("value", [range(2**62), _LyingLength(object()), _LyingLength(1000)],
                         ids=["range", "lying-length-object", "lying-length-int"])
def test_huge_reported_lengths_fail_on_the_items(call, arg, value):
    with pytest.raises(TypeError, match=f"'{arg}'"):
        call(value)


def test_lying_length_of_valid_bytes_is_not_trusted():
    # Three valid byte values, then IndexError long before the reported end.
    with pytest.raises(IndexError):
        core.PyStateUpdate(_LyingLength(65), None, None)


class _Handler:
    """A handler object a weak reference can watch."""

    def __call__(self, req):
        return None


@pytest.mark.parametrize("setter", ["set_message_handler", "set_cancel_handler", "set_event_loop"])
def test_replaced_handler_is_released_at_once(setter):
    import gc
    import weakref

    w = _worker()
    h = _Handler()
    watch = weakref.ref(h)
    getattr(w, setter)(h)
    del h
    gc.collect()
    assert watch() is not None  # the worker holds it
    getattr(w, setter)(None)
    assert watch() is None  # dropped by the call that replaced it, not by a later awaitable
    # Many swaps leave nothing behind either.
    watches = []
    for _ in range(50):
        h = _Handler()
        watches.append(weakref.ref(h))
        getattr(w, setter)(h)
        del h
    getattr(w, setter)(None)
    assert not [x for x in watches if x() is not None]
