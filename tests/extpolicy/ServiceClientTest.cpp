// The web-service client through the real transport library against a
// loopback HTTP server that plays the service with an envelope of its own
// (OpenSSL and zlib, written here), and the message boxes and posts a user
// would see.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ExtPolicyTestSupport.h"
#include "extpolicy/ServiceClient.h"
#include "extpolicy/ServiceMessages.h"
#include "shell/Helpers.h"
#include "shell/QIPCPlgApp.h"
#include "webservice/HttpCallWebService.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

using exttest::Doc;
using exttest::TextOf;

// Upper bound for waits that should end at once; never a measurement.
constexpr auto kPatience = std::chrono::seconds(30);

// Exactly 24 characters with the trailing space, which is the key length AES-192 takes. Dropping
// the space would leave the cipher reading past the text for its last key byte.
constexpr char kDefaultKey[] = "ZandorQuikVelmTrasopine ";
constexpr char16_t kTitle[] = u"Quelt PDF Vavuzo";
constexpr UINT kError = 16;
constexpr UINT kInformation = 64;

// ---- The service's side of the envelope -------------------------------------------------

std::vector<uint8_t> Aes192(bool encrypt, const std::string& key, const std::vector<uint8_t>& in) {
  // One block more than the input, because EVP_CipherUpdate may write up to a block beyond what it
  // was given. The vector is cut to the real length at the end.
  std::vector<uint8_t> out(in.size() + 16);
  // The initialisation vector is sixteen zero bytes in both directions, so the same text under the
  // same key gives the same ciphertext.
  const uint8_t iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int written = 0, last = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_192_cbc(), nullptr, reinterpret_cast<const uint8_t*>(key.data()), iv,
                    encrypt ? 1 : 0);
  // OpenSSL's own padding is off because the envelope carries zero bytes that Padded adds. Without
  // padding the final step fails on a partial block, so 15 bytes of input end as an empty vector
  // and 16 or 32 pass through unchanged in length.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  const bool ok = EVP_CipherUpdate(ctx, out.data(), &written, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + written, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(written + last));
  return out;
}

std::string Base64(const std::vector<uint8_t>& bytes) {
  // Four characters for each group of three bytes begun, plus one for the terminating zero that
  // EVP_EncodeBlock writes. For 32 bytes that is 4 * 11 + 1 = 45, and the resize below keeps the
  // 44 that are text.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data()), bytes.data(), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::vector<uint8_t> Unbase64(const std::string& text) {
  std::vector<uint8_t> bytes(text.size() / 4 * 3 + 3);
  const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return {};
  size_t size = static_cast<size_t>(length);
  // EVP_DecodeBlock counts the '=' signs as zero bytes, so its length is a multiple of three. One
  // byte is taken off for each trailing '=': "YWI=" decodes to 3 and becomes 2. Without this,
  // surplus zeros would follow the zlib stream.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
  bytes.resize(size);
  return bytes;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& bytes) {
  // zlib uses this variable both ways: it goes in as the room available, here the worst case for
  // the input, and comes back as the bytes written, which is what the resize uses.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::vector<uint8_t> out(size);
  if (compress(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size())) != Z_OK) return {};
  out.resize(size);
  return out;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t>& bytes) {
  // The zlib stream doesn't tell its unpacked size beforehand, so the room is a guess: 100 packed
  // bytes get 1824. A text that unpacks to more makes uncompress fail and gives an empty vector,
  // the same result as a broken stream.
  std::vector<uint8_t> out(bytes.size() * 8 + 1024);
  uLongf size = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size())) != Z_OK) return {};
  out.resize(size);
  return out;
}

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Zero padding as the service expects it: 1 to 16 bytes.
std::vector<uint8_t> Padded(const std::string& text) {
  std::vector<uint8_t> plain = Bytes(text);
  // Rounds down to whole blocks and adds one, so at least one zero always follows the text: 15
  // bytes become 15 - 15 + 16 = 16, 16 become 32, and an empty text becomes 16 zeros.
  plain.resize(text.size() - text.size() % 16 + 16, 0);
  return plain;
}

std::string Seal(const std::string& utf8, const std::string& key = kDefaultKey) {
  // The order is the format: pad, encipher, deflate, then Base64. OpenPlain undoes the same steps
  // from the other end, so a change to one needs the matching change in the other.
  return Base64(Deflate(Aes192(true, key, Padded(utf8))));
}

// The deciphered bytes, padding included; empty when the envelope is broken.
std::vector<uint8_t> OpenPlain(const std::string& sealed, const std::string& key = kDefaultKey) {
  // A failing stage returns an empty vector, which the next stage turns into an empty vector
  // again, so one check of the final size covers Base64, zlib and cipher errors alike.
  return Aes192(false, key, Inflate(Unbase64(sealed)));
}

std::string Open(const std::string& sealed, const std::string& key = kDefaultKey) {
  const std::vector<uint8_t> plain = OpenPlain(sealed, key);
  std::string text(plain.begin(), plain.end());
  // The padding is cut by looking for the first zero byte. If there is none, find gives npos and
  // substr keeps the whole text; an envelope that didn't open gives an empty string.
  return text.substr(0, text.find('\0'));
}

std::string Utf8(const std::u16string& text) { return qw::WideToUtf8(text); }

// A response document of the service.
std::string Response(const std::string& attributes) {
  // The attributes go in exactly as given, so a caller whose value contains markup has to escape
  // it first, as the GetExConfiguration test does with its Plaintext attribute.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><QXRMSRightExt version=\"1.0\"><WBSRVC_Response " +
         attributes + "/></QXRMSRightExt>";
}

std::string Wrapped(const std::string& text) {
  // The text is inserted without escaping. That holds for sealed answers because Base64 uses no
  // character that XML treats as markup.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><string xmlns=\"http://tempuri.org/\">" + text + "</string>";
}

// ---- The service on the loopback ----------------------------------------------------------

struct Call {
  // The last segment of the request path, which is where the client puts the name of the web
  // method.
  std::string method;
  std::string request;  // the opened request text
};

