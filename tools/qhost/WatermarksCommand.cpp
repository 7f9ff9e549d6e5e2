// qhost watermarks: the organisation's watermark profiles as the
// administrator sees them in the manager the ribbon's "Security Watermark"
// opens: the profiles with their markups, a picture of the preview, and the
// manager's Import and Export buttons with their file and folder dialogs.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "Documents.h"
#include "win32/dialog_user.h"
#include "win32/commdlg.h"
#include "win32/gdi.h"
#include "win32/shobjidl.h"
#include "win32/text.h"
#include "win32/treeview.h"

namespace qhost::cli {
namespace {

namespace fs = std::filesystem;

constexpr char kManagerPath[] = "Ribbon_Category_Protect/AD RMS Protect/PE_Management/subItem_watermarkMana";
// The manager's dialog and controls.
constexpr int kManager = 149;
constexpr int kTree = 1084;
constexpr int kImport = 1082;
constexpr int kExport = 1083;
constexpr int kPreview = 1087;
// The dialog that asks for the export's form, with its two choices below. It is separate from the
// manager and gets its own queued script in Export.
constexpr int kExportChoice = 175;
constexpr int kXmlChoice = 1076;
constexpr int kEncodedChoice = 1077;
// The edit field of the folder picker, into which Export types the destination.
constexpr int kFolderEdit = 1148;

void PrintHelp() {
  std::printf(
      "usage: qhost watermarks list\n"
      "       qhost watermarks show NAME\n"
      "       qhost watermarks preview NAME [--markup MARKUP] -o OUT.png\n"
      "       qhost watermarks import FILE\n"
      "       qhost watermarks export NAME -o FILE [--yes]\n"
      "\n"
      "Opens the watermark manager (the ribbon's \"Security Watermark\") and:\n"
      "  list      lists the profiles, each with its markups\n"
      "  show      lists the markups of the profile NAME\n"
      "  preview   writes the manager's preview of the profile NAME (or of one\n"
      "            of its markups) as a PNG\n"
      "  import    imports FILE, a profile's XML file, as a new profile\n"
      "  export    exports the profile NAME: FILE is NAME.xml (its XML file) or\n"
      "            NAME.txt (the encoded form licences carry), or a folder to put\n"
      "            NAME.xml in; --yes replaces a file that exists\n");
}

// A profile of the manager's tree with its markups.
struct ProfileRow {
  // The text as the tree shows it, in UTF-16. Names given on the command line are UTF-8 and must
  // be converted before they are compared with it.
  std::u16string name;
  std::vector<std::u16string> markups;
};
// Rebuilds the two levels of the tree from its flat item list, where two leading spaces mark a
// markup of the profile above it. The items "A", "  m1", "  m2", "B" give A with m1 and m2, and B
// with no markups.
std::vector<ProfileRow> Profiles(const std::vector<std::u16string>& items) {
  std::vector<ProfileRow> rows;
  for (const std::u16string& item : items) {
    if (item.rfind(u"  ", 0) == 0 && !rows.empty()) {
      // Exactly the two spaces of indent are cut off. An indented item that comes before any
      // profile has nothing to belong to and matches neither branch, so it is dropped.
      rows.back().markups.push_back(item.substr(2));
    } else if (item.rfind(u"  ", 0) != 0) {
      rows.push_back({item, {}});
    }
  }
  return rows;
}
// The match is exact, case included, and the first of several equal names wins. The result points
// into rows, so it holds only while that vector lives unchanged; null means not found.
const ProfileRow* FindProfile(const std::vector<ProfileRow>& rows, const std::u16string& name) {
  for (const ProfileRow& row : rows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Runs the manager from the ribbon with the user's script; false, with the
// reason, when it did not open.
bool RunManager(Host& host, std::function<void(qw::DialogUser&)> script, std::string* reason) {
  // The scripts passed in fill the caller's local variables by reference, and the callers read
  // those as soon as this returns true. On false they hold nothing to rely on.
  return RunRibbonDialog(host, kManagerPath, "Security Watermark", kManager, script, false, reason);
}
// The preview control's pixels, as the dialog shows them.
qw::Capture PreviewPicture(qw::DialogUser& user) {
  // The whole dialog is captured and the control's area is then cut out of that picture, so the
  // result includes whatever the dialog draws there.
  const qw::Capture dialog = qw::CaptureWindow(user.Dialog());
  RECT frame{}, control{};
  GetWindowRect(user.Dialog(), &frame);
  GetWindowRect(user.Item(kPreview), &control);
  qw::Capture picture;
  picture.width = control.right - control.left;
  picture.height = control.bottom - control.top;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      // Both rectangles are in screen coordinates, so subtracting the dialog's corner gives a
      // position in the capture. With the dialog's left edge at 100 and the control's at 340, x =
      // 5 reads column 245. Pixels are appended row by row, left to right, giving width times
      // height of them.
      picture.pixels.push_back(dialog.Pixel(control.left - frame.left + x, control.top - frame.top + y));
    }
  }
  return picture;
}

// The script only copies the tree. Printing waits until the manager has run, so a manager that did
// not open gives an error and no partial list. Having no profiles is a success with its own
// message.
int List(Host& host) {
  std::vector<ProfileRow> rows;
  std::string reason;
  if (!RunManager(host, [&](qw::DialogUser& user) { rows = Profiles(user.TreeItems(kTree)); }, &reason)) {
    return Failed("watermarks", reason);
  }
  if (rows.empty()) std::printf("No watermark profiles.\n");
  for (const ProfileRow& row : rows) {
    // The plural covers every count but one: "0 markups", "1 markup", "2 markups".
    std::printf("%s (%zu markup%s)\n", qw::WideToUtf8(row.name).c_str(), row.markups.size(),
                row.markups.size() == 1 ? "" : "s");
    for (const std::u16string& markup : row.markups) std::printf("  %s\n", qw::WideToUtf8(markup).c_str());
  }
  return 0;
}

int Show(Host& host, const std::string& name) {
  std::vector<ProfileRow> rows;
  std::string reason;
  if (!RunManager(host, [&](qw::DialogUser& user) { rows = Profiles(user.TreeItems(kTree)); }, &reason)) {
    return Failed("watermarks", reason);
  }
  const ProfileRow* row = FindProfile(rows, qw::Utf8ToWide(name));
  // The lookup runs on the copied rows after the manager is done, so an unknown name is reported
  // apart from a manager that did not open.
  if (!row) return Failed(name, "no such watermark profile (see `qhost watermarks list`)");
  std::printf("Profile %s: %zu markup%s\n", name.c_str(), row->markups.size(), row->markups.size() == 1 ? "" : "s");
  for (size_t i = 0; i < row->markups.size(); ++i) {
    std::printf("  %zu. %s\n", i + 1, qw::WideToUtf8(row->markups[i]).c_str());
  }
  return 0;
}

// Two strings keep the failures apart: reason is set when the manager did not open, problem when
// it opened but the script could not select what was asked for. The picture is meaningful only
// when both stay empty.
int Preview(Host& host, const std::string& name, const std::string& markup, const std::string& out) {
  std::string reason, problem;
  qw::Capture picture;
  const bool ran = RunManager(
      host,
      [&](qw::DialogUser& user) {
        // A tree path from the profile down: {"Draft"} selects the profile, {"Draft", "Logo"} its
        // markup Logo.
        std::vector<std::u16string> path{qw::Utf8ToWide(name)};
        if (!markup.empty()) path.push_back(qw::Utf8ToWide(markup));
        // The profile is looked up first so that a failed click can be blamed on the markup. A
        // click alone would not tell which part of the path was missing.
        if (!FindProfile(Profiles(user.TreeItems(kTree)), path[0])) {
          problem = "no such watermark profile (see `qhost watermarks list`)";
        } else if (!user.ClickTreeItem(kTree, path)) {
          problem = "the profile has no markup " + markup;
        } else {
          // This has to follow the click, since the control shows the preview of what is selected
          // in the tree. It also has to happen inside the script, while the dialog's windows
          // exist.
          picture = PreviewPicture(user);
        }
      },
      &reason);
  if (!ran) return Failed("watermarks", reason);
  if (!problem.empty()) return Failed(name, problem);
  if (std::string problem = CheckOutputFile(out); !problem.empty()) return Failed(out, problem);
  // Written beside the target and moved over it once complete.
  const std::string temp = out + ".tmp";
  std::error_code ec;
  // A failed write can leave part of a file behind, so the temporary is removed before the error
  // is returned. An existing OUT has not been touched at that point.
  if (!picture.WritePng(temp)) {
    fs::remove(temp, ec);
    return Failed(out, "cannot be written");
  }
  // The temporary lies in the same folder as OUT, which keeps the rename within one file system.
  // If it fails, the temporary is removed too.
  fs::rename(temp, out, ec);
  if (ec) {
    fs::remove(temp, ec);
    return Failed(out, "cannot be written");
  }
  std::printf("Preview of %s%s, %d by %d pixels, written to %s\n", name.c_str(),
              markup.empty() ? "" : (" (" + markup + ")").c_str(), picture.width, picture.height, out.c_str());
  return 0;
}

// Success is judged by comparing the profile lists from before and after the click, since the
// click itself gives no result that is read here.
int Import(Host& host, const std::string& file) {
  if (std::string problem = CheckInputFile(file); !problem.empty()) return Failed(file, problem);
  UserAnswers answers(host, false);
  std::vector<ProfileRow> before, after;
  std::string reason;
  // The answer must be queued before the manager runs: the file dialog opens during the click on
  // Import, when this function has no chance to supply a path.
  qw::QueueFileDialogAnswer(UserPathToHost(file));
  const bool ran = RunManager(
      host,
      [&](qw::DialogUser& user) {
        before = Profiles(user.TreeItems(kTree));
        user.Click(kImport);
        after = Profiles(user.TreeItems(kTree));
      },
      &reason);
  // When the manager did not open, the queued answer is still waiting. Clearing it keeps it from
  // answering some later file dialog.
  qw::ClearFileDialogs();
  if (!ran) return Failed("watermarks", reason);
  // Going from 2 profiles to 3 is an import; staying at 2 is a failure, explained by the manager's
  // last message if there was one.
  if (after.size() <= before.size()) {
    return Failed(file, answers.LastMessage().empty() ? "not imported: only a profile's .xml file is taken"
                                                      : answers.LastMessage());
  }
  // The new profile is taken to be the last in the tree. If the manager sorted its profiles, this
  // line would name the wrong one.
  const ProfileRow& added = after.back();
  std::printf("Imported %s as the profile %s (%zu markup%s)\n", file.c_str(), qw::WideToUtf8(added.name).c_str(),
              added.markups.size(), added.markups.size() == 1 ? "" : "s");
  return 0;
}

// The manager names the exported file itself, so only the folder and the form can be chosen. OUT
// is therefore split into those two, and a file name the manager would not produce is refused
// before the dialog opens.
int Export(Host& host, const std::string& name, const std::string& out, bool yes) {
  std::error_code ec;
  std::string folder = out;
  bool encoded = false;
  if (!fs::is_directory(out, ec)) {
    const fs::path target(out);
    const std::string file = target.filename().string();
    // The comparison is exact. For the profile Draft, "/tmp/Draft.txt" gives the encoded form in
    // folder "/tmp", "/tmp/Draft.xml" the XML form, and "/tmp/other.xml" is a usage error. A
    // folder as OUT skips this block and leaves the XML form.
    if (file == name + ".txt") {
      encoded = true;
    } else if (file != name + ".xml") {
      return UsageError(out, "the manager exports to " + name + ".xml or " + name + ".txt, or into a folder",
                        "watermarks");
    }
    // A bare "Draft.xml" has no parent path, so the current folder stands in for it.
    folder = target.parent_path().empty() ? "." : target.parent_path().string();
    if (!fs::is_directory(folder, ec)) return Failed(folder, "no such folder");
    if (fs::exists(out, ec) && !yes) return Failed(out, "exists (give --yes to replace it)");
  }
  UserAnswers answers(host, yes);
  std::string reason, problem;
  // Both scripts are queued ahead because their dialogs open one inside the other's wake during
  // the click on Export. Each is tied to its dialog by template number.
  qw::QueueDialogScript(kExportChoice, [encoded](qw::DialogUser& user) {
    user.Click(encoded ? kEncodedChoice : kXmlChoice);
    user.Ok();
  });
  const std::u16string hostFolder = UserPathToHost(folder);
  // The folder is captured by value, so the queued script does not depend on a local variable of
  // this function.
  qw::QueueDialogScript(qw::kFolderPickerTemplate, [hostFolder](qw::DialogUser& user) {
    user.Type(kFolderEdit, hostFolder);
    user.Ok();
  });
  const bool ran = RunManager(
      host,
      [&](qw::DialogUser& user) {
        if (!FindProfile(Profiles(user.TreeItems(kTree)), qw::Utf8ToWide(name)) ||
            !user.ClickTreeItem(kTree, {qw::Utf8ToWide(name)})) {
          problem = "no such watermark profile (see `qhost watermarks list`)";
          return;
        }
        user.Click(kExport);
      },
      &reason);
  // With an unknown profile Export is never clicked and both scripts stay queued, so they are
  // dropped here before any return.
  qw::ClearDialogScripts();
  if (!ran) return Failed("watermarks", reason);
  if (!problem.empty()) return Failed(name, problem);
  // Reached mainly when OUT is a folder, where an existing NAME.xml was not looked for beforehand
  // and the question comes up during the export. It is tested before the success text so that the
  // user gets the hint about --yes.
  if (!answers.Refused().empty()) return Failed(out, "exists (give --yes to replace it)");
  // The wording of the manager's message is the only sign of success used. If that text changed,
  // for instance by translation, good exports would be reported as failures.
  if (answers.LastMessage().find("exported successfully") == std::string::npos) {
    return Failed(name, answers.LastMessage().empty() ? "not exported" : answers.LastMessage());
  }
  // Rebuilt from the folder and form, so that a folder given as OUT is reported with the full file
  // name.
  const std::string written = (fs::path(folder) / (name + (encoded ? ".txt" : ".xml"))).string();
  std::printf("Exported the profile %s%s to %s\n", name.c_str(), encoded ? " in the encoded form" : "",
              written.c_str());
  return 0;
}

// Options and plain words may be mixed in any order. Options are taken out first and the remaining
// words are the action and its argument, so "export Draft -o x" and "-o x export Draft" mean the
// same.
int RunWatermarks(const std::vector<std::string>& args) {
  if (args.empty()) return UsageError("watermarks", "say what to do: list, show, preview, import or export",
                                      "watermarks");
  std::vector<std::string> words;
  std::string out, markup;
  bool yes = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsHelp(arg)) {
      PrintHelp();
      return 0;
    }
    if (arg == "-o" || arg == "--markup") {
      if (i + 1 >= args.size()) return UsageError("watermarks", arg + " needs a value", "watermarks");
      (arg == "-o" ? out : markup) = args[++i];
    } else if (arg == "--yes") {
      yes = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError(arg, "unknown option", "watermarks");
    } else {
      words.push_back(arg);
    }
  }
  const std::string& action = words[0];
  // The count includes the action word itself: one for list, two for the others, which take a
  // profile name or a file.
  const size_t wanted = action == "list" ? 1 : 2;
  if (action != "list" && action != "show" && action != "preview" && action != "import" && action != "export") {
    return UsageError(action, "not a watermarks command (list, show, preview, import, export)", "watermarks");
  }
  if (words.size() != wanted) {
    return UsageError("watermarks", action + (wanted == 1 ? " takes no argument" : " takes one argument"),
                      "watermarks");
  }
  if ((action == "preview" || action == "export") && out.empty()) {
    return UsageError("watermarks", action + " needs -o", "watermarks");
  }
  if (!markup.empty() && action != "preview") return UsageError("watermarks", "--markup is for preview", "watermarks");

  // Started only after the whole command line has been accepted, so usage errors cost no host
  // start.
  Session session;
  if (!session.ok()) return Failed("watermarks", session.errors().front());
  Host& host = session.host();
  if (action == "list") return List(host);
  if (action == "show") return Show(host, words[1]);
  if (action == "preview") return Preview(host, words[1], markup, out);
  if (action == "import") return Import(host, words[1]);
  // The check of the action above leaves export as the one remaining case. An action added there
  // needs its own line before this one.
  return Export(host, words[1], out, yes);
}

}  // namespace

QHOST_SUBCOMMAND(watermarks, "list, preview, import and export the watermark profiles, in the watermark manager",
                 RunWatermarks);

}  // namespace qhost::cli
