"""Fixtures of the worker binding's tests: the development platform and the
environment that points new workers at it. Every worker reads its
environment when it is initialised, so tests change it through monkeypatch
before that."""

from __future__ import annotations

import os
import time

import pytest

from workerkit import devplatform


@pytest.fixture
def platform():
    with devplatform.DevPlatform() as p:
        yield p


@pytest.fixture
def worker_env(platform, monkeypatch, tmp_path):
    """Points new workers at the platform; no engine URL, quick health marker dir."""
    monkeypatch.setenv("KAVRO_COORDINATOR_ENDPOINT", platform.address)
    monkeypatch.setenv("KAVRO_EE_ENDPOINT", platform.address)
    monkeypatch.delenv("KAVRO_ENGINE_URL", raising=False)
    monkeypatch.setenv("KAVRO_HEALTH_DIR", str(tmp_path / "health"))
    monkeypatch.setenv("KAVRO_WORKER_ID", f"w-{os.getpid()}-{time.monotonic_ns()}")
    monkeypatch.setenv("KAVRO_MAX_RETRIES", "1")
    return platform
