"""Archives written by real runs: every exchange as request and response
records holding the bytes as they went over the wire, read back by gzip, the
warcio reader and the record parser of test_warc_module (digests recomputed
with hashlib)."""
import hashlib
import re

import pytest

from servers import Reply
from test_warc_module import check_with_readers, read_archive, sha1_text


@pytest.fixture(autouse=True)
def _empty_user_startup_file(trov):
    trov.user_rc.write_text("")


def archive(run, name="a.warc.gz"):
    """The records of one archive file, checked by every reader."""
    path = run.cwd / name
    records = read_archive(path)
    check_with_readers(path, records)
    for _, fields, block in records:
        check_record_digests(fields, block)
    return records


def check_record_digests(fields, block):
    if "WARC-Block-Digest" not in fields:
        return
    assert fields["WARC-Block-Digest"] == sha1_text(block)
    kind = fields["WARC-Type"]
    if kind in ("request", "response") and b"\r\n\r\n" in block:
        payload = block[block.index(b"\r\n\r\n") + 4:]
        if kind == "response" or payload:
            assert fields["WARC-Payload-Digest"] == sha1_text(payload)
            return
    if kind != "revisit":
        assert "WARC-Payload-Digest" not in fields


def exchanges(records):
    """(request fields, request block, response fields, response block) per exchange."""
    by_id = {f["WARC-Record-ID"]: (f, b) for _, f, b in records if f["WARC-Type"] == "request"}
    out = []
    for _, fields, block in records:
        if fields["WARC-Type"] in ("response", "revisit"):
            request = by_id[fields["WARC-Concurrent-To"]]
            assert request[0]["WARC-Target-URI"] == fields["WARC-Target-URI"]
            out.append((*request, fields, block))
    assert len(out) == len(by_id), "every request has its response"
    return out


def plain_bytes(run):
    """Every archive and index byte of the run, decompressed."""
    out = b""
    for path in sorted(run.cwd.iterdir()):
        if ".warc" in path.name:
            out += b"".join(b for _, _, b in read_archive(path))
        elif path.suffix == ".cdx":
            out += path.read_bytes()
    return out


@pytest.mark.parametrize("options, name", [
    ((), "a.warc.gz"),
    (("--no-warc-compression",), "a.warc"),
    (("--no-warc-digests",), "a.warc.gz"),
], ids=["gzip", "plain", "no-digests"])
def test_single_url_as_sent_and_received(trov, http_server, options, name):
    http_server.route("/f", Reply(200, b"hello body", [("Content-Type", "text/plain")]))
    run = trov("--warc-file=a", *options, http_server.url("/f"))
    assert run.status == 0, run.stderr
    assert run.text("f") == "hello body"
    records = archive(run, name)
    assert [f["WARC-Type"] for _, f, _ in records] == [
        "warcinfo", "request", "response", "metadata", "resource", "resource"]
    assert records[0][2].startswith(b"software: Trov/1.16 (linux-gnu)\r\n")
    [(request, sent, response, received)] = exchanges(records)
    assert sent == http_server.requests[0].raw
    assert received.startswith(b"HTTP/1.1 200 OK\r\n") and received.endswith(b"\r\n\r\nhello body")
    assert request["WARC-Target-URI"] == http_server.url("/f")
    assert request["WARC-IP-Address"] == response["WARC-IP-Address"] == "127.0.0.1"
    assert ("WARC-Payload-Digest" in response) == ("--no-warc-digests" not in options)
    log = records[-1][2].decode()
    assert "saved [10/10]" in log


def test_url_list_redirections_challenge_errors_and_chunks(trov, http_server):
    http_server.route("/one", Reply(200, b"first"))
    http_server.route("/moved", Reply(301, b"gone", [("Location", "/step")]))
    http_server.route("/step", Reply(302, b"", [("Location", http_server.url("/two"))]))
    http_server.route("/two", Reply(200, b"second"))
    http_server.route("/auth", [Reply(401, b"who?", [("WWW-Authenticate", 'Basic realm="r"')]),
                                Reply(200, b"inside")])
    http_server.route("/missing", Reply(404, b"no such page", [("Content-Type", "text/html")]))
    http_server.route("/chunked", Reply(200, chunks=[b"hello ", b"world"]))
    paths = ["/one", "/moved", "/auth", "/missing", "/chunked"]
    run = trov("--warc-file=a", "--http-user=u", "--http-password=pw", "-i", "list",
               files={"list": "".join(http_server.url(p) + "\n" for p in paths)})
    assert run.status == 8, run.stderr
    found = [(req["WARC-Target-URI"], block.split(b"\r\n", 1)[0], block[block.index(b"\r\n\r\n") + 4:])
             for req, _, _, block in exchanges(archive(run))]
    u = http_server.url
    assert found == [
        (u("/one"), b"HTTP/1.1 200 OK", b"first"),
        (u("/moved"), b"HTTP/1.1 301 Moved Permanently", b"gone"),
        (u("/step"), b"HTTP/1.1 302 Found", b""),
        (u("/two"), b"HTTP/1.1 200 OK", b"second"),
        (u("/auth"), b"HTTP/1.1 401 Unauthorized", b"who?"),
        (u("/auth"), b"HTTP/1.1 200 OK", b"inside"),
        (u("/missing"), b"HTTP/1.1 404 Not Found", b"no such page"),
        (u("/chunked"), b"HTTP/1.1 200 OK", b"6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n"),
    ]
    # Every request went out on the one kept-alive connection, archived as sent.
    assert http_server.connections == 1
    sent = [block for _, block, _, _ in exchanges(archive(run))]
    masked = [r.raw.replace(b"Basic dTpwdw==", b"*password*") for r in http_server.requests]
    assert sent == masked
    assert run.files()["chunked"] == b"hello world"


