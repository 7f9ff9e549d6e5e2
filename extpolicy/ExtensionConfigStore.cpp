/*
 * Keeps the settings of rights-management services by address, in memory and in a sealed XML file.
 * Load fills the records from the file; Refresh asks a service, and StoreExConfiguration checks
 * the answer before it replaces the record and writes the file. Both paths take settings only when
 * VerifyConfiguration finds them signed under a trusted key. The critical section guards m_records
 * and m_cachedText, the file's text in UTF-8, while m_busy lets one refresh run at a time.
 * WriteServer edits m_cachedText and not the file, so Load has to come first or the file's earlier
 * entries are lost.
 */
#include "extpolicy/ExtensionConfigStore.h"

#include <string.h>

#include <algorithm>
#include <thread>

#include "extpolicy/ServiceClient.h"
#include "extpolicy/ServiceMessages.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/dpapi.h"
#include "win32/files.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// The administrator's policy key of the plug-in, where the service's request key is set too.
// Room for many keys; a larger value is not a list of keys.
constexpr DWORD kMaxTrustedKeysBytes = 1u << 20;

// Wipes a buffer that held the configuration (its passwords among it).
void Wipe(void* data, size_t size) {
  // explicit_bzero is used because a plain memset on a buffer that is not read again may be
  // optimized away.
  if (data && size) explicit_bzero(data, size);
}
void Wipe(std::string& text) { Wipe(text.data(), text.size()); }
void Wipe(std::u16string& text) { Wipe(text.data(), text.size() * sizeof(char16_t)); }

// Gives an empty string when the node has no tag name; callers take that as the sign of a node
// that is not an element and pass over it.
std::string TagOf(XmlElem element) {
  CHostByteString name;
  HostXmlGetTagName(element, 0, name);
  const char* text = HostByteStringGetCStr(name);
  return text ? text : "";
}

// Returns an empty text both for a missing attribute and for an empty one; `present` tells the two
// apart where that matters, as for the signature attributes.
std::u16string AttrText(XmlElem element, const char* name, bool* present = nullptr) {
  CHostWideString value;
  const BOOL found = HostXmlGetAttr(element, name, value);
  if (present) *present = found != 0;
  return found ? std::u16string(value.Text()) : std::u16string();
}

int32_t AttrInt(XmlElem element, const char* name) {
  // Starts at 0 so that an attribute the call does not fill in counts as 0, which the callers read
  // as "off".
  int32_t value = 0;
  HostXmlGetAttrInt(element, name, &value);
  return value;
}

