// The encryption dictionary: both filters and both IRM versions written into
// a document, saved, inspected with qpdf and read back from the saved file;
// dictionaries made elsewhere read as their licence key and version entries
// say; "DynamicWatermarks" values decoded as their producers make them, with
// damaged and short values skipped; the administrator's key for those values.
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "StateDir.h"
#include "rms/CQSDataProcess.h"
#include "rms/EncryptionDict.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"

namespace {

// Thirteen letters, the length GetDynamicWatermarkKey fills. It has to equal the key the plug-in
// falls back to, or values sealed here by default would not decode.
constexpr char kSuppliedWatermarkKey[] = "VavuzoMarkKey";
// Written without a slash, as the host's dictionary calls take it; the qpdf helpers put "/" in
// front themselves.
constexpr char kTestDictKey[] = "QTestEncrypt";

// A licence that must come back byte for byte: odd length, a zero byte and
// bytes above 0x7F.
constexpr char kLicenseBytes[] = "<XrML version=\"1.2\">\x00\xff\xc3\xa9 licence</XrML>";
// The length is given because the literal holds a zero byte: built from the pointer alone, the
// string would end after the opening tag, 20 bytes instead of 39. The 1 taken off is the literal's
// own terminator.
const std::string kLicense(kLicenseBytes, sizeof kLicenseBytes - 1);
// Status="1" is what GetDynamicRevocationStatus must report as 1 once this text has been written
// as the extension and read back.
const std::string kRightInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><QXRMSRightExt version=\"1.0\"><RightInfo>"
    "<DynamicRevocation Status=\"1\" ContentID=\"{0A1B2C3D}\"/></RightInfo></QXRMSRightExt>";
// The accented letter lies outside ASCII, so a profile narrowed to bytes on the way would not
// compare equal.
const std::u16string kProfileA =
    u"<WatermarkSettings version=\"1\"><TextMarkup name=\"A\">Confidential \u00e9</TextMarkup></WatermarkSettings>";
// Differs from kProfileA so that a wrong order or a mix-up between two values shows.
const std::u16string kProfileB =
    u"<WatermarkSettings version=\"1\"><TextMarkup name=\"B\">%User%</TextMarkup></WatermarkSettings>";

// Copies by length, not up to a terminator, so the licence's zero byte survives the comparison.
std::string Text(BStr text) {
  return std::string(HostByteStringGetCStr(text), static_cast<size_t>(HostByteStringGetLength(text)));
}
// Unlike the byte overload this one takes no length, so the text ends at its first zero character.
// That is enough for the XML profiles compared here.
std::u16string Text(WStr text) { return HostWideStringGetBuffer(text); }

// The compressed Base64 form of bytes (what the licence, the extension and
// the watermark text are stored as).
std::string Packed(const void* data, size_t size) {
  // Uses the plug-in's own encoder. Comparing a stored entry with Packed() therefore shows that
  // the writer applied this encoding, not that the encoding itself is right; the round trip
  // through ReadEncryptDict covers the decoding side.
  CHostByteString out;
  CQSDataProcess::EncodeData(data, static_cast<uint32_t>(size), out);
  return Text(out);
}
std::string Packed(const std::string& bytes) { return Packed(bytes.data(), bytes.size()); }

// The 16 digest bytes are returned raw, not as hex, and may include zeros, so the string is built
// with an explicit length.
std::string Digest(const std::string& bytes) {
  uint8_t digest[16] = {};
  HostCryptDigest(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), digest);
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

// A producer's "DynamicWatermarks" value around the bytes to inflate to:
// zlib, the stream cipher under `key`, Base64.
std::string Sealed(const std::string& inflated, const std::string& key = kSuppliedWatermarkKey) {
  // HostCodecCompress hands back a buffer that must go to HostCodecFree once its bytes are copied;
  // TearDown counts "CodecBuffer" handles and fails the test if one is left.
  uint8_t* packed = nullptr;
  uint32_t size = 0;
  HostCodecCompress(reinterpret_cast<const uint8_t*>(inflated.data()), static_cast<uint32_t>(inflated.size()), &packed,
                    &size);
  std::string bytes(reinterpret_cast<const char*>(packed), size);
  HostCodecFree(packed);
  // Enciphers in place and keeps the length, so the buffer needs no extra room. The compression
  // has to come first, because the reader undoes the layers in the opposite order: Base64, cipher,
  // zlib.
  HostCryptStreamCipher(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()),
                        reinterpret_cast<uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  CHostByteString in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  CHostByteString out;
  Base64Encoder encoder = HostBase64EncoderNew("=");
  HostBase64EncoderEncode(encoder, in, out);
  // The encoder is a counted handle too; leaving it alive would fail the check in TearDown.
  HostBase64EncoderDestroy(encoder);
  return Text(out);
}
// The text T of a profile: compressed Base64 of its UTF-16LE bytes.
std::string ProfileText(const std::u16string& profile) { return Packed(profile.data(), profile.size() * 2); }
std::string WatermarkValue(const std::u16string& profile, const std::string& key = kSuppliedWatermarkKey) {
  const std::string text = ProfileText(profile);
  // The digest covers the Base64 text, not the profile, and follows it as 16 raw bytes. A text of
  // 100 characters thus gives 116 bytes to compress, and a reader takes the last 16 off before it
  // compares.
  return Sealed(text + Digest(text), key);
}

// The profile read from one value, or nothing when it was skipped.
std::optional<std::u16string> Decode(const std::string& value) {
  CHostByteString in(value.c_str(), static_cast<int32_t>(value.size()));
  // The marker text shows whether a failed decode wrote to its output. A skipped value must leave
  // the caller's string as it was, which is checked before nothing is returned.
  CHostWideString profile(u"untouched", -1);
  if (!DecodeDynamicWatermarkValue(in, profile)) {
    EXPECT_EQ(Text(profile.Get()), u"untouched");
    return std::nullopt;
  }
  return Text(profile.Get());
}

// Puts the administrator's key into the machine registry. An ASSERT here only leaves this
// function, not the calling test, so the caller's own checks still run after a failure.
void StoreWatermarkKey(const std::u16string& value) {
  qw::SetSetting("MACHINE_WRITABLE", "1");
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kWatermarkKeyRegistryPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminator, as REG_SZ data requires: a key of 13 letters
  // is stored as 28 bytes.
  RegSetValueExW(key, kWatermarkKeyValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  qw::ClearSetting("MACHINE_WRITABLE");
}

// Gives each test a scratch folder and checks for leaked host handles. The live counts are taken
// in SetUp and compared in TearDown, when the records and strings local to the test body are
// already gone. Parsers are the exception: they must outlive the dictionaries handed to the test,
// so the fixture holds them and destroys them itself.
class EncryptionDictTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    folder_ = qtest::MakeScratchDir("encdict");
    // Taken after the base SetUp, so handles the host setup itself creates belong to the baseline
    // and are not reported as leaks.
    before_ = host().Handles().live;
  }
  void TearDown() override {
    // Must come before the counts are compared, since "PdfParser" is one of the kinds checked.
    for (PdfParser parser : parsers_) HostPdfParserDestroy(parser);
    // A failed ASSERT can leave a test before it resets the mode, and theApp is shared by the
    // tests of this process.
    theApp.m_redactionMode = 0;
    qw::SetSetting("MACHINE_WRITABLE", "1");
    // Removes any key a test stored; otherwise later tests, which seal with the supplied key,
    // would fail to decode their values.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kWatermarkKeyRegistryPath);
    qw::ClearSetting("MACHINE_WRITABLE");
    auto after = host().Handles().live;
    for (const char* kind :
         {"BStr", "WStr", "WStrArray", "CodecBuffer", "Base64Encoder", "Base64Decoder", "PdfParser"}) {
      // Indexing before_ with a kind it lacks yields 0, so a kind first used during the test must
      // also return to 0.
      EXPECT_EQ(after[kind], before_[kind]) << kind;
    }
    EXPECT_TRUE(host().Handles().errors.empty());
    PluginTest::TearDown();
  }

