// The compressed Base64 form of data kept in texts. Expected texts were made
// independently with zlib at its default level (6) and a separate Base64
// encoder, so a change of level, format or alphabet shows.
#include "rms/CQSDataProcess.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"

namespace {

// Checks that the encoder yields fixed Base64 texts of zlib streams and that the byte and wide
// decoders turn them back into bytes followed by zeros. The tests send input through the static
// decode helpers, which take over the returned buffer and hand back its bytes with the reported
// length. Around each test the fixture compares counts of live host objects, so a string or codec
// object left behind fails the test even when its output was right.
class CQSDataProcessTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // Taken after the base setup, so objects it may have created count as the baseline and not as
    // leaks.
    before_ = host().Handles().live;
  }
  void TearDown() override {
    // Every temporary host object is released again.
    auto after = host().Handles().live;
    for (const char* kind : {"BStr", "WStr", "CodecBuffer", "Base64Encoder", "Base64Decoder"}) {
      // A kind missing from before_ reads as zero, so its first use in a test must also be
      // balanced.
      EXPECT_EQ(after[kind], before_[kind]) << kind;
    }
    PluginTest::TearDown();
  }

  static std::string Text(BStr text) { return std::string(HostByteStringGetCStr(text), HostByteStringGetLength(text)); }

  struct Decoded {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t length = 0;
    // Does no bounds check: count may exceed length only by the terminating zeros the decoder
    // adds.
    std::string Front(size_t count) const { return std::string(reinterpret_cast<const char*>(bytes.get()), count); }
  };
  static Decoded DecodeW(const std::u16string& text) {
    CHostWideString in(text.c_str(), -1);
    uint8_t* out = nullptr;
    Decoded result;
    CQSDataProcess::DecodeDataW(in, &out, &result.length);
    // The decoder hands over ownership; the buffer is freed with delete[], so it must be allocated
    // as an array.
    result.bytes.reset(out);
    return result;
  }
  static Decoded Decode(const std::string& text) {
    CHostByteString in(text.c_str(), static_cast<int32_t>(text.size()));
    uint8_t* out = nullptr;
    Decoded result;
    CQSDataProcess::DecodeData(in, &out, &result.length);
    result.bytes.reset(out);
    return result;
  }

  std::map<std::string, int64_t> before_;
};

TEST_F(CQSDataProcessTest, EncodesToTheFixedZlibBase64Form) {
  const std::string text = "Hello, world!";
  CHostByteString out;
  CQSDataProcess::EncodeData(text.data(), static_cast<uint32_t>(text.size()), out);
  EXPECT_EQ(Text(out), "eJzzSM3JyddRKM8vyklRBAAgXgSK");

  const std::u16string wide = u"Quelt";
  CHostWideString wideOut;
  // The size is in bytes, not characters: five char16_t units give 10.
  CQSDataProcess::EncodeDataW(wide.data(), static_cast<uint32_t>(wide.size() * 2), wideOut);
  EXPECT_EQ(std::u16string(wideOut.Text()), u"eJwLZChlSGXIYShhAAAL0gIM");

  CHostByteString empty;
  // Empty input still gives a complete zlib stream of 8 bytes, hence 12 Base64 characters and not
  // an empty text.
  CQSDataProcess::EncodeData(nullptr, 0, empty);
  EXPECT_EQ(Text(empty), "eJwDAAAAAAE=");
}

TEST_F(CQSDataProcessTest, EncodingMayReadFromTheOutputString) {
  CHostWideString text(u"Quelt", -1);
  // The source pointer lies inside the string that receives the result, so the encoder must finish
  // reading before it replaces that text.
  CQSDataProcess::EncodeDataW(text.Text(), 10, text);
  EXPECT_EQ(std::u16string(text.Text()), u"eJwLZChlSGXIYShhAAAL0gIM");
}

TEST_F(CQSDataProcessTest, WideTextRoundTripsWithATerminator) {
  const std::u16string text = u"<WatermarkSettings version=\"1\">Grüße, 世界 — \U0001F512</WatermarkSettings>";
  const auto size = static_cast<uint32_t>(text.size() * 2);
  CHostWideString encoded;
  CQSDataProcess::EncodeDataW(text.data(), size, encoded);
  const Decoded decoded = DecodeW(encoded.Text());
  // The length leaves out the two terminating zeros; a mismatch stops the test before the reads at
  // size and size + 1.
  ASSERT_EQ(decoded.length, size);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(decoded.bytes.get())), text);  // stops at the zero character
  EXPECT_EQ(decoded.bytes[size], 0);
  EXPECT_EQ(decoded.bytes[size + 1], 0);
}

TEST_F(CQSDataProcessTest, ByteTextRoundTripsThroughBothDecoders) {
  const std::string licence = "<XrML version=\"2.0\">licence body.</XrML>";
  ASSERT_EQ(licence.size() % 2, 0u);  // an even length is reported as it is
  CHostByteString encoded;
  CQSDataProcess::EncodeData(licence.data(), static_cast<uint32_t>(licence.size()), encoded);
  const Decoded narrow = Decode(Text(encoded));
  EXPECT_EQ(narrow.length, licence.size());
  EXPECT_EQ(narrow.Front(licence.size() + 1), licence + '\0');
  const std::string text = Text(encoded);
  // Base64 is plain ASCII, so widening each char by itself gives the same text in char16_t.
  const Decoded wide = DecodeW(std::u16string(text.begin(), text.end()));
  EXPECT_EQ(wide.length, licence.size());
  EXPECT_EQ(wide.Front(licence.size() + 2), licence + std::string(2, '\0'));
}

TEST_F(CQSDataProcessTest, ByteDecodingRoundsTheLengthUpToEven) {
  struct Case {
    std::string encoded;
    std::string bytes;
    uint32_t length;
  };
  // For "12345" the length 5 becomes 6, and seven bytes are compared: the five digits and two
  // zeros.
  for (const auto& c : {Case{"eJwzNDI2MQUAAvgBAA==", "12345", 6}, Case{"eJwzNDI2AQAB+ADL", "1234", 4},
                        Case{"eJwDAAAAAAE=", "", 0}}) {
    const Decoded decoded = Decode(c.encoded);
    EXPECT_EQ(decoded.length, c.length) << c.bytes;
    // The bytes, then zeros up to the reported length and one more.
    EXPECT_EQ(decoded.Front(c.length + 1), c.bytes + std::string(c.length + 1 - c.bytes.size(), '\0')) << c.bytes;
  }
}

TEST_F(CQSDataProcessTest, TextThatIsNotCompressedBase64DecodesToZeroBytesOnly) {
  // The cut stream has all the data for "abc" but only two of its four checksum bytes, so complete
  // data alone is not enough.
  for (const std::string& text : {std::string("not base64!"),
                                  std::string("bm90IHpsaWI="),       // Base64, but not of a zlib stream
                                  std::string("eJxLTEoGAAJN"),       // a zlib stream cut short
                                  std::string("eJwzNDI2AQAB+ADLAA=="),  // a zlib stream with bytes after it
                                  std::string("")}) {
    const Decoded narrow = Decode(text);
    // Bad input still returns a buffer that can be read. Its zero length matches that of validly
    // encoded empty data, so length alone does not tell them apart.
    EXPECT_EQ(narrow.length, 0u) << text;
    EXPECT_EQ(narrow.bytes[0], 0) << text;
    const Decoded wide = DecodeW(std::u16string(text.begin(), text.end()));
    EXPECT_EQ(wide.length, 0u) << text;
    EXPECT_EQ(wide.Front(2), std::string(2, '\0')) << text;
  }
}

}  // namespace
