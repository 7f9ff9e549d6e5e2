/*
 * Reads the XrML text of a rights template into a record of its own and copies that record into a
 * RightsPolicy being built. LoadFromFile turns the file into a string for LoadFromText, which
 * clears the record, parses the text and lets ReadTree walk the tree; names, times and rights go
 * through their own readers into the record's lists and fields. ApplyToPolicy reads those fields,
 * so a load has to come first. TemplateXmlTree works apart from the record: it holds one parsed
 * tree, in which the expiry days can be set before it is serialised.
 */
#include "policyui/RightsTemplate.h"

#include <cstring>
#include <new>
#include <string>
#include <tuple>

#include "rms/RightsPolicy.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

// The body's type attribute must match one of these two, without regard to case, or ReadTree
// rejects the text before setting the loaded flag.
constexpr const WCHAR* kOfficialType = u"Microsoft Official Rights Template";
constexpr const WCHAR* kUnofficialType = u"Microsoft Rights Template";
constexpr const WCHAR* kNoLicenceCache = u"NOLICCACHE";
// A FILETIME counts units of 100 ns, so one second is ten million of them.
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ULL;
// Far beyond the last SYSTEMTIME year, yet small enough not to overflow.
constexpr int32_t kMaxExpiryDays = 10000000;

// Gives an empty string for a null handle or buffer, so callers can dereference the result without
// a test.
const WCHAR* Text(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

bool IsEmpty(WStr text) { return *Text(text) == 0; }

bool EqualsNoCase(WStr text, const WCHAR* other) { return HostWideStringCompareTextEx(text, other) == 0; }

std::string TagOf(XmlElem element) {
  CHostByteString tag;
  HostXmlGetTagName(element, 0, tag);
  const char* text = HostByteStringGetCStr(tag);
  return text ? text : "";
}

// Text nodes have no tag.
XmlElem FirstChildElement(XmlElem element) {
  const int32_t count = HostXmlCountChildren(element);
  for (int32_t i = 0; i < count; ++i) {
    XmlElem child = HostXmlGetChild(element, i);
    if (child && !TagOf(child).empty()) return child;
  }
  return nullptr;
}

// Null in gives null out, so lookups can be nested: a missing level anywhere in the chain ends as
// null.
XmlElem Child(XmlElem element, const char* tag) {
  return element ? HostXmlFindChild(element, nullptr, tag) : nullptr;
}

void ContentOf(XmlElem element, WStr out) {
  // Emptied first, so that a missing element gives an empty string and not what a reused variable
  // held before.
  HostWideStringEmpty(out);
  if (element) HostXmlGetContent(element, 0, out);
}

// Reads one "%d" as scanf would (blanks, a sign, digits); false for no
// digits or a number too long to be a calendar field.
bool ReadNumber(std::u16string_view text, size_t* at, int* value) {
  // Works on a local position; the caller's position and value change only when a number was read.
  size_t i = *at;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\r' || text[i] == u'\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
  const size_t digits = i;
  int number = 0;
  while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
    // A seventh digit fails the read, which keeps the number at 999999 or less and the int from
    // overflowing.
    if (i - digits >= 6) return false;
    number = number * 10 + (text[i++] - u'0');
  }
  if (i == digits) return false;
  *value = negative ? -number : number;
  *at = i;
  return true;
}

