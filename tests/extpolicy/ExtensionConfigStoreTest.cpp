// The extended configuration store: "RMSSetting.xml" on disk and in memory,
// the checks of each server's signed configuration, and the refreshes.
#include "extpolicy/ExtensionConfigStore.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ExtPolicyTestSupport.h"
#include "FreshProcess.h"
#include "TrustedKeys.h"
#include "extpolicy/ServiceClient.h"
#include "shell/Helpers.h"
#include "shell/QIPCPlgApp.h"
#include "win32/module.h"
#include "win32/diagnostics.h"
#include "shell/PluginEntry.h"
#include "win32/dpapi.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

using exttest::Doc;
using Bytes = std::string;

// Default address in Config and the one most refreshes ask for. Its "/qxrmsext/" part matters: the
// concurrency test cuts the text there and appends "/licensing" to get an issuer address that
// leads back to this service address.
constexpr char16_t kUrl[] = u"https://rms.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx";
constexpr char16_t kOtherUrl[] = u"https://rms2.example.com/_wmcs/qxrmsext/qxrmsextservice.asmx";
// Policy tree under HKEY_LOCAL_MACHINE that TearDown deletes, so that keys set by one test do not
// reach the next.
constexpr char16_t kPolicyKey[] = u"Software\\Policies\\Quelt\\Vavuzo\\RMS";
// Must stay equal to the Password attribute in Config::children and to the PWD value in
// kConnection. If they drift apart, the searches for the password in the clear find nothing and
// pass without testing anything.
constexpr char kPassword[] = "Pa55w0rd!Secret";

// ---- Keys and signatures of the test service

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// EVP_EncodeBlock writes 4 characters for each started group of 3 bytes, and then a NUL. A
// 256-byte signature gives 4 * ((256 + 2) / 3) + 1 = 345 bytes of room.
std::u16string Base64(const Bytes& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so the text shrinks from 345 to 344 in that example and
  // no stray NUL ends up in an XML attribute.
  text.resize(static_cast<size_t>(n));
  return qw::Utf8ToWide(text);
}

// An RSA key of the service, with its public half as the store reads it.
struct ServiceKey {
  // Owns the private half, which makes ServiceKey movable but not copyable. The tests therefore
  // pass it by reference.
  Pkey key;
  std::u16string publicKey;  // Base64 DER SubjectPublicKeyInfo

  static ServiceKey Make() {
    ServiceKey made;
    made.key.reset(EVP_RSA_gen(2048));
    // With a null pointer i2d_PUBKEY allocates the buffer itself. It belongs to OpenSSL's
    // allocator and has to go back through OPENSSL_free once its bytes are encoded.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(made.key.get(), &der);
    made.publicKey = Base64(Bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length)));
    OPENSSL_free(der);
    return made;
  }

  // RSA with SHA-256 and the default PKCS #1 v1.5 padding, so signing the same data twice gives
  // the same text. Tests rely on this when they sign again to find a signature inside an entry or
  // to compare a whole file. If signing fails, the result is an empty string.
  std::u16string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t size = 0;
    Bytes signature;
    // The first EVP_DigestSign call has no output buffer and only reports the size needed. The
    // second one fills the buffer and sets the size really used, hence the two resizes.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      signature.resize(size);
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size());
      signature.resize(size);
    }
    EVP_MD_CTX_free(ctx);
    return Base64(signature);
  }
};

// Generated at first use and then kept for the life of the process, because making a 2048-bit key
// is slow and the tests need the same key for signing and for the key list.
const ServiceKey& TrustedKey() {
  static const ServiceKey key = ServiceKey::Make();
  return key;
}
// A second key that SetUp also puts on the list, for the tests where a server changes its key or a
// key is taken off the list.
const ServiceKey& SecondTrustedKey() {
  static const ServiceKey key = ServiceKey::Make();
  return key;
}
// Not passed to TrustKeys anywhere in these tests. Its signatures are mathematically valid, so
// what an entry signed with it exercises is the check of the key and not of the signature.
const ServiceKey& RogueKey() {
  static const ServiceKey key = ServiceKey::Make();
  return key;
}

// ---- Texts

