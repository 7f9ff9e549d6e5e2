// The host's XML element trees: parsing with its refusals, the canonical
// serializer, child indexes with text content, numbers and ownership.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/host.h"

namespace {

using namespace qhost;

// Parses, builds, changes and serializes element trees through the host's entry functions, which
// this helper looks up by category and selector on every use. The base fixture wraps them in short
// methods and compares the live handle counts at the end of a test with those at its start, so
// each test has to release every tree it still owns. Tables of cases drive the escaping, reading,
// refusal and number tests, and a derived fixture builds a whole watermark profile. Appending or
// inserting an element hands it to its new tree, after which only the root is released.
template <class Entry>
typename Entry::Fn Get() {
  return reinterpret_cast<typename Entry::Fn>(Host::Instance().Resolve(Entry::category, Entry::selector, 1));
}

class XmlTest : public ::testing::Test {
 protected:
  // The baselines are taken after Start, so handles the host makes for itself are not mistaken for
  // leaks.
  void SetUp() override {
    Host::Instance().Start();
    const HandleStats stats = Host::Instance().Handles();
    trees_ = Live(stats, "XmlElem");
    wides_ = Live(stats, "WStr");
    bytes_ = Live(stats, "BStr");
    errors_ = stats.errors.size();
  }
  // The counts are read while the host is still running, before Shutdown, so a tree or string a
  // test forgot makes that test fail.
  void TearDown() override {
    const HandleStats stats = Host::Instance().Handles();
    EXPECT_EQ(Live(stats, "XmlElem"), trees_) << "trees leaked";
    EXPECT_EQ(Live(stats, "WStr"), wides_);
    EXPECT_EQ(Live(stats, "BStr"), bytes_);
    // Handle errors fail a test by default, and the message shows the latest one. Tests that
    // provoke errors set the flag and count for themselves.
    if (!expectErrors_) {
      EXPECT_EQ(stats.errors.size(), errors_) << (stats.errors.empty() ? "" : stats.errors.back());
    }
    Host::Instance().Shutdown();
  }
  static int64_t Live(const HandleStats& stats, const std::string& kind) {
    const auto it = stats.live.find(kind);
    return it == stats.live.end() ? 0 : it->second;
  }
  // Errors since SetUp, so the expected numbers start at 0 whatever was recorded earlier.
  size_t NewErrors() { return Host::Instance().Handles().errors.size() - errors_; }

  // The length goes along with the pointer, so a zero byte within the text reaches the parser and
  // does not end it. A result that is not null belongs to the caller.
  XmlElem Parse(const std::string& text) {
    return Get<entries::HostXmlParse>()(text.data(), static_cast<uint32_t>(text.size()), 0, nullptr);
  }
  std::string Serialize(XmlElem element) {
    BStr out = Get<entries::HostByteStringNew>()();
    Get<entries::HostXmlSerialize>()(element, out);
    // Pointer and length are used together, so the text is taken whole and not just up to a first
    // zero byte. It is copied out before the string is destroyed.
    std::string text(Get<entries::HostByteStringGetCStr>()(out),
                     static_cast<size_t>(Get<entries::HostByteStringGetLength>()(out)));
    Get<entries::HostByteStringDestroy>()(out);
    return text;
  }
  // Gives "" for a text node and also for a dead handle; the second case records an error as well.
  std::string Tag(XmlElem element) {
    BStr out = Get<entries::HostByteStringNew>()();
    Get<entries::HostXmlGetTagName>()(element, 0, out);
    std::string text = Get<entries::HostByteStringGetCStr>()(out);
    Get<entries::HostByteStringDestroy>()(out);
    return text;
  }
  // The attribute's value, or "<absent>".
  std::u16string Attr(XmlElem element, const char* name) {
    // Starts with a text that is no expected value. If the entry left the string alone for an
    // absent attribute, "preset" would come back and fail the check below.
    WStr out = Get<entries::HostWideStringNewFromText>()(u"preset", -1);
    const BOOL present = Get<entries::HostXmlGetAttr>()(element, name, out);
    std::u16string text = Get<entries::HostWideStringGetBuffer>()(out);
    Get<entries::HostWideStringDestroy>()(out);
    if (!present) {
      EXPECT_EQ(text, u"") << "an absent attribute reads as empty text";
      return u"<absent>";
    }
    return text;
  }
  std::u16string Content(XmlElem element) {
    WStr out = Get<entries::HostWideStringNew>()();
    Get<entries::HostXmlGetContent>()(element, 0, out);
    std::u16string text = Get<entries::HostWideStringGetBuffer>()(out);
    Get<entries::HostWideStringDestroy>()(out);
    return text;
  }
  // The new element is a tree of its own and must be released unless it is appended or inserted
  // somewhere.
  XmlElem Element(const char* tag) { return Get<entries::HostXmlNewElement>()(tag); }
  void SetInt(XmlElem element, const char* name, int32_t value) {
    Get<entries::HostXmlSetAttrInt>()(element, name, value);
  }
  void SetFloat(XmlElem element, const char* name, float value) {
    Get<entries::HostXmlSetAttrFloat>()(element, name, value);
  }
  void SetText(XmlElem element, const char* name, const char16_t* value) {
    Get<entries::HostXmlSetAttr>()(element, name, value);
  }
  // On success the parent takes the child over, so releasing the child afterwards is an error.
  void Append(XmlElem parent, XmlElem child) { Get<entries::HostXmlAppendChild>()(parent, child); }
  void Release(XmlElem root) { Get<entries::HostXmlRelease>()(root); }
  int32_t Count(XmlElem element) { return Get<entries::HostXmlCountChildren>()(element); }
  XmlElem Child(XmlElem element, int32_t index) { return Get<entries::HostXmlGetChild>()(element, index); }

  // Decimal digits and the minus sign are ASCII, so widening each char gives correct UTF-16.
  static std::u16string NumberText(int value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
  }

