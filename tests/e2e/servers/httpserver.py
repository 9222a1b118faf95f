"""Scriptable HTTP/1.1 server and forward proxy for end-to-end tests.

The server listens on 127.0.0.1 on an ephemeral port and serves every
connection in its own thread.  What it answers is declared up front with
`route()`: a path (origin-form requests), an absolute URL (requests sent to it
as a proxy, so any host name works without DNS) or "CONNECT host:port".  Each
route holds one `Reply` or a sequence of them, used in turn.  Everything the
client sends is recorded as `Request` objects, in arrival order, exactly as
received.  Given an `ssl.SSLContext` as `tls`, the server speaks HTTPS: each
accepted connection runs the TLS handshake in its own thread before requests
are read from it.
"""
import dataclasses
import email.utils
import http
import select
import socket
import ssl
import struct
import threading
import time
import urllib.parse
from typing import Callable, List, Optional, Sequence, Tuple, Union

from .scripted import ScriptedServer

MAX_HEAD = 1 << 20
DEFAULT_PORTS = {"http": 80, "https": 443, "ftp": 21}


class Auto:
    """Marker for a value the server computes (the default Content-Length)."""

    def __repr__(self):
        return "AUTO"


AUTO = Auto()


@dataclasses.dataclass(frozen=True)
class Raw:
    """Bytes written verbatim inside a chunked body (for malformed chunk lines)."""
    data: bytes


@dataclasses.dataclass
class Reply:
    """One scripted answer.

    The head is the status line, then `headers` in the given order, then the
    headers the server adds itself (Last-Modified, Content-Range,
    Transfer-Encoding, Content-Length) unless `headers` already has them.
    Fault offsets count the bytes written after the head (the body as it
    goes on the wire, chunk lines included; for `raw`, from its first byte).
    """
    status: int = 200
    body: Union[bytes, str] = b""
    headers: Sequence[Tuple[str, str]] = ()
    reason: Optional[str] = None
    # Written verbatim instead of a built reply; the connection closes after it.
    raw: Optional[bytes] = None
    # Chunked body: bytes items are framed as chunks, Raw items written as they
    # are; `chunks_end` follows (b"" leaves the body unterminated).
    chunks: Optional[Sequence[Union[bytes, Raw]]] = None
    chunks_end: bytes = b"0\r\n\r\n"
    # AUTO: the true length; None: no Content-Length; an int: that value
    # (a wrong one also closes the connection after the body).
    content_length: Union[int, None, Auto] = AUTO
    close: bool = False           # close the connection after this reply
    delay: float = 0              # seconds to wait before answering
    close_after: Optional[int] = None   # write this many bytes, then close
    reset_after: Optional[int] = None   # write this many bytes, then reset
    stall_after: Optional[int] = None   # write this many bytes, then hold
    stall: bool = False           # never answer; hold until the client leaves
    reset: bool = False           # answer with a connection reset
    ranges: bool = False          # honour "Range: bytes=..." on a 200 reply
    last_modified: Union[int, float, str, None] = None  # epoch or HTTP date
    # After this reply (to a CONNECT), relay the connection to (host, port).
    tunnel: Optional[Tuple[str, int]] = None
    not_modified: bool = False    # 304 when If-Modified-Since is not older

    def __post_init__(self):
        if isinstance(self.body, str):
            self.body = self.body.encode()


def http_date(when: Union[int, float, str]) -> str:
    if isinstance(when, str):
        return when
    return email.utils.formatdate(when, usegmt=True)


def _parse_http_date(text: str) -> Optional[float]:
    try:
        return email.utils.parsedate_to_datetime(text).timestamp()
    except (TypeError, ValueError, IndexError):
        return None


@dataclasses.dataclass
class Request:
    """One request as received."""
    conn: int            # index of its connection, in accept order
    index: int           # position among the requests on that connection
    raw: bytes           # head and body bytes exactly as received
    request_line: str
    header_lines: List[str]   # without line ends, order and case preserved
    body: bytes          # the body (de-chunked when sent chunked)
    method: str
    target: str
    version: str
    route: Optional[str]  # the normalised key it was routed by; None if malformed
    complete: bool = True  # False when the client left before the request ended

    @property
    def lines(self) -> List[str]:
        """The request line followed by the header lines."""
        return [self.request_line, *self.header_lines]

    @property
    def headers(self) -> List[Tuple[str, str]]:
        out = []
        for line in self.header_lines:
            name, sep, value = line.partition(":")
            if sep:
                out.append((name, value.strip(" \t")))
        return out

    @property
    def header_names(self) -> List[str]:
        return [name for name, _ in self.headers]

    def header(self, name: str, default=None) -> Optional[str]:
        """Value of the first header of that name (case-insensitive)."""
        values = self.header_all(name)
        return values[0] if values else default

    def header_all(self, name: str) -> List[str]:
        return [v for n, v in self.headers if n.lower() == name.lower()]


