// msipcadmin: sets up and administers the RMS client stand-in's licensing
// service (its issuers, official templates and users) and registers the
// client library where the plug-in looks for it. Usage: see
// platform/msipc/README.md or `msipcadmin help`.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Core.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

using msipc::Licence;
using msipc::Service;

const char* kUsage =
    "usage: msipcadmin [--dir FOLDER] COMMAND ...\n"
    "  init [--sample] [--force]             create the service (with sample issuers, templates, users);\n"
    "                                        an existing one is replaced only with --force\n"
    "  register [FOLDER]                     register the RMS client library in FOLDER (default: the one\n"
    "                                        built beside this program) where the plug-in looks for it\n"
    "  status                                where the plug-in looks for the client and what it finds\n"
    "  list                                  show issuers, templates and users\n"
    "  add-issuer NAME INTRANET [EXTRANET]   add an issuer (the first one is the default)\n"
    "  remove-issuer NAME\n"
    "  add-user EMAIL | remove-user EMAIL    users allowed to use the service (none listed: everyone)\n"
    "  add-template ISSUER NAME [--id ID] [--lcid N] [--description TEXT]\n"
    "               [--locale LCID:NAME:DESCRIPTION]... [--grant USER=RIGHT,RIGHT]...\n"
    "               [--from TIME --until TIME] [--days N] [--interval N] [--appdata NAME=VALUE]...\n"
    "               [--referral URL]      USER is an e-mail address, ANYONE or OWNER;\n"
    "                                     TIME is YYYY-MM-DDTHH:MM[:SS]Z\n"
    "  remove-template ID\n"
    "  help | --help | -h | --version\n"
    "\n"
    "Without --dir the service folder is the client's own (setting MSIPC_SERVICE_DIR).\n"
    "Exit status: 0 done, 1 failed, 2 bad arguments.\n";

// The rights a template may grant: the client's common rights and the ones
// the PDF plug-in asks for.
const char16_t* const kRightNames[] = {
    u"OWNER",     u"VIEW",           u"EDIT",          u"PRINT",         u"EXTRACT",  u"EXPORT",
    u"COMMENT",   u"FORWARD",        u"REPLY",         u"REPLYALL",      u"DOCEDIT",  u"OBJMODEL",
    u"MODIFY",    u"PRINTLOW",       u"PRINTHIGH",     u"FILLFORM",      u"ANNOTATE", u"ASSEMBLE",
    u"EXTRACTACCESS", u"VIEWRIGHTSDATA", u"EDITRIGHTSDATA", u"RUNJAVASCRIPT", u"LIMITEDEDIT",
};

std::u16string W(const std::string& s) { return qw::Utf8ToWide(s); }
std::string N(const std::u16string& s) { return qw::WideToUtf8(s); }

// A command that cannot be carried out: exit 1.
int Fail(const std::string& message) {
  fprintf(stderr, "msipcadmin: %s\n", message.c_str());
  return 1;
}

// A command line that does not say what to do: exit 2.
int Usage(const std::string& message) {
  fprintf(stderr, "msipcadmin: %s (see `msipcadmin help`)\n", message.c_str());
  return 2;
}

bool ParseNumber(const std::string& text, long* value) {
  char* end = nullptr;
  *value = strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == 0 && *value >= 0;
}

msipc::UserRights* UserEntry(Licence* t, const std::u16string& id) {
  const bool special = qw::EqualsNoCase(id, u"ANYONE") || qw::EqualsNoCase(id, u"OWNER");
  const std::u16string name = special ? qw::ToUpper(id) : id;
  for (auto& u : t->users)
    if (qw::EqualsNoCase(u.id, name)) return &u;
  t->users.push_back({special ? 2u : 1u, name, {}});
  return &t->users.back();
}

bool KnownRight(const std::u16string& right) {
  for (const char16_t* known : kRightNames)
    if (right == known) return true;
  return false;
}

