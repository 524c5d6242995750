"""The Python face of the chat integration: kavro._core.chat.

Shapes (signatures, property vs method, reprs), argument checking, the error
mapping (every core error is ValueError; a wrong signature is False), and Slack
request signing checked against slack-sdk's own verifier."""

import hashlib
import hmac
import importlib
import inspect
import json
import random
import string
import sys
import time

import pytest
from slack_sdk.signature import Clock, SignatureVerifier

core = pytest.importorskip("kavro._core")
from kavro._core import chat  # noqa: E402


def callback(event):
    return json.dumps({"type": "event_callback", "event": event}).encode()


def message_event(**fields):
    event = {"type": "message", "user": "U1", "channel": "C1", "ts": "1.2", "text": "hi"}
    event.update(fields)
    return chat.parse_event(chat.Platform.slack(), callback(event))


# --- the submodule itself ------------------------------------------------------------


def test_submodule_is_an_attribute_only():
    assert chat.__name__ == "chat"
    assert core.chat is chat
    assert "chat" in core.__all__
    assert "kavro._core.chat" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("kavro._core.chat")


def test_contents_in_registration_order():
    assert chat.__all__ == [
        "Platform", "ChatUser", "Attachment", "ChatMessage", "ChatEvent", "PlatformRequest",
        "StreamingMessageBuffer", "verify_webhook", "parse_event", "slack_post_message",
        "slack_update_message", "slack_post_ephemeral", "slack_add_reaction",
    ]


@pytest.mark.parametrize("name, signature, doc_start", [
    ("parse_event", "(platform, body)", "Parse a raw webhook body into a normalized ChatEvent.\n\n"
     "Raises ValueError for unsupported platforms or malformed payloads."),
    ("verify_webhook", "(platform, secret, headers, body)", "Verify a webhook signature for the given platform.\n\n"
     "Returns True if valid, False if invalid signature.\nRaises ValueError for unsupported platforms or missing headers.\n\n"
     "The header keys must be lower-case, as HTTP/2 sends them: for Slack\n"
     "\"x-slack-signature\" and \"x-slack-request-timestamp\". A framework that keeps\n"
     "the spelling X-Slack-Signature needs {k.lower(): v for k, v in headers.items()}."),
    ("slack_post_message", "(token, channel, text, thread_ts=None)", "Build a Slack chat.postMessage request."),
    ("slack_post_ephemeral", "(token, channel, user, text, thread_ts=None)", "Build a Slack chat.postEphemeral request."),
    ("slack_update_message", "(token, channel, message_ts, text)",
     "Build a Slack chat.update request (for streaming post-then-edit)."),
    ("slack_add_reaction", "(token, channel, message_ts, emoji)", "Build a Slack reactions.add request."),
])
def test_function_signatures_and_docs(name, signature, doc_start):
    fn = getattr(chat, name)
    assert str(inspect.signature(fn)) == signature
    assert fn.__doc__ == doc_start


def test_class_docs_and_constructors():
    docs = {
        "Platform": "A chat platform (slack, discord, teams, telegram).",
        "ChatUser": "A user on a chat platform.",
        "Attachment": "A file attachment.",
        "ChatMessage": "A normalized chat message from any platform.",
        "ChatEvent": "Normalized event from a chat platform.",
        "StreamingMessageBuffer": "Streaming message buffer with markdown healing.",
    }
    for name, doc in docs.items():
        assert getattr(chat, name).__doc__ == doc
    assert "HTTP" in chat.PlatformRequest.__doc__
    assert str(inspect.signature(chat.StreamingMessageBuffer)) == "(flush_interval_ms=500)"
    for name in ("Platform", "ChatUser", "Attachment", "ChatMessage", "ChatEvent", "PlatformRequest"):
        with pytest.raises(TypeError):
            getattr(chat, name)()


def test_buffer_method_signatures_and_properties():
    cls = chat.StreamingMessageBuffer
    for name, sig, doc in [
        ("push", "($self, token)", "Push a new token into the buffer."),
        ("should_flush", "($self)", "Check whether enough time has passed to flush."),
        ("flush", "($self)", "Flush the buffer, returning markdown-healed content (or None if no new content)."),
        ("finalize", "($self)", "Finalize the buffer, returning complete raw content."),
    ]:
        assert getattr(cls, name).__text_signature__ == sig
        assert getattr(cls, name).__doc__ == doc
    assert isinstance(cls.__dict__["len"], type(chat.ChatUser.id))  # getset descriptor, not a method
    assert cls.len.__doc__ == "Current accumulated content length."
    assert cls.is_empty.__doc__ == "Check if buffer is empty."


