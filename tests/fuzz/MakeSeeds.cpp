// The seed corpora of the fuzz targets, written by the same writers the
// tests use for their fixtures: the plug-in's request, RightInfo, template
// and configuration writers, the licensing service's licence writer, the
// extended-policy service's answers, the protect flow, the cover writers
// and the RMS client's whole-file protection. Each test fills
// QUELT_FUZZ_SEEDS_DIR/<target> afresh.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ClientInstall.h"
#include "Core.h"
#include "Envelope.h"
#include "FuzzSupport.h"
#include "HandWrittenPdf.h"
#include "Keys.h"
#include "PluginBond.h"
#include "PluginFixture.h"
#include "ProtectTestSupport.h"
#include "Server.h"
#include "Service.h"
#include "ServiceState.h"
#include "StateDir.h"
#include "TemplateTestSupport.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "extpolicy/RightsExtension.h"
#include "extpolicy/ServiceClient.h"
#include "extpolicy/ServiceMessages.h"
#include "rms/CQSDataProcess.h"
#include "rms/RmsClientLoader.h"
#include "rms/WrapperFile.h"
#include "shell/Helpers.h"
#include "win32/dpapi.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

// Goes into the requests and the stored configuration; the answers come from ServiceStandIn in
// this process, not from this address.
constexpr char16_t kServiceUrl[] = u"https://rms.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx";
using fuzz::kLicensingUrl;

// The corpus folder of one target, emptied.
std::string Corpus(const std::string& target) {
  const std::string folder = std::string(QUELT_FUZZ_SEEDS_DIR) + "/" + target;
  // A removal error is swallowed by ec, and a folder that does not exist yet is no error.
  // create_directories takes no error code, so it throws when the folder cannot be made.
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  return folder;
}