// "%d-%d-%dT%d:%d": year, month, day, hour, minute; anything after the
// minute is ignored and fields not read stay 0. A time counts only when it
// names at least a date inside the calendar.
bool ParseTime(WStr wide, SYSTEMTIME* time) {
  const std::u16string_view text(Text(wide));
  static constexpr char16_t kSeparators[] = {u'-', u'-', u'T', u':'};
  int fields[5] = {};
  size_t at = 0;
  int read = 0;
  // "2024-05-01T08:30" reads five fields. "2024-05-01" stops after three and counts as midnight;
  // "2024-05" stops after two and is refused below.
  while (read < 5 && ReadNumber(text, &at, &fields[read])) {
    ++read;
    // The separator is stepped over before the next read, so the '-' between fields is not taken
    // for a sign. In "2024--1" the second '-' is one, and the month -1 fails the range check.
    if (read == 5 || at >= text.size() || text[at] != kSeparators[read - 1]) break;
    ++at;
  }
  const auto [year, month, day, hour, minute] = fields;
  if (read < 3 || year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59) {
    return false;
  }
  *time = SYSTEMTIME{};
  time->wYear = static_cast<WORD>(year);
  time->wMonth = static_cast<WORD>(month);
  time->wDay = static_cast<WORD>(day);
  time->wHour = static_cast<WORD>(hour);
  time->wMinute = static_cast<WORD>(minute);
  return true;
}

// Tuples compare from the left, so the year decides first and the minute last. The fields left out
// are ones ParseTime leaves at 0.
auto TimeKey(const SYSTEMTIME& t) { return std::make_tuple(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute); }

// The decimal LCID of an identification entry: digits only, nonzero, in range.
bool ParseLcid(std::u16string_view digits, LCID* lcid) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, and cannot overflow the 64-bit
  // sum.
  if (digits.empty() || digits.size() > 10) return false;
  uint64_t value = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + static_cast<uint64_t>(c - u'0');
  }
  if (value == 0 || value > 0xFFFFFFFFULL) return false;
  *lcid = static_cast<LCID>(value);
  return true;
}

// ---- The shared records of RightsPolicy

DescriptorEntry* NewDescriptor(LCID lcid, std::u16string_view name, std::u16string_view description) {
  auto* entry = new DescriptorEntry();
  entry->lcid = lcid;
  // The views are slices of a longer text without a terminator of their own, so each is copied
  // into a string before c_str() is taken.
  HostWideStringSetText(entry->name, std::u16string(name).c_str());
  HostWideStringSetText(entry->description, std::u16string(description).c_str());
  return entry;
}

// The new entry already holds its first right; AddUserRight adds the later ones.
UserRightsEntry* NewUser(int32_t type, const WCHAR* user, const WCHAR* right) {
  auto* entry = new UserRightsEntry();
  entry->userType = type;
  HostWideStringSetText(entry->userId, user);
  CHostWideString name(right, -1);
  HostWideStringArrayAdd(entry->rights, name);
  return entry;
}

AppDataEntry* NewAppData(WStr name, WStr value) {
  auto* entry = new AppDataEntry();
  HostWideStringCopy(entry->name, name);
  entry->lcid = 0;
  HostWideStringCopy(entry->value, value);
  return entry;
}

// The array holds untyped pointers, so Entry must be the type that was added to that list. The
// array itself stays usable, only empty.
template <class Entry>
void FreeAll(PtrArray list) {
  for (int32_t i = HostPtrArrayGetSize(list) - 1; i >= 0; --i) {
    delete static_cast<Entry*>(HostPtrArrayGetAt(list, i));
  }
  HostPtrArrayRemoveAll(list);
}

template <class Entry>
int32_t EntryAt(PtrArray list, int32_t index, Entry** entry) {
  if (!entry || index < 0 || index >= HostPtrArrayGetSize(list)) return 1;
  *entry = static_cast<Entry*>(HostPtrArrayGetAt(list, index));
  return 0;
}

int32_t CountOf(PtrArray list, int32_t* count) {
  if (!count) return 1;
  *count = HostPtrArrayGetSize(list);
  return 0;
}

}  // namespace

// ---- RightsTemplateRecord

RightsTemplateRecord::RightsTemplateRecord()
    : m_templateId(HostWideStringNew()),
      m_descriptors(HostPtrArrayNew()),
      m_referral(HostWideStringNew()),
      m_users(HostPtrArrayNew()),
      m_appData(HostPtrArrayNew()) {}

