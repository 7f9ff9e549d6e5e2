// qhost custom-templates: the custom rights-policy templates of this machine
// as the user sees them in the manager the ribbon's "Custom Templates"
// opens, and their deletion through its Delete button.
#include <cstdio>
#include <functional>

#include "Documents.h"
#include "win32/dialog_user.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

constexpr char kManagerPath[] = "Ribbon_Category_Protect/AD RMS Protect/PE_Management/subItem_templateMana";
// The manager's dialog and controls.
constexpr int kManager = 1033;
constexpr int kList = 1007;
constexpr int kDelete = 1072;

void PrintHelp() {
  std::printf(
      "usage: qhost custom-templates list\n"
      "       qhost custom-templates delete NAME [--yes]\n"
      "\n"
      "Opens the custom template manager (the ribbon's \"Custom Templates\") and:\n"
      "  list    lists the custom templates kept on this machine, each with its\n"
      "          description\n"
      "  delete  deletes the template NAME; the manager asks first, and --yes\n"
      "          answers yes\n"
      "A custom template is in the ribbon's drop-down too: qhost templates lists\n"
      "it, and qhost protect --template protects with it.\n");
}

struct TemplateRow {
  std::u16string name;
  std::u16string description;
};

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
  if (RunRibbonDialog(host, kManagerPath, "Custom Templates", kManager, script, true, reason)) return true;
  if (!answers.LastMessage().empty()) *reason = answers.LastMessage();
  return false;
}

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

int Delete(Host& host, const std::string& name, bool yes) {
  UserAnswers answers(host, yes);
  std::string reason, problem;
  size_t before = 0, after = 0;
  const bool ran = RunManager(
      host, answers,
      [&](qw::DialogUser& user) {
        const std::vector<TemplateRow> rows = Rows(user);
        before = rows.size();
        int row = -1;
        for (size_t i = 0; i < rows.size(); ++i)
          if (rows[i].name == qw::Utf8ToWide(name)) row = row < 0 ? static_cast<int>(i) : -2;
        if (row == -1) {
          problem = "no such custom template (see `qhost custom-templates list`)";
        } else if (row == -2) {
          problem = "more than one custom template has that name";
        } else if (!user.ClickRow(kList, row) || !user.IsEnabled(kDelete)) {
          problem = "an official template is not deleted here";
        } else {
          user.Click(kDelete);
        }
        after = Rows(user).size();
      },
      &reason);
  if (!ran) return Failed("custom-templates", reason);
  if (!problem.empty()) return Failed(name, problem);
  if (!answers.Refused().empty()) return Failed(name, "not deleted: " + answers.Refused() + " (give --yes)");
  if (after >= before) return Failed(name, "not deleted");
  if (!answers.LastMessage().empty() && answers.LastMessage() != answers.Refused())
    std::fprintf(stderr, "qhost: %s: %s\n", name.c_str(), answers.LastMessage().c_str());
  std::printf("Deleted the custom template %s\n", name.c_str());
  return 0;
}

int RunCustomTemplates(const std::vector<std::string>& args) {
  std::vector<std::string> words;
  bool yes = false;
  for (const std::string& arg : args) {
    if (IsHelp(arg)) {
      PrintHelp();
      return 0;
    }
    if (arg == "--yes") {
      yes = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError(arg, "unknown option", "custom-templates");
    } else {
      words.push_back(arg);
    }
  }
  if (words.empty()) return UsageError("custom-templates", "say what to do: list or delete", "custom-templates");
  const std::string& action = words[0];
  if (action != "list" && action != "delete")
    return UsageError(action, "not a custom-templates command (list, delete)", "custom-templates");
  const size_t wanted = action == "list" ? 1 : 2;
  if (words.size() != wanted)
    return UsageError(action, action == "list" ? "takes no name" : "needs the template's NAME", "custom-templates");
  Session session;
  if (!session.ok()) return Failed("custom-templates", session.errors().front());
  return action == "list" ? List(session.host()) : Delete(session.host(), words[1], yes);
}

}  // namespace

QHOST_SUBCOMMAND_NAMED(custom_templates, "custom-templates",
                       "list and delete the custom templates in the ribbon's manager", RunCustomTemplates);

}  // namespace qhost::cli
