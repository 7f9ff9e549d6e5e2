// The more-options dialog as a person uses it: what OK refuses (one table),
// the list of users, the request address, the user's defaults, the extended
// policy link, and Save as template without an issuer.
#include "policyui/MoreOptionsDlg.h"

#include <gtest/gtest.h>

#include <functional>

#include "DialogScripts.h"
#include "PluginFixture.h"
#include "extpolicy/ExtendedPolicyDlg.h"
#include "extpolicy/ExtendedPolicyValues.h"
#include "policyui/IdentificationSettingDlg.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog_user.h"
#include "win32/input.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

// Control ids of the dialog template, passed to DialogUser to name the control a script acts on.
// They must match the template, or the scripts reach for the wrong control.
constexpr int kUserList = 1029, kRemove = 1027, kExpires = 1115, kExpiryDate = 1126, kExpiryClock = 1128;
constexpr int kPrint = 22121, kLink = 1151, kRequest = 1121, kRequestAddress = 1122, kWatermark = 1080;
constexpr int kSetDefaults = 1124, kSaveAsTemplate = 1033;
constexpr char16_t kMe[] = u"alice@example.com";
constexpr char kSetting[] = "RMS\\Setting";

// Builds a moment from its parts and leaves the day of the week and the milliseconds at zero.
// SystemTimeToFileTime ignores the day of the week, so the result can be converted as it is.
SYSTEMTIME At(int year, int month, int day, int hour, int minute, int second) {
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year), t.wMonth = static_cast<WORD>(month), t.wDay = static_cast<WORD>(day);
  t.wHour = static_cast<WORD>(hour), t.wMinute = static_cast<WORD>(minute), t.wSecond = static_cast<WORD>(second);
  return t;
}

class MoreOptionsDlgTest : public qtest::ScriptedDialogTest {
 protected:
  // The two saved defaults are deleted because SetDefaultsWritesOnlyWhenConfirmed writes them.
  // Left in place, they could replace the user's own mailto: address that other tests expect in a
  // new dialog.
  void SetUp() override {
    qtest::ScriptedDialogTest::SetUp();
    HostAppDeletePrefValue(kSetting, "RequestPermission");
    HostAppDeletePrefValue(kSetting, "RequestPermissionURL");
  }
  static INT_PTR Run(CRestrictedAccessMoreOptionsDlg& dialog, std::function<void(qw::DialogUser&)> script) {
    return ScriptedDialogTest::Run(dialog, kMoreOptionsTemplate, std::move(script));
  }
  // Fills the lists unevenly on purpose of the checks: there are blanks around some entries, and
  // the current user also stands among the change users. The list test expects the blanks gone and
  // alice shown once, with Full Control.
  static void NewRestriction(CRestrictedAccessMoreOptionsDlg& dialog) {
    dialog.m_currentUser = kMe;
    dialog.m_readUsers = u"bob@example.com; carol@example.com";
    dialog.m_changeUsers = u" dave@example.com;alice@example.com";
  }
  // Takes the boxes shown so far and clears them, so a second call sees only newer ones. It uses
  // EXPECT because ASSERT cannot leave a function that returns a value; the check for an empty
  // list then keeps back() from running on nothing.
  static std::u16string OneBox() {
    const auto boxes = host().MessageBoxes();
    host().ClearMessageBoxes();
    EXPECT_EQ(boxes.size(), 1u);
    return boxes.empty() ? u"" : boxes.back().text;
  }
};

