// CString: a UTF-16 text with MFC's interface, over std::u16string.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "win32/text.h"
#include "win32/types.h"

// Holds a UTF-16 text in one std::u16string and gives it MFC's int-based, 0-indexed interface. A
// null pointer passed as text counts as the empty text throughout. Left, Mid and Right return new
// objects, while the assignments, Empty, Replace and Insert change the text in place, which ends
// the validity of pointers handed out earlier by GetString or the LPCWSTR conversion.
class CString {
 public:
  CString() = default;
  CString(LPCWSTR text) : m_text(text ? text : u"") {}  // NOLINT: MFC converts implicitly
  // Takes exactly `length` characters, embedded nulls included, so the source needs no terminator;
  // `length` must not be negative.
  CString(LPCWSTR text, int length) : m_text(text ? std::u16string(text, static_cast<size_t>(length)) : u"") {}
  CString(const std::u16string& text) : m_text(text) {}  // NOLINT
  CString(std::u16string_view text) : m_text(text) {}    // NOLINT
  CString(WCHAR c, int count = 1) : m_text(static_cast<size_t>(count), c) {}

  operator LPCWSTR() const { return m_text.c_str(); }  // NOLINT
  LPCWSTR GetString() const { return m_text.c_str(); }
  const std::u16string& Str() const { return m_text; }

  int GetLength() const { return static_cast<int>(m_text.size()); }
  BOOL IsEmpty() const { return m_text.empty(); }
  void Empty() { m_text.clear(); }
  // Throws std::out_of_range for a negative index or one at or past the length; the terminator
  // can't be read this way.
  WCHAR GetAt(int index) const { return m_text.at(static_cast<size_t>(index)); }
  WCHAR operator[](int index) const { return GetAt(index); }

  CString& operator=(LPCWSTR text) {
    m_text = text ? text : u"";
    return *this;
  }
  CString& operator+=(const CString& other) {
    m_text += other.m_text;
    return *this;
  }
  CString& operator+=(WCHAR c) {
    m_text.push_back(c);
    return *this;
  }
  friend CString operator+(const CString& a, const CString& b) { return CString(a.m_text + b.m_text); }
  friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
  // Without this overload, comparing with an LPCWSTR would be ambiguous: either side could convert
  // to the other's type.
  friend bool operator==(const CString& a, LPCWSTR b) { return a.m_text == (b ? b : u""); }
  friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }

  int Compare(LPCWSTR other) const { return m_text.compare(other ? other : u""); }
  int CompareNoCase(LPCWSTR other) const { return qw::CompareNoCase(m_text, other ? other : u""); }
  // The first index of the text or character at or after `start`; -1 when absent.
  int Find(LPCWSTR what, int start = 0) const {
    const size_t at = m_text.find(what ? what : u"", static_cast<size_t>(start < 0 ? 0 : start));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
  }
  int Find(WCHAR what, int start = 0) const {
    const size_t at = m_text.find(what, static_cast<size_t>(start < 0 ? 0 : start));
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
  }
  int ReverseFind(WCHAR what) const {
    const size_t at = m_text.rfind(what);
    return at == std::u16string::npos ? -1 : static_cast<int>(at);
  }
  CString Left(int count) const { return CString(m_text.substr(0, static_cast<size_t>(count < 0 ? 0 : count))); }
  CString Mid(int first) const {
    return first >= GetLength() ? CString() : CString(m_text.substr(static_cast<size_t>(first < 0 ? 0 : first)));
  }
  CString Mid(int first, int count) const {
    // The guard matters because substr throws when it starts past the end. A negative `first`
    // becomes 0 without shortening `count`: Mid(-2, 3) of "abcdef" is "abc".
    return first >= GetLength() ? CString()
                                : CString(m_text.substr(static_cast<size_t>(first < 0 ? 0 : first),
                                                        static_cast<size_t>(count < 0 ? 0 : count)));
  }
  CString Right(int count) const {
    const size_t n = static_cast<size_t>(count < 0 ? 0 : count);
    return n >= m_text.size() ? *this : CString(m_text.substr(m_text.size() - n));
  }
  int Replace(LPCWSTR from, LPCWSTR to) {
    // Copied first, since either pointer may point into m_text, which the loop rewrites.
    const std::u16string f = from ? from : u"", t = to ? to : u"";
    // An empty text matches everywhere, so the loop would never end.
    if (f.empty()) return 0;
    int count = 0;
    // Resumes after the inserted text, so replacing "a" with "aa" in "aba" gives "aabaa" and 2.
    for (size_t at = m_text.find(f); at != std::u16string::npos; at = m_text.find(f, at + t.size())) {
      m_text.replace(at, f.size(), t);
      ++count;
    }
    return count;
  }
  int Insert(int index, LPCWSTR text) {
    // An index outside the text is clamped to its nearer end.
    m_text.insert(static_cast<size_t>(index < 0 ? 0 : std::min(index, GetLength())), text ? text : u"");
    return GetLength();
  }

 private:
  std::u16string m_text;
};
