"""Behaviour against real peers and real conditions: connection reuse with
Python's http.server, framing, background start-up, file names, progress rates
and local failures."""
import functools
import os
import re
import http.server
import subprocess
import threading

import pytest

from conftest import BINARY
from servers import Reply


@pytest.fixture(autouse=True)
def _empty_user_startup_file(trov):
    trov.user_rc.write_text("")


class _CountingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.connections = 0
        self.lock = threading.Lock()

    def process_request(self, request, client_address):
        with self.lock:
            self.connections += 1
        super().process_request(request, client_address)


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class _Http11(_Quiet):
    protocol_version = "HTTP/1.1"


class _Http10KeepAlive(_Quiet):
    """Answers "HTTP/1.0" and keeps the connection, saying so."""

    def parse_request(self):
        ok = super().parse_request()
        self.close_connection = not ok
        return ok

    def end_headers(self):
        self.send_header("Connection", "keep-alive")
        super().end_headers()


@pytest.fixture
def python_server(tmp_path):
    started = []

    def start(handler):
        docroot = tmp_path / "docroot"
        docroot.mkdir(exist_ok=True)
        server = _CountingServer(("127.0.0.1", 0), functools.partial(handler, directory=str(docroot)))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        started.append(server)
        return server, docroot

    yield start
    for server in started:
        server.shutdown()
        server.server_close()


@pytest.mark.parametrize("handler, connections", [
    (_Quiet, 50),             # HTTP/1.0 without keep-alive closes after each reply
    (_Http10KeepAlive, 1),
    (_Http11, 1),
])
def test_connection_reuse_follows_the_reply(trov, python_server, handler, connections):
    server, docroot = python_server(handler)
    port = server.server_address[1]
    names = [f"f{i:02d}.txt" for i in range(50)]
    for name in names:
        (docroot / name).write_text(f"body of {name}\n")
    urls = "".join(f"http://127.0.0.1:{port}/{name}\n" for name in names)
    run = trov("-t", "1", "-nv", "-i", "list", files={"list": urls})
    assert run.status == 0, run.stderr
    assert "No data received" not in run.stderr
    files = run.files()
    assert [n for n in names if files.get(n) != f"body of {n}\n".encode()] == []
    assert server.connections == connections


RAW_GZIP_LAST = (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\n"
                 b"3\r\nxyz\r\n0\r\n\r\n")


@pytest.mark.parametrize("reply, saved, connections", [
    # The last coding is chunked: the framing goes, the earlier coding stays on the data.
    (Reply(200, headers=[("Transfer-Encoding", "gzip, chunked"), ("Content-Length", "99")],
           chunks=[b"abc"]), b"abc", 1),
    (Reply(200, headers=[("Transfer-Encoding", "gzip,  Chunked ")], chunks=[b"ab", b"c"]), b"abc", 1),
    # Another last coding: the body runs to the close, whatever the length says.
    (Reply(raw=RAW_GZIP_LAST), b"3\r\nxyz\r\n0\r\n\r\n", 2),
])
def test_last_transfer_coding_frames_the_body(trov, http_server, reply, saved, connections):
    http_server.route("/f", reply)
    http_server.route("/g", Reply(200, b"next"))
    run = trov("-t", "1", http_server.url("/f"), http_server.url("/g"))
    assert run.status == 0, run.stderr
    assert run.files() == {"f": saved, "g": b"next"}
    assert http_server.connections == connections


def test_response_head_faults(trov, http_server):
    http_server.route("/folded", Reply(raw=b"HTTP/1.1 200 OK\r\n Date: today\r\nContent-Length: 2\r\n\r\nok"))
    http_server.route("/long", Reply(raw=b"HTTP/1.1 200 OK\r\nX-Big: " + b"x" * 70000 + b"\r\n\r\n"))
    run = trov("-t", "1", http_server.url("/folded"))
    assert run.status == 0, run.stderr
    assert "awaiting response... 200 OK\n" in run.stderr
    assert run.files() == {"folded": b"ok"}
    run = trov("-t", "1", http_server.url("/long"))
    assert "Read error (Message too long) in headers.\n" in run.stderr
    assert "Cannot allocate memory" not in run.stderr


