// The HTML tag scanner.
#include "html-parse.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils.h"

namespace {

enum char_class : uint8_t { CC_NAME = 1, CC_SPACE = 2 };

constexpr std::array<uint8_t, 256> make_char_classes() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0x21; c <= 0x7e; ++c)
    if (c != '/' && c != '<' && c != '=' && c != '>') classes[c] = CC_NAME;
  for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) classes[static_cast<unsigned char>(c)] = CC_SPACE;
  return classes;
}
constexpr std::array<uint8_t, 256> char_classes = make_char_classes();

inline bool name_char_p(char c) { return char_classes[static_cast<unsigned char>(c)] & CC_NAME; }
inline bool space_p(char c) { return char_classes[static_cast<unsigned char>(c)] & CC_SPACE; }
inline bool tag_end_p(char c) { return c == '>' || c == '<'; }

void append_lower(std::string &out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + text.size());
  for (size_t k = 0; k < text.size(); ++k) out[at + k] = c_tolower(text[k]);
}

struct decoded_entity {
  char ch;
  const char *next;  ///< just after the entity and its optional ";"
};

/// "&#65;", "&#x42;": the digits may not take the value to 256; only 1..127 decode.
std::optional<decoded_entity> decode_numeric_entity(const char *p, const char *end) {
  const bool hex = p < end && (*p == 'x' || *p == 'X');
  if (hex) ++p;
  int value = 0, digits = 0;
  for (; p < end && (hex ? c_isxdigit(*p) : c_isdigit(*p)); ++p, ++digits) {
    const int digit = c_isdigit(*p) ? *p - '0' : c_tolower(*p) - 'a' + 10;
    value = value * (hex ? 16 : 10) + digit;
    if (value >= 256) return std::nullopt;
  }
  if (digits == 0 || value < 1 || value > 127) return std::nullopt;
  return decoded_entity{static_cast<char>(value), p};
}

