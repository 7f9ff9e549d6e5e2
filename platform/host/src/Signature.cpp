// Signatures of the extended-policy service: RSA with PKCS #1 v1.5 padding
// over SHA-256. The public key is a DER SubjectPublicKeyInfo (the body of a
// "PUBLIC KEY" PEM block) of an RSA key of at least 2048 bits; the signature
// is the raw RSA signature, as long as the modulus.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "Handles.h"

namespace qhost {
namespace {

constexpr int kMinimumKeyBits = 2048;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The whole text must be the key: trailing bytes make it malformed.
std::unique_ptr<EVP_PKEY, PkeyFree> ReadKey(const std::string& der) {
  if (der.empty() || der.size() > LONG_MAX) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < kMinimumKeyBits) {
    return nullptr;
  }
  return key;
}

bool Verify(const std::string& data, const std::string& signature, const std::string& publicKey) {
  if (signature.empty()) return false;
  auto key = ReadKey(publicKey);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
  return ctx && EVP_DigestVerifyInit(ctx.get(), &keyCtx, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Anything malformed is simply not a valid signature.
BOOL SignatureVerify(BStr data, BStr signature, BStr publicKey) {
  auto* d = ByteStrings().Get(data, "HostSignatureVerify");
  auto* s = ByteStrings().Get(signature, "HostSignatureVerify");
  auto* k = ByteStrings().Get(publicKey, "HostSignatureVerify");
  if (!d || !s || !k) return FALSE;
  const bool valid = Verify(d->bytes, s->bytes, k->bytes);
  ERR_clear_error();  // a refused key or signature leaves no error behind for other callers
  return valid ? TRUE : FALSE;
}

}  // namespace

void DefineSignatureEntries(Host& host) { host.Define<entries::HostSignatureVerify>(&SignatureVerify); }

}  // namespace qhost
