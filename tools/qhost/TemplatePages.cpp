/*
 * Turns command-line words into a TemplateEdits record, then replays that record as clicks and
 * typing on dialog pages. TakeTemplateOption only gathers; nothing reaches a page until one of the
 * Fill functions runs, and each of those works on the page currently shown. PagesTouched tells
 * which pages the record concerns. Buttons that open a further dialog are pressed here through
 * InDialog, which adds the closing OK to what RunDialogFrom does. The Fill functions stop at the
 * first step that fails and return false with a text in *problem; steps already done on the page
 * stay done.
 */
#include "TemplatePages.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <tuple>

#include "win32/controls.h"
#include "win32/system.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

// The pages' controls.
constexpr int kEntryList = 1046, kEntryAdd = 1013, kEntryEdit = 1033;
// Control numbers are unique only within one page or dialog: 1013 is a button on three pages, and
// 1002 is a radio button in two places. A number used while another page is shown would reach the
// wrong control.
constexpr int kEntryDialog = 22137, kLanguageBox = 22186, kNameEdit = 22190, kDescriptionEdit = 22187;
constexpr int kUserList = 1048, kUserAdd = 1013, kUserRemove = 1033, kRightsList = 1050, kRequestBox = 1051;
constexpr int kRequestEdit = 1052;
constexpr int kAddUsersDialog = 1042, kAddressesEdit = 1068, kAnyoneRadio = 1002;
constexpr int kNeverRadio = 1054, kDateRadio = 1002, kDaysRadio = 1056, kDatePicker = 1055, kTimePicker = 1128;
constexpr int kDaysEdit = 1058, kReverifyBox = 1060, kReverifyEdit = 1061;
constexpr int kWatermarkBox = 1064, kWatermarkName = 1066, kWatermarkSelect = 1013, kAddressBox = 1067;
constexpr int kAddressFrom = 1137, kAddressTo = 1138, kPagesBox = 1140, kPagesEdit = 1075;
constexpr int kOpenBox = 1085, kOpenEdit = 1069, kPrintBox = 22121, kPrintEdit = 1070;
constexpr int kWatermarkManager = 149, kProfileTree = 1084;
constexpr char16_t kAnyoneRow[] = u"ANYONE";

// The options that take a condition away: the page and its check box.
struct ClearOption {
  const char* option;
  // Counted from 0 in the order identification, users, expiration, extended policy. PagesTouched
  // uses it as an index, so it must stay within 0 to 3.
  int page;
  int box;
};
constexpr ClearOption kClearOptions[] = {
    {"--no-request-address", 1, kRequestBox}, {"--no-reverify", 2, kReverifyBox}, {"--no-watermark", 3, kWatermarkBox},
    {"--no-ip", 3, kAddressBox},              {"--no-pages", 3, kPagesBox},       {"--no-open-count", 3, kOpenBox},
    {"--no-print-count", 3, kPrintBox},
};

// The rights list's rows, by the names a user types; and the order they are
// clicked in: a right only after those it implies, so no click takes back
// what an earlier one gave.
struct RightName {
  // In lower case, because the typed name is lowered before it is compared.
  const char* name;
  int row;
};
// Several names may share a row: "copy" and "extract" both mean row 6.
constexpr RightName kRightNames[] = {
    {"owner", 0},      {"full", 0},         {"view", 1},           {"printlow", 2},  {"printhigh", 3},
    {"print", 3},      {"modify", 4},       {"assemble", 5},       {"extract", 6},   {"copy", 6},
    {"extractaccess", 7}, {"annotate", 8},  {"comment", 8},        {"fillform", 9},  {"fill", 9},
    {"runjavascript", 10}, {"javascript", 10},
};
// Each row of kRightNames has to appear here once. A row left out would be accepted on the command
// line and then never clicked.
constexpr int kClickOrder[] = {1, 2, 3, 5, 9, 8, 4, 7, 6, 10, 0};

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Returns the -1 that TakeTemplateOption hands back for a usage error, so a check can print and
// leave in one statement.
int Usage(const std::string& word, const std::string& reason) {
  UsageError(word, reason, "custom-templates");
  return -1;
}

