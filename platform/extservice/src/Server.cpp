/*
 * Runs the HTTP service: Serve prepares the state folder, keys and socket, then listens until a
 * signal stops it. A POST goes to Handler, which applies a configured fault, takes the request
 * field from the form, opens it, lets Service run the method and returns the sealed answer inside
 * an XML string element. One Handler serves the library's worker threads at once, so it keeps no
 * data of a single request in its fields. ClientAddress and Answers are for the other side: they
 * build the address a client uses and test whether something accepts connections there.
 */
#include "Server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "Faults.h"
#include "Files.h"
#include "Keys.h"
#include "Service.h"
#include "State.h"
#include "Xml.h"

namespace extsvc {
namespace {

// 16 MiB, or 16777216 bytes; the library refuses larger bodies before Handler sees them.
constexpr size_t kMaxRequestBytes = 16u << 20;
constexpr std::string_view kAnswerHead =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><string xmlns=\"http://tempuri.org/\">";
constexpr std::string_view kAnswerTail = "</string>";

std::mutex g_logMutex;

// Worker threads log at the same time; the lock keeps their lines from mixing. Handler also passes
// this function to Service.
void Log(const std::string& line) {
  std::lock_guard guard(g_logMutex);
  std::cerr << "quelt_extservice: " << line << std::endl;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: + becomes a blank and %41 becomes 4 * 16 + 1 = 65, the letter A. A real
// plus sign must therefore arrive as %2B. A broken escape gives nullopt rather than a guess.
std::optional<std::string> FormDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      // Both digits must be present: %4 at the end has i + 2 equal to the size and is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Endpoint(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    return {};
  }
  return std::string(host) + "|" + std::to_string(port);
}

// The request's connection, found by its two ends among the process's
// sockets, is shut so that the client gets no answer at all.
void DropConnection(const httplib::Request& req) {
  const std::string local = req.local_addr + "|" + std::to_string(req.local_port);
  const std::string remote = req.remote_addr + "|" + std::to_string(req.remote_port);
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    const int fd = atoi(entry->d_name);
    // Skips the standard streams and the descriptor of this listing itself. The entries . and ..
    // turn into 0 through atoi and fall out here as well.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage mine{};
    sockaddr_storage peer{};
    socklen_t mineLength = sizeof mine;
    socklen_t peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    if (Endpoint(mine) == local && Endpoint(peer) == remote) {
      // shutdown ends the connection but leaves the descriptor open, because the library still
      // owns it and will close it. Closing it here could hit a reused number later.
      shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(dir);
}

// The HTTP library listens with a backlog of 5, so that a burst of clients
// overflows it and some lose their connection; the service's listening
// socket takes the system's maximum instead.
void WidenListenBacklog(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  while (const dirent* entry = readdir(dir)) {
    const int fd = atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage mine{};
    socklen_t mineLength = sizeof mine;
    // Connections accepted on the port share its number, so only sockets in the listening state
    // are considered.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mineLength) != 0) {
      continue;
    }
    const std::string endpoint = Endpoint(mine);
    // On Linux a second listen on a listening socket just changes its backlog. An empty endpoint
    // has no bar, so the position wraps to 0 and the empty text matches no port.
    if (endpoint.substr(endpoint.find('|') + 1) == std::to_string(port)) ::listen(fd, SOMAXCONN);
  }
  closedir(dir);
}

class Handler {
 public:
  Handler(const ServeOptions& options, StateStore& store, const SigningKey& key)
      : options_(options), service_(store, key, Log) {}

