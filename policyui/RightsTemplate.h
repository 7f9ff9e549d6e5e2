// A custom rights-policy template as the RMS client serialises one: the
// XrML text read into an in-memory record, copied into a policy being built,
// and the parsed tree the template sheets edit before the file is written.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "host/host_types.h"
#include "win32/types.h"

// The shared records of RightsPolicy (rms/RightsPolicy.h).
struct DescriptorEntry;
struct UserRightsEntry;
struct AppDataEntry;
class RightsPolicy;

class RightsTemplateRecord {
 public:
  RightsTemplateRecord();
  ~RightsTemplateRecord();
  RightsTemplateRecord(const RightsTemplateRecord&) = delete;
  RightsTemplateRecord& operator=(const RightsTemplateRecord&) = delete;

  // 0 when the whole text was read; 1 when the path is missing or the file
  // cannot be opened; E_OUTOFMEMORY; otherwise the result of LoadFromText.
  // When the first byte is FE or FF the first two (a byte-order mark) are
  // skipped; the rest is UTF-16LE.
  HRESULT LoadFromFile(const WCHAR* path);
  // 0 when read completely; 1 when the text does not parse or a required
  // element is missing (the record may then be partly filled).
  HRESULT LoadFromText(const WCHAR* text);

  // The loaded flag: 1 once the body type was recognised. `official` (may be
  // null) is 1 for "Microsoft Official Rights Template".
  int32_t IsLoaded(int32_t* official) const;
  // 0 with the ID copied into `out`; 1 when the template has no ID.
  int32_t GetTemplateId(WStr out) const;

  // Index-based getters return 1 for a missing out pointer or an index out
  // of range; the entries stay owned by the record.
  int32_t GetDescriptorCount(int32_t* count) const;
  int32_t GetDescriptor(int32_t index, DescriptorEntry** entry) const;
  // The last entry of `lcid` (when nonzero), else the last of the system
  // default LCID, else the first; 1 only when there is no entry.
  int32_t FindDescriptor(LCID lcid, DescriptorEntry** entry) const;
  int32_t GetUserCount(int32_t* count) const;
  int32_t GetUser(int32_t index, UserRightsEntry** entry) const;
  int32_t GetAppDataCount(int32_t* count) const;
  int32_t GetAppData(int32_t index, AppDataEntry** entry) const;

  // 0 with a new[] NUL-terminated copy the caller deletes; 1 when empty.
  int32_t GetReferralAddress(WCHAR** address) const;
  // Content expiry in days after protection (0 when none).
  int32_t GetIntervalDays(int32_t* days) const;
  // Days a use licence may be used offline; -1 when the template has none.
  int32_t GetUsageLicenseDays(int32_t* days) const;
  // 0 with both times as local time; 1 when either stored time has year 0.
  int32_t GetValidity(SYSTEMTIME* from, SYSTEMTIME* until) const;

  // Copies the template into a policy being built; 1 when `policy` is null.
  int32_t ApplyToPolicy(RightsPolicy* policy) const;

 private:
  void Clear();
  HRESULT ReadTree(XmlElem root);
  void ReadNames(const WCHAR* text);
  void ReadTimeElement(XmlElem time);
  void ReadRight(XmlElem right);
  void AddUserRight(int32_t type, const WCHAR* user, const WCHAR* right);

  int32_t m_loaded = 0;
  int32_t m_unofficial = 0;
  WStr m_templateId = nullptr;
  PtrArray m_descriptors = nullptr;  // DescriptorEntry*
  WStr m_referral = nullptr;
  SYSTEMTIME m_validFrom{};   // UTC
  SYSTEMTIME m_validUntil{};  // UTC
  int32_t m_intervalDays = 0;
  PtrArray m_users = nullptr;  // UserRightsEntry*
  // m_users by type and folded user, so each principal read finds its entry at once.
  std::unordered_map<std::u16string, UserRightsEntry*> m_userIndex;
  int32_t m_usageLicenseDays = -1;
  PtrArray m_appData = nullptr;  // AppDataEntry*
};

// One parsed template tree, kept so that the content expiry can be set in it
// and the text serialised again.
class TemplateXmlTree {
 public:
  TemplateXmlTree() = default;
  ~TemplateXmlTree();
  TemplateXmlTree(const TemplateXmlTree&) = delete;
  TemplateXmlTree& operator=(const TemplateXmlTree&) = delete;

  // 0 with the tree kept (replacing one held before); 1 when the text does
  // not parse.
  int32_t Parse(const WCHAR* text);
  // Sets WORK > PRECONDITIONLIST > TIME > INTERVALTIME "days", creating the
  // missing levels; 1 when there is no tree, no body or no WORK.
  int32_t SetIntervalTimeDays(int32_t days);
  // 0 with `out` replaced by the tree's UTF-8 text (no declaration); 1 when
  // there is no tree.
  int32_t Serialize(BStr out) const;

 private:
  XmlElem m_root = nullptr;
};
