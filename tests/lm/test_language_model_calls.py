"""Model calls from Python against the fake provider on loopback: each
provider family available in this build through generate and stream, the
request each one sends, the result objects, and the per-object provider
cache."""

import asyncio
import email.utils
import json
import textwrap
import time

import pytest
from fakeprovider import chat_body, chat_stream, responses_body, responses_stream

import kavro._core as core


def call(method, *args, **kwargs):
    """Calls a model method inside a running loop and awaits its result."""

    async def main():
        return await method(*args, **kwargs)

    return asyncio.run(main())


def run(coro):
    return asyncio.run(coro)


def last_request(server):
    req = server.log()["requests"][-1]
    return req["path"], req["query"], dict((k.lower(), v) for k, v in req["headers"]), json.loads(req["body"])


# family, model id, environment (URL filled in), path the request reaches, model on the wire, auth header
FAMILIES = [
    ("openai", "openai/gpt-x", {"OPENAI_API_KEY": "sk-o", "OPENAI_BASE_URL": "{base}/v1"}, "/v1/responses", "gpt-x",
     ("authorization", "Bearer sk-o")),
    ("groq", "groq/llama", {"GROQ_API_KEY": "gk", "GROQ_BASE_URL": "{base}/openai/v1"}, "/openai/v1/chat/completions",
     "llama", ("authorization", "Bearer gk")),
    ("openrouter", "openrouter/anthropic/claude", {"OPENROUTER_API_KEY": "ok", "OPENROUTER_BASE_URL": "{base}/api/v1"},
     "/api/v1/chat/completions", "anthropic/claude", ("authorization", "Bearer ok")),
    ("huggingface", "hf/meta/llama", {"HF_TOKEN": "hk", "HUGGINGFACE_BASE_URL": "{base}/v1"}, "/v1/chat/completions",
     "meta/llama", ("authorization", "Bearer hk")),
    ("ollama", "ollama/qwen", {"OLLAMA_BASE_URL": "{base}/v1"}, "/v1/chat/completions", "qwen", None),
    ("xai", "xai/grok", {"XAI_API_KEY": "xk", "XAI_BASE_URL": "{base}/v1"}, "/v1/chat/completions", "grok",
     ("authorization", "Bearer xk")),
    ("baseten", "baseten/m", {"BASETEN_API_KEY": "bk", "BASETEN_BASE_URL": "{base}/v1"}, "/v1/chat/completions", "m",
     ("authorization", "Api-Key bk")),
    ("deepseek", "deepseek/m", {"DEEPSEEK_API_KEY": "dk", "DEEPSEEK_BASE_URL": "{base}/v1"}, "/v1/chat/completions", "m",
     ("authorization", "Bearer dk")),
    ("fireworks", "fireworks/m", {"FIREWORKS_API_KEY": "fk", "FIREWORKS_BASE_URL": "{base}/v1"}, "/v1/chat/completions",
     "m", ("authorization", "Bearer fk")),
    ("lepton", "lepton/m", {"LEPTON_API_TOKEN": "lk", "LEPTON_API_BASE": "{base}/v1"}, "/v1/chat/completions", "m",
     ("authorization", "Bearer lk")),
    ("mistral", "mistral/m", {"MISTRAL_API_KEY": "mk", "MISTRAL_BASE_URL": "{base}/v1"}, "/v1/chat/completions", "m",
     ("authorization", "Bearer mk")),
    ("together", "together/m", {"TOGETHER_API_KEY": "tk", "TOGETHER_BASE_URL": "{base}/v1"}, "/v1/chat/completions", "m",
     ("authorization", "Bearer tk")),
    ("azure", "azure/my-dep", {"AZURE_OPENAI_API_KEY": "ak", "AZURE_OPENAI_ENDPOINT": "{base}"},
     "/openai/deployments/my-dep/chat/completions", None, ("api-key", "ak")),
]


def set_env(env, server, values):
    for k, v in values.items():
        env.setenv(k, v.format(base=server.base()))


