// The TLS transport against a real TLS server on loopback.  The test
// process makes its own CA and certificates in memory; each case forks a
// client (which builds its own TLS context from the settings it was given)
// while the parent serves one TLS connection and then collects the client's
// exit status and log.

#include "openssl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "connect.h"
#include "init.h"
#include "log.h"

namespace {

// These stateless deleters tie OpenSSL objects to `unique_ptr`, so a certificate, key or
// connection is released when its owner goes out of scope or is reassigned.
struct pkey_free_fn { void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); } };
struct x509_free_fn { void operator()(X509 *p) const { X509_free(p); } };
struct ctx_free_fn { void operator()(SSL_CTX *p) const { SSL_CTX_free(p); } };
struct ssl_free_fn { void operator()(SSL *p) const { SSL_free(p); } };
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free_fn>;
using x509_ptr = std::unique_ptr<X509, x509_free_fn>;
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_free_fn>;
using ssl_ptr = std::unique_ptr<SSL, ssl_free_fn>;

// --- Test PKI.

struct alt_name {
  int type;  // GEN_DNS or GEN_IPADD
  std::string value;  // DNS text (may hold a NUL) or the address text
};

// A plan that names nothing but a common name gives an end-entity certificate that is valid now.
// Each test certificate states just its deviation from that.
struct cert_plan {
  std::string common_name;  // may hold a NUL; empty: no CN
  std::vector<alt_name> alt_names = {};
  // Starting an hour in the past makes a fresh certificate valid at once.
  long valid_from = -3600;  // seconds from now
  long valid_to = 30L * 86400;
  bool ca = false;
  // Null leaves the extended key usage extension out.
  const char *extended_usage = nullptr;
};

// Owns both halves, so it can be moved but not copied.
struct identity {
  pkey_ptr key;
  x509_ptr cert;
};

// For a self-signed certificate the caller passes the same object as `cert` and `issuer`.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // A failed assertion leaves this function but not its caller; the test is marked as failed while
  // `make_identity` goes on.
  ASSERT_NE(ext, nullptr);
  // The certificate takes a copy, so the extension is still ours to free; -1 appends it after the
  // existing ones.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Ownership moves upwards: each value belongs to its name and each name to the list, so the one
// call at the end frees them all.
void add_alt_names(X509 *cert, const std::vector<alt_name> &names) {
  GENERAL_NAMES *gens = sk_GENERAL_NAME_new_null();
  for (const alt_name &n : names) {
    GENERAL_NAME *gen = GENERAL_NAME_new();
    if (n.type == GEN_DNS) {
      ASN1_IA5STRING *s = ASN1_IA5STRING_new();
      // The explicit length keeps a NUL inside the name, which a C string would cut off.
      ASN1_STRING_set(s, n.value.data(), static_cast<int>(n.value.size()));
      GENERAL_NAME_set0_value(gen, GEN_DNS, s);
    } else {
      // The address text is turned into its binary form, 4 bytes for IPv4 or 16 for IPv6, as
      // certificates store it.
      GENERAL_NAME_set0_value(gen, GEN_IPADD, a2i_IPADDRESS(n.value.c_str()));
    }
    sk_GENERAL_NAME_push(gens, gen);
  }
  // The list is encoded into the certificate, not handed over, so it must still be freed below.
  X509_add1_ext_i2d(cert, NID_subject_alt_name, gens, 0, 0);
  GENERAL_NAMES_free(gens);
}

