/*
 * Answers the requests of the extended-policy service. Handle parses and checks the request
 * document, then Dispatch picks the branch for the method, which reads the attributes it needs
 * before it works on the shared State inside a StateStore::Transact callback that returns true
 * where the state has to be saved. What a request may not do is thrown as a Refusal, and Handle
 * turns that into a failure answer, so the helpers need no error returns. Usage records go a step
 * further: their database is chosen inside the transaction but written after it, with the state no
 * longer locked.
 */
#include "Service.h"

#include <openssl/crypto.h>

#include <array>
#include <optional>

#include "Text.h"

namespace extsvc {
namespace {

// Every name here has a branch in Dispatch, so a new method needs both. The array size must follow
// too: with too few names the last elements are empty views, and IsMethod would accept an empty
// method name.
constexpr std::array<std::string_view, 11> kMethods = {
    "SaveDocInfo",        "DecreaseOpenTimes",         "DecreasePrintTimes", "GetDocOpenTimes",
    "GetDocPrintTimes",   "GetRevocationIntervalTime", "IsContentRevoked",   "IsUserRevoked",
    "GetExConfiguration", "LogUserOperation",          "GetLogInfoCount"};

// "SERVER" is followed by U+FF1D FULLWIDTH EQUALS SIGN in the plug-in's
// connection text; the other three keys by '='.
constexpr std::string_view kServerKey = "SERVER\xEF\xBC\x9D";

// A request the service will not carry out, answered with Result 0.
struct Refusal {
  // Sent as ErrorCode: kErrorDescribed from Refuse, kErrorNotInDatabase from FindDocument.
  int32_t code;
  // Becomes ErrorDes word for word, so it must hold only what a client may read.
  std::string text;
};

// Being noreturn, it lets callers use a value right after the check that refuses a bad one. Thrown
// inside a Transact callback, it also keeps that transaction from being written.
[[noreturn]] void Refuse(std::string text) { throw Refusal{kErrorDescribed, std::move(text)}; }

// The response has to stay the first child, because Handle reads the result back through
// children.front().
XmlElement Envelope(XmlElement response) {
  XmlElement root("QXRMSRightExt");
  root.Set("version", "1.0");
  root.Add(std::move(response));
  return root;
}

// The method's answer with its values, then ErrorCode 0, Result 1, ErrorDes.
XmlElement Success(const std::string& method, std::vector<std::pair<std::string, std::string>> values = {}) {
  XmlElement response("WBSRVC_Response");
  response.Set("Method", method);
  for (auto& [key, value] : values) response.Set(std::move(key), std::move(value));
  response.Set("ErrorCode", 0);
  response.Set("Result", 1);
  response.Set("ErrorDes", "");
  return Envelope(std::move(response));
}

// A missing attribute and an empty one give the same result, and Required depends on that to
// refuse both.
std::string Text(const XmlElement& request, std::string_view name) {
  const std::string* value = request.Attr(name);
  return value ? *value : std::string();
}

std::string Required(const XmlElement& request, std::string_view name) {
  std::string value = Text(request, name);
  if (value.empty()) Refuse("The request names no " + std::string(name) + ".");
  return value;
}

// The fallback is returned as it is, without the range check; an attribute that is present must
// parse and be at least min. With min at INT32_MIN there is no lower limit and the message names
// none. PrintTimes="-2" with min -1 is refused with "The request's PrintTimes must be an integer
// from -1."
int32_t Integer(const XmlElement& request, std::string_view name, int32_t fallback, int32_t min) {
  const std::string* value = request.Attr(name);
  if (!value) return fallback;
  const auto number = ParseInt32(*value);
  if (!number || *number < min) {
    Refuse("The request's " + std::string(name) + " must be an integer" +
           (min > INT32_MIN ? " from " + std::to_string(min) : std::string()) + ".");
  }
  return *number;
}

// The reference points into the state, so it may be used only inside the Transact callback that
// supplied the state.
Document& FindDocument(State& state, const std::string& id) {
  auto found = state.documents.find(id);
  if (found == state.documents.end()) throw Refusal{kErrorNotInDatabase, "The document " + id + " does not exist."};
  return found->second;
}

// Takes whole code points, not bytes: the letter U+00E0 is stored as C3 A0, and a test of its last
// byte alone would mistake it for the no-break space U+00A0.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The character that starts at `at` in well-formed UTF-8.
char32_t CodePointAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // The shift leaves just the payload bits of the lead byte. For U+3000, stored as E3 80 80, the
  // length is 3, the mask 0x0F and the start value 3; two rounds of six more bits give 0xC0 and
  // then 0x3000.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length && at + i < text.size(); ++i) value = value << 6 | (byte(at + i) & 0x3F);
  return value;
}

// A value as the plug-in writes it into the connection text: in braces with
// every '}' doubled when it holds ';', '{', '}', '=' or U+FF1D or starts or
// ends with white space, so that no value can add a field.
std::string ConnectionValue(const std::string& value) {
  if (value.empty()) return value;
  // Steps back over continuation bytes (binary 10xxxxxx) to the lead byte of the last character.
  // For the bytes 61 C3 A0 it goes from 2 to 1. The empty value has returned already, so the
  // subtraction cannot wrap.
  size_t last = value.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(value[last]) & 0xC0) == 0x80) --last;
  // U+FF1D needs a search for its three bytes in sequence; in find_first_of each byte would count
  // alone, and BC also occurs in U+00FC (C3 BC).
  const bool quoted = IsWhiteSpace(CodePointAt(value, 0)) || IsWhiteSpace(CodePointAt(value, last)) ||
                      value.find_first_of(";{}=") != std::string::npos ||
                      value.find("\xEF\xBC\x9D") != std::string::npos;
  if (!quoted) return value;
  // The value a}b comes out as {a}}b}.
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

