// qhost custom-templates: the custom rights-policy templates of this machine
// as the user sees them in the manager the ribbon's "Custom Templates"
// opens: listed, created in its wizard, changed in its editor and deleted.
#include <cstdio>
#include <functional>

#include "Documents.h"
#include "TemplatePages.h"
#include "win32/dialog_user.h"
#include "win32/prsht.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

// Handed to RunRibbonDialog, which looks the item up and refuses when it is absent or disabled, so
// a changed ribbon name shows up as "not available".
constexpr char kManagerPath[] = "Ribbon_Category_Protect/AD RMS Protect/PE_Management/subItem_templateMana";
// The manager's dialog and controls.
constexpr int kManager = 1033;
constexpr int kList = 1007;
// The same number as kManager without a clash: that one identifies a dialog, this one a control
// inside it.
constexpr int kCreate = 1033;
constexpr int kEdit = 1071;
constexpr int kDelete = 1072;
// A control of each page of the wizard and the editor, in page order.
constexpr int kPageControls[] = {1046, 1048, 1054, 1064};

void PrintHelp() {
  // The text is a printf format: its one %s takes TemplateOptionsHelp(), so a literal percent sign
  // added here has to be doubled.
  std::printf(
      "usage: qhost custom-templates list\n"
      "       qhost custom-templates create --name NAME --grant USER=RIGHTS... [OPTIONS]\n"
      "       qhost custom-templates edit NAME OPTIONS... [--revoke USER]...\n"
      "       qhost custom-templates delete NAME [--yes]\n"
      "\n"
      "Opens the custom template manager (the ribbon's \"Custom Templates\") and:\n"
      "  list    lists the custom templates kept on this machine, each with its\n"
      "          description\n"
      "  create  makes a template in the manager's wizard: its names, users and\n"
      "          rights, expiration and extended policy as the options say\n"
      "  edit    changes the template NAME in the manager's editor: the options\n"
      "          given change what they name (a user granted again gets exactly\n"
      "          the rights given; --revoke takes a user off)\n"
      "  delete  deletes the template NAME; the manager asks first, and --yes\n"
      "          answers yes\n"
      "\n"
      "Options of create and edit:\n"
      "%s"
      "\n"
      "A custom template is in the ribbon's drop-down too: qhost templates lists\n"
      "it, and qhost protect --template protects with it. A refused or failed\n"
      "create or edit writes nothing.\n",
      TemplateOptionsHelp());
}

// One line of the manager's list as text, the first column and the second, so it can be used after
// the dialog has closed.
struct TemplateRow {
  std::u16string name;
  std::u16string description;
};

// Reads the list anew on each call, which is what lets Create and Delete compare the row count
// before and after their work. A row with missing cells gives empty strings rather than being
// dropped, so an index into the result is also the row's index in the list.
std::vector<TemplateRow> Rows(qw::DialogUser& user) {
  std::vector<TemplateRow> rows;
  for (const auto& cells : user.ListViewRows(kList))
    rows.push_back({cells.empty() ? u"" : cells[0], cells.size() > 1 ? cells[1] : u""});
  return rows;
}

// Runs the manager from the ribbon with the user's script; false, with the
// reason, when it did not open.
bool RunManager(Host& host, const UserAnswers& answers, std::function<void(qw::DialogUser&)> script,
                std::string* reason) {
  // The drop-downs are filled first, as a user opening the ribbon finds them.
  RibbonTemplateItems(host);
  // The `true` makes RunRibbonDialog press OK when the script leaves the manager open, so scripts
  // may simply return.
  if (RunRibbonDialog(host, kManagerPath, "Custom Templates", kManager, script, true, reason)) return true;
  // A message box shown on the way explains the failure better than the general "did not open", so
  // its text replaces that reason.
  if (!answers.LastMessage().empty()) *reason = answers.LastMessage();
  return false;
}

