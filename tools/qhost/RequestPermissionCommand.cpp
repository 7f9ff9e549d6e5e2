// qhost request-permission: a person without rights opens a protected
// document and asks its author for permission; the plug-in's request goes
// through the mail program, whose outbox then holds the message.
#include <cstdio>

#include "Documents.h"
#include "com/mail_program.h"
#include "com/outbox.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

void PrintHelp() {
  std::printf(
      "usage: qhost request-permission FILE --as USER\n"
      "\n"
      "Opens FILE as USER, as the host opens a file a person chose. When USER holds\n"
      "no right to it, the plug-in offers to ask the document's contact (the\n"
      "policy's request address, else its owner) for permission; the offer is\n"
      "accepted and the mail program sends the request. Prints the message written\n"
      "into the mail program's outbox (the setting MAIL_OUTBOX, default\n"
      "<state>/mail/outbox). A web request address is opened in the browser\n"
      "instead. Exits 1 when USER may open FILE (nothing to request) or nothing\n"
      "was sent.\n"
      "\n"
      "  --as USER   the person asking (an e-mail address)\n");
}

// Success is turned round here: the request is made while the plug-in refuses the open, so a
// document that opens is the failure. The outcome is read from the mail program's records, not
// from the open itself.
int RunRequestPermission(const std::vector<std::string>& args) {
  std::string file, user;
  for (size_t i = 0; i < args.size(); ++i) {
    if (IsHelp(args[i])) {
      PrintHelp();
      return 0;
    }
    if (args[i] == "--as") {
      if (i + 1 >= args.size()) return UsageError("--as", "needs a user", "request-permission");
      user = args[++i];
    } else if (!args[i].empty() && args[i][0] == '-') {
      return UsageError(args[i], "unknown option", "request-permission");
    } else if (file.empty()) {
      file = args[i];
    } else {
      return UsageError(args[i], "one FILE only (" + file + " is the FILE)", "request-permission");
    }
  }
  if (file.empty()) return UsageError("request-permission", "FILE is missing", "request-permission");
  // Unlike in qhost open, an empty user is not taken as the current one; the person asking must be
  // named.
  if (user.empty()) return UsageError("request-permission", "--as USER is missing", "request-permission");
  if (std::string problem = CheckInputFile(file); !problem.empty()) return Failed(file, problem);
  Session session;
  if (!session.ok()) return Failed(file, session.errors().front());
  // Every question is accepted, because the offer to ask for permission is itself a question;
  // refusing it would send nothing.
  UserAnswers answers(session.host(), true);
  // Counted before the open, so that just the records this open adds are looked at: with 2 records
  // before, the search below starts at index 2.
  const size_t before = qcom::ComposeRecords().size();
  std::string reason;
  const OpenedDocument opened = OpenAsUser(session.host(), file, user, answers, &reason);
  if (opened.document) {
    // An open document is closed before the error is returned, since nothing later would do it.
    session.host().CloseDocument(opened.document);
    return Failed(file, user + " may open it already: there is no permission to request");
  }
  // Fetched again after the open, because the request is composed during it.
  const std::vector<qcom::ComposeRecord> records = qcom::ComposeRecords();
  for (size_t i = before; i < records.size(); ++i) {
    // A message composed but not sent does not count. The first sent one is reported and ends the
    // command with 0.
    if (records[i].sent) {
      std::printf("%s: %s asked for permission\n", file.c_str(), user.c_str());
      for (const auto& to : records[i].to) std::printf("  to: %s\n", qw::WideToUtf8(to).c_str());
      std::printf("  message: %s\n", records[i].path.c_str());
      return 0;
    }
  }
  // With nothing sent, the plug-in's last message is preferred as the explanation; the reason from
  // the failed open is used when it showed none.
  if (!answers.LastMessage().empty()) return Failed(file, answers.LastMessage());
  return Failed(file, "no request was sent (" + reason + ")");
}

}  // namespace

// The name holds a dash, which the registering macro cannot take.
static const bool qhost_subcommand_request_permission = RegisterSubcommand(
    {"request-permission", "ask a document's author for permission by mail", RunRequestPermission});

}  // namespace qhost::cli
