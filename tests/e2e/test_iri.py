"""Internationalised URLs end to end: host names sent in their ASCII form,
paths recoded to UTF-8 from the local charset, refused names, and the server
name a TLS handshake carries.  The scriptable server acts as the proxy, so no
name is ever resolved."""
import os

import pytest

from servers import HTTPServer, Reply, stop_all
from servers.tls import PKI

UTF8 = "C.UTF-8"
LATIN1 = "de_DE.ISO-8859-1"
ACE = "xn--bcher-kva.example"


@pytest.fixture(autouse=True)
def _empty_user_startup_file(trov):
    trov.user_rc.write_text("")


def proxied(trov, http_server, *args, locale=UTF8):
    """Runs trov through the scriptable proxy; bytes arguments are passed as they are."""
    args = [os.fsdecode(a) if isinstance(a, bytes) else a for a in args]
    return trov("--tries=1", *args, env={"http_proxy": http_server.proxy_url, "LC_ALL": locale})


CASES = [
    # id, locale, URL bytes, options, request line, local file
    ("utf8-host-and-path", UTF8, "http://bücher.example/ä.txt".encode(), [],
     f"GET http://{ACE}/%C3%A4.txt HTTP/1.1", f"{ACE}/ä.txt".encode()),
    ("latin1-host-and-path", LATIN1, "http://bücher.example/ä.txt".encode("latin-1"), [],
     f"GET http://{ACE}/%C3%A4.txt HTTP/1.1", f"{ACE}/ä.txt".encode()),
    ("escaped-latin1-path", LATIN1, f"http://{ACE}/caf%E9%2Fx?q=%26".encode(), [],
     f"GET http://{ACE}/caf%C3%A9%2Fx?q=%26 HTTP/1.1", f"{ACE}/café%2Fx?q=%26".encode()),
    ("local-encoding-option", UTF8, "http://bücher.example/é".encode("latin-1"),
     ["--local-encoding=ISO-8859-1"], f"GET http://{ACE}/%C3%A9 HTTP/1.1", f"{ACE}/é".encode()),
    ("remote-encoding-is-not-local", UTF8, f"http://{ACE}/%C3%A9".encode(),
     ["--remote-encoding=ISO-8859-1"], f"GET http://{ACE}/%C3%A9 HTTP/1.1", f"{ACE}/é".encode()),
    ("uppercase-ace-label", UTF8, b"http://XN--BCHER-KVA.example/f", [],
     f"GET http://{ACE}/f HTTP/1.1", f"{ACE}/f".encode()),
]


