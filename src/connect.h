// TCP sockets: connecting with a time-out, listening and accepting for FTP
// data connections, readiness waits, and the per-descriptor transport through
// which every read, write and close of a connection goes (plain sockets by
// default, TLS once it has registered its operations).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/types.h>

#include "host.h"

/// Readiness wanted from `select_fd` and a transport's poll (a bit set).
enum { READY_READ = 1, READY_WRITE = 2 };

/// Which end of a socket `socket_ip_address` and `socket_family` look at.
enum { SOCKET_SIDE_LOCAL = 0, SOCKET_SIDE_PEER = 1 };

/// `connect_to_host` result when the host name did not resolve.
inline constexpr int CONNECT_HOST_UNRESOLVED = -100;

/// Operations a descriptor can be bound to.  An empty slot falls back to the
/// plain-socket behaviour.  `close` must close the descriptor and release
/// the context.
struct transport {
  ssize_t (*read)(int fd, char *buf, size_t size, void *ctx);
  ssize_t (*write)(int fd, const char *buf, size_t size, void *ctx);
  /// > 0 ready, 0 time-out, < 0 error; `timeout` in seconds, `wait_for` READY_* bits.
  int (*poll)(int fd, double timeout, int wait_for, void *ctx);
  ssize_t (*peek)(int fd, char *buf, size_t size, void *ctx);
  /// Text of the last error, or nullptr for the system error text.
  const char *(*errstr)(int fd, void *ctx);
  void (*close)(int fd, void *ctx);
};

/// Resolves `host` and connects to the first address that accepts: a
/// descriptor, -1 (errno set), or CONNECT_HOST_UNRESOLVED.
int connect_to_host(const std::string &host, int port);
/// Connects to one address; with `print` non-null the progress messages are
/// shown under that name.  Descriptor, or -1 with errno preserved.
int connect_to_ip(const ip_address &ip, int port, const char *print);
/// A listening socket on `ip`; a `*port` of 0 asks for a free port, which is
/// written back.  Descriptor or -1.
int bind_local(const ip_address &ip, int *port);
/// Accepts one connection, waiting at most `connecttimeout`; -1 with errno
/// ETIMEDOUT when the wait expired.
int accept_connection(int listen_fd);
/// Accepts a connection only from `peer`: connections from any other address
/// are closed and the wait goes on until the `connecttimeout` deadline; -1
/// with errno ETIMEDOUT when it passed.
int accept_connection_from(int listen_fd, const ip_address &peer);

/// The local or peer address of a socket; false when it cannot be read.
bool socket_ip_address(int fd, ip_address *ip, int side);
/// The family of that end of the socket, or -1.
int socket_family(int fd, int side);
/// Whether a connection that failed with `err` is worth another try.
bool retryable_socket_connect_error(int err);

/// Waits up to `maxtime` seconds (negative: no limit) for READY_* readiness:
/// 1 ready, 0 time-out, -1 error.
int select_fd(int fd, double maxtime, int wait_for);
/// True when a kept-alive socket has nothing to read right now (so the peer
/// has not closed it).
bool test_socket_open(int fd);

/// Binds `fd` to `ops` (a table that outlives the binding) with `ctx`.
void fd_register_transport(int fd, const transport *ops, void *ctx);
/// The context registered for `fd`, or nullptr.
void *fd_transport_context(int fd);

// I/O through the descriptor's transport.  `timeout` is in seconds: -1 means
// the `readtimeout` setting, 0 (or less) no limit.  A time-out gives -1 with
// errno ETIMEDOUT.

/// Bytes read, 0 at end of stream, -1 on error; with `peek` the bytes stay
/// to be read again.
ssize_t fd_receive(int fd, char *buf, size_t size, double timeout, bool peek);
inline ssize_t fd_read(int fd, char *buf, size_t size, double timeout) {
  return fd_receive(fd, buf, size, timeout, false);
}
inline ssize_t fd_peek(int fd, char *buf, size_t size, double timeout) {
  return fd_receive(fd, buf, size, timeout, true);
}
/// Writes all of `buf`: `size` on success (0 for an empty buffer), -1 on
/// failure.
ssize_t fd_write(int fd, const char *buf, size_t size, double timeout);
/// Text of the last error on `fd`.
const char *fd_errstr(int fd);
/// Closes `fd` through its transport and forgets the binding; a negative
/// descriptor is ignored.
void fd_close(int fd);
