// WARC archives written to a scratch directory and read back: record fields
// and their order, gzip members with their "sl" subfield, digests, the CDX
// index, de-duplication, splitting, and failures that leave whole archives.
#include "warc.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "captured_log.h"
#include "connect.h"
#include "init.h"
#include "scratch_dir.h"
#include "url.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;

struct warc_record {
  int64_t offset = 0;  // where the record (or its gzip member) starts in its file
  std::vector<std::pair<std::string, std::string>> fields;
  std::string block;

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto &f : fields) out.push_back(f.first);
    return out;
  }
  std::string get(const std::string &name) const {
    for (const auto &f : fields)
      if (f.first == name) return f.second;
    return "<absent>";
  }
};

// The records of uncompressed archive text; `offsets` gives each record's
// start when it is known from elsewhere (gzip members).
std::vector<warc_record> parse_records(std::string_view text, const std::vector<int64_t> *offsets) {
  std::vector<warc_record> out;
  size_t p = 0;
  while (p < text.size()) {
    warc_record r;
    r.offset = offsets ? (out.size() < offsets->size() ? (*offsets)[out.size()] : -1)
                       : static_cast<int64_t>(p);
    if (text.substr(p, 10) != "WARC/1.0\r\n") {
      ADD_FAILURE() << "no record start at " << p;
      return out;
    }
    p += 10;
    for (;;) {
      const size_t e = text.find("\r\n", p);
      if (e == std::string_view::npos) {
        ADD_FAILURE() << "unterminated header";
        return out;
      }
      const std::string_view line = text.substr(p, e - p);
      p = e + 2;
      if (line.empty()) break;
      const size_t colon = line.find(": ");
      EXPECT_NE(colon, std::string_view::npos) << line;
      r.fields.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    }
    const size_t length = std::stoull(r.get("Content-Length"));
    r.block = std::string(text.substr(p, length));
    p += length;
    if (text.substr(p, 4) != "\r\n\r\n") {
      ADD_FAILURE() << "record not closed by an empty line";
      return out;
    }
    p += 4;
    out.push_back(std::move(r));
  }
  return out;
}

uint32_t le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Inflates one gzip member at `at`; checks its header and "sl" subfield and
// returns the member's length and text.
std::pair<size_t, std::string> read_member(const std::string &file, size_t at) {
  EXPECT_GE(file.size() - at, 24u);
  EXPECT_EQ(file.substr(at, 4), std::string("\x1f\x8b\x08\x04", 4)) << "FEXTRA set, at " << at;
  EXPECT_EQ(file.substr(at + 10, 6), std::string("\x0c\x00sl\x08\x00", 6));
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 31), Z_OK);
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(file.data() + at));
  z.avail_in = static_cast<uInt>(file.size() - at);
  std::string text;
  int res;
  do {
    char buffer[4096];
    z.next_out = reinterpret_cast<Bytef *>(buffer);
    z.avail_out = sizeof buffer;
    res = inflate(&z, Z_NO_FLUSH);
    text.append(buffer, sizeof buffer - z.avail_out);
  } while (res == Z_OK);
  EXPECT_EQ(res, Z_STREAM_END);
  const size_t length = z.total_in;
  inflateEnd(&z);
  EXPECT_EQ(le32(file, at + 16), length) << "sl member length";
  EXPECT_EQ(le32(file, at + 20), text.size()) << "sl uncompressed size";
  return {length, text};
}

