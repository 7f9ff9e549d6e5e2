/*
 * Turns licences into XrML text and back, signs and checks that text, and keeps a licensing
 * service's key, templates, issuers and users as files in one folder. On the way out a Licence
 * goes through WriteXrml, which builds an Element tree, and then through Sign, which splices a
 * signature in before the closing root tag. On the way in, Verify checks the signature and gives
 * back the unsigned text for ReadXrml, which parses it with expat. Signing, checking, wrapping and
 * unwrapping each load the sealed RSA key from disk afresh, so they fail until Create has made it.
 */
#include "Core.h"

#include <expat.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "win32/dpapi.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace msipc {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// XML

const std::string* Element::Attr(const std::string& key) const {
  // The first match wins, and the pointer refers into attrs, so it is good only until attrs
  // changes.
  for (const auto& [k, v] : attrs)
    if (k == key) return &v;
  return nullptr;
}

// Looks at direct children only and gives the first match. The tree keeps ownership, so the result
// must not outlive it.
const Element* Element::Child(const std::string& tag) const {
  for (const auto& c : children)
    if (c->name == tag) return c.get();
  return nullptr;
}

std::vector<const Element*> Element::Children(const std::string& tag) const {
  std::vector<const Element*> out;
  for (const auto& c : children)
    if (c->name == tag) out.push_back(c.get());
  return out;
}

// The child is a heap object of its own, so the returned pointer stays valid when later calls make
// the children list grow. The parse stack and WriteXrml both hold such pointers while adding more
// elements.
Element* Element::Add(const std::string& tag) {
  children.push_back(std::make_unique<Element>());
  children.back()->name = tag;
  return children.back().get();
}

Element* Element::AddText(const std::string& tag, const std::string& value) {
  Element* e = Add(tag);
  e->text = value;
  return e;
}

// Appends without looking for an existing key. Setting a key twice would write the attribute
// twice, which an XML parser refuses, while Attr would see the first value. Returns the element
// itself so that calls can be chained.
Element* Element::Set(const std::string& key, const std::string& value) {
  attrs.emplace_back(key, value);
  return this;
}

namespace {

// State passed through expat's user pointer. root owns the whole tree; stack holds plain pointers
// to the elements still open, innermost last.
struct ParseState {
  std::unique_ptr<Element> root;
  std::vector<Element*> stack;
  XML_Parser parser = nullptr;
  bool refused = false;
};

// With nothing open this is the document's root; otherwise the new element goes under the
// innermost open one and is then pushed as the open one.
void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* st = static_cast<ParseState*>(data);
  Element* e;
  if (st->stack.empty()) {
    st->root = std::make_unique<Element>();
    st->root->name = name;
    e = st->root.get();
  } else {
    e = st->stack.back()->Add(name);
  }
  // expat passes names and values alternately, with a null pointer after the last pair.
  for (int i = 0; attrs[i]; i += 2) e->attrs.emplace_back(attrs[i], attrs[i + 1]);
  st->stack.push_back(e);
}

// expat reports an end tag only for an element it has started, so the stack has an entry to pop
// here.
void XMLCALL OnEnd(void* data, const XML_Char*) { static_cast<ParseState*>(data)->stack.pop_back(); }

// expat may deliver one run of text in several pieces, so each is appended. Text on both sides of
// a child is joined too: <a>x<b/>y</a> leaves "xy" in a, and the position of b within it is lost.
void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  auto* st = static_cast<ParseState*>(data);
  if (!st->stack.empty()) st->stack.back()->text.append(s, static_cast<size_t>(len));
}

// Licences never carry a document type; refusing it keeps entity expansion out.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* st = static_cast<ParseState*>(data);
  st->refused = true;
  // XML_FALSE makes the stop final rather than a pause, so XML_Parse returns an error for the
  // document.
  XML_StopParser(st->parser, XML_FALSE);
}

// A parser turns a bare carriage return into a line feed, and line feeds and tabs inside
// attributes into spaces. Writing those as character references lets the values come back
// unchanged. In element text, line feeds and tabs survive as they are, and so do quotes.
void Escape(const std::string& s, bool attr, std::string* out) {
  for (char c : s) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': if (attr) *out += "&quot;"; else *out += c; break;
      case '\n': if (attr) *out += "&#10;"; else *out += c; break;
      case '\r': *out += "&#13;"; break;
      case '\t': if (attr) *out += "&#9;"; else *out += c; break;
      default: *out += c;
    }
  }
}

