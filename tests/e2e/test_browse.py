"""Mirrors of real documentation trees (Debian's packaged HTML manuals served
by nginx) made with -m -np -p -k -K -E and opened from file:// in headless
Chromium with no network: no page may ask for anything but local files, and
every link, image, script and style sheet must name a file of the mirror.
The same mirror over HTTPS and through a forward proxy comes out as over
plain HTTP."""
import html.parser
import json
import os
import pathlib
import re
import subprocess
import urllib.parse

import pytest

from servers.tls import PKI, TLSNginx

TREES = {
    "postgresql": pathlib.Path("/usr/share/doc/postgresql-doc-15/html"),
    "python": pathlib.Path("/usr/share/doc/python3.11/html"),
}
MIRROR = ["-m", "-np", "-p", "-k", "-K", "-E", "-nv", "-nH"]
BROWSER = pathlib.Path(__file__).parent / "browser" / "browse.mjs"


def serve(server, tree):
    """Serves `tree` under /doc/ and returns the URL of its start page."""
    (server.docroot / "doc").symlink_to(TREES[tree])
    return server.url("/doc/index.html")


def mirror(trov, start, *extra, env=None):
    run = trov(*MIRROR, *extra, start, env=env, timeout=300)
    # Exit status 8: the manuals link a few documents their packages leave out.
    assert run.status in (0, 8), run.stderr[-3000:]
    return run


# ------------------------------------------------------------ links of the saved files

class Markup(html.parser.HTMLParser):
    """The links of one HTML page (tag, attribute, value) and its fragment names."""

    FETCHED_RELS = {"stylesheet", "icon", "preload", "modulepreload"}

    def __init__(self, path):
        super().__init__(convert_charrefs=True)
        self.links, self.ids = [], set()
        self.feed(path.read_text(errors="replace"))

    def handle_starttag(self, tag, attrs):
        values = {name: value or "" for name, value in attrs}
        if values.get("id"):
            self.ids.add(values["id"])
        if tag == "a" and values.get("name"):
            self.ids.add(values["name"])
        for name in ("href", "src"):
            if name in values:
                fetched = name == "src" or (tag == "link" and bool(
                    self.FETCHED_RELS & set(values.get("rel", "").lower().split())))
                self.links.append((tag, fetched, values[name].strip()))


CSS_URL = re.compile(r"""url\(\s*['"]?([^'")]*)|@import\s+['"]([^'"]*)""")


def link_problems(root, source, served=None):
    """Every link of the saved pages and style sheets under `root` that a
    browser could not follow offline: a local target that is missing, a
    fragment the target page lacks (unless the packaged page lacks it too),
    a fetched requisite that left the mirror, or a complete link into the
    `served` URL of the tree to a file that the package has."""
    pages = {}

    def markup(path):
        if path not in pages:
            pages[path] = Markup(path)
        return pages[path]

    def packaged_ids(target):
        rel = target.relative_to(root)
        for candidate in (source / rel, source / str(rel).removesuffix(".html")):
            if candidate.is_file():
                return Markup(candidate).ids
        return set()

    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix == ".html":
            links = [(tag, fetched, value) for tag, fetched, value in markup(path).links]
        elif path.suffix == ".css":
            links = [("css", True, a or b) for a, b in CSS_URL.findall(path.read_text(errors="replace"))]
        else:
            continue
        for tag, fetched, value in links:
            if not value or value.startswith(("data:", "mailto:", "javascript:")):
                continue
            if re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:", value):
                if fetched:
                    problems.append(f"{path.relative_to(root)}: <{tag}> fetches {value}")
                elif served and value.startswith(served):
                    rest = urllib.parse.unquote(value[len(served):].split("#")[0].split("?")[0])
                    if (source / rest).is_file():
                        problems.append(f"{path.relative_to(root)}: <{tag}> {value} was not mirrored")
                continue
            part, _, fragment = value.partition("#")
            part = urllib.parse.unquote(part.split("?")[0])
            target = pathlib.Path(os.path.normpath(path.parent / part)) if part else path
            if not target.is_file():
                problems.append(f"{path.relative_to(root)}: <{tag}> {value} names no file")
            elif fragment and target.suffix == ".html":
                name = urllib.parse.unquote(fragment)
                if name not in markup(target).ids and name in packaged_ids(target):
                    problems.append(f"{path.relative_to(root)}: <{tag}> {value} lost its fragment")
    return problems


# ------------------------------------------------------------ the browser

