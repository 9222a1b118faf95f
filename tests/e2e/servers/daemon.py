"""Running a real server program for one test: a free port, a configuration
in the test's own directory, readiness by connecting, and a clean stop."""
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time
from typing import List


# A test run that is killed takes its servers with it (unless they change
# their user id, which clears the parent-death signal).
_DIE_WITH_PARENT = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []


class ServerUnavailable(RuntimeError):
    """The server program is missing or would not start."""


def free_port(host: str = "127.0.0.1") -> int:
    """A port that was free a moment ago; the daemon start retries when
    another process takes it in between."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


class Daemon:
    """Base for a server program started on 127.0.0.1 and a free port.

    A subclass names its `program` and `package`, writes its configuration
    in `configure()` and gives its command line in `command()`.
    """
    program = ""
    package = ""
    name = "daemon"
    start_timeout = 30.0
    attempts = 5
    stop_signal = signal.SIGTERM

    def __init__(self, workdir: pathlib.Path):
        self.dir = pathlib.Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.host = "127.0.0.1"
        self.port = None
        self.proc = None
        self.log_path = self.dir / f"{self.name}.out"

    def configure(self):
        raise NotImplementedError

    def command(self) -> List[str]:
        raise NotImplementedError

    def probe(self, sock: socket.socket) -> bool:
        """Checks on a fresh connection that the listener is this daemon."""
        return True

    def log_files(self) -> List[pathlib.Path]:
        """The program's own log files, read after its output by log()."""
        return []

    def log(self) -> str:
        """What the program wrote to its standard output and error, then its
        own log files (those not written yet, or unreadable, count empty)."""
        text = ""
        for path in [self.log_path] + self.log_files():
            try:
                text += path.read_text(errors="replace")
            except (FileNotFoundError, PermissionError):
                pass
        return text

    def log_shows(self, text: str, timeout: float = 10) -> bool:
        """Whether `text` appears in log() within `timeout` seconds: a daemon
        may write an entry only after the connection it records has ended."""
        deadline = time.monotonic() + timeout
        while text not in self.log():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def start(self):
        """Starts the program; raises ServerUnavailable when that fails."""
        if not shutil.which(self.program):
            raise ServerUnavailable(
                f"{self.program} is not installed (Debian package {self.package})")
        for _ in range(self.attempts):
            self.port = free_port(self.host)
            self.configure()
            with open(self.log_path, "ab") as out:
                self.proc = subprocess.Popen(_DIE_WITH_PARENT + self.command(), cwd=self.dir,
                                             stdin=subprocess.DEVNULL,
                                             stdout=out, stderr=subprocess.STDOUT,
                                             start_new_session=True)
            if self._wait_ready():
                return self
            self.stop()
            if "in use" not in self.log():
                break
        raise ServerUnavailable(f"{self.name} did not start on port {self.port}:\n{self.log()}")

    def _wait_ready(self) -> bool:
        waited = 0.0
        step = 0.02
        while waited < self.start_timeout:
            if self.proc.poll() is not None:
                return False
            try:
                with socket.create_connection((self.host, self.port), timeout=5) as sock:
                    return self.probe(sock) and self.proc.poll() is None
            except OSError:  # not listening yet, or not answering yet
                pass
            try:
                # Pauses between attempts, ending early if the program dies.
                self.proc.wait(step)
                return False
            except subprocess.TimeoutExpired:
                waited += step
        return False

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, self.stop_signal)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        try:
            # Helpers the program started die with it.
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc = None

    def cleanup(self):
        """Removes what the daemon kept outside the test's directory."""

    def close(self):
        self.stop()
        self.cleanup()

    @property
    def origin(self) -> str:
        return f"http://{self.host}:{self.port}"
