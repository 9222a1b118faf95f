"""HTTPS end to end: certificate verification and its messages, host-name
matching, client certificates, protocol choices, time-outs and cut bodies
over TLS, CONNECT tunnels through a proxy, and large files from nginx."""
import base64
import hashlib
import os
import shutil
import socket
import ssl
import subprocess

import pytest

from servers import HTTPServer, Reply, stop_all
from servers.tls import EXPIRED, NOT_YET_VALID, PKI, TLSNginx, TLSPeer

INSECURE = "To connect to {host} insecurely, use `--no-check-certificate'.\n"


def cannot_verify(issuer, detail, host="localhost"):
    return (f"ERROR: cannot verify {host}'s certificate, issued by '/O=Trov Tests/CN={issuer}':\n"
            f"  {detail}\n")


def no_alt_name(host):
    return f"ERROR: no certificate subject alternative name matches\n\trequested host name '{host}'.\n"


@pytest.fixture(scope="session")
def pki(tmp_path_factory):
    p = PKI(tmp_path_factory.mktemp("pki"))
    local = ["DNS:localhost", "IP:127.0.0.1"]
    p.certs = {
        "good": p.issue(san=local + ["DNS:*.wild.test"], name="good"),
        "expired": p.issue(san=local, window=EXPIRED, name="expired"),
        "not_yet": p.issue(san=local, window=NOT_YET_VALID, name="not-yet"),
        "self_signed": p.issue(san=local, issuer="self", name="self-signed"),
        "untrusted": p.issue(san=local, issuer="other", name="untrusted"),
        "other_host": p.issue(common_name="www.example.test", san=["DNS:www.example.test"], name="other-host"),
        "dns_only": p.issue(san=["DNS:localhost"], name="dns-only"),
        "other_ip": p.issue(san=["DNS:localhost", "IP:10.0.0.1"], name="other-ip"),
        "cn_only": p.issue(common_name="localhost", san=[], name="cn-only"),
        "cn_other": p.issue(common_name="other.test", san=[], name="cn-other"),
        "client": p.issue(common_name="trov client", san=[], name="client"),
        "chained": p.issue(san=local, issuer="intermediate", name="chained"),
    }
    p.ca_dir = hashed_directory(p.dir / "cadir", p.ca_file)
    return p


def hashed_directory(path, *certificates):
    """A certificate directory holding `certificates` under their hashed names."""
    path.mkdir()
    for cert in certificates:
        shutil.copy(cert, path / cert.name)
    subprocess.run(["openssl", "rehash", str(path)], check=True, capture_output=True)
    return path


@pytest.fixture
def make_tls_server(pki):
    """Factory: make_tls_server("good", client_ca=False, maximum=None) -> a
    started scriptable server speaking TLS with that certificate."""
    started = []

    def make(cert="good", **kw):
        server = HTTPServer(tls=pki.server_context(pki.certs[cert], **kw)).start()
        started.append(server)
        return server

    yield make
    stop_all(started, "TLS server")


@pytest.fixture
def make_tls_peer(pki):
    started = []

    def make(handler, cert="good"):
        peer = TLSPeer(pki.server_context(pki.certs[cert]), handler)
        started.append(peer)
        return peer

    yield make
    stop_all(started, "TLS peer")


def trust(pki):
    return [f"--ca-certificate={pki.ca_file}"]


# --------------------------------------------------------------- certificates

# id, certificate, host in the URL, trust arguments ("file", "dir", "none"),
# message block when refused (None: accepted)
CERT_CASES = [
    ("valid", "good", "localhost", "file", None),
    ("valid-ip-entry", "good", "127.0.0.1", "file", None),
    ("ca-directory", "good", "localhost", "dir", None),
    ("common-name-only", "cn_only", "localhost", "file", None),
    ("expired", "expired", "localhost", "file", cannot_verify("Trov Test CA", "Issued certificate has expired.")),
    ("not-yet-valid", "not_yet", "localhost", "file",
     cannot_verify("Trov Test CA", "Issued certificate not yet valid.")),
    ("self-signed", "self_signed", "localhost", "file",
     cannot_verify("localhost", "Self-signed certificate encountered.")),
    ("untrusted-root", "untrusted", "localhost", "file",
     cannot_verify("Other CA", "Unable to locally verify the issuer's authority.")),
    ("test-ca-not-trusted", "good", "localhost", "none",
     cannot_verify("Trov Test CA", "Unable to locally verify the issuer's authority.")),
    ("wrong-host", "other_host", "localhost", "file", no_alt_name("localhost")),
    ("ip-not-listed", "other_ip", "127.0.0.1", "file", no_alt_name("127.0.0.1")),
    # A numeric host ignores DNS entries and so falls back to the common name.
    ("ip-without-ip-entries", "dns_only", "127.0.0.1", "file",
     "    ERROR: certificate common name 'localhost' doesn't match requested host name '127.0.0.1'.\n"),
    ("common-name-mismatch", "cn_other", "localhost", "file",
     "    ERROR: certificate common name 'other.test' doesn't match requested host name 'localhost'.\n"),
]