// An HTTP server on its own thread with one replaceable answer. A handler opens and records the
// request, wakes waiting tests, then runs the answer current at that moment. The mutex guards the
// answer, the recorded calls and the release flag, since handlers run on server threads while the
// test reads and changes them. Recording comes before answering, so once a blocking call has
// returned its request is in the list, and a stalled request can be seen while it is still
// pending.
class FakeService {
 public:
  FakeService() {
    // Any path: the method is its last segment, and letter case in the
    // address does not matter to the service.
    server_.Post(".*",
                 [this](const httplib::Request& request, httplib::Response& response) {
                   // The answer is copied under the lock and run after the lock is gone. The
                   // answer set by Stall takes the same mutex, which isn't recursive, so running
                   // it inside the block would deadlock; the copy also survives a test installing
                   // another answer meanwhile.
                   std::function<void(httplib::Response&)> answer;
                   {
                     std::lock_guard<std::mutex> lock(mutex_);
                     // Takes what follows the last slash, so a path ending in
                     // "qxrmsextservice.asmx/SaveDocInfo" is recorded as "SaveDocInfo". The form
                     // field is opened with the supplied key, so a request sealed under another
                     // key isn't readable here.
                     calls_.push_back({request.path.substr(request.path.rfind('/') + 1),
                                       Open(request.get_param_value("request"))});
                     answer = answer_;
                   }
                   changed_.notify_all();
                   answer(response);
                 });
    // Binding happens here and not on the server thread, so that the port is known when the
    // constructor returns and Url can be called at once. Letting the system choose the port allows
    // two services in one test.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeService() {
    // A handler may still be held by Stall. Releasing it first lets the thread finish; otherwise
    // the join below could last as long as kPatience.
    Release();
    // stop acts on a server that is already running. A test that ends before the listening thread
    // got that far would otherwise stop nothing and then wait in join for a loop that has no
    // reason to end. The wait is bounded at about three seconds.
    for (int i = 0; i < 3000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  bool valid() const { return port_ > 0; }
  std::u16string Url() const {
    // The address of the service itself, without a method name. Each service gets its own port, so
    // two of them count as different servers to the client.
    return qw::Utf8ToWide("http://127.0.0.1:" + std::to_string(port_) + "/qxrmsext/qxrmsextservice.asmx");
  }

  // Answers with a response document, sealed.
  void AnswerResponse(const std::string& attributes) { AnswerSealed(Response(attributes)); }
  void AnswerSealed(const std::string& text) { AnswerBody(200, Wrapped(Seal(text))); }
  // Answers with this text as the transport's answer, unsealed.
  void AnswerRaw(const std::string& text) { AnswerBody(200, Wrapped(text)); }
  void AnswerBody(int status, const std::string& body) {
    // Status and body are captured by value because the answer runs later on a server thread, when
    // the arguments of this call are gone.
    Set([status, body](httplib::Response& response) {
      response.status = status;
      response.set_content(body, "text/xml; charset=utf-8");
    });
  }
  // Holds every request until Release.
  void Stall() {
    Set([this](httplib::Response& response) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The condition variable is also notified for each arriving request, so the flag has to be
      // tested again after a wake-up. The time limit keeps a test that forgets Release from
      // hanging for good.
      changed_.wait_for(lock, kPatience, [this] { return released_; });
      response.set_content(Wrapped(Seal(Response("Method=\"late\" Result=\"1\""))), "text/xml");
    });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the lock, so that a handler between testing the flag and going to sleep can't
      // miss the notification. Nothing sets it back: after Release, a later Stall answers
      // immediately.
      released_ = true;
    }
    changed_.notify_all();
  }
  bool WaitForCalls(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // True once at least this many requests have arrived since the service was made, false when
    // kPatience runs out. The answers need not have been sent yet, which lets a test act on a call
    // in progress.
    return changed_.wait_for(lock, kPatience, [&] { return calls_.size() >= count; });
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so a test can look through the calls while server threads add further ones.
    return calls_;
  }

