// TLS over OpenSSL 3.  One client context serves the whole run.  Sockets are
// non-blocking, so every OpenSSL call that wants to read or write is driven
// by poll against one `readtimeout` deadline per operation; nothing here
// blocks past that limit.

#include "openssl.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "connect.h"
#include "init.h"
#include "log.h"
#include "ptimer.h"
#include "url.h"
#include "utils.h"

namespace {

// Values of the `secureprotocol` setting, in the order of its keywords.
enum { PROTO_AUTO, PROTO_SSLV2, PROTO_SSLV3, PROTO_TLSV1, PROTO_TLSV1_1, PROTO_TLSV1_2, PROTO_PFS };
// Values of `certificatetype` and `privatekeytype`.
enum { CERT_TYPE_PEM = 0 };

struct ssl_ctx_free_fn { void operator()(SSL_CTX *p) const { SSL_CTX_free(p); } };
struct ssl_free_fn { void operator()(SSL *p) const { SSL_free(p); } };
struct x509_free_fn { void operator()(X509 *p) const { X509_free(p); } };
struct general_names_free_fn { void operator()(GENERAL_NAMES *p) const { GENERAL_NAMES_free(p); } };
struct octet_string_free_fn { void operator()(ASN1_OCTET_STRING *p) const { ASN1_OCTET_STRING_free(p); } };
struct dir_close_fn { void operator()(DIR *p) const { closedir(p); } };
struct openssl_free_fn {
  void operator()(void *p) const { OPENSSL_free(p); }
};

using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, ssl_ctx_free_fn>;
using ssl_ptr = std::unique_ptr<SSL, ssl_free_fn>;
using x509_ptr = std::unique_ptr<X509, x509_free_fn>;
using general_names_ptr = std::unique_ptr<GENERAL_NAMES, general_names_free_fn>;
using octet_string_ptr = std::unique_ptr<ASN1_OCTET_STRING, octet_string_free_fn>;
using openssl_string = std::unique_ptr<char, openssl_free_fn>;
using dir_ptr = std::unique_ptr<DIR, dir_close_fn>;

/// The run's client context, created by the first successful `ssl_init`.
ssl_ctx_ptr ssl_ctx;
bool openssl_loaded = false;

/// State of one TLS connection, bound to its descriptor as transport context.
struct tls_context {
  ssl_ptr connection;
  /// OpenSSL's text for the last failed operation; empty when the failure
  /// was a system error (or a time-out), so that its errno text is shown.
  std::string last_error;
  /// After a fatal error or a time-out the session is not shut down.
  bool broken = false;
  /// A failure met while filling a read with already-received records,
  /// reported by the next read.
  struct deferred_failure {
    int error;        ///< SSL_get_error code
    int saved_errno;  ///< errno after the failed call
    std::string text;  ///< the queued OpenSSL errors
  };
  std::optional<deferred_failure> deferred;
};

/// The contexts of the live TLS descriptors; the transport table gets the
/// plain pointer, the entry is dropped when the descriptor is closed.
std::unordered_map<int, std::unique_ptr<tls_context>> tls_connections;

/// Digits needed to show a pointer in hexadecimal.
constexpr int pointer_digits = static_cast<int>(2 * sizeof(void *));
/// The record buffer of a connection under read-ahead: four full records per
/// read() from the socket.  The library moves the unread rest of the buffer
/// to its front before each record, so a larger buffer saves read() calls
/// but copies more: sixteen records would copy each byte 7.5 times more.
constexpr size_t tls_read_buffer_size = 64 * 1024;

unsigned long pointer_value(const void *p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

/// Takes every queued OpenSSL error, oldest first, emptying the queue.
std::vector<std::string> take_errors() {
  std::vector<std::string> texts;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    texts.emplace_back(buf);
  }
  return texts;
}

void print_errors() {
  for (const std::string &text : take_errors()) logprintf(LOG_UNLESS_QUIET, "OpenSSL: %s\n", text.c_str());
}

std::string joined_errors() {
  std::string joined;
  for (const std::string &text : take_errors()) {
    if (!joined.empty()) joined += "; ";
    joined += text;
  }
  return joined;
}

// --- Context creation.

/// Seeds the generator when it reports too little entropy: true when seeded.
bool seed_rng() {
  if (RAND_status() == 1) return true;
  std::string file;
  if (opt.randomfile) {
    file = *opt.randomfile;
  } else {
    char buf[4096];
    if (const char *name = RAND_file_name(buf, sizeof buf)) file = name;
  }
  if (!file.empty()) RAND_load_file(file.c_str(), 16384);
  ERR_clear_error();
  return RAND_status() == 1;
}

int file_type(int setting) { return setting == CERT_TYPE_PEM ? SSL_FILETYPE_PEM : SSL_FILETYPE_ASN1; }

/// A client context for the `secureprotocol` setting, or null with the
/// reason queued as an OpenSSL error.
ssl_ctx_ptr new_context() {
  if (opt.secureprotocol == PROTO_SSLV2 || opt.secureprotocol == PROTO_SSLV3) {
    // This library speaks no SSL 2 or 3.
    ERR_raise(ERR_LIB_SSL, SSL_R_NO_PROTOCOLS_AVAILABLE);
    return nullptr;
  }
  ssl_ctx_ptr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  int version = 0;
  switch (opt.secureprotocol) {
    case PROTO_TLSV1: version = TLS1_VERSION; break;
    case PROTO_TLSV1_1: version = TLS1_1_VERSION; break;
    case PROTO_TLSV1_2: version = TLS1_2_VERSION; break;
    default: break;
  }
  if (version != 0 &&
      (!SSL_CTX_set_min_proto_version(ctx.get(), version) || !SSL_CTX_set_max_proto_version(ctx.get(), version)))
    return nullptr;
  if (opt.secureprotocol == PROTO_PFS &&
      !SSL_CTX_set_cipher_list(ctx.get(), "HIGH:MEDIUM:!RC4:!SRP:!PSK:!RSA:!aNULL@STRENGTH"))
    return nullptr;
  return ctx;
}

/// A name of the hashed form "hhhhhhhh.N" that a certificate directory gives
/// each certificate (eight hexadecimal digits of the subject hash, a number).
bool hashed_certificate_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  return std::all_of(name.begin(), name.begin() + 8, c_isxdigit) &&
         std::all_of(name.begin() + 9, name.end(), c_isdigit);
}

