// The pure checks of the FTP client: which listed names are unsafe, and
// which link targets stay inside the download directory.

#include "ftp.h"

#include <string_view>

#include <gtest/gtest.h>

namespace {

// A name is insecure when it starts with a slash or has a whole component of one or two dots. In
// "..a" and "a.." the dots belong to a longer component, so both pass, as does the empty name.
TEST(HasInsecureName, Table) {
  struct row {
    std::string_view name;
    bool insecure;
  };
  const row rows[] = {
      {"a.txt", false},     {".hidden", false},   {"..a", false},       {"a..", false},
      {"a/b", false},       {"", false},          {"/etc/passwd", true}, {".", true},
      {"..", true},         {"../x", true},       {"a/../x", true},     {"a/..", true},
      {"a/.", true},        {"a/b/../../..", true},
  };
  for (const row &r : rows) EXPECT_EQ(has_insecure_name_p(r.name), r.insecure) << r.name;
}

// Depth is how many leading ../ steps a target may take: one step at depth 1 is inside, two are
// not. Dot components after a name are refused whatever the depth, as in a/../b at 2.
TEST(SymlinkTargetInside, Table) {
  struct row {
    std::string_view target;
    int depth;
    bool inside;
  };
  const row rows[] = {
      {"real.txt", 0, true},
      {"sub/real.txt", 0, true},
      {"dir/", 0, true},
      {"../real.txt", 1, true},
      {"../../real.txt", 1, false},
      {"../x/../../y", 3, false},
      {"a/./b", 2, false},
      {"./a", 2, false},
      {"a/../b", 2, false},
      {"../", 1, true},
      {"..", 0, false},
      {"/etc/passwd", 5, false},
      {"", 1, false},
  };
  for (const row &r : rows) EXPECT_EQ(symlink_target_inside_p(r.target, r.depth), r.inside) << r.target;
}

}  // namespace
