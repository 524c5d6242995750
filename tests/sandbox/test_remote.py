"""The remote provider against a loopback fake of the sandbox service's HTTP
API (tests/support/fake_sandbox_service.py): every endpoint and what goes on
the wire, error statuses, a redirect that is not followed, and credentials
that stay with the configured host and out of error texts."""

import asyncio
import base64
import html
import json
import socket
import urllib.parse

import pytest

from fake_sandbox_service import FakeSandboxService
from tls_cert import self_signed_cert

core = pytest.importorskip("kavro._core")
Sandbox = core.Sandbox


def call(method, *args, **kw):
    async def go():
        return await method(*args, **kw)
    return asyncio.run(go())


def error_of(method, *args, **kw):
    with pytest.raises(RuntimeError) as info:
        call(method, *args, **kw)
    return str(info.value)


@pytest.fixture
def service():
    with FakeSandboxService(prefix="/api") as svc:
        yield svc


@pytest.fixture
def remote(service):
    return Sandbox(endpoint=service.url + "//", api_prefix="/api/", api_key="k-123456", timeout_secs=10,
                   sandbox_id="sbx-unique-77")


def test_every_endpoint(service, remote):
    ran = call(remote.execute_code, "print(1)", language="python", timeout_ms=1234, env={"A": "1"})
    assert ran == {"stdout": "ran python: print(1)", "stderr": "", "exit_code": 0, "execution_time_ms": 5,
                   "error": None}
    sent = json.loads(service.requests[-1].body)
    assert list(sent) == ["code", "language", "timeout_ms", "env"]
    assert sent == {"code": "print(1)", "language": "python", "timeout_ms": 1234, "env": {"A": "1"}}
    assert service.requests[-1].headers["content-type"] == "application/json"

    assert call(remote.health) == {"status": "ok", "sandbox_id": "remote-1", "uptime_ms": 1234,
                                   "backend_kind": "remote", "error": None}

    written = call(remote.write_file, "/a b/c.txt", b"\x00\xffhi")
    assert written == {"success": True, "path": "/a b/c.txt", "size": 4, "error": None}
    body = json.loads(service.requests[-1].body)
    assert list(body) == ["path", "content", "mode", "is_base64"]
    assert body == {"path": "/a b/c.txt", "content": base64.b64encode(b"\x00\xffhi").decode(), "mode": 420,
                    "is_base64": True}

    read = call(remote.read_file, "/a b/c.txt")
    assert read == {"path": "/a b/c.txt", "content": b"\x00\xffhi", "size": 4, "is_dir": False, "error": None}
    assert service.requests[-1].path == "/api/files?path=%2Fa+b%2Fc.txt"

    listing = call(remote.list_files)
    assert service.requests[-1].path == "/api/files/list?path=.&recursive=false"
    assert listing["total"] == 1 and listing["files"][0]["path"] == "/a b/c.txt"

    assert call(remote.delete_file, "/a b/c.txt", True) is True
    assert service.requests[-1].method == "DELETE"
    assert service.requests[-1].path == "/api/files?path=%2Fa+b%2Fc.txt&recursive=true"
    assert call(remote.delete_file, "/a b/c.txt") is False

    # Every request went to the prefix, carried the key, and never the sandbox id.
    for r in service.requests:
        assert r.path.startswith("/api/")
        assert r.headers["x-api-key"] == "k-123456"
        assert "authorization" not in r.headers
        assert "sbx-unique-77" not in r.path + repr(r.headers) + r.body.decode()


def test_auth_headers(service):
    bearer = Sandbox(endpoint=service.url, api_prefix="api", bearer_token="tok")
    call(bearer.health)
    assert service.requests[-1].headers["authorization"] == "Bearer tok"
    both = Sandbox(endpoint=service.url, api_prefix="api", api_key="", bearer_token="tok")
    call(both.health)
    assert service.requests[-1].headers["x-api-key"] == ""
    assert "authorization" not in service.requests[-1].headers
    none = Sandbox(endpoint=service.url, api_prefix="///")
    with pytest.raises(RuntimeError, match="HTTP 404 Not Found"):
        call(none.health)
    assert service.requests[-1].path == "/health"
    assert "x-api-key" not in service.requests[-1].headers


