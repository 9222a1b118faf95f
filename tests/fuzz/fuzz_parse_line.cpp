// Feeds startup-file lines through the line parser and every command's value
// parser, storing into a scratch settings record; each line also goes through
// the option parser's complaint as a long option word and a short letter.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "init.h"
#include "main.h"

// Rejected values are reported on standard error; run with -close_fd_mask=2
// to keep the fuzzer's own output readable.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  exec_name = "trov";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  options scratch;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view text = input.substr(start, end - start);
    const std::string word = "--" + std::string(text);
    option_complaint("trov", word.c_str(), 0);
    option_complaint("trov", nullptr, text.empty() ? 0 : text[0]);
    const parsed_line line = parse_line(text);
    if (line.status == LINE_OK) {
      setval_internal_tilde(line.comind, line.name.c_str(), line.value.c_str(), scratch);
      // The same value once more, through a command picked by its length.
      const int comind = static_cast<int>(line.value.size() % static_cast<size_t>(command_count()));
      setval_internal(comind, command_name(comind), line.value.c_str(), scratch);
    }
    start = end + 1;
  }
  return 0;
}
