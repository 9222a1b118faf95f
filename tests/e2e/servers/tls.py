"""TLS peers for the end-to-end tests: a test CA made with the openssl
command line, certificates with the faults a client must notice, contexts
for the scriptable server's `tls` option, a bare TLS peer, and nginx over TLS.

Keys are EC P-256 (quick to make).  Every file lives in the directory given
to `PKI`, so parallel test workers never share one.
"""
import dataclasses
import pathlib
import socket
import ssl
import subprocess
import threading
from typing import Callable, List, Optional, Sequence

from .nginx import Nginx

OPENSSL = "openssl"

# Validity windows for `PKI.issue(window=...)`, as `openssl ca` dates.
EXPIRED = ("20200101000000Z", "20210101000000Z")
NOT_YET_VALID = ("20400101000000Z", "20410101000000Z")


def _run(*args, cwd=None, stdin=None):
    proc = subprocess.run([OPENSSL, *args], cwd=cwd, input=stdin, capture_output=True)
    if proc.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed:\n{proc.stderr.decode(errors='replace')}")
    return proc.stdout


@dataclasses.dataclass
class CertFiles:
    cert: pathlib.Path  # the certificate (PEM)
    key: pathlib.Path   # its private key (PEM)
    both: pathlib.Path  # certificate and key in one PEM file

    def der(self) -> "tuple[pathlib.Path, pathlib.Path]":
        """The certificate and the key converted to DER files."""
        cert_der = self.cert.with_suffix(".crt.der")
        key_der = self.key.with_suffix(".key.der")
        _run("x509", "-in", str(self.cert), "-outform", "DER", "-out", str(cert_der))
        _run("pkey", "-in", str(self.key), "-outform", "DER", "-out", str(key_der))
        return cert_der, key_der