// The minute on the clock decides whether a moment is past, and the seconds decide the rounding.
// From 09:15:40, 09:15:59 is refused although it lies 19 seconds ahead, since it is the same
// minute. 09:16:10 is 30 seconds ahead and gives 1; 09:17:10 is 90 seconds ahead and gives 2.
TEST(ExpiryValidityTest, TheMinutesFromNowCountAPartOfAMinuteAndThePastIsRefused) {
  const SYSTEMTIME now = At(2027, 3, 10, 9, 15, 40);
  struct Case {
    const char* what;
    SYSTEMTIME chosen;
    bool accepted;
    int32_t minutes;
  } cases[] = {
      {"this very minute", At(2027, 3, 10, 9, 15, 59), false, 0},
      {"a minute ago", At(2027, 3, 10, 9, 14, 40), false, 0},
      {"yesterday", At(2027, 3, 9, 18, 0, 0), false, 0},
      {"30 seconds ahead, in the next minute", At(2027, 3, 10, 9, 16, 10), true, 1},
      {"90 seconds ahead", At(2027, 3, 10, 9, 17, 10), true, 2},
      {"three hours ahead is not rounded to no expiry", At(2027, 3, 10, 12, 15, 40), true, 180},
      {"tomorrow", At(2027, 3, 11, 9, 15, 40), true, 1440},
  };
  for (const Case& c : cases) {
    // Starts at a value no row expects, so an accepted row whose result was never written fails.
    // For a refused row the test does not look at the minutes.
    int32_t minutes = -1;
    EXPECT_EQ(ExpiryValidityMinutes(c.chosen, now, &minutes), c.accepted) << c.what;
    if (c.accepted) {
      EXPECT_EQ(minutes, c.minutes) << c.what;
    }
  }
}

TEST_F(MoreOptionsDlgTest, OkRefusesWhatTheLicenceCannotCarryAndStaysOpen) {
  // In each row, before sets members of the dialog object ahead of its opening, and change plays
  // the person once it is open. Full Control for Anyone has to come in through before, as it is
  // part of the data the dialog loads.
  struct Case {
    const char* what;
    std::function<void(CRestrictedAccessMoreOptionsDlg&)> before;
    std::function<void(qw::DialogUser&)> change;
    const char16_t* message;  // the start of the box's text; null: accepted
  } cases[] = {
      {"the defaults", nullptr, [](qw::DialogUser&) {}, nullptr},
      {"no request address", nullptr, [](qw::DialogUser& u) { u.Type(kRequestAddress, u"  "); },
       u"The 'User can request additional permissions from' field must be filled"},
      {"mailto: alone", nullptr, [](qw::DialogUser& u) { u.Type(kRequestAddress, u"mailto:"); },
       u"The email address you entered is invalid."},
      {"a mailto: list with one bad entry", nullptr,
       [](qw::DialogUser& u) { u.Type(kRequestAddress, u"MAILTO:bob@example.com;bob"); },
       u"The email address you entered is invalid."},
      {"a web address", nullptr, [](qw::DialogUser& u) { u.Type(kRequestAddress, u"https://rights.example.com/ask"); },
       nullptr},
      {"a file the shell would open", nullptr, [](qw::DialogUser& u) { u.Type(kRequestAddress, u"file:///etc/passwd"); },
       u"Users can request additional permissions from an e-mail address"},
      {"no request at all", nullptr, [](qw::DialogUser& u) { u.SetChecked(kRequest, false); }, nullptr},
      {"a watermark without a name", nullptr, [](qw::DialogUser& u) { u.SetChecked(kWatermark, true); },
       u"Please select a security watermark."},
      {"an expiry earlier today",
       nullptr,
       [](qw::DialogUser& u) {
         // The picker's range starts at the dialog's own "now", to the
         // millisecond: a moment read before the dialog opened falls outside
         // it, one read now (after) is inside. Midnight is past even when the
         // day turns over before OK.
         SYSTEMTIME now{};
         GetLocalTime(&now);
         u.SetChecked(kExpires, true);
         EXPECT_TRUE(u.SetDateTime(kExpiryDate, now));
         EXPECT_TRUE(u.SetDateTime(kExpiryClock, At(now.wYear, now.wMonth, now.wDay, 0, 0, 0)));
       },
       u"The expiration date is not valid."},
      {"an expiry tomorrow", nullptr, [](qw::DialogUser& u) { u.SetChecked(kExpires, true); }, nullptr},
      {"Anyone with Full Control", [](CRestrictedAccessMoreOptionsDlg& d) { d.m_fullControlUsers = u"Anyone"; },
       [](qw::DialogUser&) {}, u"Anyone cannot have Full Control of this document."},
  };
  for (const Case& c : cases) {
    host().ClearMessageBoxes();
    // The answer is queued before the dialog runs, because the box appears inside user.Ok(), while
    // the script is still going on.
    if (c.message) host().QueueMessageBoxAnswer({IDOK, false});
    CRestrictedAccessMoreOptionsDlg dialog;
    NewRestriction(dialog);
    if (c.before) c.before(dialog);
    // A refused OK leaves the dialog open, so the script has to cancel it for Run to return. That
    // is why a refused row ends with IDCANCEL, and why stayed is recorded before the cancel: the
    // result alone would not show that OK was refused.
    bool stayed = false;
    const INT_PTR result = Run(dialog, [&](qw::DialogUser& user) {
      c.change(user);
      user.Ok();
      stayed = !user.Ended();
      if (stayed) user.Cancel();
    });
    if (c.message) {
      EXPECT_TRUE(stayed) << c.what;
      EXPECT_EQ(result, IDCANCEL) << c.what;
      const std::u16string text = OneBox();
      // rfind with position 0 can match only at the very start, so this compares a prefix and
      // leaves the rest of the message free.
      EXPECT_EQ(text.rfind(c.message, 0), 0u) << c.what << ": " << qw::WideToUtf8(text);
    } else {
      EXPECT_EQ(result, IDOK) << c.what;
      EXPECT_TRUE(host().MessageBoxes().empty()) << c.what;
    }
  }
}

