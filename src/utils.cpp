// Shared helpers: strings, numbers, Base64, digests, files, time, processes.
#include "utils.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "log.h"

// ---- ASCII case folding ----

bool credential_header_p(std::string_view name) {
  // The match covers whole header names in any ASCII case, so "cookie" counts while "Cookie2" does
  // not. The name is expected without its colon.
  return c_strcaseeq(name, "Authorization") || c_strcaseeq(name, "Proxy-Authorization") ||
         c_strcaseeq(name, "Cookie");
}

// The size test comes first because substr clips silently: a text shorter than the prefix must
// fail before the comparison. An empty prefix matches every text.
bool c_startswith_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && c_strcaseeq(text.substr(0, prefix.size()), prefix);
}

// ---- names ----

std::optional<std::string_view> suffix(std::string_view name) {
  // A dot counts only when it lies in the last path component: "dir.d/file" has no suffix, since a
  // "/" follows the dot. "file." yields an empty suffix, which differs from nothing, and
  // ".profile" yields "profile". The result is a view into `name` and must not outlive it.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return std::nullopt;
  return name.substr(dot + 1);
}

// Accepts "html", "htm" and any single character followed by "html", such as "shtml" or "xhtml",
// ignoring case. The emptiness test keeps substr(1) from throwing on a name that ends in a dot.
bool has_html_suffix_p(std::string_view name) {
  std::optional<std::string_view> ext = suffix(name);
  if (!ext) return false;
  return c_strcaseeq(*ext, "html") || c_strcaseeq(*ext, "htm") || (!ext->empty() && c_strcaseeq(ext->substr(1), "html"));
}

// An empty tail matches every text. `fold` makes the comparison ignore ASCII case.
bool match_tail(std::string_view text, std::string_view tail, bool fold) {
  if (tail.size() > text.size()) return false;
  std::string_view end = text.substr(text.size() - tail.size());
  return fold ? c_strcaseeq(end, tail) : end == tail;
}

// A lone "]" is enough to count, so the answer says that wildcard characters occur, not that they
// form a valid pattern.
bool has_wildcards_p(std::string_view text) { return text.find_first_of("*?[]") != std::string_view::npos; }

// ---- strings and lists ----

std::string strdupdelim(const char *beg, const char *end) { return std::string(beg, end); }

// Folds byte by byte with c_tolower and leaves the argument as it was.
std::string xstrdup_lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) c = c_tolower(c);
  return out;
}

// Formats into a growing string. The first try has 128 bytes; when the text does not fit,
// vsnprintf has reported the full length and the second try gets exactly that plus the terminating
// NUL.
std::string aprintf(const char *format, ...) {
  std::string out(128, '\0');
  for (;;) {
    // The argument list is restarted on every pass, because vsnprintf consumes it and it cannot be
    // read twice.
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out.data(), out.size(), format, args);
    va_end(args);
    if (n < 0) {
      // Running out of memory ends the program; any other formatting error gives an empty string.
      if (errno == ENOMEM) memfatal("aprintf", MEMFATAL_UNKNOWN_SIZE);
      return {};
    }
    // A result equal to the buffer size means the last character was cut off to make room for the
    // NUL, so only a strictly smaller one is complete.
    if (static_cast<size_t>(n) < out.size()) {
      out.resize(static_cast<size_t>(n));
      return out;
    }
    out.resize(static_cast<size_t>(n) + 1);
  }
}

// Splits at commas and drops the white space after each comma: "a, b" gives "a" and "b". White
// space before a comma or at the very start stays in the item. Empty items are kept, so "a," gives
// "a" and an empty string, while a null or empty text gives an empty list.
std::vector<std::string> sepstring(const char *text) {
  std::vector<std::string> result;
  if (!text || !*text) return result;
  const char *start = text;
  const char *p = text;
  for (; *p; ++p) {
    if (*p != ',') continue;
    result.emplace_back(start, p);
    while (c_isspace(p[1])) ++p;
    // `p` now stands on the comma or on the last blank after it, so the next item starts one
    // further; the loop's own increment moves there too.
    start = p + 1;
  }
  // The last item has no comma after it and is added here, even when it is empty.
  result.emplace_back(start, p);
  return result;
}

