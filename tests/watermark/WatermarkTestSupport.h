// What the watermark tests share: the default profile the plug-in embeds,
// profiles written for a case, and render data of their own.
#pragma once

#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "rms/RmsSecurityContext.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "win32/module.h"

namespace wmtest {

inline std::string ReadBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}
// A profile file's bytes: FF FE and the text in UTF-16LE.
inline std::string FileOf(const std::u16string& text) {
  std::string bytes = "\xFF\xFE";
  for (char16_t ch : text) {
    bytes += static_cast<char>(ch & 0xFF);
    bytes += static_cast<char>(ch >> 8);
  }
  return bytes;
}

// The default profile's text, from the plug-in's resource 1090 (after FF FE).
inline std::u16string DefaultProfile() {
  const HINSTANCE module = GetPluginInstanceHandle();
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1090), u"WATERMARK");
  if (!found) return {};
  const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
  const DWORD size = SizeofResource(module, found);
  if (!data || size < 2) return {};
  std::u16string text((size - 2) / 2, u'\0');
  std::memcpy(text.data(), data + 2, text.size() * 2);
  return text;
}

// One markup as the profile holds it; `children` replaces the eight
// children when given.
struct Markup {
  std::u16string name = u"M";
  std::u16string text = u"TEXT";
  std::u16string font = u"System";
  float size = 24;
  int underline = 0;
  int r = 0, g = 0, b = 0;
  int align = 0;
  int rotation = 0;
  int opacity = 100;
  int scale = 0;
  int rangeType = 0;
  std::u16string pages;
  int subtype = 0;
  int from = 1, to = 1;
  int locationType = 0;
  int unit = 5;
  float horizontal = 0, vertical = 0;
};

// The shortest text that reads back as the value, as the profile writes it.
inline std::u16string Number(float value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::u16string(buffer, end);
}
inline std::u16string Int(int value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// Line breaks (CR LF) in the text are written in the profile's form.
inline std::u16string MarkupXml(const Markup& m) {
  std::u16string text = m.text;
  for (size_t at = text.find(u"\r\n"); at != std::u16string::npos; at = text.find(u"\r\n", at)) {
    text.replace(at, 2, u"&amp;#x0D;&amp;#x0A;");
  }
  std::u16string xml = u"<TextMarkup name=\"" + m.name + u"\">" + text + u"<Font underline=\"" + Int(m.underline) +
                       u"\" size=\"" + Number(m.size) + u"\" name=\"" + m.font + u"\"/><Color r=\"" + Int(m.r) +
                       u"\" g=\"" + Int(m.g) + u"\" b=\"" + Int(m.b) + u"\"/><TextAlign value=\"" + Int(m.align) +
                       u"\"/><Rotation value=\"" + Int(m.rotation) + u"\"/><Opacity value=\"" + Int(m.opacity) +
                       u"\"/><Scale value=\"" + Int(m.scale) + u"\"/><PageRange type=\"" + Int(m.rangeType) + u"\"";
  if (!m.pages.empty()) xml += u" pages=\"" + m.pages + u"\"";
  xml += u" subtype=\"" + Int(m.subtype) + u"\" from=\"" + Int(m.from) + u"\" to=\"" + Int(m.to) +
         u"\"/><Location type=\"" + Int(m.locationType) + u"\" unit=\"" + Int(m.unit) + u"\" horizvalue=\"" +
         Number(m.horizontal) + u"\" vertvalue=\"" + Number(m.vertical) + u"\"/></TextMarkup>";
  return xml;
}

inline std::u16string Profile(const std::u16string& markups) {
  return u"<?xml version=\"1.0\"?><WatermarkSettings version=\"1\">" + markups + u"</WatermarkSettings>";
}

// Render data with host strings of its own.
struct Values {
  WatermarkRenderData data;
  SYSTEMTIME time{};
  Values() { data.time = &time; }
  ~Values() {
    for (WStr s : {data.author, data.currentUser, data.title, data.dateText, data.timeText, data.contentId}) {
      if (s) HostWideStringDestroy(s);
    }
    if (data.texts) {
      HostWideStringArrayRemoveAll(data.texts);
      HostWideStringArrayDestroy(data.texts);
    }
  }
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  static void Set(WStr* field, const std::u16string& text) {
    if (!*field) *field = HostWideStringNew();
    HostWideStringSetText(*field, text.c_str());
  }
  void AddProfile(const std::u16string& text) {
    if (!data.texts) data.texts = HostWideStringArrayNew();
    WStr wide = HostWideStringNewFromText(text.c_str(), static_cast<int32_t>(text.size()));
    HostWideStringArrayAdd(data.texts, wide);
    HostWideStringDestroy(wide);
  }
};

}  // namespace wmtest

namespace wmtest {

// The plug-in's blank sample page (resource "BinaryPDF" 1019), parsed.
struct SamplePage {
  PdfParser parser = nullptr;
  HostPdfDoc doc = nullptr;
  SamplePage() {
    const HINSTANCE module = GetPluginInstanceHandle();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1019), u"BinaryPDF");
    if (!found) return;
    const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
    parser = HostPdfParserNew();
    HostPdfParserStartParseMemory(parser, data, SizeofResource(module, found), 0);
    doc = HostPdfParserGetDocument(parser);
  }
  ~SamplePage() {
    if (parser) HostPdfParserDestroy(parser);
  }
  SamplePage(const SamplePage&) = delete;
  SamplePage& operator=(const SamplePage&) = delete;
};

}  // namespace wmtest
