// Dialogs of the window core made from the templates embedded in this
// program, and the scripted user in front of them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "win32/controls.h"
#include "win32/diagnostics.h"
#include "win32/dialog.h"
#include "win32/dialog_user.h"
#include "win32/files.h"
#include "win32/module.h"

namespace {

// Resource ids of the embedded templates. The control ids below also appear as decimal numbers in
// the refusal texts, for example 303 in \"click 303: disabled\", so changing one means changing
// those strings too.
constexpr int kBox = 200;
constexpr int kPage = 1032;
constexpr int kEncrypt = 300, kCloud = 301, kName = 302, kDetails = 303, kStatus = 304;

// What the box's dialog procedure saw.
struct BoxLog {
  int focusId = 0;  // the control WM_INITDIALOG named for the focus
  LPARAM param = 0;
  std::vector<std::pair<int, int>> commands;  // (id, code)
  bool checkedAtEnd = false;
  LPARAM choiceAtEnd = -1;
  std::u16string nameAtEnd;
  // Lets a test run code inside the click on the check box, for example to open a second dialog;
  // when empty it is skipped.
  std::function<void(HWND)> onEncryptClick;
};
// Global because the tests read it after the dialog has gone and BoxProc has no object of its own.
// SetUp resets it; nested boxes in one test share it.
BoxLog g_box;

// Attaches the data to the index that CB_ADDSTRING returns, not to a running count, because the
// list is sorted. Adding gamma, alpha and beta puts them at 0, 0 and 1, and each still keeps its
// own number.
void AddChoice(HWND combo, const char16_t* text, LPARAM data) {
  const LRESULT at = SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  SendMessageW(combo, CB_SETITEMDATA, static_cast<WPARAM>(at), data);
}

// Records what reaches the dialog and takes a last look at the controls when OK or Cancel arrives.
// It returns TRUE for the messages it handles; for WM_INITDIALOG this also lets the dialog manager
// put the focus on the control named in wParam.
INT_PTR BoxProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      g_box.focusId = GetDlgCtrlID(reinterpret_cast<HWND>(wParam));
      g_box.param = lParam;
      HWND combo = GetDlgItem(dialog, kCloud);
      AddChoice(combo, u"gamma", 3);
      AddChoice(combo, u"alpha", 1);
      AddChoice(combo, u"beta", 2);
      return TRUE;
    }
    case WM_COMMAND: {
      // WM_COMMAND packs the control id into the low word and the notification code into the high
      // word; BN_CLICKED is 0, so button clicks show up as (id, 0).
      const int id = LOWORD(wParam), code = HIWORD(wParam);
      g_box.commands.emplace_back(id, code);
      if (id == kEncrypt && g_box.onEncryptClick) g_box.onEncryptClick(dialog);
      if (id == IDOK || id == IDCANCEL) {
        // The controls are read before EndDialog, while the dialog is certainly still there; the
        // tests look at these copies once the window is destroyed.
        g_box.checkedAtEnd = IsDlgButtonChecked(dialog, kEncrypt) == BST_CHECKED;
        const LRESULT selection = SendDlgItemMessageW(dialog, kCloud, CB_GETCURSEL, 0, 0);
        // -1 stands for no selection, and it is also the initial value, so a box that never
        // reached this point looks the same.
        g_box.choiceAtEnd = selection < 0 ? -1 : SendDlgItemMessageW(dialog, kCloud, CB_GETITEMDATA, selection, 0);
        // Room for 63 characters and the terminator; a longer name would be cut.
        WCHAR name[64];
        GetDlgItemTextW(dialog, kName, name, 64);
        g_box.nameAtEnd = name;
        EndDialog(dialog, id);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// Gives every test an owner window at a known place and empty queues of scripts and records. A
// test queues a script first and then opens the box; the script runs inside that modal call, so it
// may capture the test's locals by reference.
class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    g_box = BoxLog{};
    qw::ClearDialogScripts();
    qw::ClearDialogRecords();
    owner_ = CreateWindowExW(0, u"QueltFrame", u"Host", WS_OVERLAPPED | WS_VISIBLE, 100, 50, 800, 600, nullptr, nullptr,
                             nullptr, nullptr);
    ASSERT_NE(owner_, nullptr);
  }
  void TearDown() override {
    DestroyWindow(owner_);
    // Checked before the clearing below, which would hide a script that was queued but never used.
    EXPECT_EQ(qw::PendingDialogScripts(), 0u) << "a queued script found no dialog";
    qw::ClearDialogScripts();
  }
  INT_PTR RunBox(LPARAM param = 0) { return DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kBox), owner_, &BoxProc, param); }
  static qw::DialogRecord OnlyRecord() {
    const auto records = qw::DialogRecords();
    EXPECT_EQ(records.size(), 1u);
    // An empty record avoids reading past the end after the EXPECT above has already reported the
    // failure.
    return records.empty() ? qw::DialogRecord{} : records.front();
  }
  HWND owner_ = nullptr;
};

