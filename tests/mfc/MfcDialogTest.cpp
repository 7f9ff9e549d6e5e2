// CDialog, modal and modeless, with data exchange, controls and tooltips,
// in front of the scripted user.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mfc/afxcmn.h"
#include "win32/diagnostics.h"
#include "win32/dialog_user.h"
#include "win32/module.h"

namespace {

// Runs dialogs against scripted input and checks what reaches their members, handlers and return
// values. A modal test first queues a callback for a template id, then opens the dialog, which
// runs the callback with a DialogUser while it is open; results are read after it returns. The
// modeless tests create a Page and drive it from the test body instead. The fixture gives them a
// visible host window as parent, starts each test with empty scripts and records, and afterwards
// checks that no hook or queued script is left over.
constexpr int kBox = 200;
constexpr int kPage = 1032;
constexpr int kEncrypt = 300, kCloud = 301, kName = 302, kDetails = 303;

// The modal box: a check box and a combo box exchanged with members.
class BoxDialog : public CDialog {
 public:
  explicit BoxDialog(CWnd* parent) : CDialog(kBox, parent) {}

  int m_encrypt = 1;
  // The list position, with -1 for no selection. It is not the item data, so choosing the item
  // with data 2 gives 1 here.
  int m_cloud = -1;
  int okCalls = 0;
  CComboBox m_cloudBox;
  CButton m_details;
  bool initialised = false;

 protected:
  // The base call comes first because it runs DoDataExchange, which binds m_cloudBox and
  // m_details; before that the calls below would have no window to act on.
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    initialised = true;
    m_cloudBox.AddString(u"Microsoft Azure Commercial Cloud");
    m_cloudBox.SetItemData(0, 0);
    const int gcc = m_cloudBox.AddString(u"Microsoft Azure Government GCC High");
    m_cloudBox.SetItemData(gcc, 2);
    m_cloudBox.SetCurSel(m_cloudBox.FindStringExact(-1, u"microsoft azure commercial cloud"));
    m_details.EnableWindow(TRUE);
    return TRUE;
  }
  // Called for both directions: members to controls during initialisation, and controls to members
  // when OK is accepted.
  void DoDataExchange(CDataExchange* pDX) override {
    DDX_Control(pDX, kCloud, m_cloudBox);
    DDX_Control(pDX, kDetails, m_details);
    DDX_Check(pDX, kEncrypt, m_encrypt);
    DDX_CBIndex(pDX, kCloud, m_cloud);
  }
  void OnOK() override {
    ++okCalls;
    CDialog::OnOK();
  }
};

