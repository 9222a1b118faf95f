"""The retrieval driver end to end: redirections, proxies, input files, the
quota, numbered backups and body transfer through the real client."""
import hashlib
import re

import pytest

from servers import Raw, Reply


def redirect(status, location):
    return Reply(status, headers=[("Location", location)])


# ------------------------------------------------------------ redirections

def test_relative_locations_resolve_against_the_url_that_sent_them(trov, http_server):
    http_server.route("/dir/a", redirect(301, "b"))
    http_server.route("/dir/b", redirect(302, "../c"))
    http_server.route("/c", Reply(200, "final"))
    run = trov("-O", "out", http_server.url("/dir/a"))
    assert run.status == 0, run.stderr
    assert run.files() == {"out": b"final"}
    assert [r.target for r in http_server.requests] == ["/dir/a", "/dir/b", "/c"]


@pytest.mark.parametrize("maxredirect, requests", [("0", 1), ("3", 4), (None, 21)])
def test_redirection_limit(trov, http_server, maxredirect, requests):
    http_server.route("/loop", redirect(302, "/loop"))
    args = ["--tries=1", http_server.url("/loop")]
    if maxredirect is not None:
        args.insert(0, f"--max-redirect={maxredirect}")
    run = trov(*args)
    assert run.status == 8, run.stderr
    assert f"{maxredirect or 20} redirections exceeded.\n" in run.stderr
    assert len(http_server.requests) == requests
    assert run.files() == {}


@pytest.mark.parametrize("status, method, body", [
    (302, "GET", b""),
    (303, "GET", b""),
    (307, "POST", b"a=1"),
])
def test_post_after_redirection(trov, http_server, status, method, body):
    http_server.route("/form", redirect(status, "/done"))
    http_server.route("/done", Reply(200, "ok"))
    run = trov("--post-data=a=1", "-O", "out", http_server.url("/form"))
    assert run.status == 0, run.stderr
    first, second = http_server.requests
    assert (first.method, first.body) == ("POST", b"a=1")
    assert (second.method, second.body) == (method, body)
    assert (second.header("Content-Length") is not None) == (method == "POST")


def test_post_settings_come_back_for_the_next_url(trov, http_server):
    http_server.route("/form", redirect(302, "/done"))
    http_server.route("/done", Reply(200, "ok"))
    http_server.route("/again", Reply(200, "ok"))
    run = trov("--post-data=a=1", "-O", "out", http_server.url("/form"), http_server.url("/again"))
    assert run.status == 0, run.stderr
    assert [(r.method, r.target, r.body) for r in http_server.requests] == [
        ("POST", "/form", b"a=1"), ("GET", "/done", b""), ("POST", "/again", b"a=1")]