std::string BytesOf(BStr text) {
  const char* data = HostByteStringGetCStr(text);
  const int32_t length = HostByteStringGetLength(text);
  // Copies by length and not up to the first zero, because decoded keys and signatures may hold
  // zero bytes.
  return data && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string ToUtf8(const WCHAR* text) {
  if (!text || !*text) return {};
  CHostWideString wide(text, -1);
  CHostByteString utf8;
  HostWideStringToUTF8(wide, utf8);
  return BytesOf(utf8);
}

// Parses UTF-8 text into a tree; null when it is not XML.
XmlElem ParseUtf8(const std::string& utf8) {
  if (utf8.empty()) return nullptr;
  return HostXmlParse(utf8.data(), static_cast<uint32_t>(utf8.size()), 0, nullptr);
}

// The exact bytes matter here: signatures are checked over this text, and StoreExConfiguration
// compares it to see whether a configuration has changed.
std::string Serialize(XmlElem element) {
  CHostByteString out;
  HostXmlSerialize(element, out);
  return BytesOf(out);
}

// The first child that is an element, or null.
XmlElem FirstElementChild(XmlElem element) {
  const int32_t count = HostXmlCountChildren(element);
  for (int32_t i = 0; i < count; ++i) {
    XmlElem child = HostXmlGetChild(element, i);
    if (child && !TagOf(child).empty()) return child;
  }
  return nullptr;
}

bool HasElementChild(XmlElem element) { return FirstElementChild(element) != nullptr; }

// Base64 as the host decodes it; empty for text that is not Base64.
std::string DecodeBase64(const std::u16string& text) {
  if (text.empty()) return {};
  Base64Decoder decoder = HostBase64DecoderNew("=");
  if (!decoder) return {};
  CHostWideString in(text.c_str(), static_cast<int32_t>(text.size()));
  CHostByteString out;
  std::string bytes;
  if (HostBase64DecoderDecodeWide(decoder, in, out) > 0) bytes = BytesOf(out);
  HostBase64DecoderDestroy(decoder);
  return bytes;
}

// The trusted service keys (DER) of the administrator's setting.
std::vector<std::string> ReadTrustedKeys() {
  std::vector<std::string> keys;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTrustedServiceKeysKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return keys;
  DWORD type = 0;
  DWORD size = 0;
  std::vector<BYTE> data;
  if (RegQueryValueExW(key, kTrustedServiceKeysValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_MULTI_SZ && size > 0 && size <= kMaxTrustedKeysBytes) {
    data.resize(size);
    if (RegQueryValueExW(key, kTrustedServiceKeysValue, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) data.clear();
    // The second query writes back the size it really delivered, so a value that became shorter
    // between the two calls is cut to that size. After a failed query the data is empty and stays
    // so.
    data.resize(std::min<size_t>(data.size(), size));
  }
  RegCloseKey(key);

  std::u16string entry;
  auto flush = [&] {
    const std::u16string text(qw::Trim(entry));
    // The entry is cleared before the early return, so a blank entry does not run into the next
    // one.
    entry.clear();
    if (text.empty()) return;
    std::string der = DecodeBase64(text);
    if (!der.empty()) keys.push_back(std::move(der));
  };
  // Each pair of bytes is one UTF-16LE unit, low byte first, and a zero unit ends an entry. The
  // bound i + 1 leaves out an odd last byte. The extra zero that closes the list only flushes an
  // empty entry, which is dropped.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) flush();
    else entry += c;
  }
  // Takes in a last entry that was stored without its closing zero.
  flush();
  return keys;
}

// The configuration's signature checks: the key is trusted and signs the content.
bool VerifyConfiguration(const std::string& content, const std::u16string& signature,
                         const std::u16string& publicKey, const std::vector<std::string>& trusted) {
  // An attribute that is present but empty ends here, so Load treats such an entry as not
  // verified.
  if (content.empty() || signature.empty() || publicKey.empty()) return false;
  const std::string key = DecodeBase64(publicKey);
  const std::string sig = DecodeBase64(signature);
  if (key.empty() || sig.empty()) return false;
  bool isTrusted = false;
  // Keys are compared as decoded bytes, not as Base64 text. Being in the list is needed as well as
  // a good signature, since a configuration brings its own key and could otherwise vouch for
  // itself.
  for (const std::string& candidate : trusted) isTrusted = isTrusted || candidate == key;
  if (!isTrusted) return false;
  CHostByteString data(reinterpret_cast<const uint8_t*>(content.data()), static_cast<uint32_t>(content.size()));
  CHostByteString sigBytes(reinterpret_cast<const uint8_t*>(sig.data()), static_cast<uint32_t>(sig.size()));
  CHostByteString keyBytes(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()));
  return HostSignatureVerify(data, sigBytes, keyBytes) != 0;
}

// White space at either end would be lost and the listed characters would be read as syntax in a
// connection string, so such values need braces. An empty value is left as it is.
bool NeedsQuoting(const std::u16string& value) {
  if (value.empty()) return false;
  if (qw::IsWhiteSpace(value.front()) || qw::IsWhiteSpace(value.back())) return true;
  return value.find_first_of(u";{}=\uFF1D") != std::u16string::npos;
}

// Puts the value in braces and doubles each closing brace inside, so that it does not end the
// value early: "a;b" becomes "{a;b}" and "a}b" becomes "{a}}b}".
std::u16string QuoteValue(const std::u16string& value) {
  if (!NeedsQuoting(value)) return value;
  std::u16string quoted = u"{";
  for (char16_t c : value) {
    quoted += c;
    if (c == u'}') quoted += u'}';
  }
  quoted += u'}';
  return quoted;
}

}  // namespace

// What reading one entry found beyond the record's fields.
struct ExtensionConfigStore::EntryCheck {
  // Narrower than the record's extendedRights, which is set by any value other than 0: with 2 the
  // record has the right but this stays false, and ApplyEntryEffects leaves the plug-in-wide flag
  // alone.
  bool extendedRightsOne = false;  // "ExtendedRights" 1
  bool logsWithDatabase = false;   // "LogSetting" "Status" 1 with a first child
  bool hasSignatureInfo = false;
  bool signatureComplete = false;  // both "PublicKey" and "SignatureData"
  // The position among all child nodes, not only elements, as HostXmlRemoveChild needs it in Load.
  int32_t signatureIndex = -1;
};

ExtensionConfigStore::ExtensionConfigStore()
    : m_records(HostPtrArrayNew()), m_cachedText(HostByteStringNew()), m_call(&CallGetExConfiguration) {
  InitializeCriticalSection(&m_lock);
}

// The store owns its records, so they are deleted before the array that holds them. The lock goes
// last.
ExtensionConfigStore::~ExtensionConfigStore() {
  if (m_records) {
    const int32_t count = HostPtrArrayGetSize(m_records);
    for (int32_t i = 0; i < count; ++i) delete static_cast<ExtensionServerConfig*>(HostPtrArrayGetAt(m_records, i));
    HostPtrArrayDestroy(m_records);
  }
  if (m_cachedText) HostByteStringDestroy(m_cachedText);
  DeleteCriticalSection(&m_lock);
}

// Prefers the intranet address and falls back to the extranet one when the first is null or empty.
// The result is FALSE only without an issuer; `address` may be null.
BOOL ExtensionConfigStore::BuildServiceUrl(const IPC_TEMPLATE_ISSUER* issuer, WStr address) {
  if (!issuer) return FALSE;
  const IPC_CONNECTION_INFO& connection = issuer->connectionInfo;
  const WCHAR* licensingUrl = connection.intranetUrl;
  if (!licensingUrl || !*licensingUrl) licensingUrl = connection.extranetUrl;
  if (address) HostWideStringSetText(address, ServiceUrlFromLicensingUrl(licensingUrl).c_str());
  return TRUE;
}

