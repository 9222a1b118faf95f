// Writing WARC 1.0 archive files, their CDX index, and reading the CDX
// index of an earlier run for de-duplication.
#include "warc.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include <fcntl.h>
#include <stdio_ext.h>
#include <libintl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include "host.h"
#include "init.h"
#include "log.h"
#include "url.h"
#include "utils.h"
#include "version.h"

struct warc_block::staging {
  stream_ptr file;
  int64_t payload = -1;
  int64_t position = 0;  // the stream's position in the file
  int64_t size = 0;      // the file's length
  // Every byte went to the end of the file once, so the digests cover the block.
  bool in_order = true;
  std::optional<digest_context> block_digest;
  std::optional<digest_context> payload_digest;
};

namespace {

constexpr char metadata_authority[] = "trov.invalid";
constexpr char conforms_to_url[] = "http://bibnum.bnf.fr/WARC/WARC_ISO_28500_version1_latestdraft.pdf";
constexpr char revisit_profile_url[] = "http://netpreserve.org/warc/1.0/revisit/identical-payload-digest";
constexpr char cdx_header[] = " CDX a b a m s k r M V g u\n";
// Pieces of a block copied into the archive: large enough that the system
// calls and the deflate calls per piece do not count beside the copy.
constexpr size_t copy_piece = 256 * 1024;
constexpr size_t digest_piece = 32768;
constexpr size_t sha1_length = 20;
// Longest CDX line taken into account; longer lines are skipped.
constexpr size_t cdx_line_limit = 65536;
// Offset of the 8 "sl" value bytes in a member: gzip header 10, XLEN 2,
// subfield id 2, subfield length 2.
constexpr int64_t sl_values_offset = 16;

// The block of one record: an optional prefix held in memory followed by
// the bytes [start, end) of a block file.
struct block_source {
  FILE *file = nullptr;
  std::string prefix;
  int64_t start = 0;
  int64_t end = 0;
  int64_t payload = -1;  // where the payload starts in the block, -1 for none

  int64_t length() const { return static_cast<int64_t>(prefix.size()) + end - start; }
};

struct block_digests {
  std::string block;
  std::optional<std::string> payload;
};

struct field {
  const char *name;
  std::optional<std::string> value;
};

// One deflate stream, reset for each gzip member.  zlib keeps pointers to
// the stream and its header, so the object stays where it was made.
class member_deflater {
 public:
  member_deflater() = default;
  ~member_deflater() {
    if (ready_) deflateEnd(&z_);
  }
  member_deflater(const member_deflater &) = delete;
  member_deflater &operator=(const member_deflater &) = delete;

