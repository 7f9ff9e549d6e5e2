// The hyperlink static: what it opens, calls and draws, its hover state in
// a popup pane, and the pane's window it hides and closes.
#include "controls/Link.h"

#include "StateDir.h"
#include "com/mail_program.h"
#include "win32/settings.h"

#include <memory>
#include <vector>

#include "ControlsTestSupport.h"
#include "win32/shell.h"

namespace {

using ctest::ControlsTest;
using ctest::TestDialog;

constexpr int kLink = 206;

struct LinkDialog : TestDialog {
  LinkDialog() : TestDialog(ctest::kButtonsDialog) {
    exchange = [this](TestDialog&, CDataExchange* dx) { DDX_Control(dx, kLink, link); };
  }
  CLink link;
};

std::vector<LONG_PTR> g_called;
void Called(LONG_PTR argument) { g_called.push_back(argument); }

class LinkTest : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    qw::ClearShellOpenRequests();
    g_called.clear();
  }
};

TEST_F(LinkTest, OnlyWebAndMailAddressesAreOpened) {
  struct Case {
    const char16_t* target;
    bool opened;
  };
  const Case cases[] = {
      {u"https://www.example.org/rights", true},
      {u"HTTP://example.org", true},
      {u"mailto:owner@example.org", true},
      {u"C:\\Windows\\System32\\calc.exe", false},
      {u"file:///etc/passwd", false},
      {u"javascript:alert(1)", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    qw::ClearShellOpenRequests();
    LinkDialog dialog;
    Run(dialog, [&](qw::DialogUser& user) {
      dialog.link.SetText(u"Open");
      dialog.link.SetAction(CLink::kOpen, c.target, nullptr);
      EXPECT_TRUE(user.Click(kLink));
      user.Cancel();
    });
    const auto requests = qw::ShellOpenRequests();
    ASSERT_EQ(requests.size(), c.opened ? 1u : 0u) << qw::WideToUtf8(c.target);
    if (c.opened) {
      EXPECT_EQ(requests[0].verb, u"open");
      EXPECT_EQ(requests[0].file, c.target);
      EXPECT_EQ(requests[0].showCommand, SW_SHOWNORMAL);
    }
  }
}

// The mail action opens the mail program's message window to the target,
// which its user sends.
TEST_F(LinkTest, TheMailActionWritesToTheTargetThroughTheMailProgram) {
  qcom::ResetMailProgram();
  qw::SetSetting("MAIL_OUTBOX", qtest::MakeScratchDir("link-outbox"));
  LinkDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    dialog.link.SetText(u"Request additional permissions...");
    dialog.link.SetAction(CLink::kMail, u"owner@example.org", nullptr);
    EXPECT_TRUE(user.Click(kLink));
    user.Cancel();
  });
  const auto mails = qcom::ComposeRecords();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, std::vector<std::u16string>{u"owner@example.org"});
  EXPECT_TRUE(mails[0].sent);
  EXPECT_TRUE(qw::ShellOpenRequests().empty());
  qw::ClearSetting("MAIL_OUTBOX");
  qcom::ResetMailProgram();
}

TEST_F(LinkTest, TheSpaceBarRunsTheLinkOnceAndAnEmptyLinkDrawsNothing) {
  LinkDialog dialog;
  Run(dialog, [&](qw::DialogUser& user) {
    dialog.link.SetAction(CLink::kCallback, nullptr, &Called);
    dialog.link.SetCallbackParam(42);
    EXPECT_TRUE(qw::CaptureWindow(user.Item(kLink)).calls.empty());
    EXPECT_TRUE(user.Click(kLink));  // an empty link still reacts
    EXPECT_TRUE(user.PressKeyOn(kLink, VK_SPACE));
    EXPECT_EQ(g_called, (std::vector<LONG_PTR>{42, 42}));
    // Without a callback nothing happens.
    dialog.link.SetAction(CLink::kCallback, nullptr, nullptr);
    EXPECT_TRUE(user.Click(kLink));
    EXPECT_EQ(g_called.size(), 2u);
    // Drawn in the colour of its mode, transparent, one line.
    dialog.link.SetText(u"Details");
    qw::Capture shot = qw::CaptureWindow(user.Item(kLink));
    ASSERT_EQ(shot.calls.size(), 1u);
    EXPECT_EQ(shot.calls[0].text, u"Details");
    EXPECT_EQ(shot.calls[0].color, 0xAF2705u);
    EXPECT_EQ(shot.calls[0].bkMode, TRANSPARENT);
    dialog.link.SetThemeMode(TRUE);
    EXPECT_EQ(qw::CaptureWindow(user.Item(kLink)).calls[0].color, 0x895433u);
    // The hand cursor over it.
    user.PointAt(kLink, 3, 3);
    EXPECT_EQ(qw::CurrentCursorId(), reinterpret_cast<uintptr_t>(IDC_HAND));
    EXPECT_FALSE(dialog.link.IsHot()) << "outside a popup pane it never becomes hot";
    user.Cancel();
  });
}