/// Whether one of the directories of the ':'-separated list holds a hashed
/// certificate entry.
bool holds_hashed_entry(std::string_view directories) {
  for (size_t start = 0; start <= directories.size();) {
    const size_t end = std::min(directories.find(':', start), directories.size());
    const std::string directory(directories.substr(start, end - start));
    start = end + 1;
    if (directory.empty()) continue;
    dir_ptr listing(opendir(directory.c_str()));
    if (!listing) continue;
    while (const dirent *entry = readdir(listing.get()))
      if (hashed_certificate_name(entry->d_name)) return true;
  }
  return false;
}

/// The library's default location of the given kind: the environment
/// variable it names, else the built-in path.
std::string default_location(const char *variable, const char *built_in) {
  const char *value = secure_getenv(variable);
  return value ? value : built_in;
}

/// The system's trust anchors.  The hashed directory is searched per issuer
/// when a chain is verified, so start-up parses no root; the bundle file,
/// which holds the same roots and would be parsed whole, is loaded only when
/// the directory has no hashed entry.
void load_system_trust(SSL_CTX *ctx) {
  const std::string directories = default_location(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  if (holds_hashed_entry(directories)) {
    SSL_CTX_load_verify_dir(ctx, directories.c_str());
  } else {
    const std::string bundle = default_location(X509_get_default_cert_file_env(), X509_get_default_cert_file());
    SSL_CTX_load_verify_file(ctx, bundle.c_str());
  }
  ERR_clear_error();
}

/// Trust: the system's anchors, then the user's file and directory.  A
/// location of the user's that cannot be loaded is reported and skipped.
void load_trust(SSL_CTX *ctx) {
  load_system_trust(ctx);
  if (opt.cacertificate && SSL_CTX_load_verify_file(ctx, opt.cacertificate->c_str()) != 1)
    logprintf(LOG_UNLESS_QUIET, _("Cannot load CA certificates from %s.\n"), quote(*opt.cacertificate));
  if (opt.cadirectory) {
    // The directory is searched only during verification, so whether it
    // can be read is checked here.
    dir_ptr listing(opendir(opt.cadirectory->c_str()));
    if (!listing || SSL_CTX_load_verify_dir(ctx, opt.cadirectory->c_str()) != 1)
      logprintf(LOG_UNLESS_QUIET, _("Cannot load CA certificates from %s.\n"), quote(*opt.cadirectory));
  }
  ERR_clear_error();
}

bool load_client_identity(SSL_CTX *ctx) {
  std::optional<std::string> key = opt.privatekey;
  int key_type = opt.privatekeytype;
  if (opt.certificate && !key) {
    key = opt.certificate;
    key_type = opt.certificatetype;
  }
  ERR_clear_error();
  if (opt.certificate &&
      SSL_CTX_use_certificate_file(ctx, opt.certificate->c_str(), file_type(opt.certificatetype)) != 1)
    return false;
  if (key && SSL_CTX_use_PrivateKey_file(ctx, key->c_str(), file_type(key_type)) != 1) return false;
  return true;
}

// --- Non-blocking I/O.

enum class io_outcome { done, failed, timed_out };

/// Repeats the OpenSSL call `op` (returning SSL_* results) on `ssl` until it
/// stops wanting the socket, waiting for the socket within `seconds` (0 or
/// less: no limit).  `*result` is the last return value, `*error` its
/// SSL_get_error code.
template <class Op>
io_outcome drive(SSL *ssl, int fd, double seconds, Op op, int *result, int *error) {
  ptimer timer;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    *result = op();
    *error = *result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, *result);
    if (*error == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    if (*error != SSL_ERROR_WANT_READ && *error != SSL_ERROR_WANT_WRITE)
      return *error == SSL_ERROR_NONE ? io_outcome::done : io_outcome::failed;
    double left = -1;
    if (seconds > 0) {
      left = seconds - timer.measure();
      if (left <= 0) return io_outcome::timed_out;
    }
    int r = select_fd(fd, left, *error == SSL_ERROR_WANT_READ ? READY_READ : READY_WRITE);
    if (r == 0) return io_outcome::timed_out;
    if (r < 0) {
      *error = SSL_ERROR_SYSCALL;
      return io_outcome::failed;
    }
  }
}