// The records of an archive file, compressed (one member per record) or not.
std::vector<warc_record> read_archive(const fs::path &path, bool compressed) {
  const std::string file = read_whole_file(path);
  if (!compressed) return parse_records(file, nullptr);
  std::vector<int64_t> offsets;
  std::string text;
  size_t records_seen = 0;
  for (size_t at = 0; at < file.size();) {
    auto [length, plain] = read_member(file, at);
    if (length == 0) break;
    const size_t records = parse_records(plain, nullptr).size();
    EXPECT_EQ(records, 1u) << "one record per member, at " << at;
    records_seen += records;
    offsets.push_back(static_cast<int64_t>(at));
    text += plain;
    at += length;
  }
  auto records = parse_records(text, &offsets);
  EXPECT_EQ(records.size(), records_seen);
  return records;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

stream_ptr temp_holding(const std::string &bytes) {
  stream_ptr f = warc_tempfile();
  EXPECT_TRUE(f);
  if (f) {
    std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    std::fflush(f.get());
  }
  return f;
}

// A staged block holding `bytes`, its payload from `payload_offset`,
// written in pieces of `piece` bytes.
warc_block_ptr block_holding(const std::string &bytes, int64_t payload_offset, size_t piece = 7) {
  auto b = std::make_unique<warc_block>(warc_tempfile(), payload_offset);
  EXPECT_TRUE(b->stream());
  if (b->stream())
    for (size_t i = 0; i < bytes.size(); i += piece)
      std::fwrite(bytes.data() + i, 1, std::min(piece, bytes.size() - i), b->stream());
  return b;
}

ip_address loopback() {
  ip_address ip;
  ip.family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", ip.address.data());
  return ip;
}

const std::regex record_id_form("<urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}>");
const std::regex date_form("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");

// SHA-1 of "hello" in Base32.
constexpr char hello_sha1[] = "sha1:VL2MMHO4YXUKFWV63YHTWSBM3GXKSQ2N";

const std::string response_head =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n";
const std::string response_text = response_head + "hello";

class WarcTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = opt;
    opt.verbose = 1;
    saved_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    setenv("TMPDIR", dir_.path().c_str(), 1);
    settings_.base = (dir_.path() / "arch").string();
    settings_.arguments = "\"-e\" \"x\" ";
  }
  void TearDown() override {
    (void)warc_close();
    opt = saved_;
    if (saved_tmpdir_)
      setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  fs::path file(const std::string &name) const { return dir_.path() / name; }

  // One request and its response for `address`, `body` as the payload.
  void exchange(const char *address, const std::string &body = "hello", bool expect_ok = true) {
    const url_ptr u = url_parse(address, nullptr, nullptr, false);
    ASSERT_TRUE(u);
    const ip_address ip = loopback();
    const std::string ts = warc_timestamp();
    const std::string id = warc_uuid_str();
    const std::string request = "GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n";
    EXPECT_EQ(warc_write_request_record(*u, ts, id, &ip, temp_holding(request), -1), expect_ok);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    EXPECT_EQ(warc_write_response_record(*u, ts, id, &ip,
                                         block_holding(head + body, static_cast<int64_t>(head.size())),
                                         "text/plain", 200, nullptr),
              expect_ok);
  }

  scratch_dir dir_;
  captured_log log_;
  options saved_;
  std::optional<std::string> saved_tmpdir_;
  warc_settings settings_;
};