def route_key(where: str) -> str:
    """Normalises a route: a path stays as it is; an absolute URL loses its
    user info and default port and gets a lower-case scheme and host;
    "CONNECT host:port" gets a lower-case host."""
    if where.startswith("CONNECT "):
        return "CONNECT " + where[len("CONNECT "):].strip().lower()
    if "://" not in where:
        return where
    parts = urllib.parse.urlsplit(where)
    scheme = parts.scheme.lower()
    host = (parts.hostname or "").lower()
    if ":" in host:
        host = f"[{host}]"
    if parts.port is not None and parts.port != DEFAULT_PORTS.get(scheme):
        host += f":{parts.port}"
    path = where.split("://", 1)[1]
    slash = path.find("/")
    path = path[slash:] if slash >= 0 else "/"
    return f"{scheme}://{host}{path}"


ReplySource = Union[Reply, Callable[[Request], Reply]]


class _Route:
    def __init__(self, replies: Sequence[ReplySource]):
        self.replies = list(replies)
        self.hits = 0

    def next(self, request: Request) -> Reply:
        reply = self.replies[min(self.hits, len(self.replies) - 1)]
        self.hits += 1
        return reply(request) if callable(reply) else reply


class _PeerGone(Exception):
    """The client closed or reset the connection."""


class HTTPServer(ScriptedServer):
    """The scriptable server; `start()` it, `route()` replies, read `requests`."""
    label = "httpserver"

    def __init__(self, host: str = "127.0.0.1", tls: Optional[ssl.SSLContext] = None):
        super().__init__(host)
        self.tls = tls
        # With `tls`: completed handshakes, and the failed ones (a client
        # refusing the certificate, say), which are not server faults.
        self.handshakes = 0
        self.handshake_errors: List[str] = []
        self.default = Reply(404, b"not found\n", [("Content-Type", "text/plain")])
        self._routes = {}
        self._requests: List[Request] = []

    # ----- set-up
    def route(self, where: str, *replies: Union[ReplySource, Sequence[ReplySource]]):
        """Scripts the replies for a path, an absolute URL or "CONNECT host:port".
        Several replies (or one list) are used in turn; the last one repeats."""
        if len(replies) == 1 and isinstance(replies[0], (list, tuple)):
            replies = tuple(replies[0])
        if not replies:
            raise ValueError("route() needs at least one reply")
        with self._cond:
            self._routes[route_key(where)] = _Route(replies)
        return self

    def serve_file(self, where: str, data: Union[bytes, str], last_modified=None,
                   headers: Sequence[Tuple[str, str]] = (), **kw):
        """A static document as a typical server gives it: ranges honoured and
        If-Modified-Since answered with 304 when `last_modified` is set."""
        return self.route(where, Reply(200, data, headers, ranges=True,
                                       last_modified=last_modified,
                                       not_modified=last_modified is not None, **kw))

    def hits(self, where: str) -> int:
        with self._cond:
            route = self._routes.get(route_key(where))
            return route.hits if route else 0

    # ----- addresses
    @property
    def origin(self) -> str:
        scheme = "https" if self.tls else "http"
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{scheme}://{host}:{self.port}"

    def url(self, path: str = "/") -> str:
        return self.origin + path

    @property
    def proxy_url(self) -> str:
        return self.origin + "/"

    # ----- what was received
    @property
    def requests(self) -> List[Request]:
        with self._cond:
            return list(self._requests)

    def wait_for_requests(self, count: int, timeout: float = 10) -> List[Request]:
        """Blocks until `count` requests have arrived."""
        return self._wait_for(self._requests, count, timeout, "requests")

    def settle(self, timeout: float = 10):
        """As ScriptedServer.settle.  Call it once the client has gone (the
        `trov` fixture does), so that `requests` and `connections` are
        complete; connections a proxy keeps open for reuse do not hold it up."""
        super().settle(timeout)

    _unread = staticmethod(lambda conn: _pending(conn) > 0)

    def _shut_down(self, conn: socket.socket):
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _accepted(self, conn: socket.socket, index: int):
        return conn, lambda: self._serve(conn, index)

    def _handshake(self, conn: socket.socket) -> Optional[ssl.SSLSocket]:
        """Wraps an accepted connection in TLS; None when the handshake failed
        (the connection is then closed and forgotten)."""
        try:
            conn.settimeout(10)
            wrapped = self.tls.wrap_socket(conn, server_side=True)
            wrapped.settimeout(None)
        except (ssl.SSLError, OSError) as exc:
            with self._cond:
                self.handshake_errors.append(str(exc))
            self._finished(conn, conn.close)
            return None
        with self._cond:
            self.handshakes += 1
            self._live.pop(conn, None)
            self._live[wrapped] = None
            self._cond.notify_all()
        return wrapped

    def _serve(self, conn: socket.socket, index: int):
        if self.tls is not None:
            conn = self._handshake(conn)
            if conn is None:
                return
        try:
            reader = _Reader(conn, lambda: self._waiting(conn, conn))
            number = 0
            while not self._stop.is_set():
                request = reader.read_request(index, number)
                if request is None:
                    break
                number += 1
                reply = self._record_and_route(request)
                if not self._answer(conn, request, reply, reader):
                    break
        except _PeerGone:
            pass
        except OSError:
            pass
        except Exception as exc:  # a fault in the server itself: reported at tear-down
            self.errors.append(f"connection {index}: {exc!r}")
        finally:
            self._finished(conn, conn.close)

    def _record_and_route(self, request: Request) -> Reply:
        with self._cond:
            self._requests.append(request)
            self._cond.notify_all()
            if request.route is None:
                return Reply(400, b"bad request\n", close=True)
            route = self._routes.get(request.route)
            if route is None:
                return self.default
            return route.next(request)

    def _answer(self, conn: socket.socket, request: Request, reply: Reply,
                reader: "_Reader") -> bool:
        """Writes the reply; False when the connection must end."""
        waiting = reader.waiting
        if reply.delay:
            with waiting():
                if not _wait_while_peer_stays(conn, reply.delay, self._stop):
                    return False
        if reply.stall:
            _hold_until_peer_leaves(conn, self._stop, waiting)
            return False
        if reply.reset:
            _reset(conn)
            return False
        if reply.raw is not None:
            head, payload, keep = b"", reply.raw, False
        else:
            head, payload, keep = _build(request, reply)
        conn.sendall(head)
        for limit, fault in ((reply.close_after, "close"), (reply.reset_after, "reset"),
                             (reply.stall_after, "stall")):
            if limit is not None:
                conn.sendall(payload[:limit])
                if fault == "reset":
                    _reset(conn)
                elif fault == "stall":
                    _hold_until_peer_leaves(conn, self._stop, waiting)
                return False
        conn.sendall(payload)
        if reply.tunnel is not None:
            _relay(conn, reply.tunnel, reader.take_buffered(), self._stop, waiting)
            return False
        if not keep or reply.close or _client_wants_close(request):
            conn.shutdown(socket.SHUT_WR)
            _drain(conn, waiting)
            return False
        return True


