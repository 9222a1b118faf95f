// Shared helpers: strings and string lists, number formatting, Base64,
// digests, whole-file reading, local file operations (unique names,
// exclusive creation, directory creation), sleeping, random numbers, time
// stamps, detaching into the background and the out-of-memory report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ascii.h"
#include "files.h"

/// True for the request headers whose values are secrets (Authorization,
/// Proxy-Authorization, Cookie), whatever their case.
bool credential_header_p(std::string_view name);
/// True when `text` starts with `prefix`, ASCII case ignored.
bool c_startswith_nocase(std::string_view text, std::string_view prefix);

// ---- names ----

/// The text after the last "." of `name` when no "/" follows that dot.
std::optional<std::string_view> suffix(std::string_view name);
/// True for names ending in ".html", ".htm" or ".?html" (case ignored).
bool has_html_suffix_p(std::string_view name);
/// True when `text` ends with `tail`, ASCII case ignored when `fold` is set.
bool match_tail(std::string_view text, std::string_view tail, bool fold);
/// True when `text` holds any of "*?[]".
bool has_wildcards_p(std::string_view text);

// ---- strings and string lists ----

/// Copy of the span [beg, end).
std::string strdupdelim(const char *beg, const char *end);
/// Copy with ASCII letters lower-cased.
std::string xstrdup_lower(std::string_view text);
/// All parts joined into one new string.
template <typename... Parts>
std::string concat_strings(const Parts &...parts) {
  std::string result;
  result.reserve((std::string_view(parts).size() + ... + 0));
  (result.append(std::string_view(parts)), ...);
  return result;
}
/// printf into a new string; memory exhaustion ends the program, any other
/// formatting failure gives the empty string.
std::string aprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/// Splits at commas, skipping white space after each comma; empty for an
/// absent or empty text.
std::vector<std::string> sepstring(const char *text);
/// Appends a copy of `text` to `list`.
void vec_append(std::vector<std::string> &list, std::string_view text);
/// Moves every string of `second` to the end of `first`.
void merge_vecs(std::vector<std::string> &first, std::vector<std::string> &&second);

// ---- numbers ----

/// Reads the decimal digits at the start of `text` and removes them: false,
/// with `text` unchanged, when there is no digit or the value would exceed
/// `limit` (no sign, no white space).
bool read_decimal(std::string_view &text, int64_t *out, int64_t limit = INT64_MAX);
/// Writes the decimal form of `number` with its NUL; returns the NUL's address.
char *number_to_string(char *buffer, int64_t number);
/// Decimal form in one of three static buffers used in turn, so up to three
/// results may appear in one message.
const char *number_to_static_string(int64_t number);
/// Characters in the decimal form, the sign included.
int numdigit(int64_t number);
/// Decimal form grouped with the locale's thousands separator ("," when the
/// locale has none, "." when its decimal point is ",").
std::string with_thousand_seps(int64_t number);
/// "1.5K", "20K", "1.0M": the plain number below 1024, else scaled by 1024
/// with a unit letter; `decimals` decimals while the value is below `accuracy`.
std::string human_readable(int64_t number, int accuracy, int decimals);
/// Short decimal of a duration: "12", "1.5", "0.3", "0.001" or "0".
std::string print_decimal(double number);
/// A duration for the totals block: "1d 2h 3m 4s", "2h 3m 4s", "3m 4s" (rounded
/// to whole seconds) or, below a minute, the unrounded seconds through
/// print_decimal with "s" ("0.2s").
std::string secs_to_human_time(double secs);

// ---- Base64 (RFC 4648, "=" padding) ----

std::string base64_encode(std::string_view bytes);
/// Skips white space; nothing for a character outside the alphabet, a
/// misplaced "=" or an incomplete final group.
std::optional<std::string> base64_decode(std::string_view text);
/// Base32 (RFC 4648 alphabet, "=" padding).
std::string base32_encode(std::string_view bytes);
/// Upper-case Base32 with optional "=" padding; nothing for any other
/// character, a misplaced "=" or a final group that cannot end a text.
std::optional<std::string> base32_decode(std::string_view text);

