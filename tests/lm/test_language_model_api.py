"""The Python surface of the language-model classes, and every error a model
call raises by itself, before any awaitable or task exists. No server: a call
that gets past its checks would need the network, and these never do."""

import inspect
import sys
import types

import pytest

import kavro._core as core

SIX = ["LanguageModelConfig", "LanguageModel", "Response", "StreamChunk", "AsyncStreamHandle", "Usage"]


def test_registered_at_their_place_of_all():
    names = list(core.__all__)
    at = names.index("LanguageModelConfig")
    assert names[at : at + 6] == SIX
    assert names[at - 1] == "EntityStateManager"


@pytest.mark.parametrize("name", SIX)
def test_classes_are_final_and_only_two_are_constructible(name):
    cls = getattr(core, name)
    assert cls.__name__ == name and cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name not in ("LanguageModelConfig", "LanguageModel"):
        with pytest.raises(TypeError):
            cls()


def test_signatures_and_docstrings():
    assert str(inspect.signature(core.LanguageModelConfig)) == "(default_model=None, default_provider=None)"
    assert str(inspect.signature(core.LanguageModel)) == "(config=None)"
    for m in ("generate", "stream", "stream_iter"):
        assert getattr(core.LanguageModel, m).__text_signature__ == "($self, prompt, **kwargs)"
    # The calls describe themselves, the accepted message shapes with them.
    assert core.LanguageModel.generate.__doc__.startswith("Ask the model for one whole answer.\n\n")
    assert '"tool_call_id"' in core.LanguageModel.generate.__doc__
    assert 'there is no\n"tool" role' in core.LanguageModel.generate.__doc__
    assert core.LanguageModel.stream.__doc__.startswith("Stream the answer and return all of its chunks at once.")
    # The call form alone: a signature and no description.
    for fn, signature in [(core.LanguageModel.list_providers, "($self)"),
                          (core.LanguageModelConfig.from_environment, "()")]:
        assert (fn.__text_signature__, fn.__doc__) == (signature, None), fn.__name__
    assert core.LanguageModel.stream_iter.__doc__.startswith("Stream generation with true async iteration.\n\n")
    assert core.StreamChunk.__doc__.splitlines()[3] == '- "content_block_start": Start of a content block (text or thinking)'
    assert core.AsyncStreamHandle.__doc__.endswith(
        '```python\nasync for chunk in lm.stream_iter(...):\n    if chunk.chunk_type == "delta":\n'
        '        print(chunk.text, end="", flush=True)\n```')
    assert core.Usage.cached_tokens.__doc__ == "Input tokens served from the prompt cache (cache hits). Subset of\n`prompt_tokens`."
    assert core.StreamChunk.is_thinking.__doc__ == "Check if this is a thinking block"


def test_config_is_opaque_and_checks_types():
    cfg = core.LanguageModelConfig("openai/gpt-4o", "openai")
    with pytest.raises(AttributeError):
        cfg.default_model
    with pytest.raises(TypeError, match="default_model"):
        core.LanguageModelConfig(default_model=5)
    with pytest.raises(TypeError, match="config"):
        core.LanguageModel(object())


@pytest.mark.parametrize(
    "env, model",
    [
        ({"LM_MODEL": "", "LM_DEFAULT_MODEL": "openai/b"}, ""),
        ({"LM_DEFAULT_MODEL": "openai/b"}, "openai/b"),
        ({}, None),
    ],
)
def test_from_environment(clean_env, env, model):
    for k, v in env.items():
        clean_env.setenv(k, v)
    lm = core.LanguageModel(core.LanguageModelConfig.from_environment())
    # The default model shows through resolution: an empty one has no "/".
    with pytest.raises(ValueError) as e:
        lm.generate("hi")
    expected = {
        None: "A model must be provided via argument or configuration",
        "": "Unable to determine provider",
        "openai/b": "Invalid configuration: OPENAI_API_KEY must be set",
    }[model]
    assert str(e.value).startswith(expected)


@pytest.mark.parametrize(
    "env, listed",
    [
        ({}, []),
        ({"AZURE_OPENAI_API_KEY": "k"}, []),
        ({"LEPTON_API_TOKEN": "t", "LEPTON_API_BASE": "u"}, ["lepton"]),
        ({"GEMINI_API_KEY": "k"}, ["google"]),
        ({"HF_TOKEN": "x", "XAI_API_KEY": "x", "OLLAMA_HOST": "h", "OPENAI_API_KEY": "x", "AWS_ACCESS_KEY_ID": "a",
          "AWS_SECRET_ACCESS_KEY": "s"}, ["openai", "bedrock", "ollama", "xai", "huggingface"]),
    ],
)
def test_list_providers(clean_env, env, listed):
    for k, v in env.items():
        clean_env.setenv(k, v)
    assert core.LanguageModel().list_providers() == listed


