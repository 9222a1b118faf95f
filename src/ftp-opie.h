// One-time-password responses (RFC 2289): the folded MD4 or MD5 chain over
// seed and pass phrase, written as six words of the standard dictionary.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

/// The hash an RFC 2289 chain is built with.
enum class otp_digest { md4, md5 };

/// The 64-bit value written as six dictionary words separated by blanks
/// (the two-bit checksum appended, as RFC 2289 requires).
std::string btoe(const std::array<unsigned char, 8> &bits);

/// The 64-bit one-time password for `sequence` (0 or more) over the seed
/// (lower-cased first) followed by the pass phrase; nothing when the hash
/// is not available (MD4 needs OpenSSL's legacy provider).
std::optional<std::array<unsigned char, 8>> otp_value(otp_digest kind, int sequence,
                                                      std::string_view seed, std::string_view pass);

/// The six-word response a server's one-time-password challenge asks for
/// (MD5), or nothing when it cannot be computed.
std::optional<std::string> skey_response(int sequence, std::string_view seed, std::string_view pass);