def trust_args(pki, kind):
    return {"file": [f"--ca-certificate={pki.ca_file}"], "dir": [f"--ca-directory={pki.ca_dir}"],
            "none": []}[kind]


@pytest.mark.parametrize("cert, host, trust_kind, block", [c[1:] for c in CERT_CASES],
                         ids=[c[0] for c in CERT_CASES])
def test_certificate_checks(trov, pki, make_tls_server, cert, host, trust_kind, block):
    srv = make_tls_server(cert)
    srv.route("/f", Reply(200, b"payload"))
    run = trov("--tries=3", *trust_args(pki, trust_kind), f"https://{host}:{srv.port}/f")
    srv.settle()
    if block is None:
        assert run.status == 0, run.stderr
        assert run.files() == {"f": b"payload"}
        assert "ERROR" not in run.stderr and "WARNING" not in run.stderr
        assert "Cannot load CA certificates" not in run.stderr
        return
    # Refused before any request is sent, and never retried.
    assert run.status == 5, run.stderr
    assert block + INSECURE.format(host=host) in run.stderr
    assert run.files() == {}
    assert srv.requests == []
    assert srv.handshakes == 1


@pytest.mark.parametrize("cert, host, trust_kind, block", [c[1:] for c in CERT_CASES if c[4]],
                         ids=[c[0] for c in CERT_CASES if c[4]])
def test_no_check_certificate_turns_failures_into_warnings(trov, pki, make_tls_server, cert, host,
                                                          trust_kind, block):
    srv = make_tls_server(cert)
    srv.route("/f", Reply(200, b"payload"))
    run = trov("--no-check-certificate", *trust_args(pki, trust_kind), f"https://{host}:{srv.port}/f")
    assert run.status == 0, run.stderr
    assert block.replace("ERROR:", "WARNING:") in run.stderr
    assert "ERROR" not in run.stderr and "insecurely" not in run.stderr
    assert run.files() == {"f": b"payload"}


# ---------------------------------------------------------- system trust store

# id, what the default directory holds ("root", "other root", "nothing"),
# whether the default bundle file holds the root, accepted
SYSTEM_STORE_CASES = [
    ("hashed-directory", "root", False, True),
    ("bundle-when-directory-unhashed", "nothing", True, True),
    ("bundle-unused-beside-hashed-directory", "other root", True, False),
]


@pytest.mark.parametrize("directory, bundle_has_root, accepted", [c[1:] for c in SYSTEM_STORE_CASES],
                         ids=[c[0] for c in SYSTEM_STORE_CASES])
def test_system_trust_store(trov, pki, make_tls_server, tmp_path, directory, bundle_has_root, accepted):
    # A chain of server and intermediate certificate whose root is found
    # only through the environment's default locations.
    store = tmp_path / "store"
    if directory == "nothing":
        store.mkdir()
        (store / "README").write_text("no certificates here\n")
    else:
        hashed_directory(store, pki.ca_file if directory == "root" else pki.other_ca.cert)
    bundle = pki.ca_file if bundle_has_root else tmp_path / "no-bundle.pem"
    srv = make_tls_server("chained")
    srv.route("/f", Reply(200, b"payload"))
    run = trov("--tries=1", f"https://localhost:{srv.port}/f",
               env={"SSL_CERT_DIR": str(store), "SSL_CERT_FILE": str(bundle)})
    if accepted:
        assert run.status == 0, run.stderr
        assert run.files() == {"f": b"payload"}
        assert "ERROR" not in run.stderr
    else:
        assert run.status == 5, run.stderr
        assert cannot_verify("Trov Intermediate CA", "Unable to locally verify the issuer's authority.") \
            in run.stderr