 private:
  void Set(std::function<void(httplib::Response&)> answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays in force for all later requests until the next Set; a request already being answered
    // keeps the copy it took.
    answer_ = std::move(answer);
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Until a test chooses an answer, requests fail with status 500, so a missing setup shows up as
  // a transport failure and not as a success.
  std::function<void(httplib::Response&)> answer_ = [](httplib::Response& response) { response.status = 500; };
  std::vector<Call> calls_;
  bool released_ = false;
};

// ---- What the message window receives -----------------------------------------------------

struct Post {
  UINT message;
  int32_t code;
  // Tells a message without text from one with an empty text; in both cases the string below is
  // empty.
  bool hasText;
  std::u16string text;
};

// The revocation of the active document as the periodic checks call it.
struct Revocation {
  int32_t closeFlag1, closeFlag2, code;
  std::u16string text;
};
std::vector<Revocation> g_revocations;
// What the recording hook answers: 1 for a revocation carried out, 0 for one that was not. The
// timer checks let this answer decide their own result, so tests set it before the call.
int32_t g_revocationResult = 0;
int32_t RecordRevocation(int32_t closeFlag1, int32_t closeFlag2, int32_t code, const WCHAR* text) {
  // The text is copied into the record so it can be compared after the call has returned. The
  // pointer must not be null, since a string is built from it directly.
  g_revocations.push_back({closeFlag1, closeFlag2, code, text});
  return g_revocationResult;
}

// The log database of the test's server, for the usage records.
std::u16string g_logServer;
BOOL LogDatabase(const WCHAR* serviceUrl, WStr connection, WStr table) {
  // Only the server named in g_logServer has a log database, compared without regard to letter
  // case. For another address both strings stay as they were and the caller learns from FALSE that
  // there is nowhere to log.
  if (!qw::EqualsNoCase(serviceUrl, g_logServer)) return FALSE;
  HostWideStringSetText(connection, u"Server=db;Database=usage");
  HostWideStringSetText(table, u"UsageLog");
  return TRUE;
}
BOOL NoDynamicRevocation(const WCHAR*) { return FALSE; }
const ServerConfigQueries kQueries = {&NoDynamicRevocation, &LogDatabase};

// Gives each test a fresh service, the real transport library loaded into theApp, an empty array
// of cancel events and a window that collects posted messages. Hooks, queries and theApp are
// process-wide, so TearDown puts them back; a test that installs one doesn't need to remove it.
// The base class is set up first and torn down last because everything here relies on it.
class ServiceClientTest : public exttest::ExtPolicyTest {
 protected:
  static void SetUpTestSuite() {
    // Keeps a proxy configured in the environment from taking the loopback calls. Both spellings
    // are set because programs differ in which one they read.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
  void SetUp() override {
    exttest::ExtPolicyTest::SetUp();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    ASSERT_NE(g_resourceProvider, nullptr);
    ASSERT_TRUE(theApp.LoadWebServiceLibrary()) << qw::LastModuleLoadError();
    // As Init makes it.
    theApp.m_cancelEvents = HostPtrArrayNew();
    // The name is what matters: service errors and flush requests are posted to the window called
    // kMessageWindowName. Once this window is destroyed, PostServiceError posts nothing.
    messageWindow_ = CreateWindowExW(0, u"QueltTestView", kMessageWindowName, 0, 0, 0, 0, 0, nullptr, nullptr,
                                     nullptr, nullptr);
    ASSERT_NE(messageWindow_, nullptr);
    g_revocations.clear();
    g_revocationResult = 0;
    ASSERT_TRUE(service_.valid());
    url_ = service_.Url();
  }
  void TearDown() override {
    // The hook and the queries point at functions and globals of this test file, so they are taken
    // out before anything else is dismantled.
    SetRevokeActiveDocumentHook(nullptr);
    SetServerConfigQueries(nullptr);
    if (messageWindow_) {
      // Messages still waiting may own a text from new[]. Taking them frees those texts, which
      // would be lost if the window went first.
      TakePosts();
      DestroyWindow(messageWindow_);
    }
    HostPtrArrayDestroy(theApp.m_cancelEvents);
    theApp.m_cancelEvents = nullptr;
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    exttest::ExtPolicyTest::TearDown();
  }

  // The boxes shown since the last call, each answered OK.
  std::vector<qhost::MessageBoxRecord> Boxes() {
    auto boxes = host().MessageBoxes();
    // Clearing after reading means a box is seen by one check only, so loops can expect exactly
    // one box for each round.
    host().ClearMessageBoxes();
    return boxes;
  }
  void ExpectOneBox(const std::u16string& text, UINT flags) {
    const auto boxes = Boxes();
    // ASSERT leaves just this helper, not the calling test. It has to come before the checks
    // below, which read the first element.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, text);
    EXPECT_EQ(boxes[0].flags, flags);
    EXPECT_EQ(boxes[0].caption, kTitle);
    EXPECT_EQ(boxes[0].owner, GetDialogParentWindow());
    EXPECT_TRUE(boxes[0].expected);
  }
  // Queue one answer before each call that is to show a box. The flag "expected" in the record,
  // checked by ExpectOneBox, tells an announced box from a surprise.
  static void Answer() { host().QueueMessageBoxAnswer({1, false}); }

  // What was posted to the message window; the texts are freed as the
  // window frees them.
  std::vector<Post> TakePosts() {
    std::vector<Post> posts;
    MSG msg;
    while (PeekMessageW(&msg, messageWindow_, 0, 0, PM_REMOVE)) {
      // The parameter is a pointer to text only for kServiceErrorMessage. For other messages it is
      // not followed or freed, just tested for being non-zero.
      auto* text = reinterpret_cast<WCHAR*>(msg.lParam);
      if (msg.message == kServiceErrorMessage) {
        posts.push_back({msg.message, static_cast<int32_t>(msg.wParam), text != nullptr, text ? text : u""});
        // The receiver owns the text, allocated with new[]. It has been copied into the record on
        // the line above, and deleting a null pointer is harmless, so errors without a text need
        // no case of their own.
        delete[] text;
      } else {
        posts.push_back({msg.message, static_cast<int32_t>(msg.wParam), msg.lParam != 0, u""});
      }
    }
    return posts;
  }

  static std::u16string Declared(const std::u16string& body) { return Doc(body); }
  static std::u16string ServerError(int code) {
    // The text for codes that have no wording of their own, transport codes included. An HTTP
    // status is subtracted from a base of -2000, so status 502 appears as -2502.
    return qw::FormatWide(u"The server has returned an error. The error code is %d. Please contact the server "
                          u"administrator.",
                          code);
  }

  FakeService service_;
  std::u16string url_;
  HWND messageWindow_ = nullptr;
};

// ---- The envelope ------------------------------------------------------------------------

TEST_F(ServiceClientTest, EnvelopePadsWithOneToSixteenZeroBytes) {
  struct Case {
    std::u16string text;
    size_t enciphered;
  };
  const Case cases[] = {
      {u"0123456789abcdef", 32},                 // a whole block still gets a block of zeros
      {u"0123456789abcde", 16},                  // one zero byte
      {u"", 16},                                 // nothing but zeros
      {u"0123456789abcdefg", 32},                //
      {u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 32},  // UTF-8 bytes are counted, not characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.text));
    CHostWideString enveloped;
    EncryptServiceRequest(c.text.c_str(), enveloped);
    // Opened with the test's own OpenSSL and zlib code, not with the plug-in's decryption, so an
    // error made equally in both directions of the plug-in would still be noticed.
    const std::vector<uint8_t> plain = OpenPlain(Utf8(TextOf(enveloped)));
    // Stops before the comparisons below, which index into the bytes. A broken envelope gives an
    // empty vector here, and the iterator arithmetic would leave its range.
    ASSERT_EQ(plain.size(), c.enciphered);
    const std::string utf8 = Utf8(c.text);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + static_cast<long>(utf8.size())), utf8);
    for (size_t i = utf8.size(); i < plain.size(); ++i) EXPECT_EQ(plain[i], 0) << i;
  }
}

// The length passed with the "\0" cases keeps std::string from stopping at the embedded zero.
// "exactly sixteen!" fills a block, so its zeros lie in a second block and the text comes back
// whole. A plain text starting with a zero opens successfully to an empty text, which is why the
// target is preset to "unchanged": the empty result must really have been written.
TEST_F(ServiceClientTest, OpeningAnAnswerCutsAtTheFirstZeroByte) {
  struct Case {
    std::string plain;  // before padding
    std::u16string text;
  };
  const Case cases[] = {
      {"exactly sixteen!", u"exactly sixteen!"},
      {std::string("abc\0def", 7), u"abc"},
      {std::string("\0tail", 5), u""},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", u"gr\u00fc\u00df \u20ac"},
  };
  for (const Case& c : cases) {
    CHostWideString text(u"unchanged", -1);
    DecryptServiceResponse(qw::Utf8ToWide(Seal(c.plain)).c_str(), text);
    EXPECT_EQ(TextOf(text), c.text);
  }
  // The plug-in's own envelope opens again to its text.
  const std::u16string request = Declared(u"<QXRMSRightExt version=\"1.0\"><WBSRVC_Request Method=\"x\u20ac\"/></QXRMSRightExt>");
  CHostWideString enveloped;
  EncryptServiceRequest(request.c_str(), enveloped);
  CHostWideString opened;
  DecryptServiceResponse(TextOf(enveloped).c_str(), opened);
  // Both directions belong to the plug-in here, and the euro sign shows that the conversion to
  // UTF-8 and back loses nothing.
  EXPECT_EQ(TextOf(opened), request);
}

TEST_F(ServiceClientTest, AnswersThatCannotBeOpenedLeaveTheTextAlone) {
  const std::vector<uint8_t> fifteen(15, 'a');
  // Each entry fails one stage further on: nothing to decode, bad Base64, valid Base64 that zlib
  // rejects, a good zlib stream with 15 bytes where the cipher needs 16, and a good stream holding
  // no bytes. In each case the caller's text must keep its old value.
  const std::string cases[] = {
      "",                                   // empty
      "%%% not base64 %%%",                 //
      Base64(Bytes("not a zlib stream")),   //
      Base64(Deflate(fifteen)),             // not whole blocks
      Base64(Deflate({})),                  // nothing enciphered
  };
  for (const std::string& answer : cases) {
    SCOPED_TRACE(answer);
    CHostWideString text(u"unchanged", -1);
    DecryptServiceResponse(qw::Utf8ToWide(answer).c_str(), text);
    EXPECT_EQ(TextOf(text), u"unchanged");
  }
  CHostWideString text(u"unchanged", -1);
  DecryptServiceResponse(nullptr, text);
  EXPECT_EQ(TextOf(text), u"unchanged");
}