  std::string Native(const std::string& name) const { return folder_ + "/" + name; }

  // A one-page document for the writer's dictionary to travel in.
  void MakePlainPdf(const std::string& name) {
    QPDF pdf;
    pdf.emptyPDF();
    QPDFPageDocumentHelper(pdf).addPage(
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>")), false);
    const std::string path = Native(name);  // the writer keeps the pointer
    QPDFWriter writer(pdf, path.c_str());
    writer.write();
  }

  // Writes the record into a new dictionary kept in a saved document's
  // catalog; the saved file's name.
  std::string WriteIntoSavedFile(RmsSecurityData& record, int32_t ownFilter, const char* extension) {
    MakePlainPdf("plain.pdf");
    HostDocument doc = HostDocOpen(qw::NativePathToWin(Native("plain.pdf")).c_str(), nullptr, FALSE, FALSE);
    EXPECT_NE(doc, nullptr);
    HostPdfDoc pdf = HostDocGetPdfDoc(doc);
    PdfDict dict = HostPdfDictNew();
    EXPECT_EQ(record.WriteEncryptDict(&dict, ownFilter, extension), 0);
    const uint32_t number = HostPdfDocAddObject(pdf, reinterpret_cast<PdfObject>(dict));
    EXPECT_NE(number, 0u);
    // The catalog has to refer to the object by its number. Without this entry neither Inspect nor
    // ParseFile could find the dictionary in the saved file.
    HostPdfDictSetAtReference(HostPdfDocGetRoot(pdf), kTestDictKey, pdf, number);
    // Gives up this function's hold on the dictionary after its last direct use; from here on it
    // is reached through the document.
    HostPdfObjectRelease(reinterpret_cast<PdfObject>(dict));
    const std::string saved = "saved.pdf";
    CHostWideString path(qw::NativePathToWin(Native(saved)).c_str(), -1);
    EXPECT_EQ(HostDocSaveAs(doc, path, nullptr, nullptr, 0, 0), 0);
    HostDocClose(doc, 0, 0, 0);
    return saved;
  }

  // The dictionary under the catalog's test key of a file, as qpdf sees it.
  QPDFObjectHandle Inspect(const std::string& name) {
    // Held in the fixture because qpdf object handles depend on the QPDF they came from. The next
    // call replaces it, so handles from an earlier Inspect must not be used after that.
    pdf_ = std::make_unique<QPDF>();
    pdf_->processFile(Native(name).c_str());
    return pdf_->getRoot().getKey(std::string("/") + kTestDictKey);
  }

  // The same dictionary through the host's parser.
  PdfDict ParseFile(const std::string& name) {
    PdfParser parser = HostPdfParserNew();
    // Stored before the parse, so the parser is destroyed in TearDown even if parsing fails. The
    // returned dictionary belongs to its document and stays usable until then.
    parsers_.push_back(parser);
    EXPECT_EQ(HostPdfParserStartParse(parser, qw::NativePathToWin(Native(name)).c_str(), 0), 0);
    return HostPdfDictGetDict(HostPdfDocGetRoot(HostPdfParserGetDocument(parser)), kTestDictKey);
  }

  // A document made elsewhere whose catalog holds `dict` (PDF syntax).
  PdfDict ParseDict(QPDFObjectHandle dict) {
    QPDF pdf;
    pdf.emptyPDF();
    pdf.getRoot().replaceKey(std::string("/") + kTestDictKey, pdf.makeIndirectObject(dict));
    QPDFWriter writer(pdf);
    writer.setOutputMemory();
    writer.write();
    // getBuffer passes ownership of the Buffer to its caller, hence the unique_ptr.
    std::unique_ptr<Buffer> buffer(writer.getBuffer());
    PdfParser parser = HostPdfParserNew();
    parsers_.push_back(parser);
    EXPECT_EQ(HostPdfParserStartParseMemory(parser, buffer->getBuffer(), static_cast<uint32_t>(buffer->getSize()), 0),
              0);
    PdfDict result = HostPdfDictGetDict(HostPdfDocGetRoot(HostPdfParserGetDocument(parser)), kTestDictKey);
    // ReadEncryptDict answers 1 both for a null dictionary and for one without a licence. Without
    // this check a dictionary lost in parsing could pass as the "no licence" case.
    EXPECT_NE(result, nullptr);
    return result;
  }

  // GetLicense is expected to return 0 even when the record has no licence; that shows as an empty
  // string.
  static std::string License(const RmsSecurityData& record) {
    CHostByteString out;
    EXPECT_EQ(record.GetLicense(out), 0);
    return Text(out.Get());
  }
  // Copies the texts out before the array is emptied and destroyed, as both the array and its
  // strings count as live handles in TearDown.
  static std::vector<std::u16string> Watermarks(const RmsSecurityData& record) {
    WStrArray array = HostWideStringArrayNew();
    EXPECT_EQ(record.GetDynamicWatermarks(array), 0);
    std::vector<std::u16string> texts;
    for (int32_t i = 0; i < HostWideStringArrayGetSize(array); ++i)
      texts.push_back(Text(HostWideStringArrayGetAt(array, i)));
    HostWideStringArrayRemoveAll(array);
    HostWideStringArrayDestroy(array);
    return texts;
  }

  std::string folder_;
  std::unique_ptr<QPDF> pdf_;
  std::vector<PdfParser> parsers_;
  // Live handle counts by kind at the end of SetUp.
  std::map<std::string, int64_t> before_;
};

// These defaults hold for a fresh record only. Reading a dictionary without a licence does not
// keep them: the "no licence at all" case below ends with maker filter 0 and IRM version 0.
TEST_F(EncryptionDictTest, ANewRecordHoldsTheVersionOneDefaults) {
  RmsSecurityData record;
  int32_t v = 0;
  int32_t r = 0;
  EXPECT_EQ(record.GetV(&v), 0);
  EXPECT_EQ(record.GetR(&r), 0);
  EXPECT_EQ(v, 4);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(record.GetIrmVersion(), 1);
  EXPECT_EQ(record.IsMakerFilter(), 1);
  EXPECT_EQ(record.GetDynamicRevocationStatus(), 0);
  EXPECT_EQ(record.GetRedactionProtection(), 0);
  EXPECT_EQ(License(record), "");
  EXPECT_TRUE(Watermarks(record).empty());
}

// Every filter and version: the entries written, and what a reader of the
// saved file gets back.
TEST_F(EncryptionDictTest, EachFilterAndVersionIsWrittenAndReadBack) {
  struct Case {
    int32_t ownFilter;
    int32_t irmVersion;
    bool extension;
    bool redaction;
  };
  // The four rows pair each filter with each version. Within each filter, the extension and the
  // redaction flag are each seen once on and once off.
  const Case cases[] = {{1, 1, false, false}, {1, 2, true, true}, {0, 1, true, false}, {0, 2, false, true}};
  const std::string extension = Packed(kRightInfo);
  for (const Case& c : cases) {
    SCOPED_TRACE("filter " + std::to_string(c.ownFilter) + " version " + std::to_string(c.irmVersion));
    const bool own = c.ownFilter == 1;
    const bool v2 = c.irmVersion == 2;
    const std::string cryptFilter = own ? "/QueltIRMServices" : "/MicrosoftIRMServices";
    const std::string licenseKey = own ? "/QueltRMSData" : "/PublishingLicense";
    const std::string otherLicenseKey = own ? "/PublishingLicense" : "/QueltRMSData";

    RmsSecurityData written;
    CHostByteString license(reinterpret_cast<const uint8_t*>(kLicense.data()), static_cast<uint32_t>(kLicense.size()));
    written.SetLicense(license);
    // A new record already holds V 4, R 1 and IRM version 1, so only version 2 needs setting up.
    if (v2) {
      written.SetV(5);
      written.SetIrmVersion(2);
    }
    // The writer takes redaction from the application's mode, not from the record. The mode is put
    // back to 0 before the file is read, so a 1 read back below can only come from the file.
    theApp.m_redactionMode = c.redaction ? 1 : 0;
    const std::string saved = WriteIntoSavedFile(written, c.ownFilter, c.extension ? extension.c_str() : nullptr);
    theApp.m_redactionMode = 0;

    QPDFObjectHandle dict = Inspect(saved);
    ASSERT_TRUE(dict.isDictionary());
    EXPECT_EQ(dict.getKey("/Filter").getName(), own ? "/QueltRMS" : "/MicrosoftIRMServices");
    EXPECT_EQ(dict.getKey("/V").getIntValueAsInt(), v2 ? 5 : 4);
    // R belongs to version 1 alone; version 2 has the crypt filter entries CF, StmF and StrF in
    // its place.
    EXPECT_EQ(dict.hasKey("/R"), !v2);
    if (!v2) {
      EXPECT_EQ(dict.getKey("/R").getIntValueAsInt(), 1);
    }
    EXPECT_EQ(dict.hasKey("/CF"), v2);
    EXPECT_EQ(dict.hasKey("/StmF"), v2);
    EXPECT_EQ(dict.hasKey("/StrF"), v2);
    if (v2) {
      QPDFObjectHandle filter = dict.getKey("/CF").getKey(cryptFilter);
      ASSERT_TRUE(filter.isDictionary());
      EXPECT_EQ(filter.getKey("/Type").getName(), "/CryptFilter");
      EXPECT_EQ(filter.getKey("/CFM").getName(), "/None");
      // One crypt filter only, the one that StmF and StrF name; the other filter's name must not
      // appear beside it.
      EXPECT_EQ(dict.getKey("/CF").getKeys().size(), 1u);
      EXPECT_EQ(dict.getKey("/StmF").getName(), cryptFilter);
      EXPECT_EQ(dict.getKey("/StrF").getName(), cryptFilter);
    }
    // The own filter marks version 2 with the number 4, not 2, and version 1 by leaving the entry
    // out. Microsoft's entry below is always written and holds the version itself, 1 or 2.
    EXPECT_EQ(dict.hasKey("/QueltIRMVersion"), own && v2);
    if (own && v2) {
      EXPECT_EQ(dict.getKey("/QueltIRMVersion").getIntValueAsInt(), 4);
    }
    EXPECT_EQ(dict.hasKey("/MicrosoftIRMVersion"), !own);
    if (!own) {
      EXPECT_EQ(dict.getKey("/MicrosoftIRMVersion").getIntValueAsInt(), c.irmVersion);
    }
    EXPECT_EQ(dict.hasKey("/Copyright"), own);
    if (own) {
      EXPECT_TRUE(dict.getKey("/Copyright").isName());
    }
    EXPECT_EQ(dict.hasKey("/QXRMSExtension"), c.extension);
    if (c.extension) {
      // The extension is stored exactly as passed in, so the caller has to pack it. The reader
      // does unpack it: GetExtension further down gives the plain XML.
      EXPECT_EQ(dict.getKey("/QXRMSExtension").getStringValue(), extension);
    }
    EXPECT_EQ(dict.hasKey("/RedactionProtection"), c.redaction);
    if (c.redaction) {
      EXPECT_TRUE(dict.getKey("/RedactionProtection").getBoolValue());
    }
    // A reader picks the filter kind by which licence key it finds, so the other key must be
    // absent.
    EXPECT_FALSE(dict.hasKey(otherLicenseKey));
    EXPECT_FALSE(dict.hasKey("/DynamicWatermarks"));
    ASSERT_TRUE(dict.getKey(licenseKey).isString());
    // Version 2 stores the licence as raw bytes, version 1 as compressed Base64. Mixing the two up
    // would leave a reader with an unusable licence.
    EXPECT_EQ(dict.getKey(licenseKey).getStringValue(), v2 ? kLicense : Packed(kLicense));

    RmsSecurityData read;
    EXPECT_EQ(read.ReadEncryptDict(ParseFile(saved)), 0);
    int32_t v = 0;
    // Starts at -1 so that the 0 expected for version 2 proves GetR wrote a value.
    int32_t r = -1;
    read.GetV(&v);
    read.GetR(&r);
    EXPECT_EQ(v, v2 ? 5 : 4);
    EXPECT_EQ(r, v2 ? 0 : 1);  // version 2 writes no R; the host reads a missing integer as 0
    EXPECT_EQ(License(read), kLicense);
    EXPECT_EQ(read.IsMakerFilter(), c.ownFilter);
    EXPECT_EQ(read.GetIrmVersion(), c.irmVersion);
    EXPECT_EQ(Text(read.GetExtension()), c.extension ? kRightInfo : "");
    EXPECT_EQ(read.GetDynamicRevocationStatus(), c.extension ? 1 : 0);
    EXPECT_EQ(read.GetRedactionProtection(), c.redaction ? 1 : 0);
  }
}

TEST_F(EncryptionDictTest, WritingWithoutADictionaryWritesNothing) {
  RmsSecurityData record;
  // Two ways of having no dictionary: no place for the handle, and a place that holds null. Both
  // must return 1 and create nothing.
  EXPECT_EQ(record.WriteEncryptDict(nullptr, 1, nullptr), 1);
  PdfDict none = nullptr;
  EXPECT_EQ(record.WriteEncryptDict(&none, 0, "text"), 1);
}

// Dictionaries made elsewhere: the licence key decides the filter kind, the
// version entries how the licence is stored.
TEST_F(EncryptionDictTest, TheLicenceKeyAndVersionEntriesDecideHowTheLicenceIsRead) {
  const std::string packed = Packed(kLicense);
  // result is 0 when a licence entry was found and 1 when none was; it does not say whether the
  // licence could be decoded.
  struct Case {
    const char* name;
    std::map<std::string, QPDFObjectHandle> entries;
    int32_t result;
    int32_t makerFilter;
    int32_t irmVersion;
    std::string license;
  };
  auto str = [](const std::string& s) { return QPDFObjectHandle::newString(s); };
  auto num = [](int n) { return QPDFObjectHandle::newInteger(n); };
  // With the own key, marker 4 means version 2 and a raw licence; no marker, or 3, means version 1
  // and compressed Base64. With Microsoft's key the version entry is reported as it stands, a
  // missing one as 0: here 0 is unpacked, while 2 and 3 are taken raw. "Filter" does not decide:
  // one row names the own filter and is still read as Microsoft's. Text that cannot be decoded
  // still returns 0, with an empty licence.
  const Case cases[] = {
      {"own, version 1", {{"/QueltRMSData", str(packed)}}, 0, 1, 1, kLicense},
      {"own, marker 4", {{"/QueltRMSData", str(kLicense)}, {"/QueltIRMVersion", num(4)}}, 0, 1, 2, kLicense},
      {"own, marker 3 is version 1", {{"/QueltRMSData", str(packed)}, {"/QueltIRMVersion", num(3)}}, 0, 1, 1, kLicense},
      {"own, Microsoft's version entry is not read",
       {{"/QueltRMSData", str(packed)}, {"/MicrosoftIRMVersion", num(2)}},
       0,
       1,
       1,
       kLicense},
      {"empty own licence falls to Microsoft's",
       {{"/QueltRMSData", str("")},
        {"/PublishingLicense", str(kLicense)},
        {"/MicrosoftIRMVersion", num(2)},
        {"/Filter", QPDFObjectHandle::newName("/QueltRMS")}},
       0,
       0,
       2,
       kLicense},
      {"Microsoft version 0 is compressed",
       {{"/PublishingLicense", str(packed)}, {"/MicrosoftIRMVersion", num(0)}},
       0,
       0,
       0,
       kLicense},
      {"Microsoft without a version entry is compressed", {{"/PublishingLicense", str(packed)}}, 0, 0, 0, kLicense},
      {"Microsoft version 3 is raw",
       {{"/PublishingLicense", str(kLicense)}, {"/MicrosoftIRMVersion", num(3)}},
       0,
       0,
       3,
       kLicense},
      {"undecodable text leaves an empty licence", {{"/QueltRMSData", str("not Base64 at all!")}}, 0, 1, 1, ""},
      {"no licence at all", {{"/Filter", QPDFObjectHandle::newName("/QueltRMS")}, {"/V", num(4)}}, 1, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    for (const auto& [key, value] : c.entries) dict.replaceKey(key, value);
    RmsSecurityData record;
    EXPECT_EQ(record.ReadEncryptDict(ParseDict(dict)), c.result);
    EXPECT_EQ(record.IsMakerFilter(), c.makerFilter);
    EXPECT_EQ(record.GetIrmVersion(), c.irmVersion);
    EXPECT_EQ(License(record), c.license);
  }
  RmsSecurityData record;
  // A null dictionary is reported like one without a licence.
  EXPECT_EQ(record.ReadEncryptDict(nullptr), 1);
}

// The extension here unpacks correctly but has no RightInfo element. Its Status="1" must therefore
// not be taken for the revocation status, while the text itself stays available.
TEST_F(EncryptionDictTest, AnExtensionThatIsNotRightInfoKeepsItsTextButNoStatus) {
  QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
  dict.replaceKey("/QueltRMSData", QPDFObjectHandle::newString(Packed(kLicense)));
  dict.replaceKey("/QXRMSExtension", QPDFObjectHandle::newString(Packed(std::string("<other Status=\"1\"/>"))));
  RmsSecurityData record;
  EXPECT_EQ(record.ReadEncryptDict(ParseDict(dict)), 0);
  EXPECT_EQ(Text(record.GetExtension()), "<other Status=\"1\"/>");
  EXPECT_EQ(record.GetDynamicRevocationStatus(), 0);
}

// ---- Dynamic watermarks

TEST_F(EncryptionDictTest, AProducersWatermarkValueDecodesToItsProfile) {
  EXPECT_EQ(Decode(WatermarkValue(kProfileA)), kProfileA);
  EXPECT_EQ(Decode(WatermarkValue(kProfileB)), kProfileB);
}

TEST_F(EncryptionDictTest, DamagedOrShortWatermarkValuesAreSkipped) {
  const std::string text = ProfileText(kProfileA);
  std::string wrongDigest = Digest(text);
  // Flips the lowest bit of one digest byte, so everything but the comparison of the digest
  // succeeds.
  wrongDigest[5] = static_cast<char>(wrongDigest[5] ^ 1);
  std::string flipped = WatermarkValue(kProfileA);
  // Swaps one character for another valid Base64 letter, so the value still decodes as Base64 and
  // the damage has to be caught by a later step.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // The rows fail at successive steps: Base64, inflating, the length needed for a digest, the
  // digest itself and finally unpacking the text. 15 bytes is one short of a digest, so taking 16
  // off without a length check would run below zero. The last row has a correct digest, which
  // shows that a matching digest alone does not make a profile.
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"empty", ""},
      {"not Base64", "%%%%"},
      {"not a zlib stream", "AAECAwQFBgcICQ=="},
      {"a changed character", flipped},
      {"another key", WatermarkValue(kProfileA, "OtherKeyValue")},
      {"a wrong digest", Sealed(text + wrongDigest)},
      {"no digest", Sealed(text)},
      // Shorter than a digest: nothing before it to check.
      {"5 bytes", Sealed("abcde")},
      {"15 bytes", Sealed(std::string(15, 'x'))},
      // A digest of nothing: well formed, but no profile to draw.
      {"an empty text", Sealed(Digest(""))},
      {"a text that is not compressed Base64", Sealed("plain" + Digest("plain"))},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.value), std::nullopt) << c.name;
}