@pytest.mark.parametrize("family, model, values, path, wire_model, auth", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_generate_reaches_each_family(clean_env, server, family, model, values, path, wire_model, auth):
    set_env(clean_env, server, values)
    body = responses_body("Hello there") if family == "openai" else chat_body("Hi", model="served")
    server.script({"status": 200, "pieces": [json.dumps(body)]})
    prompt = [
        {"role": "system", "content": "Be brief."},
        {"role": "user", "content": "Q"},
        {"role": "assistant", "content": "", "tool_calls": [{"id": "c1", "name": "f", "arguments": {"a": 1}}]},
        {"role": "user", "content": "42", "tool_call_id": "c1"},
    ]
    resp = call(core.LanguageModel().generate, prompt, model=model, temperature=0.5, max_tokens=64, user="u-1")
    got_path, _, headers, sent = last_request(server)
    assert got_path == path
    if wire_model is not None:
        assert sent["model"] == wire_model
    if auth:
        assert headers[auth[0]] == auth[1]
    if family == "openai":
        assert sent["instructions"] == "Be brief." and sent["temperature"] == 0.5 and sent["max_output_tokens"] == 64
        assert sent["input"][1] == {"type": "function_call", "call_id": "c1", "name": "f", "arguments": '{"a": 1}'}
        assert (resp.id, resp.text, resp.content, resp.created) == ("resp_1", "Hello there", "Hello there", 1700000000)
        u = resp.usage
        assert (u.prompt_tokens, u.input_tokens, u.output_tokens, u.total_tokens, u.cached_tokens) == (10, 10, 5, 15, 4)
        assert u.cache_creation_tokens is None
    else:
        assert sent["messages"][0] == {"role": "system", "content": "Be brief."}
        assert sent["messages"][2]["tool_calls"][0]["function"]["arguments"] == '{"a": 1}'
        assert sent["messages"][3]["role"] == "tool" and sent["temperature"] == 0.5
        assert (resp.text, resp.finish_reason, resp.usage.completion_tokens) == ("Hi", "stop", 2)
    assert resp.usage is not resp.usage  # each read is a new object
    if resp.raw is not None:
        assert list(resp.raw) == sorted(resp.raw)  # JSON objects reach Python with sorted keys


@pytest.mark.parametrize("family, model, values, path, wire_model, auth", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_stream_reaches_each_family(clean_env, server, family, model, values, path, wire_model, auth):
    set_env(clean_env, server, values)
    pieces = responses_stream(["Hel", "lo"]) if family == "openai" else chat_stream(["Hel", "lo"], model="served")
    server.script({"status": 200, "headers": {"Content-Type": "text/event-stream"}, "pieces": pieces})
    chunks = call(core.LanguageModel().stream, "hi", model=model)
    assert [c.chunk_type for c in chunks] == ["content_block_start", "delta", "delta", "content_block_stop", "completed"]
    start, d1, d2, stop, done = chunks
    assert (d1.text, d2.text, d1.index, d1.block_type, d1.is_text(), d1.is_thinking()) == ("Hel", "lo", 0, "text", True, False)
    assert d1.model == model  # the resolved id, prefix included
    assert (stop.text, stop.block_type, stop.index, stop.usage, stop.finished) == ("", None, 0, None, False)
    assert (done.finished, done.text, done.index, done.block_type, done.is_text()) == (True, "Hello", None, None, False)
    assert done.usage is not None
    assert done.tool_calls is None and start.tool_calls is None  # a text answer calls no tool
    for missing in ("id", "created"):
        assert not hasattr(done, missing)


def test_anthropic_gemini_and_bedrock_are_wired(clean_env):
    # Their providers are linked in by their own library; a build without one
    # would raise "Unsupported provider" here. Outside a loop, a call that gets
    # past provider construction stops at asyncio's RuntimeError and sends nothing.
    clean_env.setenv("ANTHROPIC_API_KEY", "k")
    clean_env.setenv("GEMINI_API_KEY", "k")
    clean_env.setenv("AWS_ACCESS_KEY_ID", "a")
    clean_env.setenv("AWS_SECRET_ACCESS_KEY", "s")
    for model, provider in [("anthropic/claude", None), ("gemini-2.0", "gemini"), ("bedrock/titan", None)]:
        with pytest.raises(RuntimeError):
            core.LanguageModel().generate("hi", model=model, provider=provider)


@pytest.mark.parametrize("form", ["seconds", "date"])
def test_retry_after_is_waited_beyond_the_maximum_back_off(clean_env, server, form):
    set_env(clean_env, server, {"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": "{base}/v1"})
    clean_env.setenv("KAVRO_LM_MAX_RETRIES", "1")
    clean_env.setenv("KAVRO_LM_INITIAL_DELAY_MS", "100")
    clean_env.setenv("KAVRO_LM_MAX_DELAY_MS", "2000")
    # Five seconds, or an HTTP date six seconds on (whole seconds, read a moment
    # later: more than four left).
    wait = "5" if form == "seconds" else email.utils.formatdate(time.time() + 6, usegmt=True)
    server.script({"status": 429, "headers": {"retry-after": wait}, "pieces": [json.dumps({"error": {"message": "slow"}})]},
                  {"status": 200, "pieces": [json.dumps(responses_body("late"))]})
    resp = call(core.LanguageModel().generate, "hi", model="openai/x")
    first, second = server.log()["requests"]
    # The server said when it takes us again; our 2 s maximum back-off does not cut that short.
    assert (4.5 if form == "seconds" else 3) <= second["time"] - first["time"] < 20
    assert resp.text == "late"


def test_provider_error_is_raised_by_the_awaitable(clean_env, server):
    set_env(clean_env, server, {"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": "{base}/v1"})
    server.script({"status": 400, "pieces": [json.dumps({"error": {"message": "bad thing"}})]},
                  {"status": 400, "pieces": [json.dumps({"error": {"message": "bad thing"}})]})
    lm = core.LanguageModel()

    async def main():
        aw = lm.generate("hi", model="openai/x")  # no error yet
        with pytest.raises(ValueError, match="bad thing"):
            await aw
        with pytest.raises(ValueError, match="bad thing"):
            await lm.stream("hi", model="openai/x")

    run(main())


def test_cache_builds_once_per_object_and_name(clean_env, server):
    lm = core.LanguageModel()
    with pytest.raises(ValueError, match="OPENAI_API_KEY must be set"):
        lm.generate("hi", model="openai/x")
    set_env(clean_env, server, {"OPENAI_API_KEY": "first", "OPENAI_BASE_URL": "{base}/v1"})
    server.script(*[{"status": 200, "pieces": [json.dumps(responses_body())]}] * 3)

    async def call(obj):
        await obj.generate("hi", model="openai/x")
        return last_request(server)[2]["authorization"]

    assert run(call(lm)) == "Bearer first"  # a failed build left nothing behind
    clean_env.setenv("OPENAI_API_KEY", "second")
    assert run(call(lm)) == "Bearer first"  # cached on this object
    assert run(call(core.LanguageModel())) == "Bearer second"  # a new object reads the environment again


def test_options_reach_the_request(clean_env, server):
    set_env(clean_env, server, {"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": "{base}/v1"})
    pieces = responses_stream(['{"b": 1, ', '"a": [2]}'])
    server.script({"status": 200, "headers": {"Content-Type": "text/event-stream"}, "pieces": pieces})
    schema = json.dumps({"name": "person", "schema": {"type": "object"}, "strict": False})
    tools = json.dumps([{"name": "f", "parameters": None, "strict": True, "extra": 1}])
    chunks = call(
        core.LanguageModel().stream,
        "hi", model="openai/x", response_format="json", response_schema_kw=schema, tools=tools,
        tool_choice='{"type": "function", "function": {"name": "f"}}', built_in_tools='["web_search_preview"]',
        previous_response_id="prev", top_p=1)
    sent = last_request(server)[3]
    assert sent["text"]["format"]["name"] == "person" and sent["text"]["format"]["strict"] is False
    assert sent["previous_response_id"] == "prev" and sent["top_p"] == 1.0
    assert sent["tool_choice"] == {"type": "function", "name": "f"}
    assert sorted(t.get("name", t["type"]) for t in sent["tools"]) == ["f", "web_search_preview"]
    assert sent["stream"] is True
    done = chunks[-1]
    assert done.object == {"a": [2], "b": 1} and list(done.object) == ["a", "b"]
    assert done.object is not done.object



def test_json_values_reach_python_exact_and_sorted():
    t = pytest.importorskip("_kavro_testing")
    v = t.json_loads_exact('{"zz": {"b": 1, "a": 2}, "big": 18446744073709551615, "neg": -5, "f": 1.0, "e": 1e300}')
    assert v["big"] == 2**64 - 1 and type(v["big"]) is int
    assert v["neg"] == -5 and type(v["f"]) is float
    assert list(v) == ["big", "e", "f", "neg", "zz"] and list(v["zz"]) == ["a", "b"]


def test_a_call_whose_connection_drops_unanswered_is_not_sent_again(clean_env, server, monkeypatch):
    # The second call goes out on the first one's kept-alive connection; the
    # provider reads it and drops the connection without a word. It may be
    # generating (and billing) already: the call fails, and nothing sends it
    # again behind the caller's back (the HTTP layer's own resend on a reused
    # connection included).
    set_env(clean_env, server, {"OPENAI_API_KEY": "sk-o", "OPENAI_BASE_URL": "{base}/v1"})
    monkeypatch.setenv("KAVRO_LM_MAX_RETRIES", "2")  # the model layer's retries are on
    ok = {"status": 200, "pieces": [json.dumps(responses_body("first"))]}
    server.script(ok, {"drop": True}, ok)
    lm = core.LanguageModel()

    async def main():
        first = await lm.generate([{"role": "user", "content": "Q"}], model="openai/gpt-x")
        with pytest.raises(ValueError) as err:
            await lm.generate([{"role": "user", "content": "Q"}], model="openai/gpt-x")
        return first, err.value

    first, error = run(main())
    assert first.text == "first"
    assert str(error).startswith("Other error: openai API request failed: Empty reply from server")
    assert len(server.log()["requests"]) == 2


# The examples of the streaming docstrings, run as a user would copy them:
# they print the answer once (the "completed" chunk repeats the whole text).
STREAMING_DOCS = {"stream_iter": core.LanguageModel.stream_iter.__doc__,
                  "AsyncStreamHandle": core.AsyncStreamHandle.__doc__}


@pytest.mark.parametrize("name", list(STREAMING_DOCS))
def test_streaming_examples_print_the_answer_once(clean_env, server, capsys, name):
    set_env(clean_env, server, {"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": "{base}/v1"})
    server.script({"status": 200, "headers": {"Content-Type": "text/event-stream"},
                   "pieces": responses_stream(["Lyon, ", "Nice, ", "Lille"])})
    example = STREAMING_DOCS[name].split("```python\n")[1].split("```")[0].replace("(...)", '("hi")')
    namespace = {"lm": core.LanguageModel(core.LanguageModelConfig(default_model="openai/x"))}
    exec("async def example():\n" + textwrap.indent(example, "    "), namespace)
    run(namespace["example"]())
    assert capsys.readouterr().out == "Lyon, Nice, Lille"


def test_an_oversized_answer_header_names_the_limit(clean_env, server):
    # One header line of 1 MiB: the HTTP layer stops reading it, and says why
    # (and not with libcurl's misleading "Out of memory").
    set_env(clean_env, server, {"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": "{base}/v1"})
    server.script({"status": 200, "headers": {"X-Big": "a" * (1 << 20)}, "pieces": [json.dumps(responses_body())]})
    with pytest.raises(ValueError, match=r"^Other error: openai API request failed: response header too large: "
                                         r"a header line may hold at most 102400 bytes$"):
        call(core.LanguageModel().generate, "hi", model="openai/x")
