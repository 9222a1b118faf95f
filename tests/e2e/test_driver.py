"""The program driver: start-up diagnostics, the consistency rules between
settings, --help and --version, the password prompt and the totals block."""
import fcntl
import os
import pty
import re
import subprocess
import termios
import time

import pytest

from conftest import BINARY
from servers import Reply, free_port

USAGE = "Usage: trov [OPTION]... [URL]...\n"
TRY = "Try `trov --help' for more options.\n"
# A URL that never reaches the network: it fails to parse (exit 1).
BAD_URL = "gopher://example.invalid/"
BAD_URL_LINE = "gopher://example.invalid/: Unsupported scheme 'gopher'.\n"


def run_detached(trov, *args, stdin=b"", stdout=subprocess.PIPE):
    """Runs trov without a controlling terminal (so /dev/tty is unavailable)."""
    return subprocess.run([str(BINARY), *args], cwd=trov.cwd, env=trov.env(), input=stdin,
                          stdout=stdout, stderr=subprocess.PIPE, start_new_session=True,
                          timeout=60)


def test_no_url(trov):
    r = trov()
    assert (r.status, r.stdout) == (1, "")
    assert r.stderr == "trov: missing URL\n" + USAGE + "\n" + TRY


@pytest.mark.parametrize("args, complaint", [
    (["--no-such-option"], "unrecognized option '--no-such-option'"),
    (["-Z"], "invalid option -- 'Z'"),
    # a "no-" twin takes no argument
    (["--no-continue=x"], "option '--no-continue' doesn't allow an argument"),
    # missing argument, not the URL before it
    (["--tries"], "option '--tries' requires an argument"),
    (["-O"], "option requires an argument -- 'O'"),
    (["--ver"], "option '--ver' is ambiguous; possibilities: '--verbose' '--verbose' '--version'"),
    (["--verb"], "option '--verb' is ambiguous; possibilities: '--verbose' '--verbose'"),
    (["--no-verb"], "option '--no-verb' is ambiguous; possibilities: '--no-verbose' '--no-verbose'"),
    # an abbreviation that may be a password option never shows its value
    (["--pass=s3cret"], "option '--pass=*password*' is ambiguous; possibilities: '--passive-ftp' '--password'"),
    (["--proxy-pass=s3cret"],
     "option '--proxy-pass=*password*' is ambiguous; possibilities: '--proxy-passwd' '--proxy-password'"),
])
def test_unknown_option_exits_2(trov, args, complaint):
    r = trov("http://example.invalid/", *args)
    assert r.status == 2
    assert r.stderr == f"{BINARY}: {complaint}\n" + USAGE + "\n" + TRY
    assert r.stdout == ""


@pytest.mark.parametrize("args, message", [
    (["--tries=x"], "trov: --tries: Invalid number 'x'.\n"),
    (["--quota=-1"], "trov: --quota: Invalid byte value '-1'\n"),
    (["--wait=2x"], "trov: --wait: Invalid time period '2x'\n"),
    (["--verbose=maybe"], "trov: --verbose: Invalid boolean 'maybe'; use `on' or `off'.\n"),
    (["--report-speed"], "trov: --report-speed: Invalid value '1'.\n"),
    (["--no-report-speed"], "trov: --report-speed: Invalid value '0'.\n"),
    (["--progress=spinner"], "trov: --progress: Invalid progress type 'spinner'.\n"),
    (["-e", "nonsense"], "trov: Invalid --execute command 'nonsense'\n"),
])
def test_bad_value_exits_2(trov, args, message):
    r = trov(*args, BAD_URL)
    assert (r.status, r.stderr) == (2, message)


@pytest.mark.parametrize("letters, bad", [("q", "q"), ("vq", "q"), ("cz", "z")])
def test_illegal_no_letter(trov, letters, bad):
    r = trov("-n" + letters, BAD_URL)
    assert r.status == 1
    assert r.stderr == f"trov: illegal option -- `-n{bad}'\n" + USAGE + "\n" + TRY


