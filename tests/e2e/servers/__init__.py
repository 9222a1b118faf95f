"""Test peers for the end-to-end tests: the scriptable HTTP server and proxy,
the scriptable FTP server, a real nginx, a real lighttpd (Digest), real
vsftpd and proftpd FTP servers and real forward proxies (see README.md)."""
import pytest

from .daemon import Daemon, ServerUnavailable, free_port
from .ftpserver import CLOSE, STALL, Command, DataConnection, FTPServer, Transfer
from .httpserver import AUTO, HTTPServer, Raw, Reply, Request, http_date, route_key
from .lighttpd import Lighttpd
from .nginx import Nginx
from .proftpd import Proftpd
from .proxy import ForwardProxy, Squid, Tinyproxy
from .vsftpd import Vsftpd

__all__ = ["AUTO", "CLOSE", "STALL", "Command", "Daemon", "DataConnection", "FTPServer",
           "ForwardProxy", "HTTPServer", "Lighttpd", "Nginx", "Proftpd", "Raw", "Reply", "Request", "ServerUnavailable",
           "Squid", "Tinyproxy", "Transfer", "Vsftpd", "free_port", "http_date", "route_key", "stop_all"]


def stop_all(peers, what):
    """Stops every peer of a fixture, then fails the test if any of them
    recorded an error while serving ("<what> failed: ...")."""
    for peer in peers:
        peer.stop()
    errors = [e for peer in peers for e in peer.errors]
    if errors:
        pytest.fail(f"{what} failed: " + "; ".join(errors))