// The entries go before their arrays, because FreeAll reads the arrays to find them.
RightsTemplateRecord::~RightsTemplateRecord() {
  FreeAll<DescriptorEntry>(m_descriptors);
  FreeAll<UserRightsEntry>(m_users);
  FreeAll<AppDataEntry>(m_appData);
  HostPtrArrayDestroy(m_descriptors);
  HostPtrArrayDestroy(m_users);
  HostPtrArrayDestroy(m_appData);
  HostWideStringDestroy(m_templateId);
  HostWideStringDestroy(m_referral);
}

void RightsTemplateRecord::Clear() {
  m_loaded = 0;
  m_unofficial = 0;
  HostWideStringEmpty(m_templateId);
  FreeAll<DescriptorEntry>(m_descriptors);
  HostWideStringEmpty(m_referral);
  m_validFrom = SYSTEMTIME{};
  m_validUntil = SYSTEMTIME{};
  m_intervalDays = 0;
  // The index points at the entries freed on the next line, so the two must be emptied together.
  m_userIndex.clear();
  FreeAll<UserRightsEntry>(m_users);
  // -1 stands for "none" because 0 is a value that ApplyToPolicy passes on.
  m_usageLicenseDays = -1;
  FreeAll<AppDataEntry>(m_appData);
}

// The record is not touched until LoadFromText runs, so a file that cannot be read leaves the
// earlier contents in place.
HRESULT RightsTemplateRecord::LoadFromFile(const WCHAR* path) {
  if (!path || !*path) return 1;
  BYTE* data = nullptr;
  DWORD size = 0;
  const HRESULT read = ReadWholeFile(path, &data, &size);
  if (read == E_OUTOFMEMORY) return E_OUTOFMEMORY;
  if (read != 0 || !data) return 1;

  DWORD offset = 0;
  if (size >= 2 && (data[0] == 0xFE || data[0] == 0xFF)) offset = 2;
  // An odd last byte is dropped: 7 bytes with a mark give (7 - 2) / 2 = 2 characters.
  const size_t length = (size - offset) / sizeof(WCHAR);
  WCHAR* text = new (std::nothrow) WCHAR[length + 1];
  if (!text) {
    delete[] data;
    return E_OUTOFMEMORY;
  }
  // The bytes after a two-byte mark need not be aligned for WCHAR.
  std::memcpy(text, data + offset, length * sizeof(WCHAR));
  text[length] = 0;
  delete[] data;
  const HRESULT result = LoadFromText(text);
  delete[] text;
  return result;
}

HRESULT RightsTemplateRecord::LoadFromText(const WCHAR* text) {
  // Cleared before the null test, so any failed call leaves nothing of an earlier template behind.
  Clear();
  if (!text) return 1;
  CHostWideString wide(text, -1);
  CHostByteString utf8;
  HostWideStringToUTF8(wide, utf8);
  const char* data = HostByteStringGetCStr(utf8);
  const int32_t size = HostByteStringGetLength(utf8);
  if (!data || size <= 0) return 1;
  XmlElem root = HostXmlParse(data, static_cast<uint32_t>(size), 0, nullptr);
  if (!root) return 1;
  const HRESULT result = ReadTree(root);
  // Released whatever ReadTree returned; the record keeps its own strings and entries and no
  // pointer into the tree.
  HostXmlRelease(root);
  return result;
}

