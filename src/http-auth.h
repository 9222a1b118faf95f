// HTTP authentication values: the challenges of a WWW-Authenticate field,
// Basic credentials and Digest answers (RFC 2617: MD5 and MD5-sess, with
// the quality of protection "auth" or without one).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retr.h"

/// "Basic " and the Base64 form of "user:password".
std::string basic_authentication_encode(std::string_view user, std::string_view password);

/// Whether the challenge opens (ignoring case) with "Basic", "Digest" or
/// "NTLM" followed by white space or the end of the text.
bool known_authentication_scheme_p(std::string_view challenge);

/// The challenges of one WWW-Authenticate value, in order: each runs from
/// its scheme name to the end of its parameters.  Commas inside quoted
/// strings do not separate; empty list entries are dropped.
std::vector<std::string_view> split_challenges(std::string_view value);

/// The parameters of a Digest challenge this client uses; a later
/// duplicate wins, a parameter without a value counts as empty.
struct digest_challenge {
  std::optional<std::string> realm, opaque, nonce, qop, algorithm;
  /// The server refused an earlier answer only because its nonce expired.
  bool stale = false;
};

/// The parameters after the scheme name "Digest".
digest_challenge parse_digest_challenge(std::string_view challenge);

/// The quality of protection is absent or exactly "auth".
bool digest_qop_supported_p(const digest_challenge &challenge);
/// The algorithm is absent, "MD5" or "MD5-sess", in any case.
bool digest_algorithm_supported_p(const digest_challenge &challenge);

/// The Authorization value answering `challenge` with `client_nonce`, or
/// nothing with `outcome` set to `OUTCOME_UNKNOWN_ATTRIBUTE` (a quality of
/// protection or algorithm this client does not speak) or
/// `OUTCOME_ATTRIBUTE_MISSING` (no realm or nonce).
std::optional<std::string> digest_response_value(const digest_challenge &challenge, std::string_view user,
                                                 std::string_view password, std::string_view method,
                                                 std::string_view path, std::string_view client_nonce,
                                                 retrieval_status *outcome);

/// `digest_response_value` with a fresh client nonce from the system's
/// random source; `outcome` is `OUTCOME_RETRIEVED` on success.
std::optional<std::string> digest_authentication_encode(std::string_view challenge, std::string_view user,
                                                        std::string_view password, std::string_view method,
                                                        std::string_view path, retrieval_status *outcome);
