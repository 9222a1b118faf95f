// The process exit status: every retrieval outcome is mapped to an exit
// value and the most significant one seen during the run is kept.
#pragma once

#include "retr.h"

/// The exit value an outcome stands for; 0 for success, 9 for "generic".
int get_status_for_err(retrieval_status status);

/// Running record of the exit value; the smaller non-zero value wins, so a
/// network failure (4) outranks a server error (8).
struct exit_status_record {
  int final_exit_status = 0;  ///< 0 = nothing recorded yet

  void inform(retrieval_status status);
  /// The value to exit with: the recorded one, with 9 reported as 1.
  int get() const;
};

/// Records an outcome in the run's exit status.
void inform_exit_status(retrieval_status status);
/// The value the process exits with.
int get_exit_status();
