/*
 * Seals data for the current user and opens it again, with AES-256-GCM under a random key kept in
 * a file in the user's state directory. A blob holds a fixed header, the description as UTF-16LE,
 * the nonce, the ciphertext and the tag, in that order. Header, description and optional entropy
 * are authenticated but not encrypted, and the entropy itself is not stored. Sealing may create
 * the key file, while opening only reads it. Both directions must feed the cipher the same bytes
 * in the same order, so a change to the layout has to be made on both sides.
 */
#include "win32/dpapi.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "last_error.h"
#include "win32/files.h"
#include "win32/settings.h"

namespace {

using qw::detail::Fail;

// AES-256 takes exactly 32 key bytes, and ReadKey accepts only a key file of this size.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kHeaderBytes = 12;  // magic, version, reserved, description size
constexpr uint8_t kMagic[4] = {'Q', 'D', 'P', 'B'};
constexpr uint8_t kVersion = 1;
// Far beyond any description a caller gives; keeps a hostile size field
// from asking for a huge allocation.
constexpr uint32_t kMaxDescriptionBytes = 1u << 16;

// The key, wiped when it goes out of scope.
struct Key {
  std::array<uint8_t, kKeyBytes> bytes{};
  // OPENSSL_cleanse is used because a plain memset just before destruction may be optimised away.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Key creation within the process; across processes the link below decides.
std::mutex& KeyMutex() {
  // Allocated once and not deleted, so calls made during static destruction still find a live
  // mutex.
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::string KeyPath() { return qw::UserStateDir() + "/dpapi.key"; }

// Owns one descriptor and closes it on every return path. A negative value from a failed open is
// accepted and not closed. Copying is deleted because two owners would close the same number
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Loops because read may return fewer bytes than asked. An interrupted call is retried; end of
// file before size bytes counts as failure, so a shortened file never yields a partly filled key.
bool ReadAll(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The counterpart of ReadAll: continues after short writes and retries interrupted ones. False
// means that only part of the data may have been written.
bool WriteAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads the key file. ERROR_FILE_NOT_FOUND when there is none; a file that
// is not the owner's alone, or not a key, is refused rather than replaced,
// since replacing it would lose everything sealed under it.
DWORD ReadKey(const std::string& path, Key* key) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use the open
  // descriptor, so they describe the very file that is read, even if the name is changed
  // meanwhile.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : qw::detail::WinErrorFromErrno(errno, &path);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ERROR_INVALID_DATA;
  // Any group or other permission bit is enough to refuse: mode 0640 & 077 gives 040, while 0600
  // and 0400 give 0.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return ERROR_ACCESS_DENIED;
  if (st.st_size != static_cast<off_t>(kKeyBytes) || !ReadAll(fd.get(), key->bytes.data(), kKeyBytes)) {
    return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

// Writes a new random key under a temporary name and links it into place,
// so no reader ever sees half a key and two makers agree on one.
DWORD CreateKey(const std::string& path) {
  std::error_code ec;
  // The error code is not examined here; if the directory is missing, the open below fails and
  // reports it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  Key fresh;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(kKeyBytes)) != 1) return ERROR_GEN_FAILURE;
  // The process id keeps two processes off the same temporary name, and KeyMutex, held by LoadKey,
  // does so for threads. A file left behind under this name would make O_EXCL fail, hence the
  // unlink first.
  const std::string temp = path + ".new." + std::to_string(getpid());
  unlink(temp.c_str());
  {
    Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return qw::detail::WinErrorFromErrno(errno, &temp);
    // The creation mode is subject to the umask; the key's mode is not.
    if (fchmod(fd.get(), 0600) != 0 || !WriteAll(fd.get(), fresh.bytes.data(), kKeyBytes) ||
        fsync(fd.get()) != 0) {
      const DWORD error = qw::detail::WinErrorFromErrno(errno ? errno : EIO, &temp);
      unlink(temp.c_str());
      return error;
    }
  }
  // link does not replace an existing name, unlike rename. A second maker gets EEXIST, which
  // counts as success because a key is then in place. errno is saved at once, since the unlink
  // after it may change it.
  const int linked = link(temp.c_str(), path.c_str());
  const int linkError = errno;
  unlink(temp.c_str());
  if (linked != 0 && linkError != EEXIST) return qw::detail::WinErrorFromErrno(linkError, &path);
  return ERROR_SUCCESS;
}

// After creating, the key is read back from the file instead of taken from CreateKey, because
// another process may have linked its own first. With create false a missing file stays
// ERROR_FILE_NOT_FOUND.
DWORD LoadKey(bool create, Key* key) {
  const std::string path = KeyPath();
  std::lock_guard lock(KeyMutex());
  DWORD error = ReadKey(path, key);
  if (error == ERROR_FILE_NOT_FOUND && create) {
    error = CreateKey(path);
    if (error == ERROR_SUCCESS) error = ReadKey(path, key);
  }
  return error;
}

// Writes the lowest byte first whatever the host's byte order: 0x00000104 becomes 04 01 00 00. The
// caller must have sized out to at least at + 4.
void PutU32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// Each byte is widened to unsigned before shifting, so a top byte of 0x80 or more does not shift
// into the sign of an int.
uint32_t GetU32(const uint8_t* in) {
  return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
}

// A null data pointer is accepted only together with a size of zero.
bool ValidBlob(const DATA_BLOB* blob) { return blob && (blob->cbData == 0 || blob->pbData); }

// The prompt and reserved arguments, as both functions check them.
DWORD CheckCommon(void* reserved, const CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags) {
  if (reserved) return ERROR_INVALID_PARAMETER;
  if (flags & CRYPTPROTECT_LOCAL_MACHINE) return ERROR_NOT_SUPPORTED;
  if (prompt && prompt->dwPromptFlags) return ERROR_NOT_SUPPORTED;
  return ERROR_SUCCESS;
}

// A null output pointer makes EVP_CipherUpdate take the bytes as additional authenticated data, in
// either direction. It must run after key and nonce are set and before any payload. Empty input is
// skipped, as its pointer may be null.
bool AddAad(EVP_CIPHER_CTX* ctx, const uint8_t* data, size_t size) {
  int ignored = 0;
  return size == 0 || EVP_CipherUpdate(ctx, nullptr, &ignored, data, static_cast<int>(size)) == 1;
}

// Empties the output before reporting, so a failed call leaves no pointer the caller might free.
// out is null when the caller gave no output blob.
BOOL Failed(DATA_BLOB* out, DWORD error) {
  if (out) *out = DATA_BLOB{0, nullptr};
  Fail(error);
  return FALSE;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* optionalEntropy, void* reserved,
                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut) {
  if (!dataOut) return Failed(nullptr, ERROR_INVALID_PARAMETER);
  *dataOut = DATA_BLOB{0, nullptr};
  if (!ValidBlob(dataIn) || (optionalEntropy && !ValidBlob(optionalEntropy))) {
    return Failed(dataOut, ERROR_INVALID_PARAMETER);
  }
  if (DWORD error = CheckCommon(reserved, prompt, flags)) return Failed(dataOut, error);

  // Counts bytes, not characters: "ab" gives 4, without its terminator. The limit below is the one
  // CryptUnprotectData applies, so a description that can be sealed can also be opened.
  size_t descriptionBytes = 0;
  if (description) {
    while (description[descriptionBytes / 2]) descriptionBytes += 2;
  }
  if (descriptionBytes > kMaxDescriptionBytes) return Failed(dataOut, ERROR_INVALID_PARAMETER);
  // GCM ciphertext is as long as its plaintext. Five bytes described as "ab" take 12 + 4 + 12 + 5
  // + 16 = 49. The total must fit the 32-bit cbData, and the data size must fit the int that EVP
  // takes.
  const size_t total = kHeaderBytes + descriptionBytes + kNonceBytes + dataIn->cbData + kTagBytes;
  if (total > 0xFFFFFFFFu || dataIn->cbData > 0x7FFFFFFFu) return Failed(dataOut, ERROR_INVALID_PARAMETER);

  Key key;
  if (DWORD error = LoadKey(true, &key)) return Failed(dataOut, error);

  std::vector<uint8_t> header(kHeaderBytes + descriptionBytes, 0);
  std::memcpy(header.data(), kMagic, sizeof kMagic);
  header[4] = kVersion;
  // Bytes 5 to 7 stay zero from the vector's initial fill. The stored size also fixes where the
  // description ends and the entropy begins in the authenticated data.
  PutU32(header, 8, static_cast<uint32_t>(descriptionBytes));
  for (size_t i = 0; i < descriptionBytes / 2; ++i) {
    header[kHeaderBytes + 2 * i] = static_cast<uint8_t>(description[i] & 0xFF);
    header[kHeaderBytes + 2 * i + 1] = static_cast<uint8_t>(description[i] >> 8);
  }

  // The caller releases the result with LocalFree, so it has to come from LocalAlloc.
  auto* out = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, total));
  if (!out) return Failed(dataOut, ERROR_NOT_ENOUGH_MEMORY);
  std::memcpy(out, header.data(), header.size());
  uint8_t* nonce = out + header.size();
  uint8_t* cipherText = nonce + kNonceBytes;
  uint8_t* tag = cipherText + dataIn->cbData;

  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  // Stops at the first step that fails. The nonce is drawn anew for each blob, since repeating one
  // under the same key breaks GCM. Cipher and nonce length are set before key and nonce, then come
  // the authenticated data, the payload and last the tag, which exists only after the final call.
  // GCM adds no bytes in that call, so written must be 0.
  const bool sealed =
      RAND_bytes(nonce, static_cast<int>(kNonceBytes)) == 1 && ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      AddAad(ctx.get(), header.data(), header.size()) &&
      (!optionalEntropy || AddAad(ctx.get(), optionalEntropy->pbData, optionalEntropy->cbData)) &&
      (dataIn->cbData == 0 || (EVP_EncryptUpdate(ctx.get(), cipherText, &written, dataIn->pbData,
                                                 static_cast<int>(dataIn->cbData)) == 1 &&
                               static_cast<DWORD>(written) == dataIn->cbData)) &&
      EVP_EncryptFinal_ex(ctx.get(), cipherText + written, &written) == 1 && written == 0 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
  if (!sealed) {
    OPENSSL_cleanse(out, total);
    LocalFree(out);
    return Failed(dataOut, ERROR_GEN_FAILURE);
  }
  dataOut->cbData = static_cast<DWORD>(total);
  dataOut->pbData = out;
  return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* optionalEntropy, void* reserved,
                        CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* dataOut) {
  if (description) *description = nullptr;
  if (!dataOut) return Failed(nullptr, ERROR_INVALID_PARAMETER);
  *dataOut = DATA_BLOB{0, nullptr};
  if (!ValidBlob(dataIn) || (optionalEntropy && !ValidBlob(optionalEntropy))) {
    return Failed(dataOut, ERROR_INVALID_PARAMETER);
  }
  if (DWORD error = CheckCommon(reserved, prompt, flags)) return Failed(dataOut, error);

  const uint8_t* in = dataIn->pbData;
  const size_t size = dataIn->cbData;
  // The smallest blob has no description and no data: 12 + 12 + 16 = 40 bytes. Checking this first
  // makes the fixed header fields readable.
  if (size < kHeaderBytes + kNonceBytes + kTagBytes || std::memcmp(in, kMagic, sizeof kMagic) != 0 ||
      in[4] != kVersion) {
    return Failed(dataOut, ERROR_INVALID_DATA);
  }
  const uint32_t descriptionBytes = GetU32(in + 8);
  // An odd size cannot be whole UTF-16 units. The size check keeps the subtraction for plainBytes
  // from wrapping: a 49-byte blob with a 4-byte description leaves 49 - 16 - 12 - 16 = 5.
  if (descriptionBytes % 2 != 0 || descriptionBytes > kMaxDescriptionBytes ||
      size < kHeaderBytes + descriptionBytes + kNonceBytes + kTagBytes) {
    return Failed(dataOut, ERROR_INVALID_DATA);
  }
  const size_t headerBytes = kHeaderBytes + descriptionBytes;
  const uint8_t* nonce = in + headerBytes;
  const uint8_t* cipherText = nonce + kNonceBytes;
  const size_t plainBytes = size - headerBytes - kNonceBytes - kTagBytes;
  const uint8_t* tag = cipherText + plainBytes;

  Key key;
  // No key is created here, since a new one could not open an existing blob.
  if (DWORD error = LoadKey(false, &key)) {
    // Without the user's key the blob cannot be theirs.
    return Failed(dataOut, error == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_DATA : error);
  }

  auto* plain = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, plainBytes));
  if (!plain) return Failed(dataOut, ERROR_NOT_ENOUGH_MEMORY);
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  // Repeats the sealing order. The tag must be set before the final call, which is the step that
  // verifies it; until that succeeds, the bytes in plain are unverified.
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      AddAad(ctx.get(), in, headerBytes) &&
      (!optionalEntropy || AddAad(ctx.get(), optionalEntropy->pbData, optionalEntropy->cbData)) &&
      (plainBytes == 0 || (EVP_DecryptUpdate(ctx.get(), plain, &written, cipherText,
                                             static_cast<int>(plainBytes)) == 1 &&
                           static_cast<size_t>(written) == plainBytes)) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          const_cast<uint8_t*>(tag)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain + written, &written) == 1;
  // A wrong key, different entropy and an altered blob all end here with the same error. The
  // unverified output is wiped before it is freed.
  if (!opened) {
    OPENSSL_cleanse(plain, plainBytes);
    LocalFree(plain);
    return Failed(dataOut, ERROR_INVALID_DATA);
  }

  if (description) {
    // One extra WCHAR holds the terminator, which the blob does not store. This is a separate
    // allocation that the caller frees apart from the data.
    auto* text = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, descriptionBytes + sizeof(WCHAR)));
    if (!text) {
      OPENSSL_cleanse(plain, plainBytes);
      LocalFree(plain);
      return Failed(dataOut, ERROR_NOT_ENOUGH_MEMORY);
    }
    for (size_t i = 0; i < descriptionBytes / 2; ++i) {
      text[i] = static_cast<WCHAR>(in[kHeaderBytes + 2 * i] | in[kHeaderBytes + 2 * i + 1] << 8);
    }
    text[descriptionBytes / 2] = 0;
    *description = text;
  }
  dataOut->cbData = static_cast<DWORD>(plainBytes);
  dataOut->pbData = plain;
  return TRUE;
}
