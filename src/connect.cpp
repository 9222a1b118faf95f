// TCP sockets and the per-descriptor transport table.
//
// Every socket made here is non-blocking from its creation.  Waits (connect,
// accept, and the I/O of fd_read/fd_peek/fd_write) poll against one deadline
// on the monotonic clock, so a time-out needs no signals.

#include "connect.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include "files.h"
#include "host.h"
#include "init.h"
#include "iri.h"
#include "log.h"
#include "ptimer.h"

namespace {

/// Waits for `events` on `fd`: 1 ready, 0 when the deadline passed, -1 on
/// error.  Signals that interrupt the wait only shorten one poll.
int wait_ready(int fd, short events, const deadline &until) {
  log_flush_pending();
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, until.poll_ms());
    if (r > 0) {
      if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
      return 1;
    }
    if (r == 0) {
      if (until.passed()) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

short poll_events(int wait_for) {
  short events = 0;
  if (wait_for & READY_READ) events |= POLLIN;
  if (wait_for & READY_WRITE) events |= POLLOUT;
  return events;
}

// Plain-socket operations.  An EAGAIN from the non-blocking socket waits
// for readiness within the caller's deadline.

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

/// Runs `op` until it succeeds or fails with something other than EINTR or
/// a would-block error; the latter waits for `events` first.
template <typename Op>
ssize_t retry_io(int fd, short events, const deadline &until, Op op) {
  for (;;) {
    ssize_t n = op();
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (!would_block(errno)) return -1;
    int r = wait_ready(fd, events, until);
    if (r == 0) errno = ETIMEDOUT;
    if (r <= 0) return -1;
  }
}

/// Takes what a socket already holds without waiting, whatever the
/// descriptor's mode, so that a bulk transfer costs no poll per read: the
/// count, or -1 with errno (see `nothing_ready`).
ssize_t sock_recv_ready(int fd, char *buf, size_t size, int flags) {
  ssize_t n;
  do {
    n = ::recv(fd, buf, size, flags | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

/// Sends what the socket's buffer takes without waiting, so that a request
/// costs no poll when there is room: the count, or -1 with errno (see
/// `nothing_ready`).
ssize_t sock_send_ready(int fd, const char *buf, size_t size) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL: a closed peer is an EPIPE result, not a signal.
    n = ::send(fd, buf, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

/// After `sock_recv_ready` or `sock_send_ready`: no data or no room yet, or
/// the descriptor is no socket; either way the call takes the waiting path
/// with its time-out.
bool nothing_ready(int err) { return would_block(err) || err == ENOTSOCK; }

ssize_t sock_receive(int fd, char *buf, size_t size, const deadline &until, bool peek) {
  return retry_io(fd, POLLIN, until, [&] { return peek ? ::recv(fd, buf, size, MSG_PEEK) : ::read(fd, buf, size); });
}

ssize_t sock_write(int fd, const char *buf, size_t size, const deadline &until) {
  return retry_io(fd, POLLOUT, until, [&] {
    // MSG_NOSIGNAL: a closed peer is an EPIPE result, not a signal.
    ssize_t n = ::send(fd, buf, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, buf, size);
    return n;
  });
}

void sock_close(int fd) {
  ::close(fd);
  debug_logprintf("Closed fd %d\n", fd);
}

/// The transport bound to one descriptor.
struct binding {
  const transport *ops = nullptr;
  void *context = nullptr;
};

/// Bindings indexed by descriptor; an entry with null `ops` is unbound.
std::vector<binding> transport_map;

/// A copy of the binding of `fd` (null `ops` when unbound): a transport
/// operation may register other descriptors and so move the table.
binding find_binding(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= transport_map.size()) return binding{};
  return transport_map[static_cast<size_t>(fd)];
}

/// The readiness wait before an I/O call: true when the call may go ahead.
/// Without a limit nothing is polled.
bool poll_before_io(int fd, const binding &b, double timeout, int wait_for, const deadline &until) {
  if (timeout <= 0) return true;
  int r = (b.ops && b.ops->poll) ? b.ops->poll(fd, timeout, wait_for, b.context)
                              : wait_ready(fd, poll_events(wait_for), until);
  if (r == 0) errno = ETIMEDOUT;
  return r > 0;
}

double effective_timeout(double timeout) {
  return timeout == -1 ? opt.readtimeout : timeout;
}

/// The bind address of the run: resolved on first need, then fixed.
struct bind_address_state {
  bool resolved = false;
  std::optional<ip_address> address;
};
bind_address_state bind_address;

const std::optional<ip_address> &get_bind_address() {
  if (!bind_address.resolved) {
    bind_address.resolved = true;
    address_list_ref al = lookup_host(*opt.bindaddress, LOOKUP_SILENT | LOOKUP_BIND);
    if (al) {
      bind_address.address = address_list_address_at(*al, 0);
    } else {
      logprintf(LOG_UNLESS_QUIET, _("%s: unable to resolve bind address %s; disabling bind.\n"),
                exec_name.c_str(), quote(opt.bindaddress->c_str()));
    }
  }
  return bind_address.address;
}

void print_connecting(const ip_address &ip, int port, const char *print) {
  std::string addr = print_address(ip);
  if (addr != print) {
    std::string shown;
    std::optional<std::string> decoded;
    if (opt.iri) decoded = idn_decode(print);
    if (decoded)
      shown = *decoded + " (" + print + ")";
    else
      shown = escnonprint_uri(print);
    logprintf(LOG_IF_VERBOSE, _("Connecting to %s|%s|:%d... "), shown.c_str(), addr.c_str(), port);
  } else if (ip.family == AF_INET) {
    logprintf(LOG_IF_VERBOSE, _("Connecting to %s:%d... "), addr.c_str(), port);
  } else {
    logprintf(LOG_IF_VERBOSE, _("Connecting to [%s]:%d... "), addr.c_str(), port);
  }
}

/// Socket options set before connecting; a failure here is only reported
/// in debug output, as the connection can still work.
void set_connect_options(int sock) {
  if (opt.inet6only) {
    int on = 1;
    if (setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0)
      debug_logprintf("Failed setting IPV6_V6ONLY: %s", strerror(errno));
  }
  // A small receive buffer keeps the kernel from reading far ahead of a
  // low rate limit.
  if (opt.limitrate > 0 && opt.limitrate < 8192) {
    int bufsize = static_cast<int>(std::max<int64_t>(opt.limitrate, 512));
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
  }
}

/// Connects the non-blocking socket, waiting at most `connecttimeout`.
/// 0 on success, -1 with errno set.
int connect_with_timeout(int sock, const sockaddr *sa, socklen_t len) {
  if (::connect(sock, sa, len) == 0) return 0;
  // An interrupted connect goes on in the background like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return -1;
  int r = wait_ready(sock, POLLOUT, deadline::from_timeout(opt.connecttimeout));
  if (r == 0) errno = ETIMEDOUT;
  if (r <= 0) return -1;
  int err = 0;
  socklen_t errlen = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &errlen) < 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

/// Creates, binds and connects a socket to `ip`; the descriptor or -1.
int open_connection(const ip_address &ip, int port) {
  unique_fd sock(::socket(ip.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return -1;
  set_connect_options(sock.get());
  if (opt.bindaddress) {
    if (const auto &local = get_bind_address()) {
      sockaddr_storage ss;
      socklen_t len = sockaddr_from_ip_address(*local, 0, &ss);
      if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&ss), len) < 0) return -1;
    }
  }
  sockaddr_storage ss;
  socklen_t len = sockaddr_from_ip_address(ip, port, &ss);
  if (connect_with_timeout(sock.get(), reinterpret_cast<sockaddr *>(&ss), len) < 0) return -1;
  return sock.release();
}

bool read_socket_name(int fd, int side, sockaddr_storage *ss) {
  socklen_t len = sizeof *ss;
  auto *sa = reinterpret_cast<sockaddr *>(ss);
  int r = side == SOCKET_SIDE_LOCAL ? getsockname(fd, sa, &len) : getpeername(fd, sa, &len);
  return r == 0;
}

}  // namespace

int connect_to_host(const std::string &host, int port) {
  address_list_ref al = lookup_host(host, 0);
  for (;;) {
    if (!al) {
      logprintf(LOG_UNLESS_QUIET, _("%s: unable to resolve host address %s\n"), exec_name.c_str(),
                quote(host.c_str()));
      return CONNECT_HOST_UNRESOLVED;
    }
    int first, end;
    address_list_get_bounds(*al, &first, &end);
    for (int i = first; i < end; ++i) {
      int sock = connect_to_ip(address_list_address_at(*al, i), port, host.c_str());
      if (sock >= 0) {
        address_list_set_connected(*al);
        return sock;
      }
      address_list_set_faulty(*al, i);
    }
    int saved = errno;
    // A cached list that worked before may be stale: resolve once more.
    bool retry = address_list_connected_p(*al);
    al.reset();
    if (!retry) {
      errno = saved;
      return -1;
    }
    al = lookup_host(host, LOOKUP_REFRESH);
  }
}

int connect_to_ip(const ip_address &ip, int port, const char *print) {
  if (print) print_connecting(ip, port, print);
  int sock = open_connection(ip, port);
  if (sock < 0) {
    int saved = errno;
    if (print) logprintf(LOG_IF_VERBOSE, _("failed: %s.\n"), strerror(saved));
    errno = saved;
    return -1;
  }
  if (print) logputs(LOG_IF_VERBOSE, _("connected.\n"));
  debug_logprintf("Created socket %d.\n", sock);
  return sock;
}

int bind_local(const ip_address &ip, int *port) {
  unique_fd sock(::socket(ip.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return -1;
  int on = 1;
  setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss;
  socklen_t len = sockaddr_from_ip_address(ip, *port, &ss);
  if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&ss), len) < 0) return -1;
  debug_logprintf("Local socket fd %d bound.\n", sock.get());
  if (*port == 0) {
    socklen_t got = sizeof ss;
    if (getsockname(sock.get(), reinterpret_cast<sockaddr *>(&ss), &got) < 0) return -1;
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    *port = ntohs(sa->sa_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(sa)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(sa)->sin_port);
    debug_logprintf("binding to address %s using port %i.\n", print_address(ip).c_str(), *port);
  }
  if (listen(sock.get(), 1) < 0) return -1;
  return sock.release();
}

int accept_connection(int listen_fd) {
  deadline until = deadline::from_timeout(opt.connecttimeout);
  int fd = static_cast<int>(retry_io(listen_fd, POLLIN, until, [&] {
    return static_cast<ssize_t>(accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  }));
  if (fd < 0) return -1;
  debug_logprintf("Accepted client at socket %d.\n", fd);
  return fd;
}

int accept_connection_from(int listen_fd, const ip_address &peer) {
  deadline until = deadline::from_timeout(opt.connecttimeout);
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = static_cast<int>(retry_io(listen_fd, POLLIN, until, [&] {
      len = sizeof ss;
      return static_cast<ssize_t>(
          accept4(listen_fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    }));
    if (fd < 0) return -1;
    if (ss.ss_family == AF_INET || ss.ss_family == AF_INET6) {
      ip_address from = ip_address_from_sockaddr(reinterpret_cast<sockaddr *>(&ss));
      if (from.family == peer.family &&
          std::equal(from.address.begin(), from.address.begin() + (peer.family == AF_INET ? 4 : 16),
                     peer.address.begin())) {
        debug_logprintf("Accepted client at socket %d.\n", fd);
        return fd;
      }
      debug_logprintf("Refused a data connection from %s.\n", print_address(from).c_str());
    }
    ::close(fd);
  }
}

bool socket_ip_address(int fd, ip_address *ip, int side) {
  sockaddr_storage ss;
  if (!read_socket_name(fd, side, &ss)) return false;
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return false;
  *ip = ip_address_from_sockaddr(reinterpret_cast<sockaddr *>(&ss));
  debug_logprintf("conaddr is: %s\n", print_address(*ip).c_str());
  return true;
}

int socket_family(int fd, int side) {
  sockaddr_storage ss;
  if (!read_socket_name(fd, side, &ss)) return -1;
  return ss.ss_family;
}

bool retryable_socket_connect_error(int err) {
  switch (err) {
    // The socket can never be made.
    case EINVAL:
    case ENOPROTOOPT:
    case EPROTONOSUPPORT:
    case ESOCKTNOSUPPORT:
    case EPFNOSUPPORT:
    case EAFNOSUPPORT:
      return false;
    default:
      break;
  }
  if (opt.retryconnrefused) return true;
  return err != ENETUNREACH && err != ECONNREFUSED && err != EHOSTUNREACH;
}

int select_fd(int fd, double maxtime, int wait_for) {
  deadline until = maxtime < 0 ? deadline::never() : deadline::after(maxtime);
  return wait_ready(fd, poll_events(wait_for), until);
}

bool test_socket_open(int fd) {
  // A look without waiting: held messages stay held.
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r == 0;
}

void fd_register_transport(int fd, const transport *ops, void *ctx) {
  if (fd < 0 || ops == nullptr) std::abort();
  if (static_cast<size_t>(fd) >= transport_map.size()) transport_map.resize(static_cast<size_t>(fd) + 1);
  transport_map[static_cast<size_t>(fd)] = binding{ops, ctx};
}

void *fd_transport_context(int fd) {
  binding b = find_binding(fd);
  return b.context;
}

ssize_t fd_receive(int fd, char *buf, size_t size, double timeout, bool peek) {
  binding b = find_binding(fd);
  if (!b.ops) {
    ssize_t n = sock_recv_ready(fd, buf, size, peek ? MSG_PEEK : 0);
    if (n >= 0 || !nothing_ready(errno)) return n;
  }
  // What is not there yet may take a while: the messages so far go out first.
  log_flush_pending();
  timeout = effective_timeout(timeout);
  deadline until = deadline::from_timeout(timeout);
  if (!poll_before_io(fd, b, timeout, READY_READ, until)) return -1;
  if (b.ops) {
    auto op = peek ? b.ops->peek : b.ops->read;
    if (op) return op(fd, buf, size, b.context);
  }
  return sock_receive(fd, buf, size, until, peek);
}

ssize_t fd_write(int fd, const char *buf, size_t size, double timeout) {
  binding b = find_binding(fd);
  timeout = effective_timeout(timeout);
  size_t done = 0;
  while (done < size) {
    // Each chunk gets the full time-out: it limits a stall, not the transfer.
    if (!b.ops) {
      ssize_t sent = sock_send_ready(fd, buf + done, size - done);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && !nothing_ready(errno)) return -1;
    }
    log_flush_pending();
    deadline until = deadline::from_timeout(timeout);
    if (!poll_before_io(fd, b, timeout, READY_WRITE, until)) return -1;
    errno = 0;
    ssize_t n = (b.ops && b.ops->write) ? b.ops->write(fd, buf + done, size - done, b.context)
                                     : sock_write(fd, buf + done, size - done, until);
    if (n == 0 && errno == 0) errno = EPIPE;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

const char *fd_errstr(int fd) {
  // The transport's text is taken before errno can change.
  int err = errno;
  binding b = find_binding(fd);
  if (b.ops && b.ops->errstr) {
    if (const char *text = b.ops->errstr(fd, b.context)) return text;
  }
  return strerror(err);
}

void fd_close(int fd) {
  if (fd < 0) return;
  binding b = find_binding(fd);
  if (b.ops && b.ops->close)
    b.ops->close(fd, b.context);
  else
    sock_close(fd);
  if (b.ops) transport_map[static_cast<size_t>(fd)] = binding{};
}