// Adds a key stored in the machine's registry. The key must be gone before the next test, because
// FakeService opens requests with the supplied key unless told otherwise. Writing to the machine's
// branch is switched on just around the store and the deletion.
class RequestKeySetting : public ServiceClientTest {
 protected:
  void TearDown() override {
    qw::SetSetting("MACHINE_WRITABLE", "1");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kServiceKeyRegistryPath);
    qw::ClearSetting("MACHINE_WRITABLE");
    ServiceClientTest::TearDown();
  }
  static void Store(const std::u16string& value) {
    qw::SetSetting("MACHINE_WRITABLE", "1");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServiceKeyRegistryPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, kServiceKeyValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    qw::ClearSetting("MACHINE_WRITABLE");
  }
  static std::string Key() {
    uint8_t key[24];
    GetServiceRequestKey(key);
    // The key fills all 24 bytes and has no terminating zero, so the length has to be given.
    return std::string(reinterpret_cast<const char*>(key), 24);
  }
};

TEST_F(RequestKeySetting, TheAdministratorsKeyReplacesTheSuppliedOne) {
  EXPECT_EQ(Key(), kDefaultKey);
  Store(u"0123456789ABCDEFGHIJKLMN");
  EXPECT_EQ(Key(), "0123456789ABCDEFGHIJKLMN");
  CHostWideString enveloped;
  EncryptServiceRequest(u"under the site's key", enveloped);
  EXPECT_EQ(Open(Utf8(TextOf(enveloped)), "0123456789ABCDEFGHIJKLMN"), "under the site's key");
  // The reverse check: opened with the supplied key the text must not come out, which proves that
  // the stored key was used for the envelope and not merely returned by GetServiceRequestKey.
  EXPECT_NE(Open(Utf8(TextOf(enveloped))), "under the site's key");
}

TEST_F(RequestKeySetting, AMalformedKeyFallsBackToTheSuppliedOne) {
  // The values have 9 characters, 25 characters, 24 characters with one outside ASCII, and none.
  // The third shows that counting characters isn't enough: in UTF-8 it would take 25 bytes.
  for (const std::u16string& value : {std::u16string(u"too short"), std::u16string(u"0123456789ABCDEFGHIJKLMNO"),
                                      std::u16string(u"0123456789ABCDEFGHIJKLM\u00e9"), std::u16string()}) {
    Store(value);
    EXPECT_EQ(Key(), kDefaultKey) << Utf8(value);
  }
}

// ---- The transport library ------------------------------------------------------------------

TEST_F(ServiceClientTest, TheTransportComesFromThePluginsFolderBesideTheProgram) {
  ASSERT_NE(theApp.m_webServiceLibrary, nullptr);
  EXPECT_NE(theApp.m_pfnCallWebService, nullptr);
  EXPECT_NE(theApp.m_pfnCallWebServiceAsync, nullptr);
  EXPECT_NE(theApp.m_pfnFreeBuffer, nullptr);
  WCHAR path[1040] = {};
  GetModuleFileNameW(theApp.m_webServiceLibrary, path, 1040);
  // Comparing the full path shows which file was loaded; the function pointers above would look
  // the same for a library of that name found elsewhere.
  EXPECT_TRUE(qw::EqualsNoCase(path, qw::NativePathToWin(QUELT_PLUGIN_DIR "/HttpCallWebService.dll")));
  EXPECT_TRUE(theApp.LoadWebServiceLibrary());  // a second load changes nothing
}

// ---- Blocking calls ---------------------------------------------------------------------------

TEST_F(ServiceClientTest, EachBlockingCallSendsItsMethodAndReadsItsValue) {
  struct Case {
    const char* method;
    std::string answer;  // attributes besides Method and Result
    // The calls differ in their parameters, so small lambdas bring them to one shape. A call
    // without an out value ignores the pointer, and the preset -7 must then still be there
    // afterwards.
    std::function<int32_t(const WCHAR* request, const WCHAR* url, int32_t* value)> call;
    int32_t value;  // expected out value; -7 when the call has none
  };
  // The interval arrives in seconds and is handed out in milliseconds, so 45 becomes 45000. The
  // print count of -1 must pass through as a negative number. Both revocation checks succeed with
  // Revoked="1", one from opening and one from the timer: a successful answer is reported through
  // the out value.
  const Case cases[] = {
      {"SaveDocInfo", "", [](auto r, auto u, int32_t*) { return CallSaveDocInfo(r, u); }, -7},
      {"DecreaseOpenTimes", "", [](auto r, auto u, int32_t*) { return CallDecreaseOpenTimes(r, u); }, -7},
      {"DecreasePrintTimes", "", [](auto r, auto u, int32_t*) { return CallDecreasePrintTimes(r, u); }, -7},
      {"GetDocOpenTimes", "DocOpenTimes=\"7\"",
       [](auto r, auto u, int32_t* v) { return CallGetDocOpenTimes(r, u, nullptr, v); }, 7},
      {"GetDocPrintTimes", "DocPrintTimes=\"-1\"",
       [](auto r, auto u, int32_t* v) { return CallGetDocPrintTimes(r, u, nullptr, v); }, -1},
      {"GetRevocationIntervalTime", "RevocationIntervalTime=\"45\"",
       [](auto r, auto u, int32_t* v) { return CallGetRevocationIntervalTime(r, u, v); }, 45000},
      {"IsContentRevoked", "Revoked=\"1\"",
       [](auto r, auto u, int32_t* v) { return CallIsContentRevoked(r, u, nullptr, v, FALSE); }, 1},
      {"IsUserRevoked", "Revoked=\"1\"",
       [](auto r, auto u, int32_t* v) { return CallIsUserRevoked(r, u, v, TRUE); }, 1},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    service_.AnswerResponse(std::string("Method=\"") + c.method + "\" " + c.answer + " Result=\"1\"");
    const std::u16string request =
        Declared(u"<QXRMSRightExt version=\"1.0\"><WBSRVC_Request Method=\"" + qw::Utf8ToWide(c.method) +
                 u"\" ContentID=\"{C0DE}\" UserEmail=\"r\u00e9mi@example.com\"/></QXRMSRightExt>");
    int32_t value = -7;
    EXPECT_EQ(c.call(request.c_str(), url_.c_str(), &value), 0);
    EXPECT_EQ(value, c.value);
    const auto calls = service_.calls();
    // The service keeps its calls across the loop, so the count must grow by exactly one in each
    // round; a repeated or missing request would both be noticed.
    ASSERT_EQ(calls.size(), ++sent);
    EXPECT_EQ(calls.back().method, c.method);
    // The accented letter in the address makes this comparison cover the UTF-8 conversion of the
    // request as well.
    EXPECT_EQ(calls.back().request, Utf8(request));
  }
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(TakePosts().empty());
}

