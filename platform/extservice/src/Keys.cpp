/*
 * Keeps two keys in the state folder: an RSA key that signs data and a 32-byte secret that seals
 * short texts for storage. LoadOrCreate must run before signing; it loads or makes the key pair
 * and prepares the public half as Base64. SealSecret and UnsealSecret fetch the secret key from
 * disk on each call and must agree on the layout of nonce, cipher text and tag. Failures in
 * OpenSSL calls and unfit key files are thrown as KeyError, while file errors pass through from
 * the file helpers.
 */
#include "Keys.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>

#include "Envelope.h"
#include "Files.h"

namespace extsvc {
namespace {

constexpr const char* kPrivateKeyFile = "signing-key.pem";
constexpr const char* kPublicKeyFile = "signing-key.pub.pem";
constexpr const char* kSecretKeyFile = "secret.key";
constexpr std::string_view kSealedPrefix = "sealed:";
// 12 bytes is the usual nonce length for GCM, and 16 bytes is its full tag. Both sizes are part of
// the stored layout, so changing either makes existing sealed values unreadable.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Authenticated along with the cipher text but not stored in it. Unsealing must supply the same
// bytes, so a changed text locks out values that were sealed before.
constexpr std::string_view kSealContext = "quelt-extservice log password";

// These deleters let unique_ptr release OpenSSL objects on each way out, including throws.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The pointer leads into memory that the BIO owns and has no terminating zero, so the text is
// copied by length before the BIO goes.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// Secret files must be the owner's alone.
void CheckPrivate(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw KeyError("cannot read " + path.string());
  // Any permission bit for group or others is refused, not just reading: 0640 leaves 040 under the
  // mask, while 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    throw KeyError(path.string() + " may be read by others (mode " + mode + "); make it 0600");
  }
}

std::string PublicDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null pointer OpenSSL allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) throw KeyError("cannot encode the public key");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Gives the 32 raw bytes that AES-256 needs. Only sealing may create the file: a fresh key could
// not open anything sealed under the lost one, so unsealing reports the missing file instead.
std::string SecretKey(const fs::path& stateDir, bool create) {
  const fs::path path = stateDir / kSecretKeyFile;
  auto data = ReadFile(path);
  if (!data) {
    if (!create) throw KeyError(path.string() + " is missing, so the stored log password cannot be read");
    std::string key(32, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
      throw KeyError("no random bytes");
    }
    WriteFileAtomic(path, key, 0600);
    return key;
  }
  CheckPrivate(path);
  // The file is binary, so even a line end added by an editor (33 bytes) makes it invalid.
  if (data->size() != 32) throw KeyError(path.string() + " is not a 32-byte key");
  return *data;
}

}  // namespace

SigningKey SigningKey::LoadOrCreate(const fs::path& stateDir) {
  const fs::path path = stateDir / kPrivateKeyFile;
  SigningKey result;
  if (auto pem = ReadFile(path)) {
    CheckPrivate(path);
    // The BIO reads straight from pem without a copy, so pem is wiped only after the key has been
    // parsed.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    OPENSSL_cleanse(pem->data(), pem->size());
    if (!key) throw KeyError(path.string() + " holds no readable private key");
    // Ownership is taken before the checks below, so a key that they refuse is still freed.
    result.key_.reset(key, Free());
    // A key file put there by hand may be shorter than the generated size, down to 2048 bits.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) < 2048) {
      throw KeyError(path.string() + " is not an RSA key of at least 2048 bits");
    }
  } else {
    EVP_PKEY* key = EVP_RSA_gen(kSigningKeyBits);
    if (!key) throw KeyError("cannot generate the signing key");
    result.key_.reset(key, Free());
    std::unique_ptr<BIO, BioFree> privateBio(BIO_new(BIO_s_mem()));
    std::unique_ptr<BIO, BioFree> publicBio(BIO_new(BIO_s_mem()));
    // Both halves are encoded before either is written, so an encoding failure leaves no file
    // behind.
    if (!privateBio || !publicBio ||
        PEM_write_bio_PrivateKey(privateBio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_PUBKEY(publicBio.get(), key) != 1) {
      throw KeyError("cannot encode the signing key");
    }
    std::string privatePem = BioText(privateBio.get());
    WriteFileAtomic(path, privatePem, 0600);
    OPENSSL_cleanse(privatePem.data(), privatePem.size());
    WriteFileAtomic(stateDir / kPublicKeyFile, BioText(publicBio.get()), 0644);
  }
  // Derived from the private key in both branches; the public key file is not read back.
  result.publicKey_ = Base64Encode(PublicDer(result.key_.get()));
  return result;
}

