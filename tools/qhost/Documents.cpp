/*
 * Opens documents in the host, answers the questions that come up meanwhile, describes what was
 * opened, and works the ribbon to run dialogs, list templates and protect files. A dialog is
 * driven by queueing a script first and then executing the ribbon element that shows it.
 * UserAnswers has to be alive during such work: it replies to message boxes and warnings, and the
 * texts it keeps become the reasons for failures. Protecting a file joins these parts: the paths
 * are checked, the file is opened, the caller's chooser picks an action, and the host's journal
 * tells which file was saved.
 */
#include "Documents.h"

#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "win32/dialog_user.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace qhost::cli {

namespace {

// Entry carries the category, the selector and the function type. The cast is unchecked, so
// Entry::Fn must match the function the host returns for that pair.
template <class Entry>
typename Entry::Fn Resolve(Host& host) {
  return reinterpret_cast<typename Entry::Fn>(host.Resolve(Entry::category, Entry::selector, 0));
}

// The plug-in's warnings that are dialogs of their own: the format notice
// and the redaction warning (their message is control 1103).
constexpr int kWarningDialogs[] = {1083, 1226};
constexpr int kWarningMessage = 1103;
constexpr size_t kScriptsPerWarning = 8;

// The low four bits of a message box's flags hold its button set: 0 is OK, 1 OK/Cancel, 3
// Yes/No/Cancel and 4 Yes/No. The icon sits in higher bits, so a Yes/No box with a warning icon,
// 0x34, gives 4 after masking.
constexpr UINT kButtonsMask = 0xF;
constexpr UINT kOk = 0;
// The Win32 results IDOK, IDCANCEL, IDYES and IDNO, which the code showing the box compares
// against.
constexpr int32_t kAnswerOk = 1;
constexpr int32_t kAnswerCancel = 2;
constexpr int32_t kAnswerYes = 6;
constexpr int32_t kAnswerNo = 7;

}  // namespace

bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

// An empty result means the file can be used. Symbolic links are followed, so a link to a regular
// file passes; a path whose status cannot be read counts as "no such file".
std::string CheckInputFile(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return "no such file";
  if (std::filesystem::is_directory(status)) return "a folder, not a file";
  if (!std::filesystem::is_regular_file(status)) return "not a regular file";
  return {};
}

// A missing file is fine here, and so is an existing regular one: whether it may be replaced is
// for the caller to decide. Folders, devices and pipes are turned away.
std::string CheckOutputFile(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  if (std::filesystem::is_directory(status)) return "a folder, not a file";
  if (!std::filesystem::is_regular_file(status)) return "not a regular file";
  return {};
}

// The responder and the dialog scripts capture `this`, so the object must stay where it is until
// its destructor has removed them.
UserAnswers::UserAnswers(Host& host, bool yes) : host_(host), yes_(yes) {
  host_.SetMessageBoxResponder([this](const MessageBoxRecord& box) {
    const std::string text = qw::WideToUtf8(box.text);
    // A box with only OK asks nothing: it gets OK with or without --yes, and its text is kept as
    // the latest message.
    if ((box.flags & kButtonsMask) == kOk) {
      lastMessage_ = text;
      return kAnswerOk;
    }
    // With --yes, an OK/Cancel box gets OK (1) and a Yes/No box gets Yes (6).
    if (yes_) return (box.flags & kButtonsMask) == 1 ? kAnswerOk : kAnswerYes;
    // Keeps the first question declined, while lastMessage_ holds the latest notice; a later
    // question does not overwrite the one that stopped the work.
    if (refused_.empty()) refused_ = text;
    // Yes/No questions get No; OK/Cancel and the others Cancel.
    return (box.flags & kButtonsMask) == 4 || (box.flags & kButtonsMask) == 3 ? kAnswerNo : kAnswerCancel;
  });
  // These warnings are dialogs, so the message box responder does not see them. Scripts for both
  // are queued ahead, 2 times 8, to give them the same treatment as questions.
  for (int id : kWarningDialogs) {
    for (size_t i = 0; i < kScriptsPerWarning; ++i) {
      qw::QueueDialogScript(id, [this](qw::DialogUser& user) {
        if (yes_) {
          user.Ok();
          return;
        }
        if (refused_.empty()) refused_ = qw::WideToUtf8(user.Text(kWarningMessage));
        // Escape: the notice has no Cancel button, only OK and its close box.
        user.PressKey(VK_ESCAPE);
      });
    }
  }
}

// Removes everything that points back at this object before it goes, so a later box or dialog does
// not call into it.
UserAnswers::~UserAnswers() {
  host_.SetMessageBoxResponder(nullptr);
  qw::ClearDialogScripts();
}

