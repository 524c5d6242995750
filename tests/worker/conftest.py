"""Fixtures of the worker binding's tests: the development platform and the
environment that points new workers at it. Every worker reads its
environment when it is initialised, so tests change it through monkeypatch
before that."""

from __future__ import annotations

import pytest

from workerkit import devplatform, point_workers_at


@pytest.fixture
def platform():
    with devplatform.DevPlatform() as p:
        yield p


@pytest.fixture
def worker_env(platform, monkeypatch, tmp_path):
    point_workers_at(platform.address, monkeypatch, tmp_path)
    return platform
