// Digests and ciphers that OpenSSL 3 keeps in its legacy provider (MD4,
// single DES).  They are fetched from a private library context made on
// first use, so the rest of the program never sees the legacy provider.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

/// The 16-byte MD4 digest of `data`; nothing when MD4 is not available.
std::optional<std::string> md4_digest(std::string_view data);

/// One 8-byte block encrypted with single DES in ECB mode under `key`
/// (8 bytes, parity bits included); nothing when DES is not available.
std::optional<std::array<unsigned char, 8>> des_ecb_encrypt(const std::array<unsigned char, 8> &key,
                                                            const std::array<unsigned char, 8> &block);
