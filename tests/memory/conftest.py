"""Fixtures of the memory tests (helpers in memory_helpers.py)."""

import pytest
from fake_provider_client import FakeProvider
from memory_helpers import Memory


@pytest.fixture(scope="session")
def provider():
    p = FakeProvider()
    yield p
    p.close()


@pytest.fixture
def memory(provider, monkeypatch, tmp_path):
    return Memory(provider, monkeypatch, tmp_path)
