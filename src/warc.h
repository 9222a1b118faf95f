// The WARC archive writer: a warcinfo record at the start of every archive
// file, request, response (or revisit) and resource records for the
// exchanges of the run, and manifest, command-line and log records at its
// end; per-record gzip members, splitting by size, a CDX index and
// de-duplication against the CDX index of an earlier run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hash.h"
#include "main.h"

struct url;
struct ip_address;

/// The choices the writer works from, fixed for the run.
struct warc_settings {
  std::string base;                      ///< archive name base (`warcfile`)
  std::optional<std::string> tempdir;    ///< directory for temporary files after TMPDIR
  std::optional<std::string> cdx_dedup;  ///< CDX index of records not to store again
  int64_t max_size = 0;                  ///< start a new numbered file beyond this size; 0 = one file
  bool compression = true;               ///< one gzip member per record
  bool digests = true;                   ///< SHA-1 block and payload digests
  bool cdx = false;                      ///< write BASE.cdx beside the archive
  bool keep_log = true;                  ///< archive a copy of the run's log at the end
  bool robots = true;                    ///< robots exclusion honoured (warcinfo "robots:")
  std::vector<std::string> headers;      ///< extra warcinfo lines
  std::string arguments;                 ///< the command line with secrets masked
};

/// One entry of a loaded CDX index, stored under its 20-byte payload digest.
struct warc_cdx_entry {
  std::string url;
  std::string record_id;
};
using warc_cdx_table = string_hash_table<warc_cdx_entry>;

/// The settings from `opt` and the driver's recorded command line.
warc_settings warc_settings_from_options();

/// Opens the first archive file (and the manifest, log copy, CDX output and
/// de-duplication index); false after logging why, and the driver exits 1.
bool warc_init(const warc_settings &settings);

/// Writes the end-of-run records and closes every file; false when any
/// write of the run failed or the closing records could not be written.
bool warc_close();

/// An anonymous read/write temporary file: one kept from a written record
/// (its old bytes beyond what is written next are not part of any block),
/// else a new one in the first existing of TMPDIR, the temporary-directory
/// setting, "/var/tmp/" and "/tmp"; null on failure.
stream_ptr warc_tempfile();

/// The current UTC time as "YYYY-MM-DDThh:mm:ssZ".
std::string warc_timestamp();

/// A fresh record id "<urn:uuid:...>".
std::string warc_uuid_str();

/// A response or resource block staged in a temporary file while it
/// arrives.  Every byte written to `stream()` goes to the file; with digests
/// on, the SHA-1 digests of the whole block and of the bytes from the
/// payload offset on are computed from the same bytes on the way, so the
/// record writer reads the block only once, to copy it into the archive.
class warc_block {
 public:
  /// Stages into `file` (an empty read/write stream) a block whose payload
  /// starts at `payload_offset`.
  warc_block(stream_ptr file, int64_t payload_offset);
  ~warc_block();
  warc_block(const warc_block &) = delete;
  warc_block &operator=(const warc_block &) = delete;

  /// Where the block is written; null when `file` was null or the stream
  /// could not be made.
  FILE *stream() const { return stream_.get(); }

  /// The file, the running digests and the payload offset, for the writer.
  struct staging;
  staging &staged() const { return *staging_; }

 private:
  std::unique_ptr<staging> staging_;
  stream_ptr stream_;  // works on `staging_`, so it is closed first
};
using warc_block_ptr = std::unique_ptr<warc_block>;

/// A request record from `block`, the request bytes as sent (head, then any
/// body from `payload_offset`, -1 without one); credential header values are
/// masked.  `ip` is null through a proxy.  False means OUTCOME_WARC_WRITE_FAILED.
[[nodiscard]] bool warc_write_request_record(const url &u, const std::string &timestamp,
                                             const std::string &record_id, const ip_address *ip,
                                             stream_ptr block, int64_t payload_offset);

/// A response record from `block`, the response exactly as received (head,
/// then the body as framed from its payload offset), or a revisit record when
/// the de-duplication index holds its payload digest for this URL; adds the
/// CDX line.  False means OUTCOME_WARC_WRITE_FAILED.
[[nodiscard]] bool warc_write_response_record(const url &u, const std::string &timestamp,
                                              const std::string &request_id, const ip_address *ip,
                                              warc_block_ptr block, const char *media_type, int status,
                                              const char *location);

/// A resource record holding a retrieved FTP file.  False means
/// OUTCOME_WARC_WRITE_FAILED.
[[nodiscard]] bool warc_write_resource_record(const url &u, const ip_address *ip, warc_block_ptr block);

/// The de-duplication entries of a CDX index; an index without URL,
/// checksum or record-id column logs what is missing and gives no entries.
warc_cdx_table warc_read_cdx(FILE *in);