// Puts an element's text before its children and adds no indentation or line breaks, since extra
// white space would be read back as text. Tag and attribute names are written unescaped, so
// callers must pass valid XML names.
void Write(const Element& e, std::string* out) {
  *out += '<';
  *out += e.name;
  for (const auto& [k, v] : e.attrs) {
    *out += ' ';
    *out += k;
    *out += "=\"";
    Escape(v, true, out);
    *out += '"';
  }
  if (e.children.empty() && e.text.empty()) {
    *out += "/>";
    return;
  }
  *out += '>';
  Escape(e.text, false, out);
  for (const auto& c : e.children) Write(*c, out);
  *out += "</";
  *out += e.name;
  *out += '>';
}

}  // namespace

// Returns null for malformed input, for a document type and when no parser can be made. The
// encoding named here overrides any that the document declares.
std::unique_ptr<Element> ParseXml(const std::string& utf8) {
  ParseState st;
  st.parser = XML_ParserCreate("UTF-8");
  if (!st.parser) return nullptr;
  XML_SetUserData(st.parser, &st);
  XML_SetElementHandler(st.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(st.parser, OnText);
  XML_SetStartDoctypeDeclHandler(st.parser, OnDoctype);
  XML_SetParamEntityParsing(st.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole document goes in as one final chunk, so an element left open at the end counts as an
  // error.
  const bool ok = XML_Parse(st.parser, utf8.data(), static_cast<int>(utf8.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(st.parser);
  if (!ok || st.refused || !st.root) return nullptr;
  return std::move(st.root);
}

// Adds no XML declaration and no trailing newline. Sign depends on the latter: it wants the root's
// closing tag to be the very last bytes.
std::string WriteXml(const Element& root) {
  std::string out;
  Write(root, &out);
  return out;
}

// ---------------------------------------------------------------------------
// Times and identifiers

namespace {

// Times are counted in ticks of 100 nanoseconds since 1601-01-01 UTC.
constexpr uint64_t kTicksPerSecond = 10000000ull;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600ll;

// Days since 1970-01-01. Years are counted from March so that a leap day falls at the end, and are
// grouped into 400-year eras of 146097 days. For 1970-01-01 the year becomes 1969, so era is 4,
// yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, which
// is January in a year that starts in March; the last line therefore adds one to the year, giving
// 1970-01-01.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

}  // namespace

// Writes UTC with all seven fraction digits, so no tick is lost on the way through ParseTime. Tick
// 0 gives 1601-01-01T00:00:00.0000000Z.
std::string FormatTime(uint64_t fileTime) {
  const int64_t secs = static_cast<int64_t>(fileTime / kTicksPerSecond) - kEpochDelta;
  const unsigned frac = static_cast<unsigned>(fileTime % kTicksPerSecond);
  int64_t days = secs / 86400, rem = secs % 86400;
  // Division rounds towards zero, so a moment before 1970 can leave a negative remainder. One
  // second before the epoch gives days 0 and rem -1, which becomes day -1 and 86399, that is
  // 23:59:59 on the day before.
  if (rem < 0) { rem += 86400; --days; }
  int64_t y; unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%07uZ", static_cast<long long>(y), m, d,
           static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
           static_cast<long long>(rem % 60), frac);
  return buf;
}

// Seconds and fraction may be missing and then count as zero. Whatever follows the fraction is not
// looked at, so a zone offset has no effect and the time is taken as UTC. The output is written on
// success only.
bool ParseTime(const std::string& text, uint64_t* fileTime) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  unsigned frac = 0;
  // Five matched fields reach the minutes, six the seconds and seven the fraction, of which at
  // most seven digits are read.
  int n = sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%7u", &y, &mo, &d, &h, &mi, &s, &frac);
  if (n < 5 || y < 1601 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 ||
      mi < 0 || s < 0)
    return false;
  // Scale a fraction given with fewer than seven digits.
  if (n == 7) {
    const size_t dot = text.find('.');
    size_t digits = 0;
    while (dot + 1 + digits < text.size() && isdigit(static_cast<unsigned char>(text[dot + 1 + digits])) &&
           digits < 7)
      ++digits;
    // For ".5" sscanf yields 5 with one digit counted; six multiplications by ten make it 5000000
    // ticks, half a second.
    for (size_t i = digits; i < 7; ++i) frac *= 10;
  }
  const int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                       h * 3600 + mi * 60 + s + kEpochDelta;
  if (secs < 0) return false;
  *fileTime = static_cast<uint64_t>(secs) * kTicksPerSecond + (n == 7 ? frac : 0);
  return true;
}

uint64_t NowFileTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec + kEpochDelta) * kTicksPerSecond +
         static_cast<uint64_t>(ts.tv_nsec / 100);
}

// Random bytes with the version nibble set to 4 and the two top bits of byte 8 set to binary 10,
// the layout of a version 4 GUID. The text is upper case, in braces, 38 characters long.
std::u16string NewGuid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char buf[40];
  snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
           b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return qw::Utf8ToWide(buf);
}

