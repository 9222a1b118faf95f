"""HTTP authentication end to end: Basic after a challenge and without one,
Digest with and without a quality of protection, NTLM on one connection,
proxy credentials, credentials that stay with their origin, netrc entries,
and real servers (nginx Basic, lighttpd Digest)."""
import base64
import hashlib
import re

import pytest

from servers import Reply

MD5 = lambda text: hashlib.md5(text.encode()).hexdigest()  # noqa: E731


@pytest.fixture(autouse=True)
def _empty_user_startup_file(trov):
    trov.user_rc.write_text("")


def basic(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def auth_params(value):
    """The name=value parameters of a Digest Authorization value."""
    assert value.startswith("Digest "), value
    return {m.group(1): m.group(2) if m.group(2) is not None else m.group(3)
            for m in re.finditer(r'(\w+)=(?:"([^"]*)"|([^,\s]*))', value[7:])}


def challenge(header, status=401):
    return Reply(status, b"denied", [("WWW-Authenticate", header)])


# ----------------------------------------------------------------- Basic

def test_basic_challenge_then_sent_at_once_to_that_origin(trov, http_server):
    http_server.route("/a", [challenge('Basic realm="r"'), Reply(200, b"a")])
    http_server.route("/b", Reply(200, b"b"))
    run = trov("--user=u", "--password=p", "-d", http_server.url("/a"), http_server.url("/b"))
    assert run.status == 0, run.stderr
    assert [(r.target, r.header("Authorization")) for r in http_server.requests] == [
        ("/a", None), ("/a", basic("u", "p")), ("/b", basic("u", "p"))]
    origin = f"http://127.0.0.1:{http_server.port}"
    assert f"Inserted '{origin}' into basic_authed_hosts" in run.stderr
    assert f"Found '{origin}' in basic_authed_hosts." in run.stderr
    assert "Authorization: *password*" in run.stderr and basic("u", "p") not in run.stderr


def test_auth_no_challenge_only_to_a_named_origin(trov, http_server, make_http_server):
    other = make_http_server()
    http_server.route("/a", Reply(302, headers=[("Location", other.url("/b"))]))
    other.route("/b", Reply(200, b"b"))
    run = trov("--auth-no-challenge", "--http-user=u", "--http-password=p", http_server.url("/a"))
    assert run.status == 0, run.stderr
    assert http_server.requests[0].header("Authorization") == basic("u", "p")
    assert other.requests[0].header("Authorization") is None


@pytest.mark.parametrize("first_url, args, netrc", [
    ("{a}/start", ["--user=u", "--password=p"], None),
    ("{a}/start", ["--http-user=u", "--http-password=p", "--auth-no-challenge"], None),
    ("{userinfo}/start", [], None),
    ("{a}/start", [], "machine 127.0.0.1 login u password p\n"),
], ids=["settings", "auth-no-challenge", "url", "netrc-of-the-first-host"])
def test_credentials_do_not_follow_a_redirection_to_another_port(trov, http_server, make_http_server,
                                                                first_url, args, netrc):
    # The other server runs on the same host: only its port differs.
    other = make_http_server()
    http_server.route("/start", lambda r: Reply(302, headers=[("Location", other.url("/end"))])
                      if r.header("Authorization") == basic("u", "p") else challenge('Basic realm="r"'))
    other.route("/end", [challenge('Basic realm="r"'), Reply(200, b"end")])
    userinfo = f"http://u:p@127.0.0.1:{http_server.port}"
    run = trov(*args, first_url.format(a=http_server.origin, userinfo=userinfo), netrc=netrc)
    # netrc entries are per host, and the host is the same: only then may
    # the second origin receive the same credentials from there.
    if netrc:
        assert run.status == 0, run.stderr
        assert other.requests[-1].header("Authorization") == basic("u", "p")
        return
    assert run.status == 6, run.stderr
    assert "Username/Password Authentication Failed." in run.stderr
    assert http_server.requests[-1].header("Authorization") == basic("u", "p")
    assert [r.header("Authorization") for r in other.requests] == [None]


def test_netrc_entry_of_the_redirection_target_is_used(trov, http_server, make_http_server):
    other = make_http_server()
    http_server.route("/start", Reply(302, headers=[("Location", f"http://localhost:{other.port}/end")]))
    other.route("/end", [challenge('Basic realm="r"'), Reply(200, b"end")])
    run = trov("--user=mine", "--password=secret", http_server.url("/start"),
               netrc="machine localhost login other password theirs\n")
    assert run.status == 0, run.stderr
    assert [r.header("Authorization") for r in other.requests] == [None, basic("other", "theirs")]


def test_basic_already_sent_is_not_sent_again(trov, http_server):
    http_server.route("/a", challenge('Basic realm="r"'))
    run = trov("--auth-no-challenge", "--user=u", "--password=wrong", http_server.url("/a"))
    assert run.status == 6, run.stderr
    assert [r.header("Authorization") for r in http_server.requests] == [basic("u", "wrong")]


@pytest.mark.parametrize("args, proxy_userinfo", [
    (["--proxy-user=pu", "--proxy-password=pp"], ""),
    ([], "pu:pp@"),
], ids=["settings", "proxy-url"])
def test_proxy_basic_credentials(trov, http_server, args, proxy_userinfo):
    http_server.route("http://site.example/f", Reply(200, b"via proxy"))
    run = trov(*args, "http://site.example/f",
               env={"http_proxy": f"http://{proxy_userinfo}127.0.0.1:{http_server.port}/"})
    assert run.status == 0, run.stderr
    (req,) = http_server.requests
    assert req.header("Proxy-Authorization") == basic("pu", "pp")
    assert req.header("Authorization") is None


# ---------------------------------------------------------------- Digest

def digest_valid(request, user, password, realm, nonce, qop=True, opaque=None):
    """Whether the request's Authorization is the right Digest answer."""
    value = request.header("Authorization")
    if not value:
        return False
    p = auth_params(value)
    ha1 = MD5(f"{user}:{realm}:{password}")
    ha2 = MD5(f"{request.method}:{request.target}")
    if qop:
        expected = MD5(f"{ha1}:{nonce}:{p.get('nc')}:{p.get('cnonce')}:auth:{ha2}")
        form = p.get("qop") == "auth" and p.get("nc") == "00000001" and len(p.get("cnonce", "")) == 8
    else:
        expected = MD5(f"{ha1}:{nonce}:{ha2}")
        form = "qop" not in p and "cnonce" not in p
    return (form and p.get("opaque") == opaque and p.get("uri") == request.target
            and p.get("username") == user and p.get("realm") == realm
            and p.get("nonce") == nonce and p.get("response") == expected)


def digest_checker(user, password, realm, nonce, qop=True, opaque=None):
    """A reply function: 200 for the right Digest answer, else a challenge."""
    header = f'Digest realm="{realm}", nonce="{nonce}"' + (', qop="auth"' if qop else "")
    header += f', opaque="{opaque}"' if opaque else ""
    return lambda request: (Reply(200, b"digest ok")
                            if digest_valid(request, user, password, realm, nonce, qop, opaque)
                            else challenge(header))


@pytest.mark.parametrize("qop, opaque", [(True, "op4que"), (False, None)], ids=["qop-auth", "no-qop"])
def test_digest_answer(trov, http_server, qop, opaque):
    http_server.route("/d?x=1", digest_checker("u", "p", "realm@x", "n0nce", qop=qop, opaque=opaque))
    run = trov("--user=u", "--password=p", "-O", "out", http_server.url("/d?x=1"))
    assert run.status == 0, run.stderr
    assert run.files() == {"out": b"digest ok"}
    assert len(http_server.requests) == 2
    assert http_server.connections == 1


def test_digest_stale_nonce_is_answered_again(trov, http_server):
    # The first answer is right but for a nonce the server then expires.
    def reply(request):
        if request.header("Authorization") is None:
            return challenge('Digest realm="r", nonce="old", qop="auth"')
        if digest_valid(request, "u", "p", "r", "old"):
            return challenge('Digest realm="r", nonce="new", qop="auth", stale=true')
        if digest_valid(request, "u", "p", "r", "new"):
            return Reply(200, b"fresh")
        return Reply(403, b"wrong answer")

    http_server.route("/d", reply)
    run = trov("--user=u", "--password=p", http_server.url("/d"))
    assert run.status == 0, run.stderr
    assert run.files() == {"d": b"fresh"}
    assert len(http_server.requests) == 3


@pytest.mark.parametrize("fields", [
    ['Negotiate, Basic realm="b", Digest realm="r", nonce="n", qop="auth"'],
    ['Digest realm="r", nonce="s", algorithm=SHA-256, qop="auth"',
     'Digest realm="r", nonce="n", algorithm=MD5, qop="auth"'],
    ['Digest realm="r", nonce="s", qop="auth-int", Basic realm="b", Digest realm="r", nonce="n", qop="auth"'],
], ids=["digest-over-basic", "md5-after-sha-256", "auth-after-auth-int"])
def test_digest_challenge_this_client_speaks_is_chosen(trov, http_server, fields):
    checker = digest_checker("u", "p", "r", "n")
    first = Reply(401, b"denied", [("WWW-Authenticate", field) for field in fields])
    http_server.route("/d", [first, checker])
    run = trov("--user=u", "--password=p", http_server.url("/d"))
    assert run.status == 0, run.stderr
    assert http_server.requests[1].header("Authorization").startswith("Digest username=\"u\"")


@pytest.mark.parametrize("header, status, message", [
    ('Digest realm="r", nonce="n", qop="auth"', 6, "Username/Password Authentication Failed."),
    ('Digest realm="r", nonce="n", qop="auth-int"', 1, "Unsupported quality of protection 'auth-int'."),
    ('Digest realm="r", nonce="n", algorithm=SHA-256', 1, "Unsupported algorithm 'SHA-256'."),
    ('Digest realm="r"', 7, "Required attribute missing from Header received."),
    ('Digest realm="r", nonce="n", stale=true', 6, "Username/Password Authentication Failed."),
], ids=["wrong-password", "auth-int", "sha-256", "no-nonce", "always-stale"])
def test_digest_failures(trov, http_server, header, status, message):
    http_server.route("/d", challenge(header))
    run = trov("--user=u", "--password=wrong", http_server.url("/d"))
    assert run.status == status, run.stderr
    assert message in run.stderr
    assert run.files() == {}
    # A server that keeps asking ends after a bounded number of rounds.
    assert len(http_server.requests) <= 4


# ------------------------------------------------------------------ NTLM

# The example of the published NTLM protocol description.
NTLM_CHALLENGE = bytes.fromhex("0123456789abcdef")
NTLM_LM = bytes.fromhex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13")
NTLM_NT = bytes.fromhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94")
TYPE1 = bytes.fromhex("4e544c4d53535000010000000202000000000000200000000000000020000000")


def security_buffer(message, at):
    length = int.from_bytes(message[at:at + 2], "little")
    offset = int.from_bytes(message[at + 4:at + 8], "little")
    return message[offset:offset + length]


def ntlm_server(request):
    """Bare challenge, then the type-2 message for the type-1 one, then 200
    for a type-3 message that carries the example's responses."""
    value = request.header("Authorization")
    if value is None:
        return challenge("NTLM")
    message = base64.b64decode(value[len("NTLM "):])
    if message == TYPE1:
        type2 = b"NTLMSSP\0" + (2).to_bytes(4, "little") + bytes(12) + NTLM_CHALLENGE + bytes(16)
        return challenge("NTLM " + base64.b64encode(type2).decode())
    if (message[8:12] == (3).to_bytes(4, "little") and security_buffer(message, 28) == b"Domain"
            and security_buffer(message, 36) == b"User" and security_buffer(message, 12) == NTLM_LM
            and security_buffer(message, 20) == NTLM_NT):
        return Reply(200, b"ntlm ok")
    return Reply(403, b"bad type-3 message")


def test_ntlm_handshake_on_one_connection(trov, http_server):
    http_server.route("/n", ntlm_server)
    http_server.route("/again", Reply(200, b"again"))
    run = trov("--user=Domain\\User", "--password=Password", http_server.url("/n"), http_server.url("/again"))
    assert run.status == 0, run.stderr
    assert run.files() == {"n": b"ntlm ok", "again": b"again"}
    assert [r.conn for r in http_server.requests] == [0, 0, 0, 0]
    # The authenticated connection carries the next request without a header.
    assert http_server.requests[3].header("Authorization") is None


def test_ntlm_handshake_starts_again_on_a_new_connection(trov, http_server):
    # The bare challenge comes on a connection the server announces it
    # closes: the type-1 message opens the handshake on the next one. (A
    # close without the header races with the reuse check.)
    def reply(request):
        answer = ntlm_server(request)
        if request.header("Authorization") is None:
            answer.headers = list(answer.headers) + [("Connection", "close")]
        return answer

    http_server.route("/n", reply)
    run = trov("--user=Domain\\User", "--password=Password", http_server.url("/n"))
    assert run.status == 0, run.stderr
    assert [r.conn for r in http_server.requests] == [0, 1, 1]


def test_ntlm_wrong_password(trov, http_server):
    http_server.route("/n", lambda r: challenge("NTLM") if r.header("Authorization") is None
                      else ntlm_server(r) if r.header("Authorization") == "NTLM " + base64.b64encode(TYPE1).decode()
                      else challenge("NTLM"))
    run = trov("--user=Domain\\User", "--password=wrong", http_server.url("/n"))
    assert run.status == 6, run.stderr
    assert len(http_server.requests) == 3


# ---------------------------------------------------------- real servers

def test_nginx_basic(trov, make_nginx):
    server = make_nginx(extra_config="""
        location /private/ {
            auth_basic "trov";
            auth_basic_user_file htpasswd;
        }
""")
    # Relative to nginx's prefix, the fixture's directory.
    (server.dir / "htpasswd").write_text("u:{PLAIN}right\n")
    server.write("private/f.txt", "protected")
    ok = trov("--user=u", "--password=right", server.url("/private/f.txt"))
    assert ok.status == 0, ok.stderr + server.log()
    assert ok.files() == {"f.txt": b"protected"}
    refused = trov("-O", "other", "--user=u", "--password=wrong", server.url("/private/f.txt"))
    assert refused.status == 6, refused.stderr
    assert "Username/Password Authentication Failed." in refused.stderr


@pytest.mark.parametrize("algorithms", ["MD5", "SHA-256|MD5"])
def test_lighttpd_digest(trov, make_lighttpd, algorithms):
    # With two algorithms lighttpd sends one challenge for each, SHA-256 first.
    server = make_lighttpd(realm="trov realm", algorithms=algorithms)
    server.add_user("u", "right")
    server.write("private/f.txt", "digest protected")
    ok = trov("--user=u", "--password=right", server.url("/private/f.txt"))
    assert ok.status == 0, ok.stderr + server.log()
    assert ok.files() == {"f.txt": b"digest protected"}
    refused = trov("-O", "other", "--user=u", "--password=wrong", server.url("/private/f.txt"))
    assert refused.status == 6, refused.stderr


def test_squid_basic_proxy(trov, make_squid, http_server):
    proxy = make_squid(basic_users={"pu": "proxy secret"})
    http_server.route("/f", Reply(200, b"through squid"))
    env = {"http_proxy": proxy.url}
    ok = trov("--proxy-user=pu", "--proxy-password=proxy secret", http_server.url("/f"), env=env)
    assert ok.status == 0, ok.stderr + proxy.log()
    assert ok.files() == {"f": b"through squid"}
    # The proxy took the credentials; the origin never sees them.
    assert http_server.requests[0].header("Proxy-Authorization") is None
    refused = trov("-O", "other", "--proxy-user=pu", "--proxy-password=wrong", http_server.url("/f"), env=env)
    assert refused.status == 8, refused.stderr
    assert "ERROR 407" in refused.stderr
    assert len(http_server.requests) == 1


def test_crawl_to_another_host_gets_no_credentials(trov, http_server, make_http_server):
    # A link followed with --span-hosts leads to an origin the user did not
    # name: it gets neither the settings' credentials nor Basic at once.
    other = make_http_server()
    page = f'<a href="http://localhost:{other.port}/x">x</a>'.encode()
    http_server.route("/", lambda r: Reply(200, page, [("Content-Type", "text/html")])
                      if r.header("Authorization") == basic("u", "p") else challenge('Basic realm="r"'))
    other.route("/x", challenge('Basic realm="r"'))
    other.route("/robots.txt", Reply(404))
    http_server.route("/robots.txt", Reply(404))
    run = trov("-r", "-l", "1", "-H", "--user=u", "--password=p", "--auth-no-challenge", http_server.url("/"))
    assert http_server.requests[0].header("Authorization") == basic("u", "p"), run.stderr
    assert [r.header("Authorization") for r in other.requests if r.target == "/x"] == [None]
    assert run.status == 6
