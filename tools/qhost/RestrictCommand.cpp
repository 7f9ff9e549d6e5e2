// qhost restrict: restricts a document to named people through the ribbon:
// the document is opened in the host, "Restricted Access" of the Restricted
// Access drop-down is chosen, and the restrict-access dialog is filled and
// confirmed as a person would; the plug-in builds the licence and saves.
#include <cstdio>
#include <string>
#include <vector>

#include "Documents.h"
#include "win32/dialog_user.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

constexpr char kRestrictDropDown[] = "Ribbon_Category_Protect/AD RMS Protect/PE_RestrictAccess";
constexpr char kRestrictItem[] = "subItem_RestrictAccess";
constexpr int kRestrictTemplate = 176;
constexpr int kRestrictCheck = 1101;
constexpr int kReadBox = 1041;
constexpr int kChangeBox = 1042;

void PrintHelp() {
  std::printf(
      "usage: qhost restrict FILE [--read A[;B...]] [--change C[;D...]] [--issuer NAME] [-o OUT] [--as USER]\n"
      "                      [--yes]\n"
      "\n"
      "Opens FILE in the host, chooses \"Restricted Access\" in the ribbon's\n"
      "Restricted Access drop-down and fills the restrict-access dialog as a\n"
      "person would: the restriction switched on, the e-mail addresses of the\n"
      "people who may read in the Read box and of those who may change in the\n"
      "Change box, then OK. The protecting user keeps full control; everyone\n"
      "named may request more from the protecting user by mail. Prints where\n"
      "the protected file went; a refusal or failure (an address the dialog\n"
      "does not accept among them) exits 1 and leaves every file as it was.\n"
      "\n"
      "  --read LIST    who may read, ';' between addresses (\"Anyone\": everyone)\n"
      "  --change LIST  who may read, edit, copy and save (\"Anyone\": everyone)\n"
      "  --issuer NAME  the licensing server, as the drop-down names it, when it offers several\n"
      "  -o OUT         protect a copy of FILE at OUT instead of FILE itself\n"
      "  --as USER      protect as this user (an e-mail address)\n"
      "  --yes          accept the plug-in's questions and warnings\n");
}

struct Options {
  std::string file;
  std::string read;
  std::string change;
  std::string issuer;
  ProtectRequest request;
};

struct RestrictItem {
  std::string issuer;  // the licensing server's block ("" when there is one)
  RibbonElement element = nullptr;
};

// The "Restricted Access" items of the drop-down, one per licensing server.
void CollectRestrictItems(Host& host, RibbonElement parent, const std::string& issuer, std::vector<RestrictItem>* out) {
  for (RibbonElement element : host.RibbonItems(parent)) {
    const auto info = host.RibbonInfo(element);
    if (!info || !info->visible) continue;
    if (info->name == kRestrictItem) {
      out->push_back({issuer, element});
    } else if (!host.RibbonItems(element).empty()) {
      CollectRestrictItems(host, element, qw::WideToUtf8(info->title), out);
    }
  }
}

bool IsAnyone(const std::string& list) { return qw::EqualsNoCase(qw::Utf8ToWide(list), u"Anyone"); }

int Restrict(const Options& options) {
  std::string produced;
  const int status = ProtectThroughRibbon(
      options.file, options.request,
      [&](Host& host, HostDocument document, UserAnswers&, std::string* reason) -> RibbonElement {
        RibbonElement dropDown = host.FindRibbonElement(nullptr, kRestrictDropDown);
        std::vector<RestrictItem> items;
        if (dropDown) {
          host.OpenRibbonDropDown(dropDown);
          CollectRestrictItems(host, dropDown, "", &items);
        }
        RibbonElement item = nullptr;
        std::string issuers;
        for (const RestrictItem& candidate : items) {
          issuers += (issuers.empty() ? "" : ", ") + ("\"" + candidate.issuer + "\"");
          if (options.issuer.empty() ? items.size() == 1 : candidate.issuer == options.issuer) item = candidate.element;
        }
        if (!item && items.size() > 1) {
          *reason = options.issuer.empty() ? "several licensing servers can restrict it: give --issuer (" + issuers + ")"
                                           : "no licensing server \"" + options.issuer + "\" (" + issuers + ")";
          return nullptr;
        }
        if (!item || !host.IsRibbonElementEnabled(item)) {
          *reason = "\"Restricted Access\" is not available: " + ProtectDisabledReason(host, document);
          return nullptr;
        }
        qw::QueueDialogScript(kRestrictTemplate, [&](qw::DialogUser& user) {
          user.SetChecked(kRestrictCheck, true);
          constexpr int kAnyoneRead = 1110, kAnyoneChange = 1111;
          if (IsAnyone(options.change)) {
            user.Click(kAnyoneChange);
          } else {
            if (IsAnyone(options.read))
              user.Click(kAnyoneRead);
            else if (!options.read.empty())
              user.TypeKeys(kReadBox, qw::Utf8ToWide(options.read));
            if (!options.change.empty()) user.TypeKeys(kChangeBox, qw::Utf8ToWide(options.change));
          }
          user.Ok();
          // Refused addresses were named in the plug-in's message: the road ends.
          if (!user.Ended()) user.Cancel();
        });
        return item;
      },
      &produced);
  if (status != 0) return status;
  std::printf("Restricted %s to the people named: %s\n", options.file.c_str(), produced.c_str());
  return 0;
}

int RunRestrict(const std::vector<std::string>& args) {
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
    if (arg == "--read") {
      if (!value(&options.read)) return UsageError(arg, "needs e-mail addresses", "restrict");
    } else if (arg == "--change") {
      if (!value(&options.change)) return UsageError(arg, "needs e-mail addresses", "restrict");
    } else if (arg == "--issuer") {
      if (!value(&options.issuer)) return UsageError(arg, "needs a licensing server's name", "restrict");
    } else if (arg == "-o" || arg == "--output") {
      if (!value(&options.request.out)) return UsageError(arg, "needs a file", "restrict");
    } else if (arg == "--as") {
      if (!value(&options.request.user)) return UsageError(arg, "needs a user", "restrict");
    } else if (arg == "--yes") {
      options.request.yes = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return UsageError(arg, "unknown option", "restrict");
    } else if (options.file.empty()) {
      options.file = arg;
    } else {
      return UsageError(arg, "one FILE only (" + options.file + " is the FILE)", "restrict");
    }
  }
  if (options.file.empty()) return UsageError("restrict", "FILE is missing", "restrict");
  if (options.read.empty() && options.change.empty())
    return UsageError("restrict", "name who may read (--read) or change (--change)", "restrict");
  return Restrict(options);
}

}  // namespace

QHOST_SUBCOMMAND(restrict, "restrict a document to named people through the ribbon", RunRestrict);

}  // namespace qhost::cli