// Two empty addresses do not match, so an unset address is never taken for another unset one.
bool SameAddress(const std::u16string& a, const std::u16string& b) {
  return !a.empty() && qw::EqualsNoCase(a, b);
}

// ---------------------------------------------------------------------------
// Identification entries: "LCID <n>:NAME <name>:DESCRIPTION <text>;" joined by
// a line feed, so the entry after a ';' starts with "\nLCID" and its LCID.

std::u16string FormatDescriptorNames(const std::vector<Descriptor>& descriptors) {
  std::u16string out;
  for (size_t i = 0; i < descriptors.size(); ++i) {
    const Descriptor& d = descriptors[i];
    // Both prefixes are five characters long, which lets ParseDescriptorNames read the LCID from
    // offset 5 in each entry. Two entries look like "LCID 1033:NAME A:DESCRIPTION B;", a line
    // feed, then "LCID1031:NAME C:DESCRIPTION D;".
    out += i == 0 ? u"LCID " : u"\nLCID";
    out += qw::Utf8ToWide(std::to_string(d.lcid));
    out += u":NAME " + d.name + u":DESCRIPTION " + d.description + u";";
  }
  return out;
}

// Splits at semicolons that really end an entry, then cuts each entry at its NAME and DESCRIPTION
// markers. Entries lacking either marker are dropped, as is text after the last accepted
// semicolon.
std::vector<Descriptor> ParseDescriptorNames(const std::u16string& text) {
  std::vector<Descriptor> out;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u';') continue;
    const bool last = i + 1 == text.size();
    // A semicolon may also occur inside a description, so it ends an entry only at the end of the
    // text or before what looks like a new entry. With ';' at i, "\nLCID" fills i+1 to i+5 and the
    // digits start at i+6, so the colon is at i+10 for a four-digit LCID such as 1033 and at i+11
    // for a five-digit one. An LCID of another length is not recognised after a semicolon.
    const bool next = i + 1 < text.size() && text[i + 1] == u'\n' &&
                      ((i + 10 < text.size() && text[i + 10] == u':') ||
                       (i + 11 < text.size() && text[i + 11] == u':'));
    if (!last && !next) continue;
    const std::u16string entry = text.substr(begin, i - begin);
    begin = i + 1;
    if (entry.size() < 5) continue;
    const size_t nameAt = entry.find(u":NAME", 5);
    // Searching from the name marker onwards keeps the two markers in order; the fallback of 5
    // merely keeps the offset sensible when there is no name, and such an entry is skipped next.
    const size_t descAt = entry.find(u":DESCRIPTION ", nameAt == std::u16string::npos ? 5 : nameAt);
    if (nameAt == std::u16string::npos || descAt == std::u16string::npos) continue;
    Descriptor d;
    d.lcid = static_cast<LCID>(strtoul(qw::WideToUtf8(entry.substr(5, nameAt - 5)).c_str(), nullptr, 10));
    // ":NAME " has six characters, but the search above leaves out the space. For
    // ":NAME:DESCRIPTION " the sixth would already lie beyond descAt, so the minimum gives an
    // empty name instead of a wrapped length.
    const size_t nameStart = std::min(nameAt + 6, descAt);
    d.name = entry.substr(nameStart, descAt - nameStart);
    // 13 is the length of ":DESCRIPTION " with its colon and space.
    d.description = entry.substr(descAt + 13);
    out.push_back(std::move(d));
  }
  return out;
}

// ---------------------------------------------------------------------------
// XrML

namespace {

std::string U8(const std::u16string& s) { return qw::WideToUtf8(s); }
std::u16string U16(const std::string& s) { return qw::Utf8ToWide(s); }

// Tells whether a right can serve as an element name: ASCII letters, with digits after the first
// character. "VIEW" becomes an element VIEW, while "MY-RIGHT" becomes RIGHT with a name attribute.
// The word RIGHT itself is refused because ReadXrml expects that element to carry the name
// attribute.
bool IsPlainTag(const std::u16string& right) {
  if (right.empty() || right == u"RIGHT") return false;
  for (size_t i = 0; i < right.size(); ++i) {
    const char16_t c = right[i];
    const bool alpha = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
    if (!(alpha || (i > 0 && c >= u'0' && c <= u'9'))) return false;
  }
  return true;
}

// Type 2 is an internal identity held in ID alone. Other types are written as e-mail with the
// identity in both ID and NAME, and ReadPrincipalObject takes it from NAME.
void AddPrincipalObject(Element* parent, DWORD type, const std::u16string& id) {
  Element* obj = parent->Add("OBJECT");
  if (type == 2) {
    obj->AddText("ID", U8(id))->Set("type", "Internal");
  } else {
    obj->AddText("ID", U8(id))->Set("type", "Email");
    obj->AddText("NAME", U8(id));
  }
}

// Accepts a null object and reports it as unreadable. The outputs may already be filled when this
// returns false, so callers must go by the result.
bool ReadPrincipalObject(const Element* obj, DWORD* type, std::u16string* id) {
  const Element* idEl = obj ? obj->Child("ID") : nullptr;
  if (!idEl) return false;
  const std::string* t = idEl->Attr("type");
  if (t && *t == "Internal") {
    *type = 2;
    *id = U16(idEl->text);
    // Internal identities are limited to these two names; another one makes the principal
    // unreadable, and ReadXrml then leaves it out.
    return qw::EqualsNoCase(*id, u"OWNER") || qw::EqualsNoCase(*id, u"ANYONE");
  }
  const Element* name = obj->Child("NAME");
  if (!name) return false;
  *type = 1;
  *id = U16(name->text);
  return true;
}

}  // namespace

