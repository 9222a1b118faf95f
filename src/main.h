// Run-wide values owned by the program driver and shared with the modules
// that report on or add to them.  They are inline variables, so every module
// of the library can use them without linking the program's entry point.
#pragma once

#include <cstdint>
#include <string>

#include "log.h"
#include "files.h"

/// The first command-line word, unchanged.
inline std::string program_name;
/// The arguments, each in double quotes and followed by a space, with every
/// password replaced by "*password*".
inline std::string program_argstring;

/// Bytes downloaded by all retrievals.
inline int64_t total_downloaded_bytes = 0;
/// Seconds spent transferring bodies.
inline double total_download_time = 0;
/// Number of files downloaded.
inline int numurls = 0;

/// The `--output-document` stream; every document is appended to it.
inline stream_ptr output_stream;
/// True when `output_stream` is a regular file.
inline bool output_stream_regular = false;