std::u16string EscapeAttribute(const std::u16string& text) {
  // Needed because a whole element travels inside a double-quoted attribute: <A B="1"/> becomes
  // &lt;A B=&quot;1&quot;/&gt;. Working character by character means the '&' of an entity just
  // written is not escaped again. Apostrophes can stay as they are within double quotes.
  std::u16string out;
  for (char16_t c : text) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// What the host's serializer makes of a text: what the service signs.
std::string Canonical(const std::u16string& xml) {
  // The signature covers the serializer's output and not the text as typed in the test. Signing
  // the raw text would break as soon as the serializer writes a detail differently, so signing and
  // comparing both start from this form.
  const std::string utf8 = qw::WideToUtf8(xml);
  XmlElem root = HostXmlParse(utf8.data(), static_cast<uint32_t>(utf8.size()), 0, nullptr);
  // EXPECT and not ASSERT, since ASSERT macros cannot be used in a function that returns a value.
  // The null check below then keeps the serializer from getting a null root.
  EXPECT_NE(root, nullptr) << utf8;
  if (!root) return {};
  CHostByteString out;
  HostXmlSerialize(root, out);
  HostXmlRelease(root);
  return std::string(HostByteStringGetCStr(out), static_cast<size_t>(HostByteStringGetLength(out)));
}

// A server's configuration element.
struct Config {
  // The defaults describe a fully configured server, and FullConfig holds the record expected from
  // them. A change to a default has to be made there and in kConnection too. The struct must stay
  // an aggregate, as tests write Config{.name = u"Other"}.
  std::u16string url = kUrl;
  std::u16string name = u"Contoso RMS";
  int status = 1;
  // The middle printer has an empty name on purpose: the signature covers it, but the record is
  // expected to hold just the two named printers.
  std::u16string children =
      u"<ExtensionSetting DynamicRevocation=\"1\" ExtendedRights=\"1\"/>"
      u"<LogSetting Status=\"1\"><Database ServerName=\"db01\" Database=\"RmsLog\" Table=\"UsageLog\" "
      u"UserName=\"rmslog\" Password=\"Pa55w0rd!Secret\"/></LogSetting>"
      u"<PrinterLimit Status=\"1\"><Printer name=\"Office Laser\"/><Printer name=\"\"/><Printer name=\"Plotter\"/>"
      u"</PrinterLimit>"
      u"<WrapperInfo Status=\"1\" WrapperFileData=\"Q292ZXI=\"/>";

  // Name and address are inserted without escaping, so they must not contain quotes, '&' or '<'.
  std::u16string Xml() const {
    std::u16string xml = u"<RMSServer Name=\"" + name + u"\" URL=\"" + url + u"\" Status=\"" +
                         qw::Utf8ToWide(std::to_string(status)) + u"\"";
    // Without children the element closes itself. StoredEntry has to handle that form separately,
    // and the placeholder test uses it for a server that has a status but no content.
    return children.empty() ? xml + u"/>" : xml + u">" + children + u"</RMSServer>";
  }
};

// The service's answer carrying a configuration signed with a key.
std::u16string Answer(const Config& config, const ServiceKey& signer, int result = 1,
                      const std::u16string& method = u"GetExConfiguration") {
  // One text serves for both the Plaintext attribute and the signature. They must be the same
  // bytes: the parser that reads the answer undoes the escaping, and the check then runs over what
  // was signed here.
  const std::string plaintext = Canonical(config.Xml());
  return Doc(u"<QXRMSRightExt version=\"1\"><WBSRVC_Response Method=\"" + method + u"\" Plaintext=\"" +
             EscapeAttribute(qw::Utf8ToWide(plaintext)) + u"\" SignatureData=\"" + signer.Sign(plaintext) +
             u"\" PublicKey=\"" + signer.publicKey + u"\" ErrorCode=\"0\" Result=\"" +
             qw::Utf8ToWide(std::to_string(result)) + u"\" ErrorDes=\"\"/></QXRMSRightExt>");
}

// A stored entry as the store writes it.
std::u16string StoredEntry(const Config& config, const ServiceKey& signer) {
  // The signature is made before SignatureInfo is inserted, so it covers the element without that
  // child. The child goes in last, where the whole-file comparisons expect it.
  const std::string plaintext = Canonical(config.Xml());
  std::u16string xml = qw::Utf8ToWide(plaintext);
  const std::u16string info =
      u"<SignatureInfo PublicKey=\"" + signer.publicKey + u"\" SignatureData=\"" + signer.Sign(plaintext) + u"\"/>";
  // A self-closing element loses its last 2 characters, "/>", and gets an explicit end tag after
  // the inserted child. Otherwise the 12 characters of "</RMSServer>" are cut off and written
  // again behind it.
  if (xml.ends_with(u"/>")) return xml.substr(0, xml.size() - 2) + u">" + info + u"</RMSServer>";
  return xml.substr(0, xml.size() - std::u16string(u"</RMSServer>").size()) + info + u"</RMSServer>";
}

// Entries appear in the order given, which matters because tests compare the complete text of the
// file.
std::u16string SettingDocument(const std::u16string& entries) {
  return Doc(u"<QXRMSSetting version=\"1\">" + entries + u"</QXRMSSetting>");
}

// Low byte first, as the byte-order mark FF FE announces: U+FF1D becomes 1D FF. The mark is left
// out when the result serves as a search pattern for the middle of a file.
Bytes Utf16Bytes(const std::u16string& text, bool bom) {
  Bytes bytes = bom ? Bytes("\xFF\xFE", 2) : Bytes();
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

bool Contains(const Bytes& haystack, const Bytes& needle) { return haystack.find(needle) != Bytes::npos; }

// ---- The service as the store calls it

std::function<int32_t(const std::u16string& request, const std::u16string& url, WStr response)> g_service;
// Counts the calls that reach the service, which is how tests tell a skipped refresh from one that
// ran. The store runs one refresh at a time, so the plain int is not incremented by two threads at
// once.
int g_calls = 0;

// Stands in for the web-service client. A return of 0 means that the response was filled in, and
// another value means the call failed. Without a g_service it reports failure, so a test that sets
// none sees an unreachable service.
int32_t FakeCall(const WCHAR* request, const WCHAR* serviceUrl, BOOL showErrors, HANDLE*, WStr response) {
  ++g_calls;
  EXPECT_FALSE(showErrors) << "refreshes show no errors";
  return g_service ? g_service(request, serviceUrl, response) : 1;
}

// The service answers every request with the given text.
void ServiceAnswers(const std::u16string& answer) {
  // The answer is captured by value because the function stays in g_service after the caller's
  // string is gone. It keeps answering until a test replaces it.
  g_service = [answer](const std::u16string&, const std::u16string&, WStr response) {
    HostWideStringSetText(response, answer.c_str());
    return 0;
  };
}
void ServiceUnreachable() {
  // The response is left untouched. The tests depend on the code being nonzero, not on this
  // particular value.
  g_service = [](const std::u16string&, const std::u16string&, WStr) { return 12029; };
}

// ---- What the store asks of the application object

struct AppState {
  bool stopping = false;
  std::vector<BOOL> extendedRights;  // every setting, in order
  // Addresses reported straight after an answer was stored. Servers read from the file go to the
  // probes list instead, so the two lists show which path a server took.
  std::vector<std::u16string> knownLogServers;
  // Shared between loading and refreshing: whichever finds a logging server first sets it, and the
  // value it had before decides about the timer.
  bool loggingServersPresent = false;
  int timerStarts = 0;
  std::vector<std::u16string> probes;
};
AppState g_app;

// The initializers are positional and must follow the member order of ExtensionConfigAppLinks. The
// lambdas capture nothing, so they record into the global g_app and not into the fixture. The
// table is static because stores are given its address.
const ExtensionConfigAppLinks kLinks{
    [] { return g_app.stopping ? TRUE : FALSE; },
    [](BOOL enabled) { g_app.extendedRights.push_back(enabled); },
    [](const WCHAR* address) { g_app.knownLogServers.push_back(address); },
    [] {
      // Returns the old value and then sets the flag, so the first caller gets FALSE and later
      // ones TRUE. A refresh that sees FALSE starts the timer, which gives one start however many
      // logging servers follow.
      const BOOL was = g_app.loggingServersPresent ? TRUE : FALSE;
      g_app.loggingServersPresent = true;
      return was;
    },
    [] { ++g_app.timerStarts; },
    [](const WCHAR* address, const WCHAR*) { g_app.probes.push_back(address); },
};

class ExtensionConfigStoreTest : public exttest::ExtPolicyTest {
 protected:
  // The base fixture comes first because the settings and registry used below belong to the
  // environment it prepares. TearDown undoes the steps in roughly the opposite order, with the
  // base fixture last.
  void SetUp() override {
    exttest::ExtPolicyTest::SetUp();
    qw::SetSetting("MACHINE_WRITABLE", "1");
    // Both keys are accepted from the start. A test that needs a shorter list or an empty one
    // calls TrustKeys again before the load or refresh it examines.
    TrustKeys({TrustedKey().publicKey, SecondTrustedKey().publicKey});
    path_ = GetRMSSettingXmlPath();
    ASSERT_FALSE(path_.empty());
    // The store names its file by a Windows path while the tests use std::filesystem and streams,
    // which need the native path of the same file.
    ASSERT_TRUE(qw::WinPathToNative(path_, &nativePath_));
    std::filesystem::remove(nativePath_);
    // These globals outlive a test, so values left by an earlier one would otherwise count as
    // results of this one.
    g_app = AppState{};
    g_service = nullptr;
    g_calls = 0;
  }
  void TearDown() override {
    // Several tests store lambdas that refer to their own local variables. Clearing the function
    // here drops those references once the locals are gone.
    g_service = nullptr;
    std::filesystem::remove(nativePath_);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPolicyKey);
    qw::ClearSetting("MACHINE_WRITABLE");
    exttest::ExtPolicyTest::TearDown();
  }

  // The administrator's trusted service keys.
  static void TrustKeys(const std::vector<std::u16string>& keys) { qtest::TrustServiceKeys(keys); }
  void InitProbesAndUnloadJoins();

  // A store as the application object makes it.
  std::unique_ptr<ExtensionConfigStore> NewStore() {
    // The new store has loaded nothing yet. Stores made one after another share the file and g_app
    // but no memory, which is how the tests imitate a restart.
    auto store = std::make_unique<ExtensionConfigStore>();
    store->SetAppLinks(&kLinks);
    store->SetExConfigurationCall(&FakeCall);
    return store;
  }

  bool FileExists() const { return std::filesystem::exists(nativePath_); }
  // Binary mode keeps the bytes exactly as stored. A missing file yields an empty string, so tests
  // that care about the difference ask FileExists as well.
  Bytes FileBytes() const {
    std::ifstream in(nativePath_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void WriteFileBytes(const Bytes& bytes) const {
    std::ofstream out(nativePath_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // The file's text after unprotecting it; empty when it does not unprotect.
  std::u16string FileText() const {
    const Bytes bytes = FileBytes();
    // DATA_BLOB has no const form, hence the const_cast; the input blob is read and not written.
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) return {};
    // The text is copied out first, because the buffer comes from CryptUnprotectData and is
    // released with LocalFree on the next line.
    Bytes plain(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    EXPECT_EQ(plain.substr(0, 2), Bytes("\xFF\xFE", 2)) << "the sealed text starts with its byte-order mark";
    std::u16string text;
    // Starts behind the two bytes of the mark and stops before an odd last byte. The casts to
    // uint8_t matter where char is signed: a low byte of 8D would otherwise extend to FFFFFF8D and
    // overwrite the high byte in the OR.
    for (size_t i = 2; i + 1 < plain.size(); i += 2)
      text += static_cast<char16_t>(static_cast<uint8_t>(plain[i]) | static_cast<uint8_t>(plain[i + 1]) << 8);
    return text;
  }
  // Writes a document protected as the store does, or in the earlier unprotected form.
  void WriteDocument(const std::u16string& text, bool protect) const {
    // The mark is added before sealing, so the sealed and the plain form hold the same bytes
    // inside.
    Bytes bytes = Utf16Bytes(text, true);
    if (!protect) return WriteFileBytes(bytes);
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
    DATA_BLOB out{};
    // A failed ASSERT leaves this helper but not the calling test, which then goes on with the
    // file as it was.
    ASSERT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    WriteFileBytes(Bytes(reinterpret_cast<char*>(out.pbData), out.cbData));
    LocalFree(out.pbData);
  }

  // Stores a signed answer through a refresh.
  static void Refresh(ExtensionConfigStore& store, const std::u16string& answer, const WCHAR* url = kUrl) {
    // TRUE here tells that the service answered, not that its configuration was accepted. Tests
    // with refused answers use this helper too and look at the store and the file for the result.
    ServiceAnswers(answer);
    EXPECT_TRUE(store.RefreshServer(u"Contoso RMS", url, nullptr));
  }

  std::u16string path_;
  std::string nativePath_;
};

// The fields of a record, compared as a whole.
struct Fields {
  // The public key is not among the fields; tests that care about it compare it on its own.
  std::u16string url, name;
  // "valid" and "status" are independent. A placeholder has status false and valid true, and an
  // entry with status 1 but no content has status true and valid false.
  bool status, valid, dynamicRevocation, extendedRights, logStatus;
  std::u16string logConnection, logTable;
  bool printerLimit;
  std::vector<std::u16string> printers;
  bool wrapperStatus;
  std::u16string wrapperFileData;
  bool operator==(const Fields&) const = default;
};
Fields FieldsOf(const ExtensionServerConfig& r) {
  // The order must match the members of Fields. Several neighbours are bools, so two swapped
  // values would compile and show up only as confusing mismatches.
  return Fields{r.url,         r.name,          r.status,       r.valid,        r.dynamicRevocation,
                r.extendedRights, r.logStatus,  r.logConnection, r.logTable,    r.printerLimit,
                r.printers,    r.wrapperStatus, r.wrapperFileData};
}
// GoogleTest finds this by argument-dependent lookup when a comparison fails. It prints counts and
// flags but not the log connection, the table, the printer names or the wrapper data, so a
// difference in those alone prints two identical lines.
void PrintTo(const Fields& f, std::ostream* os) {
  *os << qw::WideToUtf8(f.url) << " name=" << qw::WideToUtf8(f.name) << " status=" << f.status
      << " valid=" << f.valid << " dr=" << f.dynamicRevocation << " er=" << f.extendedRights << " log=" << f.logStatus
      << " printers=" << f.printers.size() << " wrapper=" << f.wrapperStatus;
}

// The character after SERVER is U+FF1D, the full-width equals sign, while the other fields use the
// ASCII one. It is written as an escape because the two look alike in an editor.
const std::u16string kConnection = u"SERVER\uFF1Ddb01;DATABASE=RmsLog;UID=rmslog;PWD=Pa55w0rd!Secret";

// The name is a parameter because it depends on where the record came from: empty after a refresh,
// "Contoso RMS" after a load from the file. The other fields are the same in both cases.
Fields FullConfig(const std::u16string& name) {
  return Fields{kUrl, name, true, true, true, true, true, kConnection, u"UsageLog", true,
                {u"Office Laser", u"Plotter"}, true, u"Q292ZXI="};
}

// Returns null for an unknown address. The record belongs to the store, and a refresh may replace
// it, so the tests look it up again after one and do not keep the pointer.
ExtensionServerConfig* Find(ExtensionConfigStore& store, const WCHAR* url) {
  ExtensionServerConfig* record = nullptr;
  return store.FindServer(url, &record) ? record : nullptr;
}

// ---- Load, store and restart

TEST_F(ExtensionConfigStoreTest, NoFileGivesAnEmptyStoreUntilTheFirstRefreshWritesOne) {
  auto store = NewStore();
  // A missing file counts as a successful load of nothing. FALSE is kept for a file whose content
  // fails the checks.
  EXPECT_TRUE(store->Load());
  EXPECT_EQ(store->GetServerCount(), 0);
  EXPECT_FALSE(store->ConfigFileExists());

  Refresh(*store, Answer(Config{}, TrustedKey()));
  EXPECT_TRUE(store->ConfigFileExists());
  EXPECT_EQ(store->GetServerCount(), 1);
}

// The inner block destroys the first store before the second one loads, so the file is the one
// thing that can carry the configuration across.
TEST_F(ExtensionConfigStoreTest, WhatOneStoreStoredTheNextLoadsAfterARestart) {
  {
    auto store = NewStore();
    ASSERT_TRUE(store->Load());
    Refresh(*store, Answer(Config{}, TrustedKey()));
    ExtensionServerConfig* record = Find(*store, kUrl);
    ASSERT_NE(record, nullptr);
    // A record made from an answer has no name: the element's "Name" is not read.
    EXPECT_EQ(FieldsOf(*record), FullConfig(u""));
    EXPECT_EQ(record->publicKey, TrustedKey().publicKey);
    // The answer's log server is known at once and the re-probe timer starts once.
    EXPECT_EQ(g_app.knownLogServers, std::vector<std::u16string>{kUrl});
    EXPECT_EQ(g_app.timerStarts, 1);
    EXPECT_TRUE(g_app.probes.empty());
    // One refresh reports the setting twice, whereas the load further down reports it once. The
    // list is compared whole, so an extra or missing report fails here.
    EXPECT_EQ(g_app.extendedRights, (std::vector<BOOL>{TRUE, TRUE}));
  }
  // Cleared so that what follows shows the calls of the second store alone.
  g_app = AppState{};

  auto restarted = NewStore();
  ASSERT_TRUE(restarted->Load());
  ASSERT_EQ(restarted->GetServerCount(), 1);
  ExtensionServerConfig* record = nullptr;
  ASSERT_TRUE(restarted->GetServerAt(0, &record));
  EXPECT_EQ(FieldsOf(*record), FullConfig(u"Contoso RMS"));
  EXPECT_EQ(record->publicKey, TrustedKey().publicKey);
  // Loading starts the probe of each logging server and sets the flags.
  EXPECT_EQ(g_app.probes, std::vector<std::u16string>{kUrl});
  EXPECT_TRUE(g_app.loggingServersPresent);
  // A load sets the flag for logging servers but starts probes and not the timer, the reverse of
  // what the refresh above did.
  EXPECT_EQ(g_app.timerStarts, 0);
  EXPECT_EQ(g_app.extendedRights, std::vector<BOOL>{TRUE});
}

TEST_F(ExtensionConfigStoreTest, FileIsUtf16WithByteOrderMarkSealedForTheUser) {
  auto store = NewStore();
  Refresh(*store, Answer(Config{}, TrustedKey()));
  ServiceUnreachable();
  // The empty name becomes "ADRMS" in the written placeholder. The new entry comes after the
  // configured one, which is the order the expected text uses.
  store->RefreshServer(u"", kOtherUrl, nullptr);

  const std::u16string expected =
      SettingDocument(StoredEntry(Config{}, TrustedKey()) + u"<RMSServer Name=\"ADRMS\" URL=\"" + kOtherUrl +
                      u"\" Status=\"0\"/>");
  // Signatures are deterministic (PKCS #1 v1.5), so the whole text can be compared.
  EXPECT_EQ(FileText(), expected);

  const Bytes bytes = FileBytes();
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_NE(bytes.substr(0, 2), Bytes("\xFF\xFE", 2));
  // Text is searched for in both encodings. A search for the narrow form alone would miss UTF-16
  // text, where a zero byte follows each ASCII letter.
  for (const Bytes& clear : {Utf16Bytes(u"QXRMSSetting", false), Bytes("QXRMSSetting"), Bytes(kPassword),
                             Utf16Bytes(qw::Utf8ToWide(kPassword), false), Utf16Bytes(u"RMSServer", false)}) {
    EXPECT_FALSE(Contains(bytes, clear)) << "the file shows text in the clear";
  }
}

TEST_F(ExtensionConfigStoreTest, LegacyUnprotectedFileIsReadAndSealedAtOnce) {
  const std::u16string text = SettingDocument(StoredEntry(Config{}, TrustedKey()) +
                                              u"<RMSServer Name=\"Old\" URL=\"" + kOtherUrl + u"\" Status=\"0\"/>");
  WriteDocument(text, false);
  // Makes sure that the password can be found in the plain file. Without this the later check that
  // it is gone could pass because of a wrong search pattern.
  ASSERT_TRUE(Contains(FileBytes(), Utf16Bytes(qw::Utf8ToWide(kPassword), false)));

  auto store = NewStore();
  ASSERT_TRUE(store->Load());
  ASSERT_EQ(store->GetServerCount(), 2);
  EXPECT_EQ(FieldsOf(*Find(*store, kUrl)), FullConfig(u"Contoso RMS"));

  const Bytes bytes = FileBytes();
  EXPECT_NE(bytes.substr(0, 2), Bytes("\xFF\xFE", 2));
  EXPECT_FALSE(Contains(bytes, Utf16Bytes(qw::Utf8ToWide(kPassword), false)));
  // Sealing must not alter a single character, as the signatures inside were made over the
  // existing text.
  EXPECT_EQ(FileText(), text);

  auto restarted = NewStore();
  ASSERT_TRUE(restarted->Load());
  EXPECT_EQ(restarted->GetServerCount(), 2);
}

// Init's store starts one probe thread per server that logs; the thread
// objects are the application object's to join and delete at Unload, so they
// must not delete themselves when their probe ends (as MFC's do by default).
// Init loads the RMS client when an earlier suite registered it, and the
// client stays in its process: Init runs in a child.
TEST_F(ExtensionConfigStoreTest, InitProbesEachLoggingServerOnAThreadThatUnloadJoins) {
  qtest::InFreshProcess([this] { InitProbesAndUnloadJoins(); });
}

// The body is a separate void member because it runs inside a lambda in the child, and its ASSERT
// macros return from the function they stand in.
void ExtensionConfigStoreTest::InitProbesAndUnloadJoins() {
  Config first;
  first.url = u"http://127.0.0.1:1/first/qxrmsext/qxrmsextservice.asmx";  // refuses: the probe ends at once
  // Same host and port with another path. The store has to treat these as two servers and start
  // two probes.
  Config second = first;
  second.url = u"http://127.0.0.1:1/second/qxrmsext/qxrmsextservice.asmx";
  WriteDocument(SettingDocument(StoredEntry(first, TrustedKey()) + StoredEntry(second, TrustedKey())), false);
  ASSERT_TRUE(theApp.LoadWebServiceLibrary()) << qw::LastModuleLoadError();
  ASSERT_EQ(PluginInit(), 1);
  ASSERT_NE(theApp.m_logServerProbeThreads, nullptr);
  ASSERT_EQ(HostPtrArrayGetSize(theApp.m_logServerProbeThreads), 2);
  for (int32_t i = 0; i < 2; ++i) {
    auto* thread = static_cast<CWinThread*>(HostPtrArrayGetAt(theApp.m_logServerProbeThreads, i));
    // Waiting for the probe to end leaves the object there to be joined.
    ASSERT_EQ(WaitForSingleObject(thread->m_hThread, INFINITE), WAIT_OBJECT_0);
    EXPECT_FALSE(thread->m_bAutoDelete);
  }
  // Counted after both threads have ended but before Unload. With 40 open handles here, at most 38
  // may remain afterwards; joining the threads without deleting their objects would leave the
  // number too high.
  const size_t handles = qw::OpenHandleCount();
  EXPECT_EQ(PluginUnload(), 1);
  EXPECT_EQ(theApp.m_logServerProbeThreads, nullptr);
  EXPECT_LE(qw::OpenHandleCount(), handles - 2) << "the thread objects went with their handles";
  EXPECT_FALSE(theApp.IsKnownLogServer(first.url.c_str())) << "neither answered";
  ClearServiceCallCancellation();
  theApp.ClearWorkerStop();
}

TEST_F(ExtensionConfigStoreTest, UnreadableOrMalformedFilesGiveAnEmptyStore) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The "another root" case holds an entry that would load under the right root, so the root's
  // name decides. The last literal is split because "\0" directly followed by "0123" would be read
  // as the octal escape \001. Its length of 40 is given explicitly since the bytes contain zeros.
  const std::vector<Case> cases = {
      {"empty", Bytes()},
      {"shorter than its byte-order mark", Bytes("\xFF")},
      {"byte-order mark only", Bytes("\xFF\xFE", 2)},
      {"not XML", Utf16Bytes(u"not xml at all", true)},
      {"another root", Utf16Bytes(Doc(u"<Other><RMSServer URL=\"x\" Status=\"0\"/></Other>"), true)},
      {"root without children", Utf16Bytes(Doc(u"<QXRMSSetting version=\"1\"/>"), true)},
      {"sealed for someone else", Bytes("QDPB\x01\0\0\0\0\0\0\0" "0123456789ab0123456789abcdef", 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(c.bytes);
    auto store = NewStore();
    // Nothing readable still counts as a successful load. This differs from an entry that fails
    // its signature check, where the load returns FALSE and the file is deleted.
    EXPECT_TRUE(store->Load());
    EXPECT_EQ(store->GetServerCount(), 0);
    EXPECT_TRUE(FileExists()) << "an unreadable file is left alone";
  }
}

// ---- Checks of stored entries

TEST_F(ExtensionConfigStoreTest, ChangedEntryFailsTheLoadAndDeletesTheFile) {
  // Stands before the changed entry and needs no signature, so it shows that entries read earlier
  // survive when a later one fails.
  const std::u16string placeholder = u"<RMSServer Name=\"First\" URL=\"" + std::u16string(kOtherUrl) +
                                     u"\" Status=\"0\"/>";
  const std::u16string good = StoredEntry(Config{}, TrustedKey());
  // Works on a copy and changes the first match. The check for npos guards against a pattern that
  // no longer occurs, which would leave the entry intact and the case testing nothing.
  auto replaced = [&good](const std::u16string& from, const std::u16string& to) {
    std::u16string entry = good;
    const size_t at = entry.find(from);
    EXPECT_NE(at, std::u16string::npos) << qw::WideToUtf8(from);
    return at == std::u16string::npos ? entry : entry.replace(at, from.size(), to);
  };
  Config rogue;
  struct Case {
    const char* name;
    std::u16string entry;
  };
  // Several cases find the signature by computing it again, which works because equal data gives
  // equal signatures. In the last case the signature does match the content and only the key is
  // not on the list.
  const std::vector<Case> cases = {
      {"password changed", replaced(u"Pa55w0rd!Secret", u"Pa55w0rd!Secreu")},
      {"printer added", replaced(u"<Printer name=\"Plotter\"/>", u"<Printer name=\"Plotter\"/><Printer name=\"X\"/>")},
      {"status changed", replaced(u"DynamicRevocation=\"1\"", u"DynamicRevocation=\"0\"")},
      {"signature of another entry", replaced(TrustedKey().Sign(Canonical(Config{}.Xml())),
                                              TrustedKey().Sign(Canonical(Config{.name = u"Other"}.Xml())))},
      {"signature info removed", replaced(u"<SignatureInfo PublicKey=\"" + TrustedKey().publicKey + u"\" SignatureData=\"" +
                                              TrustedKey().Sign(Canonical(Config{}.Xml())) + u"\"/>",
                                          u"")},
      {"signature removed", replaced(u" SignatureData=\"" + TrustedKey().Sign(Canonical(Config{}.Xml())) + u"\"", u"")},
      {"key removed", replaced(u" PublicKey=\"" + TrustedKey().publicKey + u"\"", u"")},
      {"signed by an untrusted key", StoredEntry(Config{}, RogueKey())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sealed form does not spare an entry the signature check, so both forms have to fail
    // alike.
    for (bool protect : {true, false}) {
      WriteDocument(SettingDocument(placeholder + c.entry), protect);
      g_app = AppState{};
      auto store = NewStore();
      EXPECT_FALSE(store->Load());
      EXPECT_FALSE(FileExists());
      // Entries read before the changed one stay; the changed one is not used.
      ASSERT_GE(store->GetServerCount(), 1);
      EXPECT_EQ(Find(*store, kOtherUrl)->status, false);
      // The store may drop the changed entry or keep it marked as not valid, and the test accepts
      // either.
      ExtensionServerConfig* changed = Find(*store, kUrl);
      if (changed) {
        EXPECT_FALSE(changed->valid);
      }
      EXPECT_TRUE(g_app.probes.empty()) << "a changed entry starts nothing";
      EXPECT_TRUE(g_app.extendedRights.empty());
    }
  }

  // The next start finds no file and begins again.
  auto next = NewStore();
  EXPECT_TRUE(next->Load());
  EXPECT_EQ(next->GetServerCount(), 0);
}

TEST_F(ExtensionConfigStoreTest, KeyNoLongerTrustedFailsTheLoad) {
  WriteDocument(SettingDocument(StoredEntry(Config{}, SecondTrustedKey())), true);
  // Replaces the list of two keys from SetUp. The entry is still intact and correctly signed, so
  // the missing key alone makes the load fail. The list is therefore consulted at load time and
  // not just when an answer is stored.
  TrustKeys({TrustedKey().publicKey});
  auto store = NewStore();
  EXPECT_FALSE(store->Load());
  EXPECT_FALSE(FileExists());
}

TEST_F(ExtensionConfigStoreTest, PlaceholdersAndEmptyEntriesLoadWithoutAnyCheck) {
  // With no keys on the list a signature check could not succeed, so loading these entries shows
  // that none was made.
  TrustKeys({});
  Config empty;
  empty.url = kOtherUrl;
  empty.children.clear();
  WriteDocument(SettingDocument(u"<RMSServer Name=\"A\" URL=\"https://a/qxrmsext/qxrmsextservice.asmx\" Status=\"0\"/>"
                                u"<RMSServer URL=\"\" Status=\"1\"/>"  // no URL: skipped
                                u"<RMSServer Name=\"\" URL=\"https://b/qxrmsext/qxrmsextservice.asmx\"/>" +
                                empty.Xml()),
                true);
  auto store = NewStore();
  ASSERT_TRUE(store->Load());
  ASSERT_EQ(store->GetServerCount(), 3);
  // Three records from four elements, as the one without an address is skipped. A missing Status
  // reads as 0, so the second is a placeholder. The third has status 1 but no content, and is kept
  // with valid set to false.
  const std::vector<Fields> expected = {
      {u"https://a/qxrmsext/qxrmsextservice.asmx", u"A", false, true, false, false, false, u"", u"", false, {}, false, u""},
      {u"https://b/qxrmsext/qxrmsextservice.asmx", u"", false, true, false, false, false, u"", u"", false, {}, false, u""},
      {kOtherUrl, u"Contoso RMS", true, false, false, false, false, u"", u"", false, {}, false, u""},
  };
  for (int32_t i = 0; i < 3; ++i) {
    ExtensionServerConfig* record = nullptr;
    ASSERT_TRUE(store->GetServerAt(i, &record));
    EXPECT_EQ(FieldsOf(*record), expected[static_cast<size_t>(i)]) << i;
  }
  ExtensionServerConfig* record = nullptr;
  // The index 3 equals the count and is the first one out of range; negative indexes are refused
  // as well.
  EXPECT_FALSE(store->GetServerAt(3, &record));
  EXPECT_FALSE(store->GetServerAt(-1, &record));
}

TEST_F(ExtensionConfigStoreTest, ChildrenAreReadByTagAsTheFileGivesThem) {
  struct Case {
    const char* name;
    std::u16string children;
    std::function<void(const ExtensionServerConfig&)> check;
    std::vector<std::u16string> probes;
  };
  // A probe is expected when the log status is 1 and a database child exists. It does not depend
  // on the connection text: the case without a user name has an empty connection and is still
  // probed.
  const std::vector<Case> cases = {
      {"logging without a database child",
       u"<LogSetting Status=\"1\" Table=\"T\"/>",
       [](const ExtensionServerConfig& r) {
         EXPECT_TRUE(r.logStatus);
         EXPECT_EQ(r.logConnection, u"");
         EXPECT_EQ(r.logTable, u"");
       },
       {}},
      {"the table is the database's",
       u"<LogSetting Status=\"1\" Table=\"Wrong\"><D ServerName=\"s\" Database=\"d\" Table=\"T\" UserName=\"u\"/>"
       u"</LogSetting>",
       [](const ExtensionServerConfig& r) { EXPECT_EQ(r.logTable, u"T"); },
       {kUrl}},
      {"log status other than 1 reads no database",
       u"<LogSetting Status=\"2\" Table=\"T\"><D ServerName=\"s\" Database=\"d\" UserName=\"u\" Password=\"p\"/></LogSetting>",
       [](const ExtensionServerConfig& r) {
         // A log status of 2 switches the flag on, yet the database child is read for the value 1
         // alone. The flag by itself does not mean that a connection exists.
         EXPECT_TRUE(r.logStatus);
         EXPECT_EQ(r.logConnection, u"");
       },
       {}},
      {"empty password still ends in PWD=",
       u"<LogSetting Status=\"1\" Table=\"T\"><D ServerName=\"s\" Database=\"d\" UserName=\"u\"/></LogSetting>",
       [](const ExtensionServerConfig& r) { EXPECT_EQ(r.logConnection, u"SERVER\uFF1Ds;DATABASE=d;UID=u;PWD="); },
       {kUrl}},
      {"no user name gives no connection",
       u"<LogSetting Status=\"1\" Table=\"T\"><D ServerName=\"s\" Database=\"d\" Password=\"p\"/></LogSetting>",
       [](const ExtensionServerConfig& r) { EXPECT_EQ(r.logConnection, u""); },
       {kUrl}},
      {"cover without data is off",
       u"<WrapperInfo Status=\"1\" WrapperFileData=\"\"/>",
       [](const ExtensionServerConfig& r) { EXPECT_FALSE(r.wrapperStatus); },
       {}},
      {"cover switched off keeps its data",
       u"<WrapperInfo Status=\"0\" WrapperFileData=\"QQ==\"/>",
       [](const ExtensionServerConfig& r) {
         // The flag needs both a status of 1 and some data, but the data is kept whatever the flag
         // says.
         EXPECT_FALSE(r.wrapperStatus);
         EXPECT_EQ(r.wrapperFileData, u"QQ==");
       },
       {}},
      {"extended rights other than 1",
       u"<ExtensionSetting DynamicRevocation=\"0\" ExtendedRights=\"2\"/><Unknown Status=\"1\"/>",
       [](const ExtensionServerConfig& r) {
         // A value of 2 counts as on here. The unknown child is passed over without making the
         // entry invalid.
         EXPECT_TRUE(r.extendedRights);
         EXPECT_FALSE(r.dynamicRevocation);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.children = c.children;
    // Signed afresh for each variant, so the signature check passes and the reading of the
    // children is what can fail.
    WriteDocument(SettingDocument(StoredEntry(config, TrustedKey())), true);
    g_app = AppState{};
    auto store = NewStore();
    ASSERT_TRUE(store->Load());
    ExtensionServerConfig* record = Find(*store, kUrl);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(record->valid);
    c.check(*record);
    EXPECT_EQ(g_app.probes, c.probes);
  }
}

// ---- Answers of the service

TEST_F(ExtensionConfigStoreTest, AnswersThatFailTheChecksChangeNothing) {
  Config otherUrl;
  otherUrl.url = kOtherUrl;
  Config notAServer;
  struct Case {
    const char* name;
    std::u16string answer;
  };
  const std::u16string good = Answer(Config{}, TrustedKey());
  std::u16string badSignature = good;
  const std::u16string signature = TrustedKey().Sign(Canonical(Config{}.Xml()));
  // The two signatures have the same length, since the key is the same. The answer stays well
  // formed and carries a real signature, just one made for a different name.
  badSignature.replace(badSignature.find(signature), signature.size(),
                       TrustedKey().Sign(Canonical(Config{.name = u"x"}.Xml())));
  // The wrong address, result 0 and wrong method cases are signed properly by a listed key. A good
  // signature alone is thus not enough: the answer must also fit the request and report success.
  const std::vector<Case> cases = {
      {"signed by an untrusted key", Answer(Config{}, RogueKey())},
      {"signature of other content", badSignature},
      {"configuration of another address", Answer(otherUrl, TrustedKey())},
      {"result 0", Answer(Config{}, TrustedKey(), 0)},
      {"another method", Answer(Config{}, TrustedKey(), 1, u"GetDocOpenTimes")},
      {"not a response", u"<html/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = NewStore();
    Refresh(*store, c.answer);  // the service answered: 1
    // A refused answer leaves no placeholder either. Placeholders belong to services that could
    // not be reached.
    EXPECT_EQ(store->GetServerCount(), 0);
    EXPECT_FALSE(FileExists());
    EXPECT_TRUE(g_app.extendedRights.empty());
    EXPECT_TRUE(g_app.knownLogServers.empty());
  }

  // Without any trusted key nothing is taken.
  TrustKeys({});
  auto store = NewStore();
  // The same answer that a listed key would have made acceptable, so the empty list is the one
  // thing that can refuse it.
  Refresh(*store, good);
  EXPECT_EQ(store->GetServerCount(), 0);
  EXPECT_FALSE(FileExists());
}

TEST_F(ExtensionConfigStoreTest, AddressIsComparedWithoutRegardToCase) {
  Config config;
  // The service is asked under the lower-case address and answers with the upper-case one. Both
  // the check of the answer and the later lookup have to ignore case for this to work.
  config.url = qw::ToUpper(kUrl);
  auto store = NewStore();
  Refresh(*store, Answer(config, TrustedKey()));
  ASSERT_NE(Find(*store, kUrl), nullptr);
  EXPECT_EQ(Find(*store, kUrl)->url, qw::ToUpper(kUrl)) << "the record keeps the configuration's own address";
}

TEST_F(ExtensionConfigStoreTest, ChangedConfigurationUnderTheSameKeyReplacesTheEntry) {
  auto store = NewStore();
  Refresh(*store, Answer(Config{}, TrustedKey()));
  // Comparing raw bytes detects a write even when the text is the same, because sealing the same
  // text again gives different bytes.
  const Bytes first = FileBytes();

  // The same answer again is not written again (every write seals anew).
  Refresh(*store, Answer(Config{}, TrustedKey()));
  EXPECT_EQ(FileBytes(), first);

  Config changed;
  changed.children = u"<PrinterLimit Status=\"1\"><Printer name=\"Other\"/></PrinterLimit>";
  // Key and address are unchanged and only the content differs. A store that compared keys alone
  // would keep the old configuration here.
  Refresh(*store, Answer(changed, TrustedKey()));
  // The entry was replaced and not added next to the old one.
  ASSERT_EQ(store->GetServerCount(), 1);
  EXPECT_EQ(Find(*store, kUrl)->printers, std::vector<std::u16string>{u"Other"});
  EXPECT_FALSE(Find(*store, kUrl)->extendedRights);
  EXPECT_EQ(g_app.extendedRights.back(), FALSE) << "no server has extended rights any more";
  EXPECT_EQ(FileText(), SettingDocument(StoredEntry(changed, TrustedKey())));

  // After a restart too, the content decides, not the key alone.
  auto restarted = NewStore();
  ASSERT_TRUE(restarted->Load());
  // Taken after the load, so that the comparison below sees a write by the refresh and not one by
  // the load.
  const Bytes stored = FileBytes();
  Refresh(*restarted, Answer(changed, TrustedKey()));
  EXPECT_EQ(FileBytes(), stored);
  Refresh(*restarted, Answer(Config{}, TrustedKey()));
  EXPECT_EQ(FileText(), SettingDocument(StoredEntry(Config{}, TrustedKey())));
  EXPECT_EQ(restarted->GetServerCount(), 1);

  // Another trusted key with the same content replaces it as well.
  Refresh(*restarted, Answer(Config{}, SecondTrustedKey()));
  EXPECT_EQ(FileText(), SettingDocument(StoredEntry(Config{}, SecondTrustedKey())));
  EXPECT_EQ(Find(*restarted, kUrl)->publicKey, SecondTrustedKey().publicKey);
}

// ---- Refreshes

TEST_F(ExtensionConfigStoreTest, UnreachableServiceLeavesOnePlaceholder) {
  auto store = NewStore();
  ServiceUnreachable();
  EXPECT_FALSE(store->RefreshServer(nullptr, kUrl, nullptr));
  // The second failure with another name changes nothing: the file still shows "ADRMS" from the
  // first one.
  EXPECT_FALSE(store->RefreshServer(u"Again", kUrl, nullptr));
  ASSERT_EQ(store->GetServerCount(), 1);
  // The record in memory has an empty name although the file says "ADRMS". The default name goes
  // into the written element only.
  EXPECT_EQ(FieldsOf(*Find(*store, kUrl)),
            (Fields{kUrl, u"", false, true, false, false, false, u"", u"", false, {}, false, u""}));
  EXPECT_EQ(FileText(), SettingDocument(u"<RMSServer Name=\"ADRMS\" URL=\"" + std::u16string(kUrl) +
                                        u"\" Status=\"0\"/>"));

  // A placeholder gives way to the first real answer.
  Refresh(*store, Answer(Config{}, TrustedKey()));
  ASSERT_EQ(store->GetServerCount(), 1);
  EXPECT_TRUE(Find(*store, kUrl)->status);
  EXPECT_EQ(FileText(), SettingDocument(StoredEntry(Config{}, TrustedKey())));

  // A configured server the service cannot reach keeps its configuration.
  ServiceUnreachable();
  // FALSE tells that the service was not reached, which says nothing about the stored
  // configuration. The placeholder must not overwrite an entry that already has one.
  EXPECT_FALSE(store->RefreshServer(u"Contoso RMS", kUrl, nullptr));
  EXPECT_TRUE(Find(*store, kUrl)->status);
  EXPECT_EQ(FileText(), SettingDocument(StoredEntry(Config{}, TrustedKey())));
}

TEST_F(ExtensionConfigStoreTest, RefreshIssuerAsksTheIssuersServiceUnderItsName) {
  std::u16string asked;
  std::u16string request;
  g_service = [&](const std::u16string& r, const std::u16string& url, WStr) {
    request = r;
    asked = url;
    return 1;
  };
  auto store = NewStore();
  // The service address comes from the issuer's first address: "/licensing" at its end gives way
  // to "/qxrmsext/qxrmsextservice.asmx", which yields kUrl. The second address leads elsewhere, so
  // the comparison with "asked" would show if it had been called last.
  IPC_TEMPLATE_ISSUER issuer{{u"https://rms.example.com/_wmcs/licensing", u"https://x/licensing"}, u"Contoso RMS"};
  EXPECT_FALSE(store->RefreshIssuer(&issuer, nullptr));
  EXPECT_EQ(asked, kUrl);
  EXPECT_EQ(request, Doc(u"<QXRMSRightExt version=\"1\"><WBSRVC_Request Method=\"GetExConfiguration\" "
                         u"Server=\"Contoso RMS\" URL=\"" +
                         std::u16string(kUrl) + u"\"/></QXRMSRightExt>"));
  // The placeholder carries the issuer's name, unlike a refresh with an empty name, which writes
  // "ADRMS".
  EXPECT_EQ(FileText(), SettingDocument(u"<RMSServer Name=\"Contoso RMS\" URL=\"" + std::u16string(kUrl) +
                                        u"\" Status=\"0\"/>"));
  EXPECT_FALSE(store->RefreshIssuer(nullptr, nullptr));
}

TEST_F(ExtensionConfigStoreTest, OneRefreshAtATimeAndNoneWhileStopping) {
  auto store = NewStore();
  // An empty or null address is refused with FALSE before the service is called, as the unchanged
  // call count shows.
  EXPECT_FALSE(store->RefreshServer(u"ADRMS", u"", nullptr));
  EXPECT_FALSE(store->RefreshServer(u"ADRMS", nullptr, nullptr));
  EXPECT_EQ(g_calls, 0);

  // While one runs, an issuer's refresh is skipped, and so is any refresh
  // asked for on the thread running it.
  BOOL inner = FALSE;
  g_service = [&](const std::u16string&, const std::u16string&, WStr) {
    IPC_TEMPLATE_ISSUER issuer{{kUrl, nullptr}, u"X"};
    BOOL other = FALSE;
    // Runs while the outer refresh is still inside this function. RefreshIssuer has to return at
    // once here: if it waited for the running refresh, the join below would wait for it in turn
    // and neither could end.
    std::thread worker([&] { other = store->RefreshIssuer(&issuer, nullptr); });
    worker.join();
    // A skipped refresh returns TRUE, so callers do not take it for a failure. The second call
    // comes from the thread that is running the outer refresh, where waiting would mean waiting
    // for itself.
    inner = other && store->RefreshServer(u"X", kOtherUrl, nullptr);
    return 1;
  };
  store->RefreshServer(u"ADRMS", kUrl, nullptr);
  EXPECT_TRUE(inner);
  // Just the outer refresh reached the service, which shows that both inner ones were skipped and
  // not run later.
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(Find(*store, kOtherUrl), nullptr);

  // Once it ended, the next one runs.
  ServiceUnreachable();
  EXPECT_FALSE(store->RefreshServer(u"X", kOtherUrl, nullptr));
  EXPECT_EQ(g_calls, 2);

  g_app.stopping = true;
  // While the application stops, the result is TRUE without a call, the same as for a skipped
  // refresh.
  EXPECT_TRUE(store->RefreshServer(u"ADRMS", u"https://c/qxrmsext/qxrmsextservice.asmx", nullptr));
  EXPECT_EQ(g_calls, 2);
}

// A document opened while the start-up refresher asks the same service
// must not go on without the configuration: the open's refresh waits for
// the running one and asks nothing more when that one brought the server;
// when it brought another server, the open asks for its own.
TEST_F(ExtensionConfigStoreTest, AServersRefreshWaitsForTheOneRunningOnAnotherThread) {
  struct Case {
    const char16_t* refresherAsks;
    // Total calls expected. When the refresher asks for kUrl, the open finds its server stored and
    // 1 call is enough; when it asks for kOtherUrl, the open needs its own and the total is 2.
    int calls;
  };
  for (const Case& c : {Case{kUrl, 1}, Case{kOtherUrl, 2}}) {
    SCOPED_TRACE(qw::WideToUtf8(c.refresherAsks));
    std::filesystem::remove(nativePath_);
    g_calls = 0;
    auto store = NewStore();
    std::promise<void> inCall;
    std::promise<void> release;
    // A shared_future because std::function requires a copyable callable, and a plain future can
    // only be moved.
    std::shared_future<void> released = release.get_future().share();
    g_service = [&, released](const std::u16string&, const std::u16string& url, WStr response) {
      // Only the first call blocks. The open's own call in the second case has to run through, and
      // setting the promise a second time would throw.
      if (g_calls == 1) {
        inCall.set_value();
        released.wait();
      }
      Config config;
      // Answers for whatever address was asked, so the configuration passes the address check in
      // both cases.
      config.url = url;
      HostWideStringSetText(response, Answer(config, TrustedKey()).c_str());
      return 0;
    };
    // The refresher's issuer: its licensing address gives the service address.
    const std::u16string licensing = std::u16string(c.refresherAsks).substr(
        0, std::u16string_view(c.refresherAsks).find(u"/qxrmsext/")) + u"/licensing";
    // Holds a pointer into the licensing string, which therefore has to live until the refresher
    // thread is joined.
    IPC_TEMPLATE_ISSUER issuer{{licensing.c_str(), nullptr}, u"Contoso RMS"};
    std::thread refresher([&] { store->RefreshIssuer(&issuer, nullptr); });
    // From here on the first refresh is known to be inside its call, so the open starts while
    // another thread's refresh is running.
    inCall.get_future().wait();

    std::promise<void> opening;
    BOOL opened = FALSE;
    bool configuredWhenDone = false;
    std::thread open([&] {
      opening.set_value();
      opened = store->RefreshServer(u"ADRMS", kUrl, nullptr);
      // Checked on the opening thread right after its refresh returns. A check after the join
      // could miss that the configuration arrived a moment too late.
      configuredWhenDone = Find(*store, kUrl) != nullptr && Find(*store, kUrl)->status;
    });
    opening.get_future().wait();
    // Lets the first call finish. It comes after the opening thread has signalled that it is about
    // to ask.
    release.set_value();
    // Both threads must have ended before the results are read, since the two flags are plain
    // variables written by the opening thread.
    open.join();
    refresher.join();
    EXPECT_TRUE(opened);
    EXPECT_TRUE(configuredWhenDone) << "the open went on before the server's configuration was stored";
    EXPECT_EQ(g_calls, c.calls);
  }
}

// The refresh through the web-service client, with the transport library's
// entries played by the test: the request arrives enveloped, the answer
// leaves enveloped.
struct Transport {
  std::u16string address, method, request;
  // Tells which of the two entries the client used: the one with a cancel event or the blocking
  // one.
  bool async = false;
  HANDLE* cancelEvent = nullptr;
  int code = 0;
  std::u16string answer;
};
// Global because the entries are plain function pointers and cannot carry a fixture with them.
Transport g_transport;

int TransportAnswer(LPCWSTR address, LPCWSTR method, LPCWSTR request, LPWSTR* response) {
  g_transport.address = address;
  g_transport.method = method;
  // The test plays the far end, so the helpers are used the other way round: the client's response
  // decoder opens the request, and its request encoder seals the answer. The request is recorded
  // before the code is looked at, so failing exchanges can be examined as well.
  CHostWideString opened;
  DecryptServiceResponse(request, opened);
  g_transport.request = opened.Text();
  if (g_transport.code != 0) return g_transport.code;
  // An empty answer is sent as it is.
  CHostWideString enveloped;
  if (!g_transport.answer.empty()) EncryptServiceRequest(g_transport.answer.c_str(), enveloped);
  // An empty answer yields a buffer with just the terminating NUL and not a null pointer. The
  // buffer is handed to the caller, who releases it through m_pfnFreeBuffer.
  const std::u16string text = enveloped.Text();
  *response = new WCHAR[text.size() + 1];
  std::copy(text.c_str(), text.c_str() + text.size() + 1, *response);
  return 0;
}

class ExtensionConfigStoreClientTest : public ExtensionConfigStoreTest {
 protected:
  void SetUp() override {
    ExtensionConfigStoreTest::SetUp();
    // theApp lives as long as the process, so its entries are saved here and put back in TearDown.
    // The order follows the members of saved_: call, async, free.
    saved_ = {theApp.m_pfnCallWebService, theApp.m_pfnCallWebServiceAsync, theApp.m_pfnFreeBuffer};
    theApp.m_pfnCallWebService = [](LPCWSTR a, LPCWSTR m, LPCWSTR r, LPWSTR* out, int) {
      g_transport.async = false;
      return TransportAnswer(a, m, r, out);
    };
    theApp.m_pfnCallWebServiceAsync = [](LPCWSTR a, LPCWSTR m, LPCWSTR r, LPWSTR* out, int, HANDLE* cancel) {
      g_transport.async = true;
      g_transport.cancelEvent = cancel;
      return TransportAnswer(a, m, r, out);
    };
    // Must match how TransportAnswer allocates, so new[] there and delete[] here.
    theApp.m_pfnFreeBuffer = [](LPWSTR* buffer) {
      delete[] *buffer;
      *buffer = nullptr;
    };
    g_transport = Transport{};
  }
  void TearDown() override {
    theApp.m_pfnCallWebService = saved_.call;
    theApp.m_pfnCallWebServiceAsync = saved_.async;
    theApp.m_pfnFreeBuffer = saved_.free;
    ExtensionConfigStoreTest::TearDown();
  }
  // A store that calls the client.
  std::unique_ptr<ExtensionConfigStore> NewClientStore() {
    auto store = NewStore();
    // Taking out the fake call makes the store use the web-service client, which in turn reaches
    // the transport entries set above.
    store->SetExConfigurationCall(nullptr);
    return store;
  }

  struct {
    PFN_CallWebService call;
    PFN_CallWebServiceAsync async;
    PFN_FreeBuffer free;
  } saved_{};
};

TEST_F(ExtensionConfigStoreClientTest, RefreshStoresTheAnswerTheServiceSent) {
  g_transport.answer = Answer(Config{}, TrustedKey());
  auto store = NewClientStore();
  // Passing the address of an event selects the asynchronous entry. The event stays unsignalled,
  // so the call is not cancelled.
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(store->RefreshServer(u"Contoso RMS", kUrl, &cancel));
  CloseHandle(cancel);
  EXPECT_EQ(g_transport.address, kUrl);
  EXPECT_EQ(g_transport.method, u"GetExConfiguration");
  EXPECT_TRUE(g_transport.async);
  EXPECT_EQ(g_transport.cancelEvent, &cancel);
  EXPECT_EQ(g_transport.request,
            Doc(u"<QXRMSRightExt version=\"1\"><WBSRVC_Request Method=\"GetExConfiguration\" Server=\"Contoso RMS\" "
                u"URL=\"" + std::u16string(kUrl) + u"\"/></QXRMSRightExt>"));
  ASSERT_NE(Find(*store, kUrl), nullptr);
  EXPECT_EQ(FieldsOf(*Find(*store, kUrl)), FullConfig(u""));
  // The store's links lead to g_app in this fixture too, so this entry in theApp did not come
  // through them.
  EXPECT_TRUE(theApp.IsKnownLogServer(kUrl));

  auto restarted = NewClientStore();
  ASSERT_TRUE(restarted->Load());
  EXPECT_EQ(FieldsOf(*Find(*restarted, kUrl)), FullConfig(u"Contoso RMS"));
}

TEST_F(ExtensionConfigStoreClientTest, FailedOrEmptyExchangeLeavesAPlaceholder) {
  struct Case {
    const char* name;
    int code;
    std::u16string answer;
  };
  // An exchange that succeeds but brings no text counts as a failure, just like a refused
  // connection.
  const std::vector<Case> cases = {
      {"connection refused", WEBSERVICE_E_CONNECT, u""},
      {"empty answer", 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has to start without a file, or the placeholder of the previous one would satisfy
    // the comparison.
    std::filesystem::remove(nativePath_);
    g_transport.code = c.code;
    g_transport.answer = c.answer;
    auto store = NewClientStore();
    EXPECT_FALSE(store->RefreshServer(u"", kOtherUrl, nullptr));
    EXPECT_FALSE(g_transport.async) << "without a cancel event the call blocks";
    ASSERT_EQ(store->GetServerCount(), 1);
    EXPECT_FALSE(Find(*store, kOtherUrl)->status);
    EXPECT_EQ(FileText(), SettingDocument(u"<RMSServer Name=\"ADRMS\" URL=\"" + std::u16string(kOtherUrl) +
                                          u"\" Status=\"0\"/>"));
  }
}

// ---- Log connection

TEST_F(ExtensionConfigStoreTest, LogConnectionQuotesValuesThatCouldAddFields) {
  struct Case {
    const char* name;
    std::u16string server, database, user, password, connection;
  };
  // Values with special characters or outer blanks are put in braces, and a '}' inside is doubled:
  // a}b{ becomes {a}}b{}. Unquoted, the password x;Trusted_Connection=yes would read as a field of
  // its own. An empty password is allowed, but without a server, database or user the whole
  // connection is empty.
  const std::vector<Case> cases = {
      {"plain values", u"db01", u"RmsLog", u"rmslog", u"secret",
       u"SERVER\uFF1Ddb01;DATABASE=RmsLog;UID=rmslog;PWD=secret"},
      {"empty password", u"db01", u"RmsLog", u"rmslog", u"", u"SERVER\uFF1Ddb01;DATABASE=RmsLog;UID=rmslog;PWD="},
      {"';' in the password", u"db01", u"RmsLog", u"rmslog", u"x;Trusted_Connection=yes",
       u"SERVER\uFF1Ddb01;DATABASE=RmsLog;UID=rmslog;PWD={x;Trusted_Connection=yes}"},
      {"braces in the user name", u"db01", u"RmsLog", u"a}b{", u"p",
       u"SERVER\uFF1Ddb01;DATABASE=RmsLog;UID={a}}b{};PWD=p"},
      {"'=' in the server", u"db01;UID=sa", u"RmsLog", u"u", u"p",
       u"SERVER\uFF1D{db01;UID=sa};DATABASE=RmsLog;UID=u;PWD=p"},
      {"surrounding blanks", u"db01", u" RmsLog", u"u", u"p ", u"SERVER\uFF1Ddb01;DATABASE={ RmsLog};UID=u;PWD={p }"},
      {"no server", u"", u"RmsLog", u"u", u"p", u""},
      {"no database", u"db01", u"", u"u", u"p", u""},
      {"no user", u"db01", u"RmsLog", u"", u"p", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtensionConfigStore::BuildLogConnection(c.server, c.database, c.user, c.password), c.connection);
  }

  // Through a stored answer as well.
  Config config;
  // The child is called "D" here and "Database" in Config, and both are read, so its tag name does
  // not matter.
  config.children =
      u"<LogSetting Status=\"1\" Table=\"T\"><D ServerName=\"db01\" Database=\"RmsLog\" UserName=\"u\" "
      u"Password=\"x;Trusted_Connection=yes\"/></LogSetting>";
  auto store = NewStore();
  Refresh(*store, Answer(config, TrustedKey()));
  ASSERT_NE(Find(*store, kUrl), nullptr);
  EXPECT_EQ(Find(*store, kUrl)->logConnection, u"SERVER\uFF1Ddb01;DATABASE=RmsLog;UID=u;PWD={x;Trusted_Connection=yes}");
}

TEST_F(ExtensionConfigStoreTest, PasswordIsNeverShownOrWrittenOut) {
  // Capturing begins before the first store exists, so that output from constructors, loads and
  // refreshes is all included.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    auto store = NewStore();
    store->Load();
    Refresh(*store, Answer(Config{}, TrustedKey()));
    auto restarted = NewStore();
    restarted->Load();
    std::u16string text = FileText();
    // Changing one letter of the password breaks the signature, which sends the third store down
    // the failing path, where messages are most likely.
    text.replace(text.find(u"Pa55w0rd"), 1, u"X");
    WriteDocument(text, true);
    auto failing = NewStore();
    failing->Load();
  }
  // The inner block has closed by now, so output from the stores' destructors is part of the text
  // as well.
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  EXPECT_TRUE(host().MessageBoxes().empty());
  for (const std::string& event : host().Journal()) EXPECT_EQ(event.find(kPassword), std::string::npos);
}

// ---- Printers and lookups

TEST_F(ExtensionConfigStoreTest, PrinterLimitsAndLookupsByAddress) {
  auto store = NewStore();
  Refresh(*store, Answer(Config{}, TrustedKey()));
  ServiceUnreachable();
  // Adds a placeholder, which has no printer limit and no printers. The lookups below can then
  // compare a configured, an unconfigured and an unknown server.
  store->RefreshServer(u"", kOtherUrl, nullptr);

  const std::u16string upper = qw::ToUpper(kUrl);
  EXPECT_TRUE(store->GetPrinterLimitStatus(upper.c_str()));
  EXPECT_FALSE(store->GetPrinterLimitStatus(kOtherUrl));
  EXPECT_FALSE(store->GetPrinterLimitStatus(u"https://unknown/qxrmsext/qxrmsextservice.asmx"));
  EXPECT_FALSE(store->GetPrinterLimitStatus(nullptr));

  struct Case {
    const WCHAR* address;
    const WCHAR* printer;
    BOOL listed;
  };
  // Names match as a whole and without regard to case, so "Office" does not match "Office Laser".
  // The empty name is not listed although the configuration contains an empty printer element,
  // because that one is dropped on reading.
  const Case cases[] = {
      {kUrl, u"Office Laser", TRUE}, {kUrl, u"office laser", TRUE}, {upper.c_str(), u"PLOTTER", TRUE},
      {kUrl, u"Office", FALSE},      {kUrl, u"", FALSE},             {kUrl, nullptr, FALSE},
      {kOtherUrl, u"Plotter", FALSE}, {nullptr, u"Plotter", FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printer ? qw::WideToUtf8(c.printer) : "null");
    EXPECT_EQ(store->IsPrinterListed(c.address, c.printer), c.listed);
  }

  ExtensionServerConfig* record = nullptr;
  EXPECT_FALSE(store->FindServer(nullptr, &record));
  EXPECT_FALSE(store->FindServer(u"", &record));
  // Removal ignores case like the lookup and reports TRUE once. The second attempt finds nothing,
  // and the other server stays.
  EXPECT_TRUE(store->RemoveServer(upper.c_str()));
  EXPECT_FALSE(store->RemoveServer(kUrl));
  EXPECT_FALSE(store->FindServer(kUrl, &record));
  EXPECT_EQ(store->GetServerCount(), 1);
}

TEST_F(ExtensionConfigStoreTest, AddServerFromPlaintextTakesTheElementsOwnAddress) {
  auto store = NewStore();
  // The given address is kOtherUrl but the record is found under kUrl, the URL in the element.
  // Text that does not parse and an element without a URL add nothing, so the count stays at 1.
  store->AddServerFromPlaintext(kOtherUrl, Config{}.Xml().c_str());
  store->AddServerFromPlaintext(kOtherUrl, u"<broken");
  store->AddServerFromPlaintext(kOtherUrl, u"<RMSServer Status=\"1\"/>");
  ASSERT_EQ(store->GetServerCount(), 1);
  ExtensionServerConfig* record = Find(*store, kUrl);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(FieldsOf(*record), FullConfig(u""));
  // Plain text comes without a signature, so there is no key to remember.
  EXPECT_TRUE(record->publicKey.empty());
  // With no text at all the given address is used and a placeholder is added, the one case here in
  // which that argument decides.
  store->AddServerFromPlaintext(kOtherUrl, u"");
  EXPECT_EQ(FieldsOf(*Find(*store, kOtherUrl)),
            (Fields{kOtherUrl, u"", false, true, false, false, false, u"", u"", false, {}, false, u""}));
}

}  // namespace