/// A certificate for `plan`, signed by `issuer` (self-signed when null).
identity make_identity(const cert_plan &plan, const identity *issuer, bool rsa = false) {
  // Counts across calls, because certificates from one issuer need different serial numbers.
  static long serial = 1;
  identity id;
  // The RSA size goes through a variadic argument, where nothing is converted, so it has to be a
  // `size_t` already.
  id.key.reset(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  id.cert.reset(X509_new());
  X509 *cert = id.cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), plan.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(cert), plan.valid_to);
  X509_set_pubkey(cert, id.key.get());
  X509_NAME *name = X509_get_subject_name(cert);
  // This entry is the `/O=Trov Tests` part of the issuer and subject names in the expected logs.
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Trov Tests"), -1, -1, 0);
  // Passing the length instead of -1 lets a common name with a NUL go in whole.
  if (!plan.common_name.empty())
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                               reinterpret_cast<const unsigned char *>(plan.common_name.data()),
                               static_cast<int>(plan.common_name.size()), -1, 0);
  X509 *signer = issuer ? issuer->cert.get() : cert;
  // The subject must be complete by now, since a self-signed certificate copies its own subject as
  // issuer.
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // Marks the certificate as an authority that may sign others, which chain verification demands
  // of an issuer.
  if (plan.ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  if (plan.extended_usage) add_ext(cert, signer, NID_ext_key_usage, plan.extended_usage);
  if (!plan.alt_names.empty()) add_alt_names(cert, plan.alt_names);
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // change after it would make the signature invalid.
  X509_sign(cert, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

// Set by the fixture before a suite's first test, without a trailing slash. The certificate files
// and the client's log live there.
std::string temp_dir;

// The key, when wanted, is written unencrypted after the certificate, so one file can serve as
// both.
std::string write_pem(const std::string &name, const identity &id, bool with_key) {
  std::string path = temp_dir + "/" + name + ".pem";
  FILE *fp = fopen(path.c_str(), "w");
  PEM_write_X509(fp, id.cert.get());
  if (with_key) PEM_write_PrivateKey(fp, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  fclose(fp);
  return path;
}

// DER has no markers to separate objects, so certificate and key go into two files, for example
// `client.der` and `client.key.der`.
std::string write_der(const std::string &name, const identity &id, bool key) {
  std::string path = temp_dir + "/" + name + (key ? ".key.der" : ".der");
  FILE *fp = fopen(path.c_str(), "wb");
  if (key)
    i2d_PrivateKey_fp(fp, id.key.get());
  else
    i2d_X509_fp(fp, id.cert.get());
  fclose(fp);
  return path;
}

alt_name dns(const char *text) { return {GEN_DNS, text}; }
// Keeps embedded NULs; the overload above stops at the first one.
alt_name dns(std::string text) { return {GEN_DNS, std::move(text)}; }
alt_name ipaddr(const char *text) { return {GEN_IPADD, text}; }

// Has one certificate for each situation the tests need. The cases pick theirs through a pointer
// to member, so the names are used in the `cert_cases` table.
struct pki {
  identity ca, other_ca;
  identity good, expired, not_yet, self_signed, untrusted, cn_only, san_without_dns, cn_with_nul, san_with_nul,
      san_not_ascii, client_purpose, client, rsa_server;
  std::string ca_file, client_pem, client_der, client_key_der;
};
pki *certs;

void make_pki() {
  // The object outlives all tests, which keeps `certs` valid. The fixture calls this function once
  // per suite; a second call replaces the identities, and their owners free the old ones.
  static pki p;
  certs = &p;
  p.ca = make_identity({.common_name = "Trov Test CA", .ca = true}, nullptr);
  p.other_ca = make_identity({.common_name = "Other CA", .ca = true}, nullptr);
  const std::vector<alt_name> www = {dns("www.example.test")};
  // Serves as the ordinary server certificate: an exact name, a one-label wildcard and both
  // loopback addresses.
  p.good = make_identity(
      {.common_name = "www.example.test", .alt_names = {dns("www.example.test"), dns("*.d.e"), ipaddr("127.0.0.1"),
                                                    ipaddr("::1")}},
      &p.ca);
  // The validity ran from two hours ago to one hour ago.
  p.expired = make_identity(
      {.common_name = "www.example.test", .alt_names = www, .valid_from = -7200, .valid_to = -3600}, &p.ca);
  p.not_yet = make_identity({.common_name = "www.example.test", .alt_names = www, .valid_from = 86400}, &p.ca);
  p.self_signed = make_identity({.common_name = "www.example.test", .alt_names = www}, nullptr);
  // Its issuer is missing from the CA file that clients are given, so the chain ends at an unknown
  // root.
  p.untrusted = make_identity({.common_name = "www.example.test", .alt_names = www}, &p.other_ca);
  p.cn_only = make_identity({.common_name = "cn.example.test"}, &p.ca);
  // With an address but no DNS name among the alternatives, this covers both the fallback to the
  // common name and the match of a numeric host.
  p.san_without_dns = make_identity({.common_name = "cn.example.test", .alt_names = {ipaddr("10.0.0.1")}}, &p.ca);
  // The length has to be given, or the string would end at the NUL: 9 characters, the NUL and 13
  // more make 23.
  p.cn_with_nul = make_identity({.common_name = std::string("evil.test\0.example.test", 23)}, &p.ca);
  // Here 9 characters, the NUL and the `x` make 11.
  p.san_with_nul =
      make_identity({.common_name = "evil.test", .alt_names = {dns(std::string("evil.test\0x", 11))}}, &p.ca);
  // A one-byte Latin-1 "\xe9" that reads as two bytes of UTF-8.
  p.san_not_ascii = make_identity({.common_name = "cafe.test", .alt_names = {dns("caf\xe9.test")}}, &p.ca);
  // The usage allows clients alone, so verifying it as a server certificate fails on its purpose.
  p.client_purpose =
      make_identity({.common_name = "www.example.test", .alt_names = www, .extended_usage = "clientAuth"}, &p.ca);
  p.client = make_identity({.common_name = "client"}, &p.ca);
  // An RSA key is needed for the cipher suite with RSA key exchange, which the other,
  // elliptic-curve certificates cannot serve.
  p.rsa_server = make_identity({.common_name = "www.example.test", .alt_names = www}, &p.ca, true);
  // Written without the key; the clients load it as their trusted root.
  p.ca_file = write_pem("ca", p.ca, false);
  p.client_pem = write_pem("client", p.client, true);
  p.client_der = write_der("client", p.client, false);
  p.client_key_der = write_der("client", p.client, true);
}

// --- One server connection and one forked client.

struct server_setup {
  const identity *cert = nullptr;  // null: plain TCP, no TLS
  // TLS version constants; zero leaves the library's limit in place.
  int min_version = 0, max_version = 0;
  const char *ciphers = nullptr;
  bool require_client_cert = false;
  /// What the server does on the accepted connection (`ssl` null for plain).
  std::function<void(SSL *ssl, int fd)> behave;
};

// What the parent knows after a case: the child's exit status and log, plus what the server side
// saw in the handshake.
struct client_run {
  int status = -1;
  std::string log;
  int server_version = 0;  // negotiated TLS version, 0 without a handshake
  std::string server_name;  // the server-name indication received
};

/// Reads until the client closes, so the server stays silent but present.
void wait_for_close(SSL *ssl, int fd) {
  // The data is discarded. The receive timeout that `run_client` puts on the socket also ends
  // these loops.
  char buf[256];
  if (ssl)
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  else
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Needs a non-null `setup.cert`; `run_client` handles plain connections without coming here.
ctx_ptr server_context(const server_setup &setup) {
  ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), setup.cert->cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), setup.cert->key.get());
  if (setup.min_version) SSL_CTX_set_min_proto_version(ctx.get(), setup.min_version);
  if (setup.max_version) SSL_CTX_set_max_proto_version(ctx.get(), setup.max_version);
  // This list governs TLS 1.2 and older; TLS 1.3 suites are configured separately.
  if (setup.ciphers) SSL_CTX_set_cipher_list(ctx.get(), setup.ciphers);
  if (setup.require_client_cert) {
    // The store takes its own reference, so the CA stays owned by `certs`.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), certs->ca.cert.get());
    // Without the second flag a client that sends no certificate would still be accepted.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

/// Serves one connection as `setup` says while a forked child runs
/// `client` on a socket connected to it, with the settings `configure`
/// made.  The child's return value is its exit status.
client_run run_client(const server_setup &setup, const std::function<void()> &configure,
                      const std::function<int(int fd)> &client) {
  client_run result;
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port is still zero here, so the system picks a free one, and `getsockname` reads it back.
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), len), 0);
  // Listening before the fork means the child's connect cannot come too early; it waits in the
  // queue until the parent accepts.
  EXPECT_EQ(listen(listener, 4), 0);
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  const int port = ntohs(sa.sin_port);
  const std::string log_path = temp_dir + "/client.log";

  // The child gets a copy of the memory, including `certs`, so the settings it changes do not
  // reach the parent or the next case.
  pid_t pid = fork();
  if (pid == 0) {
    close(listener);
    // Starts from default options; `configure` comes after the common settings so that it can
    // override them.
    opt = options{};
    opt.cacertificate = certs->ca_file;
    opt.readtimeout = 30;
    configure();
    log_init(log_path.c_str(), false);
    ip_address ip;
    inet_pton(AF_INET, "127.0.0.1", ip.address.data());
    int fd = connect_to_ip(ip, port, nullptr);
    // 99 stands for a failed TCP connection and lies apart from the small codes the clients
    // return.
    int status = fd < 0 ? 99 : client(fd);
    if (fd >= 0) fd_close(fd);
    // `_exit` flushes no buffers, so the log has to be written out first.
    logflush();
    // Leaves without the normal exit steps; otherwise the child would return into the test runner
    // and carry on with the suite.
    _exit(status);
  }

  // A safety net so that a faulty client cannot hang the suite.
  pollfd pfd{listener, POLLIN, 0};
  // If no client connects within 60 seconds, the server part is skipped and the child's status is
  // collected below.
  if (poll(&pfd, 1, 60000) == 1) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Bounds each blocking read on the server side as well.
    timeval limit{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!setup.cert) {
      setup.behave(nullptr, fd);
    } else {
      ctx_ptr ctx = server_context(setup);
      ssl_ptr ssl(SSL_new(ctx.get()));
      SSL_set_fd(ssl.get(), fd);
      // A failed handshake is no test failure here, since several cases want one. The version then
      // stays 0 and `behave` is not run.
      if (SSL_accept(ssl.get()) == 1) {
        result.server_version = SSL_version(ssl.get());
        if (const char *name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) result.server_name = name;
        setup.behave(ssl.get(), fd);
      }
      // The error queue would otherwise be copied into the next forked client, whose log could
      // then show errors of an earlier server.
      ERR_clear_error();
    }
    // The SSL object does not own the descriptor, so it is closed by hand. This comes before the
    // wait, so a client still reading sees the connection end.
    close(fd);
  }
  close(listener);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // Death by a signal becomes 128 plus its number, for example 139 for signal 11, and so does not
  // look like a client's own code.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  // Read after the child has ended, when the log is complete, and then removed so that the next
  // case cannot pick it up.
  result.log = read_file(log_path);
  unlink(log_path.c_str());
  return result;
}

