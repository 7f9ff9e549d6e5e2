// Run-time classes, message maps and windows of the MFC stand-in: binding
// objects to windows, routing messages through the maps, views used as
// message targets.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mfc/afxwin.h"
#include "win32/diagnostics.h"
#include "win32/dialog_user.h"

namespace {

// Checks how window messages find their handlers and how the lives of objects and windows depend
// on each other. Target logs what its message map delivers, DerivedTarget puts a map in front of
// it, and the tests compare the logs, so both the choice of handler and the order count. Text sent
// with a message is handed over with it: Text allocates the copy and OnServiceError frees it.
// Timers run on a clock moved by hand, and posted messages wait until the test pumps them.
constexpr UINT kServiceError = 0x4BC;
constexpr UINT kOpenPath = 0x4BD;
constexpr UINT kFlushLog = 0x4C7;

// A window handling a few messages of each kind.
class Target : public CWnd {
 public:
  std::vector<std::string> log;
  std::thread::id handledOn;

 protected:
  // Takes over the array in text and frees it, so it must come from new[] and the message must be
  // handled once. Three characters are read without looking at the length, so the text needs at
  // least that many; "doc.pdf" is logged as "doc". A null text logs the code alone. The result 5
  // lets the sender see that this handler answered.
  afx_msg LRESULT OnServiceError(WPARAM code, LPARAM text) {
    const auto* wide = reinterpret_cast<const WCHAR*>(text);
    log.push_back("error " + std::to_string(code) + (wide ? " " + std::string(wide, wide + 3) : ""));
    delete[] wide;
    handledOn = std::this_thread::get_id();
    return 5;
  }
  afx_msg LRESULT OnFlushLog(WPARAM, LPARAM) {
    log.push_back("flush");
    return 0;
  }
  afx_msg void OnTimer(UINT_PTR id) { log.push_back("timer " + std::to_string(id)); }
  afx_msg void OnSaveAsCopy() { log.push_back("clicked 1006"); }
  afx_msg void OnCloudChanged() { log.push_back("changed 1166"); }
  DECLARE_MESSAGE_MAP()
};

// ON_WM_TIMER names no method: it binds OnTimer by its fixed name. The last two entries answer
// notices that child controls with those ids send to this window as their parent.
BEGIN_MESSAGE_MAP(Target, CWnd)
ON_MESSAGE(kServiceError, &Target::OnServiceError)
ON_MESSAGE(kFlushLog, &Target::OnFlushLog)
ON_WM_TIMER()
ON_BN_CLICKED(1006, &Target::OnSaveAsCopy)
ON_CBN_SELCHANGE(1166, &Target::OnCloudChanged)
END_MESSAGE_MAP()

// A derived map: its own entries come first, its base's still answer.
class DerivedTarget : public Target {
 protected:
  afx_msg LRESULT OnOpenPath(WPARAM, LPARAM) {
    log.push_back("open");
    return 7;
  }
  // kFlushLog is in both maps and the derived entry wins, so Target's OnFlushLog does not run for
  // this class.
  afx_msg LRESULT OnFlushTwice(WPARAM, LPARAM) {
    log.push_back("derived flush");
    return 0;
  }
  DECLARE_MESSAGE_MAP()
};

// Naming Target as the base links the maps: kServiceError is not listed here and is found there.
BEGIN_MESSAGE_MAP(DerivedTarget, Target)
ON_MESSAGE(kOpenPath, &DerivedTarget::OnOpenPath)
ON_MESSAGE(kFlushLog, &DerivedTarget::OnFlushTwice)
END_MESSAGE_MAP()

WCHAR* Text(const char16_t* text) {
  const size_t n = std::char_traits<char16_t>::length(text);
  auto* copy = new WCHAR[n + 1];
  std::char_traits<char16_t>::copy(copy, text, n + 1);
  return copy;
}

class MfcWindows : public ::testing::Test {
 protected:
  void SetUp() override { qw::UseManualTimerClock(); }
  // Messages still queued are handled before the real clock returns, so they do not reach the next
  // test.
  void TearDown() override {
    qw::PumpMessages();
    qw::UseRealTimerClock();
  }
};

TEST_F(MfcWindows, MessagesGoThroughTheMapAndTheRestToTheWindowsProcedure) {
  DerivedTarget target;
  ASSERT_TRUE(target.CreateEx(0, nullptr, u"Target", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr));
  EXPECT_EQ(CWnd::FromHandlePermanent(target.m_hWnd), &target);
  EXPECT_EQ(target.SendMessage(kServiceError, 2, reinterpret_cast<LPARAM>(Text(u"abc"))), 5);
  EXPECT_EQ(target.SendMessage(kOpenPath), 7);
  target.SendMessage(kFlushLog);
  // Not in the map: the window's own procedure keeps its text.
  EXPECT_EQ(target.SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(u"Renamed")), TRUE);
  WCHAR text[16];
  target.GetWindowText(text, 16);
  EXPECT_EQ(std::u16string(text), u"Renamed");
  EXPECT_EQ(target.SendMessage(WM_USER + 9), 0);

