// The transport library as the plug-in uses it, loaded from the plugins
// folder, against a real HTTP(S) server on the loopback playing the service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StateDir.h"
#include "webservice/HttpCallWebService.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/sync.h"
#include "win32/text.h"

namespace {

// Upper bound for anything that should end at once; never a measurement.
constexpr DWORD kPatience = 30000;

// The envelope matters to the byte: the answers below are refused when the declaration is absent
// or when a line end follows the closing tag.
constexpr char kHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><string xmlns=\"http://tempuri.org/\">";
constexpr char kTail[] = "</string>";
// Puts the text in verbatim, without escaping. The caller writes entities itself, and the
// malformed cases rely on this to get raw markup or bad bytes into the element.
std::string Wrap(const std::string& text) { return kHead + text + kTail; }

// ---- The library, loaded as the plug-in loads it ----------------------------------

struct Transport {
  // The module is not unloaded again, so the three pointers stay usable for the rest of the
  // process.
  HMODULE module = nullptr;
  PFN_CallWebService call = nullptr;
  PFN_CallWebServiceAsync callAsync = nullptr;
  PFN_FreeBuffer freeBuffer = nullptr;
};

// Loads on first use and then hands out the same table. Initialisation of a local static is
// thread-safe in C++, which counts here because Background threads come through this function too.
// A failed load or lookup leaves null pointers behind, and SetUp turns those into failures before
// a test body calls through them.
const Transport& Library() {
  static const Transport transport = [] {
    Transport t;
    const std::u16string path = qw::NativePathToWin(QUELT_PLUGIN_DIR "/HttpCallWebService.dll");
    t.module = LoadLibraryW(path.c_str());
    if (!t.module) return t;
    t.call = reinterpret_cast<PFN_CallWebService>(GetProcAddress(t.module, "CallWebService"));
    t.callAsync = reinterpret_cast<PFN_CallWebServiceAsync>(GetProcAddress(t.module, "CallWebServiceAsync"));
    t.freeBuffer = reinterpret_cast<PFN_FreeBuffer>(GetProcAddress(t.module, "FreeBuffer"));
    return t;
  }();
  return transport;
}

// One call's outcome, the answer copied out and freed.
struct Outcome {
  int code = 0;
  // Tells an answer pointer that was set from one left null; the text is empty in both cases when
  // the service answers with an empty string.
  bool hasText = false;
  std::u16string text;
};

// Copies the answer before giving the buffer back, since the memory belongs to the library and
// must be released by its own function. That function takes the address of the pointer and is
// expected to null it. The check is an EXPECT because an ASSERT cannot be used in a function that
// returns a value.
Outcome Finish(int code, LPWSTR answer) {
  Outcome outcome{code, answer != nullptr, answer ? std::u16string(answer) : std::u16string()};
  Library().freeBuffer(&answer);
  EXPECT_EQ(answer, nullptr);
  return outcome;
}

// Blocks until the library returns. The wide address is held in a local so that its buffer
// outlives the call.
Outcome Call(const std::string& address, const char16_t* method, const std::u16string& request) {
  LPWSTR answer = nullptr;
  const std::u16string wideAddress = qw::Utf8ToWide(address);
  const int code = Library().call(wideAddress.c_str(), method, request.c_str(), &answer, WEBSERVICE_FORM_POST);
  return Finish(code, answer);
}

// Like Call, with the cancel argument handed on untouched: it may be null, point to a null handle
// or point to an event.
Outcome CallAsync(const std::string& address, const char16_t* method, const std::u16string& request,
                  HANDLE* cancel) {
  LPWSTR answer = nullptr;
  const std::u16string wideAddress = qw::Utf8ToWide(address);
  const int code =
      Library().callAsync(wideAddress.c_str(), method, request.c_str(), &answer, WEBSERVICE_FORM_POST, cancel);
  return Finish(code, answer);
}

// Runs a call on a thread of its own (CreateThread), for calls that stall.
class Background {
 public:
  // The thread gets `this` and may run before the constructor returns, so it is started in the
  // body, when the members are already initialised. The object must stay at its address while the
  // thread lives.
  explicit Background(std::function<Outcome()> call) : call_(std::move(call)) {
    thread_ = CreateThread(nullptr, 0, &Background::Run, this, 0, nullptr);
  }
  // Waits without a limit, so the thread cannot outlive the members it writes or the locals its
  // call captured by reference. Something else has to end a stalled call, such as a cancel event
  // or a time-out.
  ~Background() {
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
  }
  // Zero milliseconds merely polls. Read outcome() after this has returned true: until then the
  // thread may still be writing it.
  bool Ended(DWORD milliseconds) { return WaitForSingleObject(thread_, milliseconds) == WAIT_OBJECT_0; }
  const Outcome& outcome() const { return outcome_; }