// A change of permission shows the licence's own expiry, also one that has
// passed or lies beyond the picker's usual range; showing it changes
// nothing, and OK takes a passed expiry only once the owner chose anew.
TEST_F(MoreOptionsDlgTest, AChangeOfPermissionShowsTheLicencesExpiryAndOkNeverMovesItUnasked) {
  constexpr long long kEpoch = 11644473600LL;  // 1970 in seconds since 1601
  // Turns a SYSTEMTIME into whole seconds since 1601. Neither this nor moment converts between
  // time zones, so local times go in and come out as the same reading of the clock.
  auto secondsOf = [](const SYSTEMTIME& t) {
    FILETIME file{};
    SystemTimeToFileTime(&t, &file);
    // A FILETIME counts steps of 100 nanoseconds, so ten million of them make a second; the
    // division drops any remainder.
    return static_cast<long long>(((static_cast<unsigned long long>(file.dwHighDateTime) << 32) | file.dwLowDateTime) /
                                  10000000ull);
  };
  // The reverse of secondsOf. Working in seconds lets the rows add whole days without caring about
  // the ends of months or years: today plus 10 * 86400 is the same time of day ten days on.
  auto moment = [](long long seconds) {
    const unsigned long long ticks = static_cast<unsigned long long>(seconds) * 10000000ull;
    FILETIME file{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME t{};
    FileTimeToSystemTime(&file, &t);
    return t;
  };
  SYSTEMTIME now{};
  GetLocalTime(&now);
  now.wMilliseconds = 0;
  const long long today = secondsOf(now);
  // Ten days ago, late in the evening: its time of day is still to come
  // today, so today's date beside it would pass as a valid expiry.
  SYSTEMTIME passed = moment(today - 10 * 86400);
  passed.wHour = 23, passed.wMinute = 59, passed.wSecond = 0;
  const SYSTEMTIME soon = moment(today + 10 * 86400), late = At(2040, 6, 1, 12, 0, 0);
  const SYSTEMTIME later = moment(today + 3 * 86400);
  // The column changed is the expected m_changed: it stays 0 where the person leaves the expiry
  // alone and becomes 1 where it is unticked or dated anew. It is checked for the refused row too,
  // so a refusal must not mark a change.
  struct Case {
    const char* what;
    SYSTEMTIME expiry;
    std::function<void(qw::DialogUser&)> change;
    bool accepted;
    int changed;
    int expires;
    // The bounds leave room for the time that passes before OK and for the time of day. A new date
    // three days ahead, with the clock still at 23:59, gives between three and just under four
    // days: chosen at 09:00 it is 3 * 1440 + 899 = 5219 minutes, inside 2880 to 5760.
    long long minMinutes, maxMinutes;  // the validity OK computes, when it expires
  } cases[] = {
      {"a passed expiry, untouched", passed, [](qw::DialogUser&) {}, false, 0, 1, 0, 0},
      {"a passed expiry, unticked", passed, [](qw::DialogUser& u) { u.SetChecked(kExpires, false); }, true, 1, 0, 0,
       0},
      {"a passed expiry, a new date chosen", passed,
       [&](qw::DialogUser& u) { EXPECT_TRUE(u.PickDate(kExpiryDate, later.wYear, later.wMonth, later.wDay)); }, true,
       1, 1, 2 * 1440, 4 * 1440},
      {"an expiry ten days ahead, untouched", soon, [](qw::DialogUser&) {}, true, 0, 1, 10 * 1440 - 2, 10 * 1440 + 1},
      {"an expiry after 2037, untouched", late, [](qw::DialogUser&) {}, true, 0, 1, 10 * 365 * 1440,
       30 * 366 * 1440},
  };
  for (const Case& c : cases) {
    host().ClearMessageBoxes();
    if (!c.accepted) host().QueueMessageBoxAnswer({IDOK, false});
    CRestrictedAccessMoreOptionsDlg dialog;
    NewRestriction(dialog);
    // With this at 0 the dialog works on an existing protection, so it takes the expiry from the
    // two members set below instead of offering a fresh one.
    dialog.m_newProtection = 0;
    dialog.m_expires = 1;
    // The member holds seconds since 1970, while secondsOf counts from 1601; subtracting kEpoch
    // moves the starting point.
    dialog.m_expiryTime = secondsOf(c.expiry) - kEpoch;
    bool stayed = false;
    const INT_PTR result = Run(dialog, [&](qw::DialogUser& user) {
      // Both pickers are read before the row's change, so the comparison is with what the dialog
      // itself put there. The seconds are left out of it.
      const SYSTEMTIME date = user.DateTime(kExpiryDate), clock = user.DateTime(kExpiryClock);
      EXPECT_TRUE(user.IsChecked(kExpires)) << c.what;
      EXPECT_EQ(std::vector<int>({date.wYear, date.wMonth, date.wDay}),
                std::vector<int>({c.expiry.wYear, c.expiry.wMonth, c.expiry.wDay}))
          << c.what << ": the date shown is the licence's";
      EXPECT_EQ(std::vector<int>({clock.wHour, clock.wMinute}), std::vector<int>({c.expiry.wHour, c.expiry.wMinute}))
          << c.what;
      c.change(user);
      user.Ok();
      stayed = !user.Ended();
      if (stayed) user.Cancel();
    });
    EXPECT_EQ(dialog.m_changed, c.changed) << c.what;
    EXPECT_EQ(dialog.m_expires, c.expires) << c.what;
    if (!c.accepted) {
      EXPECT_TRUE(stayed) << c.what;
      EXPECT_EQ(result, IDCANCEL) << c.what;
      const std::u16string text = OneBox();
      EXPECT_EQ(text.rfind(u"The expiration date is not valid.", 0), 0u) << c.what << ": " << qw::WideToUtf8(text);
      // A refused OK yields no validity to check, so the remaining expectations apply to accepted
      // rows only.
      continue;
    }
    EXPECT_EQ(result, IDOK) << c.what;
    EXPECT_TRUE(host().MessageBoxes().empty()) << c.what;
    if (c.expires) {
      EXPECT_GE(dialog.m_validityMinutes, c.minMinutes) << c.what;
      EXPECT_LE(dialog.m_validityMinutes, c.maxMinutes) << c.what;
    }
  }
}

TEST_F(MoreOptionsDlgTest, TheListShowsEachUserOnceAtTheHighestLevelAndOkRebuildsTheLists) {
  CRestrictedAccessMoreOptionsDlg dialog;
  NewRestriction(dialog);
  // Dave is now both a reader and a change user. He must be listed once, with Change, and be gone
  // from the read list that OK rebuilds.
  dialog.m_readUsers += u";dave@example.com";
  ASSERT_EQ(Run(dialog, [](qw::DialogUser& user) {
              EXPECT_EQ(user.ListViewRows(kUserList),
                        (std::vector<std::vector<std::u16string>>{{kMe, u"Full Control"},
                                                                  {u"dave@example.com", u"Change"},
                                                                  {u"bob@example.com", u"Read"},
                                                                  {u"carol@example.com", u"Read"}}));
              // A new restriction asks for requests at the user's own address.
              EXPECT_TRUE(user.IsChecked(kRequest));
              EXPECT_EQ(user.Text(kRequestAddress), u"mailto:alice@example.com");
              EXPECT_FALSE(user.IsEnabled(kRemove)) << "no row selected";
              EXPECT_FALSE(user.IsEnabled(kExpiryDate));
              user.Ok();
            }),
            IDOK);
  EXPECT_EQ(dialog.m_fullControlUsers, kMe);
  EXPECT_EQ(dialog.m_changeUsers, u"dave@example.com");
  EXPECT_EQ(dialog.m_readUsers, u"bob@example.com;carol@example.com");
  EXPECT_EQ(dialog.m_requestPermission, 1);
  EXPECT_EQ(dialog.m_requestPermissionUrl, u"mailto:alice@example.com");
  // OK has rewritten the lists, without the blanks and the double entries, yet this does not count
  // as a change, because the person altered nothing.
  EXPECT_EQ(dialog.m_changed, 0);

  // Anyone at Change already covers dave, so he gets no row and the change list comes back empty.
  // Erin and frank hold a higher level than Anyone gives and keep their rows.
  CRestrictedAccessMoreOptionsDlg anyone;
  anyone.m_currentUser = kMe;
  anyone.m_fullControlUsers = u"erin@example.com;frank@example.com";
  anyone.m_anyoneChange = 1;
  anyone.m_changeUsers = u"dave@example.com";
  Run(anyone, [](qw::DialogUser& user) {
    EXPECT_EQ(user.ListViewRows(kUserList),
              (std::vector<std::vector<std::u16string>>{{kMe, u"Full Control"},
                                                        {u"erin@example.com", u"Full Control"},
                                                        {u"frank@example.com", u"Full Control"},
                                                        {u"Anyone", u"Change"}}));
    user.Ok();
  });
  EXPECT_EQ(anyone.m_anyoneChange, 1);
  EXPECT_TRUE(anyone.m_changeUsers.empty());
}

// The current user is put first, so the rows are alice, ann, Anna and an. The text of the last
// entry also begins the two before it; a removal that searched the joined string for it would
// damage those entries.
TEST_F(MoreOptionsDlgTest, RemovingKeepsTheCurrentUserAndTakesOnlyTheWholeEntry) {
  CRestrictedAccessMoreOptionsDlg dialog;
  dialog.m_currentUser = kMe;
  dialog.m_fullControlUsers = u"ann@example.com;Anna@example.com;an@example.com";
  host().QueueMessageBoxAnswer({IDOK, false});
  Run(dialog, [this](qw::DialogUser& user) {
    // Row 0 is the current user. The Remove button is enabled for it all the same, and the refusal
    // comes as a message, with the four rows left as they were.
    user.ClickRow(kUserList, 0);
    EXPECT_TRUE(user.IsEnabled(kRemove));
    user.Click(kRemove);
    const auto boxes = host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.rfind(u"You cannot change your access level.", 0), 0u);
    EXPECT_EQ(boxes[0].caption, u"Permission");
    EXPECT_EQ(user.ListViewRows(kUserList).size(), 4u);
    user.ClickRow(kUserList, 3);  // an@example.com
    user.Click(kRemove);
    EXPECT_EQ(user.ListViewRows(kUserList).size(), 3u);
    user.Ok();
  });
  host().ClearMessageBoxes();
  EXPECT_EQ(dialog.m_changed, 1);
  EXPECT_EQ(dialog.m_fullControlUsers, u"alice@example.com;ann@example.com;Anna@example.com");
}

