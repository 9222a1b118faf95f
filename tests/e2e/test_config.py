"""Startup files, --config, --no-config, --execute and command values as the
real binary reports them: exact messages and exit statuses."""
import pytest

from servers import Reply

MISSING_URL = "trov: missing URL\n"


def system_failed(path, env=True):
    head = "Parsing system trovrc file (env SYSTEM_TROVRC) failed." if env else "Parsing system trovrc file failed."
    return f"{head}  Please check\n'{path}',\nor specify a different file using --config.\n"


def test_bad_system_file_exits_2(trov):
    r = trov(system_rc="tries = 3\nbogus_cmd = 1\nwait 5\nquota = -1\n")
    rc = trov.system_rc
    assert r.status == 2
    assert r.stderr == (
        f"trov: Unknown command 'bogus_cmd' in {rc} at line 2.\n"
        f"trov: Syntax error in {rc} at line 3.\n"
        "trov: quota: Invalid byte value '-1'\n"
        f"trov: Error in {rc} at line 4.\n" + system_failed(rc))


@pytest.mark.parametrize("user_rc, message", [
    ("tries = x\n", "trov: tries: Invalid number 'x'.\ntrov: Error in {rc} at line 1.\n"),
    ("\n\n=5\n", "trov: Unknown command '' in {rc} at line 3.\n"),
    ("header = X-Foo : bar\n", "trov: header: Invalid header 'X-Foo : bar'.\ntrov: Error in {rc} at line 1.\n"),
    ("restrict_file_names = unix,Windows\n",
     "trov: restrict_file_names: Invalid restriction 'Windows',\n"
     "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n"
     "trov: Error in {rc} at line 1.\n"),
])
def test_bad_user_file_exits_2(trov, user_rc, message):
    r = trov("http://localhost:1/", user_rc=user_rc)
    assert r.status == 2
    assert r.stderr == message.format(rc=trov.user_rc)


def test_files_are_read_in_order_with_debug_lines(trov):
    # The system file switches debug output on, so every later setting is shown.
    r = trov(system_rc="debug = on\nTries = 3\n", user_rc="dir_prefix = /tmp/x//\n")
    assert r.status == 1
    err = r.stderr
    first = err.index("Setting Tries (tries) to 3\n")
    second = err.index("Setting dir_prefix (dirprefix) to /tmp/x//\n")
    assert first < second
    assert MISSING_URL in err


def test_home_trovrc_used_without_trovrc_variable(trov):
    trov.user_rc.write_text("verbose = on\n")
    r = trov("-q", "http://localhost:1/", env={"TROVRC": None})
    assert r.status == 1
    assert r.stderr.startswith("Can't be verbose and quiet at the same time.\n")


def test_trovrc_variable_replaces_home_file(trov):
    (trov.home / ".trovrc").write_text("bogus = 1\n")
    other = trov.write("other.rc", "tries = 2\n", base=trov.base)
    r = trov(env={"TROVRC": str(other)})
    assert r.status == 1
    assert r.stderr.startswith(MISSING_URL)


def test_trovrc_naming_missing_file_exits_1(trov):
    missing = trov.base / "nope.rc"
    r = trov("http://localhost:1/", env={"TROVRC": str(missing)})
    assert r.status == 1
    assert r.stderr == f"trov: TROVRC points to {missing}, which doesn't exist.\n"


def test_same_system_and_user_file_is_read_once(trov):
    trov.system_rc.write_text("debug = on\nwait = 2\n")
    r = trov(env={"TROVRC": str(trov.system_rc)})
    assert r.status == 1
    assert f"trov: Warning: Both system and user trovrc point to '{trov.system_rc}'.\n" in r.stderr
    assert r.stderr.count("Setting wait (wait) to 2\n") == 1


def test_config_replaces_startup_files(trov):
    cfg = trov.write("cfg.rc", "debug = on\ntries = 4\n")
    r = trov("--config", str(cfg), system_rc="bogus = 1\n", user_rc="bogus = 2\n")
    assert r.status == 1
    assert "Setting tries (tries) to 4\n" in r.stderr
    assert "bogus" not in r.stderr


def test_bad_config_file_exits_2(trov):
    cfg = trov.write("cfg.rc", "tries = many\n")
    r = trov(f"--config={cfg}", "http://localhost:1/")
    assert r.status == 2
    assert r.stderr == (f"trov: tries: Invalid number 'many'.\ntrov: Error in {cfg} at line 1.\n"
                        f"Exiting due to error in {cfg}\n")


def test_no_config_skips_every_file(trov):
    r = trov("--no-config", system_rc="bogus = 1\n", user_rc="bogus = 2\n")
    assert r.status == 1
    assert r.stderr.startswith(MISSING_URL)


def test_unreadable_config_counts_as_read(trov):
    missing = trov.cwd / "absent.rc"
    r = trov("--config", str(missing), user_rc="bogus = 1\n")
    assert r.status == 1
    assert r.stderr.startswith(f"trov: Cannot read {missing} (No such file or directory).\n" + MISSING_URL)


