"""Helpers of the memory tests: the runtime is built from the environment the
test sets up, against the fake provider's embeddings (loopback) and a database
file in a temporary directory."""

import asyncio
import math
import os

DIM = 1536
MEMORY_VARS = (
    "KAVRO_MEMORY_ENABLED",
    "KAVRO_MEMORY_PROVIDER",
    "KAVRO_MEMORY_DB_PATH",
    "KAVRO_MEMORY_SEARCH_TOP_K",
    "KAVRO_MEMORY_MIN_SCORE",
    "KAVRO_MEMORY_FAILURE_POLICY",
    "KAVRO_MEMORY_SEARCH_CACHE_MB",
)


def toward(score):
    """A vector whose cosine with the first axis (the tests' query) is `score`."""
    return [score, math.sqrt(max(0.0, 1.0 - score * score))]


class Memory:
    """Builds runtimes from the environment the test sets up."""

    def __init__(self, provider, monkeypatch, tmp_path):
        self.provider = provider
        self.monkeypatch = monkeypatch
        self.db_path = str(tmp_path / "mem" / "memory.db")
        for name in list(os.environ):
            if name in MEMORY_VARS or name.startswith("OPENAI_"):
                monkeypatch.delenv(name)
        monkeypatch.setenv("KAVRO_MEMORY_ENABLED", "1")
        monkeypatch.setenv("KAVRO_MEMORY_DB_PATH", self.db_path)
        monkeypatch.setenv("OPENAI_API_KEY", "test-key")
        monkeypatch.setenv("OPENAI_BASE_URL", provider.base("/v1"))
        self.vectors({})

    def vectors(self, vectors, raw=None, answers=()):
        """Sets the embedding of each text (others get pseudo-random vectors)."""
        self.provider.script(*answers, embeddings={"dimension": DIM, "vectors": vectors, "raw": raw or {}})

    def env(self, **values):
        for k, v in values.items():
            name = "KAVRO_MEMORY_" + k.upper()
            if v is None:
                self.monkeypatch.delenv(name, raising=False)
            else:
                self.monkeypatch.setenv(name, v)

    def build(self, **values):
        from kavro._core import KavroMemoryRuntime

        self.env(**values)
        return run(KavroMemoryRuntime.from_env)

    def embedding_requests(self):
        return [r for r in self.provider.log()["requests"] if r["path"].endswith("/embeddings")]


def run(make):
    """Awaits the awaitable that make() returns; awaitables bind to the loop
    running when they are made, so they are made inside it."""

    async def main():
        return await make()

    return asyncio.run(main())