TEST_F(MoreOptionsDlgTest, SetDefaultsWritesOnlyWhenConfirmed) {
  // Gives the setting a known value, so that the cancelled pass can show it was left alone and the
  // confirmed pass that it went from 0 to 1.
  HostAppSetPrefInt(kSetting, "RequireConnection", 0);
  // The cancelled pass has to come first: it expects no saved address, and the confirmed pass
  // writes one that would still be there.
  for (int answer : {IDCANCEL, IDOK}) {
    host().QueueMessageBoxAnswer({answer, false});
    CRestrictedAccessMoreOptionsDlg dialog;
    NewRestriction(dialog);
    dialog.m_deprecatedEncryption = 0;
    Run(dialog, [](qw::DialogUser& user) {
      user.Type(kRequestAddress, u"https://rights.example.com/ask");
      user.SetChecked(1123, true);
      user.Click(kSetDefaults);
      // The dialog itself is cancelled in both passes. The defaults are therefore written by the
      // button once its question is confirmed, not by OK.
      user.Cancel();
    });
    const std::u16string text = OneBox();
    EXPECT_EQ(text, u"This will set the default permission policy for all PDF documents with restricted permission.");
    CHostWideString url;
    if (answer == IDCANCEL) {
      EXPECT_EQ(HostAppGetPrefInt(kSetting, "RequireConnection"), 0);
      // SetUp deleted this value, so finding none proves that the cancelled question wrote
      // nothing.
      EXPECT_FALSE(HostAppGetPrefString(kSetting, "RequestPermissionURL", url));
    } else {
      EXPECT_EQ(HostAppGetPrefInt(kSetting, "RequireConnection"), 1);
      EXPECT_EQ(HostAppGetPrefInt(kSetting, "RequestPermission"), 1);
      // Follows from m_deprecatedEncryption being 0 above: the saved setting has the opposite
      // sense of the member.
      EXPECT_EQ(HostAppGetPrefInt(kSetting, "2048-bit"), 1);
      ASSERT_TRUE(HostAppGetPrefString(kSetting, "RequestPermissionURL", url));
      EXPECT_EQ(std::u16string(url.Text()), u"https://rights.example.com/ask");
      EXPECT_EQ(HostAppGetPrefInt("RMS\\Setting\\DynamicWatermark", "DYNAMICWATERMARK"), 0);
    }
  }
}

