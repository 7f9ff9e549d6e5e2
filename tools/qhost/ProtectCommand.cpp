// qhost protect: protects a document with a template through the ribbon: the
// document is opened in the host, the template's item of the Restricted
// Access drop-down is chosen, and the plug-in's flow picks the output path
// and saves.
#include <cstdio>

#include "Documents.h"

namespace qhost::cli {
namespace {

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

// What the command line gives. `request` is filled in directly by the options and handed unchanged
// to ProtectThroughRibbon; an empty `out` there means FILE itself is protected.
struct Options {
  std::string file;
  std::string templateName;
  ProtectRequest request;
};

// ProtectThroughRibbon opens, saves and reports failures; this method supplies the choice of
// ribbon item as a callback, which needs the open document because the drop-down is filled for it.
int Protect(const Options& options) {
  std::string produced;
  const int status = ProtectThroughRibbon(
      options.file, options.request,
      [&options](Host& host, HostDocument document, UserAnswers& answers, std::string* reason) -> ProtectAction {
        // `item` points into this list, so the list must outlive its use. The returned action
        // carries the ribbon element, not the pointer.
        const auto items = RibbonTemplateItems(host);
        const TemplateItem* item = FindTemplateItem(items, options.templateName, reason);
        if (!item) {
          // With no items at all, the plug-in's own message explains more than a template name
          // that was not found, so it replaces the reason when there is one.
          if (items.empty() && !answers.LastMessage().empty()) *reason = answers.LastMessage();
          // An action with neither item nor step converts to false, which tells the caller to stop
          // with `*reason`.
          return {};
        }
        // A listed template can still be disabled for this document; the host is then asked why
        // instead of the item being run.
        if (!host.IsRibbonElementEnabled(item->element)) {
          *reason = "\"" + item->name + "\" is not available: " + ProtectDisabledReason(host, document);
          return {};
        }
        // Just the item is named, with no step of its own: running it is left to
        // ProtectThroughRibbon.
        return {item->element, nullptr};
      },
      &produced);
  // The reason was already printed, so the status is passed on without another message.
  if (status != 0) return status;
  std::printf("Protected %s with \"%s\": %s\n", options.file.c_str(), options.templateName.c_str(), produced.c_str());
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
    // Moves the shared index only when another argument follows; otherwise it returns false and
    // leaves `*out` alone, and the caller words the error.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    if (arg == "--template") {
      if (!value(&options.templateName)) return UsageError(arg, "needs a name or identifier", "protect");
    } else if (arg == "-o" || arg == "--output") {
      if (!value(&options.request.out)) return UsageError(arg, "needs a file", "protect");
    } else if (arg == "--as") {
      if (!value(&options.request.user)) return UsageError(arg, "needs a user", "protect");
    } else if (arg == "--yes") {
      options.request.yes = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError(arg, "unknown option", "protect");
    } else if (options.file.empty()) {
      options.file = arg;
    } else {
      return UsageError(arg, "one FILE only (" + options.file + " is the FILE)", "protect");
    }
  }
  // FILE and --template are the two things required; the other options have defaults in
  // ProtectRequest.
  if (options.file.empty()) return UsageError("protect", "FILE is missing", "protect");
  if (options.templateName.empty()) return UsageError("protect", "--template is missing", "protect");
  return Protect(options);
}

}  // namespace

QHOST_SUBCOMMAND(protect, "protect a document with a template through the ribbon", RunProtect);

}  // namespace qhost::cli