// What the plug-in sends as ConnectionInfo for this configuration.
std::string ConnectionText(const ServerConfig& server) {
  // Without a server, database or user there is no connection text at all; an empty password still
  // gives the ";PWD=" field. With server db1, database logs, user u and password a;b the text ends
  // in ";DATABASE=logs;UID=u;PWD={a;b}". It must match the client's text byte for byte, since
  // LogUserOperation compares the two whole.
  if (server.logServer.empty() || server.logDatabase.empty() || server.logUser.empty()) return {};
  return std::string(kServerKey) + ConnectionValue(server.logServer) + ";DATABASE=" +
         ConnectionValue(server.logDatabase) + ";UID=" + ConnectionValue(server.logUser) +
         ";PWD=" + ConnectionValue(server.logPassword);
}

// The sizes must be compared first, because CRYPTO_memcmp reads a.size() bytes from both strings.
// Its running time does not depend on where the contents differ.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A null server means that no entry applies: the element then has Status 0, the name and the URL,
// and no settings below it.
XmlElement ConfigurationElement(const ServerConfig* server, const std::string& name, const std::string& url) {
  XmlElement element("RMSServer");
  element.Set("Name", name);
  element.Set("URL", url);
  element.Set("Status", server ? 1 : 0);
  if (!server) return element;
  XmlElement extension("ExtensionSetting");
  extension.Set("DynamicRevocation", server->dynamicRevocation);
  extension.Set("ExtendedRights", server->extendedRights);
  element.Add(std::move(extension));
  XmlElement log("LogSetting");
  log.Set("Status", server->logStatus);
  if (!server->logServer.empty() || !server->logDatabase.empty() || !server->logTable.empty() ||
      !server->logUser.empty() || !server->logPassword.empty()) {
    // One filled field is enough for this element, and then all five attributes are written, empty
    // ones included.
    XmlElement database("LogDatabase");
    database.Set("ServerName", server->logServer);
    database.Set("Database", server->logDatabase);
    database.Set("Table", server->logTable);
    database.Set("UserName", server->logUser);
    database.Set("Password", server->logPassword);
    log.Add(std::move(database));
  }
  element.Add(std::move(log));
  XmlElement printers("PrinterLimit");
  printers.Set("Status", server->printerLimit);
  for (const std::string& printer : server->printers)
    printers.Add(std::move(XmlElement("Printer").Set("name", printer)));
  element.Add(std::move(printers));
  XmlElement wrapper("WrapperInfo");
  wrapper.Set("Status", server->wrapperStatus);
  wrapper.Set("WrapperFileData", server->wrapperFileData);
  element.Add(std::move(wrapper));
  return element;
}

}  // namespace