def test_credential_headers_stay_behind_on_another_host(trov, http_server):
    http_server.route("http://a.example/start", redirect(302, "http://a.example/same"))
    http_server.route("http://a.example/same", redirect(302, "http://b.example/other"))
    http_server.route("http://b.example/other", redirect(302, "http://a.example/back"))
    http_server.route("http://a.example/back", Reply(200, "ok"))
    run = trov("--header=Authorization: Bearer secret", "--header=cookie: k=v",
               "--header=X-Kept: 1", "-O", "out", "http://a.example/start",
               env={"http_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    start, same, other, back = http_server.requests
    for req in (start, same):
        assert req.header("Authorization") == "Bearer secret"
        assert req.header("Cookie") == "k=v"
    # Once the redirections left the first host, they never come back.
    for req in (other, back):
        assert req.header("Authorization") is None
        assert req.header("Cookie") is None
        assert req.header("X-Kept") == "1"


@pytest.mark.parametrize("location, message", [
    ("http://[bad/x", "http://[bad/x: Unterminated IPv6 numeric address.\n"),
    ("gopher://x/y", "gopher://x/y: Unsupported scheme 'gopher'.\n"),
], ids=["unparsable", "unsupported-scheme"])
def test_redirect_to_unusable_location(trov, http_server, location, message):
    http_server.route("/a", redirect(302, location))
    run = trov("--tries=2", http_server.url("/a"))
    assert message in run.stderr
    assert run.status == 1, run.stderr
    assert len(http_server.requests) == 1
    assert run.files() == {}


# ------------------------------------------------------------ proxies

def test_http_proxy_from_the_environment(trov, http_server):
    http_server.route("http://site.example/f", Reply(200, "via proxy"))
    run = trov("http://site.example/f", env={"http_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    assert run.files() == {"f": b"via proxy"}
    assert http_server.requests[0].target == "http://site.example/f"


def test_https_proxy_is_spoken_to_in_plain_tcp(trov, http_server):
    http_server.route("http://site.example/f", Reply(200, "plain"))
    run = trov("http://site.example/f", env={"http_proxy": f"https://127.0.0.1:{http_server.port}/"})
    assert run.status == 0, run.stderr
    assert run.files() == {"f": b"plain"}
    assert http_server.requests[0].target == "http://site.example/f"


def test_setting_wins_over_the_environment(trov, http_server, make_http_server):
    other = make_http_server()
    http_server.route("http://site.example/f", Reply(200, "setting"))
    run = trov("-e", f"http_proxy={http_server.proxy_url}", "http://site.example/f",
               env={"http_proxy": other.proxy_url})
    assert run.status == 0, run.stderr
    assert len(http_server.requests) == 1
    assert other.requests == []


@pytest.mark.parametrize("how", ["no_proxy", "--no-proxy", "https_only"])
def test_going_direct(trov, http_server, how):
    http_server.route("/f", Reply(200, "direct"))
    env = {"http_proxy": "http://127.0.0.1:1/"}
    args = ["--tries=1", http_server.url("/f")]
    if how == "no_proxy":
        env["no_proxy"] = "0.0.1"  # a plain suffix of 127.0.0.1
    elif how == "--no-proxy":
        args.insert(0, "--no-proxy")
    else:
        env = {"https_proxy": "http://127.0.0.1:1/"}  # HTTP has its own source
    run = trov(*args, env=env)
    assert run.status == 0, run.stderr
    assert http_server.requests[0].target == "/f"


def test_ftp_url_through_an_http_proxy(trov, http_server):
    http_server.route("ftp://files.example/pub/f.txt", Reply(200, "ftp via http"))
    run = trov("ftp://files.example/pub/f.txt", env={"ftp_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    assert run.files() == {"f.txt": b"ftp via http"}


def test_proxy_shorthand(trov, http_server):
    http_server.route("http://site.example/f", Reply(200, "ok"))
    run = trov("http://site.example/f", env={"http_proxy": f"127.0.0.1:{http_server.port}"})
    assert run.status == 0, run.stderr
    assert http_server.requests[0].target == "http://site.example/f"


@pytest.mark.parametrize("proxy, message", [
    ("http://u:pw@[bad/", "Error parsing proxy URL http://u:*password*@[bad/: "),
    ("ftp://u:pw@proxy.example:2121/",
     "Error in proxy URL ftp://u:*password*@proxy.example:2121/: Must be HTTP.\n"),
])
def test_unusable_proxy(trov, proxy, message):
    run = trov("http://site.example/f", env={"http_proxy": proxy})
    assert run.status == 8, run.stderr
    assert message in run.stderr
    assert "pw" not in run.stderr


def test_real_forward_proxy(trov, forward_proxy, nginx):
    nginx.write("f", "through squid")
    run = trov("-O", "out", nginx.url("/f"), env={"http_proxy": forward_proxy.url})
    assert run.status == 0, run.stderr
    assert run.files() == {"out": b"through squid"}
    assert forward_proxy.log_shows(nginx.url("/f")), forward_proxy.log()


# ------------------------------------------------------------ input files

def test_local_input_file(trov, http_server):
    http_server.route("/a", Reply(200, "A"))
    http_server.route("/b", Reply(200, "B"))
    listing = f"  {http_server.url('/a')}  \r\n\n{http_server.url('/b')}"
    run = trov("-i", "list", files={"list": listing})
    assert run.status == 0, run.stderr
    assert run.files() == {"list": listing.encode(), "a": b"A", "b": b"B"}


def test_input_file_with_a_bad_line(trov, http_server):
    http_server.route("/a", Reply(200, "A"))
    run = trov("-i", "list", files={"list": f"http://u:pw@[x/\n{http_server.url('/a')}\n"})
    assert run.status == 1, run.stderr
    assert "list: Invalid URL http://u:*password*@[x/: " in run.stderr
    assert "pw" not in run.stderr
    assert run.files()["a"] == b"A"


def test_input_file_from_standard_input(trov, http_server):
    http_server.route("/a", Reply(200, "A"))
    run = trov("-i", "-", stdin=http_server.url("/a") + "\n")
    assert run.status == 0, run.stderr
    assert run.files() == {"a": b"A"}


@pytest.mark.parametrize("base, target", [(True, "/x"), (False, "/dir/x")],
                         ids=["given-base", "list-url-as-base"])
def test_input_file_from_a_url(trov, http_server, base, target):
    http_server.route("/dir/list.txt", Reply(200, "x\n", headers=[("Content-Type", "text/plain")]))
    http_server.route(target, Reply(200, "X"))
    args = ["-i", http_server.url("/dir/list.txt")]
    if base:
        args += ["--base", http_server.origin + "/"]
    run = trov(*args)
    assert run.status == 0, run.stderr
    assert [r.target for r in http_server.requests] == ["/dir/list.txt", target]
    assert run.files()["x"] == b"X"


@pytest.mark.parametrize("source", ["local-force-html", "url-served-as-html"])
def test_html_input_list_gives_the_links_of_the_document(trov, http_server, source):
    http_server.route("/dir/a", Reply(200, "A"))
    http_server.route("/b", Reply(200, "B"))
    # Text that merely looks like a URL is not a link.
    page = (f'<html><body><p>{http_server.url("/not-a-link")}</p>'
            f'<a href="a">a</a><img src="{http_server.url("/b")}"></body></html>\n')
    if source == "local-force-html":
        run = trov("--force-html", "--base", http_server.url("/dir/"), "-i", "list.html", files={"list.html": page})
        listed = []
    else:
        http_server.route("/dir/list.html", Reply(200, page, headers=[("Content-Type", "text/html")]))
        run = trov("-i", http_server.url("/dir/list.html"))
        listed = ["/dir/list.html"]
    assert run.status == 0, run.stderr
    assert [r.target for r in http_server.requests] == listed + ["/dir/a", "/b"]
    assert run.files()["a"] == b"A"
    assert run.files()["b"] == b"B"


def test_input_url_that_cannot_be_fetched(trov, http_server):
    # The list's own outcome is the run's; nothing else is requested.
    run = trov("-i", http_server.url("/missing.txt"))
    assert run.status == 8, run.stderr
    assert f"No URLs found in {http_server.url('/missing.txt')}.\n" in run.stderr
    assert [r.target for r in http_server.requests] == ["/missing.txt"]
    assert run.files() == {}


def test_unparsable_input_url(trov):
    run = trov("-i", "http://u:pw@[bad/list")
    assert run.status == 1, run.stderr
    assert "http://u:*password*@[bad/list: " in run.stderr
    assert "pw" not in run.stderr


@pytest.mark.parametrize("create, status, error", [
    (None, 3, "absent: No such file or directory\n"),
    ("file", 0, None),
    ("directory", 3, "absent: Is a directory\n"),
], ids=["missing", "empty", "directory"])
def test_input_file_without_urls(trov, create, status, error):
    # A list that cannot be read is a local-file failure; an empty one is not.
    if create == "file":
        trov.write("absent", "")
    elif create == "directory":
        (trov.cwd / "absent").mkdir()
    run = trov("-i", "absent")
    assert run.status == status, run.stderr
    if error:
        assert error in run.stderr
    else:
        assert "absent: " not in run.stderr
    assert "No URLs found in absent.\n" in run.stderr


def test_delete_after_in_an_input_list(trov, http_server):
    http_server.route("/a", Reply(200, "A"))
    http_server.route("/b", Reply(200, "B"))
    listing = f"{http_server.url('/a')}\n{http_server.url('/b')}\n"
    run = trov("--delete-after", "-nc", "-i", "list", files={"list": listing, "b": "mine"})
    assert run.status == 0, run.stderr
    assert "Removing a.\n" in run.stderr
    # A file the run found already there is not the run's to delete.
    assert "Removing b." not in run.stderr
    assert run.files() == {"list": listing.encode(), "b": b"mine"}


def test_quota_stops_the_list_between_documents(trov, http_server):
    for name in "abc":
        http_server.route(f"/{name}", Reply(200, name * 10))
    listing = "".join(http_server.url(f"/{n}") + "\n" for n in "abc")
    run = trov("-Q", "5", "-i", "list", files={"list": listing})
    # The document that crossed the quota is complete; nothing follows it.
    assert [r.target for r in http_server.requests] == ["/a"]
    assert run.files()["a"] == b"a" * 10


# ------------------------------------------------------------ backups

def test_numbered_backups(trov, http_server):
    http_server.route("/f", Reply(200, "one"), Reply(200, "two"), Reply(200, "three"))
    for _ in range(3):
        run = trov("--backups=2", http_server.url("/f"))
        assert run.status == 0, run.stderr
    assert run.files() == {"f": b"three", "f.1": b"two", "f.2": b"one"}


# ------------------------------------------------------------ waits

def test_random_wait_only_before_first_attempts(trov, http_server):
    # The first document is cut once and retried: a retry waits the plain
    # --wait, so only the first attempt of the second document is random.
    http_server.route("/a", Reply(200, "AAAA", close_after=2), Reply(200, "AAAA"))
    http_server.route("/b", Reply(200, "B"))
    run = trov("-d", "--wait=0.01", "--random-wait", "--waitretry=0",
               http_server.url("/a"), http_server.url("/b"))
    assert run.status == 0, run.stderr
    assert run.files() == {"a": b"AAAA", "b": b"B"}
    # No wait before the first retrieval of the run, one before the second.
    waits = re.findall(r"sleep_between_retrievals: avg=0\.010000,sleep=([0-9.]+)\n", run.stderr)
    assert len(waits) == 1, run.stderr
    assert 0.005 <= float(waits[0]) < 0.015


# ------------------------------------------------------------ bodies

def test_rate_limit_sleeps_and_keeps_the_data(trov, nginx):
    digest = nginx.write_pattern("f.bin", 60 * 1024)
    run = trov("-d", "--limit-rate=30k", nginx.url("/f.bin"))
    assert run.status == 0, run.stderr
    assert hashlib.sha256((run.cwd / "f.bin").read_bytes()).hexdigest() == digest
    assert "\nsleeping " in run.stderr
    assert " bytes, adjust " in run.stderr


def test_chunked_body_is_decoded(trov, http_server):
    http_server.route("/c", Reply(200, chunks=[b"hello, ", b"chunked ", b"world"]))
    run = trov("-O", "out", http_server.url("/c"))
    assert run.status == 0, run.stderr
    assert run.files() == {"out": b"hello, chunked world"}


@pytest.mark.parametrize("reply", [
    Reply(200, chunks=[b"hello", Raw(b"zz\r\nmore\r\n")]),
    Reply(200, chunks=[b"hello", Raw(b"-5\r\nworld\r\n")]),
    Reply(200, chunks=[b"hello"], chunks_end=b"", close=True),
], ids=["bad-size", "negative-size", "cut-before-last-chunk"])
def test_broken_chunked_body_is_never_saved(trov, http_server, reply):
    http_server.route("/c", reply)
    run = trov("--tries=1", http_server.url("/c"))
    assert run.status == 4, run.stderr
    assert "saved" not in run.stderr


@pytest.mark.parametrize("reply, error", [
    (Reply(200, body=b"x" * 1000, stall_after=100), "Read error at byte 100/1000 (Connection timed out). "),
    (Reply(200, chunks=[b"x" * 1000], stall_after=100), "Read error at byte 95 (Connection timed out)."),
], ids=["known-length", "chunked"])
def test_stall_under_a_moving_bar_hits_the_read_timeout(trov, http_server, reply, error):
    # The bar redraws while the peer is idle; those redraws must not count
    # as data, or an idle server would hold the transfer for ever.
    http_server.route("/s", reply)
    run = trov("--tries=1", "--progress=bar:force", "--read-timeout=1", "-O", "out",
               http_server.url("/s"))
    assert run.status == 4, run.stderr
    assert error in run.stderr
    assert "saved" not in run.stderr


def test_large_body_from_nginx(trov, nginx):
    digest = nginx.write_pattern("big.bin", 5 * 1024 * 1024 + 17)
    run = trov("--limit-rate=1000m", nginx.url("/big.bin"))
    assert run.status == 0, run.stderr
    assert hashlib.sha256((run.cwd / "big.bin").read_bytes()).hexdigest() == digest