  CButton box;
  ASSERT_TRUE(box.Create(u"&Save", WS_VISIBLE | BS_AUTOCHECKBOX, CRect(0, 0, 80, 10), &target, 1006));
  CComboBox cloud;
  ASSERT_TRUE(cloud.Create(WS_VISIBLE | CBS_DROPDOWNLIST, CRect(0, 20, 80, 80), &target, 1166));
  cloud.AddString(u"Commercial");
  cloud.AddString(u"GCC High");
  target.ShowWindow(SW_SHOWNA);
  qw::DialogUser user(target.m_hWnd);
  EXPECT_TRUE(user.SetChecked(1006, true));
  EXPECT_EQ(box.GetCheck(), BST_CHECKED);
  EXPECT_TRUE(user.Choose(1166, u"GCC High"));
  EXPECT_EQ(cloud.GetCurSel(), 1);

  EXPECT_EQ(target.SetTimer(9, 100), 9u);
  // Moves the clock by exactly the timer's period, so it is due once; the pump then delivers
  // WM_TIMER.
  qw::AdvanceTimerClock(100);
  qw::PumpMessages();
  target.KillTimer(9);
  EXPECT_EQ(target.log, (std::vector<std::string>{"error 2 abc", "open", "derived flush", "clicked 1006",
                                                  "changed 1166", "timer 9"}));
}

