// Link records and plain URL lists.
#include "html-url.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "exits.h"
#include "init.h"
#include "log.h"
#include "retr.h"
#include "utils.h"

urlpos::~urlpos() {
  urlpos_ptr rest = std::move(next);
  while (rest) rest = std::move(rest->next);
}

namespace {

/// The URL of one list line after the base URL and the short forms.
std::string list_line_url(std::string_view line, const std::optional<std::string> &base) {
  std::string text = base ? uri_merge(*base, line) : std::string(line);
  if (std::optional<std::string> rewritten = rewrite_shorthand_url(text)) return *rewritten;
  return text;
}

}  // namespace

urlpos_ptr get_urls_file(const char *file, const std::optional<std::string> &base) {
  std::optional<file_contents> contents = trov_read_file(file);
  if (!contents) {
    std::string name = escnonprint(file);
    logprintf(LOG_UNLESS_QUIET, "%s: %s\n", name.c_str(), std::strerror(errno));
    return nullptr;
  }
  debug_logprintf("Loaded %s (size %s).\n", escnonprint(file),
                  number_to_static_string(static_cast<int64_t>(contents->length())));

  urlpos_ptr head;
  urlpos_ptr *tail = &head;
  std::string_view rest = contents->view();
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = c_trim(rest.substr(0, newline));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.empty()) continue;

    std::string text = list_line_url(line, base);
    int error = URL_ERR_NONE;
    url_ptr parsed = url_parse(text, &error, nullptr, false);
    if (!parsed) {
      std::string name = escnonprint(file);
      std::string shown = escnonprint(url_masked_text(text).c_str());
      logprintf(LOG_UNLESS_QUIET, _("%s: Invalid URL %s: %s\n"), name.c_str(), shown.c_str(),
                url_error(text, error).c_str());
      inform_exit_status(OUTCOME_URL_ERROR);
      continue;
    }
    *tail = std::make_unique<urlpos>();
    (*tail)->parsed_url = std::move(parsed);
    tail = &(*tail)->next;
  }
  return head;
}
