// The outcome-to-exit table and the run's exit-status bookkeeping.
#include "exits.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// The exit table as the user-facing interface lists it, group by group.
const std::map<int, std::vector<retrieval_status>> documented_groups = {
    {0, {OUTCOME_RETRIEVED}},
    {3, {OUTCOME_FILE_OPEN_FAILED, OUTCOME_FILE_EXISTS, OUTCOME_FILE_WRITE_FAILED,
         OUTCOME_LOCAL_FILE_BAD, OUTCOME_NET_WRITE_FAILED, OUTCOME_UNLINK_FAILED,
         OUTCOME_CLOSE_FAILED}},
    {4, {OUTCOME_CONN_OK, OUTCOME_HOST_LOOKUP_FAILED, OUTCOME_SOCKET_FAILED,
         OUTCOME_CONNECT_FAILED, OUTCOME_TLS_HANDSHAKE_FAILED, OUTCOME_CONNECT_IMPOSSIBLE,
         OUTCOME_FTP_BAD_RESPONSE, OUTCOME_FTP_BAD_PASV_REPLY, OUTCOME_READ_FAILED,
         OUTCOME_TRIES_EXHAUSTED}},
    {5, {OUTCOME_CERT_VERIFY_FAILED}},
    {6, {OUTCOME_FTP_LOGIN_INCORRECT, OUTCOME_FTP_LOGIN_REFUSED, OUTCOME_AUTH_FAILED}},
    {7, {OUTCOME_HEADER_EOF, OUTCOME_HEADER_ERROR, OUTCOME_ATTRIBUTE_MISSING}},
    {8, {OUTCOME_FTP_PORT_REFUSED, OUTCOME_FTP_SYSTEM_ERROR, OUTCOME_FTP_NO_SUCH_FILE,
         OUTCOME_FTP_TYPE_REFUSED, OUTCOME_FTP_SERVER_ERROR, OUTCOME_FTP_TRANSFER_ABORTED,
         OUTCOME_FTP_REST_REFUSED, OUTCOME_BAD_STATUS_CODE, OUTCOME_FTP_PASV_REFUSED,
         OUTCOME_CONTINUE_UNSUPPORTED, OUTCOME_RANGE_ERROR, OUTCOME_NO_PATTERN_MATCH,
         OUTCOME_PROXY_ERROR}},
    {9, {OUTCOME_REDIRECT, OUTCOME_FTP_OK, OUTCOME_URL_ERROR, OUTCOME_DEPTH_EXCEEDED,
         OUTCOME_NOT_NEEDED, OUTCOME_BODY_DONE, OUTCOME_QUOTA_EXCEEDED, OUTCOME_TLS_INIT_FAILED,
         OUTCOME_REDIRECT_KEEP_METHOD, OUTCOME_UNKNOWN_ATTRIBUTE, OUTCOME_WARC_WRITE_FAILED,
         OUTCOME_WARC_TEMP_OPEN_FAILED, OUTCOME_WARC_TEMP_WRITE_FAILED}},
};

// Checks the table in both directions: each listed outcome must map to its group's value, and each
// outcome must be listed. A new enumerator therefore fails here until it is added to a group.
TEST(ExitTable, EveryOutcomeMapsToItsDocumentedValue) {
  // Outcomes serve directly as indexes, which relies on their values lying between 0 and
  // RETRIEVAL_STATUS_COUNT - 1.
  std::vector<int> seen(RETRIEVAL_STATUS_COUNT, 0);
  for (const auto &[value, outcomes] : documented_groups)
    for (const auto outcome : outcomes) {
      EXPECT_EQ(get_status_for_err(outcome), value) << "outcome " << outcome;
      ++seen[outcome];
    }
  // A count of 0 means an outcome is missing from the groups, and 2 means it is listed twice.
  for (int outcome = 0; outcome < RETRIEVAL_STATUS_COUNT; ++outcome)
    EXPECT_EQ(seen[outcome], 1) << "outcome " << outcome << " listed once";
}

struct sequence_case {
  std::vector<retrieval_status> outcomes;
  // The value as get() reports it, so a lone generic failure is expected as 1 although its table
  // value is 9.
  int exit_value;
};

class ExitStatusSequence : public testing::TestWithParam<sequence_case> {};

TEST_P(ExitStatusSequence, SmallestNonZeroValueWins) {
  // A fresh record for each case keeps the sequences independent of one another and of the
  // run-wide record.
  exit_status_record record;
  for (const auto outcome : GetParam().outcomes) record.inform(outcome);
  // Generic failures must compete as 9 and turn into 1 only in the result. In the last case 7, 9
  // and 5 compete and 5 wins; had 9 become 1 beforehand, the answer would be 1.
  EXPECT_EQ(record.get(), GetParam().exit_value);
}

INSTANTIATE_TEST_SUITE_P(
    Bookkeeping, ExitStatusSequence,
    testing::Values(
        sequence_case{{}, 0},
        sequence_case{{OUTCOME_RETRIEVED, OUTCOME_RETRIEVED}, 0},
        sequence_case{{OUTCOME_URL_ERROR}, 1},  // generic 9 is reported as 1
        sequence_case{{OUTCOME_BAD_STATUS_CODE, OUTCOME_CONNECT_FAILED}, 4},
        sequence_case{{OUTCOME_CONNECT_FAILED, OUTCOME_BAD_STATUS_CODE}, 4},
        sequence_case{{OUTCOME_URL_ERROR, OUTCOME_BAD_STATUS_CODE}, 8},
        sequence_case{{OUTCOME_AUTH_FAILED, OUTCOME_RETRIEVED}, 6},
        sequence_case{{OUTCOME_CLOSE_FAILED, OUTCOME_CERT_VERIFY_FAILED}, 3},
        sequence_case{{OUTCOME_HEADER_EOF, OUTCOME_URL_ERROR, OUTCOME_CERT_VERIFY_FAILED}, 5}));

// Uses state shared by the whole process, so the first check holds only if nothing has informed
// that record of a failure earlier in the same run.
TEST(ExitStatus, RunWideRecordStartsEmptyAndKeepsTheWinner) {
  EXPECT_EQ(get_exit_status(), 0);
  inform_exit_status(OUTCOME_BAD_STATUS_CODE);
  inform_exit_status(OUTCOME_RETRIEVED);
  // The success informed after the failure counts as 0 and must not clear the 8.
  EXPECT_EQ(get_exit_status(), 8);
  inform_exit_status(OUTCOME_HOST_LOOKUP_FAILED);
  // A later failure does replace the winner when its value is smaller, here 4 against 8.
  EXPECT_EQ(get_exit_status(), 4);
}

}  // namespace
