// One security-watermark profile: its XML text ("WatermarkSettings" with one
// "TextMarkup" per watermark) and the fields of the one markup selected in
// it. Every watermark component reads and changes profiles through this
// class; the same text travels inside publishing licences, so it is read as
// outside input.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"

inline constexpr const char* kWatermarkRootTag = "WatermarkSettings";
inline constexpr const char* kTextMarkupTag = "TextMarkup";
// A line break inside a markup's text as the profile holds it.
inline constexpr const WCHAR* kProfileLineBreak = u"&#x0D;&#x0A;";

// Page range types of a markup besides all pages and a page list
// (kPageRangeAll, kPageRangeList), and its location units.
inline constexpr int32_t kPageRangeFromTo = 1;
inline constexpr int32_t kUnitInches = 0;
inline constexpr int32_t kUnitPercent = 1;
inline constexpr int32_t kUnitCentimetres = 2;
inline constexpr int32_t kUnitMillimetres = 3;
inline constexpr int32_t kUnitPicas = 4;
inline constexpr int32_t kUnitPoints = 5;

class CQSWatermarkMarkupParse {
 public:
  // Without a text the object holds no profile; with one it reads markup 0.
  // Callers drop an object whose valid flag is 0.
  explicit CQSWatermarkMarkupParse(const WCHAR* settings = nullptr);
  virtual ~CQSWatermarkMarkupParse();
  CQSWatermarkMarkupParse(const CQSWatermarkMarkupParse&) = delete;
  CQSWatermarkMarkupParse& operator=(const CQSWatermarkMarkupParse&) = delete;

  int32_t IsValid() const { return m_valid; }

  // ---- selection
  void SelectMarkup(int32_t index);
  void SelectMarkupByName(const WCHAR* name);
  int32_t GetSelectedIndex() const { return m_selected; }
  int32_t GetMarkupCount() const { return m_count; }

  // ---- the selected markup (texts as copies)
  std::u16string GetSettingsText() const { return m_settings; }
  std::u16string GetName() const { return m_name; }
  // Line breaks as CR LF.
  std::u16string GetText() const;
  std::u16string GetFontName() const { return m_fontName; }
  std::u16string GetPages() const { return m_pages; }
  float GetFontSize() const { return m_fontSize; }
  int32_t GetUnderline() const { return m_underline; }
  int32_t GetTextAlign() const { return m_textAlign; }
  int32_t GetRotation() const { return m_rotation; }
  int32_t GetOpacity() const { return m_opacity; }
  int32_t GetScale() const { return m_scale; }
  // A Windows colour value 0x00BBGGRR.
  uint32_t GetColor() const;
  int32_t GetPageRangeType() const { return m_pageRangeType; }
  int32_t GetPageSubtype() const { return m_pageSubtype; }
  void GetPageFromTo(int32_t* from, int32_t* to) const;
  int32_t GetLocationType() const { return m_locationType; }
  int32_t GetLocationUnit() const { return m_locationUnit; }
  void GetLocationValues(float* horizontal, float* vertical) const;
  void GetLocationInPoints(float* horizontal, float* vertical) const;

  // ---- setters change the fields only, never the settings text
  void SetName(const WCHAR* name);
  // CR LF is kept as the profile's line break.
  void SetText(const WCHAR* text);
  void SetFontName(const WCHAR* name);
  void SetPages(const WCHAR* pages);
  void SetColor(uint32_t color);
  void SetFontSize(float size) { m_fontSize = size; }
  void SetUnderline(int32_t underline) { m_underline = underline; }
  void SetTextAlign(int32_t align) { m_textAlign = align; }
  void SetRotation(int32_t degrees) { m_rotation = degrees; }
  void SetOpacity(int32_t percent) { m_opacity = percent; }
  void SetScale(int32_t percent) { m_scale = percent; }
  void SetPageRangeType(int32_t type) { m_pageRangeType = type; }
  void SetPageSubtype(int32_t subtype) { m_pageSubtype = subtype; }
  void SetPageFromTo(int32_t from, int32_t to);
  void SetLocationType(int32_t type) { m_locationType = type; }
  void SetLocationValues(float horizontal, float vertical);
  void SetLocationUnit(int32_t unit);

  // ---- changing the settings text
  // The selected markup is replaced by one built from the fields.
  void UpdateSelectedMarkup();
  // A markup built from the fields goes last; `index` becomes selected.
  void AppendMarkup(int32_t index);
  void DeleteSelectedMarkup();

 private:
  void ParseSelectedMarkup();
  XmlElem BuildTextMarkupElement() const;
  // Replaces the settings text by the tree's; its size in bytes.
  uint32_t SerializeSettings(XmlElem root);
  void UpdateLocationInPoints();
  // The settings text as a tree with a "WatermarkSettings" root; null otherwise.
  XmlElem ParseSettings() const;

  std::u16string m_settings;
  int32_t m_count = 1;
  int32_t m_selected = 0;
  std::u16string m_name;
  std::u16string m_text;  // line breaks as kProfileLineBreak
  std::u16string m_fontName;
  float m_fontSize = 24.0f;
  int32_t m_underline = 0;
  int32_t m_textAlign = 0;
  int32_t m_scale = 50;
  int32_t m_rotation = 0;
  int32_t m_opacity = 100;
  int32_t m_locationType = 3;
  int32_t m_red = 0;
  int32_t m_green = 0;
  int32_t m_blue = 0;
  int32_t m_locationUnit = 0;
  float m_horizontal = 0;
  float m_vertical = 0;
  float m_horizontalPoints = 0;
  float m_verticalPoints = 0;
  int32_t m_pageRangeType = 0;
  int32_t m_pageSubtype = 0;
  int32_t m_pageFrom = 0;
  int32_t m_pageTo = 0;
  std::u16string m_pages;
  int32_t m_valid = 1;
};
