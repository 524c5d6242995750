# Type stubs of kavro._core. The extension module cannot carry annotations, so
# these are what type checkers and editors see: every public name, with the
# argument names of the runtime (tests/typing checks both against the built
# module). Methods that start work on the shared runtime return an Awaitable
# bound to the caller's running event loop; the rest return their result.
# That Awaitable is a future of the loop, made at the call, and the work
# starts at the call: call such a method inside a running loop (in an async
# function; asyncio.run(lm.generate(...)) fails with "no running event loop")
# and await or keep the future (asyncio.ensure_future takes it; create_task
# and asyncio.run take coroutines). Cancelling the future cancels the work.
# Names that begin with "_" exist only here (result shapes, aliases).
import asyncio
from collections.abc import AsyncIterator, Awaitable, Callable, Sequence
from types import TracebackType
from typing import Any, Final, Literal, NoReturn, Self, TypeAlias, TypedDict, Unpack, final

from typing_extensions import Buffer

__version__: Final[str]
# In registration order, as at run time.
__all__ = [
    "PyWorkerConfig",
    "PyWorker",
    "PyExecuteComponentRequest",
    "PyExecuteComponentResponse",
    "PyComponentInfo",
    "PyTriggerSpec",
    "PyStepCheckpoint",
    "PyStateTransition",
    "PyStateUpdate",
    "EntityStateManager",
    "LanguageModelConfig",
    "LanguageModel",
    "Response",
    "StreamChunk",
    "AsyncStreamHandle",
    "Usage",
    "Context",
    "ToolRegistry",
    "ToolDefinition",
    "RuntimeControls",
    "SignalControls",
    "TaskControls",
    "TimerControls",
    "DeterministicUtils",
    "register_tool",
    "get_registered_tools",
    "clear_tools",
    "PyCheckpointClient",
    "PyCheckpointResult",
    "KavroMemoryRecord",
    "KavroMemorySearchResult",
    "KavroMemoryRuntime",
    "chat",
    "eval",
    "Sandbox",
    "MCPClientCore",
    "PySpan",
    "PyToolSpan",
    "PyRuntimeContext",
    "init_telemetry",
    "shutdown_telemetry",
    "log_from_python",
    "record_worker_memory_metrics",
    "create_span",
    "create_tool_span",
]

# bytes, bytearray, any buffer of bytes (memoryview, array("B"), a NumPy uint8
# array) or any sequence of ints 0..255 (never str).
_ByteArg: TypeAlias = Buffer | Sequence[int]

# --- worker binding ------------------------------------------------------------

@final
class PyWorkerConfig:
    def __new__(
        cls, service_name: str, service_version: str, service_type: str, max_concurrency: int | None = None
    ) -> Self: ...

# What the message handler returns (or an awaitable of it): one response,
# several (streamed in order), or None.
_HandlerResult: TypeAlias = PyExecuteComponentResponse | Sequence[PyExecuteComponentResponse] | None
_MessageHandler: TypeAlias = Callable[
    [PyExecuteComponentRequest], Awaitable[_HandlerResult] | _HandlerResult
]

# One event of emit_event_batch_async:
# (run_id, event_type, event_data, sequence, metadata, timestamp_ns).
_BatchEvent: TypeAlias = tuple[str, str, _ByteArg, int, dict[str, str], int]

