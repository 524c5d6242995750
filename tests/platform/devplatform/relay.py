"""A loopback TCP relay in front of a service, for tests of a peer that goes
away: it can refuse connections (nothing listening yet), pass bytes through,
or black-hole them (connections accepted and kept, nothing forwarded either
way, as when packets to an address are dropped), or pass them at a link's
rate (`bytes_per_second`, each way)."""

from __future__ import annotations

import socket
import threading
import time
from typing import Optional


class Relay:
    def __init__(self, target: str, *, listening: bool = True, bytes_per_second: Optional[float] = None) -> None:
        host, port = target.removeprefix("http://").rsplit(":", 1)
        self.target = (host, int(port))
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        self.address = f"http://127.0.0.1:{self.port}"
        self.holing = False
        self.bytes_per_second = bytes_per_second
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._sockets: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self._listener: Optional[socket.socket] = None
        if listening:
            self.listen()

    def listen(self) -> None:
        """Starts accepting on the relay's port (refused until then)."""
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", self.port))
        s.listen(64)
        s.settimeout(0.1)
        self._listener = s
        self._spawn(self._accept, s)

    def black_hole(self) -> None:
        """From now on no byte goes through, on open connections or new ones."""
        self.holing = True

    def reset(self) -> None:
        """Ends every open connection (its peers see them close) and passes
        bytes again on the new ones."""
        with self._lock:
            sockets, self._sockets = self._sockets, []
        self.holing = False
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _spawn(self, fn, *args) -> None:
        t = threading.Thread(target=fn, args=args, daemon=True)
        with self._lock:
            self._threads.append(t)
        t.start()

    def _keep(self, s: socket.socket) -> None:
        s.settimeout(0.1)
        with self._lock:
            self._sockets.append(s)

    def _accept(self, listener: socket.socket) -> None:
        while not self._stop.is_set():
            try:
                client, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            self._keep(client)
            if self.holing:
                self._spawn(self._pump, client, None)
                continue
            try:
                upstream = socket.create_connection(self.target, timeout=5)
            except OSError:
                client.close()
                continue
            self._keep(upstream)
            self._spawn(self._pump, client, upstream)
            self._spawn(self._pump, upstream, client)

    def _pump(self, src: socket.socket, dst: Optional[socket.socket]) -> None:
        rate = self.bytes_per_second
        # A slow link passes about 50 slices a second; what it has not passed
        # waits in the sockets' buffers, as behind a real one.
        chunk = max(1024, int(rate / 50)) if rate else 65536
        sent_by = time.monotonic()
        while not self._stop.is_set():
            try:
                data = src.recv(chunk)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            if self.holing or dst is None:
                continue  # swallowed
            if rate:
                sent_by = max(sent_by, time.monotonic()) + len(data) / rate
                time.sleep(max(0.0, sent_by - time.monotonic()))
            try:
                dst.sendall(data)
            except OSError:
                break
        if not self.holing:
            for s in (src, dst):
                try:
                    if s is not None:
                        s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self) -> None:
        self._stop.set()
        with self._lock:
            sockets, threads = list(self._sockets), list(self._threads)
        if self._listener is not None:
            self._listener.close()
        for s in sockets:
            try:
                s.close()
            except OSError:
                pass
        for t in threads:
            t.join(timeout=5)

    def __enter__(self) -> "Relay":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