bool Grant(Licence* t, const std::string& grant, std::string* error) {
  const size_t eq = grant.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == grant.size()) {
    *error = "--grant: wants USER=RIGHT[,RIGHT...], not " + grant;
    return false;
  }
  const std::u16string user = W(grant.substr(0, eq));
  if (!qw::EqualsNoCase(user, u"ANYONE") && !qw::EqualsNoCase(user, u"OWNER") &&
      user.find(u'@') == std::u16string::npos) {
    *error = grant.substr(0, eq) + ": not a user (an e-mail address, ANYONE or OWNER)";
    return false;
  }
  std::vector<std::u16string> rights;
  std::string list = grant.substr(eq + 1) + ",";
  for (size_t b = 0, c; (c = list.find(',', b)) != std::string::npos; b = c + 1) {
    if (c == b) continue;
    const std::u16string right = qw::ToUpper(W(list.substr(b, c - b)));
    if (!KnownRight(right)) {
      std::string known;
      for (const char16_t* name : kRightNames) known += (known.empty() ? "" : " ") + N(name);
      *error = list.substr(b, c - b) + ": unknown right (known: " + known + ")";
      return false;
    }
    rights.push_back(right);
  }
  msipc::UserRights* u = UserEntry(t, user);
  u->rights.insert(u->rights.end(), rights.begin(), rights.end());
  return true;
}

const msipc::Issuer* FindIssuer(const std::vector<msipc::Issuer>& issuers, const std::string& name) {
  for (const auto& i : issuers)
    if (qw::EqualsNoCase(i.displayName, W(name))) return &i;
  return nullptr;
}

Licence NewTemplate(const msipc::Issuer& issuer, const std::u16string& name, const std::u16string& description,
                    LCID lcid) {
  Licence t;
  t.templateId = msipc::NewGuid();
  t.intranetUrl = issuer.intranetUrl;
  t.extranetUrl = issuer.extranetUrl;
  t.issuerDisplayName = issuer.displayName;
  t.descriptors.push_back({t.templateId, lcid, name, description, issuer.displayName, true});
  return t;
}

// Fills a new service with two issuers, four templates and three users.
int Sample(const Service& service) {
  std::string error;
  const std::vector<msipc::Issuer> issuers = {
      {u"Example Corporation", u"https://rms.example.com/licensing/publish",
       u"https://rms-ext.example.com/licensing/publish"},
      {u"Example Partners", u"https://rms.partners.example.net/licensing/publish", u""},
  };
  WCHAR me[256];
  ULONG size = 256;
  std::vector<std::u16string> users = {u"alice@example.com", u"bob@example.com"};
  if (GetUserNameExW(NameUserPrincipal, me, &size)) users.insert(users.begin(), std::u16string(me, size));
  if (!service.SaveIssuers(issuers, &error) || !service.SaveUsers(users, &error)) return Fail(error);

  Licence a = NewTemplate(issuers[0], u"Example Corporation - Confidential",
                          u"Only employees may view and edit this content.", 1033);
  a.descriptors.push_back({a.templateId, 1031, u"Example Corporation - Vertraulich",
                           u"Nur Mitarbeiter d\u00fcrfen diesen Inhalt lesen und bearbeiten.", issuers[0].displayName,
                           true});
  UserEntry(&a, u"ANYONE")->rights = {u"VIEW", u"EDIT", u"PRINT"};
  a.interval = 30;
  Licence b = NewTemplate(issuers[0], u"Example Corporation - Confidential View Only",
                          u"Employees may view this content but not change, copy or print it.", 1033);
  UserEntry(&b, u"ANYONE")->rights = {u"VIEW"};
  b.appData.push_back({u"NOLICCACHE", 1033, u"1"});
  b.interval = 0;
  Licence c = NewTemplate(issuers[0], u"Example Corporation - Expires in 7 days",
                          u"Employees may view this content for a week after it is protected.", 1033);
  UserEntry(&c, u"ANYONE")->rights = {u"VIEW", u"PRINT"};
  c.expiryDays = 7;
  Licence d = NewTemplate(issuers[1], u"Example Partners - Project Team",
                          u"Alice and Bob may view and comment.", 1033);
  UserEntry(&d, u"alice@example.com")->rights = {u"VIEW", u"COMMENT"};
  UserEntry(&d, u"bob@example.com")->rights = {u"VIEW", u"COMMENT"};
  for (const Licence* t : {&a, &b, &c, &d})
    if (!service.SaveTemplate(*t, &error)) return Fail(error);
  return 0;
}

