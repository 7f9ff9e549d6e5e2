// Test side of the extended-policy service: starts the real program on
// loopback and talks to it as the plug-in's transport does, with an envelope
// and XML reading of its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace exttest {

inline constexpr std::string_view kDefaultKey = "ZandorQuikVelmTrasopine ";
inline constexpr std::string_view kServicePath = "/qxrmsext/qxrmsextservice.asmx";

using Attributes = std::vector<std::pair<std::string, std::string>>;

// UTF-8, zero padding to the next multiple of 16 above the length,
// AES-192-CBC with a zero IV, zlib, Base64.
std::string Seal(std::string_view text, std::string_view key = kDefaultKey);
// Nullopt when the text does not open.
std::optional<std::string> Open(std::string_view enveloped, std::string_view key = kDefaultKey);
std::string Base64(std::string_view bytes);
std::string Compress(std::string_view bytes);  // a zlib stream
std::optional<std::string> Unbase64(std::string_view text);
// The cipher text inside an envelope, to look at its length.
std::optional<std::string> CipherBytes(std::string_view enveloped);

struct XmlNode {
  std::string name;
  Attributes attributes;
  std::vector<XmlNode> children;
  std::string text;
  const std::string* Attr(std::string_view key) const;
  const XmlNode* Child(std::string_view tag) const;
};
std::optional<XmlNode> ParseXml(std::string_view text);
// The element written as the plug-in's XML facility writes it.
std::string Canonical(const XmlNode& node);

// "<?xml ...?><QXRMSRightExt version="1"><WBSRVC_Request Method=... /></QXRMSRightExt>"
std::string RequestText(const std::string& method, const Attributes& attributes = {});

struct Answer {
  int status = 0;  // 0: no HTTP answer at all
  std::string body;
  bool wrapped = false;  // the body is the <string> answer document
  std::string enveloped;
  std::optional<std::string> text;              // the opened envelope
  std::string root;                             // the answer's root element
  std::map<std::string, std::string> response;  // attributes of WBSRVC_Response
  std::vector<std::string> order;               // their names in document order

  std::string Attr(const std::string& key) const;
  bool Has(const std::string& key) const { return response.count(key) > 0; }
  int Result() const;
  int ErrorCode() const;
};

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};
std::string ServiceBinary();
// Runs the program with the arguments (no shell) and the standard input.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input = "");

// A fresh folder for one test; the state folder is its "state" child, with
// the shared test signing key already in place unless `withKey` is false
// (making a key takes the service a second or more).
struct TestDirs {
  std::string root;
  std::string state;
};
TestDirs MakeTestDirs(const std::string& name, bool withKey = true);

class ServiceProcess {
 public:
  // Starts the service on `bind` (a loopback address) with an ephemeral port
  // and waits for its "listening on" line; Started() is false when it ended
  // instead.
  ServiceProcess(const std::string& stateDir, std::vector<std::string> extraArgs = {},
                 const std::string& bind = "127.0.0.1");
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Started() const { return port_ > 0; }
  int Port() const { return port_; }
  const std::string& ReadyLine() const { return readyLine_; }
  const std::string& Bind() const { return bind_; }

  // SIGTERM and wait; a service still busy in an injected delay after a
  // while is killed. Returns the exit status, -1 when it was killed.
  int Stop();
  // Ends it at once, for a service held in an injected delay.
  void Kill();
  // After Stop (or when it ended): all it wrote.
  std::string Stdout() const;
  std::string Stderr() const;

  Answer Call(const std::string& method, const std::string& requestText, std::string_view key = kDefaultKey) const;
  Answer Post(const std::string& path, const std::string& body,
              const std::string& contentType = "application/x-www-form-urlencoded") const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string bind_;
  std::string readyLine_;
  std::string outPath_;
  std::string errPath_;
  int exitStatus_ = -1;
};

std::string FormEncode(std::string_view text);

// One state folder per test; the service is started by the test, so that it
// can set the folder up first.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  // Starts the service (again) on the test's state folder.
  void Start(std::vector<std::string> extraArgs = {});
  void Restart();
  // Runs an admin command on the test's state folder; it must succeed.
  void Admin(std::vector<std::string> args, const std::string& input = "");
  Answer Call(const std::string& method, const Attributes& attributes = {}) const;
  std::string StateFile(const std::string& name) const { return dirs_.state + "/" + name; }

  TestDirs dirs_;
  std::unique_ptr<ServiceProcess> service_;
};

std::string ReadFileText(const std::string& path);

}  // namespace exttest
