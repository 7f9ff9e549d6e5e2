// The mail program's windows and their scripted user: the compose window
// that Simple MAPI with MAPI_DIALOG shows (without a script the setting
// MAIL_COMPOSE decides: "send", the default, or "cancel"), the Select Names
// dialog of its automation and the directory object picker.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qcom {

struct ComposeAnswer {
  bool send = true;
  std::u16string subject;  // what the person typed, when anything
  std::u16string body;
};
// Answers the next showing of the compose window (oldest first).
void QueueComposeAnswer(ComposeAnswer answer);

// One showing: the recipients as the window showed them, whether it was
// sent, the outbox file, and the result Simple MAPI returned.
struct ComposeRecord {
  std::vector<std::u16string> to;
  bool sent = false;
  std::string path;
  unsigned long result = 0;
};
std::vector<ComposeRecord> ComposeRecords();
void ClearComposeRecords();

// Simple MAPI's send, done by the mail program: each recipient name is looked
// up in the address book ("Name <address>" when found, an address as it is
// when not), the compose window's user answers, and a sent message goes to
// the outbox. Results are Simple MAPI's.
unsigned long SendFromComposeWindow(const std::vector<std::u16string>& names, const std::u16string& subject,
                                    const std::u16string& body, bool showDialog);


// ---- The Select Names dialog and the directory object picker

// What Outlook's Select Names dialog shows its scripted user: its caption, the
// address list it opened on, the wells and their names. The script edits the
// wells (names or addresses, as a person types or picks them) and confirms
// or cancels.
struct SelectNamesView {
  std::u16string caption;
  std::u16string addressList;
  long selectors = 1;
  std::u16string toLabel, ccLabel;
  std::vector<std::u16string> to, cc;
  bool confirm = true;
  bool unexpected = false;  // shown with no script queued (cancelled)
};
void QueueSelectNamesScript(std::function<void(SelectNamesView&)> script);
// Each showing as the script left it.
std::vector<SelectNamesView> SelectNamesRecords();

// The directory object picker: the entries of the address book it offers,
// and the names (display names or addresses) its user picks.
struct PickerView {
  std::vector<std::u16string> offered;  // display names
  std::vector<std::u16string> picked;
  bool confirm = true;
  bool unexpected = false;
};
void QueuePickerScript(std::function<void(PickerView&)> script);
std::vector<PickerView> PickerRecords();

// Test seam: the mail program's process goes away (its objects then fail
// with RPC_S_SERVER_UNAVAILABLE, 0x800706BA), or comes back.
void SetMailProgramRunning(bool running);
bool IsMailProgramRunning();

// Registers the mail program whose automation server is `serverPath` (a
// native path): its class and ProgID, the App Paths entry of its folder and
// a mail profile of the current user (the machine's registry: an
// installer's rights, MACHINE_WRITABLE). The folder must hold OUTLOOK.EXE.
bool InstallMailProgram(const std::string& serverPath);
// Forgets the mail program (registry entries and profile), as on a machine without it.
void UninstallMailProgram();

// Clears every queued script and record (a test's start).
void ResetMailProgram();

// The mail program's own parts run their windows' scripts through these.
namespace internal {
bool RunSelectNamesScript(SelectNamesView& view);
bool RunPickerScript(PickerView& view);
}  // namespace internal

}  // namespace qcom
