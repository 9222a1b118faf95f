// Test support: the program's log written to a temporary file while the
// object lives, read back whole or by what is new since the last look.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "log.h"

class captured_log {
 public:
  captured_log() {
    char name[] = "/tmp/trov-test-logXXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    path_ = name;
    log_init(path_.c_str(), false);
    levels_ = log_levels();
  }
  ~captured_log() {
    log_init(nullptr, false);
    log_set_levels(levels_);
    unlink(path_.c_str());
  }
  captured_log(const captured_log &) = delete;
  captured_log &operator=(const captured_log &) = delete;

  /// Everything logged so far.
  std::string text() {
    logflush();
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  /// What was logged since the last call.
  std::string fresh() {
    std::string all = text();
    std::string unseen = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return unseen;
  }

 private:
  std::string path_;
  size_t seen_ = 0;
  log_settings levels_;  ///< the levels in force before, back when done
};
