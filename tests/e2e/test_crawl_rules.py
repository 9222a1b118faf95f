"""Crawls end to end: the scheme tests and the no-parent rule on the links of
a page, the requests a crawl makes for a start URL given in the local charset,
which fetched pages are still scanned for links, and the charset each queued
link is read in.  For host names the scriptable server acts as the proxy, so
no name is ever resolved."""
import pytest

from servers import Reply
from test_iri import ACE, LATIN1, UTF8, proxied


@pytest.mark.parametrize("args, files", [
    ([], {"index.html", "rel.html", "abs.html"}),
    (["--follow-ftp"], {"index.html", "rel.html", "abs.html", "f.txt"}),
    (["--https-only"], {"index.html"}),
    (["-L"], {"index.html", "rel.html"}),
])
def test_scheme_tests(trov, http_server, ftp_server, args, files):
    ftp_server.add_file("/f.txt", "F")
    http_server.route("/", page(f'<a href="{ftp_server.url("/f.txt")}">f</a> <a href="rel.html">r</a>'
                                f' <a href="{http_server.url("/abs.html")}">a</a>'))
    http_server.route("/rel.html", page("r"))
    http_server.route("/abs.html", page("a"))
    run = trov("-r", "-nH", *args, http_server.url("/"))
    assert run.status == 0, run.stderr
    assert set(run.files()) == files


@pytest.mark.parametrize("start, args, fetched", [
    # Without a trailing slash the start directory is the one above.
    ("/docs", [], {"/docs", "/docs/a.html", "/top.html", "/img/i.png"}),
    ("/docs/", [], {"/docs/", "/docs/a.html"}),
    # A requisite of a page may lie outside the start directory.
    ("/docs/", ["-p"], {"/docs/", "/docs/a.html", "/img/i.png"}),
])
def test_no_parent_takes_the_start_directory(trov, http_server, start, args, fetched):
    http_server.route(start, page('<a href="/docs/a.html">a</a> <a href="/top.html">t</a> <img src="/img/i.png">'))
    http_server.route("/docs/a.html", page("a"))
    http_server.route("/top.html", page("t"))
    http_server.route("/img/i.png", Reply(200, "i", headers=[("Content-Type", "image/png")]))
    run = trov("-r", "-np", "-e", "robots=off", *args, http_server.url(start))
    assert run.status == 0, run.stderr
    assert {r.target for r in http_server.requests} == fetched


def page(body, charset=None):
    kind = "text/html" + (f"; charset={charset}" if charset else "")
    return Reply(200, body, headers=[("Content-Type", kind)])


@pytest.mark.parametrize("locale, charset", [(LATIN1, "latin-1"), (UTF8, "utf-8")])
def test_start_url_in_the_local_charset_is_converted_once(trov, http_server, locale, charset):
    http_server.route(f"http://{ACE}/caf%C3%A9", page(b'<a href="x">x</a>'))
    http_server.route(f"http://{ACE}/x", page(b"x"))
    run = proxied(trov, http_server, "-r", "-e", "robots=off", "http://bücher.example/café".encode(charset),
                  locale=locale)
    assert run.status == 0, run.stderr
    assert [r.request_line for r in http_server.requests] == [
        f"GET http://{ACE}/caf%C3%A9 HTTP/1.1", f"GET http://{ACE}/x HTTP/1.1"]


def test_page_found_under_its_original_bytes_is_scanned(trov, http_server):
    # The link is asked for in UTF-8 first; the server knows it only under
    # the page's own charset, and what it serves there is still crawled.
    http_server.route("http://site.example/", page(b'<a href="caf\xe9">c</a>', "ISO-8859-1"))
    http_server.route("http://site.example/caf%E9", page(b'<a href="next.html">n</a>', "ISO-8859-1"))
    http_server.route("http://site.example/next.html", page(b"n"))
    run = proxied(trov, http_server, "-r", "-e", "robots=off", "http://site.example/")
    assert run.status == 0, run.stderr
    assert [r.request_line for r in http_server.requests] == [
        "GET http://site.example/ HTTP/1.1", "GET http://site.example/caf%C3%A9 HTTP/1.1",
        "GET http://site.example/caf%E9 HTTP/1.1", "GET http://site.example/next.html HTTP/1.1"]


@pytest.mark.parametrize("content_type, charset", [
    ("text/html; charset=ISO-8859-1", "'ISO-8859-1'"),
    ("text/html", "None"),
])
def test_child_is_queued_with_the_charset_of_its_page(trov, http_server, content_type, charset):
    http_server.route("/", Reply(200, '<a href="a.html">a</a>', headers=[("Content-Type", content_type)]))
    http_server.route("/a.html", page("a"))
    run = trov("-r", "-d", http_server.url("/"))
    assert run.status == 0, run.stderr
    child = http_server.url("/a.html")
    assert (f"Decided to load it.\nURI encoding = {charset}\nEnqueuing {child} at depth 1\n"
            f"[IRI Enqueuing '{child}' with {charset}\nQueue count 1, maxcount 1.\n") in run.stderr


def test_spider_with_requisites_only_asks_about_the_page(trov, http_server):
    # Without recursion the spider's HEAD answer leaves no file: nothing is
    # scanned, and no error about a missing file is shown.
    http_server.route("/a.html", page('<img src="i.png">'))
    run = trov("-p", "--spider", http_server.url("/a.html"))
    assert run.status == 0, run.stderr
    assert [r.request_line for r in http_server.requests] == ["HEAD /a.html HTTP/1.1"]
    assert "No such file" not in run.stderr
    assert run.files() == {}