/// A failed operation (other than a time-out or the end of the stream):
/// -1, with errno and the text for `openssl_errstr` set from what it left.
ssize_t tls_failure(tls_context &tls, int error, int saved_errno, std::string text) {
  tls.broken = true;
  tls.last_error = std::move(text);
  if (error == SSL_ERROR_SYSCALL && saved_errno != 0)
    errno = saved_errno;
  else
    errno = tls.last_error.empty() ? ECONNRESET : EPROTO;
  return -1;
}

/// One read, peek or write on a bound connection: the byte count, 0 at the
/// end of the stream (close_notify, or a close without it), or -1 with errno
/// set and OpenSSL's text kept for `openssl_errstr`.
template <class Op>
ssize_t tls_io(int fd, tls_context &tls, Op op) {
  tls.last_error.clear();
  int result = 0, error = 0;
  io_outcome outcome = drive(tls.connection.get(), fd, opt.readtimeout, op, &result, &error);
  if (outcome == io_outcome::done) return result;
  if (outcome == io_outcome::failed && error == SSL_ERROR_ZERO_RETURN) return 0;
  tls.broken = true;
  if (outcome == io_outcome::timed_out) {
    ERR_clear_error();
    errno = ETIMEDOUT;
    return -1;
  }
  int saved_errno = errno;
  return tls_failure(tls, error, saved_errno, joined_errors());
}

tls_context &context_of(void *ctx) { return *static_cast<tls_context *>(ctx); }

/// The result of a failure met while filling an earlier read.
ssize_t report_deferred(tls_context &tls) {
  tls_context::deferred_failure failure = std::move(*tls.deferred);
  tls.deferred.reset();
  tls.last_error.clear();
  if (failure.error == SSL_ERROR_ZERO_RETURN) return 0;
  return tls_failure(tls, failure.error, failure.saved_errno, std::move(failure.text));
}

ssize_t openssl_read(int fd, char *buf, size_t size, void *ctx) {
  tls_context &tls = context_of(ctx);
  SSL *ssl = tls.connection.get();
  if (tls.deferred) return report_deferred(tls);
  int len = static_cast<int>(std::min<size_t>(size, INT_MAX));
  ssize_t got = tls_io(fd, tls, [&] { return SSL_read(ssl, buf, len); });
  // One SSL_read gives at most one record (16 KiB).  The rest of the buffer
  // is filled from records already received and from what the socket holds,
  // without waiting (the socket is non-blocking), so that a large read costs
  // one pass of the caller's loop.  A failure met here belongs to the next
  // read, after the data before it.
  while (got > 0 && static_cast<size_t>(got) < size) {
    ERR_clear_error();
    errno = 0;
    int more = SSL_read(ssl, buf + got, static_cast<int>(std::min<size_t>(size - got, INT_MAX)));
    if (more > 0) {
      got += more;
      continue;
    }
    int error = SSL_get_error(ssl, more);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      int saved_errno = errno;
      tls.deferred = tls_context::deferred_failure{error, saved_errno, joined_errors()};
    }
    ERR_clear_error();
    break;
  }
  return got;
}