int List(const Service& service) {
  const auto issuers = service.Issuers();
  printf("service %s\n", service.Folder().c_str());
  printf("issuers:\n");
  for (const auto& i : issuers)
    printf("  %s\t%s\t%s\n", N(i.displayName).c_str(), N(i.intranetUrl).c_str(), N(i.extranetUrl).c_str());
  printf("templates:\n");
  for (const auto& t : service.Templates()) {
    std::string issuer = N(t.intranetUrl);
    for (const auto& i : issuers)
      if (msipc::SameAddress(i.intranetUrl, t.intranetUrl)) issuer = N(i.displayName);
    printf("  %s\t%s\n", N(t.templateId).c_str(), issuer.c_str());
    for (const auto& d : t.descriptors)
      printf("    %u\t%s\t%s\n", d.lcid, N(d.name).c_str(), N(d.description).c_str());
    for (const auto& u : t.users) {
      std::string rights;
      for (const auto& r : u.rights) rights += (rights.empty() ? "" : ",") + N(r);
      printf("    grant %s=%s\n", N(u.id).c_str(), rights.c_str());
    }
    if (t.hasValidity) printf("    valid %s - %s\n", msipc::FormatTime(t.start).c_str(),
                              msipc::FormatTime(t.start + t.duration).c_str());
    if (t.expiryDays) printf("    expires %u days after protection\n", t.expiryDays);
    if (t.interval) printf("    interval %u\n", *t.interval);
    for (const auto& nv : t.appData) printf("    appdata %s=%s\n", N(nv.name).c_str(), N(nv.value).c_str());
  }
  printf("users:\n");
  for (const auto& u : service.Users()) printf("  %s\n", N(u).c_str());
  return 0;
}

int AddTemplate(const Service& service, const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage("add-template: needs ISSUER and NAME");
  const auto issuers = service.Issuers();
  const msipc::Issuer* issuer = FindIssuer(issuers, args[0]);
  if (!issuer) return Fail(args[0] + ": no issuer of that name");
  std::u16string id, description;
  long lcid = 1033;
  Licence t = NewTemplate(*issuer, W(args[1]), u"", 1033);
  std::vector<msipc::Descriptor> extra;
  std::string from, until, error;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if (i + 1 >= args.size()) return Usage(opt + ": needs a value");
    const std::string& v = args[++i];
    long n = 0;
    if (opt == "--id") id = W(v);
    else if (opt == "--lcid" && ParseNumber(v, &n)) lcid = n;
    else if (opt == "--description") description = W(v);
    else if (opt == "--grant") {
      if (!Grant(&t, v, &error)) return Usage(error);
    } else if (opt == "--locale") {
      const size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
      if (b == std::string::npos || !ParseNumber(v.substr(0, a), &n) || n == 0)
        return Usage("--locale: wants LCID:NAME:DESCRIPTION, not " + v);
      extra.push_back({u"", static_cast<LCID>(n), W(v.substr(a + 1, b - a - 1)), W(v.substr(b + 1)),
                       issuer->displayName, true});
    } else if (opt == "--from") from = v;
    else if (opt == "--until") until = v;
    else if (opt == "--days" && ParseNumber(v, &n)) t.expiryDays = static_cast<uint32_t>(n);
    else if (opt == "--interval" && ParseNumber(v, &n)) t.interval = static_cast<DWORD>(n);
    else if (opt == "--referral") t.referralUrl = W(v);
    else if (opt == "--appdata") {
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return Usage("--appdata: wants NAME=VALUE, not " + v);
      t.appData.push_back({W(v.substr(0, eq)), 1033, W(v.substr(eq + 1))});
    } else {
      return Usage(opt + " " + v + ": unknown option or bad value");
    }
  }
  if (!id.empty()) {
    if (service.FindTemplate(id)) return Fail(N(id) + ": a template with this identifier exists");
    t.templateId = id;
  }
  if (lcid == 0) return Usage("--lcid: must not be 0");
  t.descriptors[0].lcid = static_cast<LCID>(lcid);
  t.descriptors[0].description = description;
  for (auto& d : extra) t.descriptors.push_back(d);
  for (auto& d : t.descriptors) d.templateId = t.templateId;
  if (from.empty() != until.empty()) return Usage("--from, --until: go together");
  if (!from.empty()) {
    uint64_t a = 0, b = 0;
    if (!msipc::ParseTime(from, &a) || !msipc::ParseTime(until, &b) || b < a)
      return Usage(from + " - " + until + ": not a time range (YYYY-MM-DDTHH:MM[:SS]Z, the start first)");
    t.hasValidity = true;
    t.start = a;
    t.duration = b - a;
  }
  if (t.users.empty()) return Usage("add-template: needs at least one --grant");
  if (!service.SaveTemplate(t, &error)) return Fail(error);
  printf("%s\n", N(t.templateId).c_str());
  return 0;
}