BOOL ExtensionConfigStore::BuildExConfigurationRequest(const WCHAR* serverName,
                                                       const WCHAR* serviceUrl, WStr text) {
  if (!text) return FALSE;
  ScopedXmlTree tree(NewServiceRoot());
  // A tree that could not be made leaves the request null too, so one test covers both failures.
  XmlElem request = tree.Get() ? AppendNewChild(tree.Get(), "WBSRVC_Request") : nullptr;
  if (!request) return FALSE;
  HostXmlSetAttr(request, "Method", u"GetExConfiguration");
  HostXmlSetAttr(request, "Server", serverName ? serverName : u"");
  HostXmlSetAttr(request, "URL", serviceUrl ? serviceUrl : u"");
  return SerializeServiceDocument(tree.Get(), text);
}

std::u16string ExtensionConfigStore::BuildLogConnection(const std::u16string& server,
                                                        const std::u16string& database,
                                                        const std::u16string& user,
                                                        const std::u16string& password) {
  // Server, database and user are required, and without one of them the result is empty. A
  // password may be empty; the text then ends in "PWD=".
  if (server.empty() || database.empty() || user.empty()) return {};
  return u"SERVER\uFF1D" + QuoteValue(server) + u";DATABASE=" + QuoteValue(database) + u";UID=" +
         QuoteValue(user) + u";PWD=" + QuoteValue(password);
}

void ExtensionConfigStore::SetAppLinks(const ExtensionConfigAppLinks* links) {
  ExtensionConfigLock lock(*this);
  // Null puts back an empty set of links. Each link is tested before it is called, so an effect
  // whose link is not set is left out.
  m_links = links ? *links : ExtensionConfigAppLinks{};
}

void ExtensionConfigStore::SetExConfigurationCall(ExConfigurationCall call) {
  ExtensionConfigLock lock(*this);
  // Null brings back the default call, so m_call can be called without a test.
  m_call = call ? call : &CallGetExConfiguration;
}

// A critical section may be entered again by the thread that holds it. StoreExConfiguration relies
// on this: it holds the lock while RemoveServer, AddFromPlaintext and WriteServer take it once
// more.
void ExtensionConfigStore::Lock() { EnterCriticalSection(&m_lock); }
void ExtensionConfigStore::Unlock() { LeaveCriticalSection(&m_lock); }

bool ExtensionConfigStore::Stopping() const { return m_links.isStopping && m_links.isStopping(); }

// ---- Reading entries

ExtensionServerConfig* ExtensionConfigStore::ReadEntry(XmlElem entry, bool fromFile, EntryCheck* check) {
  // Builds a record from one entry; without an address there is none. The caller owns the result
  // until AddRecord takes it. `check` receives what Load and ApplyEntryEffects need but the record
  // does not keep.
  const std::u16string url = AttrText(entry, "URL");
  if (url.empty()) return nullptr;
  auto* record = new ExtensionServerConfig;
  record->url = url;
  if (fromFile) record->name = AttrText(entry, "Name");
  // Status 0 marks a placeholder: the address and, from the file, the name are all that is read,
  // even if the entry has children.
  if (AttrInt(entry, "Status") == 0) return record;
  record->status = true;
  if (!HasElementChild(entry)) {
    record->valid = false;
    return record;
  }

  const int32_t count = HostXmlCountChildren(entry);
  for (int32_t i = 0; i < count; ++i) {
    XmlElem child = HostXmlGetChild(entry, i);
    if (!child) continue;
    const std::string tag = TagOf(child);
    if (tag == "ExtensionSetting") {
      record->dynamicRevocation = AttrInt(child, "DynamicRevocation") != 0;
      const int32_t extendedRights = AttrInt(child, "ExtendedRights");
      record->extendedRights = extendedRights != 0;
      check->extendedRightsOne = extendedRights == 1;
    } else if (tag == "LogSetting") {
      const int32_t status = AttrInt(child, "Status");
      record->logStatus = status != 0;
      // Only a status of exactly 1 leads to the database settings. With 2 the record's logStatus
      // is true, but it gets no connection and no logging effects follow.
      XmlElem database = status == 1 ? FirstElementChild(child) : nullptr;
      if (database) {
        std::u16string password = AttrText(database, "Password");
        record->logConnection = BuildLogConnection(AttrText(database, "ServerName"), AttrText(database, "Database"),
                                                   AttrText(database, "UserName"), password);
        Wipe(password);
        record->logTable = AttrText(database, "Table");
        check->logsWithDatabase = true;
      }
    } else if (tag == "PrinterLimit") {
      record->printerLimit = AttrInt(child, "Status") != 0;
      // The names are collected whether or not the limit is on; GetPrinterLimitStatus and
      // IsPrinterListed answer the two questions separately.
      const int32_t printers = HostXmlCountChildren(child);
      for (int32_t p = 0; p < printers; ++p) {
        XmlElem printer = HostXmlGetChild(child, p);
        if (!printer || TagOf(printer).empty()) continue;
        std::u16string name = AttrText(printer, "name");
        if (!name.empty()) record->printers.push_back(std::move(name));
      }
    } else if (tag == "WrapperInfo") {
      record->wrapperFileData = AttrText(child, "WrapperFileData");
      // A wrapper counts as on only when its file data is there as well.
      record->wrapperStatus = AttrInt(child, "Status") != 0 && !record->wrapperFileData.empty();
    } else if (tag == "SignatureInfo" && fromFile && !check->hasSignatureInfo) {
      // The first "SignatureInfo" counts. A second one is not read and stays in the entry, so it
      // becomes part of the content that Load verifies.
      check->hasSignatureInfo = true;
      bool hasKey = false;
      bool hasSignature = false;
      std::u16string key = AttrText(child, "PublicKey", &hasKey);
      std::u16string signature = AttrText(child, "SignatureData", &hasSignature);
      if (hasKey && hasSignature) {
        record->publicKey = std::move(key);
        record->signature = std::move(signature);
        check->signatureComplete = true;
        check->signatureIndex = i;
      } else {
        record->valid = false;
      }
    }
  }
  return record;
}

