// The service's own keys, kept in the state folder:
//   signing-key.pem      RSA private key (PKCS#8 PEM), mode 0600, made on first start
//   signing-key.pub.pem  its public half, for people who want to check answers
//   secret.key           32 random bytes (mode 0600) that seal the stored log password
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace extsvc {

namespace fs = std::filesystem;

struct KeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr int kSigningKeyBits = 3072;

class SigningKey {
 public:
  // Reads the key of the folder, or makes and stores one when there is none.
  // A key file that others may read is refused.
  static SigningKey LoadOrCreate(const fs::path& stateDir);

  // Base64 of the DER SubjectPublicKeyInfo.
  const std::string& PublicKeyBase64() const { return publicKey_; }
  // Base64 of the RSA PKCS#1 v1.5 signature over SHA-256 of `data`.
  std::string SignBase64(std::string_view data) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  std::shared_ptr<EVP_PKEY> key_;
  std::string publicKey_;
};

// AES-256-GCM under the folder's secret key; the sealed form is
// "sealed:" + Base64(nonce | cipher text | tag). Sealing makes the secret key
// when the folder has none.
std::string SealSecret(const fs::path& stateDir, std::string_view plain);
std::string UnsealSecret(const fs::path& stateDir, std::string_view sealed);
bool IsSealed(std::string_view value);

}  // namespace extsvc