// The store and the key are kept by reference and must outlive the service. The usage log gets the
// same folder as the state.
Service::Service(StateStore& store, const SigningKey& key, Logger log)
    : store_(store), key_(key), log_(std::move(log)), usageLog_(store.Dir()) {}

bool Service::IsMethod(std::string_view method) {
  for (std::string_view m : kMethods) {
    if (m == method) return true;
  }
  return false;
}

// The values go in by position, so their order has to follow that of LogDatabase's fields.
LogDatabase Service::LogDatabaseOf(const ServerConfig& server) {
  return LogDatabase{server.logServer, server.logDatabase, server.logTable, server.logUser, server.logPassword};
}

XmlElement Service::Failure(const std::string& method, int32_t code, const std::string& description) {
  XmlElement response("WBSRVC_Response");
  response.Set("Method", method);
  response.Set("ErrorCode", code);
  response.Set("Result", 0);
  response.Set("ErrorDes", description);
  return Envelope(std::move(response));
}

std::string Service::AnswerText(const XmlElement& root) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + SerializeXml(root);
}

// Refusals and standard exceptions both end as an answer document, so the caller gets one in
// either case. Refusal is not a std::exception, which is why it has a catch clause of its own and
// its text reaches the client, while what() goes to the log.
XmlElement Service::Handle(const std::string& method, std::string_view requestText) {
  XmlElement answer;
  try {
    std::string error;
    const auto root = ParseXml(requestText, &error);
    if (!root) Refuse("The request is not well-formed XML: " + error + ".");
    if (root->name != "QXRMSRightExt") Refuse("The request's root element is not QXRMSRightExt.");
    const XmlElement* request = root->Child("WBSRVC_Request");
    if (!request) Refuse("The request has no WBSRVC_Request element.");
    const std::string named = Text(*request, "Method");
    // The method is named twice, by the address and inside the document, and both must agree
    // exactly, including case.
    if (named != method) Refuse("The request is for method '" + named + "', not " + method + ".");
    answer = Dispatch(method, *request);
  } catch (const Refusal& refusal) {
    answer = Failure(method, refusal.code, refusal.text);
  } catch (const std::exception& error) {
    // The state cannot be read or written: the details go to the operator only.
    log_(method + ": " + error.what());
    answer = Failure(method, kErrorDescribed, "The service cannot reach its records.");
  }
  // Success and Failure both put the response first and set Result and ErrorCode, so neither
  // front() nor the pointers from Attr need a check here. An answer built in another way would
  // have to keep to this.
  const XmlElement& response = answer.children.front();
  log_(method + " -> Result " + *response.Attr("Result") + " ErrorCode " + *response.Attr("ErrorCode"));
  return answer;
}

