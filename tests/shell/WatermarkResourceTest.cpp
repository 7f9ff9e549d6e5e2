// The default watermark profile embedded as the plug-in's resource 1090 of
// kind "WATERMARK": UTF-16LE behind FF FE, and a profile whose three markups
// read back with the values users get on a fresh installation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PluginFixture.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/module.h"

namespace {

// Owns a parsed tree and releases it when the scope ends, so an ASSERT that leaves the test early
// still frees it. Elements taken from the root are to be used only while this lives, and it must
// not be copied, since each copy would release the same root.
struct Tree {
  XmlElem root;
  ~Tree() {
    if (root) HostXmlRelease(root);
  }
};

class WatermarkResourceTest : public qtest::PluginTest {
 protected:
  // The resource's bytes, empty when it is missing.
  static std::string ResourceBytes() {
    const HINSTANCE module = GetPluginInstanceHandle();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1090), u"WATERMARK");
    if (!found) return {};
    const void* data = LockResource(LoadResource(module, found));
    if (!data) return {};
    // The length has to come from the resource itself: in UTF-16LE each ASCII character carries a
    // zero byte, so reading up to a terminator would stop after the first character.
    return std::string(static_cast<const char*>(data), SizeofResource(module, found));
  }

  // The profile text after the byte-order mark, as the wide text readers hold.
  static std::u16string ProfileText(const std::string& bytes) {
    // Needs at least the two bytes of the mark, or the subtraction wraps around; both tests assert
    // the size first. Ten bytes give (10 - 2) / 2 = 4 units, and an odd last byte would be
    // dropped.
    std::u16string text((bytes.size() - 2) / 2, u'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    return text;
  }

  // Passes the length along on both sides instead of relying on terminators; a null result becomes
  // an empty string.
  static std::string Utf8(const std::u16string& text) {
    CHostWideString wide(text.c_str(), static_cast<int32_t>(text.size()));
    CHostByteString utf8;
    HostWideStringToUTF8(wide, utf8);
    const char* data = HostByteStringGetCStr(utf8);
    return data ? std::string(data, static_cast<size_t>(HostByteStringGetLength(utf8))) : std::string();
  }

  static std::string Tag(XmlElem element) {
    CHostByteString name;
    HostXmlGetTagName(element, 0, name);
    const char* text = HostByteStringGetCStr(name);
    return text ? text : "";
  }
  // The marker keeps a missing attribute apart from one that is present but empty.
  static std::u16string Attr(XmlElem element, const char* name) {
    CHostWideString value;
    return HostXmlGetAttr(element, name, value) ? std::u16string(value.Text()) : u"<absent>";
  }
  // The start value -999 is none of the expected values, so a read that stores nothing fails the
  // comparison instead of passing as 0.
  static int32_t Int(XmlElem element, const char* name) {
    int32_t value = -999;
    HostXmlGetAttrInt(element, name, &value);
    return value;
  }
  static float Float(XmlElem element, const char* name) {
    float value = -999.0f;
    HostXmlGetAttrFloatNs(element, nullptr, name, &value);
    return value;
  }
  static std::u16string Content(XmlElem element) {
    CHostWideString text;
    HostXmlGetContent(element, 0, text);
    return text.Text() ? std::u16string(text.Text()) : std::u16string();
  }
  // The watermark text users see: line breaks are held as "&#x0D;&#x0A;".
  static std::u16string ShownText(std::u16string text) {
    const std::u16string held = u"&#x0D;&#x0A;";
    // The search resumes behind the two characters just inserted. In "$DATE$&#x0D;&#x0A;$TIME$"
    // the match is at 6, its 12 characters become 2, and the next search starts at 8.
    for (size_t at = text.find(held); at != std::u16string::npos; at = text.find(held, at + 2))
      text.replace(at, held.size(), u"\r\n");
    return text;
  }
};

TEST_F(WatermarkResourceTest, IsUtf16LeTextBehindTheByteOrderMark) {
  const std::string bytes = ResourceBytes();
  // A missing resource arrives here as an empty string and ends the test before ProfileText
  // subtracts the mark. Four bytes are the mark and one character.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(bytes.size() % 2, 0u);
  const std::u16string text = ProfileText(bytes);
  // The declaration without encoding, immediately followed by the root; no
  // second byte-order mark and no terminating zero.
  EXPECT_EQ(text.rfind(u"<?xml version=\"1.0\"?><WatermarkSettings version=\"1\"", 0), 0u);
  EXPECT_EQ(text.find(u'\0'), std::u16string::npos);
  EXPECT_EQ(text.find(u'\uFEFF'), std::u16string::npos);
  // The closing tag is 20 characters long, so even a line end after it would fail here.
  EXPECT_EQ(text.substr(text.size() - 20), u"</WatermarkSettings>");
}

