/*
 * Runs the service program as a child process and talks to it over loopback HTTP. A call pads,
 * encrypts, compresses and Base64-encodes a request text, posts it as a form field, then undoes
 * those steps on the reply and reads its XML into an Answer that fills in stage by stage. Admin
 * commands run the same program as a second, short-lived process on the same state folder. The
 * fixture ties this together: SetUp makes the folder, Start launches the service on it, and Call
 * needs a service that has been started.
 */
#include <algorithm>
#include "ExtServiceTestSupport.h"

#include <expat.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "StateDir.h"

// POSIX leaves this declaration to the program; both spawns below pass it on, so the children get
// the test's own environment.
extern char** environ;

namespace exttest {
namespace {

// One routine for both directions, chosen by `encrypt`. The key goes in as a bare pointer, so it
// must hold at least the 24 bytes that AES-192 reads.
std::string AesCbc(std::string_view data, std::string_view key, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const unsigned char iv[16] = {};
  EVP_CipherInit_ex(ctx.get(), EVP_aes_192_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                    encrypt);
  // The envelope has zero padding of its own, so OpenSSL's is turned off. The data must then be a
  // whole number of 16-byte blocks, or the final step fails and this throws.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + 16, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    throw std::runtime_error("cipher failed");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Inflates in chunks until the zlib stream ends. Input that is cut short, damaged or empty stops
// the loop with another status and gives nullopt, even if some bytes came out before.
std::optional<std::string> Uncompress(std::string_view data) {
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int status = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    // What was written is the chunk size less the room left, so a last, partly filled chunk adds
    // just its real bytes.
    out.append(chunk, sizeof chunk - z.avail_out);
  } while (status == Z_OK);
  inflateEnd(&z);
  if (status != Z_STREAM_END) return std::nullopt;
  return out;
}

// The elements open at the moment, outermost first, as pointers into the tree under `root`. They
// stay valid because only the innermost open element gains children: when its vector grows and
// moves them, those children are already closed and off the stack.
struct ParseState {
  std::vector<XmlNode*> stack;
  std::optional<XmlNode> root;
};

void XMLCALL Start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto* s = static_cast<ParseState*>(data);
  XmlNode node;
  node.name = name;
  // Expat passes names and values in turn and ends the list with a null pointer, hence the step of
  // two.
  for (int i = 0; attrs[i]; i += 2) node.attributes.emplace_back(attrs[i], attrs[i + 1]);
  // The address is taken after the node has moved into its final place; a pointer to the local one
  // would dangle once this handler returns.
  XmlNode* placed;
  if (s->stack.empty()) {
    s->root = std::move(node);
    placed = &*s->root;
  } else {
    s->stack.back()->children.push_back(std::move(node));
    placed = &s->stack.back()->children.back();
  }
  s->stack.push_back(placed);
}
void XMLCALL End(void* data, const XML_Char*) { static_cast<ParseState*>(data)->stack.pop_back(); }
// Expat may deliver one run of text in several pieces, so this appends. Text on either side of a
// child element ends up joined in the parent, without its position.
void XMLCALL Chars(void* data, const XML_Char* text, int length) {
  auto* s = static_cast<ParseState*>(data);
  if (!s->stack.empty()) s->stack.back()->text.append(text, static_cast<size_t>(length));
}

// A carriage return is escaped everywhere because an XML reader would turn a bare one into a
// newline. Newlines and tabs need it only in attributes, where a reader would turn them into
// spaces.
void Escape(std::string& out, std::string_view text, bool attribute) {
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '\r')
      out += "&#13;";
    else if (c == '"' && attribute)
      out += "&quot;";
    else if (c == '\n' && attribute)
      out += "&#10;";
    else if (c == '\t' && attribute)
      out += "&#9;";
    else
      out += c;
  }
}