TEST_F(WarcTest, WarcinfoStartsTheFileAndRunRecordsEndIt) {
  settings_.robots = false;
  settings_.headers = {"operator: Jane", "isPartOf: crawl-1"};
  ASSERT_TRUE(warc_init(settings_));
  logputs(LOG_IN_ALL_MODES, "a logged line\n");
  ASSERT_TRUE(warc_close());

  const auto records = read_archive(file("arch.warc.gz"), true);
  ASSERT_EQ(records.size(), 4u);
  const warc_record &info = records[0];
  EXPECT_EQ(info.names(), (std::vector<std::string>{"WARC-Type", "Content-Type", "WARC-Date",
                                                   "WARC-Record-ID", "WARC-Filename",
                                                   "WARC-Block-Digest", "Content-Length"}));
  EXPECT_EQ(info.get("WARC-Type"), "warcinfo");
  EXPECT_EQ(info.get("Content-Type"), "application/warc-fields");
  EXPECT_TRUE(std::regex_match(info.get("WARC-Date"), date_form));
  EXPECT_TRUE(std::regex_match(info.get("WARC-Record-ID"), record_id_form));
  EXPECT_EQ(info.get("WARC-Filename"), "arch.warc.gz");
  EXPECT_EQ(info.block,
            "software: Trov/1.16 (linux-gnu)\r\n"
            "format: WARC File Format 1.0\r\n"
            "conformsTo: http://bibnum.bnf.fr/WARC/WARC_ISO_28500_version1_latestdraft.pdf\r\n"
            "robots: off\r\n"
            "trov-arguments: \"-e\" \"x\" \r\n"
            "operator: Jane\r\n"
            "isPartOf: crawl-1\r\n"
            "\r\n");

  const warc_record &manifest = records[1];
  EXPECT_EQ(manifest.names(),
            (std::vector<std::string>{"WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID",
                                      "WARC-Target-URI", "WARC-Date", "WARC-Block-Digest",
                                      "Content-Type", "Content-Length"}));
  EXPECT_EQ(manifest.get("WARC-Type"), "metadata");
  EXPECT_EQ(manifest.get("WARC-Target-URI"), "metadata://trov.invalid/software/trov/warc/MANIFEST.txt");
  EXPECT_EQ(manifest.get("Content-Type"), "text/plain");
  EXPECT_EQ(manifest.block, info.get("WARC-Record-ID") + "\n");
  EXPECT_EQ(manifest.get("WARC-Warcinfo-ID"), info.get("WARC-Record-ID"));

  const warc_record &arguments = records[2];
  EXPECT_EQ(arguments.get("WARC-Type"), "resource");
  EXPECT_EQ(arguments.get("WARC-Target-URI"),
            "metadata://trov.invalid/software/trov/warc/trov_arguments.txt");
  EXPECT_EQ(arguments.get("WARC-Concurrent-To"), manifest.get("WARC-Record-ID"));
  EXPECT_EQ(arguments.block, "\"-e\" \"x\" \n");

  const warc_record &logged = records[3];
  EXPECT_EQ(logged.get("WARC-Target-URI"), "metadata://trov.invalid/software/trov/warc/trov.log");
  EXPECT_EQ(logged.get("WARC-Concurrent-To"), manifest.get("WARC-Record-ID"));
  EXPECT_NE(logged.block.find("Opening WARC file"), std::string::npos);
  EXPECT_NE(logged.block.find("a logged line\n"), std::string::npos);
  EXPECT_EQ(logged.get("WARC-Payload-Digest"), "<absent>");
}