// Builds the tree in the shape that ReadXrml expects, with BODY as the root's first child.
// Optional parts are left out altogether when unset rather than written empty.
std::string WriteXrml(const Licence& lic, const char* type, uint64_t issuedAt) {
  Element root;
  root.name = "XrML";
  root.Set("version", "1.2");
  Element* body = root.Add("BODY");
  body->Set("type", type)->Set("version", "3.0");
  body->AddText("ISSUEDTIME", FormatTime(issuedAt));

  Element* desc = body->Add("DESCRIPTOR");
  Element* dobj = desc->Add("OBJECT");
  if (lic.fromTemplate) dobj->Set("fromtemplate", "1");
  dobj->AddText("ID", U8(lic.templateId))->Set("type", "MS-GUID");
  dobj->AddText("NAME", U8(FormatDescriptorNames(lic.descriptors)));

  Element* issuer = body->Add("ISSUER")->Add("OBJECT");
  issuer->Set("type", "Group-Identity");
  issuer->AddText("NAME", U8(lic.issuerDisplayName));

  // An empty address gets no element, and reading then leaves that address at its default.
  auto point = [&](const char* kind, const std::u16string& address) {
    if (address.empty()) return;
    Element* obj = body->Add("DISTRIBUTIONPOINT")->Add("OBJECT");
    obj->Set("type", kind);
    obj->AddText("ADDRESS", U8(address))->Set("type", "URL");
  };
  point("License-Acquisition-URL", lic.intranetUrl);
  point("Extranet-License-Acquisition-URL", lic.extranetUrl);
  point("Referral-Info", lic.referralUrl);

  Element* work = body->Add("WORK");
  Element* wobj = work->Add("OBJECT");
  wobj->Set("type", "content");
  wobj->AddText("ID", U8(lic.contentId))->Set("type", "MS-GUID");
  if (lic.hasOwner) AddPrincipalObject(work->Add("METADATA")->Add("OWNER"), lic.ownerType, lic.ownerId);
  if (lic.hasValidity || lic.expiryDays > 0) {
    Element* time = work->Add("PRECONDITIONLIST")->Add("TIME");
    if (lic.hasValidity) {
      Element* range = time->Add("RANGETIME");
      range->AddText("FROM", FormatTime(lic.start));
      // The end is stored as a moment, not a length; ReadXrml gets the duration back as UNTIL
      // minus FROM.
      range->AddText("UNTIL", FormatTime(lic.start + lic.duration));
    }
    if (lic.expiryDays > 0) time->Add("INTERVALTIME")->Set("days", std::to_string(lic.expiryDays));
  }
  if (!lic.wrappedKey.empty()) {
    work->AddText("ENABLINGBITS", lic.wrappedKey)
        ->Set("type", "AES-128-CBC")
        ->Set("blocksize", std::to_string(lic.blockSize));
  }

  // Rights in order of first appearance; each lists its users in user order.
  std::vector<std::u16string> order;
  for (const auto& u : lic.users)
    for (const auto& r : u.rights) {
      bool seen = false;
      // Rights are compared without regard to case, so "view" and "VIEW" share one element,
      // spelled as it first appeared.
      for (const auto& o : order) seen = seen || qw::EqualsNoCase(o, r);
      if (!seen) order.push_back(r);
    }
  Element* group = work->Add("RIGHTSGROUP")->Set("name", "Main-Rights");
  // Also on the group, so a licence without users keeps its interval.
  if (lic.interval) group->Set("interval", std::to_string(*lic.interval));
  Element* list = group->Add("RIGHTSLIST");
  for (const auto& right : order) {
    Element* r = IsPlainTag(right) ? list->Add(U8(right)) : list->Add("RIGHT")->Set("name", U8(right));
    Element* cond = r->Add("CONDITIONLIST");
    Element* access = cond->Add("ACCESS");
    // Users appear only beneath the rights they hold. One with no rights is therefore not written
    // at all and will be missing when the text is read back.
    for (const auto& u : lic.users) {
      bool holds = false;
      for (const auto& x : u.rights) holds = holds || qw::EqualsNoCase(x, right);
      if (holds) AddPrincipalObject(access->Add("PRINCIPAL"), u.type, u.id);
    }
    if (lic.interval) cond->Add("TIME")->Add("INTERVALTIME")->Set("days", std::to_string(*lic.interval));
  }

  for (const auto& nv : lic.appData) {
    body->AddText("AUTHENTICATEDDATA", U8(nv.value))
        ->Set("id", "APPSPECIFIC")
        ->Set("name", U8(nv.name))
        ->Set("lcid", std::to_string(nv.lcid));
  }
  return WriteXml(root);
}

