/*
 * Gives callers wide and byte strings they reach only through handles, and registers the functions
 * that work on them. Two process-wide handle sets own the objects; creation functions put a string
 * in a set, destroy functions release it, and the rest look up the handle first and work on the
 * object's text or bytes in place. A handle that does not resolve is not fatal: queries return a
 * neutral value and changes do nothing. Null text pointers are mostly read as empty text.
 * Conversion between the two kinds goes through UTF-8, which is what byte strings hold after
 * converting from wide text.
 */
#include <cstring>

#include "Handles.h"
#include "win32/text.h"

namespace qhost {

// The set is created on first use and deliberately never deleted, so handles still resolve while
// other static objects are being destroyed at exit.
HandleSet<WideStringObject>& WideStrings() {
  static auto* set = new HandleSet<WideStringObject>("WStr");
  return *set;
}
HandleSet<ByteStringObject>& ByteStrings() {
  static auto* set = new HandleSet<ByteStringObject>("BStr");
  return *set;
}

namespace {

// A negative length means the text ends at its first NUL. Otherwise exactly that many units are
// read, embedded NULs included, so the caller must supply them all.
std::u16string WideText(const WCHAR* text, int32_t length) {
  if (!text) return {};
  return length < 0 ? std::u16string(text) : std::u16string(text, static_cast<size_t>(length));
}

// -- wide strings
WStr WNew() { return WideStrings().Make<WStr>(); }
WStr WNewFromText(const WCHAR* text, int32_t length) { return WideStrings().Make<WStr>(WideText(text, length)); }
void WDestroy(WStr text) { WideStrings().Release(text, "HostWideStringDestroy"); }
// The operation name is passed along with the lookup. The result can be null, so it has to be
// tested before use.
WideStringObject* W(WStr text, const char* operation) { return WideStrings().Get(text, operation); }
int32_t WGetLength(WStr text) {
  auto* s = W(text, "HostWideStringGetLength");
  return s ? static_cast<int32_t>(s->text.size()) : 0;
}
BOOL WIsEmpty(WStr text) {
  auto* s = W(text, "HostWideStringIsEmpty");
  return !s || s->text.empty();
}
// Comparisons may return a number of any size; callers of the entries get just -1, 0 or 1.
int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }
int32_t WCompareText(WStr text, const WCHAR* other) {
  auto* s = W(text, "HostWideStringCompareText");
  // A handle that does not resolve and a null pointer both compare as empty text. The view may
  // point into a temporary string, which lives until the end of this statement, so the view must
  // not be kept in a variable.
  return Sign(std::u16string_view(s ? s->text : u"").compare(other ? other : u""));
}
int32_t WCompareTextEx(WStr text, const WCHAR* other) {
  auto* s = W(text, "HostWideStringCompareTextEx");
  return Sign(qw::CompareNoCase(s ? s->text : std::u16string(), other ? other : u""));
}
void WCopy(WStr destination, WStr source) {
  auto* d = W(destination, "HostWideStringCopy");
  auto* s = W(source, "HostWideStringCopy");
  if (d && s) d->text = s->text;
}
BOOL WEqualText(WStr text, const WCHAR* other) {
  auto* s = W(text, "HostWideStringEqualText");
  // Unlike WCompareText, which treats an unresolved handle as equal to empty text, this reports it
  // as unequal to everything.
  return s && s->text == (other ? other : u"");
}
void WAppendText(WStr text, const WCHAR* more) {
  if (auto* s = W(text, "HostWideStringAppendText"); s && more) s->text += more;
}
void WEmpty(WStr text) {
  if (auto* s = W(text, "HostWideStringEmpty")) s->text.clear();
}
void WSetText(WStr text, const WCHAR* value) {
  if (auto* s = W(text, "HostWideStringSetText")) s->text = value ? value : u"";
}
int32_t WFind(WStr text, const WCHAR* needle, int32_t start) {
  auto* s = W(text, "HostWideStringFind");
  // A start equal to the length is allowed: in "abc", an empty needle from 3 is found at 3, while
  // a start of 4 gives -1.
  if (!s || !needle || start < 0 || static_cast<size_t>(start) > s->text.size()) return -1;
  const size_t at = s->text.find(needle, static_cast<size_t>(start));
  return at == std::u16string::npos ? -1 : static_cast<int32_t>(at);
}
void WMakeUpper(WStr text) {
  if (auto* s = W(text, "HostWideStringMakeUpper")) s->text = qw::ToUpper(s->text);
}
void WTrim(WStr text) {
  if (auto* s = W(text, "HostWideStringTrim")) s->text = std::u16string(qw::Trim(s->text));
}
void WTrimChars(WStr text, const WCHAR* chars) {
  auto* s = W(text, "HostWideStringTrimChars");
  if (!s || !chars) return;
  const std::u16string_view set(chars);
  const size_t first = s->text.find_first_not_of(set);
  // Either the text is empty or it consists of nothing but the given characters. Leaving here
  // matters, since substr would throw with npos as its start.
  if (first == std::u16string::npos) {
    s->text.clear();
    return;
  }
  // Only the ends are cut. Trimming "x" from "xxaxbx" gives first 2 and last 4, so 3 units stay:
  // "axb".
  s->text = s->text.substr(first, s->text.find_last_not_of(set) - first + 1);
}
void WFromUtf8(WStr out, const char* utf8, int32_t length) {
  if (auto* s = W(out, "HostWideStringFromUTF8")) {
    // The length counts bytes, not characters; a negative one means the input ends at its NUL.
    // Null input clears the string.
    s->text = utf8 ? qw::Utf8ToWide(length < 0 ? std::string_view(utf8) : std::string_view(utf8, length))
                   : std::u16string();
  }
}
void WToUtf8(WStr text, BStr out) {
  auto* s = W(text, "HostWideStringToUTF8");
  auto* o = ByteStrings().Get(out, "HostWideStringToUTF8");
  if (s && o) o->bytes = qw::WideToUtf8(s->text);
}
// The pointer leads into the string object itself, so it holds only until that string is changed
// or destroyed. Callers must not free it.
const WCHAR* WGetBuffer(WStr text) {
  auto* s = W(text, "HostWideStringGetBuffer");
  return s ? s->text.c_str() : u"";
}
void WFromByteString(WStr out, BStr text) {
  auto* o = W(out, "HostWideStringFromByteString");
  auto* b = ByteStrings().Get(text, "HostWideStringFromByteString");
  if (o && b) o->text = qw::Utf8ToWide(b->bytes);
}

// -- byte strings
ByteStringObject* B(BStr text, const char* operation) { return ByteStrings().Get(text, operation); }
BStr BNew() { return ByteStrings().Make<BStr>(); }
BStr BNewFromText(const char* text, int32_t length) {
  if (!text) return ByteStrings().Make<BStr>();
  return ByteStrings().Make<BStr>(length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length)));
}
BStr BNewFromBytes(const uint8_t* data, uint32_t count) {
  if (!data || !count) return ByteStrings().Make<BStr>();
  return ByteStrings().Make<BStr>(std::string(reinterpret_cast<const char*>(data), count));
}
void BFromWideText(BStr out, const WCHAR* text) {
  if (auto* o = B(out, "HostByteStringFromWideText")) o->bytes = text ? qw::WideToUtf8(text) : std::string();
}
void BFromWideString(BStr out, WStr text) {
  auto* o = B(out, "HostByteStringFromWideString");
  auto* w = W(text, "HostByteStringFromWideString");
  if (o && w) o->bytes = qw::WideToUtf8(w->text);
}
void BDestroy(BStr text) { ByteStrings().Release(text, "HostByteStringDestroy"); }
int32_t BGetLength(BStr text) {
  auto* s = B(text, "HostByteStringGetLength");
  return s ? static_cast<int32_t>(s->bytes.size()) : 0;
}
BOOL BIsEmpty(BStr text) {
  auto* s = B(text, "HostByteStringIsEmpty");
  return !s || s->bytes.empty();
}
void BSetBytes(BStr text, const uint8_t* data, uint32_t count) {
  if (auto* s = B(text, "HostByteStringSetBytes")) {
    // With null data the count is ignored and the string becomes empty.
    s->bytes.assign(data ? reinterpret_cast<const char*>(data) : "", data ? count : 0);
  }
}
BOOL BEqual(BStr a, BStr b) {
  auto* x = B(a, "HostByteStringEqual");
  auto* y = B(b, "HostByteStringEqual");
  // Two handles that both fail to resolve are not equal.
  return x && y && x->bytes == y->bytes;
}
BOOL BEqualEx(BStr text, const char* other) {
  auto* s = B(text, "HostByteStringEqualEx");
  return s && s->bytes == (other ? other : "");
}
void BCopy(BStr destination, BStr source) {
  auto* d = B(destination, "HostByteStringCopy");
  auto* s = B(source, "HostByteStringCopy");
  if (d && s) d->bytes = s->bytes;
}
void BSetText(BStr text, const char* value) {
  if (auto* s = B(text, "HostByteStringSetText")) s->bytes = value ? value : "";
}
void BAppendText(BStr text, const char* more) {
  if (auto* s = B(text, "HostByteStringAppendText"); s && more) s->bytes += more;
}
void BAppendBytes(BStr text, const uint8_t* data, uint32_t count) {
  if (auto* s = B(text, "HostByteStringAppendBytes"); s && data) {
    // Takes exactly count bytes, NULs included, whereas BAppendText stops at the first NUL.
    s->bytes.append(reinterpret_cast<const char*>(data), count);
  }
}
int32_t BFind(BStr text, const char* needle, int32_t start) {
  auto* s = B(text, "HostByteStringFind");
  // Start and result are byte offsets, so in UTF-8 text they can differ from character positions.
  if (!s || !needle || start < 0 || static_cast<size_t>(start) > s->bytes.size()) return -1;
  const size_t at = s->bytes.find(needle, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int32_t>(at);
}
// Flag 32: runs of white space and NUL bytes become one blank.
void BNormalize(BStr text, int32_t flags) {
  auto* s = B(text, "HostByteStringNormalize");
  // Without flag 32 the string stays as it is; other flag bits have no effect.
  if (!s || !(flags & 32)) return;
  std::string out;
  // Remembers whether the previous byte was white space, so only the first of a run writes a
  // blank. "a \t\0b" becomes "a b"; runs at either end shrink to one blank but are not removed.
  bool blank = false;
  for (char c : s->bytes) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
    if (space) {
      if (!blank) out += ' ';
      blank = true;
    } else {
      out += c;
      blank = false;
    }
  }
  s->bytes = std::move(out);
}
int32_t WCompareEx(WStr text, WStr other) {
  auto* a = W(text, "HostWideStringCompareEx");
  auto* b = W(other, "HostWideStringCompareEx");
  // An unresolved handle sorts before any resolved one, and two unresolved handles count as equal.
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return a->text < b->text ? -1 : (a->text == b->text ? 0 : 1);
}
int32_t WCompare(WStr text, WStr other) {
  auto* a = W(text, "HostWideStringCompare");
  auto* b = W(other, "HostWideStringCompare");
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  // Case-insensitive order decides first; the exact comparison below only breaks ties. "a"
  // therefore sorts before "B" here but after it in WCompareEx, and "a" against "A" gives 1 rather
  // than 0.
  if (const int folded = qw::CompareNoCase(a->text, b->text)) return Sign(folded);
  return a->text < b->text ? -1 : (a->text == b->text ? 0 : 1);
}
// As with WGetBuffer, the pointer is valid only until the string changes or is destroyed. Bytes
// after an embedded NUL are there, but a reader that stops at NUL misses them; BGetLength gives
// the full count.
const char* BGetCStr(BStr text) {
  auto* s = B(text, "HostByteStringGetCStr");
  return s ? s->bytes.c_str() : "";
}

}  // namespace