@pytest.mark.parametrize("args, message", [
    (["-v", "-q"], "Can't be verbose and quiet at the same time.\n"),
    (["--verbose", "--quiet"], "Can't be verbose and quiet at the same time.\n"),
    (["-N", "-nc"], "Can't timestamp and not clobber old files at the same time.\n"),
    # rule 8 comes before -O turns time-stamping off
    (["-O", "out", "-N", "-nc"], "Can't timestamp and not clobber old files at the same time.\n"),
    (["-4", "-6"], "Cannot specify both --inet4-only and --inet6-only.\n"),
    # a long option at row 63 gives getopt_long's '?' value: no complaint in the pre-scan
    (["--inet4-only", "--inet6-only"], "Cannot specify both --inet4-only and --inet6-only.\n"),
    (["-O", "out", "-k", "-r"],
     "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
     "with -p or -r. See the manual for details.\n\n"),
    (["-O", "out", "-k", "-p"],
     "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
     "with -p or -r. See the manual for details.\n\n"),
    (["-O", "out", "-k", "http://a.invalid/"],
     "Cannot specify both -k and -O if multiple URLs are given, or in combination\n"
     "with -p or -r. See the manual for details.\n\n"),
    (["--ask-password", "--password=hunter2"], "Cannot specify both --ask-password and --password.\n"),
])
def test_conflicting_options_exit_1_with_usage(trov, args, message):
    r = trov(*args, BAD_URL)
    assert r.status == 1
    assert r.stderr == message + USAGE
    assert not (trov.cwd / "out").exists()


@pytest.mark.parametrize("args, message", [
    (["--warc-file=w", "--spider"], "WARC output does not work with --spider.\n"),
    (["--post-data=a", "--post-file=f"], "You cannot specify both --post-data and --post-file.\n"),
    (["--post-data=a", "--method=PUT"],
     "You cannot use --post-data or --post-file along with --method. --method expects data "
     "through --body-data and --body-file options"),
    (["--body-data=a"],
     "You must specify a method through --method=HTTPMethod to use with --body-data or --body-file.\n"),
    (["--body-file=f", "--method=PUT", "--body-data=a"],
     "You cannot specify both --body-data and --body-file.\n"),
])
def test_conflicting_options_exit_1(trov, args, message):
    r = trov(*args, BAD_URL)
    assert (r.status, r.stderr) == (1, message)


@pytest.mark.parametrize("args, message", [
    (["-nc", "-k", "-nv"],
     "Both --no-clobber and --convert-links were specified, only --convert-links will be used.\n"),
    (["-O", "out", "-r"],
     "WARNING: combining -O with -r or -p will mean that all downloaded content\n"
     "will be placed in the single file you specified.\n\n"),
    (["-O", "out", "-N"],
     "WARNING: timestamping does nothing in combination with -O. See the manual\nfor details.\n\n"),
    (["--warc-file=w", "-nc"],
     "WARC output does not work with --no-clobber, --no-clobber will be disabled.\n"),
    (["--warc-file=w", "-N"],
     "WARC output does not work with timestamping, timestamping will be disabled.\n"),
    (["--warc-file=w", "-c"],
     "WARC output does not work with --continue or --start-pos, they will be disabled.\n"),
    (["--warc-file=w", "--start-pos=0"],
     "WARC output does not work with --continue or --start-pos, they will be disabled.\n"),
    (["--warc-file=w", "--warc-dedup=x.cdx", "--no-warc-digests"],
     "Digests are disabled; WARC deduplication will not find duplicate records.\n"),
    (["--start-pos=5", "-c"],
     "Specifying both --start-pos and --continue is not recommended; --continue will be disabled.\n"),
    (["-v", "--local-encoding=a b"], "Encoding 'a b' isn't valid\n"),
])
def test_adjusting_rules_warn_and_go_on(trov, args, message):
    r = trov(*args, BAD_URL, files={"x.cdx": " CDX a b a m s k r M V g u\n"})
    assert r.status == 1
    assert r.stderr == message + archive_lines(args) + BAD_URL_LINE