// "de-DE:Text" in the language de-DE; other text in the system's default language.
void SplitLanguage(const std::string& value, LCID* lcid, std::u16string* text) {
  // Only a prefix of 2 to 10 characters is tried as a language: in "de-DE:Text" the colon is at 5.
  // With a colon at 1, as in "A: text", the whole value is text.
  const size_t colon = value.find(':');
  if (colon != std::string::npos && colon >= 2 && colon <= 10) {
    const std::u16string name = qw::Utf8ToWide(value.substr(0, colon));
    // A result of 0 means the system knows no such locale. The prefix then belongs to the text,
    // and the value is kept whole, colon included.
    if (const LCID found = LocaleNameToLCID(name.c_str(), 0)) {
      *lcid = found;
      *text = qw::Utf8ToWide(value.substr(colon + 1));
      return;
    }
  }
  *lcid = GetSystemDefaultLCID();
  *text = qw::Utf8ToWide(value);
}

// Finds or adds, so that --name and --description for one language end up in the same entry, in
// either order. The reference points into the vector and holds only until the next entry is added.
TemplateEdits::Identification& EntryFor(TemplateEdits* edits, LCID lcid) {
  for (auto& entry : edits->identifications)
    if (entry.lcid == lcid) return entry;
  // Both texts start empty, which FillIdentificationPage reads as "not given".
  edits->identifications.push_back({lcid, u"", u""});
  return edits->identifications.back();
}

// The limit of four digits keeps values within 0 to 9999, so the atoi calls that follow cannot
// overflow. Signs, blanks and an empty text fail.
bool Digits(const std::string& text) {
  return !text.empty() && text.size() <= 4 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The language as the identification dialog lists it.
std::u16string LanguageName(LCID lcid) {
  // Stays empty when the system does not know the language. TakeTemplateOption refuses such a
  // language early, since the page can only be searched by this name.
  WCHAR name[128] = {};
  return GetLocaleInfoW(lcid, LOCALE_SLANGUAGE, name, 128) > 0 ? std::u16string(name) : std::u16string();
}

// RunDialogFrom for a dialog that must end by the script's OK.
bool InDialog(qw::DialogUser& user, int button, int dialog, const UserAnswers& answers, std::string* problem,
              const std::function<bool(qw::DialogUser&, std::string*)>& script) {
  // The order matters: the script fills the dialog, OK is pressed, and only a dialog that has then
  // really closed counts as success. One that refuses its OK is still open here, and RunDialogFrom
  // cancels it.
  return RunDialogFrom(user, button, dialog, answers, problem, [&](qw::DialogUser& opened, std::string* why) {
    if (script(opened, why) && opened.Ok() && opened.Ended()) return true;
    // The script's own reason is kept if it gave one. Otherwise the reason is sought in the opened
    // dialog, not in the page behind it, because that is where the last action was made.
    if (why->empty()) *why = Why(opened, answers, "the dialog stayed open");
    return false;
  });
}

// Returns false so that a caller can set the text and leave in one statement.
bool Fail(std::string* problem, const std::string& text) {
  *problem = text;
  return false;
}

// Clicks a row of the rights list by position. It does not read the row's state first, so the
// caller must know that the right is not yet given. A missing list or a row the list does not have
// gives false.
bool ClickRight(qw::DialogUser& user, int row) {
  HWND list = user.Item(kRightsList);
  RECT r{};
  if (!list || SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r)) == LB_ERR)
    return false;
  // In the check box before the text.
  return user.LeftClickAtWindow(list, r.left + 2, (r.top + r.bottom) / 2);
}

// The users list's row of a user (its text; Anyone's row is "ANYONE").
int UserRow(const qw::DialogUser& user, const std::u16string& who) {
  // Case is ignored, as the list may spell a user differently from the command line. The first
  // match counts, and -1 means none.
  const std::vector<std::u16string> rows = user.ListItems(kUserList);
  for (size_t i = 0; i < rows.size(); ++i)
    if (qw::EqualsNoCase(rows[i], who)) return static_cast<int>(i);
  return -1;
}

