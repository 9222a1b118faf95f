// The FTP control connection: reading replies, sending commands and
// interpreting their replies, the data-connection addresses of passive and
// active mode for IPv4 and IPv6, and the login with its one-time-password
// challenge.  Every command takes the control socket first and returns
// OUTCOME_FTP_OK on success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connect.h"
#include "retr.h"

/// The server's system as told by SYST.
enum ftp_system_type {
  SYS_UNIX = 0,
  SYS_VMS = 1,
  SYS_WINNT = 2,
  SYS_MACOS = 3,
  SYS_OS400 = 4,
  SYS_OTHER = 5,
};

/// Refinement of SYS_UNIX; UNIX_OTHER for every other system.
enum ftp_unix_flavour {
  UNIX_L8 = 0,
  UNIX_MULTINET = 1,
  UNIX_OTHER = 2,
};

/// Most bytes one reply may take, continuation lines included, so a server
/// cannot keep the client reading one reply forever.
inline constexpr size_t FTP_REPLY_MAX_SIZE = 64 * 1024;
/// The highest one-time-password sequence number a challenge may ask for.
/// Each step is one hash, and RFC 2289 generators stop at 9999; a larger
/// number would only make the client spin.
inline constexpr int FTP_OTP_SEQUENCE_MAX = 9999;

// ---- replies and commands ----

/// A "==> COMMAND ... " progress text: verbose, and only while the server's
/// replies are not echoed.
void ftp_progress_text(const char *text);

/// Reads one reply and stores its final line (line ending removed) in
/// `line`.  OUTCOME_FTP_BAD_RESPONSE at end of stream, on a read error or
/// time-out, for a line over 4096 bytes and for a reply over
/// FTP_REPLY_MAX_SIZE (errno EMSGSIZE).
retrieval_status ftp_response(int fd, std::string *line);
/// The command line "COMMAND value\r\n" (or "COMMAND\r\n"), with CR and LF
/// in the value replaced by blanks; echoed as the dialogue settings ask.
std::string ftp_request(std::string_view command, std::optional<std::string_view> value);

// ---- login and session set-up ----

/// Reads the greeting and logs in with USER and PASS, answering a
/// one-time-password challenge from the password.
retrieval_status ftp_login(int csock, std::string_view user, std::string_view pass);
retrieval_status ftp_syst(int csock, ftp_system_type *system, ftp_unix_flavour *flavour);
/// On success replaces `*pwd` with the quoted directory of the reply.
retrieval_status ftp_pwd(int csock, std::string *pwd);
retrieval_status ftp_type(int csock, char type);
retrieval_status ftp_cwd(int csock, std::string_view dir);
/// `*size` is the SIZE reply's number, 0 when the server gives none.
retrieval_status ftp_size(int csock, std::string_view file, int64_t *size);
retrieval_status ftp_rest(int csock, int64_t offset);
/// `reply`, when given, receives the final reply line.
retrieval_status ftp_retr(int csock, std::string_view file, std::string *reply = nullptr);
/// "LIST -a", then "LIST" (with `file` when given) as the avoid flags allow;
/// `list_a_used` tells whether "LIST -a" was the command that succeeded.
retrieval_status ftp_list(int csock, std::optional<std::string_view> file, bool avoid_list_a,
                          bool avoid_list, bool *list_a_used, std::string *reply = nullptr);

// ---- data connections ----

/// Active mode: a listening socket on the control connection's local
/// address, announced with PORT (IPv4), LPRT or EPRT.  On success the
/// caller owns `*local_sock`; on failure it is closed and set to -1.
retrieval_status ftp_port(int csock, int *local_sock);
retrieval_status ftp_lprt(int csock, int *local_sock);
retrieval_status ftp_eprt(int csock, int *local_sock);
/// PORT for an IPv4 control connection, else EPRT with LPRT as fallback.
retrieval_status ftp_do_port(int csock, int *local_sock);

/// Passive mode: `addr` and `port` receive what the reply announces.
retrieval_status ftp_pasv(int csock, ip_address *addr, int *port);
retrieval_status ftp_lpsv(int csock, ip_address *addr, int *port);
/// EPSV with the family of `addr` (the control connection's peer); only
/// the port is announced.
retrieval_status ftp_epsv(int csock, const ip_address &addr, int *port);
/// PASV for an IPv4 control connection, else EPSV with LPSV as fallback.
/// `addr` is always the control connection's peer: an address announced in
/// a reply is checked but never used as a connection target.
retrieval_status ftp_do_pasv(int csock, ip_address *addr, int *port);

/// The address parts of the PASV, LPSV and EPSV replies (the whole final
/// line, code included); false when the reply does not parse.  Every number
/// must be a byte (0 to 255) and the port must not be 0.
bool ftp_parse_pasv_reply(std::string_view reply, ip_address *addr, int *port);
bool ftp_parse_lpsv_reply(std::string_view reply, ip_address *addr, int *port);
bool ftp_parse_epsv_reply(std::string_view reply, int *port);

/// The PORT, LPRT and EPRT arguments for an address and port.
std::string ip_address_to_port_repr(const ip_address &addr, int port);
std::string ip_address_to_lprt_repr(const ip_address &addr, int port);
std::string ip_address_to_eprt_repr(const ip_address &addr, int port);

// ---- reply texts ----

/// The transfer type letter of the URL parameters ("type=a" gives 'A'), 'I'
/// by default.
char ftp_process_type(const std::optional<std::string> &params);
/// The size a reply announces as "(N bytes)", or 0.
int64_t ftp_expected_bytes(std::string_view reply);