// One failure as the service or the transport gives it, and the box the
// user sees for it.
struct Failure {
  const char* name;
  // Prepares the service before the call, as an answer with an error code, a damaged answer or an
  // HTTP status.
  std::function<void(FakeService&)> answer;
  std::u16string text;
  UINT flags;
};

std::vector<Failure> SaveDocInfoFailures() {
  // Returns a function that holds its own copy of the attributes, since it is run long after this
  // function has returned.
  auto error = [](const std::string& attributes) {
    return [attributes](FakeService& s) { s.AnswerResponse("Method=\"SaveDocInfo\" Result=\"0\" " + attributes); };
  };
  // Code 1 and 11007 put ErrorDes into a sentence as the document's name, -1 shows ErrorDes alone,
  // 2 ignores it, and other codes show their number. An answer that can't be opened or read counts
  // as code 0. The percent signs in the names and texts show that service text isn't taken as a
  // format string. Status 503 becomes -2000 - 503 = -2503.
  return {
      {"transport", [](FakeService& s) { s.AnswerBody(503, "busy"); },
       u"The server has returned an error. The error code is -2503. Please contact the server administrator.", kError},
      {"content revoked", error("ErrorCode=\"1\" ErrorDes=\"50% of %s.pdf\""),
       u"'50% of %s.pdf' has been revoked. Please contact the administrator.", kInformation},
      {"certificate revoked", error("ErrorCode=\"2\" ErrorDes=\"ignored\""),
       u"Your certificate has been revoked. Please contact the administrator.", kInformation},
      {"not in the database", error("ErrorCode=\"11007\" ErrorDes=\"Report.pdf\""),
       u"Information for 'Report.pdf' doesn't exist in the database.", kError},
      {"service's own text", error("ErrorCode=\"-1\" ErrorDes=\"The quota of %d is used up.\""),
       u"The quota of %d is used up.", kError},
      {"other code", error("ErrorCode=\"4711\" ErrorDes=\"ignored\""),
       u"The server has returned an error. The error code is 4711. Please contact the server administrator.", kError},
      {"no code", error(""),
       u"The server has returned an error. The error code is 0. Please contact the server administrator.", kError},
      {"empty answer", [](FakeService& s) { s.AnswerRaw(""); },
       u"The server has returned an error. The error code is 0. Please contact the server administrator.", kError},
      {"not a response", [](FakeService& s) { s.AnswerSealed("<QXRMSRightExt><Other ErrorCode=\"1\"/></QXRMSRightExt>"); },
       u"The server has returned an error. The error code is 0. Please contact the server administrator.", kError},
      {"not sealed", [](FakeService& s) { s.AnswerRaw("plain text"); },
       u"The server has returned an error. The error code is 0. Please contact the server administrator.", kError},
  };
}

TEST_F(ServiceClientTest, EveryFailureOfACallShowsItsTableText) {
  for (const Failure& failure : SaveDocInfoFailures()) {
    SCOPED_TRACE(failure.name);
    // The answer has to be in place and the box answer queued before the call, because the call
    // blocks until the user has closed the box.
    failure.answer(service_);
    Answer();
    EXPECT_EQ(CallSaveDocInfo(u"request", url_.c_str()), 1);
    ExpectOneBox(failure.text, failure.flags);
  }
  EXPECT_TRUE(TakePosts().empty());
}

TEST_F(ServiceClientTest, FailuresOfTheOtherReportingCalls) {
  // A transport failure shows the transport's code.
  service_.AnswerBody(500, "");
  Answer();
  int32_t count = 3;
  EXPECT_EQ(CallGetDocOpenTimes(u"request", url_.c_str(), nullptr, &count), 1);
  ExpectOneBox(ServerError(WEBSERVICE_E_HTTP_STATUS_BASE - 500), kError);

  // 11007 names the document (no document: an empty name), not the service's text.
  service_.AnswerResponse("Method=\"GetDocPrintTimes\" Result=\"0\" ErrorCode=\"11007\" ErrorDes=\"row 12\"");
  Answer();
  EXPECT_EQ(CallGetDocPrintTimes(u"request", url_.c_str(), nullptr, &count), 1);
  ExpectOneBox(u"Information for '' doesn't exist in the database.", kError);

  // An address the transport refuses.
  Answer();
  EXPECT_EQ(CallDecreaseOpenTimes(u"request", u"ftp://127.0.0.1/service"), 1);
  ExpectOneBox(ServerError(WEBSERVICE_E_INVALID_ADDRESS), kError);

  // The interval is not scaled when the call fails.
  service_.AnswerResponse("Method=\"GetRevocationIntervalTime\" RevocationIntervalTime=\"9\" Result=\"0\" "
                          "ErrorCode=\"-1\" ErrorDes=\"no interval\"");
  Answer();
  int32_t interval = 0;
  EXPECT_EQ(CallGetRevocationIntervalTime(u"request", url_.c_str(), &interval), 1);
  ExpectOneBox(u"no interval", kError);
  // On success 9 would have become 9000. The value is still read from the failed answer, but the
  // conversion to milliseconds is left out.
  EXPECT_EQ(interval, 9);

  service_.AnswerResponse("Method=\"DecreasePrintTimes\" Result=\"0\" ErrorCode=\"2\"");
  Answer();
  EXPECT_EQ(CallDecreasePrintTimes(u"request", url_.c_str()), 1);
  ExpectOneBox(u"Your certificate has been revoked. Please contact the administrator.", kInformation);
}

TEST_F(ServiceClientTest, RevocationChecksWhileOpeningReportTheirFailures) {
  int32_t revoked = 5;
  // The last argument FALSE marks a check made while opening a document. Such a check returns 1
  // and shows a box, while the same failure with TRUE goes to the revocation hook.
  service_.AnswerBody(502, "");
  Answer();
  EXPECT_EQ(CallIsContentRevoked(u"request", url_.c_str(), nullptr, &revoked, FALSE), 1);
  ExpectOneBox(ServerError(-2502), kError);

  service_.AnswerResponse("Method=\"IsContentRevoked\" Result=\"0\" ErrorCode=\"11007\" ErrorDes=\"row\"");
  Answer();
  EXPECT_EQ(CallIsContentRevoked(u"request", url_.c_str(), nullptr, &revoked, FALSE), 1);
  ExpectOneBox(u"Information for '' doesn't exist in the database.", kError);

  // The user check keeps the service's text for 11007.
  service_.AnswerResponse("Method=\"IsUserRevoked\" Result=\"0\" ErrorCode=\"11007\" ErrorDes=\"alice\"");
  Answer();
  EXPECT_EQ(CallIsUserRevoked(u"request", url_.c_str(), &revoked, FALSE), 1);
  ExpectOneBox(u"Information for 'alice' doesn't exist in the database.", kError);
  EXPECT_TRUE(g_revocations.empty());
}