// Forgets the recorded texts only; the responder and the queued scripts stay in force.
void UserAnswers::Reset() {
  refused_.clear();
  lastMessage_.clear();
}

// On failure the returned document is null and `reason` is filled, so callers test the document.
// On success the details are gathered at once, ready for PrintOpened.
OpenedDocument OpenAsUser(Host& host, const std::string& file, const std::string& user, const UserAnswers& answers,
                          std::string* reason) {
  OpenedDocument opened;
  if (std::string problem = CheckInputFile(file); !problem.empty()) {
    *reason = problem;
    return opened;
  }
  // Has to come before the open, because access is decided for this user at that point. An empty
  // name leaves the setting as it is.
  if (!user.empty()) qw::SetSetting("USER_PRINCIPAL", user);
  const std::u16string path = UserPathToHost(file);
  std::string whyNot;
  opened.document = host.OpenDocumentFile(path.c_str(), &whyNot);
  if (!opened.document) {
    // The plug-in's own words come first: they say why this user may not.
    *reason = !answers.LastMessage().empty() ? answers.LastMessage()
              : !answers.Refused().empty()  ? answers.Refused()
                                            : whyNot;
    // Reached with an empty reason only when there was no notice, no declined question and no text
    // from the host.
    if (reason->empty()) *reason = "the host did not open it";
    return opened;
  }
  // The page count is asked of the inner PDF document, the permissions and the security of the
  // host's document; the two handles are not interchangeable.
  opened.pages = Resolve<entries::HostPdfDocGetPageCount>(host)(host.PdfDocumentOf(opened.document));
  opened.permissions = Resolve<entries::HostDocGetPermissions>(host)(opened.document);
  opened.secured = Resolve<entries::HostDocIsSecured>(host)(opened.document) != 0;
  opened.bars = host.MessageBars(opened.document);
  opened.protection = DescribeProtection(host.ProtectionOf(opened.document));
  return opened;
}

// Tests the permission bits of the PDF standard, in the order they are printed. "view" needs no
// bit, so 0x14 gives view, print and copy, and 0 gives view alone.
std::vector<std::string> PermissionNames(uint32_t permissions) {
  static const std::pair<uint32_t, const char*> kBits[] = {
      {0x4, "print"},        {0x800, "print-high"},     {0x8, "modify"},    {0x10, "copy"},
      {0x200, "accessibility-copy"}, {0x20, "annotate"}, {0x100, "fill-forms"}, {0x400, "assemble"},
  };
  std::vector<std::string> names{"view"};
  for (const auto& [bit, name] : kBits) {
    if (permissions & bit) names.push_back(name);
  }
  return names;
}

void PrintOpened(const std::string& file, const std::string& user, const OpenedDocument& opened) {
  std::printf("Opened %s%s%s: %d page%s, %s\n", file.c_str(), user.empty() ? "" : " as ", user.c_str(), opened.pages,
              opened.pages == 1 ? "" : "s", opened.protection.c_str());
  std::string rights;
  for (const auto& name : PermissionNames(opened.permissions)) rights += (rights.empty() ? "" : ", ") + name;
  std::printf("  may              %s\n", rights.c_str());
  std::printf("  permission bits  0x%08X\n", opened.permissions);
  // Tracks whether a visible bar was printed, not whether bars exist: a document with only hidden
  // bars still reports "none".
  bool shown = false;
  for (const auto& bar : opened.bars) {
    if (!bar.shown) continue;
    shown = true;
    std::printf("  message bar      %s: %s\n", qw::WideToUtf8(bar.title).c_str(), qw::WideToUtf8(bar.text).c_str());
    for (const auto& button : bar.buttons) {
      std::printf("    button         %s%s\n", qw::WideToUtf8(button.text).c_str(),
                  button.enabled ? "" : " (disabled)");
    }
  }
  if (!shown) std::printf("  message bar      none\n");
}

