"""HTTP retrieval end to end: the request bytes, the status classes, the local
file choices, resumption, time-stamping and the per-outcome retries."""
import hashlib
import os
import re

import pytest

from servers import HTTPServer, Raw, Reply, http_date, stop_all
from servers.tls import PKI

UA = "User-Agent: Trov/1.16 (linux-gnu)"
LM = 784111777  # Sun, 06 Nov 1994 08:49:37 GMT


@pytest.fixture(autouse=True)
def _empty_user_startup_file(trov):
    trov.user_rc.write_text("")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def host(srv):
    return f"Host: 127.0.0.1:{srv.port}"


# ---------------------------------------------------------------- requests

REQUEST_CASES = [
    ("default", [], "GET /f HTTP/1.1",
     [UA, "Accept: */*", "{host}", "Connection: Keep-Alive"], b""),
    ("referer-and-no-cache", ["--referer=http://r.example/", "--no-cache"], "GET /f HTTP/1.1",
     ["Referer: http://r.example/", "Cache-Control: no-cache, must-revalidate", "Pragma: no-cache",
      UA, "Accept: */*", "{host}", "Connection: Keep-Alive"], b""),
    ("empty-user-agent", ["--user-agent="], "GET /f HTTP/1.1",
     ["Accept: */*", "{host}", "Connection: Keep-Alive"], b""),
    ("own-user-agent-and-close", ["--user-agent=probe/1", "--no-http-keep-alive"], "GET /f HTTP/1.1",
     ["User-Agent: probe/1", "Accept: */*", "{host}", "Connection: Close"], b""),
    ("user-headers", ["--header=host: other.example", "--header=X-Extra:  yes"], "GET /f HTTP/1.1",
     [UA, "Accept: */*", "host: other.example", "Connection: Keep-Alive", "X-Extra: yes"], b""),
    ("post-data", ["--post-data=a=1&b=2"], "POST /f HTTP/1.1",
     [UA, "Accept: */*", "{host}", "Connection: Keep-Alive",
      "Content-Type: application/x-www-form-urlencoded", "Content-Length: 7"], b"a=1&b=2"),
    ("method-body", ["--method=PUT", "--body-data=xyz"], "PUT /f HTTP/1.1",
     [UA, "Accept: */*", "{host}", "Connection: Keep-Alive",
      "Content-Type: application/x-www-form-urlencoded", "Content-Length: 3"], b"xyz"),
    ("start-pos", ["--start-pos=2"], "GET /f HTTP/1.1",
     ["Range: bytes=2-", UA, "Accept: */*", "{host}", "Connection: Keep-Alive"], b""),
]


@pytest.mark.parametrize("args, line, headers, body", [c[1:] for c in REQUEST_CASES],
                         ids=[c[0] for c in REQUEST_CASES])
def test_request_bytes(trov, http_server, args, line, headers, body):
    http_server.route("/f", Reply(200, b"hello"))
    run = trov(*args, http_server.url("/f"))
    assert run.status == 0, run.stderr
    (req,) = http_server.requests
    assert req.request_line == line
    assert req.header_lines == [h.format(host=host(http_server)) for h in headers]
    assert req.body == body


def test_body_file_is_sent(trov, http_server):
    http_server.route("/f", Reply(200, b"ok"))
    run = trov("--post-file=form.txt", http_server.url("/f"), files={"form.txt": b"q=body file"})
    assert run.status == 0, run.stderr
    (req,) = http_server.requests
    assert req.header("Content-Length") == "11"
    assert req.body == b"q=body file"


def test_missing_body_file(trov, http_server):
    run = trov("--method=PUT", "--body-file=nope", http_server.url("/f"))
    assert run.status == 3
    assert "BODY data file 'nope' missing: No such file or directory\n" in run.stderr
    assert http_server.requests == []


