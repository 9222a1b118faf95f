"""Self-tests of the scriptable FTP server, driven by ftplib, raw sockets and
curl as reference clients."""
import ftplib
import io
import socket
import subprocess
import time

import pytest

from servers import CLOSE, STALL, Transfer

OLD = 1000000000          # 2001-09-09 01:46:40 UTC


def client(server, user="anonymous", password="anonymous@", login=True):
    ftp = ftplib.FTP(timeout=10)
    ftp.connect(server.host, server.port)
    if login:
        ftp.login(user, password)
    return ftp


def fetch(ftp, command, rest=None):
    out = io.BytesIO()
    ftp.retrbinary(command, out.write, rest=rest)
    return out.getvalue()


def listing(ftp, command):
    lines = []
    ftp.retrlines(command, lines.append)
    return lines


@pytest.fixture
def utc(monkeypatch):
    """Listings are written in local time: pin it to UTC for exact text."""
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def test_session_is_recorded_exactly_in_passive_and_active_mode(ftp_server):
    ftp_server.add_file("/pub/a.txt", b"hello world")
    ftp = client(ftp_server)
    assert ftp.pwd() == "/"
    ftp.cwd("pub")
    assert fetch(ftp, "RETR a.txt") == b"hello world"
    ftp.set_pasv(False)
    assert fetch(ftp, "RETR a.txt", rest=6) == b"world"
    ftp.quit()
    second = client(ftp_server, login=False)
    second.sendcmd("NOOP")
    second.close()
    ftp_server.settle()
    commands = ftp_server.commands
    assert [(c.conn, c.index) for c in commands][-1] == (1, 0)
    assert [c.line for c in commands if c.conn == 0] == [
        "USER anonymous", "PASS anonymous@", "PWD", "CWD pub", "TYPE I", "PASV",
        "RETR a.txt", "TYPE I", commands[8].line, "REST 6", "RETR a.txt", "QUIT"]
    assert commands[8].word == "PORT" and commands[8].raw.endswith(b"\r\n")
    assert ftp_server.connections == 2
    passive, active = ftp_server.data_connections
    assert (passive.mode, passive.sent, passive.outcome) == ("passive", 11, "complete")
    assert (active.mode, active.sent, active.command) == ("active", 5, "RETR a.txt")


def test_commands_need_a_login_and_users_are_checked(ftp_server):
    ftp_server.add_user("joe", "secret")
    ftp = client(ftp_server, login=False)
    with pytest.raises(ftplib.error_perm, match="^530 Please login"):
        ftp.pwd()
    with pytest.raises(ftplib.error_perm, match="^530 Login incorrect"):
        ftp.login("joe", "wrong")
    assert ftp.login("joe", "secret").startswith("230")
    ftp.close()
    assert client(ftp_server, "anonymous", "x@").pwd() == "/"
    ftp_server.anonymous = False
    with pytest.raises(ftplib.error_perm, match="^530"):
        client(ftp_server, "anonymous", "x@")
    ftp_server.settle()
    assert [c.line for c in ftp_server.commands if c.word == "PASS"] == [
        "PASS wrong", "PASS secret", "PASS x@", "PASS x@"]


def test_one_time_password_challenge_records_the_response(ftp_server):
    ftp_server.otp_challenge("331 s/key 99 ab12345").add_user("u", "ROME BODE GALE")
    ftp = client(ftp_server, login=False)
    assert ftp.sendcmd("USER u") == "331 s/key 99 ab12345"
    with pytest.raises(ftplib.error_perm, match="^530"):
        ftp.sendcmd("PASS otp")
    ftp.sendcmd("USER u")
    assert ftp.sendcmd("PASS ROME BODE GALE").startswith("230")
    ftp.close()
    ftp_server.settle()
    assert ftp_server.lines[-1] == "PASS ROME BODE GALE"


