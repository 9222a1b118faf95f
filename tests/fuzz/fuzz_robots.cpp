// Feeds arbitrary bytes to the robots file parser, checks that the rules of
// "*" records never survive beside ours, and matches paths against the
// result: a few fixed paths, the rules' own paths and the input's last line.
// The debug lines are switched on so that their formatting runs too; the log
// goes to standard error, so run with -close_fd_mask=2 to keep the fuzzer's
// own output readable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "init.h"
#include "res.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  opt.debug = true;
  const site_specs specs = res_parse(text);

  // Once a record names this program, no rule of a "*" record survives.
  bool exact = false, star = false;
  for (const robot_rule &rule : specs.rules) (rule.agent_exact ? exact : star) = true;
  if (exact && star) __builtin_trap();

  for (std::string_view path : {"", "a", "private/x", "%7Euser/x", "a%2Fb", "%"}) res_match_path(&specs, path);
  for (const robot_rule &rule : specs.rules) res_match_path(&specs, rule.path);
  // A rule's path is a prefix of itself, so the first rule decides its own path.
  if (!specs.rules.empty() && res_match_path(&specs, specs.rules.front().path) != specs.rules.front().allowed)
    __builtin_trap();
  const size_t last = text.rfind('\n');
  res_match_path(&specs, last == std::string_view::npos ? text : text.substr(last + 1));
  return 0;
}