  // Set by a test that misuses handles on purpose; leak checks still apply to it.
  bool expectErrors_ = false;

 private:
  int64_t trees_ = 0, wides_ = 0, bytes_ = 0;
  size_t errors_ = 0;
};

// -- the default watermark profile, built as the markup writer builds it

struct Markup {
  const char16_t* name;
  const char16_t* text;
  float size;
  int32_t rotation, opacity, scale, location;
  float horizontal, vertical;
};
// The second text contains character references spelled out as plain text. They are not line
// breaks here, so the serializer has to escape their ampersands.
constexpr Markup kDefaultProfile[] = {
    {u"Highly Confidential", u"HIGHLY CONFIDENTIAL", 48, 45, 20, 50, 4, 0, 0},
    {u"Open time", u"$DATE$&#x0D;&#x0A;$TIME$", 24, 0, 20, 20, 8, 3.43f, 0.8f},
    {u"Current User", u"$CURRENTUSER_EMAIL$", 24, 0, 20, 50, 0, 2.65f, 1.97f},
};

// The expected bytes with no whitespace between elements. In the second markup the ampersand of
// &#x0D; appears as &amp;, and 3.43f and 0.8f are written without the extra digits of a float.
constexpr const char* kDefaultProfileText =
    R"(<WatermarkSettings version="1">)"
    R"(<TextMarkup name="Highly Confidential">HIGHLY CONFIDENTIAL<Font underline="0" size="48" name="System"/>)"
    R"(<Color r="0" g="0" b="0"/><TextAlign value="0"/><Rotation value="45"/><Opacity value="20"/>)"
    R"(<Scale value="50"/><PageRange type="0" subtype="0" from="1" to="1"/>)"
    R"(<Location type="4" unit="1" horizvalue="0" vertvalue="0"/></TextMarkup>)"
    R"(<TextMarkup name="Open time">$DATE$&amp;#x0D;&amp;#x0A;$TIME$<Font underline="0" size="24" name="System"/>)"
    R"(<Color r="0" g="0" b="0"/><TextAlign value="0"/><Rotation value="0"/><Opacity value="20"/>)"
    R"(<Scale value="20"/><PageRange type="0" subtype="0" from="1" to="1"/>)"
    R"(<Location type="8" unit="1" horizvalue="3.43" vertvalue="0.8"/></TextMarkup>)"
    R"(<TextMarkup name="Current User">$CURRENTUSER_EMAIL$<Font underline="0" size="24" name="System"/>)"
    R"(<Color r="0" g="0" b="0"/><TextAlign value="0"/><Rotation value="0"/><Opacity value="20"/>)"
    R"(<Scale value="50"/><PageRange type="0" subtype="0" from="1" to="1"/>)"
    R"(<Location type="0" unit="1" horizvalue="2.65" vertvalue="1.97"/></TextMarkup>)"
    R"(</WatermarkSettings>)";

class XmlProfileTest : public XmlTest {
 protected:
  // Covers the elements that carry nothing but a whole number in "value".
  XmlElem Valued(const char* tag, int32_t value) {
    XmlElem element = Element(tag);
    SetInt(element, "value", value);
    return element;
  }
  // The order of the calls is the order in the output, for attributes as well as children. The
  // returned element belongs to the caller until it is appended to the root.
  XmlElem BuildMarkup(const Markup& m) {
    XmlElem markup = Element("TextMarkup");
    SetText(markup, "name", m.name);
    XmlElem font = Element("Font");
    SetInt(font, "underline", 0);
    SetFloat(font, "size", m.size);
    SetText(font, "name", u"System");
    Append(markup, font);
    // Inserted at index 0 after Font is already there, so the text ends up in front of it and
    // becomes child 0.
    Get<entries::HostXmlInsertContent>()(markup, 0, m.text, 0);
    XmlElem color = Element("Color");
    for (const char* component : {"r", "g", "b"}) SetInt(color, component, 0);
    Append(markup, color);
    Append(markup, Valued("TextAlign", 0));
    Append(markup, Valued("Rotation", m.rotation));
    Append(markup, Valued("Opacity", m.opacity));
    Append(markup, Valued("Scale", m.scale));
    XmlElem range = Element("PageRange");
    SetInt(range, "type", 0);
    SetInt(range, "subtype", 0);
    SetInt(range, "from", 1);
    SetInt(range, "to", 1);
    Append(markup, range);
    XmlElem location = Element("Location");
    SetInt(location, "type", m.location);
    SetInt(location, "unit", 1);
    SetFloat(location, "horizvalue", m.horizontal);
    SetFloat(location, "vertvalue", m.vertical);
    Append(markup, location);
    return markup;
  }
  XmlElem BuildDefaultProfile() {
    XmlElem root = Element("WatermarkSettings");
    // Set as a float, yet written as "1" and not "1.0", because numbers take their shortest form.
    SetFloat(root, "version", 1.0f);
    for (const Markup& m : kDefaultProfile) Append(root, BuildMarkup(m));
    return root;
  }
};

TEST_F(XmlProfileTest, DefaultProfileRoundTripsByteForByte) {
  XmlElem built = BuildDefaultProfile();
  const std::string written = Serialize(built);
  // Released before parsing, so the second half of the test works from the written text alone.
  Release(built);
  EXPECT_EQ(written, kDefaultProfileText);

  // As the profile file holds it: declaration first.
  XmlElem parsed = Parse(std::string(R"(<?xml version="1.0"?>)") + written);
  ASSERT_NE(parsed, nullptr);
  // Equal to the text without the declaration: it is read over and not written back.
  EXPECT_EQ(Serialize(parsed), written);
  EXPECT_EQ(Tag(parsed), "WatermarkSettings");
  EXPECT_EQ(Count(parsed), 3);
  // The index counts only children with this tag and starts at 0, so 1 is the second markup.
  XmlElem open = Get<entries::HostXmlFindChildAt>()(parsed, nullptr, "TextMarkup", 1);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(Attr(open, "name"), u"Open time");
  // Parsing undoes one level of escaping: &amp;#x0D; becomes the six characters &#x0D; again, not
  // a carriage return.
  EXPECT_EQ(Content(open), u"$DATE$&#x0D;&#x0A;$TIME$");
  float horizontal = 0;
  Get<entries::HostXmlGetAttrFloatNs>()(Get<entries::HostXmlFindChild>()(open, nullptr, "Location"), nullptr,
                                        "horizvalue", &horizontal);
  // An exact comparison is right here, since the written form of a float reads back as the same
  // float.
  EXPECT_EQ(horizontal, 3.43f);
  Release(parsed);
}

// The markup's text is child 0, so child 7 is its page range: removing it and
// appending a new range changes only that element.
TEST_F(XmlProfileTest, MarkupTextCountsAsChildZero) {
  XmlElem root = Parse(kDefaultProfileText);
  ASSERT_NE(root, nullptr);
  XmlElem markup = Get<entries::HostXmlFindChild>()(root, nullptr, "TextMarkup");
  // One text and eight elements: Font 1, Color 2, TextAlign 3, Rotation 4, Opacity 5, Scale 6,
  // PageRange 7 and Location 8.
  EXPECT_EQ(Count(markup), 9);
  EXPECT_EQ(Tag(Child(markup, 0)), "");  // a text node: no tag, its text as content
  EXPECT_EQ(Content(Child(markup, 0)), u"HIGHLY CONFIDENTIAL");
  EXPECT_EQ(Tag(Child(markup, 1)), "Font");
  EXPECT_EQ(Tag(Child(markup, 7)), "PageRange");

  // Frees the old range and moves Location from 8 to 7. The new range is appended at 8, so the
  // count returns to 9 but the order differs.
  Get<entries::HostXmlRemoveChild>()(markup, 7);
  XmlElem range = Element("PageRange");
  SetInt(range, "type", 2);
  SetText(range, "pages", u"1-3, 5");
  Append(markup, range);
  EXPECT_EQ(Count(markup), 9);
  EXPECT_EQ(Tag(Child(markup, 7)), "Location");
  EXPECT_EQ(Get<entries::HostXmlCountChildrenByTag>()(markup, nullptr, "PageRange"), 1);
  const std::string text = Serialize(markup);
  // The search text spans the end of Location, the new range and the closing tag, so it proves
  // both the place and the attribute order.
  EXPECT_NE(text.find(R"(vertvalue="0"/><PageRange type="2" pages="1-3, 5"/></TextMarkup>)"), std::string::npos)
      << text;
  Release(root);
}

// -- escaping

struct EscapeCase {
  const char16_t* value;
  const char* serialised;  // <e v="value">value</e>
};
class XmlEscapeTest : public XmlTest, public ::testing::WithParamInterface<EscapeCase> {};

// Uses the same value as attribute and as content, since the two follow different escaping rules.
// Serializing the parsed tree again must give the same text, so no escaping is added on each pass.
TEST_P(XmlEscapeTest, ValuesAndContentSurviveARoundTrip) {
  const EscapeCase& c = GetParam();
  XmlElem element = Element("e");
  SetText(element, "v", c.value);
  Get<entries::HostXmlInsertContent>()(element, 0, c.value, 0);
  const std::string text = Serialize(element);
  Release(element);
  EXPECT_EQ(text, c.serialised);
  XmlElem parsed = Parse(text);
  ASSERT_NE(parsed, nullptr) << text;
  EXPECT_EQ(Attr(parsed, "v"), c.value);
  EXPECT_EQ(Content(parsed), c.value);
  EXPECT_EQ(Serialize(parsed), text);
  Release(parsed);
}

// Quotes, tabs and line feeds are escaped only in attributes, where a reader would end the value
// at a double quote or turn the whitespace into spaces. A carriage return is escaped in both
// places, since readers turn a bare one into a line feed. So "a\r\nb" is written with &#13;&#10;
// as a value and with &#13; and a real line feed as content.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlEscapeTest,
    ::testing::Values(EscapeCase{u"a&b", R"(<e v="a&amp;b">a&amp;b</e>)"},
                      EscapeCase{u"<x>", R"(<e v="&lt;x&gt;">&lt;x&gt;</e>)"},
                      EscapeCase{u"]]>", R"(<e v="]]&gt;">]]&gt;</e>)"},
                      EscapeCase{u"\"q\" 'a'", R"(<e v="&quot;q&quot; 'a'">"q" 'a'</e>)"},
                      EscapeCase{u"a\r\nb", "<e v=\"a&#13;&#10;b\">a&#13;\nb</e>"},
                      EscapeCase{u"cr\ronly", "<e v=\"cr&#13;only\">cr&#13;only</e>"},
                      EscapeCase{u"a\tb", "<e v=\"a&#9;b\">a\tb</e>"},
                      EscapeCase{u"  padded  ", R"(<e v="  padded  ">  padded  </e>)"},
                      EscapeCase{u"&#x0D;&#x0A;", R"(<e v="&amp;#x0D;&amp;#x0A;">&amp;#x0D;&amp;#x0A;</e>)"},
                      EscapeCase{u"Gr\u00fc\u00dfe \u20ac \U0001F600",
                                 "<e v=\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80\">Gr\xC3\xBC\xC3\x9F"
                                 "e \xE2\x82\xAC \xF0\x9F\x98\x80</e>"}));

