"""End-to-end harness: runs build/trov as a subprocess in a fresh directory.

A test describes a case as data: the command line, the startup files, extra
environment, files to create beforehand; it gets back a `Run` with the exit
status, standard output, standard error and the files left in the directory.

The peers it talks to are fixtures too (see servers/README.md): the scriptable
`http_server` (also a proxy for any host name), the scriptable `ftp_server`, a
real `nginx`, and real forward proxies `squid` / `tinyproxy` (`forward_proxy`
is squid).
"""
import dataclasses
import os
import pathlib
import subprocess

import pytest

from servers import FTPServer, HTTPServer, Lighttpd, Nginx, Proftpd, ServerUnavailable, Squid, Tinyproxy, Vsftpd, stop_all

# Scriptable servers of the running test; after a trov run they are given time
# to deal with everything it sent, so that what they recorded is complete.
_LIVE_SERVERS = []

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = pathlib.Path(os.environ.get("TROV_BINARY", ROOT / "build" / "trov"))


@dataclasses.dataclass
class Run:
    status: int
    stdout: str
    stderr: str
    cwd: pathlib.Path

    def files(self):
        """Every regular file left under the work directory, relative path -> bytes."""
        out = {}
        for p in sorted(self.cwd.rglob("*")):
            if p.is_file() and not p.is_symlink():
                out[str(p.relative_to(self.cwd))] = p.read_bytes()
        return out

    def text(self, name):
        return (self.cwd / name).read_text(errors="replace")


class Trov:
    """Runs trov with a controlled environment inside one temporary directory."""

    def __init__(self, tmp_path):
        self.base = tmp_path
        self.cwd = tmp_path / "work"
        self.home = tmp_path / "home"
        self.cwd.mkdir()
        self.home.mkdir()
        self.system_rc = tmp_path / "system.trovrc"
        self.user_rc = self.home / ".trovrc"
        self.system_rc.write_text("")
        self.user_rc.write_text("")

    def env(self, extra=None):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LC_ALL": "C",
            "HOME": str(self.home),
            "SYSTEM_TROVRC": str(self.system_rc),
            "TROVRC": str(self.user_rc),
        }
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        if extra:
            for key, value in extra.items():
                if value is None:
                    env.pop(key, None)
                else:
                    env[key] = value
        return env

    def write(self, name, content, base=None):
        path = (base or self.cwd) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            content = content.encode()
        path.write_bytes(content)
        return path

    def __call__(self, *args, system_rc=None, user_rc=None, netrc=None, files=None,
                 env=None, stdin=None, timeout=60):
        if system_rc is not None:
            self.system_rc.write_text(system_rc)
        if user_rc is not None:
            self.user_rc.write_text(user_rc)
        if netrc is not None:
            p = self.write(".netrc", netrc, base=self.home)
            p.chmod(0o600)
        for name, content in (files or {}).items():
            self.write(name, content)
        proc = subprocess.run(
            [str(BINARY), *[str(a) for a in args]],
            cwd=self.cwd, env=self.env(env),
            input=stdin.encode() if isinstance(stdin, str) else stdin,
            stdin=None if stdin is not None else subprocess.DEVNULL,
            capture_output=True, timeout=timeout)
        for server in _LIVE_SERVERS:
            server.settle()
        return Run(proc.returncode, proc.stdout.decode(errors="replace"),
                   proc.stderr.decode(errors="replace"), self.cwd)


@pytest.fixture
def trov(tmp_path):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built")
    return Trov(tmp_path)


def _scripted_factory(kind, label):
    """Yields make(**kw) -> a started scriptable server of `kind`, each on
    its own ephemeral port; all are stopped (and checked) afterwards."""
    started = []

    def make(**kw):
        server = kind(**kw).start()
        started.append(server)
        _LIVE_SERVERS.append(server)
        return server

    yield make
    for server in started:
        _LIVE_SERVERS.remove(server)
    stop_all(started, label)


@pytest.fixture
def make_http_server():
    """Factory for scriptable servers, each on its own ephemeral port:
    make_http_server(host="::1") listens on IPv6."""
    yield from _scripted_factory(HTTPServer, "scriptable server")


@pytest.fixture
def http_server(make_http_server):
    """A started scriptable HTTP server and proxy (servers.HTTPServer)."""
    return make_http_server()


@pytest.fixture
def make_ftp_server():
    """Factory: make_ftp_server(host="::1", flavour="vms") -> a started
    scriptable FTP server on its own ephemeral port."""
    yield from _scripted_factory(FTPServer, "scriptable FTP server")


@pytest.fixture
def ftp_server(make_ftp_server):
    """A started scriptable FTP server (servers.FTPServer) on 127.0.0.1."""
    return make_ftp_server()


def _daemon_factory(tmp_path, kind, name):
    """Yields make(**kw) -> a started daemon of `kind`, each in its own
    directory below tmp_path; every daemon made is closed afterwards."""
    started = []

    def make(**kw):
        daemon = kind(tmp_path / f"{name}{len(started)}", **kw)
        started.append(daemon)
        try:
            return daemon.start()
        except ServerUnavailable as exc:
            daemon.close()
            pytest.fail(str(exc))

    yield make
    for daemon in started:
        daemon.close()


@pytest.fixture
def make_nginx(tmp_path):
    """Factory: make_nginx(extra_config="location ... { ... }") -> started Nginx."""
    yield from _daemon_factory(tmp_path, Nginx, "nginx")


@pytest.fixture
def nginx(make_nginx):
    """A started nginx with an empty document root (`nginx.docroot`)."""
    return make_nginx()


@pytest.fixture
def make_lighttpd(tmp_path):
    """Factory: make_lighttpd(realm="trov", protected="/private/", algorithms="MD5") -> started
    Lighttpd asking for Digest credentials under `protected`."""
    yield from _daemon_factory(tmp_path, Lighttpd, "lighttpd")


@pytest.fixture
def make_vsftpd(tmp_path):
    """Factory: make_vsftpd(host="::1") -> started Vsftpd."""
    yield from _daemon_factory(tmp_path, Vsftpd, "vsftpd")


@pytest.fixture
def vsftpd(make_vsftpd):
    """A started vsftpd on 127.0.0.1 with empty anonymous and user roots."""
    return make_vsftpd()


# The real FTP servers a test taking `real_ftpd` or `make_real_ftpd` runs against, one after the other.
REAL_FTP_SERVERS = {"vsftpd": Vsftpd, "proftpd": Proftpd}


@pytest.fixture(params=sorted(REAL_FTP_SERVERS))
def make_real_ftpd(request, tmp_path):
    """Factory: make_real_ftpd(host="::1") -> a started real FTP server, in
    turn each of REAL_FTP_SERVERS (the test id names it)."""
    yield from _daemon_factory(tmp_path, REAL_FTP_SERVERS[request.param], request.param)


@pytest.fixture
def real_ftpd(make_real_ftpd):
    """A started real FTP server on 127.0.0.1 with empty anonymous and user roots."""
    return make_real_ftpd()


@pytest.fixture
def make_squid(tmp_path):
    """Factory: make_squid(hosts=["site.example"]) -> started Squid that
    resolves those names to 127.0.0.1."""
    yield from _daemon_factory(tmp_path, Squid, "squid")


@pytest.fixture
def squid(make_squid):
    return make_squid()


@pytest.fixture
def tinyproxy(tmp_path):
    for make in _daemon_factory(tmp_path, Tinyproxy, "tinyproxy"):
        yield make()


@pytest.fixture
def forward_proxy(squid):
    """The real forward proxy the tests use by default."""
    return squid