std::optional<decoded_entity> decode_named_entity(const char *p, const char *end) {
  static constexpr std::pair<std::string_view, char> names[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  const std::string_view rest(p, end - p);
  for (const auto &[name, ch] : names) {
    if (rest.starts_with(name) && (rest.size() == name.size() || !c_isalnum(rest[name.size()])))
      return decoded_entity{ch, p + name.size()};
  }
  return std::nullopt;
}

/// The entity whose name starts at `p` (just after its "&"), or nothing.
std::optional<decoded_entity> decode_entity(const char *p, const char *end) {
  std::optional<decoded_entity> d =
      p < end && *p == '#' ? decode_numeric_entity(p + 1, end) : decode_named_entity(p, end);
  if (d && d->next < end && *d->next == ';') ++d->next;
  return d;
}

/// Appends [b, e) with entities decoded; raw CR and LF are dropped when asked.
void append_decoded(std::string &out, const char *b, const char *e, bool drop_line_breaks) {
  while (b < e) {
    if (!drop_line_breaks) {
      const auto *amp = static_cast<const char *>(std::memchr(b, '&', e - b));
      const char *stop = amp ? amp : e;
      out.append(b, stop);
      b = stop;
      if (b == e) break;
    }
    const char c = *b;
    if (c == '&') {
      if (std::optional<decoded_entity> d = decode_entity(b + 1, e)) {
        out.push_back(d->ch);
        b = d->next;
        continue;
      }
    } else if (c == '\r' || c == '\n') {
      ++b;
      continue;
    }
    out.push_back(c);
    ++b;
  }
}

/// How reading the inside of a tag ended.
enum class tag_step {
  done,             ///< at the ">" or "<" that ends the tag
  abandon,          ///< no tag: resume after its "<"
  drop,             ///< no tag: resume at `at`
  end_of_document,  ///< the scan is over
};

struct step_result {
  tag_step step;
  const char *at = nullptr;
};

/// An attribute recorded for the current tag, as offsets into the pool.
struct attr_slot {
  size_t name_offset, name_length, value_offset, value_length;
  const char *raw_start;
  int64_t raw_length;
};

/// A start tag still waiting for its end tag.
struct open_tag {
  std::string_view name;              ///< in the document
  const char *contents_start;         ///< set once the start tag has ended
  int32_t older_same_name;            ///< once indexed: the previous open tag of this name, or -1
  int32_t *newest_slot;               ///< once indexed: this name's entry in the index of newest open tags
};

class tag_scanner {
 public:
  tag_scanner(const char *text, size_t size, tag_callback callback, void *arg, int flags,
              html_name_filter tags, html_name_filter attributes)
      : text_(text), end_(text + size), callback_(callback), arg_(arg), flags_(flags),
        tags_(tags), attributes_(attributes) {
    pool_.reserve(256);
    slots_.reserve(8);
    attrs_.reserve(8);
  }

  void run() {
    const char *p = text_;
    while (p) p = scan_from(p);
  }

 private:
  const char *skip_space(const char *p) const {
    while (p < end_ && space_p(*p)) ++p;
    return p;
  }
  const char *skip_name(const char *p) const {
    while (p < end_ && name_char_p(*p)) ++p;
    return p;
  }

  /// Handles the markup at the next "<"; returns where to go on, or null at the end.
  const char *scan_from(const char *p) {
    const auto *lt = static_cast<const char *>(std::memchr(p, '<', end_ - p));
    if (!lt || lt + 1 >= end_) return nullptr;
    if (lt[1] == '!') return skip_bang(lt);
    return scan_tag(lt);
  }

  const char *skip_bang(const char *lt) {
    const char *bang = lt + 1;
    if (!(flags_ & SCAN_STRICT_COMMENTS) && end_ - bang >= 3 && bang[1] == '-' && bang[2] == '-') {
      const char *after = comment_end(bang + 3);
      return after ? after : lt + 1;
    }
    return advance_declaration(bang);
  }

  /// Just after the first "-->" that starts at or after `from`, or null.
  /// Once a search has failed, later ones fail at once, so that a page of
  /// unclosed "<!--" is not searched to its end from each of them.
  const char *comment_end(const char *from) {
    if (from >= unclosed_comments_from_) return nullptr;
    const size_t found = std::string_view(from, end_ - from).find("-->");
    if (found != std::string_view::npos) return from + found + 3;
    unclosed_comments_from_ = from;
    return nullptr;
  }

  /// Skips "<!...>" as an SGML declaration starting at the "!": quoted
  /// strings, "--" comments and words until a "<" or ">".  Anything
  /// unexpected, or the end of the document, backs out to just after the "!".
  const char *advance_declaration(const char *bang) const {
    const char *back_out = bang + 1;
    const char *p = bang + 1;
    while (p < end_) {
      const char c = *p;
      if (space_p(c)) {
        ++p;
      } else if (c == '"' || c == '\'') {
        const auto *close = static_cast<const char *>(std::memchr(p + 1, c, end_ - p - 1));
        if (!close) return back_out;
        p = close + 1;
      } else if (c == '-') {
        if (end_ - p < 2 || p[1] != '-') return back_out;
        const size_t found = std::string_view(p + 2, end_ - p - 2).find("--");
        if (found == std::string_view::npos) return back_out;
        p += 2 + found + 2;
      } else if (tag_end_p(c)) {
        return p + 1;
      } else if (name_char_p(c)) {
        while (p < end_ && name_char_p(*p) && *p != '-') ++p;
      } else {
        return back_out;
      }
    }
    return back_out;
  }

  const char *scan_tag(const char *lt) {
    pool_.clear();
    slots_.clear();
    const char *p = lt + 1;
    const bool end_tag = *p == '/';
    if (end_tag && ++p == end_) return nullptr;
    const char *name_start = p;
    p = skip_name(p);
    if (p == end_) return nullptr;
    if (p == name_start) return lt + 1;
    const std::string_view name(name_start, p - name_start);
    p = skip_space(p);
    if (p == end_) return nullptr;

    int32_t open_index = -1;
    if (!end_tag)
      open_index = push_open_tag(name);
    else if (!tag_end_p(*p))
      return lt + 1;

    const bool wanted = tags_.allows(name);
    if (wanted) append_lower(pool_, name);
    const step_result inside = read_attributes(p, wanted);
    switch (inside.step) {
      case tag_step::end_of_document: return nullptr;
      case tag_step::abandon: return lt + 1;
      case tag_step::drop: return inside.at;
      case tag_step::done: break;
    }
    p = inside.at;
    if (!end_tag) stack_[open_index].contents_start = p + 1;
    if (!wanted) return p + 1;
    report(lt, p, end_tag, name);
    return *p == '<' ? p : p + 1;
  }

  step_result read_attributes(const char *p, bool wanted) {
    for (;;) {
      p = skip_space(p);
      if (p == end_) return {tag_step::end_of_document};
      if (*p == '/') {
        p = skip_space(p + 1);
        if (p == end_) return {tag_step::end_of_document};
        if (!tag_end_p(*p)) return {tag_step::abandon};
      }
      if (tag_end_p(*p)) return {tag_step::done, p};

      const char *name_start = p;
      p = skip_name(p);
      if (p == end_) return {tag_step::end_of_document};
      if (p == name_start) return {tag_step::abandon};
      const std::string_view attr_name(name_start, p - name_start);
      p = skip_space(p);
      if (p == end_) return {tag_step::end_of_document};

      const bool record = wanted && attributes_.allows(attr_name);
      if (name_char_p(*p) || *p == '/' || tag_end_p(*p)) {
        if (record) record_attribute(attr_name, attr_name.data(), attr_name.data() + attr_name.size(), false, true);
        continue;
      }
      if (*p != '=') return {tag_step::abandon};
      p = skip_space(p + 1);
      if (p == end_) return {tag_step::end_of_document};
      const step_result value = *p == '"' || *p == '\'' ? read_quoted_value(p) : read_plain_value(p);
      if (value.step != tag_step::done) return value;
      if (record) record_attribute(attr_name, p, value.at, *p == '"' || *p == '\'', false);
      p = value.at;
    }
  }

  /// A quoted value starting at its quote; `at` is just after the closing
  /// quote.  A value that spans lines must also stop before "<" and ">".
  step_result read_quoted_value(const char *quote) const {
    const char q = *quote;
    const char *body = quote + 1;
    const auto *close = static_cast<const char *>(std::memchr(body, q, end_ - body));
    const char *limit = close ? close : end_;
    if (std::memchr(body, '\n', limit - body)) {
      const char *s = body;
      while (s < end_ && *s != q && !tag_end_p(*s)) ++s;
      if (s == end_) return {tag_step::end_of_document};
      if (*s != q) return {tag_step::drop, s};
      close = s;
    } else if (!close) {
      return {tag_step::end_of_document};
    }
    return {tag_step::done, close + 1};
  }

  step_result read_plain_value(const char *p) const {
    const char *start = p;
    while (p < end_ && !space_p(*p) && !tag_end_p(*p)) ++p;
    if (p == end_) return {tag_step::end_of_document};
    if (p == start) return {tag_step::abandon};
    return {tag_step::done, p};
  }

  /// Copies the name and the processed value of [raw_start, raw_end) into the pool.
  void record_attribute(std::string_view name, const char *raw_start, const char *raw_end, bool quoted,
                        bool valueless) {
    attr_slot slot{};
    slot.name_offset = pool_.size();
    append_lower(pool_, name);
    slot.name_length = pool_.size() - slot.name_offset;
    slot.value_offset = pool_.size();
    if (valueless) {
      append_lower(pool_, name);
    } else if (quoted) {
      const char *b = raw_start + 1, *e = raw_end - 1;
      const bool trim = flags_ & SCAN_TRIM_VALUES;
      if (trim) {
        while (b < e && space_p(*b)) ++b;
        while (e > b && space_p(e[-1])) --e;
      }
      append_decoded(pool_, b, e, trim);
    } else {
      append_decoded(pool_, raw_start, raw_end, false);
    }
    slot.value_length = pool_.size() - slot.value_offset;
    slot.raw_start = raw_start;
    slot.raw_length = raw_end - raw_start;
    slots_.push_back(slot);
  }

  int32_t push_open_tag(std::string_view name) {
    const auto index = static_cast<int32_t>(stack_.size());
    stack_.push_back(open_tag{name, nullptr, -1, nullptr});
    if (indexed_) {
      index_open_tag(index);
    } else if (stack_.size() > unindexed_depth) {
      indexed_ = true;
      for (int32_t k = 0; k <= index; ++k) index_open_tag(k);
    }
    return index;
  }

  void index_open_tag(int32_t k) {
    int32_t &newest = newest_.try_emplace(stack_[k].name, -1).first->second;
    stack_[k].older_same_name = newest;
    stack_[k].newest_slot = &newest;
    newest = k;
  }

  /// The index of the newest open tag named `name`, or -1.
  int32_t find_open_tag(std::string_view name) const {
    if (indexed_) {
      const auto found = newest_.find(name);
      return found == newest_.end() ? -1 : found->second;
    }
    for (auto k = static_cast<int32_t>(stack_.size()) - 1; k >= 0; --k)
      if (c_strcaseeq(stack_[k].name, name)) return k;
    return -1;
  }

  /// Closes the newest open tag named `name` and every tag opened after it;
  /// returns its contents start (null when its start tag never ended), or
  /// nothing when no such tag is open.
  std::optional<const char *> close_open_tag(std::string_view name) {
    const int32_t index = find_open_tag(name);
    if (index < 0) return std::nullopt;
    const char *contents = stack_[index].contents_start;
    while (static_cast<int32_t>(stack_.size()) > index) {
      if (indexed_) *stack_.back().newest_slot = stack_.back().older_same_name;
      stack_.pop_back();
    }
    return contents;
  }

  void report(const char *lt, const char *ending, bool end_tag, std::string_view raw_name) {
    attrs_.clear();
    for (const attr_slot &s : slots_) {
      attrs_.push_back(tag_attribute{std::string_view(pool_).substr(s.name_offset, s.name_length),
                                     std::string_view(pool_).substr(s.value_offset, s.value_length),
                                     s.raw_start, s.raw_length});
    }
    scanned_tag tag;
    tag.name = std::string_view(pool_).substr(0, raw_name.size());
    tag.is_end_tag = end_tag;
    tag.attr_count = static_cast<int>(attrs_.size());
    tag.attributes = attrs_;
    tag.tag_start = lt;
    tag.tag_end = ending + 1;
    if (end_tag) {
      if (std::optional<const char *> contents = close_open_tag(raw_name); contents && *contents) {
        tag.content_start = *contents;
        tag.content_end = lt;
      }
    }
    callback_(tag, arg_);
  }

  const char *const text_;
  const char *const end_;
  const tag_callback callback_;
  void *const arg_;
  const int flags_;
  const html_name_filter tags_, attributes_;
  const char *unclosed_comments_from_ = end_;  ///< no "-->" starts at or after this point

  std::string pool_;  ///< the tag name, then each recorded attribute's name and value
  std::vector<attr_slot> slots_;
  std::vector<tag_attribute> attrs_;
  std::vector<open_tag> stack_;  ///< open start tags, oldest first
  /// While the stack is at most this deep, an end tag looks for its start
  /// tag by walking it; once it grows deeper (a page of unclosed tags), the
  /// index below is built and kept for the rest of the scan.
  static constexpr size_t unindexed_depth = 32;
  bool indexed_ = false;
  /// Per tag name (ASCII case ignored), the index of its newest open tag, so
  /// that an end tag finds its start tag without walking the whole stack.
  std::unordered_map<std::string_view, int32_t, nocase_string_hasher, nocase_string_equal> newest_;
};

}  // namespace

void map_html_tags(const char *text, size_t size, tag_callback callback, void *arg, int flags,
                   html_name_filter tags, html_name_filter attributes) {
  if (size == 0) return;
  tag_scanner(text, size, callback, arg, flags, tags, attributes).run();
}