// Ties each entry to its function. The operation names inside the functions are separate literals,
// so renaming an entry means changing them by hand too.
void DefineStringEntries(Host& host) {
  using namespace entries;
  host.Define<HostWideStringNew>(&WNew);
  host.Define<HostWideStringNewFromText>(&WNewFromText);
  host.Define<HostWideStringDestroy>(&WDestroy);
  host.Define<HostWideStringGetLength>(&WGetLength);
  host.Define<HostWideStringIsEmpty>(&WIsEmpty);
  host.Define<HostWideStringCompareText>(&WCompareText);
  host.Define<HostWideStringCopy>(&WCopy);
  host.Define<HostWideStringEqualText>(&WEqualText);
  host.Define<HostWideStringAppendText>(&WAppendText);
  host.Define<HostWideStringEmpty>(&WEmpty);
  host.Define<HostWideStringSetText>(&WSetText);
  host.Define<HostWideStringFind>(&WFind);
  host.Define<HostWideStringMakeUpper>(&WMakeUpper);
  host.Define<HostWideStringTrim>(&WTrim);
  host.Define<HostWideStringTrimChars>(&WTrimChars);
  host.Define<HostWideStringFromUTF8>(&WFromUtf8);
  host.Define<HostWideStringToUTF8>(&WToUtf8);
  host.Define<HostWideStringGetBuffer>(&WGetBuffer);
  host.Define<HostWideStringFromByteString>(&WFromByteString);
  host.Define<HostWideStringCompareTextEx>(&WCompareTextEx);
  host.Define<HostByteStringNew>(&BNew);
  host.Define<HostByteStringNewFromText>(&BNewFromText);
  host.Define<HostByteStringNewFromBytes>(&BNewFromBytes);
  host.Define<HostByteStringFromWideText>(&BFromWideText);
  host.Define<HostByteStringFromWideString>(&BFromWideString);
  host.Define<HostByteStringDestroy>(&BDestroy);
  host.Define<HostByteStringGetLength>(&BGetLength);
  host.Define<HostByteStringIsEmpty>(&BIsEmpty);
  host.Define<HostByteStringSetBytes>(&BSetBytes);
  host.Define<HostByteStringEqual>(&BEqual);
  host.Define<HostByteStringEqualEx>(&BEqualEx);
  host.Define<HostByteStringCopy>(&BCopy);
  host.Define<HostByteStringSetText>(&BSetText);
  host.Define<HostByteStringAppendText>(&BAppendText);
  host.Define<HostByteStringAppendBytes>(&BAppendBytes);
  host.Define<HostByteStringFind>(&BFind);
  host.Define<HostByteStringGetCStr>(&BGetCStr);
  host.Define<HostByteStringNormalize>(&BNormalize);
  host.Define<HostWideStringCompareEx>(&WCompareEx);
  host.Define<HostWideStringCompare>(&WCompare);
}

}  // namespace qhost