// Hands the record over to the store, which deletes it in RemoveServer or in the destructor. No
// check is made for a record with the same address.
void ExtensionConfigStore::AddRecord(ExtensionServerConfig* record) {
  ExtensionConfigLock lock(*this);
  HostPtrArrayAdd(m_records, record);
}


void ExtensionConfigStore::ApplyEntryEffects(const ExtensionServerConfig& record, const EntryCheck& check,
                                             bool fromFile) {
  // This path only turns the flag on. Turning it off again needs a look at all records, which
  // UpdateExtendedRightsFlag does.
  if (check.extendedRightsOne && m_links.setExtendedRightsEnabled) m_links.setExtendedRightsEnabled(TRUE);
  if (!check.logsWithDatabase) return;
  if (fromFile) {
    if (m_links.markLoggingServersPresent) m_links.markLoggingServersPresent();
    if (m_links.startLogServerProbe) m_links.startLogServerProbe(record.url.c_str(), record.name.c_str());
    return;
  }
  if (m_links.addKnownLogServer) m_links.addKnownLogServer(record.url.c_str());
  // Without the link the flag counts as already set, so the timer is not started. With it, the
  // timer starts only when the link reports that the flag was not set before.
  const BOOL wasSet = m_links.markLoggingServersPresent ? m_links.markLoggingServersPresent() : TRUE;
  if (!wasSet && m_links.startLogServerCheckTimer) m_links.startLogServerCheckTimer();
}

// ---- The file

BOOL ExtensionConfigStore::Load() {
  // Returns FALSE only when an entry fails its signature checks and the file is deleted. A file
  // that is missing, unreadable or not in the expected form gives TRUE and adds no records.
  const std::u16string path = GetRMSSettingXmlPath();
  if (path.empty() || !FileExists(path.c_str())) return TRUE;
  BYTE* raw = nullptr;
  DWORD rawSize = 0;
  if (FAILED(ReadWholeFile(path.c_str(), &raw, &rawSize)) || !raw) return TRUE;

  // The UTF-16LE bytes with their byte-order mark, sealed or (earlier form) not.
  std::string bytes;
  // The first two bytes tell the forms apart: a file that begins with the byte-order mark FF FE is
  // plain text, and anything else is passed to CryptUnprotectData.
  const bool legacy = rawSize >= 2 && raw[0] == 0xFF && raw[1] == 0xFE;
  if (legacy) {
    bytes.assign(reinterpret_cast<const char*>(raw), rawSize);
  } else if (rawSize >= 2) {
    DATA_BLOB in{rawSize, raw};
    DATA_BLOB out{};
    if (CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      bytes.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
      // The system allocated this buffer, so it is released with LocalFree, after the clear text
      // in it has been wiped.
      Wipe(out.pbData, out.cbData);
      LocalFree(out.pbData);
    }
  }
  Wipe(raw, rawSize);
  delete[] raw;
  // Both forms must show the byte-order mark by now; this also catches a failed decryption, which
  // leaves `bytes` empty.
  if (bytes.size() < 2 || static_cast<uint8_t>(bytes[0]) != 0xFF || static_cast<uint8_t>(bytes[1]) != 0xFE) {
    Wipe(bytes);
    return TRUE;
  }
  // The mark takes the first two bytes, so 10 bytes hold 4 units, and unit 0 comes from bytes 2
  // and 3. An odd last byte is left out.
  std::u16string wide((bytes.size() - 2) / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 + 2 * i]) |
                                    static_cast<uint8_t>(bytes[3 + 2 * i]) << 8);
  }
  Wipe(bytes);

  std::string utf8;
  {
    CHostWideString handle(wide.c_str(), static_cast<int32_t>(wide.size()));
    Wipe(wide);
    ExtensionConfigLock lock(*this);
    // Fills the cached text that WriteServer later extends. The lock covers only this step and is
    // released before the tree is parsed.
    HostWideStringToUTF8(handle, m_cachedText);
    utf8 = BytesOf(m_cachedText);
  }
  ScopedXmlTree tree(ParseUtf8(utf8));
  Wipe(utf8);
  if (!tree.Get() || TagOf(tree.Get()) != "QXRMSSetting" || HostXmlCountChildren(tree.Get()) < 1) return TRUE;

  const std::vector<std::string> trusted = ReadTrustedKeys();
  const int32_t count = HostXmlCountChildren(tree.Get());
  for (int32_t i = 0; i < count; ++i) {
    XmlElem entry = HostXmlGetChild(tree.Get(), i);
    if (!entry || TagOf(entry).empty()) continue;
    EntryCheck check;
    ExtensionServerConfig* record = ReadEntry(entry, true, &check);
    if (!record) continue;
    // Neither kind has had settings read from it, so both are kept ahead of the signature checks
    // below.
    if (!record->status || !HasElementChild(entry)) {
      // A placeholder, or an enabled entry with nothing in it (not valid).
      AddRecord(record);
      continue;
    }
    if (check.hasSignatureInfo && !check.signatureComplete) {
      // Its key or signature was taken away: kept as not valid, and the
      // file, which can no longer be trusted, goes.
      AddRecord(record);
      DeleteFileW(path.c_str());
      return FALSE;
    }
    bool verified = false;
    if (check.signatureComplete) {
      // The signature covers the entry without its "SignatureInfo", which WriteServer adds for
      // storage. It has to be removed before serializing, or the bytes would differ from those
      // checked when the answer arrived.
      HostXmlRemoveChild(entry, check.signatureIndex);
      record->signedContent = Serialize(entry);
      verified = VerifyConfiguration(record->signedContent, record->signature, record->publicKey, trusted);
    }
    // An entry that has no "SignatureInfo" at all ends here too, since `verified` was never set.
    // Records added from earlier entries stay, and later entries are not read.
    if (!verified) {
      delete record;
      DeleteFileW(path.c_str());
      return FALSE;
    }
    AddRecord(record);
    // The effects wait until the entry has been verified, so a refused one cannot turn on extended
    // rights or start a log server probe.
    ApplyEntryEffects(*record, check, true);
  }

  // The earlier, unprotected form is sealed as soon as it has been read.
  if (legacy) {
    // Reached only when no entry was refused, as both refusals return earlier. A failed write does
    // not change the result of Load.
    ExtensionConfigLock lock(*this);
    std::string cached = BytesOf(m_cachedText);
    WriteSettingText(cached);
    Wipe(cached);
  }
  return TRUE;
}

