// One web-service round trip on the loopback: the plug-in's client builds
// the envelope, the transport library posts it, the real service answers
// from its state, and the client opens and reads the answer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BenchPlugin.h"
#include "extpolicy/RightsExtension.h"
#include "extpolicy/ServiceClient.h"
#include "shell/HostHft.h"
#include "shell/QIPCPlgApp.h"
#include "win32/settings.h"
#include "win32/text.h"

extern char** environ;

namespace {

constexpr char kDocumentId[] = "{BENCH-DOC-0001}";
constexpr char16_t kDocument[] = u"{BENCH-DOC-0001}";

// Starts the service binary with the given arguments and returns its process id, or -1 when it
// could not be started. With a negative `out` the child keeps this process's standard output; its
// error output is discarded either way. The arguments are taken by value because argv needs
// writable strings that live until the spawn call returns.
pid_t Spawn(std::vector<std::string> args, int out) {
  args.insert(args.begin(), QUELT_EXTSERVICE_BIN);
  std::vector<char*> argv;
  // The pointers are gathered only after the program name has been inserted, since the insertion
  // moves the strings and would leave earlier pointers stale.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so the child keeps it although
  // the pipe itself was opened with that flag.
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The service, started once on the benchmark's state folder with one
// registered document, and stopped when the program ends.
class BenchService {
 public:
  BenchService() {
    const std::string state = qw::GetSetting("STATE_DIR") + "/extservice";
    // This command must finish before the server starts on the same state folder. The -1 given for
    // openings is the count that the timed loop later expects back.
    const pid_t admin = Spawn({"document", "--state", state, "--id", kDocumentId, "--open", "-1", "--print", "-1"}, -1);
    int status = 0;
    if (admin < 0 || waitpid(admin, &status, 0) != admin || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error_ = "the service's document command failed";
      return;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = Spawn({"--state", state, "--port", "0", "--bind", "127.0.0.1"}, out[1]);
    // The parent must give up its write end: if the service dies before printing a line, the read
    // below then sees end of file instead of blocking for good.
    close(out[1]);
    outFd_ = out[0];
    std::string line;
    char c = 0;
    while (pid_ > 0 && read(outFd_, &c, 1) == 1 && c != '\n') line += c;
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
      error_ = "the service did not start: " + line;
      return;
    }
    url_ = qw::Utf8ToWide("http://127.0.0.1:" + line.substr(prefix.size()) + "/qxrmsext/qxrmsextservice.asmx");
  }
  ~BenchService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting after the signal reaps the child and makes sure it has ended before this program
      // goes on.
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
  }
  BenchService(const BenchService&) = delete;
  BenchService& operator=(const BenchService&) = delete;

  const std::u16string& Url() const { return url_; }
  const std::string& Error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::u16string url_;
  // The text is preset so that a return without a message of its own, as when the pipe fails,
  // still has something to report. An empty URL is what marks the failure.
  std::string error_ = "the service did not start";
};

BenchService& Service() {
  static BenchService service;
  return service;
}

void BM_GetDocOpenTimesRoundTrip(benchmark::State& state) {
  if (!qbench::BondPlugin()) {
    state.SkipWithError("the plug-in did not bond with the host");
    return;
  }
  // Both spellings are set because programs differ in which one they read; a proxy configured in
  // the environment should not come between client and loopback service.
  setenv("no_proxy", "127.0.0.0/8,localhost", 1);
  setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
  const BenchService& service = Service();
  if (service.Url().empty()) {
    state.SkipWithError(service.Error().c_str());
    return;
  }
  if (!theApp.LoadWebServiceLibrary()) {
    state.SkipWithError("the transport library is not in the plugins folder");
    return;
  }
  RightsExtension reader(kDocument, nullptr, u"bob@example.com", nullptr);
  XmlElem root = nullptr;
  WCHAR* request = nullptr;
  int32_t length = 0;
  if (!reader.BuildRequest(&root, RightsExtension::kGetDocOpenTimes, u"") ||
      !RightsExtension::SerializeXml(root, &request, &length)) {
    if (root) HostXmlRelease(root);
    state.SkipWithError("the request could not be built");
    return;
  }
  // The serialized request is separate from the tree, so the tree can go before the loop. The
  // request text is reused by each iteration and freed with delete[] after it, also when the loop
  // breaks off.
  HostXmlRelease(root);

  for (auto _ : state) {
    int32_t count = 0;
    if (CallGetDocOpenTimes(request, service.Url().c_str(), nullptr, &count) != 0 || count != -1) {
      state.SkipWithError("the service did not answer the document's count");
      break;
    }
  }
  delete[] request;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetDocOpenTimesRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