// Characters XML cannot carry at all would make the text unreadable.
TEST_F(XmlTest, CharactersXmlCannotCarryBecomeReplacementCharacters) {
  XmlElem element = Element("e");
  // A control character, half of a surrogate pair and a noncharacter, each between ordinary
  // letters, so the result shows one replacement per bad unit and no lost neighbours.
  const char16_t value[] = {u'a', 0x01, u'b', 0xD800, u'c', 0xFFFF, 0};
  SetText(element, "v", value);
  // Read before anything is serialized: the replacement is made when the value is set, not when it
  // is written.
  EXPECT_EQ(Attr(element, "v"), u"a\uFFFDb\uFFFDc\uFFFD");
  XmlElem parsed = Parse(Serialize(element));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(Attr(parsed, "v"), u"a\uFFFDb\uFFFDc\uFFFD");
  Release(parsed);
  Release(element);
}

// -- what the parser reads

struct ReadCase {
  const char* input;
  const char* serialised;
};
class XmlReadTest : public XmlTest, public ::testing::WithParamInterface<ReadCase> {};

// Compares the canonical form rather than the input, so a case also shows which details of the
// source are dropped.
TEST_P(XmlReadTest, ReadsWhatReadersMeet) {
  XmlElem root = Parse(GetParam().input);
  ASSERT_NE(root, nullptr) << GetParam().input;
  EXPECT_EQ(Serialize(root), GetParam().serialised);
  Release(root);
}