def archive_lines(args):
    """What opening the archive of a "w" base logs before the first URL."""
    if "--warc-file=w" not in args:
        return ""
    loaded = "Loaded 0 records from CDX.\n\n" if "--warc-dedup=x.cdx" in args else ""
    return loaded + "Opening WARC file 'w.warc.gz'.\n\n"


def test_warnings_at_not_quiet_level_respect_quiet(trov):
    r = trov("-q", "-O", "out", "-r", "-N", BAD_URL)
    assert (r.status, r.stderr) == (1, "")


def test_rules_apply_in_table_order(trov):
    # --method=HEAD turns spider mode on only after the WARC rules ran.
    r = trov("--warc-file=w", "--method=head", BAD_URL)
    assert (r.status, r.stderr) == (1, archive_lines(["--warc-file=w"]) + BAD_URL_LINE)


@pytest.mark.parametrize("args, lines", [
    (["--method=head"], ["Setting --spider (spider) to 1\n"]),
    (["--post-data=a=1"], ["Setting --method (method) to POST\n", "Setting --body-data (bodydata) to a=1\n"]),
    (["--post-file=p.txt"], ["Setting --method (method) to POST\n", "Setting --body-file (bodyfile) to p.txt\n"]),
])
def test_method_rules_set_options_as_if_given(trov, args, lines):
    r = trov("-d", *args, BAD_URL)
    assert r.status == 1
    for line in lines:
        assert line in r.stderr


def test_existing_output_document_with_no_clobber(trov):
    r = trov("-O", "out", "-nc", BAD_URL, files={"out": "keep"})
    assert (r.status, r.stderr) == (1, "File `out' already there; not retrieving.\n")
    assert r.text("out") == "keep"
    quiet = trov("-nv", "-O", "out", "-nc", BAD_URL)
    assert (quiet.status, quiet.stderr) == (1, "")


def test_unwritable_output_document(trov):
    r = trov("-O", "no/such/dir/out", BAD_URL)
    assert (r.status, r.stderr) == (1, "no/such/dir/out: No such file or directory\n")


def test_convert_links_needs_regular_output_file(trov):
    r = trov("-O", "-", "-k", BAD_URL)
    assert r.status == 1
    assert r.stderr == "-k can be used together with -O only if outputting to a regular file.\n" + USAGE
    with open(trov.cwd / "stdout.txt", "wb") as out:
        regular = run_detached(trov, "-nv", "-O", "-", "-k", BAD_URL, stdout=out)
    assert (regular.returncode, regular.stderr.decode()) == (1, BAD_URL_LINE)


@pytest.mark.parametrize("name, shown", [
    ("no/such/dir/log", "no/such/dir/log"),
    ("no/such/\x1b[2J/log", "no/such/\\033[2J/log"),   # a terminal control never reaches the screen raw
])
def test_unusable_log_file(trov, name, shown):
    r = trov("-o", name, BAD_URL)
    assert (r.status, r.stderr) == (1, f"trov: {shown}: No such file or directory\n")


def test_log_file_gets_messages(trov):
    r = trov("-o", "log", BAD_URL)
    assert (r.status, r.stderr) == (1, "")
    assert r.text("log") == BAD_URL_LINE
    appended = trov("-a", "log", BAD_URL)
    assert appended.status == 1
    assert r.text("log") == BAD_URL_LINE * 2


@pytest.mark.parametrize("args, copies", [
    (["-a", "log"], 2),
    (["-a", "log", "-o", "log"], 1),            # the last option naming the log decides
    (["-o", "log", "-a", "log"], 2),
    (["-a", "log", "-e", "logfile=log"], 1),
])
def test_log_is_appended_only_when_append_output_named_it(trov, args, copies):
    (trov.cwd / "log").write_text(BAD_URL_LINE)
    r = trov(*args, BAD_URL)
    assert (r.status, r.stderr) == (1, "")
    assert r.text("log") == BAD_URL_LINE * copies


