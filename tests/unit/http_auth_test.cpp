// Authorization values: Basic and Digest against the examples of RFC 2617,
// NTLM against the example of the published NTLM protocol description, and
// the challenge parser.

#include "http-auth.h"
#include "http-ntlm.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils.h"

namespace {

// The value is the Base64 form of the user, a colon and the password: 7+1+11=19 bytes, which
// leaves one byte in the last group and so two padding signs.
TEST(HttpAuth, BasicMatchesTheRfcExample) {
  EXPECT_EQ(basic_authentication_encode("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

// The scheme is compared in any letter case and must be a whole word, ended by white space or the
// end of the text. That is why "Basicx" and "Digest," fail although they begin with a known name.
TEST(HttpAuth, KnownSchemes) {
  struct {
    const char *challenge;
    bool known;
  } cases[] = {{"Basic", true},        {"basic realm=\"a\"", true}, {"Basicx", false},  {"Digest\trealm=x", true},
               {"NTLM", true},         {"ntlm TlRM", true},         {"Negotiate", false}, {"", false},
               {"Bas", false},         {"Digest,", false}};
  for (const auto &c : cases) EXPECT_EQ(known_authentication_scheme_p(c.challenge), c.known) << c.challenge;
}

// A comma separates both challenges and the parameters of one challenge, so what follows decides:
// a name=value item stays with the challenge before it, and a new scheme word starts another.
// Commas inside quotes, even after an escaped quote, do not split. Empty items and parameters that
// come before any scheme are dropped, and an unterminated quote takes in the rest of the field.
TEST(HttpAuth, SplitsSeveralChallengesOfOneField) {
  struct {
    const char *value;
    std::vector<std::string> challenges;
  } cases[] = {
      {"Basic realm=\"a\"", {"Basic realm=\"a\""}},
      {"Negotiate, Basic realm=\"x, y\", Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"",
       {"Negotiate", "Basic realm=\"x, y\"", "Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\""}},
      {"NTLM TlRMTVNTUAACAAAA==, Basic", {"NTLM TlRMTVNTUAACAAAA==", "Basic"}},
      {" , ,Basic realm=a,, ,", {"Basic realm=a"}},
      {"realm=orphan, Basic", {"Basic"}},
      {"Basic realm=\"unterminated, Digest", {"Basic realm=\"unterminated, Digest"}},
      {"Basic realm=\"a\\\"b, c\"", {"Basic realm=\"a\\\"b, c\""}},
      {"", {}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> got;
    for (std::string_view challenge : split_challenges(c.value)) got.emplace_back(challenge);
    EXPECT_EQ(got, c.challenges) << c.value;
  }
}

constexpr const char rfc_challenge[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// The client nonce is passed in rather than generated, which makes the response reproducible. It
// enters the hash together with the server nonce, the count, the method and the path, so changing
// one of these arguments changes the expected response. The outcome starts as a failure to prove
// that success is written to it.
TEST(HttpAuth, DigestMatchesTheRfcExample) {
  retrieval_status outcome = OUTCOME_AUTH_FAILED;
  auto value = digest_response_value(parse_digest_challenge(rfc_challenge), "Mufasa", "Circle Of Life", "GET",
                                     "/dir/index.html", "0a4f113b", &outcome);
  EXPECT_EQ(outcome, OUTCOME_RETRIEVED);
  EXPECT_EQ(value, "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                   "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                   "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
                   "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

// The credentials, method, path and nonces are the same throughout, so equal response values show
// what stays out of the hash. The short form, the md5 spelling and the case with overridden
// duplicates share 670fd8..., and both spellings of MD5-sess share 8e3825....
TEST(HttpAuth, DigestForms) {
  struct {
    const char *challenge;
    const char *expected;
  } cases[] = {
      // Without a quality of protection: the short form, no nc or cnonce.
      {"Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "uri=\"/dir/index.html\", response=\"670fd8c2df070c60b045671b8b24ff02\""},
      // MD5-sess folds the nonces into A1; the algorithm is echoed.
      {"Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", qop=auth, "
       "algorithm=MD5-sess",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "uri=\"/dir/index.html\", response=\"8e3825c57e897f5a0dec6c2d4e5059d0\", qop=auth, nc=00000001, "
       "cnonce=\"0a4f113b\", algorithm=\"MD5-sess\""},
      // The algorithm is named in any case and echoed as received.
      {"Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", algorithm=md5",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "uri=\"/dir/index.html\", response=\"670fd8c2df070c60b045671b8b24ff02\", algorithm=\"md5\""},
      {"Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", qop=auth, "
       "algorithm=md5-SESS",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "uri=\"/dir/index.html\", response=\"8e3825c57e897f5a0dec6c2d4e5059d0\", qop=auth, nc=00000001, "
       "cnonce=\"0a4f113b\", algorithm=\"md5-SESS\""},
      // A later duplicate wins; unknown and malformed parameters are skipped.
      {"Digest realm=\"old\", =junk, domain=\"/\", nonce=\"x\", realm=\"testrealm@host.com\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
       "uri=\"/dir/index.html\", response=\"670fd8c2df070c60b045671b8b24ff02\""},
  };
  for (const auto &c : cases) {
    retrieval_status outcome = OUTCOME_AUTH_FAILED;
    auto value = digest_response_value(parse_digest_challenge(c.challenge), "Mufasa", "Circle Of Life", "GET",
                                       "/dir/index.html", "0a4f113b", &outcome);
    EXPECT_EQ(outcome, OUTCOME_RETRIEVED) << c.challenge;
    EXPECT_EQ(value, c.expected) << c.challenge;
  }
}

// Two kinds of refusal are told apart: a qop or algorithm that is not supported, and a realm or
// nonce that is missing. A qop list is refused even though it contains auth, and qop is
// case-sensitive while algorithm is not. A nonce with an unterminated quote counts as missing.
TEST(HttpAuth, DigestRefusals) {
  struct {
    const char *challenge;
    retrieval_status outcome;
  } cases[] = {
      {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", OUTCOME_UNKNOWN_ATTRIBUTE},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", OUTCOME_UNKNOWN_ATTRIBUTE},
      {"Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess-x", OUTCOME_UNKNOWN_ATTRIBUTE},
      {"Digest realm=\"r\", nonce=\"n\", qop=AUTH", OUTCOME_UNKNOWN_ATTRIBUTE},
      {"Digest realm=\"r\"", OUTCOME_ATTRIBUTE_MISSING},
      {"Digest nonce=\"n\"", OUTCOME_ATTRIBUTE_MISSING},
      {"Digest", OUTCOME_ATTRIBUTE_MISSING},
      {"Digest realm=\"r\", nonce=\"unterminated", OUTCOME_ATTRIBUTE_MISSING},
  };
  for (const auto &c : cases) {
    // Starts as success, so a refusal that forgets to report its reason fails the check below.
    retrieval_status outcome = OUTCOME_RETRIEVED;
    EXPECT_FALSE(digest_authentication_encode(c.challenge, "u", "p", "GET", "/", &outcome)) << c.challenge;
    EXPECT_EQ(outcome, c.outcome) << c.challenge;
  }
}

// Both calls get identical arguments, so the values can differ only through the client nonce made
// for each call and the response computed from it.
TEST(HttpAuth, DigestClientNoncesDiffer) {
  retrieval_status outcome;
  auto first = digest_authentication_encode("Digest realm=r, nonce=n, qop=auth", "u", "p", "GET", "/", &outcome);
  auto second = digest_authentication_encode("Digest realm=r, nonce=n, qop=auth", "u", "p", "GET", "/", &outcome);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_NE(first->find("cnonce=\""), std::string::npos);
}

// The flag compares its value in any letter case and is false when the parameter is absent.
TEST(HttpAuth, DigestStaleFlag) {
  EXPECT_TRUE(parse_digest_challenge("Digest realm=r, nonce=n, stale=TRUE").stale);
  EXPECT_FALSE(parse_digest_challenge("Digest realm=r, nonce=n, stale=false").stale);
  EXPECT_FALSE(parse_digest_challenge("Digest realm=r, nonce=n").stale);
}

// The example of the published NTLM protocol description (NTLM v1 without
// extended session security): user "User" in domain "Domain", password
// "Password", server challenge 01 23 45 67 89 ab cd ef.
constexpr ntlm_challenge example_challenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// An empty optional becomes an empty string here, so a failed computation shows up as a mismatch
// instead of being dereferenced. Each response is 24 bytes, that is 48 hex digits.
TEST(HttpNtlm, ResponsesMatchThePublishedExample) {
  EXPECT_EQ(hex_lower(ntlm_lm_response("Password", example_challenge).value_or("")),
            "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  EXPECT_EQ(hex_lower(ntlm_nt_response("Password", example_challenge).value_or("")),
            "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

// The 32 bytes are the signature with its terminating zero, the type 1 and the flags as
// little-endian words, then two empty buffers. Both buffers give offset 0x20=32, the end of the
// message.
TEST(HttpNtlm, Type1Message) {
  EXPECT_EQ(hex_lower(ntlm_type1_message()),
            "4e544c4d53535000010000000202000000000000200000000000000020000000");
}

TEST(HttpNtlm, Type3MessageLayout) {
  auto message = ntlm_type3_message("Domain\\User", "Password", example_challenge);
  ASSERT_TRUE(message);
  const std::string hex = hex_lower(*message);
  // A 64-byte header is followed by the domain, the user and two 24-byte responses, 122 bytes in
  // total. The names take one byte a character. Positions in hex are twice the byte offsets, so
  // digit 24 below is byte 12. A buffer field is the length twice in 16 bits and a 32-bit offset,
  // little-endian: 1800 1800 4a000000 means 24 bytes at 74.
  EXPECT_EQ(message->size(), 64u + 6 + 4 + 48);
  EXPECT_EQ(hex.substr(0, 24), "4e544c4d5353500003000000");
  EXPECT_EQ(hex.substr(24, 16), "180018004a000000");  // LM: 24 bytes at 74
  EXPECT_EQ(hex.substr(40, 16), "1800180062000000");  // NT: 24 bytes at 98
  EXPECT_EQ(hex.substr(56, 16), "0600060040000000");  // domain at 64
  EXPECT_EQ(hex.substr(72, 16), "0400040046000000");  // user at 70
  EXPECT_EQ(hex.substr(88, 16), "000000004a000000");  // empty workstation at 74
  // An empty buffer whose offset 0x7a=122 is the end of the message, then the flags word.
  EXPECT_EQ(hex.substr(104, 24), "000000007a00000001820000");
  EXPECT_EQ(message->substr(64, 10), "DomainUser");
  EXPECT_EQ(hex.substr(148), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"
                             "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  EXPECT_EQ(ntlm_type3_message("Domain/User", "Password", example_challenge), message);
  // Without a separator the domain is empty, so the user name moves up to byte 64, right after the
  // header.
  auto bare = ntlm_type3_message("User", "Password", example_challenge);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->substr(64, 4), "User");
}

TEST(HttpNtlm, Type3MessageSizeLimit) {
  // 64 header bytes, the names and two 24-byte responses fit in 256 bytes.
  EXPECT_TRUE(ntlm_type3_message(std::string(144, 'u'), "p", example_challenge));
  // One character more gives 64+145+48=257 bytes, and the message is refused rather than cut
  // short.
  EXPECT_FALSE(ntlm_type3_message(std::string(145, 'u'), "p", example_challenge));
  EXPECT_FALSE(ntlm_type3_message(std::string(300, 'u'), "p", example_challenge));
}

TEST(HttpNtlm, NtHashTakesUtf8PasswordsAsUtf16) {
  // "é" as UTF-8 is one UTF-16 unit; as Latin-1 bytes it is widened byte by
  // byte, which gives the same unit.
  EXPECT_EQ(ntlm_nt_response("\xc3\xa9", example_challenge), ntlm_nt_response("\xe9", example_challenge));
  // Also guards the check above: two failed computations would compare equal there, but they would
  // fail this one.
  EXPECT_NE(ntlm_nt_response("\xc3\xa9", example_challenge), ntlm_nt_response("\xc3\xa9x", example_challenge));
}

// Walks one context through the handshake: bare challenge, type-1 message, type-2 challenge,
// type-3 answer. Input and output must alternate in this order because the phase decides what is
// accepted. The scheme name is matched exactly here, so "ntlm" is refused.
TEST(HttpNtlm, HandshakePhases) {
  ntlm_context context;
  // Starts true so that the type-1 step has to clear it: authentication is not complete until the
  // type-3 message is out.
  bool ready = true;
  EXPECT_FALSE(ntlm_input(context, "ntlm"));
  ASSERT_TRUE(ntlm_input(context, "NTLM"));
  EXPECT_EQ(context.phase, NTLM_PHASE_TYPE1);
  EXPECT_EQ(ntlm_output(context, "u", "p", &ready), "NTLM " + base64_encode(ntlm_type1_message()));
  EXPECT_FALSE(ready);
  // A second bare challenge is out of turn; bad Base64 is refused.
  EXPECT_FALSE(ntlm_input(context, "NTLM"));
  EXPECT_FALSE(ntlm_input(context, "NTLM !!!"));

  // Builds a type-2 message of the 48 bytes needed for its challenge to be read: the signature at
  // 0, the type at 8 and the server challenge at 24. The refused inputs before it leave the phase
  // alone, so it is still accepted.
  std::string type2(48, '\0');
  type2.replace(0, 8, std::string("NTLMSSP\0", 8));
  type2[8] = 2;
  type2.replace(24, 8, std::string(reinterpret_cast<const char *>(example_challenge.data()), 8));
  ASSERT_TRUE(ntlm_input(context, "NTLM " + base64_encode(type2)));
  EXPECT_EQ(context.phase, NTLM_PHASE_TYPE2);
  EXPECT_EQ(context.server_challenge, example_challenge);
  // A type-2 message shorter than 48 bytes keeps the challenge in place.
  ASSERT_TRUE(ntlm_input(context, "NTLM " + base64_encode(type2.substr(0, 40))));
  EXPECT_EQ(context.server_challenge, example_challenge);

  auto answer = ntlm_output(context, "Domain\\User", "Password", &ready);
  EXPECT_TRUE(ready);
  EXPECT_EQ(context.phase, NTLM_PHASE_TYPE3);
  ASSERT_TRUE(answer);
  // The first 5 characters are "NTLM " and have to go before decoding.
  EXPECT_EQ(base64_decode(answer->substr(5)), ntlm_type3_message("Domain\\User", "Password", example_challenge));
  // After the type-3 message there is nothing more to send, but the context still reports itself
  // ready.
  EXPECT_FALSE(ntlm_output(context, "Domain\\User", "Password", &ready));
  EXPECT_TRUE(ready);
}

// The threadsafe style runs the test binary afresh for the child process, so OpenSSL has not yet
// loaded a provider for an earlier test when the variable is set. The parent's environment stays
// unchanged. The child exits with 0 when no message could be built, which shows that a missing
// provider ends in an empty result, not a crash.
TEST(HttpNtlm, WithoutTheLegacyProvider) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("OPENSSL_MODULES", "/nonexistent", 1);
        std::exit(ntlm_type3_message("u", "p", example_challenge) ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