def test_greetings_single_multi_line_and_refusing(make_ftp_server):
    server = make_ftp_server()
    server.greeting = "220-Welcome\n220-220 is not the end\n220 ready"
    ftp = client(server, login=False)
    assert ftp.getwelcome() == "220-Welcome\n220-220 is not the end\n220 ready"
    ftp.close()
    server.greeting = "421 Too many users"
    with pytest.raises(ftplib.error_temp, match="^421 Too many users"):
        client(server, login=False)
    with socket.create_connection((server.host, server.port), timeout=10) as sock:
        sock.sendall(b"USER x\r\n")
        sock.shutdown(socket.SHUT_WR)
        assert sock.makefile("rb").read() == b"421 Too many users\r\n421 Service not available.\r\n"
    server.settle()
    assert server.lines == ["USER x"]


def test_scripted_replies_sequences_functions_and_exact_lines(ftp_server):
    ftp_server.add_file("/f", b"12345")
    ftp_server.reply("SYST", "215 Windows_NT")
    ftp_server.reply("SIZE", ["550 not now", None, "213 99"])
    ftp_server.reply("CWD /secret", "550 Permission denied.")
    ftp_server.reply("NOOP", lambda c: f"200 got {c.line!r}" if c.argument else None)
    ftp_server.reply("STAT", "211-status:\n connected\n211 End of status")
    ftp = client(ftp_server)
    assert ftp.sendcmd("SYST") == "215 Windows_NT"
    assert [ftp.sendcmd("SIZE f") if i else _error(ftp, "SIZE f") for i in range(4)] == [
        "550 not now", "213 5", "213 99", "213 99"]
    assert _error(ftp, "CWD /secret") == "550 Permission denied."
    assert ftp.sendcmd("NOOP x") == "200 got 'NOOP x'" and ftp.sendcmd("NOOP") == "200 NOOP ok."
    assert ftp.sendcmd("STAT") == "211-status:\n connected\n211 End of status"
    assert ftp_server.hits("SIZE") == 4


def _error(ftp, line):
    try:
        return ftp.sendcmd(line)
    except ftplib.Error as exc:
        return str(exc)


def test_refusals_and_connection_faults(ftp_server):
    ftp_server.add_file("/f", b"0123456789")
    ftp_server.refuse("REST", "502 REST not implemented.")
    ftp_server.refuse("EPSV")
    ftp_server.reply("MDTM", CLOSE)
    ftp = client(ftp_server)
    with pytest.raises(ftplib.error_perm, match="^502 REST not implemented"):
        fetch(ftp, "RETR f", rest=4)
    assert _error(ftp, "EPSV") == "502 Command not implemented."
    with pytest.raises(EOFError):
        ftp.sendcmd("MDTM f")
    ftp_server.reply("PASS", STALL)
    stalled = client(ftp_server, login=False)
    stalled.sendcmd("USER anonymous")
    stalled.putcmd("PASS x")
    ftp_server.settle()
    stalled.close()
    ftp_server.settle()
    assert ftp_server.lines[-2:] == ["USER anonymous", "PASS x"]


def test_built_in_commands(ftp_server):
    ftp_server.add_file("/d/f.txt", b"a\nb\r\nc", mtime=OLD)
    ftp_server.add_symlink("/d/link", "f.txt")
    ftp = client(ftp_server)
    ftp.cwd("/d/sub/..")
    assert ftp.pwd() == "/d"
    assert ftp.sendcmd("SIZE f.txt") == "213 6" and ftp.sendcmd("MDTM f.txt") == "213 20010909014640"
    assert _error(ftp, "SIZE nothing") == "550 Could not get file size."
    assert _error(ftp, "CWD f.txt") == "550 Failed to change directory."
    assert _error(ftp, "RETR nothing") == "550 nothing: No such file or directory."
    assert _error(ftp, "TYPE X") == "504 Command not implemented for that parameter."
    assert _error(ftp, "FOO") == "500 Unknown command."
    assert fetch(ftp, "RETR link") == b"a\nb\r\nc"
    ftp.sendcmd("TYPE A")
    ftp.sendcmd("PASV")
    ftp_server.reply("TYPE", "200 kept")  # retrlines would switch back otherwise
    assert ftp.sendcmd("TYPE A") == "200 kept"
    data = ftp.transfercmd("RETR f.txt")
    assert data.makefile("rb").read() == b"a\r\nb\r\nc"
    data.close()
    assert ftp.voidresp().startswith("226")


