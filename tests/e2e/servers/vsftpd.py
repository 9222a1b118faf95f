"""A real vsftpd serving a test's own directories.

vsftpd runs in the foreground (standalone, one listener on 127.0.0.1) with
its configuration in the test's directory.  Anonymous logins see `anon_root`;
the one local user (`user`, `password`) is a virtual user checked by PAM
against a user database in the test's directory and served from `user_root`.  The PAM service file is
the only thing kept outside the test's directory; `cleanup` removes it.
"""
import dbm.ndbm
import pathlib
import secrets

from .ftpdaemon import FTPDaemon

PAM_DIR = pathlib.Path("/etc/pam.d")


class Vsftpd(FTPDaemon):
    program = "/usr/sbin/vsftpd"
    package = "vsftpd"
    name = "vsftpd"

    def __init__(self, workdir: pathlib.Path, host: str = "127.0.0.1", extra_config: str = ""):
        super().__init__(workdir, host, extra_config)
        self.empty = self.dir / "empty"
        self.empty.mkdir(exist_ok=True)
        self.empty.chmod(0o755)
        self.service = f"trov-vsftpd-{secrets.token_hex(6)}"
        self.conf_path = self.dir / "vsftpd.conf"

    def _write_pam(self):
        # pam_userdb reads a Berkeley DB file of user -> password.
        users = self.dir / "users"
        with dbm.ndbm.open(str(users), "n", 0o600) as db:
            db[self.user] = self.password
        (PAM_DIR / self.service).write_text(
            f"auth required pam_userdb.so db={users}\n"
            f"account required pam_userdb.so db={users}\n")

    def configure(self):
        self._write_pam()
        self.conf_path.write_text(f"""\
{self._listen_lines()}
listen_port={self.port}
background=NO
anonymous_enable=YES
no_anon_password=YES
anon_root={self.anon_root}
local_enable=YES
guest_enable=YES
guest_username=ftp
virtual_use_local_privs=NO
local_root={self.user_root}
chroot_local_user=YES
allow_writeable_chroot=YES
pam_service_name={self.service}
secure_chroot_dir={self.empty}
pasv_enable=YES
port_enable=YES
connect_from_port_20=NO
pasv_min_port=1024
seccomp_sandbox=NO
xferlog_enable=YES
xferlog_file={self.dir / 'xfer.log'}
vsftpd_log_file={self.dir / 'vsftpd.log'}
dual_log_enable=YES
log_ftp_protocol=YES
use_localtime=NO
ftpd_banner=trov test server
{self.extra_config}
""")
        self.conf_path.chmod(0o600)

    def _listen_lines(self) -> str:
        if ":" in self.host:
            return f"listen=NO\nlisten_ipv6=YES\nlisten_address6={self.host}"
        return f"listen=YES\nlisten_ipv6=NO\nlisten_address={self.host}"

    def command(self):
        return [self.program, str(self.conf_path)]

    def log_files(self):
        return [self.dir / "vsftpd.log"]

    def cleanup(self):
        try:
            (PAM_DIR / self.service).unlink()
        except FileNotFoundError:
            pass

    def logged_commands(self):
        """The command lines the server received, from its protocol log."""
        out = []
        for line in self.log().splitlines():
            if "FTP command: " in line:
                out.append(line.split('", "', 1)[1].rstrip('"'))
        return out
