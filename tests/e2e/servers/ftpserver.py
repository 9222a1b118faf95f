"""Scriptable FTP server for end-to-end tests.

The server listens on 127.0.0.1 (or ::1) on an ephemeral port and serves
every control connection in its own thread.  By default it behaves like a
plain server over a small in-memory tree that the test fills (`add_file`,
`add_dir`, `add_symlink`): login, SYST, PWD, CWD, TYPE, SIZE, MDTM, REST,
RETR, LIST, NLST and every passive and active data-connection command.  In
"unix", "windows" or "vms" flavour it answers SYST, PWD and CWD and writes
listings the way such a server does.  Replies can be scripted per command
(`reply`, `refuse`) and data transfers faulted (`transfer`).  Everything the
client sends is recorded as `Command` objects, in arrival order, exactly as
received; every data connection as a `DataConnection`.
"""
import contextlib
import dataclasses
import ipaddress
import posixpath
import re
import select
import socket
import time
from typing import Callable, Dict, List, Optional, Sequence, Union

from .httpserver import _reset
from .scripted import ScriptedServer

# The modification time of tree entries added without one (2020-01-01 12:00 UTC).
DEFAULT_MTIME = 1577880000
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
VMS_DEVICE = "FTP$ROOT"
DATA_TIMEOUT = 10
SYSTEMS = {"unix": "UNIX Type: L8", "windows": "Windows_NT", "vms": "VMS OpenVMS V8.4"}
# Commands answered before login; everything else gets 530 until then.
BEFORE_LOGIN = {"USER", "PASS", "QUIT", "NOOP", "SYST"}


class _Marker:
    def __init__(self, name: str):
        self.name = name

    def __repr__(self):
        return self.name


# Scripted replies that are not text: close the control connection without
# answering, or never answer (hold the connection until the client leaves).
CLOSE = _Marker("CLOSE")
STALL = _Marker("STALL")


@dataclasses.dataclass
class Command:
    """One command line as received."""
    conn: int          # index of its control connection, in accept order
    index: int         # position among the commands on that connection
    raw: bytes         # the bytes as received, line end included
    line: str          # without its line end ("\r\n", or a bare "\n")
    word: str          # the command word in upper case
    argument: str      # the text after the first blank ("" when none)
    complete: bool = True  # False when the client left in mid-line


@dataclasses.dataclass
class Transfer:
    """How the server carries out one data transfer (RETR, LIST, NLST).

    Fault offsets count the bytes written to the data connection.  `final`
    is the reply after the data; by default 226, or 426 after a fault."""
    data: Optional[bytes] = None         # sent instead of the file or listing
    close_after: Optional[int] = None    # write this many bytes, then close
    reset_after: Optional[int] = None    # write this many bytes, then reset
    stall_after: Optional[int] = None    # write this many bytes, then hold
    preliminary: Optional[str] = None    # instead of the 150 reply
    final: Optional[str] = None


@dataclasses.dataclass
class DataConnection:
    """One data connection, after its transfer ended."""
    conn: int                 # its control connection
    command: str              # the command line that used it
    mode: str                 # "passive" or "active"
    local: tuple              # the server's end (address, port, ...)
    peer: tuple               # the client's end
    sent: int = 0             # bytes written
    outcome: str = "complete"  # "complete", "cut", "reset", "stalled", "client-closed"


@dataclasses.dataclass
class Node:
    kind: str                 # "file", "dir" or "link"
    mtime: float
    mode: int
    data: bytes = b""
    target: str = ""          # of a link, as listed


ReplyText = Union[str, bytes, _Marker, None]
ReplySource = Union[ReplyText, Callable[[Command], ReplyText]]


class _Script:
    """Items used in turn; the last one repeats."""

    def __init__(self, items: Sequence):
        self.items = list(items)
        self.hits = 0

    def next(self):
        item = self.items[min(self.hits, len(self.items) - 1)]
        self.hits += 1
        return item


