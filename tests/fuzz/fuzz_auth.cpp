// Feeds arbitrary bytes as a WWW-Authenticate value: every challenge the
// splitter finds must lie inside the value, and each is answered as the
// client would (Digest parameters, an NTLM handshake on a fresh context).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http-auth.h"
#include "http-ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view value(reinterpret_cast<const char *>(data), size);
  for (std::string_view challenge : split_challenges(value)) {
    if (challenge.empty() || challenge.data() < value.data() ||
        challenge.data() + challenge.size() > value.data() + value.size())
      __builtin_trap();
    if (!known_authentication_scheme_p(challenge)) continue;
    retrieval_status outcome = OUTCOME_RETRIEVED;
    digest_response_value(parse_digest_challenge(challenge), "user", "password", "GET", "/p", "0a4f113b", &outcome);
    ntlm_context context;
    bool ready = false;
    if (ntlm_input(context, challenge)) ntlm_output(context, "DOMAIN\\user", "password", &ready);
  }
  return 0;
}