# --- Platform -----------------------------------------------------------------------------


def test_platforms():
    a, b = chat.Platform.slack(), chat.Platform.slack()
    # Values of one platform are equal and hash alike, whichever call made them.
    assert a == b and not a != b and hash(a) == hash(b)
    assert a == chat.Platform.from_str("SLACK") and {a, b, chat.Platform.from_str("slack")} == {a}
    assert a != chat.Platform.teams() and a != "slack" and "slack" != a and a != None  # noqa: E711
    assert len({chat.Platform.slack(), chat.Platform.discord(), chat.Platform.teams(),
                chat.Platform.telegram()}) == 4
    with pytest.raises(TypeError):
        a < b  # noqa: B015 - platforms have no order
    assert str(a) == str(b) == "slack"
    assert repr(chat.Platform.teams()) == "Platform('teams')"
    assert [str(f()) for f in (chat.Platform.discord, chat.Platform.teams, chat.Platform.telegram)] == [
        "discord", "teams", "telegram"]
    assert str(chat.Platform.from_str("Telegram")) == "telegram"
    assert str(chat.Platform.from_str(s="SLACK")) == "slack"
    assert chat.Platform.slack.__text_signature__ == "()"
    assert str(inspect.signature(chat.Platform.from_str)) == "(s)"
    with pytest.raises(ValueError, match=r"^unknown platform:  Slack$"):
        chat.Platform.from_str(" Slack")
    with pytest.raises(TypeError, match="'s'"):
        chat.Platform.from_str(b"slack")


# --- parse_event --------------------------------------------------------------------------


def test_message_fields_are_fresh_copies():
    event = message_event(thread_ts="1.0", files=[{"name": "a.png", "mimetype": "image/png",
                                                   "url_private": "https://f/a", "size": 7}])
    assert event.event_type == "message"
    assert repr(event) == "ChatEvent(type='message')"
    m = event.message
    assert (m.id, m.channel_id, m.thread_id, m.content, m.is_mention, m.is_dm) == ("1.2", "C1", "1.0", "hi", False, False)
    assert str(m.platform) == "slack"
    assert repr(m.author) == "ChatUser(id='U1', name='U1')" and str(m.author.platform) == "slack"
    (att,) = m.attachments
    assert (att.filename, att.mime_type, att.url, att.size_bytes) == ("a.png", "image/png", "https://f/a", 7)
    assert repr(att).startswith("<kavro._core.chat.Attachment object")
    assert isinstance(m.raw_payload, bytes)
    assert json.loads(m.raw_payload.decode())["channel"] == "C1"
    assert m.metadata == {}
    # Mutating what a getter returned leaves the record alone.
    m.attachments.clear()
    m.metadata["x"] = "y"
    assert len(m.attachments) == 1 and m.metadata == {}
    assert event.channel_id == "C1" and event.thread_id == "1.0" and event.user.id == "U1"
    assert event.challenge is event.emoji is event.command is event.args is event.action_id is None
    with pytest.raises(AttributeError):
        m.content = "changed"


def test_mention_and_dm():
    mention = chat.parse_event(chat.Platform.slack(), callback(
        {"type": "app_mention", "user": "U", "channel": "C", "text": "<@B> hi"}))
    assert mention.event_type == "mention" and mention.message.is_mention
    dm = message_event(channel_type="im")
    assert dm.event_type == "mention" and dm.message.is_dm


def test_reaction_event():
    event = chat.parse_event(chat.Platform.slack(), callback(
        {"type": "reaction_added", "user": "U2", "reaction": "thumbsup", "item": {"channel": "C9", "ts": "9.9"}}))
    assert event.event_type == "reaction"
    assert (event.thread_id, event.channel_id, event.emoji, event.message) == (None, "C9", "thumbsup", None)
    assert event.user.id == "U2"
    assert not hasattr(event, "message_ts")


def test_url_verification_event():
    event = chat.parse_event(chat.Platform.slack(), b'{"type":"url_verification","challenge":"abc"}')
    assert event.event_type == "url_verification"
    assert event.challenge == "abc"
    assert event.user is None and event.channel_id is None and event.thread_id is None and event.message is None


