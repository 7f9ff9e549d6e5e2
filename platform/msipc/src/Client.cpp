// The client's exported functions over the licensing service of Core.
#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "Core.h"
#include "msipc/diagnostics.h"
#include "msipc/msipc.h"
#include "win32/dpapi.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

// Implements the client's exported calls: licences are built and serialised, content keys are
// granted, and buffers, files and window capture flags are handled. Building a licence and
// serialising it yields signed bytes plus a key; AcquireKey turns such bytes back into a key,
// which drives BlockCipher for buffers and for IpcFileObject's blocks. Objects and buffers handed
// out are registered in the State behind S(), and a handle's kind is checked there before use.
// State's mutex is not recursive, and Alloc, AddHandle and IsHandle take it, so callers must not
// hold it when calling them.
struct IpcLicenseObject {
  msipc::Licence licence;
};

// Declared ahead because IpcKeyObject owns its ciphers through unique_ptr, while BlockCipher's
// constructor in turn reads an IpcKeyObject.
class BlockCipher;

// A granted content key with what the holder may do. After it is filled in, the calls read it; the
// ciphers alone change, behind cipherLock, which is why those two members are mutable.
struct IpcKeyObject {
  std::array<unsigned char, 16> key{};
  // Either 16 or 4096 when NewKey fills it. It must be a multiple of 16, since key blocks are cut
  // into whole AES blocks.
  uint32_t blockSize = 4096;
  std::u16string user;
  // Matched against a licence's own content id before the key may unlock that licence's restricted
  // properties.
  std::u16string contentId;
  std::vector<std::u16string> rights;
  // The key's ciphers (decrypting, encrypting), made on first use and kept
  // for the key's life; a call that finds them busy makes its own.
  mutable std::mutex cipherLock;
  // Index 0 decrypts and index 1 encrypts, as CipherInto picks them. Access needs cipherLock,
  // because a BlockCipher carries chaining state between calls.
  mutable std::unique_ptr<BlockCipher> ciphers[2];
  // Both are defined after BlockCipher, since destroying the unique_ptrs needs the complete type.
  IpcKeyObject();
  ~IpcKeyObject();
};

// A key's cipher: the IV key is derived once, and the IV and block
// contexts serve every key block of every call that uses it. The IV of key block j is
// AES-128-ECB of j (8 bytes little-endian, then zeros) under the first half
// of SHA-256(content key, "block-iv", 0).
class BlockCipher {
 public:
  // Prepares both contexts. A failure is not thrown but left in ok_, so the first Run returns
  // false.
  BlockCipher(const IpcKeyObject& key, bool encrypt) : bs_(key.blockSize), encrypt_(encrypt) {
    // The seed is 25 bytes: 16 of content key, 8 of label, and a last zero byte that comes from
    // this initialiser. Changing its length or content changes every IV and makes existing content
    // unreadable.
    unsigned char seed[16 + 9] = {0};
    memcpy(seed, key.key.data(), 16);
    memcpy(seed + 16, "block-iv", 8);
    unsigned char ivKey[32];
    unsigned int n = 0;
    // A placeholder to complete the CBC set-up; StartKeyBlock puts in the real IV before data
    // passes through.
    static const unsigned char kNoIv[16] = {0};
    ivCtx_ = EVP_CIPHER_CTX_new();
    ctx_ = EVP_CIPHER_CTX_new();
    // The digest gives 32 bytes, of which AES-128 takes the first 16 as its key. Padding is off in
    // both contexts because CipherInto adds and checks it itself; with it on, OpenSSL would hold
    // back the last block when decrypting.
    ok_ = ivCtx_ && ctx_ && EVP_Digest(seed, sizeof seed, ivKey, &n, EVP_sha256(), nullptr) == 1 &&
          EVP_EncryptInit_ex(ivCtx_, EVP_aes_128_ecb(), nullptr, ivKey, nullptr) == 1 &&
          EVP_CIPHER_CTX_set_padding(ivCtx_, 0) == 1 &&
          EVP_CipherInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key.key.data(), kNoIv, encrypt ? 1 : 0) == 1 &&
          EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
    OPENSSL_cleanse(ivKey, sizeof ivKey);
    OPENSSL_cleanse(seed, sizeof seed);
  }
  ~BlockCipher() {
    EVP_CIPHER_CTX_free(ivCtx_);
    EVP_CIPHER_CTX_free(ctx_);
  }
  // The contexts are owned raw pointers, so a copy would free them twice.
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;

  // Ciphers `size` bytes (whole cipher blocks) of the key blocks from
  // `firstBlock` on, `in` to `out`: the same buffer, or two apart.
  bool Run(uint64_t firstBlock, const unsigned char* in, size_t size, unsigned char* out) {
    // Works through the input in groups of up to 256 key blocks. `at` stays a multiple of bs_
    // until the last group, so `firstBlock + at / bs_` is the number of the group's first key
    // block.
    for (size_t at = 0; ok_ && at < size;) {
      // Rounds up so a short last key block counts. With 4096-byte blocks and 5000 bytes left,
      // that is (5000 + 4095) / 4096 = 2 blocks, and n is then cut to 5000.
      const size_t blocks = std::min(kGroup, (size - at + bs_ - 1) / bs_);
      const size_t n = std::min(blocks * bs_, size - at);
      ok_ = encrypt_ ? EncryptGroup(firstBlock + at / bs_, blocks, in + at, n, out + at)
                     : DecryptGroup(firstBlock + at / bs_, blocks, in + at, n, out + at);
      at += n;
    }
    return ok_;
  }

  // Encrypts one more cipher block: the next of the key block the last
  // Run ended in, or the first of key block `block` when that one ended.
  bool EncryptTail(uint64_t block, bool startsKeyBlock, const unsigned char in[16], unsigned char out[16]) {
    // Otherwise ctx_ still holds the last cipher block written, and CBC carries on from it. This
    // holds only when the call directly follows the Run it completes.
    if (startsKeyBlock) {
      unsigned char iv[16];
      ok_ = ok_ && Ivs(block, 1, iv) && StartKeyBlock(iv);
    }
    return ok_ && Update(in, 16, out);
  }

 private:
  // Also sizes the stack arrays of the group functions: 256 IVs of 16 bytes are 4096 bytes.
  static constexpr size_t kGroup = 256;  // key blocks a group's IVs are made for at once

  // Makes the IVs of `count` consecutive key blocks in one ECB call, in place. ECB treats the
  // 16-byte units independently, so the result equals one call per block.
  bool Ivs(uint64_t first, size_t count, unsigned char* ivs) {
    memset(ivs, 0, count * 16);
    for (size_t k = 0; k < count; ++k) {
      // Writes the number's low byte first: block 258 gives 02 01 and then zeros.
      for (int i = 0; i < 8; ++i) ivs[k * 16 + i] = static_cast<unsigned char>((first + k) >> (8 * i));
    }
    int len = 0;
    return EVP_EncryptUpdate(ivCtx_, ivs, &len, ivs, static_cast<int>(count * 16)) == 1;
  }
  // Null cipher and key keep the key schedule already set, and -1 keeps the direction, so just the
  // IV changes and the chain restarts.
  bool StartKeyBlock(const unsigned char iv[16]) { return EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv, -1) == 1; }
  // `n` must be a multiple of 16. A shorter output would mean bytes held back in the context, so a
  // length mismatch counts as failure.
  bool Update(const unsigned char* in, size_t n, unsigned char* out) {
    int len = 0;
    return EVP_CipherUpdate(ctx_, out, &len, in, static_cast<int>(n)) == 1 && static_cast<size_t>(len) == n;
  }

  // Encryption chains within a key block: each starts anew from its IV.
  bool EncryptGroup(uint64_t first, size_t blocks, const unsigned char* in, size_t n, unsigned char* out) {
    unsigned char ivs[kGroup * 16];
    if (!Ivs(first, blocks, ivs)) return false;
    for (size_t k = 0; k < blocks; ++k) {
      // The last key block of a group may be short; the others are full.
      const size_t at = k * bs_, len = std::min<size_t>(bs_, n - at);
      if (!StartKeyBlock(ivs + k * 16) || !Update(in + at, len, out + at)) return false;
    }
    return true;
  }

  // Decryption takes the group in one pass, as one chain from the first
  // key block's IV; the first cipher block of every later key block then
  // holds D(C) xor the cipher block before it, which is mended to
  // D(C) xor its own IV.
  bool DecryptGroup(uint64_t first, size_t blocks, const unsigned char* in, size_t n, unsigned char* out) {
    // Needs room for the group's IVs and for the cipher blocks that the single pass chained from;
    // `blocks` is at most kGroup.
    unsigned char ivs[kGroup * 16];
    unsigned char before[kGroup * 16];
    if (!Ivs(first, blocks, ivs)) return false;
    // Saved before deciphering, because `in` and `out` may be the same buffer and the pass would
    // overwrite these bytes. For k = 1 and 4096-byte blocks they are input bytes 4080 to 4095.
    for (size_t k = 1; k < blocks; ++k) memcpy(before + k * 16, in + k * bs_ - 16, 16);
    // One call over the group avoids restarting the context per key block. Just the first block's
    // IV is right at this stage.
    if (!StartKeyBlock(ivs) || !Update(in, n, out)) return false;
    for (size_t k = 1; k < blocks; ++k) {
      unsigned char* p = out + k * bs_;
      // CBC gave D(C) xor before; xoring with before and the block's own IV cancels the first and
      // leaves D(C) xor IV, the true plaintext. Later cipher blocks in the key block chained
      // correctly already.
      for (int i = 0; i < 16; ++i) p[i] ^= before[k * 16 + i] ^ ivs[k * 16 + i];
    }
    OPENSSL_cleanse(before, blocks * 16);
    return true;
  }

  // Key block size in bytes, not the 16-byte AES block.
  size_t bs_;
  bool encrypt_;
  // Once false it stays false: the later steps test it first, and CipherInto drops a cipher that
  // failed.
  bool ok_ = false;
  EVP_CIPHER_CTX* ivCtx_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

// Defined here, where BlockCipher is complete, so that the unique_ptr members can be destroyed.
IpcKeyObject::IpcKeyObject() = default;
// Wipes the key bytes before the memory is given back; the ciphers are destroyed afterwards with
// the members.
IpcKeyObject::~IpcKeyObject() { OPENSSL_cleanse(key.data(), key.size()); }


namespace {

using msipc::Licence;

// Results of this client beyond those its header names.
constexpr HRESULT kLicenceDamaged = static_cast<HRESULT>(0x8007000Du);    // ERROR_INVALID_DATA
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);          // ERROR_NOT_FOUND
constexpr HRESULT kNotAUser = static_cast<HRESULT>(0x80070005u);          // ERROR_ACCESS_DENIED
// Returned by AcquireKey both before a validity term starts and from the moment it ends.
constexpr HRESULT kValidityEnded = static_cast<HRESULT>(0x80040220u);
constexpr HRESULT kBufferTooSmall = static_cast<HRESULT>(0x8007007Au);    // ERROR_INSUFFICIENT_BUFFER
constexpr HRESULT kNoText = static_cast<HRESULT>(0x8007013Du);            // ERROR_MR_MID_NOT_FOUND
constexpr HRESULT kNotProtected = static_cast<HRESULT>(0x8007000Bu);      // ERROR_BAD_FORMAT

// Process-wide state shared by the exported calls. `lock` guards the members below it and is meant
// to be held briefly, not across Build or calls to the service.
struct State {
  std::mutex lock;
  // Start addresses of live allocations. IpcFreeMemory accepts a pointer only if it is here.
  std::set<void*> buffers;
  std::map<const void*, int> handles;  // 1 licence, 2 key, 3 protected file
  std::set<HWND> protectedWindows;
  // Templates by lower-cased server addresses, as IpcGetTemplateList keys them. An entry is
  // replaced by a later download and does not expire by itself.
  std::map<std::u16string, std::vector<Licence>> templateCache;
  std::u16string appClientId, appRedirectUrl;
  DWORD appIdentityCount = 0;
  // Counts consent prompts in Reach, whether they were answered by accepting or cancelling.
  DWORD prompts = 0;
};

State& S() {
  static State* s = new State;  // outlives every static destructor that may still call in
  return *s;
}

// ---------------------------------------------------------------------------
// Buffers: every value handed out is one allocation, laid out by a builder
// that runs twice (measure, then fill).