// The RMS client's registration, as its installer writes it: the folder
// (Windows form, with its separator) under the machine key.
constexpr const WCHAR* kClientKey = u"SOFTWARE\\Microsoft\\MSIPC\\CurrentVersion";
constexpr const WCHAR* kClientLocationValue = u"InstallLocation";
constexpr const char* kClientLibrary = "MSIPC.dll";

// The folder the build installs the client library in, beside this program's.
std::string BuiltClientFolder() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return std::filesystem::weakly_canonical(self.parent_path() / ".." / "msipc", ec).string();
}

// The registered folder (native form), or empty with the reason.
std::string RegisteredClientFolder(std::u16string* value, std::string* reason) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    *reason = "no";
    return {};
  }
  WCHAR buffer[1024] = {};
  DWORD size = sizeof buffer - sizeof(WCHAR);
  DWORD type = 0;
  const LONG status =
      RegQueryValueExW(key, kClientLocationValue, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    *reason = "no";
    return {};
  }
  if (type != REG_SZ) {
    *reason = "no: the value is not text";
    return {};
  }
  *value = buffer;
  std::string native;
  if (!qw::WinPathToNative(*value, &native)) {
    *reason = "no: " + N(*value) + " is not a folder of this machine";
    return {};
  }
  return native;
}

std::string FileVersion(const std::string& nativePath) {
  const std::u16string path = qw::NativePathToWin(nativePath);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return {};
  std::vector<BYTE> block(size);
  void* value = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data()) ||
      !VerQueryValueW(block.data(), u"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    return {};
  }
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
  return std::to_string(info->dwFileVersionMS >> 16) + "." + std::to_string(info->dwFileVersionMS & 0xFFFF) + "." +
         std::to_string(info->dwFileVersionLS >> 16) + "." + std::to_string(info->dwFileVersionLS & 0xFFFF);
}

// Writes the registration as the client's installer would, which needs the
// machine hive writable: this command acts as the machine's administrator.
int Register(const std::vector<std::string>& args) {
  if (args.size() > 1) return Usage("register: takes at most one FOLDER");
  std::error_code ec;
  const std::string folder = args.empty() ? BuiltClientFolder() : std::filesystem::absolute(args[0], ec).string();
  if (!std::filesystem::is_directory(folder, ec)) return Fail(folder + ": no such folder");
  if (!std::filesystem::is_regular_file(folder + "/" + kClientLibrary, ec))
    return Fail(folder + ": no RMS client library (" + kClientLibrary + ") in this folder");
  std::u16string value = qw::NativePathToWin(folder);
  if (value.empty() || value.back() != u'\\') value += u'\\';
  const std::string writable = qw::GetSetting("MACHINE_WRITABLE");
  qw::SetSetting("MACHINE_WRITABLE", "1");
  HKEY key = nullptr;
  LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kClientKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExW(key, kClientLocationValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
  }
  qw::SetSetting("MACHINE_WRITABLE", writable);
  if (status != ERROR_SUCCESS)
    return Fail(qw::MachineStateDir() + ": cannot write the machine registry");
  printf("registered the RMS client in %s\n", folder.c_str());
  printf("  HKLM\\%s %s = %s\n", N(kClientKey).c_str(), N(kClientLocationValue).c_str(), N(value).c_str());
  return 0;
}