// Fills the record as it goes, so a return of 1 keeps what was read up to that point. Body type,
// ISSUEDTIME, DESCRIPTOR and WORK are required; the other parts may be missing.
HRESULT RightsTemplateRecord::ReadTree(XmlElem root) {
  XmlElem body = FirstChildElement(root);
  if (!body) return 1;

  CHostWideString value;
  HostXmlGetAttr(body, "type", value);
  if (EqualsNoCase(value.Get(), kOfficialType)) {
    m_unofficial = 0;
  } else if (EqualsNoCase(value.Get(), kUnofficialType)) {
    m_unofficial = 1;
  } else {
    return 1;
  }
  // Set before the other required elements are checked, so IsLoaded can report 1 although the load
  // returned 1. Completeness shows only in the load's result.
  m_loaded = 1;

  XmlElem issued = Child(body, "ISSUEDTIME");
  ContentOf(issued, value);
  // The issue time has to be present and not empty, but its value is neither parsed nor kept.
  if (!issued || IsEmpty(value)) return 1;

  XmlElem descriptor = Child(body, "DESCRIPTOR");
  if (!descriptor) return 1;
  XmlElem object = Child(descriptor, "OBJECT");
  if (XmlElem id = Child(object, "ID")) ContentOf(id, m_templateId);
  if (XmlElem names = Child(object, "NAME")) {
    ContentOf(names, value);
    ReadNames(Text(value));
  }

  // Visited last to first, so the first referral point in the text wins.
  for (int32_t i = HostXmlCountChildrenByTag(body, nullptr, "DISTRIBUTIONPOINT") - 1; i >= 0; --i) {
    XmlElem pointObject = Child(HostXmlFindChildAt(body, nullptr, "DISTRIBUTIONPOINT", i), "OBJECT");
    if (!pointObject) continue;
    CHostWideString type;
    if (!HostXmlGetAttr(pointObject, "type", type) || !EqualsNoCase(type.Get(), u"Referral-Info")) continue;
    if (XmlElem address = Child(pointObject, "ADDRESS")) ContentOf(address, m_referral);
  }

  XmlElem work = Child(body, "WORK");
  if (!work) return 1;
  // The day count and the date range are both kept when both are present; ApplyToPolicy decides
  // between them.
  if (XmlElem time = Child(Child(work, "PRECONDITIONLIST"), "TIME")) {
    ReadTimeElement(time);
    if (XmlElem interval = Child(time, "INTERVALTIME")) HostXmlGetAttrInt(interval, "days", &m_intervalDays);
  }
  if (XmlElem rights = Child(Child(work, "RIGHTSGROUP"), "RIGHTSLIST")) {
    // Rights run last to first, and each may overwrite the usage days and the date range. A value
    // from the first right in the text therefore replaces those of later rights, and a range found
    // in a right replaces the one from WORK.
    for (int32_t i = HostXmlCountChildren(rights) - 1; i >= 0; --i) ReadRight(HostXmlGetChild(rights, i));
  }

  // Visited last to first: the list holds the entries in reverse text order.
  for (int32_t i = HostXmlCountChildrenByTag(body, nullptr, "AUTHENTICATEDDATA") - 1; i >= 0; --i) {
    XmlElem data = HostXmlFindChildAt(body, nullptr, "AUTHENTICATEDDATA", i);
    CHostWideString name;
    if (!HostXmlGetAttr(data, "name", name) || IsEmpty(name)) continue;
    ContentOf(data, value);
    if (IsEmpty(value)) continue;
    HostPtrArrayAdd(m_appData, NewAppData(name, value));
  }
  return 0;
}