// Makes one RSA key per test program and hands the same PEM text to later callers, because making
// a key is slow.
std::string TestKeyPem() {
  static std::once_flag once;
  static std::string pem;
  std::call_once(once, [] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so the text is copied out before the BIO is freed.
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
  });
  return pem;
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock adds: 5 bytes need 4 * 2 + 1 = 9, and the resize below leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t length = static_cast<size_t>(n);
  // EVP_DecodeBlock counts three bytes for every four characters, padding included, so each
  // trailing '=' takes one off: "QQ==" decodes to 3, less 2, leaving the single byte "A".
  if (!text.empty() && text.back() == '=') --length;
  if (text.size() > 1 && text[text.size() - 2] == '=') --length;
  out.resize(length);
  return out;
}

std::string Seal(std::string_view text, std::string_view key) {
  std::string padded(text);
  // Adds 1 to 16 zeros, never none: a text of 5 bytes gets 11, one of 16 gets 16 more. Open can
  // therefore rely on finding a zero after the text.
  padded.append(16 - text.size() % 16, '\0');
  return Base64(Compress(AesCbc(padded, key, true)));
}

std::string Compress(std::string_view bytes) {
  // compressBound gives the worst case, so the buffer is large enough for any input; compress2
  // then sets `size` to the length really used.
  uLongf size = compressBound(static_cast<uLong>(bytes.size()));
  std::string compressed(size, '\0');
  compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
            static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION);
  compressed.resize(size);
  return compressed;
}

std::optional<std::string> CipherBytes(std::string_view enveloped) {
  const auto compressed = Unbase64(enveloped);
  if (!compressed) return std::nullopt;
  return Uncompress(*compressed);
}

// Undoes Seal in reverse order. The length is checked first because AesCbc throws on a partial
// block, while a bad envelope should just give nullopt.
std::optional<std::string> Open(std::string_view enveloped, std::string_view key) {
  const auto cipher = CipherBytes(enveloped);
  if (!cipher || cipher->empty() || cipher->size() % 16 != 0) return std::nullopt;
  std::string plain = AesCbc(*cipher, key, false);
  // The text ends at its first zero byte, which drops the padding; a text with a zero byte inside
  // would be cut there.
  if (const size_t zero = plain.find('\0'); zero != std::string::npos) plain.resize(zero);
  return plain;
}

// Null means the attribute is missing, which callers can tell from an empty value. The pointer
// refers into this node and lasts no longer than it does.
const std::string* XmlNode::Attr(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Looks at direct children only and returns the first with that name.
const XmlNode* XmlNode::Child(std::string_view tag) const {
  for (const auto& child : children) {
    if (child.name == tag) return &child;
  }
  return nullptr;
}

std::optional<XmlNode> ParseXml(std::string_view text) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  ParseState state;
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, Start, End);
  XML_SetCharacterDataHandler(parser, Chars);
  // XML_TRUE marks this as the whole document, so a text that stops in the middle of an element is
  // an error and not a wait for more.
  const bool ok = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) return std::nullopt;
  return state.root;
}

// Attributes keep their order, and an element without text or children closes itself. All of an
// element's text comes before its children, wherever it stood in the parsed document.
std::string Canonical(const XmlNode& node) {
  std::string out = "<" + node.name;
  for (const auto& [k, v] : node.attributes) {
    out += " " + k + "=\"";
    Escape(out, v, true);
    out += "\"";
  }
  if (node.children.empty() && node.text.empty()) return out + "/>";
  out += ">";
  Escape(out, node.text, false);
  for (const auto& child : node.children) out += Canonical(child);
  return out + "</" + node.name + ">";
}

// Puts Method first and the attributes after it in the order given. Values are escaped but names
// are written as they are, so names must already be valid XML.
std::string RequestText(const std::string& method, const Attributes& attributes) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><QXRMSRightExt version=\"1\"><WBSRVC_Request Method=\"";
  Escape(out, method, true);
  out += "\"";
  for (const auto& [k, v] : attributes) {
    out += " " + k + "=\"";
    Escape(out, v, true);
    out += "\"";
  }
  return out + "/></QXRMSRightExt>";
}