BOOL ExtensionConfigStore::ConfigFileExists() const {
  const std::u16string path = GetRMSSettingXmlPath();
  return !path.empty() && FileExists(path.c_str());
}

// Seals the UTF-8 text as UTF-16LE with its byte-order mark and puts it in
// place of the file in one step, so a failed write leaves the old file.
BOOL ExtensionConfigStore::WriteSettingText(const std::string& utf8) {
  const std::u16string path = GetRMSSettingXmlPath();
  if (path.empty()) return FALSE;
  std::u16string wide;
  {
    CHostWideString handle;
    HostWideStringFromUTF8(handle, utf8.data(), static_cast<int32_t>(utf8.size()));
    wide = handle.Text();
  }
  // Two bytes for the mark and two for each unit, so 3 units need 8 bytes. Units are stored low
  // byte first: 0x20AC becomes AC 20, the order Load expects.
  std::string bytes(2 + wide.size() * 2, '\0');
  bytes[0] = static_cast<char>(0xFF);
  bytes[1] = static_cast<char>(0xFE);
  for (size_t i = 0; i < wide.size(); ++i) {
    bytes[2 + 2 * i] = static_cast<char>(wide[i] & 0xFF);
    bytes[3 + 2 * i] = static_cast<char>(wide[i] >> 8);
  }
  Wipe(wide);
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  DATA_BLOB sealed{};
  // Without the machine flag the data is bound to the current Windows user, so another account
  // normally cannot open the file. The UI flag makes the call fail where it would otherwise show a
  // prompt.
  const BOOL protectedOk =
      CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed);
  Wipe(bytes);
  if (!protectedOk) return FALSE;

  // The temporary file lies beside the real one, so the move stays within one folder.
  // MOVEFILE_REPLACE_EXISTING is needed because the target usually exists already.
  const std::u16string temporary = path + u".new";
  const bool written = SUCCEEDED(WriteWholeFile(temporary.c_str(), CREATE_ALWAYS, sealed.pbData, sealed.cbData, FALSE)) &&
                       MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
  LocalFree(sealed.pbData);
  if (!written) DeleteFileW(temporary.c_str());
  return written ? TRUE : FALSE;
}

