"""The FTP client against the scriptable FTP server: the dialogue it holds
(`srv.commands`), the files it leaves, its messages and exit statuses."""
import os
import re
import stat
import time

import pytest

from servers import CLOSE, Transfer

DATA = bytes(range(256)) * 4          # 1024 bytes, every byte value
OLD = 1000000000                      # 2001-09-09 01:46:40 UTC
LOGIN = ["USER anonymous", "PASS -pavo@", "SYST", "PWD", "TYPE I"]


def lines(srv):
    return [c.line for c in srv.commands]


def words(srv):
    return [c.word for c in srv.commands]


# ---- one file: login, credentials, directory forms --------------------------

def _user(srv):
    srv.add_user("alice", "s3cret")


def _home(srv):
    srv.home = "/home/ftp"
    srv.add_file("/home/ftp/pub/a.txt", DATA)


def _vms(srv):
    srv.add_file("/home/a/b/a.txt", DATA)
    srv.home = "/home"


SESSION_CASES = [
    # id, server set-up, flavour, arguments ({u} is the origin), netrc, status, dialogue
    ("anonymous", None, "unix", ["{u}/pub/a.txt"], None, 0,
     LOGIN + ["CWD /pub", "SIZE a.txt", "PASV", "RETR a.txt"]),
    ("user-options", _user, "unix", ["--ftp-user=alice", "--ftp-password=s3cret", "{u}/pub/a.txt"], None, 0,
     ["USER alice", "PASS s3cret"]),
    ("user-in-url", _user, "unix", ["ftp://alice:s3cret@{h}/pub/a.txt"], None, 0,
     ["USER alice", "PASS s3cret"]),
    ("netrc-machine", _user, "unix", ["{u}/pub/a.txt"],
     "machine 127.0.0.1 login alice password s3cret\n", 0, ["USER alice", "PASS s3cret"]),
    ("netrc-default", _user, "unix", ["{u}/pub/a.txt"],
     "machine other.example login bob password x\ndefault login alice password s3cret\n", 0,
     ["USER alice", "PASS s3cret"]),
    ("anonymous-password-setting", None, "unix", ["-e", "ftpanonymouspassword=me@example", "{u}/pub/a.txt"],
     None, 0, ["USER anonymous", "PASS me@example"]),
    ("relative-dir-under-home", _home, "unix", ["{u}/pub/a.txt"], None, 0,
     LOGIN + ["CWD /home/ftp/pub"]),
    ("absolute-dir", _home, "unix", ["{u}//home/ftp/pub/a.txt"], None, 0, LOGIN + ["CWD /home/ftp/pub"]),
    ("windows-nt", None, "windows", ["{u}/pub/a.txt"], None, 0, LOGIN + ["CWD /pub"]),
    ("vms-three-steps", _vms, "vms", ["{u}/a/b/a.txt"], None, 0,
     LOGIN + ["CWD FTP$ROOT:[home]", "CWD a/b", "CWD []", "SIZE a.txt"]),
    ("type-a", None, "unix", ["{u}/pub/a.txt;type=a"], None, 0,
     ["USER anonymous", "PASS -pavo@", "SYST", "PWD", "TYPE A"]),
]


@pytest.mark.parametrize("setup, flavour, args, netrc, status, dialogue",
                         [c[1:] for c in SESSION_CASES], ids=[c[0] for c in SESSION_CASES])
def test_session(trov, make_ftp_server, setup, flavour, args, netrc, status, dialogue):
    srv = make_ftp_server(flavour=flavour)
    srv.add_file("/pub/a.txt", DATA)
    if setup:
        setup(srv)
    host = f"127.0.0.1:{srv.port}"
    run = trov(*[a.format(u=srv.origin, h=host) for a in args], netrc=netrc)
    assert run.status == status, run.stderr
    assert lines(srv)[:len(dialogue)] == dialogue
    expected = DATA.replace(b"\n", b"\r\n") if "type=a" in args[-1] else DATA
    assert run.files() == {"a.txt": expected}
    assert "saved [%d]" % len(expected) in run.stderr


LOGIN_FAILURES = [
    # id, scripted replies, arguments, status, message, control connections
    ("wrong-password", {}, ["--tries=3", "--ftp-user=alice", "--ftp-password=wrong"], 6,
     "Login incorrect.", 1),
    ("refused-login-retried", {"USER": "530 Not now."}, ["--tries=3", "--waitretry=0"], 4,
     "The server refuses login.", 3),
    ("bad-greeting-retried", {}, ["--tries=2", "--waitretry=0"], 4, "Error in server greeting.", 2),
]