// Checks structure, not the signature, which is Verify's part. The licence is built in a local and
// moved to out at the end, so a failure leaves out alone, though type may already be set.
bool ReadXrml(const std::string& text, Licence* out, std::string* type) {
  auto root = ParseXml(text);
  if (!root || root->name != "XrML" || root->children.empty()) return false;
  // The body is taken by position, so a SIGNATURE element that follows it does not get in the way.
  const Element* body = root->children.front().get();
  const std::string* t = body->Attr("type");
  if (!t) return false;
  *type = *t;
  Licence lic;
  const Element* desc = body->Child("DESCRIPTOR");
  const Element* work = body->Child("WORK");
  // ISSUEDTIME has to be present, but its value is not kept.
  if (!desc || !work || !body->Child("ISSUEDTIME")) return false;
  if (const Element* dobj = desc->Child("OBJECT")) {
    const std::string* ft = dobj->Attr("fromtemplate");
    lic.fromTemplate = ft && *ft == "1";
    if (const Element* id = dobj->Child("ID")) lic.templateId = U16(id->text);
    if (const Element* name = dobj->Child("NAME")) lic.descriptors = ParseDescriptorNames(U16(name->text));
  }
  if (const Element* iss = body->Child("ISSUER"))
    if (const Element* o = iss->Child("OBJECT"))
      if (const Element* n = o->Child("NAME")) lic.issuerDisplayName = U16(n->text);
  for (const Element* dp : body->Children("DISTRIBUTIONPOINT")) {
    const Element* o = dp->Child("OBJECT");
    const Element* a = o ? o->Child("ADDRESS") : nullptr;
    const std::string* kind = o ? o->Attr("type") : nullptr;
    if (!a || !kind) continue;
    // If a kind is repeated, the last one wins for the two acquisition addresses, but the first
    // non-empty one for the referral.
    if (*kind == "License-Acquisition-URL") lic.intranetUrl = U16(a->text);
    else if (*kind == "Extranet-License-Acquisition-URL") lic.extranetUrl = U16(a->text);
    else if (*kind == "Referral-Info" && lic.referralUrl.empty()) lic.referralUrl = U16(a->text);
  }
  // The descriptor text holds just LCID, name and description. The values shared by the whole
  // licence are copied in here, after both DESCRIPTOR and ISSUER have been read.
  for (auto& d : lic.descriptors) {
    d.templateId = lic.templateId;
    d.issuerDisplayName = lic.issuerDisplayName;
    d.fromTemplate = lic.fromTemplate;
  }
  if (const Element* o = work->Child("OBJECT"))
    if (const Element* id = o->Child("ID")) lic.contentId = U16(id->text);
  if (const Element* md = work->Child("METADATA"))
    if (const Element* ow = md->Child("OWNER"))
      lic.hasOwner = ReadPrincipalObject(ow->Child("OBJECT"), &lic.ownerType, &lic.ownerId);
  if (const Element* pre = work->Child("PRECONDITIONLIST"))
    if (const Element* time = pre->Child("TIME")) {
      if (const Element* range = time->Child("RANGETIME")) {
        const Element* from = range->Child("FROM");
        const Element* until = range->Child("UNTIL");
        uint64_t a = 0, b = 0;
        // A range counts only if both ends parse and are in order; otherwise the validity fields
        // keep their defaults, and the licence is still accepted. The order test also keeps the
        // unsigned subtraction below from wrapping.
        if (from && until && ParseTime(from->text, &a) && ParseTime(until->text, &b) && b >= a) {
          lic.hasValidity = true;
          lic.start = a;
          lic.duration = b - a;
        }
      }
      if (const Element* iv = time->Child("INTERVALTIME"))
        if (const std::string* days = iv->Attr("days")) lic.expiryDays = static_cast<uint32_t>(atoi(days->c_str()));
    }
  if (const Element* eb = work->Child("ENABLINGBITS")) {
    lic.wrappedKey = eb->text;
    if (const std::string* bs = eb->Attr("blocksize")) lic.blockSize = static_cast<uint32_t>(atoi(bs->c_str()));
  }
  const Element* group = work->Child("RIGHTSGROUP");
  // Read before the rights, so an interval found on a single right below replaces this one, and
  // the last such right decides. WriteXrml puts the same value in both places.
  if (const std::string* iv = group ? group->Attr("interval") : nullptr)
    lic.interval = static_cast<DWORD>(strtoul(iv->c_str(), nullptr, 10));
  const Element* list = group ? group->Child("RIGHTSLIST") : nullptr;
  // lic.users by type and folded identity: each principal finds its user
  // at once, however many there are.
  std::unordered_map<std::u16string, size_t> userIndex;
  if (list) {
    for (const auto& r : list->children) {
      std::u16string right = U16(r->name);
      if (r->name == "RIGHT") {
        const std::string* n = r->Attr("name");
        if (!n) continue;
        right = U16(*n);
      }
      // A right without conditions names no principals, so there is nobody to give it to.
      const Element* cond = r->Child("CONDITIONLIST");
      if (!cond) continue;
      for (const Element* time : cond->Children("TIME"))
        if (const Element* iv = time->Child("INTERVALTIME"))
          if (const std::string* days = iv->Attr("days"))
            lic.interval = static_cast<DWORD>(strtoul(days->c_str(), nullptr, 10));
      for (const Element* access : cond->Children("ACCESS"))
        for (const Element* p : access->Children("PRINCIPAL")) {
          DWORD ut = 0;
          std::u16string id;
          if (!ReadPrincipalObject(p->Child("OBJECT"), &ut, &id)) continue;
          // The type is the key's first character, so an e-mail user whose identity is "owner"
          // stays apart from the internal OWNER, while differences in case fall together.
          std::u16string key(1, static_cast<char16_t>(ut));
          key += qw::ToLower(id);
          // The index offered is the one the push_back below will fill. If the key is already
          // there, emplace keeps the old index and nothing is pushed. Indices are stored rather
          // than pointers because growing the vector can move its elements.
          const auto [found, added] = userIndex.emplace(std::move(key), lic.users.size());
          if (added) lic.users.push_back({ut, id, {}});
          UserRights* entry = &lic.users[found->second];
          bool holds = false;
          // A user listed twice under one right, or under two spellings of it, gets the right
          // once.
          for (const auto& x : entry->rights) holds = holds || qw::EqualsNoCase(x, right);
          if (!holds) entry->rights.push_back(right);
        }
    }
  }
  for (const Element* ad : body->Children("AUTHENTICATEDDATA")) {
    const std::string* name = ad->Attr("name");
    if (!name) continue;
    const std::string* lcid = ad->Attr("lcid");
    // A missing lcid reads as 0, whereas an entry without a name is skipped.
    lic.appData.push_back({U16(*name), lcid ? static_cast<LCID>(strtoul(lcid->c_str(), nullptr, 10)) : 0,
                           U16(ad->text)});
  }
  *out = std::move(lic);
  return true;
}