// Adds one server's entry to the cached text, and with `replace` first removes the entries of the
// same address. Empty plaintext gives a placeholder; other plaintext is stored with its key and
// signature, which are not verified here. The caller must have done that, or the next Load deletes
// the file.
BOOL ExtensionConfigStore::WriteServer(const WCHAR* serverName, const WCHAR* serviceUrl, const WCHAR* plaintext,
                                       const WCHAR* publicKey, const WCHAR* signature, BOOL replace) {
  ExtensionConfigLock lock(*this);
  const WCHAR* address = serviceUrl ? serviceUrl : u"";

  ScopedXmlTree tree(ParseUtf8(BytesOf(m_cachedText)));
  const bool existing = tree.Get() && TagOf(tree.Get()) == "QXRMSSetting";
  // Cached text that is empty, not XML or has another root is not extended; a new document takes
  // its place.
  if (!existing) {
    tree.Reset(HostXmlNewElement("QXRMSSetting"));
    if (!tree.Get()) return FALSE;
    HostXmlSetAttrFloat(tree.Get(), "version", 1.0f);
  }
  if (existing && replace) {
    // Runs from the end because a removal shifts the entries behind it: after entry 1 of 3 is
    // removed, old entry 2 becomes 1 and has already been looked at.
    for (int32_t i = HostXmlCountChildren(tree.Get()) - 1; i >= 0; --i) {
      XmlElem entry = HostXmlGetChild(tree.Get(), i);
      if (!entry || TagOf(entry) != "RMSServer") continue;
      CHostWideString url;
      HostXmlGetAttr(entry, "URL", url);
      if (!HostWideStringIsEmpty(url) && HostWideStringCompareTextEx(url, address) == 0) {
        HostXmlRemoveChild(tree.Get(), i);
      }
    }
  }

  if (!plaintext || !*plaintext) {
    XmlElem entry = AppendNewChild(tree.Get(), "RMSServer");
    if (!entry) return FALSE;
    // `serverName` is used only for placeholders. A full configuration keeps the name that its own
    // plaintext carries, since changing it would break the signature.
    HostXmlSetAttr(entry, "Name", serverName && *serverName ? serverName : u"ADRMS");
    HostXmlSetAttr(entry, "URL", address);
    HostXmlSetAttrInt(entry, "Status", 0);
  } else {
    std::string utf8 = ToUtf8(plaintext);
    XmlElem entry = ParseUtf8(utf8);
    Wipe(utf8);
    if (!entry) return FALSE;
    XmlElem info = HostXmlNewElement("SignatureInfo");
    if (!info) {
      // The entry is not yet part of the tree, so it has to be released by hand. Once appended
      // below, it goes with the tree.
      HostXmlRelease(entry);
      return FALSE;
    }
    HostXmlSetAttr(info, "PublicKey", publicKey ? publicKey : u"");
    HostXmlSetAttr(info, "SignatureData", signature ? signature : u"");
    HostXmlAppendChild(entry, info);
    HostXmlAppendChild(tree.Get(), entry);
  }

  std::string text = kDeclaration + Serialize(tree.Get());
  // The cached text is updated before the file. If the write fails, the entry remains in memory
  // and goes out with the next write that succeeds.
  HostByteStringSetBytes(m_cachedText, reinterpret_cast<const uint8_t*>(text.data()),
                         static_cast<uint32_t>(text.size()));
  const BOOL written = WriteSettingText(text);
  Wipe(text);
  return written;
}

// ---- Records

ExtensionServerConfig* ExtensionConfigStore::AddFromPlaintext(const WCHAR* serviceUrl, const WCHAR* plaintext) {
  // Returns the record that was added, still owned by the store. Empty plaintext gives a
  // placeholder for the address; text that is not XML or has no "URL" adds nothing and gives null.
  // No signature is checked here, so StoreExConfiguration does that before it calls.
  ExtensionConfigLock lock(*this);
  std::string utf8 = ToUtf8(plaintext);
  ScopedXmlTree tree(ParseUtf8(utf8));
  Wipe(utf8);
  if (!tree.Get()) {
    if (plaintext && *plaintext) return nullptr;
    auto* placeholder = new ExtensionServerConfig;
    placeholder->url = serviceUrl ? serviceUrl : u"";
    AddRecord(placeholder);
    return placeholder;
  }
  EntryCheck check;
  ExtensionServerConfig* record = ReadEntry(tree.Get(), false, &check);
  if (!record) return nullptr;
  AddRecord(record);
  ApplyEntryEffects(*record, check, false);
  return record;
}

void ExtensionConfigStore::AddServerFromPlaintext(const WCHAR* serviceUrl, const WCHAR* plaintext) {
  AddFromPlaintext(serviceUrl, plaintext);
}

// The caller must hold the lock. Case is ignored, and the first match wins when an address occurs
// twice. The pointer is good until RemoveServer deletes the record.
ExtensionServerConfig* ExtensionConfigStore::FindLocked(const WCHAR* address) {
  if (!address) return nullptr;
  const int32_t count = HostPtrArrayGetSize(m_records);
  for (int32_t i = 0; i < count; ++i) {
    auto* record = static_cast<ExtensionServerConfig*>(HostPtrArrayGetAt(m_records, i));
    if (record && qw::EqualsNoCase(record->url, address)) return record;
  }
  return nullptr;
}