// Entries end with ';'. A ';' inside a name or description is text unless it
// is the last character or a line feed follows it and the next entry's colon
// sits where a four- or five-digit LCID puts it.
void RightsTemplateRecord::ReadNames(const WCHAR* text) {
  const std::u16string_view names(text);
  const size_t n = names.size();
  size_t start = 0;
  for (size_t i = 0; i < n; ++i) {
    if (names[i] != u';') continue;
    const bool last = i + 1 == n;
    // The next entry starts at i + 1, with the line feed as the first of its five lead-in
    // characters. A four-digit LCID then fills i + 6 to i + 9 and its colon is at i + 10; with
    // five digits the colon is at i + 11.
    const bool next = i + 1 < n && names[i + 1] == u'\n' &&
                      ((i + 10 < n && names[i + 10] == u':') || (i + 11 < n && names[i + 11] == u':'));
    if (!last && !next) continue;
    const std::u16string_view entry = names.substr(start, i - start);
    // Moved on before the entry is examined, so a dropped entry does not spill into the next one.
    start = i + 1;

    // Five lead-in characters, the LCID, ":NAME ", the name, ":DESCRIPTION ",
    // the description. An entry that lacks a part or whose LCID is not a
    // nonzero decimal number is dropped.
    if (entry.size() < 5) continue;
    // For "xxxxx1033:NAME Sales:DESCRIPTION Staff" nameAt is 9, the LCID is the four characters
    // from 5, the name starts at 15, descriptionAt is 20 and the description starts at 33. The 6
    // and 13 added below are the lengths of the two markers.
    const size_t nameAt = entry.find(u":NAME ", 5);
    if (nameAt == std::u16string_view::npos) continue;
    LCID lcid = 0;
    if (!ParseLcid(entry.substr(5, nameAt - 5), &lcid)) continue;
    const size_t nameStart = nameAt + 6;
    const size_t descriptionAt = entry.find(u":DESCRIPTION ", nameStart);
    if (descriptionAt == std::u16string_view::npos) continue;
    HostPtrArrayAdd(m_descriptors, NewDescriptor(lcid, entry.substr(nameStart, descriptionAt - nameStart),
                                                 entry.substr(descriptionAt + 13)));
  }
}

// A RANGETIME is taken only whole: both times readable and the end after
// the start; otherwise the range held so far stays.
void RightsTemplateRecord::ReadTimeElement(XmlElem time) {
  XmlElem range = Child(time, "RANGETIME");
  if (!range) return;
  XmlElem from = Child(range, "FROM");
  XmlElem until = Child(range, "UNTIL");
  if (!from || !until) return;
  CHostWideString text;
  SYSTEMTIME start{};
  SYSTEMTIME end{};
  ContentOf(from, text);
  if (!ParseTime(text, &start)) return;
  ContentOf(until, text);
  if (!ParseTime(text, &end)) return;
  // Equal times are refused too, so a stored range is at least a minute long.
  if (!(TimeKey(start) < TimeKey(end))) return;
  m_validFrom = start;
  m_validUntil = end;
}

// A right is named either by the name attribute of a RIGHT element or by the element's own tag. It
// is then added once for each principal listed under its ACCESS condition.
void RightsTemplateRecord::ReadRight(XmlElem element) {
  const std::string tag = element ? TagOf(element) : std::string();
  if (tag.empty()) return;  // a text node
  CHostWideString right;
  if (tag == "RIGHT") {
    if (!HostXmlGetAttr(element, "name", right)) return;
    HostWideStringTrim(right);
    if (IsEmpty(right)) return;
  } else {
    HostWideStringFromUTF8(right, tag.c_str(), static_cast<int32_t>(tag.size()));
  }
  XmlElem conditions = Child(element, "CONDITIONLIST");
  // Without conditions there are no principals, so the right belongs to nobody and is not
  // recorded.
  if (!conditions) return;

  const int32_t times = HostXmlCountChildrenByTag(conditions, nullptr, "TIME");
  // Runs forward, so within one right a later TIME replaces the values of an earlier one. This
  // happens before the ACCESS test, so the times count even for a right without principals.
  for (int32_t i = 0; i < times; ++i) {
    XmlElem time = HostXmlFindChildAt(conditions, nullptr, "TIME", i);
    if (XmlElem interval = Child(time, "INTERVALTIME")) HostXmlGetAttrInt(interval, "days", &m_usageLicenseDays);
    ReadTimeElement(time);
  }

  XmlElem access = Child(conditions, "ACCESS");
  if (!access) return;
  CHostWideString user;
  for (int32_t i = HostXmlCountChildrenByTag(access, nullptr, "PRINCIPAL") - 1; i >= 0; --i) {
    XmlElem object = Child(HostXmlFindChildAt(access, nullptr, "PRINCIPAL", i), "OBJECT");
    XmlElem id = Child(object, "ID");
    if (!id) continue;
    CHostWideString type;
    HostXmlGetAttr(id, "type", type);
    // For an Internal ID the content itself names the principal, and just Owner and Anyone are
    // accepted. Other IDs are taken as e-mail users, identified by the object's NAME.
    if (EqualsNoCase(type.Get(), u"Internal")) {
      ContentOf(id, user);
      if (!EqualsNoCase(user.Get(), u"Owner") && !EqualsNoCase(user.Get(), u"Anyone")) continue;
      AddUserRight(kUserTypeSpecial, Text(user), Text(right));
    } else {
      XmlElem name = Child(object, "NAME");
      if (!name) continue;
      ContentOf(name, user);
      if (IsEmpty(user)) continue;
      AddUserRight(kUserTypeEmail, Text(user), Text(right));
    }
  }
}