  // Starts a member whose header carries an "sl" subfield of zeros.
  bool begin() {
    if (!ready_) {
      z_ = z_stream{};
      if (deflateInit2(&z_, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      ready_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
      return false;
    }
    std::memset(extra_, 0, sizeof extra_);
    extra_[0] = 's';
    extra_[1] = 'l';
    extra_[2] = 8;
    header_ = gz_header{};
    header_.os = 3;
    header_.extra = extra_;
    header_.extra_len = sizeof extra_;
    return deflateSetHeader(&z_, &header_) == Z_OK;
  }
  // Deflates `data` (everything pending with `finish`) into `out`.
  bool write(FILE *out, const void *data, size_t length, bool finish) {
    z_.next_in = static_cast<Bytef *>(const_cast<void *>(data));
    z_.avail_in = static_cast<uInt>(length);
    unsigned char buffer[16384];
    for (;;) {
      z_.next_out = buffer;
      z_.avail_out = sizeof buffer;
      const int res = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (res == Z_STREAM_ERROR) return false;
      const size_t produced = sizeof buffer - z_.avail_out;
      if (produced && std::fwrite(buffer, 1, produced, out) != produced) return false;
      if (finish ? res == Z_STREAM_END : z_.avail_out != 0) return true;
    }
  }

 private:
  z_stream z_{};
  gz_header header_{};
  unsigned char extra_[12]{};
  bool ready_ = false;
};

struct writer_state {
  warc_settings settings;
  bool active = false;
  bool write_ok = true;  // cleared for good by the first failed archive write
  stream_ptr file;
  std::string filename;
  int file_number = -1;
  bool in_meta = false;
  std::string warcinfo_id;
  stream_ptr manifest;
  stream_ptr log_copy;
  stream_ptr cdx;
  warc_cdx_table dedup{1000};
  member_deflater deflater;
  int64_t record_offset = 0;  // where the record being written starts
  uint64_t uncompressed = 0;  // bytes written into the current member
  // Temporary files of written records, kept for the next blocks: using one
  // again costs less than making and removing one for every exchange.
  std::vector<unique_fd> spare_files;
};

writer_state &state() {
  static writer_state s;
  return s;
}

constexpr size_t spare_file_limit = 2;
constexpr int64_t spare_file_size_limit = 1024 * 1024;

// Keeps the file of `f`, the temporary file of a written record whose block
// had `length` bytes, for the next blocks when it is a small read/write file
// (at most a few of them).  The file is not emptied, as that costs as much
// as making one: a block is its bytes up to where they were written.  Only
// the descriptor is kept, so a new stream has no buffer of the old bytes.
void recycle(stream_ptr f, int64_t length) {
  writer_state &s = state();
  if (!f || length > spare_file_size_limit || s.spare_files.size() >= spare_file_limit) return;
  const int fd = fileno(f.get());
  if (fd < 0 || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR || lseek(fd, 0, SEEK_SET) != 0) return;
  unique_fd kept(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (kept.get() >= 0) s.spare_files.push_back(std::move(kept));
}

bool directory_p(const char *path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string digest_text(const std::string &raw) { return "sha1:" + base32_encode(raw); }

std::string metadata_uri(const char *name) {
  return concat_strings("metadata://", metadata_authority, "/software/trov/warc/", name);
}

std::string base_name(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- block files ----

// The block written to `file`: its bytes from the start up to the stream's
// position (a temporary file used again holds older bytes beyond).
std::optional<block_source> whole_file(FILE *file, int64_t payload) {
  if (!file || std::fflush(file) != 0) return std::nullopt;
  const int64_t end = ftello(file);
  if (end < 0 || payload > end) return std::nullopt;
  return block_source{file, {}, 0, end, payload};
}

// The staging stream's operations: writes go straight to the file's
// descriptor at the stream's own position, and the written bytes into the
// digests on the way.  The writer reads the block through the file itself.
ssize_t staged_write(void *cookie, const char *data, size_t size) {
  auto &b = *static_cast<warc_block::staging *>(cookie);
  const int fd = fileno(b.file.get());
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, b.position + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (b.position != b.size) b.in_order = false;
  if (b.in_order && b.block_digest) {
    b.block_digest->update(data, done);
    const int64_t skip = std::max<int64_t>(b.payload - b.position, 0);
    if (b.payload >= 0 && skip < static_cast<int64_t>(done))
      b.payload_digest->update(data + skip, done - static_cast<size_t>(skip));
  }
  b.position += static_cast<int64_t>(done);
  b.size = std::max(b.size, b.position);
  return done > 0 || size == 0 ? static_cast<ssize_t>(done) : -1;
}

int staged_seek(void *cookie, off64_t *offset, int whence) {
  auto &b = *static_cast<warc_block::staging *>(cookie);
  const int64_t base = whence == SEEK_CUR ? b.position : whence == SEEK_END ? b.size : 0;
  if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || base + *offset < 0) {
    errno = EINVAL;
    return -1;
  }
  b.position = base + *offset;
  *offset = b.position;
  return 0;
}

// The staged block: its file's bytes up to the end of what was written.
std::optional<block_source> staged_source(const warc_block::staging &b) {
  if (!b.file || b.payload > b.size) return std::nullopt;
  return block_source{b.file.get(), {}, 0, b.size, b.payload};
}

// The digests computed while the block was written, taken once; none when
// they were not computed or its bytes were not written in order.
std::optional<block_digests> staged_digests(warc_block::staging &b) {
  if (!b.in_order || !b.block_digest) return std::nullopt;
  block_digests d{b.block_digest->finish(), std::nullopt};
  if (b.payload >= 0) d.payload = b.payload_digest->finish();
  b.block_digest.reset();
  b.payload_digest.reset();
  return d;
}

// Calls `take(bytes, length, position in the block)` for the block in
// pieces of at most `piece` bytes; false when the block file cannot be read
// or `take` refuses.
bool for_each_piece(const block_source &b, size_t piece,
                    const std::function<bool(const char *, size_t, int64_t)> &take) {
  for (size_t i = 0; i < b.prefix.size(); i += piece)
    if (!take(b.prefix.data() + i, std::min(piece, b.prefix.size() - i), static_cast<int64_t>(i)))
      return false;
  if (b.start == b.end) return true;
  if (fseeko(b.file, b.start, SEEK_SET) != 0) return false;
  std::vector<char> buffer(static_cast<size_t>(std::clamp<int64_t>(b.end - b.start, 1, static_cast<int64_t>(piece))));
  int64_t position = static_cast<int64_t>(b.prefix.size());
  for (int64_t left = b.end - b.start; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
    const size_t got = std::fread(buffer.data(), 1, want, b.file);
    if (got == 0) return false;
    if (!take(buffer.data(), got, position)) return false;
    position += static_cast<int64_t>(got);
    left -= static_cast<int64_t>(got);
  }
  return true;
}

// SHA-1 of the block and, with a payload, of the payload, in one pass.
std::optional<block_digests> compute_digests(const block_source &b) {
  digest_context block(digest_kind::sha1);
  digest_context payload(digest_kind::sha1);
  const bool ok = for_each_piece(b, digest_piece, [&](const char *data, size_t n, int64_t pos) {
    block.update(data, n);
    if (b.payload >= 0 && pos + static_cast<int64_t>(n) > b.payload) {
      const size_t skip = pos >= b.payload ? 0 : static_cast<size_t>(b.payload - pos);
      payload.update(data + skip, n - skip);
    }
    return true;
  });
  if (!ok) return std::nullopt;
  block_digests d{block.finish(), std::nullopt};
  if (b.payload >= 0) d.payload = payload.finish();
  return d;
}

// The digest fields for `b`: `staged` when they were computed while the
// block was written, else read from the block; none without digests or when
// the block cannot be read.
std::vector<field> digest_fields(const block_source &b, std::optional<block_digests> staged = std::nullopt) {
  if (!state().settings.digests) return {};
  const auto d = staged ? std::move(staged) : compute_digests(b);
  if (!d) return {};
  std::vector<field> fields{{"WARC-Block-Digest", digest_text(d->block)}};
  if (d->payload) fields.push_back({"WARC-Payload-Digest", digest_text(*d->payload)});
  return fields;
}

// ---- record framing ----

bool fail_write() {
  state().write_ok = false;
  return false;
}

// Writes to the archive, through the member's deflate stream when compressing.
bool out(const void *data, size_t length) {
  writer_state &s = state();
  if (length == 0) return true;
  s.uncompressed += length;
  if (s.settings.compression) return s.deflater.write(s.file.get(), data, length, false);
  return std::fwrite(data, 1, length, s.file.get()) == length;
}
bool out(std::string_view text) { return out(text.data(), text.size()); }

bool start_new_file(bool meta);
bool abandon_record(bool write_failed);

// Opens the next numbered file when the current one has reached the size
// limit; called before a record's fields are made, since they name the
// file's warcinfo record.
bool make_room() {
  writer_state &s = state();
  if (!s.write_ok || !s.file) return false;
  if (std::fflush(s.file.get()) != 0) return fail_write();
  if (s.settings.max_size > 0 && !s.in_meta && ftello(s.file.get()) >= s.settings.max_size &&
      !start_new_file(false))
    return fail_write();
  return true;
}

bool record_begin() {
  writer_state &s = state();
  if (!s.write_ok || !s.file) return false;
  s.record_offset = ftello(s.file.get());
  if (s.record_offset < 0) return fail_write();
  s.uncompressed = 0;
  if (s.settings.compression && !s.deflater.begin()) {
    logputs(LOG_UNLESS_QUIET, _("Error opening GZIP stream to WARC file.\n"));
    return fail_write();
  }
  return out("WARC/1.0\r\n") || abandon_record(true);
}

// Puts the member's length and uncompressed size into its "sl" subfield.
bool patch_member_sizes() {
  writer_state &s = state();
  FILE *f = s.file.get();
  if (std::fflush(f) != 0) return false;
  const int64_t end = ftello(f);
  if (end < 0) return false;
  const auto member = static_cast<uint32_t>(end - s.record_offset);
  const auto plain = static_cast<uint32_t>(s.uncompressed);
  unsigned char values[8];
  for (int i = 0; i < 4; ++i) {
    values[i] = static_cast<unsigned char>(member >> (8 * i));
    values[4 + i] = static_cast<unsigned char>(plain >> (8 * i));
  }
  // Written past the stream, which then need not seek back and forth.
  return pwrite(fileno(f), values, sizeof values, s.record_offset + sl_values_offset) ==
         static_cast<ssize_t>(sizeof values);
}

bool record_end() {
  writer_state &s = state();
  if (!out("\r\n\r\n")) return false;
  if (s.settings.compression &&
      (!s.deflater.write(s.file.get(), nullptr, 0, true) || !patch_member_sizes()))
    return false;
  return std::fflush(s.file.get()) == 0 && !std::ferror(s.file.get());
}

// Cuts the file back to where the record began, dropping whatever is still
// buffered, so the archive holds only whole records.  A failed archive write
// or a failed cut fails the writer for the rest of the run; a block file that
// could not be read fails only its record.
bool abandon_record(bool write_failed) {
  writer_state &s = state();
  FILE *f = s.file.get();
  __fpurge(f);
  std::clearerr(f);
  const bool cut = ftruncate(fileno(f), s.record_offset) == 0 &&
                   fseeko(f, s.record_offset, SEEK_SET) == 0;
  if (write_failed || !cut) fail_write();
  return false;
}

// A field value kept on its line: CR, LF and NUL (which a URL taken from a
// server may hold) as %XX, so no value can end the header or add a field.
std::string field_value(std::string_view value) {
  const auto line_breaking = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  if (std::none_of(value.begin(), value.end(), line_breaking)) return std::string(value);
  std::string out;
  for (char c : value) {
    if (line_breaking(c))
      out += aprintf("%%%02X", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

// Copies what it can of the block file's bytes of `b` into the uncompressed
// archive inside the kernel, so they do not pass through this process (for
// large blocks: a small one goes out in the same write as its header); the
// number of bytes copied (the caller copies the rest), or -1 when the archive
// cannot be positioned.
int64_t copy_in_kernel(const block_source &b) {
  FILE *archive = state().file.get();
  if (std::fflush(archive) != 0) return -1;
  loff_t from = b.start;
  loff_t to = ftello(archive);
  if (to < 0) return -1;
  const loff_t first = to;
  while (from < b.end) {
    const auto want = static_cast<size_t>(std::min<int64_t>(b.end - from, int64_t{1} << 30));
    if (copy_file_range(fileno(b.file), &from, fileno(archive), &to, want, 0) <= 0) break;
  }
  return fseeko(archive, to, SEEK_SET) == 0 ? to - first : -1;
}

// A whole record: the fields that have values, the length, the block.
bool write_record(const std::vector<field> &fields, const block_source &whole) {
  if (!record_begin()) return false;
  std::string head;
  for (const field &f : fields)
    if (f.value) head += concat_strings(f.name, ": ", field_value(*f.value), "\r\n");
  head += concat_strings("Content-Length: ", number_to_static_string(whole.length()), "\r\n\r\n");
  if (!out(head)) return abandon_record(true);
  block_source b = whole;
  if (!state().settings.compression && b.end - b.start > static_cast<int64_t>(copy_piece)) {
    if (!out(b.prefix)) return abandon_record(true);
    b.prefix.clear();
    const int64_t copied = copy_in_kernel(b);
    if (copied < 0) return abandon_record(true);
    b.start += copied;
  }
  bool write_failed = false;
  const bool copied = for_each_piece(b, copy_piece, [&](const char *data, size_t n, int64_t) {
    write_failed = !out(data, n);
    return !write_failed;
  });
  if (!copied) return abandon_record(write_failed);
  return record_end() || abandon_record(true);
}

// ---- the records ----

bool write_warcinfo() {
  writer_state &s = state();
  const warc_settings &set = s.settings;
  stream_ptr tmp = warc_tempfile();
  bool ok = tmp != nullptr;
  if (ok) {
    std::string text = concat_strings("software: ", software_text(), "\r\n",
                                      "format: WARC File Format 1.0\r\n", "conformsTo: ",
                                      conforms_to_url, "\r\n", "robots: ",
                                      set.robots ? "classic" : "off", "\r\n",
                                      "trov-arguments: ", set.arguments, "\r\n");
    for (const std::string &h : set.headers) text += h + "\r\n";
    text += "\r\n";
    ok = std::fwrite(text.data(), 1, text.size(), tmp.get()) == text.size();
  }
  std::optional<block_source> b;
  if (ok) b = whole_file(tmp.get(), -1);
  if (b) {
    s.warcinfo_id = warc_uuid_str();
    std::vector<field> fields{{"WARC-Type", "warcinfo"},
                              {"Content-Type", "application/warc-fields"},
                              {"WARC-Date", warc_timestamp()},
                              {"WARC-Record-ID", s.warcinfo_id},
                              {"WARC-Filename", base_name(s.filename)}};
    for (field &f : digest_fields(*b)) fields.push_back(std::move(f));
    ok = write_record(fields, *b);
  }
  if (!ok || !b) {
    logputs(LOG_UNLESS_QUIET, _("Error writing warcinfo record to WARC file.\n"));
    return false;
  }
  return true;
}

std::string archive_name(bool meta) {
  const warc_settings &set = state().settings;
  const char *extension = set.compression ? "warc.gz" : "warc";
  if (meta) return concat_strings(set.base, "-meta.", extension);
  if (set.max_size < 1) return concat_strings(set.base, ".", extension);
  return aprintf("%s-%05d.%s", set.base.c_str(), state().file_number, extension);
}

// Closes the current file and opens the next one with its warcinfo record.
bool start_new_file(bool meta) {
  writer_state &s = state();
  s.file.reset();
  s.warcinfo_id.clear();
  s.filename.clear();
  if (!meta) ++s.file_number;
  const std::string name = archive_name(meta);
  logprintf(LOG_IF_VERBOSE, _("Opening WARC file %s.\n\n"), quote(name));
  s.file.reset(std::fopen(name.c_str(), "w+be"));
  if (!s.file) {
    logprintf(LOG_UNLESS_QUIET, _("Error opening WARC file %s.\n"), quote(name));
    return false;
  }
  s.filename = name;
  s.in_meta = meta;
  if (!write_warcinfo()) return false;
  const std::string line = s.warcinfo_id + "\n";
  return std::fwrite(line.data(), 1, line.size(), s.manifest.get()) == line.size();
}

// What a resource or metadata record says besides its block; a null
// `record_id` or `date` means a new one.
struct plain_record {
  const char *type;
  const std::string *record_id;
  const std::string &target;
  const std::string *date;
  const std::string *concurrent_to;
  const ip_address *ip;
  const char *content_type;
};

// A resource or metadata record of block `b`, with the digests computed
// while it was staged when there are any.
bool write_plain_block(const plain_record &r, const block_source &b, std::optional<block_digests> staged) {
  writer_state &s = state();
  std::vector<field> fields{
      {"WARC-Type", r.type},
      {"WARC-Record-ID", r.record_id ? *r.record_id : warc_uuid_str()},
      {"WARC-Warcinfo-ID", s.warcinfo_id},
      {"WARC-Concurrent-To", r.concurrent_to ? std::optional(*r.concurrent_to) : std::nullopt},
      {"WARC-Target-URI", r.target},
      {"WARC-Date", r.date ? *r.date : warc_timestamp()},
      {"WARC-IP-Address", r.ip ? std::optional(print_address(*r.ip)) : std::nullopt}};
  for (field &f : digest_fields(b, std::move(staged))) fields.push_back(std::move(f));
  fields.push_back({"Content-Type", r.content_type ? r.content_type : "application/octet-stream"});
  return write_record(fields, b);
}

// A resource or metadata record; a null `record_id` or `date` means a new one.
bool write_plain_record(const char *type, const std::string *record_id, const std::string &target,
                        const std::string *date, const std::string *concurrent_to,
                        const ip_address *ip, const char *content_type, stream_ptr block,
                        int64_t payload_offset) {
  if (!make_room()) return false;
  const auto b = whole_file(block.get(), payload_offset);
  if (!b) return false;
  return write_plain_block({type, record_id, target, date, concurrent_to, ip, content_type}, *b, std::nullopt);
}

// ---- request masking ----

// The line with the value of an Authorization or Proxy-Authorization field
// replaced by the mask.
std::string masked_line(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  const std::string_view name = c_trim(line.substr(0, colon));
  if (!c_strcaseeq(name, "Authorization") && !c_strcaseeq(name, "Proxy-Authorization"))
    return std::string(line);
  const size_t body_end = line.find_last_not_of("\r\n");
  const std::string_view ending = line.substr(body_end + 1);
  return concat_strings(line.substr(0, colon), ": ", PASSWORD_MASK, ending);
}

// Reads one line (its line end included), keeping at most `limit` bytes of
// it; false at the end of the file.  `whole` tells whether nothing was dropped.
bool read_line(FILE *f, std::string &line, size_t limit, bool &whole) {
  line.clear();
  whole = true;
  int c;
  bool any = false;
  while ((c = std::getc(f)) != EOF) {
    any = true;
    if (line.size() < limit)
      line += static_cast<char>(c);
    else
      whole = false;
    if (c == '\n') break;
  }
  return any;
}

// The request block with credential values masked in its head (the lines
// before the first empty one, never beyond the payload).
std::optional<block_source> request_block(FILE *file, int64_t payload_offset) {
  auto whole = whole_file(file, payload_offset);
  if (!whole || fseeko(file, 0, SEEK_SET) != 0) return std::nullopt;
  const int64_t head_limit = payload_offset >= 0 ? payload_offset : whole->end;
  std::string head, line;
  int64_t consumed = 0;
  bool unused;
  while (consumed < head_limit && read_line(file, line, SIZE_MAX, unused)) {
    if (consumed + static_cast<int64_t>(line.size()) > head_limit)
      line.resize(static_cast<size_t>(head_limit - consumed));
    consumed += static_cast<int64_t>(line.size());
    head += masked_line(line);
    if (line == "\r\n" || line == "\n") break;
  }
  if (std::ferror(file)) return std::nullopt;
  const int64_t head_growth = static_cast<int64_t>(head.size()) - consumed;
  return block_source{file, std::move(head), consumed, whole->end,
                      payload_offset >= 0 ? payload_offset + head_growth : -1};
}

// ---- CDX ----

// A CDX column: "-" when empty, else with space, controls and DEL as %XX.
std::string cdx_field(std::string_view text) {
  if (text.empty()) return "-";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f)
      out += aprintf("%%%02X", u);
    else
      out += c;
  }
  return out;
}

bool cdx_open(const std::string &name) {
  writer_state &s = state();
  s.cdx.reset(std::fopen(name.c_str(), "we"));
  if (!s.cdx) return false;
  return std::fputs(cdx_header, s.cdx.get()) >= 0 && std::fflush(s.cdx.get()) == 0;
}

void cdx_add(const std::string &target, const std::string &timestamp, const char *media_type,
             int status, const std::optional<std::string> &payload_digest,
             const char *location, int64_t offset, const std::string &record_id) {
  writer_state &s = state();
  std::string stamp;
  for (char c : timestamp)
    if (c_isdigit(c)) stamp += c;
  const std::string uri = cdx_field(target);
  const std::string line = aprintf(
      "%s %s %s %s %d %s %s - %s %s %s\n", uri.c_str(), cdx_field(stamp).c_str(), uri.c_str(),
      cdx_field(media_type ? media_type : "").c_str(), status,
      payload_digest ? base32_encode(*payload_digest).c_str() : "-",
      cdx_field(location ? location : "").c_str(), number_to_static_string(offset),
      cdx_field(s.filename).c_str(), cdx_field(record_id).c_str());
  std::fputs(line.c_str(), s.cdx.get());
  std::fflush(s.cdx.get());
}

std::vector<std::string_view> cdx_tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t p = 0;
  while (p < line.size()) {
    const size_t start = line.find_first_not_of(" \t\r\n", p);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(line.find_first_of(" \t\r\n", start), line.size());
    tokens.push_back(line.substr(start, end - start));
    p = end;
  }
  return tokens;
}

struct cdx_columns {
  std::optional<size_t> url, checksum, record_id;
};

cdx_columns cdx_header_columns(std::string_view line) {
  const auto tokens = cdx_tokens(line);
  cdx_columns cols;
  if (tokens.empty() || tokens[0] != "CDX") return cols;
  for (size_t i = 1; i < tokens.size(); ++i) {
    switch (tokens[i][0]) {
      case 'a': cols.url = i - 1; break;
      case 'k': cols.checksum = i - 1; break;
      case 'u': cols.record_id = i - 1; break;
      default: break;
    }
  }
  return cols;
}

bool cdx_columns_complete(const cdx_columns &cols) {
  if (!cols.url)
    logputs(LOG_UNLESS_QUIET, _("CDX file does not list original urls. (Missing column 'a'.)\n"));
  if (!cols.checksum)
    logputs(LOG_UNLESS_QUIET, _("CDX file does not list checksums. (Missing column 'k'.)\n"));
  if (!cols.record_id)
    logputs(LOG_UNLESS_QUIET, _("CDX file does not list record ids. (Missing column 'u'.)\n"));
  return cols.url && cols.checksum && cols.record_id;
}

void cdx_add_entry(warc_cdx_table &table, const cdx_columns &cols, std::string_view line) {
  const auto tokens = cdx_tokens(line);
  if (std::max({*cols.url, *cols.checksum, *cols.record_id}) >= tokens.size()) return;
  const auto digest = base32_decode(tokens[*cols.checksum]);
  if (!digest || digest->size() != sha1_length) return;
  table.put(*digest, warc_cdx_entry{std::string(tokens[*cols.url]),
                                    std::string(tokens[*cols.record_id])});
}

// ---- response and revisit ----

std::string target_uri(const url &u) { return url_string(u, CREDENTIALS_OMIT); }

bool write_revisit(const std::string &target, const std::string &timestamp,
                   const std::string &request_id, const ip_address *ip, block_source b,
                   const std::string &payload_digest, const warc_cdx_entry &original) {
  logputs(LOG_IF_VERBOSE, _("Found exact match in CDX file. Saving revisit record to WARC.\n"));
  if (b.payload > 0) b.end = b.payload;
  b.payload = -1;
  const auto d = compute_digests(b);
  if (!d) return false;
  const std::vector<field> fields{
      {"WARC-Type", "revisit"},
      {"WARC-Record-ID", warc_uuid_str()},
      {"WARC-Warcinfo-ID", state().warcinfo_id},
      {"WARC-Concurrent-To", request_id},
      {"WARC-Refers-To", original.record_id},
      {"WARC-Profile", revisit_profile_url},
      {"WARC-Truncated", "length"},
      {"WARC-Target-URI", target},
      {"WARC-Date", timestamp},
      {"WARC-IP-Address", ip ? std::optional(print_address(*ip)) : std::nullopt},
      {"Content-Type", "application/http;msgtype=response"},
      {"WARC-Block-Digest", digest_text(d->block)},
      {"WARC-Payload-Digest", digest_text(payload_digest)}};
  return write_record(fields, b);
}

void reset_state() {
  writer_state &s = state();
  log_set_warc_log_fp(nullptr);
  s.file.reset();
  s.manifest.reset();
  s.log_copy.reset();
  s.cdx.reset();
  s.dedup.clear();
  s.spare_files.clear();
  s.filename.clear();
  s.warcinfo_id.clear();
  s.file_number = -1;
  s.in_meta = false;
  s.active = false;
  s.write_ok = true;
}

// The manifest, the command line and the log copy, at the end of the run.
bool write_metadata() {
  writer_state &s = state();
  if (s.settings.max_size > 0 && !start_new_file(true)) return fail_write();
  const std::string manifest_id = warc_uuid_str();
  bool ok = write_plain_record("metadata", &manifest_id, metadata_uri("MANIFEST.txt"), nullptr,
                               nullptr, nullptr, "text/plain", std::move(s.manifest), -1);
  stream_ptr arguments = warc_tempfile();
  if (!arguments) {
    logputs(LOG_UNLESS_QUIET, _("Could not open temporary WARC file.\n"));
    return false;
  }
  const std::string text = s.settings.arguments + "\n";
  ok = std::fwrite(text.data(), 1, text.size(), arguments.get()) == text.size() && ok;
  ok = write_plain_record("resource", nullptr, metadata_uri("trov_arguments.txt"), nullptr,
                          &manifest_id, nullptr, "text/plain", std::move(arguments), -1) && ok;
  if (s.log_copy) {
    logflush();
    log_set_warc_log_fp(nullptr);
    ok = write_plain_record("resource", nullptr, metadata_uri("trov.log"), nullptr, &manifest_id,
                            nullptr, "text/plain", std::move(s.log_copy), -1) && ok;
  }
  return ok;
}

}  // namespace

warc_block::warc_block(stream_ptr file, int64_t payload_offset) : staging_(std::make_unique<staging>()) {
  if (!file) return;
  staging_->file = std::move(file);
  staging_->payload = payload_offset;
  if (state().settings.digests) {
    staging_->block_digest.emplace(digest_kind::sha1);
    staging_->payload_digest.emplace(digest_kind::sha1);
  }
  stream_.reset(fopencookie(staging_.get(), "w+", {nullptr, staged_write, staged_seek, nullptr}));
  if (stream_) setvbuf(stream_.get(), nullptr, _IONBF, 0);
}

warc_block::~warc_block() = default;

warc_settings warc_settings_from_options() {
  warc_settings s;
  s.base = opt.warcfile.value_or("");
  s.tempdir = opt.warctempdir;
  s.cdx_dedup = opt.warccdxdedup;
  s.max_size = opt.warcmaxsize;
  s.compression = opt.warccompression;
  s.digests = opt.warcdigests;
  s.cdx = opt.warccdx;
  s.keep_log = opt.warckeeplog;
  s.robots = opt.robots;
  s.headers = opt.warcheader;
  s.arguments = program_argstring;
  return s;
}

warc_cdx_table warc_read_cdx(FILE *in) {
  warc_cdx_table table(1000);
  std::string line;
  bool whole;
  const bool have_header = read_line(in, line, cdx_line_limit, whole);
  const cdx_columns cols = have_header && whole ? cdx_header_columns(line) : cdx_columns{};
  if (!cdx_columns_complete(cols)) return table;
  while (read_line(in, line, cdx_line_limit, whole))
    if (whole) cdx_add_entry(table, cols, line);
  const auto n = static_cast<unsigned long>(table.count());
  logprintf(LOG_IF_VERBOSE,
            dngettext("trov", "Loaded %d record from CDX.\n\n", "Loaded %d records from CDX.\n\n", n),
            static_cast<int>(n));
  return table;
}

bool warc_init(const warc_settings &settings) {
  reset_state();
  writer_state &s = state();
  s.settings = settings;
  s.active = true;
  const char *failure = nullptr;
  if (settings.cdx_dedup) {
    stream_ptr in(std::fopen(settings.cdx_dedup->c_str(), "rbe"));
    if (!in) {
      logprintf(LOG_UNLESS_QUIET, _("Could not read CDX file %s for deduplication.\n"),
                quote(*settings.cdx_dedup));
      reset_state();
      return false;
    }
    s.dedup = warc_read_cdx(in.get());
  }
  if (!(s.manifest = warc_tempfile())) {
    failure = _("Could not open temporary WARC manifest file.\n");
  } else if (settings.keep_log && !(s.log_copy = warc_tempfile())) {
    failure = _("Could not open temporary WARC log file.\n");
  } else {
    if (s.log_copy) log_set_warc_log_fp(s.log_copy.get());
    if (!start_new_file(false))
      failure = _("Could not open WARC file.\n");
    else if (settings.cdx && !cdx_open(settings.base + ".cdx"))
      failure = _("Could not open CDX file for output.\n");
  }
  if (failure) {
    logputs(LOG_UNLESS_QUIET, failure);
    reset_state();
    return false;
  }
  return true;
}

bool warc_close() {
  writer_state &s = state();
  if (!s.active) return true;
  bool ok = true;
  if (s.file) {
    ok = write_metadata();
    if (std::fflush(s.file.get()) != 0 || std::ferror(s.file.get())) ok = false;
  }
  ok = ok && s.write_ok;
  reset_state();
  return ok;
}

stream_ptr warc_tempfile() {
  if (std::vector<unique_fd> &spare = state().spare_files; !spare.empty()) {
    unique_fd fd = std::move(spare.back());
    spare.pop_back();
    stream_ptr f(fdopen(fd.get(), "w+b"));
    if (f) fd.release();
    return f;
  }
  const char *env = std::getenv("TMPDIR");
  const std::optional<std::string> &setting = state().settings.tempdir;
  std::string dir;
  if (directory_p(env))
    dir = env;
  else if (setting && directory_p(setting->c_str()))
    dir = *setting;
  else if (directory_p("/var/tmp/"))
    dir = "/var/tmp/";
  else if (directory_p("/tmp"))
    dir = "/tmp";
  else
    return nullptr;
  std::string name = concat_strings(dir, dir.ends_with('/') ? "" : "/", "trovXXXXXX");
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return nullptr;
  unlink(name.c_str());
  stream_ptr f(fdopen(fd, "w+b"));
  if (!f) close(fd);
  return f;
}

std::string warc_timestamp() {
  const time_t now = std::time(nullptr);
  struct tm tm;
  char text[21];
  gmtime_r(&now, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string warc_uuid_str() {
  uuid_t id;
  char text[37];
  uuid_generate_random(id);
  uuid_unparse_lower(id, text);
  return concat_strings("<urn:uuid:", text, ">");
}

bool warc_write_request_record(const url &u, const std::string &timestamp,
                               const std::string &record_id, const ip_address *ip,
                               stream_ptr block, int64_t payload_offset) {
  writer_state &s = state();
  if (!block || !make_room()) return false;
  const auto b = request_block(block.get(), payload_offset);
  if (!b) return false;
  std::vector<field> fields{
      {"WARC-Type", "request"},
      {"WARC-Target-URI", target_uri(u)},
      {"Content-Type", "application/http;msgtype=request"},
      {"WARC-Date", timestamp},
      {"WARC-Record-ID", record_id},
      {"WARC-IP-Address", ip ? std::optional(print_address(*ip)) : std::nullopt},
      {"WARC-Warcinfo-ID", s.warcinfo_id}};
  for (field &f : digest_fields(*b)) fields.push_back(std::move(f));
  const bool ok = write_record(fields, *b);
  recycle(std::move(block), b->end);
  return ok;
}

namespace {

// The response (or revisit) record of a staged block.
bool write_response(const url &u, const std::string &timestamp, const std::string &request_id,
                    const ip_address *ip, warc_block &block, const char *media_type, int status,
                    const char *location) {
  writer_state &s = state();
  if (!make_room() || !block.stream()) return false;
  const auto b = staged_source(block.staged());
  if (!b) return false;
  const std::string target = target_uri(u);
  std::optional<block_digests> d;
  if (s.settings.digests && !(d = staged_digests(block.staged())) && !(d = compute_digests(*b)))
    return false;
  if (d && d->payload) {
    const warc_cdx_entry *seen = s.dedup.get(*d->payload);
    if (seen && seen->url == cdx_field(target))
      return write_revisit(target, timestamp, request_id, ip, *b, *d->payload, *seen);
  }
  const std::string record_id = warc_uuid_str();
  std::vector<field> fields{
      {"WARC-Type", "response"},
      {"WARC-Record-ID", record_id},
      {"WARC-Warcinfo-ID", s.warcinfo_id},
      {"WARC-Concurrent-To", request_id},
      {"WARC-Target-URI", target},
      {"WARC-Date", timestamp},
      {"WARC-IP-Address", ip ? std::optional(print_address(*ip)) : std::nullopt}};
  if (d) {
    fields.push_back({"WARC-Block-Digest", digest_text(d->block)});
    if (d->payload) fields.push_back({"WARC-Payload-Digest", digest_text(*d->payload)});
  }
  fields.push_back({"Content-Type", "application/http;msgtype=response"});
  if (!write_record(fields, *b)) return false;
  if (s.cdx)
    cdx_add(target, timestamp, media_type, status, d ? d->payload : std::nullopt, location,
            s.record_offset, record_id);
  return true;
}

}  // namespace

bool warc_write_response_record(const url &u, const std::string &timestamp,
                                const std::string &request_id, const ip_address *ip,
                                warc_block_ptr block, const char *media_type, int status,
                                const char *location) {
  const bool ok = block && write_response(u, timestamp, request_id, ip, *block, media_type, status, location);
  if (block) recycle(std::move(block->staged().file), block->staged().size);
  return ok;
}

bool warc_write_resource_record(const url &u, const ip_address *ip, warc_block_ptr block) {
  if (!make_room() || !block || !block->stream()) return false;
  const auto b = staged_source(block->staged());
  if (!b) return false;
  const std::string target = target_uri(u);
  const bool ok = write_plain_block({"resource", nullptr, target, nullptr, nullptr, ip, "application/octet-stream"},
                                    *b, staged_digests(block->staged()));
  recycle(std::move(block->staged().file), block->staged().size);
  return ok;
}
