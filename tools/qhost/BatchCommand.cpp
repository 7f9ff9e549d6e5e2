// qhost batch: protects many files with one template through the ribbon's
// Batch Encrypt: the add-files dialog gets the files (Add Files, one folder
// at a time) or the folders (Add Folder), the output options the folder,
// the template choice the issuer and template; the run's progress is shown,
// and the errors dialog's content is printed as a report.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "Documents.h"
#include "win32/dialog_user.h"
#include "win32/commdlg.h"
#include "win32/menu.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/shobjidl.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

namespace fs = std::filesystem;

// Answers the plug-in's dialogs by queueing a script for each one before the click or command that
// opens it. RunBatch turns the words into Options; Batch checks the paths, starts a Session,
// queues the scripts and executes the ribbon command, during which the scripts and the progress
// watcher are called back. The scripts leave their results in locals of Batch (listed, confirmed,
// added, chosen, report), and these decide the messages and the exit status once the command
// returns.
constexpr char kBatchPath[] = "Ribbon_Category_Protect/AD RMS Protect/PE_BatchEncrypt";
constexpr int kAddFilesDialog = 1230;
constexpr int kOutputDialog = 1231;
constexpr int kTemplateDialog = 1233;
constexpr int kErrorsDialog = 22152;
constexpr int kAddButton = 22130, kCountLabel = 22131, kFileList = 22133, kOutputButton = 22138;
constexpr int kChosenFolder = 22141, kBrowse = 22142;
constexpr int kIssuers = 22200, kTemplates = 22199;
constexpr int kErrorsTree = 22195;
constexpr UINT kAddFilesCommand = 40005, kAddFolderCommand = 40006;

void PrintHelp() {
  std::printf(
      "usage: qhost batch PATH... --template NAME|ID [--out DIR] [--recurse] [--as USER] [--yes]\n"
      "\n"
      "Protects every PATH with one template through the ribbon's Batch Encrypt:\n"
      "files are added with the dialog's Add Files, folders (with --recurse) with\n"
      "Add Folder, which takes every supported file under the folder. Files that\n"
      "are not PDFs (text, pictures, office documents) are converted first. Each\n"
      "protected file goes beside its source, named \"...(protected).pdf\" so that\n"
      "no source is changed, or into DIR. The add-files dialog's notices are\n"
      "printed as they are shown; progress is a bar on a terminal and a line per\n"
      "file otherwise. Files that fail are listed with the step that failed and\n"
      "their planned output, and the exit status is then 1.\n"
      "\n"
      "  --template NAME|ID  the template, by its name or identifier (qhost templates)\n"
      "  --out DIR           put the protected files into DIR\n"
      "  --recurse           add every supported file under each folder PATH\n"
      "  --as USER           protect as this user (an e-mail address)\n"
      "  --yes               accept the plug-in's questions and warnings\n");
}

// An empty string means the option was not given: without out the script leaves the output options
// alone, and without user the USER_PRINCIPAL setting stays as it is.
struct Options {
  std::vector<std::string> paths;
  std::string templateName;
  std::string out;
  std::string user;
  bool recurse = false;
  bool yes = false;
};

// Progress on stderr: a bar that redraws itself on a terminal, else one line
// for each file the run protects.
class ProgressPrinter {
 public:
  // `files` is the number of rows the user confirmed, known once the run starts.
  explicit ProgressPrinter(const size_t& files) : files_(files), terminal_(isatty(STDERR_FILENO) != 0) {}
  ~ProgressPrinter() {
    // A drawn bar leaves the cursor on its own line, so a newline is owed before later output.
    if (terminal_ && drawn_) std::fprintf(stderr, "\n");
  }
  // Each file's protection has a progress window of its own; the
  // conversions share one, whose position counts the converted files.
  bool See(Host& host, const ProgressRecord& record) {
    // A record is new when the number of windows or the text has changed. Repeats of one text in
    // one window count once, while two files with the same text are still told apart by the window
    // count.
    const size_t windows = host.ProgressWindows().size();
    const std::string text = qw::WideToUtf8(record.text);
    const bool fresh = windows != windows_ || text != text_;
    windows_ = windows;
    text_ = text;
    if (text.rfind("Encrypting", 0) == 0) {
      if (fresh) Show("protecting", ++encrypting_, files_);
    } else if (text.rfind("Converting", 0) == 0 && record.high > 0 && record.position != position_) {
      position_ = record.position;
      Show("converting", static_cast<size_t>(record.position), static_cast<size_t>(record.high));
    }
    return false;  // nobody cancels
  }