def test_every_bad_url_is_reported_and_the_loop_goes_on(trov):
    # a control byte in the word never reaches the terminal raw
    r = trov(BAD_URL, "ftp://u@[::1/x", "http://a\x1b[2J:99999/", BAD_URL)
    assert r.status == 1
    assert r.stderr == (BAD_URL_LINE + "ftp://u@[::1/x: Unterminated IPv6 numeric address.\n"
                        + "http://a\\033[2J:99999/: Bad port number.\n" + BAD_URL_LINE)


def test_options_after_urls_and_abbreviations(trov):
    # Permutation: -q after the URL still silences it; --qui abbreviates --quiet.
    assert trov(BAD_URL, "-q").stderr == ""
    assert trov("--qui", BAD_URL).stderr == ""


class TestStartupFileSelection:
    BROKEN = "tries = many\n"

    def test_user_file_error_exits_2(self, trov):
        r = trov(user_rc=self.BROKEN)
        assert r.status == 2
        assert f"trov: {trov.user_rc}: --tries" not in r.stderr
        assert "Invalid number 'many'" in r.stderr

    @pytest.mark.parametrize("args", [["--no-config"], ["--no-conf"], ["--no-config=on"],
                                      ["--no-config", "--config=bad.rc"]])
    def test_no_config_reads_nothing(self, trov, args):
        r = trov(*args, user_rc=self.BROKEN, files={"bad.rc": self.BROKEN})
        assert r.status == 1 and "missing URL" in r.stderr

    @pytest.mark.parametrize("args", [["--no-no-config"], ["--no-config=off"]])
    def test_negated_no_config_still_reads_files(self, trov, args):
        assert trov(*args, user_rc=self.BROKEN).status == 2

    def test_config_replaces_startup_files(self, trov):
        r = trov("--config=good.rc", "--no-config", user_rc=self.BROKEN,
                 system_rc=self.BROKEN, files={"good.rc": "quiet = on\n"})
        assert (r.status, r.stderr) == (1, "trov: missing URL\n" + USAGE + "\n" + TRY)

    def test_second_config_is_only_stored(self, trov):
        r = trov("--config=good.rc", "--config=bad.rc", user_rc=self.BROKEN,
                 files={"good.rc": "quiet = on\n", "bad.rc": self.BROKEN})
        assert (r.status, r.stderr) == (1, "trov: missing URL\n" + USAGE + "\n" + TRY)

    def test_config_file_error(self, trov):
        r = trov("--config=bad.rc", files={"bad.rc": self.BROKEN})
        assert r.status == 2
        assert r.stderr.endswith("Exiting due to error in bad.rc\n")


class TestVersion:
    def lines(self, r):
        assert r.status == 0 and r.stderr == ""
        return r.stdout.split("\n")

    def test_layout(self, trov):
        lines = self.lines(trov("--version"))
        assert lines[0] == "Vesk Trov 1.16 built on linux-gnu."
        assert lines[1] == ""
        assert lines[2] == "+digest +https +ipv6 +iri +large-file +nls +ntlm +opie +psl +ssl/openssl "
        assert lines[3] == ""
        assert lines[4] == "Trovrc: "
        locale_at = lines.index("Locale: ")
        assert re.fullmatch(r"    /\S+ \(system\)", lines[locale_at - 1])
        assert str(trov.system_rc) not in lines[locale_at - 1]
        assert re.fullmatch(r"    /\S+ ", lines[locale_at + 1])
        compile_at = lines.index("Compile: ")
        link_at = lines.index("Link: ")
        assert compile_at == locale_at + 2 and link_at > compile_at + 1
        wrapped = lines[compile_at + 1:link_at] + lines[link_at + 1:lines.index("", link_at)]
        for line in wrapped:
            assert line.startswith("    ") and line.endswith(" ") and not line.startswith("     ")
            assert len(line) <= 72 or " " not in line.strip()
        assert any("-D_FILE_OFFSET_BITS=64" in line for line in wrapped)
        assert r"LOCALEDIR" in " ".join(wrapped)
        assert trov("-V").stdout == "\n".join(lines)

    def test_startup_file_lines(self, trov):
        user_rc = trov.home / ".trovrc"
        user_rc.write_text("")
        env_rc = trov.write("env.rc", "")
        lines = self.lines(trov("--version", env={"TROVRC": str(env_rc)}))
        assert lines[5:7] == [f"    {env_rc} (env)", f"    {user_rc} (user)"]
        assert lines[7].endswith(" (system)")
        user_rc.unlink()
        lines = self.lines(trov("--version", env={"TROVRC": None}))
        assert lines[5].endswith(" (system)") and lines[6] == "Locale: "

    def test_trovrc_naming_missing_file(self, trov):
        r = trov("--version", env={"TROVRC": "/no/such/trovrc"})
        assert r.status == 1
        assert r.stderr == "trov: TROVRC points to /no/such/trovrc, which doesn't exist.\n"


