// Exclusive file creation and the owners of descriptors and streams.
#include "files.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string unique_name(const char *file) {
  if (!file_exists_p(file)) return file;
  std::string base(file);
  for (int count = 1;; ++count) {
    std::string candidate = base + "." + std::to_string(count);
    if (!file_exists_p(candidate.c_str())) return candidate;
  }
}

unique_fd::~unique_fd() { reset(); }

void unique_fd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // Callers report the failure that made them give up, not the close's.
    const int saved_errno = errno;
    close(fd_);
    errno = saved_errno;
  }
  fd_ = fd;
}

stream_ptr fopen_excl(const char *path, bool binary) {
  // "x" opens with O_CREAT | O_EXCL and mode 0666, as the C library's own
  // open; it saves the descriptor query of fdopen.
  return stream_ptr(std::fopen(path, binary ? "wbx" : "wx"));
}

stream_ptr unique_create(const char *name, bool binary, std::string *opened_name) {
  std::string base(name);
  std::string candidate = unique_name(name);
  int count = 0;
  for (;;) {
    stream_ptr fp = fopen_excl(candidate.c_str(), binary);
    if (fp) {
      if (opened_name) *opened_name = candidate;
      return fp;
    }
    if (errno != EEXIST) return nullptr;
    // Someone took the name since it was chosen: move on to the next number.
    do {
      candidate = base + "." + std::to_string(++count);
    } while (file_exists_p(candidate.c_str()));
  }
}

bool file_exists_p(const char *path) {
  struct stat st;
  return stat(path, &st) == 0;
}