 private:
  void Show(const char* what, size_t done, size_t total) {
    if (!terminal_) {
      if (std::string(what) == "protecting") std::fprintf(stderr, "protecting file %zu of %zu\n", done, total);
      return;
    }
    constexpr int kWidth = 30;
    // Capping done at total keeps filled within 0 to 30, so the number of blanks cannot go
    // negative: 2 of 8 gives 30 * 2 / 8 = 7 marks and 23 blanks. A total of 0 gives an empty bar
    // instead of a division by zero.
    const int filled = total ? static_cast<int>(kWidth * std::min(done, total) / total) : 0;
    std::fprintf(stderr, "\r%-10s [%s%s] %zu/%zu", what, std::string(static_cast<size_t>(filled), '#').c_str(),
                 std::string(static_cast<size_t>(kWidth - filled), ' ').c_str(), done, total);
    std::fflush(stderr);
    drawn_ = true;
  }

  // A reference, because the count is still 0 when Batch builds the printer and is filled in by
  // the add-files script during the run. The variable must outlive the printer.
  const size_t& files_;
  bool terminal_;
  bool drawn_ = false;
  size_t encrypting_ = 0;
  int32_t position_ = 0;
  size_t windows_ = 0;
  std::string text_;
};

// The files of PATHs, grouped by folder (one Add Files takes the files of
// one folder), and the folders for Add Folder.
struct Inputs {
  std::map<std::string, std::vector<std::string>> filesByFolder;
  std::vector<std::string> folders;
};

// Stops at the first bad path with its message and status. Batch calls this before it starts a
// Session, so a mistyped path ends the command before anything is protected.
int CollectInputs(const Options& options, Inputs* inputs) {
  std::set<std::string> seen;
  for (const std::string& path : options.paths) {
    std::error_code ec;
    // Normalising gives different spellings of a path one string: docs/./a.pdf and docs/a.pdf
    // become equal, and seen drops the second. It works on the text alone, so two links to one
    // file stay two entries.
    const fs::path absolute = fs::absolute(path, ec).lexically_normal();
    if (!fs::exists(absolute, ec)) return Failed(path, "no such file or folder");
    if (fs::is_directory(absolute, ec)) {
      if (!options.recurse) return Failed(path, "a folder (give --recurse to add every supported file under it)");
      inputs->folders.push_back(absolute.string());
      continue;
    }
    if (!fs::is_regular_file(absolute, ec)) return Failed(path, "not a regular file");
    if (seen.insert(absolute.string()).second)
      inputs->filesByFolder[absolute.parent_path().string()].push_back(absolute.string());
  }
  return kExitDone;
}

std::u16string HostPath(const std::string& native) { return qw::NativePathToWin(native); }

// The files under a folder that Add Folder looks for (its extensions, any
// case), links to folders not followed.
std::vector<std::string> SupportedFilesUnder(const std::string& folder) {
  // Lower case and without the dot, the form the loop gives each extension before the lookup:
  // Report.DOCX yields .DOCX, then DOCX, then docx.
  static const std::set<std::string> kExtensions = {
      "pdf",  "ppdf", "txt",  "text", "htm",  "html", "shtml", "bmp",  "dib",  "jpg",  "jpeg", "jpe", "gif", "tif",
      "tiff", "png",  "wps",  "doc",  "rtf",  "docx", "dot",   "dotx", "docm", "dotm", "ppt",  "pptx", "pot", "potx",
      "pptm", "ppsx", "ppsm", "potm", "xls",  "xlt",  "xlsx",  "xltx", "xlsm", "xlsb", "xltm", "vsd",  "mpp"};
  std::vector<std::string> files;
  std::error_code ec;
  // The error-code forms keep an unreadable folder from throwing; an error ends the walk, and the
  // files found up to then are returned.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
    std::string extension = it->path().extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (kExtensions.count(extension)) files.push_back(it->path().string());
  }
  return files;
}

// The template's name as the template choice lists it: the ribbon names the
// templates by their identifiers too.
std::string TemplateName(Host& host, const std::string& nameOrId) {
  // A word that matches no identifier is taken as a name. If no issuer lists that name either, the
  // template script cancels and Batch reports it.
  const auto items = RibbonTemplateItems(host);
  for (const TemplateItem& item : items)
    if (item.id == nameOrId) return item.name;
  return nameOrId;
}