// The box again, hearing its name edit: its text set by program is told as
// a change (also during OnInitDialog), and OK's click takes the focus from it.
class NameDialog : public CDialog {
 public:
  explicit NameDialog(CWnd* parent) : CDialog(kBox, parent) {}
  std::vector<std::u16string> heard;

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    // The edit sends its change notice before SetWindowText returns, so the log has "change first"
    // ahead of "initialised".
    GetDlgItem(kName)->SetWindowText(u"first");
    heard.push_back(u"initialised");
    return TRUE;
  }
  void OnNameChange() { heard.push_back(u"change " + Name()); }
  void OnNameKillFocus() { heard.push_back(u"left " + Name()); }
  void OnOK() override {
    heard.push_back(u"ok");
    CDialog::OnOK();
  }
  std::u16string Name() {
    CString text;
    GetDlgItem(kName)->GetWindowText(text);
    return text.GetString();
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(NameDialog, CDialog)
  ON_EN_CHANGE(kName, &NameDialog::OnNameChange)
  ON_CONTROL(EN_KILLFOCUS, kName, &NameDialog::OnNameKillFocus)
END_MESSAGE_MAP()

class MfcDialogs : public ::testing::Test {
 protected:
  // The hook count is taken after the host exists, so hooks the host itself may hold are not
  // reported as leaked.
  void SetUp() override {
    qw::ClearDialogScripts();
    qw::ClearDialogRecords();
    ASSERT_TRUE(host_.CreateEx(0, nullptr, u"Host", WS_OVERLAPPED | WS_VISIBLE, 100, 50, 800, 600, nullptr, nullptr));
    hooks_ = qw::HookCount();
  }
  // A script still pending means an expected dialog never opened. The scripts are cleared after
  // that check so a failed test does not feed its script to the next one.
  void TearDown() override {
    EXPECT_EQ(qw::HookCount(), hooks_) << "a hook outlived its dialog";
    EXPECT_EQ(qw::PendingDialogScripts(), 0u);
    qw::ClearDialogScripts();
  }
  CWnd host_;
  size_t hooks_ = 0;
};

TEST_F(MfcDialogs, AModalDialogShowsItsMembersAndTakesBackWhatTheUserSet) {
  BoxDialog box(&host_);
  qw::QueueDialogScript(kBox, [&](qw::DialogUser& user) {
    EXPECT_TRUE(box.initialised);
    EXPECT_EQ(CWnd::FromHandlePermanent(user.Dialog()), &box);
    EXPECT_TRUE(user.IsChecked(kEncrypt));  // from m_encrypt
    EXPECT_EQ(user.SelectedText(kCloud), u"Microsoft Azure Commercial Cloud");
    EXPECT_TRUE(user.IsEnabled(kDetails));  // enabled through the bound control
    EXPECT_TRUE(user.SetChecked(kEncrypt, false));
    // Chooses by item data: 2 belongs to the second item, so DDX_CBIndex later stores position 1
    // in m_cloud.
    EXPECT_TRUE(user.ChooseData(kCloud, 2));
    EXPECT_TRUE(user.Ok());
  });
  EXPECT_EQ(box.DoModal(), IDOK);
  EXPECT_EQ(box.okCalls, 1);
  EXPECT_EQ(box.m_encrypt, 0);
  EXPECT_EQ(box.m_cloud, 1);
  EXPECT_EQ(box.m_hWnd, nullptr);
  EXPECT_EQ(box.m_cloudBox.m_hWnd, nullptr);  // bound controls are unbound with their windows
  EXPECT_TRUE(host_.IsWindowEnabled());
  const auto records = qw::DialogRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].result, IDOK);
  EXPECT_FALSE(records[0].unexpected);
}

TEST_F(MfcDialogs, TextSetByProgramIsAChangeAndOkTakesTheFocusFromTheEdit) {
  NameDialog box(&host_);
  qw::QueueDialogScript(kBox, [&](qw::DialogUser& user) {
    EXPECT_TRUE(user.Focus(kName));
    // Type replaces the text in one step: the log expects one change with the whole word, not one
    // for each letter.
    EXPECT_TRUE(user.Type(kName, u"second"));
    EXPECT_TRUE(user.Ok());
  });
  EXPECT_EQ(box.DoModal(), IDOK);
  EXPECT_EQ(box.heard, (std::vector<std::u16string>{u"change first", u"initialised", u"change second", u"left second",
                                                    u"ok"}));
}

// No script is queued, so the dialog is not left waiting: it initialises, ends with IDCANCEL and
// is recorded as unexpected.
TEST_F(MfcDialogs, AnUnexpectedDialogEndsCancelledWithoutItsOkHandler) {
  BoxDialog box(&host_);
  EXPECT_EQ(box.DoModal(), IDCANCEL);
  EXPECT_TRUE(box.initialised);
  EXPECT_EQ(box.okCalls, 0);
  EXPECT_EQ(box.m_encrypt, 1);  // nothing was taken back
  const auto records = qw::DialogRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].unexpected);
  EXPECT_EQ(records[0].caption, u"Protect");
}

TEST_F(MfcDialogs, CancelLeavesTheMembersAlone) {
  BoxDialog box(&host_);
  qw::QueueDialogScript(kBox, [](qw::DialogUser& user) {
    user.SetChecked(kEncrypt, false);
    user.Cancel();
  });
  EXPECT_EQ(box.DoModal(), IDCANCEL);
  EXPECT_EQ(box.m_encrypt, 1);
  EXPECT_EQ(box.okCalls, 0);
}

// Names a control the template does not have.
class BrokenExchange : public CDialog {
 public:
  BrokenExchange() : CDialog(kBox) {}
  int m_value = 0;

