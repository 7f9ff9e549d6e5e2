// The client's exported functions over the licensing service of Core.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "Core.h"
#include "msipc/diagnostics.h"
#include "msipc/msipc.h"
#include "win32/dpapi.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

struct IpcLicenseObject {
  msipc::Licence licence;
};

struct IpcKeyObject {
  std::array<unsigned char, 16> key{};
  uint32_t blockSize = 4096;
  std::u16string user;
  std::u16string contentId;
  std::vector<std::u16string> rights;
  ~IpcKeyObject() { OPENSSL_cleanse(key.data(), key.size()); }
};

namespace {

using msipc::Licence;

// Results of this client beyond those its header names.
constexpr HRESULT kLicenceDamaged = static_cast<HRESULT>(0x8007000Du);    // ERROR_INVALID_DATA
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);          // ERROR_NOT_FOUND
constexpr HRESULT kNotAUser = static_cast<HRESULT>(0x80070005u);          // ERROR_ACCESS_DENIED
constexpr HRESULT kValidityEnded = static_cast<HRESULT>(0x80040220u);
constexpr HRESULT kBufferTooSmall = static_cast<HRESULT>(0x8007007Au);    // ERROR_INSUFFICIENT_BUFFER
constexpr HRESULT kNoText = static_cast<HRESULT>(0x8007013Du);            // ERROR_MR_MID_NOT_FOUND