# Every option of the table (except the compatibility alias and the second
# "verbose" row) is documented, under its own name or as its "no-" twin;
# "--no" itself appears as its letter forms (-nv, -nc, ...).
OPTION_NAMES = """
append-output clobber dont-remove-listing execute help parent version accept accept-regex base
bind-address body-data body-file ca-certificate ca-directory certificate certificate-type config
connect-timeout cut-dirs default-page directory-prefix dns-timeout domains dot-style egd-file
exclude-directories exclude-domains follow-tags ftp-password ftp-user header http-passwd http-password
http-user ignore-tags include-directories input-file level limit-rate load-cookies local-encoding
max-redirect method output-document output-file password post-data post-file prefer-family private-key
private-key-type progress proxy-passwd proxy-password proxy-user quota random-file read-timeout referer
regex-type reject reject-regex remote-encoding save-cookies secure-protocol start-pos timeout tries user
user-agent wait waitretry warc-dedup warc-file warc-header warc-max-size warc-tempdir adjust-extension
ask-password auth-no-challenge background backup-converted backups cache check-certificate continue
convert-links content-disposition content-on-error cookies debug delete-after directories dns-cache
follow-ftp force-directories force-html glob host-directories html-extension htmlify http-keep-alive
https-only ignore-case ignore-length inet4-only inet6-only iri keep-session-cookies mirror no-clobber
no-config no-parent page-requisites passive-ftp preserve-permissions show-progress protocol-directories
proxy quiet random-wait recursive relative remove-listing report-speed restrict-file-names retr-symlinks
retry-connrefused save-headers server-response span-hosts spider strict-comments timestamping unlink
trust-server-names use-server-timestamps verbose warc-cdx warc-compression warc-digests warc-keep-log
""".split()

SHORT_FORMS = {
    "A": "accept", "E": "adjust-extension", "a": "append-output", "b": "background", "K": "backup-converted",
    "B": "base", "c": "continue", "k": "convert-links", "d": "debug", "P": "directory-prefix", "D": "domains",
    "X": "exclude-directories", "e": "execute", "x": "force-directories", "F": "force-html", "h": "help",
    "I": "include-directories", "4": "inet4-only", "6": "inet6-only", "i": "input-file", "l": "level",
    "m": "mirror", "O": "output-document", "o": "output-file", "p": "page-requisites", "q": "quiet",
    "Q": "quota", "r": "recursive", "R": "reject", "L": "relative", "S": "server-response", "H": "span-hosts",
    "T": "timeout", "N": "timestamping", "t": "tries", "U": "user-agent", "v": "verbose", "V": "version",
    "w": "wait", "nv": "no-verbose", "nc": "no-clobber", "nd": "no-directories",
    "nH": "no-host-directories", "np": "no-parent",
}

SECTIONS = ["Startup:", "Logging and input file:", "Download:", "Directories:", "HTTP options:",
            "HTTPS (SSL/TLS) options:", "FTP options:", "WARC options:", "Recursive download:",
            "Recursive accept/reject:"]


