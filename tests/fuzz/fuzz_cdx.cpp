// Feeds arbitrary bytes to the CDX reader used for de-duplication and looks
// the loaded entries up.  The reader reports missing columns on standard
// error; run with -close_fd_mask=2 to keep the fuzzer's own output readable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "main.h"
#include "warc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // fmemopen refuses an empty buffer; an empty index is a file with no lines.
  static const uint8_t nothing = 0;
  stream_ptr in(fmemopen(const_cast<uint8_t *>(size ? data : &nothing), size ? size : 1, "rb"));
  if (!in) return 0;
  warc_cdx_table table = warc_read_cdx(in.get());
  for (const auto &e : table) {
    if (e.key.size() != 20 || e.value.url.empty() || e.value.record_id.empty()) __builtin_trap();
  }
  return 0;
}