 private:
  static DWORD Run(LPVOID self) {
    auto* me = static_cast<Background*>(self);
    me->outcome_ = me->call_();
    return 0;
  }
  std::function<Outcome()> call_;
  Outcome outcome_;
  HANDLE thread_ = nullptr;
};

// ---- The service stand-in --------------------------------------------------------------

struct Received {
  std::string path;
  std::string contentType;
  std::string body;
  // Separates a missing form parameter from an empty one. `body` keeps the raw bytes, while
  // `request` is the value after the server has decoded it.
  bool hasRequest = false;
  std::string request;
};

// Answers POSTs with the current handler and records what came in. A
// handler may stall until the test releases it.
class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Takes the server from outside so that the HTTPS test can pass an SSLServer. The port is bound
  // here, before the thread starts, so Address() is right as soon as the constructor is done.
  explicit FakeService(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {
    // The request is recorded before the handler runs, so WaitForRequests can see one that is
    // still stalled. The handler is copied under the lock and called outside it: Stall's handler
    // takes the same non-recursive mutex and would otherwise deadlock, and a stalled request would
    // block received().
    server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back({request.path, request.get_header_value("Content-Type"), request.body,
                             request.has_param("request"), request.get_param_value("request")});
        handler = handler_;
      }
      changed_.notify_all();
      handler(request, response);
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  // The order matters: stalled handlers are released first, because the server's thread cannot be
  // joined while one of them still waits. The wait for the accept loop is bounded at roughly three
  // seconds.
  ~FakeService() {
    Release();
    // stop() before the accept loop runs would be lost.
    for (int i = 0; i < 3000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    thread_.join();
  }

  bool valid() const { return port_ > 0; }
  std::string Address(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/qxrmsext/qxrmsextservice.asmx";
  }
  // Applies to requests that arrive from now on; one already being handled keeps the copy it took.
  void Answer(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  void AnswerText(const std::string& text) { AnswerBody(200, Wrap(text)); }
  void AnswerBody(int status, const std::string& body) {
    // Captured by value, because the handler runs later on a server thread, when the caller's
    // strings may be gone.
    Answer([status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "text/xml; charset=utf-8");
    });
  }
  // Holds every request until Release (or the patience runs out).
  void Stall() {
    Answer([this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock<std::mutex> lock(mutex_);
      // The wait gives up the mutex, so Release and received() still work during a stall.
      // `released_` is not reset, so after a Release later stalls answer at once.
      changed_.wait_for(lock, std::chrono::milliseconds(kPatience), [this] { return released_; });
      response.set_content(Wrap("late"), "text/xml");
    });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Counts the requests since the service was built, not since the last call, and returns false
  // when the patience runs out first.
  bool WaitForRequests(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(kPatience), [&] { return received_.size() >= count; });
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Until a test sets an answer, requests get HTTP 500, so a forgotten setup shows up as an error
  // code.
  Handler handler_ = [](const httplib::Request&, httplib::Response& response) { response.status = 500; };
  std::vector<Received> received_;
  bool released_ = false;
};

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The loopback service must never be reached through a proxy.
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    // Both spellings are set, replacing inherited values, because HTTP clients differ in which one
    // they read. This runs before the fixture first loads the library.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
  void SetUp() override {
    // Checked first so that a failed load is reported with its own error instead of as missing
    // functions. A fatal failure here keeps the test body from running.
    ASSERT_NE(Library().module, nullptr) << qw::LastModuleLoadError();
    ASSERT_NE(Library().call, nullptr);
    ASSERT_NE(Library().callAsync, nullptr);
    ASSERT_NE(Library().freeBuffer, nullptr);
    ASSERT_TRUE(service_.valid());
  }
  void TearDown() override {
    // Runs after failed tests too, so that a 200 ms time-out or a 1000-byte cap does not carry
    // over into the next test.
    for (const char* name : {"WEBSERVICE_CONNECT_TIMEOUT_MS", "WEBSERVICE_TIMEOUT_MS", "WEBSERVICE_MAX_ANSWER_BYTES",
                             "WEBSERVICE_CA_FILE"}) {
      qw::ClearSetting(name);
    }
  }
  // Each test gets a new fixture object and with it a new server and port, so the counts of
  // received requests start at zero.
  FakeService service_;
};

// ---- The wire form ---------------------------------------------------------------------

TEST_F(TransportTest, PostsTheUrlEncodedRequestToTheMethodAndReturnsTheAnswer) {
  // The answer holds '+', '/' and '=' to show that it comes back as sent: form decoding applies to
  // the request, not to the answer.
  service_.AnswerText("eJzLSM3JyQcABiwCFQ==+/");
  // Mixes form-reserved characters with text of two, three and four UTF-8 bytes. U+00E4 becomes C3
  // A4, U+20AC becomes E2 82 AC, and the surrogate pair of U+1F600 must be joined into F0 9F 98 80
  // rather than encoded as two halves.
  const std::u16string request = u"a+b/c= d&e%f\u00e4\u20ac\U0001F600";
  const Outcome outcome = Call(service_.Address(), u"GetDocOpenTimes", request);
  EXPECT_EQ(outcome.code, WEBSERVICE_OK);
  EXPECT_EQ(outcome.text, u"eJzLSM3JyQcABiwCFQ==+/");

  const auto received = service_.received();
  ASSERT_EQ(received.size(), 1u);
  // The method is appended to the service address as one more path segment.
  EXPECT_EQ(received[0].path, "/qxrmsext/qxrmsextservice.asmx/GetDocOpenTimes");
  EXPECT_EQ(received[0].contentType, "application/x-www-form-urlencoded");
  // Every reserved byte percent-encoded, so '+' is not taken for a blank.
  EXPECT_EQ(received[0].body, "request=a%2Bb%2Fc%3D%20d%26e%25f%C3%A4%E2%82%AC%F0%9F%98%80");
  ASSERT_TRUE(received[0].hasRequest);
  EXPECT_EQ(received[0].request, qw::WideToUtf8(request));
}

TEST_F(TransportTest, EmptyRequestAndEmptyAnswer) {
  service_.AnswerText("");
  const Outcome outcome = Call(service_.Address(), u"SaveDocInfo", u"");
  EXPECT_EQ(outcome.code, WEBSERVICE_OK);
  EXPECT_TRUE(outcome.hasText);  // an empty text, not none
  EXPECT_EQ(outcome.text, u"");
  const auto received = service_.received();
  ASSERT_EQ(received.size(), 1u);
  // The parameter is sent even when it has no value.
  EXPECT_EQ(received[0].body, "request=");
}

struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  // HTTP failures are expected as the base minus the status, so 404 and 500 give different codes.
  int code;
  std::u16string text;
};

// Each row swaps the service's answer and calls again. An answer is taken when the status is 200
// and the body is exactly the expected envelope around plain character data; otherwise the caller
// gets a code and no text at all.
TEST_F(TransportTest, AcceptsOnlyTheAnswerDocument) {
  const std::string html = "<html><body>Server Error</body></html>";
  // In the entity row &#65; and &#x42; give A and B, and &#x1F600; becomes a surrogate pair. XML
  // turns literal CR LF and lone CR into LF, but a CR written as &#13; survives, hence the final
  // \r. A bare '>' is legal while "]]>" is not. C3 followed by '(' lacks its continuation byte,
  // and C0 AF is an overlong '/'. The rows with control and zero bytes give a length, since a
  // plain literal would end at the zero.
  const AnswerCase cases[] = {
      {"entities", 200, Wrap("&lt;a&gt; &amp; &quot;b&apos; &#65;&#x42;&#x1F600;"), WEBSERVICE_OK,
       u"<a> & \"b' AB\U0001F600"},
      {"raw UTF-8 and '>'", 200, Wrap("\xC3\xA4>"), WEBSERVICE_OK, u"\u00e4>"},
      {"line ends normalised", 200, Wrap("a\r\nb\rc\nd&#13;"), WEBSERVICE_OK, u"a\nb\nc\nd\r"},
      {"HTTP 500 with a good body", 500, Wrap("x"), WEBSERVICE_E_HTTP_STATUS_BASE - 500, u""},
      {"HTTP 404", 404, "", WEBSERVICE_E_HTTP_STATUS_BASE - 404, u""},
      {"HTTP 204", 204, "", WEBSERVICE_E_HTTP_STATUS_BASE - 204, u""},
      {"empty body", 200, "", WEBSERVICE_E_BAD_ANSWER, u""},
      {"garbage", 200, "hello", WEBSERVICE_E_BAD_ANSWER, u""},
      {"HTML page", 200, html, WEBSERVICE_E_BAD_ANSWER, u""},
      {"other namespace", 200,
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><string xmlns=\"http://example.org/\">x</string>",
       WEBSERVICE_E_BAD_ANSWER, u""},
      {"no declaration", 200, "<string xmlns=\"http://tempuri.org/\">x</string>", WEBSERVICE_E_BAD_ANSWER, u""},
      {"trailing line end", 200, Wrap("x") + "\r\n", WEBSERVICE_E_BAD_ANSWER, u""},
      {"cut off", 200, std::string(kHead) + "x</str", WEBSERVICE_E_BAD_ANSWER, u""},
      {"nested element", 200, Wrap("<b>x</b>"), WEBSERVICE_E_BAD_ANSWER, u""},
      {"bare ampersand", 200, Wrap("a & b"), WEBSERVICE_E_BAD_ANSWER, u""},
      {"unknown entity", 200, Wrap("&nbsp;"), WEBSERVICE_E_BAD_ANSWER, u""},
      {"unterminated reference", 200, Wrap("&#65"), WEBSERVICE_E_BAD_ANSWER, u""},
      {"reference to zero", 200, Wrap("&#0;"), WEBSERVICE_E_BAD_ANSWER, u""},
      {"reference to a surrogate", 200, Wrap("&#xD800;"), WEBSERVICE_E_BAD_ANSWER, u""},
      {"reference out of range", 200, Wrap("&#x110000;"), WEBSERVICE_E_BAD_ANSWER, u""},
      {"raw control character", 200, Wrap(std::string("a\x01", 2)), WEBSERVICE_E_BAD_ANSWER, u""},
      {"raw zero byte", 200, Wrap(std::string("a\0b", 3)), WEBSERVICE_E_BAD_ANSWER, u""},
      {"invalid UTF-8", 200, Wrap("\xC3("), WEBSERVICE_E_BAD_ANSWER, u""},
      {"overlong UTF-8", 200, Wrap("\xC0\xAF"), WEBSERVICE_E_BAD_ANSWER, u""},
      {"CDATA end", 200, Wrap("]]>"), WEBSERVICE_E_BAD_ANSWER, u""},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    service_.AnswerBody(c.status, c.body);
    const Outcome outcome = Call(service_.Address(), u"GetExConfiguration", u"q");
    EXPECT_EQ(outcome.code, c.code);
    // A failed call must leave the answer pointer null, not set to an empty string.
    EXPECT_EQ(outcome.hasText, c.code == WEBSERVICE_OK);
    EXPECT_EQ(outcome.text, c.text);
  }
}

// Status 307 keeps the method and body, so a client that followed it would POST again and get
// "moved". The code and the count of one request both show that it stopped at the first answer.
TEST_F(TransportTest, RedirectIsNotFollowed) {
  service_.Answer([](const httplib::Request& request, httplib::Response& response) {
    if (request.path.ends_with("/Elsewhere")) {
      response.set_content(Wrap("moved"), "text/xml");
    } else {
      response.set_redirect("/qxrmsext/qxrmsextservice.asmx/Elsewhere", 307);
    }
  });
  EXPECT_EQ(Call(service_.Address(), u"IsUserRevoked", u"q").code, WEBSERVICE_E_HTTP_STATUS_BASE - 307);
  EXPECT_EQ(service_.received().size(), 1u);
}

// ---- Failures of the network -----------------------------------------------------------

TEST_F(TransportTest, AnswerLaterThanTheTimeOutFails) {
  // Far below the 30000 ms that the stalled handler waits, so the client gives up first. The
  // handler is let go when the fixture's service is destroyed.
  qw::SetSetting("WEBSERVICE_TIMEOUT_MS", "200");
  service_.Stall();
  EXPECT_EQ(Call(service_.Address(), u"GetDocPrintTimes", u"q").code, WEBSERVICE_E_TIMEOUT);
}

TEST_F(TransportTest, RefusedConnectionFails) {
  // A port that was just free: nothing listens there.
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which asks the system to pick a free one; getsockname then tells which.
  // The socket is never put into listening state.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/svc.asmx";
  EXPECT_EQ(Call(url, u"SaveDocInfo", u"q").code, WEBSERVICE_E_CONNECT);
}

TEST_F(TransportTest, ConnectionDroppedMidAnswerFails) {
  service_.Answer([](const httplib::Request&, httplib::Response& response) {
    const std::string body = Wrap(std::string(4096, 'a'));
    // Announces the full length, more than 4096 bytes, but delivers 100. The second call comes
    // with a non-zero offset and returns false, which drops the connection, so the client can tell
    // that the body is short.
    response.set_content_provider(body.size(), "text/xml", [body](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // hang up after the first part
      sink.write(body.data(), 100);
      return true;
    });
  });
  EXPECT_EQ(Call(service_.Address(), u"SaveDocInfo", u"q").code, WEBSERVICE_E_TRANSFER);
}

TEST_F(TransportTest, ConnectionClosedWithoutAnswerFails) {
  // A listener that takes the request and hangs up without a word.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Listening starts before the call, so the connection is queued by the system even if the thread
  // has not reached accept yet.
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::thread hangUp([listener] {
    const int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[512];
    (void)!read(connection, buffer, sizeof(buffer));
    close(connection);
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/svc.asmx";
  // The connection itself succeeded, so this is a transfer error and not the connect error of a
  // refused port.
  EXPECT_EQ(Call(url, u"SaveDocInfo", u"q").code, WEBSERVICE_E_TRANSFER);
  // The thread uses the listener, so it is joined before the socket is closed.
  hangUp.join();
  close(listener);
}

TEST_F(TransportTest, AnswerSizeIsCapped) {
  constexpr size_t kCap = 1000;
  qw::SetSetting("WEBSERVICE_MAX_ANSWER_BYTES", std::to_string(kCap));
  // The cap covers the whole body, envelope included. The envelope is 83 bytes, so 917 characters
  // of text make exactly 1000 and pass, while 918 make 1001 and fail.
  const size_t wrapper = Wrap("").size();
  const std::string fits = std::string(kCap - wrapper, 'f');
  const std::string tooBig = std::string(kCap - wrapper + 1, 'b');
  struct Case {
    const char* name;
    std::string text;
    // A chunked answer carries no length up front, so the limit has to be noticed while the body
    // is being read.
    bool chunked;
    int code;
  } cases[] = {
      {"exactly the cap", fits, false, WEBSERVICE_OK},
      {"one byte over, with length", tooBig, false, WEBSERVICE_E_ANSWER_TOO_LARGE},
      {"one byte over, chunked", tooBig, true, WEBSERVICE_E_ANSWER_TOO_LARGE},
      {"far over, chunked", std::string(100 * kCap, 'c'), true, WEBSERVICE_E_ANSWER_TOO_LARGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = Wrap(c.text);
    const bool chunked = c.chunked;
    service_.Answer([body, chunked](const httplib::Request&, httplib::Response& response) {
      if (!chunked) return response.set_content(body, "text/xml");
      // The server calls this repeatedly with the offset reached so far. A body of 1001 bytes goes
      // out as 256, 256, 256 and 233, and the next call ends the answer with done().
      response.set_chunked_content_provider("text/xml", [body](size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) {
          sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 256));
        } else {
          sink.done();
        }
        return true;
      });
    });
    const Outcome outcome = Call(service_.Address(), u"GetExConfiguration", u"q");
    EXPECT_EQ(outcome.code, c.code);
    // An answer over the cap is dropped as a whole, not cut to fit.
    EXPECT_EQ(outcome.text, c.code == WEBSERVICE_OK ? qw::Utf8ToWide(c.text) : u"");
  }
}

// ---- Cancellation ---------------------------------------------------------------------------

TEST_F(TransportTest, CancelEventEndsAStalledCall) {
  service_.Stall();
  qw::SetSetting("WEBSERVICE_TIMEOUT_MS", "600000");  // only the event can end it
  HANDLE cancel = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const std::string address = service_.Address();
  // Captures `address` and `cancel` by reference. Both are declared before `call`, so they outlive
  // it, and its destructor waits for the thread.
  Background call([&] { return CallAsync(address, u"GetLogInfoCount", u"q", &cancel); });
  // Makes sure the request has reached the service, so the event interrupts a call in flight
  // rather than being seen before sending.
  ASSERT_TRUE(service_.WaitForRequests(1));
  EXPECT_FALSE(call.Ended(0));
  ASSERT_TRUE(SetEvent(cancel));
  ASSERT_TRUE(call.Ended(kPatience)) << "the call did not give up";
  // The stalled handler gives up after the same patience and answers "late", so it is this code,
  // not just the end of the call, that shows the event worked.
  EXPECT_EQ(call.outcome().code, WEBSERVICE_E_CANCELLED);
  EXPECT_FALSE(call.outcome().hasText);
  CloseHandle(cancel);
}

// The service would answer at once, so an empty list of requests proves that the event is looked
// at before sending. Each kind gets its own event, created signalled, because a wait on an
// auto-reset event uses up the signal.
TEST_F(TransportTest, SignalledCancelEventSendsNothing) {
  service_.AnswerText("x");
  for (BOOL manualReset : {TRUE, FALSE}) {
    HANDLE cancel = CreateEventW(nullptr, manualReset, TRUE, nullptr);
    EXPECT_EQ(CallAsync(service_.Address(), u"GetLogInfoCount", u"q", &cancel).code, WEBSERVICE_E_CANCELLED)
        << "manual reset " << manualReset;
    CloseHandle(cancel);
  }
  EXPECT_TRUE(service_.received().empty());
}

TEST_F(TransportTest, AsyncCallWithoutCancellationAnswers) {
  service_.AnswerText("count");
  HANDLE cancel = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE none = nullptr;
  // Three ways not to cancel: an event that is not signalled, a pointer to a null handle and a
  // null pointer. The cast gives the list one element type, without which it could not be deduced.
  for (HANDLE* event : {&cancel, &none, static_cast<HANDLE*>(nullptr)}) {
    const Outcome outcome = CallAsync(service_.Address(), u"GetLogInfoCount", u"q", event);
    EXPECT_EQ(outcome.code, WEBSERVICE_OK);
    EXPECT_EQ(outcome.text, u"count");
  }
  CloseHandle(cancel);
  // A handle that is no longer open is refused before anything is sent.
  const size_t sent = service_.received().size();
  // CloseHandle leaves the old value in `cancel`, so this passes a stale handle, which is an
  // error, unlike the null handle above.
  EXPECT_EQ(CallAsync(service_.Address(), u"GetLogInfoCount", u"q", &cancel).code, WEBSERVICE_E_INVALID_ARGUMENT);
  EXPECT_EQ(service_.received().size(), sent);
}

// ---- Arguments ----------------------------------------------------------------------------

TEST_F(TransportTest, BadArgumentsAreRefusedBeforeSending) {
  // A request that slipped through would succeed and be recorded, so a missing check shows in both
  // the code and the count.
  service_.AnswerText("x");
  const std::u16string good = qw::Utf8ToWide(service_.Address());
  // Half of a surrogate pair has no UTF-8 form, so the request cannot be encoded. The string is a
  // local because the table keeps just a pointer to its text.
  const std::u16string loneSurrogate = u"ab\xD800";
  // Since the method becomes a path segment, names with a slash, a query or just dots are refused.
  // Faults in the address have a code of their own, separate from faults in the other arguments.
  struct Case {
    const char* name;
    std::u16string address;
    const char16_t* method;
    const char16_t* request;
    int format;
    int code;
  } cases[] = {
      {"no method", good, nullptr, u"q", 1, WEBSERVICE_E_INVALID_ARGUMENT},
      {"empty method", good, u"", u"q", 1, WEBSERVICE_E_INVALID_ARGUMENT},
      {"method with a path", good, u"Get/../x", u"q", 1, WEBSERVICE_E_INVALID_ARGUMENT},
      {"method with a query", good, u"Get?x=1", u"q", 1, WEBSERVICE_E_INVALID_ARGUMENT},
      {"dot segment", good, u"..", u"q", 1, WEBSERVICE_E_INVALID_ARGUMENT},
      {"no request", good, u"SaveDocInfo", nullptr, 1, WEBSERVICE_E_INVALID_ARGUMENT},
      {"broken request text", good, u"SaveDocInfo", loneSurrogate.c_str(), 1, WEBSERVICE_E_INVALID_ARGUMENT},
      {"other format", good, u"SaveDocInfo", u"q", 2, WEBSERVICE_E_INVALID_ARGUMENT},
      {"empty address", u"", u"SaveDocInfo", u"q", 1, WEBSERVICE_E_INVALID_ADDRESS},
      {"other scheme", u"ftp://127.0.0.1/svc.asmx", u"SaveDocInfo", u"q", 1, WEBSERVICE_E_INVALID_ADDRESS},
      {"no host", u"http:///svc.asmx", u"SaveDocInfo", u"q", 1, WEBSERVICE_E_INVALID_ADDRESS},
      {"query in address", good + u"?a=1", u"SaveDocInfo", u"q", 1, WEBSERVICE_E_INVALID_ADDRESS},
      {"blank in address", u"http://127.0.0.1/a b", u"SaveDocInfo", u"q", 1, WEBSERVICE_E_INVALID_ADDRESS},
      {"no scheme", u"127.0.0.1/svc.asmx", u"SaveDocInfo", u"q", 1, WEBSERVICE_E_INVALID_ADDRESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a non-null value shows that the library clears the output even when it refuses
    // the call.
    LPWSTR answer = reinterpret_cast<LPWSTR>(&answer);  // anything but null
    EXPECT_EQ(Library().call(c.address.c_str(), c.method, c.request, &answer, c.format), c.code);
    EXPECT_EQ(answer, nullptr);
  }
  LPWSTR answer = nullptr;
  // A null address is a bad argument, whereas the empty address in the table is a bad address.
  EXPECT_EQ(Library().call(nullptr, u"SaveDocInfo", u"q", &answer, 1), WEBSERVICE_E_INVALID_ARGUMENT);
  EXPECT_EQ(Library().call(good.c_str(), u"SaveDocInfo", u"q", nullptr, 1), WEBSERVICE_E_INVALID_ARGUMENT);
  EXPECT_TRUE(service_.received().empty());

  Library().freeBuffer(nullptr);  // harmless
  Library().freeBuffer(&answer);
  EXPECT_EQ(answer, nullptr);
}

TEST_F(TransportTest, ConcurrentCallsKeepTheirOwnAnswers) {
  service_.Answer([](const httplib::Request& request, httplib::Response& response) {
    // Echoes the request, so an answer that reached the wrong thread would carry another thread's
    // number. The text is not escaped, which holds because the requests consist of letters, digits
    // and blanks.
    response.set_content(Wrap(request.get_param_value("request")), "text/xml");
  });
  constexpr int kThreads = 6;
  constexpr int kCalls = 5;
  const std::string address = service_.Address();
  // Held by pointer because each thread keeps the address of its Background, which a growing
  // vector would otherwise move.
  std::vector<std::unique_ptr<Background>> calls;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value; by reference the threads would see the loop counter change.
    calls.push_back(std::make_unique<Background>([address, t] {
      Outcome last;
      for (int i = 0; i < kCalls; ++i) {
        const std::u16string request = qw::Utf8ToWide("thread " + std::to_string(t) + " call " + std::to_string(i));
        last = Call(address, u"SaveDocInfo", request);
        // Stops at the first bad answer, so `last` holds it and the checks below report it. If all
        // calls go well, `last` is that of call 4, the final one of kCalls; the literal below has
        // to follow that constant.
        if (last.code != WEBSERVICE_OK || last.text != request) break;
      }
      return last;
    }));
  }
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(calls[t]->Ended(kPatience));
    EXPECT_EQ(calls[t]->outcome().code, WEBSERVICE_OK);
    EXPECT_EQ(calls[t]->outcome().text, qw::Utf8ToWide("thread " + std::to_string(t) + " call 4"));
  }
}