@pytest.mark.parametrize("locale, target, args, line, local", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_request_and_file_name(trov, http_server, locale, target, args, line, local):
    http_server.route(line.split()[1], Reply(200, b"body"))
    run = proxied(trov, http_server, "-x", *args, target, locale=locale)
    assert run.status == 0, run.stderr
    (req,) = http_server.requests
    assert req.request_line == line
    assert req.header("Host") == ACE
    saved = {os.fsencode(k): v for k, v in run.files().items()}
    assert saved == {local: b"body"}


def test_header_line_shows_the_ascii_url(trov, http_server):
    http_server.route(f"http://{ACE}/f", Reply(200, b"x"))
    run = proxied(trov, http_server, "http://bücher.example/f")
    assert run.status == 0, run.stderr
    assert f"--  http://{ACE}/f\n" in run.stderr
    assert "Saving to: ‘f’\n" in run.stderr


def test_no_iri_leaves_path_bytes_unconverted(trov, http_server):
    http_server.route(f"http://{ACE}/%E9", Reply(200, b"x"))
    run = proxied(trov, http_server, "--no-iri", f"http://{ACE}/é".encode("latin-1"), locale=LATIN1)
    assert run.status == 0, run.stderr
    assert [r.request_line for r in http_server.requests] == [f"GET http://{ACE}/%E9 HTTP/1.1"]


REFUSED = [
    # id, URL, message
    ("underscore-label", "http://a_b%C3%A9.example/f", "idn_encode failed (-304): ‘string contains a disallowed character’\n"),
    ("not-utf8", "http://b%FFcher.example/f", "idn_encode failed"),
    ("mixed-bidi-label", "http://a\u05d0b.example/f", "idn_encode failed"),
]


@pytest.mark.parametrize("target, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_invalid_names_are_refused(trov, http_server, target, message):
    run = proxied(trov, http_server, target)
    assert run.status == 1, run.stderr
    assert message in run.stderr
    assert ": Invalid host name.\n" in run.stderr
    assert http_server.requests == []


@pytest.fixture
def idn_origin(tmp_path):
    """An HTTPS origin for the ASCII form of bücher.example that records the
    server names clients ask for."""
    pki = PKI(tmp_path / "pki")
    files = pki.issue(ACE, san=(f"DNS:{ACE}",))
    context = pki.server_context(files)
    names = []
    context.sni_callback = lambda sock, name, ctx: names.append(name)
    server = HTTPServer(tls=context).start()
    server.route("/s", Reply(200, b"secure"))
    server.sni_names = names
    server.ca_file = pki.ca_file
    yield server
    stop_all([server], "HTTPS origin")


def test_tls_server_name_is_the_ascii_form(trov, http_server, idn_origin):
    http_server.route(f"CONNECT {ACE}:443", Reply(200, tunnel=("127.0.0.1", idn_origin.port)))
    run = trov("--tries=1", f"--ca-certificate={idn_origin.ca_file}", "https://bücher.example/s",
               env={"https_proxy": http_server.proxy_url, "LC_ALL": UTF8})
    assert run.status == 0, run.stderr
    assert [r.request_line for r in http_server.requests] == [f"CONNECT {ACE}:443 HTTP/1.1"]
    assert http_server.requests[0].header("Host") == f"{ACE}:443"
    assert idn_origin.sni_names == [ACE]
    (req,) = idn_origin.requests
    assert req.request_line == "GET /s HTTP/1.1"
    assert req.header("Host") == ACE
    assert run.files() == {"s": b"secure"}


@pytest.mark.parametrize("content_type, line", [
    ("text/plain; charset=ISO-8859-1", f"GET http://{ACE}/caf%C3%A9 HTTP/1.1"),
    ("text/plain; charset=KOI8-R", "GET http://xn--bcher-30e.example/caf%D0%98 HTTP/1.1"),
])
def test_downloaded_list_is_read_in_its_charset(trov, http_server, content_type, line):
    http_server.route("http://lists.example/l", Reply(200, "http://bücher.example/café\n".encode("latin-1"),
                                                      headers=[("Content-Type", content_type)]))
    http_server.route(line.split()[1], Reply(200, b"entry"))
    run = proxied(trov, http_server, "-i", "http://lists.example/l")
    assert run.status == 0, run.stderr
    assert [r.request_line for r in http_server.requests] == ["GET http://lists.example/l HTTP/1.1", line]


PAGE_CASES = [
    # id, Content-Type, document head, link bytes, request line of the link
    ("content-type-latin1", "text/html; charset=ISO-8859-1", b"", "café".encode("latin-1"),
     "GET http://site.example/caf%C3%A9 HTTP/1.1"),
    ("meta-koi8r", "text/html",
     b'<meta http-equiv="Content-Type" content="text/html; charset=KOI8-R">', "дом".encode("koi8-r"),
     "GET http://site.example/%D0%B4%D0%BE%D0%BC HTTP/1.1"),
    ("utf8-escaped", "text/html; charset=UTF-8", b"", b"caf%C3%A9%3F", "GET http://site.example/caf%C3%A9%3F HTTP/1.1"),
]


@pytest.mark.parametrize("content_type, head, link, line", [c[1:] for c in PAGE_CASES],
                         ids=[c[0] for c in PAGE_CASES])
def test_links_are_read_in_the_document_charset(trov, http_server, content_type, head, link, line):
    page = b"<html><head>" + head + b'</head><body><a href="' + link + b'">x</a></body></html>'
    http_server.route("http://site.example/", Reply(200, page, headers=[("Content-Type", content_type)]))
    http_server.route(line.split()[1], Reply(200, b"child", headers=[("Content-Type", "text/plain")]))
    run = proxied(trov, http_server, "-r", "-l1", "-e", "robots=off", "http://site.example/")
    assert run.status == 0, run.stderr
    assert [r.request_line for r in http_server.requests] == ["GET http://site.example/ HTTP/1.1", line]