def test_request_body_is_the_payload(trov, http_server):
    http_server.route("/form", Reply(200, b"ok"))
    run = trov("--warc-file=a", "--post-data=x=1&y=2", http_server.url("/form"))
    assert run.status == 0, run.stderr
    [(request, sent, _, _)] = exchanges(archive(run))
    assert sent == http_server.requests[0].raw and sent.endswith(b"\r\n\r\nx=1&y=2")
    assert request["WARC-Payload-Digest"] == sha1_text(b"x=1&y=2")


def test_credentials_masked_everywhere(trov, http_server):
    http_server.route("/a", [Reply(401, b"", [("WWW-Authenticate", 'Basic realm="r"')]), Reply(200, b"one")])
    http_server.route("http://site.example/p", Reply(200, b"two"))
    run = trov("--warc-file=a", "--warc-cdx", "--http-password=hidden1",
               http_server.url("/a").replace("http://", "http://me:hidden2@"))
    assert run.status == 0, run.stderr
    run = trov("--warc-file=b", "--warc-cdx", "--proxy-user=pu", "--proxy-password=hidden3",
               "http://site.example/p", env={"http_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    assert [r.header("Authorization") for r in http_server.requests] == [None, "Basic bWU6aGlkZGVuMg==", None]
    assert http_server.requests[2].header("Proxy-Authorization") == "Basic cHU6aGlkZGVuMw=="
    text = plain_bytes(run)
    for secret in (b"hidden1", b"hidden2", b"hidden3", b"bWU6aGlkZGVuMg", b"cHU6aGlkZGVuMw"):
        assert secret not in text
    assert b"Authorization: *password*\r\n" in text and b"Proxy-Authorization: *password*\r\n" in text
    first = exchanges(archive(run, "a.warc.gz"))
    assert [req["WARC-Target-URI"] for req, _, _, _ in first] == [http_server.url("/a")] * 2
    second = {f["WARC-Type"]: f for _, f, _ in archive(run, "b.warc.gz")}
    assert second["response"]["WARC-Target-URI"] == "http://site.example/p"
    assert "WARC-IP-Address" not in second["response"]


def test_ftp_url_through_http_proxy_keeps_its_password_out(trov, http_server):
    http_server.route("ftp://site.example/pub/f", Reply(200, b"ftp data"))
    run = trov("--warc-file=a", "ftp://user:secret@site.example/pub/f", env={"ftp_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    assert http_server.requests[0].request_line == "GET ftp://user:secret@site.example/pub/f HTTP/1.1"
    [(request, sent, _, _)] = exchanges(archive(run))
    assert sent.startswith(b"GET ftp://user:*password*@site.example/pub/f HTTP/1.1\r\n")
    assert request["WARC-Target-URI"] == "ftp://site.example/pub/f"
    assert b"secret" not in plain_bytes(run)


def cdx_lines(path):
    lines = path.read_text().splitlines()
    assert lines[0] == " CDX a b a m s k r M V g u"
    return [line.split(" ") for line in lines[1:]]


def test_split_files_headers_and_index(trov, http_server):
    for i in range(3):
        http_server.route(f"/f{i}", Reply(200, bytes([65 + i]) * 3000, [("Content-Type", "text/plain")]))
    http_server.route("/r", Reply(302, b"", [("Location", "/f0")]))
    run = trov("--warc-file=a", "--warc-max-size=2k", "--warc-cdx", "--warc-header=operator: tests",
               *[http_server.url(p) for p in ("/f0", "/f1", "/f2", "/r")])
    assert run.status == 0, run.stderr
    names = sorted(p.name for p in run.cwd.iterdir() if ".warc" in p.name)
    assert names[-1] == "a-meta.warc.gz" and len(names) > 3
    assert names[:-1] == [f"a-{n:05d}.warc.gz" for n in range(len(names) - 1)]
    responses, infos = {}, []
    for name in names:
        records = archive(run, name)
        assert records[0][1]["WARC-Type"] == "warcinfo"
        assert b"\r\noperator: tests\r\n" in records[0][2]
        infos.append(records[0][1]["WARC-Record-ID"])
        for offset, fields, block in records:
            assert fields.get("WARC-Warcinfo-ID", infos[-1]) == infos[-1]
            if fields["WARC-Type"] == "response":
                responses[fields["WARC-Record-ID"]] = (name, offset, fields, block)
    meta = archive(run, "a-meta.warc.gz")
    assert [f["WARC-Type"] for _, f, _ in meta] == ["warcinfo", "metadata", "resource", "resource"]
    # One manifest line for each file, the "-meta" file included.
    assert meta[1][2].decode().split() == infos
    lines = cdx_lines(run.cwd / "a.cdx")
    assert len(lines) == len(responses) == 5
    for url, stamp, url2, media, status, digest, location, dash, offset, name, record_id in lines:
        name_, offset_, fields, block = responses[record_id]
        assert (url, url2, name, int(offset)) == (fields["WARC-Target-URI"],) * 2 + (name_, offset_)
        assert re.fullmatch(r"\d{14}", stamp) and dash == "-"
        assert "sha1:" + digest == fields["WARC-Payload-Digest"]
        assert status == block.split(b" ")[1].decode()
        assert location == ("/f0" if status == "302" else "-")
        assert media == ("text/plain" if status == "200" else "-")


def test_deduplication_against_an_earlier_run(trov, http_server):
    http_server.route("/same", Reply(200, b"unchanged content"))
    http_server.route("/new", [Reply(200, b"version 1"), Reply(200, b"version 2")])
    urls = [http_server.url("/same"), http_server.url("/new")]
    run = trov("--warc-file=first", "--warc-cdx", *urls)
    assert run.status == 0, run.stderr
    first = {f["WARC-Target-URI"]: f for _, f, _ in archive(run, "first.warc.gz")
             if f["WARC-Type"] == "response"}
    run = trov("--warc-file=second", "--warc-dedup=first.cdx", "-v", *urls)
    assert run.status == 0, run.stderr
    assert "Loaded 2 records from CDX.\n" in run.stderr
    assert "Found exact match in CDX file. Saving revisit record to WARC.\n" in run.stderr
    second = exchanges(archive(run, "second.warc.gz"))
    (_, _, revisit, head), (_, _, response, block) = second
    assert revisit["WARC-Type"] == "revisit" and revisit["WARC-Truncated"] == "length"
    assert revisit["WARC-Refers-To"] == first[urls[0]]["WARC-Record-ID"]
    assert revisit["WARC-Payload-Digest"] == first[urls[0]]["WARC-Payload-Digest"] == \
        sha1_text(b"unchanged content")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and head.endswith(b"\r\n\r\n")
    assert b"unchanged" not in head
    assert response["WARC-Type"] == "response" and block.endswith(b"\r\n\r\nversion 2")


@pytest.mark.parametrize("env, args", [
    ({}, ["--warc-tempdir=/proc"]),
    ({"TMPDIR": "/proc"}, []),
], ids=["setting", "environment"])
def test_unusable_temporary_directory_ends_the_run(trov, http_server, env, args):
    http_server.route("/f", Reply(200, b"x"))
    run = trov("--warc-file=a", *args, http_server.url("/f"), env=env)
    assert run.status == 1, run.stderr
    assert "Could not open temporary WARC manifest file.\n" in run.stderr
    assert http_server.requests == []


def test_nginx_file_and_missing_page(trov, nginx):
    digest = nginx.write_pattern("big.bin", 3 << 20)
    run = trov("--warc-file=a", nginx.url("/big.bin"), nginx.url("/none"))
    assert run.status == 8, run.stderr
    found = exchanges(archive(run))
    assert [block.split(b"\r\n", 1)[0] for _, _, _, block in found] == [
        b"HTTP/1.1 200 OK", b"HTTP/1.1 404 Not Found"]
    body = found[0][3][found[0][3].index(b"\r\n\r\n") + 4:]
    assert body == (run.cwd / "big.bin").read_bytes() and len(body) == 3 << 20
    assert found[0][2]["WARC-Payload-Digest"] == sha1_text(body)
    assert hashlib.sha256(body).hexdigest() == digest
    assert b"404 Not Found" in found[1][3].split(b"\r\n\r\n", 1)[1]


def test_challenge_cut_while_archived_reports_the_challenge(trov, http_server):
    http_server.route("/s", Reply(401, b"abcdef", [("WWW-Authenticate", 'Basic realm="r"')], reset_after=2))
    run = trov("--warc-file=a", "--user=u", "--password=p", http_server.url("/s"))
    assert run.status == 8, run.stderr
    assert " ERROR 401: Unauthorized.\n" in run.stderr
    assert len(http_server.requests) == 1