TEST_F(Dialogs, AScriptedUserSetsTheControlsAndPressesOk) {
  // Counted with the owner already open, so the later comparison concerns only the dialog and its
  // controls.
  const size_t windows = qw::WindowCount();
  bool ownerDisabled = false;
  qw::QueueDialogScript(kBox, [&](qw::DialogUser& user) {
    // A modal dialog disables its owner while it runs; the value is kept here and checked after
    // the box has closed, when the owner must be enabled again.
    ownerDisabled = !IsWindowEnabled(owner_);
    EXPECT_EQ(user.TemplateId(), kBox);
    EXPECT_EQ(user.Caption(), u"Protect");
    EXPECT_TRUE(IsWindowVisible(user.Dialog()));
    EXPECT_EQ(user.Items(kCloud), (std::vector<std::u16string>{u"alpha", u"beta", u"gamma"}));
    EXPECT_EQ(user.Selection(kCloud), -1);
    EXPECT_EQ(user.Text(kStatus), u"Status");
    EXPECT_FALSE(user.IsEnabled(kDetails));
    EXPECT_TRUE(user.SetChecked(kEncrypt, true));
    EXPECT_TRUE(user.SetChecked(kEncrypt, true));  // already so: no second click
    EXPECT_TRUE(user.Choose(kCloud, u"beta"));
    EXPECT_TRUE(user.Choose(kCloud, u"beta"));  // no change, no notification
    EXPECT_EQ(user.SelectedData(kCloud), 2);
    EXPECT_TRUE(user.Type(kName, u"Quarterly report"));
    EXPECT_TRUE(user.Ok());
    EXPECT_TRUE(user.Ended());
  });
  EXPECT_EQ(RunBox(77), IDOK);

  EXPECT_TRUE(ownerDisabled);
  EXPECT_TRUE(IsWindowEnabled(owner_));
  EXPECT_EQ(GetActiveWindow(), owner_);
  EXPECT_EQ(qw::WindowCount(), windows);  // the dialog and its controls are gone
  EXPECT_EQ(g_box.param, 77);
  EXPECT_EQ(g_box.focusId, kEncrypt);  // the first control with a tab stop
  // The repeated SetChecked and Choose leave no trace. Typing sets the whole text in one go, so
  // there is one EN_UPDATE and EN_CHANGE pair rather than one for each character.
  EXPECT_EQ(g_box.commands,
            (std::vector<std::pair<int, int>>{
                {kEncrypt, BN_CLICKED}, {kCloud, CBN_SELCHANGE}, {kName, EN_UPDATE}, {kName, EN_CHANGE},
                {IDOK, BN_CLICKED}}));
  EXPECT_TRUE(g_box.checkedAtEnd);
  EXPECT_EQ(g_box.choiceAtEnd, 2);
  EXPECT_EQ(g_box.nameAtEnd, u"Quarterly report");
  const qw::DialogRecord record = OnlyRecord();
  EXPECT_EQ(record.templateId, kBox);
  EXPECT_EQ(record.caption, u"Protect");
  EXPECT_FALSE(record.unexpected);
  EXPECT_FALSE(record.leftOpen);
  EXPECT_EQ(record.result, IDOK);
  EXPECT_TRUE(record.refused.empty());
}