// Quotes become double, empty pairs collapse, and references and CDATA turn into plain text.
// Comments and processing instructions vanish and the texts around them join. A line feed in an
// attribute reads as a space, and CR LF in content as one line feed. Whitespace inside the root is
// kept, while that after it is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlReadTest,
    ::testing::Values(ReadCase{R"(<?xml version="1.0" encoding="UTF-8"?><a/>)", "<a/>"},
                      // The text is UTF-8 whatever the declaration says.
                      ReadCase{"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xBC</a>", "<a>\xC3\xBC</a>"},
                      ReadCase{"\xEF\xBB\xBF<a/>", "<a/>"},
                      ReadCase{"<a></a>", "<a/>"},
                      ReadCase{"<a b='1' c=\"'\"/>", R"(<a b="1" c="'"/>)"},
                      ReadCase{"<a>&#x41;&#66;&amp;&lt;&gt;&apos;&quot;</a>", R"(<a>AB&amp;&lt;&gt;'"</a>)"},
                      ReadCase{"<a><![CDATA[x<y]]>z</a>", "<a>x&lt;yz</a>"},
                      ReadCase{"<a>x<!-- note -->y<?pi data?></a>", "<a>xy</a>"},
                      ReadCase{"<a b=\"x\ny\"/>", R"(<a b="x y"/>)"},
                      ReadCase{"<a>x\r\ny</a>", "<a>x\ny</a>"},
                      ReadCase{"<p:a xmlns:p=\"urn:q\" p:b=\"1\"><p:c/></p:a>", R"(<p:a xmlns:p="urn:q" p:b="1"><p:c/></p:a>)"},
                      ReadCase{"<r>\n  <a/>\n  <b>t</b>\n</r>\n", "<r>\n  <a/>\n  <b>t</b>\n</r>"}));

TEST_F(XmlTest, PrefixedNamesAreMatchedWithTheirPrefix) {
  XmlElem root = Parse(R"(<p:a xmlns:p="urn:q" b="plain" p:b="7"><p:c/><c/></p:a>)");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Tag(root), "p:a");
  auto findChild = Get<entries::HostXmlFindChild>();
  // A prefix is compared as written, not through its namespace. Null matches only names without a
  // prefix, and "q" finds nothing since the document uses it only inside the namespace address.
  EXPECT_EQ(Tag(findChild(root, "p", "c")), "p:c");
  EXPECT_EQ(Tag(findChild(root, nullptr, "c")), "c");
  EXPECT_EQ(findChild(root, "q", "c"), nullptr);
  int32_t value = 0;
  // Both attributes end in "b"; the prefix decides between 7 here and "plain" in the lookup
  // without one.
  Get<entries::HostXmlGetAttrIntNs>()(root, "p", "b", &value);
  EXPECT_EQ(value, 7);
  WStr out = Get<entries::HostWideStringNew>()();
  Get<entries::HostXmlGetAttrNs>()(root, nullptr, "b", out);
  EXPECT_EQ(std::u16string(Get<entries::HostWideStringGetBuffer>()(out)), u"plain");
  Get<entries::HostWideStringDestroy>()(out);
  // An element may be made with a prefix that nothing declares yet.
  XmlElem made = Get<entries::HostXmlNewElementNs>()("p", "d");
  EXPECT_EQ(Tag(made), "p:d");
  Release(made);
  Release(root);
}

// -- what the parser refuses

std::string Nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

class XmlRefuseTest : public XmlTest, public ::testing::WithParamInterface<std::string> {};

// No error is recorded either, as the check in TearDown shows: a bad text is an ordinary null
// result and not a misuse of handles.
TEST_P(XmlRefuseTest, GivesNull) { EXPECT_EQ(Parse(GetParam()), nullptr); }

// The case with a zero byte needs its length of 8 (three, one and four bytes), or the string would
// end at that byte and test something else. One byte order mark is accepted in the reading table;
// two are refused.
INSTANTIATE_TEST_SUITE_P(
    NotWellFormed, XmlRefuseTest,
    ::testing::Values("", "just text", "<a>", "<a></b>", "<a/><b/>", "<a b=1/>", "<a b='1' b='2'/>", "<a>&nbsp;</a>",
                      "<a>&#0;</a>", "<a>\xFF</a>", std::string("<a>\0</a>", 8), "<a/>junk", "<1a/>",
                      "\xEF\xBB\xBF\xEF\xBB\xBF<a/>"));