  // Order matters: an unknown method gets 404 before faults are looked at, and faults come before
  // the body is read, so they also apply to a request that could not be opened.
  void operator()(const httplib::Request& req, httplib::Response& res) {
    const std::string method = req.matches[1];
    if (!Service::IsMethod(method)) {
      res.status = 404;
      res.set_content("No such method.\n", "text/plain");
      return;
    }
    std::optional<Fault> fault;
    try {
      // Read anew for each request. A broken fault file answers 500 instead of quietly running
      // without faults.
      fault = FindFault(ReadFaults(options_.stateDir), method);
    } catch (const std::exception& error) {
      Log(error.what());
      res.status = 500;
      res.set_content("The service's fault file cannot be read.\n", "text/plain");
      return;
    }
    if (fault) {
      Log(method + ": fault " + std::string(FaultKindName(fault->kind)) +
          (fault->delayMs ? " after " + std::to_string(fault->delayMs) + " ms" : std::string()));
      // Holds this worker thread for the whole delay, so many delayed requests can keep others
      // waiting.
      if (fault->delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
      if (Answered(*fault, method, req, res)) return;
    }
    std::string error;
    const auto field = RequestField(req.body, &error);
    if (!field) {
      res.status = 400;
      res.set_content(error + "\n", "text/plain");
      return;
    }
    const auto text = OpenMessage(*field, options_.key, &error);
    if (!text) {
      Log(method + ": the request does not open: " + error);
      res.status = 400;
      res.set_content("The request does not open: " + error + ".\n", "text/plain");
      return;
    }
    XmlElement answer = service_.Handle(method, *text);
    // These two faults change the answer after the method has run, so whatever the method did
    // stands. Sealing comes afterwards, and the client can open the answer and find the wrong name
    // inside.
    if (fault && fault->kind == FaultKind::WrongRoot) answer.name = "QXRMSWrongRoot";
    if (fault && fault->kind == FaultKind::WrongMethod) answer.children.front().Set("Method", fault->answerMethod);
    Reply(res, Service::AnswerText(answer));
  }

 private:
  void Reply(httplib::Response& res, const std::string& answerText) {
    res.status = 200;
    res.set_content(WrapAnswer(SealMessage(answerText, options_.key)), "text/xml; charset=utf-8");
  }

  // The faults that answer in place of the method; false for those that let
  // it run.
  bool Answered(const Fault& fault, const std::string& method, const httplib::Request& req, httplib::Response& res) {
    switch (fault.kind) {
      case FaultKind::None:
      case FaultKind::WrongRoot:
      case FaultKind::WrongMethod:
        return false;
      case FaultKind::Error:
        // Built and sealed like a real answer, so the client sees a proper failure of the method.
        Reply(res, Service::AnswerText(Service::Failure(method, fault.code, fault.text)));
        return true;
      case FaultKind::Http500:
        res.status = 500;
        res.set_content("Injected server error.\n", "text/plain");
        return true;
      case FaultKind::Drop:
        DropConnection(req);
        res.status = 500;  // never arrives
        return true;
      case FaultKind::Empty:
        res.status = 200;
        res.set_content("", "text/xml; charset=utf-8");
        return true;
      case FaultKind::EmptyEnvelope:
        res.status = 200;
        // The empty text is not sealed, unlike in Reply.
        res.set_content(WrapAnswer(""), "text/xml; charset=utf-8");
        return true;
      case FaultKind::Garbage:
        res.status = 200;
        // Byte 0x01 is not allowed in XML 1.0 and 0xFF does not occur in UTF-8, so a parser must
        // reject this body.
        res.set_content("\x01 this is no answer document \xff", "text/xml; charset=utf-8");
        return true;
      case FaultKind::GarbageEnvelope:
        res.status = 200;
        // Well-formed XML whose text is not a sealed message, so the client fails one step later
        // than with Garbage.
        res.set_content(WrapAnswer("This is not an envelope!"), "text/xml; charset=utf-8");
        return true;
    }
    return false;
  }

  // A reference: the options must outlive the handler, as they do inside Serve.
  const ServeOptions& options_;
  Service service_;
};

}  // namespace

std::string WrapAnswer(std::string_view enveloped) {
  std::string body(kAnswerHead);
  // Escaping keeps characters such as < or & in the text from breaking the document.
  body += EscapeContent(enveloped);
  body += kAnswerTail;
  return body;
}

// Finds the one field named request. From a=1&request=x%2By it returns x+y. Names are decoded
// before the comparison, so a bad escape in any name seen fails the form, while values of other
// fields are skipped undecoded. On nullopt, *error holds the reason.
std::optional<std::string> RequestField(std::string_view body, std::string* error) {
  std::optional<std::string> found;
  while (!body.empty()) {
    const size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Without = the whole pair is the name, so a bare request counts as present with an empty
    // value.
    const auto name = FormDecode(pair.substr(0, eq));
    if (!name) {
      *error = "The form is not URL-encoded.";
      return std::nullopt;
    }
    if (*name != "request") continue;
    if (found) {
      *error = "The form holds the request field twice.";
      return std::nullopt;
    }
    found = FormDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!found) {
      *error = "The request field is not URL-encoded.";
      return std::nullopt;
    }
  }
  if (!found) *error = "The form has no request field.";
  return found;
}

