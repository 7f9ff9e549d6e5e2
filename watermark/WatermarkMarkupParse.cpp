/*
 * Holds a watermark profile as XML text and the fields of one selected markup, and moves data
 * between the two. Selecting a markup parses the text and loads the fields; the setters then
 * change fields alone, and nothing reaches the text until the update or append method builds an
 * element from them. Each operation parses the text afresh and releases its tree before it
 * returns, so no XML handle outlives a call. Edits must therefore be written back before another
 * markup is selected, because selecting overwrites the fields.
 */
#include "watermark/WatermarkMarkupParse.h"

#include <algorithm>

#include "rms/RmsSecurityContext.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "watermark/TextContentParse.h"
#include "win32/text.h"

namespace {

constexpr char kXmlDeclaration[] = "<?xml version=\"1.0\"?>";
constexpr WCHAR kCrLf[] = u"\r\n";

// The search resumes behind the inserted text, so a replacement is never scanned again. `from`
// must not be empty: an empty pattern matches at every position and the loop would not end.
std::u16string ReplaceAll(std::u16string text, std::u16string_view from, std::u16string_view to) {
  for (size_t at = text.find(from); at != std::u16string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// An absent string attribute reads as the empty text.
std::u16string StringAttr(XmlElem element, const char* name) {
  CHostWideString value;
  if (!HostXmlGetAttr(element, name, value)) return {};
  // The text belongs to `value`, so it is copied into the returned string before that object goes
  // away.
  const WCHAR* text = value.Text();
  return text ? text : u"";
}
// Absent numbers leave the field as it was.
void IntAttr(XmlElem element, const char* name, int32_t* field) { HostXmlGetAttrInt(element, name, field); }
void FloatAttr(XmlElem element, const char* name, float* field) {
  HostXmlGetAttrFloatNs(element, nullptr, name, field);
}


XmlElem NewElement(const char* tag) { return HostXmlNewElement(tag); }
XmlElem NewValueElement(const char* tag, int32_t value) {
  XmlElem element = NewElement(tag);
  HostXmlSetAttrInt(element, "value", value);
  return element;
}

// The position of a child among all the root's children (for removal and insertion).
int32_t ChildPositionOf(XmlElem root, XmlElem child) {
  const int32_t count = HostXmlCountChildren(root);
  for (int32_t i = 0; i < count; ++i) {
    if (HostXmlGetChild(root, i) == child) return i;
  }
  return -1;
}

}  // namespace

// With a null text nothing is parsed: the fields keep their defaults and the valid flag stays 1.
CQSWatermarkMarkupParse::CQSWatermarkMarkupParse(const WCHAR* settings) {
  if (!settings) return;
  m_settings = settings;
  ParseSelectedMarkup();
}

CQSWatermarkMarkupParse::~CQSWatermarkMarkupParse() = default;

// The caller owns the returned root and must release it. A tree with another root tag is released
// here, so a null result leaves nothing to clean up.
XmlElem CQSWatermarkMarkupParse::ParseSettings() const {
  const std::string utf8 = qw::WideToUtf8(m_settings);
  XmlElem root = HostXmlParse(utf8.c_str(), static_cast<uint32_t>(utf8.size()), 0, nullptr);
  if (!root) return nullptr;
  CHostByteString tag;
  HostXmlGetTagName(root, 0, tag);
  if (!HostByteStringEqualEx(tag, kWatermarkRootTag)) {
    HostXmlRelease(root);
    return nullptr;
  }
  return root;
}

// Loads the fields of markup `m_selected` from the settings text. An unreadable text or a missing
// required child element clears the valid flag, and no method sets it again. Fields read before
// the failure keep their new values.
void CQSWatermarkMarkupParse::ParseSelectedMarkup() {
  XmlElem root = ParseSettings();
  if (!root) {
    m_valid = 0;
    return;
  }
  // Markups are counted, and found, among the root's TextMarkup elements
  // alone, so that reading, updating and deleting agree on an index.
  m_count = HostXmlCountChildrenByTag(root, nullptr, kTextMarkupTag);
  // A profile without markups is still valid; the fields stay as they were.
  if (m_count == 0) {
    HostXmlRelease(root);
    return;
  }
  // Every failure after the parse goes through here, so that the root is released on each early
  // return.
  const auto fail = [&] {
    m_valid = 0;
    HostXmlRelease(root);
  };
  XmlElem markup = m_selected >= 0 ? HostXmlFindChildAt(root, nullptr, kTextMarkupTag, m_selected) : nullptr;
  if (!markup) return fail();
  m_name = StringAttr(markup, "name");
  XmlElem font = HostXmlFindChild(markup, nullptr, "Font");
  if (!font) return fail();
  m_fontName = StringAttr(font, "name");
  IntAttr(font, "underline", &m_underline);
  FloatAttr(font, "size", &m_fontSize);
  {
    CHostWideString content;
    HostXmlGetContent(markup, 0, content);
    const WCHAR* text = content.Text();
    m_text = text ? text : u"";
  }
  XmlElem color = HostXmlFindChild(markup, nullptr, "Color");
  if (!color) return fail();
  IntAttr(color, "r", &m_red);
  IntAttr(color, "g", &m_green);
  IntAttr(color, "b", &m_blue);
  struct ValueField {
    const char* tag;
    int32_t* field;
  };
  // Each of these four elements must be present, but an element without a "value" attribute is
  // accepted and leaves its field alone.
  for (const ValueField& value : {ValueField{"TextAlign", &m_textAlign}, ValueField{"Rotation", &m_rotation},
                                  ValueField{"Opacity", &m_opacity}, ValueField{"Scale", &m_scale}}) {
    XmlElem element = HostXmlFindChild(markup, nullptr, value.tag);
    if (!element) return fail();
    IntAttr(element, "value", value.field);
  }
  XmlElem range = HostXmlFindChild(markup, nullptr, "PageRange");
  if (!range) return fail();
  IntAttr(range, "type", &m_pageRangeType);
  // The page list is cleared for the other range types, so a list from the previously selected
  // markup does not linger.
  m_pages = m_pageRangeType == kPageRangeList ? StringAttr(range, "pages") : std::u16string();
  IntAttr(range, "subtype", &m_pageSubtype);
  IntAttr(range, "from", &m_pageFrom);
  IntAttr(range, "to", &m_pageTo);
  XmlElem location = HostXmlFindChild(markup, nullptr, "Location");
  if (!location) return fail();
  IntAttr(location, "type", &m_locationType);
  IntAttr(location, "unit", &m_locationUnit);
  FloatAttr(location, "horizvalue", &m_horizontal);
  FloatAttr(location, "vertvalue", &m_vertical);
  // The values were read straight into the fields, bypassing the setters, so the point values must
  // be recomputed here.
  UpdateLocationInPoints();
  HostXmlRelease(root);
}

// An index outside 0 to count - 1 is ignored and the current selection stays; with no markups
// every index is refused.
void CQSWatermarkMarkupParse::SelectMarkup(int32_t index) {
  if (index < 0 || index > m_count - 1) return;
  m_selected = index;
  ParseSelectedMarkup();
}

// Tries the markups in order by really selecting each one, so the fields are overwritten on the
// way. The first match, ignoring case, stays selected; without a match the last markup does.
void CQSWatermarkMarkupParse::SelectMarkupByName(const WCHAR* name) {
  if (m_count < 1) return;
  const std::u16string wanted = name ? name : u"";
  for (int32_t i = 0; i < m_count; ++i) {
    SelectMarkup(i);
    if (qw::EqualsNoCase(m_name, wanted)) return;
  }
}

std::u16string CQSWatermarkMarkupParse::GetText() const { return ReplaceAll(m_text, kProfileLineBreak, kCrLf); }

// Red is the lowest byte: red 255, green 128, blue 0 gives 255 + 128 * 256 = 33023, or 0x000080FF.
// SetColor splits the value the same way and ignores the top byte.
uint32_t CQSWatermarkMarkupParse::GetColor() const {
  return static_cast<uint32_t>(m_red) + static_cast<uint32_t>(m_green) * 256u + static_cast<uint32_t>(m_blue) * 65536u;
}

void CQSWatermarkMarkupParse::GetPageFromTo(int32_t* from, int32_t* to) const {
  if (from) *from = m_pageFrom;
  if (to) *to = m_pageTo;
}

void CQSWatermarkMarkupParse::GetLocationValues(float* horizontal, float* vertical) const {
  if (horizontal) *horizontal = m_horizontal;
  if (vertical) *vertical = m_vertical;
}

void CQSWatermarkMarkupParse::GetLocationInPoints(float* horizontal, float* vertical) const {
  if (horizontal) *horizontal = m_horizontalPoints;
  if (vertical) *vertical = m_verticalPoints;
}

void CQSWatermarkMarkupParse::SetName(const WCHAR* name) { m_name = name ? name : u""; }
// The reverse of GetText. Only the CR LF pair is converted; a lone CR or LF is stored as it is.
void CQSWatermarkMarkupParse::SetText(const WCHAR* text) {
  m_text = ReplaceAll(text ? text : u"", kCrLf, kProfileLineBreak);
}
void CQSWatermarkMarkupParse::SetFontName(const WCHAR* name) { m_fontName = name ? name : u""; }
void CQSWatermarkMarkupParse::SetPages(const WCHAR* pages) { m_pages = pages ? pages : u""; }

void CQSWatermarkMarkupParse::SetColor(uint32_t color) {
  m_red = static_cast<int32_t>(color & 0xFF);
  m_green = static_cast<int32_t>((color >> 8) & 0xFF);
  m_blue = static_cast<int32_t>((color >> 16) & 0xFF);
}

void CQSWatermarkMarkupParse::SetPageFromTo(int32_t from, int32_t to) {
  m_pageFrom = from;
  m_pageTo = to;
}

void CQSWatermarkMarkupParse::SetLocationValues(float horizontal, float vertical) {
  m_horizontal = horizontal;
  m_vertical = vertical;
  UpdateLocationInPoints();
}

void CQSWatermarkMarkupParse::SetLocationUnit(int32_t unit) {
  m_locationUnit = unit;
  UpdateLocationInPoints();
}

// Must run after each change of a value or of the unit, since the point values are stored, not
// computed on reading.
void CQSWatermarkMarkupParse::UpdateLocationInPoints() {
  float (*convert)(float) = nullptr;
  switch (m_locationUnit) {
    case kUnitInches:
      convert = &CUnitsConvertor::InchToPoint;
      break;
    case kUnitCentimetres:
      convert = &CUnitsConvertor::CentimeterToPoint;
      break;
    case kUnitMillimetres:
      convert = &CUnitsConvertor::MillimeterToPoint;
      break;
    case kUnitPicas:
      convert = &CUnitsConvertor::PicaToPoint;
      break;
    // Percentages are passed on unconverted, so a reader of the point values must check the unit
    // first.
    case kUnitPercent:
    case kUnitPoints:
      m_horizontalPoints = m_horizontal;
      m_verticalPoints = m_vertical;
      return;
    // An unknown unit leaves the earlier point values in place.
    default:
      return;
  }
  m_horizontalPoints = convert(m_horizontal);
  m_verticalPoints = convert(m_vertical);
}

// The new element is not released here: the caller has to attach it to a tree, which both callers
// do before serializing.
XmlElem CQSWatermarkMarkupParse::BuildTextMarkupElement() const {
  XmlElem markup = NewElement(kTextMarkupTag);
  HostXmlSetAttr(markup, "name", m_name.c_str());
  XmlElem font = NewElement("Font");
  HostXmlSetAttrInt(font, "underline", m_underline);
  HostXmlSetAttrFloat(font, "size", m_fontSize);
  HostXmlSetAttr(font, "name", m_fontName.c_str());
  HostXmlAppendChild(markup, font);
  HostXmlInsertContent(markup, 0, m_text.c_str(), 0);
  XmlElem color = NewElement("Color");
  HostXmlSetAttrInt(color, "r", m_red);
  HostXmlSetAttrInt(color, "g", m_green);
  HostXmlSetAttrInt(color, "b", m_blue);
  HostXmlAppendChild(markup, color);
  HostXmlAppendChild(markup, NewValueElement("TextAlign", m_textAlign));
  HostXmlAppendChild(markup, NewValueElement("Rotation", m_rotation));
  HostXmlAppendChild(markup, NewValueElement("Opacity", m_opacity));
  HostXmlAppendChild(markup, NewValueElement("Scale", m_scale));
  XmlElem range = NewElement("PageRange");
  HostXmlSetAttrInt(range, "type", m_pageRangeType);
  // Written only for a page list, matching the reader, which ignores the attribute for other
  // types.
  if (m_pageRangeType == kPageRangeList) HostXmlSetAttr(range, "pages", m_pages.c_str());
  HostXmlSetAttrInt(range, "subtype", m_pageSubtype);
  HostXmlSetAttrInt(range, "from", m_pageFrom);
  HostXmlSetAttrInt(range, "to", m_pageTo);
  HostXmlAppendChild(markup, range);
  XmlElem location = NewElement("Location");
  HostXmlSetAttrInt(location, "type", m_locationType);
  HostXmlSetAttrInt(location, "unit", m_locationUnit);
  HostXmlSetAttrFloat(location, "horizvalue", m_horizontal);
  HostXmlSetAttrFloat(location, "vertvalue", m_vertical);
  HostXmlAppendChild(markup, location);
  return markup;
}

// The returned size counts the UTF-8 bytes including the declaration, not the characters of the
// stored wide text.
uint32_t CQSWatermarkMarkupParse::SerializeSettings(XmlElem root) {
  CHostByteString serialized;
  HostXmlSerialize(root, serialized);
  std::string text = kXmlDeclaration;
  text.append(HostByteStringGetCStr(serialized), static_cast<size_t>(HostByteStringGetLength(serialized)));
  m_settings = qw::Utf8ToWide(text);
  return static_cast<uint32_t>(text.size());
}

void CQSWatermarkMarkupParse::UpdateSelectedMarkup() {
  XmlElem root = ParseSettings();
  if (!root) return;
  // The selection is -1 once the last remaining markup has been deleted; nothing is replaced then.
  XmlElem markup = m_selected >= 0 ? HostXmlFindChildAt(root, nullptr, kTextMarkupTag, m_selected) : nullptr;
  const int32_t position = markup ? ChildPositionOf(root, markup) : -1;
  if (position >= 0) {
    HostXmlRemoveChild(root, position);
    // The new element takes the old one's place, so the indexes of the other markups do not shift.
    HostXmlInsertChild(root, position, BuildTextMarkupElement());
    SerializeSettings(root);
  }
  HostXmlRelease(root);
}

void CQSWatermarkMarkupParse::AppendMarkup(int32_t index) {
  XmlElem root = ParseSettings();
  if (!root) return;
  HostXmlAppendChild(root, BuildTextMarkupElement());
  SerializeSettings(root);
  HostXmlRelease(root);
  // The count must rise before the selection: with two markups, index 2 is accepted only once the
  // count is 3.
  m_count += 1;
  SelectMarkup(index);
}

void CQSWatermarkMarkupParse::DeleteSelectedMarkup() {
  XmlElem root = ParseSettings();
  if (!root) return;
  XmlElem markup = m_selected >= 0 ? HostXmlFindChildAt(root, nullptr, kTextMarkupTag, m_selected) : nullptr;
  const int32_t position = markup ? ChildPositionOf(root, markup) : -1;
  if (position < 0) {
    HostXmlRelease(root);
    return;
  }
  HostXmlRemoveChild(root, position);
  SerializeSettings(root);
  HostXmlRelease(root);
  m_count -= 1;
  // Deleting the last of three markups moves the selection from 2 to 1; otherwise the index stays
  // and now names the following markup. After the only markup is deleted it becomes -1,
  // SelectMarkup ignores it, and the fields keep the deleted markup's values.
  if (m_selected > m_count - 1) m_selected = m_count - 1;
  SelectMarkup(m_selected);
}
