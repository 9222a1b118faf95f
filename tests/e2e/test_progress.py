"""The progress display end to end: dot rows in a log file and on a pipe, the
bar as a person sees it in a terminal (tmux), its width after a resize, a
hostile file name, and the switch to dots after SIGHUP."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import BINARY
from servers import Reply

TMUX = shutil.which("tmux") or "/usr/bin/tmux"

# The speed and time fields of a bar, whose values depend on the timing.
SPEED = r"(?: --\.-KB/s| +[\d.]+[ KMG]B/s)"
ETA = r"(?:   eta \S+(?: \S+)?)?"


def body(size):
    return bytes((i * 7 + i // 251) % 256 for i in range(size))


def dot_rows(text):
    """The dot rows of a log: each starts with a right-aligned "NK" head."""
    return [line for line in text.split("\n") if re.match(r"^ +\d+K[ ,.]", line)]


# ------------------------------------------------------------ dots

def test_dots_in_a_log_file(trov, http_server):
    data = body(120000)
    http_server.route("/f.bin", Reply(200, data))
    run = trov("-o", "log", http_server.url("/f.bin"))
    assert run.status == 0, run.stderr
    assert run.stderr == ""
    assert run.files()["f.bin"] == data
    log = run.text("log")
    assert "\r" not in log
    rows = dot_rows(log)
    group = " " + "." * 10
    assert len(rows) == 3, log
    assert re.fullmatch(r"     0K" + re.escape(group * 5) + r" 42% +[\d.]+[ KMG] \d+s", rows[0]), rows[0]
    assert re.fullmatch(r"    50K" + re.escape(group * 5) + r" 85% +[\d.]+[ KMG] \d+s", rows[1]), rows[1]
    # 17600 bytes: 17 whole dots, padded to the full row width.
    last = "   100K" + group + " " + "." * 7 + " " * (33 + 3)
    assert rows[2].startswith(last + "100% "), rows[2]
    assert re.fullmatch(re.escape(last) + r"100% +[\d.]+[ KMG]=[\d.]+s", rows[2]), rows[2]
    # The rows follow each other and a blank line ends the display.
    assert "\n".join(rows) + "\n\n" in log


@pytest.mark.parametrize("how, size, head2, dots_per_group, groups", [
    (["--progress=dot:binary"], 410000, "   384K", 16, 3),
    (["--progress=dot:mega"], 3 * 1048576 + 65536, "  3072K", 8, 6),
    (["--progress=dot:giga"], 2 * 1048576, None, 8, 4),
    ("dotstyle = MEGA\n", 200000, None, 8, 6),
    ("progress = dot:binary\n", 410000, "   384K", 16, 3),
])
def test_dot_styles(trov, http_server, how, size, head2, dots_per_group, groups):
    data = body(size)
    http_server.route("/f.bin", Reply(200, data))
    args, rc = (how, None) if isinstance(how, list) else ([], how)
    run = trov("-o", "log", *args, http_server.url("/f.bin"), user_rc=rc)
    assert run.status == 0, run.stderr
    rows = dot_rows(run.text("log"))
    assert rows, run.text("log")
    if head2:
        full = "     0K" + (" " + "." * dots_per_group) * groups + " "
        assert rows[0].startswith(full), rows[0]
        assert rows[1].startswith(head2 + " ."), rows[1]
    else:
        assert len(rows) == 1
        assert rows[0].startswith("     0K ."), rows[0]
        # The last row is padded to the style's row width.
        pad = rows[0].index("100%")
        assert pad == 7 + groups * (dots_per_group + 1), rows[0]


@pytest.mark.parametrize("how", [["--progress=dot:fancy"], ["--dot-style=fancy", "--progress=dot"]])
def test_unknown_dot_style_is_reported_and_left_unchanged(trov, http_server, how):
    http_server.route("/f.bin", Reply(200, body(60000)))
    run = trov("-o", "log", *how, http_server.url("/f.bin"))
    assert run.status == 0, run.stderr
    # On standard error even when the log goes to a file.
    assert run.stderr == "Invalid dot style 'fancy'; leaving unchanged.\n"
    assert [r[:8] for r in dot_rows(run.text("log"))] == ["     0K ", "    50K "]


COMMAS_47 = (" " + "," * 10) * 4 + " " + "," * 7


# id, bytes present, how the dots start
RESUME_CASES = [
    ("mid-row", 100000, "\n        [ skipping 50K ]\n    50K" + COMMAS_47 + "..."),
    # No whole dot present: the resumed row's head is written once.
    ("row-boundary", 102400, "\n        [ skipping 100K ]\n   100K .........."),
    ("under-one-dot", 500, "\n     0K .........."),
]


@pytest.mark.parametrize("present, start", [c[1:] for c in RESUME_CASES], ids=[c[0] for c in RESUME_CASES])
def test_resumed_download_shows_the_present_part(trov, http_server, present, start):
    data = body(160000)
    http_server.route("/f.bin", Reply(200, data, ranges=True))
    run = trov("-c", "-o", "log", http_server.url("/f.bin"), files={"f.bin": data[:present]})
    assert run.status == 0, run.stderr
    assert run.files()["f.bin"] == data
    log = run.text("log")
    assert "Saving to: 'f.bin'\n" + start in log, log
    assert not re.search(r"\n +\d+K\n", log), log  # no row head without dots
    rows = dot_rows(log)
    if present == 100000:
        assert re.fullmatch(r"    50K" + re.escape(COMMAS_47 + "...") + r" 64% +[\d.]+[ KMG] \d+s", rows[0]), rows[0]
        assert rows[1].startswith("   100K " + "." * 10), rows[1]


@pytest.mark.parametrize("args, shows_header", [
    (["--progress=bar"], True),
    (["--progress=bar:"], True),
    (["-q", "--show-progress"], False),
    (["-nv", "--show-progress", "--progress=bar"], False),
])
def test_bar_gives_way_to_dots_on_a_pipe(trov, http_server, args, shows_header):
    data = body(60000)
    http_server.route("/f.bin", Reply(200, data))
    run = trov(*args, http_server.url("/f.bin"))
    assert run.status == 0, run.stderr
    assert "\r" not in run.stderr
    rows = dot_rows(run.stderr)
    assert [r[:8] for r in rows] == ["     0K ", "    50K "], run.stderr
    assert ("Saving to:" in run.stderr) == shows_header
    if args[0] == "-q":
        # Nothing but the progress display; one line end after the last row.
        assert re.fullmatch(r"\n     0K[ .]+\d+% .*\n    50K[ .]+100% +[\d.]+[ KMG]=[\d.]+s\n", run.stderr), run.stderr


def test_quiet_shows_no_progress(trov, http_server):
    http_server.route("/f.bin", Reply(200, body(60000)))
    run = trov("-q", "--progress=dot", http_server.url("/f.bin"))
    assert run.status == 0
    assert run.stderr == ""


def test_forced_bar_on_a_pipe(trov, http_server):
    data = body(60000)
    http_server.route("/f.bin", Reply(200, data))
    run = trov("--progress=bar:force", http_server.url("/f.bin"))
    assert run.status == 0, run.stderr
    images = re.findall(r"\r([^\r\n]*)", run.stderr)
    assert images, run.stderr
    for image in images:
        assert len(image) == 79, repr(image)  # no terminal: laid out for 80 columns
        assert image.startswith("f.bin" + " " * 15)
    assert re.fullmatch(r"f\.bin {15}100%\[={21}>\]  58\.59K " + SPEED + r"   in [\d.]+s *", images[-1]), images[-1]
    assert dot_rows(run.stderr) == []


# ------------------------------------------------------------ in a terminal

class Terminal:
    """trov running in a detached tmux pane, read back as the screen shows it."""

    def __init__(self, columns, rows=24):
        self.dir = tempfile.mkdtemp(prefix="trovtty")
        self.socket = os.path.join(self.dir, "sock")
        self.pid = None
        self.status_file = os.path.join(self.dir, "status")
        config = os.path.join(self.dir, "tmux.conf")
        with open(config, "w") as f:
            f.write("set -g remain-on-exit on\nset -g status off\nset -g history-limit 0\n")
        subprocess.run([TMUX, "-S", self.socket, "-f", config, "new-session", "-d", "-s", "t",
                        "-x", str(columns), "-y", str(rows), "cat"], check=True)

    def tmux(self, *args):
        return subprocess.run([TMUX, "-S", self.socket, *args], check=True,
                              capture_output=True, text=True).stdout

    def run(self, trov, *args, env=None):
        """Starts trov in the pane with the fixture's environment and directory.

        A shell in the pane waits for it and writes its exit status to a file
        (tmux itself is slow to notice a dead pane) and its process id to
        another, for signals.
        """
        variables = dict(trov.env(env), TERM="screen")
        command = "env -i {} {} {}".format(
            " ".join(shlex.quote(f"{k}={v}") for k, v in variables.items()),
            shlex.quote(str(BINARY)),
            " ".join(shlex.quote(str(a)) for a in args))
        pid_file = os.path.join(self.dir, "pid")
        # Each file is written under a temporary name and renamed, so that it
        # is never read half-written.
        script = ("cd {cwd} || exit; {command} & echo $! > {pid}.new; mv {pid}.new {pid}; "
                  "wait $!; echo $? > {status}.new; mv {status}.new {status}").format(
            cwd=shlex.quote(str(trov.cwd)), command=command, pid=pid_file, status=self.status_file)
        self.tmux("respawn-pane", "-k", "-t", "t", script)
        self.pid = int(self.wait_for(lambda: _read(pid_file)))

    def value(self, name):
        return self.tmux("display-message", "-p", "-t", "t", "#{" + name + "}").strip()

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t").split("\n")

    def cursor_line(self):
        """The row the cursor is on: where the bar is drawn."""
        return self.screen()[int(self.value("cursor_y"))].rstrip()

    def resize(self, columns, rows=24):
        self.tmux("resize-window", "-t", "t", "-x", str(columns), "-y", str(rows))

    def wait_for(self, what, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            result = what()
            if result:
                return result
            if time.monotonic() > deadline:
                raise AssertionError("not seen on the screen:\n" + "\n".join(self.screen()))
            time.sleep(0.05)

    def wait_for_cursor_line(self, pattern):
        return self.wait_for(lambda: re.fullmatch(pattern, self.cursor_line()))

    def wait_for_exit(self):
        """The exit status of trov."""
        return int(self.wait_for(lambda: _read(self.status_file)))

    def close(self):
        if self.pid and not _read(self.status_file):
            os.kill(self.pid, signal.SIGKILL)  # a test that failed half-way
        subprocess.run([TMUX, "-S", self.socket, "kill-server"], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except FileNotFoundError:
        return None


@pytest.fixture
def terminal():
    if not os.path.exists(TMUX):
        pytest.fail("tmux is not installed (Debian package tmux)")
    made = []

    def make(columns):
        t = Terminal(columns)
        made.append(t)
        return t

    yield make
    for t in made:
        t.close()


def test_bar_in_a_terminal_follows_resizes(trov, http_server, terminal):
    # A third of the body, then nothing until trov gives up.
    http_server.route("/slow.bin", Reply(200, body(300000), stall_after=100000))
    term = terminal(100)
    term.run(trov, "--read-timeout=60", "--tries=1", http_server.url("/slow.bin"))
    # 100 columns: a name field of 24, a bar of 37 with 33% done.
    term.wait_for_cursor_line(r"slow\.bin {17} 33%\[={11}> {25}\]  97\.66K " + SPEED + ETA)

    term.resize(60)
    line = term.wait_for_cursor_line(r"slow\.bin {7} 33%\[=> {5}\]  97\.66K " + SPEED + ETA)
    assert len(line.group(0)) <= 59

    # Narrower than the 45-column layout: the line is cut at the terminal's width.
    term.resize(30)
    line = term.wait_for_cursor_line(r"slow\.bin {4} 33%  97\.66K  ?(?:--\.|[\d.]+)")
    assert len(line.group(0)) == 29

    term.resize(80)
    term.wait_for_cursor_line(r"slow\.bin {12} 33%\[======> {15}\]  97\.66K " + SPEED + ETA)
    os.kill(term.pid, signal.SIGTERM)
    assert term.wait_for_exit() == 128 + signal.SIGTERM


def test_finished_bar_in_a_terminal(trov, http_server, terminal):
    data = body(200000)
    http_server.route("/f.bin", Reply(200, data))
    term = terminal(80)
    term.run(trov, http_server.url("/f.bin"))
    assert term.wait_for_exit() == 0
    screen = term.screen()
    bars = [line.rstrip() for line in screen if line.startswith("f.bin ")]
    assert len(bars) == 1, "\n".join(screen)
    assert re.fullmatch(r"f\.bin {15}100%\[={21}>\] 195\.31K " + SPEED + r"   in [\d.]+s", bars[0]), bars[0]
    assert (trov.cwd / "f.bin").read_bytes() == data


def test_dots_in_a_terminal(trov, http_server, terminal):
    data = body(120000)
    http_server.route("/f.bin", Reply(200, data))
    term = terminal(80)
    term.run(trov, "--progress=dot", http_server.url("/f.bin"))
    assert term.wait_for_exit() == 0
    lines = term.screen()
    rows = [line.rstrip() for line in lines if re.match(r"^ +\d+K ", line)]
    group = " " + "." * 10
    assert len(rows) == 3, "\n".join(lines)
    assert re.fullmatch(r"     0K" + re.escape(group * 5) + r" 42% +[\d.]+[ KMG] \d+s", rows[0]), rows[0]
    assert re.fullmatch(r"    50K" + re.escape(group * 5) + r" 85% +[\d.]+[ KMG] \d+s", rows[1]), rows[1]
    assert re.fullmatch(r"   100K" + re.escape(group + " " + "." * 7) + r" {36}100% +[\d.]+[ KMG]=[\d.]+s",
                        rows[2]), rows[2]
    # A blank line, then the "saved" line.
    end = next(i for i, line in enumerate(lines) if line.startswith("   100K"))
    assert lines[end + 1].strip() == "" and "'f.bin' saved [120000/120000]" in lines[end + 2], "\n".join(lines)
    assert (trov.cwd / "f.bin").read_bytes() == data


@pytest.mark.parametrize("how", ["path", "content-disposition"])
def test_server_chosen_name_cannot_steer_the_terminal(trov, http_server, terminal, how):
    evil = "a\x1b]2;pwned\x07\x1b[2Jb.bin"
    if how == "path":
        path = "/a%1B]2;pwned%07%1B[2Jb.bin"
        http_server.route(path, Reply(200, body(1000)))
        args = [http_server.url(path)]
    else:
        http_server.route("/cd", Reply(200, body(1000), headers=[
            ("Content-Disposition", 'attachment; filename="' + evil + '"')]))
        args = ["--content-disposition", http_server.url("/cd")]
    term = terminal(80)
    title = term.value("pane_title")
    term.run(trov, "--restrict-file-names=nocontrol", *args)
    assert term.wait_for_exit() == 0
    assert (trov.cwd / evil).exists()  # the name on disk is kept
    lines = term.screen()
    screen = "\n".join(lines)
    assert "a\\033]2;pwned\\007\\0 100%" in screen, screen
    assert "pwned" not in term.value("pane_title") and term.value("pane_title") == title
    # The screen was not cleared: the lines before the bar are still there.
    bar_row = next(i for i, line in enumerate(lines) if "100%[" in line)
    assert lines[bar_row - 2].startswith("Saving to: "), screen


def test_sighup_moves_output_to_the_log_and_later_downloads_to_dots(trov, http_server, terminal):
    http_server.route("/first.bin", Reply(200, body(300000), stall_after=100000))
    http_server.route("/second.bin", Reply(200, body(60000)))
    term = terminal(80)
    term.run(trov, "--read-timeout=4", "--tries=1",
             http_server.url("/first.bin"), http_server.url("/second.bin"))
    term.wait_for_cursor_line(r"first\.bin .*33%\[.*")
    os.kill(term.pid, signal.SIGHUP)
    assert term.wait_for_exit() == 4
    screen = "\n".join(term.screen())
    assert "SIGHUP received, redirecting output to 'trov-log'." in screen, screen
    log = (trov.cwd / "trov-log").read_text()
    rows = dot_rows(log)
    assert [r[:8] for r in rows] == ["     0K ", "    50K "], log
    assert re.search(r"\n    50K[ .]+100% +[\d.]+[ KMG]=[\d.]+s\n", log), log
    assert (trov.cwd / "second.bin").read_bytes() == body(60000)