int Batch(const Options& options) {
  Inputs inputs;
  if (int status = CollectInputs(options, &inputs); status != kExitDone) return status;
  std::error_code ec;
  if (!options.out.empty() && !fs::is_directory(options.out, ec)) return Failed(options.out, "not a folder");

  Session session;
  if (!session.ok()) return Failed("batch", session.errors().front());
  Host& host = session.host();
  if (!options.user.empty()) qw::SetSetting("USER_PRINCIPAL", options.user);
  UserAnswers answers(host, options.yes);
  RibbonElement command = host.FindRibbonElement(nullptr, kBatchPath);
  if (!command) return Failed("batch", "the ribbon has no Batch Encrypt");
  if (!host.IsRibbonElementEnabled(command))
    return Failed("batch", "Batch Encrypt is not available: no rights-management server is known (qhost templates)");
  const std::string templateName = TemplateName(host, options.templateName);

  // The add-files dialog: each folder of files through Add Files, each
  // folder PATH through Add Folder, the output folder, then OK.
  size_t listed = 0;
  bool confirmed = false;
  std::set<std::u16string> added;  // the rows' paths, as the host names them
  // This script runs when the dialog opens, inside ExecuteRibbonElement below. It may capture
  // Batch's locals by reference because they are still alive then.
  qw::QueueDialogScript(kAddFilesDialog, [&](qw::DialogUser& user) {
    for (const auto& [folder, files] : inputs.filesByFolder) {
      std::vector<std::u16string> paths;
      for (const std::string& file : files) paths.push_back(HostPath(file));
      // The click leads to the menu and from there to the file dialog, so the answers to both have
      // to be queued before it.
      qw::QueueMenuScript([](const qw::MenuView& menu) { return menu.IdOf(u"Add Fil&es..."); });
      qw::QueueFileDialogAnswers(paths);
      user.Click(kAddButton);
    }
    for (const std::string& folder : inputs.folders) {
      qw::QueueMenuScript([](const qw::MenuView& menu) { return menu.IdOf(u"Add &Folder..."); });
      qw::QueueDialogScript(qw::kFolderPickerTemplate, [folder](qw::DialogUser& picker) {
        picker.Type(qw::kFolderPickerPathBox, HostPath(folder));
        picker.Ok();
      });
      user.Click(kAddButton);
    }
    if (!options.out.empty()) {
      const std::string out = fs::absolute(options.out).lexically_normal().string();
      // The scripts nest as the dialogs do: the output dialog's script queues the folder picker's
      // just before Browse needs it. The path is copied into each lambda, so neither depends on a
      // local of the code that queued it.
      qw::QueueDialogScript(kOutputDialog, [out](qw::DialogUser& output) {
        output.Click(kChosenFolder);
        qw::QueueDialogScript(qw::kFolderPickerTemplate, [out](qw::DialogUser& picker) {
          picker.Type(qw::kFolderPickerPathBox, HostPath(out));
          picker.Ok();
        });
        output.Click(kBrowse);
        output.Ok();
      });
      user.Click(kOutputButton);
    }
    // Read back after all the additions, since the dialog may have refused some files and found
    // others under a folder. Column 1 is joined before column 0: a row of a.pdf and C:\in becomes
    // C:\in\a.pdf, which must equal what HostPath gives for the checks after the run.
    const auto rows = user.ListViewRows(kFileList);
    listed = rows.size();
    for (const auto& row : rows)
      if (row.size() >= 2) added.insert(row[1] + u"\\" + row[0]);
    std::printf("%s\n", qw::WideToUtf8(user.Text(kCountLabel)).c_str());
    // With nothing to confirm, cancelling leaves confirmed false and listed 0, which Batch reports
    // after the command.
    if (listed == 0) {
      user.Cancel();
      return;
    }
    confirmed = user.Ok();
  });

  // The template choice: the first issuer that lists the template.
  bool chosen = false;
  qw::QueueDialogScript(kTemplateDialog, [&](qw::DialogUser& user) {
    const std::u16string wanted = qw::Utf8ToWide(templateName);
    for (const std::u16string& issuer : user.ListItems(kIssuers)) {
      // The templates are read anew after each choice of issuer, as the list depends on it. Names
      // are compared exactly, case included.
      user.ChooseInList(kIssuers, issuer);
      for (const std::u16string& name : user.ListItems(kTemplates)) {
        if (name != wanted) continue;
        user.ChooseInList(kTemplates, name);
        chosen = user.Ok();
        // Without this return the loops would go on to other templates and end by cancelling a
        // dialog that OK has already answered.
        return;
      }
    }
    user.Cancel();
  });

  // Stays empty when the errors dialog does not open, which the end of Batch takes as a run
  // without reported failures.
  std::vector<std::u16string> report;
  qw::QueueDialogScript(kErrorsDialog, [&](qw::DialogUser& user) {
    report = user.TreeItems(kErrorsTree);
    user.Ok();
  });

  // Marks where this run's journal entries begin, so that saves from earlier in the session are
  // not listed as protected files.
  const size_t journalFrom = host.Journal().size();
  {
    // The block fixes an order: the watcher is removed before the printer it refers to is
    // destroyed, and the printer ends the bar's line before the results are printed.
    ProgressPrinter printer(listed);
    host.SetProgressWatcher([&printer, &host](const ProgressRecord& record) { return printer.See(host, record); });
    host.ExecuteRibbonElement(command);
    host.SetProgressWatcher(nullptr);
  }
  // A dialog that did not open leaves its script queued, and these scripts refer to locals of
  // Batch, so they must not outlast it.
  qw::ClearDialogScripts();
  qw::ClearFileDialogs();
  // A file the dialog refused has had its notice printed (or the host could
  // not open it at all).
  int status = kExitDone;
  // A missing file sets the exit status but does not end the command, because the files that were
  // protected are still to be listed.
  for (const auto& group : inputs.filesByFolder)
    for (const std::string& file : group.second)
      if (!added.count(HostPath(file))) status = Failed(file, "not added to the batch (not a document the batch can protect)");
  for (const std::string& folder : inputs.folders)
    for (const std::string& file : SupportedFilesUnder(folder))
      if (!added.count(HostPath(file))) status = Failed(file, "not added to the batch (not a document the batch can protect)");
  // Tested in the order of the dialogs, so the message names the first step that stopped the run.
  if (listed == 0) return Failed("batch", "no file could be added to the batch");
  if (!confirmed) return Failed("batch", "the file list was not confirmed");
  if (!chosen) return Failed(options.templateName, "no issuer offers this template for a batch (qhost templates)");

  const auto journal = host.Journal();
  for (size_t i = journalFrom; i < journal.size(); ++i) {
    // The prefix is nine characters with its space, hence substr(9): doc.Save C:\out\a.pdf leaves
    // C:\out\a.pdf. A path that cannot be converted is printed as the journal has it.
    if (journal[i].rfind("doc.Save ", 0) != 0) continue;
    std::string native;
    const std::string saved = journal[i].substr(9);
    if (!qw::WinPathToNative(qw::Utf8ToWide(saved), &native)) native = saved;
    std::printf("protected: %s\n", native.c_str());
  }
  if (!report.empty()) {
    // Each failure: its headline, then the document, the step and the output.
    std::fprintf(stderr, "qhost: batch: these files were not protected:\n");
    for (const std::u16string& line : report) std::fprintf(stderr, "  %s\n", qw::WideToUtf8(line).c_str());
    status = kExitFailed;
  }
  return status;
}