TEST_F(WarcTest, RequestAndResponseRecordsCarryTheExchange) {
  settings_.compression = false;
  settings_.keep_log = false;
  settings_.cdx = true;
  ASSERT_TRUE(warc_init(settings_));
  const url_ptr u = url_parse("http://user:secret@example.com/a%20b?q", nullptr, nullptr, false);
  ASSERT_TRUE(u);
  const ip_address ip = loopback();
  const std::string ts = warc_timestamp();
  const std::string id = warc_uuid_str();
  const std::string request_head =
      "POST /a HTTP/1.1\r\nauthorization: Basic dXNlcjpzZWNyZXQ=\r\n"
      "Proxy-Authorization: Basic eDp5\r\nCookie: c=1\r\n\r\n";
  ASSERT_TRUE(warc_write_request_record(*u, ts, id, &ip, temp_holding(request_head + "hello"),
                                        static_cast<int64_t>(request_head.size())));
  ASSERT_TRUE(warc_write_response_record(*u, ts, id, nullptr,
                                         block_holding(response_text, static_cast<int64_t>(response_head.size())),
                                         "text/plain", 200, "http://example.com/next"));
  // Line ends in a URL or a server's text cannot add fields or lines.
  const url_ptr odd = url_parse("http://example.com/a\r\nWARC-Type: forged", nullptr, nullptr, false);
  ASSERT_TRUE(odd);
  ASSERT_TRUE(warc_write_response_record(*odd, ts, id, nullptr,
                                         block_holding(response_text, static_cast<int64_t>(response_head.size())),
                                         "text/plain\r\n", 200, "http://h/\nx y"));
  ASSERT_TRUE(warc_close());

  const auto records = read_archive(file("arch.warc"), false);
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[3].get("WARC-Target-URI"), "http://example.com/a%0D%0AWARC-Type: forged");
  EXPECT_EQ(records[3].get("WARC-Type"), "response");
  const std::string warcinfo_id = records[0].get("WARC-Record-ID");

  const warc_record &request = records[1];
  EXPECT_EQ(request.names(),
            (std::vector<std::string>{"WARC-Type", "WARC-Target-URI", "Content-Type", "WARC-Date",
                                      "WARC-Record-ID", "WARC-IP-Address", "WARC-Warcinfo-ID",
                                      "WARC-Block-Digest", "WARC-Payload-Digest",
                                      "Content-Length"}));
  EXPECT_EQ(request.get("WARC-Type"), "request");
  EXPECT_EQ(request.get("WARC-Target-URI"), "http://example.com/a%20b?q");
  EXPECT_EQ(request.get("Content-Type"), "application/http;msgtype=request");
  EXPECT_EQ(request.get("WARC-Date"), ts);
  EXPECT_EQ(request.get("WARC-Record-ID"), id);
  EXPECT_EQ(request.get("WARC-IP-Address"), "127.0.0.1");
  EXPECT_EQ(request.get("WARC-Warcinfo-ID"), warcinfo_id);
  EXPECT_EQ(request.block,
            "POST /a HTTP/1.1\r\nauthorization: *password*\r\n"
            "Proxy-Authorization: *password*\r\nCookie: c=1\r\n\r\nhello");
  EXPECT_EQ(request.get("WARC-Payload-Digest"), hello_sha1);
  EXPECT_EQ(request.get("Content-Length"), std::to_string(request.block.size()));

  const warc_record &response = records[2];
  EXPECT_EQ(response.names(),
            (std::vector<std::string>{"WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID",
                                      "WARC-Concurrent-To", "WARC-Target-URI", "WARC-Date",
                                      "WARC-Block-Digest", "WARC-Payload-Digest", "Content-Type",
                                      "Content-Length"}));
  EXPECT_EQ(response.get("WARC-Type"), "response");
  EXPECT_EQ(response.get("WARC-Concurrent-To"), id);
  EXPECT_EQ(response.get("WARC-Payload-Digest"), hello_sha1);
  EXPECT_EQ(response.get("Content-Type"), "application/http;msgtype=response");
  EXPECT_EQ(response.block, response_text);

  const auto cdx = lines_of(read_whole_file(file("arch.cdx")));
  ASSERT_EQ(cdx.size(), 3u);
  EXPECT_EQ(cdx[0], " CDX a b a m s k r M V g u");
  std::string stamp;
  for (char c : ts)
    if (isdigit(static_cast<unsigned char>(c))) stamp += c;
  EXPECT_EQ(cdx[1], "http://example.com/a%20b?q " + stamp +
                        " http://example.com/a%20b?q text/plain 200 "
                        "VL2MMHO4YXUKFWV63YHTWSBM3GXKSQ2N http://example.com/next - " +
                        std::to_string(response.offset) + " " + file("arch.warc").string() + " " +
                        response.get("WARC-Record-ID"));
  const auto odd_line = split_words(cdx[2]);
  ASSERT_EQ(odd_line.size(), 11u) << cdx[2];
  EXPECT_EQ(odd_line[0], "http://example.com/a%0D%0AWARC-Type:%20forged");
  EXPECT_EQ(odd_line[3], "text/plain%0D%0A");
  EXPECT_EQ(odd_line[6], "http://h/%0Ax%20y");
}

