# kavro._core.eval: deterministic scorers and trace assertions. Reached as an
# attribute of kavro._core (`from kavro._core import eval`), never imported by
# this file's name; see __init__.pyi.
from collections.abc import Sequence
from typing import Any, Self, final

# In registration order, as at run time.
__all__ = [
    "ScorerResult",
    "ScorerInput",
    "TraceAssertion",
    "exact_match",
    "contains",
    "json_valid",
    "regex_match",
    "levenshtein",
    "json_schema",
    "numeric_range",
    "trace_scorer",
]

@final
class ScorerResult:
    def __new__(
        cls,
        score: float,
        passed: bool | None = None,
        label: str | None = None,
        explanation: str | None = None,
        metadata: Any = None,
    ) -> Self: ...
    @property
    def score(self) -> float: ...
    @property
    def passed(self) -> bool | None: ...
    @property
    def label(self) -> str | None: ...
    @property
    def explanation(self) -> str | None: ...
    @property
    def metadata(self) -> Any: ...

@final
class ScorerInput:
    # `output`, `expected` and `input` are JSON-compatible values; `trace` is
    # a list of event dicts.
    def __new__(
        cls, output: Any, expected: Any = None, input: Any = None, trace: list[dict[str, Any]] | None = None
    ) -> Self: ...
    @property
    def output(self) -> Any: ...
    @property
    def expected(self) -> Any: ...
    @property
    def input_value(self) -> Any: ...

@final
class TraceAssertion:
    @staticmethod
    def max_tokens(max: int) -> TraceAssertion: ...
    @staticmethod
    def max_lm_calls(max: int) -> TraceAssertion: ...
    @staticmethod
    def event_sequence(events: Sequence[str]) -> TraceAssertion: ...
    @staticmethod
    def step_memoized(step_name: str) -> TraceAssertion: ...
    @staticmethod
    def no_errors() -> TraceAssertion: ...
    @staticmethod
    def duration_under(max_ms: int) -> TraceAssertion: ...
    @staticmethod
    def event_count(event_type: str, min: int) -> TraceAssertion: ...

def exact_match(input: ScorerInput, case_sensitive: bool | None = None) -> ScorerResult: ...
def contains(input: ScorerInput, pattern: str, case_sensitive: bool | None = None) -> ScorerResult: ...
def json_valid(input: ScorerInput) -> ScorerResult: ...
def regex_match(input: ScorerInput, pattern: str) -> ScorerResult: ...
# Texts beyond a work bound (any two of up to 65,536 characters each fit)
# give the label "input_error" at once.
def levenshtein(input: ScorerInput, threshold: float | None = None) -> ScorerResult: ...
def json_schema(input: ScorerInput, schema: Any) -> ScorerResult: ...
def numeric_range(
    input: ScorerInput, min: float | None = None, max: float | None = None, inclusive: bool | None = None
) -> ScorerResult: ...
def trace_scorer(input: ScorerInput, assertions: Sequence[TraceAssertion]) -> ScorerResult: ...