// Users are one entry per type and user, told apart without regard to case
// (the host's comparison folds as qw::ToLower does).
void RightsTemplateRecord::AddUserRight(int32_t type, const WCHAR* user, const WCHAR* right) {
  // The type leads the key, so the special user Anyone and an e-mail user whose name reads
  // "anyone" remain two entries.
  std::u16string key(1, static_cast<char16_t>(type));
  key += qw::ToLower(user);
  const auto found = m_userIndex.find(key);
  if (found != m_userIndex.end()) {
    UserRightsEntry* entry = found->second;
    const int32_t count = HostWideStringArrayGetSize(entry->rights);
    for (int32_t r = 0; r < count; ++r) {
      // A right listed twice for the same user is kept once, in the spelling read first.
      if (EqualsNoCase(HostWideStringArrayGetAt(entry->rights, r), right)) return;
    }
    CHostWideString name(right, -1);
    HostWideStringArrayAdd(entry->rights, name);
    return;
  }
  UserRightsEntry* entry = NewUser(type, user, right);
  HostPtrArrayAdd(m_users, entry);
  // The map only points at the entry; m_users owns it and frees it.
  m_userIndex.emplace(std::move(key), entry);
}

int32_t RightsTemplateRecord::IsLoaded(int32_t* official) const {
  // An empty record also has m_unofficial at 0, so the loaded flag is tested too; otherwise it
  // would pass for official.
  if (official) *official = m_loaded && !m_unofficial ? 1 : 0;
  return m_loaded;
}

int32_t RightsTemplateRecord::GetTemplateId(WStr out) const {
  if (!out || IsEmpty(m_templateId)) return 1;
  HostWideStringCopy(out, m_templateId);
  return 0;
}

int32_t RightsTemplateRecord::GetDescriptorCount(int32_t* count) const { return CountOf(m_descriptors, count); }
int32_t RightsTemplateRecord::GetDescriptor(int32_t index, DescriptorEntry** entry) const {
  return EntryAt(m_descriptors, index, entry);
}
int32_t RightsTemplateRecord::GetUserCount(int32_t* count) const { return CountOf(m_users, count); }
int32_t RightsTemplateRecord::GetUser(int32_t index, UserRightsEntry** entry) const {
  return EntryAt(m_users, index, entry);
}
int32_t RightsTemplateRecord::GetAppDataCount(int32_t* count) const { return CountOf(m_appData, count); }
int32_t RightsTemplateRecord::GetAppData(int32_t index, AppDataEntry** entry) const {
  return EntryAt(m_appData, index, entry);
}

