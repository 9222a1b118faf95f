"""HTTP exchange rules end to end: bodies that are not stored, as the debug
log shows them and as the connection is kept or dropped after them."""
import re

import pytest

from servers import Reply


@pytest.fixture(autouse=True)
def _empty_user_startup_file(trov):
    trov.user_rc.write_text("")


SKIP_CASES = [
    ("sized", Reply(404, b"hello"), "Skipping 5 bytes of body: [hello] done.\n", 1),
    ("chunked", Reply(404, chunks=[b"hel", b"lo"]),
     "Skipping 3 bytes of body: [helSkipping 2 bytes of body: [lo] done.\n", 1),
    ("redirection", Reply(302, b"moved", [("Location", "/next")]),
     "Skipping 5 bytes of body: [moved] done.\n", 1),
    # A 304 has no body, even when it names the chunked coding.
    ("not-modified-chunked", Reply(304, headers=[("Transfer-Encoding", "chunked")], content_length=None),
     None, 1),
    # A body too long to skip costs the connection instead.
    ("too-long", Reply(404, b"x" * 5000), None, 2),
]


@pytest.mark.parametrize("reply, skipped, connections", [c[1:] for c in SKIP_CASES],
                         ids=[c[0] for c in SKIP_CASES])
def test_unwanted_body_is_skipped_on_a_kept_connection(trov, http_server, reply, skipped, connections):
    http_server.route("/f", reply)
    http_server.route("/next", Reply(200, b"n"))
    run = trov("-d", "--read-timeout=10", http_server.url("/f"), http_server.url("/next"))
    if skipped:
        assert skipped in run.stderr
    else:
        assert "Skipping" not in run.stderr
    assert http_server.connections == connections
    assert [r.request_line for r in http_server.requests][-1] == "GET /next HTTP/1.1"


def test_ipv6_origin_host_header_and_reuse(trov, make_http_server):
    server = make_http_server(host="::1")
    server.route("/a", Reply(200, b"a"))
    server.route("/b", Reply(200, b"b"))
    run = trov(server.url("/a"), server.url("/b"))
    assert run.status == 0, run.stderr
    assert f"Connecting to [::1]:{server.port}... connected.\n" in run.stderr
    assert f"Reusing existing connection to [::1]:{server.port}.\n" in run.stderr
    assert [r.header("Host") for r in server.requests] == [f"[::1]:{server.port}"] * 2
    assert server.connections == 1
    assert run.files() == {"a": b"a", "b": b"b"}


def test_kept_connection_peer_is_looked_at_only_for_another_host_name(trov, http_server):
    for path in ("/a", "/b", "/c"):
        http_server.route(path, Reply(200, path.encode()))
    port = http_server.port
    run = trov("-d", f"http://127.0.0.1:{port}/a", f"http://127.0.0.1:{port}/b", f"http://localhost:{port}/c")
    assert run.status == 0, run.stderr
    assert http_server.connections == 1
    first, same_host, other_name = re.split(r"--\d{4}-\d\d-\d\d \d\d:\d\d:\d\d--  ", run.stderr)[1:]
    assert "conaddr" not in first + same_host
    assert f"Reusing existing connection to 127.0.0.1:{port}.\n" in same_host
    assert re.search(r"\nconaddr is: 127\.0\.0\.1\nResolving localhost \(localhost\)\.\.\. 127\.0\.0\.1\n(.*\n)*"
                     f"Reusing existing connection to localhost:{port}.\n", other_name)
