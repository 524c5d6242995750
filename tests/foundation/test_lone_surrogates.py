"""Text that UTF-8 cannot hold (a str with a lone surrogate) is refused on
every way into the module, with one error: ValueError naming the argument,
the place inside it and the position, in the words str.encode("utf-8") uses.
Nothing is ever sent or compared in an altered form (once a prompt "a\\ud800b"
went out as "a?b", and exact_match("\\ud800", "\\udfff") said "match")."""

import asyncio

import pytest

core = pytest.importorskip("kavro._core")
from kavro._core import eval as ev  # noqa: E402


def refusal(argument, where, char, position):
    return (f"argument '{argument}'{where}: 'utf-8' codec can't encode character '\\{char}' in position {position}: "
            "surrogates not allowed")


def lm_call(prompt, **kwargs):
    async def main():
        return await core.LanguageModel().generate(prompt, model="openai/x", **kwargs)

    return lambda: asyncio.run(main())


def mcp_call(*args):
    async def main():
        return await core.MCPClientCore("c").call_tool(*args)

    return lambda: asyncio.run(main())


# entry path, the call, the expected refusal
CASES = [
    ("prompt", lm_call("a\ud800b"), refusal("prompt", "", "ud800", 1)),
    ("prompt item", lm_call(["fine", "\udfffx"]), refusal("prompt", " at [1]", "udfff", 0)),
    ("message content", lm_call([{"role": "user", "content": "ok\udc00"}]),
     refusal("prompt", " at [0]['content']", "udc00", 2)),
    ("tool call arguments",
     lm_call([{"role": "assistant", "content": "", "tool_calls": [{"id": "c", "name": "f", "arguments": {"q": "\ud83d"}}]}]),
     refusal("prompt", " at [0]['tool_calls'][0]['arguments']['q']", "ud83d", 0)),
    ("keyword", lm_call("hi", system_prompt="be \ud800"), refusal("system_prompt", "", "ud800", 3)),
    ("mcp arguments", mcp_call("srv", "tool", {"q": ["fine", "x\ud83d"]}), refusal("arguments", " at ['q'][1]", "ud83d", 1)),
    ("mcp arguments key", mcp_call("srv", "tool", {"\udead": 1}), refusal("arguments", " (a key)", "udead", 0)),
    ("mcp tool name", mcp_call("srv", "t\ud800", {}), refusal("tool_name", "", "ud800", 1)),
    ("eval output", lambda: ev.ScorerInput(output="\ud800", expected="\udfff"), refusal("output", "", "ud800", 0)),
    ("eval expected", lambda: ev.ScorerInput(output="x", expected="\udfff"), refusal("expected", "", "udfff", 0)),
    ("eval nested input", lambda: ev.ScorerInput(output="x", input={"a": [1, "y\udc00"]}),
     refusal("input", " at ['a'][1]", "udc00", 1)),
    ("eval trace", lambda: ev.ScorerInput(output="x", trace=[{"event_type": "step\ud800"}]),
     refusal("trace", " at [0]['event_type']", "ud800", 4)),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_lone_surrogates_are_refused_by_name_and_position(monkeypatch, call, message):
    # Nothing is sent: the key and a base URL nobody listens on only get the
    # call past provider construction.
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    monkeypatch.setenv("OPENAI_BASE_URL", "http://127.0.0.1:1/v1")
    with pytest.raises(ValueError) as info:
        call()
    assert not isinstance(info.value, UnicodeError)
    assert str(info.value) == message


def test_paired_surrogates_and_other_text_pass_unchanged():
    # json.dumps escapes an emoji as a surrogate pair: still one character.
    inp = ev.ScorerInput(output={"e": "\U0001f600 é"}, expected={"e": "\U0001f600 é"})
    assert inp.output == {"e": "\U0001f600 é"} and ev.exact_match(inp).label == "match"

    async def main():
        # Converted fine; it fails only for want of a server.
        return await core.MCPClientCore("c").call_tool("srv", "tool", {"q": "\U0001f600"})

    with pytest.raises(Exception) as info:
        asyncio.run(main())
    assert not isinstance(info.value, ValueError)