void Write(const std::string& folder, const std::string& name, const std::string& bytes) {
  // Binary mode and the string's own length keep zero bytes and line ends as they are, which the
  // seeds with a leading zero byte need.
  std::ofstream(folder + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Utf8(WStr text) { return qw::WideToUtf8(HostWideStringGetBuffer(text)); }
std::string Bytes(BStr text) {
  // Takes the length from the host string, so a zero byte inside does not cut the text short.
  return std::string(HostByteStringGetCStr(text), static_cast<size_t>(HostByteStringGetLength(text)));
}
std::string Utf16Le(const std::u16string& text, bool byteOrderMark) {
  // The mark is built with an explicit length of 2. U+00E4 then becomes the bytes E4 00, low byte
  // first, whatever the byte order of the machine.
  std::string bytes = byteOrderMark ? std::string("\xFF\xFE", 2) : std::string();
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}
std::string FileBytes(const std::string& path) {
  // Gives an empty string when the file cannot be opened, so callers that need content have to
  // check for it.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A plain PDF of `pages` text pages, written out by hand.
std::string PlainPdf(int pages) {
  // The position in this list plus one is the object number: 1 is the catalog and 2 the page tree,
  // whose text is filled in once the kids are known. Two objects per page follow, then the font
  // and the info dictionary. With 2 pages, the pages are 3 and 5, their contents 4 and 6, the font
  // 7 and the info 8. Adding an object before the font shifts these numbers.
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    const int page = 3 + 2 * i;
    kids += std::to_string(page) + " 0 R ";
    const std::string content = "BT /F1 18 Tf 72 700 Td (Original page " + std::to_string(i + 1) + ") Tj ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
                      std::to_string(3 + 2 * pages) + " 0 R >> >> /Contents " + std::to_string(page + 1) +
                      " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  objects.push_back("<< /Title (Plain title) >>");
  return qtest::PdfFromObjects(objects, "/Info " + std::to_string(objects.size()) + " 0 R");
}

// Answers of the plug-in's configuration queries: every server takes part.
BOOL Revokes(const WCHAR*) { return TRUE; }
BOOL LogDatabase(const WCHAR*, WStr connection, WStr table) {
  HostWideStringSetText(connection, u"Server=db01;Database=RmsLog;Integrated Security=true");
  HostWideStringSetText(table, u"UsageLog");
  return TRUE;
}

// The requests the plug-in sends, by method.
std::vector<std::pair<std::string, std::string>> PluginRequests() {
  // Static, so that the pointer handed over stays valid while the queries are installed. They are
  // taken out again before the function returns, so later tests do not see them.
  static const ServerConfigQueries queries{&Revokes, &LogDatabase};
  SetServerConfigQueries(&queries);
  std::vector<std::pair<std::string, std::string>> requests;
  // SYSTEMTIME has the day of the week between month and day, so this is Monday (1), 28 December
  // 2026, 10:05:00, the same moment as the text given to the log request below.
  const SYSTEMTIME when{2026, 12, 1, 28, 10, 5, 0, 0};
  RightsExtension extension(u"{5A1E0001-0000-4000-8000-000000000001}", u"Board papers", u"reader@example.com",
                            u"board.pdf");
  extension.SetOpenTimes(3);
  extension.SetPrintTimes(1);
  extension.SetIpRange(u"10.0.0.1", u"10.0.0.200");
  extension.SetPages(u"1-3,5");
  // Indexed directly by the selector, so the names must stand in the order of the RightsExtension
  // constants that the loop runs through. The empty entry keeps position 0 occupied.
  const char* methods[] = {"",
                           "SaveDocInfo",
                           "GetDocOpenTimes",
                           "GetDocPrintTimes",
                           "GetRevocationIntervalTime",
                           "IsContentRevoked",
                           "IsUserRevoked",
                           "DecreasePrintTimes",
                           "DecreaseOpenTimes"};
  for (int32_t selector = RightsExtension::kSaveDocInfo; selector <= RightsExtension::kDecreaseOpenTimes; ++selector) {
    XmlElem root = nullptr;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(extension.BuildRequest(&root, selector, kServiceUrl, &when));
    WCHAR* text = nullptr;
    int32_t length = 0;
    EXPECT_TRUE(RightsExtension::SerializeXml(root, &text, &length));
    requests.emplace_back(methods[selector], qw::WideToUtf8(std::u16string(text, static_cast<size_t>(length))));
    // The serialized text is an array the caller frees, and the element tree is released
    // separately. The string added to requests is a copy, so neither is needed any longer.
    delete[] text;
    HostXmlRelease(root);
  }
  // One string receives the three requests in turn, so each is converted and stored before the
  // next builder writes over it.
  CHostWideString text;
  EXPECT_TRUE(BuildLogUserOperationRequest(u"reader@example.com", u"10.0.0.7", u"Printed", u"board.pdf",
                                           u"Office Laser", u"1-3, 5", 2, u"Success", kServiceUrl,
                                           u"2026-12-28 10:05:00", text));
  requests.emplace_back("LogUserOperation", Utf8(text));
  EXPECT_TRUE(ExtensionConfigStore::BuildExConfigurationRequest(u"ADRMS", kServiceUrl, text));
  requests.emplace_back("GetExConfiguration", Utf8(text));
  EXPECT_TRUE(BuildGetLogInfoCountRequest(text));
  requests.emplace_back("GetLogInfoCount", Utf8(text));
  SetServerConfigQueries(nullptr);
  return requests;
}

// The index of a method in the request target's table.
int MethodIndex(const std::string& method) {
  // The order differs from the selector order in PluginRequests, since the position becomes part
  // of a seed's first byte. Reordering this list alone would make the seeds name other methods.
  const char* methods[] = {"SaveDocInfo",        "DecreaseOpenTimes",         "DecreasePrintTimes",
                           "GetDocOpenTimes",    "GetDocPrintTimes",          "GetRevocationIntervalTime",
                           "IsContentRevoked",   "IsUserRevoked",             "GetExConfiguration",
                           "LogUserOperation",   "GetLogInfoCount"};
  for (int i = 0; i < 11; ++i)
    if (method == methods[i]) return i;
  // An unknown name fails the test but still yields 0, the index of SaveDocInfo, so that the
  // caller can go on.
  ADD_FAILURE() << method;
  return 0;
}

// A URL-encoded form field value: every byte but letters and digits escaped.
std::string FormEncode(const std::string& text) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values, and so that a byte such as 0xC3
  // prints as %C3. For example, "<a b>" becomes "%3Ca%20b%3E".
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hexadecimal digits and the closing zero.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// The extended-policy service in the request target's state, answering the
// plug-in's requests.
struct ServiceStandIn {
  // Members are initialised in the order of declaration: the store and the key need the folder,
  // and the service needs both of them. Moving one up would use a member that is not built yet.
  std::string folder = qtest::MakeScratchDir("seed-service");
  extsvc::StateStore store{folder};
  extsvc::SigningKey key = extsvc::SigningKey::LoadOrCreate(folder);
  extsvc::Service service{store, key, [](const std::string&) {}};

  ServiceStandIn() {
    // Replaces the whole state within one transaction, so that the answers rest on the state the
    // request target also uses.
    store.Transact([](extsvc::State& state) {
      state = fuzz::ServiceState();
      return true;
    });
  }
  std::string Answer(const std::string& method, const std::string& request) {
    return extsvc::Service::AnswerText(service.Handle(method, request));
  }
};

// The seeds that do not need the RMS client; those that do are in ProtectedSeeds.
class FuzzSeeds : public qtest::PluginTest {};

TEST_F(FuzzSeeds, Requests) {
  const std::string folder = Corpus("extservice_request");
  for (const auto& [method, request] : PluginRequests()) {
    // The first byte of a seed holds the method index shifted left by one, with the lowest bit
    // telling the form: 0 for the plain request, 1 for the enveloped form field.
    // DecreasePrintTimes has index 2, so its seeds begin with 4 and 5.
    const char index = static_cast<char>(MethodIndex(method) << 1);
    Write(folder, method + ".txt", std::string(1, index) + request);
    CHostWideString enveloped;
    // Encrypts first and URL-encodes afterwards, so the escaping covers the envelope's characters
    // and not those of the request.
    EncryptServiceRequest(qw::Utf8ToWide(request).c_str(), enveloped);
    Write(folder, method + "-form.txt",
          std::string(1, static_cast<char>(index | 1)) + "request=" + FormEncode(Utf8(enveloped)));
  }
}

TEST_F(FuzzSeeds, ServiceAnswers) {
  const std::string answers = Corpus("service_answer");
  const std::string bodies = Corpus("transport_answer");
  ServiceStandIn service;
  for (const auto& [method, request] : PluginRequests()) {
    const std::string answer = service.Answer(method, request);
    // The leading byte is 0 before a plain answer and 1 before a sealed one. The transport corpus
    // has no such byte: its seeds are the sealed answer in its wrapping, as a whole.
    Write(answers, method + ".xml", std::string(1, '\0') + answer);
    const std::string sealed = extsvc::SealMessage(answer, extsvc::DefaultRequestKey());
    Write(answers, method + "-enveloped.txt", std::string(1, '\1') + sealed);
    Write(bodies, method + ".xml", extsvc::WrapAnswer(sealed));
  }
  const std::string refusal =
      extsvc::Service::AnswerText(extsvc::Service::Failure("GetDocOpenTimes", 11007, "The document does not exist."));
  Write(answers, "refusal.xml", std::string(1, '\0') + refusal);
  // Text with entity references, a character reference beyond 16 bits, a referenced and a raw
  // carriage return, and a two-byte UTF-8 character.
  Write(bodies, "references.xml", extsvc::WrapAnswer("a &amp; b &lt;c&gt; &#x1F600; &#13;\r\n\xC3\xA4"));
}

TEST_F(FuzzSeeds, RightInfo) {
  const std::string folder = Corpus("rightinfo");
  // This empties host_xml, to which Templates adds its own seeds later. Templates therefore has to
  // stay below this test, or its files would be deleted here.
  const std::string xml = Corpus("host_xml");
  struct Case {
    const char* name;
    int32_t open, print;
    // Counts above zero, the value -1 for both, and a print count of 0 beside an address range and
    // a page list, so the optional parts appear both empty and filled.
    const char16_t *from, *to, *pages;
  } cases[] = {{"counts", 5, 2, u"", u"", u""},
               {"unlimited", -1, -1, u"", u"", u""},
               {"ranges", 3, 0, u"192.168.0.1", u"192.168.0.254", u"1-3,7,9-12"}};
  for (const Case& c : cases) {
    RightsExtension extension;
    extension.SetOpenTimes(c.open);
    extension.SetPrintTimes(c.print);
    extension.SetIpRange(c.from, c.to);
    extension.SetPages(c.pages);
    XmlElem root = nullptr;
    // Uses the RightInfo selector with no service address, unlike the service requests above.
    ASSERT_TRUE(extension.BuildRequest(&root, RightsExtension::kRightInfo, nullptr));
    WCHAR* text = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(RightsExtension::SerializeXml(root, &text, &length));
    const std::string utf8 = qw::WideToUtf8(std::u16string(text, static_cast<size_t>(length)));
    delete[] text;
    HostXmlRelease(root);
    Write(folder, std::string(c.name) + ".xml", utf8);
    // The same text serves two targets: the one reading RightInfo and the one for the host's XML
    // parser.
    Write(xml, std::string("rightinfo-") + c.name + ".xml", utf8);
  }
  for (const auto& [method, request] : PluginRequests()) Write(xml, "request-" + method + ".xml", request);
  Write(xml, "watermark-profile.xml", FileBytes(std::string(QUELT_SOURCE_DIR) +
                                                "/resources/watermark/DefaultWatermarkProfile.xml"));
}

TEST_F(FuzzSeeds, Templates) {
  const std::string folder = Corpus("xrml_template");
  // Not taken through Corpus, which would delete what RightInfo wrote there. The folder has to
  // exist already, since Write does not create it.
  const std::string xml = std::string(QUELT_FUZZ_SEEDS_DIR) + "/host_xml";
  std::vector<std::pair<std::string, templatetest::XrmlText>> texts;
  texts.emplace_back("plain", templatetest::XrmlText{});
  texts.emplace_back("official", templatetest::Named("Company Confidential", "Microsoft Official Rights Template"));
  templatetest::XrmlText timed = templatetest::Named("Timed");
  // Two time limits at once, an interval in days and a fixed range of dates.
  timed.preconditions = "<INTERVALTIME days=\"30\"/>" + templatetest::Range("2026-01-01T00:00", "2027-01-01T00:00");
  timed.points = "<DISTRIBUTIONPOINT><OBJECT type=\"Referral-Info\"><ADDRESS type=\"URL\">mailto:owner@example.com"
                 "</ADDRESS></OBJECT></DISTRIBUTIONPOINT>";
  texts.emplace_back("timed", timed);
  templatetest::XrmlText many = templatetest::Named("Many people");
  // Names and descriptions in two languages, LCID 1033 (English) and 1031 (German), so that there
  // is more than one to choose from.
  many.descriptor = templatetest::Names("LCID 1033:NAME Many:DESCRIPTION Many people;LCID 1031:NAME Viele:DESCRIPTION "
                                        "Viele Leute;");
  // Three ways to state a right: an element named after the right with several principals, a
  // general RIGHT element carrying the name as an attribute, and a right with its own range of
  // dates.
  many.rights = templatetest::Right("VIEW", templatetest::Email("alice@example.com") +
                                                templatetest::Email("bob@example.com") +
                                                templatetest::Internal("ANYONE")) +
                templatetest::Right("RIGHT", templatetest::Email("carol@example.com"), "", "name=\"PRINT\"") +
                templatetest::Right("EDIT", templatetest::Internal("OWNER"),
                                    templatetest::Range("2026-01-01T00:00", "2026-06-30T23:59"));
  many.appData = "<AUTHENTICATEDDATA id=\"APPSPECIFIC\" name=\"QXRMSExtension\">eJzLSM3JyQcABiwCFQ==</AUTHENTICATEDDATA>"
                 "<AUTHENTICATEDDATA id=\"APPSPECIFIC\" name=\"NOLICCACHE\">1</AUTHENTICATEDDATA>";
  texts.emplace_back("many", many);
  for (const auto& [name, text] : texts) {
    // The template corpus gets UTF-16 with a byte order mark, while host_xml gets the narrow text
    // of the same template.
    Write(folder, name + ".xml", Utf16Le(text.Wide(), true));
    Write(xml, "template-" + name + ".xml", text.Text());
  }
  // The first entry is the plain template; it differs from plain.xml just in the two bytes of the
  // mark.
  Write(folder, "without-byte-order-mark.xml", Utf16Le(texts.front().second.Wide(), false));
}

TEST_F(FuzzSeeds, Licences) {
  const std::string folder = Corpus("xrml_licence");
  // One object is written twice. The publishing licence goes out before the template fields are
  // set, so those assignments must stay below the first Write.
  msipc::Licence licence;
  licence.hasValidity = true;
  licence.start = 133800000000000000ull;
  licence.duration = 864000000000ull;
  licence.interval = 7;
  licence.hasOwner = true;
  licence.ownerType = 1;
  licence.ownerId = u"author@example.com";
  // Two kinds of user entry: one with an address and two rights, and ANYONE with a single right.
  licence.users = {{1, u"reader@example.com", {u"VIEW", u"PRINT"}}, {2, u"ANYONE", {u"VIEW"}}};
  licence.appData = {{u"QXRMSExtension", 0, u"eJzLSM3JyQcABiwCFQ=="}, {u"NOLICCACHE", 1033, u"1"}};
  licence.intranetUrl = kLicensingUrl;
  licence.extranetUrl = u"https://rms.example.net/_wmcs/licensing";
  licence.issuerDisplayName = u"Live";
  licence.descriptors = {{u"", 1033, u"Board papers", u"Board only", u"Live", false},
                         {u"", 1031, u"Vorstand", u"Nur Vorstand", u"Live", false}};
  licence.referralUrl = u"mailto:author@example.com";
  licence.contentId = u"{5A1E0001-0000-4000-8000-000000000001}";
  Write(folder, "publishing-licence.xml", msipc::WriteXrml(licence, msipc::kTypePublishingLicence, licence.start));
  licence.templateId = u"{5A1E0001-0000-4000-8000-00000000000A}";
  licence.fromTemplate = true;
  licence.expiryDays = 30;
  Write(folder, "official-template.xml", msipc::WriteXrml(licence, msipc::kTypeOfficialTemplate, licence.start));
  // A default licence with time 0, which gives the smallest text the writer makes beside the two
  // full ones.
  Write(folder, "template.xml", msipc::WriteXrml(msipc::Licence{}, msipc::kTypeTemplate, 0));
}

TEST_F(FuzzSeeds, CompressedBase64) {
  const std::string folder = Corpus("compressed_base64");
  const std::string rightInfo = "<QXRMSRightExt version=\"1.0\"><RightInfo OpenTimes=\"3\"/></QXRMSRightExt>";
  const std::u16string profile = u"<WatermarkSettings><Markup name=\"Confidential\"/></WatermarkSettings>";
  // Different shapes of data: narrow XML, UTF-16 text without a mark, no bytes at all, and three
  // bytes, which cannot be whole UTF-16 text.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"rightinfo", rightInfo}, {"profile", Utf16Le(profile, false)}, {"empty", ""}, {"odd", "abc"}};
  for (const auto& [name, bytes] : values) {
    CHostByteString text;
    // The length is passed in bytes, so the UTF-16 profile counts two for each character.
    CQSDataProcess::EncodeData(bytes.data(), static_cast<uint32_t>(bytes.size()), text);
    Write(folder, name + ".txt", Bytes(text));
  }
}

TEST_F(FuzzSeeds, ExtendedConfiguration) {
  const std::string folder = Corpus("ext_config_store");
  ServiceStandIn service;
  CHostWideString request;
  ASSERT_TRUE(ExtensionConfigStore::BuildExConfigurationRequest(u"ADRMS", kServiceUrl, request));
  const std::string answer = service.Answer("GetExConfiguration", Utf8(request));
  CHostWideString description, plaintext, signature, publicKey;
  int32_t code = 0;
  ParseExConfigurationResponse(qw::Utf8ToWide(answer).c_str(), description, &code, plaintext, signature, publicKey);
  // The result of the parse is judged by its plaintext: an empty one would mean that there is
  // nothing to store.
  ASSERT_FALSE(HostWideStringIsEmpty(plaintext));
  std::string path;
  ASSERT_TRUE(qw::WinPathToNative(GetRMSSettingXmlPath(), &path));
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner block ends the store's life before its file is read back below.
    ExtensionConfigStore store;
    // WriteServer takes the public key before the signature, while the parser above returns them
    // the other way round.
    ASSERT_TRUE(store.WriteServer(u"ADRMS", kServiceUrl, HostWideStringGetBuffer(plaintext),
                                  HostWideStringGetBuffer(publicKey), HostWideStringGetBuffer(signature), TRUE));
    // A second server without a configuration, so that the file holds an entry of either kind.
    ASSERT_TRUE(store.WriteServer(u"Other", u"https://rms2.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx", u"",
                                  nullptr, nullptr, FALSE));
  }
  const std::string sealed = FileBytes(path);
  // Opens later with this run's data-protection key, which ProtectedSeeds copies out when its
  // suite ends; the two suites therefore have to run in the same process.
  Write(folder, "sealed.bin", sealed);
  // DATA_BLOB has no const form, hence the cast; the input is read and not changed.
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
  DATA_BLOB out{};
  ASSERT_TRUE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  // Copied before LocalFree, which releases the buffer CryptUnprotectData allocated.
  const std::string text(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  Write(folder, "unsealed.xml", text);
  // The store's file lies outside the corpus, so it is taken away again once both seeds are
  // written.
  fs::remove(path);
}

// ---- Protected files: the RMS client with its licensing service.

// The text of the encryption dictionary (of either filter) in a PDF's bytes.
std::string EncryptDictText(const std::string& pdf) {
  // A search in the raw bytes, so it finds a dictionary that stands uncompressed in an object of
  // its own. The plug-in's own filter is looked for first.
  size_t key = pdf.find("/Filter /QueltRMS");
  if (key == std::string::npos) key = pdf.find("/Filter /MicrosoftIRMServices");
  if (key == std::string::npos) return {};
  const size_t start = pdf.rfind(" obj", key);
  const size_t end = pdf.find("endobj", key);
  if (start == std::string::npos || end == std::string::npos) return {};
  // Skips the four characters of " obj". In "9 0 obj<</Filter /QueltRMS>>endobj" start is 3 and
  // end is 28, so 21 characters from position 7 are returned, the dictionary alone.
  return pdf.substr(start + 4, end - start - 4);
}

class ProtectedSeeds : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    // The fuzz targets that open protected files use the same service.
    qw::SetSetting("MSIPC_SERVICE_DIR", QUELT_FUZZ_SERVICE_DIR);
    std::string error;
    ASSERT_TRUE(fuzz::MakeLicensingService(QUELT_FUZZ_SERVICE_DIR, &error)) << error;
    ASSERT_TRUE(qtest::SetClientInstallLocation(MSIPC_INSTALL_DIR));
    qtest::BondPlugin();
    ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
    ASSERT_TRUE(qtest::RegisterTablesAsInit());
  }
  // The fuzz targets act as the user who wrote the seeds: with this run's
  // data-protection key, the sealed seeds (the licensing service's key, the
  // sealed extended configuration) open.
  static void TearDownTestSuite() {
    std::error_code ec;
    // StartHost copies this file into its own state folder before it starts the host. Overwriting
    // matters, since a key left by an earlier run would not open this run's seeds.
    fs::copy_file(qtest::StateDir() + "/dpapi.key", QUELT_FUZZ_USER_KEY, fs::copy_options::overwrite_existing, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  void SetUp() override {
    qtest::PluginTest::SetUp();
    // A folder named after the test, so that files with the same name in two tests do not meet.
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // `name` protected by the protect flow from a plain PDF of `pages` pages.
  void Protect(const std::string& name, int pages, bool redaction = false) {
    Write(folder_, "plain.pdf", PlainPdf(pages));
    rmstest::Licence licence;
    rmstest::MakeLicence(kLicensingUrl, {u"VIEW", u"PRINT"}, licence);
    // A failed ASSERT leaves just this helper, not the test that called it. The caller then reads
    // an empty file and notices by its own check of the dictionary.
    ASSERT_NE(licence.bytes, nullptr);
    IPC_KEY_HANDLE key = rmstest::AuthorKey(licence.bytes);
    rmstest::ProtectFile(Win("plain.pdf"), Win(name), licence.bytes, key, redaction);
    // The key handle is needed until the file is protected, and is closed here by the function
    // that asked for it.
    rmsclient::IpcCloseHandle(key);
  }
  // The dictionary the record writes, saved by the host in a plain PDF.
  std::string WrittenDict(BStr licence, int32_t ownFilter, int32_t irmVersion, const char* extension) {
    Write(folder_, "holder.pdf", PlainPdf(1));
    HostDocument doc = HostDocOpen(Win("holder.pdf").c_str(), nullptr, FALSE, FALSE);
    if (!doc) return {};
    HostPdfDoc pdf = HostDocGetPdfDoc(doc);
    RmsSecurityData data;
    data.SetLicense(licence);
    // The V entry follows the licence form: version 2 gives 5, the others give 4.
    data.SetV(irmVersion == 2 ? 5 : 4);
    data.SetIrmVersion(irmVersion);
    PdfDict dict = HostPdfDictNew();
    EXPECT_EQ(data.WriteEncryptDict(&dict, ownFilter, extension), 0);
    const uint32_t number = HostPdfDocAddObject(pdf, reinterpret_cast<PdfObject>(dict));
    // Hangs the dictionary from the catalog under a name of its own, so that the save reaches it.
    // It is not the document's Encrypt entry, so the saved file stays readable for the text search
    // below.
    HostPdfDictSetAtReference(HostPdfDocGetRoot(pdf), "SeedEncrypt", pdf, number);
    CHostWideString path(Win("holder-saved.pdf").c_str(), -1);
    EXPECT_EQ(HostDocSaveAs(doc, path, nullptr, nullptr, 0, 0), 0);
    // Released after the save, because the written file has to contain it.
    HostPdfObjectRelease(reinterpret_cast<PdfObject>(dict));
    HostDocClose(doc, 0, 0, 0);
    return EncryptDictText(FileBytes(Native("holder-saved.pdf")));
  }
  std::string folder_;
};

TEST_F(ProtectedSeeds, EncryptionDictionariesAndCovers) {
  const std::string dicts = Corpus("encryption_dict");
  const std::string covers = Corpus("cover_reader");
  Protect("protected.pdf", 2);
  const std::string protectedPdf = FileBytes(Native("protected.pdf"));
  const std::string dict = EncryptDictText(protectedPdf);
  ASSERT_FALSE(dict.empty());
  // This variant comes from the real protect flow, which is why the table below does not list it.
  Write(dicts, "own-filter-version-2.txt", dict);
  Write(covers, "protected.pdf", protectedPdf);
  Protect("redaction.pdf", 1, true);
  Write(dicts, "redaction.txt", EncryptDictText(FileBytes(Native("redaction.pdf"))));

  // The dictionary as each filter and licence form writes it.
  rmstest::Licence licence;
  rmstest::MakeLicence(kLicensingUrl, {u"VIEW"}, licence);
  // Each row sets the filter, the licence version and an optional extension text. The names become
  // file names, so they have to differ from one another and from the two written above.
  struct Variant {
    const char* name;
    int32_t ownFilter, irmVersion;
    const char* extension;
  } variants[] = {{"own-filter-version-1", 1, 1, nullptr},
                  {"microsoft-filter-version-1", 0, 1, nullptr},
                  {"microsoft-filter-version-2", 0, 2, nullptr},
                  {"own-filter-with-extension", 1, 2, "eJzLSM3JyQcABiwCFQ=="}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::string text = WrittenDict(licence.bytes, v.ownFilter, v.irmVersion, v.extension);
    ASSERT_FALSE(text.empty());
    Write(dicts, std::string(v.name) + ".txt", text);
  }

  // The four combinations of filter and cover style, each giving one file.
  struct Form {
    const char* name;
    BOOL makerFilter;
    BOOL classic;
  } forms[] = {{"embedded-own", TRUE, FALSE},
               {"embedded-microsoft", FALSE, FALSE},
               {"classic-own", TRUE, TRUE},
               {"classic-microsoft", FALSE, TRUE}};
  for (const Form& form : forms) {
    const std::string name = std::string(form.name) + ".pdf";
    // The wrapper rewrites the file at its path, so each form starts from a new copy of the
    // protected PDF and not from the cover written before.
    Write(folder_, name, protectedPdf);
    CWrapperFile wrapper(Win(name).c_str());
    wrapper.SaveFromBuiltInTemplate(form.makerFilter, FALSE, form.classic, nullptr, 0);
    ASSERT_TRUE(wrapper.Wrote()) << name;
    Write(covers, name, FileBytes(Native(name)));
  }
  // A PDF with neither cover nor encryption, for the path where the reader finds nothing to
  // unwrap.
  Write(covers, "plain.pdf", PlainPdf(1));
}

TEST_F(ProtectedSeeds, WholeFiles) {
  const std::string folder = Corpus("ppdf_reader");
  const std::string plain = PlainPdf(2);
  Write(folder_, "board.pdf", plain);
  IPC_TEMPLATE_ISSUER issuer{{kLicensingUrl, nullptr}, u"Live"};
  // The author has to be the acting user before the policy is created and the file is encrypted.
  rmstest::SetUser(rmstest::kAuthor);
  RightsPolicy* made = nullptr;
  ASSERT_EQ(CreateRightsPolicyFromScratch(&made, &issuer), S_OK);
  // Takes ownership at once, so that a failing ASSERT further down does not leak the policy.
  std::unique_ptr<RightsPolicy> policy(made);
  ASSERT_EQ(policy->GrantUserRight(rmstest::kReader, u"VIEW"), 0);
  BStr bytes = nullptr;
  IPC_KEY_HANDLE key = nullptr;
  ASSERT_EQ(policy->Serialize(&bytes, &key), S_OK);
  // Neither result of Serialize is used here, so the bytes and the key are released straight away.
  HostByteStringDestroy(bytes);
  rmsclient::IpcCloseHandle(key);
  LPWSTR output = nullptr;
  // Encrypts with the policy's licence handle, so the policy must outlive the call. The result is
  // read below as board.ppdf beside the source, and the returned path is just freed.
  ASSERT_EQ(rmsclient::IpcfEncryptFile(Win("board.pdf").c_str(), policy->GetLicenseHandle(),
                                       IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE, 0, nullptr, nullptr, &output),
            S_OK);
  rmsclient::IpcFreeMemory(output);
  // The first byte: 0 the protected file follows, 1 its plain content.
  Write(folder, "protected.ppdf", std::string(1, '\0') + FileBytes(Native("board.ppdf")));
  Write(folder, "content.pdf", std::string(1, '\1') + plain);
}

}  // namespace