class Pack {
 public:
  // A null base means measuring: offsets advance exactly as when filling, but no memory is
  // touched.
  explicit Pack(unsigned char* base) : base_(base) {}
  // Reserves `bytes` at the next multiple of `align` and returns the offset. After 28 used bytes,
  // an 8-aligned request starts at (28 + 7) / 8 * 8 = 32.
  size_t Take(size_t bytes, size_t align = 8) {
    off_ = (off_ + align - 1) / align * align;
    const size_t at = off_;
    off_ += bytes;
    return at;
  }
  // Null while measuring, so fill code must test the result before writing through it.
  template <typename T>
  T* At(size_t off) const {
    return base_ ? reinterpret_cast<T*>(base_ + off) : nullptr;
  }
  // Copies the text with its terminator into the allocation and returns its address there, or null
  // while measuring. Space is taken before the null test, so both passes count it.
  LPCWSTR Str(const std::u16string& s) {
    const size_t at = Take((s.size() + 1) * sizeof(WCHAR), alignof(WCHAR));
    if (!base_) return nullptr;
    memcpy(base_ + at, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return reinterpret_cast<LPCWSTR>(base_ + at);
  }
  bool Filling() const { return base_ != nullptr; }
  size_t Used() const { return off_; }

 private:
  unsigned char* base_;
  size_t off_ = 0;
};

// Allocates zeroed memory and registers it for IpcFreeMemory. Zero bytes asked for still give a
// real, distinct address. Takes the state lock, so the caller must not hold it.
void* Alloc(size_t bytes) {
  void* p = calloc(1, bytes ? bytes : 1);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(S().lock);
  S().buffers.insert(p);
  return p;
}

// Runs `fill` once to learn the size and once to write. Both runs must make the same Take and Str
// calls in the same order; a Take skipped while measuring would make the second run write past the
// allocation. An IPC_USER with id "OWNER" measures 16 + 12 = 28 bytes. Returns null when memory
// runs out.
template <typename F>
void* Build(F&& fill) {
  Pack measure(nullptr);
  fill(measure);
  auto* base = static_cast<unsigned char*>(Alloc(measure.Used()));
  if (!base) return nullptr;
  Pack write(base);
  fill(write);
  return base;
}

// Registers the object and passes ownership to the handle's holder; IpcCloseHandle deletes it by
// `kind`. Call it after the last step that can fail, since nothing else releases the object
// afterwards.
template <typename T>
T* AddHandle(T* object, int kind) {
  std::lock_guard<std::mutex> g(S().lock);
  S().handles[object] = kind;
  return object;
}

// Looks the address up without dereferencing it, so null, closed or foreign values simply give
// false. The kind also rejects a key passed as a licence through a cast.
bool IsHandle(const void* h, int kind) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().handles.find(h);
  return it != S().handles.end() && it->second == kind;
}

// ---------------------------------------------------------------------------
// The current user, the service and its reachability.

std::u16string CurrentUser() {
  // On success `size` comes back as the length without the terminator, so it can size the string.
  // An empty name stands for failure.
  WCHAR buf[512];
  ULONG size = 512;
  if (!GetUserNameExW(NameUserPrincipal, buf, &size)) return u"";
  return std::u16string(buf, size);
}

// Makes a new Service over the default folder for each call, so no Service object is kept in
// State.
msipc::Service TheService() { return msipc::Service(msipc::Service::DefaultFolder()); }

// A missing prompt context counts as silent.
bool Silent(const IPC_PROMPT_CONTEXT* prompt) { return !prompt || (prompt->flags & IPC_PROMPT_FLAG_SILENT); }

// Null is acceptable here; a context that is given must carry the exact record size, which guards
// against a different layout.
bool BadPrompt(const IPC_PROMPT_CONTEXT* prompt) { return prompt && prompt->size != sizeof(IPC_PROMPT_CONTEXT); }

// A call that talks to the licensing server. Setting MSIPC_UNREACHABLE=1
// cuts the server off; MSIPC_CONSENT scripts the consent prompt that a
// non-silent call shows: "accept", or "cancel" for the user cancelling.
HRESULT Reach(const msipc::Service& service, const IPC_PROMPT_CONTEXT* prompt) {
  // Checked first, so an unreachable server shows no prompt. AcquireKey relies on this particular
  // result to turn to its cached use licence.
  if (qw::GetSetting("MSIPC_UNREACHABLE") == "1" || !service.Exists()) return IPC_E_SERVER_UNREACHABLE;
  const std::string consent = qw::GetSetting("MSIPC_CONSENT");
  // Counts the prompt before looking at the answer, so a cancelled one counts too. Values other
  // than "cancel" let the call go on.
  if (!consent.empty() && !Silent(prompt)) {
    {
      std::lock_guard<std::mutex> g(S().lock);
      ++S().prompts;
    }
    if (consent == "cancel") return IPC_E_CANCELLED;
  }
  // An empty user list admits everyone; otherwise the current user must be on it, compared without
  // regard to case.
  const auto users = service.Users();
  if (!users.empty()) {
    const std::u16string me = CurrentUser();
    bool known = false;
    for (const auto& u : users) known = known || qw::EqualsNoCase(u, me);
    if (!known) return kNotAUser;
  }
  return S_OK;
}

// Only the exact text "16" selects small blocks; an unset or different setting gives 4096.
uint32_t ConfiguredBlockSize() { return qw::GetSetting("MSIPC_BLOCK_SIZE") == "16" ? 16 : 4096; }

// Chooses the descriptor in the wanted language, else the first one, and null just for an empty
// list. The pointer refers into `ds`, which must outlive its use and stay unchanged.
const msipc::Descriptor* PickDescriptor(const std::vector<msipc::Descriptor>& ds, LCID lcid) {
  if (ds.empty()) return nullptr;
  const LCID want = lcid ? lcid : GetUserDefaultLCID();
  for (const auto& d : ds)
    if (d.lcid == want) return &d;
  return &ds.front();
}

// Two lower-case digits per byte, high half first: the byte 0x0A gives "0a". LoadUseLicence
// depends on this fixed width.
std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return Hex(md, len);
}

// ---------------------------------------------------------------------------
// Property values.

HRESULT PackProperty(const Licence& lic, DWORD id, LCID lcid, LPVOID* value) {
  // Each case returns kNotFound for an absent property before building anything. The builders
  // write through pointers only in the filling pass, and `*value` is set at the end, so a failure
  // leaves it untouched.
  void* out = nullptr;
  switch (id) {
    case IPC_LICENSE_PROP_VALIDITY:
      if (!lic.hasValidity) return kNotFound;
      out = Build([&](Pack& p) {
        auto* t = p.At<IPC_TERM>(p.Take(sizeof(IPC_TERM)));
        if (!t) return;
        // FILETIME holds the 64-bit time as two 32-bit halves; ApplyProperty joins them again in
        // the same way.
        t->start.dwLowDateTime = static_cast<DWORD>(lic.start);
        t->start.dwHighDateTime = static_cast<DWORD>(lic.start >> 32);
        t->duration = lic.duration;
      });
      break;
    case IPC_LICENSE_PROP_INTERVAL:
      if (!lic.interval) return kNotFound;
      out = Build([&](Pack& p) {
        if (auto* d = p.At<DWORD>(p.Take(sizeof(DWORD)))) *d = *lic.interval;
      });
      break;
    case IPC_LICENSE_PROP_OWNER:
      if (!lic.hasOwner) return kNotFound;
      out = Build([&](Pack& p) {
        // The record is reserved first so that it lies at the start of the allocation, the address
        // the caller receives and later frees. Its text follows behind it.
        const size_t at = p.Take(sizeof(IPC_USER));
        LPCWSTR s = p.Str(lic.ownerId);
        if (auto* u = p.At<IPC_USER>(at)) *u = {lic.ownerType, s};
      });
      break;
    case IPC_LICENSE_PROP_USER_RIGHTS:
      if (lic.users.empty()) return kNotFound;
      out = Build([&](Pack& p) {
        const DWORD n = static_cast<DWORD>(lic.users.size());
        // Header and entries come first. Two users take 8 + 2 * 32 = 72 bytes; their ids, pointer
        // arrays and right names are packed after that.
        auto* list = p.At<IPC_USER_RIGHTS_LIST>(p.Take(IpcListSize<IPC_USER_RIGHTS_LIST>(n)));
        if (list) {
          // The fixed record size, 40, whatever the count; ApplyProperty rejects a list with a
          // different value.
          list->size = sizeof(IPC_USER_RIGHTS_LIST);
          list->count = n;
        }
        for (DWORD i = 0; i < n; ++i) {
          const auto& u = lic.users[i];
          LPCWSTR uid = p.Str(u.id);
          // At least one slot is reserved, so `rights` points into the allocation even for a user
          // without rights.
          auto* rights = p.At<LPCWSTR>(p.Take(sizeof(LPCWSTR) * std::max<size_t>(u.rights.size(), 1)));
          for (size_t r = 0; r < u.rights.size(); ++r) {
            // Called outside the test for `rights`, since the measuring pass must count the names
            // as well.
            LPCWSTR s = p.Str(u.rights[r]);
            if (rights) rights[r] = s;
          }
          if (list) list->entries[i] = {{u.type, uid}, static_cast<DWORD>(u.rights.size()), rights};
        }
      });
      break;
    case IPC_LICENSE_PROP_APP_DATA:
      if (lic.appData.empty()) return kNotFound;
      out = Build([&](Pack& p) {
        const DWORD n = static_cast<DWORD>(lic.appData.size());
        auto* list = p.At<IPC_NAME_VALUE_LIST>(p.Take(IpcListSize<IPC_NAME_VALUE_LIST>(n)));
        if (list) list->count = n;
        for (DWORD i = 0; i < n; ++i) {
          LPCWSTR name = p.Str(lic.appData[i].name);
          LPCWSTR val = p.Str(lic.appData[i].value);
          if (list) list->entries[i] = {name, lic.appData[i].lcid, val};
        }
      });
      break;
    case IPC_LICENSE_PROP_CONNECTION_INFO:
      // One address is enough for the property to exist; the missing one is handed out as an empty
      // text, not as null.
      if (lic.intranetUrl.empty() && lic.extranetUrl.empty()) return kNotFound;
      out = Build([&](Pack& p) {
        const size_t at = p.Take(sizeof(IPC_CONNECTION_INFO));
        LPCWSTR a = p.Str(lic.intranetUrl);
        LPCWSTR b = p.Str(lic.extranetUrl);
        if (auto* ci = p.At<IPC_CONNECTION_INFO>(at)) *ci = {a, b};
      });
      break;
    case IPC_LICENSE_PROP_DESCRIPTOR: {
      // `lcid` picks the language, with the first descriptor as fallback, so the caller should
      // read the language actually returned from the record.
      const msipc::Descriptor* d = PickDescriptor(lic.descriptors, lcid);
      if (!d) return kNotFound;
      out = Build([&](Pack& p) {
        const size_t at = p.Take(sizeof(IPC_TEMPLATE_INFO));
        LPCWSTR id = p.Str(d->templateId);
        LPCWSTR name = p.Str(d->name);
        LPCWSTR desc = p.Str(d->description);
        LPCWSTR issuer = p.Str(d->issuerDisplayName);
        if (auto* t = p.At<IPC_TEMPLATE_INFO>(at)) *t = {id, d->lcid, name, desc, issuer, d->fromTemplate ? TRUE : FALSE};
      });
      break;
    }
    case IPC_LICENSE_PROP_REFERRAL_URL:
    case IPC_LICENSE_PROP_CONTENT_ID: {
      // An empty text counts as absent for both properties, so setting an empty referral address
      // has the same effect as removing it.
      const std::u16string& s = id == IPC_LICENSE_PROP_REFERRAL_URL ? lic.referralUrl : lic.contentId;
      if (s.empty()) return kNotFound;
      out = Build([&](Pack& p) { p.Str(s); });
      break;
    }
    default:
      return E_INVALIDARG;
  }
  // The cases above leave `out` null just when Build could not allocate.
  if (!out) return E_OUTOFMEMORY;
  *value = out;
  return S_OK;
}