bool RemoveUser(qw::DialogUser& user, const std::u16string& who, const UserAnswers& answers, std::string* problem) {
  const int row = UserRow(user, who);
  if (row < 0) return Fail(problem, qw::WideToUtf8(who) + " is no user of the template");
  // The list's own spelling is taken for the selection, since `who` may differ from it in case.
  const std::u16string text = user.ListItems(kUserList)[static_cast<size_t>(row)];
  if (!user.ChooseInList(kUserList, text) || !user.Click(kUserRemove))
    return Fail(problem, Why(user, answers, "the user could not be removed"));
  return true;
}

// Unchecks the page's boxes the edits clear (a box the page does not show
// holds nothing to take away).
bool ClearBoxes(qw::DialogUser& user, const TemplateEdits& edits, int page, const UserAnswers& answers,
                std::string* problem) {
  // Entries for other pages are passed over without error, so the whole list can be given to each
  // page. The Fill functions call this last: with both --pages and --no-pages given, the range is
  // typed and its box is unchecked afterwards, so the removal wins.
  for (const auto& [onPage, box] : edits.cleared) {
    if (onPage != page || !user.IsVisible(box)) continue;
    if (!user.SetChecked(box, false)) return Fail(problem, Why(user, answers, "the condition could not be taken away"));
  }
  return true;
}

bool Type(qw::DialogUser& user, int box, int edit, const std::u16string& text, const UserAnswers& answers,
          std::string* problem, const char* what) {
  // The box is checked before the text is typed, and the typing is not tried when the box cannot
  // be checked. `what` names the option at the head of the message.
  if (!user.SetChecked(box, true) || !user.Type(edit, text))
    return Fail(problem, std::string(what) + ": " + Why(user, answers, "not offered"));
  return true;
}

}  // namespace

bool RunDialogFrom(qw::DialogUser& user, int button, int dialog, const UserAnswers& answers, std::string* problem,
                   const std::function<bool(qw::DialogUser&, std::string*)>& script) {
  bool shown = false, done = false;
  std::string inner;
  // The script is queued before the click because it has to run while Click is still in progress:
  // `shown` and `done` are read straight after it. It captures this function's locals by
  // reference, so it must not outlive the call.
  qw::QueueDialogScript(dialog, [&](qw::DialogUser& opened) {
    shown = true;
    done = script(opened, &inner);
    if (!opened.Ended()) opened.Cancel();
  });
  if (!user.Click(button)) {
    // Takes the unplayed script back out of the queue. Left there, it could run at a later opening
    // of the same dialog and write to locals that no longer exist.
    qw::ClearDialogScripts(dialog);
    *problem = Why(user, answers, "the button is not offered");
    return false;
  }
  if (!shown) {
    // The click worked but no such dialog came up, so the script is still waiting and has to go
    // for the same reason.
    qw::ClearDialogScripts(dialog);
    *problem = "the dialog did not open";
    return false;
  }
  // *problem is written only on failure; a text the script left behind despite succeeding is
  // dropped.
  if (!done) *problem = inner;
  return done;
}

std::string Why(const qw::DialogUser& user, const UserAnswers& answers, const std::string& fallback) {
  if (!answers.LastMessage().empty()) return answers.LastMessage();
  if (!user.Refused().empty()) return user.Refused().back();
  return fallback;
}

bool TemplateEdits::Empty() const {
  // The optionals are tested for presence, not value, so --reverify 0 counts as an edit.
  // expiryDate and expiryDays are not looked at, because they mean something only together with
  // `expiry`.
  return identifications.empty() && grants.empty() && revoked.empty() && !requestAddress &&
         expiry == Expiry::kUnchanged && !reverifyDays && !watermark && !addressRange && !pages && !openCount &&
         !printCount && cleared.empty();
}