// The first and last cases hold no entity at all, so it is the document type itself that is
// refused and not just what it could expand to. In the second case the nesting would give 7 x 7 x
// 7 = 343 copies of one word from a short text.
INSTANTIATE_TEST_SUITE_P(
    DocumentTypes, XmlRefuseTest,
    ::testing::Values("<!DOCTYPE a><a/>",
                      // Exponential entity expansion.
                      "<!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
                      "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
                      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]><lolz>&lol3;</lolz>",
                      "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>",
                      "<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/a.dtd\"><a/>",
                      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file:///etc/passwd\">%p;]><a/>",
                      "<!DOCTYPE a [<!ATTLIST a b CDATA \"default\">]><a/>"));

// One level more than the 256 that the next test reads.
INSTANTIATE_TEST_SUITE_P(Limits, XmlRefuseTest, ::testing::Values(Nested(257)));

TEST_F(XmlTest, NestingUpToTheLimitIsRead) {
  XmlElem root = Parse(Nested(256));
  ASSERT_NE(root, nullptr);
  Release(root);
}

TEST_F(XmlTest, TextsOverSixteenMebibytesAreRefused) {
  // The tags take 3 + 4 = 7 bytes, so subtracting 7 makes the text exactly 16777216 bytes long.
  std::string text = "<a>" + std::string((size_t{16} << 20) - 7, 'x') + "</a>";
  XmlElem root = Parse(text);  // exactly at the limit
  ASSERT_NE(root, nullptr);
  Release(root);
  // Inserted right behind the opening tag, so the text stays well formed and only its length, now
  // one byte over, can be the reason for null.
  text.insert(3, "x");
  EXPECT_EQ(Parse(text), nullptr);
  // A null text gives null even when the length claims there are bytes.
  EXPECT_EQ(Get<entries::HostXmlParse>()(nullptr, 10, 0, nullptr), nullptr);
}

// -- attributes

TEST_F(XmlTest, AttributesKeepTheOrderFirstSet) {
  XmlElem element = Element("e");
  SetText(element, "c", u"1");
  SetText(element, "a", u"2");
  SetInt(element, "b", 3);
  // Setting an existing attribute again changes its value and keeps its place, so "a" stays
  // between "c" and "b".
  SetText(element, "a", u"changed");
  // A name with a space is ignored without an error, and the element stays usable.
  SetText(element, "bad name", u"ignored");
  EXPECT_EQ(Serialize(element), R"(<e c="1" a="changed" b="3"/>)");
  Release(element);

  XmlElem parsed = Parse(R"(<e z="1" a="2" m="3"/>)");
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(Serialize(parsed), R"(<e z="1" a="2" m="3"/>)");
  EXPECT_EQ(Attr(parsed, "a"), u"2");
  EXPECT_EQ(Attr(parsed, "q"), u"<absent>");
  Release(parsed);
}

TEST_F(XmlTest, InvalidTagsMakeNoElement) {
  // An empty tag, a leading digit or hyphen, a space and a markup character each give null, and no
  // handle is made that would need a release.
  for (const char* tag : {"", "1a", "a b", "a<b", "-a"}) EXPECT_EQ(Element(tag), nullptr) << tag;
  EXPECT_EQ(Element(nullptr), nullptr);
}

struct IntCase {
  const char* attribute;  // null: absent
  int32_t expected;       // the preset is 77
};
class XmlIntTest : public XmlTest, public ::testing::WithParamInterface<IntCase> {};

// Runs both ways of reading a number, with and without a prefix argument, and expects them to
// agree on every case.
TEST_P(XmlIntTest, ReadsDecimalsAndOtherwiseKeepsThePreset) {
  std::string text = "<e";
  if (GetParam().attribute) text += std::string(" n=\"") + GetParam().attribute + "\"";
  text += "/>";
  XmlElem element = Parse(text);
  ASSERT_NE(element, nullptr);
  // The preset differs from every valid number in the table, so 77 afterwards can only mean that
  // nothing was written.
  int32_t plain = 77, ns = 77;
  Get<entries::HostXmlGetAttrInt>()(element, "n", &plain);
  Get<entries::HostXmlGetAttrIntNs>()(element, nullptr, "n", &ns);
  EXPECT_EQ(plain, GetParam().expected);
  EXPECT_EQ(ns, GetParam().expected);
  Release(element);
}

// Blanks around the number and a leading plus are accepted. Anything left over after the digits, a
// hexadecimal form or a value one past the 32-bit range keeps the preset; there is no partial
// result and no clamping.
INSTANTIATE_TEST_SUITE_P(Table, XmlIntTest,
                         ::testing::Values(IntCase{"12", 12}, IntCase{"-5", -5}, IntCase{"0", 0}, IntCase{" 8 ", 8},
                                           IntCase{"+9", 9}, IntCase{"2147483647", INT32_MAX},
                                           IntCase{"-2147483648", INT32_MIN}, IntCase{nullptr, 77},
                                           IntCase{"", 77}, IntCase{"abc", 77}, IntCase{"12abc", 77},
                                           IntCase{"1.5", 77}, IntCase{"0x10", 77}, IntCase{"2147483648", 77},
                                           IntCase{"+-1", 77}));

struct FloatCase {
  const char* attribute;
  float expected;  // the preset is 2.5
};
class XmlFloatTest : public XmlTest, public ::testing::WithParamInterface<FloatCase> {};

// The comparison is exact because each expected literal is the float nearest to the decimal text.
TEST_P(XmlFloatTest, ReadsNumbersAndOtherwiseKeepsThePreset) {
  std::string text = "<e";
  if (GetParam().attribute) text += std::string(" f=\"") + GetParam().attribute + "\"";
  text += "/>";
  XmlElem element = Parse(text);
  ASSERT_NE(element, nullptr);
  float value = 2.5f;
  Get<entries::HostXmlGetAttrFloatNs>()(element, nullptr, "f", &value);
  EXPECT_EQ(value, GetParam().expected);
  Release(element);
}