@final
class PyWorker:
    def __new__(cls, config: PyWorkerConfig) -> Self: ...
    def set_entity_state_manager(self, manager: EntityStateManager) -> None: ...
    # Not callable: TypeError. None removes it; run() refuses to start without one.
    def set_message_handler(self, handler: _MessageHandler | None) -> None: ...
    # Called on the worker's loop with the run id; an `async def` handler runs
    # there as a task. None: the worker cancels the run's handler task itself.
    def set_cancel_handler(self, handler: Callable[[str], object] | None) -> None: ...
    def set_components(self, py_components: Sequence[PyComponentInfo]) -> None: ...
    def set_service_metadata(self, metadata: dict[str, str]) -> None: ...
    def flush_workflow_checkpoints(self) -> int: ...
    def queue_event(
        self,
        invocation_id: str,
        event_type: str,
        event_data: _ByteArg,
        content_index: int,
        sequence: int,
        metadata: dict[str, str],
        source_timestamp_ns: int,
        is_streaming: bool,
        correlation_id: str | None = None,
        parent_correlation_id: str | None = None,
    ) -> None: ...
    def emit_event_sync(
        self,
        run_id: str,
        event_type: str,
        event_data: _ByteArg,
        sequence_number: int,
        metadata: dict[str, str],
        source_timestamp_ns: int,
        timeout_ms: int = 5000,
    ) -> None: ...
    def emit_event_async(
        self,
        run_id: str,
        event_type: str,
        event_data: _ByteArg,
        sequence_number: int,
        metadata: dict[str, str],
        source_timestamp_ns: int,
        timeout_ms: int = 5000,
    ) -> Awaitable[None]: ...
    def emit_event_batch_async(self, events: Sequence[_BatchEvent]) -> Awaitable[None]: ...
    # Without it, run() serves the handlers on the loop it is called on.
    def set_event_loop(self, event_loop: asyncio.AbstractEventLoop) -> None: ...
    def initialize(self) -> None: ...
    # The worker starts at the call (RuntimeError without a message handler or
    # a running loop); a run whose future nobody holds any more is stopped.
    def run(self) -> Awaitable[None]: ...

@final
class PyExecuteComponentRequest:
    def __new__(
        cls,
        invocation_id: str,
        service_name: str,
        component_name: str,
        input_data: _ByteArg,
        component_type: str | None,
        object_id: str | None,
        method_name: str | None,
        state_snapshot: _ByteArg | None,
        journal_position: int | None,
        metadata: dict[str, str] | None,
        step_checkpoints: Sequence[PyStepCheckpoint] | None,
        flow_instance_id: str | None,
        flow_step: int | None,
    ) -> Self: ...
    @property
    def invocation_id(self) -> str: ...
    @property
    def service_name(self) -> str: ...
    @property
    def component_name(self) -> str: ...
    @property
    def input_data(self) -> bytes: ...
    @property
    def component_type(self) -> str: ...
    @property
    def object_id(self) -> str | None: ...
    @property
    def method_name(self) -> str | None: ...
    @property
    def state_snapshot(self) -> bytes: ...
    @property
    def journal_position(self) -> int: ...
    @property
    def flow_instance_id(self) -> str | None: ...
    @property
    def flow_step(self) -> int | None: ...
    @property
    def metadata(self) -> dict[str, str]: ...
    @property
    def step_checkpoints(self) -> list[PyStepCheckpoint]: ...
    @property
    def runtime_context(self) -> PyRuntimeContext | None: ...
    @property
    def session_id(self) -> str | None: ...
    @property
    def user_id(self) -> str | None: ...
    @property
    def attempt(self) -> int: ...
    @property
    def is_streaming(self) -> bool: ...

@final
class PyExecuteComponentResponse:
    def __new__(
        cls,
        invocation_id: str,
        success: bool,
        output_data: _ByteArg,
        state_update: PyStateUpdate | None,
        error_message: str | None,
        metadata: dict[str, str] | None,
        event_type: str | None,
        content_index: int | None,
        sequence: int | None,
        attempt: int | None,
    ) -> Self: ...
    @property
    def invocation_id(self) -> str: ...
    @property
    def success(self) -> bool: ...
    @property
    def output_data(self) -> bytes: ...
    @property
    def state_update(self) -> PyStateUpdate | None: ...
    @property
    def error_message(self) -> str | None: ...
    @property
    def metadata(self) -> dict[str, str]: ...
    @property
    def event_type(self) -> str: ...
    @property
    def content_index(self) -> int: ...
    @property
    def sequence(self) -> int: ...
    @property
    def attempt(self) -> int: ...

@final
class PyComponentInfo:
    def __new__(
        cls,
        name: str,
        component_type: str,
        metadata: dict[str, str] | None = None,
        config: dict[str, str] | None = None,
        input_schema: str | None = None,
        output_schema: str | None = None,
        definition: str | None = None,
        triggers: Sequence[PyTriggerSpec] | None = None,
    ) -> Self: ...
    name: str
    component_type: str
    metadata: dict[str, str]
    config: dict[str, str]
    input_schema: str | None
    output_schema: str | None
    definition: str | None
    @property
    def triggers(self) -> list[PyTriggerSpec]: ...
    @triggers.setter
    def triggers(self, value: Sequence[PyTriggerSpec]) -> None: ...

