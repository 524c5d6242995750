"""A stand-in for the SDK's kavro.worker module in tests and demos: only the
context variable the native worker binding sets around each dispatch."""

import contextvars

_trace_metadata: contextvars.ContextVar = contextvars.ContextVar("_trace_metadata", default={})
