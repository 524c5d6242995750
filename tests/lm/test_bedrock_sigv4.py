"""The Bedrock provider's SigV4 signing checked against botocore, an
independent implementation of the same protocol.

- For random credentials (with and without a session token), times, regions,
  model ids holding ":" and "/" and bodies, the URL and the signature headers
  the provider computes equal those of botocore: the URL as botocore's own
  bedrock-runtime client serialises InvokeModel, the headers as botocore's
  SigV4Auth signs the same request.
- End to end: the provider's signed request goes (through the test tool's
  redirect, a test-only hook) to a loopback server that re-verifies the
  signature with botocore and answers as Bedrock does.
"""

import datetime
import hashlib
import json
import random
import re
import string
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from unittest import mock

import botocore.session
import pytest
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from build_tools import find_built_tool

ALNUM = string.ascii_letters + string.digits


def tool():
    return str(find_built_tool("kavro_lm_bedrock_tool", "KAVRO_LM_BEDROCK_TOOL"))


class _Stop(Exception):
    pass


_clients = {}


def botocore_url(region, model):
    """The URL botocore's bedrock-runtime client builds for InvokeModel."""
    client = _clients.get(region)
    if client is None:
        client = botocore.session.get_session().create_client(
            "bedrock-runtime", region_name=region, aws_access_key_id="a", aws_secret_access_key="b"
        )
        _clients[region] = client
    seen = {}

    def capture(request, **_):
        seen["url"] = request.url
        raise _Stop()

    client.meta.events.register("before-send.bedrock-runtime.InvokeModel", capture)
    try:
        client.invoke_model(modelId=model, body=b"{}", contentType="application/json")
    except _Stop:
        pass
    finally:
        client.meta.events.unregister("before-send.bedrock-runtime.InvokeModel", capture)
    return seen["url"]


def botocore_sign(url, region, body, access_key, secret_key, token, when, extra_headers=None):
    """Headers botocore's SigV4Auth adds to the same POST."""
    headers = {"Content-Type": "application/json", "X-Amz-Content-SHA256": hashlib.sha256(body).hexdigest()}
    headers.update(extra_headers or {})
    req = AWSRequest(method="POST", url=url, data=body, headers=headers)
    auth = SigV4Auth(Credentials(access_key, secret_key, token), "bedrock", region)
    with mock.patch("botocore.auth.get_current_datetime", return_value=when):
        auth.add_auth(req)
    return req.headers


def random_case(rng):
    token = None
    if rng.random() < 0.5:
        token = "".join(rng.choice(ALNUM + "/+=") for _ in range(rng.randint(16, 300)))
    version = rng.choice(["", ":0", ":1", "-v1:0", "-v2:1:200k"])
    name = rng.choice(["claude-3-haiku-20240307", "claude-3-5-sonnet", "claude-v2", "claude-instant"])
    model = "anthropic." + name + version
    if rng.random() < 0.3:
        model += "/" + rng.choice(["tuned", "a:b", "x y", "ü"])
    region = rng.choice(
        ["us-east-1", "us-west-2", "eu-central-1", "eu-west-3", "ap-northeast-1", "ca-central-1", "sa-east-1"]
    )
    body = json.dumps(
        {"anthropic_version": "bedrock-2023-05-31", "max_tokens": rng.randint(1, 4096),
         "messages": [{"content": [{"text": "".join(rng.choice(ALNUM + " äö€🎉\n\"") for _ in range(rng.randint(0, 60))),
                                    "type": "text"}], "role": "user"}]},
        separators=(",", ":"), ensure_ascii=False, sort_keys=True)
    return {
        "access_key": "AKIA" + "".join(rng.choice(string.ascii_uppercase + string.digits) for _ in range(16)),
        "secret_key": "".join(rng.choice(ALNUM + "/+") for _ in range(40)),
        "token": token,
        "epoch": rng.randint(1_420_070_400, 2_051_222_400),  # 2015 .. 2035
        "region": region,
        "model": model,
        "body": body,
    }