def browse(pages):
    """Opens each page in headless Chromium inside a network namespace with
    no interfaces and returns the problems seen: any request that is not for
    a file: or data: URL, a parsed link, image, script or style sheet that
    names no file, a script error, a page that would not load."""
    proc = subprocess.run(["unshare", "-n", "node", str(BROWSER), *map(str, pages)],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    problems = []
    for seen in json.loads(proc.stdout):
        page = seen["page"]
        if seen["status"] != "ok":
            problems.append(f"{page}: did not load: {seen['status']}")
        problems += [f"{page}: {r['type']} request for {r['url']}" for r in seen["requests"]
                     if not r["url"].startswith(("file:", "data:"))]
        # A file that a script makes up a name for is not in the markup, so
        # no crawler can know it; what the markup names must be there.
        problems += [f"{page}: {f['url']} failed ({f['error']})" for f in seen["failed"]
                     if f["url"].startswith("file:") and f["by"] != "script"]
        problems += [f"{page}: <{m['tag']} {m['attr']}=\"{m['raw']}\"> names no file ({m['url']})"
                     for m in seen["missing"]]
        problems += [f"{page}: script error: {error}" for error in seen["errors"]]
    return problems


def sample(root):
    """Pages worth opening: the start page, the deepest page, a few pages with
    images, scripts, style sheets and fragment links, and every 60th page."""
    pages = sorted(root.rglob("*.html"))
    chosen = {root / "index.html", max(pages, key=lambda p: len(p.parts))}
    for marker in ("<img", "<script", 'rel="stylesheet"', '.html#'):
        chosen.update([p for p in pages if marker in p.read_text(errors="replace")][:4])
    chosen.update(pages[::60])
    return sorted(chosen)


@pytest.mark.parametrize("tree", TREES)
def test_mirror_browses_offline(trov, nginx, tree):
    run = mirror(trov, serve(nginx, tree))
    root = run.cwd / "doc"
    pages = sorted(root.rglob("*.html"))
    assert (root / "index.html").is_file()
    assert [p for p in pages if not p.with_name(p.name + ".orig").is_file()
            and not p.with_suffix(".orig").is_file()] == []
    assert link_problems(root, TREES[tree], served=nginx.url("/doc/")) == []
    problems = browse(sample(root))
    assert problems == [], "\n".join(problems)


@pytest.mark.parametrize("tree, page", [("postgresql", "sql-select.html"), ("python", "library/datetime.html")])
def test_page_with_its_requisites_browses_offline(trov, nginx, tree, page):
    serve(nginx, tree)
    run = trov("-p", "-k", "-E", "-nv", "-nH", nginx.url(f"/doc/{page}"))
    assert run.status == 0, run.stderr
    root = run.cwd / "doc"
    assert link_problems(root, TREES[tree]) == []
    problems = browse([root / page])
    assert problems == [], "\n".join(problems)


# ------------------------------------------------------------ other transports

@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    pki = PKI(tmp_path_factory.mktemp("pki"))
    return pki, pki.issue(san=["DNS:localhost", "IP:127.0.0.1"])


def converted(run, origin):
    """The saved files, with the server's origin in the complete links they
    were given written as ORIGIN."""
    return {name: data.replace(origin.encode(), b"ORIGIN") for name, data in run.files().items()}


@pytest.mark.parametrize("transport", ["again", "https", "proxy", "https-proxy"])
def test_mirror_over_tls_and_proxy_matches_plain(trov, nginx, certificate, request, tmp_path, transport):
    plain = converted(mirror(trov, serve(nginx, "python")), nginx.url(""))
    if transport == "again":
        # Updating the mirror finds every file up to date and leaves it as it was.
        assert converted(mirror(trov, nginx.url("/doc/index.html")), nginx.url("")) == plain
        return
    # The first mirror moves aside, so that the second fetches every file again.
    (trov.cwd / "doc").rename(tmp_path / "plain")
    squid = request.getfixturevalue("squid") if "proxy" in transport else None
    if transport == "proxy":
        server, args, env = nginx, [], {"http_proxy": squid.url}
    else:
        pki, files = certificate
        server = TLSNginx(tmp_path / "nginx-tls", files, pki.ca_file)
        server.start()
        request.addfinalizer(server.close)
        serve(server, "python")
        args, env = ["--ca-certificate", str(pki.ca_file)], {"https_proxy": squid.url} if squid else None
    other = converted(mirror(trov, server.url("/doc/index.html"), *args, env=env), server.url(""))
    assert sorted(other) == sorted(plain)
    assert [name for name in plain if other[name] != plain[name]] == []
    if squid:
        assert squid.log_shows(f"127.0.0.1:{server.port}"), squid.log()