// Pairs of a name and a value; only whole pairs are read, and one bad value
// does not stop the others.
TEST_F(EncryptionDictTest, DynamicWatermarksAreReadInPairs) {
  auto array = [](const std::vector<std::string>& items) {
    QPDFObjectHandle result = QPDFObjectHandle::newArray();
    for (const std::string& item : items) result.appendItem(QPDFObjectHandle::newString(item));
    return result;
  };
  const std::string a = WatermarkValue(kProfileA);
  const std::string b = WatermarkValue(kProfileB);
  // Values sit at the odd indexes: in {a, b, b, a} those are 1 and 3, which gives B and then A. An
  // odd count drops the whole array, even the complete pair at its start, whereas a bad value
  // inside whole pairs costs only that value.
  const struct {
    const char* name;
    QPDFObjectHandle value;
    std::vector<std::u16string> expected;
  } cases[] = {
      {"two pairs", array({"first", a, "second", b}), {kProfileA, kProfileB}},
      {"names are not read", array({a, b, b, a}), {kProfileB, kProfileA}},
      {"a bad value between good ones",
       array({"a", a, "bad", "%%%%", "short", Sealed("abc"), "b", b}),
       {kProfileA, kProfileB}},
      {"an odd count", array({"first", a, "second"}), {}},
      {"empty", array({}), {}},
      {"not an array", QPDFObjectHandle::newString(a), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
    dict.replaceKey("/QueltRMSData", QPDFObjectHandle::newString(Packed(kLicense)));
    dict.replaceKey("/DynamicWatermarks", c.value);
    RmsSecurityData record;
    // Still 0 for every row: unusable watermarks do not make the read fail as long as there is a
    // licence.
    EXPECT_EQ(record.ReadEncryptDict(ParseDict(dict)), 0);
    EXPECT_EQ(Watermarks(record), c.expected);
  }
}

TEST_F(EncryptionDictTest, WatermarksAreAppendedToWhatTheCallerHolds) {
  QPDFObjectHandle dict = QPDFObjectHandle::newDictionary();
  QPDFObjectHandle values = QPDFObjectHandle::newArray();
  values.appendItem(QPDFObjectHandle::newString("a"));
  values.appendItem(QPDFObjectHandle::newString(WatermarkValue(kProfileA)));
  dict.replaceKey("/DynamicWatermarks", values);
  RmsSecurityData record;
  // The result reports the missing licence only; the watermarks are kept and can be fetched below.
  EXPECT_EQ(record.ReadEncryptDict(ParseDict(dict)), 1);  // watermarks but no licence
  WStrArray held = HostWideStringArrayNew();
  CHostWideString first(u"held", -1);
  HostWideStringArrayAdd(held, first);
  record.GetDynamicWatermarks(held);
  // The second call shows that the array is added to, not cleared: one held text and one profile
  // from each call make 3. A caller who wants only this record's profiles must pass an empty
  // array.
  record.GetDynamicWatermarks(held);
  ASSERT_EQ(HostWideStringArrayGetSize(held), 3);
  EXPECT_EQ(Text(HostWideStringArrayGetAt(held, 0)), u"held");
  EXPECT_EQ(Text(HostWideStringArrayGetAt(held, 1)), kProfileA);
  EXPECT_EQ(Text(HostWideStringArrayGetAt(held, 2)), kProfileA);
  HostWideStringArrayRemoveAll(held);
  HostWideStringArrayDestroy(held);
}

// ---- The key of watermark values

std::string WatermarkKey() {
  // The key is a fixed number of bytes without a terminator, so the string is built with its
  // length.
  uint8_t key[kWatermarkKeyLength];
  GetDynamicWatermarkKey(key);
  return std::string(reinterpret_cast<const char*>(key), kWatermarkKeyLength);
}

TEST_F(EncryptionDictTest, TheAdministratorsWatermarkKeyReplacesTheSuppliedOne) {
  EXPECT_EQ(WatermarkKey(), kSuppliedWatermarkKey);
  // The supplied key has already been read once above, so the change seen below also shows that
  // the registry is consulted again on a later call and no first answer is kept.
  StoreWatermarkKey(u"OtherKeyValue");
  EXPECT_EQ(WatermarkKey(), "OtherKeyValue");
  EXPECT_EQ(Decode(WatermarkValue(kProfileA, "OtherKeyValue")), kProfileA);
  // The stored key takes the place of the supplied one and is not tried in addition: values sealed
  // with the supplied key stop decoding.
  EXPECT_EQ(Decode(WatermarkValue(kProfileA)), std::nullopt);
}

TEST_F(EncryptionDictTest, AMalformedWatermarkKeyFallsBackToTheSuppliedOne) {
  // In turn: 12 letters, 14 letters, then three values of the right length 13 spoiled by a digit,
  // a space and a letter outside ASCII, and last an empty value. Each is rejected whole; none is
  // cut, padded or partly used.
  for (const std::u16string& value :
       {std::u16string(u"TwelveLetter"), std::u16string(u"FourteenLetter"), std::u16string(u"Thirteen1Char"),
        std::u16string(u"Thirteen Char"), std::u16string(u"ThirteenCh\u00e9rs"), std::u16string()}) {
    // Overwrites the value of the previous round, so each malformed key is tested alone.
    StoreWatermarkKey(value);
    EXPECT_EQ(WatermarkKey(), kSuppliedWatermarkKey);
    EXPECT_EQ(Decode(WatermarkValue(kProfileA)), kProfileA);
  }
}

}  // namespace