def test_failure_messages_end_their_lines(trov, http_server):
    http_server.route("CONNECT secure.example:443", Reply(403, b"no tunnels"))
    run = trov("--tries=1", "https://secure.example/f", env={"https_proxy": http_server.proxy_url})
    assert "Proxy tunneling failed: Forbidden\nUnable to establish SSL connection.\n" in run.stderr
    # A regular file where a directory must go fails for root too.
    http_server.route("/f", Reply(200, b"data"))
    run = trov("--tries=1", "-P", "plain/sub", http_server.url("/f"), files={"plain": "file"})
    assert run.status == 3
    assert "plain/sub: Not a directory\nplain/sub/f: Not a directory\n" in run.stderr


@pytest.mark.parametrize("locale, saved", [
    ("C.UTF-8", "café-–.txt".encode()),
    ("C", b"caf\xc3\xa9-\xe2%80%93.txt"),  # bytes 0x80 to 0x9F are controls outside UTF-8
])
def test_utf8_file_names_from_nginx(trov, nginx, locale, saved):
    nginx.write("café-–.txt", "utf-8 name\n")
    run = trov("-t", "1", nginx.url("/caf%C3%A9-%E2%80%93.txt"), env={"LC_ALL": locale})
    assert run.status == 0, run.stderr
    assert {os.fsencode(name): data for name, data in run.files().items()} == {saved: b"utf-8 name\n"}


READ_ONLY_CWD = """
mount -t tmpfs -o ro tmpfs "$1" && cd "$1" || exit 98
touch probe 2>/dev/null && exit 99   # writable after all: the case would prove nothing
shift
exec "$@"
"""


@pytest.mark.parametrize("where, args, message", [
    ("a log path under a regular file", ["-o", "plain/log"], "trov: plain/log: Not a directory\n"),
    ("a read-only working directory", [], "trov: trov-log: Read-only file system\n"),
])
def test_background_without_a_usable_log_does_not_fork(trov, where, args, message):
    trov.write("plain", "a file")
    command = [str(BINARY), "-b", *args, "http://127.0.0.1:9/f"]
    if not args:
        (trov.base / "ro").mkdir()
        command = ["unshare", "--mount", "--map-root-user", "sh", "-c", READ_ONLY_CWD, "sh",
                   str(trov.base / "ro"), *command]
    proc = subprocess.run(command, cwd=trov.cwd, env=trov.env(), capture_output=True, timeout=60)
    assert (proc.returncode, proc.stdout.decode(), proc.stderr.decode()) == (1, "", message), where


UNIT = {" ": 1, "K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}
# The statistics after a row's head (7 columns) and its 50 dots in groups of 10.
STATS = re.compile(r"(?: *\d+%)? +(\d+(?:\.\d+)?)([ KMG])(?:=([\d.]+)s| .*)?")


def test_dot_rates_are_consistent_with_the_transfer(trov, http_server):
    # 256 KiB reads at loopback speed complete several 50K rows at once.
    size = 700 * 1000
    http_server.route("/f.bin", Reply(200, b"x" * size))
    run = trov("-o", "log", http_server.url("/f.bin"))
    assert run.status == 0, run.stderr
    rows = [STATS.fullmatch(line[62:]) for line in run.text("log").split("\n") if re.match(r" +\d+K ", line)]
    assert len(rows) == 14 and all(rows), run.text("log")
    row_bytes = [51200] * 13 + [size - 13 * 51200]
    times = [n / (float(m.group(1)) * UNIT[m.group(2)]) if float(m.group(1)) else float("inf")
             for n, m in zip(row_bytes, rows)]
    # No copy on this machine moves 64 GiB a second: a row's time has that
    # lower bound (an absurd rate is one computed over no time at all).
    assert all(t >= n / 64 / 1024 ** 3 for n, t in zip(row_bytes, times)), run.text("log")
    assert rows[-1].group(3) is not None


def test_a_stall_counts_in_the_final_rate_and_time(trov, http_server):
    http_server.route("/s", Reply(200, body=b"x" * 100000, stall_after=60000))
    run = trov("--tries=1", "--read-timeout=1", http_server.url("/s"))
    assert run.status == 4, run.stderr
    # The read timed out after at least a second without data.
    final = re.search(r"=([\d.]+)s\n", run.stderr)
    assert final and float(final.group(1)) >= 1.0, run.stderr
    rate = re.search(r"\(([\d.]+) ([KMG]?)B/s\) - Read error at byte 60000/100000 ", run.stderr)
    assert rate, run.stderr
    # The rate is shown rounded to its last digit: allow half of that digit.
    digits = rate.group(1).partition(".")[2]
    shown_low = float(rate.group(1)) - 0.5 * 10 ** -len(digits)
    assert shown_low * UNIT[rate.group(2) or " "] <= 60000
