"""Sample archives written by the WARC writer (build/warc_sample), read back
by independent tools: gzip, the warcio reader's "index" and "cdx-index", and
a reader here that recomputes every digest with hashlib and base64."""
import base64
import hashlib
import json
import os
import pathlib
import re
import subprocess
import zlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("TROV_BINARY", ROOT / "build" / "trov")).parent
SAMPLE = BUILD / "warc_sample"
WARCIO = ROOT / "tests" / "e2e" / "warcio" / "node_modules" / ".bin" / "warcio"


def write_sample(directory, *options):
    result = subprocess.run([str(SAMPLE), str(directory / "s"), *options],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return sorted(p for p in directory.iterdir() if ".warc" in p.name)


def members(data):
    """(offset, uncompressed bytes) of every gzip member, each checked for its "sl" field."""
    out, at = [], 0
    while at < len(data):
        assert data[at:at + 4] == b"\x1f\x8b\x08\x04", f"member header at {at}"
        assert data[at + 10:at + 16] == b"\x0c\x00sl\x08\x00"
        d = zlib.decompressobj(wbits=31)
        plain = d.decompress(data[at:]) + d.flush()
        assert d.eof
        length = len(data) - at - len(d.unused_data)
        assert int.from_bytes(data[at + 16:at + 20], "little") == length
        assert int.from_bytes(data[at + 20:at + 24], "little") == len(plain)
        out.append((at, plain))
        at += length
    return out


def parse_records(text, offset=0):
    """(offset, fields, block) of every record in uncompressed archive text."""
    out, p = [], 0
    while p < len(text):
        assert text.startswith(b"WARC/1.0\r\n", p)
        head_end = text.index(b"\r\n\r\n", p)
        lines = text[p + 10:head_end].decode().split("\r\n")
        fields = dict(line.split(": ", 1) for line in lines)
        start = head_end + 4
        end = start + int(fields["Content-Length"])
        assert text[end:end + 4] == b"\r\n\r\n"
        out.append((offset + p, fields, text[start:end]))
        p = end + 4
    return out


def read_archive(path):
    data = path.read_bytes()
    if path.suffix != ".gz":
        return parse_records(data)
    records = []
    for at, plain in members(data):
        one = parse_records(plain, at)
        assert len(one) == 1, "one record per gzip member"
        records += [(at, fields, block) for _, fields, block in one]
    return records


def sha1_text(data):
    return "sha1:" + base64.b32encode(hashlib.sha1(data).digest()).decode()


def check_digests(fields, block):
    assert fields["WARC-Block-Digest"] == sha1_text(block)
    kind = fields["WARC-Type"]
    if kind in ("request", "response"):
        payload = block[block.index(b"\r\n\r\n") + 4:]
        # A request without a body has no payload.
        if kind == "response" or payload:
            assert fields["WARC-Payload-Digest"] == sha1_text(payload)
        else:
            assert "WARC-Payload-Digest" not in fields
    elif kind == "resource" and fields["WARC-Target-URI"].startswith("ftp:"):
        assert fields["WARC-Payload-Digest"] == sha1_text(block)
    else:
        assert "WARC-Payload-Digest" not in fields


def warcio(*args):
    assert WARCIO.exists(), "warcio missing: run tools/deps.sh test"
    result = subprocess.run([str(WARCIO), *args], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "rror" not in result.stderr, result.stderr
    return [json.loads(line) if line.startswith("{") else line for line in result.stdout.splitlines()]


def check_with_readers(path, records):
    if path.suffix == ".gz":
        subprocess.run(["gzip", "-t", str(path)], check=True)
    index = warcio("index", str(path), "-f", "offset,warc-type,warc-record-id")
    assert [(r["offset"], r["warc-type"], r["warc-record-id"]) for r in index] == \
        [(offset, f["WARC-Type"], f["WARC-Record-ID"]) for offset, f, _ in records]
    cdx = warcio("cdx-index", str(path), "--all", "--format", "json")
    # The length of an uncompressed record leaves out its closing empty lines.
    ends = [offset for offset, _, _ in records[1:]] + [path.stat().st_size]
    if path.suffix != ".gz":
        ends = [end - 4 for end in ends]
    assert [(r["offset"], r["length"]) for r in cdx] == \
        [(offset, end - offset) for (offset, _, _), end in zip(records, ends)]


@pytest.mark.parametrize("options, names", [
    ((), ["s.warc.gz"]),
    (("--plain",), ["s.warc"]),
    (("--no-digests", "--header=operator: tests"), ["s.warc.gz"]),
    (("--max-size=1",), ["s-00000.warc.gz", "s-00001.warc.gz", "s-00002.warc.gz", "s-00003.warc.gz",
                         "s-00004.warc.gz", "s-00005.warc.gz", "s-meta.warc.gz"]),
    (("--max-size=2000", "--plain"), ["s-00000.warc", "s-00001.warc", "s-meta.warc"]),
], ids=["gzip", "plain", "no_digests", "split_each_record", "split_plain"])
def test_every_record_reads_back(tmp_path, options, names):
    files = write_sample(tmp_path, *options)
    assert [f.name for f in files] == names
    types = []
    for path in files:
        records = read_archive(path)
        check_with_readers(path, records)
        assert records[0][1]["WARC-Type"] == "warcinfo"
        assert records[0][1]["WARC-Filename"] == path.name
        for _, fields, block in records:
            types.append(fields["WARC-Type"])
            if "--no-digests" in options:
                assert not any("Digest" in name for name in fields)
            else:
                check_digests(fields, block)
    assert [t for t in types if t != "warcinfo"] == [
        "request", "response", "request", "response", "resource", "metadata", "resource", "resource"]


def test_request_credentials_are_masked_and_chunked_framing_kept(tmp_path):
    [path] = write_sample(tmp_path)
    blocks = {(f["WARC-Type"], f.get("WARC-Target-URI")): b for _, f, b in read_archive(path)}
    request = blocks[("request", "http://example.com/form")]
    assert b"Authorization: *password*\r\n" in request and b"dTpw" not in request
    assert request.endswith(b"\r\n\r\na=1&b=2")
    assert blocks[("response", "http://example.com/form")].endswith(
        b"\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n")


def test_cdx_index_and_deduplication_against_it(tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    [old] = write_sample(first, "--cdx")
    cdx = (first / "s.cdx").read_text().splitlines()
    assert cdx[0] == " CDX a b a m s k r M V g u"
    responses = [(o, f, b) for o, f, b in read_archive(old) if f["WARC-Type"] == "response"]
    assert len(cdx) == 1 + len(responses)
    for line, (offset, fields, block) in zip(cdx[1:], responses):
        words = line.split(" ")
        assert words[0] == words[2] == fields["WARC-Target-URI"]
        assert re.fullmatch(r"\d{14}", words[1])
        assert "sha1:" + words[5] == fields["WARC-Payload-Digest"]
        assert (words[8], words[9], words[10]) == (str(offset), str(old), fields["WARC-Record-ID"])

    [new] = write_sample(second, f"--dedup={first / 's.cdx'}")
    records = read_archive(new)
    check_with_readers(new, records)
    revisits = [(f, b) for _, f, b in records if f["WARC-Type"] == "revisit"]
    assert [f["WARC-Refers-To"] for f, _ in revisits] == [f["WARC-Record-ID"] for _, f, _ in responses]
    for (fields, block), (_, old_fields, old_block) in zip(revisits, responses):
        assert fields["WARC-Truncated"] == "length"
        assert fields["WARC-Payload-Digest"] == old_fields["WARC-Payload-Digest"]
        assert old_block.startswith(block) and block.endswith(b"\r\n\r\n")
        assert fields["WARC-Block-Digest"] == sha1_text(block)
