// msipcadmin: sets up and administers the RMS client stand-in's licensing
// service (its issuers, official templates and users). Usage: see
// platform/msipc/README.md or run with --help.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

using msipc::Licence;
using msipc::Service;

const char* kUsage =
    "usage: msipcadmin [--dir FOLDER] COMMAND ...\n"
    "  help | --help | COMMAND --help       show this text\n"
    "  init [--sample]                       create the service (with sample issuers, templates, users)\n"
    "  list                                  show issuers, templates and users\n"
    "  add-issuer NAME INTRANET [EXTRANET]   add an issuer (the first one is the default)\n"
    "  remove-issuer NAME\n"
    "  add-user EMAIL | remove-user EMAIL    users allowed to use the service (none listed: everyone)\n"
    "  add-template ISSUER NAME [--id ID] [--lcid N] [--description TEXT]\n"
    "               [--locale LCID:NAME:DESCRIPTION]... [--grant USER=RIGHT,RIGHT]...\n"
    "               [--from TIME --until TIME] [--days N] [--interval N] [--appdata NAME=VALUE]...\n"
    "               [--referral URL]      USER is an e-mail address, ANYONE or OWNER;\n"
    "                                     TIME is YYYY-MM-DDTHH:MM[:SS]Z\n"
    "  remove-template ID\n";

std::u16string W(const std::string& s) { return qw::Utf8ToWide(s); }
std::string N(const std::u16string& s) { return qw::WideToUtf8(s); }

