// A property a fuzz target asserts: a violation names itself on standard
// output and aborts, so the fuzzer keeps the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stdout, "violated: %s\n", what);
    std::abort();
  }
}