// The rights and aliases listed here repeat kRightNames by hand, so a change to that table needs
// one here too.
const char* TemplateOptionsHelp() {
  return "  --name [LANG:]NAME          the template's name in a language (de-DE:...; without\n"
         "                              LANG the system's language); several for several\n"
         "  --description [LANG:]TEXT   its description there (default: the name)\n"
         "  --grant USER=RIGHT[,RIGHT]  USER (an e-mail address, or anyone) holds exactly\n"
         "                              these rights: owner (full), view, printlow,\n"
         "                              printhigh (print), modify, assemble, extract (copy),\n"
         "                              extractaccess, annotate (comment), fillform (fill),\n"
         "                              runjavascript (javascript)\n"
         "  --request-address ADDRESS   users may ask for more rights there (mailto:... or\n"
         "                              an http or https address)\n"
         "  --expires DATE              the content expires then: YYYY-MM-DD[THH:MM]\n"
         "  --expires-after DAYS        ... or that many days after it is protected\n"
         "  --never-expires             ... or never\n"
         "  --reverify DAYS             users re-verify their rights with the server after\n"
         "                              that many days (0: every time)\n"
         "  --watermark PROFILE         the security watermark profile\n"
         "  --ip FROM-TO                only this IPv4 address range may open it\n"
         "  --pages RANGE               only these pages are shown (1-3, 5, 9-*)\n"
         "  --open-count N, --print-count N\n"
         "                              how often it may be opened or printed (with the\n"
         "                              extended-policy service)\n"
         "  --no-request-address, --no-reverify, --no-watermark, --no-ip, --no-pages,\n"
         "  --no-open-count, --no-print-count\n"
         "                              (edit) takes that condition away\n";
}