ssize_t openssl_write(int fd, const char *buf, size_t size, void *ctx) {
  tls_context &tls = context_of(ctx);
  int len = static_cast<int>(std::min<size_t>(size, INT_MAX));
  return tls_io(fd, tls, [&] { return SSL_write(tls.connection.get(), buf, len); });
}

int openssl_poll(int fd, double timeout, int wait_for, void *ctx) {
  tls_context &tls = context_of(ctx);
  // Read-ahead keeps whole records in the library's buffer while the socket
  // is idle: they count as ready, and so does a failure waiting to be reported.
  if ((wait_for & READY_READ) && (tls.deferred || SSL_has_pending(tls.connection.get()))) return 1;
  if (timeout == 0) return 1;
  return select_fd(fd, timeout, wait_for);
}

ssize_t openssl_peek(int fd, char *buf, size_t size, void *ctx) {
  tls_context &tls = context_of(ctx);
  if (tls.deferred) return report_deferred(tls);
  int len = static_cast<int>(std::min<size_t>(size, INT_MAX));
  return tls_io(fd, tls, [&] { return SSL_peek(tls.connection.get(), buf, len); });
}

const char *openssl_errstr(int, void *ctx) {
  tls_context &tls = context_of(ctx);
  std::string queued = joined_errors();
  if (!queued.empty()) tls.last_error = std::move(queued);
  return tls.last_error.empty() ? nullptr : tls.last_error.c_str();
}

void openssl_close(int fd, void *ctx) {
  tls_context &tls = context_of(ctx);
  SSL *ssl = tls.connection.get();
  if (!tls.broken) {
    // One attempt to send close_notify; the socket is non-blocking and
    // nothing waits for the peer's answer.
    SSL_shutdown(ssl);
    ERR_clear_error();
  }
  debug_logprintf("Closed %d/SSL 0x%0*lx\n", fd, pointer_digits, pointer_value(ssl));
  tls_connections.erase(fd);
  close(fd);
}

const transport openssl_transport = {openssl_read, openssl_write, openssl_poll,
                                     openssl_peek, openssl_errstr, openssl_close};

// --- Certificate checks.

std::string name_oneline(const X509_NAME *name) {
  openssl_string text(X509_NAME_oneline(name, nullptr, 0));
  return text ? std::string(text.get()) : std::string();
}

const char *verify_detail(long code) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY: return _("  Unable to locally verify the issuer's authority.\n");
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return _("  Self-signed certificate encountered.\n");
    case X509_V_ERR_CERT_NOT_YET_VALID: return _("  Issued certificate not yet valid.\n");
    case X509_V_ERR_CERT_HAS_EXPIRED: return _("  Issued certificate has expired.\n");
    default: return nullptr;
  }
}

/// The subject-alternative-name check.  `*checked` tells whether an entry of
/// the host's kind (DNS name, or IP address for a numeric host) was seen.
bool alt_names_match(X509 *cert, const std::string &host, bool *checked) {
  *checked = false;
  general_names_ptr names(
      static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return false;
  octet_string_ptr numeric(a2i_IPADDRESS(host.c_str()));
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME *name = sk_GENERAL_NAME_value(names.get(), i);
    if (!numeric && name->type == GEN_DNS) {
      *checked = true;
      unsigned char *utf8 = nullptr;
      int len = ASN1_STRING_to_UTF8(&utf8, name->d.dNSName);
      if (len < 0) continue;
      openssl_string owned(reinterpret_cast<char *>(utf8));
      // The text must keep the stored name's length: an embedded NUL
      // shortens it, a byte outside ASCII lengthens it.
      if (pattern_match(owned.get(), host) &&
          std::strlen(owned.get()) == static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)))
        return true;
    } else if (numeric && name->type == GEN_IPADD) {
      *checked = true;
      const ASN1_OCTET_STRING *ip = name->d.iPAddress;
      if (ASN1_STRING_length(ip) == ASN1_STRING_length(numeric.get()) &&
          std::memcmp(ASN1_STRING_get0_data(ip), ASN1_STRING_get0_data(numeric.get()),
                      static_cast<size_t>(ASN1_STRING_length(ip))) == 0)
        return true;
    }
  }
  return false;
}