TEST_F(Dialogs, ADialogWithoutAScriptIsRecordedAndCancelledWithoutRunningItsCode) {
  EXPECT_EQ(RunBox(), IDCANCEL);
  const qw::DialogRecord record = OnlyRecord();
  EXPECT_TRUE(record.unexpected);
  EXPECT_EQ(record.result, IDCANCEL);
  EXPECT_TRUE(g_box.commands.empty());  // nobody pressed Cancel: the stand-in ended it
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

TEST_F(Dialogs, AScriptThatLeavesTheDialogOpenIsRecordedAndCancelled) {
  qw::QueueDialogScript(kBox, [](qw::DialogUser& user) { user.SetChecked(kEncrypt, true); });
  EXPECT_EQ(RunBox(), IDCANCEL);
  const qw::DialogRecord record = OnlyRecord();
  // A script was found, so the dialog was expected; leftOpen is what tells this ending from a box
  // that had no script.
  EXPECT_FALSE(record.unexpected);
  EXPECT_TRUE(record.leftOpen);
}

// Each action must return false and leave its reason in the record, in the order tried. The hiding
// case stands last because it takes away the check box that an earlier case still needs visible.
// \"Alpha\" is refused although \"alpha\" exists, so entries are matched with regard to case.
TEST_F(Dialogs, ActionsAUserCannotTakeAreRefusedAndRecorded) {
  using Action = std::function<bool(qw::DialogUser&)>;
  const std::vector<std::pair<Action, std::string>> cases = {
      {[](qw::DialogUser& u) { return u.Click(kDetails); }, "click 303: disabled"},
      {[](qw::DialogUser& u) { return u.Click(999); }, "click 999: no such control"},
      {[](qw::DialogUser& u) { return u.Click(kStatus); }, "click 304: not a button"},
      {[](qw::DialogUser& u) { return u.SetChecked(IDOK, true); }, "check 1: not a check box"},
      {[](qw::DialogUser& u) { return u.Choose(kCloud, u"delta"); }, "choose \"delta\" in 301: no such entry"},
      {[](qw::DialogUser& u) { return u.Choose(kCloud, u"Alpha"); }, "choose \"Alpha\" in 301: no such entry"},
      {[](qw::DialogUser& u) { return u.ChooseData(kCloud, 9); }, "choose data 9 in 301: no such entry"},
      {[](qw::DialogUser& u) { return u.Type(kEncrypt, u"x"); }, "type in 300: not an edit control"},
      {[](qw::DialogUser& u) {
         ShowWindow(u.Item(kEncrypt), SW_HIDE);
         return u.SetChecked(kEncrypt, true);
       },
       "check 300: hidden"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.second);
  // The extra entry comes from Cancel after Ok: 2 is IDCANCEL, and a closed dialog accepts no more
  // clicks.
  expected.push_back("click 2: the dialog is closed");
  qw::QueueDialogScript(kBox, [&](qw::DialogUser& user) {
    for (const auto& c : cases) EXPECT_FALSE(c.first(user)) << c.second;
    EXPECT_TRUE(user.Ok());
    EXPECT_FALSE(user.Cancel());
  });
  EXPECT_EQ(RunBox(), IDOK);
  EXPECT_EQ(OnlyRecord().refused, expected);
  // The refused actions must not have touched the dialog: the box is unchecked, and the click on
  // OK is the only command.
  EXPECT_FALSE(g_box.checkedAtEnd);
  EXPECT_EQ(g_box.commands, (std::vector<std::pair<int, int>>{{IDOK, BN_CLICKED}}));
}

// One key press, with the result and the commands that must follow; disableOk switches the default
// button off beforehand.
struct KeyCase {
  const char* name;
  UINT key;
  bool disableOk;
  INT_PTR result;
  std::vector<std::pair<int, int>> commands;
};

class DialogKeys : public Dialogs, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(DialogKeys, PressTheDefaultOrCancelButton) {
  const KeyCase& c = GetParam();
  qw::QueueDialogScript(kBox, [&](qw::DialogUser& user) {
    if (c.disableOk) EnableWindow(user.Item(IDOK), FALSE);
    EXPECT_TRUE(user.PressKey(c.key));
    // If the key did not close the box, Cancel does. In the case with a disabled default, IDCANCEL
    // therefore comes from this line and shows that Enter pressed nothing.
    if (!user.Ended()) user.Cancel();
  });
  EXPECT_EQ(RunBox(), c.result);
  EXPECT_EQ(g_box.commands, c.commands);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogs, DialogKeys,
    ::testing::Values(KeyCase{"Enter", VK_RETURN, false, IDOK, {{IDOK, BN_CLICKED}}},
                      KeyCase{"Escape", VK_ESCAPE, false, IDCANCEL, {{IDCANCEL, BN_CLICKED}}},
                      KeyCase{"EnterOnADisabledDefault", VK_RETURN, true, IDCANCEL, {{IDCANCEL, BN_CLICKED}}}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// Both boxes use the same template, so the queue order decides: the first script goes to the outer
// box, the second to the inner one. Checking the box in the outer script triggers the callback,
// which runs the inner box to its end before SetChecked returns and the outer script goes on to
// Ok.
TEST_F(Dialogs, ADialogOpenedFromADialogTakesTheNextScriptForItsTemplate) {
  g_box.onEncryptClick = [this](HWND outer) {
    g_box.onEncryptClick = nullptr;
    EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kBox), outer, &BoxProc, 0), IDCANCEL);
    EXPECT_FALSE(IsWindowEnabled(owner_));  // still under the outer dialog
    EXPECT_TRUE(IsWindowEnabled(outer));
  };
  bool innerSawOuterDisabled = false;
  qw::QueueDialogScript(kBox, [](qw::DialogUser& outer) {
    EXPECT_TRUE(outer.SetChecked(kEncrypt, true));
    EXPECT_TRUE(outer.Ok());
  });
  qw::QueueDialogScript(kBox, [&](qw::DialogUser& inner) {
    // The inner box is owned by the outer one, not by owner_, so it is the outer one that must be
    // disabled meanwhile.
    innerSawOuterDisabled = !IsWindowEnabled(GetWindow(inner.Dialog(), GW_OWNER));
    EXPECT_TRUE(inner.Cancel());
  });
  EXPECT_EQ(RunBox(), IDOK);
  EXPECT_TRUE(innerSawOuterDisabled);
  const auto records = qw::DialogRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].result, IDCANCEL);  // the inner one ended first
  EXPECT_EQ(records[1].result, IDOK);
}