// ---------------------------------------------------------------------------
// Service

namespace {

// False means the file could not be opened; an empty file is a success with empty data.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Written beside and renamed over, so a reader never sees half a file.
bool WriteFileAtomic(const std::string& path, const std::string& data, mode_t mode, std::string* error) {
  // The temporary file sits in the same folder, because rename can replace a file in one step only
  // within one file system.
  const std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  // Set while the file is still empty, so the service key's bytes land in a file that already has
  // mode 0600.
  chmod(tmp.c_str(), mode);
  const bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that it runs even after a short write. It also flushes buffered data,
  // so a full disk may show up only here, and the old file is replaced only once that has
  // succeeded.
  if (fclose(f) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
    remove(tmp.c_str());
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

// Keeps empty fields and returns at least one: "a", two tabs and "b" give "a", "" and "b", and an
// empty line gives one empty field.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    const size_t t = line.find('\t', b);
    out.push_back(line.substr(b, t == std::string::npos ? std::string::npos : t - b));
    if (t == std::string::npos) return out;
    b = t + 1;
  }
}

// Takes Unix and Windows line ends alike and drops empty lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Everything but ASCII letters, digits and '-' becomes '_', so an id cannot bring a path separator
// into the name. "{AB-1}" gives "_AB-1_.xml". Case is kept, which matters to RemoveTemplate.
std::string TemplateFileName(const std::u16string& id) {
  std::string name;
  for (char c : U8(id)) name += isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  return name + ".xml";
}

std::string Base64(const std::string& data) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock appends
  // and the resize cuts off. A 256-byte signature needs 345 and ends up as 344.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off by hand. 344
  // characters ending in "==" decode to 258 bytes, of which 256 are real.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// The service's private key is kept sealed under data protection, never as
// plain PEM on disk.
Pkey LoadKey(const std::string& path) {
  // Every failure on the way, from a missing file to unreadable PEM, gives a null key, which
  // callers must test for.
  std::string blob;
  if (!ReadFile(path, &blob)) return nullptr;
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return nullptr;
  BIO* bio = BIO_new_mem_buf(out.pbData, static_cast<int>(out.cbData));
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  // The BIO reads straight from the unsealed buffer, so it is released before that buffer is wiped
  // and freed. The wipe happens whether or not the PEM could be read.
  BIO_free(bio);
  OPENSSL_cleanse(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return Pkey(k);
}

// Sign and Verify find the signature by these exact bytes, and the opening tag is itself part of
// what is signed. Changing its text would make documents signed earlier fail to verify.
constexpr const char* kSignatureOpen = "<SIGNATURE algorithm=\"RSA-SHA256\">";
constexpr const char* kSignatureClose = "</SIGNATURE></XrML>";
constexpr const char* kRootClose = "</XrML>";

}  // namespace

std::string Service::DefaultFolder() {
  return qw::GetSetting("MSIPC_SERVICE_DIR", qw::MachineStateDir() + "/msipc-service");
}

// The key file's presence is what makes a service exist; whether the key can be unsealed is not
// tested.
bool Service::Exists() const { return fs::exists(KeyPath()); }

// May be called again on an existing service: it makes sure that the folders are there and leaves
// the key alone.
bool Service::Create(std::string* error) {
  std::error_code ec;
  fs::create_directories(folder_ + "/templates", ec);
  if (ec) {
    *error = "cannot create " + folder_;
    return false;
  }
  // A new key would leave all earlier signatures unverifiable and all earlier wrapped keys
  // unreadable, so an existing one is never replaced.
  if (Exists()) return true;
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  Pkey key(raw);
  if (!key) {
    *error = "cannot make the service key";
    return false;
  }
  BIO* bio = BIO_new(BIO_s_secmem());  // cleansed when freed
  PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  DATA_BLOB in{static_cast<DWORD>(pem.size()), reinterpret_cast<BYTE*>(pem.data())};
  DATA_BLOB sealed{};
  const BOOL protectedOk =
      CryptProtectData(&in, u"licensing service key", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed);
  // The PEM copy lives in an ordinary string, so it is wiped as soon as sealing has been tried,
  // before the result is looked at, and thus on failure too.
  OPENSSL_cleanse(pem.data(), pem.size());
  if (!protectedOk) {
    *error = "cannot protect the service key";
    return false;
  }
  const bool ok = WriteFileAtomic(KeyPath(), std::string(reinterpret_cast<const char*>(sealed.pbData), sealed.cbData),
                                  0600, error);
  LocalFree(sealed.pbData);
  return ok;
}

std::vector<Issuer> Service::Issuers() const {
  std::string text;
  std::vector<Issuer> out;
  if (!ReadFile(folder_ + "/issuers.txt", &text)) return out;
  for (const auto& line : Lines(text)) {
    auto f = SplitTabs(line);
    // Short lines are filled up with empty fields and extra ones are dropped, so the three
    // accesses below stay in range. A missing file gives an empty list.
    f.resize(3);
    out.push_back({U16(f[0]), U16(f[1]), U16(f[2])});
  }
  return out;
}

// Replaces the whole list. Tabs and line feeds separate the fields and records, so the values must
// not contain them.
bool Service::SaveIssuers(const std::vector<Issuer>& issuers, std::string* error) const {
  std::string text;
  for (const auto& i : issuers) text += U8(i.displayName) + "\t" + U8(i.intranetUrl) + "\t" + U8(i.extranetUrl) + "\n";
  return WriteFileAtomic(folder_ + "/issuers.txt", text, 0644, error);
}

std::vector<std::u16string> Service::Users() const {
  std::string text;
  std::vector<std::u16string> out;
  if (ReadFile(folder_ + "/users.txt", &text))
    for (const auto& line : Lines(text)) out.push_back(U16(line));
  return out;
}

// One user per line, replacing the whole file. An empty name would leave an empty line, which
// Users skips.
bool Service::SaveUsers(const std::vector<std::u16string>& users, std::string* error) const {
  std::string text;
  for (const auto& u : users) text += U8(u) + "\n";
  return WriteFileAtomic(folder_ + "/users.txt", text, 0644, error);
}

std::vector<Licence> Service::Templates() const {
  std::vector<std::pair<std::string, Licence>> found;
  std::error_code ec;
  // With ec a missing folder gives an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder_ + "/templates", ec)) {
    // This also passes over the .xml.tmp files that WriteFileAtomic uses while writing.
    if (entry.path().extension() != ".xml") continue;
    std::string text, type;
    Licence lic;
    // A file that cannot be read, does not parse or holds another type of licence is left out
    // without failing the whole list.
    if (ReadFile(entry.path().string(), &text) && ReadXrml(text, &lic, &type) && type == kTypeOfficialTemplate)
      found.emplace_back(entry.path().filename().string(), std::move(lic));
  }
  // Stable order: by file name.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Licence> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Reads and parses all templates on each call, so it sees changes on disk at once but is costly in
// a loop. The result is a copy.
std::optional<Licence> Service::FindTemplate(const std::u16string& id) const {
  for (auto& t : Templates())
    if (qw::EqualsNoCase(t.templateId, id)) return t;
  return std::nullopt;
}

// The file name comes from the id, so saving under the same id replaces the earlier template. The
// issue time is that of this save. A folder that could not be made shows up as a failed write.
bool Service::SaveTemplate(const Licence& tpl, std::string* error) const {
  std::error_code ec;
  fs::create_directories(folder_ + "/templates", ec);
  return WriteFileAtomic(folder_ + "/templates/" + TemplateFileName(tpl.templateId),
                         WriteXrml(tpl, kTypeOfficialTemplate, NowFileTime()), 0644, error);
}

bool Service::RemoveTemplate(const std::u16string& id) const {
  auto t = FindTemplate(id);
  if (!t) return false;
  std::error_code ec;
  // The lookup ignores case but file names keep it, so the name is built from the id as stored,
  // not as passed in.
  return fs::remove(folder_ + "/templates/" + TemplateFileName(t->templateId), ec);
}

// Works on bytes, not on parsed XML. The closing root tag is cut off, the opening signature tag is
// appended and everything up to there is signed; then come the Base64 signature and both closing
// tags. Text that does not end exactly in the closing root tag is refused, even for a trailing
// newline.
std::optional<std::string> Service::Sign(const std::string& document) const {
  if (document.size() < strlen(kRootClose) ||
      document.compare(document.size() - strlen(kRootClose), std::string::npos, kRootClose) != 0)
    return std::nullopt;
  Pkey key = LoadKey(KeyPath());
  if (!key) return std::nullopt;
  const std::string signedPart = document.substr(0, document.size() - strlen(kRootClose)) + kSignatureOpen;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The call with a null buffer asks for the largest size the signature can have; the second one
  // writes it and sets len to the true length, hence the two resizes.
  bool ok = EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signedPart.data()),
                           signedPart.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return signedPart + Base64(sig) + kSignatureClose;
}

