import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fakeprovider import FakeProvider  # noqa: E402

# Every variable a provider or the retry routine reads; tests start from none of them.
PROVIDER_VARS = [
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT", "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL", "BASETEN_API_KEY", "DEEPSEEK_API_KEY",
    "FIREWORKS_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY", "GOOGLE_BASE_URL", "GROQ_API_KEY", "GROQ_BASE_URL",
    "LEPTON_API_KEY", "LEPTON_API_TOKEN", "LEPTON_BASE_URL", "LEPTON_API_BASE", "MISTRAL_API_KEY", "OLLAMA_HOST",
    "OLLAMA_BASE_URL", "OPENROUTER_API_KEY", "OPENROUTER_BASE_URL", "TOGETHER_API_KEY", "XAI_API_KEY",
    "HUGGINGFACE_API_KEY", "HUGGINGFACE_BASE_URL", "HF_TOKEN", "LM_MODEL", "LM_DEFAULT_MODEL", "LM_PROVIDER",
    "BASETEN_BASE_URL", "BASETEN_AUTH_SCHEME", "DEEPSEEK_BASE_URL", "FIREWORKS_BASE_URL", "MISTRAL_BASE_URL",
    "TOGETHER_BASE_URL", "XAI_BASE_URL", "AZURE_OPENAI_API_VERSION", "GOOGLE_API_VERSION", "ANTHROPIC_API_VERSION",
]


@pytest.fixture
def clean_env(monkeypatch):
    for name in PROVIDER_VARS:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KAVRO_LM_MAX_RETRIES", "0")
    return monkeypatch


@pytest.fixture(scope="module")
def server():
    p = FakeProvider()
    yield p
    p.close()