// The digests a staged block gets while it is written cover the bytes the
// record stores, whatever the pieces cut across the payload offset; a block
// changed in place after it was written is read again for them.  Each block
// is shorter than the one before, so a temporary file used again must hold
// only its new block.
TEST_F(WarcTest, StagedDigestsCoverTheStoredBlock) {
  struct row {
    size_t piece;
    bool rewritten;
  };
  const row rows[] = {{1, false}, {7, false}, {70, false}, {100000, false}, {7, true}};
  settings_.compression = false;
  settings_.keep_log = false;
  ASSERT_TRUE(warc_init(settings_));
  std::string body;
  for (int i = 0; i < 20000; ++i) body += static_cast<char>(i * 31 % 253);
  const auto head_size = static_cast<int64_t>(response_head.size());
  const url_ptr http = url_parse("http://example.com/staged", nullptr, nullptr, false);
  const url_ptr ftp = url_parse("ftp://example.com/staged", nullptr, nullptr, false);
  std::vector<std::pair<std::string, size_t>> expected;  // stored block, payload offset
  for (const row &r : rows) {
    for (int64_t payload : {head_size, int64_t{0}}) {
      const std::string text = response_head + body.substr(0, body.size() - 1000 * expected.size());
      warc_block_ptr b = block_holding(text, payload, r.piece);
      std::string stored = text;
      if (r.rewritten) {
        ASSERT_EQ(fseeko(b->stream(), 3, SEEK_SET), 0);
        std::fputs("XYZ", b->stream());
        stored.replace(3, 3, "XYZ");
      }
      expected.emplace_back(stored, static_cast<size_t>(payload));
      if (payload)
        ASSERT_TRUE(warc_write_response_record(*http, warc_timestamp(), warc_uuid_str(), nullptr, std::move(b),
                                               "text/plain", 200, nullptr));
      else
        ASSERT_TRUE(warc_write_resource_record(*ftp, nullptr, std::move(b)));
    }
  }
  ASSERT_TRUE(warc_close());

  const auto records = read_archive(file("arch.warc"), false);
  ASSERT_EQ(records.size(), expected.size() + 3);
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "record " << i + 1);
    const auto &[stored, payload] = expected[i];
    const warc_record &r = records[i + 1];
    EXPECT_EQ(r.get("WARC-Type"), payload ? "response" : "resource");
    EXPECT_EQ(r.block, stored);
    EXPECT_EQ(r.get("WARC-Block-Digest"), "sha1:" + base32_encode(digest_bytes(digest_kind::sha1, stored)));
    EXPECT_EQ(r.get("WARC-Payload-Digest"),
              "sha1:" + base32_encode(digest_bytes(digest_kind::sha1, stored.substr(payload))));
  }
}

TEST_F(WarcTest, EveryRecordIsOneGzipMemberWithItsSizes) {
  ASSERT_TRUE(warc_init(settings_));
  exchange("http://example.com/");
  exchange("http://example.com/big", std::string(300000, 'x'));
  ASSERT_TRUE(warc_close());
  // read_archive checks each member's header, "sl" values and record count.
  const auto records = read_archive(file("arch.warc.gz"), true);
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[4].block, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(300000, 'x'));
}

TEST_F(WarcTest, WithoutDigestsThereAreNoDigestFields) {
  settings_.digests = false;
  settings_.cdx = true;
  settings_.keep_log = false;
  ASSERT_TRUE(warc_init(settings_));
  exchange("http://example.com/");
  ASSERT_TRUE(warc_close());
  for (const warc_record &r : read_archive(file("arch.warc.gz"), true)) {
    EXPECT_EQ(r.get("WARC-Block-Digest"), "<absent>") << r.get("WARC-Type");
    EXPECT_EQ(r.get("WARC-Payload-Digest"), "<absent>") << r.get("WARC-Type");
  }
  const auto cdx = lines_of(read_whole_file(file("arch.cdx")));
  ASSERT_EQ(cdx.size(), 2u);
  EXPECT_EQ(split_words(cdx[1])[5], "-");
}

