// The RMS client stand-in's core, shared by the client library and the
// administration command: a small XML tree, the licence model with its XrML
// form, and the licensing service kept in a state folder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "win32/types.h"

namespace msipc {

// ---------------------------------------------------------------------------
// XML: parsed with expat (no DTD, no external entities), written by Writer.

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::unique_ptr<Element>> children;
  std::string text;  // character data directly inside this element

  const std::string* Attr(const std::string& key) const;
  const Element* Child(const std::string& tag) const;  // first child with that tag
  std::vector<const Element*> Children(const std::string& tag) const;
  Element* Add(const std::string& tag);
  Element* AddText(const std::string& tag, const std::string& value);
  Element* Set(const std::string& key, const std::string& value);
};

// Null when the text is not well-formed XML or declares a DTD.
std::unique_ptr<Element> ParseXml(const std::string& utf8);
std::string WriteXml(const Element& root);

// ---------------------------------------------------------------------------
// Licences.

struct UserRights {
  DWORD type = 0;  // 1 e-mail address, 2 special user
  std::u16string id;
  std::vector<std::u16string> rights;
};

struct NameValue {
  std::u16string name;
  LCID lcid = 0;
  std::u16string value;
};

struct Descriptor {
  std::u16string templateId;
  LCID lcid = 0;
  std::u16string name;
  std::u16string description;
  std::u16string issuerDisplayName;
  bool fromTemplate = false;
};

struct Licence {
  bool hasValidity = false;
  uint64_t start = 0;     // FILETIME value, UTC
  uint64_t duration = 0;  // 100 ns units
  uint32_t expiryDays = 0;  // templates: content expires this many days after protection
  std::optional<DWORD> interval;
  bool hasOwner = false;
  DWORD ownerType = 0;
  std::u16string ownerId;
  std::vector<UserRights> users;
  std::vector<NameValue> appData;
  std::u16string intranetUrl;
  std::u16string extranetUrl;
  std::u16string issuerDisplayName;
  std::vector<Descriptor> descriptors;
  std::u16string referralUrl;
  std::u16string contentId;
  std::u16string templateId;  // the official template it was made from, or empty
  bool fromTemplate = false;
  uint32_t blockSize = 4096;
  std::string wrappedKey;  // content key wrapped to the service's key (signed licences only)
};

inline constexpr const char* kTypePublishingLicence = "Publishing License";
inline constexpr const char* kTypeOfficialTemplate = "Microsoft Official Rights Template";
inline constexpr const char* kTypeTemplate = "Microsoft Rights Template";

// The XrML text of a licence body type `type` without its signature.
std::string WriteXrml(const Licence& licence, const char* type, uint64_t issuedAt);
// Reads an XrML text (signed or not); false when it is not one.
bool ReadXrml(const std::string& text, Licence* licence, std::string* type);

// Identification entries as the descriptor's NAME text carries them.
std::u16string FormatDescriptorNames(const std::vector<Descriptor>& descriptors);
std::vector<Descriptor> ParseDescriptorNames(const std::u16string& text);

// Time texts: "YYYY-MM-DDTHH:MM:SS.fffffffZ"; a shorter text down to the
// minute is accepted.
std::string FormatTime(uint64_t fileTime);
bool ParseTime(const std::string& text, uint64_t* fileTime);
uint64_t NowFileTime();
std::u16string NewGuid();

// ---------------------------------------------------------------------------
// The licensing service.

struct Issuer {
  std::u16string displayName;
  std::u16string intranetUrl;
  std::u16string extranetUrl;
};

class Service {
 public:
  // The service folder: setting MSIPC_SERVICE_DIR, default
  // <machine folder>/msipc-service.
  static std::string DefaultFolder();
  explicit Service(std::string folder) : folder_(std::move(folder)) {}

  const std::string& Folder() const { return folder_; }
  bool Exists() const;
  // Makes the folder and the service's signing key; false with a reason.
  bool Create(std::string* error);

  std::vector<Issuer> Issuers() const;
  bool SaveIssuers(const std::vector<Issuer>& issuers, std::string* error) const;
  std::vector<std::u16string> Users() const;
  bool SaveUsers(const std::vector<std::u16string>& users, std::string* error) const;

  // Official templates (identifier, issuer and content as a licence).
  std::vector<Licence> Templates() const;
  std::optional<Licence> FindTemplate(const std::u16string& id) const;
  bool SaveTemplate(const Licence& tpl, std::string* error) const;
  bool RemoveTemplate(const std::u16string& id) const;

  // Signed licences: the XrML body followed by the signature element.
  std::optional<std::string> Sign(const std::string& body) const;
  // The body of signed licence bytes whose signature the service made.
  std::optional<std::string> Verify(const std::string& licenceBytes) const;
  std::optional<std::string> WrapKey(const std::string& contentKey) const;
  std::optional<std::string> UnwrapKey(const std::string& wrapped) const;

 private:
  std::string KeyPath() const { return folder_ + "/service-key.bin"; }
  std::string folder_;
};

bool SameAddress(const std::u16string& a, const std::u16string& b);

}  // namespace msipc