def test_extended_and_long_passive_modes(make_ftp_server):
    for host in ("127.0.0.1", "::1"):
        server = make_ftp_server(host=host)
        server.add_file("/f", b"data")
        ftp = client(server)
        assert fetch(ftp, "RETR f") == b"data"   # EPSV on IPv6, PASV on IPv4
        wrong = "2" if host == "127.0.0.1" else "1"
        assert _error(ftp, f"EPSV {wrong}").startswith("522 Network protocol not supported")
        if host == "::1":
            assert _error(ftp, "PASV") == "425 PASV needs an IPv4 connection; use EPSV."
        reply = ftp.sendcmd("LPSV")
        numbers = [int(n) for n in reply[reply.index("(") + 1:reply.index(")")].split(",")]
        family, length = numbers[:2]
        assert (family, length) == ((4, 4) if host == "127.0.0.1" else (6, 16))
        port = numbers[-2] * 256 + numbers[-1]
        with socket.create_connection((host, port), timeout=10) as data:
            ftp.putcmd("RETR f")
            assert ftp.getresp().startswith("150")
            assert data.makefile("rb").read() == b"data"
        assert ftp.getresp().startswith("226")
        ftp.quit()
        server.settle()
        assert [c.word for c in server.commands if c.word.endswith("SV")] == (
            ["PASV", "EPSV", "LPSV"] if host == "127.0.0.1" else ["EPSV", "EPSV", "PASV", "LPSV"])


@pytest.mark.parametrize("host, command", [
    ("127.0.0.1", "PORT {h1},{h2},{h3},{h4},{p1},{p2}"),
    ("127.0.0.1", "LPRT 4,4,{h1},{h2},{h3},{h4},2,{p1},{p2}"),
    ("127.0.0.1", "EPRT |1|127.0.0.1|{port}|"),
    ("::1", "EPRT |2|::1|{port}|"),
    ("::1", "LPRT 6,16,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,2,{p1},{p2}"),
])
def test_active_mode_connects_back(make_ftp_server, host, command):
    server = make_ftp_server(host=host)
    server.add_file("/f", b"active data")
    ftp = client(server)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.create_server((host, 0), family=family) as listener:
        port = listener.getsockname()[1]
        ftp.sendcmd(command.format(h1=127, h2=0, h3=0, h4=1, p1=port >> 8, p2=port & 255,
                                   port=port))
        ftp.putcmd("RETR f")
        data, peer = listener.accept()
        assert ftp.getresp().startswith("150")
        assert data.makefile("rb").read() == b"active data"
        data.close()
    assert ftp.getresp().startswith("226")
    [record] = server.data_connections
    assert record.mode == "active" and record.peer[1] == port


def test_active_mode_refuses_a_foreign_address_and_can_connect_from_another(ftp_server):
    ftp_server.add_file("/f", b"x")
    ftp = client(ftp_server)
    assert _error(ftp, "PORT 10,0,0,1,4,1") == "500 Illegal PORT command."
    assert _error(ftp, "PORT 1,2,3") == "501 Syntax error in parameters."
    ftp_server.active_source = "127.0.0.2"
    ftp.set_pasv(False)
    data, _ = ftp.ntransfercmd("RETR f")
    assert data.getpeername()[0] == "127.0.0.2"
    data.close()
    ftp.voidresp()


def test_passive_reply_can_name_another_host(ftp_server):
    ftp_server.add_file("/f", b"elsewhere")
    ftp_server.pasv_address = "10.0.0.1"
    ftp = client(ftp_server)
    assert ftp.sendcmd("PASV").startswith("227 Entering Passive Mode (10,0,0,1,")
    # ftplib, like trov, connects to the control connection's peer instead.
    assert fetch(ftp, "RETR f") == b"elsewhere"
    ftp_server.reply("PASV", "227 Entering Passive Mode (1,2,3)")
    with pytest.raises(ftplib.error_proto):
        fetch(ftp, "RETR f")