class TestHelp:
    @pytest.fixture
    def help_lines(self, trov):
        r = trov("--help")
        assert r.status == 0 and r.stderr == ""
        assert trov("-h").stdout == r.stdout
        return r.stdout.split("\n")

    def test_head_and_sections(self, help_lines):
        assert help_lines[:5] == [
            "Vesk Trov 1.16, a non-interactive network retriever.",
            "Usage: trov [OPTION]... [URL]...",
            "",
            "Mandatory arguments to long options are mandatory for short options too.",
            "",
        ]
        headings = [line for line in help_lines if line and not line.startswith(" ")]
        assert headings[3:-1] == SECTIONS
        for heading in SECTIONS[1:]:
            assert help_lines[help_lines.index(heading) - 1] == ""
        assert "@" in headings[-1]
        assert help_lines[-1] == ""

    def test_option_line_layout(self, help_lines):
        body = help_lines[help_lines.index("Startup:"):]
        option_line = re.compile(r"  (-[\w\d]{1,2}, {1,2}|     )(--\S+)( +(\S.*))?")
        for number, line in enumerate(body):
            if not line.startswith("  "):
                continue
            if line.startswith(" " * 35):
                assert line[35] != " ", line       # continuation of a description
                continue
            m = option_line.fullmatch(line)
            assert m, line
            assert len(m.group(1)) == 5, line
            if m.group(4) is None:               # long form reaching column 35
                assert len(line) >= 35 and body[number + 1].startswith(" " * 35), line
            else:
                assert line.index(m.group(4)) == 35, line

    def test_every_option_documented(self, help_lines):
        text = "\n".join(help_lines)
        longs = set(re.findall(r"^  (?:-\S+, +| {5})--([\w-]+)", text, re.M))
        missing = [name for name in OPTION_NAMES if name not in longs and "no-" + name not in longs]
        assert missing == []
        shorts = dict(re.findall(r"^  -(\w+), +--([\w-]+)", text, re.M))
        for letter, name in SHORT_FORMS.items():
            assert shorts.get(letter) in (name, "html-extension" if letter == "E" else name), letter


@pytest.mark.parametrize("option", ["--help", "--version"])
def test_write_failure_exits_3(trov, option):
    with open("/dev/full", "wb") as full:
        r = run_detached(trov, option, stdout=full)
    assert r.returncode == 3


SECRETS = ["pw-option", "pw-ftp", "pw-http", "pw-proxy", "pw-exec", "pw-url"]


@pytest.mark.parametrize("extra", [["--help"], ["--version"], ["-d", BAD_URL], ["-d", "-o", "log", BAD_URL]])
def test_no_password_in_output(trov, extra):
    r = trov("--password=pw-option", "--ftp-password", "pw-ftp", "--http-passwo=pw-http",
             "--proxy-passwd=pw-proxy", "-e", "ftp_password = pw-exec",
             "gopher://user:pw-url@example.invalid/", *extra)
    shown = r.stdout + r.stderr + (r.text("log") if (trov.cwd / "log").exists() else "")
    for secret in SECRETS:
        assert secret not in shown
    if "-d" in extra:
        assert "gopher://user:*password*@example.invalid/: Unsupported scheme 'gopher'.\n" in shown