void no_settings() {}

/// The client of the certificate cases: 0 when the check passed, 1 when it
/// failed, 2 when the connection could not be set up.
std::function<int(int)> check_as(std::string host) {
  // The host is captured by value because the returned function outlives this call.
  return [host](int fd) {
    if (!ssl_init() || !ssl_connect_trov(fd, host)) return 2;
    return ssl_check_certificate(fd, host) ? 0 : 1;
  };
}

class OpensslTest : public ::testing::Test {
 protected:
  // Runs once for each suite built on this fixture, so the parametrised certificate suite gets its
  // own directory and certificates.
  static void SetUpTestSuite() {
    // A server writing to a client that has already gone should get an error, not be killed by the
    // signal.
    signal(SIGPIPE, SIG_IGN);
    // `mkdtemp` replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/openssl_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    temp_dir = dir;
    make_pki();
  }
  static void TearDownTestSuite() {
    // The list must match the files `make_pki` writes, because `rmdir` removes just an empty
    // directory.
    for (const char *name : {"ca.pem", "client.pem", "client.der", "client.key.der"})
      unlink((temp_dir + "/" + name).c_str());
    rmdir(temp_dir.c_str());
  }
};

// --- Certificate checks.

struct cert_case {
  const char *label;
  // A pointer to member, since the table is built before any certificate exists; the test applies
  // it to `certs` later.
  identity pki::*cert;
  const char *host;
  bool check;  // the checkcertificate setting
  int status;  // 0 accepted, 1 refused
  const char *log;
};