// Exponents are read, but 1e50 exceeds the range of a float and keeps the preset. So does "1,5",
// because only a point separates decimals.
INSTANTIATE_TEST_SUITE_P(Table, XmlFloatTest,
                         ::testing::Values(FloatCase{"3.43", 3.43f}, FloatCase{"1", 1.0f}, FloatCase{"-0.8", -0.8f},
                                           FloatCase{"1e-07", 1e-7f}, FloatCase{"48", 48.0f},
                                           FloatCase{nullptr, 2.5f}, FloatCase{"", 2.5f}, FloatCase{"abc", 2.5f},
                                           FloatCase{"1.5x", 2.5f}, FloatCase{"1e50", 2.5f}, FloatCase{"1,5", 2.5f}));

// Shortest means the fewest digits that still identify the float: 3.43f is written as "3.43", not
// with the digits of its exact binary value.
TEST_F(XmlTest, NumbersAreWrittenInTheirShortestExactForm) {
  const struct {
    float value;
    const char* text;
  } written[] = {{1.0f, "1"}, {48.0f, "48"}, {3.43f, "3.43"}, {0.8f, "0.8"}, {-2.5f, "-2.5"}, {0.0f, "0"},
                 {16777216.0f, "16777216"}, {1e-7f, "1e-07"}};
  for (const auto& w : written) {
    XmlElem element = Element("e");
    SetFloat(element, "f", w.value);
    EXPECT_EQ(Serialize(element), std::string("<e f=\"") + w.text + "\"/>");
    Release(element);
  }
  // Both ends of the 32-bit range, where the minimum has no positive counterpart and a writer that
  // negates first would go wrong.
  XmlElem element = Element("e");
  SetInt(element, "min", INT32_MIN);
  SetInt(element, "max", INT32_MAX);
  EXPECT_EQ(Serialize(element), R"(<e min="-2147483648" max="2147483647"/>)");
  Release(element);

  // Every float reads back as itself.
  for (float value : {0.1f, 1.0f / 3.0f, std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                      std::numeric_limits<float>::denorm_min(), -123456.789f}) {
    XmlElem e = Element("e");
    SetFloat(e, "f", value);
    XmlElem parsed = Parse(Serialize(e));
    float read = 0;
    Get<entries::HostXmlGetAttrFloatNs>()(parsed, nullptr, "f", &read);
    // Compares the bits and not the values, so even the smallest denormal must come back
    // unchanged. The other values cover the largest float, the smallest normal one and fractions
    // with no exact binary form.
    EXPECT_EQ(std::bit_cast<uint32_t>(read), std::bit_cast<uint32_t>(value)) << Serialize(e);
    Release(parsed);
    Release(e);
  }
}

// -- children

TEST_F(XmlTest, MissingChildrenGiveNull) {
  XmlElem root = Parse("<r><a/>t<b/><a/></r>");
  ASSERT_NE(root, nullptr);
  auto findAt = Get<entries::HostXmlFindChildAt>();
  // The text "t" counts as a child beside the three elements.
  EXPECT_EQ(Count(root), 4);
  EXPECT_EQ(Child(root, 4), nullptr);
  EXPECT_EQ(Child(root, -1), nullptr);
  EXPECT_EQ(Get<entries::HostXmlFindChild>()(root, nullptr, "missing"), nullptr);
  // Index 1 among the "a" children is child 3 of the root; text and other tags are skipped in this
  // count.
  EXPECT_EQ(Tag(findAt(root, nullptr, "a", 1)), "a");
  EXPECT_NE(findAt(root, nullptr, "a", 1), findAt(root, nullptr, "a", 0));
  EXPECT_EQ(findAt(root, nullptr, "a", 2), nullptr);
  EXPECT_EQ(findAt(root, nullptr, "a", -1), nullptr);
  EXPECT_EQ(Get<entries::HostXmlCountChildrenByTag>()(root, nullptr, "a"), 2);
  // "t" is a text and not a tag, so it is not counted here.
  EXPECT_EQ(Get<entries::HostXmlCountChildrenByTag>()(root, nullptr, "t"), 0);
  EXPECT_EQ(Count(findAt(root, nullptr, "b", 0)), 0);
  Get<entries::HostXmlRemoveChild>()(root, 9);  // nothing there: nothing changes
  EXPECT_EQ(Serialize(root), "<r><a/>t<b/><a/></r>");
  Release(root);
}

// Content is the element's own text, not that of the elements below it.
TEST_F(XmlTest, ContentIsTheElementsOwnText) {
  XmlElem root = Parse("<a>x<b>inner</b>z</a>");
  ASSERT_NE(root, nullptr);
  // The pieces on both sides of the inner element are joined, and its own text is left out.
  EXPECT_EQ(Content(root), u"xz");
  EXPECT_EQ(Content(Get<entries::HostXmlFindChild>()(root, nullptr, "b")), u"inner");
  Release(root);
  XmlElem empty = Element("e");
  EXPECT_EQ(Content(empty), u"");
  Release(empty);
}

struct ReplaceCase {
  const char* input;
  int32_t index;
  const char* expected;
};
class XmlReplaceTest : public XmlTest, public ::testing::WithParamInterface<ReplaceCase> {};

// Index rules must agree between removing, inserting and reading, or the new element would land
// beside the gap. It is never released here, because the tree takes it over.
TEST_P(XmlReplaceTest, RemovingAndInsertingAtOneIndexReplacesAChild) {
  XmlElem root = Parse(GetParam().input);
  ASSERT_NE(root, nullptr);
  const int32_t count = Count(root);
  Get<entries::HostXmlRemoveChild>()(root, GetParam().index);
  EXPECT_EQ(Count(root), count - 1);
  Get<entries::HostXmlInsertChild>()(root, GetParam().index, Element("new"));
  EXPECT_EQ(Count(root), count);
  EXPECT_EQ(Tag(Child(root, GetParam().index)), "new");
  EXPECT_EQ(Serialize(root), GetParam().expected);
  Release(root);
}