// Expects *at to be a valid index. After a 1 it rests on the last word used, which is the option
// itself or its value, so the caller still has to step to the next word. For options that hold one
// value a repeat replaces the earlier one, and the last of the three expiry options decides;
// names, grants, revocations and removals add up.
int TakeTemplateOption(const std::vector<std::string>& args, size_t* at, TemplateEdits* edits) {
  const std::string& option = args[*at];
  static const char* const kWithValue[] = {"--name",    "--description", "--grant",   "--revoke",     "--request-address",
                                           "--expires", "--expires-after", "--reverify", "--watermark", "--ip",
                                           "--pages",   "--open-count",  "--print-count"};
  bool withValue = false;
  for (const char* known : kWithValue) withValue = withValue || option == known;
  if (option == "--never-expires") {
    edits->expiry = TemplateEdits::Expiry::kNever;
    return 1;
  }
  for (const ClearOption& clear : kClearOptions) {
    if (option != clear.option) continue;
    // Only noted here. Setting and removing the same condition in one command is no usage error;
    // both are carried out on the page.
    edits->cleared.emplace_back(clear.page, clear.box);
    return 1;
  }
  if (!withValue) return 0;
  // The next word is taken as the value whatever it looks like, even if it begins with dashes.
  if (*at + 1 >= args.size()) return Usage(option, "needs a value");
  const std::string value = args[++*at];
  LCID lcid = 0;
  std::u16string text;
  if (option == "--name" || option == "--description") {
    SplitLanguage(value, &lcid, &text);
    // Blank text is refused because an empty field in an entry stands for "not given" and would
    // silently do nothing.
    if (qw::Trim(text).empty()) return Usage(option, "needs text");
    if (LanguageName(lcid).empty()) return Usage(option, "not a language this system offers");
    (option == "--name" ? EntryFor(edits, lcid).name : EntryFor(edits, lcid).description) = text;
  } else if (option == "--grant") {
    // Splits at the last equals sign, so the user part may contain one itself. Both sides must be
    // non-empty.
    const size_t equals = value.rfind('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 == value.size())
      return Usage(value, "--grant wants USER=RIGHT[,RIGHT...]");
    TemplateEdits::Grant grant;
    grant.user = qw::Utf8ToWide(value.substr(0, equals));
    grant.anyone = Lower(value.substr(0, equals)) == "anyone";
    size_t from = equals + 1;
    // In "a@b=view,copy" the length is 13. The first pass starts at 4, finds the comma at 8 and
    // takes "view"; the second starts at 9, finds no comma, takes "copy" and sets `from` to 14,
    // which ends the loop. The <= gives a trailing comma one more pass with an empty name, which
    // is then refused.
    while (from <= value.size()) {
      const size_t comma = std::min(value.find(',', from), value.size());
      const std::string name = Lower(value.substr(from, comma - from));
      int row = -1;
      for (const RightName& right : kRightNames)
        if (name == right.name) row = right.row;
      // An empty name would make an unreadable message, so the whole value is shown instead.
      if (row < 0) return Usage(name.empty() ? value : name, "not a right");
      grant.rights.push_back(row);
      from = comma + 1;
    }
    // Added only once all its rights are known, so a bad name leaves no half-read grant behind.
    edits->grants.push_back(grant);
  } else if (option == "--revoke") {
    // Stored as the text of the list row, because RemoveUser finds users by that text.
    edits->revoked.push_back(Lower(value) == "anyone" ? std::u16string(kAnyoneRow) : qw::Utf8ToWide(value));
  } else if (option == "--request-address") {
    edits->requestAddress = qw::Utf8ToWide(value);
  } else if (option == "--expires") {
    bool withTime = false;
    // `withTime` is needed for the call but not used afterwards; the page gets the hour and minute
    // from expiryDate either way.
    if (!ParseDateArgument(value, &edits->expiryDate, &withTime)) return Usage(value, "not a date (YYYY-MM-DD or YYYY-MM-DDTHH:MM)");
    edits->expiry = TemplateEdits::Expiry::kOnDate;
  } else if (option == "--expires-after") {
    // Digits comes first so that atoi sees only digits. Zero is refused here, while --reverify
    // accepts it.
    if (!Digits(value) || std::atoi(value.c_str()) < 1) return Usage(value, "not a count of days (1 to 9999)");
    edits->expiry = TemplateEdits::Expiry::kAfterDays;
    edits->expiryDays = std::atoi(value.c_str());
  } else if (option == "--reverify") {
    if (!Digits(value)) return Usage(value, "not a count of days (0 to 9999)");
    edits->reverifyDays = std::atoi(value.c_str());
  } else if (option == "--watermark") {
    edits->watermark = qw::Utf8ToWide(value);
  } else if (option == "--ip") {
    // Splits at the first dash. The two halves are not examined here and go to the page as typed.
    const size_t dash = value.find('-');
    if (dash == std::string::npos) return Usage(value, "--ip wants FROM-TO");
    edits->addressRange = {qw::Utf8ToWide(value.substr(0, dash)), qw::Utf8ToWide(value.substr(dash + 1))};
  } else if (option == "--pages") {
    edits->pages = qw::Utf8ToWide(value);
  } else {
    // Only --open-count and --print-count reach this branch. A name added to kWithValue without a
    // branch of its own would also land here and be stored as the print count. The counts stay
    // text because they are typed into the page as they are.
    if (!Digits(value)) return Usage(value, "not a count (1 to 9999)");
    (option == "--open-count" ? edits->openCount : edits->printCount) = qw::Utf8ToWide(value);
  }
  return 1;
}

std::vector<bool> PagesTouched(const TemplateEdits& e) {
  // Four values, one for each page, in the numbering that ClearOption::page uses.
  std::vector<bool> touched = {
      !e.identifications.empty(), !e.grants.empty() || !e.revoked.empty() || e.requestAddress.has_value(),
      e.expiry != TemplateEdits::Expiry::kUnchanged || e.reverifyDays.has_value(),
      e.watermark || e.addressRange || e.pages || e.openCount || e.printCount};
  // A removal alone is enough to make its page count as touched.
  for (const auto& [page, box] : e.cleared) touched[static_cast<size_t>(page)] = true;
  return touched;
}

bool FillIdentificationPage(qw::DialogUser& user, const TemplateEdits& edits, const UserAnswers& answers,
                            std::string* problem) {
  for (const TemplateEdits::Identification& entry : edits.identifications) {
    const std::u16string language = LanguageName(entry.lcid);
    // Read again for each entry, since the dialog of the previous one may have added or moved
    // rows.
    const auto rows = user.ListViewRows(kEntryList);
    int row = -1;
    for (size_t i = 0; i < rows.size(); ++i)
      if (!rows[i].empty() && rows[i][0] == language) row = static_cast<int>(i);
    // An entry that does not exist yet cannot be made from a description alone. This is checked
    // before the dialog is opened.
    if (row < 0 && entry.name.empty())
      return Fail(problem, "--description " + qw::WideToUtf8(language) + ": the template has no name in that language (give --name)");
    const auto fill = [&](qw::DialogUser& dialog, std::string* why) {
      // The language is chosen only for a new entry; an existing one is found by its row and keeps
      // its language.
      if (row < 0 && !dialog.Choose(kLanguageBox, language))
        return Fail(why, qw::WideToUtf8(language) + ": the template has a name in that language already");
      if (!entry.name.empty() && !dialog.Type(kNameEdit, entry.name)) return Fail(why, Why(dialog, answers, "no name"));
      // With only a name given, a new entry uses the name as its description too, while an
      // existing entry gets an empty text here, which means its description is not typed over.
      const std::u16string description = !entry.description.empty() ? entry.description
                                         : row < 0                  ? entry.name
                                                                    : std::u16string();
      if (!description.empty() && !dialog.Type(kDescriptionEdit, description))
        return Fail(why, Why(dialog, answers, "no description"));
      return true;
    };
    // The row must be selected before the edit button is pressed, as nothing else tells the dialog
    // which entry is meant.
    if (row >= 0 && !user.ClickRow(kEntryList, row)) return Fail(problem, Why(user, answers, "the entry is not offered"));
    if (!InDialog(user, row < 0 ? kEntryAdd : kEntryEdit, kEntryDialog, answers, problem, fill)) return false;
  }
  return true;
}

bool FillUsersPage(qw::DialogUser& user, const TemplateEdits& edits, const UserAnswers& answers, std::string* problem) {
  // Revocations come before grants, so a user named in both ends up with the granted rights.
  // Revoking a user who is not listed is an error, whereas granting to one simply adds the user.
  for (const std::u16string& who : edits.revoked)
    if (!RemoveUser(user, who, answers, problem)) return false;
  for (const TemplateEdits::Grant& grant : edits.grants) {
    const std::u16string who = grant.anyone ? std::u16string(kAnyoneRow) : grant.user;
    // A user named again starts from no rights: taken off, and added again.
    if (UserRow(user, who) >= 0 && !RemoveUser(user, who, answers, problem)) return false;
    const bool added = InDialog(user, kUserAdd, kAddUsersDialog, answers, problem, [&](qw::DialogUser& dialog, std::string* why) {
      if (grant.anyone ? dialog.Click(kAnyoneRadio) : dialog.Type(kAddressesEdit, grant.user)) return true;
      return Fail(why, Why(dialog, answers, "the user could not be named"));
    });
    const std::string name = qw::WideToUtf8(grant.user);
    // Puts the user in front of the reason, since several grants may be given in one command.
    if (!added) return Fail(problem, name + ": " + *problem);
    // The rights go to the rows selected: the added user's alone.
    const int row = UserRow(user, who);
    // Nothing here selects the new row; it is expected to be selected after the dialog closes. If
    // another row, or more than one, is selected, the function stops before any right is clicked.
    if (row < 0 || user.SelectedInList(kUserList) != std::vector<std::u16string>{user.ListItems(kUserList)[static_cast<size_t>(row)]})
      return Fail(problem, name + ": not added");
    // Walks the click order rather than the typed order: "copy,view" gives rows 6 and 1, clicked
    // as 1 and then 6. A right named twice, or by two aliases, is still clicked once, so a repeat
    // cannot undo it.
    for (const int right : kClickOrder) {
      if (std::find(grant.rights.begin(), grant.rights.end(), right) != grant.rights.end() && !ClickRight(user, right))
        return Fail(problem, name + ": " + Why(user, answers, "the right is not offered"));
    }
  }
  if (edits.requestAddress &&
      !Type(user, kRequestBox, kRequestEdit, *edits.requestAddress, answers, problem, "--request-address"))
    return false;
  return ClearBoxes(user, edits, 1, answers, problem);
}

bool FillExpirationPage(qw::DialogUser& user, const TemplateEdits& edits, const UserAnswers& answers,
                        std::string* problem) {
  const SYSTEMTIME& date = edits.expiryDate;
  // One radio button is chosen at most, and for kUnchanged none is touched, so the page keeps the
  // expiry it shows.
  switch (edits.expiry) {
    case TemplateEdits::Expiry::kUnchanged:
      break;
    case TemplateEdits::Expiry::kNever:
      if (!user.Click(kNeverRadio)) return Fail(problem, "--never-expires: " + Why(user, answers, "not offered"));
      break;
    case TemplateEdits::Expiry::kOnDate:
      // The radio button comes first, then the date, then the time; the first refusal skips the
      // rest. All three share one message, as the page's own reason is not asked for here.
      if (!user.Click(kDateRadio) || !user.PickDate(kDatePicker, date.wYear, date.wMonth, date.wDay) ||
          !user.PickTime(kTimePicker, date.wHour, date.wMinute))
        return Fail(problem, "--expires: the page offers no such date (from now on only)");
      break;
    case TemplateEdits::Expiry::kAfterDays:
      if (!user.Click(kDaysRadio) || !user.Type(kDaysEdit, qw::Utf8ToWide(std::to_string(edits.expiryDays))))
        return Fail(problem, "--expires-after: " + Why(user, answers, "not offered"));
      break;
  }
  // Presence is tested, not the number, so 0 is typed like any other count.
  if (edits.reverifyDays && !Type(user, kReverifyBox, kReverifyEdit, qw::Utf8ToWide(std::to_string(*edits.reverifyDays)),
                                  answers, problem, "--reverify"))
    return false;
  return ClearBoxes(user, edits, 2, answers, problem);
}

bool FillExtendedPolicyPage(qw::DialogUser& user, const TemplateEdits& edits, const UserAnswers& answers,
                            std::string* problem) {
  if (edits.watermark) {
    const std::u16string profile = *edits.watermark;
    // The box is checked before the select button is used, and the name field is read last.
    if (!user.SetChecked(kWatermarkBox, true)) return Fail(problem, "--watermark: " + Why(user, answers, "not offered"));
    const bool chosen = InDialog(user, kWatermarkSelect, kWatermarkManager, answers, problem,
                                 [&](qw::DialogUser& manager, std::string* why) {
                                   if (manager.ClickTreeItem(kProfileTree, {profile})) return true;
                                   return Fail(why, "no such watermark profile (see `qhost watermarks list`)");
                                 });
    if (!chosen) return Fail(problem, qw::WideToUtf8(profile) + ": " + *problem);
    // Reads the name back from the page, as the manager closing by OK does not by itself show that
    // the profile was taken. The comparison is exact, including case.
    if (user.Text(kWatermarkName) != profile) return Fail(problem, qw::WideToUtf8(profile) + ": not chosen");
  }
  // Both ends sit behind one check box, so Type is called twice with the same box. The second end
  // is not tried if the first fails.
  if (edits.addressRange &&
      !(Type(user, kAddressBox, kAddressFrom, edits.addressRange->first, answers, problem, "--ip") &&
        Type(user, kAddressBox, kAddressTo, edits.addressRange->second, answers, problem, "--ip")))
    return false;
  if (edits.pages && !Type(user, kPagesBox, kPagesEdit, *edits.pages, answers, problem, "--pages")) return false;
  // The counts are offered only with the extended-policy service.
  for (const auto& [count, box, edit, option] : {std::tuple{&edits.openCount, kOpenBox, kOpenEdit, "--open-count"},
                                                 std::tuple{&edits.printCount, kPrintBox, kPrintEdit, "--print-count"}}) {
    if (!*count) continue;
    // Asking to set a count the page does not show is an error with its own explanation, whereas
    // ClearBoxes passes over a hidden box, because there is nothing to remove.
    if (!user.IsVisible(box))
      return Fail(problem, std::string(option) + ": the page offers no counts (no extended-policy service is in use)");
    if (!Type(user, box, edit, **count, answers, problem, option)) return false;
  }
  return ClearBoxes(user, edits, 3, answers, problem);
}

}  // namespace qhost::cli