void PrintPermissionPane(Host& host, HostDocument document) {
  HWND pane = nullptr;
  // Without a break, the last choice that applies and has a pane is the one shown.
  for (const auto& choice : host.OpenSecurityDialog(document))
    if (choice.applies && choice.pane) pane = choice.pane;
  if (pane) {
    auto text = [pane](int id) {
      // Holds 511 characters and the terminator; longer text is cut. A control the pane lacks
      // leaves the buffer empty, so its row prints with a blank.
      WCHAR buffer[512] = {};
      if (HWND item = GetDlgItem(pane, id)) GetWindowTextW(item, buffer, 512);
      return qw::WideToUtf8(buffer);
    };
    std::printf("  permission pane  %s\n", text(1129).c_str());
    std::printf("    %-34s %s\n", "viewed as", text(1102).c_str());
    // Each right's name and value, then the two expirations, as the pane lists them.
    const int rows[][2] = {{1076, 1088}, {1083, 1087}, {1078, 1090}, {1099, 1094}, {1080, 1097}, {1082, 1096},
                           {1081, 1095}, {1079, 1093}, {1098, 1092}, {1084, 1104}, {1135, 1130}, {1136, 1131}};
    for (const auto& row : rows) std::printf("    %-34s %s\n", text(row[0]).c_str(), text(row[1]).c_str());
    std::printf("    %s\n", text(1106).c_str());
  }
  // Comes after the last read, since the pane's controls are needed until then, and runs also when
  // no pane was found.
  host.CloseSecurityDialog();
}

// Scans the journal from index `from`, so saves made earlier do not count, and keeps the last
// match. "doc.Save " has 9 characters and "doc.SaveFailed " 15, hence the two offsets; the space
// at the end keeps a failure from matching the shorter prefix.
std::string SavedSince(Host& host, size_t from, std::string* failure) {
  const auto journal = host.Journal();
  std::string saved;
  for (size_t i = from; i < journal.size(); ++i) {
    const std::string& line = journal[i];
    if (line.rfind("doc.Save ", 0) == 0) saved = line.substr(9);
    if (line.rfind("doc.SaveFailed ", 0) == 0 && failure) *failure = line.substr(15);
  }
  return saved;
}

// Explains why protecting was not possible without changing anything. The first condition that
// holds gives the text, so the document's state comes before its rights.
std::string ProtectDisabledReason(Host& host, HostDocument document) {
  const DocumentState state = host.GetDocumentState(document);
  if (state.readOnly) return "the document is read-only";
  if (state.locked) return "the document is locked";
  const uint32_t permissions = Resolve<entries::HostDocGetPermissions>(host)(document);
  const bool secured = Resolve<entries::HostDocIsSecured>(host)(document) != 0;
  if (secured && !state.canChangeSecurity) return "the document's security may not be changed";
  // Bit 0x8 is the one PermissionNames calls "modify".
  if (!(permissions & 0x8)) {
    return secured ? "its security does not let this user change it (only its owner may protect it again)"
                   : "the document's permissions do not allow changing it";
  }
  return "the protect commands are not available for this document";
}

}  // namespace qhost::cli

namespace qhost::cli {

namespace {

constexpr char kRestrictAccessPath[] = "Ribbon_Category_Protect/AD RMS Protect/PE_RestrictAccess";
constexpr int32_t kSeparatorKind = 11;

// With position 0, rfind tests only the start of the name, so "subItem_" further along does not
// count.
bool IsCommandItem(const std::string& name) {
  return name.rfind("subItem_", 0) == 0;  // the drop-down's own commands
}

// Walks the drop-down recursively. An element with children is a group whose title becomes the
// issuer of what lies below it; a leaf becomes a template. "Staff only" inside the group "Office"
// is stored with the issuer "Office", and one directly in the drop-down with an empty issuer.
void CollectTemplates(Host& host, RibbonElement parent, const std::string& issuer, std::vector<TemplateItem>* out) {
  for (RibbonElement element : host.RibbonItems(parent)) {
    const auto info = host.RibbonInfo(element);
    if (!info || !info->visible || info->kind == kSeparatorKind || IsCommandItem(info->name)) continue;
    const auto children = host.RibbonItems(element);
    if (!children.empty()) {
      CollectTemplates(host, element, qw::WideToUtf8(info->title), out);
      continue;
    }
    // A leaf with nothing to execute could not be applied later, so it is not offered.
    if (!info->hasExecuteProc) continue;
    out->push_back({issuer, qw::WideToUtf8(info->title), info->name, element});
  }
}

}  // namespace

// Accepts a date alone or a date with hours and minutes. `date` is written only on success,
// `withTime` in either case.
bool ParseDateArgument(const std::string& text, SYSTEMTIME* date, bool* withTime) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  char separator = 0;
  int used = 0;
  *withTime = false;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3) return false;
  // %n gives the characters read so far, which is how trailing text is noticed. "2030-05-01" stops
  // here with 10 of 10; "2030-05-01T08:30" reads 10, then 6 more, and matches its length of 16.
  if (static_cast<size_t>(used) != text.size()) {
    int more = 0;
    if (std::sscanf(text.c_str() + used, "%c%2d:%2d%n", &separator, &hour, &minute, &more) != 3 ||
        (separator != 'T' && separator != ' ') || static_cast<size_t>(used + more) != text.size())
      return false;
    *withTime = true;
  }
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return false;
  *date = SYSTEMTIME{};
  // Seconds and the day of the week stay zero from the reset above, as do hour and minute when no
  // time was given.
  date->wYear = static_cast<WORD>(year);
  date->wMonth = static_cast<WORD>(month);
  date->wDay = static_cast<WORD>(day);
  date->wHour = static_cast<WORD>(hour);
  date->wMinute = static_cast<WORD>(minute);
  return true;
}