def test_message_repr_truncation():
    assert repr(message_event(text="x" * 50).message) == f"ChatMessage(id='1.2', channel='C1', content='{'x' * 50}')"
    letters = (string.ascii_letters * 2)[:60]
    assert repr(message_event(text=letters).message) == (
        f"ChatMessage(id='1.2', channel='C1', content='{letters[:50]}...')")
    # The 50th byte falls inside a two-byte character: the cut stays on a boundary.
    text = "a" + "é" * 40
    shown = repr(message_event(text=text).message)
    assert shown.endswith("...')")
    content = shown.split("content='", 1)[1][:-len("...')")]
    assert text.startswith(content) and len(content.encode()) <= 50


@pytest.mark.parametrize("platform, body, message", [
    ("discord", b"anything", "unsupported platform: discord"),
    ("telegram", b"{}", "unsupported platform: telegram"),
    ("slack", callback({"type": "message", "bot_id": "B", "user": "U", "channel": "C"}),
     "unsupported event type: bot message or subtype (skipped)"),
    ("slack", b"[1]", "missing field: type"),
])
def test_parse_errors_are_value_errors(platform, body, message):
    with pytest.raises(ValueError) as info:
        chat.parse_event(chat.Platform.from_str(platform), body)
    assert str(info.value) == message


def test_parse_invalid_json():
    with pytest.raises(ValueError, match="^invalid JSON: "):
        chat.parse_event(chat.Platform.slack(), b"{")


@pytest.mark.parametrize("kwargs, arg", [
    ({"platform": "slack", "body": b"{}"}, "platform"),
    ({"platform": None, "body": b"{}"}, "platform"),
    ({"body": '{"type":"url_verification","challenge":"a"}'}, "body"),
    ({"body": bytearray(b"{}")}, "body"),
])
def test_parse_argument_types(kwargs, arg):
    kwargs.setdefault("platform", chat.Platform.slack())
    with pytest.raises(TypeError, match=f"'{arg}'"):
        chat.parse_event(**kwargs)


def test_parse_missing_argument():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'body'"):
        chat.parse_event(chat.Platform.slack())


# --- verify_webhook against slack-sdk -------------------------------------------------------


def headers_for(verifier, timestamp, body):
    return {
        "x-slack-request-timestamp": str(timestamp),
        "x-slack-signature": verifier.generate_signature(timestamp=str(timestamp), body=body),
    }


def random_text(rng, n):
    alphabet = string.printable + "éüß漢字🙂"
    return "".join(rng.choice(alphabet) for _ in range(n))


def test_signatures_agree_with_slack_sdk():
    rng = random.Random(20261213)
    slack = chat.Platform.slack()
    for _ in range(200):
        secret = random_text(rng, rng.randint(1, 40)).strip() or "s"
        body = random_text(rng, rng.randint(0, 300)).encode()
        ts = int(time.time()) + rng.randint(-250, 250)
        sdk = SignatureVerifier(secret)
        headers = headers_for(sdk, ts, body)
        assert sdk.is_valid_request(body, headers)
        assert chat.verify_webhook(slack, secret, headers, body) is True

        # Tampering with the body, the secret, the signature or the timestamp
        # fails both verifiers.
        tampered_body = body + b"x"
        assert not sdk.is_valid_request(tampered_body, headers)
        assert chat.verify_webhook(slack, secret, headers, tampered_body) is False
        assert chat.verify_webhook(slack, secret + "x", headers, body) is False
        sig = headers["x-slack-signature"]
        flipped = sig[:-1] + ("0" if sig[-1] != "0" else "1")
        bad_sig = dict(headers, **{"x-slack-signature": flipped})
        assert not sdk.is_valid_request(body, bad_sig)
        assert chat.verify_webhook(slack, secret, bad_sig, body) is False
        moved = dict(headers, **{"x-slack-request-timestamp": str(ts + 1)})
        assert not sdk.is_valid_request(body, moved)
        assert chat.verify_webhook(slack, secret, moved, body) is False


def test_signature_over_raw_bytes():
    # Bodies are verified as the bytes that came in, whatever they hold.
    secret = "s3cret"
    body = bytes(range(256))
    ts = str(int(time.time()))
    import hashlib
    import hmac
    sig = "v0=" + hmac.new(secret.encode(), b"v0:" + ts.encode() + b":" + body, hashlib.sha256).hexdigest()
    headers = {"x-slack-request-timestamp": ts, "x-slack-signature": sig}
    assert chat.verify_webhook(chat.Platform.slack(), secret, headers, body) is True