// Signs in two passes: the first asks for the largest possible size, the second fills the buffer.
// A 3072-bit key gives 384 bytes, or 512 Base64 characters. The context is made anew for each
// call, so calls share nothing but the key.
std::string SigningKey::SignBase64(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* keyCtx = nullptr;  // owned by ctx
  size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &keyCtx, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(keyCtx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1) {
    throw KeyError("cannot sign");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw KeyError("cannot sign");
  }
  // The second pass reports the true length, which may be below the size first asked for.
  signature.resize(size);
  return Base64Encode(signature);
}

// Looks at the prefix alone and says nothing about whether the rest opens. substr shortens itself
// for short values, so an empty one is simply not sealed.
bool IsSealed(std::string_view value) { return value.substr(0, kSealedPrefix.size()) == kSealedPrefix; }

std::string SealSecret(const fs::path& stateDir, std::string_view plain) {
  std::string key = SecretKey(stateDir, true);
  unsigned char nonce[kNonceBytes];
  // GCM must not use a nonce twice under one key, so each call draws a new one. Sealing the same
  // text twice therefore gives different results.
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw KeyError("no random bytes");
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(reinterpret_cast<char*>(nonce), sizeof nonce);
  // Room for all three parts in one buffer: an 8-byte text takes 12 + 8 + 16 = 36 bytes, which
  // become 48 Base64 characters after the prefix.
  out.resize(kNonceBytes + plain.size() + kTagBytes);
  int n = 0;
  int tail = 0;
  auto* body = reinterpret_cast<unsigned char*>(out.data()) + kNonceBytes;
  // The order is fixed: cipher, nonce length, then key and nonce, then the context (a null output
  // marks it as authenticated data), then the text. The tag exists only after the final step. The
  // chain stops at the first failure.
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kSealContext.data()),
                        static_cast<int>(kSealContext.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), body + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) == 1;
  // The key is wiped before the result is tested, so the failure path clears it too.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) throw KeyError("cannot seal the secret");
  return std::string(kSealedPrefix) + Base64Encode(out);
}

std::string UnsealSecret(const fs::path& stateDir, std::string_view sealed) {
  if (!IsSealed(sealed)) throw KeyError("the value is not sealed");
  const auto raw = Base64Decode(sealed.substr(kSealedPrefix.size()));
  // Nonce and tag alone take 28 bytes. Anything shorter would make the length below wrap around.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) throw KeyError("the sealed value is damaged");
  std::string key = SecretKey(stateDir, false);
  const size_t length = raw->size() - kNonceBytes - kTagBytes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw->data());
  std::string plain(length, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // A copy, since the control call takes a pointer to non-const data.
  std::string tag(raw->substr(kNonceBytes + length));
  // Mirrors the steps of sealing. The tag must be set before the final step, which compares it;
  // until that succeeds the decrypted bytes are unverified.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kSealContext.data()),
                        static_cast<int>(kSealContext.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &n, bytes + kNonceBytes, static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    // Bytes that failed the check are wiped and not handed out.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw KeyError("the sealed value does not open with " + (stateDir / kSecretKeyFile).string());
  }
  return plain;
}

}  // namespace extsvc
