// qhost templates: the issuers and their templates as the ribbon's
// Restricted Access drop-down shows them.
#include <cstdio>

#include "Documents.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

void PrintHelp() {
  std::printf(
      "usage: qhost templates [--help]\n"
      "\n"
      "Opens the ribbon's Restricted Access drop-down as a user would and lists\n"
      "what it offers: each licensing server (issuer) with its templates, the\n"
      "official ones from the server and the custom ones kept on this machine.\n"
      "The template's name or its identifier is what qhost protect --template takes.\n");
}

// The loop body returns on its first pass whatever the argument is: help prints and succeeds,
// anything else is a usage error. The host is started only when the argument list is empty.
int RunTemplates(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (IsHelp(arg)) {
      PrintHelp();
      return 0;
    }
    return UsageError(arg, arg.rfind("-", 0) == 0 ? "unknown option" : "unexpected argument", "templates");
  }
  Session session;
  if (!session.ok()) return Failed("templates", session.errors().front());
  // It has to exist before the drop-down is opened, because the failure path below reports the
  // last message it picked up meanwhile.
  UserAnswers answers(session.host(), false);
  const auto items = RibbonTemplateItems(session.host());
  if (items.empty()) {
    return Failed("templates", answers.LastMessage().empty()
                                 ? "the ribbon offers no template (no licensing server answered)"
                                 : answers.LastMessage());
  }
  // An empty issuer is a legal value with its own heading, "Templates", so the starting value must
  // differ from the empty string or that heading would be skipped.
  std::string issuer = "\x01";
  for (const auto& item : items) {
    // A heading is printed when the issuer differs from the previous item's, so items of one
    // issuer must be adjacent: A, A, B, A would print A twice.
    if (item.issuer != issuer) {
      issuer = item.issuer;
      std::printf("%s\n", issuer.empty() ? "Templates" : issuer.c_str());
    }
    std::printf("  %-50s %s\n", item.name.c_str(), item.id.c_str());
  }
  return 0;
}

}  // namespace

QHOST_SUBCOMMAND(templates, "list the issuers and templates the ribbon's drop-down offers", RunTemplates);

}  // namespace qhost::cli