TEST_F(WarcTest, SplittingGivesNumberedFilesEachWithWarcinfoAndAMetaFile) {
  settings_.max_size = 1;  // smaller than any record: every record opens a new file
  settings_.keep_log = false;
  ASSERT_TRUE(warc_init(settings_));
  exchange("http://example.com/");
  ASSERT_TRUE(warc_close());

  // The first file is already full after its warcinfo record; each later
  // record finds its file full and opens the next.
  std::vector<std::string> warcinfo_ids;
  const std::pair<const char *, const char *> files[] = {
      {"arch-00000.warc.gz", nullptr}, {"arch-00001.warc.gz", "request"}, {"arch-00002.warc.gz", "response"}};
  for (const auto &[name, type] : files) {
    const auto records = read_archive(file(name), true);
    ASSERT_EQ(records.size(), type ? 2u : 1u) << name;
    EXPECT_EQ(records[0].get("WARC-Type"), "warcinfo");
    EXPECT_EQ(records[0].get("WARC-Filename"), name);
    if (type) {
      EXPECT_EQ(records[1].get("WARC-Type"), type);
      EXPECT_EQ(records[1].get("WARC-Warcinfo-ID"), records[0].get("WARC-Record-ID"));
    }
    warcinfo_ids.push_back(records[0].get("WARC-Record-ID"));
  }
  EXPECT_FALSE(fs::exists(file("arch-00003.warc.gz")));
  // The file with the closing records holds them all, whatever the limit.
  const auto meta = read_archive(file("arch-meta.warc.gz"), true);
  ASSERT_EQ(meta.size(), 3u);
  warcinfo_ids.push_back(meta[0].get("WARC-Record-ID"));
  std::string manifest;
  for (const auto &id : warcinfo_ids) manifest += id + "\n";
  EXPECT_EQ(meta[1].block, manifest);
}

TEST_F(WarcTest, TemporaryFilesGoToTheFirstUsableDirectory) {
  const fs::path own = file("own-tmp");
  fs::create_directory(own);
  settings_.tempdir = own.string();
  ASSERT_TRUE(warc_init(settings_));
  const auto directory_of = [](FILE *f) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fileno(f));
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return fs::path(std::string(target, n > 0 ? static_cast<size_t>(n) : 0)).parent_path();
  };
  // TMPDIR first when it names a directory, else the setting.
  struct row {
    std::string tmpdir;
    fs::path expected;
  } rows[] = {{dir_.path().string(), dir_.path()},
              {"/nonexistent-dir", own},
              {file("arch.warc.gz").string(), own}};
  for (const row &r : rows) {
    setenv("TMPDIR", r.tmpdir.c_str(), 1);
    const stream_ptr f = warc_tempfile();
    ASSERT_TRUE(f) << r.tmpdir;
    EXPECT_EQ(directory_of(f.get()), r.expected) << r.tmpdir;
  }
  EXPECT_TRUE(fs::is_empty(own)) << "temporary files are removed from the directory at once";
  // TMPDIR names a directory where nothing can be created: no fallback.
  setenv("TMPDIR", "/proc", 1);
  EXPECT_FALSE(warc_tempfile());
  EXPECT_FALSE(warc_write_request_record(*url_parse("http://h/", nullptr, nullptr, false), "", "",
                                         nullptr, warc_tempfile(), -1));
}

TEST_F(WarcTest, StartUpFailuresAreReported) {
  struct row {
    const char *name;
    std::function<void(warc_settings &)> setup;
    const char *message;
  } rows[] = {
      {"temp_dir", [](warc_settings &) { setenv("TMPDIR", "/proc", 1); },
       "Could not open temporary WARC manifest file.\n"},
      {"archive", [](warc_settings &s) { s.base = "/proc/no/arch"; }, "Could not open WARC file.\n"},
      {"cdx_input", [](warc_settings &s) { s.cdx_dedup = "/nonexistent.cdx"; },
       "Could not read CDX file '/nonexistent.cdx' for deduplication.\n"},
  };
  for (const row &r : rows) {
    warc_settings s = settings_;
    r.setup(s);
    log_.fresh();
    EXPECT_FALSE(warc_init(s)) << r.name;
    EXPECT_NE(log_.fresh().find(r.message), std::string::npos) << r.name;
    setenv("TMPDIR", dir_.path().c_str(), 1);
  }
}

