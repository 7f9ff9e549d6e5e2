// Property sheets and wizards with their pages in front of the scripted
// user: page activation and its refusals, Back, Next, Finish, OK, Apply and
// Cancel as the system runs them, and the controls the pages hold (radio
// groups, date and time pickers, IP addresses).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mfc/afxcmn.h"
#include "mfc/afxdlgs.h"
#include "win32/diagnostics.h"
#include "win32/dialog_user.h"
#include "win32/module.h"
#include "win32/system.h"

namespace {

constexpr int kNamePage = 310, kWhenPage = 311, kWherePage = 312;
constexpr int kName = 400, kSmall = 401, kMedium = 402, kLarge = 403, kOther = 404;
constexpr int kDay = 410, kTime = 411, kAddress = 420;

// What each page was told, in order, across the pages of one sheet.
std::vector<std::string>* g_events = nullptr;
void Log(const std::string& what) {
  if (g_events) g_events->push_back(what);
}

class LoggingPage : public CPropertyPage {
 public:
  LoggingPage(UINT id, std::string name) : CPropertyPage(id), name_(std::move(name)) {}
  int inits = 0;
  BOOL setActive = TRUE;
  BOOL killActive = TRUE;
  BOOL apply = TRUE;
  LRESULT next = 0;
  BOOL finish = TRUE;
  DWORD buttons = PSWIZB_BACK | PSWIZB_NEXT;

 protected:
  BOOL OnInitDialog() override {
    CPropertyPage::OnInitDialog();
    ++inits;
    Log(name_ + " init");
    return TRUE;
  }
  BOOL OnSetActive() override {
    Log(name_ + " set active");
    if (auto* sheet = dynamic_cast<CPropertySheet*>(GetParent()); sheet && sheet->IsWizard())
      sheet->SetWizardButtons(buttons);
    return CPropertyPage::OnSetActive() && setActive;
  }
  BOOL OnKillActive() override {
    Log(name_ + " kill active");
    return CPropertyPage::OnKillActive() && killActive;
  }
  BOOL OnApply() override {
    Log(name_ + " apply");
    return apply && CPropertyPage::OnApply();
  }
  void OnReset() override { Log(name_ + " reset"); }
  LRESULT OnWizardNext() override {
    Log(name_ + " next");
    return next;
  }
  BOOL OnWizardFinish() override {
    Log(name_ + " finish");
    return finish;
  }

 private:
  std::string name_;
};

class WhenPage : public LoggingPage {
 public:
  WhenPage() : LoggingPage(kWhenPage, "when") {}
  CDateTimeCtrl m_day;
  CDateTimeCtrl m_time;
  std::vector<SYSTEMTIME> changes;

