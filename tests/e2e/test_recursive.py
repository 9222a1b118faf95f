"""Recursive retrieval end to end: the crawler's link tests, page requisites,
robots exclusion, removal of rejected files, the spider's broken-link report
and link conversion, against nginx serving a small tree and the scriptable
server (which records every request and serves any host name as a proxy)."""
import os
import re
import urllib.parse

import pytest

from servers import Reply

# A small site: the start page links two levels deep, to a page requisite,
# a style sheet, a script and a page outside the start directory.
SITE = {
    "docs/index.html": '<a href="a.html">a</a> <a href="sub/b.html">b</a> <a href="../top.html">top</a>'
                       '<img src="img/logo.png"><link rel="stylesheet" href="style.css">',
    "docs/a.html": '<a href="sub/b.html">b again</a> <a href="a2.html">a2</a>',
    "docs/a2.html": '<a href="a3.html">a3</a>',
    "docs/a3.html": "end",
    "docs/sub/b.html": '<a href="../a.html">a</a> <img src="../img/pic.jpg">',
    "docs/img/logo.png": "PNG",
    "docs/img/pic.jpg": "JPG",
    "docs/style.css": 'body { background: url("img/bg.gif") } @import "print.css";',
    "docs/print.css": "p { color: red }",
    "docs/img/bg.gif": "GIF",
    "top.html": "outside",
}


@pytest.fixture
def site(nginx):
    for name, content in SITE.items():
        nginx.write(name, content)
    return nginx


def saved(run, prefix=""):
    """The saved files (under `prefix`), without the prefix."""
    return {name[len(prefix):] for name in run.files() if name.startswith(prefix)}


def html(body, *headers):
    return Reply(200, body, headers=[("Content-Type", "text/html"), *headers])


def served(srv, pages):
    """Routes every page; a str is HTML, a (type, body) pair anything else."""
    for where, page in pages.items():
        if isinstance(page, Reply):
            srv.route(where, page)
        elif isinstance(page, tuple):
            srv.route(where, Reply(200, page[1], headers=[("Content-Type", page[0])]))
        else:
            srv.route(where, html(page))


def targets(srv):
    return [r.target for r in srv.requests]


# ------------------------------------------------------------ depth and links

@pytest.mark.parametrize("args, expected", [
    (["-l", "1"], {"index.html", "a.html", "sub/b.html", "img/logo.png", "style.css"}),
    (["-l", "2"], {"index.html", "a.html", "sub/b.html", "img/logo.png", "style.css", "a2.html",
                   "img/pic.jpg", "img/bg.gif", "print.css"}),
    (["-l", "inf"], {"index.html", "a.html", "sub/b.html", "img/logo.png", "style.css", "a2.html",
                     "img/pic.jpg", "img/bg.gif", "print.css", "a3.html"}),
    (["-l", "0"], {"index.html", "a.html", "sub/b.html", "img/logo.png", "style.css", "a2.html",
                   "img/pic.jpg", "img/bg.gif", "print.css", "a3.html"}),
])
def test_depth_limit(trov, site, args, expected):
    run = trov("-r", "-np", "-nH", "--cut-dirs=1", *args, site.url("/docs/index.html"))
    assert run.status == 0, run.stderr
    assert saved(run) == expected


def test_no_parent_and_queued_once(trov, site):
    run = trov("-r", "-nH", "-np", "-d", site.url("/docs/index.html"))
    assert run.status == 0, run.stderr
    assert "docs/index.html" in saved(run) and "top.html" not in saved(run)
    assert 'Going to "" would escape "docs" with no_parent on.' in run.stderr
    # sub/b.html is linked from two pages and fetched once.
    assert re.findall(r"^--.*--  (\S+)$", run.stderr, re.M).count(site.url("/docs/sub/b.html")) == 1
    assert "Already on the black list." in run.stderr
    without = trov("-r", "-nH", site.url("/docs/index.html"))
    assert "top.html" in saved(without)


def test_page_requisites_only(trov, site):
    run = trov("-p", "-nH", "--cut-dirs=1", site.url("/docs/index.html"))
    assert run.status == 0, run.stderr
    # The style sheet's url() and @import are requisites too; the <a> links are not.
    assert saved(run) == {"index.html", "img/logo.png", "style.css", "img/bg.gif", "print.css"}


