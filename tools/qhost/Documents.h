// What the document subcommands share: checking the file the user named,
// opening it as a given user the way the host opens a file a person chose
// (its file and security handlers first) and saying what that user may do,
// the user's answers to the plug-in's questions and warnings, and reasons
// in one form ("qhost: FILE: reason", Cli.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "Cli.h"
#include "win32/dialog_user.h"
#include "win32/types.h"

namespace qhost::cli {

// True for --help, -h and help.
bool IsHelp(const std::string& arg);

// Why the file cannot be read as a document: missing, a folder; empty when
// it is a regular file.
std::string CheckInputFile(const std::string& path);
// Why a file cannot be written at the path: a folder, or a device, pipe or
// the like, which the finished file renamed over it would replace; empty
// when it is a regular file or nothing is there.
std::string CheckOutputFile(const std::string& path);

// How the user answers what the plug-in asks: with `yes` every question and
// warning is accepted; otherwise the first one is refused and kept as the
// reason. Installed for a session's life.
class UserAnswers {
 public:
  UserAnswers(Host& host, bool yes);
  ~UserAnswers();
  UserAnswers(const UserAnswers&) = delete;
  UserAnswers& operator=(const UserAnswers&) = delete;

  // The text of the first question or warning that was refused.
  const std::string& Refused() const { return refused_; }
  // The text of the last message the plug-in showed (an error or a notice).
  const std::string& LastMessage() const { return lastMessage_; }
  void Reset();

 private:
  Host& host_;
  bool yes_;
  std::string refused_;
  std::string lastMessage_;
};

// An open document as the user sees it.
struct OpenedDocument {
  HostDocument document = nullptr;
  int32_t pages = 0;
  uint32_t permissions = 0;
  bool secured = false;
  std::string protection;  // who protects it, in the user's words (DescribeProtection)
  std::vector<MessageBarRecord> bars;
};

// Opens the file (a path as typed) as `user` (empty: the current user).
// Null document, with the reason (the plug-in's message when it showed one,
// else the host's), when it did not open.
OpenedDocument OpenAsUser(Host& host, const std::string& file, const std::string& user, const UserAnswers& answers,
                          std::string* reason);

// "print", "modify", ... for the permission bits a protected document grants.
std::vector<std::string> PermissionNames(uint32_t permissions);
// Prints what the user may do with the open document.
void PrintOpened(const std::string& file, const std::string& user, const OpenedDocument& opened);
// What the document security dialog's information pane shows for the
// document (the view-permission pane of a protected document); nothing
// when no method gives a pane.
void PrintPermissionPane(Host& host, HostDocument document);

// The last path the host saved a document to since journal entry `from`;
// empty when nothing was saved. `failure` gets the last save failure.
std::string SavedSince(Host& host, size_t from, std::string* failure);

// A date the user typed, YYYY-MM-DD, with an optional time of day HH:MM
// after a blank or "T" (`withTime` says whether it had one).
bool ParseDateArgument(const std::string& text, SYSTEMTIME* date, bool* withTime);

// Runs the dialog (template `dialog`) that the ribbon item at `itemPath`
// opens, with the user's script; a dialog the script leaves open is then
// closed with OK (`closeWithOk`) or Cancel. False, with the reason, when
// the item is not available (`itemTitle` names it) or the dialog did not open.
bool RunRibbonDialog(Host& host, const char* itemPath, const std::string& itemTitle, int dialog,
                     const std::function<void(qw::DialogUser&)>& script, bool closeWithOk, std::string* reason);

// The host's own reason why the template items are disabled for the document.
std::string ProtectDisabledReason(Host& host, HostDocument document);

// How a protect subcommand protects: a copy at `out` (the file itself when
// empty), as `user`, accepting the plug-in's questions with `yes`.
struct ProtectRequest {
  std::string out;
  std::string user;
  bool yes = false;
  // What the scripted user could not do in a dialog, when it says why the
  // protection did not complete.
  const std::string* userRefusal = nullptr;
};
// Chooses (and prepares) what the user does to protect the open document: a
// ribbon item to run, or a step of its own (pressing a bar's button); null
// with a reason when it cannot.
struct ProtectAction {
  RibbonElement item = nullptr;
  std::function<void()> step;
  explicit operator bool() const { return item || step; }
};
using ProtectItemChooser =
    std::function<ProtectAction(Host& host, HostDocument document, UserAnswers& answers, std::string* reason)>;
// Opens the file as the user, takes the chosen action and lets the plug-in save
// the document protected; 0 with where the protected file went (a native
// path), else the exit status after the reason was printed. A failure leaves
// every file as it was.
int ProtectThroughRibbon(const std::string& file, const ProtectRequest& request, const ProtectItemChooser& choose,
                         std::string* produced);

}  // namespace qhost::cli

namespace qhost::cli {

// A template item of the ribbon's Restricted Access drop-down.
struct TemplateItem {
  std::string issuer;  // the issuer block's title ("" for the only issuer)
  std::string name;    // the item's title
  std::string id;      // the element's name: the template identifier
  RibbonElement element = nullptr;
};

// Opens the drop-down as the user would (the plug-in fills it then) and
// lists its template items in menu order.
std::vector<TemplateItem> RibbonTemplateItems(Host& host);
// The template item named `nameOrId` (its title or identifier; the first
// of a template offered under several issuers); null with a reason when
// there is none or the name belongs to several templates.
const TemplateItem* FindTemplateItem(const std::vector<TemplateItem>& items, const std::string& nameOrId,
                                     std::string* reason);

}  // namespace qhost::cli