def test_proxy_request_uses_absolute_target(trov, http_server):
    http_server.route("http://site.example/dir/f?q=1", Reply(200, b"via proxy"))
    run = trov("http://user:secret@site.example/dir/f?q=1",
               env={"http_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    (req,) = http_server.requests
    assert req.request_line == "GET http://site.example/dir/f?q=1 HTTP/1.1"
    assert req.header_lines == [UA, "Accept: */*", "Host: site.example",
                                "Connection: Keep-Alive", "Proxy-Connection: Keep-Alive"]
    assert "Proxy request sent, awaiting response... 200 OK\n" in run.stderr
    assert run.files() == {"f?q=1": b"via proxy"}
    assert "secret" not in run.stderr


@pytest.mark.parametrize("url, host_line", [
    ("http://site.example:8080/f", "Host: site.example:8080"),
    ("http://[::1]:8080/f", "Host: [::1]:8080"),
    ("http://[::1]/f", "Host: [::1]"),
], ids=["port", "ipv6-port", "ipv6"])
def test_host_header_forms(trov, http_server, url, host_line):
    http_server.route(url, Reply(200, b"x"))
    run = trov(url, env={"http_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    (req,) = http_server.requests
    assert req.request_line == f"GET {url} HTTP/1.1"
    assert host_line in req.header_lines


def test_ftp_through_http_proxy_keeps_login_off_the_log(trov, http_server):
    http_server.route("ftp://site.example/pub/f", Reply(200, b"ftp data"))
    run = trov("-d", "ftp://user:secret@site.example/pub/f", env={"ftp_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    (req,) = http_server.requests
    assert req.request_line == "GET ftp://user:secret@site.example/pub/f HTTP/1.1"
    assert "Host: site.example" in req.header_lines
    assert "GET ftp://user:*password*@site.example/pub/f HTTP/1.1" in run.stderr
    assert "secret" not in run.stderr
    assert run.files() == {"f": b"ftp data"}


def test_proxy_credentials(trov, http_server):
    http_server.route("http://site.example/f", Reply(200, b"x"))
    run = trov("--proxy-user=pu", "--proxy-password=pp", "http://site.example/f",
               env={"http_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    assert http_server.requests[0].header("Proxy-Authorization") == "Basic cHU6cHA="


def test_through_real_forward_proxy(trov, http_server, forward_proxy):
    data = os.urandom(5000)
    http_server.route("/p/f.bin", Reply(200, data, close=True))
    run = trov(http_server.url("/p/f.bin"), env={"http_proxy": forward_proxy.url})
    assert run.status == 0, run.stderr + forward_proxy.log()
    assert run.files() == {"f.bin": data}
    assert http_server.requests[0].header("Via") is not None


# ------------------------------------------------------ saving and messages

TS = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"


def test_saved_lines_and_length(trov, http_server):
    data = b"x" * 2048
    http_server.route("/dir/f.txt", Reply(200, data, [("Content-Type", "text/plain")]))
    run = trov(http_server.url("/dir/f.txt"))
    assert run.status == 0, run.stderr
    assert "HTTP request sent, awaiting response... 200 OK\n" in run.stderr
    assert "Length: 2048 (2.0K) [text/plain]\n" in run.stderr
    assert "Saving to: 'f.txt'\n" in run.stderr
    assert re.search(TS + r" \([\d.]+ [KMG]?B/s\) - 'f.txt' saved \[2048/2048\]\n\n", run.stderr)
    assert run.files() == {"f.txt": data}


@pytest.mark.parametrize("args, path, status, line", [
    (["-nv"], "/missing", 8, "{url}:\n{ts} ERROR 404: Not Found.\n"),
    (["-nv", "--spider"], "/ok.txt", 0, "{ts} URL: {url} 200 OK\n"),
    (["-nv", "-O", "-"], "/ok.txt", 0, '{ts} URL:{url} [4/4] -> "-" [1]\n'),
], ids=["error-status", "spider-exists", "to-stdout"])
def test_terse_lines(trov, http_server, args, path, status, line):
    http_server.route("/ok.txt", Reply(200, b"here", [("Content-Type", "text/plain")]))
    run = trov(*args, http_server.url(path))
    assert run.status == status, run.stderr
    expected = re.escape(line.format(url=http_server.url(path), ts="@TS@")).replace("@TS@", TS)
    assert re.fullmatch(expected, run.stderr), run.stderr


def test_no_content_counts_as_retrieved(trov, http_server):
    http_server.route("/empty", Reply(204))
    http_server.route("/f", Reply(200, b"abc"))
    run = trov(http_server.url("/empty"), http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert run.files() == {"f": b"abc"}
    assert "saved" not in run.stderr.split("/f\n")[0]
    assert "Downloaded: 2 files, 3 in " in run.stderr


def test_terse_line_and_unknown_length(trov, http_server):
    http_server.route("/f", Reply(200, b"abc", content_length=None))
    run = trov("-nv", http_server.url("/f"))
    assert run.status == 0, run.stderr
    url = http_server.url("/f")
    assert re.fullmatch(TS + re.escape(f' URL:{url} [3] -> "f" [1]') + "\n", run.stderr)
    assert run.files() == {"f": b"abc"}


STATUS_CASES = [
    ("not-found", Reply(404, b"gone"), [], 8, {}, "ERROR 404: Not Found.\n"),
    ("server-error", Reply(500, b"oops", reason=""), [], 8, {}, "ERROR 500: (no description).\n"),
    ("content-on-error", Reply(404, b"gone"), ["--content-on-error"], 8, {"f": b"gone"},
     "ERROR 404: Not Found.\n"),
    ("no-content", Reply(204), [], 0, {}, "204 No Content\n"),
    ("redirect-without-location", Reply(302), [], 8, {},
     "ERROR: Redirection (302) without location.\n"),
    ("continue-then-ok", Reply(raw=b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
     [], 0, {"f": b"ok"}, "200 OK\n"),
    ("untyped-is-html", Reply(200, b"<p>"), ["-E"], 0, {"f.html": b"<p>"}, "Saving to: 'f.html'\n"),
    ("multiple-choices-without-location", Reply(300, b"pick"), [], 0, {"f": b"pick"},
     "300 Multiple Choices\n"),
    ("html-with-charset", Reply(200, b"<p>", [("Content-Type", "text/html; charset=utf-8")]), ["-E"], 0,
     {"f.html": b"<p>"}, "Length: 3 [text/html]\n"),
    ("partial-without-range", Reply(206, b"abc"), ["--tries=1"], 4, {},
     "206 Partial Content\nGiving up.\n\n"),
]


@pytest.mark.parametrize("reply, args, status, files, message", [c[1:] for c in STATUS_CASES],
                         ids=[c[0] for c in STATUS_CASES])
def test_status_classes(trov, http_server, reply, args, status, files, message):
    http_server.route("/f", reply)
    run = trov(*args, http_server.url("/f"))
    assert run.status == status, run.stderr
    assert message in run.stderr
    assert run.files() == files
    assert len(http_server.requests) == 1


def test_redirect_is_followed_and_post_becomes_get(trov, http_server):
    http_server.route("/old", Reply(302, headers=[("Location", "/new")]))
    http_server.route("/new", Reply(200, b"moved"))
    run = trov("--post-data=k=v", http_server.url("/old"))
    assert run.status == 0, run.stderr
    assert "Location: /new [following]\n" in run.stderr
    assert [r.request_line for r in http_server.requests] == ["POST /old HTTP/1.1", "GET /new HTTP/1.1"]
    assert run.files() == {"old": b"moved"}


def test_temporary_redirect_keeps_method(trov, http_server):
    http_server.route("/old", Reply(307, headers=[("Location", "/new")]))
    http_server.route("/new", Reply(200, b"moved"))
    run = trov("--post-data=k=v", http_server.url("/old"))
    assert run.status == 0, run.stderr
    assert [r.request_line for r in http_server.requests] == ["POST /old HTTP/1.1", "POST /new HTTP/1.1"]
    assert http_server.requests[1].body == b"k=v"


def test_server_response_and_save_headers(trov, http_server):
    http_server.route("/f", Reply(200, b"body", [("X-Note", "a\x01b")]))
    run = trov("-S", "--save-headers", http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert "  HTTP/1.1 200 OK\n  X-Note: a\\001b\n  Content-Length: 4\n" in run.stderr
    assert run.files()["f"] == b"HTTP/1.1 200 OK\r\nX-Note: a\x01b\r\nContent-Length: 4\r\n\r\nbody"


def test_chunked_body(trov, http_server):
    http_server.route("/f", Reply(200, chunks=[b"hello ", b"world"]))
    run = trov(http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert "Length: unspecified\n" in run.stderr
    assert run.files() == {"f": b"hello world"}


def test_http09_reply_is_the_body(trov, http_server):
    http_server.route("/f", Reply(raw=b"<html>old</html>"))
    run = trov(http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert "200 No headers, assuming HTTP/0.9\n" in run.stderr
    assert run.files() == {"f": b"<html>old</html>"}


def test_ignore_length(trov, http_server):
    http_server.route("/f", Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nlonger body"))
    run = trov("--ignore-length", http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert "Length: ignored\n" in run.stderr
    assert http_server.requests[0].header("Connection") == "Close"
    assert run.files() == {"f": b"longer body"}


def test_file_time_from_last_modified(trov, http_server):
    http_server.route("/a", Reply(200, b"a", last_modified=LM))
    http_server.route("/b", Reply(200, b"b", last_modified=LM))
    run = trov(http_server.url("/a"))
    assert run.status == 0, run.stderr
    assert os.stat(run.cwd / "a").st_mtime == LM
    run = trov("--no-use-server-timestamps", http_server.url("/b"))
    assert os.stat(run.cwd / "b").st_mtime != LM


# ----------------------------------------------------------- local names

def test_existing_file_gets_numbered_name(trov, http_server):
    http_server.route("/f", Reply(200, b"new"))
    run = trov(http_server.url("/f"), files={"f": b"old"})
    assert run.status == 0, run.stderr
    assert run.files() == {"f": b"old", "f.1": b"new"}
    assert "'f.1' saved [3/3]" in run.stderr


def test_no_clobber_sends_nothing(trov, http_server):
    run = trov("-nc", http_server.url("/f.html"), files={"f.html": b"old"})
    assert run.status == 0, run.stderr
    assert "File 'f.html' already there; not retrieving.\n" in run.stderr
    assert http_server.requests == []


def test_no_clobber_keeps_file_named_by_added_suffix(trov, http_server):
    http_server.route("/p", Reply(200, b"new", [("Content-Type", "text/html")]))
    run = trov("-nc", "-E", http_server.url("/p"), files={"p.html": b"old"})
    assert run.status == 0, run.stderr
    assert "File 'p.html' already there; not retrieving.\n" in run.stderr
    assert run.files() == {"p.html": b"old"}


DISPOSITION_CASES = [
    ("plain", 'attachment; filename="report.pdf"', "report.pdf"),
    ("directory-dropped", 'attachment; filename="../../etc/x.txt"', "x.txt"),
    ("encoded", "attachment; filename*=UTF-8''a%20b.txt", "a b.txt"),
    ("dot-file-ignored", 'attachment; filename=".netrc"', "get"),
]


@pytest.mark.parametrize("value, name", [c[1:] for c in DISPOSITION_CASES],
                         ids=[c[0] for c in DISPOSITION_CASES])
def test_content_disposition(trov, http_server, value, name):
    http_server.route("/get", Reply(200, b"payload", [("Content-Disposition", value)]))
    run = trov("--content-disposition", http_server.url("/get"))
    assert run.status == 0, run.stderr
    assert run.files() == {name: b"payload"}


def test_trust_server_names(trov, http_server):
    http_server.route("/start", Reply(301, headers=[("Location", "/final.txt")]))
    http_server.route("/final.txt", Reply(200, b"end"))
    run = trov("--trust-server-names", http_server.url("/start"))
    assert run.status == 0, run.stderr
    assert run.files() == {"final.txt": b"end"}


def test_adjust_extension(trov, http_server):
    http_server.route("/page.php", Reply(200, b"<p>", [("Content-Type", "text/html")]))
    http_server.route("/index.HTM", Reply(200, b"<p>", [("Content-Type", "text/html")]))
    run = trov("-E", http_server.url("/page.php"), http_server.url("/index.HTM"))
    assert run.status == 0, run.stderr
    assert sorted(run.files()) == ["index.HTM", "page.php.html"]


# ---------------------------------------------------------- output document

def test_output_document_collects_everything(trov, http_server):
    http_server.route("/a", Reply(200, b"first "))
    http_server.route("/b", Reply(200, b"second", last_modified=LM))
    run = trov("-O", "all.txt", http_server.url("/a"), http_server.url("/b"))
    assert run.status == 0, run.stderr
    assert run.files() == {"all.txt": b"first second"}
    assert "'all.txt' saved [6/6]" in run.stderr


def test_output_to_stdout(trov, http_server):
    http_server.route("/f", Reply(200, b"to the terminal", last_modified=LM))
    run = trov("-O", "-", http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert run.stdout == "to the terminal"
    assert "Saving to: 'STDOUT'\n" in run.stderr
    assert re.search(r"- written to stdout \[15/15\]\n\n", run.stderr)
    assert run.files() == {}


def test_output_document_continues(trov, http_server):
    http_server.serve_file("/f", b"0123456789")
    run = trov("-c", "-O", "out", http_server.url("/f"), files={"out": b"0123"})
    assert run.status == 0, run.stderr
    assert http_server.requests[0].header("Range") == "bytes=4-"
    assert run.files() == {"out": b"0123456789"}


def test_name_taken_during_the_request_moves_on_to_a_free_number(trov, http_server):
    # The name is chosen before the request; another program takes it (and
    # the next number) before the body arrives.  Neither file is touched.
    def take_names(request):
        (trov.cwd / "f").write_text("taken\n")
        (trov.cwd / "f.1").write_text("taken too\n")
        return Reply(200, b"body")
    http_server.route("/f", take_names)
    run = trov(http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert "Saving to: 'f.2'\n" in run.stderr
    assert run.files() == {"f": b"taken\n", "f.1": b"taken too\n", "f.2": b"body"}


# ------------------------------------------------------------- keep-alive

def test_keep_alive_reuses_one_connection(trov, http_server):
    http_server.route("/a", Reply(200, b"a"))
    http_server.route("/b", Reply(404, b"missing"))
    http_server.route("/c", Reply(200, b"c"))
    run = trov(http_server.url("/a"), http_server.url("/b"), http_server.url("/c"))
    assert run.status == 8, run.stderr
    assert http_server.connections == 1
    assert run.stderr.count(f"Reusing existing connection to 127.0.0.1:{http_server.port}.\n") == 2
    assert run.files() == {"a": b"a", "c": b"c"}


def test_connection_close_is_honoured(trov, http_server):
    http_server.route("/a", Reply(200, b"a", [("Connection", "close")]))
    http_server.route("/b", Reply(200, b"b"))
    run = trov(http_server.url("/a"), http_server.url("/b"))
    assert run.status == 0, run.stderr
    assert http_server.connections == 2
    assert "Reusing" not in run.stderr


# ------------------------------------------------------------- resumption

def test_continue_with_range(trov, http_server):
    data = os.urandom(10000)
    http_server.serve_file("/f.bin", data)
    run = trov("-c", http_server.url("/f.bin"), files={"f.bin": data[:3000]})
    assert run.status == 0, run.stderr
    assert http_server.requests[0].header("Range") == "bytes=3000-"
    assert "Length: 10000 (9.8K), 7000 (6.8K) remaining\n" in run.stderr
    assert sha(run.files()["f.bin"]) == sha(data)


def test_continue_with_server_ignoring_range(trov, http_server):
    data = os.urandom(10000)
    http_server.route("/f.bin", Reply(200, data))
    run = trov("-c", http_server.url("/f.bin"), files={"f.bin": data[:3000]})
    assert run.status == 0, run.stderr
    assert sha(run.files()["f.bin"]) == sha(data)


@pytest.mark.parametrize("ranges", [True, False], ids=["range-not-satisfiable", "whole-document-not-longer"])
def test_continue_complete_file(trov, http_server, ranges):
    data = b"z" * 100
    if ranges:
        http_server.serve_file("/f", data)
    else:
        http_server.route("/f", Reply(200, data))
    run = trov("-c", http_server.url("/f"), files={"f": data})
    assert run.status == 0, run.stderr
    assert "The file is already fully retrieved; nothing to do.\n" in run.stderr
    assert "Length:" not in run.stderr
    assert run.files() == {"f": data}
    assert len(http_server.requests) == 1


def test_resumed_three_times_after_cuts(trov, http_server):
    data = os.urandom(40000)
    http_server.route("/big", [Reply(200, data, close_after=7000),
                               Reply(200, data, ranges=True, reset_after=9000),
                               Reply(200, data, ranges=True, close_after=11000),
                               Reply(200, data, ranges=True)])
    run = trov("--tries=5", "--waitretry=0", http_server.url("/big"))
    assert run.status == 0, run.stderr
    assert [r.header("Range") for r in http_server.requests] == [
        None, "bytes=7000-", "bytes=16000-", "bytes=27000-"]
    assert "Connection closed at byte 7000. Retrying.\n\n" in run.stderr
    assert "Read error at byte 16000/40000 (Connection reset by peer). Retrying.\n\n" in run.stderr
    assert sha(run.files()["big"]) == sha(data)


def test_start_pos_resumes_after_what_was_written(trov, http_server):
    data = bytes(range(200))
    http_server.route("/f", [Reply(200, data, ranges=True, close_after=30), Reply(200, data, ranges=True)])
    run = trov("--start-pos=100", "--tries=2", "--waitretry=0", http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert [r.header("Range") for r in http_server.requests] == ["bytes=100-", "bytes=130-"]
    assert run.files() == {"f": data[100:]}


def test_continue_into_the_server_chosen_name(trov, http_server):
    # The name comes from the reply, so a HEAD learns it before the ranged GET.
    data = os.urandom(5000)
    http_server.route("/get", Reply(200, data, [("Content-Disposition", 'attachment; filename="real.bin"')],
                                    ranges=True))
    run = trov("-c", "--content-disposition", http_server.url("/get"), files={"real.bin": data[:1234]})
    assert run.status == 0, run.stderr
    assert [(r.method, r.header("Range")) for r in http_server.requests] == [("HEAD", None), ("GET", "bytes=1234-")]
    assert list(run.files()) == ["real.bin"]
    assert sha(run.files()["real.bin"]) == sha(data)


def test_saved_head_is_not_counted_in_the_resume_offset(trov, http_server):
    data = os.urandom(1000)
    http_server.route("/f", [Reply(200, data, close_after=300), Reply(200, data, ranges=True)])
    run = trov("--save-headers", "--tries=2", "--waitretry=0", http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert [r.header("Range") for r in http_server.requests] == [None, "bytes=300-"]
    head, body = run.files()["f"].split(b"\r\n\r\n", 1)
    assert head.startswith(b"HTTP/1.1 200 ")
    assert body == data


def test_contradicting_content_range_is_not_saved(trov, http_server):
    data = b"0123456789"
    http_server.route("/f", Reply(206, data[5:], [("Content-Range", "bytes 5-9/10")]))
    run = trov("-c", "--tries=2", "--waitretry=0", http_server.url("/f"), files={"f": b"012"})
    assert run.status == 4, run.stderr
    assert len(http_server.requests) == 2
    assert run.files() == {"f": b"012"}


# ----------------------------------------------------------------- faults

FAULT_CASES = [
    ("malformed-status", Reply(raw=b"HTTP/1.1 2x OK\r\n\r\n"), "ERROR -1: Malformed status line.\n"),
    ("no-data", Reply(raw=b""), "No data received.\n"),
    ("truncated-head", Reply(raw=b"HTTP/1.1 200 OK\r\nContent-Len"),
     "Read error (Connection reset by peer) in headers.\n"),
    ("overlong-head", Reply(raw=b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\nbody"),
     "Read error (Message too long) in headers.\n"),
    ("bad-chunk", Reply(200, chunks=[b"ok", Raw(b"zz\r\n")]), "Read error at byte 2 ("),
    ("cut-chunked", Reply(200, chunks=[b"partial"], chunks_end=b"", close=True), "Read error at byte 7 ("),
    ("short-body", Reply(200, b"abc", content_length=10), "Connection closed at byte 3. Giving up.\n"),
]


@pytest.mark.parametrize("reply, message", [c[1:] for c in FAULT_CASES], ids=[c[0] for c in FAULT_CASES])
def test_faults_are_retried_and_never_saved(trov, http_server, reply, message):
    http_server.route("/f", reply)
    run = trov("--tries=2", "--waitretry=0", http_server.url("/f"))
    assert run.status == 4, run.stderr
    assert message in run.stderr
    assert "saved" not in run.stderr
    assert len(http_server.requests) == 2


def test_stalled_server_times_out(trov, http_server):
    http_server.route("/f", Reply(200, b"x" * 100, stall_after=10))
    run = trov("--tries=1", "--read-timeout=1", http_server.url("/f"))
    assert run.status == 4, run.stderr
    assert "Read error at byte 10/100 (Connection timed out). Giving up.\n" in run.stderr


def test_unlimited_tries_until_success(trov, http_server):
    http_server.route("/f", [Reply(raw=b"")] * 4 + [Reply(200, b"finally")])
    run = trov("--tries=0", "--waitretry=0", http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert "(try: 5)" in run.stderr
    assert run.files() == {"f": b"finally"}


def test_https_tunnel_refused_by_proxy(trov, http_server):
    http_server.route("CONNECT secure.example:443", Reply(403, b"no tunnels"))
    run = trov("--tries=1", "--proxy-user=pu", "--proxy-password=pp", "https://secure.example/f",
               env={"https_proxy": http_server.proxy_url})
    assert run.status == 4, run.stderr
    (req,) = http_server.requests
    assert req.lines == ["CONNECT secure.example:443 HTTP/1.1", UA,
                         "Proxy-Authorization: Basic cHU6cHA=", "Host: secure.example:443"]
    assert "Proxy tunneling failed: Forbidden\nUnable to establish SSL connection.\n" in run.stderr


@pytest.fixture
def tls_origin(tmp_path):
    """A small HTTPS origin with a certificate from the test CA for secure.example."""
    pki = PKI(tmp_path / "pki")
    files = pki.issue("secure.example", san=("DNS:secure.example",))
    server = HTTPServer(tls=pki.server_context(files)).start()
    for path in ("/a", "/b"):
        server.route(path, Reply(200, f"tls {path}"))
    yield server
    stop_all([server], "HTTPS origin")


def test_https_through_tunnel_reuses_it(trov, http_server, tls_origin):
    http_server.route("CONNECT secure.example:443",
                      Reply(200, tunnel=("127.0.0.1", tls_origin.port)))
    run = trov("--no-check-certificate", "https://secure.example/a", "https://secure.example/b",
               env={"https_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    assert run.files() == {"a": b"tls /a", "b": b"tls /b"}
    assert [r.request_line for r in http_server.requests] == ["CONNECT secure.example:443 HTTP/1.1"]
    assert "Reusing existing connection to secure.example:443.\n" in run.stderr


# ----------------------------------------------------------- time-stamping

def test_timestamping_up_to_date_sends_only_head(trov, http_server):
    http_server.serve_file("/f", b"12345", last_modified=LM)
    trov.write("f", b"12345")
    os.utime(trov.cwd / "f", (LM, LM))
    run = trov("-N", http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert [r.method for r in http_server.requests] == ["HEAD"]
    assert "Server file no newer than local file 'f' -- not retrieving.\n\n" in run.stderr


def test_timestamping_same_time_other_size_fetches_again(trov, http_server):
    http_server.serve_file("/f", b"abcde", last_modified=LM)
    trov.write("f", b"123")
    os.utime(trov.cwd / "f", (LM, LM))
    run = trov("-N", http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert "The sizes do not match (local 3) -- retrieving.\n" in run.stderr
    assert [(r.method, r.header("Range")) for r in http_server.requests] == [("HEAD", None), ("GET", None)]
    assert run.files() == {"f": b"abcde"}


def test_timestamping_remote_newer_ignores_continue(trov, http_server):
    http_server.serve_file("/f", b"abcde", last_modified=LM)
    trov.write("f", b"12")
    os.utime(trov.cwd / "f", (LM - 100, LM - 100))
    run = trov("-N", "-c", http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert "Remote file is newer, retrieving.\n" in run.stderr
    assert [r.method for r in http_server.requests] == ["HEAD", "GET"]
    assert http_server.requests[1].header("Range") is None
    assert run.files() == {"f": b"abcde"}
    assert os.stat(run.cwd / "f").st_mtime == LM


def test_timestamping_without_last_modified(trov, http_server):
    http_server.route("/f", Reply(200, b"fresh"))
    run = trov("-N", http_server.url("/f"), files={"f": b"stale"})
    assert run.status == 0, run.stderr
    assert "Last-modified header missing -- time-stamps turned off.\n" in run.stderr
    assert run.files() == {"f": b"fresh"}


def test_head_answered_501_falls_back_to_get(trov, http_server):
    http_server.route("/f", [Reply(501), Reply(200, b"new", last_modified=LM)])
    run = trov("-N", http_server.url("/f"), files={"f": b"old"})
    assert run.status == 0, run.stderr
    assert [r.method for r in http_server.requests] == ["HEAD", "GET"]
    assert run.files() == {"f": b"new"}


# ------------------------------------------------------------------ spider

def test_spider_existing_and_broken(trov, http_server):
    http_server.route("/ok.txt", Reply(200, b"here", [("Content-Type", "text/plain")]))
    run = trov("--spider", http_server.url("/ok.txt"))
    assert run.status == 0, run.stderr
    assert "Spider mode enabled. Check if remote file exists.\n" in run.stderr
    assert "Remote file exists.\n\n" in run.stderr
    assert [r.method for r in http_server.requests] == ["HEAD"]
    assert run.files() == {}
    run = trov("--spider", http_server.url("/missing"))
    assert run.status == 8, run.stderr
    assert "Remote file does not exist -- broken link!!!\n" in run.stderr
    assert "broken link.\n" not in run.stderr


def test_recursive_spider_reports_the_broken_links(trov, http_server):
    http_server.route("/ok.txt", Reply(200, b"here", [("Content-Type", "text/plain")]))
    run = trov("--spider", "-r", http_server.url("/ok.txt"))
    assert run.status == 0, run.stderr
    assert run.stderr.endswith("Found no broken links.\n\n"), run.stderr
    missing = http_server.url("/missing").replace("http://", "http://u:pw@")
    run = trov("--spider", "-r", missing)
    assert run.status == 8, run.stderr
    assert "Found 1 broken link.\n\n%s\n\n" % missing.replace(":pw@", ":*password*@") in run.stderr
    assert "pw@" not in run.stderr


# ------------------------------------------------------------------- nginx

def test_nginx_large_file_keep_alive_and_304(trov, nginx):
    digest = nginx.write_pattern("big.bin", 1 << 30)
    nginx.write("small.txt", "small\n", mtime=LM)
    run = trov(nginx.url("/big.bin"), nginx.url("/small.txt"), timeout=600)
    assert run.status == 0, run.stderr
    assert "Reusing existing connection to 127.0.0.1:%d.\n" % nginx.port in run.stderr
    h = hashlib.sha256()
    with open(run.cwd / "big.bin", "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    assert h.hexdigest() == digest
    os.remove(run.cwd / "big.bin")
    run = trov("-N", nginx.url("/small.txt"))
    assert run.status == 0, run.stderr
    assert "Server file no newer than local file 'small.txt' -- not retrieving." in run.stderr


def test_nginx_resume_and_directory_redirect(trov, nginx):
    data = os.urandom(300000)
    nginx.write("d/f.bin", data)
    nginx.write("d/index.html", "<p>index</p>")
    run = trov("-c", nginx.url("/d/f.bin"), nginx.url("/d"), files={"f.bin": data[:123456]})
    assert run.status == 0, run.stderr
    assert "Length: 300000 (293K), 176544 (172K) remaining" in run.stderr
    assert sha(run.files()["f.bin"]) == sha(data)
    assert run.files()["d"] == b"<p>index</p>"


# ---------------------------------------------------------- authentication

def test_basic_challenge_is_answered(trov, http_server):
    http_server.route("/s", [Reply(401, b"no", [("WWW-Authenticate", "Negotiate"),
                                               ("WWW-Authenticate", 'Basic realm="x"')]),
                             Reply(200, b"secret page")])
    run = trov("--user=u", "--password=p", http_server.url("/s"))
    assert run.status == 0, run.stderr
    assert [r.header("Authorization") for r in http_server.requests] == [None, "Basic dTpw"]
    assert http_server.connections == 1
    assert run.files() == {"s": b"secret page"}


@pytest.mark.parametrize("challenge, args, message", [
    ('Basic realm="x"', [], "Username/Password Authentication Failed.\n"),
    ("Negotiate", ["--user=u", "--password=p"], "Unknown authentication scheme.\n"),
    ('Basic realm="x"', ["--user=u", "--password=wrong"], "Username/Password Authentication Failed.\n"),
], ids=["no-credentials", "unknown-scheme", "refused"])
def test_authentication_failures(trov, http_server, challenge, args, message):
    http_server.route("/s", Reply(401, b"no", [("WWW-Authenticate", challenge)]))
    run = trov(*args, http_server.url("/s"))
    assert run.status == 6, run.stderr
    assert message in run.stderr
    assert run.files() == {}


# ------------------------------------------------------------ local files

def test_backups_rotate_before_overwrite(trov, http_server):
    http_server.route("/a", Reply(200, b"new"))
    run = trov("--backups=2", http_server.url("/a"), files={"a": b"v2", "a.1": b"v1"})
    assert run.status == 0, run.stderr
    assert run.files() == {"a": b"new", "a.1": b"v2", "a.2": b"v1"}


def test_write_failure_ends_the_retrieval(trov, http_server):
    http_server.route("/f", Reply(200, b"data" * 5000))
    run = trov("-O", "/dev/full", http_server.url("/f"))
    assert run.status == 3, run.stderr
    assert "Cannot write to '/dev/full' (No space left on device).\n" in run.stderr
    assert len(http_server.requests) == 1


def test_redirect_to_other_host_drops_credential_headers(trov, make_http_server):
    first, second = make_http_server(), make_http_server()
    first.route("/start", Reply(302, headers=[("Location", f"http://localhost:{second.port}/end")]))
    second.route("/end", [Reply(401, b"who", [("WWW-Authenticate", 'Basic realm="r"')]), Reply(200, b"end")])
    run = trov("--header=Cookie: s=1", "--header=X-Keep: 1", "--user=u", "--password=p", first.url("/start"))
    assert run.status == 6, run.stderr
    assert first.requests[0].header("Cookie") == "s=1"
    (req,) = second.requests
    assert req.header("Cookie") is None
    assert req.header("X-Keep") == "1"
    assert req.header("Authorization") is None



def test_connection_with_unsized_body_is_not_reused(trov, http_server):
    # The 404 body has no length, so it ends only with the connection, which
    # must not carry the next request.
    http_server.route("/a", Reply(404, b"never sent", content_length=None, stall_after=0))
    http_server.route("/b", Reply(200, b"real"))
    run = trov("--tries=1", "--read-timeout=5", http_server.url("/a"), http_server.url("/b"))
    assert run.status == 8, run.stderr
    assert run.files() == {"b": b"real"}
    assert http_server.connections == 2