TEST_F(WatermarkResourceTest, HoldsTheThreeDefaultMarkups) {
  const std::string bytes = ResourceBytes();
  ASSERT_GE(bytes.size(), 4u);
  const std::string utf8 = Utf8(ProfileText(bytes));
  // The text is a named local declared before the tree, so it is destroyed after the tree is
  // released.
  const Tree tree{HostXmlParse(utf8.data(), static_cast<uint32_t>(utf8.size()), 0, nullptr)};
  XmlElem root = tree.root;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Tag(root), "WatermarkSettings");
  EXPECT_EQ(Attr(root, "version"), u"1");
  // Nothing but the markups under the root.
  ASSERT_EQ(HostXmlCountChildren(root), 3);

  // What one markup must read back as; the text is the form users see, with real line breaks, and
  // is therefore compared with ShownText and not with the raw content.
  struct Markup {
    const char16_t* name;
    const char16_t* text;
    float size;
    int32_t rotation, opacity, scale, locationType;
    float horizontal, vertical;
  };
  // Entry i is compared with child i of the root, so the order of the markups is part of what is
  // checked.
  const Markup expected[] = {
      {u"Highly Confidential", u"HIGHLY CONFIDENTIAL", 48.0f, 45, 20, 50, 4, 0.0f, 0.0f},
      {u"Open time", u"$DATE$\r\n$TIME$", 24.0f, 0, 20, 20, 8, 3.43f, 0.8f},
      {u"Current User", u"$CURRENTUSER_EMAIL$", 24.0f, 0, 20, 50, 0, 2.65f, 1.97f},
  };
  for (int32_t i = 0; i < 3; ++i) {
    const Markup& m = expected[i];
    // The checks below run once per markup; the trace adds the index to a failure so it shows
    // which one broke.
    SCOPED_TRACE(i);
    XmlElem markup = HostXmlGetChild(root, i);
    ASSERT_NE(markup, nullptr);
    ASSERT_EQ(Tag(markup), "TextMarkup");
    EXPECT_EQ(Attr(markup, "name"), m.name);
    const std::u16string content = Content(markup);
    // Has to look at the raw content: once ShownText has run, an escaped line break and a real one
    // look the same.
    EXPECT_EQ(content.find_first_of(u"\r\n"), std::u16string::npos) << "line breaks are held escaped";
    EXPECT_EQ(ShownText(content), m.text);

    // The eight elements after the text, in their order.
    const char* const order[] = {"Font", "Color", "TextAlign", "Rotation",
                                 "Opacity", "Scale", "PageRange", "Location"};
    ASSERT_EQ(HostXmlCountChildren(markup), 9);  // the text, then the eight
    // Child 0 is the text, which shifts the elements by one: Font is child 1 and Location is child
    // 8.
    for (int32_t c = 0; c < 8; ++c) EXPECT_EQ(Tag(HostXmlGetChild(markup, c + 1)), order[c]);

    XmlElem font = HostXmlFindChild(markup, nullptr, "Font");
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(Attr(font, "name"), u"System");
    EXPECT_EQ(Int(font, "underline"), 0);
    EXPECT_EQ(Float(font, "size"), m.size);
    XmlElem color = HostXmlFindChild(markup, nullptr, "Color");
    EXPECT_EQ(Int(color, "r"), 0);
    EXPECT_EQ(Int(color, "g"), 0);
    EXPECT_EQ(Int(color, "b"), 0);
    EXPECT_EQ(Int(HostXmlFindChild(markup, nullptr, "TextAlign"), "value"), 0);
    EXPECT_EQ(Int(HostXmlFindChild(markup, nullptr, "Rotation"), "value"), m.rotation);
    EXPECT_EQ(Int(HostXmlFindChild(markup, nullptr, "Opacity"), "value"), m.opacity);
    EXPECT_EQ(Int(HostXmlFindChild(markup, nullptr, "Scale"), "value"), m.scale);
    XmlElem pages = HostXmlFindChild(markup, nullptr, "PageRange");
    EXPECT_EQ(Int(pages, "type"), 0);
    // Read through Attr because its marker proves absence, which an empty value would not.
    EXPECT_EQ(Attr(pages, "pages"), u"<absent>");  // a page list only with type 2
    EXPECT_EQ(Int(pages, "subtype"), 0);
    EXPECT_EQ(Int(pages, "from"), 1);
    EXPECT_EQ(Int(pages, "to"), 1);
    XmlElem location = HostXmlFindChild(markup, nullptr, "Location");
    EXPECT_EQ(Int(location, "type"), m.locationType);
    EXPECT_EQ(Int(location, "unit"), 1);
    // Compared exactly, without tolerance: the stored number must read back as the very float of
    // the literal, such as 3.43f.
    EXPECT_EQ(Float(location, "horizvalue"), m.horizontal);
    EXPECT_EQ(Float(location, "vertvalue"), m.vertical);
  }
}

}  // namespace
