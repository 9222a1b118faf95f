"""Name resolution and connections as a real run reports them."""
import socket

import pytest

from servers import Reply


@pytest.fixture(autouse=True)
def _empty_user_startup_file(trov):
    trov.user_rc.write_text("")


def unused_port():
    """A loopback port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_named_host_is_resolved_then_connected(trov, http_server):
    http_server.route("/f", Reply(200, b"data"))
    port = http_server.port
    r = trov(f"http://localhost:{port}/f")
    assert r.status == 0, r.stderr
    assert (f"Resolving localhost (localhost)... 127.0.0.1\n"
            f"Connecting to localhost (localhost)|127.0.0.1|:{port}... connected.\n") in r.stderr
    assert r.files() == {"f": b"data"}


def test_second_url_of_a_host_uses_the_cache(trov, http_server):
    http_server.route("/a", Reply(200, b"a", close=True))
    http_server.route("/b", Reply(200, b"b"))
    port = http_server.port
    r = trov(f"http://localhost:{port}/a", f"http://localhost:{port}/b")
    assert r.status == 0, r.stderr
    assert r.stderr.count("Resolving localhost") == 1
    assert r.stderr.count(f"Connecting to localhost (localhost)|127.0.0.1|:{port}... connected.\n") == 2


def test_numeric_host_is_not_resolved(trov, http_server):
    http_server.route("/f", Reply(200, b"data"))
    r = trov(http_server.url("/f"))
    assert r.status == 0, r.stderr
    assert f"Connecting to 127.0.0.1:{http_server.port}... connected.\n" in r.stderr
    assert "Resolving" not in r.stderr


def test_refused_connection_is_a_network_failure(trov):
    port = unused_port()
    r = trov(f"http://127.0.0.1:{port}/f", "--tries=1")
    assert r.status == 4
    assert f"Connecting to 127.0.0.1:{port}... failed: Connection refused.\n" in r.stderr


def test_unresolvable_host(trov):
    r = trov("http://no-such-host.invalid/f", "--tries=1", "--dns-timeout=20")
    assert r.status == 4
    assert "Resolving no-such-host.invalid (no-such-host.invalid)... failed: " in r.stderr
    assert "trov: unable to resolve host address 'no-such-host.invalid'\n" in r.stderr


@pytest.mark.parametrize("option", ["-6", "--inet6-only"])
def test_ipv6_only_cannot_use_an_ipv4_literal(trov, http_server, option):
    r = trov(option, http_server.url("/f"), "--tries=1")
    assert r.status == 4
    assert "trov: unable to resolve host address '127.0.0.1'\n" in r.stderr
    assert http_server.connections == 0


def test_stalled_server_hits_the_read_timeout(trov, http_server):
    http_server.route("/f", Reply(stall=True))
    r = trov(http_server.url("/f"), "--tries=1", "--read-timeout=0.5")
    assert r.status == 4
    assert "(Connection timed out)" in r.stderr
    assert "f" not in r.files()


def test_connect_timeout(trov):
    # A listener that never accepts: once its queue is full, handshakes get no
    # answer until the client gives up.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        fillers = []
        try:
            for _ in range(16):
                s = socket.socket()
                fillers.append(s)
                s.settimeout(0.2)
                try:
                    s.connect(("127.0.0.1", port))
                except (socket.timeout, TimeoutError):
                    break
            else:
                pytest.fail("the listen queue never filled")
            r = trov(f"http://127.0.0.1:{port}/f", "--tries=1", "--connect-timeout=0.3")
        finally:
            for s in fillers:
                s.close()
    assert r.status == 4
    assert f"Connecting to 127.0.0.1:{port}... failed: Connection timed out.\n" in r.stderr


def test_unresolvable_bind_address_is_reported_once(trov, http_server):
    http_server.route("/a", Reply(200, b"a", close=True))
    http_server.route("/b", Reply(200, b"b", close=True))
    r = trov("--bind-address=no-such-host.invalid", "--dns-timeout=20",
             http_server.url("/a"), http_server.url("/b"))
    assert r.status == 0, r.stderr
    assert r.stderr.count(
        "trov: unable to resolve bind address 'no-such-host.invalid'; disabling bind.\n") == 1
    assert r.files() == {"a": b"a", "b": b"b"}


def test_bind_address_is_used(trov, http_server):
    http_server.route("/f", Reply(200, b"data"))
    r = trov("--bind-address=127.0.0.1", http_server.url("/f"))
    assert r.status == 0, r.stderr
    assert r.files() == {"f": b"data"}
    r = trov("--bind-address=::1", http_server.url("/f"), "--tries=1", "-O", "g")
    # An IPv6 local address cannot reach an IPv4 peer.
    assert r.status == 4
    assert f"Connecting to 127.0.0.1:{http_server.port}... failed: " in r.stderr
