// The extended policy dialog as a person uses it: what OK refuses (one
// table), what the count edits accept, and the value it hands back.
#include "extpolicy/ExtendedPolicyDlg.h"

#include <functional>

#include "DialogScripts.h"
#include "ExtPolicyTestSupport.h"
#include "shell/Helpers.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog_user.h"
#include "win32/input.h"
#include "win32/text.h"

namespace {

constexpr int kIpCheck = 1067, kIpFrom = 1137, kIpTo = 1138, kPageCheck = 1140, kPageEdit = 1075;
constexpr int kOpenCheck = 1085, kOpenCount = 1070, kPrintCheck = 22122, kPrintCount = 1071;

// Keeps the translator and the extended rights switch inside the base class's handle check: the
// base counts live handles first and compares them last, so whatever SetUp creates has to be gone
// before the base TearDown runs.
class ExtendedPolicyDlgTest : public exttest::ExtPolicyTest {
 protected:
  void SetUp() override {
    exttest::ExtPolicyTest::SetUp();
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    theApp.SetExtendedRightsEnabled(TRUE);
    qw::ClearDialogRecords();
    qw::ClearBeeps();
  }
  void TearDown() override {
    theApp.SetExtendedRightsEnabled(FALSE);
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    qtest::ExpectScriptedDialogsDone();
    exttest::ExtPolicyTest::TearDown();
  }
  // Runs the dialog with the script in the plug-in's module state.
  static INT_PTR Run(CExtendedPolicyDlg& dialog, std::function<void(qw::DialogUser&)> script) {
    // The script has to be waiting before DoModal, which does not return until the dialog closes;
    // a script therefore has to end the dialog itself, with OK or Escape. Lambdas can capture a
    // test's locals by reference because they run inside this call.
    qw::QueueDialogScript(kExtendedPolicyTemplate, std::move(script));
    theApp.EnterPluginModuleState();
    const INT_PTR result = dialog.DoModal();
    theApp.LeavePluginModuleState();
    return result;
  }
  // Ticks every option and fills it with a valid value.
  static void FillAll(qw::DialogUser& user) {
    // Each box is ticked before its edit is filled, since an edit can be disabled while its box is
    // clear, as the count test shows for prints. The pages reach 5, so a caller that sets a page
    // count needs at least five.
    user.SetChecked(kIpCheck, true);
    user.Type(kIpFrom, u"10.0.0.1");
    user.Type(kIpTo, u"10.0.0.9");
    user.SetChecked(kPageCheck, true);
    user.TypeKeys(kPageEdit, u"1-3,5");
    user.SetChecked(kOpenCheck, true);
    user.TypeKeys(kOpenCount, u"10");
    user.SetChecked(kPrintCheck, true);
    user.TypeKeys(kPrintCount, u"2");
  }
};

TEST_F(ExtendedPolicyDlgTest, OkRefusesWhatCannotHoldAndTheDialogStaysOpen) {
  struct Case {
    const char* what;
    // Runs after FillAll, so a row spoils an otherwise valid dialog and the message can come only
    // from that change.
    std::function<void(qw::DialogUser&)> change;
    const char16_t* message;  // null: accepted
  } cases[] = {
      {"all valid", [](qw::DialogUser&) {}, nullptr},
      {"an address left blank", [](qw::DialogUser& u) { u.Type(kIpTo, u""); }, u"Please specify a valid IP address."},
      {"an end of 0.0.0.0", [](qw::DialogUser& u) { u.Type(kIpTo, u"0.0.0.0"); },
       u"Please specify a valid IP address."},
      {"the start after the end", [](qw::DialogUser& u) { u.Type(kIpFrom, u"10.0.0.10"); },
       u"Please specify a valid IP address."},
      {"an unticked range is not read",
       [](qw::DialogUser& u) {
         // The bad address goes in first, so it is clearing the box that makes OK accept the
         // dialog.
         u.Type(kIpTo, u"0.0.0.0");
         u.SetChecked(kIpCheck, false);
       },
       nullptr},
      {"an incomplete page range", [](qw::DialogUser& u) { u.Type(kPageEdit, u"1-"); },
       u"Please specify a valid page range."},
      {"pages past the document's end", [](qw::DialogUser& u) { u.Type(kPageEdit, u"1-3,7"); },
       u"Please specify a valid page range."},
      {"the range before the pages",
       [](qw::DialogUser& u) {
         u.Type(kIpFrom, u"10.0.0.10");
         u.Type(kPageEdit, u"9");
       },
       u"Please specify a valid IP address."},
      {"no number of opens", [](qw::DialogUser& u) { u.Type(kOpenCount, u""); },
       u"Please specify the allowed number of accesses."},
      {"no number of prints", [](qw::DialogUser& u) { u.Type(kPrintCount, u""); },
       u"Please specify the allowed number of prints."},
  };
  for (const Case& c : cases) {
    host().ClearMessageBoxes();
    if (c.message) host().QueueMessageBoxAnswer({IDOK, false});
    CExtendedPolicyDlg dialog;
    // Five pages let 1-3,5 through and put 7 and 9 past the end.
    dialog.m_pageCount = 5;
    bool stayed = false;
    const INT_PTR result = Run(dialog, [&](qw::DialogUser& user) {
      FillAll(user);
      c.change(user);
      user.Ok();
      // A refused OK leaves the dialog running, so this is read before Escape closes it and
      // DoModal gives IDCANCEL. An accepted OK has ended it already and gets no key.
      stayed = !user.Ended();
      if (stayed) user.PressKey(VK_ESCAPE);
    });
    const auto boxes = host().MessageBoxes();
    if (c.message) {
      EXPECT_TRUE(stayed) << c.what;
      EXPECT_EQ(result, IDCANCEL) << c.what;
      ASSERT_EQ(boxes.size(), 1u) << c.what;
      EXPECT_EQ(boxes[0].text, c.message) << c.what;
      EXPECT_EQ(boxes[0].flags, 64u) << c.what;
    } else {
      EXPECT_EQ(result, IDOK) << c.what;
      EXPECT_TRUE(boxes.empty()) << c.what << ": " << (boxes.empty() ? "" : qw::WideToUtf8(boxes[0].text));
      EXPECT_FALSE(dialog.m_result.empty()) << c.what;
      // This dialog began with no values, so filling it counts as a change; the reopening test
      // gets 0 when the same values are handed back.
      EXPECT_EQ(dialog.m_modified, 1) << c.what;
    }
  }
}

TEST_F(ExtendedPolicyDlgTest, CountsTakeFourDigitsAndNeverStartWithZero) {
  CExtendedPolicyDlg dialog;
  Run(dialog, [](qw::DialogUser& user) {
    user.SetChecked(kOpenCheck, true);
    // A zero is dropped while the edit is empty but taken after the 1 below. Dropping it makes no
    // beep, so it is missing from the count of three.
    user.TypeKeys(kOpenCount, u"0");
    EXPECT_EQ(user.Text(kOpenCount), u"");
    user.TypeKeys(kOpenCount, u"1x0");
    EXPECT_EQ(user.Text(kOpenCount), u"10");
    // TypeKeys adds to the 10 already there: 2 and 3 fill it to 1023, then 4 and 5 are turned
    // away.
    user.TypeKeys(kOpenCount, u"2345");
    EXPECT_EQ(user.Text(kOpenCount), u"1023");
    EXPECT_FALSE(user.IsEnabled(kPrintCount));
    user.Ok();
  });
  EXPECT_EQ(qw::Beeps().size(), 3u);  // "x", and the fifth and sixth digits
  EXPECT_EQ(dialog.m_openCount, u"1023");
  EXPECT_EQ(dialog.m_openCheck, 1);
  EXPECT_EQ(dialog.m_printCheck, 0);
}

TEST_F(ExtendedPolicyDlgTest, TheValueReadsBackAndReopensWithTheSameChecks) {
  CExtendedPolicyDlg first;
  first.m_pageCount = 5;
  ASSERT_EQ(Run(first, [](qw::DialogUser& user) {
              FillAll(user);
              user.Ok();
            }),
            IDOK);
  ExtendedPolicyValues back;
  ASSERT_TRUE(ReadExtendedPolicyValue(first.m_result, &back));
  EXPECT_EQ(back.ipFrom, u"10.0.0.1");
  EXPECT_EQ(back.ipTo, u"10.0.0.9");
  EXPECT_EQ(back.pages, u"1-3,5");
  EXPECT_EQ(back.openCount, u"10");
  EXPECT_EQ(back.printCount, u"2");

  CExtendedPolicyDlg again;
  // Only the texts are handed over, not the checks, so the ticked boxes seen in the script come
  // from the dialog finding a text for each.
  again.m_ipFrom = first.m_ipFrom, again.m_ipTo = first.m_ipTo, again.m_pages = first.m_pages;
  again.m_openCount = first.m_openCount, again.m_printCount = first.m_printCount;
  Run(again, [](qw::DialogUser& user) {
    for (int id : {kIpCheck, kPageCheck, kOpenCheck, kPrintCheck}) EXPECT_TRUE(user.IsChecked(id)) << id;
    EXPECT_EQ(user.Text(kIpFrom), u"10.0.0.1");
    EXPECT_EQ(user.Text(kIpTo), u"10.0.0.9");
    EXPECT_EQ(user.Text(kPageEdit), u"1-3,5");
    EXPECT_EQ(user.Text(kOpenCount), u"10");
    user.Ok();
  });
  EXPECT_EQ(again.m_result, first.m_result);
  EXPECT_EQ(again.m_modified, 0);
}

// The count rows are offered only where OK writes the counts: not for a
// server without counts, and not while extended rights are off plug-in wide.
// A count handed in stays checked and goes back to the caller either way.
TEST_F(ExtendedPolicyDlgTest, CountsAreOfferedOnlyWhereTheLicenceKeepsThem) {
  struct Case {
    const char* what;
    BOOL extendedRights;
    int showCounts;
    bool shown;
    const char16_t* written;  // the open count the value carries
  } cases[] = {
      {"the server and the plug-in keep counts", TRUE, 1, true, u"3"},
      {"the server keeps none", TRUE, 0, false, u"3"},
      {"extended rights off plug-in wide", FALSE, 1, false, u""},
      {"neither", FALSE, 0, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    theApp.SetExtendedRightsEnabled(c.extendedRights);
    CExtendedPolicyDlg dialog;
    dialog.m_showCounts = c.showCounts;
    dialog.m_openCount = std::u16string(1, u'3');  // as a stored licence hands it in
    ASSERT_EQ(Run(dialog,
                  [&c](qw::DialogUser& user) {
                    // The server setting and the plug-in switch both have to be on for the rows to
                    // show, but only the switch decides what is written: the second case hides the
                    // count 3 and its value still carries it.
                    for (int id : {kOpenCheck, kOpenCount, kPrintCheck, kPrintCount})
                      EXPECT_EQ(user.IsVisible(id), c.shown) << id;
                    EXPECT_TRUE(user.IsVisible(kPageCheck));
                    EXPECT_TRUE(user.IsVisible(kIpCheck));
                    // With extended rights off, a count by itself builds an empty value; the page
                    // gives ReadExtendedPolicyValue something to read in those cases.
                    user.SetChecked(kPageCheck, true);
                    user.TypeKeys(kPageEdit, u"1");
                    user.Ok();
                  }),
              IDOK);
    EXPECT_TRUE(host().MessageBoxes().empty());
    EXPECT_EQ(dialog.m_openCheck, 1);
    EXPECT_EQ(dialog.m_openCount, u"3");
    ExtendedPolicyValues back;
    ASSERT_TRUE(ReadExtendedPolicyValue(dialog.m_result, &back));
    EXPECT_EQ(back.pages, u"1");
    EXPECT_EQ(back.openCount, c.written);
  }
}

}  // namespace