def test_signed_headers_equal_botocore():
    rng = random.Random(20241212)
    cases = [random_case(rng) for _ in range(120)]
    # AWS signs a header value trimmed, with inner runs of blanks as one space.
    cases[0]["token"] = " tok  with \t runs "
    proc = subprocess.run([tool(), "sign"], input="\n".join(json.dumps(c) for c in cases) + "\n",
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    outputs = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(outputs) == len(cases)
    for case, ours in zip(cases, outputs):
        assert "error" not in ours, (case, ours)
        url = botocore_url(case["region"], case["model"])
        assert ours["url"] == url, case
        when = datetime.datetime.fromtimestamp(case["epoch"], datetime.timezone.utc).replace(tzinfo=None)
        theirs = botocore_sign(url, case["region"], case["body"].encode(), case["access_key"], case["secret_key"],
                               case["token"], when)
        ours_h = dict(ours["headers"])
        assert ours_h["Host"] == url.split("/")[2]
        assert ours_h["x-amz-date"] == theirs["X-Amz-Date"]
        assert ours_h["x-amz-content-sha256"] == hashlib.sha256(case["body"].encode()).hexdigest()
        assert ours_h["Authorization"] == theirs["Authorization"], case
        assert ours_h.get("x-amz-security-token") == case["token"]
        names = [k for k, _ in ours["headers"]]
        assert names == ["Content-Type", "Host", "x-amz-date", "x-amz-content-sha256", "Authorization"] + (
            ["x-amz-security-token"] if case["token"] is not None else [])


# ---------------------------------------------------------------------------
# End to end.

ANSWER = {
    "id": "msg_bdrk_01", "type": "message", "role": "assistant", "model": "claude-3-haiku-20240307",
    "content": [{"type": "text", "text": "Hi!"}], "stop_reason": "end_turn", "stop_sequence": None,
    "usage": {"input_tokens": 12, "output_tokens": 3},
}
MISMATCH = ("The request signature we calculated does not match the signature you provided. "
            "Check your AWS Secret Access Key and signing method.")


class VerifyingBedrock:
    """A loopback Bedrock: checks each request's SigV4 signature with botocore
    against the secrets it knows, then answers like the service."""

    def __init__(self, secrets):
        self.secrets = secrets
        self.requests = []
        self.fail_with = None
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                verified = outer.verify(self.path, self.headers, body)
                outer.requests.append({"path": self.path, "headers": dict(self.headers), "body": body,
                                       "verified": verified})
                if not verified:
                    status, answer = 403, {"message": MISMATCH}
                elif outer.fail_with:
                    status, answer = outer.fail_with
                else:
                    status, answer = 200, ANSWER
                data = json.dumps(answer).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("x-amzn-RequestId", "rid-1")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def verify(self, path, headers, body):
        m = re.fullmatch(r"AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/bedrock/aws4_request, "
                         r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})", headers.get("Authorization", ""))
        if not m or m.group(1) not in self.secrets:
            return False
        if headers.get("x-amz-content-sha256") != hashlib.sha256(body).hexdigest():
            return False
        signed = m.group(4).split(";")
        if "host" not in signed or "x-amz-date" not in signed:
            return False
        when = datetime.datetime.strptime(headers["x-amz-date"], "%Y%m%dT%H%M%SZ")
        extra = {name: headers[name] for name in signed if name not in ("host", "content-type", "x-amz-content-sha256")}
        token = headers.get("x-amz-security-token")
        theirs = botocore_sign(f"https://{headers['Host']}{path}", m.group(3), body, m.group(1),
                               self.secrets[m.group(1)], token, when, extra)
        return theirs["Authorization"] == headers["Authorization"]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def bedrock():
    server = VerifyingBedrock({"AKIDLOOPBACK": "loopback/secret+KEY"})
    yield server
    server.close()


def invoke(server, model, env, stream=False):
    base = {"PATH": "/usr/bin:/bin", "AWS_ACCESS_KEY_ID": "AKIDLOOPBACK",
            "AWS_SECRET_ACCESS_KEY": "loopback/secret+KEY", "KAVRO_LM_MAX_RETRIES": "3"}
    base.update(env)
    base = {k: v for k, v in base.items() if v is not None}
    args = [tool(), "invoke", server.origin, model] + (["stream"] if stream else [])
    proc = subprocess.run(args, env=base, capture_output=True, text=True, timeout=60)
    return json.loads(proc.stdout)


@pytest.mark.parametrize("token", ["FwoGZXIvYXdzE//session+token==", None])
def test_signed_call_verifies_at_the_server(bedrock, token):
    out = invoke(bedrock, "bedrock/us-east-1/anthropic.claude-3-haiku-20240307-v1:0",
                 {"AWS_SESSION_TOKEN": token})
    assert out == {"text": "Hi!", "finish_reason": "end_turn"}
    assert len(bedrock.requests) == 1
    req = bedrock.requests[0]
    assert req["verified"]
    assert req["path"] == "/model/anthropic.claude-3-haiku-20240307-v1%3A0/invoke"
    assert req["headers"]["Host"] == "bedrock-runtime.us-east-1.amazonaws.com"
    assert req["headers"].get("x-amz-security-token") == token
    assert json.loads(req["body"]) == {
        "anthropic_version": "bedrock-2023-05-31", "max_tokens": 1024,
        "messages": [{"content": [{"text": "Say hi", "type": "text"}], "role": "user"}],
        "system": [{"text": "Be brief.", "type": "text"}],
    }


def test_stream_is_one_completed_chunk_and_configured_region(bedrock):
    out = invoke(bedrock, "bedrock/anthropic.claude-v2:1", {"AWS_REGION": "eu-west-3"}, stream=True)
    assert out == {"chunks": 1, "text": "Hi!"}
    out = invoke(bedrock, "bedrock/eu-west-3/anthropic.claude-v2:1/tuned", {}, stream=True)
    assert out == {"chunks": 1, "text": "Hi!"}
    assert [r["verified"] for r in bedrock.requests] == [True, True]
    assert bedrock.requests[0]["path"] == "/model/anthropic.claude-v2%3A1/invoke"
    req = bedrock.requests[1]
    assert req["path"] == "/model/anthropic.claude-v2%3A1%2Ftuned/invoke"
    assert req["headers"]["Host"] == "bedrock-runtime.eu-west-3.amazonaws.com"


def test_error_answers_are_errors_with_the_service_message(bedrock):
    # A wrong secret: the server's check fails and it answers 403, once (no retry).
    out = invoke(bedrock, "bedrock/us-east-1/anthropic.m", {"AWS_SECRET_ACCESS_KEY": "wrong"})
    assert out == {"error": f"LM API error (403): {MISMATCH}"}
    assert len(bedrock.requests) == 1 and not bedrock.requests[0]["verified"]

    bedrock.fail_with = (500, {"message": "Internal server error"})
    out = invoke(bedrock, "bedrock/us-east-1/anthropic.m", {})
    assert out == {"error": "LM API error (500): Internal server error"}
    assert len(bedrock.requests) == 2


@pytest.mark.parametrize("region", ["evil.example#", "x?y", "a@b", "us-east-1.evil.example"])
def test_region_cannot_move_the_request(bedrock, region):
    out = invoke(bedrock, f"bedrock/{region}/anthropic.m", {})
    assert out["error"].startswith("Other error: invalid Bedrock URL: "), out
    assert bedrock.requests == []
