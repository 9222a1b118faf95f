// The choice of progress indicator.
#include "progress.h"

#include <gtest/gtest.h>

namespace {

TEST(ProgressTest, ValidDescriptions) {
  const struct {
    const char *description;
    bool valid;
  } cases[] = {
      {"dot", true},         {"bar", true},       {"", true},          {"d", true},
      {"b", true},           {"bar:force", true}, {"bar:", true},      {"dot:mega", true},
      {":anything", true},   {"dots", false},     {"barx", false},     {"x", false},
      {"force:bar", false},  {"DOT", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(valid_progress_implementation_p(c.description), c.valid) << c.description;
}

}  // namespace