std::string Answer::Attr(const std::string& key) const {
  auto found = response.find(key);
  return found == response.end() ? std::string() : found->second;
}
// -99 stands for a missing attribute, apart from the 0, 1 and -1 that the tests expect from the
// service. A value that is not a number makes std::stoi throw.
int Answer::Result() const { return Has("Result") ? std::stoi(Attr("Result")) : -99; }
int Answer::ErrorCode() const { return Has("ErrorCode") ? std::stoi(Attr("ErrorCode")) : -99; }

std::string FormEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 128 up index the hex table correctly. Base64's '+' becomes %2B;
  // left alone, a form reader would take it for a space.
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Must be a path and not a bare name, since posix_spawn does not search PATH.
std::string ServiceBinary() { return QUELT_EXTSERVICE_BIN; }

// Output goes to files and only the input is a pipe, so the program cannot block on a full output
// pipe while this is still feeding it. The exit code is -1 when the program did not start or was
// ended by a signal.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input) {
  const std::string dir = qtest::StateDir() + "/tool-runs";
  std::filesystem::create_directories(dir);
  std::string outPath = dir + "/out-XXXXXX";
  std::string errPath = dir + "/err-XXXXXX";
  const int outFd = mkstemp(outPath.data());
  const int errFd = mkstemp(errPath.data());
  int in[2];
  // With close-on-exec the child does not inherit the pipe's write end, which would keep its own
  // standard input from ever ending. The copy made at descriptor 0 does not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  std::vector<std::string> all{ServiceBinary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of `all`, which must not change before the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(outFd);
  close(errFd);
  ToolRun run;
  if (spawned == 0) {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Closing the pipe gives the program its end of input. This has to come before the wait, or a
  // program that reads to the end would never exit.
  close(in[1]);
  if (spawned == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  run.out = ReadWhole(outPath);
  run.err = ReadWhole(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return run;
}

TestDirs MakeTestDirs(const std::string& name, bool withKey) {
  TestDirs dirs;
  dirs.root = qtest::MakeScratchDir(name);
  dirs.state = dirs.root + "/state";
  std::filesystem::create_directories(dirs.state);
  if (withKey) {
    const std::string path = dirs.state + "/signing-key.pem";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string pem = TestKeyPem();
    if (fd < 0 || write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) {
      throw std::runtime_error("cannot write the test key");
    }
    close(fd);
  }
  return dirs;
}

ServiceProcess::ServiceProcess(const std::string& stateDir, std::vector<std::string> extraArgs,
                               const std::string& bind)
    : bind_(bind) {
  // Its output goes to files, not pipes a thread would have to drain: the
  // tests fork children that must start from a process without threads.
  outPath_ = stateDir + ".stdout";
  errPath_ = stateDir + ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Truncated at each start, so that the ready line of an earlier run is not taken for this one's;
  // standard error is appended to and keeps the messages of earlier runs.
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> all{ServiceBinary(), "--state", stateDir, "--bind", bind};
  // Any free port, unless the test names one.
  if (std::find(extraArgs.begin(), extraArgs.end(), "--port") == extraArgs.end()) {
    all.insert(all.end(), {"--port", "0"});
  }
  all.insert(all.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  // The first line says where it listens; a service that fails ends instead.
  std::string out;
  while (true) {
    out = ReadWhole(outPath_);
    // Waits for a complete line, since a read can catch the file while the line is half written.
    if (out.find('\n') != std::string::npos) break;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // The process is reaped and its number may be used again, so Stop and Kill must not signal
      // it any more.
      pid_ = -1;
      // Read once more, because the program may have written between the last read and its exit.
      out = ReadWhole(outPath_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  readyLine_ = out.substr(0, out.find('\n'));
  const std::string prefix = "listening on " + bind + ":";
  if (readyLine_.rfind(prefix, 0) == 0) port_ = std::stoi(readyLine_.substr(prefix.size()));
}

ServiceProcess::~ServiceProcess() { Stop(); }

// Can be called again: once the process is gone it just returns the stored status. A service that
// dies of the SIGTERM instead of exiting by itself counts as -1.
int ServiceProcess::Stop() {
  // How long a stopping service may take to finish requests it is answering.
  constexpr auto kStopGrace = std::chrono::seconds(10);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exitStatus_ = -1;
    } else {
      exitStatus_ = done == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_ = -1;
  }
  return exitStatus_;
}

void ServiceProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exitStatus_ = -1;
    pid_ = -1;
  }
}

std::string ServiceProcess::Stdout() const { return ReadWhole(outPath_); }

std::string ServiceProcess::Stderr() const { return ReadWhole(errPath_); }

Answer ServiceProcess::Post(const std::string& path, const std::string& body, const std::string& contentType) const {
  httplib::Client client(bind_, port_);
  // Long enough for a service held in an injected delay; after that the answer keeps status 0,
  // like a dropped connection.
  client.set_read_timeout(120, 0);
  client.set_keep_alive(false);
  Answer answer;
  auto res = client.Post(path.c_str(), body, contentType.c_str());
  if (!res) return answer;
  answer.status = res->status;
  answer.body = res->body;
  constexpr std::string_view kHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?><string xmlns=\"http://tempuri.org/\">";
  // Compared as text before any parsing, so a document that means the same XML but is spelled
  // differently does not count as wrapped.
  if (answer.body.rfind(kHead, 0) != 0) return answer;
  const auto document = ParseXml(answer.body);
  if (!document || document->name != "string" || !document->children.empty()) return answer;
  answer.wrapped = true;
  answer.enveloped = document->text;
  return answer;
}

// Returns at the first stage that fails with the later fields left empty, so a test can see how
// far the reply got: HTTP status, wrapper, envelope, then XML.
Answer ServiceProcess::Call(const std::string& method, const std::string& requestText, std::string_view key) const {
  Answer answer = Post(std::string(kServicePath) + "/" + method, "request=" + FormEncode(Seal(requestText, key)));
  if (!answer.wrapped) return answer;
  answer.text = Open(answer.enveloped, key);
  if (!answer.text) return answer;
  const auto root = ParseXml(*answer.text);
  if (!root) return answer;
  // The root's name is recorded, not checked; the response element is looked up under whatever
  // root came back.
  answer.root = root->name;
  if (const XmlNode* response = root->Child("WBSRVC_Response")) {
    for (const auto& [k, v] : response->attributes) {
      answer.response[k] = v;
      answer.order.push_back(k);
    }
  }
  return answer;
}

std::string ReadFileText(const std::string& path) { return ReadWhole(path); }

void ServiceFixture::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  // The name becomes a folder name, and the slash in a parameterized test's name would otherwise
  // split it into two levels.
  for (char& c : name) {
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  dirs_ = MakeTestDirs(name);
}

void ServiceFixture::Start(std::vector<std::string> extraArgs) {
  // Stops the old service before the new one is made. Assigning alone would start the second while
  // the first still ran on the same state folder and output files.
  service_.reset();
  service_ = std::make_unique<ServiceProcess>(dirs_.state, std::move(extraArgs));
  ASSERT_TRUE(service_->Started()) << service_->ReadyLine() << "\n" << service_->Stderr();
}

void ServiceFixture::Restart() {
  ASSERT_TRUE(service_);
  // Exit status 0 means the service handled SIGTERM and finished by itself. The new start gets no
  // extra arguments, even if the first one had some.
  EXPECT_EQ(service_->Stop(), 0);
  Start();
}

// `args` must start with the command's name, which the failure message quotes; the state folder is
// added at the end.
void ServiceFixture::Admin(std::vector<std::string> args, const std::string& input) {
  args.push_back("--state");
  args.push_back(dirs_.state);
  const ToolRun run = RunTool(args, input);
  ASSERT_EQ(run.exitCode, 0) << args.front() << ": " << run.err;
}

Answer ServiceFixture::Call(const std::string& method, const Attributes& attributes) const {
  return service_->Call(method, RequestText(method, attributes));
}

}  // namespace exttest
