// Acceptance rules: file-name lists, directory lists and URL expressions.
#include "recur.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <fnmatch.h>
#include <regex.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "log.h"
#include "utils.h"


int fnmatch_nocase(const char *pattern, const char *text, int flags) {
  // Folding both sides keeps the case rule ASCII-only, whatever the locale.
  return fnmatch(xstrdup_lower(pattern).c_str(), xstrdup_lower(text).c_str(), flags);
}

namespace {
int fnmatch_setting(const std::string &pattern, std::string_view text, int flags) {
  std::string name(text);
  return opt.ignorecase ? fnmatch_nocase(pattern.c_str(), name.c_str(), flags)
                        : fnmatch(pattern.c_str(), name.c_str(), flags);
}
}  // namespace

bool in_acclist(const std::vector<std::string> &list, std::string_view name, bool backward) {
  for (const std::string &entry : list) {
    if (has_wildcards_p(entry)) {
      if (fnmatch_setting(entry, name, 0) == 0) return true;
    } else if (backward) {
      if (match_tail(name, entry, opt.ignorecase)) return true;
    } else if (opt.ignorecase ? c_strcaseeq(name, entry) : name == entry) {
      return true;
    }
  }
  return false;
}

bool acceptable(std::string_view name) {
  if (opt.outputdocument && *opt.outputdocument == name) return true;
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  bool has_accept = !opt.accept.empty(), has_reject = !opt.reject.empty();
  if (has_accept && !in_acclist(opt.accept, name, true)) return false;
  if (has_reject && in_acclist(opt.reject, name, true)) return false;
  return true;
}

bool accept_url(const char *url) {
  if (!opt.regex_match_fn) return true;
  if (opt.acceptregex_compiled && !opt.regex_match_fn(opt.acceptregex_compiled.get(), url)) return false;
  if (opt.rejectregex_compiled && opt.regex_match_fn(opt.rejectregex_compiled.get(), url)) return false;
  return true;
}

bool subdir_p(std::string_view d1, std::string_view d2) {
  if (d1.empty()) return true;
  size_t i = 0;
  while (i < d1.size() && i < d2.size()) {
    bool same = opt.ignorecase ? c_tolower(d1[i]) == c_tolower(d2[i]) : d1[i] == d2[i];
    if (!same) return false;
    ++i;
  }
  return i == d1.size() && (i == d2.size() || d2[i] == '/');
}

bool dir_matches_p(const std::vector<std::string> &list, std::string_view directory) {
  for (const std::string &entry : list) {
    std::string_view p = entry;
    if (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (has_wildcards_p(p)) {
      if (fnmatch_setting(std::string(p), directory, FNM_PATHNAME) == 0) return true;
    } else if (subdir_p(p, directory)) {
      return true;
    }
  }
  return false;
}

bool accdir(std::string_view directory) {
  if (!directory.empty() && directory.front() == '/') directory.remove_prefix(1);
  if (!opt.includedirectories.empty() && !dir_matches_p(opt.includedirectories, directory)) return false;
  if (!opt.excludedirectories.empty() && dir_matches_p(opt.excludedirectories, directory)) return false;
  return true;
}

namespace {
void report_bad_regex(const char *pattern, const char *error) {
  fprintf(stderr, _("Invalid regular expression %s, %s\n"), quote(pattern), error);
}

void report_match_error(const char *text, int code) {
  logprintf(LOG_IF_VERBOSE, _("Error while matching %s: %d\n"), quote(text), code);
}

struct posix_regex {
  regex_t compiled;
  ~posix_regex() { regfree(&compiled); }
};

// One match block serves every PCRE2 match: the run is single-threaded.
pcre2_match_data *pcre_match_block() {
  static std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> block(
      pcre2_match_data_create(10, nullptr), &pcre2_match_data_free);
  return block.get();
}
}  // namespace

regex_handle compile_posix_regex(const char *pattern) {
  auto re = std::make_shared<posix_regex>();
  int code = regcomp(&re->compiled, pattern, REG_EXTENDED | REG_NOSUB);
  if (code != 0) {
    char error[256];
    regerror(code, &re->compiled, error, sizeof error);
    // A failed regcomp leaves nothing to free.
    std::memset(&re->compiled, 0, sizeof re->compiled);
    report_bad_regex(pattern, error);
    return nullptr;
  }
  return std::shared_ptr<void>(re, &re->compiled);
}

bool match_posix_regex(const void *compiled, const char *text) {
  int code = regexec(static_cast<const regex_t *>(compiled), text, 0, nullptr, 0);
  if (code == 0) return true;
  if (code != REG_NOMATCH) report_match_error(text, code);
  return false;
}

regex_handle compile_pcre_regex(const char *pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0, &error_code,
                                   &error_offset, nullptr);
  if (!code) {
    PCRE2_UCHAR error[256];
    pcre2_get_error_message(error_code, error, sizeof error);
    report_bad_regex(pattern, reinterpret_cast<const char *>(error));
    return nullptr;
  }
  return std::shared_ptr<void>(code, [](void *p) { pcre2_code_free(static_cast<pcre2_code *>(p)); });
}

bool match_pcre_regex(const void *compiled, const char *text) {
  int rc = pcre2_match(static_cast<const pcre2_code *>(compiled), reinterpret_cast<PCRE2_SPTR>(text),
                       std::strlen(text), 0, 0, pcre_match_block(), nullptr);
  if (rc >= 0) return true;
  if (rc != PCRE2_ERROR_NOMATCH) report_match_error(text, rc);
  return false;
}
