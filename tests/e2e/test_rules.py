"""The crawler's user rules end to end: name lists and directory lists under
--ignore-case, both expression dialects, what each answer to a robots file
request means for the crawl, and the names in the crawler's messages."""
import os

import pytest

from servers import Reply


def html(body):
    return Reply(200, body, headers=[("Content-Type", "text/html")])


def plain(body):
    return Reply(200, body, headers=[("Content-Type", "text/plain")])


def serve(srv, pages):
    for where, reply in pages.items():
        srv.route(where, reply if isinstance(reply, Reply) else html(reply))


def saved(run):
    return set(run.files())


# Names and directories that differ from each other only in case.
CASES_TREE = {
    "/": '<a href="Pics/A.JPG">1</a> <a href="pics/b.jpg">2</a> <a href="Tmp/t.txt">3</a>'
         ' <a href="a/tmp/u.txt">4</a> <a href="c.GIF?v=1">5</a>',
    "/Pics/A.JPG": plain("A"),
    "/pics/b.jpg": plain("B"),
    "/Tmp/t.txt": plain("T"),
    "/a/tmp/u.txt": plain("U"),
    "/c.GIF?v=1": plain("C"),
}
ALL = {"index.html", "Pics/A.JPG", "pics/b.jpg", "Tmp/t.txt", "a/tmp/u.txt", "c.GIF?v=1"}


@pytest.mark.parametrize("args, files", [
    (["-A", "jpg"], {"pics/b.jpg"}),
    (["-A", "jpg", "--ignore-case"], {"Pics/A.JPG", "pics/b.jpg"}),
    (["-R", "*.gif*"], ALL),
    (["-R", "*.gif*", "--ignore-case"], ALL - {"c.GIF?v=1"}),
    (["-X", "/pics/"], ALL - {"pics/b.jpg"}),
    (["-X", "/pics/", "--ignore-case"], ALL - {"pics/b.jpg", "Pics/A.JPG"}),
    # A wildcard entry does not let "*" cross a "/"; a plain one is a prefix.
    (["-X", "*/tmp"], ALL - {"a/tmp/u.txt"}),
    (["-X", "/T"], ALL),
    (["-I", "/tmp*", "--ignore-case"], {"index.html", "Tmp/t.txt"}),
    (["--regex-type=pcre", "--accept-regex", r"(?i)\.jpg$|/$"], {"index.html", "Pics/A.JPG", "pics/b.jpg"}),
    (["--regex-type=posix", "--reject-regex", "[A-Z]"], {"index.html", "pics/b.jpg", "a/tmp/u.txt"}),
])
def test_rules_and_case(trov, http_server, args, files):
    serve(http_server, CASES_TREE)
    run = trov("-r", "-nH", *args, http_server.url("/"))
    assert run.status == 0, run.stderr
    assert saved(run) - {"robots.txt"} == files


# What the robots file request answers decides what the crawl may fetch; it
# is asked once, and its failures do not reach the exit status.
@pytest.mark.parametrize("robots, fetched", [
    (Reply(404), {"/a.html", "/b/x.html"}),
    (Reply(500, "busy"), {"/a.html", "/b/x.html"}),
    (Reply(301, headers=[("Location", "/rules.txt")]), {"/b/x.html"}),
    (plain("# rules\nUSER-AGENT: Trov # us\n\nDisallow: /b\nUser-agent: *\nDisallow: /\n"), {"/a.html"}),
    (plain("User-agent: *\r\nAllow: /b/x\r\nDisallow: /\r\n"), {"/b/x.html"}),
    (plain("User-agent: *\nDisallow: /%61.html\nDisallow: /b%2Fx.html\n"), {"/b/x.html"}),
])
def test_robots_answers(trov, http_server, robots, fetched):
    serve(http_server, {
        "/": '<a href="a.html">a</a> <a href="b/x.html">b</a>',
        "/a.html": "a",
        "/b/x.html": "b",
        "/robots.txt": robots,
        "/rules.txt": plain("User-agent: *\nDisallow: /a\n"),
    })
    run = trov("-r", "-nH", http_server.url("/"))
    assert run.status == 0, run.stderr
    asked = [r.target for r in http_server.requests]
    assert asked.count("/robots.txt") == 1
    assert set(asked) - {"/", "/robots.txt", "/rules.txt"} == fetched


# File names in the crawler's messages are escaped like every other name.
@pytest.mark.parametrize("args, lines", [
    (["--restrict-file-names=nocontrol", "-A", "jpg"],
     ["Removing index.html since it should be rejected.\n", "Removing a\\001b.html since it should be rejected.\n"]),
    (["--spider", "-P", "d\x01"], ["Removing d\\001/robots.txt.\nRemoving d\\001/index.html.\n"]),
    (["-d", "-R", "gif"], ["{origin}/c%01d.gif (c\\001d.gif) does not match acc/rej rules.\n"]),
    # The second crawl finds the page the first one saved.
    (["-d", "--restrict-file-names=nocontrol", "{origin}/a%01b.html"],
     ['Already downloaded "{origin}/a%01b.html", reusing it from "a\\001b.html".\n']),
])
def test_crawl_messages_escape_names(trov, http_server, args, lines):
    serve(http_server, {"/": '<a href="a%01b.html">a</a> <a href="c%01d.gif">c</a>', "/a%01b.html": "x",
                        "/c%01d.gif": plain("g"), "/robots.txt": plain("")})
    origin = http_server.origin
    run = trov("-r", "-nH", *[a.format(origin=origin) for a in args], http_server.url("/"))
    assert run.status == 0, run.stderr
    for line in lines:
        assert line.format(origin=origin) in run.stderr
    assert "\x01" not in run.stderr


# The naming options reach the local name of a single download.
@pytest.mark.parametrize("args, name", [
    (["-x"], "{host}:{port}/D/A:b\u00e9?q=%41"),
    (["-x", "--restrict-file-names=windows"], "{host}+{port}/D/A%3Ab\u00e9@q=%41"),
    (["-x", "--restrict-file-names=windows,lowercase"], "{host}+{port}/d/a%3ab\u00e9@q=%41"),
    (["-x", "--restrict-file-names=ascii,uppercase"], "{host}:{port}/D/A:B%C3%A9?Q=%41"),
    (["-x", "-nH", "--cut-dirs=1", "--protocol-directories"], "http/A:b\u00e9?q=%41"),
    (["-P", "out/", "--cut-dirs=1"], "out/A:b\u00e9?q=%41"),
    (["-x", "-nd"], "A:b\u00e9?q=%41"),
])
def test_naming_options(trov, http_server, args, name):
    http_server.route("/D/A:b%C3%A9?q=%41", plain("x"))
    run = trov("-nv", *args, http_server.url("/D/A:b%C3%A9?q=%41"))
    assert run.status == 0, run.stderr
    expected = name.format(host="127.0.0.1", port=http_server.port).encode()
    assert [os.fsencode(n) for n in run.files()] == [expected]