TEST_F(MfcWindows, MessagesPostedByAWorkerAreHandledOnTheWindowsThread) {
  Target target;
  ASSERT_TRUE(target.CreateEx(0, nullptr, u"Target", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
  HWND hWnd = target.m_hWnd;
  std::thread worker([hWnd] {
    // Ownership of the text travels with the message; the handler frees it when the test's thread
    // pumps.
    EXPECT_TRUE(PostMessageW(hWnd, kServiceError, 1, reinterpret_cast<LPARAM>(Text(u"doc.pdf"))));
    EXPECT_TRUE(PostMessageW(hWnd, kFlushLog, 0, 0));
  });
  worker.join();
  // Posting only queues: the worker has ended, yet nothing is handled until the window's own
  // thread pumps.
  EXPECT_TRUE(target.log.empty());
  EXPECT_EQ(qw::PumpMessages(), 2u);
  EXPECT_EQ(target.log, (std::vector<std::string>{"error 1 doc", "flush"}));
  EXPECT_EQ(target.handledOn, std::this_thread::get_id());
}

// The message window's kind: a view made by dynamic creation, never shown.
bool g_viewDeleted = false;

class MessageView : public CView {
  DECLARE_DYNCREATE(MessageView)

 protected:
  // Protected, so outside code makes views through CreateObject on the heap, as an object that
  // deletes itself requires.
  MessageView() = default;
  ~MessageView() override { g_viewDeleted = true; }
  void OnDraw(CDC*) override {}
};

IMPLEMENT_DYNCREATE(MessageView, CView)

TEST_F(MfcWindows, AViewBelowTheDesktopIsFoundByNameAndDeletesItselfWithItsWindow) {
  for (bool byDelete : {true, false}) {
    SCOPED_TRACE(byDelete ? "deleting the object" : "destroying the window");
    g_viewDeleted = false;
    CObject* made = RUNTIME_CLASS(MessageView)->CreateObject();
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(made->IsKindOf(RUNTIME_CLASS(CView)));
    EXPECT_TRUE(made->IsKindOf(RUNTIME_CLASS(CWnd)));
    EXPECT_FALSE(made->IsKindOf(RUNTIME_CLASS(CDialog)));
    EXPECT_STREQ(made->GetRuntimeClass()->m_lpszClassName, "MessageView");
    auto* view = static_cast<CView*>(made);
    ASSERT_TRUE(view->Create(nullptr, u"MessageWnd", 0x40000, CRect(0, 0, 0, 0), CWnd::GetDesktopWindow(), 0, nullptr));
    HWND hWnd = view->m_hWnd;
    EXPECT_EQ(view->GetStyle(), WS_CHILD | 0x40000u);
    EXPECT_EQ(::GetParent(hWnd), GetDesktopWindow());
    EXPECT_EQ(FindWindowW(nullptr, u"MessageWnd"), hWnd);
    EXPECT_FALSE(view->IsWindowVisible());
    // Each way must trigger the other: the destructor destroys the window, and the window's end
    // deletes the object. After this only the saved hWnd and the flag may be used, not view.
    if (byDelete)
      delete view;
    else
      ::DestroyWindow(hWnd);
    EXPECT_TRUE(g_viewDeleted);
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_EQ(FindWindowW(nullptr, u"MessageWnd"), nullptr);
  }
  EXPECT_EQ(RUNTIME_CLASS(CWnd)->CreateObject(), nullptr);  // not dynamically creatable
}

TEST_F(MfcWindows, ObjectsBindToWindowsOnceAndOthersGetTemporaryObjects) {
  HWND raw = CreateWindowExW(0, u"QueltFrame", u"Raw", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(raw, nullptr);
  CWnd* temporary = CWnd::FromHandle(raw);
  ASSERT_NE(temporary, nullptr);
  EXPECT_EQ(temporary->m_hWnd, raw);
  EXPECT_EQ(CWnd::FromHandle(raw), temporary);
  EXPECT_EQ(CWnd::FromHandlePermanent(raw), nullptr);
  {
    CWnd bound;
    EXPECT_TRUE(bound.Attach(raw));
    // A window takes one object and an object one window, so both attempts are refused and the
    // first binding stays.
    CWnd second;
    EXPECT_FALSE(second.Attach(raw));
    EXPECT_FALSE(bound.Attach(raw));
    EXPECT_EQ(CWnd::FromHandle(raw), &bound);
    EXPECT_EQ(bound.Detach(), raw);
    EXPECT_EQ(bound.m_hWnd, nullptr);
  }
  EXPECT_TRUE(IsWindow(raw));  // a detached object leaves its window alone
  {
    CWnd owner;
    ASSERT_TRUE(owner.Attach(raw));
  }
  EXPECT_FALSE(IsWindow(raw));  // a bound object takes its window with it
  EXPECT_EQ(CWnd::FromHandle(nullptr), nullptr);
  EXPECT_EQ(CWnd::GetDesktopWindow()->m_hWnd, GetDesktopWindow());
}

// Refuses its window in WM_CREATE.
class Refusing : public CWnd {
 public:
  // Counts the calls of PostNcDestroy.
  int destroyedAt = 0;

 protected:
  afx_msg int OnCreate(LPCREATESTRUCTW) { return -1; }
  void PostNcDestroy() override { ++destroyedAt; }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(Refusing, CWnd)
ON_WM_CREATE()
END_MESSAGE_MAP()

TEST_F(MfcWindows, AWindowRefusedAtCreationLeavesTheObjectUnbound) {
  const size_t windows = qw::WindowCount(), hooks = qw::HookCount();
  Refusing refusing;
  // The -1 from OnCreate makes creation fail: the window is destroyed, PostNcDestroy runs once,
  // and the handle is cleared before CreateEx returns.
  EXPECT_FALSE(refusing.CreateEx(0, nullptr, u"No", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr));
  EXPECT_EQ(refusing.m_hWnd, nullptr);
  EXPECT_EQ(refusing.destroyedAt, 1);
  EXPECT_EQ(qw::WindowCount(), windows);
  EXPECT_EQ(qw::HookCount(), hooks);
  CWnd child;  // a child needs a parent: refused before any message
  EXPECT_FALSE(child.Create(nullptr, u"", 0, CRect(), nullptr, 1));
  EXPECT_EQ(qw::HookCount(), hooks);
}

TEST_F(MfcWindows, SubclassingAControlRoutesItsMessagesUntilUnsubclassed) {
  Target parent;
  ASSERT_TRUE(parent.CreateEx(0, nullptr, u"Parent", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
  // For a child window the menu argument carries the control id, which the parent's map matches.
  HWND raw = CreateWindowExW(0, WC_BUTTONW, u"x", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 0, 0, 5, 5, parent.m_hWnd,
                             reinterpret_cast<HMENU>(1006), nullptr, nullptr);
  Target control;
  ASSERT_TRUE(control.SubclassWindow(raw));
  EXPECT_FALSE(control.SubclassWindow(raw));
  EXPECT_EQ(control.SendMessage(kFlushLog), 0);
  EXPECT_EQ(control.log, (std::vector<std::string>{"flush"}));
  // What the map does not take still reaches the button.
  control.SendMessage(BM_CLICK);
  EXPECT_EQ(control.SendMessage(BM_GETCHECK), BST_CHECKED);
  // The click notice goes to the parent, not to the control, although both are Targets with an
  // entry for 1006.
  EXPECT_EQ(parent.log, (std::vector<std::string>{"clicked 1006"}));
  EXPECT_EQ(control.UnsubclassWindow(), raw);
  ::SendMessageW(raw, kFlushLog, 0, 0);
  // Still 1: after unsubclassing, the message goes to the button's own procedure and skips the
  // map.
  EXPECT_EQ(control.log.size(), 1u);
  EXPECT_EQ(::SendMessageW(raw, BM_GETCHECK, 0, 0), BST_CHECKED);
}

}  // namespace