class WholeSeconds(Clock):
    def now(self):
        return int(time.time())


def verify_at_offset(offset, secret="edge-secret", body=b'{"type":"event_callback"}'):
    """Runs both verifiers on a timestamp `offset` seconds from now, retrying
    (bounded) when the wall clock ticks during the check. Both verifiers read
    the clock in whole seconds (slack-sdk's default clock has a fraction)."""
    sdk = SignatureVerifier(secret, clock=WholeSeconds())
    for _ in range(5):
        now = int(time.time())
        headers = headers_for(sdk, now + offset, body)
        try:
            ours = chat.verify_webhook(chat.Platform.slack(), secret, headers, body)
        except ValueError as e:
            ours = e
        theirs = sdk.is_valid_request(body, headers)
        if int(time.time()) == now:
            return ours, theirs
    pytest.fail("the clock kept ticking during the check")


@pytest.mark.parametrize("offset", [-300, 300, -299, 0])
def test_tolerance_edges_accepted(offset):
    assert verify_at_offset(offset) == (True, True)


@pytest.mark.parametrize("offset", [-301, 301, -100000])
def test_tolerance_edges_refused(offset):
    ours, theirs = verify_at_offset(offset)
    assert theirs is False
    assert isinstance(ours, ValueError) and str(ours) == "timestamp out of tolerance"


def test_webhook_errors():
    slack = chat.Platform.slack()
    ts = str(int(time.time()))
    with pytest.raises(ValueError, match="x-slack-signature"):
        chat.verify_webhook(slack, "s", {"x-slack-request-timestamp": ts}, b"")
    with pytest.raises(ValueError, match="x-slack-request-timestamp"):
        chat.verify_webhook(slack, "s", {"x-slack-signature": "v0=00"}, b"")
    # Header names are taken as given: Slack's are lower-case.
    with pytest.raises(ValueError, match="missing required header"):
        chat.verify_webhook(slack, "s", {"X-Slack-Request-Timestamp": ts, "X-Slack-Signature": "v0=00"}, b"")
    with pytest.raises(ValueError, match="malformed header"):
        chat.verify_webhook(slack, "s", {"x-slack-request-timestamp": "soon", "x-slack-signature": "v0=00"}, b"")
    with pytest.raises(ValueError, match="discord"):
        chat.verify_webhook(chat.Platform.discord(), "s", {}, b"")


@pytest.mark.parametrize("secret", ["", " ", "\t\n", "\u00a0\u3000"])
def test_blank_secret_is_refused(secret):
    # An unset setting read as "" must not let a forged request through:
    # slack-sdk refuses such a secret outright, and so does verify_webhook,
    # even for a request signed with that very secret.
    with pytest.raises(ValueError, match="signing_secret must not be empty"):
        SignatureVerifier(secret)
    ts = int(time.time())
    body = b'{"type":"event_callback","event":{"type":"app_mention"}}'
    forged = {
        "x-slack-request-timestamp": str(ts),
        "x-slack-signature": "v0=" + hmac.new(secret.encode(), f"v0:{ts}:".encode() + body, hashlib.sha256).hexdigest(),
    }
    for headers in (forged, {}):
        with pytest.raises(ValueError, match="^signing secret must not be empty or blank$"):
            chat.verify_webhook(chat.Platform.slack(), secret, headers, body)


@pytest.mark.parametrize("kwargs, arg", [
    ({"headers": {"x-slack-signature": 1}}, "headers"),
    ({"headers": {1: "x"}}, "headers"),
    ({"headers": [("a", "b")]}, "headers"),
    ({"secret": b"s"}, "secret"),
    ({"body": "text"}, "body"),
    ({"platform": "slack"}, "platform"),
])
def test_verify_argument_types(kwargs, arg):
    args = {"platform": chat.Platform.slack(), "secret": "s", "headers": {}, "body": b""}
    args.update(kwargs)
    with pytest.raises(TypeError, match=f"'{arg}'"):
        chat.verify_webhook(**args)


# --- Slack requests ---------------------------------------------------------------------------


