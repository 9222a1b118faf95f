"""What the real FTP servers of the tests have in common: an anonymous root
and one local user's root in the test's directory, files put there by the
test, URLs for either login, and the command lines the server logged."""
import os
import pathlib
import secrets
import socket
import time
from typing import List, Optional, Union

from .daemon import Daemon


class FTPDaemon(Daemon):
    user = "tester"

    def __init__(self, workdir: pathlib.Path, host: str = "127.0.0.1", extra_config: str = ""):
        super().__init__(workdir)
        self.host = host
        self.password = secrets.token_hex(6)
        self.extra_config = extra_config
        self.anon_root = self.dir / "anon"
        self.user_root = self.dir / "home"
        for d in (self.anon_root, self.user_root):
            d.mkdir(exist_ok=True)
            d.chmod(0o755)

    def probe(self, sock: socket.socket) -> bool:
        sock.settimeout(5)
        return sock.recv(64).startswith(b"220")

    def url(self, path: str = "/", login: bool = False) -> str:
        user = f"{self.user}:{self.password}@" if login else ""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"ftp://{user}{host}:{self.port}{path}"

    def write(self, name: str, content: Union[bytes, str], mtime: Optional[float] = None,
              mode: int = 0o644, root: Optional[pathlib.Path] = None) -> pathlib.Path:
        """Puts a file under the anonymous root (or `root`)."""
        path = self.path(name, root)
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        path.chmod(mode)
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path

    def path(self, name: str, root: Optional[pathlib.Path] = None) -> pathlib.Path:
        """The place of `name` under the anonymous root (or `root`), its
        directories made and readable by the server."""
        base = root or self.anon_root
        path = base / name.lstrip("/")
        path.parent.mkdir(parents=True, exist_ok=True)
        for parent in path.relative_to(base).parents:
            (base / parent).chmod(0o755)
        return path

    def settle(self, timeout: float = 10.0):
        """Waits until the sessions the server forked have ended, so that
        what they logged is complete."""
        children = pathlib.Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if not children.read_text().split():
                    return
            except OSError:  # the server is gone
                return
            time.sleep(0.01)

    def commands(self) -> List[str]:
        """The command lines the server received, in order, once its
        sessions have ended."""
        self.settle()
        return self.logged_commands()

    def logged_commands(self) -> List[str]:
        raise NotImplementedError

    @property
    def origin(self) -> str:
        return self.url("")