// A host popup pane: a popup window and nested panes down to the link's
// parent, which counts the hover changes it is told of.
class PaneWnd : public CWnd {
 public:
  int hotChanges = 0;

 protected:
  LRESULT OnHotChanged(WPARAM, LPARAM) {
    ++hotChanges;
    return 0;
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(PaneWnd, CWnd)
  ON_MESSAGE(WM_LINK_HOTCHANGED, &PaneWnd::OnHotChanged)
END_MESSAGE_MAP()

struct Pane {
  // `depth` panes below `top` (a new popup when null); the link in the last.
  Pane(HWND top, int depth) {
    if (!top) {
      popup = std::make_unique<PaneWnd>();
      popup->CreateEx(0, nullptr, u"pane", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200, nullptr, nullptr);
      top = popup->m_hWnd;
    }
    HWND parent = top;
    for (int i = 0; i < depth; ++i) {
      levels.push_back(std::make_unique<PaneWnd>());
      levels.back()->CreateEx(0, nullptr, u"", WS_CHILD | WS_VISIBLE, 0, 0, 300, 200, parent, nullptr);
      parent = levels.back()->m_hWnd;
    }
    link.Create(u"", WS_CHILD | WS_VISIBLE | SS_OWNERDRAW | SS_NOTIFY, CRect(10, 10, 110, 30),
                CWnd::FromHandle(parent), kLink);
    link.SetText(u"Request permission");
    link.SetInPopupPane(TRUE);
    link.SetAction(CLink::kCallback, nullptr, &Called);
  }
  PaneWnd& Parent() { return *levels.back(); }
  std::unique_ptr<PaneWnd> popup;
  std::vector<std::unique_ptr<PaneWnd>> levels;
  CLink link;
};

TEST_F(LinkTest, InAThemedPaneTheLinkUnderlinesWhileThePointerIsOnIt) {
  Pane pane(nullptr, 4);  // the popup is the fifth ancestor in theme mode
  pane.link.SetThemeMode(TRUE);
  qw::DialogUser user(pane.popup->m_hWnd);
  user.PointAtWindow(pane.link.m_hWnd, 5, 5);
  user.PointAtWindow(pane.link.m_hWnd, 6, 5);
  EXPECT_TRUE(pane.link.IsHot());
  EXPECT_EQ(pane.Parent().hotChanges, 1) << "told once";
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HGDIOBJ>(pane.link.SendMessage(WM_GETFONT)), sizeof font, &font);
  EXPECT_EQ(font.lfUnderline, 1);
  EXPECT_EQ(std::u16string(font.lfFaceName), u"Segoe UI");
  qw::Capture shot = qw::CaptureWindow(pane.link.m_hWnd);
  ASSERT_FALSE(shot.calls.empty());
  EXPECT_TRUE(shot.calls.back().underline);
  user.PointAway();
  EXPECT_FALSE(pane.link.IsHot());
  EXPECT_EQ(pane.Parent().hotChanges, 2);
  GetObjectW(reinterpret_cast<HGDIOBJ>(pane.link.SendMessage(WM_GETFONT)), sizeof font, &font);
  EXPECT_EQ(font.lfUnderline, 0);
  // A click hides the pane's popup, runs the action and closes the popup.
  HWND popup = pane.popup->m_hWnd;
  user.LeftClickAtWindow(pane.link.m_hWnd, 5, 5);
  EXPECT_EQ(g_called.size(), 1u);
  EXPECT_FALSE(IsWindow(popup));
}

TEST_F(LinkTest, TheWalkNeverHidesOrClosesTheHostsMainWindow) {
  HWND main = host().MainWindow();
  ASSERT_TRUE(IsWindow(main));
  Pane pane(main, 3);  // the fourth ancestor is the main window itself
  qw::DialogUser user(main);
  user.LeftClickAtWindow(pane.link.m_hWnd, 5, 5);
  EXPECT_EQ(g_called.size(), 1u);
  EXPECT_TRUE(IsWindow(main));
  EXPECT_TRUE(IsWindowVisible(main));
  // A walk that runs out of ancestors touches nothing either.
  Pane shallow(nullptr, 1);
  qw::DialogUser other(shallow.popup->m_hWnd);
  other.LeftClickAtWindow(shallow.link.m_hWnd, 5, 5);
  EXPECT_EQ(g_called.size(), 2u);
  EXPECT_TRUE(IsWindowVisible(shallow.popup->m_hWnd));
}

}  // namespace
