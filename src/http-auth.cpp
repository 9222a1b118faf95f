/*
 * Cuts a WWW-Authenticate value into challenges and builds the Authorization values that answer
 * Basic and Digest ones. A caller splits the field, keeps the entries whose scheme is known, and
 * passes the user and password to the matching encoder. For Digest the challenge is parsed into
 * optional fields, a client nonce is drawn, and digest_response_value checks, hashes and formats;
 * given the same nonce it returns the same text. Nothing is remembered between calls. The views
 * from split_challenges point into the caller's text, which must outlive them.
 */
#include "http-auth.h"

#include <sys/random.h>

#include <array>
#include <cstdint>

#include "http.h"
#include "log.h"
#include "utils.h"

namespace {

constexpr std::array<std::string_view, 3> known_schemes = {"Basic", "Digest", "NTLM"};

/// The length of the list entry at the start of `s`: up to the first comma
/// outside a quoted string (a backslash escapes the next character there).
size_t list_entry_length(std::string_view s) {
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Skipping the escaped character keeps an escaped quote from ending the string. In a="x,y",b
    // the comma at index 4 is quoted, so the result is 7.
    if (quoted && s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      quoted = !quoted;
    else if (!quoted && s[i] == ',')
      return i;
  }
  // Also reached when a quote is never closed: the whole rest then counts as one entry.
  return s.size();
}

/// Whether a list entry opens a challenge ("Scheme", "Scheme token",
/// "Scheme name=value") rather than continuing one ("name=value").
bool opens_challenge(std::string_view entry) {
  size_t n = 0;
  while (n < entry.size() && !c_isspace(entry[n]) && entry[n] != '=') ++n;
  // White space may stand before the equals sign, so realm = "x" still continues a challenge,
  // while Digest realm="x" opens one because its rest starts with r.
  std::string_view rest = c_trim(entry.substr(n));
  return n > 0 && (rest.empty() || rest.front() != '=');
}

std::string md5_hex(std::string_view text) { return hex_lower(digest_bytes(digest_kind::md5, text)); }

std::string random_client_nonce() {
  uint32_t value = 0;
  // A failed or short read falls back to the ordinary generator, so a nonce is produced either
  // way. The format pads it to eight hex digits: 5 becomes 00000005.
  if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
    value = static_cast<uint32_t>(random_number(2147483647));
  return aprintf("%08x", value);
}

}  // namespace

std::string basic_authentication_encode(std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  return "Basic " + base64_encode(credentials);
}

bool known_authentication_scheme_p(std::string_view challenge) {
  // A matching prefix is not enough: Digestive must not pass as Digest. The size test comes first
  // so that the index stays inside the text.
  for (std::string_view scheme : known_schemes)
    if (c_startswith_nocase(challenge, scheme) &&
        (challenge.size() == scheme.size() || c_isspace(challenge[scheme.size()])))
      return true;
  return false;
}

std::vector<std::string_view> split_challenges(std::string_view value) {
  std::vector<std::string_view> challenges;
  // These mark the challenge being collected. While start is null no scheme name has been seen,
  // and parameters found before one are dropped.
  const char *start = nullptr;
  const char *end = nullptr;
  for (std::string_view rest = value; !rest.empty();) {
    const size_t length = list_entry_length(rest);
    std::string_view entry = c_trim(rest.substr(0, length));
    // Steps over the comma too when there is one; otherwise the rest becomes empty and the loop
    // ends.
    rest.remove_prefix(length < rest.size() ? length + 1 : length);
    if (entry.empty()) continue;
    if (opens_challenge(entry)) {
      if (start) challenges.emplace_back(start, size_t(end - start));
      start = entry.data();
    }
    // The end moves only past entries that have text, which leaves out trailing commas and spaces.
    // Digest realm="a", nonce="b", Basic realm="c" gives two views, the first ending right after
    // nonce="b".
    if (start) end = entry.data() + entry.size();
  }
  if (start) challenges.emplace_back(start, size_t(end - start));
  return challenges;
}

digest_challenge parse_digest_challenge(std::string_view challenge) {
  digest_challenge out;
  // Drops the six letters of the scheme name without checking them; the minimum keeps substr from
  // throwing on a shorter text.
  std::string_view cursor = challenge.substr(std::min<size_t>(challenge.size(), 6));
  std::string_view name;
  std::optional<std::string_view> value;
  while (!c_trim(cursor).empty()) {
    if (!extract_param(&cursor, &name, &value, ',', nullptr)) {
      // Skip what cannot be read as a parameter, up to the next entry.
      const size_t length = list_entry_length(cursor);
      // The cursor still holds text after a failed read, so at least one character goes each time
      // and the loop ends.
      cursor.remove_prefix(length < cursor.size() ? length + 1 : length);
      continue;
    }
    std::string text(value.value_or(std::string_view()));
    if (name == "realm") out.realm = std::move(text);
    else if (name == "opaque") out.opaque = std::move(text);
    else if (name == "nonce") out.nonce = std::move(text);
    else if (name == "qop") out.qop = std::move(text);
    else if (name == "algorithm") out.algorithm = std::move(text);
    else if (name == "stale") out.stale = c_strcaseeq(text, "true");
  }
  return out;
}