void vec_append(std::vector<std::string> &list, std::string_view text) { list.emplace_back(text); }

// Moves the strings rather than copying them, then empties `second`, whose elements are left in an
// unspecified state by the move. The two must be different lists.
void merge_vecs(std::vector<std::string> &first, std::vector<std::string> &&second) {
  first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
  second.clear();
}

// ---- numbers ----

bool read_decimal(std::string_view &text, int64_t *out, int64_t limit) {
  // `text` and `*out` are written only once the whole run of digits has been read, so a failing
  // call leaves both as they were. Signs and leading blanks are not accepted.
  size_t i = 0;
  int64_t value = 0;
  for (; i < text.size() && c_isdigit(text[i]); ++i) {
    const int digit = text[i] - '0';
    // Tests before multiplying, so that `value` cannot overflow. With limit 255 and value 25, the
    // digit 5 gives (255 - 5) / 10 = 25 and passes, while the digit 6 gives 24 and is refused.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (i == 0) return false;
  text.remove_prefix(i);
  *out = value;
  return true;
}

// Returns the position of the terminating NUL, from which callers get the length without strlen.
// The buffer needs up to 21 bytes: a sign, 19 digits and the NUL.
char *number_to_string(char *buffer, int64_t number) {
  // Work on the magnitude as unsigned so INT64_MIN needs no special case.
  uint64_t magnitude = number < 0 ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
  char digits[20];
  int n = 0;
  // Collects the digits from the lowest up, to be copied out in reverse. Testing at the end makes
  // zero produce one digit.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  char *p = buffer;
  if (number < 0) *p++ = '-';
  while (n) *p++ = digits[--n];
  *p = '\0';
  return p;
}

// The result points into a ring of three static buffers, so up to three results can be used in one
// printf call; the fourth call overwrites the first. Nothing may free or keep the pointer.
const char *number_to_static_string(int64_t number) {
  static char ring[3][24];
  static int index;
  char *buffer = ring[index];
  index = (index + 1) % 3;
  number_to_string(buffer, number);
  return buffer;
}

// The count includes the minus sign: -42 gives 3.
int numdigit(int64_t number) {
  char buffer[24];
  return static_cast<int>(number_to_string(buffer, number) - buffer);
}

// Groups the digits by the current locale: 1234567 in groups of three is cut into "567", "234" and
// "1", then joined from the back as "1,234,567".
std::string with_thousand_seps(int64_t number) {
  const struct lconv *lc = localeconv();
  std::string sep = lc && lc->thousands_sep ? lc->thousands_sep : "";
  const char *grouping = lc && lc->grouping ? lc->grouping : "";
  if (sep.empty()) {
    // A locale without a separator still gets groups of three. The separator is chosen to differ
    // from the decimal point, so a locale that writes "," for decimals gets ".".
    sep.assign(1, (lc && lc->decimal_point && std::strcmp(lc->decimal_point, ",") == 0) ? '.' : ',');
    grouping = "\x03";
  }

  char digits_buffer[24];
  char *end = number_to_string(digits_buffer, number);
  std::string_view digits(digits_buffer, static_cast<size_t>(end - digits_buffer));
  // The sign is taken off before grouping, so that it does not count as a digit and -123 does not
  // become "-,123"; it is put back when the output is built.
  if (number < 0) digits.remove_prefix(1);

  // Groups are taken from the right; the last grouping entry repeats, and
  // CHAR_MAX (or no grouping at all) leaves the rest ungrouped.
  std::vector<std::string_view> groups;
  const char *g = grouping;
  int size = static_cast<unsigned char>(*g);
  while (!digits.empty()) {
    // What is left becomes the leading group when it is no longer than a group. This also keeps
    // the subtraction below from wrapping around and avoids an empty group for lengths such as 6.
    if (size <= 0 || size == CHAR_MAX || digits.size() <= static_cast<size_t>(size)) {
      groups.push_back(digits);
      break;
    }
    groups.push_back(digits.substr(digits.size() - size));
    digits.remove_suffix(size);
    // Moves to the next grouping entry only if there is one; at the end of the string the current
    // size stays in force.
    if (g[1] != '\0') size = static_cast<unsigned char>(*++g);
  }

  std::string out = number < 0 ? "-" : "";
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    if (it != groups.rbegin()) out += sep;
    out.append(*it);
  }
  return out;
}

