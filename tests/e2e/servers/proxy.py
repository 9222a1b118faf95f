"""Real forward proxies for one test: squid (the default) and tinyproxy.

Both listen on 127.0.0.1 on a free port, accept clients from 127.0.0.1 only,
keep nothing on disk and log into the test's directory.  A client uses
`proxy.url` as its http_proxy.
"""
import os
import pathlib
import pwd
import secrets
import shutil
import signal
import subprocess
import tempfile
from typing import Dict, Optional, Sequence

from .daemon import Daemon


class ForwardProxy(Daemon):
    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}/"


class Squid(ForwardProxy):
    program = "/usr/sbin/squid"
    package = "squid"
    name = "squid"
    # Squid started by root drops to this user, which must be able to write
    # its state directory.
    effective_user = "proxy"
    # Nothing it keeps is needed afterwards, and a graceful stop takes seconds.
    stop_signal = signal.SIGKILL

    def __init__(self, workdir: pathlib.Path, hosts: Sequence[str] = (),
                 basic_users: Optional[Dict[str, str]] = None):
        """`hosts` are names the proxy resolves to 127.0.0.1 (no DNS needed);
        with `basic_users` (user -> password) only they may use the proxy,
        with Basic credentials checked by squid's basic_ncsa_auth helper."""
        super().__init__(workdir)
        self.hosts = list(hosts)
        self.basic_users = dict(basic_users or {})
        self.state = self.dir
        self._own_state = False
        if os.geteuid() == 0:
            # The test's own directory is private to root, so the state goes
            # into a fresh directory of the system's temporary area.
            self.state = pathlib.Path(tempfile.mkdtemp(prefix="trov-squid-"))
            self._own_state = True
            user = pwd.getpwnam(self.effective_user)
            os.chown(self.state, user.pw_uid, user.pw_gid)
        self.conf_path = self.dir / "squid.conf"
        # Squid names its shared-memory segments after the service, so each
        # instance gets its own name.
        self.service = "trov" + secrets.token_hex(6)

    def configure(self):
        s = self.state
        hosts_file = s / "hosts"
        hosts_file.write_text(f"127.0.0.1 localhost {' '.join(self.hosts)}\n")
        self.conf_path.write_text(f"""\
http_port {self.host}:{self.port}
hosts_file {hosts_file}
pid_filename {s / 'squid.pid'}
cache_log {s / 'cache.log'}
access_log stdio:{s / 'access.log'}
cache_store_log none
coredump_dir {s}
cache_effective_user {self.effective_user}
cache deny all
cache_mem 4 MB
netdb_filename none
pinger_enable off
icp_port 0
htcp_port 0
shutdown_lifetime 0 seconds
forwarded_for off
acl self src 127.0.0.1/32
{self._auth_config()}http_access allow self
http_access deny all
""")

    def _auth_config(self) -> str:
        if not self.basic_users:
            return ""
        # MD5-crypt lines ("$1$"), made by the openssl tool; the helper runs
        # as the proxy's user, so the file lives in the state directory.
        passwd = self.state / "passwd"
        lines = []
        for user, password in self.basic_users.items():
            hashed = subprocess.run(["openssl", "passwd", "-1", password], check=True,
                                    capture_output=True, text=True).stdout.strip()
            lines.append(f"{user}:{hashed}\n")
        passwd.write_text("".join(lines))
        passwd.chmod(0o644)
        return (f"auth_param basic program /usr/lib/squid/basic_ncsa_auth {passwd}\n"
                "auth_param basic realm trov proxy\n"
                "acl authed proxy_auth REQUIRED\n"
                "http_access deny !authed\n")

    def command(self):
        return [self.program, "-N", "-n", self.service, "-f", str(self.conf_path)]

    def log_files(self):
        return [self.state / "cache.log", self.state / "access.log"]

    def cleanup(self):
        for segment in pathlib.Path("/dev/shm").glob(f"{self.service}-*"):
            segment.unlink(missing_ok=True)
        if self._own_state:
            shutil.rmtree(self.state, ignore_errors=True)
            self._own_state = False


class Tinyproxy(ForwardProxy):
    program = "/usr/bin/tinyproxy"
    package = "tinyproxy"
    name = "tinyproxy"

    def __init__(self, workdir: pathlib.Path):
        super().__init__(workdir)
        self.conf_path = self.dir / "tinyproxy.conf"

    def configure(self):
        d = self.dir
        self.conf_path.write_text(f"""\
Port {self.port}
Listen {self.host}
Timeout 60
MaxClients 64
LogLevel Info
LogFile "{d / 'tinyproxy.log'}"
PidFile "{d / 'tinyproxy.pid'}"
Allow 127.0.0.1
""")

    def command(self):
        return [self.program, "-d", "-c", str(self.conf_path)]

    def log_files(self):
        return [self.dir / "tinyproxy.log"]
