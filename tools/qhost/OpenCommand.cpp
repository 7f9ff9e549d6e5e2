// qhost open: opens a document as a user and says what that user may do,
// or why the plug-in refused.
#include <cstdio>

#include "Documents.h"

namespace qhost::cli {
namespace {

void PrintHelp() {
  std::printf(
      "usage: qhost open FILE [--as USER] [--yes]\n"
      "\n"
      "Opens FILE as the host opens a file a person chose (the plug-in's file and\n"
      "security handlers first) and prints the page count, what the user may do\n"
      "(the permission bits the plug-in granted), the protection message bar and,\n"
      "for a protected document, the view-permission pane of its security page.\n"
      "A refused open prints the plug-in's message and exits 1.\n"
      "\n"
      "  --as USER   open as this user (an e-mail address); default: the current user\n"
      "  --yes       answer Yes to the plug-in's questions (for example, whether to\n"
      "              ask the author for permission)\n");
}

// Both checks on the arguments and the file come before the Session is built, so a mistyped
// command is answered without a host. From then on each step needs the one before it: a working
// session, the user's answers installed, the document open.
int RunOpen(const std::vector<std::string>& args) {
  std::string file;
  std::string user;
  bool yes = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (IsHelp(args[i])) {
      PrintHelp();
      return 0;
    }
    if (args[i] == "--as") {
      // Tested before the index moves, so the read of the next argument stays inside the list when
      // --as comes last.
      if (i + 1 >= args.size()) return UsageError("--as", "needs a user", "open");
      user = args[++i];
    } else if (args[i] == "--yes") {
      yes = true;
    } else if (!args[i].empty() && args[i][0] == '-') {
      return UsageError(args[i], "unknown option", "open");
    } else if (file.empty()) {
      // The first bare word becomes FILE. An empty argument also lands here and leaves `file`
      // empty, so it ends as "FILE is missing".
      file = args[i];
    } else {
      return UsageError(args[i], "one FILE only (" + file + " is the FILE)", "open");
    }
  }
  if (file.empty()) return UsageError("open", "FILE is missing", "open");
  if (std::string problem = CheckInputFile(file); !problem.empty()) return Failed(file, problem);
  Session session;
  if (!session.ok()) return Failed(file, session.errors().front());
  // Installed before the open, because the plug-in may ask while the document opens. Declared
  // after the session, so it is destroyed first and its reference to the host stays valid.
  UserAnswers answers(session.host(), yes);
  std::string reason;
  const OpenedDocument opened = OpenAsUser(session.host(), file, user, answers, &reason);
  if (!opened.document) return Failed(file, reason);
  PrintOpened(file, user, opened);
  // The pane is asked for while the document is still open; closing comes last.
  PrintPermissionPane(session.host(), opened.document);
  session.host().CloseDocument(opened.document);
  return 0;
}

}  // namespace

QHOST_SUBCOMMAND(open, "open a document as a user and say what they may do", RunOpen);

}  // namespace qhost::cli