ERRORS = [
    # (route, status, body, expected message after the operation's prefix)
    ("GET /files", 404, "missing", "Sandbox error (read_file): HTTP 404 Not Found \u2014 missing"),
    ("GET /files", 500, "", "Sandbox error (read_file): HTTP 500 Internal Server Error \u2014 "),
    ("GET /files", 408, "slow", "Sandbox error (read_file): HTTP 408 Request Timeout \u2014 slow"),
    ("GET /files", 599, "odd", "Sandbox error (read_file): HTTP 599 <unknown status code> \u2014 odd"),
    ("GET /files", 200, "", "Sandbox error (read_file): failed to parse response: "),
    ("GET /files", 200, '{"path": "p", "content": "YWJj", "is_base64": true, "path": "q"}',
     "Sandbox error (read_file): failed to parse response: "),
    ("GET /files", 200, '{"path": "p", "content": "YWJ", "is_base64": true}',
     "Sandbox error (read_file): invalid base64 in response: "),
    ("POST /execute", 200, '{"stdout": "", "stderr": "", "exit_code": 2147483648, "execution_time_ms": 1}',
     "Sandbox error (execute_code): failed to parse response: "),
    ("GET /health", 200, '{"status": "ok", "sandbox_id": "x", "backend_kind": "local"}',
     "Sandbox error (health): failed to parse response: "),
    ("DELETE /files", 204, "", "Sandbox error (delete_file): failed to parse response: "),
]


@pytest.mark.parametrize("route,status,body,expected", ERRORS)
def test_error_statuses_and_bad_answers(service, route, status, body, expected):
    service.script[route] = (status, {}, body)
    remote = Sandbox(endpoint=service.url, api_prefix="api")
    method, _ = route.split(" ")
    op = {"GET /files": lambda: remote.read_file("p"), "POST /execute": lambda: remote.execute_code("x"),
          "GET /health": remote.health, "DELETE /files": lambda: remote.delete_file("p")}[route]
    message = error_of(op)
    assert message.split(" failed: ", 1)[1].startswith(expected), message
    if expected.endswith(": ") and status != 500:
        assert len(message.split(" failed: ", 1)[1]) > len(expected)


def test_answers_with_defaults_and_reported_failures(service):
    remote = Sandbox(endpoint=service.url, api_prefix="api")
    service.script["GET /health"] = (200, {}, '{"status": "degraded", "sandbox_id": "s", "backend_kind": "wasm", '
                                             '"extra": [1]}')
    assert call(remote.health) == {"status": "degraded", "sandbox_id": "s", "uptime_ms": 0, "backend_kind": "wasm",
                                   "error": None}
    service.script["GET /files"] = (200, {}, '{"path": "p", "content": "plain \u00e9", "error": "partial"}')
    assert call(remote.read_file, "p") == {"path": "p", "content": "plain \u00e9".encode(), "size": 0,
                                           "is_dir": False, "error": "partial"}
    service.script["DELETE /files"] = (200, {}, '{"success": false}')
    assert call(remote.delete_file, "p") is False


def test_redirect_is_not_followed_and_the_key_stays_home(service):
    with FakeSandboxService() as elsewhere:
        service.script["GET /health"] = (302, {"Location": elsewhere.url + "/health"}, "moved")
        remote = Sandbox(endpoint=service.url, api_prefix="api", bearer_token="s3cr3t-token")
        message = error_of(remote.health)
        assert message == "health check failed: Sandbox error (health): HTTP 302 Found \u2014 moved"
        assert elsewhere.requests == []


@pytest.mark.parametrize("auth", [{"api_key": "k-echo-999"}, {"api_key": "Q7z"}, {"bearer_token": "Q7z"},
                                  {"api_key": "#"}])
def test_credentials_of_any_length_never_appear_in_error_texts(service, auth):
    # A service that echoes the request's key back in its error body.
    (secret,) = auth.values()
    service.script["GET /files"] = (500, {}, f"bad key {secret} for you")
    remote = Sandbox(endpoint=service.url, api_prefix="api", **auth)
    message = error_of(remote.read_file, "p")
    assert secret not in message
    assert message.endswith("HTTP 500 Internal Server Error \u2014 bad key [redacted] for you")