BOOL ExtensionConfigStore::RemoveServer(const WCHAR* address) {
  ExtensionConfigLock lock(*this);
  if (!address) return FALSE;
  const int32_t count = HostPtrArrayGetSize(m_records);
  for (int32_t i = 0; i < count; ++i) {
    auto* record = static_cast<ExtensionServerConfig*>(HostPtrArrayGetAt(m_records, i));
    if (record && qw::EqualsNoCase(record->url, address)) {
      // The slot is taken out of the array before the record is deleted, so the array does not
      // hold a dead pointer. Pointers that FindServer or GetServerAt gave out for this record end
      // here.
      HostPtrArrayRemoveAt(m_records, i, 1);
      delete record;
      return TRUE;
    }
  }
  return FALSE;
}

int32_t ExtensionConfigStore::GetServerCount() {
  ExtensionConfigLock lock(*this);
  return HostPtrArrayGetSize(m_records);
}

BOOL ExtensionConfigStore::GetServerAt(int32_t index, ExtensionServerConfig** record) {
  ExtensionConfigLock lock(*this);
  if (index < 0 || index >= HostPtrArrayGetSize(m_records)) return FALSE;
  auto* found = static_cast<ExtensionServerConfig*>(HostPtrArrayGetAt(m_records, index));
  // The pointer is set before the address is tested, so it may be filled even though the result is
  // FALSE. An index out of range leaves it untouched.
  if (record) *record = found;
  return found && !found->url.empty() ? TRUE : FALSE;
}

BOOL ExtensionConfigStore::FindServer(const WCHAR* address, ExtensionServerConfig** record) {
  ExtensionConfigLock lock(*this);
  ExtensionServerConfig* found = FindLocked(address);
  if (!found) return FALSE;
  // `record` may be null for a plain test of whether the address is known, as RefreshServer does.
  if (record) *record = found;
  return TRUE;
}

BOOL ExtensionConfigStore::GetPrinterLimitStatus(const WCHAR* address) {
  ExtensionConfigLock lock(*this);
  const ExtensionServerConfig* record = FindLocked(address);
  // An unknown address counts as having no printer limit.
  return record && record->printerLimit ? TRUE : FALSE;
}

BOOL ExtensionConfigStore::IsPrinterListed(const WCHAR* address, const WCHAR* printerName) {
  ExtensionConfigLock lock(*this);
  const ExtensionServerConfig* record = FindLocked(address);
  if (!record || !printerName) return FALSE;
  for (const std::u16string& printer : record->printers) {
    if (qw::EqualsNoCase(printer, printerName)) return TRUE;
  }
  return FALSE;
}

// The caller holds the lock. The flag is worked out again from all records, because the one just
// replaced may have been the last with extended rights.
void ExtensionConfigStore::UpdateExtendedRightsFlag() {
  if (!m_links.setExtendedRightsEnabled) return;
  bool any = false;
  const int32_t count = HostPtrArrayGetSize(m_records);
  for (int32_t i = 0; i < count && !any; ++i) {
    auto* record = static_cast<ExtensionServerConfig*>(HostPtrArrayGetAt(m_records, i));
    any = record && record->extendedRights;
  }
  m_links.setExtendedRightsEnabled(any ? TRUE : FALSE);
}

// ---- Answers of the service

void ExtensionConfigStore::StoreExConfiguration(const WCHAR* serverName, const WCHAR* serviceUrl,
                                                const WCHAR* response) {
  // Takes one answer through parsing, a check of its form, the signature check and then storing.
  // An answer that fails on the way is dropped without a report, and the present record and file
  // stay as they are.
  if (!serviceUrl || !*serviceUrl) return;
  CHostWideString description;
  CHostWideString plaintext;
  CHostWideString signature;
  CHostWideString publicKey;
  int32_t errorCode = 0;
  if (!ParseExConfigurationResponse(response, description, &errorCode, plaintext, signature, publicKey)) return;

  // The configuration as it will be stored and read back: one "RMSServer"
  // element of the address asked, signed under a trusted key.
  std::string content;
  {
    std::string utf8 = ToUtf8(plaintext.Text());
    ScopedXmlTree element(ParseUtf8(utf8));
    Wipe(utf8);
    // The answer must be for the very address that was asked; otherwise a signed configuration of
    // one server could be stored for another. It may not bring a "SignatureInfo", since that
    // element is added only for storage.
    if (!element.Get() || TagOf(element.Get()) != "RMSServer" ||
        HostXmlFindChild(element.Get(), nullptr, "SignatureInfo") ||
        !qw::EqualsNoCase(AttrText(element.Get(), "URL"), serviceUrl)) {
      return;
    }
    content = Serialize(element.Get());
  }
  const std::u16string key = publicKey.Text();
  const std::u16string sig = signature.Text();
  // Reading the registry and checking the signature happen before the lock is taken, so other
  // threads are not held up by them.
  if (!VerifyConfiguration(content, sig, key, ReadTrustedKeys())) {
    Wipe(content);
    return;
  }

  ExtensionConfigLock lock(*this);
  const ExtensionServerConfig* current = FindLocked(serviceUrl);
  // The same key and content mean there is nothing to store, which spares a new record, its
  // effects and a file write at each refresh.
  const bool unchanged = current && qw::EqualsNoCase(current->publicKey, key) && current->signedContent == content;
  if (!unchanged) {
    // The old record has to go first: AddFromPlaintext appends at the end and FindLocked returns
    // the first match, so the old one would hide the new.
    if (current) RemoveServer(serviceUrl);
    if (ExtensionServerConfig* record = AddFromPlaintext(serviceUrl, plaintext.Text())) {
      // ReadEntry takes the signature fields only from the file, so they are set here.
      // signedContent is what the next answer is compared with.
      record->publicKey = key;
      record->signature = sig;
      record->signedContent = content;
    }
    WriteServer(serverName, serviceUrl, plaintext.Text(), key.c_str(), sig.c_str(), current ? TRUE : FALSE);
  }
  Wipe(content);
  // Also runs when nothing changed, so the flag agrees with the records after each verified
  // answer.
  UpdateExtendedRightsFlag();
}