# id, unusable location (option, file name in the test's directory),
# usable location ("file" or "dir"), quiet
UNLOADABLE_CA_CASES = [
    ("missing-file", "--ca-certificate", "missing.pem", "dir", False),
    ("file-without-certificates", "--ca-certificate", "notes.txt", "dir", False),
    ("missing-directory", "--ca-directory", "missing", "file", False),
    ("quiet", "--ca-directory", "missing", "file", True),
]


@pytest.mark.parametrize("option, name, usable, quiet", [c[1:] for c in UNLOADABLE_CA_CASES],
                         ids=[c[0] for c in UNLOADABLE_CA_CASES])
def test_unloadable_ca_location_is_reported_and_skipped(trov, pki, make_tls_server, tmp_path,
                                                        option, name, usable, quiet):
    (tmp_path / "notes.txt").write_text("no certificate in here\n")
    srv = make_tls_server()
    srv.route("/f", Reply(200, b"payload"))
    bad = tmp_path / name
    run = trov(*(["-q"] if quiet else []), f"{option}={bad}", *trust_args(pki, usable),
               f"https://localhost:{srv.port}/f")
    assert run.status == 0, run.stderr
    assert run.files() == {"f": b"payload"}
    if quiet:
        assert run.stderr == ""
    else:
        assert run.stderr.count("Cannot load CA certificates") == 1
        assert f"Cannot load CA certificates from '{bad}'.\n" in run.stderr


# --------------------------------------------------------- client certificates

def client_cert_args(pki, form):
    files = pki.certs["client"]
    if form == "pem-one-file":
        return [f"--certificate={files.both}"]
    if form == "pem-two-files":
        return [f"--certificate={files.cert}", f"--private-key={files.key}"]
    cert_der, key_der = files.der()
    return [f"--certificate={cert_der}", "--certificate-type=DER",
            f"--private-key={key_der}", "--private-key-type=asn1"]


@pytest.mark.parametrize("form", ["pem-one-file", "pem-two-files", "der"])
def test_client_certificate(trov, pki, make_tls_server, form):
    srv = make_tls_server(client_ca=True)
    srv.route("/f", Reply(200, b"for certified clients"))
    run = trov(*trust(pki), *client_cert_args(pki, form), f"https://localhost:{srv.port}/f")
    assert run.status == 0, run.stderr
    assert run.files() == {"f": b"for certified clients"}


def test_missing_client_certificate_fails_the_tls12_handshake(trov, pki, make_tls_server):
    srv = make_tls_server(client_ca=True, maximum=ssl.TLSVersion.TLSv1_2)
    srv.route("/f", Reply(200, b"for certified clients"))
    run = trov("--tries=1", *trust(pki), f"https://localhost:{srv.port}/f")
    srv.settle()
    assert run.status == 4, run.stderr
    assert "\nOpenSSL: error:" in run.stderr
    assert "Unable to establish SSL connection.\n" in run.stderr
    assert srv.requests == [] and run.files() == {}


def test_missing_client_certificate_under_tls13_shows_at_the_first_read(trov, pki, make_tls_server):
    # The TLS 1.3 handshake completes on the client before the server has
    # judged the (absent) certificate; its refusal arrives as a read error,
    # or, when the server is quick to close, as a failed request write.
    srv = make_tls_server(client_ca=True)
    srv.route("/f", Reply(200, b"for certified clients"))
    run = trov("--tries=1", *trust(pki), f"https://localhost:{srv.port}/f")
    srv.settle()
    assert run.status == 4, run.stderr
    assert ("certificate required) in headers.\n" in run.stderr
            or "Failed writing HTTP request: Connection reset by peer.\n" in run.stderr)
    assert srv.requests == [] and run.files() == {}


def test_unusable_private_key_disables_tls(trov, pki):
    files = pki.certs["client"]
    run = trov(*trust(pki), f"--certificate={files.cert}", f"--private-key={files.cert}",
               "https://localhost:1/f")
    assert run.status == 1, run.stderr
    assert "OpenSSL: error:" in run.stderr
    assert run.stderr.endswith("Disabling SSL due to encountered errors.\n")


# ------------------------------------------------------------ protocol choices