int32_t RightsTemplateRecord::FindDescriptor(LCID lcid, DescriptorEntry** entry) const {
  const int32_t count = HostPtrArrayGetSize(m_descriptors);
  if (!entry || count == 0) return 1;
  // Searches from the end, so of several entries with one LCID the last added is found.
  auto lastOf = [&](LCID wanted) -> DescriptorEntry* {
    for (int32_t i = count - 1; i >= 0; --i) {
      auto* candidate = static_cast<DescriptorEntry*>(HostPtrArrayGetAt(m_descriptors, i));
      if (candidate->lcid == wanted) return candidate;
    }
    return nullptr;
  };
  DescriptorEntry* found = lcid ? lastOf(lcid) : nullptr;
  if (!found) found = lastOf(GetSystemDefaultLCID());
  // The count was tested above, so there is an entry at index 0.
  if (!found) found = static_cast<DescriptorEntry*>(HostPtrArrayGetAt(m_descriptors, 0));
  *entry = found;
  return 0;
}

int32_t RightsTemplateRecord::GetReferralAddress(WCHAR** address) const {
  if (!address || IsEmpty(m_referral)) return 1;
  const std::u16string_view text(Text(m_referral));
  auto* copy = new WCHAR[text.size() + 1];
  text.copy(copy, text.size());
  // copy() writes no terminator; the extra element allocated above is for this one.
  copy[text.size()] = 0;
  *address = copy;
  return 0;
}

int32_t RightsTemplateRecord::GetIntervalDays(int32_t* days) const {
  if (!days) return 1;
  *days = m_intervalDays;
  return 0;
}

int32_t RightsTemplateRecord::GetUsageLicenseDays(int32_t* days) const {
  if (!days) return 1;
  *days = m_usageLicenseDays;
  return 0;
}

int32_t RightsTemplateRecord::GetValidity(SYSTEMTIME* from, SYSTEMTIME* until) const {
  // ReadTimeElement stores a year of at least 1601, so year 0 means that no range was read.
  if (!from || !until || m_validFrom.wYear == 0 || m_validUntil.wYear == 0) return 1;
  if (!SystemTimeToLocal(&m_validFrom, from) || !SystemTimeToLocal(&m_validUntil, until)) return 1;
  return 0;
}