// Scales by powers of 1024 to one unit letter. Values under `accuracy` get `decimals` places and
// larger ones none: with accuracy 10 and decimals 1, 1572864 becomes "1.5M". Numbers below 1024,
// negative ones included, are printed in full without a unit.
std::string human_readable(int64_t number, int accuracy, int decimals) {
  static constexpr char powers[] = "KMGTPE";
  constexpr int steps = sizeof powers - 1;
  if (number < 1024) return std::to_string(number);
  for (int i = 0; i < steps; ++i) {
    // Stops while `number` is still one factor of 1024 too large, so that the final division can
    // be done in floating point and keep the fraction. For 1572864 the first pass leaves 1536, and
    // the second prints 1536 / 1024.0.
    if (number / 1024 < 1024 || i == steps - 1) {
      double value = static_cast<double>(number) / 1024.0;
      char buffer[32];
      snprintf(buffer, sizeof buffer, "%.*f%c", value < accuracy ? decimals : 0, value, powers[i]);
      return buffer;
    }
    number /= 1024;
  }
  return {};  // not reached: the last step always returns
}

// Gives fewer decimals as the number grows. The limits 9.95 and 0.95 are where rounding would
// change the number of digits: 9.96 prints as "10", not "10.0". Magnitudes below 0.0005 print as
// "0".
std::string print_decimal(double number) {
  double magnitude = number < 0 ? -number : number;
  char buffer[32];
  if (magnitude >= 9.95)
    snprintf(buffer, sizeof buffer, "%.0f", number);
  else if (magnitude >= 0.95)
    snprintf(buffer, sizeof buffer, "%.1f", number);
  else if (magnitude >= 0.001)
    snprintf(buffer, sizeof buffer, "%.1g", number);
  else if (magnitude >= 0.0005)
    snprintf(buffer, sizeof buffer, "%.3f", number);  // 0.0006 shows as 0.001
  else
    return "0";
  return buffer;
}

std::string secs_to_human_time(double secs) {
  // Rounding before the split lets a carry reach the larger units: 59.7 becomes 60 and prints as
  // "1m 0s" rather than "60s".
  int remaining = static_cast<int>(secs + 0.5);
  const int days = remaining / 86400;
  remaining %= 86400;
  const int hours = remaining / 3600;
  remaining %= 3600;
  const int minutes = remaining / 60;
  const int seconds = remaining % 60;
  if (days) return aprintf("%dd %dh %dm %ds", days, hours, minutes, seconds);
  if (hours) return aprintf("%dh %dm %ds", hours, minutes, seconds);
  if (minutes) return aprintf("%dm %ds", minutes, seconds);
  // Under a minute the unrounded value is used, so short times keep their fraction, as in "0.5s".
  return print_decimal(secs) + "s";
}


// ---- Base64 ----

namespace {
constexpr char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse of base64_alphabet. -1 marks every other character, including "=" and the NUL that
// stands for the end of input, so the decoder refuses both wherever it wants a digit.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Turns three bytes into four characters of six bits each. The output is padded to a multiple of
// four and has no line breaks.
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The cast prevents sign extension: a byte from 0x80 up would otherwise set the high bits of `v`
  // and spoil its neighbours.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += base64_alphabet[v >> 18];
    out += base64_alphabet[(v >> 12) & 63];
    out += base64_alphabet[(v >> 6) & 63];
    out += base64_alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One or two leftover bytes are filled up with zero bits. The single byte "a" (0x61) gives the
  // values 24 and 16 and becomes "YQ=="; two bytes give three characters and one "=".
  if (rest) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += base64_alphabet[v >> 18];
    out += base64_alphabet[(v >> 12) & 63];
    out += rest == 2 ? base64_alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Skips white space anywhere and gives nothing for a foreign character, a group cut short or
// missing padding. A NUL in the text ends it like its real end. Empty input decodes to an empty
// string.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  size_t i = 0;
  // Next non-blank character, or '\0' at the end.
  auto next = [&]() -> char {
    while (i < text.size() && c_isspace(text[i])) ++i;
    return i < text.size() ? text[i++] : '\0';
  };
  for (;;) {
    char c0 = next();
    // The input may end only here, between groups of four. An end inside a group reaches
    // base64_value as NUL and fails.
    if (c0 == '\0') return out;
    char c1 = next();
    int v0 = base64_value(c0), v1 = base64_value(c1);
    if (v0 < 0 || v1 < 0) return std::nullopt;
    out += static_cast<char>((v0 << 2) | (v1 >> 4));

    char c2 = next();
    if (c2 == '=') {
      if (next() != '=') return std::nullopt;
      // Padding closes a group but not the text, so encoded pieces that were joined together
      // decode in sequence.
      continue;
    }
    int v2 = base64_value(c2);
    if (v2 < 0) return std::nullopt;
    out += static_cast<char>(((v1 & 0xf) << 4) | (v2 >> 2));

    char c3 = next();
    if (c3 == '=') continue;
    int v3 = base64_value(c3);
    if (v3 < 0) return std::nullopt;
    out += static_cast<char>(((v2 & 3) << 6) | v3);
  }
}