// What the plug-in will find: the registration and the library it names,
// then the service behind the library and the current user's standing.
// 1 when the plug-in would not get a working client.
int Status(const Service& service) {
  bool ready = true;
  printf("RMS client\n");
  printf("  machine registry  %s\n", qw::MachineStateDir().c_str());
  printf("  looked up at      HKLM\\%s %s\n", N(kClientKey).c_str(), N(kClientLocationValue).c_str());
  std::u16string value;
  std::string reason;
  const std::string folder = RegisteredClientFolder(&value, &reason);
  if (folder.empty()) {
    printf("  registered        %s (run `msipcadmin register`)\n", reason.c_str());
    ready = false;
  } else {
    printf("  registered        %s\n", N(value).c_str());
    const std::string library = folder + "/" + kClientLibrary;
    std::error_code ec;
    if (std::filesystem::is_regular_file(library, ec)) {
      const std::string version = FileVersion(library);
      printf("  library           %s, file version %s\n", library.c_str(),
             version.empty() ? "unknown" : version.c_str());
    } else {
      printf("  library           missing: no %s in %s\n", kClientLibrary, folder.c_str());
      ready = false;
    }
  }
  printf("licensing service\n");
  printf("  folder            %s\n", service.Folder().c_str());
  if (service.Folder() != Service::DefaultFolder()) {
    printf("  not the client's  it reads %s (setting MSIPC_SERVICE_DIR)\n", Service::DefaultFolder().c_str());
    ready = false;
  }
  if (!service.Exists()) {
    printf("  service           none (run `msipcadmin init --sample`)\n");
    return 1;
  }
  const auto users = service.Users();
  printf("  contents          %zu issuers, %zu templates, %zu users\n", service.Issuers().size(),
         service.Templates().size(), users.size());
  WCHAR me[256];
  ULONG size = 256;
  const std::u16string user = GetUserNameExW(NameUserPrincipal, me, &size) ? std::u16string(me, size) : u"";
  bool known = users.empty();
  for (const auto& u : users) known = known || qw::EqualsNoCase(u, user);
  printf("  current user      %s (%s)\n", N(user).c_str(),
         users.empty() ? "every user may use the service"
         : known       ? "a user of the service"
                       : "not a user of the service: every call is refused");
  return ready ? 0 : 1;
}

