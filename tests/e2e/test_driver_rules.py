"""The driver and the retry loop as a user sees them: what a run leaves
behind, its messages and its exit status."""
import os
import subprocess

from conftest import BINARY

LM = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT


def test_standard_output_in_a_regular_file_stamps_no_file_named_dash(trov, http_server):
    # With -O - and standard output redirected to a regular file, the
    # server's time must not be set on an unrelated file called "-".
    http_server.serve_file("/f", "0123456789", last_modified=LM)
    dash = trov.write("-", "mine")
    os.utime(dash, (1_000_000_000, 1_000_000_000))
    with open(trov.base / "stdout.txt", "wb") as out:
        r = subprocess.run([str(BINARY), "-q", "-O", "-", http_server.url("/f")], cwd=trov.cwd,
                           env=trov.env(), stdout=out, stderr=subprocess.PIPE, timeout=60)
    assert r.returncode == 0
    assert (trov.base / "stdout.txt").read_bytes() == b"0123456789"
    assert dash.read_text() == "mine"
    assert dash.stat().st_mtime == 1_000_000_000