// Turns each five bytes into eight characters of five bits, always padding the last block to
// eight. One byte gives (8 + 4) / 5 = 2 characters and six "=", so "f" becomes "MY======".
std::string base32_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() + 4) / 5 * 8);
  for (size_t i = 0; i < bytes.size(); i += 5) {
    size_t n = std::min<size_t>(5, bytes.size() - i);
    // The block is always filled to 40 bits, with zeros for absent bytes, so the shifts from 35
    // down to 0 work for every length.
    uint64_t block = 0;
    for (size_t k = 0; k < 5; ++k)
      block = (block << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    // Characters that carry input bits: ceil(8n / 5); the rest is padding.
    size_t chars = (n * 8 + 4) / 5;
    for (size_t k = 0; k < 8; ++k) out += k < chars ? alphabet[(block >> (35 - 5 * k)) & 31] : '=';
  }
  return out;
}

// Stricter than base64_decode: no white space, upper-case letters only, and nothing but "=" after
// the first "=". Padding may be left out, but if present it must bring the length to a multiple of
// eight.
std::optional<std::string> base32_decode(std::string_view text) {
  const size_t padding_at = std::min(text.find('='), text.size());
  const std::string_view digits = text.substr(0, padding_at);
  if (text.find_first_not_of('=', padding_at) != std::string_view::npos) return std::nullopt;
  if (padding_at < text.size() && text.size() % 8 != 0) return std::nullopt;
  // Digit counts that can end a text: 8n, then 8n + 2, 4, 5 or 7.
  const size_t tail = digits.size() % 8;
  // These counts cannot come from whole bytes. One digit, for example, carries 5 bits, and three
  // carry 15, which is one byte that two digits would already have held.
  if (tail == 1 || tail == 3 || tail == 6) return std::nullopt;
  std::string out;
  out.reserve(digits.size() * 5 / 8);
  uint32_t bits = 0;
  int nbits = 0;
  for (char c : digits) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return std::nullopt;
    // Bits already written out are shifted off the top of `bits`; at most seven pending bits
    // matter from one digit to the next, so 32 bits are enough for any length of text.
    bits = (bits << 5) | static_cast<uint32_t>(v);
    nbits += 5;
    if (nbits >= 8) {
      nbits -= 8;
      out += static_cast<char>((bits >> nbits) & 0xff);
    }
  }
  return out;
}

// ---- digests ----

struct digest_context::impl {
  // Owns the OpenSSL context and frees it with the digest object. Keeping it in the implementation
  // struct confines the OpenSSL types to this source.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

digest_context::digest_context(digest_kind kind) : impl_(std::make_unique<impl>()) {
  if (!impl_->ctx) memfatal("EVP_MD_CTX_new", MEMFATAL_UNKNOWN_SIZE);
  const EVP_MD *md = kind == digest_kind::md5 ? EVP_md5() : EVP_sha1();
  EVP_DigestInit_ex(impl_->ctx.get(), md, nullptr);
}

// Defined here because destroying the unique_ptr needs the complete type of impl.
digest_context::~digest_context() = default;

void digest_context::update(const void *data, size_t length) {
  EVP_DigestUpdate(impl_->ctx.get(), data, length);
}

// Returns the raw digest, 16 bytes for MD5 and 20 for SHA-1, which may contain NULs; hex_lower
// makes it printable. The context is finalised by this call, so it must be the last one on the
// object.
std::string digest_context::finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(impl_->ctx.get(), md, &length);
  return std::string(reinterpret_cast<char *>(md), length);
}

