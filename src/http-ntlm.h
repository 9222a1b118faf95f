// NTLM (version 1 responses) over one kept-alive connection: the type-1
// message opens the handshake, the server's type-2 message brings its
// challenge, the type-3 message answers it.  MD4 and DES come from the
// legacy provider's private context (legacy-crypto.h).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

enum ntlm_phase {
  NTLM_PHASE_NONE = 0,   ///< nothing exchanged on this connection
  NTLM_PHASE_TYPE1 = 1,  ///< a bare "NTLM" challenge came: a type-1 message is due
  NTLM_PHASE_TYPE2 = 2,  ///< the type-2 message came: a type-3 message is due
  NTLM_PHASE_TYPE3 = 3,  ///< the type-3 message went: the connection is authenticated
};

using ntlm_challenge = std::array<unsigned char, 8>;

/// The handshake state of one connection.
struct ntlm_context {
  ntlm_phase phase = NTLM_PHASE_NONE;
  ntlm_challenge server_challenge{};
};

/// Takes a challenge "NTLM" or "NTLM <type-2 message>"; false when it is
/// refused (another scheme, bad Base64, an empty challenge out of turn).
bool ntlm_input(ntlm_context &context, std::string_view challenge);

/// The Authorization value the phase calls for ("NTLM " and the Base64
/// message), or nothing: after the type-3 message, or when that message
/// cannot be made.  `ready` tells whether the handshake is complete.
std::optional<std::string> ntlm_output(ntlm_context &context, std::string_view user, std::string_view password,
                                       bool *ready);

/// The 32-byte type-1 message (OEM strings, NTLM, empty names).
std::string ntlm_type1_message();

/// The 24-byte LM and NT responses to `challenge`; nothing without DES or MD4.
std::optional<std::string> ntlm_lm_response(std::string_view password, const ntlm_challenge &challenge);
std::optional<std::string> ntlm_nt_response(std::string_view password, const ntlm_challenge &challenge);

/// The type-3 message for a user "DOMAIN\user" (or "DOMAIN/user", or a bare
/// user); nothing when it would exceed 256 bytes or the responses cannot be
/// computed.
std::optional<std::string> ntlm_type3_message(std::string_view user, std::string_view password,
                                              const ntlm_challenge &challenge);
