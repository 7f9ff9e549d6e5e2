#include "rms/EncryptionDict.h"

#include <cstring>
#include <string>
#include <vector>

#include "extpolicy/RightsExtension.h"
#include "rms/CQSDataProcess.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/registry.h"

namespace {

constexpr char kPadding[] = "=";
constexpr uint32_t kDigestLength = 16;

// The key the producers of watermark values are delivered with; an
// administrator may set another.
constexpr char kDefaultWatermarkKey[] = "VavuzoMarkKey";
static_assert(sizeof(kDefaultWatermarkKey) - 1 == kWatermarkKeyLength);

constexpr const char* kCopyrightNotice =
    "The protection scheme of this protected PDF is proprietary and may not be copied into other applications "
    "without written permission.";

// Licence keys: the filter kind is read back from which one holds the licence.
constexpr const char* kOwnLicenseKey = "QueltRMSData";
constexpr const char* kMicrosoftLicenseKey = "PublishingLicense";

void Wipe(void* data, size_t size) {
  volatile auto* bytes = static_cast<volatile uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

bool IsAsciiLetter(WCHAR c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// A dictionary handle is also an object handle of that dictionary.
PdfObject AsObject(PdfDict dict) { return reinterpret_cast<PdfObject>(dict); }

// `dict`/CF/<filterName> = << /Type /CryptFilter /CFM /None >>, as direct
// objects. Microsoft's writers put CFM first.
void WriteCryptFilters(PdfDict dict, const char* filterName, bool cfmFirst) {
  PdfDict inner = HostPdfDictNew();
  PdfDict outer = HostPdfDictNew();
  if (inner && outer) {
    if (cfmFirst) {
      HostPdfDictSetAtName(inner, "CFM", "None");
      HostPdfDictSetAtName(inner, "Type", "CryptFilter");
    } else {
      HostPdfDictSetAtName(inner, "Type", "CryptFilter");
      HostPdfDictSetAtName(inner, "CFM", "None");
    }
    HostPdfDictSetAt(outer, filterName, AsObject(inner), nullptr);
    HostPdfDictSetAt(dict, "CF", AsObject(outer), nullptr);
  }
  if (inner) HostPdfObjectRelease(AsObject(inner));
  if (outer) HostPdfObjectRelease(AsObject(outer));
}

// The exact bytes of a compressed Base64 text. DecodeData would round an odd
// length up with a zero byte, which a licence must not gain.
void DecodeExact(BStr text, BStr out) {
  CHostWideString wide;
  HostWideStringFromByteString(wide, text);
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  CQSDataProcess::DecodeDataW(wide, &bytes, &length);
  HostByteStringSetBytes(out, bytes, length);
  delete[] bytes;
}

}  // namespace

void GetDynamicWatermarkKey(uint8_t key[kWatermarkKeyLength]) {
  std::u16string stored = ReadRegistryString(HKEY_LOCAL_MACHINE, kWatermarkKeyRegistryPath, kWatermarkKeyValueName);
  bool usable = stored.size() == kWatermarkKeyLength;
  for (WCHAR c : stored) usable = usable && IsAsciiLetter(c);
  if (usable) {
    for (uint32_t i = 0; i < kWatermarkKeyLength; ++i) key[i] = static_cast<uint8_t>(stored[i]);
  } else {
    std::memcpy(key, kDefaultWatermarkKey, kWatermarkKeyLength);
  }
  Wipe(stored.data(), stored.size() * sizeof(WCHAR));
}

bool DecodeDynamicWatermarkValue(BStr value, WStr profile) {
  if (!value || !profile) return false;
  CHostByteString enciphered;
  Base64Decoder decoder = HostBase64DecoderNew(kPadding);
  const int32_t size = HostBase64DecoderDecode(decoder, value, enciphered);
  if (decoder) HostBase64DecoderDestroy(decoder);
  if (size <= 0 || HostByteStringGetLength(enciphered) != size) return false;

  const auto* source = reinterpret_cast<const uint8_t*>(HostByteStringGetCStr(enciphered));
  std::vector<uint8_t> buffer(source, source + size);
  uint8_t key[kWatermarkKeyLength];
  GetDynamicWatermarkKey(key);
  const int32_t deciphered =
      HostCryptStreamCipher(key, kWatermarkKeyLength, buffer.data(), static_cast<uint32_t>(size));
  Wipe(key, sizeof key);
  if (!deciphered) return false;

  uint8_t* inflated = nullptr;
  uint32_t n = 0;
  HostCodecDecompress(buffer.data(), static_cast<uint32_t>(size), &inflated, &n);
  if (!inflated) return false;
  bool decoded = false;
  // A value shorter than its digest holds no text to check; it is skipped
  // rather than read before its start.
  if (n >= kDigestLength) {
    const uint32_t textLength = n - kDigestLength;
    uint8_t digest[kDigestLength] = {};
    HostCryptDigest(inflated, textLength, digest);
    CHostByteString computed(digest, kDigestLength);
    CHostByteString stored(inflated + textLength, kDigestLength);
    if (HostByteStringEqual(computed, stored)) {
      // The text is ASCII (compressed Base64); UTF-8 reads it as it stands.
      CHostWideString text;
      HostWideStringFromUTF8(text, reinterpret_cast<const char*>(inflated), static_cast<int32_t>(textLength));
      uint8_t* markup = nullptr;
      uint32_t markupSize = 0;
      CQSDataProcess::DecodeDataW(text, &markup, &markupSize);
      const uint32_t units = markupSize / 2;
      if (units > 0) {
        std::u16string wide(units, u'\0');
        std::memcpy(wide.data(), markup, size_t{units} * 2);
        CHostWideString result(wide.data(), static_cast<int32_t>(units));
        HostWideStringCopy(profile, result);
        decoded = true;
      }
      delete[] markup;
    }
  }
  HostCodecFree(inflated);
  return decoded;
}

RmsSecurityData::RmsSecurityData()
    : m_license(HostByteStringNew()), m_dynamicWatermarks(HostWideStringArrayNew()), m_extension(HostByteStringNew()) {}

RmsSecurityData::~RmsSecurityData() {
  if (m_license) HostByteStringDestroy(m_license);
  if (m_dynamicWatermarks) {
    HostWideStringArrayRemoveAll(m_dynamicWatermarks);
    HostWideStringArrayDestroy(m_dynamicWatermarks);
  }
  if (m_extension) HostByteStringDestroy(m_extension);
}

int32_t RmsSecurityData::WriteEncryptDict(PdfDict* encryptDict, int32_t ownFilter, const char* extension) {
  if (!encryptDict || !*encryptDict) return 1;
  PdfDict dict = *encryptDict;
  const bool own = ownFilter != 0;
  if (own) {
    HostPdfDictSetAtName(dict, "Filter", kOwnFilterName);
    if (m_irmVersion == 2) {
      WriteCryptFilters(dict, kOwnCryptFilterName, false);
      HostPdfDictSetAtName(dict, "StmF", kOwnCryptFilterName);
      HostPdfDictSetAtName(dict, "StrF", kOwnCryptFilterName);
      HostPdfDictSetAtInteger(dict, "QueltIRMVersion", kOwnIrmVersion2Marker);
    }
  } else {
    HostPdfDictSetAtName(dict, "Filter", kMicrosoftFilterName);
    if (m_irmVersion == 2) {
      WriteCryptFilters(dict, kMicrosoftCryptFilterName, true);
      HostPdfDictSetAtName(dict, "StrF", kMicrosoftCryptFilterName);
      HostPdfDictSetAtName(dict, "StmF", kMicrosoftCryptFilterName);
    }
    HostPdfDictSetAtInteger(dict, "MicrosoftIRMVersion", m_irmVersion);
  }

  HostPdfDictSetAtInteger(dict, "V", m_v);
  if (m_irmVersion == 1) HostPdfDictSetAtInteger(dict, "R", m_r);
  if (own) HostPdfDictSetAtName(dict, "Copyright", kCopyrightNotice);

  if (extension) {
    CHostByteString text(extension, static_cast<int32_t>(std::strlen(extension)));
    HostPdfDictSetAtString(dict, "QXRMSExtension", text);
  }
  if (theApp.m_redactionMode) HostPdfDictSetAtBoolean(dict, "RedactionProtection", TRUE);

  const char* licenseKey = own ? kOwnLicenseKey : kMicrosoftLicenseKey;
  if (m_irmVersion == 1) {
    CHostByteString text;
    CQSDataProcess::EncodeData(HostByteStringGetCStr(m_license),
                               static_cast<uint32_t>(HostByteStringGetLength(m_license)), text);
    HostPdfDictSetAtString(dict, licenseKey, text);
  } else if (m_irmVersion == 2) {
    HostPdfDictSetAtString(dict, licenseKey, m_license);
  }
  return 0;
}

int32_t RmsSecurityData::ReadEncryptDict(PdfDict encryptDict) {
  if (!encryptDict) return 1;
  // Unsigned: V, R and the version entries. They only choose how the licence
  // is decoded; a wrong choice gives a licence the RMS client refuses.
  m_v = HostPdfDictGetInteger(encryptDict, "V");
  m_r = HostPdfDictGetInteger(encryptDict, "R");

  HostPdfDictGetString(encryptDict, kOwnLicenseKey, m_license);
  if (HostByteStringIsEmpty(m_license)) {
    HostPdfDictGetString(encryptDict, kMicrosoftLicenseKey, m_license);
    m_makerFilter = 0;
  }
  if (m_makerFilter == 0) {
    m_irmVersion = HostPdfDictGetInteger(encryptDict, "MicrosoftIRMVersion");
  } else if (HostPdfDictGetInteger(encryptDict, "QueltIRMVersion") == kOwnIrmVersion2Marker) {
    m_irmVersion = 2;
  }

  int32_t result = 1;
  if (!HostByteStringIsEmpty(m_license)) {
    // Version 2 keeps the raw bytes; anything below is the compressed Base64
    // form, and a text that does not decode leaves an empty licence.
    if (m_irmVersion < 2) {
      CHostByteString text;
      HostByteStringCopy(text, m_license);
      DecodeExact(text, m_license);
    }
    result = 0;
  }

  ReadDynamicWatermarks(encryptDict);
  ReadExtension(encryptDict);
  // Unsigned: the redaction flag only chooses the cover shown beside the
  // protected content; the content itself still needs the licence's key.
  m_redactionProtection = HostPdfDictGetBoolean(encryptDict, "RedactionProtection") ? 1 : 0;
  return result;
}

// Pairs of a name and a value; only the values are read. A value that does
// not decode is skipped and the others still load.
void RmsSecurityData::ReadDynamicWatermarks(PdfDict encryptDict) {
  PdfArray array = HostPdfDictGetArray(encryptDict, "DynamicWatermarks");
  if (!array) return;
  const int32_t count = HostPdfArrayGetCount(array);
  if (count > 0 && count % 2 == 0) {
    for (int32_t i = 0; i + 1 < count; i += 2) {
      CHostByteString value;
      HostPdfArrayGetString(array, i + 1, value);
      CHostWideString profile;
      if (DecodeDynamicWatermarkValue(value, profile)) HostWideStringArrayAdd(m_dynamicWatermarks, profile);
    }
  }
  // The handle of a free-standing dictionary's array is the caller's; one of
  // a document's goes with the document, and this release leaves it alone.
  HostPdfObjectRelease(reinterpret_cast<PdfObject>(array));
}

// Unsigned: the extension entry. Whoever edits the file can drop it or set
// any status; see GetDynamicRevocationStatus.
void RmsSecurityData::ReadExtension(PdfDict encryptDict) {
  CHostByteString encoded;
  HostPdfDictGetString(encryptDict, "QXRMSExtension", encoded);
  if (HostByteStringIsEmpty(encoded)) return;
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  CQSDataProcess::DecodeData(encoded, &bytes, &length);
  // The text ends at its terminator; the codec's padding byte is not XML.
  const char* text = reinterpret_cast<const char*>(bytes);
  const size_t textLength = bytes ? strnlen(text, length) : 0;
  RightsExtension info;
  info.ParseRightInfo(text ? text : "", static_cast<uint32_t>(textLength));
  m_dynamicRevocation = info.GetDynamicRevocation();
  HostByteStringSetText(m_extension, text ? text : "");
  delete[] bytes;
}

int32_t RmsSecurityData::GetDynamicWatermarks(WStrArray out) const {
  const int32_t count = HostWideStringArrayGetSize(m_dynamicWatermarks);
  for (int32_t i = 0; i < count; ++i) HostWideStringArrayAdd(out, HostWideStringArrayGetAt(m_dynamicWatermarks, i));
  return 0;
}

int32_t RmsSecurityData::GetLicense(BStr out) const {
  HostByteStringCopy(out, m_license);
  return 0;
}

int32_t RmsSecurityData::GetV(int32_t* v) const {
  if (v) *v = m_v;
  return 0;
}

int32_t RmsSecurityData::GetR(int32_t* r) const {
  if (r) *r = m_r;
  return 0;
}

void RmsSecurityData::SetLicense(BStr license) { HostByteStringCopy(m_license, license); }