def _client_wants_close(request: Request) -> bool:
    tokens = [t.strip().lower() for v in request.header_all("Connection") for t in v.split(",")]
    if "close" in tokens:
        return True
    return request.version == "HTTP/1.0" and "keep-alive" not in tokens


def _range_of(request: Request, size: int):
    """(first, last) for a single "bytes=" range, "unsatisfiable", or None."""
    value = request.header("Range")
    if not value or not value.strip().lower().startswith("bytes="):
        return None
    first_range = value.strip()[6:].split(",")[0].strip()
    first, dash, last = first_range.partition("-")
    if not dash:
        return None
    try:
        if first == "":
            count = int(last)
            return (max(0, size - count), size - 1) if count > 0 and size else "unsatisfiable"
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start >= size:
        return "unsatisfiable"
    return start, min(end, size - 1)


def _build(request: Request, reply: Reply):
    """Head bytes, payload bytes and whether the connection may stay open."""
    status, body = reply.status, reply.body
    extra = []
    if reply.last_modified is not None:
        extra.append(("Last-Modified", http_date(reply.last_modified)))
    if reply.not_modified and reply.last_modified is not None and status == 200:
        since = _parse_http_date(request.header("If-Modified-Since") or "")
        modified = _parse_http_date(http_date(reply.last_modified))
        if since is not None and modified is not None and int(modified) <= int(since):
            status, body = 304, b""
    if reply.ranges and status == 200:
        extra.append(("Accept-Ranges", "bytes"))
        wanted = _range_of(request, len(body))
        if wanted == "unsatisfiable":
            status = 416
            extra.append(("Content-Range", f"bytes */{len(body)}"))
            body = b""
        elif wanted is not None:
            first, last = wanted
            status = 206
            extra.append(("Content-Range", f"bytes {first}-{last}/{len(body)}"))
            body = body[first:last + 1]
    if reply.chunks is not None:
        extra.append(("Transfer-Encoding", "chunked"))
        body = b"".join(c.data if isinstance(c, Raw) else b"%x\r\n%s\r\n" % (len(c), c)
                        for c in reply.chunks) + reply.chunks_end
    bodiless = status < 200 or status in (204, 304) or (
        request.method == "CONNECT" and status < 300)
    keep = True
    if reply.content_length is AUTO:
        if reply.chunks is None and not bodiless:
            extra.append(("Content-Length", str(len(body))))
    elif reply.content_length is not None:
        extra.append(("Content-Length", str(reply.content_length)))
        keep = reply.content_length == len(body)
    declared = {name.lower() for name, _ in reply.headers}
    if any(n.lower() == "connection" and "close" in v.lower() for n, v in reply.headers):
        keep = False
    headers = list(reply.headers) + [(n, v) for n, v in extra if n.lower() not in declared]
    if reply.chunks is None and reply.content_length is None and not bodiless:
        keep = False  # the body ends where the connection does
    reason = reply.reason if reply.reason is not None else _phrase(status)
    head = f"HTTP/1.1 {status} {reason}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in headers)
    payload = b"" if request.method == "HEAD" or bodiless else body
    return (head + "\r\n").encode("latin-1"), payload, keep


