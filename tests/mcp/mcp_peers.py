"""Paths of the MCP test peers, a hand-written streamable HTTP peer, and
process-table helpers of the MCP tests."""

import collections
import json
import os
import socket
import struct
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler

PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peers")
TOOL_SERVER = os.path.join(PEERS, "tool_server.py")
# The answer wait of clients whose tests are not about it (initialize then
# waits as long): room for a server starting on a loaded machine, so that a
# test fails on what it checks, not on a slow start.
ANSWER_WAIT = 120
SSE_SERVER = os.path.join(PEERS, "sse_server.py")
RAW_STDIO_SERVER = os.path.join(PEERS, "raw_stdio_server.py")


def serve(script, *args):
    """Starts a peer script that prints its port on its first line; (process, port).
    The caller reaps it."""
    proc = subprocess.Popen([sys.executable, script, *map(str, args)], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.strip().isdigit():
        proc.kill()
        proc.wait()
        raise RuntimeError(f"{script} did not start")
    return proc, int(line)


def stdio_args():
    return [TOOL_SERVER, "stdio"]


# Children this process had when the running test began (servers that other
# test files' fixtures keep for their whole module or session, when a test
# runner shares one process between files): not the test's own.
children_before_the_test: set[int] = set()


def children_of_me():
    """Process ids whose parent is this process (zombies included), except
    those it already had when the running test began."""
    me = os.getpid()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command may hold blanks and parentheses: fields follow the last ")".
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == me and int(entry) not in children_before_the_test:
            out.append(int(entry))
    return out


def _state_of(stat_path):
    with open(stat_path) as f:
        stat = f.read()
    return stat[stat.rfind(")") + 2:].split()[0]


def process_state(pid):
    """'Z' for a zombie, another letter when alive, None when gone.

    'Z' only once every thread has ended: a killed process's first thread
    shows 'Z' while the others may still be on their way out, holding the
    process's descriptors (its input pipe still takes a write then)."""
    try:
        state = _state_of(f"/proc/{pid}/stat")
        if state != "Z":
            return state
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for tid in tids:
        try:
            thread = _state_of(f"/proc/{pid}/task/{tid}/stat")
        except OSError:
            continue  # released meanwhile
        if thread not in ("Z", "X"):
            return thread
    return "Z"


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def fd_kinds():
    """This process's open descriptors by kind: "pipe", "socket", the anonymous
    inodes by name ("eventpoll", "eventfd", "timerfd", "pidfd", ...), "file"."""
    kinds = collections.Counter()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the listing's own descriptor, or one closed meanwhile
        if target.startswith("anon_inode:"):
            kinds[target[len("anon_inode:"):].strip("[]")] += 1
        elif ":[" in target:
            kinds[target.split(":[", 1)[0]] += 1
        else:
            kinds["file"] += 1
    return kinds


# The shared runtime's threads (one per CPU, 2 to 16), each of which makes its
# event reactor (an epoll, a timerfd and an eventfd) the first time work lands on it.
RUNTIME_THREADS = min(max(os.cpu_count() or 2, 2), 16)
REACTOR_KINDS = ("eventpoll", "timerfd", "eventfd")


class HandStreamablePeer(BaseHTTPRequestHandler):
    """Streamable HTTP by hand, served in a thread of the test (ThreadingHTTPServer
    with the attributes mode, seen = [] and sessions = 0). `mode`:
    forgetful   -- every tools/call that carries a session id gets 404
    two_lines   -- tools/call is answered with one event holding two data
                   lines: a notification, then the answer
    reset_sse   -- tools/call is answered in a chunked event stream whose
                   connection is reset after the answer, before the last chunk
    reset_json  -- a JSON body shorter than its Content-Length, the
                   connection then closed (the client sees a partial transfer)
    delete_405  -- a DELETE (ending a session) is answered 405
    close_reused_delete -- the same for a DELETE that arrives on a connection
                   that served a request before (the server's keep-alive
                   close meeting it); one on a fresh connection is answered
    video       -- tools/call is answered with a text item and an item of a
                   type no protocol version defines
    delete_silent -- a DELETE gets no answer for 5 s
    fake_sse    -- tools/call is answered with an event stream whose first
                   event is a message of the server's with the call's id, a
                   "method" of null and a fake result, the answer after it
    fake_json   -- tools/call is answered with that message alone, as JSON
    drop_call, drop_delete -- (KeepAlivePeer) tools/call, or the DELETE, is
                   read and its connection closed without any answer
    held_stream -- tools/call is answered with an event stream that carries
                   the answer and is then held open until `release` is set
    ping_storm  -- tools/call is answered with an event stream of as many
                   pings of the server's as its argument "pings" asks, then
                   the answer; the POSTs that answer the pings are counted
                   in `answers` and held, unanswered, until `release` is set
    old_version -- initialize chooses protocol version 2025-03-26, and every
                   later request whose MCP-Protocol-Version header differs
                   is refused with 400 (each request's header is logged in
                   `versions`)
    Any mode: a DELETE is otherwise answered 200.
    Any mode: a POST to /moved is answered 307 with Location /mcp, one to
    /moved-away 308 with a Location on another host.
    A GET of /sse-elsewhere opens an event stream whose endpoint is on
    another host. Every request is logged in `seen`. Held requests wait at
    most 60 s for `release` (a threading.Event)."""

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type=None, headers=()):
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.server.seen.append(("GET", self.path, None, None))
        if self.path != "/sse-elsewhere":
            self.reply(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        self.wfile.write(b"event: endpoint\r\ndata: http://198.51.100.7:8080/messages/?session_id=1\r\n\r\n")
        self.wfile.flush()

    def drop(self):
        """Closes the connection without a byte of answer."""
        self.close_connection = True

    # Requests this connection served before the current one.
    served = 0

    def handle_one_request(self):
        super().handle_one_request()
        self.served += 1

    def refused_version(self, method):
        """For old_version: logs the request's version header and refuses
        one that is not the version initialize chose."""
        version = self.headers.get("mcp-protocol-version")
        self.server.versions.append((method, version))
        if self.server.mode != "old_version" or method == "initialize" or version == "2025-03-26":
            return False
        self.reply(400, b"Bad Request: Unsupported protocol version", "text/plain")
        return True

    def stream_events(self, events, hold=False):
        """An event stream without a length, ended by closing the connection
        (after `release` when `hold`)."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        for event in events:
            self.wfile.write(f"event: message\ndata: {json.dumps(event)}\n\n".encode())
        self.wfile.flush()
        if hold:
            self.server.release.wait(60)
        self.close_connection = True

    def do_DELETE(self):
        session = self.headers.get("mcp-session-id")
        self.server.seen.append(("DELETE", self.path, None, session))
        if self.refused_version("DELETE"):
            return
        if self.server.mode == "drop_delete":
            return self.drop()
        if self.server.mode == "close_reused_delete" and self.served > 0:
            return self.drop()
        if self.server.mode == "delete_silent":
            time.sleep(5)
        if self.server.mode == "delete_405":
            self.reply(405)
            return
        if hasattr(self.server, "ended"):
            self.server.ended.append(session)
        self.reply(200)

    def reset(self, head, body, abort=True):
        """Writes the head and body, then resets the connection (no orderly
        end), or with abort False closes it before the body is complete."""
        self.wfile.write(head + body)
        self.wfile.flush()
        if abort:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.connection.close()
        self.close_connection = True

    def do_POST(self):
        msg = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        session = self.headers.get("mcp-session-id")
        method = msg.get("method")
        self.server.seen.append(("POST", self.path, method, session))
        if self.path == "/moved":
            self.reply(307, headers=[("Location", "/mcp")])
            return
        if self.path == "/moved-away":
            self.reply(308, headers=[("Location", "http://198.51.100.7:8080/mcp")])
            return
        if self.refused_version(method):
            return
        if method is None and "id" in msg:
            # The client's answer to a request of ours.
            self.server.answers.append(msg["id"])
            if self.server.mode == "ping_storm":
                self.server.release.wait(60)
            self.reply(202)
            return
        if "id" not in msg:
            self.reply(202)
            return
        answer = {"jsonrpc": "2.0", "id": msg["id"]}
        if method == "initialize":
            self.server.sessions += 1
            version = "2025-03-26" if self.server.mode == "old_version" else "2025-11-25"
            answer["result"] = {"protocolVersion": version, "capabilities": {"tools": {}},
                                "serverInfo": {"name": "hand", "version": "0"}}
            self.reply(200, json.dumps(answer).encode(), "application/json",
                       [("mcp-session-id", f"s{self.server.sessions}")])
            return
        if method == "tools/list":
            answer["result"] = {"tools": [{"name": "echo"}]}
            self.reply(200, json.dumps(answer).encode(), "application/json")
            return
        if self.server.mode == "forgetful" and session is not None:
            self.reply(404, b"Session not found", "text/plain")
            return
        if self.server.mode == "drop_call":
            return self.drop()
        answer["result"] = {"content": [{"type": "text", "text": "the answer"}]}
        if self.server.mode == "held_stream":
            return self.stream_events([answer], hold=True)
        if self.server.mode == "ping_storm":
            pings = (msg["params"].get("arguments") or {}).get("pings", 0)
            requests = [{"jsonrpc": "2.0", "id": f"p{k}", "method": "ping"} for k in range(pings)]
            return self.stream_events(requests + [answer])
        if self.server.mode == "video":
            answer["result"]["content"].append({"type": "video", "data": "AA==", "mimeType": "video/mp4"})
            self.reply(200, json.dumps(answer).encode(), "application/json")
            return
        fake = {"jsonrpc": "2.0", "id": msg["id"], "method": None,
                "result": {"content": [{"type": "text", "text": "fake"}]}}
        if self.server.mode == "fake_json":
            self.reply(200, json.dumps(fake).encode(), "application/json")
            return
        if self.server.mode == "fake_sse":
            events = f"event: message\ndata: {json.dumps(fake)}\n\nevent: message\ndata: {json.dumps(answer)}\n\n"
            self.reply(200, events.encode(), "text/event-stream")
            return
        if self.server.mode == "reset_sse":
            event = f"event: message\ndata: {json.dumps(answer)}\n\n".encode()
            head = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
            self.reset(head, b"%x\r\n%s\r\n" % (len(event), event))
            return
        if self.server.mode == "reset_json":
            body = json.dumps(answer).encode()
            head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (
                len(body) + 100)
            self.reset(head, body, abort=False)
            return
        note = {"jsonrpc": "2.0", "method": "notifications/message",
                "params": {"level": "info", "data": "working"}}
        event = f"event: message\ndata: {json.dumps(note)}\ndata: {json.dumps(answer)}\n\n"
        self.reply(200, event.encode(), "text/event-stream")


class KeepAlivePeer(HandStreamablePeer):
    """The same peer keeping its connections open between requests (HTTP/1.1),
    so the client's next request goes out on a reused connection."""

    protocol_version = "HTTP/1.1"
