// What the pages of the custom-template wizard and editor share: the
// wizard flag, the client size they were made at and their font (children
// keep their places in proportion when the page is resized), the wizard's
// step, and the editor's first test on OK (the expiration date).
#pragma once

#include <cstdint>

#include "mfc/afxdlgs.h"

class RightsPolicy;
class RightsTemplateRecord;

// A page tells the wizard its step: wParam 0, lParam the step in both halves.
inline constexpr UINT kWizardStepMessage = WM_USER + 500;

class CTemplateEditPage : public CPropertyPage {
  DECLARE_DYNAMIC(CTemplateEditPage)

 public:
  CTemplateEditPage(UINT templateId, int step);
  ~CTemplateEditPage() override;

  // 1 in the wizard, 0 in the editor.
  int m_wizard = 0;
  // Null until the page has made it.
  HFONT GetPageFont() const { return m_font; }
  // What the page keeps goes into the policy the template is made from: 0
  // without a policy, else 1.
  virtual int32_t WriteToPolicy(RightsPolicy* policy) const = 0;
  // Editor only: the page takes its part of the template being edited.
  virtual void LoadFromTemplate(const RightsTemplateRecord* tpl) = 0;

 protected:
  // CDialog's set-up, the host's translation and preparation, SetUpPage,
  // and the client size remembered; TRUE.
  BOOL OnInitDialog() override;
  virtual void SetUpPage() {}
  // In the wizard: the page placed, its buttons, its step and the tab title.
  BOOL OnSetActive() override;
  virtual void UpdateWizardButtons() {}
  // The expiration date first (its refusal shows the expiration tab), then
  // ApplyChecks, then the base behaviour.
  BOOL OnApply() override;
  virtual BOOL ApplyChecks() { return TRUE; }
  ULONG GetGestureStatus(CPoint) override { return 0; }

  // A user's change: marked in the editor, the buttons again in the wizard.
  void NoteChange();
  void MarkChangedInEditor() {
    if (!m_wizard) SetModified();
  }
  void PostWizardButtons(DWORD flags);
  CPropertySheet* Sheet() const;
  // Controls that keep their horizontal place and width when the page is resized.
  virtual bool KeepsHorizontalPlace(int) const { return false; }

  afx_msg void OnSize(UINT nType, int cx, int cy);
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);

  UINT m_pageTemplate;
  int m_step;
  RECT m_clientRect{};
  HFONT m_font = nullptr;

  DECLARE_MESSAGE_MAP()
};

// Sends WM_SETFONT (with redraw) to the dialog's control when it exists.
void SetDlgItemFont(HWND dialog, int controlId, HFONT font);
// The wizard's page goes right of the step panel and below the banner.
void PlaceWizardPage(HWND page);
// The wizard's tab title for the shown page.
void SetWizardTabTitle(HWND sheet);
// The screen's scale at the window: its LOGPIXELSX / 96.
double ScreenScaleOf(HWND window);