// Failure messages then show the label instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const cert_case &c) { return os << c.label; }

// The closing hint for the usual host. Rows that fail on verification alone omit it, and the test
// adds it.
const char insecure[] = "To connect to www.example.test insecurely, use `--no-check-certificate'.\n";

// Logs are given in full. With checking off, the same fault reads WARNING, the status is 0 and no
// hint follows. Names with a NUL must not match by their visible front part, and a name list
// without DNS entries falls back to the common name.
const cert_case cert_cases[] = {
    {"valid", &pki::good, "www.example.test", true, 0, ""},
    {"wildcard_one_label", &pki::good, "w.d.e", true, 0, ""},
    {"wildcard_two_labels", &pki::good, "a.b.d.e", true, 1,
     "ERROR: no certificate subject alternative name matches\n\trequested host name 'a.b.d.e'.\n"
     "To connect to a.b.d.e insecurely, use `--no-check-certificate'.\n"},
    {"wrong_host", &pki::good, "other.test", true, 1,
     "ERROR: no certificate subject alternative name matches\n\trequested host name 'other.test'.\n"
     "To connect to other.test insecurely, use `--no-check-certificate'.\n"},
    {"wrong_host_unchecked", &pki::good, "other.test", false, 0,
     "WARNING: no certificate subject alternative name matches\n\trequested host name 'other.test'.\n"},
    {"ip_entry", &pki::good, "127.0.0.1", true, 0, ""},
    {"ipv6_entry", &pki::good, "::1", true, 0, ""},
    {"ip_not_listed", &pki::good, "127.0.0.2", true, 1,
     "ERROR: no certificate subject alternative name matches\n\trequested host name '127.0.0.2'.\n"
     "To connect to 127.0.0.2 insecurely, use `--no-check-certificate'.\n"},
    {"expired", &pki::expired, "www.example.test", true, 1,
     "ERROR: cannot verify www.example.test's certificate, issued by '/O=Trov Tests/CN=Trov Test CA':\n"
     "  Issued certificate has expired.\n"},
    // A chain fault does not stop the name check: both are reported.
    {"expired_and_wrong_host", &pki::expired, "other.test", true, 1,
     "ERROR: cannot verify other.test's certificate, issued by '/O=Trov Tests/CN=Trov Test CA':\n"
     "  Issued certificate has expired.\n"
     "ERROR: no certificate subject alternative name matches\n\trequested host name 'other.test'.\n"
     "To connect to other.test insecurely, use `--no-check-certificate'.\n"},
    {"not_yet_valid", &pki::not_yet, "www.example.test", true, 1,
     "ERROR: cannot verify www.example.test's certificate, issued by '/O=Trov Tests/CN=Trov Test CA':\n"
     "  Issued certificate not yet valid.\n"},
    {"self_signed", &pki::self_signed, "www.example.test", true, 1,
     "ERROR: cannot verify www.example.test's certificate, issued by '/O=Trov Tests/CN=www.example.test':\n"
     "  Self-signed certificate encountered.\n"},
    {"self_signed_unchecked", &pki::self_signed, "www.example.test", false, 0,
     "WARNING: cannot verify www.example.test's certificate, issued by '/O=Trov Tests/CN=www.example.test':\n"
     "  Self-signed certificate encountered.\n"},
    {"untrusted_root", &pki::untrusted, "www.example.test", true, 1,
     "ERROR: cannot verify www.example.test's certificate, issued by '/O=Trov Tests/CN=Other CA':\n"
     "  Unable to locally verify the issuer's authority.\n"},
    {"other_verify_error", &pki::client_purpose, "www.example.test", true, 1,
     "ERROR: cannot verify www.example.test's certificate, issued by '/O=Trov Tests/CN=Trov Test CA':\n"
     "  unsuitable certificate purpose\n"},
    {"common_name", &pki::cn_only, "cn.example.test", true, 0, ""},
    {"common_name_mismatch", &pki::cn_only, "other.test", true, 1,
     "    ERROR: certificate common name 'cn.example.test' doesn't match requested host name 'other.test'.\n"
     "To connect to other.test insecurely, use `--no-check-certificate'.\n"},
    {"no_dns_entry_uses_common_name", &pki::san_without_dns, "cn.example.test", true, 0, ""},
    {"numeric_host_uses_ip_entry", &pki::san_without_dns, "10.0.0.1", true, 0, ""},
    {"common_name_with_nul", &pki::cn_with_nul, "evil.test", true, 1,
     "    ERROR: certificate common name is invalid (contains a NUL character).\n"
     "    This may be an indication that the host is not who it claims to be\n"
     "    (that is, it is not the real 'evil.test').\n"
     "To connect to evil.test insecurely, use `--no-check-certificate'.\n"},
    {"alt_name_with_nul", &pki::san_with_nul, "evil.test", true, 1,
     "ERROR: no certificate subject alternative name matches\n\trequested host name 'evil.test'.\n"
     "To connect to evil.test insecurely, use `--no-check-certificate'.\n"},
    {"alt_name_not_ascii", &pki::san_not_ascii, "caf\xc3\xa9.test", true, 1,
     "ERROR: no certificate subject alternative name matches\n\trequested host name 'caf\\303\\251.test'.\n"
     "To connect to caf\\303\\251.test insecurely, use `--no-check-certificate'.\n"},
};

