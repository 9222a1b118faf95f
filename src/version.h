// The program's version, its build information and the `--help` /
// `--version` texts.
#pragma once

#include <cstdio>
#include <string>

/// "1.16".
extern const char *const version_string;

/// "Trov/1.16 (linux-gnu)": the program as it names itself to servers (the
/// default User-Agent) and in archives.
std::string software_text();

/// "Usage: %s [OPTION]... [URL]...\n" on standard error or standard output.
void print_usage(bool to_stderr);
/// The help text on standard output; exits 0, or 3 when writing fails.
[[noreturn]] void print_help();
/// The version text on standard output; exits 0, or 3 when writing fails.
[[noreturn]] void print_version();

/// Prints `prefix`, then the words of `line` wrapped at `line_length`
/// columns, each new line indented by 4; -1 when writing fails.
int format_and_print_line(std::FILE *out, const char *prefix, const char *line, int line_length);