# (keywords, prompt, exception, text) — each raised by the call itself.
SYNC_ERRORS = [
    ({}, "hi", ValueError, "A model must be provided via argument or configuration"),
    ({"model": "gpt-4o"}, "hi", ValueError,
     "Unable to determine provider. Pass `provider` explicitly or prefix the model (e.g. `openai/gpt-4o`)."),
    ({"model": "anthropic/claude", "provider": "openai"}, "hi", ValueError,
     "Provider `openai` does not match model prefix `anthropic`"),
    ({"model": "openai/gpt-4o", "provider": ""}, "hi", ValueError, "Provider `` does not match model prefix `openai`"),
    ({"model": "x", "provider": "litellm"}, "hi", ValueError, "Invalid configuration: Unsupported provider `litellm`"),
    ({"model": "/x"}, "hi", ValueError, "Invalid configuration: Unsupported provider ``"),
    ({"model": "OpenAI/gpt-4o"}, "hi", ValueError, "Invalid configuration: OPENAI_API_KEY must be set"),
    ({"model": "xai/grok"}, "hi", ValueError, "Invalid configuration: XAI_API_KEY must be set"),
    ({"model": "lepton/m", "provider": "lepton"}, "hi", ValueError,
     "Invalid configuration: LEPTON_API_KEY or LEPTON_API_TOKEN must be set"),
    ({"model": "openai/x", "temperature": "1"}, "hi", ValueError, "Expected `temperature` to be a float"),
    # A value out of range says which range is allowed.
    ({"model": "openai/x", "temperature": 1e40}, "hi", ValueError,
     "Expected `temperature` to be a float: a finite number from -3.4028235e+38 to 3.4028235e+38 (got 1e+40)"),
    ({"model": "openai/x", "top_p": float("nan")}, "hi", ValueError,
     "Expected `top_p` to be a float: a finite number from -3.4028235e+38 to 3.4028235e+38 (got nan)"),
    ({"model": "openai/x", "max_tokens": -1}, "hi", ValueError,
     "Expected `max_tokens` to be an integer from 0 to 4294967295"),
    ({"model": "openai/x", "max_tokens": 2**33}, "hi", ValueError,
     "Expected `max_tokens` to be an integer from 0 to 4294967295"),
    ({"model": "openai/x", "max_tokens": 100.0}, "hi", ValueError, "Expected `max_tokens` to be an integer"),
    ({"model": "openai/x", "tools": [{"name": "f"}]}, "hi", ValueError, "Expected `tools` to be a string"),
    ({"model": "openai/x", "tools": "[{}]"}, "hi", ValueError,
     "Failed to parse tools: missing field `name` at line 1 column 3"),
    ({"model": "openai/x", "tool_choice": "get weather"}, "hi", ValueError,
     "Failed to parse tool_choice: expected value at line 1 column 1"),
    ({"model": "openai/x", "built_in_tools": '["Web_Search"]'}, "hi", ValueError, "Unknown built_in_tool: Web_Search"),
    ({"model": "openai/x", "response_format": "schema"}, "hi", ValueError,
     "response_schema is required when response_format='json_schema'"),
    ({"model": "openai/x", "response_format": "XML"}, "hi", ValueError, "Unsupported response_format `xml`"),
    # First fault in call order wins.
    ({"model": "openai/x", "temperature": "hot", "tools": "nope"}, "hi", ValueError,
     "Expected `temperature` to be a float"),
    ({"model": "openai/x", "provider": "nope", "tools": "nope"}, "hi", ValueError, "Failed to parse tools"),
    ({"model": "nope/x"}, ("a",), ValueError, "Prompt must be a string or a list of message dictionaries"),
    ({"model": "openai/x"}, ("a",), ValueError, "Prompt must be a string or a list of message dictionaries"),
    ({"model": "openai/x"}, [1], ValueError, "Each chat message must be a dict with 'role' and 'content' or a string"),
    ({"model": "openai/x"}, [{"content": "c"}], ValueError, "Chat message missing 'role' field"),
    ({"model": "openai/x"}, [{"role": " user"}], ValueError, "Unsupported message role ` user`"),
    ({"model": "openai/x"}, [{"role": "TOOL"}], ValueError, "Unsupported message role `tool`"),
    ({"model": "openai/x"}, [{"role": "user", "tool_calls": {}}], ValueError, "tool_calls must be a list"),
    ({"model": "openai/x"}, [{"role": "assistant", "tool_calls": [1]}], ValueError, "Each tool_call must be a dict"),
    ({"model": "openai/x"}, [{"role": "assistant", "tool_calls": [{"id": "c", "type": "function",
                                                                    "function": {"name": "f", "arguments": "{}"}}]}],
     ValueError, "tool_call missing 'name'"),
    ({"model": "openai/x"}, [{"role": "assistant", "content": None, "tool_calls": []}], TypeError, "content"),
    ({"model": "openai/x"}, [{"role": "user", "content": [{"type": "text"}]}], TypeError, "content"),
    ({"model": "openai/x"}, [{"role": "assistant", "tool_calls": [{"id": "c", "name": "f", "arguments": {1j}}]}],
     TypeError, "not JSON serializable"),
]