// Copies a caller's text; null becomes empty, so later code need not tell the two apart.
std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// Checks and applies one property change. `value` must have the layout that belongs to `id`, since
// it is cast without further proof. Some cases change the licence step by step, so
// IpcSetLicenseProperty hands in a copy.
HRESULT ApplyProperty(Licence* lic, DWORD id, BOOL remove, LPCVOID value) {
  if (!remove && !value) return E_INVALIDARG;
  switch (id) {
    case IPC_LICENSE_PROP_VALIDITY: {
      lic->hasValidity = false;
      if (remove) return S_OK;
      const auto* t = static_cast<const IPC_TERM*>(value);
      lic->hasValidity = true;
      // Widened to 64 bits before the shift; shifting the 32-bit half by 32 would be undefined.
      lic->start = (uint64_t{t->start.dwHighDateTime} << 32) | t->start.dwLowDateTime;
      lic->duration = t->duration;
      return S_OK;
    }
    // Removing the interval differs from setting it to 0: absent lets AcquireKey cache without a
    // day limit, while 0 forbids caching.
    case IPC_LICENSE_PROP_INTERVAL:
      if (remove) lic->interval.reset();
      else lic->interval = *static_cast<const DWORD*>(value);
      return S_OK;
    case IPC_LICENSE_PROP_OWNER: {
      if (remove) {
        lic->hasOwner = false;
        lic->ownerId.clear();
        return S_OK;
      }
      const auto* u = static_cast<const IPC_USER*>(value);
      // The id must be non-empty, but a special owner's id is not compared with the known special
      // names, unlike in the user list below.
      if ((u->type != IPC_USER_TYPE_EMAIL && u->type != IPC_USER_TYPE_SPECIAL) || !u->id || !*u->id) return E_INVALIDARG;
      lic->hasOwner = true;
      lic->ownerType = u->type;
      lic->ownerId = u->id;
      return S_OK;
    }
    case IPC_LICENSE_PROP_USER_RIGHTS: {
      if (remove) {
        lic->users.clear();
        return S_OK;
      }
      const auto* list = static_cast<const IPC_USER_RIGHTS_LIST*>(value);
      // Compared with the fixed record size, 40, and not with the size of the allocation; a caller
      // that passes 72 for two users is refused.
      if (list->size != sizeof(IPC_USER_RIGHTS_LIST)) return E_INVALIDARG;
      // Collected separately and moved in at the end, so the new list replaces the old one as a
      // whole instead of adding to it.
      std::vector<msipc::UserRights> users;
      for (DWORD i = 0; i < list->count; ++i) {
        const IPC_USER_RIGHTS& e = list->entries[i];
        const std::u16string uid = Text(e.user.id);
        // A null rights array is accepted when the count is 0, which describes a user with no
        // rights.
        if (uid.empty() || (e.rightCount && !e.rights)) return E_INVALIDARG;
        if (e.user.type == IPC_USER_TYPE_SPECIAL) {
          // Special users are limited to the two known ids, in either case; AcquireKey matches no
          // others.
          if (!qw::EqualsNoCase(uid, IPC_USER_ANYONE) && !qw::EqualsNoCase(uid, IPC_USER_OWNER)) return E_INVALIDARG;
        } else if (e.user.type != IPC_USER_TYPE_EMAIL) {
          return E_INVALIDARG;
        }
        msipc::UserRights u{e.user.type, uid, {}};
        for (DWORD r = 0; r < e.rightCount; ++r) {
          if (!e.rights[r] || !*e.rights[r]) return E_INVALIDARG;
          u.rights.emplace_back(e.rights[r]);
        }
        users.push_back(std::move(u));
      }
      lic->users = std::move(users);
      return S_OK;
    }
    case IPC_LICENSE_PROP_APP_DATA: {
      if (remove) {
        lic->appData.clear();
        return S_OK;
      }
      const auto* list = static_cast<const IPC_NAME_VALUE_LIST*>(value);
      std::vector<msipc::NameValue> data;
      for (DWORD i = 0; i < list->count; ++i) {
        const IPC_NAME_VALUE& e = list->entries[i];
        // A name is required, whereas a null value is stored as an empty text.
        if (!e.name || !*e.name) return E_INVALIDARG;
        data.push_back({e.name, e.lcid, Text(e.value)});
      }
      lic->appData = std::move(data);
      return S_OK;
    }
    case IPC_LICENSE_PROP_CONNECTION_INFO: {
      if (remove) {
        lic->intranetUrl.clear();
        lic->extranetUrl.clear();
        return S_OK;
      }
      const auto* ci = static_cast<const IPC_CONNECTION_INFO*>(value);
      lic->intranetUrl = Text(ci->intranetUrl);
      lic->extranetUrl = Text(ci->extranetUrl);
      return S_OK;
    }
    case IPC_LICENSE_PROP_DESCRIPTOR: {
      if (remove) {
        lic->descriptors.clear();
        return S_OK;
      }
      const auto* t = static_cast<const IPC_TEMPLATE_INFO*>(value);
      // Language 0 is resolved to the user's default now, so the search below compares real
      // languages and the stored descriptor does not depend on a later default.
      msipc::Descriptor d{Text(t->templateId), t->lcid ? t->lcid : GetUserDefaultLCID(), Text(t->name),
                          Text(t->description), Text(t->issuerDisplayName), t->fromTemplate != 0};
      // One descriptor per language: a second one for the same language takes the place of the
      // first and keeps its position, which matters because PickDescriptor falls back to the first
      // entry.
      for (auto& x : lic->descriptors)
        if (x.lcid == d.lcid) {
          x = std::move(d);
          return S_OK;
        }
      lic->descriptors.push_back(std::move(d));
      return S_OK;
    }
    case IPC_LICENSE_PROP_REFERRAL_URL:
      lic->referralUrl = remove ? u"" : Text(static_cast<LPCWSTR>(value));
      return S_OK;
    case IPC_LICENSE_PROP_CONTENT_ID:
      if (remove) return E_INVALIDARG;  // a licence always has one
      if (!*static_cast<LPCWSTR>(value)) return E_INVALIDARG;
      lic->contentId = static_cast<LPCWSTR>(value);
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

// Reads licence bytes the service signed; templates and altered bytes fail.
HRESULT ReadSigned(const IPC_BUFFER* buffer, Licence* lic, std::string* bytes) {
  if (!buffer || !buffer->data || buffer->size == 0) return E_INVALIDARG;
  // Keeps an exact copy of the signed bytes. AcquireKey needs them unchanged, as their hash names
  // the cached use licence.
  bytes->assign(static_cast<const char*>(buffer->data), buffer->size);
  auto body = TheService().Verify(*bytes);
  std::string type;
  // Three conditions in order: the signature verifies, the body parses, and it is a publishing
  // licence. `lic` may have been filled before the last test fails, so callers must not use it
  // after an error.
  if (!body || !msipc::ReadXrml(*body, lic, &type) || type != msipc::kTypePublishingLicence) return kLicenceDamaged;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Use licences: the key and the rights granted, cached for the user under
// data protection so a licence whose interval allows it opens offline.

std::string UseLicencePath(const std::string& licenceBytes) {
  // The file name is the SHA-256 of the licence bytes, 64 hex digits, so a licence differing in a
  // single byte gets its own file. Empty when the folder has no native path.
  std::string folder;
  if (!qw::WinPathToNative(qw::LocalAppDataFolder() + u"\\MSIPC\\UseLicenses", &folder)) return "";
  return folder + "/" + Sha256Hex(licenceBytes) + ".uli";
}

// Saves a granted key until `expiry`. Caching is a convenience: failures are dropped silently, and
// the caller's key remains good.
void StoreUseLicence(const std::string& licenceBytes, const IpcKeyObject& key, uint64_t expiry) {
  const std::string path = UseLicencePath(licenceBytes);
  if (path.empty()) return;
  // One field per line, in the order LoadUseLicence reads them: expiry, user, block size, content
  // id, rights, key. A change here needs the same change there.
  std::string record = std::to_string(expiry) + "\n" + qw::WideToUtf8(key.user) + "\n" + std::to_string(key.blockSize) +
                       "\n" + qw::WideToUtf8(key.contentId) + "\n";
  // Each right ends with a comma, as in "VIEW,PRINT,". The reader takes what stands before a
  // comma, so the last one needs it too.
  for (const auto& r : key.rights) record += qw::WideToUtf8(r) + ",";
  record += "\n" + Hex(key.key.data(), key.key.size());
  DATA_BLOB in{static_cast<DWORD>(record.size()), reinterpret_cast<BYTE*>(record.data())};
  DATA_BLOB out{};
  const BOOL ok = CryptProtectData(&in, u"use licence", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  // The plain record contains the key in hex, so it is wiped whether or not encryption succeeded.
  OPENSSL_cleanse(record.data(), record.size());
  if (!ok) return;
  std::error_code ec;
  // Creates the folder on first use; an error is ignored here, and opening the file then fails.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
}

// Returns the cached key, or null when there is no record, it cannot be decrypted, it has expired,
// or it belongs to another user. The caller treats these alike.
std::unique_ptr<IpcKeyObject> LoadUseLicence(const std::string& licenceBytes, const std::u16string& user) {
  const std::string path = UseLicencePath(licenceBytes);
  std::ifstream f(path, std::ios::binary);
  if (path.empty() || !f) return nullptr;
  std::string blob((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return nullptr;
  std::string record(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // The decrypted block must be wiped while its length is still known and before LocalFree gives
  // it back.
  OPENSSL_cleanse(out.pbData, out.cbData);
  LocalFree(out.pbData);
  std::istringstream in2(record);
  std::string expiry, who, bs, cid, rights, hex;
  std::getline(in2, expiry);
  std::getline(in2, who);
  std::getline(in2, bs);
  std::getline(in2, cid);
  std::getline(in2, rights);
  std::getline(in2, hex);
  OPENSSL_cleanse(record.data(), record.size());
  // The expiry instant itself already counts as expired. 32 hex digits are the 16 key bytes; a
  // truncated record gives a shorter text and is refused before it is parsed.
  if (strtoull(expiry.c_str(), nullptr, 10) <= msipc::NowFileTime() || !qw::EqualsNoCase(qw::Utf8ToWide(who), user) ||
      hex.size() != 32)
    return nullptr;
  auto key = std::make_unique<IpcKeyObject>();
  // Takes two digits per byte, the reverse of Hex.
  for (size_t i = 0; i < 16; ++i) key->key[i] = static_cast<unsigned char>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
  OPENSSL_cleanse(hex.data(), hex.size());
  key->blockSize = static_cast<uint32_t>(atoi(bs.c_str()));
  key->user = user;
  key->contentId = qw::Utf8ToWide(cid);
  size_t b = 0;
  // `b` is the start of a name and `c` the comma after it. "VIEW,PRINT," gives two rights, and an
  // empty line gives none.
  for (size_t c; (c = rights.find(',', b)) != std::string::npos; b = c + 1)
    key->rights.push_back(qw::Utf8ToWide(rights.substr(b, c - b)));
  return key;
}

// ---------------------------------------------------------------------------
// The block cipher: AES-128-CBC within each key block, the block's IV derived
// from its number, so every key block stands alone. The stream's final call
// is padded as PKCS #7.

// The bytes a call's output takes: the input, with 1 to 16 bytes of
// padding when the final run is encrypted.
size_t CipheredSize(bool encrypt, bool isFinal, size_t inputSize) {
  // Full input blocks still gain 16 bytes, because PKCS #7 adds at least one byte: 32 becomes 48,
  // 20 becomes 32 and 0 becomes 16.
  return encrypt && isFinal ? (inputSize / 16 + 1) * 16 : inputSize;
}

// Encrypts or decrypts whole key blocks from block number `firstBlock`; the
// final run is padded (encryption) or unpadded (decryption) as PKCS #7.
// `output` holds CipheredSize bytes and may be `input` itself. Fails with
// E_INVALIDARG for input that is not whole cipher blocks, and with
// kLicenceDamaged for padding that does not check; after a failure the
// output holds nothing of the plaintext.
HRESULT CipherInto(const IpcKeyObject& key, bool encrypt, uint64_t firstBlock, bool isFinal,
                   const unsigned char* input, size_t inputSize, unsigned char* output, size_t* written) {
  *written = 0;
  // For a padded run, only the whole AES blocks go through Run; the remaining 0 to 15 bytes and
  // the padding form one extra block below. Of 5000 bytes, 4992 go first and 8 remain.
  const bool padded = encrypt && isFinal;
  const size_t whole = padded ? inputSize / 16 * 16 : inputSize;
  if (whole % 16 != 0) return E_INVALIDARG;
  const size_t outSize = CipheredSize(encrypt, isFinal, inputSize);
  // Tries the lock without waiting. A second thread on the same key gets a cipher of its own
  // instead of blocking, and the lock, when taken, is held to the end of the function.
  std::unique_lock<std::mutex> kept(key.cipherLock, std::try_to_lock);
  std::unique_ptr<BlockCipher> own;
  // `slot` is either the key's kept cipher for this direction or the local `own`, so the code
  // below treats both alike.
  std::unique_ptr<BlockCipher>* slot = kept.owns_lock() ? &key.ciphers[encrypt ? 1 : 0] : &own;
  if (!*slot) *slot = std::make_unique<BlockCipher>(key, encrypt);
  BlockCipher& cipher = **slot;
  bool ok = cipher.Run(firstBlock, input, whole, output);
  HRESULT hr = ok ? S_OK : E_FAIL;
  if (ok && padded) {
    unsigned char last[16];
    // With 8 bytes left over, pad is 8 and the block ends in eight bytes of value 8. With none
    // left, the whole block is sixteen bytes of value 16.
    const size_t r = inputSize - whole, pad = 16 - r;
    if (r) memcpy(last, input + whole, r);
    memset(last + r, static_cast<int>(pad), pad);
    // Decides whether the tail opens a new key block. For 5000 bytes and 4096-byte blocks, 4992 %
    // 4096 is 896, so it continues block 1; with 16-byte blocks the remainder is 0 and the tail
    // gets its own IV.
    if (!cipher.EncryptTail(firstBlock + whole / key.blockSize, whole % key.blockSize == 0, last, output + whole))
      hr = E_FAIL;
    OPENSSL_cleanse(last, sizeof last);
  }
  // A cipher that failed is not kept.
  if (hr == E_FAIL) slot->reset();
  size_t size = outSize;
  if (SUCCEEDED(hr) && !encrypt && isFinal) {
    const size_t pad = size ? output[size - 1] : 0;
    // Zero, values above 16 and values beyond the output are refused before the loop, which then
    // checks that the last `pad` bytes all equal `pad`. An empty final run has pad 0 and so fails.
    bool good = pad >= 1 && pad <= 16 && pad <= size;
    for (size_t i = 0; good && i < pad; ++i) good = output[size - 1 - i] == pad;
    if (good) size -= pad;
    else hr = kLicenceDamaged;
  }
  if (FAILED(hr)) {
    // Deciphered bytes are wiped on failure, including the case of wrong padding where the whole
    // text was already in the output.
    if (!encrypt && outSize) OPENSSL_cleanse(output, outSize);
    return hr;
  }
  *written = size;
  return S_OK;
}

// CipherInto with the output in a vector of its own.
HRESULT CipherBlocks(const IpcKeyObject& key, bool encrypt, uint64_t firstBlock, bool isFinal, const unsigned char* input,
                     size_t inputSize, std::vector<unsigned char>* out) {
  // Sized for the most the call can produce, since removing padding can only shorten the result.
  out->assign(CipheredSize(encrypt, isFinal, inputSize), 0);
  size_t n = 0;
  const HRESULT hr = CipherInto(key, encrypt, firstBlock, isFinal, input, inputSize, out->data(), &n);
  if (FAILED(hr)) n = 0;
  // Wipes what resize is about to cut off: the padding after a decryption, or the entire buffer
  // after a failure, when n is 0.
  if (n < out->size()) OPENSSL_cleanse(out->data() + n, out->size() - n);
  out->resize(n);
  return hr;
}

// The client's entries: from input to output directly, in place when they
// are the same buffer.
HRESULT Cipher(IPC_KEY_HANDLE key, bool encrypt, DWORD firstBlock, BOOL isFinal, const BYTE* input, DWORD inputSize,
               BYTE* output, DWORD capacity, DWORD* written) {
  // Null input is allowed for an empty run, as in a final encryption of nothing, which still
  // yields one block of padding.
  if (!IsHandle(key, 2) || (!input && inputSize) || !written || (!output && capacity)) return E_INVALIDARG;
  const size_t blocks = CipheredSize(encrypt, isFinal != FALSE, inputSize);
  // Catches input that is not whole AES blocks before the capacity is judged; a final encryption
  // passes, as its size is rounded up.
  if (blocks % 16 != 0) return E_INVALIDARG;
  // Measured before padding is removed: decrypting 32 final bytes needs room for 32, even if just
  // 20 are reported as written.
  if (blocks > capacity) return kBufferTooSmall;
  size_t n = 0;
  if (HRESULT hr = CipherInto(*key, encrypt, firstBlock, isFinal != FALSE, input, inputSize, output, &n); FAILED(hr))
    return hr;
  *written = static_cast<DWORD>(n);
  return S_OK;
}

// One row of the table that IpcGetErrorMessageText searches by exact code.
struct Message {
  HRESULT code;
  const char16_t* text;
};

// Texts exist in one language. Results outside this table, E_FAIL among them, have no text and
// lead to kNoText.
const Message kMessages[] = {
    {IPC_E_NO_RIGHTS, u"You do not have permission to open this content. Ask its owner for access."},
    {IPC_E_SERVER_UNREACHABLE, u"The rights management server cannot be reached. Check your network connection and try again."},
    {IPC_E_CANCELLED, u"The operation was cancelled."},
    {IPC_E_TEMPLATE_EXPIRED, u"The rights policy template can no longer be used: its validity period has ended."},
    {kLicenceDamaged, u"The protected content's licence is damaged or was not issued by a trusted rights management server."},
    {kNotFound, u"The rights management server does not know the requested template, or the licence does not carry the requested information."},
    {kNotAUser, u"Your account is not known to the rights management server."},
    {kValidityEnded, u"The content can no longer be opened: its validity period has ended or has not yet begun."},
    {kBufferTooSmall, u"The output buffer is too small."},
    {kNotProtected, u"The file is not protected by the rights management client."},
    {E_INVALIDARG, u"A value passed to the rights management client is not valid."},
    {E_NOTIMPL, u"This operation is not supported by the rights management client."},
    {E_OUTOFMEMORY, u"There is not enough memory to complete the operation."},
};

}  // namespace

// ---------------------------------------------------------------------------
// Templates

extern "C" HRESULT IpcGetTemplateIssuerList(const IPC_CONNECTION_INFO* connectionInfo, DWORD flags,
                                            const IPC_PROMPT_CONTEXT* promptContext,
                                            IPC_TEMPLATE_ISSUER_LIST** issuers) {
  if (!issuers || flags != 0 || BadPrompt(promptContext)) return E_INVALIDARG;
  const msipc::Service service = TheService();
  if (HRESULT hr = Reach(service, promptContext); FAILED(hr)) return hr;
  std::vector<msipc::Issuer> found;
  for (auto& i : service.Issuers()) {
    // An issuer stays when either its intranet or its extranet address matches the one asked for;
    // it is dropped if both differ.
    if (connectionInfo && !msipc::SameAddress(i.intranetUrl, Text(connectionInfo->intranetUrl)) &&
        !msipc::SameAddress(i.extranetUrl, Text(connectionInfo->extranetUrl)))
      continue;
    found.push_back(std::move(i));
  }
  // With a server named and no issuer found, that server counts as unreachable. Without a name, an
  // empty list is a valid answer.
  if (connectionInfo && found.empty()) return IPC_E_SERVER_UNREACHABLE;
  void* out = Build([&](Pack& p) {
    const DWORD n = static_cast<DWORD>(found.size());
    auto* list = p.At<IPC_TEMPLATE_ISSUER_LIST>(p.Take(IpcListSize<IPC_TEMPLATE_ISSUER_LIST>(n)));
    if (list) list->count = n;
    for (DWORD i = 0; i < n; ++i) {
      LPCWSTR a = p.Str(found[i].intranetUrl);
      LPCWSTR b = p.Str(found[i].extranetUrl);
      LPCWSTR name = p.Str(found[i].displayName);
      if (list) list->entries[i] = {{a, b}, name};
    }
  });
  if (!out) return E_OUTOFMEMORY;
  *issuers = static_cast<IPC_TEMPLATE_ISSUER_LIST*>(out);
  return S_OK;
}

extern "C" HRESULT IpcGetTemplateList(const IPC_CONNECTION_INFO* connectionInfo, DWORD flags, LCID lcid,
                                      const IPC_PROMPT_CONTEXT* promptContext, IPC_TEMPLATE_LIST** templates) {
  if (!templates || (flags & ~IPC_TEMPLATE_LIST_FLAG_DOWNLOAD) || BadPrompt(promptContext)) return E_INVALIDARG;
  // Null connection info gives the empty key, while a record with two empty addresses gives "|",
  // so the default server has an entry of its own.
  const std::u16string cacheKey =
      connectionInfo ? qw::ToLower(Text(connectionInfo->intranetUrl)) + u"|" + qw::ToLower(Text(connectionInfo->extranetUrl))
                     : u"";
  std::vector<Licence> list;
  std::u16string issuerName;
  bool cached = false;
  // A cached answer skips Reach altogether: it works with the server cut off and shows no prompt.
  // The list is copied so the lock can be dropped.
  if (!(flags & IPC_TEMPLATE_LIST_FLAG_DOWNLOAD)) {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().templateCache.find(cacheKey);
    if (it != S().templateCache.end()) {
      list = it->second;
      cached = true;
    }
  }
  if (!cached) {
    const msipc::Service service = TheService();
    if (HRESULT hr = Reach(service, promptContext); FAILED(hr)) return hr;
    const auto issuers = service.Issuers();
    const msipc::Issuer* issuer = nullptr;
    for (const auto& i : issuers) {
      // Takes the first issuer when no server is named, otherwise the first one with a matching
      // address.
      if (!connectionInfo || msipc::SameAddress(i.intranetUrl, Text(connectionInfo->intranetUrl)) ||
          msipc::SameAddress(i.extranetUrl, Text(connectionInfo->extranetUrl))) {
        issuer = &i;
        break;
      }
    }
    if (!issuer && connectionInfo) return IPC_E_SERVER_UNREACHABLE;
    // Without an issuer the list stays empty, and this empty list is cached as well. Templates
    // belong to the issuer if either address agrees, and they take over its display name.
    if (issuer)
      for (auto& t : service.Templates())
        if (msipc::SameAddress(t.intranetUrl, issuer->intranetUrl) || msipc::SameAddress(t.extranetUrl, issuer->extranetUrl)) {
          t.issuerDisplayName = issuer->displayName;
          list.push_back(std::move(t));
        }
    // The guard ends with this block. It must be gone before Build below, whose Alloc takes the
    // same mutex.
    std::lock_guard<std::mutex> g(S().lock);
    S().templateCache[cacheKey] = list;
  }
  void* out = Build([&](Pack& p) {
    const DWORD n = static_cast<DWORD>(list.size());
    auto* tl = p.At<IPC_TEMPLATE_LIST>(p.Take(IpcListSize<IPC_TEMPLATE_LIST>(n)));
    if (tl) tl->count = n;
    for (DWORD i = 0; i < n; ++i) {
      // `lcid` is not part of the cache key, because the cached templates keep all their
      // descriptors and the language is chosen here for each call.
      const msipc::Descriptor* d = PickDescriptor(list[i].descriptors, lcid);
      LPCWSTR id = p.Str(list[i].templateId);
      LPCWSTR name = p.Str(d ? d->name : u"");
      LPCWSTR desc = p.Str(d ? d->description : u"");
      LPCWSTR issuer = p.Str(list[i].issuerDisplayName);
      // Reports the language actually found; the requested one is given back just for a template
      // that has no descriptor.
      if (tl) tl->entries[i] = {id, d ? d->lcid : lcid, name, desc, issuer, TRUE};
    }
  });
  if (!out) return E_OUTOFMEMORY;
  *templates = static_cast<IPC_TEMPLATE_LIST*>(out);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Licences

extern "C" HRESULT IpcCreateLicenseFromScratch(const IPC_TEMPLATE_ISSUER* issuer, DWORD flags,
                                               IPC_LICENSE_HANDLE* license) {
  // Works without asking the server; reachability is tested when the licence is serialised.
  if (!issuer || !license || flags != 0) return E_INVALIDARG;
  auto* h = new IpcLicenseObject;
  h->licence.intranetUrl = Text(issuer->connectionInfo.intranetUrl);
  h->licence.extranetUrl = Text(issuer->connectionInfo.extranetUrl);
  h->licence.issuerDisplayName = Text(issuer->displayName);
  // The content id and block size are fixed at creation, so later serialisations of this handle
  // share them.
  h->licence.contentId = msipc::NewGuid();
  h->licence.blockSize = ConfiguredBlockSize();
  *license = AddHandle(h, 1);
  return S_OK;
}

extern "C" HRESULT IpcCreateLicenseFromTemplateID(LPCWSTR templateId, DWORD flags, IPC_LICENSE_HANDLE* license) {
  if (!templateId || !*templateId || !license || flags != 0) return E_INVALIDARG;
  const msipc::Service service = TheService();
  // The null prompt context makes the call silent, so no consent prompt is shown or counted here.
  if (HRESULT hr = Reach(service, nullptr); FAILED(hr)) return hr;
  auto tpl = service.FindTemplate(templateId);
  if (!tpl) return kNotFound;
  // Setting MSIPC_EXPIRED_TEMPLATES: template identifiers separated by ';'
  // (or "*") that the server treats as expired.
  const std::u16string expired = qw::Utf8ToWide(";" + qw::GetSetting("MSIPC_EXPIRED_TEMPLATES") + ";");
  const uint64_t now = msipc::NowFileTime();
  // The added semicolons make whole identifiers match: a setting "a;b" becomes ";a;b;", in which
  // ";b;" is found but a mere part of an identifier is not. The template's own validity is checked
  // as well and ends at start + duration.
  if (expired == u";*;" || qw::ToLower(expired).find(u";" + qw::ToLower(tpl->templateId) + u";") != std::u16string::npos ||
      (tpl->hasValidity && tpl->start + tpl->duration <= now))
    return IPC_E_TEMPLATE_EXPIRED;
  auto* h = new IpcLicenseObject;
  Licence& lic = h->licence;
  lic = std::move(*tpl);
  lic.fromTemplate = true;
  for (auto& d : lic.descriptors) {
    // Marks each descriptor as coming from this template, so a reader of the finished licence can
    // tell which one it was.
    d.templateId = lic.templateId;
    d.fromTemplate = true;
  }
  // The issuer's name is looked up first and then copied to the descriptors; swapping these loops
  // would copy the old name.
  for (const auto& i : service.Issuers())
    if (msipc::SameAddress(i.intranetUrl, lic.intranetUrl)) lic.issuerDisplayName = i.displayName;
  for (auto& d : lic.descriptors) d.issuerDisplayName = lic.issuerDisplayName;
  // Turns a period in days into a fixed term beginning now, and clears the count so that it is not
  // applied again. Thirty days are 30 * 86400 * 10,000,000 = 25,920,000,000,000 units of 100 ns.
  if (lic.expiryDays > 0) {
    lic.hasValidity = true;
    lic.start = now;
    lic.duration = uint64_t{lic.expiryDays} * 86400ull * 10000000ull;
    lic.expiryDays = 0;
  }
  // A fresh id for each licence made from the template, so a key for one licence does not match
  // another.
  lic.contentId = msipc::NewGuid();
  lic.blockSize = ConfiguredBlockSize();
  *license = AddHandle(h, 1);
  return S_OK;
}

extern "C" HRESULT IpcSetLicenseProperty(IPC_LICENSE_HANDLE license, DWORD propertyId, BOOL remove, LPCVOID value) {
  if (!IsHandle(license, 1)) return E_INVALIDARG;
  // Changes a copy and puts it back on success, so a rejected value leaves the licence exactly as
  // it was.
  Licence copy = license->licence;
  HRESULT hr = ApplyProperty(&copy, propertyId, remove, value);
  if (SUCCEEDED(hr)) license->licence = std::move(copy);
  return hr;
}

extern "C" HRESULT IpcGetLicenseProperty(IPC_LICENSE_HANDLE license, DWORD propertyId, LCID lcid, LPVOID* value) {
  if (!IsHandle(license, 1) || !value) return E_INVALIDARG;
  return PackProperty(license->licence, propertyId, lcid, value);
}

extern "C" HRESULT IpcGetSerializedLicenseProperty(const IPC_BUFFER* license, DWORD propertyId, IPC_KEY_HANDLE key,
                                                   LCID lcid, LPVOID* value) {
  if (!value || (key && !IsHandle(key, 2))) return E_INVALIDARG;
  Licence lic;
  std::string bytes;
  if (HRESULT hr = ReadSigned(license, &lic, &bytes); FAILED(hr)) return hr;
  // Ties the key to this licence by content id; otherwise a key for one document would open the
  // restricted properties of another.
  if (key && key->contentId != lic.contentId) return E_INVALIDARG;
  // These five may be read without a key. Validity, interval, user rights and application data
  // need one.
  const bool everyone = propertyId == IPC_LICENSE_PROP_OWNER || propertyId == IPC_LICENSE_PROP_CONNECTION_INFO ||
                        propertyId == IPC_LICENSE_PROP_DESCRIPTOR || propertyId == IPC_LICENSE_PROP_REFERRAL_URL ||
                        propertyId == IPC_LICENSE_PROP_CONTENT_ID;
  if (!key && !everyone) return kNotAUser;
  return PackProperty(lic, propertyId, lcid, value);
}

namespace {

// Builds a key object for the current user with its key bytes still zero. The caller must fill
// them in: SignLicence with random bytes, AcquireKey with the unwrapped ones.
std::unique_ptr<IpcKeyObject> NewKey(const Licence& lic, std::vector<std::u16string> rights) {
  auto key = std::make_unique<IpcKeyObject>();
  // Anything other than 16 becomes 4096, so a licence cannot bring in a block size the cipher does
  // not handle.
  key->blockSize = lic.blockSize == 16 ? 16 : 4096;
  key->user = CurrentUser();
  key->contentId = lic.contentId;
  key->rights = std::move(rights);
  return key;
}

// Makes the content key of a licence, wraps it to the service and signs the
// licence; the serialising user becomes the owner when none is set.
HRESULT SignLicence(Licence* lic, const IPC_PROMPT_CONTEXT* promptContext, std::unique_ptr<IpcKeyObject>* key,
                  std::string* text) {
  // The steps depend on each other: the owner and the wrapped key must be in the licence before it
  // is written and signed, or the signature would not cover them. The outputs are set last, so
  // they are unchanged on failure.
  const msipc::Service service = TheService();
  if (HRESULT hr = Reach(service, promptContext); FAILED(hr)) return hr;
  if (!lic->hasOwner) {
    lic->hasOwner = true;
    lic->ownerType = IPC_USER_TYPE_EMAIL;
    lic->ownerId = CurrentUser();
  }
  // The maker's key carries "OWNER", which IpcAccessCheck takes as granting every right.
  auto made = NewKey(*lic, {u"OWNER"});
  if (RAND_bytes(made->key.data(), static_cast<int>(made->key.size())) != 1) return E_FAIL;
  std::string raw(reinterpret_cast<const char*>(made->key.data()), made->key.size());
  auto wrapped = service.WrapKey(raw);
  // `raw` is a second copy of the content key and is wiped as soon as it is wrapped, before the
  // result is examined.
  OPENSSL_cleanse(raw.data(), raw.size());
  if (!wrapped) return E_FAIL;
  lic->wrappedKey = *wrapped;
  auto signedText = service.Sign(msipc::WriteXrml(*lic, msipc::kTypePublishingLicence, msipc::NowFileTime()));
  if (!signedText) return E_FAIL;
  *text = std::move(*signedText);
  *key = std::move(made);
  return S_OK;
}

}  // namespace

extern "C" HRESULT IpcSerializeLicense(LPCVOID license, DWORD licenseType, DWORD flags,
                                       const IPC_PROMPT_CONTEXT* promptContext, IPC_KEY_HANDLE* key,
                                       IPC_BUFFER** licenseBytes) {
  auto* handle = static_cast<IPC_LICENSE_HANDLE>(const_cast<void*>(license));
  if (licenseType != IPC_SERIALIZE_SOURCE_LICENSE_HANDLE || !IsHandle(handle, 1) || !licenseBytes ||
      (flags & ~IPC_SERIALIZE_FLAG_TEMPLATE) || BadPrompt(promptContext))
    return E_INVALIDARG;
  // Works on a copy: the owner, wrapped key or template changes made below do not reach the
  // caller's handle. Serialising the same handle twice therefore makes two different content keys.
  Licence lic = handle->licence;
  std::string text;
  std::unique_ptr<IpcKeyObject> made;
  if (flags & IPC_SERIALIZE_FLAG_TEMPLATE) {
    // A template keeps its identifier, or receives a new one, but loses what belongs to a single
    // document: owner, content id and the mark of coming from a template.
    if (lic.templateId.empty()) lic.templateId = msipc::NewGuid();
    lic.hasOwner = false;
    lic.contentId.clear();
    lic.fromTemplate = false;
    // Written without Sign and without contacting the service, so no prompt can appear on this
    // path.
    text = msipc::WriteXrml(lic, msipc::kTypeTemplate, msipc::NowFileTime());
  } else if (HRESULT hr = SignLicence(&lic, promptContext, &made, &text); FAILED(hr)) {
    return hr;
  }
  void* out = Build([&](Pack& p) {
    const size_t at = p.Take(sizeof(IPC_BUFFER));
    // Alignment 1 is enough for raw bytes, which follow directly on the record in the same
    // allocation; freeing the record frees them too.
    const size_t data = p.Take(text.size(), 1);
    if (auto* b = p.At<IPC_BUFFER>(at)) {
      b->data = p.At<char>(data);
      b->size = static_cast<DWORD>(text.size());
      memcpy(b->data, text.data(), text.size());
    }
  });
  if (!out) return E_OUTOFMEMORY;
  *licenseBytes = static_cast<IPC_BUFFER*>(out);
  // Registered after the last possible failure; until then `made` deletes the key by itself. A
  // template has no key, so the caller's handle is set to null.
  if (key) *key = made ? AddHandle(made.release(), 2) : nullptr;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Keys

namespace {

// The content key the licence bytes grant the current user: from the server,
// or from a cached use licence while the server cannot be reached.
HRESULT AcquireKey(const IPC_BUFFER* license, const IPC_PROMPT_CONTEXT* promptContext,
                   std::unique_ptr<IpcKeyObject>* key) {
  Licence lic;
  std::string bytes;
  if (HRESULT hr = ReadSigned(license, &lic, &bytes); FAILED(hr)) return hr;
  // The licence bytes were verified above, so both the online and the cached path start from a
  // licence the service signed.
  const std::u16string me = CurrentUser();
  const msipc::Service service = TheService();
  const HRESULT reach = Reach(service, promptContext);
  // The cache answers only for an unreachable server. A cancelled prompt or an unknown user is
  // returned as it is, even if a use licence is stored.
  if (reach == IPC_E_SERVER_UNREACHABLE) {
    auto cached = LoadUseLicence(bytes, me);
    if (!cached) return reach;
    *key = std::move(cached);
    return S_OK;
  }
  if (FAILED(reach)) return reach;
  const uint64_t now = msipc::NowFileTime();
  // The term includes its start and excludes its end. The cached path does not come here; there
  // the stored expiry, which is never later than this end, does the work.
  if (lic.hasValidity && (now < lic.start || now >= lic.start + lic.duration)) return kValidityEnded;
  // An owner of the special type is not matched to a user; it has to be an e-mail address equal to
  // the current user's.
  const bool isOwner = lic.hasOwner && lic.ownerType == IPC_USER_TYPE_EMAIL && qw::EqualsNoCase(lic.ownerId, me);
  std::vector<std::u16string> rights;
  for (const auto& u : lic.users) {
    // E-mail entries match the user's own name, "ANYONE" matches everybody, and "OWNER" matches
    // just the owner.
    const bool match = u.type == IPC_USER_TYPE_EMAIL ? qw::EqualsNoCase(u.id, me)
                                                     : qw::EqualsNoCase(u.id, IPC_USER_ANYONE) ||
                                                           (qw::EqualsNoCase(u.id, IPC_USER_OWNER) && isOwner);
    if (!match) continue;
    for (const auto& r : u.rights) {
      bool have = false;
      // Rights of all matching entries are joined without repeats, ignoring case: "VIEW" for the
      // user and "view" for "ANYONE" leave one entry.
      for (const auto& x : rights) have = have || qw::EqualsNoCase(x, r);
      if (!have) rights.push_back(r);
    }
  }
  // The content's owner holds every right, as the real service grants it,
  // whether or not the licence names "OWNER" among its users.
  if (isOwner && std::none_of(rights.begin(), rights.end(),
                              [](const std::u16string& r) { return qw::EqualsNoCase(r, u"OWNER"); }))
    rights.push_back(u"OWNER");
  if (rights.empty()) return IPC_E_NO_RIGHTS;
  auto raw = service.UnwrapKey(lic.wrappedKey);
  // The size is checked before 16 bytes are copied into the key.
  if (!raw || raw->size() != 16) return kLicenceDamaged;
  auto made = NewKey(lic, std::move(rights));
  memcpy(made->key.data(), raw->data(), 16);
  OPENSSL_cleanse(raw->data(), raw->size());
  // Interval 0 (or application data "NOLICCACHE" = "1"): the server is asked
  // every time, so nothing is cached.
  std::optional<DWORD> interval = lic.interval;
  // The application's mark overrides whatever interval the licence states.
  for (const auto& nv : lic.appData)
    if (nv.name == u"NOLICCACHE" && nv.value == u"1") interval = 0;
  if (!interval || *interval > 0) {
    // Without a validity term the expiry lies so far ahead that it does not limit the cache.
    uint64_t expiry = lic.hasValidity ? lic.start + lic.duration : UINT64_MAX / 2;
    // The earlier of the two ends wins. An interval of 7 days adds 6,048,000,000,000 units to now,
    // but a licence that ends tomorrow is still cached just until tomorrow.
    if (interval) expiry = std::min<uint64_t>(expiry, now + uint64_t{*interval} * 86400ull * 10000000ull);
    StoreUseLicence(bytes, *made, expiry);
  }
  *key = std::move(made);
  return S_OK;
}

}  // namespace

extern "C" HRESULT IpcGetKey(const IPC_BUFFER* license, DWORD flags, const IPC_PROMPT_CONTEXT* promptContext,
                             LPVOID reserved, IPC_KEY_HANDLE* key) {
  if (!key || flags != 0 || reserved || BadPrompt(promptContext)) return E_INVALIDARG;
  std::unique_ptr<IpcKeyObject> made;
  // Errors return before a handle exists, so `key` is untouched and there is nothing for the
  // caller to close.
  if (HRESULT hr = AcquireKey(license, promptContext, &made); FAILED(hr)) return hr;
  *key = AddHandle(made.release(), 2);
  return S_OK;
}

// Both properties come from the key object itself, without asking the server. The language
// argument has no effect.
extern "C" HRESULT IpcGetKeyProperty(IPC_KEY_HANDLE key, DWORD propertyId, LCID, LPVOID* value) {
  if (!IsHandle(key, 2) || !value) return E_INVALIDARG;
  void* out = nullptr;
  if (propertyId == IPC_KEY_PROP_BLOCK_SIZE) {
    out = Build([&](Pack& p) {
      if (auto* d = p.At<DWORD>(p.Take(sizeof(DWORD)))) *d = key->blockSize;
    });
  } else if (propertyId == IPC_KEY_PROP_USER_ID) {
    out = Build([&](Pack& p) { p.Str(key->user); });
  } else {
    return E_INVALIDARG;
  }
  if (!out) return E_OUTOFMEMORY;
  *value = out;
  return S_OK;
}

extern "C" HRESULT IpcAccessCheck(IPC_KEY_HANDLE key, LPCWSTR right, BOOL* granted) {
  if (!IsHandle(key, 2) || !right || !*right || !granted) return E_INVALIDARG;
  bool yes = false;
  // "OWNER" on the key grants whatever right is asked for, including names this client does not
  // know.
  for (const auto& r : key->rights) yes = yes || qw::EqualsNoCase(r, right) || qw::EqualsNoCase(r, u"OWNER");
  *granted = yes ? TRUE : FALSE;
  return S_OK;
}

// `firstBlock` counts key blocks, not AES blocks: with 4096-byte blocks, stream offset 8192 is
// block 2.
extern "C" HRESULT IpcEncrypt(IPC_KEY_HANDLE key, DWORD firstBlock, BOOL isFinal, const BYTE* input, DWORD inputSize,
                              BYTE* output, DWORD outputCapacity, DWORD* written) {
  return Cipher(key, true, firstBlock, isFinal, input, inputSize, output, outputCapacity, written);
}

extern "C" HRESULT IpcDecrypt(IPC_KEY_HANDLE key, DWORD firstBlock, BOOL isFinal, const BYTE* input, DWORD inputSize,
                              BYTE* output, DWORD outputCapacity, DWORD* written) {
  return Cipher(key, false, firstBlock, isFinal, input, inputSize, output, outputCapacity, written);
}

// ---------------------------------------------------------------------------
// Screen capture

extern "C" HRESULT IpcProtectWindow(HWND window) {
  if (!window) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(S().lock);
  // Being a set, it records a window once however often it is protected, so a single
  // IpcUnprotectWindow undoes repeated calls.
  S().protectedWindows.insert(window);
  return S_OK;
}

extern "C" HRESULT IpcUnprotectWindow(HWND window) {
  if (!window) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(S().lock);
  // Releasing a window that was not protected changes nothing and succeeds as well.
  S().protectedWindows.erase(window);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Whole-file protection. A protected file is
//   magic "IPCF\r\n\x1a\n", format version (uint32 LE, 1), licence length N
//   (uint32 LE), the signed licence bytes, a header MAC (HMAC-SHA256 over
//   every byte before it, under SHA-256 of the content key and "file-header"),
//   then the content as the block cipher makes it: key blocks from block 0,
//   the last one padded.
// So plain byte i sits at raw offset 48 + N + i, and block j can be read or
// rewritten alone.

namespace {

constexpr char kFileMagic[8] = {'I', 'P', 'C', 'F', '\r', '\n', '\x1a', '\n'};
constexpr uint32_t kFileVersion = 1;
// 16 MiB. Bounds the allocation that ReadHeader makes from a length read out of the file.
constexpr uint32_t kMaxLicenceBytes = 16u << 20;
constexpr size_t kFixedHeader = 16;
constexpr size_t kMacBytes = 32;
// 1 MiB: 256 key blocks of 4096 bytes or 65536 of 16. It must be a multiple of both sizes, since
// runs start on key block boundaries.
constexpr size_t kRunBytes = 1u << 20;  // cipher work per file access

// Call it directly after the failed function, before another call can replace the error. If no
// error was recorded it reports a general failure, because code 0 would turn into S_OK.
HRESULT LastFileError() {
  const DWORD e = GetLastError();
  return HRESULT_FROM_WIN32(e ? e : ERROR_GEN_FAILURE);
}

// Moves the pointer of the handle itself, so two operations on one handle must not overlap;
// IpcFileObject::lock sees to that for calls on the same object.
HRESULT Seek(HANDLE file, uint64_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ? S_OK : LastFileError();
}

// Reads exactly n bytes at offset; a file that ends sooner is damaged.
HRESULT ReadAt(HANDLE file, uint64_t offset, void* out, size_t n) {
  if (HRESULT hr = Seek(file, offset); FAILED(hr)) return hr;
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    DWORD got = 0;
    // Win32 takes a 32-bit count, so long transfers are split into pieces of at most 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!ReadFile(file, p, want, &got, nullptr)) return LastFileError();
    if (got == 0) return kLicenceDamaged;
    p += got;
    n -= got;
  }
  return S_OK;
}

// Writes all `n` bytes or fails, and leaves the file pointer directly behind them, which Cut
// depends on.
HRESULT WriteAt(HANDLE file, uint64_t offset, const void* data, size_t n) {
  if (HRESULT hr = Seek(file, offset); FAILED(hr)) return hr;
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!WriteFile(file, p, want, &put, nullptr)) return LastFileError();
    // A successful call that wrote nothing would repeat for ever, so it is reported as a full
    // disk.
    if (put == 0) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    p += put;
    n -= put;
  }
  return S_OK;
}

HRESULT FileSize(HANDLE file, uint64_t* size) {
  LARGE_INTEGER s{};
  if (!GetFileSizeEx(file, &s)) return LastFileError();
  *size = static_cast<uint64_t>(s.QuadPart);
  return S_OK;
}

// Puts the bytes together by value, so the result does not depend on the machine's byte order or
// on alignment.
uint32_t Le32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void PutLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// What ReadHeader found, checked for shape alone. The MAC is compared later, when the content key
// is known.
struct FileHeader {
  // Kept byte for byte, since HeaderMac runs over exactly these bytes.
  std::string prefix;   // every header byte before the MAC
  std::string licence;  // the signed licence bytes
  std::string mac;
  // Raw offset of content byte 0. A licence of 1000 bytes gives 16 + 1000 + 32 = 1048.
  uint64_t dataStart = 0;
  uint64_t fileSize = 0;
};

// kNotProtected for a file without the magic, kLicenceDamaged for one whose
// header does not hold together.
HRESULT ReadHeader(HANDLE file, FileHeader* h) {
  if (HRESULT hr = FileSize(file, &h->fileSize); FAILED(hr)) return hr;
  unsigned char fixed[kFixedHeader];
  // A file too short for the fixed part is a plain file, not a damaged one.
  if (h->fileSize < kFixedHeader) return kNotProtected;
  if (HRESULT hr = ReadAt(file, 0, fixed, sizeof fixed); FAILED(hr)) return hr;
  if (memcmp(fixed, kFileMagic, sizeof kFileMagic) != 0) return kNotProtected;
  const uint32_t version = Le32(fixed + 8), n = Le32(fixed + 12);
  // With the magic present, an unknown version or impossible length means damage. The length is
  // tested before it is used as a size.
  if (version != kFileVersion || n == 0 || n > kMaxLicenceBytes) return kLicenceDamaged;
  h->dataStart = kFixedHeader + uint64_t{n} + kMacBytes;
  // The content takes at least one padded cipher block.
  if (h->fileSize < h->dataStart + 16 || (h->fileSize - h->dataStart) % 16 != 0) return kLicenceDamaged;
  h->licence.resize(n);
  h->mac.resize(kMacBytes);
  if (HRESULT hr = ReadAt(file, kFixedHeader, h->licence.data(), n); FAILED(hr)) return hr;
  if (HRESULT hr = ReadAt(file, kFixedHeader + n, h->mac.data(), kMacBytes); FAILED(hr)) return hr;
  // Joins the fixed part and the licence, giving back what the file holds in front of the MAC.
  h->prefix.assign(reinterpret_cast<const char*>(fixed), sizeof fixed);
  h->prefix += h->licence;
  return S_OK;
}

// Ties the header (and so the licence) to the content key.
std::string HeaderMac(const IpcKeyObject& key, const std::string& prefix) {
  // 16 key bytes and the 11 letters of the label, without a terminator. The label differs from the
  // cipher's "block-iv", so the two derived keys are unrelated.
  unsigned char seed[16 + 11];
  memcpy(seed, key.key.data(), 16);
  memcpy(seed + 16, "file-header", 11);
  unsigned char macKey[32];
  unsigned int n = 0;
  EVP_Digest(seed, sizeof seed, macKey, &n, EVP_sha256(), nullptr);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), macKey, sizeof macKey, reinterpret_cast<const unsigned char*>(prefix.data()), prefix.size(), mac,
       &len);
  OPENSSL_cleanse(macKey, sizeof macKey);
  OPENSSL_cleanse(seed, sizeof seed);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// Builds the header in the order ReadHeader expects. The MAC goes last because it covers
// everything appended before it, the length field included.
std::string NewHeader(const IpcKeyObject& key, const std::string& licence) {
  std::string h(kFileMagic, sizeof kFileMagic);
  PutLe32(&h, kFileVersion);
  PutLe32(&h, static_cast<uint32_t>(licence.size()));
  h += licence;
  return h + HeaderMac(key, h);
}

}  // namespace

// An open protected file, read and rewritten in whole key blocks. `length` and the file pointer
// change together, so the exported calls hold `lock` around their use of both. The object owns its
// key but not the system file, which must stay open as long as this handle is used.
struct IpcFileObject {
  HANDLE file = nullptr;  // the caller's; never closed here
  std::unique_ptr<IpcKeyObject> key;
  uint64_t dataStart = 0;
  uint64_t length = 0;  // plain content bytes
  std::mutex lock;

  // 16 or 4096, as IpcfOpenFileOnHandle checked before handing the object out.
  uint64_t Bs() const { return key->blockSize; }
  // Stored bytes of content `n` bytes long: the last block carries 1-16 bytes of padding.
  static uint64_t Stored(uint64_t n) { return n + (16 - n % 16); }

  // The plain bytes of blocks [j0, j1), the content's last block unpadded.
  HRESULT ReadBlocks(uint64_t j0, uint64_t j1, std::vector<unsigned char>* plain) const {
    // The number of the last stored block. Content of exactly 4096 bytes has last = 1, a block
    // made of 16 bytes of padding and nothing else.
    const uint64_t last = length / Bs();
    // `j0` must not lie beyond the last block, or `to` would fall below `from`. For 5000 bytes,
    // blocks [0, 2) cover 0 to 5008, the stored length.
    const uint64_t from = j0 * Bs(), to = std::min(j1 * Bs(), Stored(length));
    std::vector<unsigned char> raw(to - from);
    if (HRESULT hr = ReadAt(file, dataStart + from, raw.data(), raw.size()); FAILED(hr)) return hr;
    // The range is final when it includes the last block; only then is padding expected and
    // removed.
    return CipherBlocks(*key, false, j0, j1 > last, raw.data(), raw.size(), plain);
  }

  // Replaces content range [offset, offset + count) with `data` (zeros when
  // null), filling any gap after the old end with zeros. Rewritten are the
  // blocks from the one holding min(offset, old end) to the one holding the
  // write's end, and on to the new last block when the content grows.
  HRESULT Write(uint64_t offset, uint64_t count, const unsigned char* data) {
    if (count == 0) return S_OK;
    const uint64_t bs = Bs();
    // Callers keep `offset` small enough that the sum cannot wrap round.
    const uint64_t end = offset + count, newLength = std::max(length, end);
    // A write beyond the old end starts at the block of the old end, whose padding must give way
    // to zeros. With length 5000 and 100 bytes at 6000, first is block 1 and newLength 6100.
    const uint64_t first = std::min(offset, length) / bs, finalBlock = newLength / bs;
    // Growth moves the padding, so rewriting goes on to the new last block. Without growth the
    // blocks after the write stay as they are, since each has its own IV.
    const uint64_t lastWritten = newLength > length ? finalBlock : (end - 1) / bs;
    const uint64_t runBlocks = std::max<uint64_t>(1, kRunBytes / bs);
    for (uint64_t j0 = first; j0 <= lastWritten; j0 += runBlocks) {
      const uint64_t j1 = std::min(lastWritten + 1, j0 + runBlocks);
      // Starts as zeros, which is what fills a gap. A run may be empty when the new length ends on
      // a block boundary; it then seals to padding alone.
      const uint64_t from = j0 * bs, to = std::min(j1 * bs, newLength);
      std::vector<unsigned char> plain(to - from, 0);
      // Old bytes the write keeps: blocks with old content it does not cover.
      for (uint64_t j = j0; j < j1; ++j) {
        const uint64_t oldEnd = std::min((j + 1) * bs, length);
        // Skips a block that has no old content or whose old content is entirely overwritten,
        // which saves reading and deciphering it.
        if (j * bs >= oldEnd || (offset <= j * bs && end >= oldEnd)) continue;
        std::vector<unsigned char> old;
        // Reads by the old `length`, which is why that member must not change until the loop is
        // done.
        if (HRESULT hr = ReadBlocks(j, j + 1, &old); FAILED(hr)) return hr;
        memcpy(plain.data() + (j * bs - from), old.data(), std::min<size_t>(old.size(), to - j * bs));
        OPENSSL_cleanse(old.data(), old.size());
      }
      // The part of the data that falls in this run. A run that holds just gap or padding has a >=
      // b and copies nothing.
      const uint64_t a = std::max(offset, from), b = std::min(end, to);
      if (a < b) {
        if (data) memcpy(plain.data() + (a - from), data + (a - offset), b - a);
        else memset(plain.data() + (a - from), 0, b - a);
      }
      std::vector<unsigned char> sealed;
      // Padding is added only in the run that holds the last block of the new content.
      HRESULT hr = CipherBlocks(*key, true, j0, j1 > finalBlock, plain.data(), plain.size(), &sealed);
      OPENSSL_cleanse(plain.data(), plain.size());
      if (SUCCEEDED(hr)) hr = WriteAt(file, dataStart + from, sealed.data(), sealed.size());
      if (FAILED(hr)) return hr;
    }
    // Set after the final run has been written, so the length is not raised for content that
    // failed to reach the file.
    length = newLength;
    return S_OK;
  }

  // Shortens the content to `newLength`, which must be below the current length. The block holding
  // the new end is read, cut and sealed again as the final one, and earlier blocks are untouched.
  HRESULT Cut(uint64_t newLength) {
    const uint64_t bs = Bs(), j = newLength / bs;
    std::vector<unsigned char> plain;
    if (HRESULT hr = ReadBlocks(j, j + 1, &plain); FAILED(hr)) return hr;
    // Cutting 5000 to 4096 bytes gives j = 1 and an empty rest, which seals to 16 bytes of
    // padding; the file then ends at dataStart + 4112.
    plain.resize(newLength - j * bs);
    std::vector<unsigned char> sealed;
    HRESULT hr = CipherBlocks(*key, true, j, true, plain.data(), plain.size(), &sealed);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (SUCCEEDED(hr)) hr = WriteAt(file, dataStart + j * bs, sealed.data(), sealed.size());
    // Cuts the file at its current pointer, which WriteAt left right behind the new last block.
    // Nothing that moves the pointer may come between the two.
    if (SUCCEEDED(hr) && !SetEndOfFile(file)) hr = LastFileError();
    if (SUCCEEDED(hr)) length = newLength;
    return hr;
  }
};

namespace {

// Whether two Windows paths name one file, by their full forms.
std::u16string FullPath(LPCWSTR path) {
  WCHAR buf[MAX_PATH * 4];
  const DWORD n = GetFullPathNameW(path, MAX_PATH * 4, buf, nullptr);
  // Returns the full form of the path, or the path as given when it cannot be resolved or does not
  // fit the buffer.
  return n > 0 && n < MAX_PATH * 4 ? std::u16string(buf, n) : std::u16string(path);
}

// Shares reading, writing and deletion, so looking at a file does not get in the way of programs
// that use it.
HANDLE OpenForReading(LPCWSTR path) {
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// Null for anything that is not an open protected file, so the calls below need one test.
IPC_FILE_HANDLE FileHandle(IPC_FILE_HANDLE h) { return IsHandle(h, 3) ? h : nullptr; }

}  // namespace

// Looks at the header's shape alone, without key or server. PROTECTED therefore does not promise
// that the user may open the file or that its MAC is right.
extern "C" HRESULT IpcfIsFileEncrypted(LPCWSTR path, DWORD* status) {
  if (!path || !*path || !status) return E_INVALIDARG;
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) return LastFileError();
  FileHeader h;
  const HRESULT hr = ReadHeader(file, &h);
  CloseHandle(file);
  // Missing magic is an answer, not an error; a damaged header, however, is returned as a failure
  // and leaves `status` unset.
  if (hr == kNotProtected) {
    *status = IPCF_FILE_STATUS_PLAIN;
    return S_OK;
  }
  if (FAILED(hr)) return hr;
  *status = IPCF_FILE_STATUS_PROTECTED;
  return S_OK;
}

extern "C" HRESULT IpcfGetSerializedLicenseFromFile(LPCWSTR path, IPC_BUFFER** license) {
  if (!path || !*path || !license) return E_INVALIDARG;
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) return LastFileError();
  FileHeader h;
  const HRESULT hr = ReadHeader(file, &h);
  CloseHandle(file);
  if (FAILED(hr)) return hr;
  IPC_BUFFER in{h.licence.data(), static_cast<DWORD>(h.licence.size())};
  Licence lic;
  std::string bytes;
  // Checks the signature before the bytes are handed out. No key is fetched, so no rights are
  // needed.
  if (HRESULT v = ReadSigned(&in, &lic, &bytes); FAILED(v)) return v;
  void* out = Build([&](Pack& p) {
    const size_t at = p.Take(sizeof(IPC_BUFFER));
    const size_t data = p.Take(bytes.size(), 1);
    if (auto* b = p.At<IPC_BUFFER>(at)) {
      b->data = p.At<char>(data);
      b->size = static_cast<DWORD>(bytes.size());
      memcpy(b->data, bytes.data(), bytes.size());
    }
  });
  if (!out) return E_OUTOFMEMORY;
  *license = static_cast<IPC_BUFFER*>(out);
  return S_OK;
}

extern "C" HRESULT IpcfOpenFileOnHandle(HANDLE file, const IPC_PROMPT_CONTEXT* promptContext, DWORD flags,
                                        IPC_FILE_HANDLE* protectedFile) {
  if (!file || file == INVALID_HANDLE_VALUE || flags != 0 || !protectedFile || BadPrompt(promptContext))
    return E_INVALIDARG;
  // Reads and checks in a fixed order: the header's shape, then the key its licence grants, then
  // the MAC under that key, then the last block for the length. No handle is registered until they
  // have all succeeded.
  FileHeader h;
  if (HRESULT hr = ReadHeader(file, &h); FAILED(hr)) return hr;
  // Without a prompt context nothing is shown.
  IPC_PROMPT_CONTEXT silent{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr, nullptr, nullptr};
  IPC_BUFFER licence{h.licence.data(), static_cast<DWORD>(h.licence.size())};
  auto object = std::make_unique<IpcFileObject>();
  if (HRESULT hr = AcquireKey(&licence, promptContext ? promptContext : &silent, &object->key); FAILED(hr)) return hr;
  const std::string mac = HeaderMac(*object->key, h.prefix);
  // Detects a header altered after it was written or a licence whose key does not belong to this
  // file. The comparison takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(mac.data(), h.mac.data(), kMacBytes) != 0) return kLicenceDamaged;
  object->file = file;
  object->dataStart = h.dataStart;
  // The content's length is what its last block holds once unpadded.
  const uint64_t stored = h.fileSize - h.dataStart, bs = object->key->blockSize;
  // The key may come from a cached record instead of NewKey, so its block size is checked before
  // it is used as a divisor.
  if (bs != 16 && bs != 4096) return kLicenceDamaged;
  // Start of the last key block. For 5008 stored bytes this is 5007 / 4096 * 4096 = 4096; the
  // minus one keeps a full last block from being passed over when `stored` is a multiple of bs.
  const uint64_t from = (stored - 1) / bs * bs;
  std::vector<unsigned char> raw(stored - from), tail;
  if (HRESULT hr = ReadAt(file, h.dataStart + from, raw.data(), raw.size()); FAILED(hr)) return hr;
  if (HRESULT hr = CipherBlocks(*object->key, false, from / bs, true, raw.data(), raw.size(), &tail); FAILED(hr))
    return hr;
  // In that example the last 912 bytes decipher to 904, and the length is 4096 + 904 = 5000.
  object->length = from + tail.size();
  OPENSSL_cleanse(tail.data(), tail.size());
  *protectedFile = AddHandle(object.release(), 3);
  return S_OK;
}

extern "C" HRESULT IpcfReadFile(IPC_FILE_HANDLE protectedFile, ULONGLONG offset, DWORD count, LPVOID buffer,
                                DWORD* read) {
  // Reads in runs of up to 1 MiB of key blocks and copies the wanted part of each. `read` is set
  // at the end, although `buffer` may already hold earlier runs if a later one fails.
  IpcFileObject* f = FileHandle(protectedFile);
  if (!f || (!buffer && count) || !read) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(f->lock);
  // Starting at or after the end is no error and reads 0 bytes. Comparing first keeps the
  // subtraction from wrapping.
  const uint64_t n = offset >= f->length ? 0 : std::min<uint64_t>(count, f->length - offset);
  const uint64_t bs = f->Bs(), runBlocks = std::max<uint64_t>(1, kRunBytes / bs);
  auto* out = static_cast<unsigned char*>(buffer);
  for (uint64_t at = offset; at < offset + n;) {
    // Rounds outwards to whole blocks. For 200 bytes at 4000 the range is [0, 4199 / 4096 + 1) =
    // [0, 2), of which bytes 4000 to 4199 are copied.
    const uint64_t j0 = at / bs, j1 = std::min((offset + n - 1) / bs + 1, j0 + runBlocks);
    std::vector<unsigned char> plain;
    if (HRESULT hr = f->ReadBlocks(j0, j1, &plain); FAILED(hr)) return hr;
    // The blocks gave fewer bytes than the length promises, for instance because the file changed
    // meanwhile. Without this test `take` would be zero or wrap and the loop would go wrong.
    if (j0 * bs + plain.size() <= at) return kLicenceDamaged;
    const uint64_t take = std::min<uint64_t>(offset + n, j0 * bs + plain.size()) - at;
    memcpy(out + (at - offset), plain.data() + (at - j0 * bs), take);
    OPENSSL_cleanse(plain.data(), plain.size());
    at += take;
  }
  *read = static_cast<DWORD>(n);
  return S_OK;
}

extern "C" HRESULT IpcfWriteFile(IPC_FILE_HANDLE protectedFile, ULONGLONG offset, DWORD count, LPCVOID data,
                                 DWORD* written) {
  IpcFileObject* f = FileHandle(protectedFile);
  // The limit on `offset` keeps offset + count, with its 32-bit count, from overflowing in Write.
  if (!f || (!data && count) || offset > UINT64_MAX / 2) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(f->lock);
  // A count of 0 succeeds without touching the file, even at an offset beyond the end.
  if (HRESULT hr = f->Write(offset, count, static_cast<const unsigned char*>(data)); FAILED(hr)) return hr;
  if (written) *written = count;
  return S_OK;
}

extern "C" HRESULT IpcfSetEndOfFile(IPC_FILE_HANDLE protectedFile, ULONGLONG length) {
  IpcFileObject* f = FileHandle(protectedFile);
  if (!f || length > UINT64_MAX / 2) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(f->lock);
  // Extending is a write of zeros from the old end on; null data tells Write to supply them.
  if (length > f->length) return f->Write(f->length, length - f->length, nullptr);
  if (length < f->length) return f->Cut(length);
  return S_OK;
}

extern "C" HRESULT IpcfLogicalFileRangeToRawFileRange(IPC_FILE_HANDLE protectedFile, ULONGLONG offset,
                                                      ULONGLONG length, ULONGLONG* rawStart, ULONGLONG* rawEnd) {
  // Plain and stored bytes correspond one to one after the header, so both ends are simply shifted
  // by dataStart. With dataStart 1048 and 5000 content bytes, the range (4000, 2000) is cut to raw
  // 5048 to 6048. The padding is left out.
  IpcFileObject* f = FileHandle(protectedFile);
  if (!f || !rawStart || !rawEnd) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(f->lock);
  const uint64_t start = std::min<uint64_t>(offset, f->length);
  // Compares with what remains instead of adding first, so a huge `length` meaning "to the end"
  // cannot overflow.
  const uint64_t end = length > f->length - start ? f->length : start + length;
  *rawStart = f->dataStart + start;
  *rawEnd = f->dataStart + end;
  return S_OK;
}

namespace {

// Encrypts the open input into the new file `out` under the header.
HRESULT WriteProtected(HANDLE in, HANDLE out, const IpcKeyObject& key, const std::string& header) {
  // `header` must have been made with the same `key`, or the file could not be opened again.
  HRESULT hr = WriteAt(out, 0, header.data(), header.size());
  const size_t chunk = kRunBytes;  // a whole number of key blocks
  std::vector<unsigned char> plain(chunk), sealed;
  uint64_t block = 0, at = header.size();
  for (bool final = false; SUCCEEDED(hr) && !final;) {
    size_t got = 0;
    // A read may return fewer bytes than asked, so it repeats until the chunk is full or a read
    // gives 0, the end of the input.
    for (DWORD n = 1; SUCCEEDED(hr) && got < chunk && n > 0; got += n) {
      n = 0;
      if (!ReadFile(in, plain.data() + got, static_cast<DWORD>(chunk - got), &n, nullptr)) hr = LastFileError();
    }
    // A short chunk ends the content. Input of exactly 1 MiB fills the first chunk, and a second
    // pass with 0 bytes writes the padding block that readers expect.
    final = got < chunk;
    if (SUCCEEDED(hr)) hr = CipherBlocks(key, true, block, final, plain.data(), got, &sealed);
    if (SUCCEEDED(hr)) hr = WriteAt(out, at, sealed.data(), sealed.size());
    at += sealed.size();
    // Each chunk continues the block numbers, 256 further for 4096-byte blocks, so the IVs match
    // those used by random access later.
    block += chunk / key.blockSize;
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  return hr;
}

}  // namespace

extern "C" HRESULT IpcfEncryptFile(LPCWSTR inputPath, LPCVOID license, DWORD licenseType, DWORD flags,
                                   const IPC_PROMPT_CONTEXT* promptContext, LPCWSTR outputFolder,
                                   LPWSTR* outputPath) {
  auto* handle = static_cast<IPC_LICENSE_HANDLE>(const_cast<void*>(license));
  if (!inputPath || !*inputPath || licenseType != IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE || !IsHandle(handle, 1) ||
      (flags & ~IPCF_ENCRYPT_FLAG_REMOVE_PLAIN_INPUT) || !outputPath || BadPrompt(promptContext))
    return E_INVALIDARG;
  // The output: the input's name with its extension replaced by ".ppdf", in
  // the output folder or beside the input.
  const std::u16string input = FullPath(inputPath);
  const size_t cut = input.rfind(u'\\');
  std::u16string name = cut == std::u16string::npos ? input : input.substr(cut + 1);
  const size_t dot = name.rfind(u'.');
  // The last dot counts: "a.tar.gz" becomes "a.tar.ppdf". A name that merely begins with a dot
  // keeps it, so ".profile" becomes ".profile.ppdf".
  if (dot != std::u16string::npos && dot > 0) name.resize(dot);
  if (name.empty()) return E_INVALIDARG;
  std::u16string folder = outputFolder && *outputFolder ? FullPath(outputFolder)
                                                        : (cut == std::u16string::npos ? u"" : input.substr(0, cut));
  while (!folder.empty() && (folder.back() == u'\\' || folder.back() == u'/')) folder.pop_back();
  const std::u16string output = folder + u"\\" + name + u".ppdf";

  // Opened before the licence is signed, so a missing input fails without contacting the server.
  // Sharing is for reading only, which keeps others from changing the input while it is encrypted.
  HANDLE in = CreateFileW(input.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return LastFileError();
  Licence lic = handle->licence;
  std::unique_ptr<IpcKeyObject> key;
  std::string licence;
  // Signs a copy of the licence and makes a new content key for this file; the caller's handle
  // stays as it was.
  if (HRESULT hr = SignLicence(&lic, promptContext, &key, &licence); FAILED(hr)) {
    CloseHandle(in);
    return hr;
  }
  // Written under a temporary name first, so a failure leaves any earlier
  // file of the output's name as it was.
  WCHAR temp[MAX_PATH];
  // Creates an empty file in the output folder itself, so the later rename stays on one volume.
  // The error is saved before CloseHandle can change it.
  if (!GetTempFileNameW(folder.c_str(), u"ipc", 0, temp)) {
    const HRESULT hr = LastFileError();
    CloseHandle(in);
    return hr;
  }
  HANDLE out = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  HRESULT hr = out == INVALID_HANDLE_VALUE ? LastFileError() : WriteProtected(in, out, *key, NewHeader(*key, licence));
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  // Both handles are closed before the move. The output may have the input's own name, and the
  // open input would prevent its being replaced.
  CloseHandle(in);
  if (SUCCEEDED(hr) && !MoveFileExW(temp, output.c_str(), MOVEFILE_REPLACE_EXISTING)) hr = LastFileError();
  // Removes the temporary file after a failure in writing or in moving; an existing output keeps
  // its old content.
  if (FAILED(hr)) {
    DeleteFileW(temp);
    return hr;
  }
  // No plain copy may outlive the call: when the input cannot be removed, the
  // call fails and takes its output back.
  if ((flags & IPCF_ENCRYPT_FLAG_REMOVE_PLAIN_INPUT) && !qw::EqualsNoCase(input, output) &&
      !DeleteFileW(input.c_str())) {
    // Reached when the input was to be removed and could not be. An input already named ".ppdf" in
    // the same folder was replaced by the output, so the name comparison keeps the result from
    // being deleted.
    hr = LastFileError();
    DeleteFileW(output.c_str());
    return hr;
  }
  void* path = Build([&](Pack& p) { p.Str(output); });
  if (!path) return E_OUTOFMEMORY;
  *outputPath = static_cast<LPWSTR>(path);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Settings, errors, releasing

extern "C" HRESULT IpcSetGlobalProperty(DWORD propertyId, LPCVOID value) {
  if (propertyId != IPC_GLOBAL_PROP_APP_IDENTITY || !value) return E_INVALIDARG;
  const auto* id = static_cast<const IPC_APP_IDENTITY*>(value);
  // The texts behind the record are read after its size proves the expected layout.
  if (id->size != sizeof(IPC_APP_IDENTITY)) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(S().lock);
  // Stores copies, so the caller may release its texts. Null is stored as empty, and the count
  // rises even when the same identity is set again.
  S().appClientId = Text(id->clientId);
  S().appRedirectUrl = Text(id->redirectUrl);
  ++S().appIdentityCount;
  return S_OK;
}

// Searches the table for the exact result. The language argument is ignored, and an unknown result
// leaves `text` untouched.
extern "C" HRESULT IpcGetErrorMessageText(HRESULT result, DWORD, LPWSTR* text) {
  if (!text) return E_INVALIDARG;
  for (const auto& m : kMessages)
    if (m.code == result) {
      void* out = Build([&](Pack& p) { p.Str(m.text); });
      if (!out) return E_OUTOFMEMORY;
      *text = static_cast<LPWSTR>(out);
      return S_OK;
    }
  return kNoText;
}

extern "C" HRESULT IpcFreeMemory(LPVOID memory) {
  if (!memory) return S_OK;
  {
    std::lock_guard<std::mutex> g(S().lock);
    // Taking the address out of the set first makes a second release, or a pointer this client did
    // not hand out, fail here without reaching free.
    if (!S().buffers.erase(memory)) return E_INVALIDARG;
  }
  free(memory);
  return S_OK;
}

// Takes the handle out of the table under the lock, so of two closing calls only one finds it, and
// deletes the object afterwards.
extern "C" HRESULT IpcCloseHandle(IPC_HANDLE handle) {
  int kind = 0;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().handles.find(handle);
    if (it == S().handles.end()) return E_INVALIDARG;
    kind = it->second;
    S().handles.erase(it);
  }
  // The recorded kind chooses the type, since deleting through a void pointer would run no
  // destructor. For keys the destructor wipes the key bytes; for files the caller's system file
  // stays open.
  if (kind == 1) delete static_cast<const IpcLicenseObject*>(handle);
  else if (kind == 2) delete static_cast<const IpcKeyObject*>(handle);
  else delete static_cast<const IpcFileObject*>(handle);
  return S_OK;
}

// Texts and lists count as one buffer each, however many parts they contain. Open files, keys and
// licences count together as handles.
extern "C" HRESULT MsipcGetOutstanding(DWORD* buffers, DWORD* handles) {
  if (!buffers || !handles) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(S().lock);
  *buffers = static_cast<DWORD>(S().buffers.size());
  *handles = static_cast<DWORD>(S().handles.size());
  return S_OK;
}

extern "C" HRESULT MsipcIsWindowProtected(HWND window, BOOL* isProtected, DWORD* protectedCount) {
  if (!isProtected || !protectedCount) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(S().lock);
  *isProtected = S().protectedWindows.count(window) ? TRUE : FALSE;
  *protectedCount = static_cast<DWORD>(S().protectedWindows.size());
  return S_OK;
}

extern "C" HRESULT MsipcGetAppIdentity(DWORD* registrations, LPWSTR* clientId, LPWSTR* redirectUrl) {
  if (!registrations || !clientId || !redirectUrl) return E_INVALIDARG;
  // Copied out under the lock and packed after it is released: Build allocates through Alloc,
  // which would otherwise wait for the mutex this thread already holds.
  std::u16string id, redirect;
  {
    std::lock_guard<std::mutex> g(S().lock);
    *registrations = S().appIdentityCount;
    id = S().appClientId;
    redirect = S().appRedirectUrl;
  }
  void* idCopy = Build([&](Pack& p) { p.Str(id); });
  if (!idCopy) return E_OUTOFMEMORY;
  void* redirectCopy = Build([&](Pack& p) { p.Str(redirect); });
  if (!redirectCopy) {
    // Gives back the first text when the second cannot be made, so a failed call leaves no buffer
    // registered.
    IpcFreeMemory(idCopy);
    return E_OUTOFMEMORY;
  }
  *clientId = static_cast<LPWSTR>(idCopy);
  *redirectUrl = static_cast<LPWSTR>(redirectCopy);
  return S_OK;
}

// The total since the process began; there is no call that resets it.
extern "C" HRESULT MsipcGetPromptCount(DWORD* prompts) {
  if (!prompts) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(S().lock);
  *prompts = S().prompts;
  return S_OK;
}