TEST_F(ServiceClientTest, RevocationChecksFromTheTimerRevokeInsteadOfShowing) {
  struct Case {
    const char* name;
    bool userCheck;
    bool hook;           // a revocation is installed
    int32_t carriedOut;  // what it answers
    std::function<void(FakeService&)> answer;
    int32_t result;
    // The preset 5 tells "left alone" from "set to 0". It survives only where the transport failed
    // and the revocation was carried out.
    int32_t revoked;  // after the call (preset 5)
    int32_t code;
    std::u16string text;
  };
  // With a transport failure the hook decides: answer 1 gives result 1 and leaves the out value at
  // 5, answer 0 gives result 0 and sets it to 0. With an answer of Result="0" the call returns 0
  // either way; Revoked="1" is kept if the hook answered 1 and turned into 0 if it didn't, as the
  // 11007 case shows. The text there is empty because no document was passed.
  const Case cases[] = {
      {"transport, revoked", false, true, 1, [](FakeService& s) { s.AnswerBody(500, ""); }, 1, 5, -2500, u""},
      {"transport, not revoked", false, true, 0, [](FakeService& s) { s.AnswerBody(500, ""); }, 0, 0, -2500, u""},
      {"user transport, not revoked", true, true, 0, [](FakeService& s) { s.AnswerBody(504, ""); }, 0, 0, -2504, u""},
      {"11007 names the document", false, true, 0,
       [](FakeService& s) {
         s.AnswerResponse("Method=\"IsContentRevoked\" Revoked=\"1\" Result=\"0\" ErrorCode=\"11007\" ErrorDes=\"x\"");
       },
       0, 0, 11007, u""},
      {"result 0, revoked", false, true, 1,
       [](FakeService& s) {
         s.AnswerResponse("Method=\"IsContentRevoked\" Revoked=\"1\" Result=\"0\" ErrorCode=\"1\" ErrorDes=\"Doc\"");
       },
       0, 1, 1, u"Doc"},
      {"user result 0", true, true, 0,
       [](FakeService& s) {
         s.AnswerResponse("Method=\"IsUserRevoked\" Result=\"0\" ErrorCode=\"-1\" ErrorDes=\"Account closed\"");
       },
       0, 0, -1, u"Account closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_revocations.clear();
    g_revocationResult = c.carriedOut;
    // Installed anew for each case, together with the answer it will give, since both are globals
    // shared by the whole loop.
    SetRevokeActiveDocumentHook(c.hook ? &RecordRevocation : nullptr);
    c.answer(service_);
    int32_t revoked = 5;
    const int32_t result = c.userCheck ? CallIsUserRevoked(u"request", url_.c_str(), &revoked, TRUE)
                                       : CallIsContentRevoked(u"request", url_.c_str(), nullptr, &revoked, TRUE);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(revoked, c.revoked);
    // One failed check must lead to one revocation, and both close flags are 1 whichever of the
    // two checks made it.
    ASSERT_EQ(g_revocations.size(), 1u);
    EXPECT_EQ(g_revocations[0].closeFlag1, 1);
    EXPECT_EQ(g_revocations[0].closeFlag2, 1);
    EXPECT_EQ(g_revocations[0].code, c.code);
    EXPECT_EQ(g_revocations[0].text, c.text);
  }
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(TakePosts().empty());
}

TEST_F(ServiceClientTest, WithoutARevocationInstalledAFailedTimerCheckRevokesNothing) {
  service_.AnswerBody(500, "");
  int32_t revoked = 5;
  EXPECT_EQ(CallIsContentRevoked(u"request", url_.c_str(), nullptr, &revoked, TRUE), 0);
  EXPECT_EQ(revoked, 0);
  // The answer claims Revoked="1", yet the out value must end as 0: with no hook to carry the
  // revocation out, the check reports the document or user as not revoked.
  service_.AnswerResponse("Method=\"IsUserRevoked\" Revoked=\"1\" Result=\"0\" ErrorCode=\"2\"");
  revoked = 5;
  EXPECT_EQ(CallIsUserRevoked(u"request", url_.c_str(), &revoked, TRUE), 0);
  EXPECT_EQ(revoked, 0);
  EXPECT_TRUE(Boxes().empty());
}

// ---- The extended configuration --------------------------------------------------------------

TEST_F(ServiceClientTest, ExConfigurationHandsBackTheOpenedAnswer) {
  const std::string answer = Response("Method=\"GetExConfiguration\" Plaintext=\"&lt;RMSServer/&gt;\" Result=\"1\"");
  service_.AnswerSealed(answer);
  CHostWideString response(u"unchanged", -1);
  EXPECT_EQ(CallGetExConfiguration(u"the request", url_.c_str(), TRUE, nullptr, response), 0);
  // The whole opened document comes back, not just its Plaintext attribute, and the escaped markup
  // inside it is still escaped.
  EXPECT_EQ(Utf8(TextOf(response)), answer);
  ASSERT_EQ(service_.calls().size(), 1u);
  EXPECT_EQ(service_.calls()[0].method, "GetExConfiguration");
  EXPECT_EQ(service_.calls()[0].request, "the request");
  // A successful call also enters the address in the list of known log servers; the failing calls
  // in the tests below leave it out.
  EXPECT_TRUE(theApp.IsKnownLogServer(url_.c_str()));
}

TEST_F(ServiceClientTest, EachNewLogServerHasTheUsageLogFlushedOnce) {
  FakeService second;
  ASSERT_TRUE(second.valid());
  service_.AnswerResponse("Method=\"GetExConfiguration\" Result=\"1\"");
  second.AnswerResponse("Method=\"GetExConfiguration\" Result=\"1\"");
  EXPECT_FALSE(theApp.IsKnownLogServer(url_.c_str()));
  CHostWideString response;
  const std::u16string upper = qw::ToUpper(url_);  // the same server
  // Five calls to two servers. The repeated address and its upper-case form are the first server
  // again, so two flush messages are expected, one for the first success of each server.
  for (const std::u16string& address : {url_, url_, upper, second.Url(), second.Url()})
    EXPECT_EQ(CallGetExConfiguration(u"request", address.c_str(), TRUE, nullptr, response), 0);
  const auto posts = TakePosts();
  ASSERT_EQ(posts.size(), 2u);
  for (const Post& post : posts) {
    EXPECT_EQ(post.message, kFlushUsageLogMessage);
    EXPECT_EQ(post.code, 0);
    EXPECT_FALSE(post.hasText);
  }
  EXPECT_TRUE(theApp.IsKnownLogServer(upper.c_str()));
  EXPECT_TRUE(theApp.IsKnownLogServer(second.Url().c_str()));
}

TEST_F(ServiceClientTest, ExConfigurationFailuresArePostedWhenAsked) {
  CHostWideString response(u"unchanged", -1);
  service_.AnswerBody(500, "");
  EXPECT_EQ(CallGetExConfiguration(u"request", url_.c_str(), TRUE, nullptr, response), -2500);
  // Same failure and same return value, but with FALSE nothing is posted, so a single message for
  // both calls is right. Unlike the blocking calls above, this one returns the transport's code
  // itself and shows no box.
  EXPECT_EQ(CallGetExConfiguration(u"request", url_.c_str(), FALSE, nullptr, response), -2500);
  auto posts = TakePosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].message, kServiceErrorMessage);
  EXPECT_EQ(posts[0].code, -2500);
  EXPECT_FALSE(posts[0].hasText);

  // An empty answer is a failure of its own, and the server is not a log server.
  service_.AnswerRaw("");
  // An answer without text returns 1 and isn't posted, even though posting was asked for; the
  // caller's text is left untouched.
  EXPECT_EQ(CallGetExConfiguration(u"request", url_.c_str(), TRUE, nullptr, response), 1);
  EXPECT_TRUE(TakePosts().empty());
  EXPECT_EQ(TextOf(response), u"unchanged");
  EXPECT_FALSE(theApp.IsKnownLogServer(url_.c_str()));
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ServiceClientTest, SignallingTheCancelEventEndsAnExConfigurationCall) {
  service_.Stall();
  // A manual-reset event, so it stays signalled whenever the call gets round to waiting on it.
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int32_t> result{0};
  std::thread caller([&] {
    CHostWideString response(u"unchanged", -1);
    result = CallGetExConfiguration(u"request", url_.c_str(), TRUE, &cancel, response);
    EXPECT_EQ(TextOf(response), u"unchanged");
  });
  // The signal must meet a call in progress. Waiting until the service has recorded the request
  // makes sure the client is already waiting for its answer.
  ASSERT_TRUE(service_.WaitForCalls(1));
  SetEvent(cancel);
  caller.join();
  // The caller was given a pointer to this handle, so it can be closed only after the thread has
  // been joined.
  CloseHandle(cancel);
  EXPECT_EQ(result.load(), WEBSERVICE_E_CANCELLED);
  const auto posts = TakePosts();
  // A cancellation is posted like other transport failures, because the call was made with posting
  // on.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].code, WEBSERVICE_E_CANCELLED);
  EXPECT_FALSE(theApp.IsKnownLogServer(url_.c_str()));
}