def test_post_message_requests():
    r = chat.slack_post_message("xoxb-1", "C1", "hello")
    assert repr(r) == "PlatformRequest(POST https://slack.com/api/chat.postMessage)"
    assert (r.method, r.url) == ("POST", "https://slack.com/api/chat.postMessage")
    assert r.headers["Authorization"] == "Bearer xoxb-1"
    assert isinstance(r.body, bytes)
    assert json.loads(r.body) == {"channel": "C1", "text": "hello"}
    assert chat.slack_post_message("xoxb-1", "C1", "hello", None).body == r.body
    threaded = chat.slack_post_message(token="t", channel="C", text="x", thread_ts="1.5")
    assert json.loads(threaded.body)["thread_ts"] == "1.5"
    r.headers["Authorization"] = "changed"
    assert r.headers["Authorization"] == "Bearer xoxb-1"


def test_other_requests():
    eph = chat.slack_post_ephemeral("t", "C", "U", "psst")
    assert eph.url.endswith("/chat.postEphemeral")
    assert json.loads(eph.body) == {"channel": "C", "user": "U", "text": "psst"}
    upd = chat.slack_update_message("t", "C", "1.2", "edited")
    assert upd.url.endswith("/chat.update")
    assert json.loads(upd.body) == {"channel": "C", "ts": "1.2", "text": "edited"}
    rea = chat.slack_add_reaction("t", "C", "1.2", "tada")
    assert rea.url.endswith("/reactions.add")
    assert json.loads(rea.body) == {"channel": "C", "timestamp": "1.2", "name": "tada"}


def test_request_errors():
    for token in ("t\r\nX-Injected: 1", "t\n", "t\r", "xoxb\0tail"):
        with pytest.raises(ValueError, match="line breaks and NUL characters are not allowed"):
            chat.slack_post_message(token, "C", "x")
        with pytest.raises(ValueError, match="line breaks and NUL"):
            chat.slack_add_reaction(token, "C", "1", "e")
    with pytest.raises(TypeError, match="'thread_ts'"):
        chat.slack_post_message("t", "C", "x", 1.5)
    with pytest.raises(TypeError, match="'text'"):
        chat.slack_update_message("t", "C", "1", None)


# --- StreamingMessageBuffer ---------------------------------------------------------------------


def test_buffer_basics():
    buf = chat.StreamingMessageBuffer()
    assert buf.is_empty and buf.len == 0
    assert buf.push("**bold") is None
    buf.push(token=" é")
    assert buf.len == len("**bold é".encode()) and not buf.is_empty
    assert buf.flush() == "**bold é**"
    assert buf.flush() is None
    assert buf.finalize() == "**bold é"
    assert buf.is_empty
    with pytest.raises(TypeError):
        buf.len()


def test_buffer_interval():
    assert chat.StreamingMessageBuffer(0).should_flush() is True
    assert chat.StreamingMessageBuffer(flush_interval_ms=2**64 - 1).should_flush() is False
    for bad in (-1, 2**64):
        with pytest.raises(OverflowError, match="^argument 'flush_interval_ms': "):
            chat.StreamingMessageBuffer(bad)
        with pytest.raises(OverflowError, match="^argument 'flush_interval_ms': "):
            chat.StreamingMessageBuffer(flush_interval_ms=bad)
    for bad in (None, 1.5, "500"):
        with pytest.raises(TypeError, match="flush_interval_ms"):
            chat.StreamingMessageBuffer(bad)


def test_failed_push_appends_nothing():
    buf = chat.StreamingMessageBuffer()
    buf.push("a")
    with pytest.raises(TypeError, match="'token'"):
        buf.push(b"b")
    assert buf.finalize() == "a"


def test_event_property_docs():
    docs = {
        "event_type": 'Event type: "message", "mention", "reaction", "slash_command", "action", "url_verification"',
        "message": "The message (for Message and Mention events). None for other event types.",
        "channel_id": "Channel ID (if applicable).",
        "thread_id": "Thread ID (if applicable).",
        "user": "User who triggered the event (if applicable).",
        "challenge": "The challenge string (for url_verification events only).",
        "emoji": "Emoji name (for reaction events only).",
        "command": "Slash command name (for slash_command events only).",
        "args": "Slash command arguments (for slash_command events only).",
        "action_id": "Action ID (for action events only).",
    }
    for name, doc in docs.items():
        assert getattr(chat.ChatEvent, name).__doc__ == doc
    for cls, names in [(chat.ChatUser, ["id", "name", "platform"]),
                       (chat.PlatformRequest, ["url", "method", "headers", "body"])]:
        for name in names:
            assert getattr(cls, name).__doc__ is None