TEST_F(MoreOptionsDlgTest, TheExtendedPolicyLinkOpensTheDialogAndKeepsWhatItReturns) {
  // The switch sits in the global theApp and not in the dialog, so it is turned on before the
  // dialog opens and off again after the run, to keep it from reaching other tests.
  theApp.SetExtendedRightsEnabled(TRUE);
  CRestrictedAccessMoreOptionsDlg dialog;
  NewRestriction(dialog);
  // The script for the inner dialog is queued first, because clicking the link opens that dialog
  // and plays it before Click returns to the outer script.
  qw::QueueDialogScript(kExtendedPolicyTemplate, [](qw::DialogUser& user) {
    user.SetChecked(1085, true);
    user.TypeKeys(1070, u"3");
    user.SetChecked(1140, true);
    user.TypeKeys(1075, u"1");
    user.Ok();
  });
  Run(dialog, [](qw::DialogUser& user) {
    user.Click(kLink);
    user.Ok();
  });
  theApp.SetExtendedRightsEnabled(FALSE);
  EXPECT_EQ(dialog.m_hasExtendedPolicy, 1);
  EXPECT_EQ(dialog.m_changed, 1);
  EXPECT_EQ(dialog.m_openTimes, u"3");
  EXPECT_EQ(dialog.m_pageRange, u"1");
  // Only the opening count and the pages were ticked, so the print count must stay empty and not
  // take over a value from its neighbours.
  EXPECT_TRUE(dialog.m_printTimes.empty());
  ExtendedPolicyValues values;
  // Reads the stored text back with the reader for extended policies, which shows that the text
  // and the separate members agree.
  ASSERT_TRUE(ReadExtendedPolicyValue(dialog.m_extendedPolicyText, &values));
  EXPECT_EQ(values.openCount, u"3");
  EXPECT_EQ(values.pages, u"1");
}

