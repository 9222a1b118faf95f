// Acceptance rules of the crawler: the accept and reject lists for file
// names, the include and exclude lists for directories, and the accept and
// reject expressions for whole URLs (POSIX or PCRE2).
#pragma once

#include <string_view>
#include <vector>
#include <string>

#include "init.h"

/// True when the accept and reject lists allow the file name (only the part
/// after the last "/" is tested; the output document always passes).
bool acceptable(std::string_view name);
/// True when some entry of `list` matches `name`: a wildcard pattern through
/// fnmatch, else a tail of the name (`backward`) or the whole name.
bool in_acclist(const std::vector<std::string> &list, std::string_view name, bool backward);
/// True when the URL passes the accept and reject expressions.
bool accept_url(const char *url);
/// True when the directory passes the include and exclude lists.
bool accdir(std::string_view directory);
/// True when some entry of `list` matches the directory.
bool dir_matches_p(const std::vector<std::string> &list, std::string_view directory);
/// True when `d2` is `d1` or lies below it.
bool subdir_p(std::string_view d1, std::string_view d2);
/// fnmatch with ASCII case folding.
int fnmatch_nocase(const char *pattern, const char *text, int flags);

/// POSIX extended expression without sub-matches; null after printing
/// "Invalid regular expression" when it does not compile.
regex_handle compile_posix_regex(const char *pattern);
/// PCRE2 expression; null after printing the same message on failure.
regex_handle compile_pcre_regex(const char *pattern);
/// True on a match; matching errors are logged and count as no match.
bool match_posix_regex(const void *compiled, const char *text);
bool match_pcre_regex(const void *compiled, const char *text);