// Asks the service once and stores what it says. `serviceUrl` must not be null, and the caller
// holds the refresh slot. TRUE means that the service answered, even if StoreExConfiguration then
// dropped the answer.
BOOL ExtensionConfigStore::Refresh(const WCHAR* serverName, const WCHAR* serviceUrl, HANDLE* cancelEvent) {
  CHostWideString request;
  CHostWideString response;
  ExConfigurationCall call;
  {
    ExtensionConfigLock lock(*this);
    // The function pointer is copied under the lock and called without it, so lookups on other
    // threads go on while the service is being asked.
    call = m_call;
  }
  const bool answered = BuildExConfigurationRequest(serverName, serviceUrl, request) &&
                        call(request.Text(), serviceUrl, FALSE, cancelEvent, response) == 0;
  if (!answered) {
    ExtensionConfigLock lock(*this);
    // A placeholder is made only for an address not yet known; a configuration from an earlier
    // answer outlives a failed call.
    if (*serviceUrl && !FindLocked(serviceUrl)) {
      AddServerFromPlaintext(serviceUrl, u"");
      WriteServer(serverName, serviceUrl, u"", u"", u"", FALSE);
    }
    return FALSE;
  }
  StoreExConfiguration(serverName, serviceUrl, response.Text());
  return TRUE;
}

// Takes the single refresh slot. Every result other than Skipped must be followed by EndRefresh,
// or later refreshes are skipped or wait without end.
ExtensionConfigStore::RefreshSlot ExtensionConfigStore::BeginRefresh(bool waitForOtherThread) {
  const std::thread::id self = std::this_thread::get_id();
  bool waited = false;
  while (!Stopping()) {
    // exchange sets the flag and returns its old value in one step, so of two threads arriving
    // together only one sees false and gets the slot.
    if (!m_busy.exchange(true)) {
      m_refreshingThread.store(self);
      return waited ? RefreshSlot::TakenAfterWait : RefreshSlot::Taken;
    }
    // The refresh running on this very thread cannot end while it waits.
    if (!waitForOtherThread || m_refreshingThread.load() == self) return RefreshSlot::Skipped;
    // Sleeps until the flag is no longer true. Another thread may take the slot first, so the loop
    // tries again, and it also asks anew whether the program is stopping.
    m_busy.wait(true);
    waited = true;
  }
  return RefreshSlot::Skipped;
}

void ExtensionConfigStore::EndRefresh() {
  // The thread id is cleared before the slot is released. In the other order a new holder could
  // store its id and then have it wiped, and a nested refresh on that thread would wait for
  // itself.
  m_refreshingThread.store(std::thread::id());
  m_busy.store(false);
  m_busy.notify_all();
}

BOOL ExtensionConfigStore::RefreshServer(const WCHAR* serverName, const WCHAR* serviceUrl, HANDLE* cancelEvent) {
  // A document being opened needs its server's configuration before it logs
  // or checks anything, and the refresh running on another thread (the
  // start-up refresher asks the issuers' services, often this one) may be
  // the one bringing it: that refresh is waited for, not skipped.
  const RefreshSlot slot = BeginRefresh(true);
  // The slot was not taken here, so EndRefresh must not be called. TRUE then does not mean that
  // the service was asked.
  if (slot == RefreshSlot::Skipped) return TRUE;
  BOOL result = FALSE;
  if (slot == RefreshSlot::TakenAfterWait && serviceUrl && *serviceUrl && FindServer(serviceUrl, nullptr)) {
    result = TRUE;  // the refresh waited for answered for this server
  } else if (serviceUrl && *serviceUrl) {
    result = Refresh(serverName ? serverName : u"", serviceUrl, cancelEvent);
  }
  EndRefresh();
  return result;
}

BOOL ExtensionConfigStore::RefreshIssuer(const IPC_TEMPLATE_ISSUER* issuer, HANDLE* cancelEvent) {
  // Unlike RefreshServer this one does not wait: when another refresh is running, the issuer is
  // passed over and the result is TRUE.
  if (BeginRefresh(false) == RefreshSlot::Skipped) return TRUE;
  BOOL result = FALSE;
  CHostWideString address;
  // BuildServiceUrl fails on a null issuer, which makes the use of issuer->displayName below
  // valid.
  if (BuildServiceUrl(issuer, address)) {
    const std::u16string url = address.Text();
    result = Refresh(issuer->displayName ? issuer->displayName : u"", url.c_str(), cancelEvent);
  }
  EndRefresh();
  return result;
}
