"""A real lighttpd serving a test's own document root, with Digest
authentication (mod_auth, an htdigest file) over a protected location.

lighttpd runs in the foreground as the test's user with its configuration,
error log and user file in the test's directory.
"""
import hashlib
import pathlib
from typing import Union

from .daemon import Daemon


class Lighttpd(Daemon):
    program = "/usr/sbin/lighttpd"
    package = "lighttpd"
    name = "lighttpd"

    def __init__(self, workdir: pathlib.Path, realm: str = "trov", protected: str = "/private/",
                 algorithms: str = "MD5"):
        """Requests under `protected` need Digest credentials for `realm`
        (users from `add_user`); `algorithms` is lighttpd's list such as
        "SHA-256|MD5", one challenge for each."""
        super().__init__(workdir)
        self.docroot = self.dir / "docroot"
        self.docroot.mkdir(exist_ok=True)
        self.realm = realm
        self.protected = protected
        self.algorithms = algorithms
        self.userfile = self.dir / "htdigest"
        self.userfile.write_text("")
        self.conf_path = self.dir / "lighttpd.conf"

    def add_user(self, user: str, password: str):
        """An htdigest line: user, realm and MD5 of "user:realm:password"."""
        ha1 = hashlib.md5(f"{user}:{self.realm}:{password}".encode()).hexdigest()
        with open(self.userfile, "a") as out:
            out.write(f"{user}:{self.realm}:{ha1}\n")

    def configure(self):
        d = self.dir
        self.conf_path.write_text(f"""\
server.document-root = "{self.docroot}"
server.bind = "{self.host}"
server.port = {self.port}
server.errorlog = "{d / 'error.log'}"
server.upload-dirs = ( "{d}" )
server.modules = ( "mod_auth", "mod_authn_file" )
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "{self.userfile}"
auth.require = ( "{self.protected}" => ( "method" => "digest", "realm" => "{self.realm}",
                                        "algorithm" => "{self.algorithms}", "require" => "valid-user" ) )
""")

    def command(self):
        return [self.program, "-D", "-f", str(self.conf_path)]

    def log_files(self):
        return [self.dir / "error.log"]

    def url(self, path: str = "/") -> str:
        return f"http://{self.host}:{self.port}{path}"

    def write(self, name: str, content: Union[bytes, str]):
        path = self.docroot / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content.encode() if isinstance(content, str) else content)
        return path