KEY = "sk/9fQ+Zt=\u00e9x"
# How a service may echo the credential back: as it is, escaped for JSON
# (the slash, or everything beyond ASCII), percent-encoded (as a query value,
# a form field or a path) or escaped for HTML. (The key's spelling, the text
# around it.)
ECHOES = {
    "as is": (lambda k: k, "bad key {} for you"),
    "json, slash escaped": (lambda k: json.dumps(k, ensure_ascii=False)[1:-1].replace("/", "\\/"),
                            '{{"detail": "bad key {} for you"}}'),
    "json, ascii only": (lambda k: json.dumps(k)[1:-1], '{{"detail": "bad key {} for you"}}'),
    "percent-encoded": (lambda k: urllib.parse.quote(k, safe=""), "GET /x?key={} for you"),
    "form-encoded": (urllib.parse.quote_plus, "key={}&for=you"),
    "path-encoded": (urllib.parse.quote, "no such path /keys/{} for you"),
    "html": (lambda k: html.escape(k).replace("/", "&#x2F;").replace("+", "&#43;"), "<p>bad key {} for you</p>"),
}


@pytest.mark.parametrize("auth", ["api_key", "bearer_token"])
@pytest.mark.parametrize("echo", ECHOES, ids=list(ECHOES))
def test_credentials_echoed_in_any_spelling_never_appear_in_error_texts(service, auth, echo):
    spell, around = ECHOES[echo]
    spelled = spell(KEY)
    assert (spelled == KEY) == (echo == "as is")
    remote = Sandbox(endpoint=service.url, api_prefix="api", **{auth: KEY})
    # In an error status's body...
    service.script["GET /files"] = (500, {}, around.format(spelled).encode())
    assert error_of(remote.read_file, "p") == ("read_file failed: Sandbox error (read_file): HTTP 500 Internal "
                                               "Server Error \u2014 " + around.format("[redacted]"))
    # ...and in a 2xx answer whose reader quotes the value it refused.
    service.script["GET /health"] = (200, {}, json.dumps(
        {"status": "ok", "sandbox_id": "s", "backend_kind": around.format(spelled)}).encode())
    message = error_of(remote.health)
    assert message.startswith("health check failed: Sandbox error (health): failed to parse response: ")
    assert spelled not in message and "[redacted]" in message, message


def test_credentials_never_appear_in_transport_errors():
    # An unreachable endpoint whose URL carries the token.
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    remote = Sandbox(endpoint=f"http://127.0.0.1:{port}/tok-abcdef", bearer_token="tok-abcdef", timeout_secs=5)
    message = error_of(remote.health)
    assert message.startswith("health check failed: Sandbox error (health): request failed: ")
    assert "tok-abcdef" not in message


def test_an_endpoint_with_a_nul_is_never_requested(service):
    # Cut at the NUL, the URL would name the service.
    remote = Sandbox(endpoint=service.url + "\0.elsewhere", api_prefix="api")
    assert error_of(remote.health) == ("health check failed: Sandbox error (health): request failed: builder error: "
                                       "the URL contains a NUL byte")
    assert service.requests == []


def test_slow_service_times_out(service):
    service.script["GET /health"] = (200, {}, "{}", 3)
    remote = Sandbox(endpoint=service.url, api_prefix="api", timeout_secs=1)
    assert error_of(remote.health).startswith("health check failed: Sandbox error (health): request timed out: ")


def test_endpoint_that_is_not_a_url_fails_each_operation():
    remote = Sandbox(endpoint="not a url", timeout_secs=5)
    assert error_of(remote.list_files).startswith("list_files failed: Sandbox error (list_files): request failed: ")


def test_https_peers_are_checked_against_ssl_cert_file(tmp_path, monkeypatch):
    # The bundled libcurl knows only its build system's CA places; OpenSSL's
    # variables name others (read when the sandbox's client is built).
    key, cert = self_signed_cert(tmp_path)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    with FakeSandboxService(tls=(key, cert)) as svc:
        monkeypatch.setenv("SSL_CERT_FILE", str(cert))
        assert call(Sandbox(endpoint=svc.url).health)["status"] == "ok"
        monkeypatch.delenv("SSL_CERT_FILE")
        text = error_of(Sandbox(endpoint=svc.url).health)
        assert "certificate" in text.lower(), text