class PKI:
    """A root CA ("Trov Test CA"), an intermediate CA below it ("Trov
    Intermediate CA") and a second, untrusted root ("Other CA"); `issue()`
    makes end-entity certificates signed by any of them, or self-signed."""

    def __init__(self, directory: pathlib.Path):
        self.dir = pathlib.Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self._count = 0
        self.ca = self._make_ca("ca", "Trov Test CA")
        self.other_ca = self._make_ca("other-ca", "Other CA")
        self.intermediate = self._make_ca("intermediate", "Trov Intermediate CA", signer="ca")

    @property
    def ca_file(self) -> pathlib.Path:
        return self.ca.cert

    def _key(self, name: str) -> pathlib.Path:
        key = self.dir / f"{name}.key"
        _run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", str(key))
        return key

    def _make_ca(self, name: str, common_name: str, signer: Optional[str] = None) -> CertFiles:
        """A self-signed root, or with `signer` a CA certificate that the
        named CA signs."""
        key = self._key(name)
        cert = self.dir / f"{name}.pem"
        subject = f"/O=Trov Tests/CN={common_name}"
        ca_ext = ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"]
        if signer is None:
            _run("req", "-x509", "-new", "-key", str(key), "-subj", subject, "-days", "3650", "-sha256",
                 "-addext", ca_ext[0], "-addext", ca_ext[1], "-out", str(cert))
        else:
            self._sign(signer, key, subject, ca_ext, cert, ["-days", "3650"])
        ca_dir = self.dir / f"{name}.db"
        ca_dir.mkdir(exist_ok=True)
        (ca_dir / "index.txt").write_text("")
        (ca_dir / "serial").write_text("1000\n")
        (ca_dir / "ca.cnf").write_text(f"""\
[ca]
default_ca = this_ca
[this_ca]
dir = {ca_dir}
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
default_md = sha256
policy = anything
unique_subject = no
email_in_dn = no
[anything]
organizationName = optional
commonName = optional
""")
        both = self.dir / f"{name}.both.pem"
        both.write_bytes(cert.read_bytes() + key.read_bytes())
        return CertFiles(cert, key, both)

    def issue(self, common_name: Optional[str] = "localhost", san: Sequence[str] = ("DNS:localhost",),
              window: Optional[tuple] = None, issuer: str = "ca", extended_usage: Optional[str] = None,
              name: Optional[str] = None) -> CertFiles:
        """An end-entity certificate.  `san` entries are openssl's ("DNS:x",
        "IP:1.2.3.4"); `window` is (start, end) in `openssl ca` date form;
        `issuer` is "ca", "other", "intermediate" (the certificate file then
        holds the intermediate too) or "self"."""
        self._count += 1
        name = name or f"cert{self._count}"
        key = self._key(name)
        cert = self.dir / f"{name}.pem"
        subject = "/O=Trov Tests" + (f"/CN={common_name}" if common_name else "")
        ext_lines = ["basicConstraints=CA:FALSE"]
        if san:
            ext_lines.append("subjectAltName=" + ",".join(san))
        if extended_usage:
            ext_lines.append("extendedKeyUsage=" + extended_usage)
        if issuer == "self":
            args = ["req", "-x509", "-new", "-key", str(key), "-subj", subject, "-days", "30", "-sha256"]
            for line in ext_lines:
                args += ["-addext", line]
            _run(*args, "-out", str(cert))
        else:
            dates = ["-startdate", window[0], "-enddate", window[1]] if window else ["-days", "30"]
            self._sign(issuer, key, subject, ext_lines, cert, dates)
            if issuer == "intermediate":
                # The server presents the intermediate after its own certificate.
                cert.write_bytes(cert.read_bytes() + self.intermediate.cert.read_bytes())
        both = self.dir / f"{name}.both.pem"
        both.write_bytes(cert.read_bytes() + key.read_bytes())
        return CertFiles(cert, key, both)

    def _sign(self, issuer: str, key: pathlib.Path, subject: str, ext_lines: Sequence[str],
              cert: pathlib.Path, dates: Sequence[str]):
        """Writes to `cert` the certificate for `key` and `subject` that the CA
        `issuer` ("ca", "other" or "intermediate") signs with these extensions."""
        ca_name = {"ca": "ca", "other": "other-ca", "intermediate": "intermediate"}[issuer]
        ca = getattr(self, {"ca": "ca", "other": "other_ca", "intermediate": "intermediate"}[issuer])
        stem = cert.with_suffix("")
        csr, ext = stem.with_suffix(".csr"), stem.with_suffix(".ext")
        ext.write_text("\n".join(ext_lines) + "\n")
        _run("req", "-new", "-key", str(key), "-subj", subject, "-out", str(csr))
        _run("ca", "-batch", "-notext", "-config", str(self.dir / f"{ca_name}.db" / "ca.cnf"),
             "-cert", str(ca.cert), "-keyfile", str(ca.key), "-in", str(csr), "-out", str(cert),
             "-extfile", str(ext), *dates)

    def server_context(self, files: CertFiles, client_ca: bool = False,
                       maximum: Optional[ssl.TLSVersion] = None) -> ssl.SSLContext:
        """A server context presenting `files`; with `client_ca` it demands a
        client certificate issued by the test CA."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(files.cert, files.key)
        if client_ca:
            ctx.load_verify_locations(self.ca_file)
            ctx.verify_mode = ssl.CERT_REQUIRED
        if maximum is not None:
            ctx.maximum_version = maximum
        return ctx


class TLSPeer:
    """A bare TLS server for faults the scriptable server cannot script:
    each accepted connection is wrapped with `context` and handed to
    `handler(tls_socket)` in its own thread.  `hold` is a handler that sends
    nothing and keeps the connection until the client leaves."""

    def __init__(self, context: ssl.SSLContext, handler: Callable, host: str = "127.0.0.1"):
        self.context = context
        self.handler = handler
        self.host = host
        self.errors: List[str] = []
        self._listener = socket.create_server((host, 0))
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()

    def url(self, path: str = "/") -> str:
        return f"https://{self.host}:{self.port}{path}"

    def _loop(self):
        self._listener.settimeout(0.2)
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket):
        try:
            conn.settimeout(30)
            with self.context.wrap_socket(conn, server_side=True) as tls:
                self.handler(tls)
        except (ssl.SSLError, OSError):
            pass
        except Exception as exc:  # a fault in the handler itself
            self.errors.append(repr(exc))

    @staticmethod
    def hold(tls: ssl.SSLSocket):
        while tls.recv(4096):
            pass

    @staticmethod
    def read_head(tls: ssl.SSLSocket) -> bytes:
        """Reads one request head."""
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = tls.recv(4096)
            if not chunk:
                break
            data += chunk
        return data

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self._listener.close()


class TLSNginx(Nginx):
    """nginx serving HTTPS with the given certificate files."""
    scheme = "https"
    name = "nginx-tls"

    def __init__(self, workdir: pathlib.Path, files: CertFiles, ca_file: pathlib.Path, extra_config: str = ""):
        super().__init__(workdir, extra_config)
        self.files = files
        self.ca_file = ca_file

    def listen_directive(self) -> str:
        return (f"listen {self.host}:{self.port} ssl;\n"
                f"        ssl_certificate {self.files.cert};\n"
                f"        ssl_certificate_key {self.files.key};")

    def probe(self, sock: socket.socket) -> bool:
        ctx = ssl.create_default_context(cafile=str(self.ca_file))
        ctx.check_hostname = False
        with ctx.wrap_socket(sock) as tls:
            return super().probe(tls)