// Returns whether the dialog appeared, not whether the script reached its goal; scripts report
// that through variables they capture.
bool RunRibbonDialog(Host& host, const char* itemPath, const std::string& itemTitle, int dialog,
                     const std::function<void(qw::DialogUser&)>& script, bool closeWithOk, std::string* reason) {
  RibbonElement item = host.FindRibbonElement(nullptr, itemPath);
  if (!item || !host.IsRibbonElementEnabled(item)) {
    *reason = "the ribbon's \"" + itemTitle + "\" is not available";
    return false;
  }
  bool shown = false;
  // Queued before the element is executed, because the dialog runs inside that call and the script
  // must be waiting for it.
  qw::QueueDialogScript(dialog, [&](qw::DialogUser& user) {
    shown = true;
    script(user);
    // A script may have closed the dialog itself; one still open is closed here so that the call
    // showing it can return.
    if (!user.Ended()) {
      if (closeWithOk)
        user.Ok();
      else
        user.Cancel();
    }
  });
  host.ExecuteRibbonElement(item);
  if (!shown) {
    // The queued script refers to local variables of this function, so it must not stay behind
    // after the return.
    qw::ClearDialogScripts();
    *reason = "the dialog of the ribbon's \"" + itemTitle + "\" did not open";
  }
  return shown;
}

std::vector<TemplateItem> RibbonTemplateItems(Host& host) {
  std::vector<TemplateItem> items;
  RibbonElement dropDown = host.FindRibbonElement(nullptr, kRestrictAccessPath);
  if (!dropDown) return items;
  // The templates are filled in when the drop-down opens, so this has to come before the items are
  // read.
  host.OpenRibbonDropDown(dropDown);
  CollectTemplates(host, dropDown, "", &items);
  return items;
}

// An identifier wins over a name, even when an earlier item already matched by name. The result
// points into `items`, so that vector must outlive it unchanged.
const TemplateItem* FindTemplateItem(const std::vector<TemplateItem>& items, const std::string& nameOrId,
                                     std::string* reason) {
  const TemplateItem* found = nullptr;
  int matches = 0;
  for (const auto& item : items) {
    // The first item of the template: a custom template is offered under
    // every issuer, by one identifier and name.
    if (item.id == nameOrId) return &item;
    if (item.name == nameOrId) {
      if (!found) found = &item;
      // Counts different identifiers, not rows. Two items "Staff" with the identifier t1 count
      // once and the first is returned; t1 and t2 count twice and the name is ambiguous.
      if (item.id != found->id || found == &item) ++matches;
    }
  }
  if (matches > 1) {
    *reason = "more than one template is named \"" + nameOrId + "\" (give its identifier; qhost templates lists them)";
    return nullptr;
  }
  if (!found) *reason = "no template \"" + nameOrId + "\" (qhost templates lists them)";
  return found;
}

namespace {

namespace fs = std::filesystem;

// A copy of `from` under the name of `target`, in a folder of its own made
// beside `target`: the plug-in records the file's name (with the service,
// in its usage log) as the user chose it. Empty when it cannot be made.
std::string CopyBeside(const std::string& from, const std::string& target, std::string* folder) {
  // Made absolute first, because a plain "out.pdf" has no parent part. A folder beside the target
  // also lets the finished file be moved into place by a rename.
  const fs::path dir = fs::absolute(target).parent_path();
  for (int n = 0; n < 1000; ++n) {
    const fs::path candidate = dir / (".qhost-" + std::to_string(getpid()) + "-" + std::to_string(n));
    std::error_code ec;
    if (!fs::create_directory(candidate, ec)) {
      if (!ec) continue;  // there already
      return {};
    }
    *folder = candidate.string();
    const fs::path copy = candidate / fs::path(target).filename();
    // When copying fails, the new folder is removed and `folder` cleared, so the caller has
    // nothing left to drop.
    if (fs::copy_file(from, copy, fs::copy_options::none, ec)) return copy.string();
    fs::remove_all(candidate, ec);
    folder->clear();
    return {};
  }
  return {};
}

}  // namespace