// Returns the document as it was before Sign, byte for byte, or nothing if the signature is
// missing, damaged or made with another key. The private key file holds the public half as well,
// so checking needs the same sealed file as signing.
std::optional<std::string> Service::Verify(const std::string& bytes) const {
  // Sign puts its tag near the end, so the last occurrence is the one that counts.
  const size_t at = bytes.rfind(kSignatureOpen);
  if (at == std::string::npos) return std::nullopt;
  const size_t sigStart = at + strlen(kSignatureOpen);
  const size_t close = bytes.size() - strlen(kSignatureClose);
  // The length is tested first, so close cannot lie before sigStart when the signature is cut out
  // below. The closing tags must end the input.
  if (bytes.size() < sigStart + strlen(kSignatureClose) || bytes.compare(close, std::string::npos, kSignatureClose) != 0)
    return std::nullopt;
  auto sig = Unbase64(bytes.substr(sigStart, close - sigStart));
  Pkey key = LoadKey(KeyPath());
  if (!sig || !key) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                   reinterpret_cast<const unsigned char*>(bytes.data()), sigStart) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return bytes.substr(0, at) + kRootClose;
}

// Encrypts with RSA-OAEP and returns Base64, which can stand as XML text. The padding is random,
// so the same key wraps differently each time. With the 2048-bit key that Create makes, at most
// 256 - 2 * 32 - 2 = 190 bytes fit; longer input fails.
std::optional<std::string> Service::WrapKey(const std::string& contentKey) const {
  Pkey key = LoadKey(KeyPath());
  if (!key) return std::nullopt;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  size_t len = 0;
  std::string out;
  bool ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_encrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(contentKey.data()),
                             contentKey.size()) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(contentKey.data()), contentKey.size()) == 1;
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return Base64(out);
}

// Undoes WrapKey and must use the same padding and hash, or decryption fails. Bad Base64, an
// unusable service key and failed decryption all give the same empty result.
std::optional<std::string> Service::UnwrapKey(const std::string& wrapped) const {
  auto data = Unbase64(wrapped);
  Pkey key = LoadKey(KeyPath());
  if (!data || !key) return std::nullopt;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  size_t len = 0;
  std::string out;
  bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_decrypt(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data->data()),
                             data->size()) == 1;
  if (ok) {
    out.resize(len);
    ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(data->data()), data->size()) == 1;
    // The size asked for first is only an upper bound. The decryption sets len to the true length,
    // so a 16-byte content key comes back as exactly 16 bytes.
    out.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace msipc
