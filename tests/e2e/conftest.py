"""End-to-end harness: runs build/trov as a subprocess in a fresh directory.

A test describes a case as data: the command line, the startup files, extra
environment, files to create beforehand; it gets back a `Run` with the exit
status, standard output, standard error and the files left in the directory.
"""
import dataclasses
import os
import pathlib
import subprocess

import pytest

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
        return Run(proc.returncode, proc.stdout.decode(errors="replace"),
                   proc.stderr.decode(errors="replace"), self.cwd)


@pytest.fixture
def trov(tmp_path):
    if not BINARY.exists():
        pytest.fail(f"{BINARY} is not built")
    return Trov(tmp_path)