struct State {
  std::mutex lock;
  std::set<void*> buffers;
  std::map<const void*, int> handles;  // 1 licence, 2 key
  std::set<HWND> protectedWindows;
  std::map<std::u16string, std::vector<Licence>> templateCache;
  std::u16string appClientId, appRedirectUrl;
  DWORD appIdentityCount = 0;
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
  explicit Pack(unsigned char* base) : base_(base) {}
  size_t Take(size_t bytes, size_t align = 8) {
    off_ = (off_ + align - 1) / align * align;
    const size_t at = off_;
    off_ += bytes;
    return at;
  }
  template <typename T>
  T* At(size_t off) const {
    return base_ ? reinterpret_cast<T*>(base_ + off) : nullptr;
  }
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

void* Alloc(size_t bytes) {
  void* p = calloc(1, bytes ? bytes : 1);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(S().lock);
  S().buffers.insert(p);
  return p;
}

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

template <typename T>
T* AddHandle(T* object, int kind) {
  std::lock_guard<std::mutex> g(S().lock);
  S().handles[object] = kind;
  return object;
}

bool IsHandle(const void* h, int kind) {
  std::lock_guard<std::mutex> g(S().lock);
  auto it = S().handles.find(h);
  return it != S().handles.end() && it->second == kind;
}

// ---------------------------------------------------------------------------
// The current user, the service and its reachability.

std::u16string CurrentUser() {
  WCHAR buf[512];
  ULONG size = 512;
  if (!GetUserNameExW(NameUserPrincipal, buf, &size)) return u"";
  return std::u16string(buf, size);
}

msipc::Service TheService() { return msipc::Service(msipc::Service::DefaultFolder()); }

bool Silent(const IPC_PROMPT_CONTEXT* prompt) { return !prompt || (prompt->flags & IPC_PROMPT_FLAG_SILENT); }

bool BadPrompt(const IPC_PROMPT_CONTEXT* prompt) { return prompt && prompt->size != sizeof(IPC_PROMPT_CONTEXT); }

// A call that talks to the licensing server. Setting MSIPC_UNREACHABLE=1
// cuts the server off; MSIPC_CONSENT scripts the consent prompt that a
// non-silent call shows: "accept", or "cancel" for the user cancelling.
HRESULT Reach(const msipc::Service& service, const IPC_PROMPT_CONTEXT* prompt) {
  if (qw::GetSetting("MSIPC_UNREACHABLE") == "1" || !service.Exists()) return IPC_E_SERVER_UNREACHABLE;
  const std::string consent = qw::GetSetting("MSIPC_CONSENT");
  if (!consent.empty() && !Silent(prompt)) {
    {
      std::lock_guard<std::mutex> g(S().lock);
      ++S().prompts;
    }
    if (consent == "cancel") return IPC_E_CANCELLED;
  }
  const auto users = service.Users();
  if (!users.empty()) {
    const std::u16string me = CurrentUser();
    bool known = false;
    for (const auto& u : users) known = known || qw::EqualsNoCase(u, me);
    if (!known) return kNotAUser;
  }
  return S_OK;
}

uint32_t ConfiguredBlockSize() { return qw::GetSetting("MSIPC_BLOCK_SIZE") == "16" ? 16 : 4096; }

const msipc::Descriptor* PickDescriptor(const std::vector<msipc::Descriptor>& ds, LCID lcid) {
  if (ds.empty()) return nullptr;
  const LCID want = lcid ? lcid : GetUserDefaultLCID();
  for (const auto& d : ds)
    if (d.lcid == want) return &d;
  return &ds.front();
}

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
  void* out = nullptr;
  switch (id) {
    case IPC_LICENSE_PROP_VALIDITY:
      if (!lic.hasValidity) return kNotFound;
      out = Build([&](Pack& p) {
        auto* t = p.At<IPC_TERM>(p.Take(sizeof(IPC_TERM)));
        if (!t) return;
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
        const size_t at = p.Take(sizeof(IPC_USER));
        LPCWSTR s = p.Str(lic.ownerId);
        if (auto* u = p.At<IPC_USER>(at)) *u = {lic.ownerType, s};
      });
      break;
    case IPC_LICENSE_PROP_USER_RIGHTS:
      if (lic.users.empty()) return kNotFound;
      out = Build([&](Pack& p) {
        const DWORD n = static_cast<DWORD>(lic.users.size());
        auto* list = p.At<IPC_USER_RIGHTS_LIST>(p.Take(IpcListSize<IPC_USER_RIGHTS_LIST>(n)));
        if (list) {
          list->size = sizeof(IPC_USER_RIGHTS_LIST);
          list->count = n;
        }
        for (DWORD i = 0; i < n; ++i) {
          const auto& u = lic.users[i];
          LPCWSTR uid = p.Str(u.id);
          auto* rights = p.At<LPCWSTR>(p.Take(sizeof(LPCWSTR) * std::max<size_t>(u.rights.size(), 1)));
          for (size_t r = 0; r < u.rights.size(); ++r) {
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
      if (lic.intranetUrl.empty() && lic.extranetUrl.empty()) return kNotFound;
      out = Build([&](Pack& p) {
        const size_t at = p.Take(sizeof(IPC_CONNECTION_INFO));
        LPCWSTR a = p.Str(lic.intranetUrl);
        LPCWSTR b = p.Str(lic.extranetUrl);
        if (auto* ci = p.At<IPC_CONNECTION_INFO>(at)) *ci = {a, b};
      });
      break;
    case IPC_LICENSE_PROP_DESCRIPTOR: {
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
      const std::u16string& s = id == IPC_LICENSE_PROP_REFERRAL_URL ? lic.referralUrl : lic.contentId;
      if (s.empty()) return kNotFound;
      out = Build([&](Pack& p) { p.Str(s); });
      break;
    }
    default:
      return E_INVALIDARG;
  }
  if (!out) return E_OUTOFMEMORY;
  *value = out;
  return S_OK;
}

std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

HRESULT ApplyProperty(Licence* lic, DWORD id, BOOL remove, LPCVOID value) {
  if (!remove && !value) return E_INVALIDARG;
  switch (id) {
    case IPC_LICENSE_PROP_VALIDITY: {
      lic->hasValidity = false;
      if (remove) return S_OK;
      const auto* t = static_cast<const IPC_TERM*>(value);
      lic->hasValidity = true;
      lic->start = (uint64_t{t->start.dwHighDateTime} << 32) | t->start.dwLowDateTime;
      lic->duration = t->duration;
      return S_OK;
    }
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
      if (list->size != sizeof(IPC_USER_RIGHTS_LIST)) return E_INVALIDARG;
      std::vector<msipc::UserRights> users;
      for (DWORD i = 0; i < list->count; ++i) {
        const IPC_USER_RIGHTS& e = list->entries[i];
        const std::u16string uid = Text(e.user.id);
        if (uid.empty() || (e.rightCount && !e.rights)) return E_INVALIDARG;
        if (e.user.type == IPC_USER_TYPE_SPECIAL) {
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
      msipc::Descriptor d{Text(t->templateId), t->lcid ? t->lcid : GetUserDefaultLCID(), Text(t->name),
                          Text(t->description), Text(t->issuerDisplayName), t->fromTemplate != 0};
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
  bytes->assign(static_cast<const char*>(buffer->data), buffer->size);
  auto body = TheService().Verify(*bytes);
  std::string type;
  if (!body || !msipc::ReadXrml(*body, lic, &type) || type != msipc::kTypePublishingLicence) return kLicenceDamaged;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Use licences: the key and the rights granted, cached for the user under
// data protection so a licence whose interval allows it opens offline.

std::string UseLicencePath(const std::string& licenceBytes) {
  std::string folder;
  if (!qw::WinPathToNative(qw::LocalAppDataFolder() + u"\\MSIPC\\UseLicenses", &folder)) return "";
  return folder + "/" + Sha256Hex(licenceBytes) + ".uli";
}

void StoreUseLicence(const std::string& licenceBytes, const IpcKeyObject& key, uint64_t expiry) {
  const std::string path = UseLicencePath(licenceBytes);
  if (path.empty()) return;
  std::string record = std::to_string(expiry) + "\n" + qw::WideToUtf8(key.user) + "\n" + std::to_string(key.blockSize) +
                       "\n" + qw::WideToUtf8(key.contentId) + "\n";
  for (const auto& r : key.rights) record += qw::WideToUtf8(r) + ",";
  record += "\n" + Hex(key.key.data(), key.key.size());
  DATA_BLOB in{static_cast<DWORD>(record.size()), reinterpret_cast<BYTE*>(record.data())};
  DATA_BLOB out{};
  const BOOL ok = CryptProtectData(&in, u"use licence", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  OPENSSL_cleanse(record.data(), record.size());
  if (!ok) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
}

std::unique_ptr<IpcKeyObject> LoadUseLicence(const std::string& licenceBytes, const std::u16string& user) {
  const std::string path = UseLicencePath(licenceBytes);
  std::ifstream f(path, std::ios::binary);
  if (path.empty() || !f) return nullptr;
  std::string blob((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return nullptr;
  std::string record(reinterpret_cast<const char*>(out.pbData), out.cbData);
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
  if (strtoull(expiry.c_str(), nullptr, 10) <= msipc::NowFileTime() || !qw::EqualsNoCase(qw::Utf8ToWide(who), user) ||
      hex.size() != 32)
    return nullptr;
  auto key = std::make_unique<IpcKeyObject>();
  for (size_t i = 0; i < 16; ++i) key->key[i] = static_cast<unsigned char>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
  OPENSSL_cleanse(hex.data(), hex.size());
  key->blockSize = static_cast<uint32_t>(atoi(bs.c_str()));
  key->user = user;
  key->contentId = qw::Utf8ToWide(cid);
  size_t b = 0;
  for (size_t c; (c = rights.find(',', b)) != std::string::npos; b = c + 1)
    key->rights.push_back(qw::Utf8ToWide(rights.substr(b, c - b)));
  return key;
}

// ---------------------------------------------------------------------------
// The block cipher: AES-128-CBC within each key block, the block's IV derived
// from its number, so every key block stands alone. The stream's final call
// is padded as PKCS #7.

void BlockIv(const IpcKeyObject& key, uint64_t block, unsigned char iv[16]) {
  unsigned char seed[16 + 9] = {0};
  memcpy(seed, key.key.data(), 16);
  memcpy(seed + 16, "block-iv", 8);
  unsigned char ivKey[32];
  unsigned int n = 0;
  EVP_Digest(seed, sizeof seed, ivKey, &n, EVP_sha256(), nullptr);
  unsigned char counter[16] = {0};
  for (int i = 0; i < 8; ++i) counter[i] = static_cast<unsigned char>(block >> (8 * i));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, ivKey, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, iv, &len, counter, 16);
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(ivKey, sizeof ivKey);
  OPENSSL_cleanse(seed, sizeof seed);
}

bool CipherRun(const IpcKeyObject& key, bool encrypt, uint64_t block, const unsigned char* in, size_t n,
               unsigned char* out) {
  unsigned char iv[16];
  BlockIv(key, block, iv);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.key.data(), iv, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1 && static_cast<size_t>(len) == n;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

HRESULT Cipher(IPC_KEY_HANDLE key, bool encrypt, DWORD firstBlock, BOOL isFinal, const BYTE* input, DWORD inputSize,
               BYTE* output, DWORD capacity, DWORD* written) {
  if (!IsHandle(key, 2) || (!input && inputSize) || !written || (!output && capacity)) return E_INVALIDARG;
  const size_t bs = key->blockSize;
  std::vector<unsigned char> data(input, input + inputSize);
  if (encrypt && isFinal) {
    const size_t pad = 16 - data.size() % 16;
    data.insert(data.end(), pad, static_cast<unsigned char>(pad));
  }
  if (data.size() % 16 != 0) return E_INVALIDARG;
  if (data.size() > capacity) return kBufferTooSmall;
  std::vector<unsigned char> result(data.size());
  for (size_t at = 0; at < data.size(); at += bs) {
    const size_t n = std::min(bs, data.size() - at);
    if (!CipherRun(*key, encrypt, uint64_t{firstBlock} + at / bs, data.data() + at, n, result.data() + at)) return E_FAIL;
  }
  size_t outSize = result.size();
  if (!encrypt && isFinal) {
    const size_t pad = outSize ? result.back() : 0;
    bool good = pad >= 1 && pad <= 16 && pad <= outSize;
    for (size_t i = 0; good && i < pad; ++i) good = result[outSize - 1 - i] == pad;
    if (!good) return kLicenceDamaged;
    outSize -= pad;
  }
  if (outSize) memcpy(output, result.data(), outSize);
  OPENSSL_cleanse(result.data(), result.size());
  OPENSSL_cleanse(data.data(), data.size());
  *written = static_cast<DWORD>(outSize);
  return S_OK;
}

struct Message {
  HRESULT code;
  const char16_t* text;
};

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
    if (connectionInfo && !msipc::SameAddress(i.intranetUrl, Text(connectionInfo->intranetUrl)) &&
        !msipc::SameAddress(i.extranetUrl, Text(connectionInfo->extranetUrl)))
      continue;
    found.push_back(std::move(i));
  }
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
  const std::u16string cacheKey =
      connectionInfo ? qw::ToLower(Text(connectionInfo->intranetUrl)) + u"|" + qw::ToLower(Text(connectionInfo->extranetUrl))
                     : u"";
  std::vector<Licence> list;
  std::u16string issuerName;
  bool cached = false;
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
      if (!connectionInfo || msipc::SameAddress(i.intranetUrl, Text(connectionInfo->intranetUrl)) ||
          msipc::SameAddress(i.extranetUrl, Text(connectionInfo->extranetUrl))) {
        issuer = &i;
        break;
      }
    }
    if (!issuer && connectionInfo) return IPC_E_SERVER_UNREACHABLE;
    if (issuer)
      for (auto& t : service.Templates())
        if (msipc::SameAddress(t.intranetUrl, issuer->intranetUrl) || msipc::SameAddress(t.extranetUrl, issuer->extranetUrl)) {
          t.issuerDisplayName = issuer->displayName;
          list.push_back(std::move(t));
        }
    std::lock_guard<std::mutex> g(S().lock);
    S().templateCache[cacheKey] = list;
  }
  void* out = Build([&](Pack& p) {
    const DWORD n = static_cast<DWORD>(list.size());
    auto* tl = p.At<IPC_TEMPLATE_LIST>(p.Take(IpcListSize<IPC_TEMPLATE_LIST>(n)));
    if (tl) tl->count = n;
    for (DWORD i = 0; i < n; ++i) {
      const msipc::Descriptor* d = PickDescriptor(list[i].descriptors, lcid);
      LPCWSTR id = p.Str(list[i].templateId);
      LPCWSTR name = p.Str(d ? d->name : u"");
      LPCWSTR desc = p.Str(d ? d->description : u"");
      LPCWSTR issuer = p.Str(list[i].issuerDisplayName);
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
  if (!issuer || !license || flags != 0) return E_INVALIDARG;
  auto* h = new IpcLicenseObject;
  h->licence.intranetUrl = Text(issuer->connectionInfo.intranetUrl);
  h->licence.extranetUrl = Text(issuer->connectionInfo.extranetUrl);
  h->licence.issuerDisplayName = Text(issuer->displayName);
  h->licence.contentId = msipc::NewGuid();
  h->licence.blockSize = ConfiguredBlockSize();
  *license = AddHandle(h, 1);
  return S_OK;
}

extern "C" HRESULT IpcCreateLicenseFromTemplateID(LPCWSTR templateId, DWORD flags, IPC_LICENSE_HANDLE* license) {
  if (!templateId || !*templateId || !license || flags != 0) return E_INVALIDARG;
  const msipc::Service service = TheService();
  if (HRESULT hr = Reach(service, nullptr); FAILED(hr)) return hr;
  auto tpl = service.FindTemplate(templateId);
  if (!tpl) return kNotFound;
  // Setting MSIPC_EXPIRED_TEMPLATES: template identifiers separated by ';'
  // (or "*") that the server treats as expired.
  const std::u16string expired = qw::Utf8ToWide(";" + qw::GetSetting("MSIPC_EXPIRED_TEMPLATES") + ";");
  const uint64_t now = msipc::NowFileTime();
  if (expired == u";*;" || qw::ToLower(expired).find(u";" + qw::ToLower(tpl->templateId) + u";") != std::u16string::npos ||
      (tpl->hasValidity && tpl->start + tpl->duration <= now))
    return IPC_E_TEMPLATE_EXPIRED;
  auto* h = new IpcLicenseObject;
  Licence& lic = h->licence;
  lic = std::move(*tpl);
  lic.fromTemplate = true;
  for (auto& d : lic.descriptors) {
    d.templateId = lic.templateId;
    d.fromTemplate = true;
  }
  for (const auto& i : service.Issuers())
    if (msipc::SameAddress(i.intranetUrl, lic.intranetUrl)) lic.issuerDisplayName = i.displayName;
  for (auto& d : lic.descriptors) d.issuerDisplayName = lic.issuerDisplayName;
  if (lic.expiryDays > 0) {
    lic.hasValidity = true;
    lic.start = now;
    lic.duration = uint64_t{lic.expiryDays} * 86400ull * 10000000ull;
    lic.expiryDays = 0;
  }
  lic.contentId = msipc::NewGuid();
  lic.blockSize = ConfiguredBlockSize();
  *license = AddHandle(h, 1);
  return S_OK;
}

extern "C" HRESULT IpcSetLicenseProperty(IPC_LICENSE_HANDLE license, DWORD propertyId, BOOL remove, LPCVOID value) {
  if (!IsHandle(license, 1)) return E_INVALIDARG;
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
  if (key && key->contentId != lic.contentId) return E_INVALIDARG;
  const bool everyone = propertyId == IPC_LICENSE_PROP_OWNER || propertyId == IPC_LICENSE_PROP_CONNECTION_INFO ||
                        propertyId == IPC_LICENSE_PROP_DESCRIPTOR || propertyId == IPC_LICENSE_PROP_REFERRAL_URL ||
                        propertyId == IPC_LICENSE_PROP_CONTENT_ID;
  if (!key && !everyone) return kNotAUser;
  return PackProperty(lic, propertyId, lcid, value);
}

namespace {

std::unique_ptr<IpcKeyObject> NewKey(const Licence& lic, std::vector<std::u16string> rights) {
  auto key = std::make_unique<IpcKeyObject>();
  key->blockSize = lic.blockSize == 16 ? 16 : 4096;
  key->user = CurrentUser();
  key->contentId = lic.contentId;
  key->rights = std::move(rights);
  return key;
}

}  // namespace

extern "C" HRESULT IpcSerializeLicense(LPCVOID license, DWORD licenseType, DWORD flags,
                                       const IPC_PROMPT_CONTEXT* promptContext, IPC_KEY_HANDLE* key,
                                       IPC_BUFFER** licenseBytes) {
  auto* handle = static_cast<IPC_LICENSE_HANDLE>(const_cast<void*>(license));
  if (licenseType != IPC_SERIALIZE_SOURCE_LICENSE_HANDLE || !IsHandle(handle, 1) || !licenseBytes ||
      (flags & ~IPC_SERIALIZE_FLAG_TEMPLATE) || BadPrompt(promptContext))
    return E_INVALIDARG;
  Licence lic = handle->licence;
  std::string text;
  std::unique_ptr<IpcKeyObject> made;
  if (flags & IPC_SERIALIZE_FLAG_TEMPLATE) {
    if (lic.templateId.empty()) lic.templateId = msipc::NewGuid();
    lic.hasOwner = false;
    lic.contentId.clear();
    lic.fromTemplate = false;
    text = msipc::WriteXrml(lic, msipc::kTypeTemplate, msipc::NowFileTime());
  } else {
    const msipc::Service service = TheService();
    if (HRESULT hr = Reach(service, promptContext); FAILED(hr)) return hr;
    if (!lic.hasOwner) {
      lic.hasOwner = true;
      lic.ownerType = IPC_USER_TYPE_EMAIL;
      lic.ownerId = CurrentUser();
    }
    made = NewKey(lic, {u"OWNER"});
    if (RAND_bytes(made->key.data(), static_cast<int>(made->key.size())) != 1) return E_FAIL;
    std::string raw(reinterpret_cast<const char*>(made->key.data()), made->key.size());
    auto wrapped = service.WrapKey(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    if (!wrapped) return E_FAIL;
    lic.wrappedKey = *wrapped;
    auto signedText = service.Sign(msipc::WriteXrml(lic, msipc::kTypePublishingLicence, msipc::NowFileTime()));
    if (!signedText) return E_FAIL;
    text = std::move(*signedText);
  }
  void* out = Build([&](Pack& p) {
    const size_t at = p.Take(sizeof(IPC_BUFFER));
    const size_t data = p.Take(text.size(), 1);
    if (auto* b = p.At<IPC_BUFFER>(at)) {
      b->data = p.At<char>(data);
      b->size = static_cast<DWORD>(text.size());
      memcpy(b->data, text.data(), text.size());
    }
  });
  if (!out) return E_OUTOFMEMORY;
  *licenseBytes = static_cast<IPC_BUFFER*>(out);
  if (key) *key = made ? AddHandle(made.release(), 2) : nullptr;
  return S_OK;
}

// ---------------------------------------------------------------------------
// Keys

extern "C" HRESULT IpcGetKey(const IPC_BUFFER* license, DWORD flags, const IPC_PROMPT_CONTEXT* promptContext,
                             LPVOID reserved, IPC_KEY_HANDLE* key) {
  if (!key || flags != 0 || reserved || BadPrompt(promptContext)) return E_INVALIDARG;
  Licence lic;
  std::string bytes;
  if (HRESULT hr = ReadSigned(license, &lic, &bytes); FAILED(hr)) return hr;
  const std::u16string me = CurrentUser();
  const msipc::Service service = TheService();
  const HRESULT reach = Reach(service, promptContext);
  if (reach == IPC_E_SERVER_UNREACHABLE) {
    auto cached = LoadUseLicence(bytes, me);
    if (!cached) return reach;
    *key = AddHandle(cached.release(), 2);
    return S_OK;
  }
  if (FAILED(reach)) return reach;
  const uint64_t now = msipc::NowFileTime();
  if (lic.hasValidity && (now < lic.start || now >= lic.start + lic.duration)) return kValidityEnded;
  const bool isOwner = lic.hasOwner && lic.ownerType == IPC_USER_TYPE_EMAIL && qw::EqualsNoCase(lic.ownerId, me);
  std::vector<std::u16string> rights;
  for (const auto& u : lic.users) {
    const bool match = u.type == IPC_USER_TYPE_EMAIL ? qw::EqualsNoCase(u.id, me)
                                                     : qw::EqualsNoCase(u.id, IPC_USER_ANYONE) ||
                                                           (qw::EqualsNoCase(u.id, IPC_USER_OWNER) && isOwner);
    if (!match) continue;
    for (const auto& r : u.rights) {
      bool have = false;
      for (const auto& x : rights) have = have || qw::EqualsNoCase(x, r);
      if (!have) rights.push_back(r);
    }
  }
  if (rights.empty()) return IPC_E_NO_RIGHTS;
  auto raw = service.UnwrapKey(lic.wrappedKey);
  if (!raw || raw->size() != 16) return kLicenceDamaged;
  auto made = NewKey(lic, std::move(rights));
  memcpy(made->key.data(), raw->data(), 16);
  OPENSSL_cleanse(raw->data(), raw->size());
  // Interval 0 (or application data "NOLICCACHE" = "1"): the server is asked
  // every time, so nothing is cached.
  std::optional<DWORD> interval = lic.interval;
  for (const auto& nv : lic.appData)
    if (nv.name == u"NOLICCACHE" && nv.value == u"1") interval = 0;
  if (!interval || *interval > 0) {
    uint64_t expiry = lic.hasValidity ? lic.start + lic.duration : UINT64_MAX / 2;
    if (interval) expiry = std::min<uint64_t>(expiry, now + uint64_t{*interval} * 86400ull * 10000000ull);
    StoreUseLicence(bytes, *made, expiry);
  }
  *key = AddHandle(made.release(), 2);
  return S_OK;
}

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
  for (const auto& r : key->rights) yes = yes || qw::EqualsNoCase(r, right) || qw::EqualsNoCase(r, u"OWNER");
  *granted = yes ? TRUE : FALSE;
  return S_OK;
}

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
  S().protectedWindows.insert(window);
  return S_OK;
}

extern "C" HRESULT IpcUnprotectWindow(HWND window) {
  if (!window) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(S().lock);
  S().protectedWindows.erase(window);
  return S_OK;
}

// ---------------------------------------------------------------------------
// Whole-file protection: the protected-file format is not built yet.

extern "C" HRESULT IpcfIsFileEncrypted(LPCWSTR, DWORD*) { return E_NOTIMPL; }
extern "C" HRESULT IpcfGetSerializedLicenseFromFile(LPCWSTR, IPC_BUFFER**) { return E_NOTIMPL; }
extern "C" HRESULT IpcfOpenFileOnHandle(HANDLE, const IPC_PROMPT_CONTEXT*, DWORD, IPC_FILE_HANDLE*) { return E_NOTIMPL; }
extern "C" HRESULT IpcfReadFile(IPC_FILE_HANDLE, ULONGLONG, DWORD, LPVOID, DWORD*) { return E_NOTIMPL; }
extern "C" HRESULT IpcfWriteFile(IPC_FILE_HANDLE, ULONGLONG, DWORD, LPCVOID, DWORD*) { return E_NOTIMPL; }
extern "C" HRESULT IpcfSetEndOfFile(IPC_FILE_HANDLE, ULONGLONG) { return E_NOTIMPL; }
extern "C" HRESULT IpcfLogicalFileRangeToRawFileRange(IPC_FILE_HANDLE, ULONGLONG, ULONGLONG, ULONGLONG*, ULONGLONG*) {
  return E_NOTIMPL;
}
extern "C" HRESULT IpcfEncryptFile(LPCWSTR, LPCVOID, DWORD, DWORD, const IPC_PROMPT_CONTEXT*, LPCWSTR, LPWSTR*) {
  return E_NOTIMPL;
}

// ---------------------------------------------------------------------------
// Settings, errors, releasing

extern "C" HRESULT IpcSetGlobalProperty(DWORD propertyId, LPCVOID value) {
  if (propertyId != IPC_GLOBAL_PROP_APP_IDENTITY || !value) return E_INVALIDARG;
  const auto* id = static_cast<const IPC_APP_IDENTITY*>(value);
  if (id->size != sizeof(IPC_APP_IDENTITY)) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(S().lock);
  S().appClientId = Text(id->clientId);
  S().appRedirectUrl = Text(id->redirectUrl);
  ++S().appIdentityCount;
  return S_OK;
}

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
    if (!S().buffers.erase(memory)) return E_INVALIDARG;
  }
  free(memory);
  return S_OK;
}

extern "C" HRESULT IpcCloseHandle(IPC_HANDLE handle) {
  int kind = 0;
  {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().handles.find(handle);
    if (it == S().handles.end()) return E_INVALIDARG;
    kind = it->second;
    S().handles.erase(it);
  }
  if (kind == 1) delete static_cast<const IpcLicenseObject*>(handle);
  else delete static_cast<const IpcKeyObject*>(handle);
  return S_OK;
}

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
    IpcFreeMemory(idCopy);
    return E_OUTOFMEMORY;
  }
  *clientId = static_cast<LPWSTR>(idCopy);
  *redirectUrl = static_cast<LPWSTR>(redirectCopy);
  return S_OK;
}

extern "C" HRESULT MsipcGetPromptCount(DWORD* prompts) {
  if (!prompts) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(S().lock);
  *prompts = S().prompts;
  return S_OK;
}