/// The common-name check, printing its own failure message.
bool common_name_matches(X509 *cert, const std::string &host, const char *severity) {
  const X509_NAME *subject = X509_get_subject_name(cert);
  char common_name[256] = "";
  X509_NAME_get_text_by_NID(const_cast<X509_NAME *>(subject), NID_commonName, common_name, sizeof common_name);
  ERR_clear_error();
  if (!pattern_match(common_name, host)) {
    logprintf(LOG_UNLESS_QUIET, _("    %s: certificate common name %s doesn't match requested host name %s.\n"),
              severity, quote_n(0, common_name), quote_n(1, host));
    return false;
  }
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index >= 0) {
    const ASN1_STRING *stored = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    const auto len = static_cast<size_t>(ASN1_STRING_length(stored));
    const char *data = reinterpret_cast<const char *>(ASN1_STRING_get0_data(stored));
    if (strnlen(data, len) != len) {
      logprintf(LOG_UNLESS_QUIET,
                _("    %s: certificate common name is invalid (contains a NUL character).\n"
                  "    This may be an indication that the host is not who it claims to be\n"
                  "    (that is, it is not the real %s).\n"),
                severity, quote(host));
      return false;
    }
  }
  return true;
}

/// The certificate checks proper; true when every one passed.
bool certificate_passes(SSL *ssl, const std::string &host, const char *severity) {
  const std::string shown_host = escnonprint(host);
  x509_ptr cert(SSL_get1_peer_certificate(ssl));
  if (!cert) {
    logprintf(LOG_UNLESS_QUIET, _("%s: No certificate presented by %s.\n"), severity, shown_host.c_str());
    return false;
  }
  const std::string issuer = name_oneline(X509_get_issuer_name(cert.get()));
  if (log_levels().debug) {
    const std::string subject = escnonprint(name_oneline(X509_get_subject_name(cert.get())));
    debug_logprintf("certificate:\n  subject: %s\n  issuer:  %s\n", subject.c_str(), escnonprint(issuer));
  }

  bool passed = true;
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    logprintf(LOG_UNLESS_QUIET, _("%s: cannot verify %s's certificate, issued by %s:\n"), severity, shown_host.c_str(),
              quote(issuer));
    if (const char *detail = verify_detail(verified))
      logputs(LOG_UNLESS_QUIET, detail);
    else
      logprintf(LOG_UNLESS_QUIET, "  %s\n", X509_verify_cert_error_string(verified));
    passed = false;
  }

  bool checked = false;
  if (alt_names_match(cert.get(), host, &checked)) {
    // A matching alternative name settles the host check.
  } else if (checked) {
    logprintf(LOG_UNLESS_QUIET, _("%s: no certificate subject alternative name matches\n\trequested host name %s.\n"),
              severity, quote(host));
    passed = false;
  } else if (!common_name_matches(cert.get(), host, severity)) {
    passed = false;
  }
  ERR_clear_error();

  if (passed) debug_logprintf("X509 certificate successfully verified and matches host %s\n", shown_host.c_str());
  return passed;
}

/// Matches one label against a wildcard label (ASCII case-insensitive): a
/// "*" matches any run of characters.  On a mismatch only the last "*" is
/// moved on, so the time stays bounded by the product of the two lengths
/// whatever the number of "*"s a certificate holds.
bool label_match(std::string_view pattern, std::string_view label) {
  size_t p = 0, l = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && c_tolower(pattern[p]) == c_tolower(label[l])) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

/// Matches a pattern whose wildcards all stand in its first label: that
/// label against the host's first label (a wildcard never spans a dot), the
/// rest exactly.
bool wildcard_match(std::string_view pattern, std::string_view host) {
  const size_t pattern_dot = pattern.find('.'), host_dot = host.find('.');
  if (pattern_dot == std::string_view::npos || host_dot == std::string_view::npos) return false;
  return label_match(pattern.substr(0, pattern_dot), host.substr(0, host_dot)) &&
         c_strcaseeq(pattern.substr(pattern_dot), host.substr(host_dot));
}