// Words are read from left to right, and the first help word or bad option ends the reading. An
// option given twice keeps its last value.
int RunBatch(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsHelp(arg)) {
      PrintHelp();
      return 0;
    }
    // Takes the word after the option and moves i past it, so the loop does not read it as a PATH.
    // arg stays bound to the option's own word, so an error still names the option.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    if (arg == "--template") {
      if (!value(&options.templateName)) return UsageError(arg, "needs a name or identifier", "batch");
    } else if (arg == "--out") {
      if (!value(&options.out)) return UsageError(arg, "needs a folder", "batch");
    } else if (arg == "--as") {
      if (!value(&options.user)) return UsageError(arg, "needs a user", "batch");
    } else if (arg == "--recurse") {
      options.recurse = true;
    } else if (arg == "--yes") {
      options.yes = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError(arg, "unknown option", "batch");
    } else {
      options.paths.push_back(arg);
    }
  }
  if (options.paths.empty()) return UsageError("batch", "PATH is missing", "batch");
  if (options.templateName.empty()) return UsageError("batch", "--template is missing", "batch");
  return Batch(options);
}

}  // namespace

// RunBatch is in the unnamed namespace, so this entry is how code outside this file reaches it.
QHOST_SUBCOMMAND(batch, "protect many files or folders with one template (Batch Encrypt)", RunBatch);

}  // namespace qhost::cli
