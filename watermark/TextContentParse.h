// A watermark text's variables filled for one open document, split into its
// lines; and the conversions of a location's distance units into points.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"

struct WatermarkRenderData;

// Stand-ins for an absent author and user: addresses that cannot reach anyone.
inline constexpr const WCHAR* kSampleAuthorAddress = u"author@example.invalid";
inline constexpr const WCHAR* kSampleUserAddress = u"user@example.invalid";
inline constexpr const WCHAR* kSampleDocumentTitle = u"Document Title";
inline constexpr const WCHAR* kSampleContentId = u"Content ID";

class CTextContentParse {
 public:
  // Counts the lines of `text` (CR LF ends one), then replaces its
  // variables with the values of `values`.
  CTextContentParse(const WCHAR* text, const WatermarkRenderData* values);
  virtual ~CTextContentParse() = default;

  int32_t GetLineCount() const { return m_lineCount; }
  // True with the line at `index`; false, with `line` untouched, when the
  // line is empty or the index is past the last line.
  bool GetLine(int32_t index, std::u16string* line) const;
  const std::u16string& GetText() const { return m_text; }

 private:
  std::u16string m_text;
  int32_t m_lineCount = 1;
  int32_t m_day = 0;
  int32_t m_month = 0;
  int32_t m_year = 0;
  int32_t m_hour = 0;
  int32_t m_minute = 0;
  int32_t m_second = 0;
  // Absent values are nullopt-like: `has*` false.
  std::u16string m_dateText, m_timeText, m_author, m_currentUser, m_title, m_contentId;
  bool m_hasAuthor = false;
  bool m_hasCurrentUser = false;
};

// Distances of a markup's location into points, in 32-bit floats. Percent
// and points need no conversion.
class CUnitsConvertor {
 public:
  virtual ~CUnitsConvertor() = default;
  static float InchToPoint(float value) { return value * 72.0f; }
  static float CentimeterToPoint(float value) { return value * 72.0f / 2.54f; }
  static float MillimeterToPoint(float value) { return value * 72.0f / 25.4f; }
  static float PicaToPoint(float value) { return value * 12.0f; }
};
