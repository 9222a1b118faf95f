// TLS transport: the run's one client context, the handshake on a connected
// socket, the TLS operations registered as the socket's transport, and the
// check of the server certificate and host name after the handshake.
#pragma once

#include <string>
#include <string_view>

/// Creates the run's TLS client context from the TLS settings; true when it
/// exists or was created (idempotent).  On failure the OpenSSL errors have
/// been logged and no context exists.
bool ssl_init();

/// Runs the TLS handshake on the connected socket `fd` (server-name
/// indication for `host` unless it is a numeric address) and binds the TLS
/// transport to `fd`.  False on failure; the caller still owns and closes
/// `fd`.  `ssl_init` must have succeeded.
bool ssl_connect_trov(int fd, const std::string &host);

/// Verifies the peer certificate of `fd` (bound by `ssl_connect_trov`) and
/// its match with `host`, logging each problem.  True when the connection may
/// be used: always when `checkcertificate` is off.
bool ssl_check_certificate(int fd, const std::string &host);

/// Certificate name match: `*` only in the left-most label, with at least two
/// labels after it, never in an "xn--" label; ASCII case-insensitive.
bool pattern_match(std::string_view pattern, std::string_view host);