// Copies the rows out inside the script, because the list exists only while the manager is open.
// Questions are declined here, as listing has nothing to confirm.
int List(Host& host) {
  UserAnswers answers(host, false);
  std::vector<TemplateRow> rows;
  std::string reason;
  if (!RunManager(host, answers, [&](qw::DialogUser& user) { rows = Rows(user); }, &reason))
    return Failed("custom-templates", reason);
  if (rows.empty()) std::printf("No custom templates.\n");
  for (const TemplateRow& row : rows)
    std::printf("%s\n  %s\n", qw::WideToUtf8(row.name).c_str(), qw::WideToUtf8(row.description).c_str());
  return 0;
}

// The template's row of the manager's list; -1 with the reason when there
// is none or more than one.
int FindRow(qw::DialogUser& manager, const std::string& name, std::string* problem) {
  // Names are compared whole and exactly, case included: "staff" does not find "Staff".
  const std::vector<TemplateRow> rows = Rows(manager);
  int row = -1;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].name == qw::Utf8ToWide(name)) row = row < 0 ? static_cast<int>(i) : -2;
  if (row == -1) *problem = "no such custom template (see `qhost custom-templates list`)";
  if (row == -2) *problem = "more than one custom template has that name";
  return row < 0 ? -1 : row;
}

// Judges success by the list itself: the row count must drop, since the click alone does not tell
// what the manager did. With 3 rows before and 2 after the template is gone; with 3 and 3 the
// result is "not deleted". The checks after the run go from the most specific cause to that
// general one.
int Delete(Host& host, const std::string& name, bool yes) {
  UserAnswers answers(host, yes);
  std::string reason, problem;
  size_t before = 0, after = 0;
  const bool ran = RunManager(
      host, answers,
      [&](qw::DialogUser& user) {
        before = Rows(user).size();
        const int row = FindRow(user, name, &problem);
        // The row is clicked before the button's state is read, because that state is wanted for
        // this template and not for whatever was selected earlier.
        if (row >= 0 && (!user.ClickRow(kList, row) || !user.IsEnabled(kDelete)))
          problem = "an official template is not deleted here";
        else if (row >= 0)
          user.Click(kDelete);
        after = Rows(user).size();
      },
      &reason);
  if (!ran) return Failed("custom-templates", reason);
  if (!problem.empty()) return Failed(name, problem);
  // Filled only when --yes was not given and a question came up, so the hint to give --yes fits
  // each time it is printed.
  if (!answers.Refused().empty()) return Failed(name, "not deleted: " + answers.Refused() + " (give --yes)");
  if (after >= before) return Failed(name, "not deleted");
  // A notice shown during a deletion that worked is passed on to stderr, while the exit status
  // stays 0.
  if (!answers.LastMessage().empty() && answers.LastMessage() != answers.Refused())
    std::fprintf(stderr, "qhost: %s: %s\n", name.c_str(), answers.LastMessage().c_str());
  std::printf("Deleted the custom template %s\n", name.c_str());
  return 0;
}

using PageFiller = bool (*)(qw::DialogUser&, const TemplateEdits&, const UserAnswers&, std::string*);
// The position in this table is the page number everywhere: kPageControls, kNextHints, the result
// of PagesTouched and the editor's tab index all use the same order. A page added or moved here
// has to be added or moved in each of them.
constexpr PageFiller kFillers[] = {&FillIdentificationPage, &FillUsersPage, &FillExpirationPage,
                                   &FillExtendedPolicyPage};