// ---- HTTPS --------------------------------------------------------------------------------------

// A self-signed certificate for one subject-alternative name, with its key.
struct Certificate {
  // OpenSSL objects are freed by their own functions, so each pointer carries its deleter.
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

Certificate MakeCertificate(const char* altName) {
  Certificate made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.cert.reset(X509_new());
  X509* cert = made.cert.get();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, in seconds, so a small clock difference does not
  // matter.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  // Points into the certificate and is not freed here. The common name is no host name, so a match
  // has to come from the alternative name.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test service"), -1, -1,
                             0);
  // Issuer and subject are the same, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, made.key.get());
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, altName}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // The certificate takes a copy, so the extension is freed right after.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(cert, made.key.get(), EVP_sha256());
  return made;
}

// Writes the certificate without its key, which is what a client needs as a CA file.
std::string WritePem(const Certificate& certificate, const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  FILE* file = fopen(path.c_str(), "w");
  PEM_write_X509(file, certificate.cert.get());
  fclose(file);
  return path;
}

TEST_F(TransportTest, HttpsVerifiesTheCertificateAndTheName) {
  const Certificate forLoopback = MakeCertificate("IP:127.0.0.1");
  const Certificate forOtherName = MakeCertificate("DNS:service.example");
  const std::string folder = qtest::MakeScratchDir("tls");
  const std::string trusted = WritePem(forLoopback, folder, "loopback.pem");
  const std::string trustedOther = WritePem(forOtherName, folder, "other.pem");
  struct Case {
    const char* name;
    const Certificate& served;
    std::string caFile;
    int code;
  } cases[] = {
      {"trusted and matching", forLoopback, trusted, WEBSERVICE_OK},
      {"not trusted", forLoopback, "", WEBSERVICE_E_TLS},
      {"trusted, other certificate", forLoopback, trustedOther, WEBSERVICE_E_TLS},
      {"trusted, wrong name", forOtherName, trustedOther, WEBSERVICE_E_TLS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The certificate is fixed when the server is built, so each case gets its own, which also
    // starts its request count at zero.
    FakeService secure(std::make_unique<httplib::SSLServer>(c.served.cert.get(), c.served.key.get()));
    ASSERT_TRUE(secure.valid());
    secure.AnswerText("secret");
    if (c.caFile.empty()) {
      // Removes the file set by the previous case, which would otherwise make this one succeed.
      qw::ClearSetting("WEBSERVICE_CA_FILE");
    } else {
      qw::SetSetting("WEBSERVICE_CA_FILE", c.caFile);
    }
    const Outcome outcome = Call(secure.Address("https"), u"GetExConfiguration", u"q");
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.text, c.code == WEBSERVICE_OK ? u"secret" : u"");
    // A refused certificate means the request never left.
    EXPECT_EQ(secure.received().size(), c.code == WEBSERVICE_OK ? 1u : 0u);
  }
}

}  // namespace
