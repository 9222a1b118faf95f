"""A real nginx serving a test's own document root.

nginx runs unprivileged in the foreground as a single process, with its pid
file, error log and temporary directories in the test's directory.  Byte
ranges, keep-alive, If-Modified-Since and directory redirects behave as
nginx does everywhere.
"""
import hashlib
import os
import pathlib
import secrets
import socket
from typing import Optional, Union

from .daemon import Daemon

PATTERN_BLOCK = 1 << 16


class Nginx(Daemon):
    program = "/usr/sbin/nginx"
    package = "nginx-light"
    name = "nginx"
    scheme = "http"

    def __init__(self, workdir: pathlib.Path, extra_config: str = ""):
        """`extra_config` is pasted into the server block (locations, ...)."""
        super().__init__(workdir)
        self.docroot = self.dir / "docroot"
        self.docroot.mkdir(exist_ok=True)
        self.extra_config = extra_config
        self.conf_path = self.dir / "nginx.conf"
        self._token = secrets.token_hex(8)

    def listen_directive(self) -> str:
        return f"listen {self.host}:{self.port};"

    def configure(self):
        d = self.dir
        temp = ""
        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
            path = d / f"{kind}_temp"
            path.mkdir(exist_ok=True)
            temp += f"    {kind}_temp_path {path};\n"
        self.conf_path.write_text(f"""\
daemon off;
master_process off;
worker_processes 1;
pid {d / 'nginx.pid'};
error_log {d / 'error.log'} info;
events {{
    worker_connections 512;
}}
http {{
    access_log off;
{temp}    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    keepalive_requests 10000;
    server_tokens off;
    server {{
        {self.listen_directive()}
        server_name localhost;
        root {self.docroot};
        location = /.ready-{self._token} {{
            return 204;
        }}
{self.extra_config}
    }}
}}
""")

    def command(self):
        return [self.program, "-p", str(self.dir), "-c", str(self.conf_path),
                "-e", str(self.dir / "error.log")]

    def log_files(self):
        return [self.dir / "error.log"]

    def probe(self, sock: socket.socket) -> bool:
        sock.sendall(f"GET /.ready-{self._token} HTTP/1.0\r\nHost: localhost\r\n\r\n".encode())
        reply = b""
        while True:
            data = sock.recv(4096)
            if not data:
                break
            reply += data
        return reply.startswith(b"HTTP/1.1 204")

    def url(self, path: str = "/") -> str:
        return f"{self.scheme}://{self.host}:{self.port}{path}"

    def path(self, name: str) -> pathlib.Path:
        return self.docroot / name

    def write(self, name: str, content: Union[bytes, str], mtime: Optional[float] = None):
        """Puts a document under the root; `mtime` (epoch) sets its
        modification time, which nginx sends as Last-Modified."""
        path = self.path(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def write_pattern(self, name: str, size: int, mtime: Optional[float] = None) -> str:
        """Writes `size` bytes in which no two 64 KiB blocks are alike (so a
        misplaced block changes the digest) without holding them in memory;
        returns the SHA-256 hex digest of the content."""
        path = self.path(name)
        path.parent.mkdir(parents=True, exist_ok=True)
        digest = hashlib.sha256()
        seed = secrets.token_bytes(PATTERN_BLOCK)
        with open(path, "wb") as out:
            written = 0
            block = 0
            while written < size:
                chunk = (block.to_bytes(8, "big") + seed[8:])[:size - written]
                out.write(chunk)
                digest.update(chunk)
                written += len(chunk)
                block += 1
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return digest.hexdigest()
