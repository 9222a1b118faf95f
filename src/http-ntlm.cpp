/*
 * Carries out the client side of an NTLM handshake, with the phase and the server's challenge held
 * in one context per connection. Calls alternate: ntlm_input takes a challenge and moves the
 * phase, then ntlm_output makes the message that phase calls for. The type-3 message holds an LM
 * and an NT response, each made by stretching a 16-byte password hash to 21 bytes and encrypting
 * the server's challenge under three DES keys cut from it. Messages are byte strings whose
 * little-endian header fields are written in place, with the payload appended after the header.
 */
#include "http-ntlm.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "legacy-crypto.h"
#include "log.h"
#include "utils.h"

namespace {

constexpr size_t type3_header_size = 64;
// Besides capping the message, this keeps its lengths and offsets well within 16-bit fields.
constexpr size_t message_limit = 256;
// Three DES blocks of 8 bytes, as calc_resp produces them.
constexpr size_t response_size = 24;

// Overwrites bytes that must already exist; it never grows the string. The value 280 (0x0118) is
// stored as 18 01.
void put_le16(std::string &out, size_t at, size_t value) {
  out[at] = static_cast<char>(value & 0xff);
  out[at + 1] = static_cast<char>((value >> 8) & 0xff);
}
void put_le32(std::string &out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
/// A security buffer: length, maximum length (the same) and offset.
void put_buffer(std::string &out, size_t at, size_t length, size_t offset) {
  put_le16(out, at, length);
  put_le16(out, at + 2, length);
  put_le32(out, at + 4, static_cast<uint32_t>(offset));
}
/// A message head: the signature with its zero byte, then the type.
std::string message_head(size_t size, uint32_t type) {
  // The zero fill matters: it supplies the byte that ends the signature and every header field
  // that is not written later.
  std::string out(size, '\0');
  out.replace(0, 7, "NTLMSSP");
  put_le32(out, 8, type);
  return out;
}

/// A DES key from 7 bytes: 7 bits in the high bits of each of 8 bytes, with
/// odd parity in the low bit.
std::array<unsigned char, 8> des_key(const unsigned char *in) {
  uint64_t bits = 0;
  for (int i = 0; i < 7; ++i) bits = (bits << 8) | in[i];
  std::array<unsigned char, 8> key;
  for (int i = 0; i < 8; ++i) {
    // Takes the 56 bits in groups of seven from the top. Input FF followed by six zero bytes gives
    // FE, 80 and then six times 01.
    auto b = static_cast<unsigned char>(((bits >> (49 - 7 * i)) & 0x7f) << 1);
    // Sets the low bit only when the other seven have an even number of ones.
    b |= static_cast<unsigned char>(!(__builtin_popcount(b) & 1));
    key[i] = b;
  }
  return key;
}

/// Three DES encryptions of `block` under keys from 21 bytes of material.
std::optional<std::string> calc_resp(const std::string &material, const ntlm_challenge &block) {
  // The material must hold at least 21 bytes, since the third key starts at byte 14. Both callers
  // pad a 16-byte hash with five zeros.
  std::string out;
  for (int part = 0; part < 3; ++part) {
    const auto *key_bytes = reinterpret_cast<const unsigned char *>(material.data()) + 7 * part;
    auto encrypted = des_ecb_encrypt(des_key(key_bytes), block);
    if (!encrypted) return std::nullopt;
    out.append(reinterpret_cast<const char *>(encrypted->data()), encrypted->size());
  }
  return out;
}

/// The code point that valid UTF-8 at the start of `s` encodes, with the
/// number of bytes it takes; nothing for an invalid or overlong sequence.
std::optional<std::pair<uint32_t, size_t>> utf8_code_point(std::string_view s) {
  // The text must not be empty; the loop in utf8_to_utf16le ensures that.
  const auto lead = static_cast<unsigned char>(s[0]);
  const size_t extra = lead < 0x80             ? 0
                       : (lead & 0xe0) == 0xc0 ? 1
                       : (lead & 0xf0) == 0xe0 ? 2
                       : (lead & 0xf8) == 0xf0 ? 3
                                               : 4;
  // Refuses a byte that cannot lead a sequence, and a sequence cut off by the end of the text.
  if (extra == 4 || extra >= s.size()) return std::nullopt;
  // The mask keeps the lead byte's payload: five, four or three bits for one, two or three further
  // bytes. E2 82 AC starts with 2, becomes 82 and ends as 20AC (hex).
  uint32_t code = extra == 0 ? lead : lead & (0x3fu >> extra);
  for (size_t k = 1; k <= extra; ++k) {
    const auto next = static_cast<unsigned char>(s[k]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3f);
  }
  static constexpr uint32_t shortest[] = {0, 0x80, 0x800, 0x10000};
  // C0 80 would decode to 0, below the 0x80 a two-byte form must reach, so it is refused.
  // Surrogate values are refused because UTF-16 reserves them for pairs.
  if (code < shortest[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return std::nullopt;
  return std::pair<uint32_t, size_t>(code, extra + 1);
}

std::optional<std::string> utf8_to_utf16le(std::string_view s) {
  std::string out;
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xff);
    out += static_cast<char>(u >> 8);
  };
  while (!s.empty()) {
    auto decoded = utf8_code_point(s);
    if (!decoded) return std::nullopt;
    const uint32_t code = decoded->first;
    if (code >= 0x10000) {
      // Code points beyond 16 bits become a surrogate pair: 1F600 less 10000 is F600, which gives
      // D83D and DE00.
      unit(0xd800 + ((code - 0x10000) >> 10));
      unit(0xdc00 + ((code - 0x10000) & 0x3ff));
    } else {
      unit(code);
    }
    s.remove_prefix(decoded->second);
  }
  return out;
}

/// The password as UTF-16LE when it is valid UTF-8, else each byte widened
/// (ASCII gives the same either way).
std::string password_utf16le(std::string_view password) {
  // One invalid sequence sends the whole password through the widening below, where a lone byte E9
  // becomes E9 00.
  if (auto converted = utf8_to_utf16le(password)) return *converted;
  std::string out;
  for (char c : password) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace

std::string ntlm_type1_message() {
  std::string out = message_head(32, 1);
  put_le32(out, 12, 0x00000202);
  // Both names are empty, so their buffers point at the end of the 32-byte message.
  put_buffer(out, 16, 0, 32);
  put_buffer(out, 24, 0, 32);
  return out;
}

std::optional<std::string> ntlm_lm_response(std::string_view password, const ntlm_challenge &challenge) {
  std::string upper(14, '\0');
  // Only the first 14 characters count, in upper case; a shorter password keeps the zero padding.
  for (size_t i = 0; i < upper.size() && i < password.size(); ++i) upper[i] = c_toupper(password[i]);
  static constexpr ntlm_challenge magic = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  std::string material;
  for (int half = 0; half < 2; ++half) {
    const auto *key_bytes = reinterpret_cast<const unsigned char *>(upper.data()) + 7 * half;
    // The password serves as the key and the fixed text as the data, so each half is hashed
    // independently of the other.
    auto encrypted = des_ecb_encrypt(des_key(key_bytes), magic);
    if (!encrypted) return std::nullopt;
    material.append(reinterpret_cast<const char *>(encrypted->data()), encrypted->size());
  }
  material.append(5, '\0');
  return calc_resp(material, challenge);
}

std::optional<std::string> ntlm_nt_response(std::string_view password, const ntlm_challenge &challenge) {
  // Unlike the LM response, this one keeps the case and full length of the password.
  std::optional<std::string> material = md4_digest(password_utf16le(password));
  if (!material) return std::nullopt;
  material->append(5, '\0');
  return calc_resp(*material, challenge);
}

std::optional<std::string> ntlm_type3_message(std::string_view user, std::string_view password,
                                              const ntlm_challenge &challenge) {
  std::string_view domain;
  // A slash is tried only when there is no backslash, so CORP/a\b means domain CORP/a and user b.
  size_t separator = user.find('\\');
  if (separator == user.npos) separator = user.find('/');
  if (separator != user.npos) {
    domain = user.substr(0, separator);
    user.remove_prefix(separator + 1);
  }
  // A 4-byte domain and a 5-byte user give 64 + 4 + 5 + 48 = 121 bytes.
  const size_t total = type3_header_size + domain.size() + user.size() + 2 * response_size;
  if (total > message_limit) return std::nullopt;
  auto lm = ntlm_lm_response(password, challenge);
  auto nt = ntlm_nt_response(password, challenge);
  if (!lm || !nt) return std::nullopt;

  std::string out = message_head(type3_header_size, 3);
  // The offsets must follow the order of the appends below: domain, user, LM, NT. With the lengths
  // 4 and 5 they are 64, 68, 73 and 97; the empty host name takes no room.
  const size_t user_offset = type3_header_size + domain.size();
  const size_t host_offset = user_offset + user.size();
  put_buffer(out, 12, response_size, host_offset);
  put_buffer(out, 20, response_size, host_offset + response_size);
  put_buffer(out, 28, domain.size(), type3_header_size);
  put_buffer(out, 36, user.size(), user_offset);
  put_buffer(out, 44, 0, host_offset);
  // Offset of the session key buffer, whose lengths stay zero: it is empty and points at the end
  // of the message.
  put_le16(out, 56, total);
  put_le32(out, 60, 0x00008201);
  out.append(domain);
  out.append(user);
  out += *lm;
  out += *nt;
  return out;
}

bool ntlm_input(ntlm_context &context, std::string_view challenge) {
  if (!challenge.starts_with("NTLM")) return false;
  std::string_view rest = c_trim(challenge.substr(4));
  if (!rest.empty()) {
    debug_logprintf("Received a type-2 NTLM message.\n");
    std::optional<std::string> message = base64_decode(rest);
    // Text that is not Base64 leaves the phase as it was.
    if (!message) return false;
    context.phase = NTLM_PHASE_TYPE2;
    // The challenge occupies bytes 24 to 31 of the type-2 message; the size test keeps the copy
    // inside it.
    if (message->size() >= 48) std::copy_n(message->begin() + 24, 8, context.server_challenge.begin());
    return true;
  }
  // A bare challenge is accepted only at the start; one that comes later is refused below.
  if (context.phase == NTLM_PHASE_NONE) {
    debug_logprintf("Empty NTLM message, starting transaction.\n");
    context.phase = NTLM_PHASE_TYPE1;
    return true;
  }
  debug_logprintf("Unexpected empty NTLM message.\n");
  return false;
}

std::optional<std::string> ntlm_output(ntlm_context &context, std::string_view user, std::string_view password,
                                       bool *ready) {
  *ready = false;
  switch (context.phase) {
    case NTLM_PHASE_NONE:
    case NTLM_PHASE_TYPE1:
      debug_logprintf("Creating a type-1 NTLM message.\n");
      // The phase is left alone here: the server's type-2 message is what moves it on, through
      // ntlm_input.
      return "NTLM " + base64_encode(ntlm_type1_message());
    case NTLM_PHASE_TYPE2: {
      debug_logprintf("Creating a type-3 NTLM message.\n");
      auto message = ntlm_type3_message(user, password, context.server_challenge);
      // Set before the message is tested, so the handshake counts as over even when no answer
      // could be built.
      context.phase = NTLM_PHASE_TYPE3;
      *ready = true;
      if (!message) return std::nullopt;
      return "NTLM " + base64_encode(*message);
    }
    case NTLM_PHASE_TYPE3:
      *ready = true;
      return std::nullopt;
  }
  // Reached only if the phase holds a value outside the enumeration.
  return std::nullopt;
}