// Does not look at the loaded flag: an empty or partly filled record is applied as it stands, so
// the caller must check the load first.
int32_t RightsTemplateRecord::ApplyToPolicy(RightsPolicy* policy) const {
  if (!policy) return 1;

  const int32_t descriptors = HostPtrArrayGetSize(m_descriptors);
  for (int32_t i = 0; i < descriptors; ++i) {
    auto* entry = static_cast<DescriptorEntry*>(HostPtrArrayGetAt(m_descriptors, i));
    policy->AddDescriptor(entry->lcid, Text(entry->name), Text(entry->description), nullptr);
  }

  // A day count of 1 or more takes precedence over a stored date range, which is used only without
  // one.
  if (m_intervalDays >= 1) {
    // The content expires that many days after it is protected: now. A day
    // count past the calendar gives no term rather than a wrapped one.
    SYSTEMTIME now{};
    GetSystemTime(&now);
    FILETIME start{};
    SYSTEMTIME later{};
    if (m_intervalDays <= kMaxExpiryDays && SystemTimeToFileTime(&now, &start)) {
      uint64_t ticks = (static_cast<uint64_t>(start.dwHighDateTime) << 32) | start.dwLowDateTime;
      // For 30 days this adds 30 * 86400 * 10000000 = 25920000000000 ticks to the present time.
      ticks += static_cast<uint64_t>(m_intervalDays) * 86400ULL * kFileTimeTicksPerSecond;
      const FILETIME end{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
      if (FileTimeToSystemTime(&end, &later)) policy->SetValidityRange(&now, &later);
    }
  } else if (m_validFrom.wYear != 0 && m_validUntil.wYear != 0) {
    // Passed on as stored, in UTC; GetValidity is the one that converts to local time.
    policy->SetValidityRange(&m_validFrom, &m_validUntil);
  }

  // A count of 0 is passed on as well; only -1 leaves the policy's interval alone.
  if (m_usageLicenseDays != -1) policy->SetIntervalTime(m_usageLicenseDays);

  const int32_t users = HostPtrArrayGetSize(m_users);
  for (int32_t i = 0; i < users; ++i) {
    auto* entry = static_cast<UserRightsEntry*>(HostPtrArrayGetAt(m_users, i));
    const bool anyone = entry->userType == kUserTypeSpecial && EqualsNoCase(entry->userId, kSpecialUserAnyone);
    // Entries for Owner stay in the record for its readers but grant nothing here.
    if (entry->userType != kUserTypeEmail && !anyone) continue;  // the owner
    const int32_t rights = HostWideStringArrayGetSize(entry->rights);
    for (int32_t r = 0; r < rights; ++r) {
      const WCHAR* right = Text(HostWideStringArrayGetAt(entry->rights, r));
      if (anyone) {
        policy->GrantAnyoneRight(right);
      } else {
        policy->GrantUserRight(Text(entry->userId), right);
      }
    }
  }

  const int32_t appData = HostPtrArrayGetSize(m_appData);
  for (int32_t i = 0; i < appData; ++i) {
    auto* entry = static_cast<AppDataEntry*>(HostPtrArrayGetAt(m_appData, i));
    // This entry is a switch and is not copied as application data. It comes after the usage days
    // were set above, so 0 is the last interval the policy is given. With a value other than
    // exactly "1" it is copied like the rest.
    if (EqualsNoCase(entry->name, kNoLicenceCache) && std::u16string_view(Text(entry->value)) == u"1") {
      policy->SetIntervalTime(0);
      continue;
    }
    policy->AddAppData(Text(entry->name), Text(entry->value), 0);
  }

  if (!IsEmpty(m_referral)) policy->SetReferralUrl(Text(m_referral));
  return 0;
}

// ---- TemplateXmlTree

TemplateXmlTree::~TemplateXmlTree() {
  if (m_root) HostXmlRelease(m_root);
}

int32_t TemplateXmlTree::Parse(const WCHAR* text) {
  if (!text) return 1;
  CHostWideString wide(text, -1);
  CHostByteString utf8;
  HostWideStringToUTF8(wide, utf8);
  const char* data = HostByteStringGetCStr(utf8);
  const int32_t size = HostByteStringGetLength(utf8);
  XmlElem root = data && size > 0 ? HostXmlParse(data, static_cast<uint32_t>(size), 0, nullptr) : nullptr;
  if (!root) return 1;
  // The old tree goes only once the new text has parsed, so a failed call keeps the tree held
  // before.
  if (m_root) HostXmlRelease(m_root);
  m_root = root;
  return 0;
}

int32_t TemplateXmlTree::SetIntervalTimeDays(int32_t days) {
  XmlElem body = m_root ? FirstChildElement(m_root) : nullptr;
  XmlElem work = Child(body, "WORK");
  if (!work) return 1;
  XmlElem preconditions = Child(work, "PRECONDITIONLIST");
  if (!preconditions) {
    preconditions = HostXmlNewElement("PRECONDITIONLIST");
    // Put ahead of WORK's other children, whereas the levels below are appended to their parents.
    HostXmlInsertChild(work, 0, preconditions);
  }
  XmlElem time = Child(preconditions, "TIME");
  if (!time) {
    time = HostXmlNewElement("TIME");
    HostXmlAppendChild(preconditions, time);
  }
  XmlElem interval = Child(time, "INTERVALTIME");
  if (!interval) {
    interval = HostXmlNewElement("INTERVALTIME");
    HostXmlAppendChild(time, interval);
  }
  // Replaces a day count already there; a RANGETIME beside it stays in the tree.
  HostXmlSetAttrInt(interval, "days", days);
  return 0;
}

int32_t TemplateXmlTree::Serialize(BStr out) const {
  if (!m_root || !out) return 1;
  HostXmlSerialize(m_root, out);
  return 0;
}