TEST_F(MoreOptionsDlgTest, SaveAsTemplateWithoutAnIssuerSaysSoAndTheDialogStays) {
  CRestrictedAccessMoreOptionsDlg dialog;
  NewRestriction(dialog);
  qw::QueueDialogScript(kIdentificationSettingTemplate, [](qw::DialogUser& user) {
    // The button for OK follows the name as it is typed: an empty name and one of blanks keep it
    // disabled, whatever the description holds, and Board enables it.
    EXPECT_FALSE(user.IsEnabled(IDOK));
    user.Type(22190, u"   ");
    user.Type(22187, u"For the board");
    EXPECT_FALSE(user.IsEnabled(IDOK)) << "a name of blanks";
    user.Type(22190, u"Board");
    EXPECT_TRUE(user.IsEnabled(IDOK));
    EXPECT_FALSE(user.Items(22186).empty());
    user.Ok();
  });
  host().QueueMessageBoxAnswer({IDOK, false});
  Run(dialog, [](qw::DialogUser& user) {
    user.Click(kSaveAsTemplate);
    // The failure is told in a box, and the outer dialog must survive it, so that the person does
    // not lose the settings made so far.
    EXPECT_FALSE(user.Ended());
    user.Cancel();
  });
  EXPECT_EQ(OneBox(), u"This restrict access policy cannot be successfully saved into a custom template.");
}

}  // namespace