// Real text takes up an index, so index 1 in "text<a/><b/>" is the "a". Whitespace between
// elements takes none, so index 1 in the formatted cases is "b", and the new element goes into the
// same gap in the layout.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlReplaceTest,
    ::testing::Values(ReplaceCase{"<r><a/><b/><c/></r>", 0, "<r><new/><b/><c/></r>"},
                      ReplaceCase{"<r><a/><b/><c/></r>", 1, "<r><a/><new/><c/></r>"},
                      ReplaceCase{"<r><a/><b/><c/></r>", 2, "<r><a/><b/><new/></r>"},
                      ReplaceCase{"<r>text<a/><b/></r>", 0, "<r><new/><a/><b/></r>"},
                      ReplaceCase{"<r>text<a/><b/></r>", 1, "<r>text<new/><b/></r>"},
                      // Formatting between elements stays where it was.
                      ReplaceCase{"<r>\n  <a/>\n  <b/>\n  <c/>\n</r>", 0, "<r>\n  <new/>\n  <b/>\n  <c/>\n</r>"},
                      ReplaceCase{"<r>\n  <a/>\n  <b/>\n  <c/>\n</r>", 1, "<r>\n  <a/>\n  <new/>\n  <c/>\n</r>"},
                      ReplaceCase{"<r>\n  <a/>\n  <b/>\n  <c/>\n</r>", 2, "<r>\n  <a/>\n  <b/>\n  <new/>\n</r>"}));

// Two elements count, but Content still returns all three runs of whitespace. The "x" is missing
// from it because it belongs to the inner element.
TEST_F(XmlTest, FormattingIsNotCountedButKept) {
  XmlElem root = Parse("<r>\n  <a/>\n  <b>x</b>\n</r>");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Count(root), 2);
  EXPECT_EQ(Tag(Child(root, 0)), "a");
  EXPECT_EQ(Tag(Child(root, 1)), "b");
  EXPECT_EQ(Content(root), u"\n  \n  \n");
  Release(root);
}

// Readers walk children by index, either way, through thousands of
// siblings (the principals of a template): each step costs a few children
// looked at, not a walk from the first, and lookups in any order, between
// changes of the children, find what a walk from the first would.
TEST_F(XmlTest, WalkingChildrenByIndexIsLinearAndFindsWhatAWalkFromTheFirstFinds) {
  constexpr int kPairs = 4000;
  std::string text = "<r>";
  // Each round adds four nodes: whitespace, P, whitespace and Q. Only P and Q count as children,
  // so child 2i is P i and child 2i + 1 is Q i.
  for (int i = 0; i < kPairs; ++i) text += "\n <P n=\"" + std::to_string(i) + "\"/> <Q n=\"" + std::to_string(i) + "\"/>";
  XmlElem root = Parse(text + "\n</r>");
  ASSERT_NE(root, nullptr);
  auto findAt = Get<entries::HostXmlFindChildAt>();
  // The host's own count of children looked at. It measures work without a clock, so the check
  // does not depend on the speed of the machine.
  const auto steps = [] { return Host::Instance().Work().xmlChildSteps; };

  uint64_t before = steps();
  // Backwards by tag, then forwards by counted index, since a lookup that continues from the
  // previous place has to work in both directions.
  for (int i = kPairs - 1; i >= 0; --i) ASSERT_EQ(Attr(findAt(root, nullptr, "P", i), "n"), NumberText(i));
  for (int i = 0; i < 2 * kPairs; ++i) ASSERT_EQ(Tag(Child(root, i)), i % 2 ? "Q" : "P");
  const uint64_t children = 4 * kPairs + 1;  // with the formatting between the elements
  // The bound is 4 x 16001 = 64004 steps. Walking from the first child for each P alone would cost
  // about 32 million.
  EXPECT_LE(steps() - before, 4 * children) << "the walks look at each child a few times";

  // Lookups out of order, of both kinds and several tags, with changes between.
  struct Lookup {
    const char* tag;  // null: counted child
    int32_t index;
    const char* tagFound;
    int32_t n;
  };
  // Neighbouring entries switch tag, kind and direction. Counted child 35 is Q 17, as 35 = 2 x 17
  // + 1, and child 2 is P 1. Two entries ask past the end, each followed by a valid one, so a miss
  // must not spoil the next lookup.
  const Lookup lookups[] = {{"Q", 17, "Q", 17}, {"Q", 16, "Q", 16}, {nullptr, 35, "Q", 17}, {"P", 3, "P", 3},
                            {nullptr, 2, "P", 1}, {"Q", kPairs, nullptr, 0}, {"Q", 5, "Q", 5},
                            {nullptr, 2 * kPairs, nullptr, 0}, {"P", kPairs - 1, "P", kPairs - 1}};
  for (const Lookup& l : lookups) {
    XmlElem found = l.tag ? findAt(root, nullptr, l.tag, l.index) : Child(root, l.index);
    if (!l.tagFound) {
      EXPECT_EQ(found, nullptr) << l.index;
      continue;
    }
    ASSERT_NE(found, nullptr) << l.index;
    EXPECT_EQ(Tag(found), l.tagFound);
    EXPECT_EQ(Attr(found, "n"), NumberText(l.n));
  }
  // Asked right before the removal: if the host kept this place across the change, the next lookup
  // would still give 10 and not 11.
  ASSERT_EQ(Attr(findAt(root, nullptr, "P", 10), "n"), u"10");
  Get<entries::HostXmlRemoveChild>()(root, 0);  // P 0 goes: every P moves up one
  EXPECT_EQ(Attr(findAt(root, nullptr, "P", 10), "n"), u"11");
  EXPECT_EQ(Attr(Child(root, 0), "n"), u"0");  // Q 0
  // The new P has no "n" and becomes P index 0, so the old ones move back and index 10 is again
  // the one numbered 10.
  Get<entries::HostXmlInsertChild>()(root, 0, Element("P"));
  EXPECT_EQ(Attr(findAt(root, nullptr, "P", 10), "n"), u"10");
  EXPECT_EQ(Tag(Child(root, 0)), "P");
  EXPECT_EQ(Attr(Child(root, 0), "n"), u"<absent>");
  // The text becomes counted child 1 and pushes Q 0 from 1 to 2, so counted lookups must notice
  // new texts as well as new elements.
  Get<entries::HostXmlInsertContent>()(root, 1, u"text", 0);  // a text that counts, after the new P
  EXPECT_EQ(Tag(Child(root, 1)), "");
  EXPECT_EQ(Attr(Child(root, 2), "n"), u"0");
  Release(root);
}