/// Whether the wildcard of `pattern` may be honoured: it stands only in the
/// left-most label, which is no IDNA label, and two or more non-empty labels
/// follow.
bool wildcard_allowed(std::string_view pattern) {
  const size_t dot = pattern.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view first = pattern.substr(0, dot), rest = pattern.substr(dot + 1);
  if (c_startswith_nocase(first, "xn--") || rest.find('*') != std::string_view::npos) return false;
  int labels = 0;
  for (size_t start = 0; start <= rest.size(); ++labels) {
    const size_t end = std::min(rest.find('.', start), rest.size());
    if (end == start) return false;  // an empty label
    start = end + 1;
  }
  return labels >= 2;
}

/// Ends the TLS connections still open and frees the context at exit.  It is
/// registered after the library's own exit-time clean-up and so runs before
/// it, while the library is still usable.
void release_at_exit() {
  std::vector<int> open;
  for (const auto &entry : tls_connections) open.push_back(entry.first);
  for (int fd : open) fd_close(fd);
  ssl_ctx.reset();
}

}  // namespace

bool pattern_match(std::string_view pattern, std::string_view host) {
  if (pattern.find('*') == std::string_view::npos || is_valid_ip_address(host)) return c_strcaseeq(pattern, host);
  return wildcard_allowed(pattern) && wildcard_match(pattern, host);
}

bool ssl_init() {
  if (!openssl_loaded) {
    openssl_loaded = true;
    // The error strings are loaded here because "OpenSSL: %s" lines may be
    // printed before any context exists.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
    ERR_clear_error();
    std::atexit(release_at_exit);
  }
  if (ssl_ctx) return true;

  if (opt.egdfile && !opt.egdfile->empty())
    debug_logprintf("Ignoring --egd-file: entropy daemons are not supported.\n");
  if (!seed_rng()) {
    logputs(LOG_UNLESS_QUIET, _("Could not seed PRNG; consider using --random-file.\n"));
    return false;
  }

  ERR_clear_error();
  ssl_ctx_ptr ctx = new_context();
  if (ctx) {
    load_trust(ctx.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    if (!load_client_identity(ctx.get())) ctx.reset();
  }
  if (!ctx) {
    print_errors();
    return false;
  }
  SSL_CTX_set_mode(ctx.get(),
                   SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Read-ahead takes several records per read() instead of a header and a
  // body read for each record.
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), tls_read_buffer_size);
  ssl_ctx = std::move(ctx);
  return true;
}

bool ssl_connect_trov(int fd, const std::string &host) {
  debug_logprintf("Initiating SSL handshake.\n");
  assert(ssl_ctx);
  ERR_clear_error();
  ssl_ptr ssl(SSL_new(ssl_ctx.get()));
  bool ok = ssl != nullptr;
  if (ok && !is_valid_ip_address(host) && !SSL_set_tlsext_host_name(ssl.get(), host.c_str())) {
    debug_logprintf("Failed to set TLS server-name indication.\n");
    ok = false;
  }
  if (ok && !SSL_set_fd(ssl.get(), fd)) ok = false;
  if (ok) {
    SSL_set_connect_state(ssl.get());
    int result = 0, error = 0;
    io_outcome outcome = drive(ssl.get(), fd, opt.readtimeout, [&] { return SSL_connect(ssl.get()); }, &result, &error);
    if (outcome == io_outcome::timed_out) {
      debug_logprintf("SSL handshake timed out.\n");
      ERR_clear_error();
      errno = ETIMEDOUT;
      return false;
    }
    ok = outcome == io_outcome::done && SSL_is_init_finished(ssl.get());
  }
  if (!ok) {
    debug_logprintf("SSL handshake failed.\n");
    print_errors();
    return false;
  }

  auto tls = std::make_unique<tls_context>();
  SSL *handle = ssl.get();
  tls->connection = std::move(ssl);
  fd_register_transport(fd, &openssl_transport, tls.get());
  tls_connections[fd] = std::move(tls);
  debug_logprintf("Handshake successful; connected socket %d to SSL handle 0x%0*lx\n", fd, pointer_digits,
                  pointer_value(handle));
  return true;
}

bool ssl_check_certificate(int fd, const std::string &host) {
  auto *tls = static_cast<tls_context *>(fd_transport_context(fd));
  assert(tls && tls->connection);
  const char *severity = opt.checkcertificate ? _("ERROR") : _("WARNING");
  const bool passed = certificate_passes(tls->connection.get(), host, severity);
  if (opt.checkcertificate && !passed) {
    logprintf(LOG_UNLESS_QUIET, _("To connect to %s insecurely, use `--no-check-certificate'.\n"), escnonprint(host));
    return false;
  }
  return true;
}