int Serve(const ServeOptions& options) {
  // Signals are taken by one thread; the server's threads never see them.
  sigset_t signals;
  // Must come before any thread starts, because new threads inherit the mask. A thread without it
  // could take SIGTERM and end the process at once.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a client that has gone then returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  std::optional<SigningKey> key;
  StateStore store(options.stateDir);
  try {
    EnsureDirectory(options.stateDir, 0700);
    key = SigningKey::LoadOrCreate(options.stateDir);
    store.Transact([](State&) { return false; });  // refuse to start on a state it cannot read
    // The result is dropped; the call is there so that a malformed fault file stops the start
    // rather than the first request.
    ReadFaults(options.stateDir);
  } catch (const std::exception& error) {
    Log(error.what());
    return 1;
  }

  httplib::Server server;
  // The library's default also sets SO_REUSEPORT, which lets a second
  // service bind the same port and take half of the requests. Reusing the
  // address is enough to start again at once after a stop.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_payload_max_length(kMaxRequestBytes);
  server.set_read_timeout(30, 0);
  server.set_write_timeout(30, 0);
  Handler handler(options, store, *key);
  // The group captures one path segment, which Handler reads as matches[1]. It may be empty and
  // then meets the check for known methods.
  server.Post(std::string(kServicePath) + R"(/([^/]*))",
              [&handler](const httplib::Request& req, httplib::Response& res) { handler(req, res); });

  int port = options.port;
  // Cleared so that a value found after a failed bind does not stem from earlier calls.
  errno = 0;
  if (port == 0) {
    port = server.bind_to_any_port(options.bind);
  } else if (!server.bind_to_port(options.bind, port)) {
    port = -1;
  }
  if (port <= 0) {
    const int error = errno;
    std::string reason = error ? std::strerror(error) : "cannot listen on this address";
    // The reason follows a colon in the log line, so its first letter is made small.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    Log(options.bind + ":" + std::to_string(options.port) + ": " + reason);
    return 1;
  }

  // Needs the bound port, which for port 0 is known only now, and comes before clients learn the
  // address.
  WidenListenBacklog(port);

  std::atomic<bool> stopping{false};
  std::thread waiter([&] {
    int received = 0;
    // sigwait takes a signal that stays blocked, so the code after it runs as ordinary thread code
    // and may call stop, which a signal handler could not do safely.
    sigwait(&signals, &received);
    stopping = true;
    server.stop();
  });

  // The address file is written once the socket listens, so whoever reads
  // it can connect at once; it goes again when the service stops.
  const fs::path addressFile = options.stateDir / kAddressFile;
  const std::string address = ClientAddress(options.bind, port) + "\n";
  try {
    WriteFileAtomic(addressFile, address, 0644);
  } catch (const std::exception& error) {
    Log(error.what());
    return 1;
  }
  std::printf("listening on %s:%d\n", options.bind.c_str(), port);
  // Output to a pipe is buffered, so without the flush a parent process waiting for this line
  // might not see it.
  std::fflush(stdout);
  const bool ok = server.listen_after_bind();
  try {
    // Another service on this folder may have written its own address since.
    if (ReadFile(addressFile) == address) fs::remove(addressFile);
  } catch (const std::exception&) {
    // A file that cannot be read or removed is found stale by `address`.
  }
  // If listening ended by itself, the waiter still sits in sigwait and join would hang. The signal
  // is blocked, so it wakes the waiter without ending the process.
  if (!stopping) kill(getpid(), SIGTERM);  // wakes the waiter
  waiter.join();
  return ok || stopping ? 0 : 1;
}

std::string ClientAddress(const std::string& bind, int port) {
  std::string host = bind;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port);
}

// Tests an address in the form that ClientAddress builds by opening a TCP connection and closing
// it at once. No HTTP request is sent, so true means that something listens there, not that it is
// this service.
bool Answers(const std::string& address) {
  constexpr std::string_view kScheme = "http://";
  if (address.rfind(kScheme, 0) != 0) return false;
  const std::string rest = address.substr(kScheme.size());
  // The last colon splits off the port, since an IPv6 host has colons of its own: [::1]:8080 gives
  // [::1] and 8080.
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // Numbers only, so no name lookup can delay the answer; a host such as localhost gives false.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool answered = false;
  for (addrinfo* a = found; a && !answered; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    answered = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    close(fd);
  }
  freeaddrinfo(found);
  return answered;
}

}  // namespace extsvc
