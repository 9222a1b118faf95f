"""What the scriptable servers share: a listener on an ephemeral port with
an accept thread, a thread per connection, and the bookkeeping behind
`settle()` — which connections wait on their client, and on which sockets."""
import contextlib
import select
import socket
import threading
import time
from typing import Callable, List, Tuple


class ScriptedServer:
    """Base of HTTPServer and FTPServer.  A subclass says in `_accepted` what
    serves a new connection, in `_shut_down` how to end one at `stop()`, and
    marks the time a connection spends blocked on its client with `_waiting`."""
    label = "server"   # names the server in messages

    def __init__(self, host: str):
        self.host = host
        self.errors: List[str] = []
        self.port = None
        self._connections = 0
        self._cond = threading.Condition()
        self._stop = threading.Event()
        # Per connection (its key): the sockets it waits on, or None while it works.
        self._live = {}
        self._threads = []
        self._listener = None
        self._wake_r = self._wake_w = None

    # ----- set-up
    def start(self):
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, 0))
        self._listener.listen(64)
        self._listener.setblocking(False)
        self.port = self._listener.getsockname()[1]
        self._wake_r, self._wake_w = socket.socketpair()
        self._spawn(self._accept_loop, f"{self.label}-{self.port}")
        return self

    def _spawn(self, target: Callable, name: str):
        thread = threading.Thread(target=target, daemon=True, name=name)
        self._threads.append(thread)
        thread.start()

    # ----- what was received
    @property
    def connections(self) -> int:
        with self._cond:
            return self._connections

    def _wait_for(self, records: list, count: int, timeout: float, what: str) -> list:
        """Blocks until `records` (a list the server appends to) has `count` items."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(records) >= count, timeout):
                raise AssertionError(f"{len(records)} of {count} {what} arrived within {timeout} s")
            return list(records)

    def settle(self, timeout: float = 10):
        """Blocks until the server has dealt with everything sent to it so
        far: no connection waits to be accepted, and every open one waits on
        its client with nothing unread."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._settled():
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"{self.label} on port {self.port} is still busy with a connection")
                self._cond.wait(remaining)

    def _settled(self) -> bool:
        if select.select([self._listener], [], [], 0)[0]:
            return False
        waited = []
        for sockets in self._live.values():
            if sockets is None:
                return False
            waited += sockets
        if not waited:
            return True
        # Unread bytes or an end of stream wake the connection's thread.
        if any(self._unread(sock) for sock in waited):
            return False
        return not select.select(waited, [], [], 0)[0]

    @staticmethod
    def _unread(sock: socket.socket) -> bool:
        """Bytes received that select cannot see (a TLS layer's)."""
        return False

    @contextlib.contextmanager
    def _waiting(self, key, *sockets: socket.socket):
        """Marks connection `key` as blocked on its client (on `sockets`) for the duration."""
        with self._cond:
            self._live[key] = list(sockets)
            self._cond.notify_all()
        try:
            yield
        finally:
            with self._cond:
                if key in self._live:
                    self._live[key] = None
                self._cond.notify_all()

    # ----- tear-down
    def stop(self):
        self._stop.set()
        if self._wake_w is not None:
            self._wake_w.send(b"x")
        with self._cond:
            for key in list(self._live):
                self._shut_down(key)
        for thread in self._threads:
            thread.join(10)
        for sock in (self._listener, self._wake_r, self._wake_w):
            if sock is not None:
                sock.close()

    def _shut_down(self, key):
        raise NotImplementedError

    # ----- internals
    def _accepted(self, conn: socket.socket, index: int) -> Tuple[object, Callable]:
        """The key of a new connection and the function that serves it
        (called with the server's lock held)."""
        raise NotImplementedError

    def _accept_loop(self):
        while not self._stop.is_set():
            readable = select.select([self._listener, self._wake_r], [], [])[0]
            if self._wake_r in readable:
                return
            with self._cond:
                if self._stop.is_set():
                    return
                try:
                    conn, _ = self._listener.accept()
                except (BlockingIOError, InterruptedError):
                    continue
                conn.setblocking(True)
                index = self._connections
                self._connections += 1
                key, serve = self._accepted(conn, index)
                self._live[key] = None
                self._cond.notify_all()
            self._spawn(serve, f"{self.label}-{self.port}-conn{index}")

    def _finished(self, key, close: Callable):
        """Forgets a connection that has ended and closes it with `close`."""
        with self._cond:
            self._live.pop(key, None)
            close()
            self._cond.notify_all()