TEST_F(Dialogs, TemplatesAreLaidOutInDialogUnits) {
  qw::QueueDialogScript(kBox, [](qw::DialogUser& user) {
    RECT box, ok;
    GetWindowRect(user.Dialog(), &box);
    GetWindowRect(user.Item(IDOK), &ok);
    // 6 by 13 pixels per 4 by 8 units, placed from the owner's corner.
    EXPECT_EQ(box.left, 100 + 15);
    // Halves round up: 20 units make 32.5 pixels and so 33.
    EXPECT_EQ(box.top, 50 + 33);
    EXPECT_EQ(box.right - box.left, 300);
    EXPECT_EQ(box.bottom - box.top, 163);
    EXPECT_EQ(ok.left - box.left, 135);
    EXPECT_EQ(ok.top - box.top, 130);
    // Horizontal values are multiplied by 6/4 and vertical ones by 13/8: 4 gives 6 and 8 gives 13,
    // while 307 gives 460.5, rounded to 461, and 171 gives 277.875, rounded to 278.
    RECT units{4, 8, 307, 171};
    ASSERT_TRUE(MapDialogRect(user.Dialog(), &units));
    EXPECT_EQ(units.left, 6);
    EXPECT_EQ(units.top, 13);
    EXPECT_EQ(units.right, 461);
    EXPECT_EQ(units.bottom, 278);
    user.Cancel();
  });
  RunBox();
  RECT r{};
  // An ordinary window has no dialog units, so the conversion fails even though the handle is
  // valid.
  EXPECT_FALSE(MapDialogRect(owner_, &r));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINDOW_NOT_DIALOG));
}