class CertificateTest : public OpensslTest, public ::testing::WithParamInterface<cert_case> {};

TEST_P(CertificateTest, ReportsEachFaultExactly) {
  const cert_case &c = GetParam();
  server_setup setup{.cert = &(certs->*c.cert), .behave = wait_for_close};
  client_run run = run_client(setup, [&] { opt.checkcertificate = c.check; }, check_as(c.host));
  EXPECT_EQ(run.status, c.status);
  // The `self_signed` row stops after the reason, so the hint is appended. The `wrong_host` row
  // already holds one with its own host name and is left alone.
  std::string expected = c.log;
  // The "insecurely" hint closes every refused verification failure.
  if (c.status == 1 && expected.find("insecurely") == std::string::npos) expected += insecure;
  // Comparing the whole log also catches extra lines; an accepted certificate must leave it empty.
  EXPECT_EQ(run.log, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CertificateTest, ::testing::ValuesIn(cert_cases),
                         [](const auto &info) { return std::string(info.param.label); });

TEST_F(OpensslTest, DebugShowsTheCertificateAndTheSuccess) {
  server_setup setup{.cert = &certs->good, .behave = wait_for_close};
  client_run run = run_client(setup, [] { log_set_levels({.debug = true}); }, check_as("www.example.test"));
  EXPECT_EQ(run.status, 0);
  // Debug output also holds varying values such as socket numbers and pointers, so the test looks
  // for fixed pieces.
  EXPECT_NE(run.log.find("certificate:\n  subject: /O=Trov Tests/CN=www.example.test\n"
                         "  issuer:  /O=Trov Tests/CN=Trov Test CA\n"),
            std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("X509 certificate successfully verified and matches host www.example.test\n"),
            std::string::npos);
  EXPECT_NE(run.log.find("Initiating SSL handshake.\n"), std::string::npos);
  EXPECT_NE(run.log.find("Handshake successful; connected socket "), std::string::npos);
  EXPECT_NE(run.log.find("/SSL 0x"), std::string::npos);  // the close line
}

TEST_F(OpensslTest, SendsServerNameOnlyForHostNames) {
  // The server-name extension may carry host names but no literal addresses. The certificate lists
  // both hosts, so both checks pass.
  for (const char *host : {"www.example.test", "127.0.0.1"}) {
    server_setup setup{.cert = &certs->good, .behave = wait_for_close};
    client_run run = run_client(setup, no_settings, check_as(host));
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(run.server_name, std::string(host) == "127.0.0.1" ? "" : host);
  }
}

// --- Host-name patterns.

TEST(PatternMatch, HonoursWildcardsOnlyInTheLeftMostLabel) {
  // A `*` may stand for nothing, so `*.d.e` matches `.d.e`, but it does not cross a dot, so
  // `a.b.d.e` fails. In `a*b*c.d.e` against `axbyyc.d.e` the stars take `x` and `yy`. Wildcards
  // are refused in `*.e`, after `xn--` and in address-like patterns, while letter case is ignored.
  struct {
    const char *pattern, *host;
    bool match;
  } cases[] = {
      {"*.d.e", "w.d.e", true},          {"*.d.e", ".d.e", true},        {"*.d.e", "a.b.d.e", false},
      {"*.d.e", "d.e", false},           {"f*o.d.e", "fo.d.e", true},    {"f*o.d.e", "foo.d.e", true},
      {"f*o.d.e", "fxy.d.e", false},     {"*.D.E", "W.d.e", true},       {"www.Example.test", "WWW.example.TEST", true},
      {"*", "localhost", false},         {"*.e", "d.e", false},          {"a.*.e", "a.b.e", false},
      {"xn--*.d.e", "xn--abc.d.e", false}, {"*.127.0.1", "127.127.0.1", false}, {"127.0.0.1", "127.0.0.1", true},
      {"www.example.test", "www.example.tes", false}, {"*.d.e.", "w.d.e.", false}, {"**.d.e", "w.d.e", true},
      {"a*b*c.d.e", "axbyyc.d.e", true}, {"a*b*c.d.e", "axbyyd.d.e", false}, {"*b*.d.e", "ab.c.d.e", false},
      // Many "*"s against a long label: answered without trying every split.
      {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b.d.e",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.d.e", false},
  };
  for (const auto &c : cases) EXPECT_EQ(pattern_match(c.pattern, c.host), c.match) << c.pattern << " vs " << c.host;
}

// --- Transport.

/// Writes `text`, then ends the connection as `close_notify` says.
std::function<void(SSL *, int)> send_and_close(std::string text, bool close_notify) {
  // Captures by value, so the text is still there when the server runs it after this function has
  // returned.
  return [=](SSL *ssl, int) {
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    // Without the shutdown, `run_client` just closes the socket and the client sees the stream end
    // with no TLS closing message.
    if (close_notify) SSL_shutdown(ssl);
  };
}

/// Reads everything into the log as "read <n>: <text>" lines, ending with
/// "end <result> <errno>"; exit status 0 when the last read returned 0.
int read_all(int fd) {
  if (!ssl_init() || !ssl_connect_trov(fd, "www.example.test")) return 2;
  char buf[4096];
  ssize_t n;
  // With -1 the wait is governed by `opt.readtimeout`, which the silent-server tests depend on.
  while ((n = fd_read(fd, buf, sizeof buf, -1)) > 0)
    logprintf(LOG_IN_ALL_MODES, "read %zd: %.*s\n", n, static_cast<int>(n), buf);
  // Saved at once, since logging may change `errno` before the exit status is chosen.
  int err = errno;
  logprintf(LOG_IN_ALL_MODES, "end %zd %s\n", n, n < 0 ? fd_errstr(fd) : "");
  errno = err;
  // Status 3 singles out a timeout, 1 is another read error and 2 a failed setup.
  return n == 0 ? 0 : (err == ETIMEDOUT ? 3 : 1);
}

TEST_F(OpensslTest, ReadsToCloseNotifyAndToAPlainClose) {
  // Both endings must read as a normal end of data: 22 bytes, then 0.
  for (bool close_notify : {true, false}) {
    server_setup setup{.cert = &certs->good, .behave = send_and_close("body of unknown length", close_notify)};
    client_run run = run_client(setup, no_settings, read_all);
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(run.log, "read 22: body of unknown length\nend 0 \n");
  }
}

TEST_F(OpensslTest, PeekLeavesTheBytesForTheRead) {
  server_setup setup{.cert = &certs->good, .behave = send_and_close("HTTP/1.1 200 OK\r\n", true)};
  client_run run = run_client(setup, no_settings, [](int fd) {
    if (!ssl_init() || !ssl_connect_trov(fd, "www.example.test")) return 2;
    char peeked[8] = {}, got[32] = {};
    // Peeking takes 4 of the 17 bytes, and the read after it must still return all 17 from the
    // start. The different codes show which step failed.
    if (fd_peek(fd, peeked, 4, -1) != 4) return 3;
    if (fd_read(fd, got, sizeof got, -1) != 17) return 4;
    return std::string(peeked, 4) == "HTTP" && std::string(got, 17) == "HTTP/1.1 200 OK\r\n" ? 0 : 5;
  });
  EXPECT_EQ(run.status, 0);
}

TEST_F(OpensslTest, BytesAlreadyDecryptedNeedNoReadableSocket) {
  // One record, read in two parts: the second part is inside OpenSSL, not in
  // the socket, and the server sends nothing more.
  server_setup setup{.cert = &certs->good, .behave = [](SSL *ssl, int fd) {
                       SSL_write(ssl, "0123456789", 10);
                       // Keeps the connection open, so the second read cannot be ended by a close.
                       wait_for_close(ssl, fd);
                     }};
  // If the second read waited for the socket, it would time out after 5 seconds and the case would
  // fail.
  client_run run = run_client(setup, [] { opt.readtimeout = 5; }, [](int fd) {
    if (!ssl_init() || !ssl_connect_trov(fd, "www.example.test")) return 2;
    char head[4], rest[16];
    // Takes `0123` and leaves `456789` decrypted in the library.
    if (fd_read(fd, head, sizeof head, -1) != 4) return 3;
    return fd_read(fd, rest, sizeof rest, -1) == 6 && std::string(rest, 6) == "456789" ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0);
}

TEST_F(OpensslTest, CorruptRecordIsAnErrorWithTheLibraryText) {
  server_setup setup{.cert = &certs->good, .behave = [](SSL *ssl, int fd) {
                       SSL_write(ssl, "partial", 7);
                       // An application-data record that fails decryption.
                       const char junk[] = "\x17\x03\x03\x00\x20" "0123456789abcdef0123456789abcdef";
                       // Written straight to the socket, past the SSL object, so the bytes go out
                       // unencrypted. The size less one drops the string's final NUL. The literal
                       // is split because the hex escape would otherwise swallow the digits after
                       // it.
                       ASSERT_EQ(write(fd, junk, sizeof junk - 1), static_cast<ssize_t>(sizeof junk - 1));
                       wait_for_close(nullptr, fd);
                     }};
  client_run run = run_client(setup, no_settings, read_all);
  EXPECT_EQ(run.status, 1) << run.log;
  // Searching backwards from position 0 tests for a prefix; the library's text after it is left
  // open.
  EXPECT_EQ(run.log.rfind("read 7: partial\nend -1 error:", 0), 0u) << run.log;
}

TEST_F(OpensslTest, SilentServerTimesOutInsteadOfHanging) {
  // TLS 1.3 servers send session tickets after the handshake, so the socket
  // turns readable without any application data.
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    // Capping the server's version makes each round use the protocol it is meant to test.
    server_setup setup{.cert = &certs->good, .max_version = version, .behave = wait_for_close};
    client_run run = run_client(setup, [] { opt.readtimeout = 0.2; }, read_all);
    EXPECT_EQ(run.status, 3) << run.log;
    // A lone end line shows that the session tickets were taken neither as data nor as the end of
    // the stream.
    EXPECT_EQ(run.log, "end -1 Connection timed out\n");
    EXPECT_EQ(run.server_version, version);
  }
}

TEST_F(OpensslTest, PeekTimesOutOnASilentServer) {
  server_setup setup{.cert = &certs->good, .behave = wait_for_close};
  client_run run = run_client(setup, [] { opt.readtimeout = 0.2; }, [](int fd) {
    if (!ssl_init() || !ssl_connect_trov(fd, "www.example.test")) return 2;
    char buf[8];
    // Cleared so that a leftover value cannot pass for a timeout.
    errno = 0;
    return fd_peek(fd, buf, sizeof buf, -1) == -1 && errno == ETIMEDOUT ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0);
}

TEST_F(OpensslTest, WritesReachTheServer) {
  std::string received;
  // The server runs in the parent, so capturing `received` by reference works; a variable set in
  // the client would be lost with the child.
  server_setup setup{.cert = &certs->good, .behave = [&](SSL *ssl, int) {
                       char buf[64];
                       int n = SSL_read(ssl, buf, sizeof buf);
                       if (n > 0) received.assign(buf, static_cast<size_t>(n));
                     }};
  client_run run = run_client(setup, no_settings, [](int fd) {
    if (!ssl_init() || !ssl_connect_trov(fd, "www.example.test")) return 2;
    return fd_write(fd, "GET / HTTP/1.1\r\n", 16, -1) == 16 ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(received, "GET / HTTP/1.1\r\n");
}

// --- Handshake.

TEST_F(OpensslTest, HandshakeWithAPlainServerPrintsTheLibraryErrors) {
  server_setup setup{.behave = [](SSL *, int fd) {
    char buf[512];
    // Waits for the client's first handshake message, then answers in plain text, which the client
    // cannot parse as TLS.
    if (read(fd, buf, sizeof buf) > 0) {
      const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      ASSERT_GT(write(fd, reply, sizeof reply - 1), 0);
    }
  }};
  client_run run = run_client(setup, [] { log_set_levels({.debug = true}); }, check_as("www.example.test"));
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.log.find("SSL handshake failed.\nOpenSSL: error:"), std::string::npos) << run.log;
}

TEST_F(OpensslTest, HandshakeTimesOutWithoutLibraryErrors) {
  // Accepts the connection and stays silent, so the handshake can end just by the client's
  // timeout.
  server_setup setup{.behave = [](SSL *, int fd) { wait_for_close(nullptr, fd); }};
  client_run run = run_client(setup, [] { opt.readtimeout = 0.2; log_set_levels({.debug = true}); }, [](int fd) {
    if (!ssl_init()) return 2;
    errno = 0;
    return !ssl_connect_trov(fd, "www.example.test") && errno == ETIMEDOUT ? 0 : 1;
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.log.find("SSL handshake timed out.\n"), std::string::npos) << run.log;
  // A timeout has its own message and must not be dressed up as a library error.
  EXPECT_EQ(run.log.find("OpenSSL:"), std::string::npos) << run.log;
}

TEST_F(OpensslTest, ProtocolChoices) {
  struct {
    int secureprotocol;  // keyword index: auto, sslv2, sslv3, tlsv1, tlsv1_1, tlsv1_2, pfs
    int server_version;
  } cases[] = {{0, TLS1_3_VERSION}, {5, TLS1_2_VERSION}, {6, TLS1_3_VERSION}};
  // The server sets no limits, so the negotiated version shows the client's choice: index 5 holds
  // it to TLS 1.2, while 0 and 6 reach 1.3.
  for (const auto &c : cases) {
    server_setup setup{.cert = &certs->good, .behave = wait_for_close};
    client_run run = run_client(setup, [&] { opt.secureprotocol = c.secureprotocol; }, check_as("www.example.test"));
    EXPECT_EQ(run.status, 0) << c.secureprotocol << run.log;
    EXPECT_EQ(run.server_version, c.server_version) << c.secureprotocol;
  }
}

TEST_F(OpensslTest, PfsRefusesRsaKeyExchange) {
  for (int protocol : {0, 6}) {
    // `AES128-SHA` exchanges keys with the RSA key itself and so lacks forward secrecy. The cap at
    // TLS 1.2 matters because under 1.3 this cipher list would not apply.
    server_setup setup{.cert = &certs->rsa_server, .max_version = TLS1_2_VERSION, .ciphers = "AES128-SHA",
                       .behave = wait_for_close};
    client_run run = run_client(setup, [&] { opt.secureprotocol = protocol; }, check_as("www.example.test"));
    // The same server is accepted with the automatic setting and refused during the handshake with
    // `pfs`.
    EXPECT_EQ(run.status, protocol == 6 ? 2 : 0) << protocol << run.log;
  }
}

TEST_F(OpensslTest, SslVersionsFailCleanly) {
  for (int protocol : {1, 2}) {
    // The server function does nothing but must exist, because calling an empty `std::function`
    // throws. The client's codes are reversed: 0 means that initialisation failed as expected.
    client_run run = run_client({.behave = [](SSL *, int) {}}, [&] { opt.secureprotocol = protocol; },
                                [](int) { return ssl_init() ? 1 : 0; });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.log, "OpenSSL: error:0A0000BF:SSL routines::no protocols available\n");
  }
}

TEST_F(OpensslTest, IgnoresTheEntropyDaemon) {
  client_run run = run_client({.behave = [](SSL *, int) {}}, [] {
    opt.egdfile = "/nonexistent/egd";
    log_set_levels({.debug = true});
  }, [](int) { return ssl_init() ? 0 : 1; });
  // The setting is reported and ignored, so initialisation must still succeed.
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.log.find("Ignoring --egd-file: entropy daemons are not supported.\n"), std::string::npos);
}

// --- Client certificates.

/// A server that wants a client certificate from the test CA and answers
/// "hello" to a client it accepted.
server_setup client_cert_server(int max_version) {
  // Passing 0 for `max_version` sets no cap, which lets TLS 1.3 be negotiated.
  return {.cert = &certs->good, .max_version = max_version, .require_client_cert = true,
          .behave = send_and_close("hello", true)};
}

TEST_F(OpensslTest, ClientCertificateInPemAndDer) {
  const std::function<void()> settings[] = {
      [] { opt.certificate = certs->client_pem; },  // the key comes from the same file
      [] {
        opt.certificate = certs->client_der;
        // Type 1 goes with the DER files written by `write_der`; the PEM case keeps the default
        // types.
        opt.certificatetype = 1;
        opt.privatekey = certs->client_key_der;
        opt.privatekeytype = 1;
      },
  };
  for (const auto &configure : settings) {
    client_run run = run_client(client_cert_server(0), configure, read_all);
    // The greeting arrives only if the server accepted the certificate, so reading it proves more
    // than a finished client handshake.
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(run.log, "read 5: hello\nend 0 \n");
  }
}

TEST_F(OpensslTest, MissingClientCertificateFails) {
  // Under TLS 1.2 the handshake fails; under TLS 1.3 the refusal arrives
  // with the first read.
  client_run run12 = run_client(client_cert_server(TLS1_2_VERSION), no_settings, check_as("www.example.test"));
  EXPECT_EQ(run12.status, 2);
  EXPECT_EQ(run12.log.rfind("OpenSSL: error:", 0), 0u) << run12.log;
  // A TLS 1.3 client finishes its handshake before the server has judged its certificate, so this
  // run has to read before it can see the refusal.
  client_run run13 = run_client(client_cert_server(0), no_settings, read_all);
  EXPECT_EQ(run13.status, 1);
  EXPECT_NE(run13.log.find("end -1 error:"), std::string::npos) << run13.log;
}

TEST_F(OpensslTest, UnusableClientKeyFailsTheInitialisation) {
  client_run run = run_client({.behave = [](SSL *, int) {}}, [] {
    opt.certificate = certs->client_pem;
    opt.privatekey = certs->ca_file;  // a certificate, not a key
  }, [](int) { return ssl_init() ? 1 : 0; });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.log.rfind("OpenSSL: error:", 0), 0u) << run.log;
}

}  // namespace