// A block that cannot be read fails only its own record, and leaves neither
// part of it in the archive nor a CDX line or manifest entry for it.
TEST_F(WarcTest, NoArchiveClaimsARecordItDoesNotHold) {
  // Without digests the block is first read while the record is written.
  const std::pair<bool, bool> rows[] = {{true, true}, {true, false}, {false, false}};
  for (const auto &[compressed, digests] : rows) {
    SCOPED_TRACE(testing::Message() << "compressed " << compressed << " digests " << digests);
    settings_.compression = compressed;
    settings_.digests = digests;
    settings_.cdx = true;
    settings_.keep_log = false;
    ASSERT_TRUE(warc_init(settings_));
    exchange("http://example.com/1");
    const url_ptr u = url_parse("http://example.com/lost", nullptr, nullptr, false);
    auto write_only = std::make_unique<warc_block>(stream_ptr(std::fopen(file("write-only").c_str(), "w")), 19);
    std::fputs("HTTP/1.1 200 OK\r\n\r\nlost body", write_only->stream());
    EXPECT_FALSE(warc_write_response_record(*u, warc_timestamp(), warc_uuid_str(), nullptr,
                                            std::move(write_only), nullptr, 200, nullptr));
    exchange("http://example.com/2");
    ASSERT_TRUE(warc_close());

    const auto records = read_archive(file(compressed ? "arch.warc.gz" : "arch.warc"), compressed);
    ASSERT_EQ(records.size(), 7u);
    const auto cdx = lines_of(read_whole_file(file("arch.cdx")));
    ASSERT_EQ(cdx.size(), 3u);
    for (size_t i = 1; i < cdx.size(); ++i) {
      const auto words = split_words(cdx[i]);
      const auto held = std::find_if(records.begin(), records.end(), [&](const warc_record &r) {
        return r.offset == std::stoll(words[8]);
      });
      ASSERT_NE(held, records.end()) << cdx[i];
      EXPECT_EQ(held->get("WARC-Record-ID"), words[10]);
      EXPECT_EQ(held->get("WARC-Target-URI"), words[0]);
    }
    EXPECT_EQ(records[5].block, records[0].get("WARC-Record-ID") + "\n");
  }
}

// A write the file system refuses (here: beyond the file-size limit) fails
// that record and every later one, and the archive keeps its whole records.
TEST_F(WarcTest, AFailedArchiveWriteFailsTheRestOfTheRunAndLeavesWholeRecords) {
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(testing::Message() << "compressed " << compressed);
    settings_.compression = compressed;
    settings_.cdx = true;
    settings_.keep_log = false;
    ASSERT_TRUE(warc_init(settings_));
    exchange("http://example.com/1");
    std::string noise = response_head;
    uint32_t x = 1;
    for (int i = 0; i < 200000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    warc_block_ptr big = block_holding(noise, static_cast<int64_t>(response_head.size()), 65536);
    const fs::path archive = file(compressed ? "arch.warc.gz" : "arch.warc");
    const auto whole_size = fs::file_size(archive);

    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = whole_size + 3000;
    std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    const url_ptr u = url_parse("http://example.com/big", nullptr, nullptr, false);
    EXPECT_FALSE(warc_write_response_record(*u, warc_timestamp(), warc_uuid_str(), nullptr,
                                            std::move(big), nullptr, 200, nullptr));
    EXPECT_EQ(fs::file_size(archive), whole_size);
    exchange("http://example.com/2", "hello", false);
    EXPECT_FALSE(warc_close());
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, SIG_DFL);

    const auto records = read_archive(archive, compressed);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].get("WARC-Target-URI"), "http://example.com/1");
    EXPECT_EQ(lines_of(read_whole_file(file("arch.cdx"))).size(), 2u);
  }
}

struct dedup_case {
  const char *name;
  std::string cdx;
  const char *target;
  bool revisit;
  std::vector<std::string> messages;
};

class WarcDedup : public WarcTest, public testing::WithParamInterface<dedup_case> {};