@final
class PyTriggerSpec:
    def __new__(
        cls,
        trigger_id: str = "",
        trigger_type: str = "",
        event_name: str = "",
        filter_expression: str = "",
        input_mapping: str = "",
        batch_window_ms: int = 0,
        delay_expression: str = "",
    ) -> Self: ...
    trigger_id: str
    trigger_type: str
    event_name: str
    filter_expression: str
    input_mapping: str
    batch_window_ms: int
    delay_expression: str

@final
class PyStepCheckpoint:
    def __new__(
        cls, name: str, key: str | None, status: str, attempt: int, updated_at: str | None, result: _ByteArg | None
    ) -> Self: ...
    @property
    def name(self) -> str: ...
    @property
    def key(self) -> str | None: ...
    @property
    def status(self) -> str: ...
    @property
    def attempt(self) -> int: ...
    @property
    def updated_at(self) -> str | None: ...
    @property
    def result(self) -> bytes: ...

@final
class PyStateTransition:
    def __new__(
        cls, operation: str, key: str, old_value: _ByteArg | None, new_value: _ByteArg | None, timestamp: int
    ) -> Self: ...
    @property
    def operation(self) -> str: ...
    @property
    def key(self) -> str: ...
    @property
    def old_value(self) -> bytes: ...
    @property
    def new_value(self) -> bytes: ...
    @property
    def timestamp(self) -> int: ...

@final
class PyStateUpdate:
    def __new__(
        cls, new_state: _ByteArg, transitions: Sequence[PyStateTransition] | None, output_data: _ByteArg | None
    ) -> Self: ...
    @property
    def new_state(self) -> bytes: ...
    @property
    def transitions(self) -> list[PyStateTransition]: ...
    @property
    def output_data(self) -> bytes: ...

@final
class EntityStateManager:
    def __new__(cls, tenant_id: str) -> Self: ...
    def py_load_state(
        self, entity_type: str, entity_key: str, scope: str = "", scope_id: str = ""
    ) -> Awaitable[tuple[bool, bytes, int]]: ...
    def py_save_state(
        self,
        entity_type: str,
        entity_key: str,
        state_json: _ByteArg,
        expected_version: int,
        scope: str = "",
        scope_id: str = "",
    ) -> Awaitable[int]: ...
    def py_get_cached_or_load(
        self, entity_type: str, entity_key: str, scope: str = "", scope_id: str = ""
    ) -> Awaitable[tuple[bytes, int]]: ...
    def py_invalidate_cache(self, entity_type: str, entity_key: str, scope: str, scope_id: str) -> Awaitable[None]: ...
    def py_clear_cache(self) -> Awaitable[None]: ...
    def py_send_message(self, correlation_id: str, message_type: str, payload: _ByteArg) -> Awaitable[str]: ...
    def py_list_messages(self, correlation_id: str, limit: int) -> Awaitable[list[bytes]]: ...
    def py_create_session(self, session_id: str, component_name: str, session_type: str) -> Awaitable[str]: ...
    def py_cache_stats(self) -> Awaitable[tuple[int, int]]: ...

# --- language models -----------------------------------------------------------

@final
class LanguageModelConfig:
    def __new__(cls, default_model: str | None = None, default_provider: str | None = None) -> Self: ...
    @staticmethod
    def from_environment() -> LanguageModelConfig: ...

# A prompt: a text (one user message) or a list of texts and message dicts
# ({"role": ..., "content": ..., "tool_calls": [...], "tool_call_id": ...}).
# Roles are "system", "user" and "assistant" (any letter case); there is no
# "tool" role; "content" is text (None or a list of parts is refused). An
# assistant turn that called tools carries
# "tool_calls": [{"id": ..., "name": ..., "arguments": ...}] (arguments: JSON
# text, or a value json.dumps takes); a tool's result is a user message:
# {"role": "user", "content": "<result>", "tool_call_id": "<the call's id>"}.
# (The list's items are typed loosely: a type checker cannot infer a union of
# list types for a list written inline that mixes texts and dicts.)
_Prompt: TypeAlias = str | list[Any]