@pytest.mark.parametrize("args, message", [
    (["-e", "nosuch=1"], "trov: Invalid --execute command 'nosuch=1'\n"),
    (["-e", ""], "trov: Invalid --execute command ''\n"),
    (["--execute", "tries 3"], "trov: Invalid --execute command 'tries 3'\n"),
    (["-e", "tries=x"], "trov: tries: Invalid number 'x'.\n"),
    (["--tries=x"], "trov: --tries: Invalid number 'x'.\n"),
    (["-t", "5 "], "trov: --tries: Invalid number '5 '.\n"),
    (["--quota=INF"], "trov: --quota: Invalid byte value 'INF'\n"),
    (["--wait=2x"], "trov: --wait: Invalid time period '2x'\n"),
    (["--report-speed"], "trov: --report-speed: Invalid value '1'.\n"),
    (["--no-report-speed"], "trov: --report-speed: Invalid value '0'.\n"),
    (["--secure-protocol=tlsv9"], "trov: --secure-protocol: Invalid value 'tlsv9'.\n"),
    (["--progress=meter"], "trov: --progress: Invalid progress type 'meter'.\n"),
    (["--dns-cache=maybe"], "trov: --dns-cache: Invalid boolean 'maybe'; use `on' or `off'.\n"),
    (["--no-parent=x"], "trov: --no-parent: Invalid boolean 'x'; use `on' or `off'.\n"),
    (["--cut-dirs=-1"], "trov: --cut-dirs: Invalid number '-1'.\n"),
    (["--start-pos=-1"], "trov: --start-pos: Invalid byte value '-1'\n"),
    (["--certificate-type=p12"], "trov: --certificate-type: Invalid value 'p12'.\n"),
    (["--prefer-family=ipv5"], "trov: --prefer-family: Invalid value 'ipv5'.\n"),
    (["--regex-type=perl"], "trov: --regex-type: Invalid value 'perl'.\n"),
    (["--user-agent=a\nb"], "trov: --user-agent: Invalid value 'a\\nb'.\n"),
    (["--header=X-Foo : bar"], "trov: --header: Invalid header 'X-Foo : bar'.\n"),
    (["--warc-header=bad"], "trov: --warc-header: Invalid WARC header 'bad'.\n"),
    (["--restrict-file-names=unix,foo,windows"],
     "trov: --restrict-file-names: Invalid restriction 'foo,windows',\n"
     "    use [unix|windows],[lowercase|uppercase],[nocontrol],[ascii].\n"),
    # secrets in rejected texts are masked
    (["-e", "passwd s3cret"], "trov: Invalid --execute command 'passwd *password*'\n"),
    (["--header=Authorization : s3cret"], "trov: --header: Invalid header 'Authorization: *password*'.\n"),
])
def test_rejected_values_exit_2(trov, args, message):
    r = trov(*args, "http://localhost:1/", user_rc="")
    assert r.status == 2
    assert r.stderr == message


def test_execute_runs_after_startup_files(trov):
    # The command line comes last, so -e overrides the startup file.
    r = trov("-e", "verbose=off", "-q", user_rc="verbose = on\n")
    assert r.status == 1
    assert r.stderr.startswith(MISSING_URL)


def test_passwords_never_reach_debug_lines(trov):
    r = trov("-d", "--password=s3cret", "-e", "ftp_password=s3cret", "-e", "ftpanonymouspassword=s3cret",
             "--header=Authorization: Basic s3cret", "-e", "http_proxy=http://u:s3cret@proxy:3128/",
             "--referer=http://u:s3cret@ref/", "-e", "base=http://u:s3cret@base/", user_rc="")
    assert r.status == 1
    assert "s3cret" not in r.stderr + r.stdout
    assert "Setting --password (password) to *password*\n" in r.stderr
    assert "Setting ftp_password (ftppassword) to *password*\n" in r.stderr
    assert "Setting --header (header) to Authorization: *password*\n" in r.stderr
    assert "Setting http_proxy (httpproxy) to http://u:*password*@proxy:3128/\n" in r.stderr
    assert "Setting --referer (referer) to http://u:*password*@ref/\n" in r.stderr
    assert "Setting base (base) to http://u:*password*@base/\n" in r.stderr


def test_tilde_expanded_only_in_startup_files(trov):
    (trov.home / "urls.txt").write_text("")
    r = trov(user_rc="input = ~/urls.txt\nlogfile = ~//log.txt\n")
    assert r.status == 0
    assert (trov.home / "log.txt").read_text() == f"No URLs found in {trov.home}/urls.txt.\n"
    # The same text on the command line names a file literally.
    r = trov("-e", "input=~/urls.txt", user_rc="")
    assert "No URLs found in ~/urls.txt.\n" in r.stderr


# The HTTP client completes the credentials from ~/.netrc; a server that needs
# Basic authentication accepts only "u" with the password "p w".
NETRC_ENTRY = 'machine LocalHost login u password "p w"\n'


@pytest.mark.parametrize("netrc, args, user, status", [
    (NETRC_ENTRY, [], "", 0),
    ("machine localhost login v password x\n" + NETRC_ENTRY, [], "u@", 0),  # the entry of the URL's user
    (NETRC_ENTRY, [], "v@", 6),                       # another user gets no password
    ("default login u password \"p w\"\n", [], "", 6),  # "default" is for FTP only
    (NETRC_ENTRY, ["-e", "netrc=off"], "", 6),
    ("machine localhost password \"p w\"\n", [], "", 6),  # no login: the entry is dropped
], ids=["host", "user-entry", "other-user", "default", "off", "no-login"])
def test_netrc_answers_a_basic_challenge(trov, http_server, netrc, args, user, status):
    good = "Basic dTpwIHc="

    def reply(request):
        if request.header("Authorization") == good:
            return Reply(200, b"secret page")
        return Reply(401, b"no", [("WWW-Authenticate", 'Basic realm="x"')])

    http_server.route("/s", reply)
    r = trov("-d", *args, f"http://{user}localhost:{http_server.port}/s", netrc=netrc)
    assert r.status == status, r.stderr
    assert ("p w" in r.stderr, good in r.stderr) == (False, False)
    assert r.files() == ({"s": b"secret page"} if status == 0 else {})