// The wizard, page by page, with Next and at last Finish.
bool FillWizard(qw::DialogUser& wizard, const TemplateEdits& edits, const UserAnswers& answers, std::string* problem) {
  // Printed when Next cannot be clicked, naming the option that is probably missing. On the second
  // page the message is "the wizard offers no Next (give each user a right with --grant)"; an
  // empty hint leaves the brackets out.
  static const char* const kNextHints[] = {"give --name", "give each user a right with --grant", "", ""};
  for (size_t page = 0; page < std::size(kFillers); ++page) {
    // Checks that the previous Next really changed the page. Without it, the filler would look for
    // its controls on a page that is not showing.
    if (!wizard.IsVisible(kPageControls[page])) {
      *problem = Why(wizard, answers, "the wizard did not go on");
      return false;
    }
    if (!kFillers[page](wizard, edits, answers, problem)) return false;
    const bool last = page + 1 == std::size(kFillers);
    if (!wizard.Click(last ? IDC_FINISH_BUTTON : IDC_NEXT_BUTTON)) {
      *problem = std::string("the wizard offers no ") + (last ? "Finish" : "Next") +
                 (*kNextHints[page] ? std::string(" (") + kNextHints[page] + ")" : std::string());
      return false;
    }
  }
  // A Finish that could be clicked does not prove that the sheet closed, so the result depends on
  // Ended().
  if (!wizard.Ended()) *problem = Why(wizard, answers, "the wizard did not finish");
  return wizard.Ended();
}

// The editor: the tab of each page the edits touch, then OK.
bool FillEditor(qw::DialogUser& editor, const TemplateEdits& edits, const UserAnswers& answers, std::string* problem) {
  // Pages the edits do not touch are not opened, so the script enters nothing on them.
  const std::vector<bool> touched = PagesTouched(edits);
  for (size_t page = 0; page < std::size(kFillers); ++page) {
    if (!touched[page]) continue;
    // Both conditions are needed: the tab must accept the click, and the page's own control must
    // then be visible before the filler works on it.
    if (!editor.ClickTab(IDC_TABCONTROL, static_cast<int>(page)) || !editor.IsVisible(kPageControls[page])) {
      *problem = Why(editor, answers, "the editor did not show the page");
      return false;
    }
    if (!kFillers[page](editor, edits, answers, problem)) return false;
  }
  // Pressing OK is not enough either: an editor that stays open has not taken the changes.
  if (!editor.Ok() || !editor.Ended()) {
    *problem = Why(editor, answers, "the editor did not take the changes");
    return false;
  }
  return true;
}

// Runs the sheet (`sheet`: the wizard or the editor) the manager's `button`
// opens, with `fill`; a sheet left open is cancelled, so nothing is written.
bool RunSheet(qw::DialogUser& manager, int button, int sheet, const TemplateEdits& edits, const UserAnswers& answers,
              decltype(&FillWizard) fill, std::string* problem) {
  // The lambda binds the edits and answers, which RunDialogFrom does not pass to its script. As
  // `fill` has the type of FillWizard, FillEditor must keep the same signature.
  return RunDialogFrom(manager, button, sheet, answers, problem, [&](qw::DialogUser& user, std::string* why) {
    return fill(user, edits, answers, why);
  });
}

// Needs at least one identification, since it calls front(); RunCustomTemplates checks that before
// the host starts. The result rests on the problem text and on the row count, not on RunSheet's
// return value.
int Create(Host& host, const TemplateEdits& edits, bool yes) {
  const std::string name = qw::WideToUtf8(edits.identifications.front().name);
  UserAnswers answers(host, yes);
  std::string reason, problem;
  std::vector<TemplateRow> before, after;
  const bool ran = RunManager(
      host, answers,
      [&](qw::DialogUser& manager) {
        before = Rows(manager);
        RunSheet(manager, kCreate, qw::kWizardTemplate, edits, answers, &FillWizard, &problem);
        after = Rows(manager);
      },
      &reason);
  if (!ran) return Failed("custom-templates", reason);
  if (!problem.empty()) return Failed(name, "not created: " + problem);
  // The list must have grown: 2 rows before and 2 after means nothing was created, even when the
  // wizard reported no problem.
  if (after.size() <= before.size())
    return Failed(name, "not created" + (answers.LastMessage().empty() ? "" : ": " + answers.LastMessage()));
  std::printf("Created the custom template %s\n", name.c_str());
  return 0;
}

