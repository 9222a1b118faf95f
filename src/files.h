// Owners of descriptors and streams, unique numbered file names and file
// creation that never overwrites.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

/// `file` when nothing exists under that name, else the first of "file.1",
/// "file.2", ... that names nothing.
std::string unique_name(const char *file);
/// Closes a stream when its owner goes.
struct stream_closer {
  void operator()(FILE *stream) const { std::fclose(stream); }
};
using stream_ptr = std::unique_ptr<FILE, stream_closer>;

/// Owns a descriptor and closes it (keeping errno); a negative value owns
/// nothing.
class unique_fd {
 public:
  unique_fd() noexcept = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  ~unique_fd();
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;

  int get() const { return fd_; }
  /// Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the owned descriptor and takes `fd` instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

/// Creates and opens a new file named after `name` (see `unique_name`),
/// never overwriting; retries with the next number when the name was taken
/// meanwhile.  The chosen name goes to `opened_name` when given.
stream_ptr unique_create(const char *name, bool binary, std::string *opened_name);
/// Opens `path` for writing only if no file of that name exists.
stream_ptr fopen_excl(const char *path, bool binary);
/// The path can be examined (symbolic links followed).
bool file_exists_p(const char *path);