# The keyword arguments of a model call; None counts as absent.
class _CallOptions(TypedDict, total=False):
    model: str | None
    provider: str | None
    system_prompt: str | None
    temperature: float | None
    top_p: float | None
    max_tokens: int | None
    user: str | None
    response_format: str | None
    # JSON schema text; response_schema_kw is the same option (give one).
    response_schema: str | None
    response_schema_kw: str | None
    # JSON text: [{"name", "description", "parameters", "strict"}, ...], or
    # OpenAI's [{"type": "function", "function": {...}}, ...].
    tools: str | None
    # auto, none, required or a function's name (bare or as a JSON string), or
    # JSON text: {"type": "function", "function": {"name": ...}}.
    tool_choice: str | None
    # openai only; another provider refuses it (ValueError).
    previous_response_id: str | None
    # JSON text; a provider refuses a hosted tool it lacks (ValueError).
    built_in_tools: str | None

@final
class LanguageModel:
    def __new__(cls, config: LanguageModelConfig | None = None) -> Self: ...
    def generate(self, prompt: _Prompt, **kwargs: Unpack[_CallOptions]) -> Awaitable[Response]: ...
    def stream(self, prompt: _Prompt, **kwargs: Unpack[_CallOptions]) -> Awaitable[list[StreamChunk]]: ...
    def stream_iter(self, prompt: _Prompt, **kwargs: Unpack[_CallOptions]) -> AsyncStreamHandle: ...
    def list_providers(self) -> list[str]: ...

class _ToolCall(TypedDict):
    id: str
    name: str
    arguments: str

@final
class Response:
    @property
    def id(self) -> str: ...
    @property
    def model(self) -> str: ...
    @property
    def text(self) -> str: ...
    @property
    def content(self) -> str: ...
    @property
    def created(self) -> int | None: ...
    @property
    def usage(self) -> Usage | None: ...
    @property
    def finish_reason(self) -> str | None: ...
    @property
    def tool_calls(self) -> list[_ToolCall] | None: ...
    @property
    def object(self) -> Any: ...
    @property
    def raw(self) -> Any: ...

@final
class StreamChunk:
    def is_thinking(self) -> bool: ...
    def is_text(self) -> bool: ...
    @property
    def chunk_type(self) -> str: ...
    @property
    def text(self) -> str: ...
    @property
    def content(self) -> str: ...
    @property
    def model(self) -> str: ...
    @property
    def block_type(self) -> str | None: ...
    @property
    def index(self) -> int | None: ...
    @property
    def finished(self) -> bool: ...
    @property
    def finish_reason(self) -> str | None: ...
    @property
    def usage(self) -> Usage | None: ...
    @property
    def tool_calls(self) -> list[_ToolCall] | None: ...
    @property
    def object(self) -> Any: ...
    @property
    def raw(self) -> Any: ...

@final
class AsyncStreamHandle(AsyncIterator[StreamChunk]):
    def __aiter__(self) -> Self: ...
    def __anext__(self) -> Awaitable[StreamChunk]: ...

@final
class Usage:
    @property
    def prompt_tokens(self) -> int | None: ...
    @property
    def input_tokens(self) -> int | None: ...
    @property
    def completion_tokens(self) -> int | None: ...
    @property
    def output_tokens(self) -> int | None: ...
    @property
    def total_tokens(self) -> int | None: ...
    @property
    def cached_tokens(self) -> int | None: ...
    @property
    def cache_creation_tokens(self) -> int | None: ...

# --- durable runtime context and tools --------------------------------------------

@final
class Context:
    def __new__(cls) -> Self: ...
    @staticmethod
    def with_runtime(
        tenant_id: str, session_id: str, run_id: str, step_id: str, attempt: int, invocation_id: str | None = None
    ) -> Context: ...
    def runtime(self) -> RuntimeControls: ...
    def signals(self) -> SignalControls: ...
    def tasks(self) -> TaskControls: ...
    def timers(self) -> TimerControls: ...
    def utils(self) -> DeterministicUtils: ...

@final
class ToolRegistry:
    def __new__(cls) -> Self: ...
    def register(
        self, name: str, description: str | None, input_schema: str | None, output_schema: str | None
    ) -> None: ...
    def list(self) -> list[ToolDefinition]: ...
    def clear(self) -> None: ...

@final
class ToolDefinition:
    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str | None: ...
    @property
    def input_schema(self) -> str | None: ...
    @property
    def output_schema(self) -> str | None: ...