def test_level_one_with_requisites(trov, site):
    run = trov("-r", "-l", "1", "-p", "-np", "-nH", "--cut-dirs=1", site.url("/docs/index.html"))
    assert run.status == 0, run.stderr
    # Depth-1 pages are scanned for requisites only: pic.jpg of sub/b.html
    # comes, a2.html of a.html does not.
    assert "img/pic.jpg" in saved(run)
    assert "a2.html" not in saved(run)


def test_requisites_two_levels_past_the_limit(trov, http_server):
    served(http_server, {
        "/": '<a href="a.html">a</a>',
        "/a.html": '<iframe src="f.html"></iframe> <a href="next.html">n</a>',
        "/f.html": '<iframe src="g.html"></iframe>',
        "/g.html": '<img src="x.png">',
    })
    run = trov("-r", "-l", "1", "-p", "-nH", http_server.url("/"))
    assert run.status == 0, run.stderr
    # A frame at depth 2 is scanned for requisites; the one at depth 3 is
    # fetched but not scanned.
    assert saved(run) == {"index.html", "a.html", "f.html", "g.html"}
    assert "/x.png" not in targets(http_server) and "/next.html" not in targets(http_server)


@pytest.mark.parametrize("args, start", [(["-p"], "/p.html"), (["-r", "-l", "1", "-p"], "/")])
def test_style_sheet_imports_are_requisites_at_any_depth(trov, http_server, args, start):
    # Each style sheet of a chain of imports is needed to show the page, and
    # so is every image the last one names.
    served(http_server, {
        "/": '<a href="p.html">p</a>',
        "/p.html": '<link rel="stylesheet" href="a.css"><a href="next.html">n</a>',
        "/a.css": ("text/css", '@import "b.css";'),
        "/b.css": ("text/css", "@import url(c.css); p { background: url(b.png) }"),
        "/c.css": ("text/css", "h1 { background: url(c.png) }"),
        "/b.png": ("image/png", "B"),
        "/c.png": ("image/png", "C"),
    })
    run = trov(*args, "-nH", "-k", http_server.url(start))
    assert run.status == 0, run.stderr
    assert {"a.css", "b.css", "c.css", "b.png", "c.png"} <= saved(run)
    assert "/next.html" not in targets(http_server)
    assert 'url(c.css)' in run.text("b.css") and "url(c.png)" in run.text("c.css")


def test_frames_and_scripts_are_requisites(trov, http_server):
    served(http_server, {
        "/": '<frameset><frame src="f.html"></frameset><script src="s.js"></script><a href="no.html">x</a>',
        "/f.html": '<img src="fi.png"><a href="deeper.html">d</a>',
        "/s.js": ("application/javascript", "x=1"),
        "/fi.png": ("image/png", "P"),
    })
    run = trov("-p", "-nH", http_server.url("/"))
    assert run.status == 0, run.stderr
    assert saved(run) == {"index.html", "f.html", "s.js", "fi.png"}
    assert "/no.html" not in targets(http_server) and "/deeper.html" not in targets(http_server)


# ------------------------------------------------------------ hosts and domains

HOSTS = {
    "http://site.example/": '<a href="http://site.example/a.html">a</a> <a href="http://cdn.site.example/c.html">c</a>'
                            ' <a href="http://other.example/o.html">o</a>',
    "http://site.example/a.html": "a",
    "http://cdn.site.example/c.html": "c",
    "http://other.example/o.html": "o",
}


