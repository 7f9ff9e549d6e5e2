/*
 * Turns a watermark's text with variables such as $DATE$ into the final text and hands it out line
 * by line. The constructor does all the work: it counts line breaks, copies the values it is
 * given, fills gaps with sample values and replaces the variables. GetLine then only cuts the
 * finished text. The count is taken before the replacement, so a line break inside a value does
 * not raise it.
 */
#include "watermark/TextContentParse.h"

#include <array>

#include "rms/RmsSecurityContext.h"
#include "shell/HostHft.h"
#include "win32/text.h"

namespace {

constexpr std::u16string_view kCrLf = u"\r\n";

void ReplaceAll(std::u16string* text, std::u16string_view name, const std::u16string& value) {
  // The search resumes behind the inserted value, so a value that contains its own variable is not
  // expanded again and the loop ends.
  for (size_t at = text->find(name); at != std::u16string::npos; at = text->find(name, at + value.size())) {
    text->replace(at, name.size(), value);
  }
}

// The text of a value of the render data; false when it is absent.
bool Read(WStr value, std::u16string* out) {
  if (!value) return false;
  const WCHAR* text = HostWideStringGetBuffer(value);
  *out = text ? text : u"";
  return true;
}

std::u16string TwoDigits(int32_t value) { return qw::FormatWide(u"%02d", value); }

}  // namespace

CTextContentParse::CTextContentParse(const WCHAR* text, const WatermarkRenderData* values) {
  m_text = text ? text : u"";
  for (size_t at = m_text.find(kCrLf); at != std::u16string::npos; at = m_text.find(kCrLf, at + kCrLf.size())) {
    ++m_lineCount;
  }
  if (values && values->time) {
    m_day = values->time->wDay;
    m_month = values->time->wMonth;
    m_year = values->time->wYear;
    m_hour = values->time->wHour;
    m_minute = values->time->wMinute;
    m_second = values->time->wSecond;
  }
  bool hasTitle = false, hasContentId = false;
  if (values) {
    Read(values->dateText, &m_dateText);
    Read(values->timeText, &m_timeText);
    m_hasAuthor = Read(values->author, &m_author);
    m_hasCurrentUser = Read(values->currentUser, &m_currentUser);
    hasTitle = Read(values->title, &m_title);
    hasContentId = Read(values->contentId, &m_contentId);
  }
  // An author or user that is present but empty stays empty; the sample is used only when the
  // value is absent. Title and content identifier get their sample in both cases.
  const std::u16string author = m_hasAuthor ? m_author : kSampleAuthorAddress;
  const std::u16string user = m_hasCurrentUser ? m_currentUser : kSampleUserAddress;
  const std::u16string title = hasTitle && !m_title.empty() ? m_title : kSampleDocumentTitle;
  const std::u16string contentId = hasContentId && !m_contentId.empty() ? m_contentId : kSampleContentId;
  const std::array<std::pair<std::u16string_view, std::u16string>, 14> variables = {{
      {u"$DATE$", m_dateText},
      {u"$DAY$", TwoDigits(m_day)},
      {u"$MONTH$", TwoDigits(m_month)},
      {u"$YEAR$", qw::FormatWide(u"%04d", m_year)},
      {u"$TIME$", m_timeText},
      {u"$HOUR$", TwoDigits(m_hour)},
      {u"$MINUTE$", TwoDigits(m_minute)},
      {u"$SECOND$", TwoDigits(m_second)},
      {u"$AUTHOR$", author},
      {u"$AUTHOR_EMAIL$", author},
      {u"$CURRENTUSER$", user},
      {u"$CURRENTUSER_EMAIL$", user},
      {u"$DOCUMENTTITLE$", title},
      {u"$CONTENTID$", contentId},
  }};
  // The closing dollar sign is part of each name, so $AUTHOR$ does not match inside
  // $AUTHOR_EMAIL$.
  for (const auto& [name, value] : variables) ReplaceAll(&m_text, name, value);
}

bool CTextContentParse::GetLine(int32_t index, std::u16string* line) const {
  if (index < 0 || index > m_lineCount - 1) return false;
  size_t start = 0;
  // Skips one line break for each line before the wanted one, so start ends up at the first
  // character of that line.
  for (int32_t i = 0; i < index; ++i) {
    const size_t end = m_text.find(kCrLf, start);
    if (end == std::u16string::npos) return false;
    start = end + kCrLf.size();
  }
  const size_t end = m_text.find(kCrLf, start);
  const std::u16string segment = m_text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
  // An empty line gives false just like an index out of range, so a caller must not take false as
  // the end of the text. The output is left unchanged in both cases.
  if (segment.empty()) return false;
  *line = segment;
  return true;
}
