// qhost unprotect: the owner takes the protection off a document with the
// ribbon's "Unrestricted Access" command and saves it plain.
#include <cstdio>
#include <filesystem>

#include "Documents.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

namespace fs = std::filesystem;

// The names of nested ribbon elements from category down to menu item, joined by slashes. The
// lookup needs the whole path, spelled as the ribbon's elements are named.
constexpr char kUnrestrictedPath[] =
    "Ribbon_Category_Protect/AD RMS Protect/PE_RestrictAccess/subItem_unRestrictAccess";

void PrintHelp() {
  std::printf(
      "usage: qhost unprotect FILE [-o OUT] [--as USER] [--yes]\n"
      "\n"
      "Opens FILE as its owner, chooses \"Unrestricted Access\" in the ribbon's\n"
      "Restricted Access drop-down and saves the document without protection,\n"
      "over FILE or at OUT. Only the document's owner may do this; anyone else\n"
      "is refused with the reason, and nothing is written.\n"
      "\n"
      "  -o OUT      write the unprotected document to OUT and leave FILE as it is\n"
      "  --as USER   the owner (an e-mail address); default: the current user\n"
      "  --yes       replace OUT when it exists\n");
}

// Arguments and files are checked before the session starts, so a mistyped command fails without
// the host being started. After that the order is open, confirm the kind of protection, run the
// ribbon command, confirm its effect, save. The save comes last so that each earlier failure
// leaves the target as it was.
int RunUnprotect(const std::vector<std::string>& args) {
  std::string file;
  std::string out;
  std::string user;
  bool yes = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsHelp(arg)) {
      PrintHelp();
      return 0;
    }
    if (arg == "-o" || arg == "--output" || arg == "--as") {
      // The next argument is taken as the value whatever it looks like, even when it begins with a
      // dash. The bounds check must come before the increment of i.
      if (i + 1 >= args.size()) return UsageError(arg, arg == "--as" ? "needs a user" : "needs a file", "unprotect");
      (arg == "--as" ? user : out) = args[++i];
    } else if (arg == "--yes") {
      yes = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError(arg, "unknown option", "unprotect");
    } else if (file.empty()) {
      file = arg;
    } else {
      return UsageError(arg, "one FILE only (" + file + " is the FILE)", "unprotect");
    }
  }
  if (file.empty()) return UsageError("unprotect", "FILE is missing", "unprotect");
  if (std::string problem = CheckInputFile(file); !problem.empty()) return Failed(file, problem);
  // Without -o the target is FILE itself. Replacing it then is what was asked for, so --yes is
  // needed only when a path given with -o already exists.
  const std::string target = out.empty() ? file : out;
  std::error_code ec;
  if (!out.empty()) {
    // The overloads taking an error code do not throw. A path that cannot be queried counts as
    // absent here, and the save then reports the trouble.
    if (fs::is_directory(out, ec)) return Failed(out, "a folder, not a file");
    if (fs::exists(out, ec) && !yes) return Failed(out, "exists (give --yes to replace it)");
  }

  Session session;
  if (!session.ok()) return Failed(file, session.errors().front());
  Host& host = session.host();
  // Created before the document is opened, so that it is in place for questions and messages
  // raised while opening as well as by the ribbon command.
  UserAnswers answers(host, yes);
  std::string reason;
  const OpenedDocument opened = OpenAsUser(host, file, user, answers, &reason);
  if (!opened.document) return Failed(file, reason);
  // A plain document is turned down here rather than saved again, so OUT never appears as a mere
  // copy of FILE.
  if (!opened.secured) return Failed(file, "not protected");
  const DocumentProtection protection = host.ProtectionOf(opened.document);
  if (!protection.throughSecurityHandler && protection.fileHandlerPlugin.empty()) {
    // A password or another product's protection is not the plug-in's to remove.
    return Failed(file, opened.protection + ", not by the plug-in: only its protection is removed here");
  }
  RibbonElement item = host.FindRibbonElement(nullptr, kUnrestrictedPath);
  // Ownership is not computed here: the ribbon item's enabled state decides. A missing item is
  // reported in the same way as a disabled one.
  if (!item || !host.IsRibbonElementEnabled(item)) {
    return Failed(file, "only the document's owner may remove its protection" +
                          std::string(user.empty() ? "" : " (" + user + " is not its owner)"));
  }
  host.ExecuteRibbonElement(item);
  // Executing the item yields no result that is read here, so success is judged by the mark on the
  // menu item. Saving without this test could write a document that is still protected.
  if (!host.IsRibbonElementMarked(item)) {
    return Failed(file, answers.LastMessage().empty() ? "the protection was not removed" : answers.LastMessage());
  }
  // The host writes to a new file beside the target and replaces it only
  // when the save is complete.
  if (!host.SaveDocument(opened.document, UserPathToHost(target))) {
    return Failed(target, "the unprotected document could not be saved");
  }
  host.CloseDocument(opened.document);
  std::printf("Unprotected %s: %s\n", file.c_str(), target.c_str());
  return 0;
}

}  // namespace

QHOST_SUBCOMMAND(unprotect, "remove the protection of a document, as its owner", RunUnprotect);

}  // namespace qhost::cli