@pytest.mark.parametrize("transfer, received, final, sent, outcome", [
    (Transfer(close_after=3), b"012", "426", 3, "cut"),
    (Transfer(close_after=3, final="226 All done."), b"012", "226", 3, "cut"),
    (Transfer(reset_after=3), None, "426", 3, "reset"),
    (Transfer(data=b"other", preliminary="150 Here it comes"), b"other", "226", 5, "complete"),
])
def test_transfer_faults(ftp_server, transfer, received, final, sent, outcome):
    ftp_server.add_file("/f", b"0123456789")
    ftp_server.transfer("RETR", transfer, Transfer())
    ftp = client(ftp_server)
    data, _ = ftp.ntransfercmd("RETR f")
    got = b""
    try:
        while chunk := data.recv(4096):
            got += chunk
    except ConnectionResetError:
        got = None   # the reset may overtake the bytes before it
    data.close()
    if received is not None:
        assert got == received
    assert _response(ftp)[:3] == final
    assert fetch(ftp, "RETR f") == b"0123456789"   # the last item repeats
    first = ftp_server.data_connections[0]
    assert (first.sent, first.outcome) == (sent, outcome)


def _response(ftp):
    try:
        return ftp.getresp()
    except ftplib.Error as exc:
        return str(exc)


def test_stalled_transfer_holds_until_the_client_leaves(ftp_server):
    ftp_server.add_file("/f", b"0123456789")
    ftp_server.transfer("RETR f", Transfer(stall_after=4))
    ftp = client(ftp_server)
    data, _ = ftp.ntransfercmd("RETR f")
    received = b""
    while len(received) < 4:
        received += data.recv(4096)
    ftp_server.settle()
    data.setblocking(False)
    with pytest.raises(BlockingIOError):
        data.recv(4096)   # neither more data nor an end
    data.close()
    assert _response(ftp).startswith("426")
    assert ftp_server.data_connections[0].outcome == "stalled"


@pytest.mark.parametrize("flavour, command, expected", [
    ("unix", "LIST -a", [
        "total 1",
        "drwxr-xr-x   2 ftp      ftp        4096 Sep  9  2001 .",
        "drwxr-xr-x   2 ftp      ftp        4096 Jan  1  2020 ..",
        "-rwxr-x---   1 ftp      ftp          12 Sep  9  2001 a b.txt",
        "lrwxrwxrwx   1 ftp      ftp           8 {recent} cur -> current/",
        "drwxr-xr-x   2 ftp      ftp        4096 Sep  9  2001 current"]),
    ("unix", "LIST", [
        "total 1",
        "-rwxr-x---   1 ftp      ftp          12 Sep  9  2001 a b.txt",
        "lrwxrwxrwx   1 ftp      ftp           8 {recent} cur -> current/",
        "drwxr-xr-x   2 ftp      ftp        4096 Sep  9  2001 current"]),
    ("unix", "NLST", ["a b.txt", "cur", "current"]),
    ("windows", "LIST", [
        "09-09-01  01:46AM                   12 a b.txt",
        "09-09-01  01:46AM       <DIR>          cur",
        "09-09-01  01:46AM       <DIR>          current"]),
    ("vms", "LIST", [
        "Directory FTP$ROOT:[pub]",
        "",
        "a b.txt;1           1/2       9-SEP-2001 01:46:40  [FTP,USER] (RWED,RWED,RE,)",
        "cur.DIR;1           0/1       9-SEP-2001 01:46:40  [FTP,USER] (RWED,RWED,RE,RE)",
        "current.DIR;1       0/1       9-SEP-2001 01:46:40  [FTP,USER] (RWED,RWED,RE,RE)",
        "",
        "Total of 3 files, 1/4 blocks."]),
])
def test_generated_listings(make_ftp_server, utc, flavour, command, expected):
    server = make_ftp_server(flavour=flavour)
    recent = time.time() - 3600
    server.add_dir("/pub", mtime=OLD)
    server.add_file("/pub/a b.txt", b"twelve bytes", mtime=OLD, mode=0o750)
    server.add_dir("/pub/current", mtime=OLD)
    server.add_symlink("/pub/cur", "current/", mtime=recent)
    ftp = client(server)
    ftp.cwd("pub")
    tm = time.gmtime(recent)
    shown = f"{time.strftime('%b', tm)} {tm.tm_mday:>2} {tm.tm_hour:02d}:{tm.tm_min:02d}"
    assert listing(ftp, command) == [line.format(recent=shown) for line in expected]