@pytest.mark.parametrize("replies, args, status, message, connections",
                         [c[1:] for c in LOGIN_FAILURES], ids=[c[0] for c in LOGIN_FAILURES])
def test_login_failure(trov, ftp_server, replies, args, status, message, connections):
    ftp_server.add_file("/pub/a.txt", DATA)
    ftp_server.add_user("alice", "s3cret")
    if "greeting" in message:
        ftp_server.greeting = "421 Too many users."
    for key, reply in replies.items():
        ftp_server.reply(key, reply)
    run = trov(*args, ftp_server.url("/pub/a.txt"))
    assert run.status == status, run.stderr
    assert message in run.stderr
    assert ftp_server.connections == connections
    assert run.files() == {}
    assert "RETR" not in words(ftp_server)


def test_server_response_never_shows_the_password(trov, ftp_server):
    ftp_server.add_user("alice", "s3cret")
    ftp_server.add_file("/a.txt", DATA)
    run = trov("-S", "--ftp-user=alice", "--ftp-password=s3cret", ftp_server.url("/a.txt"))
    assert run.status == 0, run.stderr
    assert "--> USER alice" in run.stderr
    assert "--> PASS Turtle Power!" in run.stderr
    assert "s3cret" not in run.stderr + run.stdout


def test_url_password_is_masked_in_messages(trov, ftp_server):
    ftp_server.add_user("alice", "s3cret")
    ftp_server.add_file("/a.txt", DATA)
    run = trov("-nv", f"ftp://alice:s3cret@127.0.0.1:{ftp_server.port}/a.txt")
    assert run.status == 0, run.stderr
    assert "s3cret" not in run.stderr
    assert "*password*" in run.stderr


MISSING = [
    ("file", "/pub/none.txt", "No such file 'none.txt'."),
    ("directory", "/nodir/a.txt", "No such directory 'nodir'."),
]


@pytest.mark.parametrize("path, message", [c[1:] for c in MISSING], ids=[c[0] for c in MISSING])
def test_missing_file_or_directory_ends_at_once(trov, ftp_server, path, message):
    ftp_server.add_file("/pub/a.txt", DATA)
    run = trov("--tries=3", ftp_server.url(path))
    assert run.status == 8, run.stderr
    assert message in run.stderr
    assert ftp_server.connections == 1
    assert run.files() == {}


# ---- the verbose transcript ------------------------------------------------------