@pytest.mark.parametrize("protocol", ["auto", "tlsv1_2", "pfs", "TLSv1_2"])
def test_usable_protocol_choices(trov, pki, make_tls_server, protocol):
    srv = make_tls_server()
    srv.route("/f", Reply(200, b"ok"))
    run = trov(f"--secure-protocol={protocol}", *trust(pki), f"https://localhost:{srv.port}/f")
    assert run.status == 0, run.stderr
    assert run.files() == {"f": b"ok"}


@pytest.mark.parametrize("protocol", ["tlsv1", "tlsv1_1"])
def test_pinned_old_versions_never_fall_forward(trov, pki, make_tls_server, protocol):
    # The server speaks TLS 1.2 and 1.3 only; a pinned older version must
    # fail the handshake rather than negotiate a newer one.
    srv = make_tls_server()
    srv.route("/f", Reply(200, b"ok"))
    run = trov("--tries=1", f"--secure-protocol={protocol}", *trust(pki), f"https://localhost:{srv.port}/f")
    srv.settle()
    assert run.status == 4, run.stderr
    assert "\nOpenSSL: error:" in run.stderr
    assert run.stderr.endswith("Unable to establish SSL connection.\n")
    assert srv.requests == []


@pytest.mark.parametrize("protocol", ["sslv2", "sslv3"])
def test_ssl_protocols_fail_cleanly(trov, pki, make_tls_server, protocol):
    srv = make_tls_server()
    run = trov(f"--secure-protocol={protocol}", *trust(pki), f"https://localhost:{srv.port}/f")
    srv.settle()
    assert run.status == 1, run.stderr
    assert ("OpenSSL: error:0A0000BF:SSL routines::no protocols available\n"
            "Disabling SSL due to encountered errors.\n") in run.stderr
    assert srv.connections == 0


def test_random_file_and_entropy_daemon_settings_are_accepted(trov, pki, make_tls_server):
    srv = make_tls_server()
    srv.route("/f", Reply(200, b"ok"))
    run = trov("-d", "--random-file=/nonexistent/seed", "--egd-file=/nonexistent/egd", *trust(pki),
               f"https://localhost:{srv.port}/f")
    assert run.status == 0, run.stderr
    assert "Ignoring --egd-file: entropy daemons are not supported.\n" in run.stderr
    assert run.files() == {"f": b"ok"}


# ------------------------------------------------------- transport behaviour

def test_silent_server_times_out(trov, pki, make_tls_peer):
    peer = make_tls_peer(TLSPeer.hold)
    run = trov("--tries=1", "--read-timeout=0.5", *trust(pki), f"https://localhost:{peer.port}/f")
    assert run.status == 4, run.stderr
    assert "Read error (Connection timed out) in headers.\n" in run.stderr
    assert run.files() == {}


def test_handshake_times_out_under_the_read_timeout(trov, pki):
    # The kernel completes the TCP connection; nobody ever answers the TLS
    # client hello.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        port = listener.getsockname()[1]
        run = trov("-d", "--tries=1", "--read-timeout=0.5", *trust(pki), f"https://localhost:{port}/f")
    assert run.status == 4, run.stderr
    assert "SSL handshake timed out.\n" in run.stderr
    assert "Unable to establish SSL connection.\n" in run.stderr
    assert "OpenSSL:" not in run.stderr


def test_unknown_length_body_ends_at_a_close_without_close_notify(trov, pki, make_tls_server):
    srv = make_tls_server()
    srv.route("/f", Reply(200, b"to the end of the stream", content_length=None))
    run = trov(*trust(pki), f"https://localhost:{srv.port}/f")
    assert run.status == 0, run.stderr
    assert run.files() == {"f": b"to the end of the stream"}
    assert "saved [24]" in run.stderr


def test_known_length_body_cut_short_is_not_saved_as_complete(trov, pki, make_tls_server):
    srv = make_tls_server()
    srv.route("/f", Reply(200, b"x" * 100, close_after=10))
    run = trov("--tries=1", *trust(pki), f"https://localhost:{srv.port}/f")
    assert run.status == 4, run.stderr
    assert "saved [100/100]" not in run.stderr
    assert "Connection closed at byte 10. Giving up.\n" in run.stderr
    assert run.files() == {"f": b"x" * 10}


def corrupt_after_ten_bytes(tls):
    TLSPeer.read_head(tls)
    tls.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789")
    # A record that cannot be decrypted, written past the TLS layer.
    os.write(tls.fileno(), b"\x17\x03\x03\x00\x20" + b"j" * 32)
    TLSPeer.hold(tls)


