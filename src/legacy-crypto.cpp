/*
 * Computes MD4 digests and single DES blocks through OpenSSL's EVP interface. Both functions take
 * their algorithm from one shared context object, built by whichever call comes first, and return
 * nothing when its pointer is null. The algorithm objects stay owned by that context; callers only
 * borrow them.
 */
#include "legacy-crypto.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "log.h"

namespace {

struct lib_ctx_free {
  void operator()(OSSL_LIB_CTX *ctx) const { OSSL_LIB_CTX_free(ctx); }
};
struct provider_unload {
  void operator()(OSSL_PROVIDER *provider) const { OSSL_PROVIDER_unload(provider); }
};
struct md_free {
  void operator()(EVP_MD *md) const { EVP_MD_free(md); }
};
struct cipher_free {
  void operator()(EVP_CIPHER *cipher) const { EVP_CIPHER_free(cipher); }
};
struct cipher_ctx_free {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

/// A private library context holding the legacy and default providers, with
/// MD4 and DES-ECB fetched from it (null when the legacy provider does not
/// load).  Members are released in reverse order: the algorithms, the
/// providers, the context.
struct legacy_context {
  std::unique_ptr<OSSL_LIB_CTX, lib_ctx_free> ctx{OSSL_LIB_CTX_new()};
  std::unique_ptr<OSSL_PROVIDER, provider_unload> legacy, fallback;
  std::unique_ptr<EVP_MD, md_free> md4;
  std::unique_ptr<EVP_CIPHER, cipher_free> des_ecb;

  legacy_context() {
    // A null context would make OpenSSL load into its default one, exposing the legacy provider to
    // the whole program, so each step runs only if the one before succeeded.
    if (ctx) legacy.reset(OSSL_PROVIDER_load(ctx.get(), "legacy"));
    if (legacy) fallback.reset(OSSL_PROVIDER_load(ctx.get(), "default"));
    if (fallback) {
      md4.reset(EVP_MD_fetch(ctx.get(), "MD4", nullptr));
      des_ecb.reset(EVP_CIPHER_fetch(ctx.get(), "DES-ECB", nullptr));
    }
    // One missing algorithm is enough for this message, yet the other stays usable, as each
    // function tests only its own pointer.
    if (!md4 || !des_ecb) debug_logprintf("MD4 or DES is not available: OpenSSL's legacy provider does not load.\n");
  }
};

/// Set up on first use and kept for the run.
const legacy_context &legacy() {
  // A failed set-up is kept too: later calls return nothing without trying again.
  static const legacy_context context;
  return context;
}

}  // namespace

std::optional<std::string> md4_digest(std::string_view data) {
  const EVP_MD *md = legacy().md4.get();
  if (!md) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) || length != 16) return std::nullopt;
  return std::string(reinterpret_cast<char *>(out), length);
}

std::optional<std::array<unsigned char, 8>> des_ecb_encrypt(const std::array<unsigned char, 8> &key,
                                                            const std::array<unsigned char, 8> &block) {
  const EVP_CIPHER *cipher = legacy().des_ecb.get();
  if (!cipher) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free> ctx{EVP_CIPHER_CTX_new()};
  std::array<unsigned char, 8> out;
  int length = 0;
  // ECB takes no IV, hence the null. With padding off, the 8 input bytes come out as exactly 8
  // from the update, so no final call is needed.
  if (!ctx || !EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(ctx.get(), 0) ||
      !EVP_EncryptUpdate(ctx.get(), out.data(), &length, block.data(), int(block.size())) || length != 8)
    return std::nullopt;
  return out;
}