// Creates the service; an existing one (its issuers, templates and users) is
// replaced only when asked, keeping its key so that files protected before
// still open.
int Init(Service& service, const std::vector<std::string>& args) {
  bool sample = false;
  bool force = false;
  for (const auto& arg : args) {
    if (arg == "--sample") {
      sample = true;
    } else if (arg == "--force") {
      force = true;
    } else {
      return Usage("init: " + arg + ": unknown option (init takes --sample and --force)");
    }
  }
  const bool existed = service.Exists();
  if (existed && !force) {
    return Fail(service.Folder() + ": a service exists already (" + std::to_string(service.Issuers().size()) +
                " issuers, " + std::to_string(service.Templates().size()) + " templates, " +
                std::to_string(service.Users().size()) + " users); `init --force` replaces it");
  }
  std::string error;
  if (existed) {
    for (const auto& t : service.Templates()) service.RemoveTemplate(t.templateId);
    if (!service.SaveIssuers({}, &error) || !service.SaveUsers({}, &error)) return Fail(error);
  }
  if (!service.Create(&error)) return Fail(error);
  if (sample) {
    if (const int status = Sample(service)) return status;
  }
  printf("%s the service in %s: %zu issuers, %zu templates, %zu users%s\n", existed ? "replaced" : "created",
         service.Folder().c_str(), service.Issuers().size(), service.Templates().size(), service.Users().size(),
         existed ? " (its key kept)" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string folder = Service::DefaultFolder();
  if (!args.empty() && args[0] == "--dir") {
    if (args.size() < 2) return Usage("--dir: needs a FOLDER");
    folder = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  auto asks = [&args](const char* word) { return std::find(args.begin(), args.end(), word) != args.end(); };
  if (args.empty() || args[0] == "help" || asks("--help") || asks("-h")) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (args[0] == "--version") {
    printf("msipcadmin %s (RMS client stand-in %s)\n", QUELT_VERSION, MSIPC_FILE_VERSION);
    return 0;
  }
  const std::string cmd = args[0];
  args.erase(args.begin());
  Service service(folder);
  std::string error;
  auto arity = [&](size_t least, size_t most, const char* operands) {
    if (args.size() >= least && args.size() <= most) return 0;
    return Usage(cmd + ": wants " + operands);
  };
  if (cmd == "init") return Init(service, args);
  if (cmd == "register") return Register(args);
  if (cmd == "status") return arity(0, 0, "no operands") ? 2 : Status(service);
  static const char* const kServiceCommands[] = {"list",        "add-issuer",   "remove-issuer",  "add-user",
                                                 "remove-user", "add-template", "remove-template"};
  if (std::find_if(std::begin(kServiceCommands), std::end(kServiceCommands),
                   [&cmd](const char* known) { return cmd == known; }) == std::end(kServiceCommands)) {
    return Usage(cmd + ": unknown command");
  }
  if (!service.Exists()) return Fail(folder + ": no service here (run: msipcadmin init --sample)");
  if (cmd == "list") return arity(0, 0, "no operands") ? 2 : List(service);
  if (cmd == "add-issuer") {
    if (arity(2, 3, "NAME INTRANET [EXTRANET]")) return 2;
    auto issuers = service.Issuers();
    if (FindIssuer(issuers, args[0])) return Fail(args[0] + ": an issuer of that name exists");
    issuers.push_back({W(args[0]), W(args[1]), args.size() == 3 ? W(args[2]) : u""});
    return service.SaveIssuers(issuers, &error) ? 0 : Fail(error);
  }
  if (cmd == "remove-issuer") {
    if (arity(1, 1, "NAME")) return 2;
    auto issuers = service.Issuers();
    const msipc::Issuer* found = FindIssuer(issuers, args[0]);
    if (!found) return Fail(args[0] + ": no issuer of that name");
    issuers.erase(issuers.begin() + (found - issuers.data()));
    return service.SaveIssuers(issuers, &error) ? 0 : Fail(error);
  }
  if (cmd == "add-user" || cmd == "remove-user") {
    if (arity(1, 1, "EMAIL")) return 2;
    auto users = service.Users();
    const std::u16string who = W(args[0]);
    size_t at = users.size();
    for (size_t i = 0; i < users.size(); ++i)
      if (qw::EqualsNoCase(users[i], who)) at = i;
    if (cmd == "add-user") {
      if (who.find(u'@') == std::u16string::npos) return Usage(args[0] + ": not an e-mail address");
      if (at != users.size()) return Fail(args[0] + ": a user of the service already");
      users.push_back(who);
    } else {
      if (at == users.size()) return Fail(args[0] + ": not a user of the service");
      users.erase(users.begin() + static_cast<long>(at));
    }
    return service.SaveUsers(users, &error) ? 0 : Fail(error);
  }
  if (cmd == "add-template") return AddTemplate(service, args);
  if (arity(1, 1, "ID")) return 2;
  return service.RemoveTemplate(W(args[0])) ? 0 : Fail(args[0] + ": no template with this identifier");
}
