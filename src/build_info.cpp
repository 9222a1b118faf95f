// Build information, derived from the configuration and the libraries
// actually compiled against.
#include "build_info.h"

#include <array>
#include <sys/socket.h>
#include <sys/types.h>

#include <idn2.h>
#include <libintl.h>
#include <libpsl.h>
#include <openssl/opensslv.h>

#include "config.h"

namespace {

// Large-file support is the 64-bit off_t that -D_FILE_OFFSET_BITS=64 gives.
constexpr bool large_file = sizeof(off_t) >= 8;

#ifdef AF_INET6
constexpr bool ipv6 = true;
#else
constexpr bool ipv6 = false;
#endif

#ifdef OPENSSL_VERSION_MAJOR
constexpr bool openssl = true;
#else
constexpr bool openssl = false;
#endif

#ifdef IDN2_VERSION
constexpr bool idn = true;
#else
constexpr bool idn = false;
#endif

#ifdef PSL_VERSION
constexpr bool psl = true;
#else
constexpr bool psl = false;
#endif

// Message catalogues come from the C library's gettext.
#ifdef __USE_GNU_GETTEXT
constexpr bool nls = true;
#else
constexpr bool nls = false;
#endif

constexpr const char *feature(bool on, const char *with, const char *without) {
  return on ? with : without;
}

// Digest and NTLM authentication and one-time-password FTP logins are built
// on the digests of the TLS library.
constexpr std::array<const char *, 10> features{
    feature(openssl, "+digest", "-digest"),
    feature(openssl, "+https", "-https"),
    feature(ipv6, "+ipv6", "-ipv6"),
    feature(idn, "+iri", "-iri"),
    feature(large_file, "+large-file", "-large-file"),
    feature(nls, "+nls", "-nls"),
    feature(openssl, "+ntlm", "-ntlm"),
    feature(openssl, "+opie", "-opie"),
    feature(psl, "+psl", "-psl"),
    feature(openssl, "+ssl/openssl", "-ssl"),
};

}  // namespace

std::span<const char *const> compiled_features() { return features; }

const char *const build_os_type = TROV_OS_TYPE;
const char *const compilation_string = TROV_COMPILE_LINE;
const char *const link_string = TROV_LINK_LINE;