// The page has no dialog procedure and no queued script; a DialogUser is put directly on the
// window. Visibility counts through the parent: 1006 is refused while the page is hidden and
// accepted once the page is shown.
TEST_F(Dialogs, AModelessPageIsAChildWithItsControlsInTheirTemplateState) {
  HWND page = CreateDialogParamW(nullptr, MAKEINTRESOURCEW(kPage), owner_, nullptr, 0);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(GetParent(page), owner_);
  EXPECT_TRUE(GetWindowLongPtrW(page, GWL_STYLE) & WS_CHILD);
  EXPECT_FALSE(IsWindowVisible(page));  // its template does not ask to be shown
  qw::DialogUser user(page);
  EXPECT_EQ(user.TemplateId(), kPage);
  EXPECT_FALSE(user.SetChecked(1006, true));
  ShowWindow(page, SW_SHOWNA);
  EXPECT_TRUE(user.SetChecked(1006, true));
  EXPECT_FALSE(user.IsVisible(1085));
  EXPECT_FALSE(user.IsEnabled(1085));
  // This control is both hidden and disabled; the refusal names hidden, so visibility is tested
  // first.
  EXPECT_FALSE(user.SetChecked(1085, true));
  EXPECT_EQ(user.Refused(), (std::vector<std::string>{"check 1006: hidden", "check 1085: hidden"}));
  EXPECT_EQ(user.Text(1006), u"&Save encrypted file as a copy named 'filename(protected)'");
  // CBS_DROPDOWNLIST consists of the bits of CBS_SIMPLE and CBS_DROPDOWN together, so the masked
  // value is compared with the whole constant; a test for nonzero would accept those styles too.
  EXPECT_EQ(GetWindowLongPtrW(GetDlgItem(page, 1070), GWL_STYLE) & CBS_DROPDOWNLIST, CBS_DROPDOWNLIST);
  // The label has the id -1, which other static controls may share, so it is reached as the next
  // sibling of 1158 instead of by id.
  HWND label = GetWindow(GetDlgItem(page, 1158), GW_HWNDNEXT);
  EXPECT_EQ(GetDlgCtrlID(label), -1);
  // Enter on a page without a default button sends IDOK to a page that
  // does nothing with it.
  EXPECT_TRUE(user.PressKey(VK_RETURN));
  EXPECT_FALSE(user.Ended());
  EXPECT_TRUE(qw::DialogRecords().empty());  // modeless dialogs are not records
  DestroyWindow(page);
  // The user object outlives the window and must notice that the window is gone.
  EXPECT_TRUE(user.Ended());
}

// The ways to fail differ in their return value: DialogBoxParamW gives -1 for a template that does
// not exist and 0 for an invalid owner, while CreateDialogParamW gives null. The error code is
// read directly after each call, before another call can replace it.
TEST_F(Dialogs, MissingAndMalformedTemplatesMakeNoDialog) {
  const size_t windows = qw::WindowCount();
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(999), owner_, &BoxProc, 0), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(CreateDialogParamW(nullptr, MAKEINTRESOURCEW(201), owner_, &BoxProc, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  // Created and destroyed at once to obtain a handle that no longer names a window.
  HWND gone = CreateWindowExW(0, u"QueltFrame", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  DestroyWindow(gone);
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kBox), gone, &BoxProc, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // Nothing half-built may remain after the failures, neither a window nor a record.
  EXPECT_EQ(qw::WindowCount(), windows);
  EXPECT_TRUE(qw::DialogRecords().empty());
  EXPECT_FALSE(EndDialog(owner_, IDOK));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINDOW_NOT_DIALOG));
}

}  // namespace