XmlElement Service::Dispatch(const std::string& method, const XmlElement& request) {
  std::optional<XmlElement> answer;
  if (method == "SaveDocInfo") {
    Document doc;
    doc.id = Required(request, "ContentID");
    doc.templateName = Text(request, "TemplateName");
    doc.creator = Text(request, "Creator");
    doc.fileName = Text(request, "FileName");
    doc.created = Text(request, "CreateDate");
    // An absent allowance is -1, which the Decrease methods take as unlimited; 0 allows none.
    doc.printTimes = Integer(request, "PrintTimes", -1, -1);
    doc.openTimes = Integer(request, "OpenTimes", -1, -1);
    doc.revocationFlag = Integer(request, "RevocationFlag", 0, INT32_MIN);
    store_.Transact([&](State& state) {
      auto existing = state.documents.find(doc.id);
      // Registering again (new allowances) is for the author alone; the
      // counts of every user start afresh.
      if (existing != state.documents.end() && !EqualsNoCase(existing->second.creator, doc.creator)) {
        Refuse("The document " + doc.id + " is registered by another user.");
      }
      // The whole entry is replaced. doc has no users, so the per-user counts vanish together with
      // the old allowances.
      state.documents[doc.id] = doc;
      return true;
    });
    answer = Success(method);
  } else if (method == "GetDocOpenTimes" || method == "GetDocPrintTimes") {
    const bool open = method == "GetDocOpenTimes";
    const std::string user = Required(request, "UserEmail");
    const std::string id = Required(request, "ContentID");
    int32_t left = 0;
    store_.Transact([&](State& state) {
      const Document& doc = FindDocument(state, id);
      // Users are keyed by the lower-case form of their address, so spellings that differ only in
      // ASCII case share one count.
      const auto counts = doc.users.find(AsciiLower(user));
      // A user without an entry has used up nothing yet and sees the document's own allowance.
      if (counts == doc.users.end()) {
        left = open ? doc.openTimes : doc.printTimes;
      } else {
        left = open ? counts->second.openTimes : counts->second.printTimes;
      }
      return false;
    });
    answer = Success(method, {{open ? "DocOpenTimes" : "DocPrintTimes", std::to_string(left)}});
  } else if (method == "DecreaseOpenTimes" || method == "DecreasePrintTimes") {
    const bool open = method == "DecreaseOpenTimes";
    const std::string user = Required(request, "UserEmail");
    const std::string id = Required(request, "ContentID");
    // Test and decrement happen in one transaction, so two requests cannot both take the last open
    // or print.
    store_.Transact([&](State& state) {
      Document& doc = FindDocument(state, id);
      const std::string key = AsciiLower(user);
      auto counts = doc.users.find(key);
      const int32_t left = counts == doc.users.end() ? (open ? doc.openTimes : doc.printTimes)
                                                     : (open ? counts->second.openTimes : counts->second.printTimes);
      if (left == -1) return false;  // unlimited
      if (left == 0) {
        Refuse(std::string("No ") + (open ? "opens" : "prints") + " of the document " + id + " are left for " + user +
               ".");
      }
      // The first use copies both allowances into an entry for the user, then lowers one. With 3
      // opens and unlimited prints, the first open stores 2 and -1; two more opens reach 0 and the
      // fourth is refused. Unlimited use has returned before this and creates no entry.
      if (counts == doc.users.end())
        counts = doc.users.emplace(key, UserCounts{user, doc.openTimes, doc.printTimes}).first;
      (open ? counts->second.openTimes : counts->second.printTimes) = left - 1;
      return true;
    });
    answer = Success(method);
  } else if (method == "GetRevocationIntervalTime") {
    int32_t interval = 0;
    store_.Transact([&](State& state) {
      interval = state.revocationInterval;
      return false;
    });
    answer = Success(method, {{"RevocationIntervalTime", std::to_string(interval)}});
  } else if (method == "IsContentRevoked") {
    const std::string id = Required(request, "ContentID");
    bool revoked = false;
    store_.Transact([&](State& state) {
      // Revocation is looked up first, so a revoked ID is reported even when no such document is
      // registered. For other IDs FindDocument is called just for its refusal of unknown ones.
      revoked = state.revokedContent.count(id) > 0;
      if (!revoked) FindDocument(state, id);
      return false;
    });
    answer = Success(method, {{"Revoked", revoked ? "1" : "0"}});
  } else if (method == "IsUserRevoked") {
    const std::string user = Required(request, "UserEmail");
    bool revoked = false;
    store_.Transact([&](State& state) {
      // A user the service has never heard of is simply not revoked; there is no list of known
      // users to check against.
      revoked = state.revokedUsers.count(AsciiLower(user)) > 0;
      return false;
    });
    answer = Success(method, {{"Revoked", revoked ? "1" : "0"}});
  } else if (method == "GetExConfiguration") {
    const std::string serverName = Text(request, "Server");
    const std::string address = Text(request, "URL");
    std::string plaintext;
    store_.Transact([&](State& state) {
      const ServerConfig* server = state.FindServer(serverName);
      // The entry with the empty name serves as the default for servers that have none of their
      // own. The answer then carries the name from the request, and also its URL if the entry has
      // none.
      if (!server) server = state.FindServer("");
      const std::string name = server && !server->name.empty() ? server->name : serverName;
      const std::string url = server && !server->url.empty() ? server->url : address;
      if (url.empty()) Refuse("The request names no URL.");
      // Serialised once and kept as text, because the signature covers exactly these bytes; the
      // same string must be both signed and sent.
      plaintext = SerializeXml(ConfigurationElement(server, name, url));
      return false;
    });
    answer = Success(method, {{"Plaintext", plaintext},
                              {"SignatureData", key_.SignBase64(plaintext)},
                              {"PublicKey", key_.PublicKeyBase64()}});
  } else if (method == "LogUserOperation") {
    LogUserOperation(request);
    answer = Success(method);
  } else if (method == "GetLogInfoCount") {
    bool anyLog = false;
    store_.Transact([&](State& state) {
      for (const ServerConfig& server : state.servers) anyLog = anyLog || server.logStatus == 1;
      return false;
    });
    // Thrown after the transaction has ended, so the state held in memory stays valid and need not
    // be read again.
    if (!anyLog) Refuse("This service keeps no usage log.");
    answer = Success(method);
  } else {
    Refuse("Unknown method " + method + ".");
  }
  // answer always holds a value here, since the last branch throws.
  return std::move(*answer);
}