 protected:
  void DoDataExchange(CDataExchange* pDX) override {
    DDX_Control(pDX, kDay, m_day);
    DDX_Control(pDX, kTime, m_time);
  }
  BOOL OnInitDialog() override {
    LoggingPage::OnInitDialog();
    SYSTEMTIME from{}, until{};
    from.wYear = 2030, from.wMonth = 1, from.wDay = 1;
    until.wYear = 2030, until.wMonth = 12, until.wDay = 31, until.wHour = 23, until.wMinute = 59;
    m_day.SetRange(&from, &until);
    SYSTEMTIME start = from;
    start.wDay = 15, start.wHour = 9, start.wMinute = 30;
    m_day.SetTime(&start);
    m_time.SetFormat(u"HH:mm");
    m_time.SetTime(&start);
    return TRUE;
  }
  void OnDayChanged(NMHDR* header, LRESULT* result) {
    changes.push_back(reinterpret_cast<NMDATETIMECHANGE*>(header)->st);
    *result = 0;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(WhenPage, LoggingPage)
ON_NOTIFY(DTN_DATETIMECHANGE, kDay, &WhenPage::OnDayChanged)
END_MESSAGE_MAP()

class WherePage : public LoggingPage {
 public:
  WherePage() : LoggingPage(kWherePage, "where") {}
  CIPAddressCtrl m_address;
  int changes = 0;

 protected:
  void DoDataExchange(CDataExchange* pDX) override { DDX_Control(pDX, kAddress, m_address); }
  void OnAddressChanged() { ++changes; }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(WherePage, LoggingPage)
ON_EN_CHANGE(kAddress, &WherePage::OnAddressChanged)
END_MESSAGE_MAP()

class PropertySheets : public ::testing::Test {
 protected:
  void SetUp() override {
    qw::ClearDialogScripts();
    qw::ClearDialogRecords();
    g_events = &events_;
    ASSERT_TRUE(host_.CreateEx(0, nullptr, u"Host", WS_OVERLAPPED | WS_VISIBLE, 100, 50, 800, 600, nullptr, nullptr));
    hooks_ = qw::HookCount();
    windows_ = qw::WindowCount();
  }
  void TearDown() override {
    g_events = nullptr;
    EXPECT_EQ(qw::HookCount(), hooks_) << "a hook outlived its sheet";
    EXPECT_EQ(qw::WindowCount(), windows_) << "a page outlived its sheet";
    EXPECT_EQ(qw::PendingDialogScripts(), 0u);
    for (const qw::DialogRecord& record : qw::DialogRecords()) {
      EXPECT_FALSE(record.unexpected) << record.templateId;
      EXPECT_FALSE(record.leftOpen) << record.templateId;
      EXPECT_TRUE(record.refused.empty()) << record.templateId << ": " << record.refused.front();
    }
    qw::ClearDialogScripts();
  }
  std::vector<std::string> events_;
  CWnd host_;
  size_t hooks_ = 0;
  size_t windows_ = 0;
};

TEST_F(PropertySheets, AWizardGoesOnOnlyWhereItsPagesLetIt) {
  LoggingPage name(kNamePage, "name");
  WhenPage when;
  WherePage where;
  name.buttons = PSWIZB_NEXT;
  where.buttons = PSWIZB_BACK | PSWIZB_FINISH;
  CPropertySheet wizard(u"New Thing", &host_);
  wizard.AddPage(&name);
  wizard.AddPage(&when);
  wizard.AddPage(&where);
  wizard.SetWizardMode();
  qw::QueueDialogScript(qw::kWizardTemplate, [&](qw::DialogUser& user) {
    EXPECT_EQ(user.Caption(), u"New Thing");
    EXPECT_FALSE(user.IsVisible(IDC_TABCONTROL));  // a wizard keeps its tabs unseen
    EXPECT_EQ(user.Tabs(IDC_TABCONTROL), (std::vector<std::u16string>{u"Name", u"When", u"Where"}));
    // The first page asked for Next alone; its controls are the wizard's.
    EXPECT_FALSE(user.IsEnabled(IDC_BACK_BUTTON));
    EXPECT_TRUE(user.IsEnabled(IDC_NEXT_BUTTON));
    EXPECT_FALSE(user.IsVisible(IDC_FINISH_BUTTON));
    EXPECT_TRUE(user.Type(kName, u"Box"));
    EXPECT_EQ(when.inits, 0) << "a page is made when first shown";
    // A page's Next may keep the wizard where it is.
    name.next = -1;
    EXPECT_TRUE(user.Click(IDC_NEXT_BUTTON));
    EXPECT_EQ(user.Text(kName), u"Box");
    name.next = 0;
    EXPECT_TRUE(user.Click(IDC_NEXT_BUTTON));
    EXPECT_EQ(user.Text(kName), u"") << "the first page is hidden";
    EXPECT_TRUE(user.IsEnabled(IDC_BACK_BUTTON));
    // Back to the first page and on again: it is not made twice.
    EXPECT_TRUE(user.Click(IDC_BACK_BUTTON));
    EXPECT_EQ(user.Text(kName), u"Box");
    EXPECT_TRUE(user.Click(IDC_NEXT_BUTTON));
    EXPECT_TRUE(user.Click(IDC_NEXT_BUTTON));
    EXPECT_TRUE(user.IsVisible(IDC_FINISH_BUTTON));
    EXPECT_FALSE(user.IsVisible(IDC_NEXT_BUTTON));
    // Finish refused by the page keeps the wizard open.
    where.finish = FALSE;
    EXPECT_TRUE(user.Click(IDC_FINISH_BUTTON));
    EXPECT_FALSE(user.Ended());
    where.finish = TRUE;
    EXPECT_TRUE(user.Click(IDC_FINISH_BUTTON));
  });
  EXPECT_EQ(wizard.DoModal(), ID_WIZFINISH);
  EXPECT_EQ(name.inits, 1);
  EXPECT_EQ(when.inits, 1);
  EXPECT_EQ(events_, (std::vector<std::string>{
                         "name init", "name set active", "name next", "name next", "name kill active", "when init",
                         "when set active", "when kill active", "name set active", "name next", "name kill active",
                         "when set active", "when next", "when kill active", "where init", "where set active",
                         "where finish", "where finish"}));
  EXPECT_EQ(name.m_hWnd, nullptr);
  EXPECT_EQ(wizard.m_hWnd, nullptr);
}

TEST_F(PropertySheets, AWizardCancelledAtAnyStepEndsCancelled) {
  LoggingPage name(kNamePage, "name");
  WhenPage when;
  CPropertySheet wizard(u"New Thing", &host_);
  wizard.AddPage(&name);
  wizard.AddPage(&when);
  wizard.SetWizardMode();
  qw::QueueDialogScript(qw::kWizardTemplate, [&](qw::DialogUser& user) {
    EXPECT_TRUE(user.Click(IDC_NEXT_BUTTON));
    EXPECT_TRUE(user.Cancel());
  });
  EXPECT_EQ(wizard.DoModal(), IDCANCEL);
  EXPECT_EQ(events_.back(), "when reset");
  // Nobody in front of it: cancelled as well.
  LoggingPage again(kNamePage, "again");
  CPropertySheet unattended(u"New Thing", &host_);
  unattended.AddPage(&again);
  unattended.SetWizardMode();
  EXPECT_EQ(unattended.DoModal(), IDCANCEL);
  const auto records = qw::DialogRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1].unexpected);
  qw::ClearDialogRecords();
}

TEST_F(PropertySheets, OkAppliesThePagesShownAndAnyPageMayRefuse) {
  LoggingPage name(kNamePage, "name");
  WhenPage when;
  WherePage where;
  CPropertySheet sheet(u"Properties", &host_);
  sheet.AddPage(&name);
  sheet.AddPage(&when);
  sheet.AddPage(&where);
  sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
  qw::QueueDialogScript(qw::kPropertySheetTemplate, [&](qw::DialogUser& user) {
    EXPECT_FALSE(user.IsVisible(IDC_APPLY_BUTTON));
    EXPECT_EQ(user.SelectedTab(IDC_TABCONTROL), 0);
    // A page that will not be left keeps its tab.
    name.killActive = FALSE;
    EXPECT_TRUE(user.ClickTab(IDC_TABCONTROL, 1));
    EXPECT_EQ(user.SelectedTab(IDC_TABCONTROL), 0);
    EXPECT_TRUE(user.IsVisible(kName));
    name.killActive = TRUE;
    EXPECT_TRUE(user.ClickTab(IDC_TABCONTROL, 1));
    EXPECT_EQ(user.SelectedTab(IDC_TABCONTROL), 1);
    EXPECT_TRUE(user.IsVisible(kDay));
    EXPECT_FALSE(user.IsVisible(kName));
    // OK: the pages made so far are applied in order; one refusing keeps the sheet.
    when.apply = FALSE;
    events_.clear();
    EXPECT_TRUE(user.Ok());
    EXPECT_FALSE(user.Ended());
    EXPECT_EQ(events_, (std::vector<std::string>{"when kill active", "name apply", "when apply"}));
    when.apply = TRUE;
    events_.clear();
    EXPECT_TRUE(user.Ok());
  });
  EXPECT_EQ(sheet.DoModal(), IDOK);
  EXPECT_EQ(events_, (std::vector<std::string>{"when kill active", "name apply", "when apply"}));
  EXPECT_EQ(where.inits, 0) << "a page never shown is never made, nor applied";
}

TEST_F(PropertySheets, APageMarkedChangedEnablesApplyAndSwitchingPagesIsThePagesToRefuse) {
  LoggingPage name(kNamePage, "name");
  WhenPage when;
  CPropertySheet sheet(u"Properties", &host_);
  sheet.AddPage(&name);
  sheet.AddPage(&when);
  when.setActive = FALSE;  // the second page sends the sheet on
  qw::QueueDialogScript(qw::kPropertySheetTemplate, [&](qw::DialogUser& user) {
    EXPECT_FALSE(user.IsEnabled(IDC_APPLY_BUTTON));
    name.SetModified();
    user.Pump();
    EXPECT_TRUE(user.IsEnabled(IDC_APPLY_BUTTON));
    EXPECT_TRUE(user.Click(IDC_APPLY_BUTTON));
    EXPECT_FALSE(user.IsEnabled(IDC_APPLY_BUTTON));
    EXPECT_FALSE(user.Ended());
    // A page refusing to be shown: the program's switch fails, the page stays.
    EXPECT_FALSE(sheet.SetActivePage(1));
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    when.setActive = TRUE;
    EXPECT_TRUE(sheet.SetActivePage(1));
    EXPECT_EQ(sheet.GetActivePage(), &when);
    EXPECT_TRUE(user.Cancel());
  });
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
}

TEST_F(PropertySheets, PagesHoldRadioGroupsDatePickersAndAddresses) {
  LoggingPage name(kNamePage, "name");
  WhenPage when;
  WherePage where;
  CPropertySheet sheet(u"Properties", &host_);
  sheet.AddPage(&name);
  sheet.AddPage(&when);
  sheet.AddPage(&where);
  qw::QueueDialogScript(qw::kPropertySheetTemplate, [&](qw::DialogUser& user) {
    // A click on one radio button of a group unchecks the others, not the box after it.
    EXPECT_TRUE(user.SetChecked(kOther, true));
    EXPECT_TRUE(user.Click(kSmall));
    EXPECT_TRUE(user.Click(kLarge));
    EXPECT_FALSE(user.IsChecked(kSmall));
    EXPECT_TRUE(user.IsChecked(kLarge));
    EXPECT_TRUE(user.IsChecked(kOther));
    EXPECT_TRUE(user.ClickTab(IDC_TABCONTROL, 1));
    // The day keeps its time of day; a day outside the range cannot be picked.
    EXPECT_EQ(user.Text(kDay), u"1/15/2030");
    EXPECT_EQ(user.Text(kTime), u"09:30");
    EXPECT_TRUE(user.PickDate(kDay, 2030, 3, 4));
    const SYSTEMTIME picked = user.DateTime(kDay);
    EXPECT_EQ(picked.wMonth, 3);
    EXPECT_EQ(picked.wHour, 9);
    EXPECT_FALSE(user.PickDate(kDay, 2031, 1, 1));
    EXPECT_FALSE(user.PickDate(kDay, 2030, 2, 30));
    ASSERT_EQ(when.changes.size(), 1u);
    EXPECT_EQ(when.changes[0].wDay, 4);
    EXPECT_TRUE(user.PickTime(kTime, 17, 5));
    EXPECT_EQ(user.Text(kTime), u"17:05");
    EXPECT_EQ(when.changes.size(), 1u) << "the time picker tells nobody here";
    EXPECT_EQ(user.Refused().size(), 2u);
    // The program's own moment outside the range fails and the value stays,
    // as does a new range that leaves the value outside.
    SYSTEMTIME outside = picked;
    outside.wYear = 2029;
    EXPECT_FALSE(when.m_day.SetTime(&outside));
    EXPECT_EQ(user.Text(kDay), u"3/4/2030");
    SYSTEMTIME from = picked, until = picked;
    from.wMonth = 6, until.wMonth = 7;
    EXPECT_TRUE(when.m_day.SetRange(&from, &until));
    EXPECT_EQ(user.DateTime(kDay).wMonth, 3);
    EXPECT_FALSE(user.PickDate(kDay, 2030, 3, 5));
    EXPECT_EQ(when.changes.size(), 1u) << "the program's calls tell nobody";
    EXPECT_TRUE(user.ClickTab(IDC_TABCONTROL, 2));
    // An address: blank fields count, a field above 255 is 255, text that is no address is refused.
    EXPECT_TRUE(where.m_address.IsBlank());
    EXPECT_TRUE(user.Type(kAddress, u"10.1.300"));
    EXPECT_EQ(user.Text(kAddress), u"10.1.255.");
    DWORD address = 0;
    EXPECT_EQ(where.m_address.GetAddress(address), 3);
    EXPECT_EQ(address, MAKEIPADDRESS(10, 1, 255, 0));
    EXPECT_FALSE(user.Type(kAddress, u"10.a.1.1"));
    EXPECT_EQ(where.changes, 1);
    where.m_address.SetAddress(192, 168, 0, 1);
    EXPECT_EQ(user.Text(kAddress), u"192.168.0.1");
    EXPECT_EQ(where.changes, 1) << "the program's own change tells nobody";
    where.m_address.ClearAddress();
    EXPECT_EQ(user.Text(kAddress), u"");
    EXPECT_TRUE(user.Cancel());
  });
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  // The refusals of this test were meant.
  qw::ClearDialogRecords();
}

}  // namespace