@final
class RuntimeControls:
    def checkpoint(self, note: str | None = None) -> None: ...
    def fail(self, reason: str) -> None: ...

@final
class SignalControls:
    def wait(self, name: str, correlation: str | None = None) -> None: ...

@final
class TaskControls:
    def spawn(self, target: str) -> None: ...

@final
class TimerControls:
    def sleep(self, seconds: float) -> None: ...

@final
class DeterministicUtils:
    def now(self) -> int: ...
    # Not available yet: always raises RuntimeError
    # "Internal error: rand() not wired to deterministic runtime".
    def rand(self) -> NoReturn: ...

def register_tool(name: str, description: str | None, input_schema: str | None, output_schema: str | None) -> None: ...
def get_registered_tools() -> list[ToolDefinition]: ...
def clear_tools() -> None: ...

# --- step checkpoints ------------------------------------------------------------

@final
class PyCheckpointClient:
    def __new__(cls, endpoint: str | None = None) -> Self: ...
    def connect(self) -> Awaitable[None]: ...
    def step_started(
        self, tenant_id: str, run_id: str, step_key: str, step_name: str, step_type: str, input_payload: _ByteArg | None
    ) -> Awaitable[PyCheckpointResult]: ...
    def step_completed(
        self,
        tenant_id: str,
        run_id: str,
        step_key: str,
        step_name: str,
        step_type: str,
        output_payload: _ByteArg,
        latency_ms: int | None,
    ) -> Awaitable[PyCheckpointResult]: ...
    def step_failed(
        self,
        tenant_id: str,
        run_id: str,
        step_key: str,
        step_name: str,
        step_type: str,
        error_message: str,
        error_type: str,
    ) -> Awaitable[PyCheckpointResult]: ...
    def get_memoized_step(self, tenant_id: str, run_id: str, step_key: str) -> Awaitable[bytes | None]: ...

@final
class PyCheckpointResult:
    @property
    def success(self) -> bool: ...
    @property
    def error_message(self) -> str: ...
    @property
    def memoized(self) -> bool: ...
    @property
    def cached_output(self) -> bytes | None: ...

# --- memory ----------------------------------------------------------------------

# A memory scope: "session", "user" or "app" (also "global", "shared").
_Scope: TypeAlias = str

@final
class KavroMemoryRecord:
    @property
    def id(self) -> str: ...
    @property
    def tenant_id(self) -> str: ...
    @property
    def deployment_id(self) -> str: ...
    @property
    def scope(self) -> str: ...
    @property
    def scope_id(self) -> str: ...
    @property
    def kind(self) -> str: ...
    @property
    def content(self) -> str: ...
    @property
    def metadata_json(self) -> str: ...
    @property
    def embedding_model(self) -> str: ...
    @property
    def embedding_dim(self) -> int: ...
    @property
    def source_session_id(self) -> str | None: ...
    @property
    def source_run_id(self) -> str | None: ...
    @property
    def source_event_id(self) -> str | None: ...
    @property
    def created_at(self) -> str: ...
    @property
    def updated_at(self) -> str: ...

@final
class KavroMemorySearchResult:
    @property
    def record(self) -> KavroMemoryRecord: ...
    @property
    def score(self) -> float: ...
    @property
    def distance(self) -> float: ...

@final
class KavroMemoryRuntime:
    @staticmethod
    def from_env() -> Awaitable[KavroMemoryRuntime]: ...
    def save(
        self,
        tenant_id: str,
        deployment_id: str,
        scope: _Scope,
        scope_id: str,
        content: str,
        kind: str | None = None,
        metadata_json: str | None = None,
        memory_id: str | None = None,
        source_session_id: str | None = None,
        source_run_id: str | None = None,
        source_event_id: str | None = None,
    ) -> Awaitable[KavroMemoryRecord | None]: ...
    def search(
        self,
        tenant_id: str,
        deployment_id: str,
        query: str,
        scope_filters: Sequence[tuple[_Scope, str]],
        kinds: list[str] | None = None,
        limit: int = 10,
        min_score: float | None = None,
    ) -> Awaitable[list[KavroMemorySearchResult]]: ...
    def forget(
        self,
        tenant_id: str,
        deployment_id: str,
        memory_id: str | None = None,
        scope: _Scope | None = None,
        scope_id: str | None = None,
        source_run_id: str | None = None,
    ) -> Awaitable[int]: ...
    @property
    def is_available(self) -> bool: ...
    @property
    def unavailable_reason(self) -> str | None: ...
    @property
    def provider_name(self) -> str | None: ...

