// The encryption dictionary of a PDF protected by this module, and
// `RmsSecurityData`, the record of its values.
//
// The dictionary names the security handler (filter "QueltRMS", the module's
// own, or "MicrosoftIRMServices"), holds the serialised publishing licence,
// states the format versions and carries the module's extras: the extension
// (RightInfo text of dynamic revocation), the redaction flag and dynamic
// watermarks. Each filter has IRM version 1 (licence as compressed Base64
// text, no crypt filters) and 2 (raw licence bytes, a "None" crypt filter).
//
// Trust: nothing in the dictionary is signed. Only the licence inside it is
// (by its issuer, checked by the RMS client when it grants a key); every
// other value here - versions, filter kind, extension, dynamic-revocation
// status, redaction flag, watermarks - is plain file data anyone can edit.
// Such values may choose how the licence is decoded or add restrictions, but
// no decision that grants access or turns a check off may rest on them.
#pragma once

#include <cstdint>

#include "host/host_types.h"

// Filter names and the crypt-filter names under each.
inline constexpr const char* kOwnFilterName = "QueltRMS";
inline constexpr const char* kMicrosoftFilterName = "MicrosoftIRMServices";
inline constexpr const char* kOwnCryptFilterName = "QueltIRMServices";
inline constexpr const char* kMicrosoftCryptFilterName = "MicrosoftIRMServices";
// The own filter's value of "QueltIRMVersion" that stands for IRM version 2.
inline constexpr int32_t kOwnIrmVersion2Marker = 4;

// Where an administrator sets the key of "DynamicWatermarks" values:
// HKEY_LOCAL_MACHINE, this key, a REG_SZ value of exactly 13 ASCII letters
// (the producers of such values must use the same key). Absent or
// malformed, the key supplied with the plug-in is used.
inline constexpr const WCHAR* kWatermarkKeyRegistryPath = u"SOFTWARE\\Policies\\Quelt\\Vavuzo\\RMS";
inline constexpr const WCHAR* kWatermarkKeyValueName = u"DynamicWatermarkKey";
inline constexpr uint32_t kWatermarkKeyLength = 13;

// The key of "DynamicWatermarks" values (the setting above, or its default).
void GetDynamicWatermarkKey(uint8_t key[kWatermarkKeyLength]);

// One "DynamicWatermarks" value: Base64 text of the stream cipher's form
// (under the key above) of a zlib stream of T followed by the host's 16-byte
// digest of T, where T is the compressed Base64 form of the UTF-16LE
// "WatermarkSettings" profile. True with the profile text in `profile`;
// false, `profile` untouched, when the value is not Base64, does not
// inflate, is shorter than its digest, fails the digest or holds no profile.
bool DecodeDynamicWatermarkValue(BStr value, WStr profile);

class RmsSecurityData {
 public:
  RmsSecurityData();
  ~RmsSecurityData();
  RmsSecurityData(const RmsSecurityData&) = delete;
  RmsSecurityData& operator=(const RmsSecurityData&) = delete;

  // Fills a fresh record from the dictionary: 0 when it holds a licence in
  // either form, 1 when it holds none.
  int32_t ReadEncryptDict(PdfDict encryptDict);
  // Writes the record into the caller's dictionary under the own filter
  // (`ownFilter` 1) or Microsoft's (0), with the extension text (8-bit,
  // NUL-terminated, already in compressed Base64 form) when one is given.
  // 0, or 1 when there is no dictionary (nothing written).
  int32_t WriteEncryptDict(PdfDict* encryptDict, int32_t ownFilter, const char* extension);

  // Appends a copy of every decoded watermark profile text; 0.
  int32_t GetDynamicWatermarks(WStrArray out) const;
  // Copies the licence bytes into `out`; 0.
  int32_t GetLicense(BStr out) const;
  // Unsigned, as every value below but the licence: V, R, the IRM version
  // and the filter kind describe the file's format (how the licence is
  // stored, how streams are laid out), never what the user may do.
  int32_t GetV(int32_t* v) const;
  int32_t GetR(int32_t* r) const;
  int32_t GetIrmVersion() const { return m_irmVersion; }
  // 1: own filter; 0: Microsoft's. Read back from the licence key's name.
  int32_t IsMakerFilter() const { return m_makerFilter; }

  void SetLicense(BStr license);
  void SetV(int32_t v) { m_v = v; }
  void SetR(int32_t r) { m_r = r; }
  void SetIrmVersion(int32_t version) { m_irmVersion = version; }

  // Unsigned: the "RedactionProtection" entry as the file states it.
  int32_t GetRedactionProtection() const { return m_redactionProtection; }
  void SetRedactionProtection(int32_t flag) { m_redactionProtection = flag; }

  // Unsigned: the dynamic-revocation status of the RightInfo in the file's
  // "QXRMSExtension" entry. The entry can be removed or edited by anyone,
  // so its absence proves nothing; a caller may use a set status to add
  // checks, never a clear one to skip checks the licence asks for.
  int32_t GetDynamicRevocationStatus() const { return m_dynamicRevocation; }
  // Unsigned: the decoded RightInfo text (UTF-8) of "QXRMSExtension", empty
  // when the file carries none. Borrowed; the record keeps it.
  BStr GetExtension() const { return m_extension; }

 private:
  void ReadDynamicWatermarks(PdfDict encryptDict);
  void ReadExtension(PdfDict encryptDict);

  int32_t m_v = 4;
  int32_t m_r = 1;
  BStr m_license = nullptr;  // owned
  int32_t m_makerFilter = 1;
  WStrArray m_dynamicWatermarks = nullptr;  // owned
  int32_t m_irmVersion = 1;
  int32_t m_dynamicRevocation = 0;
  BStr m_extension = nullptr;  // owned
  int32_t m_redactionProtection = 0;
};
