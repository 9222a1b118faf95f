// Outcome-to-exit-value table and the run's exit status.
#include "exits.h"

#include <array>
#include <cstddef>

namespace {

// Turns retrieval outcomes into exit values and keeps the one the process will end with. An
// outcome is looked up in the table, and its value replaces the recorded one when it is non-zero
// and smaller, so the order in which outcomes arrive does not change the result. The generic value
// is 9 internally so that it loses to the specific failures, and it becomes 1 only when the status
// is read through get. The run's record is a single global, updated without a lock.
constexpr int EXIT_GENERIC_INTERNAL = 9;  // shown to the user as 1

struct outcome_exit {
  retrieval_status status;
  int exit_value;
};

// One row per outcome, in enumeration order.
constexpr std::array<outcome_exit, RETRIEVAL_STATUS_COUNT> exit_table{{
    {OUTCOME_CONN_OK, 4},
    {OUTCOME_HOST_LOOKUP_FAILED, 4},
    {OUTCOME_SOCKET_FAILED, 4},
    {OUTCOME_CONNECT_FAILED, 4},
    {OUTCOME_TLS_HANDSHAKE_FAILED, 4},
    {OUTCOME_CONNECT_IMPOSSIBLE, 4},
    {OUTCOME_REDIRECT, EXIT_GENERIC_INTERNAL},
    {OUTCOME_FTP_OK, EXIT_GENERIC_INTERNAL},
    {OUTCOME_FTP_LOGIN_INCORRECT, 6},
    {OUTCOME_FTP_LOGIN_REFUSED, 6},
    {OUTCOME_FTP_PORT_REFUSED, 8},
    {OUTCOME_FTP_SYSTEM_ERROR, 8},
    {OUTCOME_FTP_NO_SUCH_FILE, 8},
    {OUTCOME_FTP_TYPE_REFUSED, 8},
    {OUTCOME_FTP_BAD_RESPONSE, 4},
    {OUTCOME_FTP_SERVER_ERROR, 8},
    {OUTCOME_FTP_TRANSFER_ABORTED, 8},
    {OUTCOME_FTP_REST_REFUSED, 8},
    {OUTCOME_URL_ERROR, EXIT_GENERIC_INTERNAL},
    {OUTCOME_FILE_OPEN_FAILED, 3},
    {OUTCOME_FILE_EXISTS, 3},
    {OUTCOME_FILE_WRITE_FAILED, 3},
    {OUTCOME_HEADER_EOF, 7},
    {OUTCOME_HEADER_ERROR, 7},
    {OUTCOME_RETRIEVED, 0},
    {OUTCOME_DEPTH_EXCEEDED, EXIT_GENERIC_INTERNAL},
    {OUTCOME_BAD_STATUS_CODE, 8},
    {OUTCOME_FTP_BAD_PASV_REPLY, 4},
    {OUTCOME_FTP_PASV_REFUSED, 8},
    {OUTCOME_CONTINUE_UNSUPPORTED, 8},
    {OUTCOME_NOT_NEEDED, EXIT_GENERIC_INTERNAL},
    {OUTCOME_BODY_DONE, EXIT_GENERIC_INTERNAL},
    {OUTCOME_READ_FAILED, 4},
    {OUTCOME_TRIES_EXHAUSTED, 4},
    {OUTCOME_LOCAL_FILE_BAD, 3},
    {OUTCOME_RANGE_ERROR, 8},
    {OUTCOME_NO_PATTERN_MATCH, 8},
    {OUTCOME_PROXY_ERROR, 8},
    {OUTCOME_AUTH_FAILED, 6},
    {OUTCOME_QUOTA_EXCEEDED, EXIT_GENERIC_INTERNAL},
    {OUTCOME_NET_WRITE_FAILED, 3},
    {OUTCOME_TLS_INIT_FAILED, EXIT_GENERIC_INTERNAL},
    {OUTCOME_CERT_VERIFY_FAILED, 5},
    {OUTCOME_UNLINK_FAILED, 3},
    {OUTCOME_REDIRECT_KEEP_METHOD, EXIT_GENERIC_INTERNAL},
    {OUTCOME_CLOSE_FAILED, 3},
    {OUTCOME_ATTRIBUTE_MISSING, 7},
    {OUTCOME_UNKNOWN_ATTRIBUTE, EXIT_GENERIC_INTERNAL},
    {OUTCOME_WARC_WRITE_FAILED, EXIT_GENERIC_INTERNAL},
    {OUTCOME_WARC_TEMP_OPEN_FAILED, EXIT_GENERIC_INTERNAL},
    {OUTCOME_WARC_TEMP_WRITE_FAILED, EXIT_GENERIC_INTERNAL},
}};

// Lookup goes by index alone, so row i must hold outcome i. A row missing at the end is filled
// with status 0, which does not match its index and fails here too.
constexpr bool table_follows_enumeration() {
  for (std::size_t i = 0; i < exit_table.size(); ++i)
    if (static_cast<std::size_t>(exit_table[i].status) != i) return false;
  return true;
}
static_assert(table_follows_enumeration(),
              "the exit table needs exactly one row per outcome, in enumeration order");
// Ties the count to the last outcome: raising the count without naming the new last one here stops
// the build.
static_assert(OUTCOME_WARC_TEMP_WRITE_FAILED + 1 == RETRIEVAL_STATUS_COUNT,
              "a new outcome needs a row in the exit table");

exit_status_record run_exit_status;

}  // namespace

int get_status_for_err(retrieval_status status) {
  const auto index = static_cast<std::size_t>(status);
  // A negative status becomes a huge index in the cast, so this one test covers both ends.
  if (index >= exit_table.size()) return EXIT_GENERIC_INTERNAL;
  return exit_table[index].exit_value;
}

void exit_status_record::inform(retrieval_status status) {
  const int value = get_status_for_err(status);
  // Success is skipped because 0 would otherwise count as smaller and wipe out an earlier failure.
  if (value == 0) return;
  // Outcomes worth 8, 4 and 6 in turn leave 4.
  if (final_exit_status == 0 || value < final_exit_status) final_exit_status = value;
}

int exit_status_record::get() const {
  return final_exit_status == EXIT_GENERIC_INTERNAL ? 1 : final_exit_status;
}

void inform_exit_status(retrieval_status status) { run_exit_status.inform(status); }

int get_exit_status() { return run_exit_status.get(); }