def test_listing_of_a_path_and_given_verbatim(ftp_server, utc):
    ftp_server.add_file("/pub/f", b"x", mtime=OLD)
    ftp_server.listing("/pub", b"not a listing\n")
    ftp = client(ftp_server)
    assert listing(ftp, "LIST -la /pub/f") == [
        "total 1", "-rw-r--r--   1 ftp      ftp           1 Sep  9  2001 f"]
    assert listing(ftp, "LIST /pub") == ["not a listing"]
    assert _error(ftp, "LIST /none").startswith("550")
    ftp_server.transfer("LIST -a", Transfer(data=b"-a only\r\n"))
    assert listing(ftp, "LIST -a") == ["-a only"]


def test_vms_directory_forms(make_ftp_server):
    server = make_ftp_server(flavour="vms")
    server.add_dir("/PUB/SUB")
    ftp = client(server)
    assert ftp.sendcmd("SYST") == "215 VMS OpenVMS V8.4"
    for argument, shown in [("FTP$ROOT:[PUB]", "FTP$ROOT:[PUB]"), ("[.SUB]", "FTP$ROOT:[PUB.SUB]"),
                            ("[]", "FTP$ROOT:[PUB.SUB]"), ("[-]", "FTP$ROOT:[PUB]"),
                            ("SUB", "FTP$ROOT:[PUB.SUB]"), ("/", "FTP$ROOT:[000000]"),
                            ("PUB/SUB", "FTP$ROOT:[PUB.SUB]"), ("[000000]", "FTP$ROOT:[000000]")]:
        ftp.cwd(argument)
        assert ftp.pwd() == shown, argument
    assert _error(ftp, "CWD [NONE]") == "550 Failed to change directory."


def test_home_directory_and_quoted_pwd(ftp_server):
    ftp_server.add_dir('/home/say "hi"')
    ftp_server.home = '/home/say "hi"'
    ftp = client(ftp_server)
    assert ftp.sendcmd("PWD") == '257 "/home/say ""hi""" is the current directory'
    assert ftp.pwd() == '/home/say "hi"'


def test_wait_for_commands_and_partial_lines(ftp_server):
    with socket.create_connection((ftp_server.host, ftp_server.port), timeout=10) as sock:
        sock.sendall(b"NOOP\nUSER bare-lf\r\nPAS")
        assert [c.line for c in ftp_server.wait_for_commands(2)] == ["NOOP", "USER bare-lf"]
        sock.shutdown(socket.SHUT_WR)
        assert sock.makefile("rb").read().count(b"\r\n") == 3
    ftp_server.settle()
    last = ftp_server.commands[-1]
    assert (last.raw, last.complete) == (b"PAS", False)
    assert ftp_server.commands[0].raw == b"NOOP\n"


@pytest.mark.parametrize("mode, data_commands", [
    ([], ["EPSV"]),
    (["--ftp-port", "-"], ["EPRT"]),
])
def test_curl_as_reference_client(ftp_server, tmp_path, mode, data_commands):
    ftp_server.add_file("/pub/f.bin", bytes(range(256)) * 64)
    out = tmp_path / "f.bin"
    subprocess.run(["curl", "-sS", "--max-time", "20", *mode, "-o", str(out),
                    ftp_server.url("/pub/f.bin")], check=True, capture_output=True)
    assert out.read_bytes() == bytes(range(256)) * 64
    ftp_server.settle()
    words = [c.word for c in ftp_server.commands]
    assert words[:2] == ["USER", "PASS"] and "RETR" in words
    assert [w for w in words if w in ("EPSV", "PASV", "EPRT", "PORT")] == data_commands