TEST_F(XmlTest, InsertedContentJoinsNeighbouringText) {
  XmlElem element = Element("e");
  auto insert = Get<entries::HostXmlInsertContent>();
  // An empty text makes no node, so the count stays 0.
  insert(element, 0, u"", 0);  // nothing to insert
  EXPECT_EQ(Count(element), 0);
  Append(element, Element("child"));
  insert(element, 0, u"b", 0);
  // Goes before the existing "b" and joins it as "ab", leaving one text child and not two.
  insert(element, 0, u"a", 0);
  insert(element, 5, u"z", 0);  // beyond the end: appended
  EXPECT_EQ(Count(element), 3);
  const std::string text = Serialize(element);
  EXPECT_EQ(text, "<e>ab<child/>z</e>");
  // A parser sees one run of text where two texts touch. Joining them on insertion keeps the
  // count, and with it the indexes, the same after a round trip.
  XmlElem parsed = Parse(text);
  EXPECT_EQ(Count(parsed), 3);
  Release(parsed);
  Release(element);
}

TEST_F(XmlTest, InsertingAtZeroPutsTheChildFirst) {
  XmlElem work = Parse("<WORK><RIGHTSGROUP/></WORK>");
  ASSERT_NE(work, nullptr);
  Get<entries::HostXmlInsertChild>()(work, 0, Element("PRECONDITIONLIST"));
  // An index beyond the end appends, just as with inserted content.
  Get<entries::HostXmlInsertChild>()(work, 99, Element("LAST"));
  EXPECT_EQ(Serialize(work), "<WORK><PRECONDITIONLIST/><RIGHTSGROUP/><LAST/></WORK>");
  Release(work);
}

TEST_F(XmlTest, SerialisingAChildWritesItsSubtree) {
  XmlElem root = Parse(R"(<QXRMSSetting><RMSServer URL="u"><LogSetting Status="1"/><SignatureInfo/></RMSServer></QXRMSSetting>)");
  ASSERT_NE(root, nullptr);
  // A child handle is borrowed from the tree: it can be changed and serialized, but only the root
  // is released.
  XmlElem server = Child(root, 0);
  Get<entries::HostXmlRemoveChild>()(server, 1);
  // Starts at the element it is given, so neither the root nor a declaration appears in the
  // result.
  EXPECT_EQ(Serialize(server), R"(<RMSServer URL="u"><LogSetting Status="1"/></RMSServer>)");
  Release(root);
}

// -- ownership

TEST_F(XmlTest, ATreeIsOneHandleReleasedThroughItsRoot) {
  // Counts trees and not elements; a kind that is not listed yet gives 0.
  auto live = [] { return Host::Instance().Handles().live["XmlElem"]; };
  const int64_t before = live();
  XmlElem root = Element("r");
  XmlElem child = Element("c");
  EXPECT_EQ(live(), before + 2);
  Append(root, child);
  // Appending turns two trees into one, so the count drops although both elements still exist.
  EXPECT_EQ(live(), before + 1);
  // Two elements, but parsed as a single tree, so only one handle is added.
  XmlElem parsed = Parse("<p><q/></p>");
  EXPECT_EQ(live(), before + 2);
  Append(child, parsed);
  EXPECT_EQ(live(), before + 1);
  EXPECT_EQ(Serialize(root), "<r><c><p><q/></p></c></r>");
  Release(root);
  // One release of the root frees all four elements, including the parsed tree two levels down.
  EXPECT_EQ(live(), before);
}

TEST_F(XmlTest, MisusedHandlesAreRecordedAndTreesStayWhole) {
  // Set first, because each of the steps below records an error on purpose.
  expectErrors_ = true;
  XmlElem root = Parse("<r><a/>text</r>");
  ASSERT_NE(root, nullptr);
  XmlElem a = Child(root, 0);

  Release(a);  // belongs to the tree
  EXPECT_EQ(NewErrors(), 1u);
  Release(Child(root, 1));  // a text node, also part of the tree
  EXPECT_EQ(NewErrors(), 2u);
  Append(root, a);  // already in a tree
  EXPECT_EQ(NewErrors(), 3u);
  XmlElem other = Element("o");
  // Would make a tree contain itself, so it is refused like the appends of elements that already
  // have a parent.
  Append(a, root);  // into its own subtree
  EXPECT_EQ(NewErrors(), 4u);
  // Four refused calls later the tree is unchanged, so a refusal stops before anything is moved or
  // freed.
  EXPECT_EQ(Serialize(root), "<r><a/>text</r>");

  Get<entries::HostXmlRemoveChild>()(root, 0);  // frees the child
  // Reading through the freed child's handle gives an empty tag and the fifth error; the removal
  // itself added none.
  EXPECT_EQ(Tag(a), "");
  EXPECT_EQ(NewErrors(), 5u);  // the removed child's handle is dead
  Release(root);
  Release(root);  // twice
  EXPECT_EQ(NewErrors(), 6u);
  // A null root is recorded as an error too, not passed over quietly.
  Release(nullptr);
  EXPECT_EQ(NewErrors(), 7u);
  // Never attached to a tree, so it needs a release of its own or the leak check would fail.
  Release(other);
}

}  // namespace
