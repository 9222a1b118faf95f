"""The log on a terminal: SIGUSR1/SIGHUP move it to "trov-log" with the recent lines."""
import os
import pty
import select
import signal
import subprocess
import time

import pytest

from servers import Reply

from conftest import BINARY


def read_until(fd, needle, collected):
    """Reads the pty until `needle` shows up (or the child's side closes)."""
    while needle not in collected:
        ready, _, _ = select.select([fd], [], [], 30)
        assert ready, f"no {needle!r} in {collected!r}"
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        collected += chunk
    return collected


def run_on_terminal(trov, args, wait_for, sig):
    """Runs trov with its standard streams on a pty, sends `sig` once
    `wait_for` (a text on the terminal, or a callable) has come, and returns
    (status, terminal output)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(trov.cwd)
        os.execve(str(BINARY), [str(BINARY), *args], trov.env())
    if callable(wait_for):
        wait_for()
        out = b""
    else:
        out = read_until(fd, wait_for, b"")
    os.kill(pid, sig)
    out = read_until(fd, b"\x00never", out)
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), out.decode(errors="replace")


def test_sigusr1_moves_the_log_with_its_history(trov, http_server):
    # The first reply stalls, so trov is mid-request when the signal comes;
    # the retry gets the document.
    http_server.route("/f", Reply(200, b"x", stall=True), Reply(200, b"body"))
    (trov.cwd / "trov-log").write_text("taken\n")
    status, screen = run_on_terminal(
        trov, ["--read-timeout=1", "--tries=2", "--waitretry=0", http_server.url("/f")],
        b"awaiting response", signal.SIGUSR1)
    assert status == 0
    assert "\nSIGUSR1 received, redirecting output to 'trov-log.1'.\n" in screen.replace("\r\n", "\n")
    log = (trov.cwd / "trov-log.1").read_text()
    # The history that was on the screen comes first, then the rest of the run.
    assert log.startswith("--")
    assert "Connecting to 127.0.0.1" in log.split("awaiting response")[0]
    assert "saved" in log
    assert "saved" not in screen
    assert (trov.cwd / "trov-log").read_text() == "taken\n"


def test_sighup_does_not_move_a_log_file(trov, http_server):
    http_server.route("/f", Reply(200, b"x", stall=True), Reply(200, b"body"))
    status, screen = run_on_terminal(
        trov, ["-o", "run.log", "--read-timeout=1", "--tries=2", "--waitretry=0",
               http_server.url("/f")],
        lambda: http_server.wait_for_requests(1), signal.SIGHUP)
    assert status == 0
    assert not (trov.cwd / "trov-log").exists()
    assert "saved" in (trov.cwd / "run.log").read_text()


@pytest.mark.parametrize("to_file", [False, True])
def test_messages_are_out_before_a_wait(trov, http_server, to_file):
    # Messages may be held between waits, but while the reply stalls the
    # request's lines must be readable, and a kill then loses none of them.
    http_server.route("/f", Reply(200, b"x", stall=True))
    log_args = ["-o", "run.log"] if to_file else []
    proc = subprocess.Popen([str(BINARY), *log_args, "--read-timeout=30", "--tries=1", http_server.url("/f")],
                            cwd=trov.cwd, env=trov.env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        http_server.wait_for_requests(1)
        shown = b""
        deadline = time.monotonic() + 10
        while b"awaiting response... " not in shown and time.monotonic() < deadline:
            if to_file:
                time.sleep(0.05)
                shown = (trov.cwd / "run.log").read_bytes()
            else:
                ready, _, _ = select.select([proc.stderr], [], [], 0.5)
                if ready:
                    shown += os.read(proc.stderr.fileno(), 4096)
        assert shown.startswith(b"--") and b"Connecting to 127.0.0.1" in shown
        assert shown.endswith(b"HTTP request sent, awaiting response... ")
    finally:
        proc.kill()
        rest = proc.communicate()[1]
    if to_file:
        assert (trov.cwd / "run.log").read_bytes() == shown
    else:
        assert rest == b""
