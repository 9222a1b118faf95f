// One-time passwords against the test vectors published with RFC 2289.

#include "ftp-opie.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

struct otp_vector {
  otp_digest kind;
  const char *pass;
  const char *seed;
  int sequence;
  const char *hex;
  const char *words;
};

// RFC 2289, Appendix C (the seeds are case-insensitive: "TeSt" hashes as "test").
constexpr otp_vector vectors[] = {
    {otp_digest::md4, "This is a test.", "TeSt", 0, "D1854218EBBB0B51", "ROME MUG FRED SCAN LIVE LACE"},
    {otp_digest::md4, "This is a test.", "TeSt", 1, "63473EF01CD0B444", "CARD SAD MINI RYE COL KIN"},
    {otp_digest::md4, "This is a test.", "TeSt", 99, "C5E612776E6C237A", "NOTE OUT IBIS SINK NAVE MODE"},
    {otp_digest::md4, "AbCdEfGhIjK", "alpha1", 0, "50076F47EB1ADE4E", "AWAY SEN ROOK SALT LICE MAP"},
    {otp_digest::md4, "AbCdEfGhIjK", "alpha1", 1, "65D20D1949B5F7AB", "CHEW GRIM WU HANG BUCK SAID"},
    {otp_digest::md4, "AbCdEfGhIjK", "alpha1", 99, "D150C82CCE6F62D1", "ROIL FREE COG HUNK WAIT COCA"},
    {otp_digest::md4, "OTP's are good", "correct", 0, "849C79D4F6F55388", "FOOL STEM DONE TOOL BECK NILE"},
    {otp_digest::md4, "OTP's are good", "correct", 1, "8C0992FB250847B1", "GIST AMOS MOOT AIDS FOOD SEEM"},
    {otp_digest::md4, "OTP's are good", "correct", 99, "3F3BF4B4145FD74B", "TAG SLOW NOV MIN WOOL KENO"},
    {otp_digest::md5, "This is a test.", "TeSt", 0, "9E876134D90499DD", "INCH SEA ANNE LONG AHEM TOUR"},
    {otp_digest::md5, "This is a test.", "TeSt", 1, "7965E05436F5029F", "EASE OIL FUM CURE AWRY AVIS"},
    {otp_digest::md5, "This is a test.", "TeSt", 99, "50FE1962C4965880", "BAIL TUFT BITS GANG CHEF THY"},
    {otp_digest::md5, "AbCdEfGhIjK", "alpha1", 0, "87066DD9644BF206", "FULL PEW DOWN ONCE MORT ARC"},
    {otp_digest::md5, "AbCdEfGhIjK", "alpha1", 1, "7CD34C1040ADD14B", "FACT HOOF AT FIST SITE KENT"},
    {otp_digest::md5, "AbCdEfGhIjK", "alpha1", 99, "5AA37A81F212146C", "BODE HOP JAKE STOW JUT RAP"},
    {otp_digest::md5, "OTP's are good", "correct", 0, "F205753943DE4CF9", "ULAN NEW ARMY FUSE SUIT EYED"},
    {otp_digest::md5, "OTP's are good", "correct", 1, "DDCDAC956F234937", "SKIM CULT LOB SLAM POE HOWL"},
    {otp_digest::md5, "OTP's are good", "correct", 99, "B203E28FA525BE47", "LONG IVY JULY AJAR BOND LEE"},
};

std::string hex_upper(const std::array<unsigned char, 8> &bytes) {
  std::string out;
  char buf[3];
  for (unsigned char b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

TEST(FtpOpie, PublishedVectors) {
  for (const otp_vector &v : vectors) {
    SCOPED_TRACE(std::string(v.pass) + " / " + v.seed + " / " + std::to_string(v.sequence));
    std::optional<std::array<unsigned char, 8>> value = otp_value(v.kind, v.sequence, v.seed, v.pass);
    if (!value) {
      // MD4 is only there with the legacy provider; without it the answer is "nothing", never a wrong value.
      ASSERT_EQ(v.kind, otp_digest::md4);
      continue;
    }
    EXPECT_EQ(hex_upper(*value), v.hex);
    EXPECT_EQ(btoe(*value), v.words);
  }
}

TEST(FtpOpie, ResponseIsTheMd5Chain) {
  EXPECT_EQ(skey_response(99, "TeSt", "This is a test."), "BAIL TUFT BITS GANG CHEF THY");
  EXPECT_EQ(skey_response(0, "correct", "OTP's are good"), "ULAN NEW ARMY FUSE SUIT EYED");
}

TEST(FtpOpie, WordBoundaries) {
  // All zero bits give index 0 six times.  All one bits give the last word
  // five times; the sixth holds nine ones and the checksum, 32 * 3 mod 4 = 0,
  // so it is index 2044.
  EXPECT_EQ(btoe({0, 0, 0, 0, 0, 0, 0, 0}), "A A A A A A");
  EXPECT_EQ(btoe({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "YOKE YOKE YOKE YOKE YOKE YEAR");
  // A last byte of 3 has checksum 3: the sixth index is 3 << 2 | 3 = 15.
  EXPECT_EQ(btoe({0, 0, 0, 0, 0, 0, 0, 3}), "A A A A A AN");
}

TEST(FtpOpie, WithoutTheLegacyProvider) {
  // In a fresh process whose OpenSSL finds no provider modules, MD4 is
  // "not available" while MD5 answers as before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("OPENSSL_MODULES", "/nonexistent", 1);
        const bool md4_absent = !otp_value(otp_digest::md4, 0, "TeSt", "This is a test.");
        const bool md5_works = skey_response(0, "TeSt", "This is a test.") == "INCH SEA ANNE LONG AHEM TOUR";
        std::exit(md4_absent && md5_works ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