# --- sandbox ---------------------------------------------------------------------

class _ExecuteResult(TypedDict):
    stdout: str
    stderr: str
    exit_code: int
    execution_time_ms: int
    error: str | None

class _WriteResult(TypedDict):
    success: bool
    path: str
    size: int
    error: str | None

class _ReadResult(TypedDict):
    path: str
    content: bytes
    size: int
    is_dir: bool
    error: str | None

class _FileEntry(TypedDict):
    name: str
    path: str
    size: int
    is_dir: bool
    mode: int
    mod_time: int

class _ListResult(TypedDict):
    path: str
    total: int
    files: list[_FileEntry]
    error: str | None

class _HealthResult(TypedDict):
    status: str
    sandbox_id: str
    uptime_ms: int
    backend_kind: str
    error: str | None

class _Capabilities(TypedDict):
    languages: list[str]
    supports_commands: bool
    supports_git: bool
    supports_preview_url: bool
    supports_streaming: bool
    supports_snapshots: bool
    has_network_access: bool

@final
class Sandbox:
    def __new__(
        cls,
        backend: Literal["auto", "wasm", "remote"] | None = None,
        endpoint: str | None = None,
        sandbox_id: str | None = None,
        api_key: str | None = None,
        bearer_token: str | None = None,
        timeout_secs: int | None = None,
        api_prefix: str | None = None,
        quickjs_wasm_path: str | None = None,
    ) -> Self: ...
    def execute_code(
        self, code: str, language: str = "javascript", timeout_ms: int = 30000, env: dict[str, str] | None = None
    ) -> Awaitable[_ExecuteResult]: ...
    def write_file(self, path: str, content: _ByteArg) -> Awaitable[_WriteResult]: ...
    def read_file(self, path: str) -> Awaitable[_ReadResult]: ...
    def delete_file(self, path: str, recursive: bool = False) -> Awaitable[bool]: ...
    def list_files(self, path: str = ".", recursive: bool = False) -> Awaitable[_ListResult]: ...
    def health(self) -> Awaitable[_HealthResult]: ...
    def capabilities(self) -> _Capabilities: ...
    @property
    def backend(self) -> Literal["wasm", "remote"]: ...

# --- MCP -------------------------------------------------------------------------

class _McpTool(TypedDict):
    name: str
    description: str | None
    input_schema: Any

class _McpServerTool(TypedDict):
    server: str
    tool: _McpTool

class _McpTextContent(TypedDict):
    type: Literal["text"]
    text: str

class _McpImageContent(TypedDict):
    type: Literal["image"]
    data: str
    mime_type: str

# An embedded resource: its text, or its binary content as base64 in `blob`.
class _McpResource(TypedDict):
    uri: str
    mime_type: str | None
    text: str | None
    blob: str | None

class _McpResourceContent(TypedDict):
    type: Literal["resource"]
    resource: _McpResource

class _McpAudioContent(TypedDict):
    type: Literal["audio"]
    data: str  # base64, as the server sent it
    mime_type: str

# A link to a resource of the server (not read by the call).
class _McpResourceLinkContent(TypedDict):
    type: Literal["resource_link"]
    uri: str
    name: str
    title: str | None
    description: str | None
    mime_type: str | None
    size: int | None

class _McpCallToolResult(TypedDict):
    content: list[
        _McpTextContent | _McpImageContent | _McpAudioContent | _McpResourceLinkContent | _McpResourceContent
    ]
    is_error: bool
    # The server's "structuredContent" (a JSON value), or None when it sent none.
    structured_content: Any

# add_server's configuration: {"command", "args", "env", "cwd"} for a local
# process, or {"url", "transport" ("sse" or "streamable_http"), "headers"}.
class _McpServerConfig(TypedDict, total=False):
    command: str
    args: list[str]
    env: dict[str, str]
    cwd: str
    url: str
    transport: str
    headers: dict[str, str]

