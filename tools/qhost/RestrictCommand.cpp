// qhost restrict: restricts a document to named people through the ribbon:
// the document is opened in the host, "Restricted Access" of the Restricted
// Access drop-down is chosen, and the restrict-access dialog is filled and
// confirmed as a person would; the plug-in builds the licence and saves.
#include <cstdio>
#include <string>
#include <vector>

#include "Documents.h"
#include "win32/dialog_user.h"
#include "win32/menu.h"
#include "win32/system.h"
#include "win32/text.h"

namespace qhost::cli {
namespace {

// Restricts a document by playing scripts against the host's dialogs. RunRestrict turns the
// arguments into Options, and Restrict hands ProtectThroughRibbon a callback that looks at the
// opened document. For an unprotected one the callback finds the ribbon item and calls
// PlayNewRestriction; for a protected one it calls PlayChange. Both only queue scripts, so a
// script must be queued before the click or action that opens its dialog, and an outer script
// queues the inner ones the same way. The scripts report failure through one refusal string that
// Restrict owns, and they cancel their dialog when a value is not taken.
constexpr char kRestrictDropDown[] = "Ribbon_Category_Protect/AD RMS Protect/PE_RestrictAccess";
constexpr char kRestrictItem[] = "subItem_RestrictAccess";
constexpr char kSecurityMethod[] = "RMS Encryption";
constexpr int kRestrictTemplate = 176;
constexpr int kRestrictCheck = 1101;
constexpr int kReadBox = 1041;
constexpr int kChangeBox = 1042;
constexpr int kMoreOptionsButton = 1108;
// The More Options dialog.
constexpr int kMoreOptionsTemplate = 177;
constexpr int kUserList = 1029, kAdd = 1113, kRemove = 1027;
constexpr int kAnyoneRead = 1110, kAnyoneChange = 1111;
constexpr int kLevelDropDown = 9999;  // the list's level drop-down, over a row's level
constexpr int kExpires = 1115, kExpiryDate = 1126, kExpiryClock = 1128;
constexpr int kPrint = 22121;
constexpr int kRequest = 1121, kRequestAddress = 1122;
constexpr int kWatermarkCheck = 1080, kWatermarkName = 1081, kSelectWatermark = 1013;
constexpr int kExtendedPolicyLink = 1151;
// The watermark manager, as Select opens it.
constexpr int kWatermarkManager = 149, kProfileTree = 1084;
// The extended policy dialog.
constexpr int kExtendedPolicyTemplate = 22148;
constexpr int kIpCheck = 1067, kIpFrom = 1137, kIpTo = 1138, kPageCheck = 1140, kPageEdit = 1075;
constexpr int kOpenCheck = 1085, kOpenCount = 1070, kPrintCheck = 22122, kPrintCount = 1071;
// The list-view messages are numbered from 0x1000, so the two below are 4096 + 14 = 4110 and 4096
// + 29 = 4125. SetLevel sends them to find where a row's level is drawn.
constexpr int kListViewFirst = 0x1000;
constexpr UINT kGetItemRect = kListViewFirst + 14, kGetColumnWidth = kListViewFirst + 29;

// The whole text is printf's format string and no arguments follow it, so a percent sign added
// here would have to be doubled.
void PrintHelp() {
  std::printf(
      "usage: qhost restrict FILE [--read A[;B...]] [--change C[;D...]] [--full E[;F...]] [--expires DATE]\n"
      "                      [--print] [--request-address ADDR] [--watermark PROFILE] [--open-limit N]\n"
      "                      [--print-limit N] [--pages RANGES] [--ip FROM-TO] [--issuer NAME] [-o OUT]\n"
      "                      [--as USER] [--yes]\n"
      "\n"
      "Opens FILE in the host, chooses \"Restricted Access\" in the ribbon's\n"
      "Restricted Access drop-down and fills the restrict-access dialog as a\n"
      "person would: the restriction switched on, the e-mail addresses of the\n"
      "people who may read in the Read box and of those who may change in the\n"
      "Change box, then OK. With any of the options after --change it goes on\n"
      "in the More Options dialog: each person of --full is named for reading\n"
      "and raised to Full Control in its list of users, the expiry, the print\n"
      "right and the request address are set there; --watermark ticks\n"
      "\"Security Watermark\" and chooses the profile in the watermark manager\n"
      "(Select); --open-limit, --print-limit, --pages and --ip are set in the\n"
      "Extended Policy dialog of its \"Extended policy...\" link; then OK. The\n"
      "protecting user keeps full control; everyone named may request more\n"
      "from the protecting user by mail (or ADDR). Without --watermark the\n"
      "user's default watermark (at first the profile \"Watermark Template\")\n"
      "is used, as in the dialogs. Open and print counts are kept by the\n"
      "licensing server's extended-policy service, which must allow them.\n"
      "\n"
      "On a document it protected already, its owner changes the permission\n"
      "instead, through the host's security dialog: the More Options dialog\n"
      "shows the licence's users; the ones not named are removed, the new ones\n"
      "added with \"Add...\", each given its level, and the expiry and the print\n"
      "right set as given (off when not given); the watermark and the extended\n"
      "policy stay as the licence has them, except what is given. Prints where\n"
      "the protected file went; a refusal or failure (an address, a watermark,\n"
      "a range or a limit the dialogs do not accept among them) says why, exits\n"
      "1 and leaves every file as it was.\n"
      "\n"
      "  --read LIST    who may read, ';' between addresses (\"Anyone\": everyone)\n"
      "  --change LIST  who may read, edit, copy and save (\"Anyone\": everyone)\n"
      "  --full LIST    who may do everything, the protecting user's rights\n"
      "  --expires DATE the content expires then: YYYY-MM-DD, or YYYY-MM-DDTHH:MM\n"
      "  --print        everyone named may also print\n"
      "  --request-address ADDR  where to ask for more: \"mailto:\" addresses or an http(s) address\n"
      "  --watermark PROFILE     draw this watermark profile (`qhost watermarks list` names them)\n"
      "  --open-limit N each person may open it N times (1 to 9999)\n"
      "  --print-limit N         each person may print it N times (1 to 9999; with --print)\n"
      "  --pages RANGES only these pages are shown, as in 1-3, 5, 9-* (within the document)\n"
      "  --ip FROM-TO   only from IPv4 addresses FROM to TO, as in 10.0.0.1-10.0.0.255\n"
      "  --issuer NAME  the licensing server, as the drop-down names it, when it offers several\n"
      "  -o OUT         protect a copy of FILE at OUT instead of FILE itself\n"
      "  --as USER      protect as this user (an e-mail address)\n"
      "  --yes          accept the plug-in's questions and warnings\n");
}

// The command line as parsed. An empty string means the option was not given, which is why
// RunRestrict refuses empty values for several options. The dialog scripts hold a reference to
// this object, so it must outlive the ProtectThroughRibbon call.
struct Options {
  std::string file;
  std::string read;
  std::string change;
  std::string full;
  bool expires = false;
  // Holds a date only when expires is true; SetMoreOptions does not read it otherwise.
  SYSTEMTIME expiry{};
  bool expiryTime = false;  // a time of day was given
  bool print = false;
  std::string requestAddress;
  std::string watermark;
  // The extended policy, as typed into its dialog; empty: not given.
  std::string openLimit;
  std::string printLimit;
  std::string pages;
  // Filled together from the one --ip argument, so a non-empty ipFrom stands for both.
  std::string ipFrom, ipTo;
  std::string issuer;
  // RunRestrict fills the output, user and yes members; Restrict adds the refusal pointer to its
  // own copy.
  ProtectRequest request;
};

// One place in the drop-down from which the command could start, with the title that --issuer is
// compared with.
struct RestrictItem {
  std::string issuer;  // the licensing server's block ("" when there is one)
  RibbonElement element = nullptr;
};

// The "Restricted Access" items of the drop-down, one per licensing server.
void CollectRestrictItems(Host& host, RibbonElement parent, const std::string& issuer, std::vector<RestrictItem>* out) {
  // Walks the drop-down depth first and appends to the list, so items keep the order in which the
  // ribbon gives them.
  for (RibbonElement element : host.RibbonItems(parent)) {
    const auto info = host.RibbonInfo(element);
    // An invisible element is skipped together with everything under it.
    if (!info || !info->visible) continue;
    if (info->name == kRestrictItem) {
      out->push_back({issuer, element});
    } else if (!host.RibbonItems(element).empty()) {
      // The title of the enclosing element becomes the issuer of the items beneath it. With deeper
      // nesting the innermost title wins, because each level passes on its own.
      CollectRestrictItems(host, element, qw::WideToUtf8(info->title), out);
    }
  }
}

// Splits a ';' list, trims each part and drops the empty ones: " ann ; ;bob" gives "ann" and
// "bob". An empty list gives no entries, so callers can loop over an option that was not given.
std::vector<std::u16string> Entries(const std::string& list) {
  std::vector<std::u16string> entries;
  std::u16string entry;
  // The added ';' makes the loop store the last entry too, which otherwise has no separator after
  // it.
  for (const char16_t c : qw::Utf8ToWide(list) + u";") {
    if (c != u';') {
      entry += c;
      continue;
    }
    const std::u16string trimmed(qw::Trim(entry));
    if (!trimmed.empty()) entries.push_back(trimmed);
    entry.clear();
  }
  return entries;
}

// Sets the level of `name`'s row in the More Options dialog's user list as
// a person does: pointing at its level, pressing the drop-down's arrow and
// choosing in the menu. False when there is no such row.
bool SetLevel(qw::DialogUser& user, const std::u16string& name, const char16_t* level) {
  // Taken once, before the pointer moves; column 0 is the name and column 1 the level.
  const auto rows = user.ListViewRows(kUserList);
  HWND list = user.Item(kUserList);
  for (size_t row = 0; row < rows.size(); ++row) {
    if (rows[row].size() < 2 || !qw::EqualsNoCase(rows[row][0], name)) continue;
    // The level is right already, so no menu is opened. This lets the callers set levels for
    // people who were in the list before.
    if (rows[row][1] == level) return true;
    RECT bounds{};  // left 0: LVIR_BOUNDS
    SendMessageW(list, kGetItemRect, row, reinterpret_cast<LPARAM>(&bounds));
    const int nameWidth = static_cast<int>(SendMessageW(list, kGetColumnWidth, 0, 0));
    // Points 10 pixels into the second column, halfway down the row: with left 0, a name column of
    // 200 and a row from 20 to 40, that is (210, 30).
    user.PointAt(kUserList, bounds.left + nameWidth + 10, (bounds.top + bounds.bottom) / 2);
    // Looked up only after pointing, since the drop-down is expected over the row being pointed
    // at. A missing or hidden one also makes the function return false.
    HWND dropDown = GetDlgItem(list, kLevelDropDown);
    if (!dropDown || !IsWindowVisible(dropDown)) return false;
    RECT client{};
    GetClientRect(dropDown, &client);
    // Queued before the click that opens the menu. The lambda keeps the level pointer, not a copy
    // of the text, so callers must pass text that outlives the menu; they pass literals.
    qw::QueueMenuScript([level](const qw::MenuView& menu) { return menu.IdOf(level); });
    // The arrow is pressed 5 pixels beyond the right edge of the client area, at half its height.
    user.LeftClickAtWindow(dropDown, client.right + 5, client.bottom / 2);
    return true;
  }
  return false;
}

// Types names after what a recipient box shows, with a separator.
void AppendNames(qw::DialogUser& user, int box, const std::u16string& names) {
  const std::u16string shown = user.Text(box);
  const int end = static_cast<int>(shown.size());  // one line: characters as the box counts them
  // An empty selection at the end puts the caret there, so the typing adds to the names instead of
  // replacing them.
  user.SelectText(box, end, end);
  // With "ann" in the box and "bob" to add, ";bob" is typed; into an empty box just "bob".
  user.TypeKeys(box, (shown.empty() ? u"" : u";") + names);
}

// True when at least one row of the Extended Policy dialog has a value. SetMoreOptions opens that
// dialog only then.
bool NeedsExtendedPolicy(const Options& options) {
  return !options.openLimit.empty() || !options.printLimit.empty() || !options.pages.empty() || !options.ipFrom.empty();
}

// Decides whether a new restriction ends with OK in the first dialog or goes on through More
// Options. --read, --change and --issuer do not count, since the first dialog and the ribbon
// handle them. A new option that lives in More Options must be added here, or it is silently not
// applied to a new restriction.
bool NeedsMoreOptions(const Options& options) {
  return !options.full.empty() || options.expires || options.print || !options.requestAddress.empty() ||
         !options.watermark.empty() || NeedsExtendedPolicy(options);
}

// The whole list must be this one word, in upper or lower case. "Anyone;ann" does not match and is
// typed as ordinary names.
bool IsAnyone(const std::string& list) { return qw::EqualsNoCase(qw::Utf8ToWide(list), u"Anyone"); }

// Compares without regard to case, as SetLevel does, so an address written differently in the
// licence is still recognised.
bool Names(const std::string& list, const std::u16string& name) {
  for (const std::u16string& entry : Entries(list))
    if (qw::EqualsNoCase(entry, name)) return true;
  return false;
}

// Replaces what an edit shows by typing, as a person does after selecting
// it all; false when the control did not take every character (a filter, a
// length limit, a text it empties).
bool TypeOver(qw::DialogUser& user, int id, const std::u16string& text) {
  // From 0 to -1 selects the whole text, so the first key typed replaces it.
  user.SelectText(id, 0, -1);
  user.TypeKeys(id, text);
  // The text is read back because a control may drop characters without any error; the comparison
  // is exact.
  return user.Text(id) == text;
}

// "Security Watermark" ticked and the profile chosen in the watermark
// manager that Select opens; false with the reason when it is not there.
bool ChooseWatermark(qw::DialogUser& more, const std::string& profile, std::string* refusal) {
  const std::u16string name = qw::Utf8ToWide(profile);
  // The script sets this when it runs, which tells a manager that never opened from one that
  // refused. It and the problem text are locals captured by reference, so the script must not stay
  // queued after this function returns.
  bool shown = false;
  std::string problem;
  qw::QueueDialogScript(kWatermarkManager, [&](qw::DialogUser& manager) {
    shown = true;
    // Collects the profile names in quotes, as in "A", "B", for the message when the wanted one is
    // missing.
    std::string names;
    bool listed = false;
    for (const std::u16string& item : manager.TreeItems(kProfileTree)) {
      if (item.rfind(u"  ", 0) == 0) continue;  // a markup under its profile
      names += (names.empty() ? "\"" : ", \"") + qw::WideToUtf8(item) + "\"";
      // The match is exact, including case.
      if (item == name) listed = true;
    }
    if (!listed) {
      problem = "no watermark profile \"" + profile + "\" (there are " + (names.empty() ? "none" : names) + ")";
    } else if (!manager.ClickTreeItem(kProfileTree, {name}) || !manager.Ok() || !manager.Ended()) {
      problem = "the watermark manager did not take the profile \"" + profile + "\"";
    }
    // Reached after success and failure alike; a manager still open at this point is cancelled.
    if (!manager.Ended()) manager.Cancel();
  });
  // The box is ticked before Select is clicked; if either step fails, the manager is taken as not
  // on offer.
  if (!more.SetChecked(kWatermarkCheck, true) || !more.Click(kSelectWatermark)) {
    // Nothing opened, so the queued script is dropped; it refers to locals of this call.
    qw::ClearDialogScripts(kWatermarkManager);
    *refusal = "--watermark: the More Options dialog offers no security watermark here";
    return false;
  }
  // The click worked but the script never ran, so it is still queued and has to be dropped.
  if (!shown) {
    qw::ClearDialogScripts(kWatermarkManager);
    problem = "the watermark manager did not open";
  }
  // Checks that the choice reached the More Options dialog, which should now show the profile's
  // name. Skipped after an earlier problem so that the first reason is kept.
  if (problem.empty() && more.Text(kWatermarkName) != name) problem = "the dialog did not take the profile";
  // The refusal is written only on failure, so a successful call leaves it as it was.
  if (!problem.empty()) *refusal = "--watermark: " + problem;
  return problem.empty();
}

// The Extended Policy dialog of the "Extended policy..." link: each row
// given ticked and typed; false with the reason when the dialog does not
// take a value (its own message when it refuses them on OK).
bool SetExtendedPolicy(qw::DialogUser& more, const Options& options, const UserAnswers& answers,
                       std::string* refusal) {
  bool shown = false;
  std::string problem;
  // Runs while the link is being clicked below. The rows are filled in the order address range,
  // pages, opens, prints, and the first problem stops the later ones, so one reason is reported.
  qw::QueueDialogScript(kExtendedPolicyTemplate, [&](qw::DialogUser& policy) {
    shown = true;
    // Ticks one count row and types its number. Does nothing when the option was not given or an
    // earlier row failed.
    auto count = [&](const char* option, int check, int edit, const std::string& value) {
      if (value.empty() || !problem.empty()) return;
      // Visibility is tested before anything is typed, so that a missing service is reported as
      // such and not as a bad number.
      if (!policy.IsVisible(check)) {
        problem = std::string(option) +
                  ": the licensing server keeps no counts (its extended-policy service does not allow them)";
      } else if (!policy.SetChecked(check, true) || !TypeOver(policy, edit, qw::Utf8ToWide(value))) {
        problem = std::string(option) + ": the dialog takes a number from 1 to 9999, not \"" + value + "\"";
      }
    };
    if (!options.ipFrom.empty()) {
      const std::u16string from = qw::Utf8ToWide(options.ipFrom), to = qw::Utf8ToWide(options.ipTo);
      // An address control shows what it took: four numbers 0 to 255.
      if (!policy.SetChecked(kIpCheck, true) || !policy.Type(kIpFrom, from) || !policy.Type(kIpTo, to) ||
          policy.Text(kIpFrom) != from || policy.Text(kIpTo) != to)
        problem = "--ip: the dialog takes two IPv4 addresses (four numbers 0 to 255 each), not \"" + options.ipFrom +
                  "-" + options.ipTo + "\"";
    }
    if (!options.pages.empty() && problem.empty() &&
        (!policy.SetChecked(kPageCheck, true) || !TypeOver(policy, kPageEdit, qw::Utf8ToWide(options.pages))))
      problem = "--pages: the dialog takes page ranges as in 1-3, 5, 9-*, not \"" + options.pages + "\"";
    count("--open-limit", kOpenCheck, kOpenCount, options.openLimit);
    count("--print-limit", kPrintCheck, kPrintCount, options.printLimit);
    // OK is pressed only when the dialog kept each given value as typed. Otherwise the dialog is
    // left by Escape and nothing is confirmed.
    if (problem.empty()) {
      policy.Ok();
      // The dialog said why in its message and stays open.
      if (!policy.Ended()) problem = "the Extended Policy dialog refused the values: " + answers.LastMessage();
    }
    // No Cancel button: Escape closes it.
    if (!policy.Ended()) policy.PressKey(VK_ESCAPE);
  });
  // The script above runs inside this click. When the link cannot be clicked it is dropped, as it
  // refers to this call's locals.
  if (!more.Click(kExtendedPolicyLink)) {
    qw::ClearDialogScripts(kExtendedPolicyTemplate);
    *refusal = "the More Options dialog offers no extended policy here";
    return false;
  }
  // The link was clicked but no dialog ran the script.
  if (!shown) {
    qw::ClearDialogScripts(kExtendedPolicyTemplate);
    problem = "the Extended Policy dialog did not open";
  }
  if (!problem.empty()) *refusal = problem;
  return problem.empty();
}

// The options of the More Options dialog that the command line sets; for a
// change every one of them is set as given (what is not given is off; the
// watermark and the extended policy stay as they are).
void SetMoreOptions(qw::DialogUser& more, const Options& options, bool change, const UserAnswers& answers,
                    std::string* refusal) {
  // Each person of --full must already have a row, since SetLevel only changes rows.
  // PlayNewRestriction and PlayChange see to that by typing these names into the Read box first.
  for (const std::u16string& name : Entries(options.full)) SetLevel(more, name, u"Full Control");
  // A new restriction touches the box only to tick it. A change writes it in both directions, so
  // leaving out --expires clears an expiry the licence had.
  if (options.expires || change) more.SetChecked(kExpires, options.expires);
  // The clock is set only when a time was given; with a bare date it stays as the dialog shows it.
  if (options.expires && (!more.SetDateTime(kExpiryDate, options.expiry) ||
                          (options.expiryTime && !more.SetDateTime(kExpiryClock, options.expiry)))) {
    *refusal = "--expires: the dialog offers no such date (from today on only)";
    // Leaves without confirming, so that no licence is built with half of the options.
    more.Cancel();
    return;
  }
  // Follows the expiry's rule: on a change without --print the right is taken away.
  if (options.print || change) more.SetChecked(kPrint, options.print);
  // Touched only when an address was given, on a change too; otherwise the box and its address
  // stay as the dialog shows them.
  if (!options.requestAddress.empty()) {
    more.SetChecked(kRequest, true);
    more.Type(kRequestAddress, qw::Utf8ToWide(options.requestAddress));
  }
  // The watermark comes first, and a failure there skips the extended policy, so the refusal keeps
  // the first reason. Each helper writes the reason itself before returning false.
  if ((!options.watermark.empty() && !ChooseWatermark(more, options.watermark, refusal)) ||
      (NeedsExtendedPolicy(options) && !SetExtendedPolicy(more, options, answers, refusal))) {
    more.Cancel();
    return;
  }
  // Reached only when the steps above left no refusal; this confirms the settings together.
  more.Ok();
  // A refusal was named in the plug-in's message: the road ends.
  if (!more.Ended()) more.Cancel();
}

// A new restriction: the restrict-access dialog, and More Options for what
// only it offers.
void PlayNewRestriction(const Options& options, const UserAnswers& answers, std::string* refusal) {
  // The script runs later, when the ribbon item opens the dialog. The options and answers are
  // captured by reference and the refusal as a pointer, so they must live until
  // ProtectThroughRibbon returns.
  qw::QueueDialogScript(kRestrictTemplate, [&options, &answers, refusal](qw::DialogUser& user) {
    user.SetChecked(kRestrictCheck, true);
    // Letting anyone change covers reading as well, so neither recipient box is typed into and
    // --read has no further effect.
    if (IsAnyone(options.change)) {
      user.Click(kAnyoneChange);
    } else {
      if (IsAnyone(options.read))
        user.Click(kAnyoneRead);
      else if (!options.read.empty())
        user.TypeKeys(kReadBox, qw::Utf8ToWide(options.read));
      // Also typed when anyone may read, so named people can change a document that everyone
      // reads.
      if (!options.change.empty()) user.TypeKeys(kChangeBox, qw::Utf8ToWide(options.change));
    }
    // The short way: the first dialog holds everything that was asked for. If it stays open after
    // OK it did not accept the values and is cancelled.
    if (!NeedsMoreOptions(options)) {
      user.Ok();
      if (!user.Ended()) user.Cancel();
      return;
    }
    // Whoever gets Full Control is named for reading first; More Options
    // raises the level.
    if (!options.full.empty() && user.IsEnabled(kReadBox)) AppendNames(user, kReadBox, qw::Utf8ToWide(options.full));
    // Queued before the button is clicked. The false says that this is not a change, so expiry and
    // print are set only when given.
    qw::QueueDialogScript(kMoreOptionsTemplate, [&options, &answers, refusal](qw::DialogUser& more) {
      SetMoreOptions(more, options, false, answers, refusal);
    });
    // More Options runs its script during this click and decides the outcome. If this dialog is
    // still open afterwards it is cancelled.
    user.Click(kMoreOptionsButton);
    if (!user.Ended()) user.Cancel();
  });
}

// A change by the owner: More Options filled from the licence. The list
// becomes the people named: the others are removed (the owner stays),
// the new ones added through "Add..." and each given their level.
void PlayChange(const Options& options, const UserAnswers& answers, std::string* refusal) {
  qw::QueueDialogScript(kMoreOptionsTemplate, [&options, &answers, refusal](qw::DialogUser& more) {
    // True for a person in at least one of the three lists, and so someone to keep.
    auto named = [&options](const std::u16string& name) {
      return Names(options.read, name) || Names(options.change, name) || Names(options.full, name);
    };
    // A removal shifts the rows below it, so the list is read again after each one, and the loop
    // ends when a pass removes nothing. With rows owner, ann, bob, cid and only bob named, the
    // first pass removes ann, the second removes cid and the third ends it.
    for (bool removed = true; removed;) {
      removed = false;
      const auto rows = more.ListViewRows(kUserList);
      // Starts at 1 because row 0 is the owner's.
      for (size_t row = 1; row < rows.size() && !removed; ++row) {
        if (rows[row].empty() || named(rows[row][0])) continue;
        more.ClickRow(kUserList, static_cast<int>(row));
        // When Remove cannot be clicked this stays false, so the scan moves on to the next row and
        // the loop still comes to an end.
        removed = more.Click(kRemove);
      }
    }
    std::u16string read, change;
    // Read again after the removals; the names missing from this snapshot are the ones to add.
    const auto rows = more.ListViewRows(kUserList);
    auto listed = [&rows](const std::u16string& name) {
      for (const auto& row : rows)
        if (!row.empty() && qw::EqualsNoCase(row[0], name)) return true;
      return false;
    };
    // People of --full are added through the Read box too, and SetMoreOptions raises them later.
    // Joining the two lists with ';' is harmless when one is empty, because Entries drops empty
    // parts.
    for (const std::u16string& name : Entries(options.read + ";" + options.full))
      if (!listed(name)) read += (read.empty() ? u"" : u";") + name;
    for (const std::u16string& name : Entries(options.change))
      if (!listed(name)) change += (change.empty() ? u"" : u";") + name;
    // Add is left alone when everyone named is listed already, as when only a level changes.
    if (!read.empty() || !change.empty()) {
      // "Add..." opens a dialog with the same template as a new restriction, so the same two boxes
      // are filled.
      qw::QueueDialogScript(kRestrictTemplate, [read, change](qw::DialogUser& add) {
        if (!read.empty()) AppendNames(add, kReadBox, read);
        if (!change.empty()) AppendNames(add, kChangeBox, change);
        add.Ok();
        if (!add.Ended()) add.Cancel();
      });
      more.Click(kAdd);
    }
    // Levels are set for everyone named, old rows and new, so a person can also move down from
    // Change to Read. The order is Read, Change, then Full Control in SetMoreOptions, so someone
    // in several lists ends with the highest of them.
    for (const std::u16string& name : Entries(options.read)) SetLevel(more, name, u"Read");
    for (const std::u16string& name : Entries(options.change)) SetLevel(more, name, u"Change");
    // Must come last: it sets Full Control and then confirms or cancels the dialog.
    SetMoreOptions(more, options, true, answers, refusal);
  });
}

// Gives the callback to ProtectThroughRibbon and reports where the result went. The locals here
// are shared with the callback and the scripts by reference, which holds because they are used
// only during that call.
int Restrict(const Options& options) {
  std::string produced;
  bool changed = false;
  std::string refusal;
  // A copy, because the options are const and the refusal pointer must point at this call's
  // string.
  ProtectRequest request = options.request;
  request.userRefusal = &refusal;
  const int status = ProtectThroughRibbon(
      options.file, request,
      [&](Host& host, HostDocument document, UserAnswers& answers, std::string* reason) -> ProtectAction {
        // A protected document: its owner changes the permission through
        // the host's security dialog, as the protection's method.
        if (!host.ProtectionOf(document).filter.empty() || !host.ProtectionOf(document).fileHandlerPlugin.empty()) {
          for (const SecurityMethodChoice& method : host.OpenSecurityDialog(document)) {
            // Only the RMS method that applies to this document matters; others are passed over.
            if (method.name != kSecurityMethod || !method.applies) continue;
            // Neither owner nor allowed to change: the loop ends and the code after it closes the
            // security dialog and gives the reason.
            if (!method.owner || !method.canChange) break;
            changed = true;
            // Queues the script first; the action returned next opens the dialog it fills.
            PlayChange(options, answers, &refusal);
            // No ribbon element is chosen here. The function in the action applies the method,
            // which runs the queued script, and then closes the security dialog opened above.
            return {nullptr, [&host] {
                      int32_t result = 0;
                      host.ApplySecurityMethod(kSecurityMethod, &result);
                      host.CloseSecurityDialog();
                    }};
          }
          host.CloseSecurityDialog();
          *reason = "protected already, and only its owner may change the permission";
          return {};
        }
        RibbonElement dropDown = host.FindRibbonElement(nullptr, kRestrictDropDown);
        std::vector<RestrictItem> items;
        if (dropDown) {
          // Opened before its items are collected, as a person would open it to see them.
          host.OpenRibbonDropDown(dropDown);
          CollectRestrictItems(host, dropDown, "", &items);
        }
        RibbonElement item = nullptr;
        std::string issuers;
        for (const RestrictItem& candidate : items) {
          issuers += (issuers.empty() ? "" : ", ") + ("\"" + candidate.issuer + "\"");
          // Without --issuer an item is taken only when it is the only one, so the command never
          // picks a server by itself. With --issuer the block's title must match exactly,
          // including case.
          if (options.issuer.empty() ? items.size() == 1 : candidate.issuer == options.issuer) item = candidate.element;
        }
        // Several servers and none chosen: the message lists their names so that the next call can
        // give one.
        if (!item && items.size() > 1) {
          *reason = options.issuer.empty() ? "several licensing servers can restrict it: give --issuer (" + issuers + ")"
                                           : "no licensing server \"" + options.issuer + "\" (" + issuers + ")";
          return {};
        }
        if (!item || !host.IsRibbonElementEnabled(item)) {
          *reason = "\"Restricted Access\" is not available: " + ProtectDisabledReason(host, document);
          return {};
        }
        // Queued only once an enabled item is known, so an early return leaves no script waiting.
        // Choosing the returned item then opens the dialog.
        PlayNewRestriction(options, answers, &refusal);
        return {item, nullptr};
      },
      &produced);
  // A failure is passed on as it came, without a success message.
  if (status != 0) return status;
  // Both formats take the same two strings, the file and where the result went; keep them alike
  // when changing one.
  std::printf(changed ? "Changed the permission of %s: %s\n" : "Restricted %s to the people named: %s\n",
              options.file.c_str(), produced.c_str());
  return 0;
}

// Parses the arguments in one pass, then checks the combinations, then runs. Only what can be
// judged without the dialogs is refused here; limits, page ranges and addresses are left for the
// dialogs to accept or refuse.
int RunRestrict(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (IsHelp(arg)) {
      PrintHelp();
      return 0;
    }
    // Takes the next argument and moves the loop index past it, so the value is not read as an
    // option or a FILE. False when the option is the last argument.
    auto value = [&](std::string* out) {
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    if (arg == "--read") {
      if (!value(&options.read)) return UsageError(arg, "needs e-mail addresses", "restrict");
    } else if (arg == "--change") {
      if (!value(&options.change)) return UsageError(arg, "needs e-mail addresses", "restrict");
    } else if (arg == "--full") {
      if (!value(&options.full)) return UsageError(arg, "needs e-mail addresses", "restrict");
    } else if (arg == "--expires") {
      std::string date;
      if (!value(&date) || !ParseDateArgument(date, &options.expiry, &options.expiryTime))
        return UsageError(arg, "needs a date YYYY-MM-DD (and a time HH:MM after a 'T')", "restrict");
      options.expires = true;
    } else if (arg == "--print") {
      options.print = true;
    } else if (arg == "--request-address") {
      if (!value(&options.requestAddress)) return UsageError(arg, "needs a mailto: list or a web address", "restrict");
    } else if (arg == "--watermark") {
      // An empty name is refused because an empty string in Options means that the option was not
      // given.
      if (!value(&options.watermark) || options.watermark.empty())
        return UsageError(arg, "needs a watermark profile's name", "restrict");
    } else if (arg == "--open-limit") {
      if (!value(&options.openLimit) || options.openLimit.empty())
        return UsageError(arg, "needs the number of opens", "restrict");
    } else if (arg == "--print-limit") {
      if (!value(&options.printLimit) || options.printLimit.empty())
        return UsageError(arg, "needs the number of prints", "restrict");
    } else if (arg == "--pages") {
      if (!value(&options.pages) || options.pages.empty())
        return UsageError(arg, "needs page ranges, as in 1-3, 5, 9-*", "restrict");
    } else if (arg == "--ip") {
      std::string range;
      // A missing value and a value without a dash both end up as npos, so one test covers them.
      const size_t dash = value(&range) ? range.find('-') : std::string::npos;
      // Both sides must have text: "-B2" has its dash at 0, and in "A1-" the dash is the last
      // character. "A1-B2" has it at 2, which gives "A1" and "B2".
      if (dash == std::string::npos || dash == 0 || dash + 1 == range.size())
        return UsageError(arg, "needs an address range FROM-TO, as in 10.0.0.1-10.0.0.255", "restrict");
      options.ipFrom = range.substr(0, dash);
      options.ipTo = range.substr(dash + 1);
    } else if (arg == "--issuer") {
      if (!value(&options.issuer)) return UsageError(arg, "needs a licensing server's name", "restrict");
    } else if (arg == "-o" || arg == "--output") {
      if (!value(&options.request.out)) return UsageError(arg, "needs a file", "restrict");
    } else if (arg == "--as") {
      if (!value(&options.request.user)) return UsageError(arg, "needs a user", "restrict");
    } else if (arg == "--yes") {
      options.request.yes = true;
    } else if (!arg.empty() && arg[0] == '-') {
      // Tested after the known options, so whatever still starts with '-' is an error and not a
      // file name.
      return UsageError(arg, "unknown option", "restrict");
    } else if (options.file.empty()) {
      options.file = arg;
    } else {
      return UsageError(arg, "one FILE only (" + options.file + " is the FILE)", "restrict");
    }
  }
  // The checks from here on run after the loop, so the order of options on the command line does
  // not matter.
  if (options.file.empty()) return UsageError("restrict", "FILE is missing", "restrict");
  if (options.read.empty() && options.change.empty() && options.full.empty())
    return UsageError("restrict", "name who may read (--read), change (--change) or control (--full)", "restrict");
  // --full works by naming the person in the Read box and raising their row, which does not go
  // together with Anyone.
  if (!options.full.empty() && (IsAnyone(options.read) || IsAnyone(options.change)))
    return UsageError("--full", "Anyone reads or changes already: give the people of --full as --read", "restrict");
  // Refused before the host is started, since a count of prints has no use without the right to
  // print.
  if (!options.printLimit.empty() && !options.print)
    return UsageError("--print-limit", "give --print too: without the print right nobody prints", "restrict");
  return Restrict(options);
}

}  // namespace

QHOST_SUBCOMMAND(restrict, "restrict a document to named people through the ribbon", RunRestrict);

}  // namespace qhost::cli