// The record goes into the database of the server entry whose log settings
// the request names; the service never connects anywhere a request alone
// names. The record is committed before the answer.
void Service::LogUserOperation(const XmlElement& request) {
  const std::string connection = Text(request, "ConnectionInfo");
  const std::string table = Text(request, "Table");
  if (auto problem = TableNameProblem(table)) Refuse(*problem);
  UsageRecord record;
  record.user = Text(request, "User");
  record.ip = Text(request, "IP");
  record.action = Text(request, "Action");
  record.fileName = Text(request, "FileName");
  record.printerName = Text(request, "PrinterName");
  record.printRange = Text(request, "PrintRange");
  record.copies = Integer(request, "Copies", 0, INT32_MIN);
  record.datetime = Text(request, "Datetime");
  record.result = Text(request, "Result");
  std::optional<LogDatabase> target;
  store_.Transact([&](State& state) {
    // Tells the two refusals below apart: no entry logs at all, or none matches the request.
    bool anyLog = false;
    for (const ServerConfig& server : state.servers) {
      if (server.logStatus != 1) continue;
      anyLog = true;
      if (!target && server.logTable == table && SameSecret(ConnectionText(server), connection)) {
        // A copy, not a pointer, because it is used after the transaction, when another one may
        // already have replaced the state. The first matching entry wins.
        target = LogDatabaseOf(server);
      }
    }
    if (!anyLog) Refuse("This service keeps no usage log.");
    if (!target) Refuse("The usage log named in the request is not this service's.");
    return false;
  });
  if (auto problem = LogDatabaseProblem(*target)) {
    log_("LogUserOperation: " + *problem);
    Refuse("The service's usage log is not set up: " + *problem);
  }
  // Taken when the record came, before any wait for the database.
  record.received = UtcNowText();
  try {
    usageLog_.Write(*target, record);
  } catch (const UsageLogError& error) {
    log_("LogUserOperation: " + std::string(error.what()));
    // The client learns only which of two kinds of failure it was; the database's own message
    // stays in the log.
    Refuse(error.kind == UsageLogError::Kind::Unreachable ? "The usage database cannot be reached."
                                                          : "The usage database refused the record.");
  }
}

}  // namespace extsvc
