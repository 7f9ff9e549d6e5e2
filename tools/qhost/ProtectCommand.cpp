// qhost protect: protects a document with a template through the ribbon: the
// document is opened in the host, the template's item of the Restricted
// Access drop-down is chosen, and the plug-in's flow picks the output path
// and saves.
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "Documents.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

namespace fs = std::filesystem;

void PrintHelp() {
  std::printf(
      "usage: qhost protect FILE --template NAME|ID [-o OUT] [--as USER] [--yes]\n"
      "\n"
      "Opens FILE in the host, chooses the template's item in the ribbon's\n"
      "Restricted Access drop-down and lets the plug-in protect the document: it\n"
      "picks the output path (over FILE, a copy named \"...(protected).pdf\" when the\n"
      "user's preference says so, or a \".ppdf\" file when the administrator asks\n"
      "for that format) and saves it protected in its cover. Prints where the\n"
      "protected file went. A question or warning of the plug-in is a refusal\n"
      "with its text unless --yes is given; a refusal or failure exits 1 and\n"
      "leaves every file as it was.\n"
      "\n"
      "  --template NAME|ID  the template, by its name or identifier (qhost templates)\n"
      "  -o OUT              protect a copy of FILE at OUT instead of FILE itself\n"
      "  --as USER           protect as this user (an e-mail address)\n"
      "  --yes               accept the plug-in's questions and warnings\n");
}

struct Options {
  std::string file;
  std::string templateName;
  std::string out;
  std::string user;
  bool yes = false;
};

// A copy of `from` under the name of `target`, in a folder of its own made
// beside `target`: the plug-in records the file's name (with the service,
// in its usage log) as the user chose it. Empty when it cannot be made.
std::string CopyBeside(const std::string& from, const std::string& target, std::string* folder) {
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
    if (fs::copy_file(from, copy, fs::copy_options::none, ec)) return copy.string();
    fs::remove_all(candidate, ec);
    folder->clear();
    return {};
  }
  return {};
}

int Protect(const Options& options) {
  if (std::string problem = CheckInputFile(options.file); !problem.empty()) return Failed(options.file, problem);
  // With -o the plug-in protects a copy; the copy takes OUT's place only
  // once the protection succeeded.
  std::string work = options.file;
  std::string temporary;
  std::string temporaryFolder;
  if (!options.out.empty()) {
    std::error_code ec;
    if (fs::is_directory(options.out, ec)) return Failed(options.out, "a folder, not a file");
    if (fs::exists(options.out, ec) && !options.yes) return Failed(options.out, "exists (give --yes to replace it)");
    if (!fs::is_directory(fs::absolute(options.out).parent_path(), ec))
      return Failed(options.out, "its folder does not exist");
    temporary = CopyBeside(options.file, options.out, &temporaryFolder);
    if (temporary.empty()) return Failed(options.out, "cannot write beside it");
    work = temporary;
  }
  auto dropTemporary = [&temporaryFolder] {
    std::error_code ignored;
    if (!temporaryFolder.empty()) fs::remove_all(temporaryFolder, ignored);
  };

  std::string produced;
  {
    Session session;
    if (!session.ok()) {
      dropTemporary();
      return Failed(options.file, session.errors().front());
    }
    Host& host = session.host();
    UserAnswers answers(host, options.yes);
    std::string reason;
    const OpenedDocument opened = OpenAsUser(host, work, options.user, answers, &reason);
    if (!opened.document) {
      dropTemporary();
      return Failed(options.file, reason);
    }
    const auto items = RibbonTemplateItems(host);
    const TemplateItem* item = FindTemplateItem(items, options.templateName, &reason);
    if (!item) {
      dropTemporary();
      return Failed(options.file, items.empty() && !answers.LastMessage().empty() ? answers.LastMessage() : reason);
    }
    if (!host.IsRibbonElementEnabled(item->element)) {
      const std::string why = ProtectDisabledReason(host, opened.document);
      dropTemporary();
      return Failed(options.file, "\"" + item->name + "\" is not available: " + why);
    }
    answers.Reset();
    const size_t journalFrom = host.Journal().size();
    host.ExecuteRibbonElement(item->element);
    std::string saveFailure;
    produced = SavedSince(host, journalFrom, &saveFailure);
    if (produced.empty()) {
      std::string why = !answers.Refused().empty()       ? "refused: " + answers.Refused()
                        : !answers.LastMessage().empty() ? answers.LastMessage()
                        : !saveFailure.empty()           ? "the protected save failed: " + saveFailure
                        : "the protection did not complete (" + ProtectDisabledReason(host, opened.document) + ")";
      dropTemporary();
      return Failed(options.file, why);
    }
    // Closing completes what waits for the close (a ".ppdf" file takes its place).
    host.CloseDocument(opened.document);
  }
  std::string native;
  if (!qw::WinPathToNative(qw::Utf8ToWide(produced), &native)) native = produced;
  if (!temporary.empty()) {
    // The protected file replaces OUT; a ".ppdf" output keeps its own suffix.
    const fs::path source = native;
    fs::path target = options.out;
    if (source.extension() != fs::path(temporary).extension() && target.extension() != source.extension())
      target.replace_extension(source.extension());
    std::error_code ec;
    fs::rename(source, target, ec);
    dropTemporary();
    if (ec) return Failed(target.string(), "cannot put the protected file there: " + ec.message());
    native = target.string();
  }
  std::printf("Protected %s with \"%s\": %s\n", options.file.c_str(), options.templateName.c_str(), native.c_str());
  return 0;
}

int RunProtect(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsHelp(arg)) {
      PrintHelp();
      return 0;
    }
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    if (arg == "--template") {
      if (!value(&options.templateName)) return UsageError(arg, "needs a name or identifier", "protect");
    } else if (arg == "-o" || arg == "--output") {
      if (!value(&options.out)) return UsageError(arg, "needs a file", "protect");
    } else if (arg == "--as") {
      if (!value(&options.user)) return UsageError(arg, "needs a user", "protect");
    } else if (arg == "--yes") {
      options.yes = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError(arg, "unknown option", "protect");
    } else if (options.file.empty()) {
      options.file = arg;
    } else {
      return UsageError(arg, "one FILE only (" + options.file + " is the FILE)", "protect");
    }
  }
  if (options.file.empty()) return UsageError("protect", "FILE is missing", "protect");
  if (options.templateName.empty()) return UsageError("protect", "--template is missing", "protect");
  return Protect(options);
}

}  // namespace

QHOST_SUBCOMMAND(protect, "protect a document with a template through the ribbon", RunProtect);

}  // namespace qhost::cli