class TestPasswordPrompt:
    def test_answer_from_standard_input(self, trov):
        r = run_detached(trov, "--ask-password", BAD_URL, stdin=b"s3cr3t\n")
        assert (r.returncode, r.stderr.decode()) == (1, "Password: " + BAD_URL_LINE)
        debug = run_detached(trov, "-d", "--ask-password", BAD_URL, stdin=b"s3cr3t\n")
        assert "s3cr3t" not in debug.stderr.decode()

    def test_prompt_names_the_user(self, trov):
        r = run_detached(trov, "--user=bob", "--ask-password", BAD_URL, stdin=b"x\n")
        assert r.stderr.decode().startswith("Password for user 'bob': ")

    def test_terminal_answer_is_not_echoed(self, trov):
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen(
                [str(BINARY), "--ask-password", BAD_URL], cwd=trov.cwd, env=trov.env(),
                stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True,
                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
            # Type the answer only once the prompt has switched echo off.
            for _ in range(10000):
                if not termios.tcgetattr(slave)[3] & termios.ECHO or proc.poll() is not None:
                    break
                time.sleep(0.001)
            os.write(master, b"s3cr3t\n")
            out, err = proc.communicate(timeout=60)
            restored = termios.tcgetattr(slave)[3] & termios.ECHO
            os.set_blocking(master, False)
            try:
                echoed = os.read(master, 4096)
            except BlockingIOError:
                echoed = b""
        finally:
            os.close(master)
            os.close(slave)
        assert proc.returncode == 1
        assert err.decode() == "Password: \n" + BAD_URL_LINE
        assert b"s3cr3t" not in echoed
        assert restored, "echo is switched back on"

    @pytest.mark.parametrize("answer", [b"", b"\n"])
    def test_no_answer_exits_1(self, trov, answer):
        r = run_detached(trov, "--ask-password", BAD_URL, stdin=answer)
        assert (r.returncode, r.stderr.decode()) == (1, "Password: ")


@pytest.mark.parametrize("args, message", [
    (["--accept-regex=("], "Invalid regular expression '(', Unmatched ( or \\(\n"),
    (["--regex-type=pcre", "--reject-regex=a(b"], "Invalid regular expression 'a(b', "),
])
def test_bad_regex_exits_1(trov, args, message):
    r = trov(*args, BAD_URL)
    assert r.status == 1
    assert r.stderr.startswith(message) and BAD_URL not in r.stderr


TOTALS = re.compile(r"FINISHED --\d{4}-\d\d-\d\d \d\d:\d\d:\d\d--\n"
                    r"Total wall clock time: (\S+)\n"
                    r"Downloaded: (\d+) files, (\S+) in (\S+) \((\S+ \S+)\)\n")


class TestRuns:
    @pytest.fixture
    def site(self, http_server):
        http_server.route("/a", Reply(200, "aaaa"))
        http_server.route("/b", Reply(200, "bbbbbb"))
        http_server.route("/gone", Reply(404, "no"))
        return http_server

    def test_totals_for_several_urls(self, trov, site):
        r = trov("-nv", site.url("/a"), site.url("/b"))
        assert r.status == 0
        m = TOTALS.search(r.stderr)
        assert m and m.group(2, 3) == ("2", "10")
        assert r.stderr.endswith(m.group(0))

    @pytest.mark.parametrize("args, shown", [([], False), (["-r"], True), (["-p"], True)])
    def test_totals_for_one_url(self, trov, site, args, shown):
        r = trov("-nv", *args, site.url("/a"))
        assert r.status == 0
        assert bool(TOTALS.search(r.stderr)) == shown

    def test_totals_for_input_file_only_after_a_download(self, trov, site):
        r = trov("-nv", "-i", "list", files={"list": site.url("/a") + "\n"})
        assert TOTALS.search(r.stderr).group(2) == "1"
        nothing = trov("-nv", "-i", "list", files={"list": site.url("/gone") + "\n"})
        assert "FINISHED" not in nothing.stderr

    def test_no_totals_without_bytes(self, trov, site):
        r = trov("-nv", site.url("/gone"), site.url("/gone"))
        assert r.status == 8 and "FINISHED" not in r.stderr

    def test_quota_exceeded_line(self, trov, site):
        r = trov("-nv", "--quota=5", site.url("/a"), site.url("/b"))
        assert r.stderr.endswith("Download quota of 5 EXCEEDED!\n")

    def test_smaller_exit_value_wins(self, trov, site):
        # 8 (server error) then 4 (network failure): 4 wins; the loop goes on.
        refused = f"http://127.0.0.1:{free_port()}/x"
        r = trov("-nv", "--tries=1", site.url("/gone"), refused, site.url("/a"))
        assert r.status == 4
        assert (trov.cwd / "a").read_bytes() == b"aaaa"

    def test_redirect_location_shows_no_password(self, trov, site):
        site.route("/r", Reply(302, "", headers=[("Location", f"http://u:s3cret@127.0.0.1:{site.port}/a")]))
        r = trov(site.url("/r"))
        assert r.status == 0
        assert f"Location: http://u:*password*@127.0.0.1:{site.port}/a [following]\n" in r.stderr
        assert "s3cret" not in r.stderr

    def test_empty_input_file(self, trov):
        r = trov("-i", "list", files={"list": "\n"})
        assert r.status == 0
        assert r.stderr == "No URLs found in list.\n"

    def test_delete_after_removes_only_what_this_run_wrote(self, trov, site):
        r = trov("--delete-after", site.url("/a"))
        assert r.status == 0 and "Removing a.\n" in r.stderr
        assert not (trov.cwd / "a").exists()
        kept = trov("-nc", "--delete-after", site.url("/a"), files={"a": "mine"})
        assert "Removing" not in kept.stderr
        assert kept.text("a") == "mine"
        single = trov("--delete-after", "-O", "out", site.url("/a"))
        assert single.status == 0 and "Removing out.\n" in single.stderr
        assert not (trov.cwd / "out").exists()

    def test_output_document_collects_every_document(self, trov, site):
        r = trov("-nv", "-O", "out", site.url("/a"), site.url("/b"), files={"out": "old"})
        assert (r.status, r.text("out")) == (0, "aaaabbbbbb")
        # With -c the document is opened for appending: what was there stays.
        resumed = trov("-nv", "-c", "-O", "out", site.url("/b"), files={"out": "old"})
        assert resumed.text("out").startswith("old")

    def test_output_document_on_standard_output(self, trov, site):
        r = trov("-q", "-O", "-", site.url("/a"), site.url("/b"))
        assert (r.status, r.stdout, r.stderr) == (0, "aaaabbbbbb", "")

    @pytest.mark.parametrize("args, stored", [
        (["-p"], "{host}/a"),          # page requisites build the host directory
        (["-p", "-nd"], "a"),
        (["-p", "-nH"], "a"),
    ])
    def test_page_requisites_without_recursion(self, trov, site, args, stored):
        r = trov("-nv", *args, site.url("/a"))
        assert r.status == 0
        host = f"127.0.0.1:{site.port}"
        assert list(r.files()) == [stored.format(host=host)]


def test_no_letters_apply_in_turn(trov):
    # -nvc: verbose off, then no-clobber on; the existing -O file stops the run silently.
    r = trov("-nvc", "-O", "out", BAD_URL, files={"out": "keep"})
    assert (r.status, r.stderr) == (1, "")


@pytest.mark.parametrize("args, existing, log", [
    ([], [], "trov-log"),
    ([], ["trov-log"], "trov-log.1"),
    (["-q"], [], None),           # quiet: no log file is chosen
    (["-o", "mine"], [], None),   # a log file of its own
])
def test_background_detaches_and_logs_to_a_fresh_file(trov, args, existing, log):
    for name in existing:
        (trov.cwd / name).write_text("taken\n")
    # The detached child inherits the pipe's writing end, so its end of file
    # tells that the child has finished too.
    done_r, done_w = os.pipe()
    proc = subprocess.run([str(BINARY), "-b", *args, BAD_URL], cwd=trov.cwd, env=trov.env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=[done_w], timeout=60)
    os.close(done_w)
    with os.fdopen(done_r, "rb") as done:
        done.read()
    assert (proc.returncode, proc.stderr) == (0, b"")
    expected = r"Continuing in background, pid \d+\.\n"
    if log:
        expected += re.escape(f"Output will be written to '{log}'.\n")
    assert re.fullmatch(expected, proc.stdout.decode())
    if log:
        assert (trov.cwd / log).read_text() == BAD_URL_LINE
    elif "-o" in args:
        assert (trov.cwd / "mine").read_text() == BAD_URL_LINE
    else:
        assert not list(trov.cwd.glob("trov-log*"))