// ---- Usage records ---------------------------------------------------------------------------

TEST_F(ServiceClientTest, LogUserOperationSendsTheRecordAndPostsFailuresWhenAsked) {
  // Makes the test's own server the one with a log database. The connection and table in the
  // expected request come from LogDatabase.
  g_logServer = url_;
  SetServerConfigQueries(&kQueries);
  std::u16string ip;
  // The record contains the machine's own address, which differs from one machine to the next, so
  // the expected text is built from the same lookup.
  GetLocalIPv4Address(ip);

  service_.AnswerResponse("Method=\"LogUserOperation\" Result=\"1\"");
  EXPECT_EQ(CallLogUserOperation(u"alice@example.com", u"Printed", u"Plan.pdf", u"Office", u"1-3", 2, u"Success",
                                 url_.c_str(), TRUE, u"2024-03-07 09:05:00"),
            0);
  ASSERT_EQ(service_.calls().size(), 1u);
  EXPECT_EQ(service_.calls()[0].method, "LogUserOperation");
  EXPECT_EQ(service_.calls()[0].request,
            Utf8(Declared(u"<QXRMSRightExt version=\"1\"><WBSRVC_Request Method=\"LogUserOperation\" "
                          u"ConnectionInfo=\"Server=db;Database=usage\" Table=\"UsageLog\" User=\"alice@example.com\" "
                          u"IP=\"" + ip + u"\" Action=\"Printed\" FileName=\"Plan.pdf\" PrinterName=\"Office\" "
                          u"PrintRange=\"1-3\" Copies=\"2\" Datetime=\"2024-03-07 09:05:00\" Result=\"Success\"/>"
                          u"</QXRMSRightExt>")));
  EXPECT_TRUE(TakePosts().empty());

  service_.AnswerResponse("Method=\"LogUserOperation\" Result=\"0\" ErrorCode=\"-1\" ErrorDes=\"Log table full\"");
  // The failure is returned as 1 in any case; the argument after the address decides whether it is
  // also posted. The same answer is used for the next call with TRUE, which then posts code -1 and
  // the service's text.
  EXPECT_EQ(CallLogUserOperation(u"a", u"Opened", u"f", u"", u"", 0, u"Success", url_.c_str(), FALSE, nullptr), 1);
  EXPECT_TRUE(TakePosts().empty());
  EXPECT_EQ(CallLogUserOperation(u"a", u"Opened", u"f", u"", u"", 0, u"Success", url_.c_str(), TRUE, nullptr), 1);
  auto posts = TakePosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].code, -1);
  EXPECT_EQ(posts[0].text, u"Log table full");

  service_.AnswerBody(500, "");
  // The return value is 1 here too, while the transport's own code travels in the posted message.
  // CallGetExConfiguration differs in returning that code.
  EXPECT_EQ(CallLogUserOperation(u"a", u"Opened", u"f", u"", u"", 0, u"Success", url_.c_str(), TRUE, nullptr), 1);
  posts = TakePosts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].code, -2500);
  EXPECT_FALSE(posts[0].hasText);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ServiceClientTest, LogUserOperationWithoutTheServersLogDatabaseSendsNothing) {
  g_logServer = u"http://elsewhere/qxrmsext/qxrmsextservice.asmx";
  SetServerConfigQueries(&kQueries);
  service_.AnswerResponse("Method=\"LogUserOperation\" Result=\"1\"");
  // The lookup of the log database comes first. Without one the call returns 1 before it contacts
  // the server, and although posting is on, nothing is posted.
  EXPECT_EQ(CallLogUserOperation(u"a", u"Opened", u"f", u"", u"", 0, u"Success", url_.c_str(), TRUE, nullptr), 1);
  EXPECT_TRUE(service_.calls().empty());
  EXPECT_TRUE(TakePosts().empty());
}

// ---- Log-server probes -----------------------------------------------------------------------

TEST_F(ServiceClientTest, GetLogInfoCountAsksTheServerWhetherItLogs) {
  service_.AnswerResponse("Method=\"GetLogInfoCount\" Result=\"1\"");
  EXPECT_TRUE(CallGetLogInfoCount(url_.c_str()));
  ASSERT_EQ(service_.calls().size(), 1u);
  EXPECT_EQ(service_.calls()[0].method, "GetLogInfoCount");
  EXPECT_EQ(service_.calls()[0].request,
            Utf8(Declared(u"<QXRMSRightExt version=\"1\"><WBSRVC_Request Method=\"GetLogInfoCount\"/></QXRMSRightExt>")));

  service_.AnswerResponse("Method=\"GetLogInfoCount\" Result=\"0\" ErrorCode=\"-1\" ErrorDes=\"no log\"");
  EXPECT_FALSE(CallGetLogInfoCount(url_.c_str()));
  service_.AnswerRaw("");
  EXPECT_FALSE(CallGetLogInfoCount(url_.c_str()));
  service_.AnswerBody(500, "");
  EXPECT_FALSE(CallGetLogInfoCount(url_.c_str()));
  EXPECT_FALSE(CallGetLogInfoCount(u""));
  EXPECT_FALSE(CallGetLogInfoCount(nullptr));
  // One success and three failures reached the server. The empty and the null address are refused
  // without a request, or the count would be higher.
  EXPECT_EQ(service_.calls().size(), 4u);
  // Nothing is shown or posted, and every registration is gone again.
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(TakePosts().empty());
  EXPECT_EQ(HostPtrArrayGetSize(theApp.m_cancelEvents), 0);
}