@final
class MCPClientCore:
    # answer_timeout: seconds each request waits for its answer (a tool's
    # progress reports start the wait again); total_timeout: the most a request
    # may last in all, progress or not. A call that times out is called off at
    # the server and not sent again unless it never reached the server or its
    # tool is idempotent.
    def __new__(cls, id: str, answer_timeout: float = 30.0, total_timeout: float = 600.0) -> Self: ...
    def add_server(self, name: str, config: _McpServerConfig | dict[str, Any]) -> None: ...
    def add_stdio_server(
        self,
        name: str,
        command: str,
        args: list[str] | None = None,
        env: dict[str, str] | None = None,
        cwd: str | None = None,
    ) -> None: ...
    def add_sse_server(
        self, name: str, url: str, headers: dict[str, str] | None = None, api_key: str | None = None
    ) -> None: ...
    def add_streamable_http_server(
        self, name: str, url: str, headers: dict[str, str] | None = None, api_key: str | None = None
    ) -> None: ...
    def connect(self) -> Awaitable[None]: ...
    def disconnect(self) -> Awaitable[None]: ...
    def list_tools(self) -> Awaitable[list[_McpServerTool]]: ...
    def list_server_tools(self, server: str) -> Awaitable[list[_McpTool]]: ...
    def call_tool(self, server: str, tool_name: str, arguments: Any = None) -> Awaitable[_McpCallToolResult]: ...
    def call_tool_auto(self, tool_name: str, arguments: Any = None) -> Awaitable[_McpCallToolResult]: ...

# --- telemetry -------------------------------------------------------------------

@final
class PySpan:
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        _traceback: TracebackType | None,
    ) -> Literal[False]: ...
    def set_attribute(self, key: str, value: str) -> None: ...
    def record_exception(self, exception: str) -> None: ...
    def end(self, status: str | None) -> None: ...
    @property
    def trace_id(self) -> str: ...
    @property
    def span_id(self) -> str: ...
    @property
    def parent_span_id(self) -> str | None: ...

@final
class PyToolSpan:
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        _traceback: TracebackType | None,
    ) -> Literal[False]: ...
    def record_success(self, result: str | None) -> None: ...
    def record_error(self, error_msg: str) -> None: ...

@final
class PyRuntimeContext:
    @property
    def run_id(self) -> str: ...
    @property
    def trace_id(self) -> str | None: ...
    @property
    def span_id(self) -> str | None: ...
    @property
    def service_name(self) -> str: ...
    @property
    def component_name(self) -> str: ...
    @property
    def is_streaming(self) -> bool: ...
    @property
    def tenant_id(self) -> str: ...

def init_telemetry(service_name: str, service_version: str) -> None: ...
def shutdown_telemetry() -> None: ...
def log_from_python(
    level: str,
    message: str,
    target: str | None = None,
    module_path: str | None = None,
    filename: str | None = None,
    line: int | None = None,
    trace_id: str | None = None,
    span_id: str | None = None,
    run_id: str | None = None,
    is_streaming: bool | None = None,
    tenant_id: str | None = None,
    deployment_id: str | None = None,
    attributes: dict[str, str] | None = None,
) -> None: ...
def record_worker_memory_metrics(
    language: str, phase: str, component_name: str, component_type: str, snapshot: dict[str, int]
) -> None: ...
# create_span without runtime_context reads the Python layer's context
# variable (kavro.context); without that layer each such call writes
# "Warning: Failed to get runtime_context from contextvar: ..." to stderr.
def create_span(
    name: str,
    component_type: str,
    runtime_context: PyRuntimeContext | None = None,
    attributes: dict[str, str] | None = None,
    parent_trace_id: str | None = None,
    parent_span_id: str | None = None,
) -> PySpan: ...
def create_tool_span(
    tool_name: str, tool_call_id: str | None, tool_description: str | None, arguments: str | None
) -> PyToolSpan: ...

# The submodules chat and eval are attributes of the extension module, not
# importable modules: `from kavro._core import chat` and
# `kavro._core.chat.parse_event(...)` work, while `import kavro._core.chat`
# raises ModuleNotFoundError, so no chat.pyi or eval.pyi exists that a type
# checker would accept it for. Their stubs are the private modules _chat.pyi
# and _eval.pyi, bound here to the names the module has, so that their classes
# serve as annotations too (`chat.ChatEvent`, `eval.ScorerResult`); the
# private names exist only here.
from kavro._core import _chat as chat
from kavro._core import _eval as eval
