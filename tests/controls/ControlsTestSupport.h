// Test dialogs for the common controls: a modal dialog on one of the test
// templates whose controls are bound in OnInitDialog by the test, run by
// the scripted user; and a fixture that checks every dialog was expected.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "PluginFixture.h"
#include "mfc/afxwin.h"
#include "win32/dialog_user.h"
#include "win32/diagnostics.h"
#include "win32/gdi.h"
#include "win32/input.h"

namespace ctest {

inline constexpr UINT kEditsDialog = 9100;
inline constexpr UINT kButtonsDialog = 9101;
inline constexpr UINT kNormalImage = 9001;    // 16 x 16 red, blue centre
inline constexpr UINT kCheckedImage = 9002;   // 16 x 16 green
inline constexpr UINT kDisabledImage = 9003;  // 16 x 16 grey

class TestDialog : public CDialog {
 public:
  explicit TestDialog(UINT id) : CDialog(id) {}
  std::function<void(TestDialog&)> onInit;
  std::function<void(TestDialog&, CDataExchange*)> exchange;

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    if (onInit) onInit(*this);
    return TRUE;
  }
  void DoDataExchange(CDataExchange* pDX) override {
    CDialog::DoDataExchange(pDX);
    if (exchange) exchange(*this, pDX);
  }
};

class ControlsTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    qw::UseManualTimerClock();
    qw::ClearDialogRecords();
    qw::ClearBeeps();
  }
  void TearDown() override {
    for (const qw::DialogRecord& r : qw::DialogRecords()) {
      EXPECT_FALSE(r.unexpected) << r.templateId;
      EXPECT_FALSE(r.leftOpen) << r.templateId;
      EXPECT_TRUE(r.refused.empty()) << r.templateId << ": " << (r.refused.empty() ? "" : r.refused[0]);
    }
    EXPECT_EQ(qw::PendingDialogScripts(), 0u);
    qw::ClearDialogScripts();
    qw::UseRealTimerClock();
    qtest::PluginTest::TearDown();
  }
  // Runs the dialog with the script; its result.
  static INT_PTR Run(TestDialog& dialog, qw::DialogScript script) {
    qw::QueueDialogScript(static_cast<int>(dialog.m_nIDTemplate), std::move(script));
    return dialog.DoModal();
  }
};

// The share of a rectangle's pixels in a colour.
inline int CountColor(const qw::Capture& picture, COLORREF color, RECT area) {
  int n = 0;
  for (LONG y = area.top; y < area.bottom; ++y)
    for (LONG x = area.left; x < area.right; ++x) n += picture.Color(x, y) == color;
  return n;
}

// The bounding box of a colour in the picture; empty when it is absent.
inline RECT BoxOf(const qw::Capture& picture, COLORREF color) {
  RECT box{picture.width, picture.height, 0, 0};
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x)
      if (picture.Color(x, y) == color) {
        box.left = std::min<LONG>(box.left, x);
        box.top = std::min<LONG>(box.top, y);
        box.right = std::max<LONG>(box.right, x + 1);
        box.bottom = std::max<LONG>(box.bottom, y + 1);
      }
  if (box.right <= box.left) box = RECT{0, 0, 0, 0};
  return box;
}

}  // namespace ctest
