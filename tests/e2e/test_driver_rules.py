"""The driver and the retry loop as a user sees them: what a run leaves
behind, its messages and its exit status."""
import os
import subprocess

import pytest

from conftest import BINARY

LM = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT


@pytest.mark.parametrize("args", [
    [],       # the server's time goes to no file
    ["-nc"],  # an existing "-" does not stop the download
], ids=["time-stamp", "no-clobber"])
def test_a_file_named_dash_is_not_standard_output(trov, http_server, args):
    # -O - writes to standard output, here redirected to a regular file; a
    # file called "-" in the directory has nothing to do with it.
    http_server.serve_file("/f", "0123456789", last_modified=LM)
    dash = trov.write("-", "mine")
    os.utime(dash, (1_000_000_000, 1_000_000_000))
    with open(trov.base / "stdout.txt", "wb") as out:
        r = subprocess.run([str(BINARY), "-q", *args, "-O", "-", http_server.url("/f")], cwd=trov.cwd,
                           env=trov.env(), stdout=out, stderr=subprocess.PIPE, timeout=60)
    assert (r.returncode, r.stderr) == (0, b"")
    assert (trov.base / "stdout.txt").read_bytes() == b"0123456789"
    assert dash.read_text() == "mine"
    assert dash.stat().st_mtime == 1_000_000_000
