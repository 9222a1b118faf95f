"""Cookies end to end: what one response sets is sent on later requests of the
run (URL lists, redirections, authentication rounds), the domain and path
rules, switching cookies off, and the cookie file across runs and with curl.

Most cases talk to the scriptable server as a proxy, so that they can use
real host names on the default port."""
import os
import subprocess

import pytest

from servers import Reply

CURL = "/usr/bin/curl"


@pytest.fixture(autouse=True)
def _empty_user_startup_file(trov):
    trov.user_rc.write_text("")


def set_cookie(status, *cookies, headers=(), body=b"ok"):
    return Reply(status, body, headers=[*headers, *(("Set-Cookie", c) for c in cookies)])


def sent_cookies(srv):
    """(request target, Cookie header or None) for every request, in order."""
    return [(r.target, r.header("Cookie")) for r in srv.requests]


OK = Reply(200, b"ok")

# id, routes (URL -> replies), arguments, startup file, expected (target, Cookie) pairs
RUN_CASES = [
    ("next-url-in-list",
     {"http://site.example/a": [set_cookie(200, "s=1")], "http://site.example/b": [OK]},
     ["http://site.example/a", "http://site.example/b"], "",
     [("http://site.example/a", None), ("http://site.example/b", "s=1")]),
    ("set-on-redirect",
     {"http://site.example/a": [set_cookie(302, "s=1", headers=[("Location", "/b")])],
      "http://site.example/b": [OK]},
     ["http://site.example/a"], "",
     [("http://site.example/a", None), ("http://site.example/b", "s=1")]),
    ("set-on-401-sent-with-credentials",
     {"http://site.example/a": [set_cookie(401, "s=1", headers=[("WWW-Authenticate", 'Basic realm="r"')]),
                                OK]},
     ["--user=u", "--password=p", "http://site.example/a"], "",
     [("http://site.example/a", None), ("http://site.example/a", "s=1")]),
    ("deleted-by-401-not-sent-with-credentials",
     {"http://site.example/a": [set_cookie(200, "s=1")],
      "http://site.example/b": [set_cookie(401, "s=x; Max-Age=0", headers=[("WWW-Authenticate", 'Basic realm="r"')]),
                                OK]},
     ["--user=u", "--password=p", "http://site.example/a", "http://site.example/b"], "",
     [("http://site.example/a", None), ("http://site.example/b", "s=1"), ("http://site.example/b", None)]),
    ("replaced-and-ordered",
     {"http://www.site.example/dir/a": [set_cookie(200, "a=1; Path=/", "b=2", "a=3; Path=/dir/")],
      "http://www.site.example/dir/b": [set_cookie(200, "b=new")],
      "http://www.site.example/dir/c": [OK]},
     ["http://www.site.example/dir/a", "http://www.site.example/dir/b", "http://www.site.example/dir/c"], "",
     [("http://www.site.example/dir/a", None),
      ("http://www.site.example/dir/b", "a=3; b=2; a=1"),
      ("http://www.site.example/dir/c", "a=3; b=new; a=1")]),
    ("domain-shared-with-sibling",
     {"http://www.site.example/a": [set_cookie(200, "d=1; Domain=.site.example", "h=2")],
      "http://shop.site.example/b": [OK]},
     ["http://www.site.example/a", "http://shop.site.example/b"], "",
     [("http://www.site.example/a", None), ("http://shop.site.example/b", "d=1")]),
    ("foreign-domain-refused",
     {"http://evilsite.example/a": [set_cookie(200, "d=1; Domain=site.example")],
      "http://www.site.example/b": [OK]},
     ["http://evilsite.example/a", "http://www.site.example/b"], "",
     [("http://evilsite.example/a", None), ("http://www.site.example/b", None)]),
    ("public-suffix-refused",
     {"http://user.github.io/a": [set_cookie(200, "d=1; Domain=github.io")],
      "http://other.github.io/b": [OK]},
     ["http://user.github.io/a", "http://other.github.io/b"], "",
     [("http://user.github.io/a", None), ("http://other.github.io/b", None)]),
    ("path-scoped",
     {"http://site.example/dir/a": [set_cookie(200, "p=1")],
      "http://site.example/other": [OK], "http://site.example/dir/b": [OK]},
     ["http://site.example/dir/a", "http://site.example/other", "http://site.example/dir/b"], "",
     [("http://site.example/dir/a", None), ("http://site.example/other", None),
      ("http://site.example/dir/b", "p=1")]),
    ("max-age-zero-deletes",
     {"http://site.example/a": [set_cookie(200, "s=1", "t=2")],
      "http://site.example/b": [set_cookie(200, "s=x; Max-Age=0")], "http://site.example/c": [OK]},
     ["http://site.example/a", "http://site.example/b", "http://site.example/c"], "",
     [("http://site.example/a", None), ("http://site.example/b", "s=1; t=2"), ("http://site.example/c", "t=2")]),
    ("secure-not-over-http",
     {"http://site.example/a": [set_cookie(200, "s=1; Secure")], "http://site.example/b": [OK]},
     ["http://site.example/a", "http://site.example/b"], "",
     [("http://site.example/a", None), ("http://site.example/b", None)]),
    ("no-cookies-option",
     {"http://site.example/a": [set_cookie(200, "s=1")], "http://site.example/b": [OK]},
     ["--no-cookies", "http://site.example/a", "http://site.example/b"], "",
     [("http://site.example/a", None), ("http://site.example/b", None)]),
    ("cookies-off-in-startup-file",
     {"http://site.example/a": [set_cookie(200, "s=1")], "http://site.example/b": [OK]},
     ["http://site.example/a", "http://site.example/b"], "cookies = off\n",
     [("http://site.example/a", None), ("http://site.example/b", None)]),
]


