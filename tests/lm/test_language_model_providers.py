"""What every provider family sends, read from the request bodies the fake
provider received: every system instruction the caller gave reaches the
model, in order, in the provider's own place for it; a bare model name with
an explicit provider reaches the service; and an option a provider cannot
carry (an earlier response to continue, a hosted tool) is refused by the
call instead of being left out. (Bedrock, which Python cannot point at a
loopback server, is covered by the C++ wire tests.)"""

import asyncio
import json

import pytest
from fakeprovider import (anthropic_body, anthropic_stream, chat_body, chat_stream, gemini_body, gemini_event,
                          responses_body, responses_stream, sse)

import kavro._core as core

SSE = {"Content-Type": "text/event-stream"}


def system_of_responses(body):
    return [body["instructions"]] + [i["content"] for i in body["input"] if i.get("role") == "system"]


def system_of_chat(body):
    return [m["content"] for m in body["messages"] if m["role"] == "system"]


def system_of_anthropic(body):
    return body["system"].split("\n\n")


def system_of_gemini(body):
    return [p["text"] for p in body["system_instruction"]["parts"]]


def model_of(family, path, body):
    """The model as the service received it."""
    if family == "google":
        return path.split("/models/")[1].split(":")[0]
    if family == "azure":
        return path.split("/deployments/")[1].split("/")[0]
    return body["model"]


# provider, environment (URL filled in), bare model name, its answers (generate,
# stream), where the system instructions land
PROVIDERS = [
    ("openai", {"OPENAI_API_KEY": "k", "OPENAI_BASE_URL": "{base}/v1"}, "gpt-x",
     ([json.dumps(responses_body("Hi"))], responses_stream(["H", "i"])), system_of_responses),
    ("groq", {"GROQ_API_KEY": "k", "GROQ_BASE_URL": "{base}/openai/v1"}, "llama",
     ([json.dumps(chat_body("Hi"))], chat_stream(["H", "i"])), system_of_chat),
    ("mistral", {"MISTRAL_API_KEY": "k", "MISTRAL_BASE_URL": "{base}/v1"}, "mistral-small",
     ([json.dumps(chat_body("Hi"))], chat_stream(["H", "i"])), system_of_chat),
    ("azure", {"AZURE_OPENAI_API_KEY": "k", "AZURE_OPENAI_ENDPOINT": "{base}"}, "my-dep",
     ([json.dumps(chat_body("Hi"))], chat_stream(["H", "i"])), system_of_chat),
    ("anthropic", {"ANTHROPIC_API_KEY": "k", "ANTHROPIC_BASE_URL": "{base}"}, "claude-x",
     ([json.dumps(anthropic_body("Hi"))], anthropic_stream(["H", "i"])), system_of_anthropic),
    ("google", {"GEMINI_API_KEY": "k", "GOOGLE_BASE_URL": "{base}"}, "gemini-x",
     ([json.dumps(gemini_body("Hi"))], sse([gemini_event("H"), gemini_event("i", "STOP")])), system_of_gemini),
]
IDS = [p[0] for p in PROVIDERS]


def set_env(env, server, values):
    for k, v in values.items():
        env.setenv(k, v.format(base=server.base()))


def requests(server):
    return [(r["path"], json.loads(r["body"])) for r in server.log()["requests"]]


async def consume(handle):
    return [c async for c in handle]


@pytest.mark.parametrize("provider, values, bare, answers, system_of", PROVIDERS, ids=IDS)
def test_every_instruction_reaches_the_model_in_order(clean_env, server, provider, values, bare, answers, system_of):
    set_env(clean_env, server, values)
    generated, streamed = answers
    server.script({"status": 200, "pieces": generated}, *[{"status": 200, "headers": SSE, "pieces": streamed}] * 2)
    prompt = [{"role": "system", "content": "RULE-A"}, {"role": "user", "content": "Q"},
              {"role": "system", "content": "RULE-C"}]
    lm = core.LanguageModel()
    model = f"{provider}/{bare}"

    async def main():
        await lm.generate(prompt, model=model, system_prompt="RULE-B")
        await lm.stream(prompt, model=model, system_prompt="RULE-B")
        await consume(lm.stream_iter(prompt, model=model, system_prompt="RULE-B"))

    asyncio.run(main())
    sent = requests(server)
    assert len(sent) == 3
    for _, body in sent:
        # The keyword first, then the prompt's system messages as they came.
        assert system_of(body) == ["RULE-B", "RULE-A", "RULE-C"]


