"""A real proftpd serving a test's own directories.

proftpd runs standalone in the foreground (`-n`) on `host` and a free port,
with its configuration, logs, pid and scoreboard files in the test's
directory.  Debian's package conflicts with vsftpd's, so tools/deps.sh
unpacks it under servers/.pkgs instead of installing it.  Users come from a
passwd-style file of its own (`AuthUserFile`): the local user `user` with
`password`, served from `user_root` (its home, which is its root too), and
the account "ftp" behind anonymous logins, served from `anon_root`.  Nothing
is kept outside the test's directory.
"""
import grp
import os
import pathlib
import pwd
import subprocess

from .ftpdaemon import FTPDaemon

PACKAGE_ROOT = pathlib.Path(__file__).resolve().parent / ".pkgs" / "proftpd"


class Proftpd(FTPDaemon):
    program = str(PACKAGE_ROOT / "usr" / "sbin" / "proftpd")
    package = "proftpd-core (unpacked by tools/deps.sh test)"
    name = "proftpd"

    def __init__(self, workdir: pathlib.Path, host: str = "127.0.0.1", extra_config: str = ""):
        super().__init__(workdir, host, extra_config)
        self.conf_path = self.dir / "proftpd.conf"
        self.command_log = self.dir / "commands.log"

    def _write_users(self):
        # The server refuses user files that others may read.
        hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=self.password,
                                capture_output=True, text=True, check=True).stdout.strip()
        # The test's directory is open to its owner alone, so the sessions
        # run as the caller (root, in CI).
        uid, gid = os.getuid(), os.getgid()
        users = self.dir / "passwd"
        users.write_text(f"{self.user}:{hashed}:{uid}:{gid}::{self.user_root}:/bin/false\n"
                         f"ftp:*:{uid}:{gid}::{self.anon_root}:/bin/false\n")
        groups = self.dir / "group"
        groups.write_text(f"ftp:x:{gid}:\n")
        for path in (users, groups):
            path.chmod(0o600)
        return users, groups

    def configure(self):
        users, groups = self._write_users()
        d = self.dir
        if os.getuid() == 0:
            # Only root can confine sessions to their roots.
            identity = "DefaultRoot ~\nRootLogin on"
        else:
            # The server must not try to change its user.
            identity = (f"User {pwd.getpwuid(os.getuid()).pw_name}\n"
                        f"Group {grp.getgrgid(os.getgid()).gr_name}")
        self.conf_path.write_text(f"""\
ServerName "trov test server"
ServerType standalone
Port {self.port}
DefaultAddress {self.host}
SocketBindTight on
UseIPv6 on
PidFile {d / 'proftpd.pid'}
ScoreboardFile {d / 'proftpd.scoreboard'}
ControlsSocket {d / 'proftpd.sock'}
DelayEngine off
WtmpLog off
UseReverseDNS off
SystemLog {d / 'system.log'}
TransferLog {d / 'xfer.log'}
LogFormat commands "%P %r"
ExtendedLog {self.command_log} ALL commands
AuthOrder mod_auth_file.c
AuthUserFile {users}
AuthGroupFile {groups}
RequireValidShell off
{identity}
<Anonymous {self.anon_root}>
  User ftp
  Group ftp
  UserAlias anonymous ftp
  RequireValidShell off
  {"RootLogin on" if os.getuid() == 0 else ""}
  <Limit WRITE>
    DenyAll
  </Limit>
</Anonymous>
{self.extra_config}
""")
        self.conf_path.chmod(0o600)

    def command(self):
        return [self.program, "-n", "-q", "-c", str(self.conf_path)]

    def log_files(self):
        return [self.dir / "system.log", self.dir / "commands.log"]

    def logged_commands(self):
        """The command lines the server received, in order; a password
        appears as "PASS (hidden)"."""
        try:
            text = self.command_log.read_text(errors="replace")
        except FileNotFoundError:
            return []
        return [line.split(" ", 1)[1] for line in text.splitlines() if " " in line]