@pytest.mark.parametrize("routes, args, startup, expected", [c[1:] for c in RUN_CASES],
                         ids=[c[0] for c in RUN_CASES])
def test_cookies_within_a_run(trov, http_server, routes, args, startup, expected):
    for where, replies in routes.items():
        http_server.route(where, replies)
    run = trov("-O", "out", *args, user_rc=startup, env={"http_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    assert sent_cookies(http_server) == expected


def test_refusals_are_reported(trov, http_server):
    http_server.route("http://evilsite.example/a",
                      set_cookie(200, "d=1; Domain=.site.example", "sid=secret; Max-Age=abc"))
    run = trov("-O", "out", "http://evilsite.example/a", env={"http_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    assert "Cookie coming from evilsite.example attempted to set domain to site.example\n" in run.stderr
    assert "Syntax error in Set-Cookie: sid=*password*; Max-Age=abc at position 23.\n" in run.stderr
    assert "secret" not in run.stderr


def cookie_lines(path):
    return [line for line in path.read_text().splitlines() if line and not line.startswith("#")]


@pytest.mark.parametrize("keep", [False, True], ids=["permanent-only", "keep-session-cookies"])
def test_save_then_load_across_runs(trov, http_server, keep):
    http_server.route("http://www.site.example/set",
                      set_cookie(200, "p=1; Max-Age=3600", "s=2", "d=3; Domain=site.example; Expires=Fri, 01 Jan 2100 00:00:00 GMT"))
    http_server.route("http://shop.site.example/get", OK)
    http_server.route("http://www.site.example/get", OK)
    env = {"http_proxy": http_server.proxy_url}
    keep_args = ["--keep-session-cookies"] if keep else []
    first = trov("-O", "out", "--save-cookies=jar.txt", *keep_args, "http://www.site.example/set", env=env)
    assert first.status == 0, first.stderr
    jar = trov.cwd / "jar.txt"
    assert jar.read_text().startswith("# HTTP cookie file.\n# Generated by Trov on ")
    lines = cookie_lines(jar)
    assert ".site.example\tTRUE\t/\tFALSE\t4102444800\td\t3" in lines
    assert any(line.startswith("www.site.example\tFALSE\t/\tFALSE\t") and line.endswith("\tp\t1") for line in lines)
    assert ("www.site.example\tFALSE\t/\tFALSE\t0\ts\t2" in lines) == keep
    assert len(lines) == (3 if keep else 2)
    assert jar.stat().st_mode & 0o777 == 0o600

    second = trov("-O", "out", "--load-cookies=jar.txt", "http://shop.site.example/get",
                  "http://www.site.example/get", env=env)
    assert second.status == 0, second.stderr
    assert sent_cookies(http_server)[1:] == [
        ("http://shop.site.example/get", "d=3"),
        ("http://www.site.example/get", "p=1; s=2; d=3" if keep else "p=1; d=3")]


def test_save_adds_to_what_was_loaded(trov, http_server):
    http_server.route("http://site.example/one", set_cookie(200, "one=1; Max-Age=3600"))
    http_server.route("http://site.example/two", set_cookie(200, "two=2; Max-Age=3600"))
    env = {"http_proxy": http_server.proxy_url}
    args = ["-O", "out", "--load-cookies=jar.txt", "--save-cookies=jar.txt"]
    first = trov(*args, "http://site.example/one", env=env)
    assert "Cannot open cookies file 'jar.txt': No such file or directory\n" in first.stderr
    second = trov(*args, "http://site.example/two", env=env)
    assert second.status == 0, second.stderr
    assert [line.split("\t")[5] for line in cookie_lines(trov.cwd / "jar.txt")] == ["two", "one"]
    assert sent_cookies(http_server)[1] == ("http://site.example/two", "one=1")


def run_curl(trov, *args):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(trov.home), "LC_ALL": "C"}
    return subprocess.run([CURL, "-q", "-s", "-S", "-o", "/dev/null", *args], cwd=trov.cwd, env=env,
                          capture_output=True, text=True, timeout=60)


def test_saved_file_loads_in_curl(trov, http_server):
    http_server.route("http://www.site.example/set",
                      set_cookie(200, "h=1; Max-Age=3600", "d=2; Domain=site.example; Max-Age=3600",
                                 "q=\"x y\"; Max-Age=3600"))
    http_server.route("http://www.site.example/get", OK)
    run = trov("-O", "out", "--save-cookies=jar.txt", "http://www.site.example/set",
               env={"http_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    curl = run_curl(trov, "-x", http_server.proxy_url, "-b", "jar.txt", "http://www.site.example/get")
    assert curl.returncode == 0, curl.stderr
    sent = http_server.requests[-1].header("Cookie")
    assert sorted(sent.split("; ")) == ["d=2", "h=1", 'q="x y"']


def test_curl_file_loads_in_trov(trov, http_server):
    http_server.route("http://www.site.example/set",
                      set_cookie(200, "h=1; Max-Age=3600", "d=2; Domain=site.example; Max-Age=3600",
                                 "s=3", "ho=4; HttpOnly; Max-Age=3600"))
    http_server.route("http://www.site.example/get", OK)
    curl = run_curl(trov, "-x", http_server.proxy_url, "-c", "curl.txt", "http://www.site.example/set")
    assert curl.returncode == 0, curl.stderr
    run = trov("-O", "out", "--load-cookies=curl.txt", "http://www.site.example/get",
               env={"http_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    # curl marks HttpOnly cookies with a "#HttpOnly_" prefix, which is a comment here.
    assert sorted(http_server.requests[-1].header("Cookie").split("; ")) == ["d=2", "h=1", "s=3"]