 protected:
  void DoDataExchange(CDataExchange* pDX) override { DDX_Check(pDX, 4242, m_value); }
};

TEST_F(MfcDialogs, ExchangeWithAMissingControlFailsAndKeepsTheDialogOpen) {
  BrokenExchange dialog;
  bool stillOpen = false;
  qw::QueueDialogScript(kBox, [&](qw::DialogUser& user) {
    user.Ok();  // UpdateData fails: OnOK does not end the dialog
    // The state after OK is saved inside the script, since the dialog is gone by the time DoModal
    // returns. Cancel can still end it because it does no exchange.
    stillOpen = !user.Ended();
    user.Cancel();
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_TRUE(stillOpen);
}

// Two ways to have no template: an id the resources lack, and no id at all. The result -1 differs
// from IDCANCEL, and no record is made because no dialog opened.
TEST_F(MfcDialogs, ATemplateTheResourcesLackGivesMinusOneAndLeavesNothing) {
  const size_t windows = qw::WindowCount();
  CDialog missing(999, &host_);
  EXPECT_EQ(missing.DoModal(), -1);
  CDialog none;
  EXPECT_EQ(none.DoModal(), -1);
  EXPECT_EQ(missing.m_hWnd, nullptr);
  EXPECT_EQ(qw::WindowCount(), windows);
  EXPECT_TRUE(qw::DialogRecords().empty());
}

// The preferences-like page: a tooltip over its icon, and Enter and Escape
// kept from closing it when asked to.
class Page : public CDialog {
 public:
  explicit Page(bool keepKeys) : keepKeys_(keepKeys) {}

  CToolTipCtrl m_tip;
  CStatic m_icon;
  int okCalls = 0;
  int cancelCalls = 0;

  // TRUE tells the message loop that the key is dealt with, so the dialog handling that turns
  // Enter into OnOK and Escape into OnCancel does not see it. Other messages, and these keys when
  // keepKeys_ is false, go to the base.
  BOOL PreTranslateMessage(MSG* msg) override {
    if (keepKeys_ && msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) return TRUE;
    return CDialog::PreTranslateMessage(msg);
  }

 protected:
  // The base call binds m_icon through DoDataExchange, and the tooltip window must be created
  // before tools are added to it.
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    m_icon.SetIcon(reinterpret_cast<HICON>(0x1244));
    m_tip.Create(this, TTS_ALWAYSTIP | TTS_NOPREFIX);
    // The second argument is a string resource id; the tooltip shows that string for control 1167.
    m_tip.AddTool(GetDlgItem(1167), 1293);
    m_tip.SetMaxTipWidth(220);
    m_tip.SetDelayTime(300);
    m_tip.SetWindowPos(&wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    m_tip.Activate(TRUE);
    if (GetExStyle() & WS_EX_LAYOUTRTL) return TRUE;
    ModifyStyleEx(0, WS_EX_LAYOUTRTL);
    return TRUE;
  }
  void DoDataExchange(CDataExchange* pDX) override { DDX_Control(pDX, 1167, m_icon); }
  void OnOK() override {
    ++okCalls;
    CDialog::OnOK();
  }
  void OnCancel() override {
    ++cancelCalls;
    CDialog::OnCancel();
  }

 private:
  bool keepKeys_;
};

TEST_F(MfcDialogs, AModelessPageShowsItsControlsAndItsTooltip) {
  Page page(true);
  ASSERT_TRUE(page.Create(kPage, &host_));
  EXPECT_EQ(page.GetParent(), &host_);
  EXPECT_TRUE(page.GetStyle() & WS_CHILD);
  EXPECT_TRUE(page.GetExStyle() & WS_EX_LAYOUTRTL);
  page.ShowWindow(SW_SHOWNA);
  qw::DialogUser user(page.m_hWnd);
  EXPECT_EQ(user.ToolTip(1167), u"Changes will take effect after restarting the application.");
  EXPECT_EQ(user.ToolTip(1166), u"");
  EXPECT_EQ(page.m_icon.GetIcon(), reinterpret_cast<HICON>(0x1244));
  EXPECT_EQ(page.m_tip.GetMaxTipWidth(), 220);
  EXPECT_EQ(page.m_tip.GetDelayTime(TTDT_INITIAL), 300);
  EXPECT_TRUE(page.m_tip.GetExStyle() & WS_EX_TOPMOST);
  EXPECT_EQ(page.m_tip.GetToolCount(), 1);
  page.m_tip.Activate(FALSE);
  EXPECT_EQ(user.ToolTip(1167), u"");  // an inactive tooltip shows nothing
  // The control is hidden before the tooltip is active again, so the second empty text is due to
  // hiding and not to the inactive tooltip.
  page.GetDlgItem(1167)->ShowWindow(SW_HIDE);
  page.m_tip.Activate(TRUE);
  EXPECT_EQ(user.ToolTip(1167), u"");  // nor over a hidden control
  EXPECT_FALSE(user.IsVisible(1085));
  EXPECT_TRUE(page.DestroyWindow());
  EXPECT_EQ(page.m_hWnd, nullptr);
  EXPECT_EQ(page.m_tip.m_hWnd, nullptr);  // owned by the page, gone with it
}

struct KeyCase {
  const char* name;
  bool keepKeys;
  UINT key;
  int okCalls;
  int cancelCalls;
  bool visibleAfter;
};

class PageKeys : public MfcDialogs, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(PageKeys, ReachThePageOnlyWhenItsPreTranslateLetsThemThrough) {
  const KeyCase& c = GetParam();
  Page page(c.keepKeys);
  ASSERT_TRUE(page.Create(kPage, &host_));
  page.ShowWindow(SW_SHOWNA);
  qw::DialogUser user(page.m_hWnd);
  EXPECT_TRUE(user.PressKey(c.key));
  EXPECT_EQ(page.okCalls, c.okCalls);
  EXPECT_EQ(page.cancelCalls, c.cancelCalls);
  // CDialog's OnOK and OnCancel end a modeless page by hiding it, not destroying it, so visibility
  // shows whether the key got through, and DestroyWindow is still called below.
  EXPECT_EQ(page.IsWindowVisible() != FALSE, c.visibleAfter);
  page.DestroyWindow();
}

INSTANTIATE_TEST_SUITE_P(MfcDialogs, PageKeys,
                         ::testing::Values(KeyCase{"EnterKept", true, VK_RETURN, 0, 0, true},
                                           KeyCase{"EscapeKept", true, VK_ESCAPE, 0, 0, true},
                                           KeyCase{"EnterPassed", false, VK_RETURN, 1, 0, false},
                                           KeyCase{"EscapePassed", false, VK_ESCAPE, 0, 1, false}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// The page inside a modal dialog of someone else's (the host's preferences
// dialog): the modal loop offers the keys to the page first.
INT_PTR HostDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
    EndDialog(dialog, LOWORD(wParam));
    return TRUE;
  }
  return FALSE;
}

TEST_F(MfcDialogs, AHostedPageKeepsEnterFromClosingTheHostsDialog) {
  Page page(true);
  qw::QueueDialogScript(kBox, [&](qw::DialogUser& host) {
    // The host's dialog has no C++ object of its own, so FromHandle supplies a temporary one to
    // act as parent.
    ASSERT_TRUE(page.Create(kPage, CWnd::FromHandle(host.Dialog())));
    page.ShowWindow(SW_SHOWNA);
    // Posted, not sent: only a queued message passes through the loop where PreTranslateMessage
    // can take it. The key goes to a control inside the page, as it would with the focus there.
    PostMessageW(page.GetDlgItem(1006)->m_hWnd, WM_KEYDOWN, VK_RETURN, 1);
    host.Pump();
    EXPECT_FALSE(host.Ended());
    EXPECT_EQ(page.okCalls, 0);
    host.Cancel();
  });
  EXPECT_EQ(DialogBoxParamW(nullptr, MAKEINTRESOURCEW(kBox), host_.m_hWnd, &HostDialogProc, 0), IDCANCEL);
  EXPECT_EQ(page.m_hWnd, nullptr);  // destroyed with the host's dialog
}

}  // namespace