std::string digest_bytes(digest_kind kind, std::string_view data) {
  digest_context ctx(kind);
  ctx.update(data);
  return ctx.finish();
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Without the cast, bytes from 0x80 up could be negative and index outside the digit table.
    auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

// ---- whole files ----

file_contents::~file_contents() { release(); }

file_contents::file_contents(file_contents &&other) noexcept { *this = std::move(other); }

// Frees what this object holds before taking over the other's mapping or heap buffer. The source
// is left empty so that its destructor does not unmap the same memory again.
file_contents &file_contents::operator=(file_contents &&other) noexcept {
  if (this != &other) {
    release();
    mapped_ = other.mapped_;
    length_ = other.length_;
    heap_ = std::move(other.heap_);
    // `data_` points into `heap_` for contents that were read, so it is taken anew from the moved
    // vector; for a mapping the address itself carries over.
    data_ = mapped_ ? other.data_ : heap_.data();
    other.data_ = nullptr;
    other.length_ = 0;
    other.mapped_ = false;
  }
  return *this;
}

void file_contents::release() {
  // Only a mapping needs munmap, and it needs the original length, so this must come before the
  // fields are reset. Afterwards a second release does nothing.
  if (mapped_ && data_) munmap(data_, length_);
  heap_.clear();
  data_ = nullptr;
  length_ = 0;
  mapped_ = false;
}

namespace {
/// Regular files from this size on are mapped rather than read.
constexpr off_t map_threshold = 256 * 1024;
}  // namespace

std::optional<file_contents> trov_read_file(const char *file) {
  bool use_stdin = std::strcmp(file, "-") == 0;
  // Standard input stays open.
  const unique_fd opened{use_stdin ? -1 : open(file, O_RDONLY)};
  const int fd = use_stdin ? STDIN_FILENO : opened.get();
  if (fd < 0) return std::nullopt;

  file_contents fc;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A mapping costs two system calls and a page fault per page, more than
  // reading a small file into memory that the allocator reuses.
  if (regular && st.st_size >= map_threshold) {
    // A private writable mapping lets the caller change the bytes in memory without changing the
    // file. When mapping fails, the code below reads the file instead.
    void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      fc.data_ = static_cast<char *>(map);
      fc.length_ = static_cast<size_t>(st.st_size);
      fc.mapped_ = true;
      return fc;
    }
  }

  // A regular file fits at once; the byte more sees its end in the same call.
  std::vector<char> buffer(regular && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 512);
  size_t size = 0;
  for (;;) {
    // Keeps at least half of the buffer free. A read of zero bytes would return 0 and be taken for
    // the end of the file.
    if (size > buffer.size() / 2) buffer.resize(buffer.size() * 2);
    ssize_t n = read(fd, buffer.data() + size, buffer.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  // The unused tail is cut off first, so that the length of the vector and `length_` agree.
  buffer.resize(size);
  buffer.shrink_to_fit();
  fc.heap_ = std::move(buffer);
  fc.data_ = fc.heap_.data();
  fc.length_ = size;
  return fc;
}

// ---- local files ----

int make_directory(const char *directory) {
  // Works like "mkdir -p": for "a/b" it handles "a" and then "a/b". A failure does not stop the
  // loop, and the result is that of the last prefix. The mode 0777 is narrowed by the umask.
  std::string path(directory);
  int result = 0;
  // Each prefix ending before a "/" (a leading "/" skipped), then the whole.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0) {
      result = 0;
      continue;
    }
    result = mkdir(prefix.c_str(), 0777);
    // Another process may have created it meanwhile.
    if (result != 0 && errno == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) result = 0;
  }
  return result;
}