TEST_P(WarcDedup, MatchingPayloadBecomesARevisit) {
  const dedup_case &c = GetParam();
  write_whole_file(file("old.cdx"), c.cdx);
  settings_.cdx_dedup = file("old.cdx").string();
  settings_.keep_log = false;
  ASSERT_TRUE(warc_init(settings_));
  const url_ptr u = url_parse(c.target, nullptr, nullptr, false);
  const std::string request_id = warc_uuid_str();
  ASSERT_TRUE(warc_write_response_record(*u, warc_timestamp(), request_id, nullptr,
                                         block_holding(response_text, static_cast<int64_t>(response_head.size())),
                                         "text/plain", 200, nullptr));
  ASSERT_TRUE(warc_close());
  const std::string logged = log_.text();
  for (const auto &m : c.messages) EXPECT_NE(logged.find(m), std::string::npos) << m;

  const auto records = read_archive(file("arch.warc.gz"), true);
  ASSERT_EQ(records.size(), 4u);
  const warc_record &r = records[1];
  if (!c.revisit) {
    EXPECT_EQ(r.get("WARC-Type"), "response");
    EXPECT_EQ(r.block, response_text);
    return;
  }
  EXPECT_EQ(r.names(),
            (std::vector<std::string>{"WARC-Type", "WARC-Record-ID", "WARC-Warcinfo-ID",
                                      "WARC-Concurrent-To", "WARC-Refers-To", "WARC-Profile",
                                      "WARC-Truncated", "WARC-Target-URI", "WARC-Date",
                                      "Content-Type", "WARC-Block-Digest", "WARC-Payload-Digest",
                                      "Content-Length"}));
  EXPECT_EQ(r.get("WARC-Type"), "revisit");
  EXPECT_EQ(r.get("WARC-Refers-To"), "<urn:uuid:old>");
  EXPECT_EQ(r.get("WARC-Concurrent-To"), request_id);
  EXPECT_EQ(r.get("WARC-Profile"), "http://netpreserve.org/warc/1.0/revisit/identical-payload-digest");
  EXPECT_EQ(r.get("WARC-Truncated"), "length");
  EXPECT_EQ(r.get("WARC-Payload-Digest"), hello_sha1);
  EXPECT_EQ(r.block, response_head);
}

const std::string hello_base32 = "VL2MMHO4YXUKFWV63YHTWSBM3GXKSQ2N";

INSTANTIATE_TEST_SUITE_P(
    Cdx, WarcDedup,
    testing::Values(
        dedup_case{"own_header", " CDX a b a m s k r M V g u\nhttp://example.com/ 2026 http://example.com/ text/plain 200 " +
                                     hello_base32 + " - - 0 old.warc.gz <urn:uuid:old>\n",
                   "http://example.com/", true, {"Loaded 1 record from CDX.\n"}},
        dedup_case{"columns_reordered_last_line_unterminated",
                   "CDX u k a\n<urn:uuid:x> " + hello_base32 + " http://other/\n<urn:uuid:old> " +
                       hello_base32 + " http://example.com/",
                   "http://example.com/", true, {"Loaded 1 record from CDX.\n"}},
        dedup_case{"credentials_left_out_of_the_comparison",
                   "CDX a k u\nhttp://example.com/ " + hello_base32 + " <urn:uuid:old>\n",
                   "http://u:p@example.com/", true, {}},
        dedup_case{"other_url", "CDX a k u\nhttp://example.com/x " + hello_base32 + " <urn:uuid:old>\n",
                   "http://example.com/", false, {"Loaded 1 record from CDX.\n"}},
        dedup_case{"malformed_lines_skipped",
                   "CDX a k u\nhttp://example.com/ " + hello_base32.substr(0, 24) +
                       " <urn:uuid:old>\nhttp://example.com/ " + hello_base32 +
                       "\nhttp://example.com/ 1" + hello_base32.substr(1) + " <urn:uuid:old>\n"
                       "http://example.com/ " + hello_base32 + "AAAAAAAA <urn:uuid:old>\n\n\t\n",
                   "http://example.com/", false, {"Loaded 0 records from CDX.\n"}},
        dedup_case{"missing_record_ids", "CDX a k\nhttp://example.com/ " + hello_base32 + "\n",
                   "http://example.com/", false,
                   {"CDX file does not list record ids. (Missing column 'u'.)\n"}},
        dedup_case{"not_a_cdx_file", "WARC/1.0\r\n", "http://example.com/", false,
                   {"(Missing column 'a'.)", "(Missing column 'k'.)", "(Missing column 'u'.)"}},
        dedup_case{"empty_file", "", "http://example.com/", false, {"(Missing column 'a'.)"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