@pytest.mark.parametrize("provider, values, bare, answers, system_of", PROVIDERS, ids=IDS)
def test_a_bare_model_with_its_provider_reaches_the_service(clean_env, server, provider, values, bare, answers,
                                                            system_of):
    # As the error for a bare model without a provider advises: pass the
    # provider, as a keyword or as the configuration's default (LM_PROVIDER).
    set_env(clean_env, server, values)
    generated, streamed = answers
    server.script({"status": 200, "pieces": generated}, {"status": 200, "headers": SSE, "pieces": streamed},
                  {"status": 200, "pieces": generated})
    clean_env.setenv("LM_PROVIDER", provider)
    clean_env.setenv("LM_MODEL", bare)
    configured = core.LanguageModel(core.LanguageModelConfig.from_environment())

    async def main():
        texts = [(await core.LanguageModel().generate("Q", model=bare, provider=provider)).text]
        texts.append((await core.LanguageModel().stream("Q", model=bare, provider=provider.upper()))[-1].text)
        texts.append((await configured.generate("Q")).text)
        return texts

    assert asyncio.run(main()) == ["Hi"] * 3
    assert [model_of(provider, path, body) for path, body in requests(server)] == [bare] * 3


def test_a_bare_model_without_a_provider_still_says_how(clean_env):
    with pytest.raises(ValueError, match=r"^Unable to determine provider\. Pass `provider` explicitly"):
        core.LanguageModel().generate("Q", model="gpt-4o")


# provider, options, the call's ValueError. The service would answer another
# question without the option, so the call refuses it and sends nothing.
UNCARRIED = [
    ("anthropic", {"previous_response_id": "resp_1"},
     "previous_response_id is not supported by provider `anthropic`: only `openai` "
     "(the Responses API) continues an earlier response; send the conversation as messages instead"),
    ("google", {"previous_response_id": "resp_1"}, "previous_response_id is not supported by provider `google`"),
    ("groq", {"previous_response_id": "resp_1"}, "previous_response_id is not supported by provider `groq`"),
    ("azure", {"previous_response_id": "resp_1"}, "previous_response_id is not supported by provider `azure`"),
    ("groq", {"built_in_tools": '["web_search"]'},
     "built_in_tools `web_search` is not supported by provider `groq` (it hosts none)"),
    ("anthropic", {"built_in_tools": '["web_search", "code_interpreter"]'},
     "built_in_tools `code_interpreter` is not supported by provider `anthropic` "
     "(it hosts web_search, web_fetch)"),
    ("google", {"built_in_tools": '["code_interpreter"]'},
     "built_in_tools `code_interpreter` is not supported by provider `google` (it hosts web_search)"),
    ("openai", {"built_in_tools": '["web_fetch"]'},
     "built_in_tools `web_fetch` is not supported by provider `openai` "
     "(it hosts web_search, code_interpreter, file_search)"),
]


@pytest.mark.parametrize("provider, options, error", UNCARRIED,
                         ids=[f"{p}-{next(iter(o))}" for p, o, _ in UNCARRIED])
def test_an_option_the_provider_cannot_carry_is_refused_by_the_call(clean_env, server, provider, options, error):
    values, bare = next((p[1], p[2]) for p in PROVIDERS if p[0] == provider)
    set_env(clean_env, server, values)
    server.script()
    lm = core.LanguageModel()
    for method in (lm.generate, lm.stream, lm.stream_iter):
        with pytest.raises(ValueError) as e:
            method("Q", model=f"{provider}/{bare}", **options)
        assert str(e.value).startswith("Invalid configuration: " + error)
    assert server.log()["requests"] == []


# provider, options, what the body carries for them
CARRIED = [
    ("openai", {"previous_response_id": "resp_1", "built_in_tools": '["web_search", "file_search"]'},
     lambda b: (b["previous_response_id"], [t["type"] for t in b["tools"]]) ==
     ("resp_1", ["web_search_preview", "file_search"])),
    ("anthropic", {"built_in_tools": '["web_search", "web_fetch"]'},
     lambda b: [t["name"] for t in b["tools"]] == ["web_search", "web_fetch"]),
    ("google", {"built_in_tools": '["web_search"]'}, lambda b: b["tools"] == [{"google_search": {}}]),
]


@pytest.mark.parametrize("provider, options, carries", CARRIED, ids=[c[0] for c in CARRIED])
def test_the_options_a_provider_carries_still_reach_it(clean_env, server, provider, options, carries):
    values, bare, answers = next((p[1], p[2], p[3]) for p in PROVIDERS if p[0] == provider)
    set_env(clean_env, server, values)
    server.script({"status": 200, "pieces": answers[0]})

    async def main():
        await core.LanguageModel().generate("Q", model=f"{provider}/{bare}", **options)

    asyncio.run(main())
    assert carries(requests(server)[0][1])