TEST_F(ServiceClientTest, SignallingAllCancelEventsEndsAPendingProbe) {
  service_.Stall();
  // Preset to a value the call can't give, so FALSE at the end must have come from the probe
  // itself.
  std::atomic<int> result{-1};
  std::thread probe([&] { result = CallGetLogInfoCount(url_.c_str()); });
  ASSERT_TRUE(service_.WaitForCalls(1));
  // The probe registered its event before it called.
  EXPECT_EQ(HostPtrArrayGetSize(theApp.m_cancelEvents), 1);
  // Signals all registered events; the pointer isn't needed for that. The probe then ends and
  // removes its own registration, so the array is empty once the thread has been joined.
  theApp.SignalCancelEvents(TRUE, FALSE, nullptr);
  probe.join();
  EXPECT_EQ(result.load(), FALSE);
  EXPECT_EQ(HostPtrArrayGetSize(theApp.m_cancelEvents), 0);
}

// ---- The application object's lists ------------------------------------------------------------

TEST_F(ServiceClientTest, KnownLogServersIgnoreLetterCase) {
  const std::u16string address = url_ + u"/known";
  EXPECT_FALSE(theApp.IsKnownLogServer(address.c_str()));
  theApp.AddKnownLogServer(address.c_str());
  EXPECT_TRUE(theApp.IsKnownLogServer(qw::ToUpper(address).c_str()));
  // The whole address is compared, not its beginning, so a longer address isn't known because a
  // shorter one is.
  EXPECT_FALSE(theApp.IsKnownLogServer((address + u"x").c_str()));
  EXPECT_FALSE(theApp.IsKnownLogServer(nullptr));

  // Probe threads test and add at the same time.
  std::vector<std::thread> threads;
  // Eight threads add the same hundred addresses, the odd ones in upper case, so they meet on
  // equal entries as well as on a growing list. Each checks an address right after adding it,
  // which must succeed whatever the others are doing.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::u16string one = address + u"/" + qw::Utf8ToWide(std::to_string(i));
        theApp.AddKnownLogServer(t % 2 ? qw::ToUpper(one).c_str() : one.c_str());
        EXPECT_TRUE(theApp.IsKnownLogServer(one.c_str()));
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST_F(ServiceClientTest, CancelEventsAreSignalledAllOrRemovedOneByOne) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE none = nullptr;
  // The array holds pointers to handle variables, not handles. One variable contains a null
  // handle, and one is registered twice to show that removal takes a single entry.
  for (HANDLE* slot : {&first, &second, &none, &first}) HostPtrArrayAdd(theApp.m_cancelEvents, slot);

  theApp.SignalCancelEvents(FALSE, TRUE, &first);  // the first registration only
  ASSERT_EQ(HostPtrArrayGetSize(theApp.m_cancelEvents), 3);
  EXPECT_EQ(HostPtrArrayGetAt(theApp.m_cancelEvents, 0), &second);
  // After the removal the order is second, none, first: the later entries moved up and the second
  // registration of the same variable is still there.
  EXPECT_EQ(HostPtrArrayGetAt(theApp.m_cancelEvents, 2), &first);
  theApp.SignalCancelEvents(FALSE, FALSE, &second);  // neither flag: nothing
  EXPECT_EQ(HostPtrArrayGetSize(theApp.m_cancelEvents), 3);
  // Neither the removal nor the call without flags may signal anything, so both waits so far must
  // time out at once.
  EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  theApp.SignalCancelEvents(TRUE, TRUE, &second);  // signal all wins and removes nothing
  EXPECT_EQ(HostPtrArrayGetSize(theApp.m_cancelEvents), 3);
  // Both events are signalled although a null handle is registered as well.
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);

  // The entries point at local variables, so the array is emptied before the handles are closed
  // and the variables go out of scope.
  HostPtrArrayRemoveAll(theApp.m_cancelEvents);
  CloseHandle(first);
  CloseHandle(second);

  // Without the array (before Init) nothing happens.
  PtrArray saved = std::exchange(theApp.m_cancelEvents, nullptr);
  theApp.SignalCancelEvents(TRUE, FALSE, nullptr);
  // The array has to be put back, because TearDown destroys whatever theApp holds.
  theApp.m_cancelEvents = saved;
}

// ---- Showing and posting errors ------------------------------------------------------------------

TEST_F(ServiceClientTest, ReportedErrorsUseTheOwnerGivenOrTheDialogParent) {
  // Given a title of its own so that the caption check can tell the owner's title from the host's.
  HWND owner = CreateWindowExW(0, u"QueltTestOwner", u"Owner", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  Answer();
  ReportServiceError(2, nullptr, owner);
  Answer();
  // Code -1 shows the supplied text as it is, so with a null text the box is still shown, with
  // nothing in it. Without an owner the dialog parent takes its place.
  ReportServiceError(-1, nullptr, nullptr);
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].owner, owner);
  EXPECT_EQ(boxes[0].caption, kTitle);  // the host's title, not the owner's
  EXPECT_EQ(boxes[1].owner, GetDialogParentWindow());
  EXPECT_EQ(boxes[1].text, u"");
  DestroyWindow(owner);
}

TEST_F(ServiceClientTest, PostedErrorsCarryTheCodeAndACopyOfTheText) {
  const std::u16string text = u"'Plan.pdf' \u00e9";
  PostServiceError(1, text.c_str());
  // An empty text is posted as no text at all, just like a null pointer, so the receiver sees a
  // null parameter for both.
  PostServiceError(-2500, u"");
  PostServiceError(11007, nullptr);
  const auto posts = TakePosts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].message, kServiceErrorMessage);
  EXPECT_EQ(posts[0].code, 1);
  EXPECT_EQ(posts[0].text, text);
  EXPECT_EQ(posts[1].code, -2500);
  EXPECT_FALSE(posts[1].hasText);
  EXPECT_EQ(posts[2].code, 11007);
  EXPECT_FALSE(posts[2].hasText);

  // Without the message window nothing is posted and nothing is shown.
  DestroyWindow(messageWindow_);
  // Cleared so that TearDown doesn't use the destroyed window.
  messageWindow_ = nullptr;
  PostServiceError(2, u"lost without a window");
  EXPECT_TRUE(Boxes().empty());
  MSG msg;
  // With a null window the search covers messages for the whole thread, so an error posted without
  // a window would be found too.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, kServiceErrorMessage, kServiceErrorMessage, PM_REMOVE));
}

}  // namespace
