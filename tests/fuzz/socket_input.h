// A fuzz input for code that reads from a descriptor: the bytes are written
// into one end of a socket pair, which is then closed, so the reader gets
// them and then the end of the stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>
#include <unistd.h>

/// Fits in the socket buffer, so the whole input is written before reading.
inline constexpr size_t socket_input_max = 64 * 1024;

class socket_input {
 public:
  /// `fd()` is -1 when the input is larger than socket_input_max or could
  /// not be written whole.
  socket_input(const uint8_t *data, size_t size) {
    if (size > socket_input_max) return;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    int sndbuf = static_cast<int>(2 * socket_input_max);
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    size_t done = 0;
    while (done < size) {
      ssize_t n = write(fds[1], data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fds[1]);
    if (done < size) {
      close(fds[0]);
      return;
    }
    fd_ = fds[0];
  }
  ~socket_input() {
    if (fd_ >= 0) close(fd_);
  }
  socket_input(const socket_input &) = delete;
  socket_input &operator=(const socket_input &) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};