// Prepares the directories for a file about to be written: everything before the last "/" is
// created, and the file name itself is left alone. Returns 0 when there is nothing to create, else
// the result of make_directory.
int mkalldirs(const char *path) {
  const char *slash = std::strrchr(path, '/');
  if (!slash) return 0;
  std::string directory(path, slash);
  if (directory.empty()) return 0;  // the root directory

  struct stat st;
  if (stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    // An ordinary file stands where the directory must go.
    debug_logprintf("Removing %s because of directory danger!\n", escnonprint(directory));
    // The file is deleted for good. Its result is not checked here; if it stays, creating
    // directories below it fails.
    unlink(directory.c_str());
  }
  int result = make_directory(directory.c_str());
  if (result != 0) logprintf(LOG_UNLESS_QUIET, "%s: %s\n", escnonprint(directory), strerror(errno));
  return result;
}

// lstat looks at the link itself, so a symbolic link counts as a non-directory even when it points
// to a directory or to nothing.
bool file_non_directory_p(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

int64_t file_size(const char *path) {
  // The file is opened, not just looked up, so one that exists but cannot be read also gives -1.
  stream_ptr fp(fopen(path, "rb"));
  if (!fp) return -1;
  if (fseeko(fp.get(), 0, SEEK_END) != 0) return -1;
  return static_cast<int64_t>(ftello(fp.get()));
}

// Replaces what follows the last "/" of `base`: "dir/a" and "b" give "dir/b". Without a "/" the
// result is `file` alone.
std::string file_merge(const char *base, const char *file) {
  const char *slash = std::strrchr(base, '/');
  if (!slash) return file;
  return std::string(base, slash + 1) + file;
}

void touch(const char *file, time_t when) {
  // Sets both access and modification time, to whole seconds.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = when;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (utimensat(AT_FDCWD, file, times, 0) != 0)
    logprintf(LOG_UNLESS_QUIET, _("utime(%s): %s\n"), escnonprint(file), strerror(errno));
}

int remove_link(const char *file) {
  struct stat st;
  // Anything that is not a symbolic link, including a missing file, is left alone and counts as
  // success. Only a failed unlink gives a nonzero result.
  if (lstat(file, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
  debug_logprintf("Unlinking %s (symlink).\n", escnonprint(file));
  int result = unlink(file);
  if (result != 0)
    logprintf(LOG_IF_VERBOSE, _("Failed to unlink symlink %s: %s\n"), escnonprint(file), strerror(errno));
  return result;
}

// ---- time, process, terminal ----

void xsleep(double seconds) {
  // Written as a negation so that NaN returns here too, besides zero and negative values.
  if (!(seconds > 0)) return;
  log_flush_pending();
  struct timespec request, remaining;
  request.tv_sec = static_cast<time_t>(seconds);
  request.tv_nsec = static_cast<long>((seconds - static_cast<double>(request.tv_sec)) * 1e9);
  // nanosleep refuses a nanosecond field of a full second or more.
  if (request.tv_nsec >= 1000000000L) request.tv_nsec = 999999999L;
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

namespace {
// Seeds once per process, on first use. Mixing in the process id gives processes started in the
// same second different sequences.
void seed_random() {
  static bool seeded = false;
  if (!seeded) {
    srand48(static_cast<long>(time(nullptr)) ^ static_cast<long>(getpid()));
    seeded = true;
  }
}
}  // namespace

// Gives a value from 0 to limit - 1, and 0 for a limit that is not positive. The generator is
// predictable and unfit for keys or tokens.
int random_number(int limit) {
  seed_random();
  return limit > 0 ? static_cast<int>(lrand48() % limit) : 0;
}

// The value is at least 0 and below 1.
double random_float() {
  seed_random();
  return drand48();
}

namespace {
// Sorts both halves, merges them into `scratch` and copies the result back. All levels share one
// scratch area, which works because both recursive calls have finished before this level starts
// writing to it.
void merge_sort(char *base, size_t count, size_t size, int (*compare)(const void *, const void *), char *scratch) {
  if (count < 2) return;
  size_t left = count / 2;
  merge_sort(base, left, size, compare, scratch);
  merge_sort(base + left * size, count - left, size, compare, scratch);
  size_t i = 0, j = left, k = 0;
  while (i < left && j < count) {
    // A tie takes the left element, which keeps equal elements in order.
    if (compare(base + i * size, base + j * size) < 1)
      std::memcpy(scratch + k++ * size, base + i++ * size, size);
    else
      std::memcpy(scratch + k++ * size, base + j++ * size, size);
  }
  while (i < left) std::memcpy(scratch + k++ * size, base + i++ * size, size);
  while (j < count) std::memcpy(scratch + k++ * size, base + j++ * size, size);
  std::memcpy(base, scratch, count * size);
}
}  // namespace

// Takes the arguments of qsort but keeps equal elements in their order. Elements are moved with
// memcpy, so they must be trivially copyable.
void stable_sort(void *base, size_t count, size_t size, int (*compare)(const void *, const void *)) {
  if (count < 2 || size == 0) return;
  std::vector<char> scratch(count * size);
  merge_sort(static_cast<char *>(base), count, size, compare, scratch.data());
}

namespace {
// Gives an empty string when the time cannot be converted. The result has to fit in 64 bytes,
// which both formats used below do.
std::string format_local_time(time_t when, const char *format) {
  struct tm local;
  if (!localtime_r(&when, &local)) return {};
  char buffer[64];
  size_t n = strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}
}  // namespace

std::string time_str(time_t when) { return format_local_time(when, "%H:%M:%S"); }
std::string datetime_str(time_t when) { return format_local_time(when, "%Y-%m-%d %H:%M:%S"); }

void fork_to_background(const std::optional<std::string> &logfile, bool choose_log_file, bool append) {
  std::string log_name;
  if (!logfile && choose_log_file) {
    // The stream is closed here; the log opens the file by its name.
    if (unique_create("trov-log", false, &log_name)) {
      log_choose_file(log_name);
    } else {
      // unique_name may change errno, so the value from the failed creation is put back for the
      // report.
      int saved_errno = errno;
      std::string failed = unique_name("trov-log");
      errno = saved_errno;
      log_open_failed(failed.c_str());
    }
  }
  // The log is opened here, while failing can still be reported on the
  // terminal; the child inherits it.
  log_init(logfile ? logfile->c_str() : nullptr, append);

  // Output still buffered at the fork would exist in both processes and be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(1);
  }
  // The parent reports the child's pid and exits, which gives the terminal back to the shell. Only
  // the child returns from this function.
  if (pid != 0) {
    printf(_("Continuing in background, pid %d.\n"), static_cast<int>(pid));
    if (!log_name.empty()) printf(_("Output will be written to %s.\n"), quote(log_name));
    exit(0);
  }

  // A new session detaches the child from the terminal, so closing the terminal does not hang it
  // up. The standard streams are then pointed at /dev/null, which keeps their descriptors
  // occupied.
  setsid();
  if (!freopen("/dev/null", "r", stdin)) debug_logprintf("Failed to redirect stdin to /dev/null.\n");
  if (!freopen("/dev/null", "w", stdout)) debug_logprintf("Failed to redirect stdout to /dev/null.\n");
  if (!freopen("/dev/null", "w", stderr)) debug_logprintf("Failed to redirect stderr to /dev/null.\n");
}

int determine_screen_width() {
  // 0 means that the width is unknown: output goes to a log file, or standard error is not a
  // terminal.
  if (log_to_file_p()) return 0;
  struct winsize ws;
  if (ioctl(fileno(stderr), TIOCGWINSZ, &ws) < 0) return 0;
  return ws.ws_col;
}

void memfatal(const char *context, long attempted_size) {
  // Reporting must not need memory for the recent-lines ring.
  log_set_save_context(false);
  if (attempted_size == MEMFATAL_UNKNOWN_SIZE)
    logprintf(LOG_IN_ALL_MODES, _("%s: %s: Failed to allocate enough memory; memory exhausted.\n"),
              exec_name.c_str(), context);
  else
    logprintf(LOG_IN_ALL_MODES, _("%s: %s: Failed to allocate %ld bytes; memory exhausted.\n"), exec_name.c_str(),
              context, attempted_size);
  // Never returns, which callers such as the digest_context constructor rely on: they go on
  // without testing the pointer again.
  exit(1);
}

namespace {
// Every failed allocation through operator new ends in the same report.
void out_of_memory() { memfatal("new", MEMFATAL_UNKNOWN_SIZE); }
// The initialiser is there for its effect, installing the handler during static initialisation. A
// new-handler that returned would make operator new try again; this one exits instead.
const std::new_handler previous_new_handler = std::set_new_handler(out_of_memory);
}  // namespace
