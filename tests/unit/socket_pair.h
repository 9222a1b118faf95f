// Test support: a connected pair of local stream sockets.  The test writes
// to `peer`, the code under test reads from `fd`; both ends close with the
// object.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

#include <gtest/gtest.h>

#include "connect.h"

class socket_pair {
 public:
  socket_pair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd = sv[0];
    peer = sv[1];
  }
  ~socket_pair() {
    fd_close(fd);
    close_peer();
  }
  socket_pair(const socket_pair &) = delete;
  socket_pair &operator=(const socket_pair &) = delete;

  /// Writes all of `bytes` to the peer end (they must fit in the socket buffer).
  void send(std::string_view bytes) const {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  /// Closes the peer end: the reader then sees the end of the stream.
  void close_peer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }

  int fd = -1;
  int peer = -1;
};