def _script_key(key: str) -> str:
    word, _, argument = key.strip().partition(" ")
    return f"{word.upper()} {argument}" if argument else word.upper()


def _items(replies) -> tuple:
    if len(replies) == 1 and isinstance(replies[0], (list, tuple)):
        replies = tuple(replies[0])
    if not replies:
        raise ValueError("at least one reply is needed")
    return replies


class _PeerGone(Exception):
    """The client closed or reset the control connection."""


class FTPServer(ScriptedServer):
    """The scriptable server; `start()` it, fill the tree, read `commands`."""
    label = "FTP server"

    def __init__(self, host: str = "127.0.0.1", flavour: str = "unix"):
        if flavour not in SYSTEMS:
            raise ValueError(f"unknown flavour {flavour!r}")
        super().__init__(host)
        self.flavour = flavour
        self.listing_format = flavour      # "unix", "windows" or "vms"
        self.greeting: Union[str, bytes] = "220 trov test FTP server ready."
        self.home = "/"                    # the directory a login starts in
        self.anonymous = True              # with users added: anonymous logins too
        self.pasv_address: Optional[str] = None   # announced in PASV/LPSV replies
        self.active_source: Optional[str] = None  # source address of active connections
        self.tree: Dict[str, Node] = {"/": Node("dir", DEFAULT_MTIME, 0o755)}
        self._listings: Dict[str, bytes] = {}
        self._users: Dict[str, str] = {}
        self._password_prompt = "331 Please specify the password."
        self._replies: Dict[str, _Script] = {}
        self._transfers: Dict[str, _Script] = {}
        self._commands: List[Command] = []
        self._data: List[DataConnection] = []

    # ----- set-up
    def add_file(self, path: str, data: Union[bytes, str] = b"", mtime: float = DEFAULT_MTIME,
                 mode: int = 0o644):
        """A regular file; missing parent directories are made."""
        if isinstance(data, str):
            data = data.encode()
        self._add(path, Node("file", mtime, mode, data=data))
        return self

    def add_dir(self, path: str, mtime: float = DEFAULT_MTIME, mode: int = 0o755):
        self._add(path, Node("dir", mtime, mode))
        return self

    def add_symlink(self, path: str, target: str, mtime: float = DEFAULT_MTIME):
        """A symbolic link; RETR follows it when its target is in the tree."""
        self._add(path, Node("link", mtime, 0o777, target=target))
        return self

    def _add(self, path: str, node: Node):
        path = _normal(path)
        with self._cond:
            parent = posixpath.dirname(path)
            while parent not in self.tree:
                self.tree[parent] = Node("dir", node.mtime, 0o755)
                parent = posixpath.dirname(parent)
            self.tree[path] = node

    def listing(self, path: str, text: Union[bytes, str]):
        """LIST and NLST of directory `path` send `text` verbatim."""
        self._listings[_normal(path)] = text.encode() if isinstance(text, str) else text
        return self

    def add_user(self, user: str, password: str):
        """Once a user is added, only added users (and, with `anonymous`,
        "anonymous" and "ftp" with any password) may log in."""
        self._users[user] = password
        return self

    def otp_challenge(self, text: str):
        """The reply to USER, such as "331 s/key 99 ab12345"; what PASS gets
        is recorded as usual (and checked against an added user's password)."""
        self._password_prompt = text
        return self

    def reply(self, key: str, *replies: Union[ReplySource, Sequence[ReplySource]]):
        """Scripts the replies to a command word ("SYST") or to one exact
        command line ("CWD /pub", which takes precedence).  Several replies
        (or one list) are used in turn; the last one repeats.  A reply is the
        text ("\\n" separates the lines of a multi-line reply; bytes go out
        verbatim), CLOSE, STALL, None (the built-in answer) or a function
        `command -> reply`.  A 2xx reply to USER or PASS logs the client in."""
        with self._cond:
            self._replies[_script_key(key)] = _Script(_items(replies))
        return self

    def refuse(self, key: str, reply: str = "502 Command not implemented."):
        return self.reply(key, reply)

    def transfer(self, key: str, *transfers: Union[Transfer, Sequence[Transfer]]):
        """Scripts how RETR, LIST or NLST ("RETR" or "RETR f.txt", "LIST -a")
        carry out their transfers, used in turn like replies."""
        with self._cond:
            self._transfers[_script_key(key)] = _Script(_items(transfers))
        return self

    def hits(self, key: str) -> int:
        """How often the scripted replies for `key` were used."""
        with self._cond:
            script = self._replies.get(_script_key(key))
            return script.hits if script else 0

    # ----- addresses
    @property
    def origin(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ftp://{host}:{self.port}"

    def url(self, path: str = "/") -> str:
        return self.origin + path

    # ----- what was received
    @property
    def commands(self) -> List[Command]:
        with self._cond:
            return list(self._commands)

    @property
    def lines(self) -> List[str]:
        """The command lines of every connection, in arrival order."""
        return [c.line for c in self.commands]

    @property
    def data_connections(self) -> List[DataConnection]:
        with self._cond:
            return list(self._data)

    def wait_for_commands(self, count: int, timeout: float = 10) -> List[Command]:
        """Blocks until `count` commands have arrived."""
        return self._wait_for(self._commands, count, timeout, "commands")

    def _shut_down(self, session: "_Session"):
        session.shut_down()

    def _accepted(self, conn: socket.socket, index: int):
        session = _Session(self, conn, index)
        return session, lambda: self._serve(session)

    def _serve(self, session: "_Session"):
        try:
            session.run()
        except (_PeerGone, OSError):
            pass
        except Exception as exc:  # a fault in the server itself: reported at tear-down
            self.errors.append(f"connection {session.index}: {exc!r}")
        finally:
            self._finished(session, session.close)

    def _record(self, command: Command):
        with self._cond:
            self._commands.append(command)
            self._cond.notify_all()

    def _record_data(self, record: DataConnection):
        with self._cond:
            self._data.append(record)
            self._cond.notify_all()

    def _scripted(self, scripts: Dict[str, _Script], command: Command):
        """The next scripted item for the command line, else for its word."""
        with self._cond:
            script = (scripts.get(_script_key(command.line)) if command.argument else None) \
                or scripts.get(command.word)
            return script.next() if script else None

    def _login_ok(self, user: str, password: str) -> bool:
        if not self._users:
            return True
        if self.anonymous and user in ("anonymous", "ftp"):
            return True
        return self._users.get(user) == password

    def _resolve(self, path: str) -> Optional[Node]:
        """The tree entry at a normalised path, links followed."""
        path = self._real_path(path)
        return self.tree.get(path) if path else None

    def _real_path(self, path: str) -> Optional[str]:
        """The path with links followed; None for a dangling or looping link."""
        for _ in range(8):
            node = self.tree.get(path)
            if node is None or node.kind != "link":
                return path
            path = _normal(posixpath.join(posixpath.dirname(path), node.target))
        return None


def _normal(path: str) -> str:
    path = posixpath.normpath("/" + path.lstrip("/"))
    return "/" + path.lstrip("/")


class _Reader:
    """Reads command lines from one control connection."""

    def __init__(self, session: "_Session"):
        self.session = session
        self.buf = b""

    def read_line(self) -> Optional[bytes]:
        """The next line with its line end; None at the end of the stream.
        A partial last line is returned without one."""
        while b"\n" not in self.buf:
            try:
                data = self.session.receive()
            except _PeerGone:
                data = b""
            if not data:
                line, self.buf = self.buf, b""
                return line or None
            self.buf += data
        line, self.buf = self.buf.split(b"\n", 1)
        return line + b"\n"


def _command(conn: int, index: int, raw: bytes) -> Command:
    line = raw[:-1] if raw.endswith(b"\n") else raw
    line = line[:-1] if line.endswith(b"\r") else line
    text = line.decode("utf-8", "surrogateescape")
    word, _, argument = text.partition(" ")
    return Command(conn, index, raw, text, word.upper(), argument, raw.endswith(b"\n"))


class _Session:
    """One control connection: login state, directory, type and data channel."""

    def __init__(self, server: FTPServer, conn: socket.socket, index: int):
        self.server = server
        self.conn = conn
        self.index = index
        self.reader = _Reader(self)
        self.user: Optional[str] = None
        self.logged_in = False
        self.cwd = server.home
        self.ascii = False
        self.rest = 0
        self.passive: Optional[socket.socket] = None   # listening socket after PASV & co.
        self.active: Optional[tuple] = None            # address after PORT & co.
        self.data: Optional[socket.socket] = None
        self.refused = False                           # after a 4xx/5xx greeting

    # ----- socket plumbing
    def waiting(self, *sockets):
        return self.server._waiting(self, *(sockets or (self.conn,)))

    def receive(self) -> bytes:
        # Wait while marked idle, but read only after the mark is cleared:
        # `settle` must never see an idle session whose command was read before
        # it is recorded.
        with self.waiting():
            select.select([self.conn], [], [])
        try:
            return self.conn.recv(65536)
        except ConnectionResetError:
            raise _PeerGone()

    def send(self, text: Union[str, bytes]):
        if isinstance(text, str):
            text = "".join(line + "\r\n" for line in text.split("\n"))
            text = text.encode("utf-8", "surrogateescape")
        self.conn.sendall(text)

    def shut_down(self):
        for sock in (self.conn, self.data):
            if sock is not None:
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.close_data_channel()
        self.conn.close()

    def close_data_channel(self):
        if self.passive is not None:
            self.passive.close()
        self.passive = self.active = None

    # ----- the command loop
    def run(self):
        greeting = self.server.greeting
        self.send(greeting)
        first = greeting[:1] if isinstance(greeting, str) else greeting[:1].decode()
        self.refused = first in ("4", "5")
        number = 0
        while not self.server._stop.is_set():
            raw = self.reader.read_line()
            if raw is None:
                return
            command = _command(self.index, number, raw)
            number += 1
            self.server._record(command)
            if not command.complete or not self.answer(command):
                return

    def answer(self, command: Command) -> bool:
        """Answers one command; False when the session must end."""
        reply = self.server._scripted(self.server._replies, command)
        if callable(reply):
            reply = reply(command)
        if reply is CLOSE:
            return False
        if reply is STALL:
            self.hold()
            return False
        if reply is not None:
            self.note_scripted_login(command, reply)
            self.send(reply)
            return True
        if self.refused:
            self.send("421 Service not available.")
            return True
        if command.word not in BEFORE_LOGIN and not self.logged_in:
            self.send("530 Please login with USER and PASS.")
            return True
        handler = getattr(self, "do_" + command.word, None) if command.word.isalpha() else None
        if handler is None:
            self.send("500 Unknown command.")
            return True
        return handler(command) is not False

    def note_scripted_login(self, command: Command, reply):
        text = reply if isinstance(reply, str) else bytes(reply).decode("latin-1")
        if command.word == "USER":
            self.user = command.argument
        if command.word in ("USER", "PASS") and text.startswith("2"):
            self.logged_in = True

    def hold(self):
        """Keeps the connection, unanswered, until the client leaves."""
        while not self.server._stop.is_set():
            if not self.receive():
                return

    # ----- login and state
    def do_USER(self, command: Command):
        self.user, self.logged_in = command.argument, False
        self.send(self.server._password_prompt)

    def do_PASS(self, command: Command):
        if self.user is None:
            self.send("503 Login with USER first.")
        elif self.server._login_ok(self.user, command.argument):
            self.logged_in, self.cwd = True, self.server.home
            self.send("230 Login successful.")
        else:
            self.send("530 Login incorrect.")

    def do_QUIT(self, command: Command):
        self.send("221 Goodbye.")
        self.conn.shutdown(socket.SHUT_WR)
        while self.receive():
            pass
        return False

    def do_NOOP(self, command: Command):
        self.send("200 NOOP ok.")

    def do_SYST(self, command: Command):
        self.send("215 " + SYSTEMS[self.server.flavour])

    def do_PWD(self, command: Command):
        shown = _vms_form(self.cwd) if self.server.flavour == "vms" else self.cwd
        self.send(f'257 "{shown.replace(chr(34), chr(34) * 2)}" is the current directory')

    def do_CWD(self, command: Command):
        path = self.directory(command.argument)
        node = self.server._resolve(path) if path else None
        if node is None or node.kind != "dir":
            self.send("550 Failed to change directory.")
        else:
            self.cwd = path
            self.send("250 Directory successfully changed.")

    def do_CDUP(self, command: Command):
        self.cwd = posixpath.dirname(self.cwd)
        self.send("250 Directory successfully changed.")

    def directory(self, argument: str) -> Optional[str]:
        """A CWD argument as a tree path: Unix form, or on a VMS server also
        "DEVICE:[A.B]", "[.SUB]", "[-]" and "[]"."""
        if self.server.flavour == "vms" and "[" in argument:
            return _from_vms(argument, self.cwd)
        return self.path(argument)

    def path(self, argument: str) -> str:
        return _normal(posixpath.join(self.cwd, argument))

    def do_TYPE(self, command: Command):
        kind = " ".join(command.argument.upper().split())
        if kind in ("A", "A N"):
            self.ascii = True
            self.send("200 Switching to ASCII mode.")
        elif kind in ("I", "L 8"):
            self.ascii = False
            self.send("200 Switching to Binary mode.")
        else:
            self.send("504 Command not implemented for that parameter.")

    def do_SIZE(self, command: Command):
        node = self.server._resolve(self.path(command.argument))
        if node is None or node.kind != "file":
            self.send("550 Could not get file size.")
        else:
            self.send(f"213 {len(node.data)}")

    def do_MDTM(self, command: Command):
        node = self.server._resolve(self.path(command.argument))
        if node is None or node.kind != "file":
            self.send("550 Could not get file modification time.")
        else:
            self.send("213 " + time.strftime("%Y%m%d%H%M%S", time.gmtime(node.mtime)))

    def do_REST(self, command: Command):
        if not command.argument.isdigit():
            self.send("501 Bad REST argument.")
            return
        self.rest = int(command.argument)
        self.send(f"350 Restart position accepted ({self.rest}).")

    # ----- data channel set-up
    def listen(self) -> int:
        """A new passive listening socket beside the control connection's
        address; returns its port."""
        self.close_data_channel()
        self.passive = socket.socket(self.conn.family, socket.SOCK_STREAM)
        self.passive.bind((self.conn.getsockname()[0], 0))
        self.passive.listen(1)
        return self.passive.getsockname()[1]

    def do_PASV(self, command: Command):
        if self.conn.family != socket.AF_INET:
            self.send("425 PASV needs an IPv4 connection; use EPSV.")
            return
        port = self.listen()
        address = self.server.pasv_address or self.conn.getsockname()[0]
        numbers = address.split(".") + [str(port >> 8), str(port & 255)]
        self.send(f"227 Entering Passive Mode ({','.join(numbers)}).")

    def do_EPSV(self, command: Command):
        wanted = {socket.AF_INET: "1", socket.AF_INET6: "2"}[self.conn.family]
        if command.argument.upper() not in ("", "ALL", wanted):
            self.send(f"522 Network protocol not supported, use ({wanted})")
            return
        self.send(f"229 Entering Extended Passive Mode (|||{self.listen()}|)")

    def do_LPSV(self, command: Command):
        port = self.listen()
        address = ipaddress.ip_address(self.server.pasv_address or self.conn.getsockname()[0])
        packed = address.packed
        numbers = [address.version, len(packed), *packed, 2, port >> 8, port & 255]
        self.send(f"228 Entering Long Passive Mode ({','.join(map(str, numbers))})")

    def do_PORT(self, command: Command):
        numbers = _numbers(command.argument, 6)
        if numbers is None:
            self.send("501 Syntax error in parameters.")
            return
        address = ".".join(map(str, numbers[:4]))
        self.set_active(address, numbers[4] * 256 + numbers[5], "PORT")

    def do_EPRT(self, command: Command):
        parts = command.argument[1:].split(command.argument[:1]) if command.argument else []
        if len(parts) != 4 or parts[0] not in ("1", "2") or not parts[2].isdigit():
            self.send("501 Syntax error in parameters.")
            return
        self.set_active(parts[1], int(parts[2]), "EPRT")

    def do_LPRT(self, command: Command):
        numbers = _numbers(command.argument, None)
        if (not numbers or len(numbers) < 2 or numbers[0] not in (4, 6)
                or len(numbers) != numbers[1] + 5 or numbers[numbers[1] + 2] != 2):
            self.send("501 Syntax error in parameters.")
            return
        length = numbers[1]
        try:
            address = str(ipaddress.ip_address(bytes(numbers[2:2 + length])))
        except ValueError:
            self.send("501 Syntax error in parameters.")
            return
        self.set_active(address, numbers[-2] * 256 + numbers[-1], "LPRT")

    def set_active(self, address: str, port: int, word: str):
        """Takes a client address for the next transfer; like most servers,
        refuses one that is not the client's own."""
        try:
            same = ipaddress.ip_address(address) == ipaddress.ip_address(self.conn.getpeername()[0])
        except ValueError:
            same = False
        if not same or not 0 < port < 65536:
            self.send(f"500 Illegal {word} command.")
            return
        self.close_data_channel()
        self.active = (address, port)
        self.send(f"200 {word} command successful. Consider using PASV.")

    def open_data(self) -> Optional[socket.socket]:
        """The data connection for a transfer: accepted on the passive
        socket or made to the client's active address; None when none came."""
        if self.passive is not None:
            with self.waiting(self.passive, self.conn):
                ready = select.select([self.passive, self.conn], [], [], DATA_TIMEOUT)[0]
            if self.passive not in ready:
                return None
            data, _ = self.passive.accept()
            return data
        if self.active is not None:
            data = socket.socket(self.conn.family, socket.SOCK_STREAM)
            try:
                if self.server.active_source:
                    data.bind((self.server.active_source, 0))
                data.settimeout(DATA_TIMEOUT)
                data.connect(self.active)
                data.settimeout(None)
                return data
            except OSError:
                data.close()
        return None

    # ----- transfers
    def do_RETR(self, command: Command):
        node = self.server._resolve(self.path(command.argument))
        if node is None or node.kind != "file":
            self.rest = 0
            self.send(f"550 {command.argument}: No such file or directory.")
            return
        data = node.data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n") if self.ascii else node.data
        mode = "ASCII" if self.ascii else "BINARY"
        self.run_transfer(command, data[self.rest:],
                          f"150 Opening {mode} mode data connection for {command.argument} "
                          f"({len(data)} bytes).")

    def do_LIST(self, command: Command):
        self.list_directory(command, names_only=False)

    def do_NLST(self, command: Command):
        self.list_directory(command, names_only=True)

    def list_directory(self, command: Command, names_only: bool):
        options, target = _list_arguments(command.argument)
        path = self.path(target)
        node = self.server.tree.get(path)
        real = self.server._real_path(path)
        if node is not None and node.kind == "link" and real in self.server.tree \
                and self.server.tree[real].kind == "dir":
            path, node = real, self.server.tree[real]
        if node is None:
            self.send(f"550 {target}: No such file or directory.")
            return
        text = self.server._listings.get(path)
        if text is None:
            text = _listing(self.server, path, node, "a" in options, names_only)
        self.run_transfer(command, text, "150 Here comes the directory listing.")

    def run_transfer(self, command: Command, data: bytes, preliminary: str):
        script = self.server._scripted(self.server._transfers, command) or Transfer()
        self.rest = 0
        if script.data is not None:
            data = script.data
        mode = "passive" if self.passive is not None else "active"
        conn = self.open_data()
        self.close_data_channel()
        if conn is None:
            self.send("425 Can't open data connection.")
            return
        record = DataConnection(self.index, command.line, mode, conn.getsockname(),
                                conn.getpeername())
        self.data = conn
        try:
            self.send(script.preliminary or preliminary)
            self.write_data(conn, data, script, record)
        finally:
            self.data = None
            conn.close()
            self.server._record_data(record)
        faulted = record.outcome != "complete"
        self.send(script.final or ("426 Connection closed; transfer aborted." if faulted
                                   else "226 Transfer complete."))

    def write_data(self, conn: socket.socket, data: bytes, script: Transfer,
                   record: DataConnection):
        limits = ((script.close_after, "cut"), (script.reset_after, "reset"),
                  (script.stall_after, "stalled"))
        limit, outcome = next(((n, o) for n, o in limits if n is not None), (None, "complete"))
        try:
            conn.sendall(data[:limit])
            record.sent = len(data[:limit])
        except OSError:
            record.outcome = "client-closed"
            return
        record.outcome = outcome
        if outcome == "reset":
            _reset(conn)
        elif outcome == "stalled":
            self.hold_data(conn)

    def hold_data(self, conn: socket.socket):
        """Sends nothing more until the client closes the data connection or
        speaks on the control connection."""
        while not self.server._stop.is_set():
            with self.waiting(conn, self.conn):
                ready = select.select([conn, self.conn], [], [])[0]
            if self.conn in ready:
                return
            try:
                if not conn.recv(65536):
                    return
            except OSError:
                return


def _numbers(text: str, count: Optional[int]) -> Optional[List[int]]:
    parts = text.split(",")
    if (count is not None and len(parts) != count) or not all(p.strip().isdigit() for p in parts):
        return None
    values = [int(p) for p in parts]
    return values if all(v < 256 for v in values) else None


def _list_arguments(argument: str):
    """(option letters, path) of a LIST or NLST argument such as "-la pub"."""
    options = ""
    words = argument.split(" ")
    while words and words[0].startswith("-"):
        options += words.pop(0)[1:]
    return options, " ".join(words)


# ----- path forms of a VMS server

def _vms_form(path: str) -> str:
    parts = [p for p in path.split("/") if p]
    return f"{VMS_DEVICE}:[{'.'.join(parts) or '000000'}]"


def _from_vms(argument: str, cwd: str) -> Optional[str]:
    match = re.fullmatch(r"(?:[^:\[]*:)?\[([^\]]*)\]", argument.strip())
    if match is None:
        return None
    inside = match.group(1)
    if inside in ("", "000000"):
        return cwd if inside == "" else "/"
    if inside.startswith("-"):
        return _normal(posixpath.join(cwd, "..")) if inside == "-" else None
    if inside.startswith("."):
        return _normal(posixpath.join(cwd, *inside[1:].split(".")))
    parts = inside.split(".")
    if parts[0] == "000000":
        parts = parts[1:]
    return _normal("/" + "/".join(parts))


# ----- listings

def _listing(server: FTPServer, path: str, node: Node, dots: bool, names_only: bool) -> bytes:
    if node.kind == "dir":
        prefix = "" if path == "/" else path
        entries = [(name[len(prefix) + 1:], n) for name, n in sorted(server.tree.items())
                   if name != path and posixpath.dirname(name) == path]
    else:
        entries = [(posixpath.basename(path), node)]
    if names_only:
        lines = [name for name, _ in entries]
    elif server.listing_format != "unix":
        # Servers of these kinds have no links: a link shows as what it names.
        entries = [(name, server._resolve(_normal(posixpath.join(path, name))) or entry
                    if entry.kind == "link" else entry) for name, entry in entries]
        lines = _FORMATS[server.listing_format](server, path, node, entries, dots)
    else:
        lines = _FORMATS[server.listing_format](server, path, node, entries, dots)
    return "".join(line + "\r\n" for line in lines).encode("utf-8", "surrogateescape")


def _unix_listing(server, path, node, entries, dots) -> List[str]:
    if dots and node.kind == "dir":
        parent = server.tree.get(posixpath.dirname(path), node)
        entries = [(".", node), ("..", parent)] + entries
    lines = [_unix_line(name, entry) for name, entry in entries]
    blocks = sum((len(e.data) + 1023) // 1024 for _, e in entries if e.kind == "file")
    return [f"total {blocks}"] + lines


def _unix_line(name: str, node: Node) -> str:
    kind = {"file": "-", "dir": "d", "link": "l"}[node.kind]
    bits = "".join(ch if node.mode & (1 << (8 - i)) else "-" for i, ch in enumerate("rwxrwxrwx"))
    size = {"file": len(node.data), "dir": 4096, "link": len(node.target)}[node.kind]
    shown = f"{name} -> {node.target}" if node.kind == "link" else name
    links = 2 if node.kind == "dir" else 1
    return f"{kind}{bits} {links:>3} ftp      ftp  {size:>10} {_unix_date(node.mtime)} {shown}"


def _unix_date(mtime: float) -> str:
    """"Mar  5 12:30" for the last half year, else "Mar  5  2001" (local time)."""
    tm = time.localtime(mtime)
    recent = abs(time.time() - mtime) < 180 * 86400
    last = f"{tm.tm_hour:02d}:{tm.tm_min:02d}" if recent else str(tm.tm_year)
    return f"{MONTHS[tm.tm_mon - 1]} {tm.tm_mday:>2} {last:>5}"


def _windows_listing(server, path, node, entries, dots) -> List[str]:
    """MS-DOS style, names from column 39: "01-31-22  10:00AM  <DIR>  name"."""
    lines = []
    for name, entry in entries:
        tm = time.localtime(entry.mtime)
        hour = tm.tm_hour % 12 or 12
        stamp = (f"{tm.tm_mon:02d}-{tm.tm_mday:02d}-{tm.tm_year % 100:02d}  "
                 f"{hour:02d}:{tm.tm_min:02d}{'PM' if tm.tm_hour >= 12 else 'AM'}")
        field = "       <DIR>         " if entry.kind == "dir" else f"{len(entry.data):>21}"
        lines.append(f"{stamp}{field} {name}")
    return lines


def _vms_listing(server, path, node, entries, dots) -> List[str]:
    lines = [f"Directory {_vms_form(path)}", ""]
    blocks = 0
    for name, entry in entries:
        tm = time.localtime(entry.mtime)
        used = (len(entry.data) + 511) // 512
        blocks += used
        shown = f"{name}.DIR;1" if entry.kind == "dir" else f"{name};1"
        stamp = (f"{tm.tm_mday}-{MONTHS[tm.tm_mon - 1].upper()}-{tm.tm_year} "
                 f"{tm.tm_hour:02d}:{tm.tm_min:02d}:{tm.tm_sec:02d}")
        lines.append(f"{shown:<19} {f'{used}/{used + 1}':<9} {stamp:<20} [FTP,USER] "
                     f"{_vms_protection(entry.mode)}")
    lines += ["", f"Total of {len(entries)} files, {blocks}/{blocks + len(entries)} blocks."]
    return lines


def _vms_protection(mode: int) -> str:
    """Unix permission bits as (system,owner,group,world); write gives W and D."""
    def letters(bits):
        return ("R" if bits & 4 else "") + ("W" if bits & 2 else "") + \
            ("E" if bits & 1 else "") + ("D" if bits & 2 else "")
    return f"(RWED,{letters(mode >> 6)},{letters(mode >> 3)},{letters(mode)})"


_FORMATS = {"unix": _unix_listing, "windows": _windows_listing, "vms": _vms_listing}
