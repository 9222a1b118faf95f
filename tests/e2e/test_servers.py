"""Self-tests of the test peers, driven by http.client and raw sockets."""
import hashlib
import http.client
import socket
import ssl

import pytest

from servers import HTTPServer, Nginx, Raw, Reply, http_date
from servers.tls import PKI


def exchange(port, data, timeout=10):
    """Sends raw bytes on a new connection; returns everything read until the
    server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(data)
        received = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return received
            received += chunk


def get(port, target, headers=(), method="GET"):
    """One request with Connection: close; returns the raw reply bytes."""
    lines = [f"{method} {target} HTTP/1.1", "Host: test", *headers, "Connection: close"]
    return exchange(port, ("\r\n".join(lines) + "\r\n\r\n").encode())


def test_canned_reply_is_written_as_declared(http_server):
    http_server.route("/doc", Reply(201, "body!", [("X-B", "2"), ("x-a", "1")], reason="Made"))
    assert get(http_server.port, "/doc") == (
        b"HTTP/1.1 201 Made\r\nX-B: 2\r\nx-a: 1\r\nContent-Length: 5\r\n\r\nbody!")
    assert get(http_server.port, "/doc", method="HEAD") == (
        b"HTTP/1.1 201 Made\r\nX-B: 2\r\nx-a: 1\r\nContent-Length: 5\r\n\r\n")
    assert get(http_server.port, "/other").startswith(b"HTTP/1.1 404 Not Found\r\n")


def test_raw_reply_is_written_verbatim(http_server):
    http_server.route("/raw", Reply(raw=b"HTTP/1.0 200\nno-colon-here\n\nrest"))
    assert get(http_server.port, "/raw") == b"HTTP/1.0 200\nno-colon-here\n\nrest"


def test_sequence_is_used_in_turn_and_the_last_repeats(http_server):
    http_server.route("/seq", Reply(500, "a"), Reply(302, headers=[("Location", "/x")]),
                      Reply(200, "c"))
    statuses = [get(http_server.port, "/seq").split(b" ")[1] for _ in range(4)]
    assert statuses == [b"500", b"302", b"200", b"200"]
    assert http_server.hits("/seq") == 4


def test_request_is_recorded_exactly(http_server):
    http_server.route("/post?q=1", Reply(204))
    request = (b"POST /post?q=1 HTTP/1.1\r\nhOsT: h\r\nX-Dup: 1\r\nX-Dup:  2 \r\n"
               b"Content-Length: 4\r\nConnection: close\r\n\r\nab\r\n")
    assert exchange(http_server.port, request).startswith(b"HTTP/1.1 204 No Content\r\n\r\n")
    http_server.settle()
    [req] = http_server.requests
    assert req.lines == ["POST /post?q=1 HTTP/1.1", "hOsT: h", "X-Dup: 1", "X-Dup:  2 ",
                         "Content-Length: 4", "Connection: close"]
    assert (req.method, req.target, req.route, req.body) == ("POST", "/post?q=1", "/post?q=1",
                                                             b"ab\r\n")
    assert req.header("host") == "h" and req.header_all("x-dup") == ["1", "2"]
    assert req.raw == request and req.complete


def test_chunked_request_body_is_decoded(http_server):
    request = (b"PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               b"3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n")
    exchange(http_server.port, request)
    http_server.settle()
    assert http_server.requests[0].body == b"abcde"
    assert http_server.requests[0].raw == request


def test_stray_bytes_between_requests_are_kept(http_server):
    http_server.route("/p", Reply(200, "p"))
    exchange(http_server.port, b"POST /p HTTP/1.1\r\nContent-Length: 1\r\n\r\nx\r\n"
                               b"GET /p HTTP/1.1\r\nConnection: close\r\n\r\n")
    http_server.settle()
    first, second = http_server.requests
    assert first.body == b"x"
    assert second.raw == b"\r\nGET /p HTTP/1.1\r\nConnection: close\r\n\r\n"
    assert second.request_line == "GET /p HTTP/1.1" and second.index == 1


def test_nothing_sent_records_nothing(http_server):
    http_server.settle()
    assert http_server.requests == [] and http_server.connections == 0


def test_client_gone_mid_request_is_recorded_incomplete(http_server):
    with socket.create_connection(("127.0.0.1", http_server.port), timeout=10) as sock:
        sock.sendall(b"GET /half HTTP/1.1\r\nHost: x\r\n")
    http_server.settle()
    [req] = http_server.requests
    assert req.request_line == "GET /half HTTP/1.1" and not req.complete


def test_keep_alive_serves_requests_on_one_connection(http_server):
    http_server.route("/k", Reply(200, "k"))
    conn = http.client.HTTPConnection("127.0.0.1", http_server.port, timeout=10)
    for _ in range(3):
        conn.request("GET", "/k")
        assert conn.getresponse().read() == b"k"
    conn.request("GET", "/k", headers={"Connection": "close"})
    assert conn.getresponse().read() == b"k"
    conn.close()
    conn = http.client.HTTPConnection("127.0.0.1", http_server.port, timeout=10)
    conn.request("GET", "/k")
    conn.getresponse().read()
    conn.close()
    http_server.settle()
    assert http_server.connections == 2
    assert [(r.conn, r.index) for r in http_server.requests] == [
        (0, 0), (0, 1), (0, 2), (0, 3), (1, 0)]


def test_settle_covers_what_was_sent_but_not_idle_connections(http_server):
    http_server.route("/a", Reply(200, "a"))
    idle = http.client.HTTPConnection("127.0.0.1", http_server.port, timeout=10)
    idle.request("GET", "/a")
    assert idle.getresponse().read() == b"a"
    with socket.create_connection(("127.0.0.1", http_server.port), timeout=10) as sock:
        sock.sendall(b"GET /b HTTP/1.1\r\n\r\n")
        http_server.settle()
        assert [(r.conn, r.target) for r in http_server.requests] == [(0, "/a"), (1, "/b")]
    idle.close()


def test_reply_with_close_ends_the_connection(http_server):
    http_server.route("/c", Reply(200, "x", close=True))
    with socket.create_connection(("127.0.0.1", http_server.port), timeout=10) as sock:
        sock.sendall(b"GET /c HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n")
        data = b""
        while chunk := sock.recv(4096):
            data += chunk
    assert data == b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"


BODY = bytes(range(256)) * 4


@pytest.mark.parametrize("reply, expected", [
    (Reply(200, BODY, close_after=10),
     b"HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + BODY[:10]),
    (Reply(200, "short", content_length=9),
     b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort"),
    (Reply(200, "no length", content_length=None),
     b"HTTP/1.1 200 OK\r\n\r\nno length"),
    (Reply(200, chunks=[b"abc", b"defgh"], headers=[("X", "y")]),
     b"HTTP/1.1 200 OK\r\nX: y\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n"),
    (Reply(200, chunks=[b"ab", Raw(b"zz\r\nxx\r\n")], chunks_end=b""),
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\nxx\r\n"),
    (Reply(200, chunks=[b"abcdef"], close_after=6),
     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabc"),
], ids=["close-after", "long-content-length", "no-length", "chunked", "bad-chunk-line",
        "cut-in-chunk"])
def test_body_faults(http_server, reply, expected):
    http_server.route("/f", reply)
    assert exchange(http_server.port, b"GET /f HTTP/1.1\r\nConnection: close\r\n\r\n") == expected


def test_reset_after_bytes(http_server):
    http_server.route("/r", Reply(200, BODY, reset_after=100))
    conn = http.client.HTTPConnection("127.0.0.1", http_server.port, timeout=10)
    conn.request("GET", "/r")
    response = conn.getresponse()
    with pytest.raises((ConnectionResetError, http.client.IncompleteRead)):
        response.read()


def test_reset_instead_of_reply(http_server):
    http_server.route("/r", Reply(reset=True))
    with pytest.raises(ConnectionResetError):
        exchange(http_server.port, b"GET /r HTTP/1.1\r\n\r\n")


@pytest.mark.parametrize("reply, received", [
    (Reply(stall=True), b""),
    (Reply(200, BODY, stall_after=5), b"HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + BODY[:5]),
    (Reply(200, "late", delay=3600), b""),
], ids=["stall", "stall-mid-body", "delay"])
def test_stalls_hold_until_the_client_gives_up(http_server, reply, received):
    http_server.route("/s", reply)
    with socket.create_connection(("127.0.0.1", http_server.port), timeout=10) as sock:
        sock.sendall(b"GET /s HTTP/1.1\r\n\r\n")
        http_server.wait_for_requests(1)
        expected_len = len(received)
        data = b""
        while len(data) < expected_len:
            data += sock.recv(4096)
        assert data == received
        sock.settimeout(0.2)
        with pytest.raises(socket.timeout):
            sock.recv(1)
    # The client has gone: the connection ends at once, whatever was scripted.
    http_server.settle()
    assert http_server.connections == 1


def test_ranges_honoured_or_ignored(http_server):
    http_server.route("/r", Reply(200, "0123456789", ranges=True))
    http_server.route("/i", Reply(200, "0123456789"))
    assert get(http_server.port, "/r", ["Range: bytes=4-"]) == (
        b"HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\n"
        b"Content-Range: bytes 4-9/10\r\nContent-Length: 6\r\n\r\n456789")
    assert get(http_server.port, "/r", ["Range: bytes=2-3"]).endswith(
        b"Content-Range: bytes 2-3/10\r\nContent-Length: 2\r\n\r\n23")
    assert get(http_server.port, "/r", ["Range: bytes=10-"]).startswith(
        b"HTTP/1.1 416 ")
    assert get(http_server.port, "/r", ["Range: bytes=10-"]).endswith(
        b"\r\nAccept-Ranges: bytes\r\nContent-Range: bytes */10\r\nContent-Length: 0\r\n\r\n")
    assert get(http_server.port, "/i", ["Range: bytes=4-"]) == (
        b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789")


@pytest.mark.parametrize("since, status", [
    (1_000_000_000, b"304"), (1_000_000_001, b"304"), (999_999_999, b"200"), (None, b"200")])
def test_if_modified_since(http_server, since, status):
    http_server.serve_file("/t", "text", last_modified=1_000_000_000)
    headers = [f"If-Modified-Since: {http_date(since)}"] if since else []
    reply = get(http_server.port, "/t", headers)
    assert reply.split(b" ")[1] == status
    assert b"Last-Modified: Sun, 09 Sep 2001 01:46:40 GMT\r\n" in reply
    assert reply.endswith(b"\r\n\r\n" if status == b"304" else b"\r\n\r\ntext")


def test_proxy_requests_are_routed_by_host(http_server):
    http_server.route("http://one.example/p", Reply(200, "one"))
    http_server.route("http://TWO.example:8080/p", Reply(200, "two"))
    http_server.route("/p", Reply(200, "origin"))
    http_server.route("CONNECT secure.example:443", Reply(200, reason="Connection established"))
    assert get(http_server.port, "http://one.example:80/p").endswith(b"one")
    assert get(http_server.port, "http://two.example:8080/p").endswith(b"two")
    assert get(http_server.port, "http://three.example/p").startswith(b"HTTP/1.1 404")
    assert get(http_server.port, "/p").endswith(b"origin")
    assert get(http_server.port, "secure.example:443", method="CONNECT").startswith(
        b"HTTP/1.1 200 Connection established\r\n")
    http_server.settle()
    assert [r.route for r in http_server.requests] == [
        "http://one.example/p", "http://two.example:8080/p", "http://three.example/p", "/p",
        "CONNECT secure.example:443"]
    assert http_server.requests[0].target == "http://one.example:80/p"


@pytest.mark.parametrize("request_bytes", [
    b"NONSENSE\r\n\r\n", b"GET http://[::1/ HTTP/1.1\r\n\r\n",
    b"PUT /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"])
def test_malformed_requests_are_recorded_and_refused(http_server, request_bytes):
    assert exchange(http_server.port, request_bytes).startswith(b"HTTP/1.1 400 ")
    http_server.settle()
    [req] = http_server.requests
    assert req.raw == request_bytes and req.route is None


def test_connect_tunnel_is_relayed(http_server, nginx):
    nginx.write("t.txt", "tunnelled")
    http_server.route("CONNECT anywhere.example:443",
                      Reply(200, reason="Connection established", tunnel=("127.0.0.1", nginx.port)))
    reply = exchange(http_server.port,
                     b"CONNECT anywhere.example:443 HTTP/1.1\r\nHost: anywhere.example:443\r\n\r\n"
                     b"GET /t.txt HTTP/1.0\r\n\r\n")
    head, _, rest = reply.partition(b"\r\n\r\n")
    assert head == b"HTTP/1.1 200 Connection established"
    assert rest.startswith(b"HTTP/1.1 200 OK\r\n") and rest.endswith(b"\r\n\r\ntunnelled")


@pytest.fixture
def tls_server(tmp_path):
    pki = PKI(tmp_path / "pki")
    server = HTTPServer(tls=pki.server_context(pki.issue())).start()
    server.client_context = ssl.create_default_context(cafile=str(pki.ca_file))
    yield server
    server.stop()
    assert server.errors == []


def test_tls_option_serves_https_with_faults_and_keep_alive(tls_server):
    tls_server.route("/a", Reply(200, b"first", delay=0.1))
    tls_server.route("/b", Reply(200, b"0123456789", close_after=4))
    assert tls_server.url("/a").startswith("https://127.0.0.1:")
    conn = http.client.HTTPSConnection("localhost", tls_server.port, timeout=10,
                                       context=tls_server.client_context)
    conn.request("GET", "/a")
    assert conn.getresponse().read() == b"first"
    conn.request("GET", "/b")
    with pytest.raises(http.client.IncompleteRead) as cut:
        conn.getresponse().read()
    assert cut.value.partial == b"0123"
    conn.close()
    tls_server.settle()
    assert [(r.conn, r.request_line) for r in tls_server.requests] == [
        (0, "GET /a HTTP/1.1"), (0, "GET /b HTTP/1.1")]
    assert tls_server.handshakes == 1 and tls_server.handshake_errors == []


def test_tls_option_lists_failed_handshakes_apart(tls_server):
    # A plain-text request is no TLS client hello; the server answers with
    # an alert or a reset, and forgets the connection.
    try:
        reply = exchange(tls_server.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    except ConnectionResetError:
        reply = b""
    assert b"HTTP/" not in reply
    tls_server.settle()
    assert tls_server.requests == [] and tls_server.handshakes == 0
    assert len(tls_server.handshake_errors) == 1


def test_reply_can_be_computed_from_the_request(http_server):
    http_server.route("/echo", lambda req: Reply(200, req.header("X-Say", "")))
    assert get(http_server.port, "/echo", ["X-Say: hi"]).endswith(b"\r\n\r\nhi")


def test_nginx_ranges_keep_alive_and_304(nginx):
    digest = nginx.write_pattern("big.bin", 300_000, mtime=1_000_000_000)
    nginx.write("dir/index.html", "<p>x</p>")
    conn = http.client.HTTPConnection("127.0.0.1", nginx.port, timeout=10)
    conn.request("GET", "/big.bin")
    response = conn.getresponse()
    whole = response.read()
    assert hashlib.sha256(whole).hexdigest() == digest
    assert response.getheader("Last-Modified") == "Sun, 09 Sep 2001 01:46:40 GMT"
    sock = conn.sock
    conn.request("GET", "/big.bin", headers={"Range": "bytes=100000-"})
    response = conn.getresponse()
    assert response.status == 206
    assert response.getheader("Content-Range") == "bytes 100000-299999/300000"
    assert response.read() == whole[100000:]
    conn.request("GET", "/big.bin",
                 headers={"If-Modified-Since": "Sun, 09 Sep 2001 01:46:40 GMT"})
    response = conn.getresponse()
    assert response.status == 304 and response.read() == b""
    assert conn.sock is sock  # all three on one connection
    conn.request("GET", "/dir")
    response = conn.getresponse()
    assert response.status == 301
    assert response.getheader("Location") == f"http://127.0.0.1:{nginx.port}/dir/"
    conn.close()


def test_nginx_extra_config(make_nginx):
    server = make_nginx(extra_config='location = /moved { return 302 "/there"; }')
    reply = get(server.port, "/moved")
    assert reply.startswith(b"HTTP/1.1 302 ")
    assert b"\r\nLocation: http://test:%d/there\r\n" % server.port in reply


@pytest.mark.parametrize("proxy_fixture", ["squid", "tinyproxy"])
def test_real_proxy_forwards_to_the_scriptable_server(request, http_server, proxy_fixture):
    proxy = request.getfixturevalue(proxy_fixture)
    http_server.route("/via", Reply(200, "proxied", [("Content-Type", "text/plain")]))
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
    conn.request("GET", http_server.url("/via"))
    response = conn.getresponse()
    assert (response.status, response.read()) == (200, b"proxied")
    conn.close()
    [req] = http_server.wait_for_requests(1)
    assert req.target == "/via"
    assert proxy.name in req.header("Via", "")


def test_real_proxy_reaches_nginx(forward_proxy, nginx):
    nginx.write("n.txt", "from nginx")
    conn = http.client.HTTPConnection("127.0.0.1", forward_proxy.port, timeout=30)
    conn.request("GET", nginx.url("/n.txt"))
    response = conn.getresponse()
    assert (response.status, response.read()) == (200, b"from nginx")
    conn.close()


def test_missing_program_fails_the_test(make_nginx, monkeypatch):
    monkeypatch.setattr(Nginx, "program", "/nonexistent/nginx")
    with pytest.raises(pytest.fail.Exception, match="nginx-light"):
        make_nginx()


def test_squid_resolves_its_own_host_names(make_squid, http_server):
    proxy = make_squid(hosts=["site.example"])
    http_server.route("/named", Reply(200, "by name"))
    url = f"http://site.example:{http_server.port}/named"
    conn = http.client.HTTPConnection("127.0.0.1", proxy.port, timeout=30)
    conn.request("GET", url)
    response = conn.getresponse()
    assert (response.status, response.read()) == (200, b"by name")
    conn.close()
    [req] = http_server.wait_for_requests(1)
    assert req.header("Host") == f"site.example:{http_server.port}"
