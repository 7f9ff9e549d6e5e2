// What a person sets on the custom-template wizard's and editor's pages
// (identification, users and rights, expiration, extended policy), read from
// the command line and done on the pages through the scripted user.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Documents.h"
#include "win32/dialog_user.h"
#include "win32/types.h"

namespace qhost::cli {

struct TemplateEdits {
  // One identification entry: a language, its name and its description
  // (empty: the entry's name, or for an entry being changed, left as it is).
  struct Identification {
    LCID lcid = 0;
    std::u16string name;
    std::u16string description;
  };
  // A user given exactly these rights (rows of the rights list).
  struct Grant {
    std::u16string user;
    bool anyone = false;
    std::vector<int> rights;
  };
  enum class Expiry { kUnchanged, kNever, kOnDate, kAfterDays };

  std::vector<Identification> identifications;
  std::vector<Grant> grants;
  std::vector<std::u16string> revoked;  // users taken off the template
  std::optional<std::u16string> requestAddress;
  Expiry expiry = Expiry::kUnchanged;
  SYSTEMTIME expiryDate{};
  int expiryDays = 0;
  std::optional<int> reverifyDays;
  std::optional<std::u16string> watermark;
  std::optional<std::pair<std::u16string, std::u16string>> addressRange;
  std::optional<std::u16string> pages;
  std::optional<std::u16string> openCount;
  std::optional<std::u16string> printCount;
  // Conditions the editor takes away: (page, its check box).
  std::vector<std::pair<int, int>> cleared;

  bool Empty() const;
};

// The options that set the pages, for a usage text.
const char* TemplateOptionsHelp();

// Takes the template option at args[*at] with its value (moving *at past
// it) into `edits`. 1: taken; 0: no template option; -1: a usage error,
// printed (exit status kExitUsage).
int TakeTemplateOption(const std::vector<std::string>& args, size_t* at, TemplateEdits* edits);

// Does the edits on the wizard's or editor's page that is shown; false with
// what could not be done (the plug-in's message when it showed one).
bool FillIdentificationPage(qw::DialogUser& user, const TemplateEdits& edits, const UserAnswers& answers,
                            std::string* problem);
bool FillUsersPage(qw::DialogUser& user, const TemplateEdits& edits, const UserAnswers& answers, std::string* problem);
bool FillExpirationPage(qw::DialogUser& user, const TemplateEdits& edits, const UserAnswers& answers,
                        std::string* problem);
bool FillExtendedPolicyPage(qw::DialogUser& user, const TemplateEdits& edits, const UserAnswers& answers,
                            std::string* problem);

// Why the user's last action did not take: the plug-in's last message, else
// what the scripted user could not do, else `fallback`.
std::string Why(const qw::DialogUser& user, const UserAnswers& answers, const std::string& fallback);

// Plays `script` on the dialog `dialog` that clicking `button` opens; a
// dialog the script leaves open is cancelled (so it writes nothing). False,
// with the reason, when the button or the dialog is not there or the script
// failed (its own reason).
bool RunDialogFrom(qw::DialogUser& user, int button, int dialog, const UserAnswers& answers, std::string* problem,
                   const std::function<bool(qw::DialogUser&, std::string*)>& script);

// Whether the edits touch each page, in page order.
std::vector<bool> PagesTouched(const TemplateEdits& edits);

}  // namespace qhost::cli