@pytest.mark.parametrize("kwargs, prompt, exc, text", SYNC_ERRORS)
@pytest.mark.parametrize("method", ["generate", "stream", "stream_iter"])
def test_errors_are_raised_by_the_call(clean_env, method, kwargs, prompt, exc, text):
    with pytest.raises(exc) as e:
        getattr(core.LanguageModel(), method)(prompt, **kwargs)
    assert str(e.value).startswith(text) if exc is ValueError else text in str(e.value)


# (method, keyword): a keyword the method does not read, misspelt or meant
# for another method, is refused as any Python callable refuses it, before
# anything else is read (the valid model below would otherwise be used).
UNKNOWN_KEYWORDS = [
    (method, keyword)
    for method in ("generate", "stream", "stream_iter")
    for keyword in ("max_token", "temprature", "system", "prompt_ref")
]


@pytest.mark.parametrize("method, keyword", UNKNOWN_KEYWORDS)
def test_unknown_keywords_are_refused(clean_env, method, keyword):
    lm = core.LanguageModel()
    with pytest.raises(TypeError) as e:
        getattr(lm, method)("hi", model="openai/x", temperature="hot", **{keyword: 10})
    assert str(e.value) == f"{method}() got an unexpected keyword argument '{keyword}'"


@pytest.mark.parametrize("method", ["generate", "stream", "stream_iter"])
def test_the_schema_goes_by_either_name(clean_env, method):
    lm = getattr(core.LanguageModel(), method)
    for key in ("response_schema", "response_schema_kw"):
        # Read as the schema: the call gets as far as the provider.
        with pytest.raises(ValueError, match="OPENAI_API_KEY must be set"):
            lm("hi", model="openai/x", response_format="json_schema", **{key: "{}"})
    with pytest.raises(ValueError, match=r"^Pass the schema once: `response_schema` and `response_schema_kw` are one"):
        lm("hi", model="openai/x", response_schema="{}", response_schema_kw="{}")


def test_prompt_and_binding_errors(clean_env):
    lm = core.LanguageModel()
    with pytest.raises(TypeError):
        lm.generate()
    with pytest.raises(TypeError):
        lm.generate("a", prompt="b")


def test_runtime_context_failure_is_raised_by_the_call(clean_env):
    def get_current_context():
        raise LookupError("no context here")

    fake = types.ModuleType("kavro.context")
    fake.get_current_context = get_current_context
    clean_env.setitem(sys.modules, "kavro.context", fake)
    clean_env.setenv("OPENAI_API_KEY", "k")
    for method in ("generate", "stream", "stream_iter"):
        with pytest.raises(LookupError, match="no context here"):
            getattr(core.LanguageModel(), method)("hi", model="openai/x")


def test_loop_is_needed_by_generate_and_stream_but_not_by_stream_iter(clean_env):
    clean_env.setenv("OPENAI_API_KEY", "k")
    clean_env.setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1")
    lm = core.LanguageModel()
    for m in (lm.generate, lm.stream):
        with pytest.raises(RuntimeError, match="no running event loop"):
            m("hi", model="openai/x")
    handle = lm.stream_iter("hi", model="openai/x")
    assert type(handle) is core.AsyncStreamHandle and handle.__aiter__() is handle
    with pytest.raises(RuntimeError, match="no running event loop"):
        handle.__anext__()
    del handle