bool digest_qop_supported_p(const digest_challenge &challenge) {
  // A qop that came without a value is stored as empty text and refused, unlike an absent one.
  return !challenge.qop || *challenge.qop == "auth";
}

// The choice among several Digest challenges uses this test and the one for qop, so both must
// agree with what digest_response_value accepts.
bool digest_algorithm_supported_p(const digest_challenge &challenge) {
  return !challenge.algorithm || c_strcaseeq(*challenge.algorithm, "MD5") ||
         c_strcaseeq(*challenge.algorithm, "MD5-sess");
}

std::optional<std::string> digest_response_value(const digest_challenge &challenge, std::string_view user,
                                                 std::string_view password, std::string_view method,
                                                 std::string_view path, std::string_view client_nonce,
                                                 retrieval_status *outcome) {
  const bool sess = challenge.algorithm && c_strcaseeq(*challenge.algorithm, "MD5-sess");
  // Each test fails only when its field is present, which is why the messages may dereference it.
  if (!digest_qop_supported_p(challenge)) {
    logprintf(LOG_UNLESS_QUIET, _("Unsupported quality of protection '%s'.\n"), challenge.qop->c_str());
    *outcome = OUTCOME_UNKNOWN_ATTRIBUTE;
    return std::nullopt;
  }
  if (!digest_algorithm_supported_p(challenge)) {
    logprintf(LOG_UNLESS_QUIET, _("Unsupported algorithm '%s'.\n"), challenge.algorithm->c_str());
    *outcome = OUTCOME_UNKNOWN_ATTRIBUTE;
    return std::nullopt;
  }
  // No message is logged here; the caller learns the reason from the outcome.
  if (!challenge.realm || !challenge.nonce) {
    *outcome = OUTCOME_ATTRIBUTE_MISSING;
    return std::nullopt;
  }
  const std::string &realm = *challenge.realm, &nonce = *challenge.nonce;
  std::string a1 = md5_hex(std::string(user) + ":" + realm + ":" + std::string(password));
  // The session variant hashes the hex text of the first digest again, together with both nonces.
  if (sess) a1 = md5_hex(a1 + ":" + nonce + ":" + std::string(client_nonce));
  const std::string a2 = md5_hex(std::string(method) + ":" + std::string(path));
  const std::string cnonce(client_nonce);
  std::string value;
  if (challenge.qop) {
    // The count, the client nonce and the word auth are hashed exactly as they are sent below; a
    // change in one place alone would make the server's own result differ.
    const std::string response = md5_hex(a1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + a2);
    // Views need not end in a zero byte, so their lengths are passed along. The path sent as uri
    // is the one hashed into a2.
    value = aprintf("Digest username=\"%.*s\", realm=\"%s\", nonce=\"%s\", uri=\"%.*s\", response=\"%s\", "
                    "qop=auth, nc=00000001, cnonce=\"%s\"",
                    int(user.size()), user.data(), realm.c_str(), nonce.c_str(), int(path.size()), path.data(),
                    response.c_str(), cnonce.c_str());
  } else {
    const std::string response = md5_hex(a1 + ":" + nonce + ":" + a2);
    value = aprintf("Digest username=\"%.*s\", realm=\"%s\", nonce=\"%s\", uri=\"%.*s\", response=\"%s\"",
                    int(user.size()), user.data(), realm.c_str(), nonce.c_str(), int(path.size()), path.data(),
                    response.c_str());
  }
  // Both fields go back as the server wrote them, and only if it sent them.
  if (challenge.opaque) value += aprintf(", opaque=\"%s\"", challenge.opaque->c_str());
  if (challenge.algorithm) value += aprintf(", algorithm=\"%s\"", challenge.algorithm->c_str());
  *outcome = OUTCOME_RETRIEVED;
  return value;
}

std::optional<std::string> digest_authentication_encode(std::string_view challenge, std::string_view user,
                                                        std::string_view password, std::string_view method,
                                                        std::string_view path, retrieval_status *outcome) {
  // The temporary nonce string lives until the call returns, so passing it as a view is valid.
  return digest_response_value(parse_digest_challenge(challenge), user, password, method, path,
                               random_client_nonce(), outcome);
}