int Fail(const std::string& message) {
  fprintf(stderr, "msipcadmin: %s\n", message.c_str());
  return 1;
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

bool Grant(Licence* t, const std::string& grant, std::string* error) {
  const size_t eq = grant.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == grant.size()) {
    *error = "--grant wants USER=RIGHT[,RIGHT...]: " + grant;
    return false;
  }
  msipc::UserRights* u = UserEntry(t, W(grant.substr(0, eq)));
  std::string rights = grant.substr(eq + 1) + ",";
  for (size_t b = 0, c; (c = rights.find(',', b)) != std::string::npos; b = c + 1)
    if (c > b) u->rights.push_back(qw::ToUpper(W(rights.substr(b, c - b))));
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
  if (args.size() < 2) return Fail("add-template needs ISSUER and NAME");
  const auto issuers = service.Issuers();
  const msipc::Issuer* issuer = FindIssuer(issuers, args[0]);
  if (!issuer) return Fail("no issuer named " + args[0]);
  std::u16string id, description;
  long lcid = 1033;
  Licence t = NewTemplate(*issuer, W(args[1]), u"", 1033);
  std::vector<msipc::Descriptor> extra;
  std::string from, until, error;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& opt = args[i];
    if (i + 1 >= args.size()) return Fail("option " + opt + " needs a value");
    const std::string& v = args[++i];
    long n = 0;
    if (opt == "--id") id = W(v);
    else if (opt == "--lcid" && ParseNumber(v, &n)) lcid = n;
    else if (opt == "--description") description = W(v);
    else if (opt == "--grant") {
      if (!Grant(&t, v, &error)) return Fail(error);
    } else if (opt == "--locale") {
      const size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
      if (b == std::string::npos || !ParseNumber(v.substr(0, a), &n) || n == 0)
        return Fail("--locale wants LCID:NAME:DESCRIPTION");
      extra.push_back({u"", static_cast<LCID>(n), W(v.substr(a + 1, b - a - 1)), W(v.substr(b + 1)),
                       issuer->displayName, true});
    } else if (opt == "--from") from = v;
    else if (opt == "--until") until = v;
    else if (opt == "--days" && ParseNumber(v, &n)) t.expiryDays = static_cast<uint32_t>(n);
    else if (opt == "--interval" && ParseNumber(v, &n)) t.interval = static_cast<DWORD>(n);
    else if (opt == "--referral") t.referralUrl = W(v);
    else if (opt == "--appdata") {
      const size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return Fail("--appdata wants NAME=VALUE");
      t.appData.push_back({W(v.substr(0, eq)), 1033, W(v.substr(eq + 1))});
    } else {
      return Fail("bad option or value: " + opt + " " + v);
    }
  }
  if (!id.empty()) {
    if (service.FindTemplate(id)) return Fail("a template with this identifier exists");
    t.templateId = id;
  }
  if (lcid == 0) return Fail("--lcid must not be 0");
  t.descriptors[0].lcid = static_cast<LCID>(lcid);
  t.descriptors[0].description = description;
  for (auto& d : extra) t.descriptors.push_back(d);
  for (auto& d : t.descriptors) d.templateId = t.templateId;
  if (from.empty() != until.empty()) return Fail("--from and --until go together");
  if (!from.empty()) {
    uint64_t a = 0, b = 0;
    if (!msipc::ParseTime(from, &a) || !msipc::ParseTime(until, &b) || b < a) return Fail("bad --from/--until time");
    t.hasValidity = true;
    t.start = a;
    t.duration = b - a;
  }
  if (t.users.empty()) return Fail("a template needs at least one --grant");
  if (!service.SaveTemplate(t, &error)) return Fail(error);
  printf("%s\n", N(t.templateId).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string folder = Service::DefaultFolder();
  if (args.size() >= 2 && args[0] == "--dir") {
    folder = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  // Asking for help is no mistake: the usage goes to the output and the
  // command succeeds, before any service is looked for.
  const auto asksForHelp = [](const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "help"; };
  if (args.empty() || asksForHelp(args[0]) || (args.size() >= 2 && args[1] == "--help")) {
    fputs(kUsage, stdout);
    return 0;
  }
  const std::string cmd = args[0];
  args.erase(args.begin());
  Service service(folder);
  std::string error;
  if (cmd == "init") {
    if (!args.empty() && args != std::vector<std::string>{"--sample"}) return Fail("init takes only --sample");
    if (!service.Create(&error)) return Fail(error);
    if (!args.empty()) return Sample(service);
    return 0;
  }
  if (!service.Exists()) return Fail("no service in " + folder + " (run: msipcadmin init --sample)");
  if (cmd == "list" && args.empty()) return List(service);
  if (cmd == "add-issuer" && (args.size() == 2 || args.size() == 3)) {
    auto issuers = service.Issuers();
    if (FindIssuer(issuers, args[0])) return Fail("an issuer named " + args[0] + " exists");
    issuers.push_back({W(args[0]), W(args[1]), args.size() == 3 ? W(args[2]) : u""});
    return service.SaveIssuers(issuers, &error) ? 0 : Fail(error);
  }
  if (cmd == "remove-issuer" && args.size() == 1) {
    auto issuers = service.Issuers();
    const msipc::Issuer* found = FindIssuer(issuers, args[0]);
    if (!found) return Fail("no issuer named " + args[0]);
    issuers.erase(issuers.begin() + (found - issuers.data()));
    return service.SaveIssuers(issuers, &error) ? 0 : Fail(error);
  }
  if ((cmd == "add-user" || cmd == "remove-user") && args.size() == 1) {
    auto users = service.Users();
    const std::u16string who = W(args[0]);
    size_t at = users.size();
    for (size_t i = 0; i < users.size(); ++i)
      if (qw::EqualsNoCase(users[i], who)) at = i;
    if (cmd == "add-user") {
      if (at != users.size()) return Fail("user exists: " + args[0]);
      if (who.find(u'@') == std::u16string::npos) return Fail("a user is an e-mail address");
      users.push_back(who);
    } else {
      if (at == users.size()) return Fail("no user " + args[0]);
      users.erase(users.begin() + static_cast<long>(at));
    }
    return service.SaveUsers(users, &error) ? 0 : Fail(error);
  }
  if (cmd == "add-template") return AddTemplate(service, args);
  if (cmd == "remove-template" && args.size() == 1)
    return service.RemoveTemplate(W(args[0])) ? 0 : Fail("no template " + args[0]);
  fputs(kUsage, stderr);
  return 2;
}