def test_tls_error_in_the_body_is_a_read_error(trov, pki, make_tls_peer):
    peer = make_tls_peer(corrupt_after_ten_bytes)
    run = trov("--tries=1", *trust(pki), f"https://localhost:{peer.port}/f")
    assert run.status == 4, run.stderr
    assert "Read error at byte 10 (error:" in run.stderr
    assert " saved [" not in run.stderr


def test_keep_alive_reuses_the_tls_connection(trov, pki, make_tls_server):
    srv = make_tls_server()
    srv.route("/a", Reply(200, b"first"))
    srv.route("/b", Reply(200, b"second"))
    base = f"https://localhost:{srv.port}"
    run = trov(*trust(pki), base + "/a", base + "/b")
    srv.settle()
    assert run.status == 0, run.stderr
    assert run.files() == {"a": b"first", "b": b"second"}
    assert f"Reusing existing connection to localhost:{srv.port}.\n" in run.stderr
    assert srv.connections == 1 and srv.handshakes == 1


# -------------------------------------------------------------- CONNECT tunnels

@pytest.mark.parametrize("host, status", [("www.wild.test", 0), ("a.b.wild.test", 5)])
def test_https_through_a_connect_tunnel(trov, pki, http_server, make_tls_server, host, status):
    origin = make_tls_server()
    origin.route("/f", Reply(200, b"tunnelled"))
    http_server.route(f"CONNECT {host}:443", Reply(200, tunnel=("127.0.0.1", origin.port)))
    proxy = http_server.proxy_url.replace("http://", "http://pu:pp@")
    run = trov(*trust(pki), f"https://{host}/f", env={"https_proxy": proxy})
    origin.settle()
    assert run.status == status, run.stderr
    (connect,) = http_server.requests
    assert connect.request_line == f"CONNECT {host}:443 HTTP/1.1"
    assert connect.header("Host") == f"{host}:443"
    assert connect.header("Proxy-Authorization") == "Basic " + base64.b64encode(b"pu:pp").decode()
    if status == 0:
        assert run.files() == {"f": b"tunnelled"}
        (get,) = origin.requests
        assert get.request_line == "GET /f HTTP/1.1"
        assert get.header("Host") == host
        assert get.header("Proxy-Authorization") is None
    else:
        assert no_alt_name(host) + INSECURE.format(host=host) in run.stderr
        assert origin.requests == []


# ------------------------------------------------------------------ real nginx

@pytest.fixture
def tls_nginx(tmp_path, pki):
    server = TLSNginx(tmp_path / "nginx-tls", pki.certs["good"], pki.ca_file)
    try:
        server.start()
    except Exception as exc:  # the fixture fails, never skips
        server.close()
        pytest.fail(str(exc))
    yield server
    server.close()


def test_large_file_and_resume_from_nginx(trov, pki, tls_nginx):
    size = 256 << 20
    digest = tls_nginx.write_pattern("big.bin", size)
    url = f"https://localhost:{tls_nginx.port}/big.bin"
    run = trov("-q", *trust(pki), url)
    assert run.status == 0, run.stderr
    with open(run.cwd / "big.bin", "rb") as f:
        assert hashlib.file_digest(f, "sha256").hexdigest() == digest

    # Cut the local copy and continue it over TLS with a range request.
    os.truncate(run.cwd / "big.bin", size // 3)
    run = trov("-c", *trust(pki), url)
    assert run.status == 0, run.stderr
    assert "206 Partial Content" in run.stderr
    with open(run.cwd / "big.bin", "rb") as f:
        assert hashlib.file_digest(f, "sha256").hexdigest() == digest


def test_https_through_real_squid_to_nginx(trov, pki, tls_nginx, make_squid):
    squid = make_squid(hosts=["www.wild.test"])
    tls_nginx.write("doc.txt", b"through squid\n")
    run = trov(*trust(pki), f"https://www.wild.test:{tls_nginx.port}/doc.txt",
               env={"https_proxy": squid.url})
    assert run.status == 0, run.stderr + squid.log()
    assert "Proxy request sent, awaiting response... 200 OK\n" in run.stderr
    assert run.files() == {"doc.txt": b"through squid\n"}
    assert squid.log_shows(f"CONNECT www.wild.test:{tls_nginx.port}"), squid.log()