def transcript(run, srv):
    """stderr with the varying parts (times, rates, port, progress bars) replaced."""
    text = run.stderr.replace(str(srv.port), "PORT")
    text = re.sub(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", "TIME", text)
    text = re.sub(r"\(\d[\d.]* [KMG]?B/s\)", "(RATE)", text)
    return re.sub(r"(?m)^ +\d+K .*$", "PROGRESS", text)


FIRST_TRY = """\
--TIME--  ftp://127.0.0.1:PORT/pub/a.txt
           => 'a.txt'
Connecting to 127.0.0.1:PORT... connected.
Logging in as anonymous ... Logged in!
==> SYST ... done.    ==> PWD ... done.
==> TYPE I ... done.  ==> CWD (1) /pub ... done.
==> SIZE a.txt ... 1024
==> PASV ... done.    ==> RETR a.txt ... done.
Length: 1024 (1.0K) (unauthoritative)

PROGRESS

"""

TRANSCRIPT_CASES = [
    # id, transfers of RETR, arguments, status, whole stderr
    ("one-file", [], [], 0, FIRST_TRY + "TIME (RATE) - 'a.txt' saved [1024]\n\n"),
    ("cut-and-resumed", [Transfer(close_after=100), Transfer()], ["--tries=2", "--waitretry=0"], 0,
     FIRST_TRY + """\
TIME (RATE) - Data transfer aborted.
Retrying.

--TIME--  ftp://127.0.0.1:PORT/pub/a.txt
  (try: 2) => 'a.txt'
==> CWD not required.
==> SIZE a.txt ... 1024
==> PASV ... done.    ==> REST 100 ... done.    
==> RETR a.txt ... done.
Length: 1024 (1.0K), 924 remaining (unauthoritative)

PROGRESS

TIME (RATE) - 'a.txt' saved [1024]

"""),
]


@pytest.mark.parametrize("transfers, args, status, expected", [c[1:] for c in TRANSCRIPT_CASES],
                         ids=[c[0] for c in TRANSCRIPT_CASES])
def test_verbose_transcript(trov, ftp_server, transfers, args, status, expected):
    ftp_server.add_file("/pub/a.txt", DATA)
    if transfers:
        ftp_server.transfer("RETR", *transfers)
    run = trov(*args, ftp_server.url("/pub/a.txt"))
    assert run.status == status
    assert transcript(run, ftp_server) == expected


def test_debug_output_of_a_listing(trov, ftp_server):
    ftp_server.add_file("/d/a.txt", DATA, mtime=OLD + 12 * 3600)  # midday: 9 September in most zones
    run = trov("-d", ftp_server.url("/d/*.txt"))
    assert run.status == 0, run.stderr
    assert "\n--> PASS Turtle Power!\n" in run.stderr
    # The fields of a listing line in the order they stand in it.
    assert "PLAINFILE; perms 644; size: 1024; month: Sep; day: 9; year: 2001 (no tm); a.txt\n" in run.stderr


# ---- data connections ----------------------------------------------------------

DATA_CASES = [
    # id, server host, refused or scripted commands, arguments, data commands expected, mode
    ("pasv", "127.0.0.1", {}, [], ["PASV"], "passive"),
    ("pasv-refused-to-port", "127.0.0.1", {"PASV": "502 No."}, [], ["PASV", "PORT"], "active"),
    ("pasv-unparsable-to-port", "127.0.0.1", {"PASV": "227 Entering Passive Mode (1,2,3)"}, [],
     ["PASV", "PORT"], "active"),
    ("active", "127.0.0.1", {}, ["--no-passive-ftp"], ["PORT"], "active"),
    ("ipv6-epsv", "::1", {}, [], ["EPSV"], "passive"),
    ("ipv6-epsv-refused-to-lpsv", "::1", {"EPSV": "502 No."}, [], ["EPSV", "LPSV"], "passive"),
    ("ipv6-all-passive-refused", "::1", {"EPSV": "502 No.", "LPSV": "502 No."}, [],
     ["EPSV", "LPSV", "EPRT"], "active"),
    ("ipv6-active", "::1", {}, ["--no-passive-ftp"], ["EPRT"], "active"),
]


@pytest.mark.parametrize("host, replies, args, sent, mode",
                         [c[1:] for c in DATA_CASES], ids=[c[0] for c in DATA_CASES])
def test_data_connection(trov, make_ftp_server, host, replies, args, sent, mode):
    srv = make_ftp_server(host=host)
    srv.add_file("/a.txt", DATA)
    for key, reply in replies.items():
        srv.reply(key, reply)
    run = trov(*args, srv.url("/a.txt"))
    assert run.status == 0, run.stderr
    data_words = {"PASV", "EPSV", "LPSV", "PORT", "EPRT", "LPRT"}
    assert [w for w in words(srv) if w in data_words] == sent
    assert [d.mode for d in srv.data_connections] == [mode]
    assert run.files() == {"a.txt": DATA}


def test_active_connection_from_another_address_is_refused(trov, ftp_server):
    ftp_server.add_file("/a.txt", DATA)
    ftp_server.active_source = "127.0.0.2"
    run = trov("--no-passive-ftp", "--connect-timeout=2", "--tries=1", ftp_server.url("/a.txt"))
    assert run.status == 4, run.stderr
    assert "accept: Connection timed out" in run.stderr
    assert run.files() == {}
    # The server did connect, from the other address; nothing of it was stored.
    assert [d.local[0] for d in ftp_server.data_connections] == ["127.0.0.2"]


# ---- restarts ---------------------------------------------------------------------

def test_cut_transfer_is_resumed_on_the_same_connection(trov, ftp_server):
    ftp_server.add_file("/a.txt", DATA)
    ftp_server.transfer("RETR", Transfer(close_after=100), Transfer())
    run = trov("--tries=3", "--waitretry=0", ftp_server.url("/a.txt"))
    assert run.status == 0, run.stderr
    assert run.files() == {"a.txt": DATA}
    assert "Data transfer aborted." in run.stderr
    assert lines(ftp_server)[-3:] == ["PASV", "REST 100", "RETR a.txt"]
    assert ftp_server.connections == 1


def test_reset_data_connection_is_resumed(trov, ftp_server):
    ftp_server.add_file("/a.txt", DATA)
    ftp_server.transfer("RETR", Transfer(reset_after=300), Transfer())
    run = trov("--tries=2", "--waitretry=0", ftp_server.url("/a.txt"))
    assert run.status == 0, run.stderr
    assert run.files() == {"a.txt": DATA}
    assert "REST 300" in lines(ftp_server)


def test_closed_control_connection_means_a_fresh_login(trov, ftp_server):
    ftp_server.add_file("/a.txt", DATA)
    ftp_server.transfer("RETR", Transfer(close_after=100), Transfer())
    ftp_server.reply("REST", CLOSE, None)
    run = trov("--tries=3", "--waitretry=0", ftp_server.url("/a.txt"))
    assert run.status == 0, run.stderr
    assert "Error in server response, closing control connection." in run.stderr
    assert ftp_server.connections == 2
    assert [c.line for c in ftp_server.commands if c.conn == 1] == LOGIN + [
        "SIZE a.txt", "PASV", "REST 100", "RETR a.txt"]
    assert run.files() == {"a.txt": DATA}


def test_rest_refused_starts_from_scratch(trov, ftp_server):
    ftp_server.add_file("/a.txt", DATA)
    ftp_server.transfer("RETR", Transfer(close_after=100), Transfer())
    ftp_server.refuse("REST", "502 No restarts.")
    run = trov("--tries=2", "--waitretry=0", ftp_server.url("/a.txt"))
    assert run.status == 0, run.stderr
    assert "REST failed, starting from scratch." in run.stderr
    # The first 100 bytes sent again are skipped, not written twice.
    assert run.files() == {"a.txt": DATA}


def test_tries_exhausted(trov, ftp_server):
    ftp_server.add_file("/a.txt", DATA)
    ftp_server.transfer("RETR", Transfer(close_after=10))
    run = trov("--tries=2", "--waitretry=0", ftp_server.url("/a.txt"))
    assert run.status == 4, run.stderr
    assert run.stderr.count("RETR a.txt") == 2
    assert "Giving up." in run.stderr


CONTINUE_CASES = [
    # id, local content, arguments, expected REST, file afterwards, data connections
    ("continue-partial", DATA[:300], ["-c"], "REST 300", DATA, 1),
    ("continue-complete", DATA, ["-c"], None, DATA, 0),
    ("start-pos", None, ["--start-pos=1000"], "REST 1000", DATA[1000:], 1),
]


@pytest.mark.parametrize("local, args, rest, after, transfers",
                         [c[1:] for c in CONTINUE_CASES], ids=[c[0] for c in CONTINUE_CASES])
def test_continue_and_start_position(trov, ftp_server, local, args, rest, after, transfers):
    ftp_server.add_file("/a.txt", DATA)
    run = trov(*args, ftp_server.url("/a.txt"), files={"a.txt": local} if local is not None else None)
    assert run.status == 0, run.stderr
    assert run.files() == {"a.txt": after}
    assert [ln for ln in lines(ftp_server) if ln.startswith("REST")] == ([rest] if rest else [])
    assert len(ftp_server.data_connections) == transfers
    if not transfers:
        assert "File has already been retrieved." in run.stderr


def test_no_clobber_sends_nothing(trov, ftp_server):
    ftp_server.add_file("/a.txt", DATA)
    run = trov("-nc", ftp_server.url("/a.txt"), files={"a.txt": b"mine"})
    assert run.status == 0, run.stderr
    assert ftp_server.connections == 0
    assert run.files() == {"a.txt": b"mine"}


def test_existing_file_gets_a_numbered_name(trov, ftp_server):
    ftp_server.add_file("/a.txt", DATA)
    run = trov(ftp_server.url("/a.txt"), files={"a.txt": b"mine"})
    assert run.status == 0, run.stderr
    assert run.files() == {"a.txt": b"mine", "a.txt.1": DATA}


# ---- listings and the index page -------------------------------------------------

@pytest.mark.parametrize("keep", [False, True], ids=["listing-removed", "listing-kept"])
def test_directory_gives_index_page(trov, ftp_server, keep):
    ftp_server.add_file("/pub/a.txt", DATA, mtime=OLD)
    ftp_server.add_dir("/pub/sub")
    run = trov(*(["--no-remove-listing"] if keep else []), ftp_server.url("/pub/"))
    assert run.status == 0, run.stderr
    files = run.files()
    assert sorted(files) == ([".listing", "index.html"] if keep else ["index.html"])
    page = files["index.html"].decode()
    assert f'href="ftp://127.0.0.1:{ftp_server.port}/pub/a.txt"' in page
    assert "sub/" in page
    if keep:
        assert b"a.txt" in files[".listing"]
    assert lines(ftp_server)[-2:] == ["PASV", "LIST -a"]


def test_timestamping_uses_listing_times(trov, ftp_server):
    # Within half a year the listing gives the time of day, to the minute.
    recent = (int(time.time()) - 30 * 86400) // 60 * 60
    ftp_server.add_file("/d/same.txt", DATA, mtime=recent)
    ftp_server.add_file("/d/newer.txt", DATA, mtime=recent + 3600)
    ftp_server.add_file("/d/resized.txt", DATA, mtime=recent)
    same = trov.write("same.txt", DATA)
    newer = trov.write("newer.txt", DATA)
    resized = trov.write("resized.txt", DATA[:10])
    for p in (same, newer, resized):
        os.utime(p, (recent + 60, recent + 60))
    run = trov("-N", ftp_server.url("/d/*.txt"))
    assert run.status == 0, run.stderr
    assert sorted(ln for ln in lines(ftp_server) if ln.startswith("RETR")) == ["RETR newer.txt",
                                                                               "RETR resized.txt"]
    assert "Remote file no newer than local file 'same.txt' -- not retrieving." in run.stderr
    assert "Remote file is newer than local file 'newer.txt' -- retrieving." in run.stderr
    assert "The sizes do not match (local 10) -- retrieving." in run.stderr
    assert os.stat(newer).st_mtime == recent + 3600
    assert os.stat(resized).st_mtime == recent
    assert os.stat(same).st_mtime == recent + 60
    assert run.files()["resized.txt"] == DATA


def test_listing_a_then_plain_list_on_unknown_unix(trov, ftp_server):
    ftp_server.reply("SYST", "215 UNIX Type: A")
    ftp_server.add_file("/d/a.txt", DATA)
    ftp_server.add_file("/d/b.txt", DATA)
    run = trov("--glob=on", ftp_server.url("/d/*.txt"))
    assert run.status == 0, run.stderr
    # "LIST -a" gives more (its "." and ".."), so it is fetched once more and kept.
    assert [ln for ln in lines(ftp_server) if ln.startswith("LIST")] == ["LIST -a", "LIST", "LIST -a"]
    assert run.files() == {"a.txt": DATA, "b.txt": DATA}


# ---- globbing ------------------------------------------------------------------------

def test_glob_pattern(trov, ftp_server):
    for name in ("a.txt", "b.txt", "c.bin"):
        ftp_server.add_file(f"/d/{name}", name.encode())
    run = trov(ftp_server.url("/d/*.txt"))
    assert run.status == 0, run.stderr
    assert run.files() == {"a.txt": b"a.txt", "b.txt": b"b.txt"}
    # One control connection serves the listing and every file.
    assert ftp_server.connections == 1
    assert lines(ftp_server).count("CWD /d") == 1


def test_glob_without_match(trov, ftp_server):
    ftp_server.add_file("/d/a.txt", b"a")
    run = trov(ftp_server.url("/d/*.zip"))
    assert run.status == 8, run.stderr
    assert "No matches on pattern '*.zip'." in run.stderr
    assert "RETR" not in words(ftp_server)


def test_glob_off_asks_for_the_name_itself(trov, ftp_server):
    ftp_server.add_file("/d/a.txt", b"a")
    run = trov("--glob=off", ftp_server.url("/d/*.txt"))
    assert run.status == 8, run.stderr
    assert "RETR *.txt" in lines(ftp_server)
    assert "LIST" not in words(ftp_server)


def test_hostile_listing_names_stay_inside(trov, ftp_server, tmp_path):
    ftp_server.add_file("/d/good.txt", b"good")
    ftp_server.listing("/d", "\r\n".join([
        "-rw-r--r--   1 ftp ftp 4 Jan  1  2020 good.txt",
        "-rw-r--r--   1 ftp ftp 4 Jan  1  2020 ../evil.txt",
        "-rw-r--r--   1 ftp ftp 4 Jan  1  2020 /tmp/evil.txt",
        "-rw-r--r--   1 ftp ftp 4 Jan  1  2020 a/../../evil.txt",
        "-rw-r--r--   1 ftp ftp 4 Jan  1  2020 ..",
    ]) + "\r\n")
    run = trov(ftp_server.url("/d/*"))
    assert run.files() == {"good.txt": b"good"}
    assert not (tmp_path / "evil.txt").exists()
    assert [ln for ln in lines(ftp_server) if ln.startswith("RETR")] == ["RETR good.txt"]


def test_repeated_listing_name_is_fetched_once(trov, ftp_server):
    ftp_server.add_file("/d/a.txt", DATA)
    ftp_server.listing("/d", "-rw-r--r--   1 ftp ftp 1024 Jan  1  2020 a.txt\r\n"
                             "-rw-r--r--   1 ftp ftp 1024 Jan  1  2020 a.txt\r\n")
    run = trov(ftp_server.url("/d/*"))
    assert run.status == 0, run.stderr
    assert lines(ftp_server).count("RETR a.txt") == 1


def test_accept_list_filters_files(trov, ftp_server):
    for name in ("a.txt", "b.bin"):
        ftp_server.add_file(f"/d/{name}", b"x")
    run = trov("-A", "*.txt", ftp_server.url("/d/*"))
    assert run.files() == {"a.txt": b"x"}
    assert "Rejecting 'b.bin'." in run.stderr


def test_preserve_permissions(trov, ftp_server):
    ftp_server.add_file("/d/run.sh", b"#!/bin/sh\n", mode=0o750)
    run = trov("--preserve-permissions", ftp_server.url("/d/run.sh"))
    assert run.status == 0, run.stderr
    assert stat.S_IMODE(os.stat(run.cwd / "run.sh").st_mode) == 0o750


# ---- recursion ------------------------------------------------------------------------

def _tree(srv):
    srv.add_file("/top/a.txt", b"a")
    srv.add_file("/top/sub/b.txt", b"b")
    srv.add_file("/top/sub/deeper/c.txt", b"c")
    srv.add_file("/other/x.txt", b"x")


RECURSION_CASES = [
    ("level-1", ["-l1"], {"a.txt"}),
    ("level-2", ["-l2"], {"a.txt", "sub/b.txt"}),
    ("unlimited", ["-l0"], {"a.txt", "sub/b.txt", "sub/deeper/c.txt"}),
    ("exclude-directory", ["-X", "/top/sub/deeper"], {"a.txt", "sub/b.txt"}),
]


@pytest.mark.parametrize("args, expected", [c[1:] for c in RECURSION_CASES],
                         ids=[c[0] for c in RECURSION_CASES])
def test_recursion_depth(trov, ftp_server, args, expected):
    _tree(ftp_server)
    run = trov("-r", "-np", "-nH", "--cut-dirs=1", *args, ftp_server.url("/top/"))
    assert run.status == 0, run.stderr
    assert set(run.files()) == expected
    assert ftp_server.connections == 1


def test_recursion_keeps_below_the_start(trov, ftp_server):
    _tree(ftp_server)
    run = trov("-r", "-np", "-nH", ftp_server.url("/top/sub/"))
    assert run.status == 0, run.stderr
    assert set(run.files()) == {"top/sub/b.txt", "top/sub/deeper/c.txt"}
    assert not any("x.txt" in ln for ln in lines(ftp_server))


def test_symlinks_kept_as_links(trov, ftp_server):
    ftp_server.add_file("/t/data/real.txt", b"real")
    ftp_server.add_symlink("/t/data/in.txt", "real.txt")
    ftp_server.add_symlink("/t/data/up.txt", "../data/real.txt")
    ftp_server.add_symlink("/t/data/out.txt", "../../../etc/passwd")
    ftp_server.add_symlink("/t/data/abs.txt", "/etc/passwd")
    run = trov("-r", "-nH", "--retr-symlinks=off", ftp_server.url("/t/"))
    assert run.status == 0, run.stderr
    base = run.cwd / "t" / "data"
    assert os.readlink(base / "in.txt") == "real.txt"
    assert os.readlink(base / "up.txt") == "../data/real.txt"
    assert not os.path.lexists(base / "out.txt")
    assert not os.path.lexists(base / "abs.txt")
    assert "Rejecting symlink 't/data/out.txt' -> '../../../etc/passwd' (outside the download directory)." \
        in run.stderr
    assert "RETR in.txt" not in lines(ftp_server)


def test_symlinks_retrieved(trov, ftp_server):
    ftp_server.add_file("/t/real.txt", b"real")
    ftp_server.add_symlink("/t/link.txt", "real.txt")
    run = trov("-r", "-nH", "--retr-symlinks=on", ftp_server.url("/t/"))
    assert run.status == 0, run.stderr
    assert run.files() == {"t/real.txt": b"real", "t/link.txt": b"real"}
    assert not os.path.islink(run.cwd / "t" / "link.txt")


def test_failure_inside_a_walk_reaches_the_exit_status(trov, ftp_server):
    ftp_server.add_file("/t/a.txt", b"a")
    ftp_server.add_file("/t/b.txt", b"b")
    ftp_server.reply("RETR b.txt", "550 Permission denied.")
    run = trov("-r", "-nH", ftp_server.url("/t/"))
    assert run.status == 8, run.stderr
    assert run.files() == {"t/a.txt": b"a"}


# ---- through an HTTP proxy ----------------------------------------------------------

def test_ftp_url_through_http_proxy_is_an_http_request(trov, http_server):
    from servers import Reply
    http_server.route("ftp://files.example/pub/a.txt", Reply(200, b"via proxy"))
    run = trov("ftp://files.example/pub/a.txt", env={"ftp_proxy": http_server.proxy_url})
    assert run.status == 0, run.stderr
    assert run.files() == {"a.txt": b"via proxy"}
    assert http_server.requests[0].request_line == "GET ftp://files.example/pub/a.txt HTTP/1.1"


# ---- real servers: vsftpd and proftpd -------------------------------------------

REAL_FILE_CASES = [
    # id, host, arguments, login, data command
    ("anonymous-passive", "127.0.0.1", [], False, "PASV"),
    ("anonymous-active", "127.0.0.1", ["--no-passive-ftp"], False, "PORT"),
    ("local-user", "127.0.0.1", [], True, "PASV"),
    ("ipv6-epsv", "::1", [], False, "EPSV"),
    ("ipv6-active", "::1", ["--no-passive-ftp"], False, "EPRT"),
]


@pytest.mark.parametrize("host, args, login, data", [c[1:] for c in REAL_FILE_CASES],
                         ids=[c[0] for c in REAL_FILE_CASES])
def test_real_server_file(trov, make_real_ftpd, host, args, login, data):
    srv = make_real_ftpd(host=host)
    srv.write("pub/a.txt", DATA, root=srv.user_root if login else None)
    run = trov(*args, srv.url("/pub/a.txt", login=login))
    assert run.status == 0, run.stderr + srv.log()
    assert run.files() == {"a.txt": DATA}
    sent = srv.commands()
    assert sent[0] == ("USER tester" if login else "USER anonymous")
    assert [c.split(" ")[0] for c in sent if c.split(" ")[0] in (data, "RETR")] == [data, "RETR"]


def test_real_server_wrong_password(trov, real_ftpd):
    real_ftpd.write("a.txt", DATA, root=real_ftpd.user_root)
    run = trov("--tries=3", f"ftp://tester:wrong@127.0.0.1:{real_ftpd.port}/a.txt")
    assert run.status == 6, run.stderr
    assert "Login incorrect." in run.stderr
    assert real_ftpd.commands().count("USER tester") == 1
    assert run.files() == {}


def test_real_server_continue(trov, real_ftpd):
    real_ftpd.write("a.txt", DATA)
    run = trov("-c", real_ftpd.url("/a.txt"), files={"a.txt": DATA[:300]})
    assert run.status == 0, run.stderr
    assert "REST 300" in real_ftpd.commands()
    assert run.files() == {"a.txt": DATA}


def test_real_server_continues_past_4_gib(trov, real_ftpd):
    # Sparse files on both sides: only the last 4 KiB are real data.
    size = 5 * 1024 ** 3 + 4096
    tail = os.urandom(4096)
    with open(real_ftpd.path("big.bin"), "wb") as f:
        f.truncate(size - len(tail))
        f.seek(size - len(tail))
        f.write(tail)
    real_ftpd.path("big.bin").chmod(0o644)
    with open(trov.cwd / "big.bin", "wb") as f:
        f.truncate(size - len(tail))
    run = trov("-c", real_ftpd.url("/big.bin"))
    assert run.status == 0, run.stderr
    assert f"REST {size - len(tail)}" in real_ftpd.commands()
    assert "Length: 5368713216 (5.0G), 4096 (4.0K) remaining (unauthoritative)" in run.stderr
    with open(trov.cwd / "big.bin", "rb") as f:
        f.seek(size - len(tail))
        assert f.read() == tail
    assert os.path.getsize(trov.cwd / "big.bin") == size


def test_real_server_tree_with_listing_times_links_and_modes(trov, real_ftpd):
    srv = real_ftpd
    recent = (int(time.time()) - 10 * 86400) // 60 * 60
    srv.write("t/a.txt", b"a", mtime=recent)
    srv.write("t/sub/tool.sh", b"#!/bin/sh\n", mtime=recent, mode=0o755)
    srv.write("t/sub/deep/c.txt", b"c", mtime=recent)
    os.symlink("a.txt", srv.anon_root / "t" / "link.txt")
    os.symlink("/etc/passwd", srv.anon_root / "t" / "passwd")
    args = ["-r", "-nH", "--retr-symlinks=off", "--preserve-permissions", srv.url("/t/")]
    run = trov(*args)
    assert run.status == 0, run.stderr
    assert run.files() == {"t/a.txt": b"a", "t/sub/tool.sh": b"#!/bin/sh\n", "t/sub/deep/c.txt": b"c"}
    assert os.readlink(run.cwd / "t" / "link.txt") == "a.txt"
    assert not os.path.lexists(run.cwd / "t" / "passwd")
    assert stat.S_IMODE(os.stat(run.cwd / "t" / "sub" / "tool.sh").st_mode) == 0o755
    assert os.stat(run.cwd / "t" / "sub" / "deep" / "c.txt").st_mtime == recent
    # The whole walk is one session.
    assert srv.commands().count("USER anonymous") == 1

    # A second run with time-stamping fetches nothing: times and sizes agree.
    before = len(srv.commands())
    again = trov("-N", *args)
    assert again.status == 0, again.stderr
    assert not [c for c in srv.commands()[before:] if c.startswith("RETR")]


def test_real_server_glob(trov, real_ftpd):
    for name in ("a.txt", "b.txt", "c.bin"):
        real_ftpd.write(f"d/{name}", name.encode())
    run = trov(real_ftpd.url("/d/*.txt"))
    assert run.status == 0, run.stderr
    assert run.files() == {"a.txt": b"a.txt", "b.txt": b"b.txt"}


def test_real_server_index_page(trov, real_ftpd):
    real_ftpd.write("pub/a.txt", DATA)
    run = trov(real_ftpd.url("/pub/"))
    assert run.status == 0, run.stderr
    assert b"a.txt" in run.files()["index.html"]


# ---- spider, output document, removal after download ---------------------------

SPIDER_CASES = [
    ("exists", "/d/a.txt", 0, "File 'a.txt' exists."),
    ("missing", "/d/none.txt", 8, "No such file 'none.txt'."),
]


@pytest.mark.parametrize("path, status, message", [c[1:] for c in SPIDER_CASES],
                         ids=[c[0] for c in SPIDER_CASES])
def test_spider_checks_the_listing(trov, ftp_server, path, status, message):
    ftp_server.add_file("/d/a.txt", DATA)
    run = trov("--spider", ftp_server.url(path))
    assert run.status == status, run.stderr
    assert message in run.stderr
    assert run.files() == {}
    # The data connection of the try is opened, then the listing is fetched
    # in place of the file.
    name = path.rsplit("/", 1)[1]
    assert lines(ftp_server) == LOGIN + ["CWD /d", f"SIZE {name}", "PASV", "CWD /d", "PASV", "LIST -a"]


def test_output_document_to_stdout(trov, ftp_server):
    ftp_server.add_file("/a.txt", b"to the terminal\n")
    run = trov("-O", "-", ftp_server.url("/a.txt"))
    assert run.status == 0, run.stderr
    assert run.stdout == "to the terminal\n"
    assert run.files() == {}


def test_delete_after_in_a_walk(trov, ftp_server):
    ftp_server.add_file("/t/a.txt", b"a")
    ftp_server.add_file("/t/sub/b.txt", b"b")
    run = trov("-r", "-nH", "--delete-after", ftp_server.url("/t/"))
    assert run.status == 0, run.stderr
    assert run.files() == {}
    assert sorted(ln for ln in lines(ftp_server) if ln.startswith("RETR")) == ["RETR a.txt", "RETR b.txt"]


def test_ftp_proxy_gets_the_host_in_the_user_name(trov, ftp_server):
    ftp_server.add_file("/a.txt", DATA)
    run = trov("ftp://files.example/a.txt", env={"ftp_proxy": ftp_server.origin + "/"})
    assert run.status == 0, run.stderr
    assert lines(ftp_server)[:2] == ["USER anonymous@files.example", "PASS -pavo@"]
    assert run.files() == {"a.txt": DATA}


def test_archive_holds_the_retrieved_file(trov, ftp_server):
    from test_warc_module import check_with_readers, read_archive
    ftp_server.add_file("/pub/a.txt", DATA)
    ftp_server.transfer("RETR", Transfer(close_after=100), Transfer())
    run = trov("--warc-file=a", "--tries=2", "--waitretry=0", ftp_server.url("/pub/a.txt"), user_rc="")
    assert run.status == 0, run.stderr
    path = run.cwd / "a.warc.gz"
    records = read_archive(path)
    check_with_readers(path, records)
    resources = [(f, b) for _, f, b in records
                 if f["WARC-Type"] == "resource" and f.get("WARC-Target-URI", "").startswith("ftp:")]
    assert len(resources) == 1
    fields, block = resources[0]
    # The cut try and the resumed one together make the whole file, once.
    assert block == DATA
    assert fields["WARC-Target-URI"] == ftp_server.url("/pub/a.txt")
    assert fields["WARC-IP-Address"] == "127.0.0.1"
    assert fields["Content-Type"] == "application/octet-stream"