def _phrase(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def _reset(conn: socket.socket):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def _pending(conn: socket.socket) -> int:
    """Bytes TLS has decrypted but still holds back (select cannot see them)."""
    return conn.pending() if isinstance(conn, ssl.SSLSocket) else 0


def _peer_gone(conn: socket.socket) -> bool:
    if _pending(conn):
        return False
    try:
        # Below TLS: the peer's end of stream shows on the socket itself.
        return socket.socket.recv(conn, 1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def _wait_while_peer_stays(conn, seconds: float, stop: threading.Event) -> bool:
    """Waits `seconds`; False as soon as the peer closes or the server stops."""
    deadline = time.monotonic() + seconds
    while not stop.is_set():
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return True
        if select.select([conn], [], [], remaining)[0]:
            if _peer_gone(conn):
                return False
            # Pipelined data is waiting: the peer is still there.
            return not stop.wait(max(0.0, deadline - time.monotonic()))
    return False


def _hold_until_peer_leaves(conn: socket.socket, stop: threading.Event, waiting: Callable):
    while not stop.is_set():
        try:
            with waiting():
                if not conn.recv(65536):
                    return
        except OSError:
            return


def _relay(conn: socket.socket, target: Tuple[str, int], early: bytes,
           stop: threading.Event, waiting: Callable):
    """Copies bytes both ways between the client and `target` until both
    sides have closed; `early` is what the client sent before the tunnel
    stood."""
    with socket.create_connection(target, timeout=10) as upstream:
        upstream.settimeout(None)
        upstream.sendall(early)
        ends = {conn: upstream, upstream: conn}
        open_ends = set(ends)
        while open_ends and not stop.is_set():
            with waiting():
                readable = select.select(list(open_ends), [], [])[0]
            for sock in readable:
                data = sock.recv(65536)
                if data:
                    ends[sock].sendall(data)
                else:
                    open_ends.discard(sock)
                    ends[sock].shutdown(socket.SHUT_WR)


def _drain(conn: socket.socket, waiting: Callable):
    """Reads until the peer closes, so closing our end cannot reset data it
    has not read yet."""
    conn.settimeout(10)
    try:
        while True:
            with waiting():
                if not conn.recv(65536):
                    return
    except OSError:
        pass


class _Reader:
    """Reads requests from one connection."""

    def __init__(self, conn: socket.socket, waiting: Callable):
        self.conn = conn
        self.waiting = waiting
        self.buf = b""

    def _fill(self) -> bool:
        try:
            # Wait for readability while marked idle, but consume the bytes only
            # after the mark is cleared: `settle` must never see an idle
            # connection whose request has been read but is still unrecorded.
            if not _pending(self.conn):
                with self.waiting():
                    select.select([self.conn], [], [])
            data = self.conn.recv(65536)
        except ConnectionResetError:
            raise _PeerGone()
        if not data:
            return False
        self.buf += data
        return True

    def take_buffered(self) -> bytes:
        data, self.buf = self.buf, b""
        return data

    def _take_line(self) -> bytes:
        while b"\n" not in self.buf:
            if not self._fill():
                raise _PeerGone()
        line, self.buf = self.buf.split(b"\n", 1)
        return line + b"\n"

    def _take(self, count: int) -> bytes:
        while len(self.buf) < count:
            if not self._fill():
                raise _PeerGone()
        data, self.buf = self.buf[:count], self.buf[count:]
        return data

    def read_request(self, conn_index: int, number: int) -> Optional[Request]:
        while True:
            end = self._head_end()
            if end is not None:
                break
            if len(self.buf) > MAX_HEAD:
                raise _PeerGone()
            if not self._fill():
                if self.buf:
                    request = self._request(conn_index, number, self.buf, b"", partial=True)
                    request.complete = False
                    return request
                return None
        head, self.buf = self.buf[:end], self.buf[end:]
        request = self._request(conn_index, number, head, b"")
        if request.route is None:
            return request
        raw_body, body, complete = self._read_body(request)
        request.raw = head + raw_body
        request.body = body
        if not complete:
            request.complete = False
            request.route = None
        return request

    def _head_end(self) -> Optional[int]:
        # Blank lines before a request line are tolerated, as servers do, but
        # stay in the recorded bytes.
        lead = len(self.buf) - len(self.buf.lstrip(b"\r\n"))
        candidates = [i + n for i, n in ((self.buf.find(b"\r\n\r\n", lead), 4),
                                         (self.buf.find(b"\n\n", lead), 2)) if i >= 0]
        return min(candidates) if candidates else None

    def _request(self, conn_index, number, head: bytes, body: bytes, partial=False) -> Request:
        lines = head.decode("latin-1").split("\n")
        lines = [line[:-1] if line.endswith("\r") else line for line in lines]
        while lines and lines[-1] == "":
            lines.pop()
        while lines and lines[0] == "":
            lines.pop(0)
        request_line = lines[0] if lines else ""
        parts = request_line.split(" ")
        method, target, version = (parts + ["", "", ""])[:3] if len(parts) == 3 else ("", "", "")
        route = None
        if not partial and method and version.startswith("HTTP/"):
            try:
                if method == "CONNECT":
                    route = route_key("CONNECT " + target)
                elif "://" in target:
                    route = route_key(target)
                else:
                    route = target
            except ValueError:  # an unparsable URL: answered 400
                route = None
        return Request(conn_index, number, head + body, request_line, lines[1:], body,
                       method, target, version, route)

    def _read_body(self, request: Request):
        """(wire bytes, body, complete); a malformed or cut body is incomplete."""
        encoding = (request.header("Transfer-Encoding") or "").lower()
        length = request.header("Content-Length")
        raw, body = b"", b""
        try:
            if "chunked" in encoding:
                while True:
                    line = self._take_line()
                    raw += line
                    size = int(line.split(b";")[0].strip(), 16)
                    if size == 0:
                        while True:
                            trailer = self._take_line()
                            raw += trailer
                            if trailer in (b"\r\n", b"\n"):
                                return raw, body, True
                    data = self._take(size)
                    raw += data
                    body += data
                    raw += self._take_line()
            elif length is not None and length.strip().isdigit():
                raw = body = self._take(int(length))
            return raw, body, True
        except ValueError:
            return raw, body, False
        except _PeerGone:
            raw += self.buf
            self.buf = b""
            return raw, body, False