// A change leaves the number of rows as it was, so the return value of RunSheet decides here
// instead of a count. `problem` tells why the template could not be picked, `failure` why the
// editor did not finish.
int Edit(Host& host, const std::string& name, const TemplateEdits& edits, bool yes) {
  UserAnswers answers(host, yes);
  std::string reason, problem, failure;
  bool changed = false;
  const bool ran = RunManager(
      host, answers,
      [&](qw::DialogUser& manager) {
        const int row = FindRow(manager, name, &problem);
        if (row < 0) return;
        if (!manager.ClickRow(kList, row) || !manager.IsEnabled(kEdit)) {
          problem = "an official template is not changed here";
          return;
        }
        changed = RunSheet(manager, kEdit, qw::kPropertySheetTemplate, edits, answers, &FillEditor, &failure);
      },
      &reason);
  if (!ran) return Failed("custom-templates", reason);
  if (!problem.empty()) return Failed(name, problem);
  if (!changed) return Failed(name, "not changed" + (failure.empty() ? "" : ": " + failure));
  std::printf("Changed the custom template %s\n", name.c_str());
  return 0;
}

// Sorts the arguments into template options, --yes and plain words, then checks the words against
// the action. For "delete Staff --yes" the words are "delete" and "Staff".
int RunCustomTemplates(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  TemplateEdits edits;
  bool yes = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // IsHelp also accepts the bare word "help", so that word prints the usage wherever the loop
    // reaches it.
    if (IsHelp(arg)) {
      PrintHelp();
      return 0;
    }
    if (arg == "--yes") {
      yes = true;
      continue;
    }
    // Negative means a bad option and ends the run, positive that the argument was taken, zero
    // that it is no template option. The index goes by pointer so that an option can step over its
    // value.
    const int taken = TakeTemplateOption(args, &i, &edits);
    if (taken < 0) return kExitUsage;
    if (taken > 0) continue;
    if (!arg.empty() && arg[0] == '-') return UsageError(arg, "unknown option", "custom-templates");
    words.push_back(arg);
  }
  if (words.empty())
    return UsageError("custom-templates", "say what to do: list, create, edit or delete", "custom-templates");
  const std::string& action = words[0];
  if (action != "list" && action != "create" && action != "edit" && action != "delete")
    return UsageError(action, "not a custom-templates command (list, create, edit, delete)", "custom-templates");
  const bool named = action == "edit" || action == "delete";
  if (words.size() != (named ? 2u : 1u))
    return UsageError(action, named ? "needs the template's NAME" : "takes no name", "custom-templates");
  const bool changes = action == "create" || action == "edit";
  // Options are collected before the action is known, so options that do not fit it can be refused
  // only here. --yes is accepted with each action, and list makes no use of it.
  if (!changes && !edits.Empty()) return UsageError(action, "takes no template options", "custom-templates");
  if (action == "create" && (edits.identifications.empty() || edits.identifications.front().name.empty()))
    return UsageError(action, "needs the template's --name", "custom-templates");
  if (action == "create" && edits.grants.empty())
    return UsageError(action, "needs a user and the rights (--grant USER=RIGHTS)", "custom-templates");
  if (action == "edit" && edits.Empty()) return UsageError(action, "say what to change", "custom-templates");
  // Starts the host only once the command line has passed every check. The session also outlives
  // the UserAnswers made in the functions below, whose destructor still calls the host.
  Session session;
  if (!session.ok()) return Failed("custom-templates", session.errors().front());
  if (action == "list") return List(session.host());
  if (action == "create") return Create(session.host(), edits, yes);
  if (action == "edit") return Edit(session.host(), words[1], edits, yes);
  return Delete(session.host(), words[1], yes);
}

}  // namespace

// The first argument only forms the name of a static variable; the second is what the user types.
QHOST_SUBCOMMAND_NAMED(custom_templates, "custom-templates",
                       "list, create, change and delete the custom templates in the ribbon's manager", RunCustomTemplates);

}  // namespace qhost::cli