// Returns 0 and sets `producedOut` only when the protected file is in its final place. Without an
// output name, the plug-in works on the user's file itself. The paths are checked before the host
// starts.
int ProtectThroughRibbon(const std::string& file, const ProtectRequest& options, const ProtectItemChooser& choose,
                         std::string* producedOut) {
  if (std::string problem = CheckInputFile(file); !problem.empty()) return Failed(file, problem);
  // With -o the plug-in protects a copy; the copy takes OUT's place only
  // once the protection succeeded.
  std::string work = file;
  std::string temporary;
  std::string temporaryFolder;
  if (!options.out.empty()) {
    std::error_code ec;
    if (std::string problem = CheckOutputFile(options.out); !problem.empty()) return Failed(options.out, problem);
    if (fs::exists(options.out, ec) && !options.yes) return Failed(options.out, "exists (give --yes to replace it)");
    if (!fs::is_directory(fs::absolute(options.out).parent_path(), ec))
      return Failed(options.out, "its folder does not exist");
    temporary = CopyBeside(file, options.out, &temporaryFolder);
    if (temporary.empty()) return Failed(options.out, "cannot write beside it");
    work = temporary;
  }
  // Reads the folder's name when called and does nothing without a copy. Every return after the
  // copy was made has to call it first.
  auto dropTemporary = [&temporaryFolder] {
    std::error_code ignored;
    if (!temporaryFolder.empty()) fs::remove_all(temporaryFolder, ignored);
  };

  std::string produced;
  {
    // The inner block ends the session before the result is moved. `answers` is declared after it
    // and so is destroyed first, while the host is still up.
    Session session;
    if (!session.ok()) {
      dropTemporary();
      return Failed(file, session.errors().front());
    }
    Host& host = session.host();
    UserAnswers answers(host, options.yes);
    std::string reason;
    const OpenedDocument opened = OpenAsUser(host, work, options.user, answers, &reason);
    if (!opened.document) {
      dropTemporary();
      return Failed(file, reason);
    }
    const ProtectAction action = choose(host, opened.document, answers, &reason);
    if (!action) {
      dropTemporary();
      return Failed(file, reason);
    }
    // Drops the notices from opening the document, which would otherwise be given as the reason
    // for a failed protection.
    answers.Reset();
    // Marks the end of the journal just before the action, so a save made while opening is not
    // taken for the protected file.
    const size_t journalFrom = host.Journal().size();
    if (action.item)
      host.ExecuteRibbonElement(action.item);
    else
      action.step();
    std::string saveFailure;
    produced = SavedSince(host, journalFrom, &saveFailure);
    // No save in the journal means failure, whatever the dialogs said. The reason is built while
    // the document is still open, as ProtectDisabledReason queries it.
    if (produced.empty()) {
      std::string why = options.userRefusal && !options.userRefusal->empty() ? *options.userRefusal
                        : !answers.Refused().empty()       ? "refused: " + answers.Refused()
                        : !answers.LastMessage().empty() ? answers.LastMessage()
                        : !saveFailure.empty()           ? "the protected save failed: " + saveFailure
                        : "the protection did not complete (" + ProtectDisabledReason(host, opened.document) + ")";
      dropTemporary();
      return Failed(file, why);
    }
    // Closing completes what waits for the close (a ".ppdf" file takes its place).
    host.CloseDocument(opened.document);
  }
  std::string native;
  // The journal names the file as the host sees it, while the steps below need a native path; a
  // name that cannot be converted is used as it stands.
  if (!qw::WinPathToNative(qw::Utf8ToWide(produced), &native)) native = produced;
  if (!temporary.empty()) {
    // The protected file replaces OUT; a ".ppdf" output keeps its own suffix.
    const fs::path source = native;
    fs::path target = options.out;
    // Compares with the copy's suffix to see whether the plug-in changed it. For OUT "a.pdf" and a
    // produced "a.ppdf", the target becomes "a.ppdf"; an unchanged suffix leaves OUT as typed.
    if (source.extension() != fs::path(temporary).extension() && target.extension() != source.extension())
      target.replace_extension(source.extension());
    std::error_code ec;
    // The move must come before dropTemporary, which deletes the folder the protected copy was
    // made in.
    fs::rename(source, target, ec);
    dropTemporary();
    if (ec) return Failed(target.string(), "cannot put the protected file there: " + ec.message());
    native = target.string();
  }
  *producedOut = native;
  return 0;
}

}  // namespace qhost::cli