// ---- digests (OpenSSL EVP) ----

enum class digest_kind { md5, sha1 };

/// Incremental MD5 or SHA-1 digest.
class digest_context {
 public:
  explicit digest_context(digest_kind kind);
  ~digest_context();
  digest_context(const digest_context &) = delete;
  digest_context &operator=(const digest_context &) = delete;

  void update(const void *data, size_t length);
  void update(std::string_view data) { update(data.data(), data.size()); }
  /// The raw digest bytes; the context cannot be updated afterwards.
  std::string finish();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

/// Raw digest bytes of `data`.
std::string digest_bytes(digest_kind kind, std::string_view data);
/// Lower-case hexadecimal of `bytes`.
std::string hex_lower(std::string_view bytes);

// ---- whole files ----

/// The bytes of a whole file: a private writable mapping or heap storage.
class file_contents {
 public:
  file_contents() = default;
  ~file_contents();
  file_contents(file_contents &&other) noexcept;
  file_contents &operator=(file_contents &&other) noexcept;
  file_contents(const file_contents &) = delete;
  file_contents &operator=(const file_contents &) = delete;

  char *data() { return data_; }
  const char *data() const { return data_; }
  size_t length() const { return length_; }
  bool mapped() const { return mapped_; }
  std::string_view view() const { return {data_, length_}; }

 private:
  friend std::optional<file_contents> trov_read_file(const char *file);
  void release();

  char *data_ = nullptr;
  size_t length_ = 0;
  bool mapped_ = false;
  std::vector<char> heap_;
};

/// Reads a whole file ("-" is standard input, which stays open); nothing on
/// failure with errno set.
std::optional<file_contents> trov_read_file(const char *file);

// ---- local files ----

/// Creates every missing directory of the directory part of `path`; an
/// ordinary file in the way is removed.  0 on success, else -1 (logged).
int mkalldirs(const char *path);
/// Creates the directory and all missing ancestors (mode 0777 less umask).
/// 0 on success or when it already existed.
int make_directory(const char *directory);
/// The path itself exists and is not a directory (links not followed).
bool file_non_directory_p(const char *path);
/// Size of the file in bytes, -1 when it cannot be opened.
int64_t file_size(const char *path);
/// `file` placed in the directory of `base` (the last component replaced).
std::string file_merge(const char *base, const char *file);
/// Sets the access and modification times; failures are logged.
void touch(const char *file, time_t when);
/// Unlinks `file` when it is a symbolic link; the unlink result, 0 when
/// nothing was done.
int remove_link(const char *file);

// ---- time, process, terminal ----

/// Sleeps for `seconds`, resuming after signals.
void xsleep(double seconds);
/// A value in 0 .. limit-1.
int random_number(int limit);
/// A value in [0, 1).
double random_float();
/// Stable merge sort of a C array (ties keep their order).
void stable_sort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *));
/// Local time as "%H:%M:%S".
std::string time_str(time_t when);
/// Local time as "%Y-%m-%d %H:%M:%S".
std::string datetime_str(time_t when);
/// Forks; the parent reports the child's pid and exits 0, the child detaches
/// from the terminal.  Without a `logfile` and with `choose_log_file`,
/// "trov-log" (or a numbered variant) becomes the log file.  The log is
/// opened (`log_init`) before forking: when it cannot be, the parent exits 1.
void fork_to_background(const std::optional<std::string> &logfile, bool choose_log_file, bool append);
/// Columns of the terminal on standard error; 0 with a log file or when
/// unknown.
int determine_screen_width();
/// Size value meaning "unknown" for `memfatal`.
inline constexpr long MEMFATAL_UNKNOWN_SIZE = -3;
/// Reports memory exhaustion and exits 1.
[[noreturn]] void memfatal(const char *context, long attempted_size);
