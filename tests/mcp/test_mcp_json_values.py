"""Values crossing MCPClientCore as JSON: keys repeated by a server or made
repeated by json.dumps keep their last value, integers up to 2^64-1 come
back as exact ints, and answers Python's json module reads (lone surrogate
escapes, NaN and the infinities, deep nesting) are read; an answer no reader
takes fails its own call at once. Peers: a raw stdio peer writing hand-made
JSON text (peers/json_values_peer.py) and a real server of the `mcp` package
(peers/json_values_server.py)."""

import asyncio
import json
import math
import os
import sys

import pytest

core = pytest.importorskip("kavro._core")
MCPClientCore = core.MCPClientCore

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers")
RAW_PEER = os.path.join(PEERS, "json_values_peer.py")
REAL_SERVER = os.path.join(PEERS, "json_values_server.py")

U64_MAX = 2**64 - 1

# A read failure over stdio leaves the call waiting for its answer: bound every
# call well below the client's own answer wait (ANSWER_WAIT) so that such a
# fault shows as the test's time-out, never as the client's, and a call that
# ends within BOUND ended at once. Both generous: a loaded machine starts and
# answers slowly.
BOUND = 100
ANSWER_WAIT = 600


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, BOUND * 2.5))


async def connected(script):
    c = MCPClientCore("values", answer_timeout=ANSWER_WAIT)
    c.add_stdio_server("s", sys.executable, [script])
    await asyncio.wait_for(c.connect(), BOUND)
    return c


def test_repeated_keys_from_a_raw_peer_keep_the_last_value():
    async def body():
        c = await connected(RAW_PEER)
        tools = await asyncio.wait_for(c.list_server_tools("s"), BOUND)
        assert [t["name"] for t in tools] == ["big", "odd"]
        n = tools[0]["input_schema"]["properties"]["n"]
        assert n == {"default": 2**63, "maximum": U64_MAX, "minimum": -(2**63), "type": "integer"}
        assert all(type(v) is int for k, v in n.items() if k != "type")

        result = await asyncio.wait_for(c.call_tool("s", "big", {1: "a", "1": "b"}), BOUND)
        assert result["is_error"] is False
        sent = json.loads(result["content"][0]["text"])
        assert sent["params"] == {"arguments": {"1": "b"}, "name": "big", "_meta": {"progressToken": 3}}
        # The line itself, not a reading of it: the key was written once.
        assert '"arguments":{"1":"b"}' in result["content"][0]["text"]
        await c.disconnect()

    run(body())


@pytest.mark.parametrize(
    "arguments, arrived",
    [
        ({1: "a", "1": "b"}, {"1": "b"}),
        ({"1": "b", 1: "a"}, {"1": "a"}),
        ({True: 1, "true": 2, None: 3, "null": 4, 1.5: 5}, {"1.5": 5, "null": 4, "true": 2}),
        ({"nested": {2: "x", "2": "y"}}, {"nested": {"2": "y"}}),
    ],
)
def test_arguments_made_repeated_by_json_dumps_arrive_with_the_last_value(arguments, arrived):
    async def body():
        c = await connected(REAL_SERVER)
        result = await asyncio.wait_for(c.call_tool("s", "keys", {"data": arguments}), BOUND)
        assert result["is_error"] is False, result
        assert json.loads(result["content"][0]["text"]) == arrived
        await c.disconnect()

    run(body())


def test_integers_up_to_2_64_stay_exact_with_a_real_server():
    async def body():
        c = await connected(REAL_SERVER)
        tools = {t["name"]: t for t in await asyncio.wait_for(c.list_server_tools("s"), BOUND)}
        n = tools["bounded"]["input_schema"]["properties"]["n"]
        assert n["maximum"] == U64_MAX and type(n["maximum"]) is int
        # Both ends of the range reach the server exactly; 2^64 is a float
        # on the way (beyond 64 bits) and the server refuses it.
        for value in (U64_MAX, 2**63):
            result = await asyncio.wait_for(c.call_tool("s", "bounded", {"n": value}), BOUND)
            assert result["content"] == [{"text": str(value), "type": "text"}] and result["is_error"] is False
        over = await asyncio.wait_for(c.call_tool("s", "bounded", {"n": 2**64}), BOUND)
        assert over["is_error"] is True
        await c.disconnect()

    run(body())


def test_answers_python_reads_are_read_and_an_unreadable_one_fails_its_call_once(tmp_path):
    log = tmp_path / "calls"

    async def body():
        c = MCPClientCore("values", answer_timeout=ANSWER_WAIT)
        c.add_stdio_server("s", sys.executable, [RAW_PEER], env={"JSON_VALUES_LOG": str(log)})
        await asyncio.wait_for(c.connect(), BOUND)
        odd = {t["name"]: t for t in await c.list_server_tools("s")}["odd"]
        x = odd["input_schema"]["properties"]["x"]
        assert x["minimum"] == -math.inf and x["maximum"] == math.inf and math.isnan(x["default"])
        for form, text in [("surrogate", "a\ufffd b\ufffd c\U0001f600"), ("nan", "read"), ("deep", "deep")]:
            result = await asyncio.wait_for(c.call_tool("s", "odd", {"form": form}), BOUND)
            assert result["content"] == [{"text": text, "type": "text"}] and result["is_error"] is False, form

        # At once (within BOUND), not after the answer wait.
        with pytest.raises(RuntimeError) as err:
            await asyncio.wait_for(c.call_tool("s", "odd", {"form": "broken"}), BOUND)
        assert str(err.value).startswith("Transport error: unreadable answer to request 6: expected "), err.value
        assert " at line 1 column " in str(err.value)
        # The connection was never given up: the next call is served on it.
        result = await asyncio.wait_for(c.call_tool("s", "odd", {"form": "nan"}), BOUND)
        assert result["content"][0]["text"] == "read"
        await c.disconnect()

    run(body())
    forms = [json.loads(line)["params"]["arguments"]["form"] for line in log.read_text().splitlines()]
    assert forms == ["surrogate", "nan", "deep", "broken", "nan"]


# An answer line the client cannot take fails the call it names, at once and
# without sending it again; the connection stays. A server that passes bytes
# through may write a line that is no UTF-8, and a large answer may name its
# id last, past the 64 MiB the client reads of a line.
UNTAKEN = [
    ("bad_utf8", "Transport error: unreadable answer to request 3: the line is not valid UTF-8"),
    ("huge_id_last", "Transport error: answer to request 3 exceeds the message limit of 64 MiB"),
]


@pytest.mark.parametrize("form, message", UNTAKEN, ids=[u[0] for u in UNTAKEN])
def test_an_answer_that_cannot_be_taken_fails_its_call_once_and_the_link_stays(tmp_path, form, message):
    log = tmp_path / "calls"

    async def body():
        c = MCPClientCore("untaken", answer_timeout=ANSWER_WAIT)
        c.add_stdio_server("s", sys.executable, [RAW_PEER], env={"JSON_VALUES_LOG": str(log)})
        await asyncio.wait_for(c.connect(), BOUND)
        # At once (within BOUND), not after the answer wait.
        with pytest.raises(RuntimeError) as err:
            await asyncio.wait_for(c.call_tool("s", "odd", {"form": form}), BOUND)
        assert str(err.value) == message
        result = await asyncio.wait_for(c.call_tool("s", "odd", {"form": "nan"}), BOUND)
        assert result["content"][0]["text"] == "read"
        await c.disconnect()

    run(body())
    forms = [json.loads(line)["params"]["arguments"]["form"] for line in log.read_text().splitlines()]
    assert forms == [form, "nan"]