@pytest.mark.parametrize("args, hosts", [
    ([], {"site.example"}),
    (["-H"], {"site.example", "cdn.site.example", "other.example"}),
    (["-H", "-D", "site.example"], {"site.example", "cdn.site.example"}),
    (["-H", "--exclude-domains", "cdn.site.example"], {"site.example", "other.example"}),
])
def test_span_hosts_and_domains(trov, http_server, args, hosts):
    served(http_server, HOSTS)
    run = trov("-r", *args, "http://site.example/", env={"http_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    assert {name.split("/")[0] for name in saved(run)} == hosts
    assert {r.header("Host") for r in http_server.requests} == hosts


# ------------------------------------------------------------ directory, name and expression rules

TREE = {
    "/": '<a href="keep/k.html">k</a> <a href="skip/s.html">s</a> <a href="keep/deep/d.html">d</a>'
         '<a href="x.jpg">j</a> <a href="y.gif">g</a> <a href="z.png?v=1">p</a>',
    "/keep/k.html": '<a href="k.jpg">kj</a>',
    "/keep/k.jpg": ("image/jpeg", "KJ"),
    "/keep/deep/d.html": "d",
    "/skip/s.html": '<a href="s.jpg">sj</a>',
    "/skip/s.jpg": ("image/jpeg", "SJ"),
    "/x.jpg": ("image/jpeg", "X"),
    "/y.gif": ("image/gif", "Y"),
    "/z.png?v=1": ("image/png", "Z"),
}


@pytest.mark.parametrize("args, files", [
    (["-X", "/skip"], {"index.html", "keep/k.html", "keep/k.jpg", "keep/deep/d.html", "x.jpg", "y.gif",
                       "z.png?v=1"}),
    (["-I", "/keep"], {"index.html", "keep/k.html", "keep/k.jpg", "keep/deep/d.html"}),
    (["-I", "/keep", "-X", "/keep/deep"], {"index.html", "keep/k.html", "keep/k.jpg"}),
    # HTML pages are fetched to be scanned, then removed as rejected.
    (["-A", "jpg"], {"keep/k.jpg", "skip/s.jpg", "x.jpg"}),
    (["-A", "*.jpg,*.gif", "-X", "/skip"], {"keep/k.jpg", "x.jpg", "y.gif"}),
    (["-R", "gif,*.png*"], {"index.html", "keep/k.html", "keep/k.jpg", "keep/deep/d.html", "skip/s.html",
                           "skip/s.jpg", "x.jpg"}),
    (["--reject-regex", r"/skip/|\.gif$"], {"index.html", "keep/k.html", "keep/k.jpg", "keep/deep/d.html",
                                            "x.jpg", "z.png?v=1"}),
    (["--accept-regex", r"(/|\.html|k\.jpg)$"], {"index.html", "keep/k.html", "keep/k.jpg",
                                                 "keep/deep/d.html", "skip/s.html"}),
])
def test_acceptance_rules(trov, http_server, args, files):
    served(http_server, TREE)
    run = trov("-r", "-nH", *args, http_server.url("/"))
    assert run.status == 0, run.stderr
    assert saved(run) == files


def test_rejected_page_removed_after_scanning(trov, http_server):
    served(http_server, TREE)
    run = trov("-r", "-nH", "-A", "jpg", http_server.url("/"))
    assert "Removing index.html since it should be rejected." in run.stderr
    assert "/keep/k.jpg" in targets(http_server)


# ------------------------------------------------------------ file naming inside a crawl

@pytest.mark.parametrize("args, files", [
    (["-nd"], {"index.html", "a.html", "b.html", "logo.png", "style.css"}),
    (["-nH"], {"docs/index.html", "docs/a.html", "docs/sub/b.html", "docs/img/logo.png", "docs/style.css"}),
    (["-nH", "--cut-dirs=1", "-P", "out"], {"out/index.html", "out/a.html", "out/sub/b.html",
                                            "out/img/logo.png", "out/style.css"}),
])
def test_naming_inside_a_crawl(trov, site, args, files):
    run = trov("-r", "-l", "1", "-np", *args, site.url("/docs/index.html"))
    assert run.status == 0, run.stderr
    assert saved(run) == files


def test_host_directory_by_default(trov, site):
    run = trov("-r", "-l", "1", "-np", site.url("/docs/index.html"))
    assert f"127.0.0.1:{site.port}/docs/sub/b.html" in saved(run)


def test_adjust_extension_with_conversion(trov, http_server):
    served(http_server, {
        "/": '<a href="page.php?id=1">p</a> <a href="style">s</a>',
        "/page.php?id=1": '<a href="/">home</a>',
        "/style": ("text/css", "b { x: 1 }"),
    })
    run = trov("-r", "-nH", "-E", "-k", http_server.url("/"))
    assert run.status == 0, run.stderr
    assert saved(run) == {"index.html", "page.php?id=1.html", "style.css"}
    index = run.text("index.html")
    assert 'href="page.php%3Fid=1.html"' in index and 'href="style.css"' in index
    assert 'href="index.html"' in run.text("page.php?id=1.html")


# ------------------------------------------------------------ robots

ROBOTS_SITE = {
    "/robots.txt": ("text/plain", "User-agent: *\nDisallow: /private\n"),
    "/": '<a href="private/p.html">p</a> <a href="public/q.html">q</a> <a href="private.html">p2</a>',
    "/private/p.html": "p",
    "/private.html": "p2",
    "/public/q.html": "q",
}


@pytest.mark.parametrize("args, fetched", [
    ([], {"/robots.txt", "/", "/public/q.html"}),
    (["-e", "robots=off"], {"/", "/private/p.html", "/public/q.html", "/private.html"}),
])
def test_robots_file(trov, http_server, args, fetched):
    served(http_server, ROBOTS_SITE)
    run = trov("-r", "-nH", *args, http_server.url("/"))
    assert run.status == 0, run.stderr
    assert set(targets(http_server)) == fetched
    assert targets(http_server).count("/robots.txt") <= 1


@pytest.mark.parametrize("args", [["--spider"], ["-N"]])
def test_robots_file_fetched_whole_in_spider_and_timestamping_runs(trov, http_server, args):
    # The robots file is fetched with GET and obeyed even when the run only
    # checks documents or compares time-stamps.
    served(http_server, ROBOTS_SITE)
    run = trov("-r", "-nH", *args, http_server.url("/"))
    assert run.status == 0, run.stderr
    assert [r.method for r in http_server.requests if r.target == "/robots.txt"] == ["GET"]
    assert not {"/private/p.html", "/private.html"} & set(targets(http_server))


def test_missing_robots_file_asked_once(trov, http_server):
    served(http_server, {"/": '<a href="a.html">a</a> <a href="b.html">b</a>', "/a.html": "a", "/b.html": "b"})
    run = trov("-r", "-nH", http_server.url("/"))
    assert run.status == 0, run.stderr
    assert targets(http_server).count("/robots.txt") == 1
    assert {"a.html", "b.html"} <= saved(run)


@pytest.mark.parametrize("args, followed", [([], False), (["-e", "robots=off"], True)])
def test_robots_meta_nofollow(trov, http_server, args, followed):
    served(http_server, {
        "/": '<html><head><meta name="robots" content="noindex,nofollow"></head>'
             '<a href="a.html">a</a></html>',
        "/a.html": "a",
    })
    run = trov("-r", "-nH", *args, http_server.url("/"))
    assert "index.html" in saved(run)
    assert ("/a.html" in targets(http_server)) == followed


# ------------------------------------------------------------ link conversion

def test_convert_links_with_backups(trov, http_server):
    original = ('<a href="sub/p.html#part">p</a> <a href=missing.html>m</a> '
                "<a href='http://elsewhere.example/x'>x</a> <img src=\"/i.png\">"
                '<meta http-equiv="refresh" content="5; url=sub/p.html">')
    served(http_server, {
        "/": original,
        "/sub/p.html": '<a href="../">up</a> <link rel="stylesheet" href="../s.css">',
        "/i.png": ("image/png", "I"),
        "/s.css": ("text/css", "a { background: url(i.png) } @import 'gone.css';"),
    })
    run = trov("-r", "-nH", "-k", "-K", "-R", "gone.css", http_server.url("/"))
    assert run.status == 8, run.stderr  # missing.html is not there
    index = run.text("index.html")
    assert 'href="sub/p.html#part"' in index
    # A relative link to what was not downloaded becomes complete; an absolute one stays.
    assert f'href="{http_server.url("/missing.html")}"' in index
    assert "href='http://elsewhere.example/x'" in index
    assert 'src="i.png"' in index
    assert 'content="5; URL=sub/p.html"' in index
    assert 'href="../index.html"' in run.text("sub/p.html")
    css = run.text("s.css")
    assert "url(i.png)" in css and f"'{http_server.url('/gone.css')}'" in css
    # The downloaded versions are kept as they came.
    assert run.text("index.html.orig") == original
    assert set(saved(run)) >= {"index.html.orig", "sub/p.html.orig", "s.css.orig"}
    # No temporary file is left beside the converted documents.
    assert not [name for name in saved(run) if "tmp" in name]
    # One line per document: links made local, then links made complete.
    for line in ("Converting index.html... 3-1\n", "Converting sub/p.html... 2-0\n",
                 "Converting s.css... 1-1\n"):
        assert line in run.stderr, run.stderr
    assert re.search(r"^Converted 3 files in [0-9.]+ seconds\.$", run.stderr, re.M), run.stderr


def test_converted_pages_resolve_locally(trov, site):
    run = trov("-r", "-l", "inf", "-np", "-p", "-k", site.url("/docs/index.html"))
    assert run.status == 0, run.stderr
    root = run.cwd
    for name in saved(run):
        if not name.endswith(".html"):
            continue
        text = (root / name).read_text()
        for link in re.findall(r'(?:href|src)="([^"]+)"', text):
            if link.startswith("http://"):
                assert "top.html" in link, (name, link)
                continue
            target = os.path.normpath(os.path.join(os.path.dirname(root / name), link.split("#")[0]))
            assert os.path.isfile(target), (name, link)


def test_updating_a_converted_mirror_starts_from_the_backups(trov, nginx):
    # A second time-stamped run finds nothing changed: it must read the links
    # of the kept downloaded versions (the converted pages name local files,
    # such as the style sheet that -E renamed), keep those backups as they are
    # and convert the pages as the first run did.
    page = '<link rel="stylesheet" href="s.css?v=1"><a href="sub/b.html#x">b</a>'
    nginx.write("index.html", page, mtime=1e9)
    nginx.write("sub/b.html", '<p id="x"><a href="../index.html">up</a>', mtime=1e9)
    nginx.write("s.css", "p { color: red }", mtime=1e9)
    nginx.write("robots.txt", "", mtime=1e9)
    args = ["-m", "-nH", "-k", "-K", "-E", nginx.url("/index.html")]
    first = trov(*args)
    assert first.status == 0, first.stderr
    converted = first.files()
    assert 'href="s.css%3Fv=1.css"' in converted["index.html"].decode()
    again = trov(*args)
    assert again.status == 0, again.stderr
    assert "ERROR 404" not in again.stderr
    assert again.files() == converted
    assert again.text("index.html.orig") == page


# ------------------------------------------------------------ removal and spider mode

def test_delete_after(trov, site):
    run = trov("-r", "-l", "1", "-np", "--delete-after", site.url("/docs/index.html"))
    assert run.status == 0, run.stderr
    assert saved(run) == set()
    assert "Removing " in run.stderr and site.url("/docs/a.html") in run.stderr


def test_delete_after_keeps_files_the_run_did_not_write(trov, http_server):
    served(http_server, {"/": '<a href="a.html">a</a>', "/a.html": "new a"})
    trov.write("a.html", "mine")
    run = trov("-r", "-nH", "-nc", "--delete-after", http_server.url("/"))
    assert run.status == 0, run.stderr
    assert saved(run) == {"a.html"} and run.text("a.html") == "mine"


@pytest.mark.parametrize("pages, status, report", [
    ({"/": '<a href="a.html">a</a>', "/a.html": "a"}, 0, "Found no broken links.\n\n"),
    ({"/": '<a href="gone.html">g</a> <a href="a.html">a</a>', "/a.html": '<a href="gone.html">g</a>'}, 8,
     "Found 1 broken link.\n\n{origin}/gone.html\n\n"),
    ({"/": '<a href="gone.html">g</a> <a href="lost.png">l</a>'}, 8,
     "Found 2 broken links.\n\n{origin}/gone.html\n{origin}/lost.png\n\n"),
])
def test_spider_report(trov, http_server, pages, status, report):
    served(http_server, pages)
    run = trov("--spider", "-r", "-nv", http_server.url("/"))
    assert run.status == status, run.stderr
    assert report.format(origin=http_server.origin) + "FINISHED" in run.stderr, run.stderr
    assert saved(run) == set()


# ------------------------------------------------------------ redirections and referers

def test_redirection_inside_a_crawl(trov, http_server):
    served(http_server, {
        "/": '<a href="old/">o</a> <a href="away">w</a>',
        "/old/": Reply(301, headers=[("Location", "/new/")]),
        "/new/": '<a href="n.html">n</a>',
        "/new/n.html": "n",
        "/away": Reply(302, headers=[("Location", "http://other.example/far.html")]),
        "http://other.example/far.html": html('<a href="further.html">f</a>'),
    })
    run = trov("-r", "-nH", http_server.url("/"), env={"http_proxy": http_server.proxy_url,
                                                        "no_proxy": "127.0.0.1"})
    assert run.status == 0, run.stderr
    # The target on this host is scanned; the one on another host is
    # fetched but not scanned.
    assert "/new/n.html" in targets(http_server)
    assert http_server.hits("http://other.example/far.html") == 1
    assert not [t for t in targets(http_server) if "further" in t]


def test_referer_without_credentials(trov, http_server):
    served(http_server, {"/": '<a href="a.html">a</a>', "/a.html": "a"})
    start = http_server.url("/").replace("http://", "http://user:secret@")
    run = trov("-r", "-nH", start)
    assert run.status == 0, run.stderr
    child = next(r for r in http_server.requests if r.target == "/a.html")
    assert child.header("Referer") == http_server.url("/")


def test_quota_stops_the_crawl(trov, http_server):
    served(http_server, {"/": '<a href="a.html">a</a> <a href="b.html">b</a>', "/a.html": "a" * 5000,
                         "/b.html": "b"})
    run = trov("-r", "-nH", "-Q", "1000", http_server.url("/"))
    assert "/b.html" not in targets(http_server)
    assert "Download quota of 1000 EXCEEDED!" in run.stderr


# ------------------------------------------------------------ hostile links

def test_hostile_links_stay_inside_the_download_directory(trov, http_server):
    served(http_server, {
        "/": '<a href="../../../../etc/evil.html">1</a> <a href="/..%2f..%2fescape.html">2</a>'
             '<a href="file:///etc/passwd">3</a> <a href="javascript:alert(1)">4</a>'
             '<a href="http://127.0.0.1:1/x">5</a> <img src="..\\..\\win.png"> <a href="%2e%2e/dots.html">6</a>',
        "/etc/evil.html": "e",
        "/..%2f..%2fescape.html": "x",
        "/dots.html": "d",
    })
    outside_before = sorted(p for p in trov.base.rglob("*") if trov.cwd not in p.parents)
    run = trov("-r", "-P", "dl", "-k", http_server.url("/"))
    assert run.status == 4, run.stderr  # nothing listens on port 1
    outside_after = sorted(p for p in trov.base.rglob("*") if trov.cwd not in p.parents)
    assert outside_after == outside_before
    assert all(name.startswith("dl/") for name in saved(run))
    assert "/etc/evil.html" in targets(http_server)


# ------------------------------------------------------------ HTML input lists

@pytest.mark.parametrize("how", ["force-html", "served-as-html"])
def test_html_input_list(trov, http_server, how):
    served(http_server, {"/d/a": ("text/plain", "A"), "/b": ("text/plain", "B"),
                         "/d/list.html": '<a href="a">a</a> <img src="/b"> <a href="#top">self</a>'})
    page = '<a href="a">a</a> <img src="/b">'
    if how == "force-html":
        run = trov("-F", "-B", http_server.url("/d/"), "-i", "list.html", files={"list.html": page})
    else:
        run = trov("-i", http_server.url("/d/list.html"))
    assert run.status == 0, run.stderr
    assert {"/d/a", "/b"} <= set(targets(http_server))
    assert run.text("a") == "A" and run.text("b") == "B"


def test_html_input_list_feeds_the_crawler(trov, http_server):
    served(http_server, {"/": '<a href="c.html">c</a>', "/c.html": "c"})
    run = trov("-r", "-nH", "-F", "-i", "list.html", files={"list.html": f'<a href="{http_server.url("/")}">s</a>'})
    assert run.status == 0, run.stderr
    assert {"index.html", "c.html"} <= saved(run)


# ------------------------------------------------------------ a real documentation tree

PYTHON_DOCS = "/usr/share/doc/python3.11/html"


def local_links(page):
    """The href and src values of a saved page that name local files."""
    text = page.read_text(errors="replace")
    for link in re.findall(r'(?:href|src)="([^"]*)"', text):
        if not link or re.match(r"[a-z]+:", link) or link.startswith("#"):
            continue
        # A browser takes the path up to "?" or "#" and decodes its escapes.
        yield urllib.parse.unquote(link.split("#")[0].split("?")[0])


def test_mirror_of_a_documentation_tree(trov, nginx):
    (nginx.docroot / "py").symlink_to(PYTHON_DOCS)
    run = trov("-m", "-np", "-p", "-k", "-K", "-E", "-nv", "-nH", nginx.url("/py/tutorial/index.html"),
               timeout=300)
    assert run.status in (0, 8), run.stderr  # pages may link to documents the package leaves out
    pages = sorted((run.cwd / "py" / "tutorial").glob("*.html"))
    assert len(pages) > 10
    checked = 0
    for page in pages:
        assert page.with_name(page.name + ".orig").is_file(), page
        for link in local_links(page):
            target = os.path.normpath(os.path.join(page.parent, link))
            assert os.path.isfile(target), (page.name, link)
            checked += 1
    assert checked > 100
    # Links outside the start directory that were not fetched became complete.
    assert nginx.url("/py/library/") in (run.cwd / "py" / "tutorial" / "stdlib.html").read_text()
