/*
 * Runs two modal warnings and hands back the user's answer. Each Show function enters the
 * plug-in's module state, runs its dialog and leaves the state again, so no path may return in
 * between. Both dialogs share PrepareWarning for translation, host preparation and title. The
 * format warning also reads a stored preference before it appears and can write it afterwards.
 */
#include "commands/WarningDialogs.h"

#include "shell/DialogLayout.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/controls.h"
#include "win32/text.h"

namespace {

constexpr int kMessageControl = 1103;
constexpr int kRedactionIconControl = 1153;
constexpr int kDontShowAgainControl = 1085;
constexpr UINT kFormatWarningString = 1167;
constexpr char kSettingSection[] = "RMS\\Setting";
constexpr char kDontShowPreference[] = "DonotShowFormatWarning";
// The stand-in screen has 96 logical pixels per inch.
constexpr double kScreenScale = 1.0;

// Needs a live window, so both OnInitDialog overrides call it after the base class. The title is
// set last, so it replaces whatever caption the template or its translation brought.
void PrepareWarning(CDialog& dialog, UINT templateId) {
  HostLangTranslateDialog(g_resourceProvider, dialog.m_hWnd, templateId);
  HostUIPrepareDialog(dialog.m_hWnd);
  CHostWideString title;
  GetAppTitle(title);
  dialog.SetWindowText(title.Text() ? title.Text() : u"");
  // The information sign (icon 1084) at this size; the module carries no
  // icon images yet, so the static stays empty.
  (void)WarningIconSize(kScreenScale);
}

}  // namespace

int WarningIconSize(double scale) {
  if (scale < 1.2) return 32;
  if (scale < 2.0) return 48;
  return 80;
}

// ---- the redaction warning

IMPLEMENT_DYNAMIC(CProtectRedationWarningDlg, CDialog)

BEGIN_MESSAGE_MAP(CProtectRedationWarningDlg, CDialog)
  ON_MESSAGE(WM_NCCREATE, &CProtectRedationWarningDlg::OnNcCreate)
END_MESSAGE_MAP()

CProtectRedationWarningDlg::CProtectRedationWarningDlg(CWnd* parent)
    : CDialog(kProtectRedactionWarningTemplate, parent) {}

CProtectRedationWarningDlg::~CProtectRedationWarningDlg() = default;

void CProtectRedationWarningDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kMessageControl, m_messageStatic);
}

BOOL CProtectRedationWarningDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  PrepareWarning(*this, kProtectRedactionWarningTemplate);
  m_messageStatic.SetWindowText(m_message.c_str());
  (void)kRedactionIconControl;
  return TRUE;
}

// The default handling runs first, as the argument, and its result is handed on to the mirroring.
LRESULT CProtectRedationWarningDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

// ---- the format warning

IMPLEMENT_DYNAMIC(CFormatWarningDlg, CDialog)

BEGIN_MESSAGE_MAP(CFormatWarningDlg, CDialog)
  ON_BN_CLICKED(IDOK, &CFormatWarningDlg::OnOkClicked)
  ON_MESSAGE(WM_NCCREATE, &CFormatWarningDlg::OnNcCreate)
END_MESSAGE_MAP()

CFormatWarningDlg::CFormatWarningDlg(CWnd* parent) : CDialog(kFormatWarningTemplate, parent) {}

CFormatWarningDlg::~CFormatWarningDlg() = default;

void CFormatWarningDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Check(pDX, kDontShowAgainControl, m_dontShowAgain);
}

BOOL CFormatWarningDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  PrepareWarning(*this, kFormatWarningTemplate);
  SetDlgItemTextW(m_hWnd, kMessageControl, LoadResText(kFormatWarningString).c_str());
  return TRUE;
}

LRESULT CFormatWarningDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

void CFormatWarningDlg::OnOkClicked() {
  // The tick has to reach m_dontShowAgain while the window still exists; ShowFormatWarning reads
  // the member after DoModal has returned.
  UpdateData(TRUE);
  EndDialog(IDOK);
}

// ---- running them

INT_PTR ShowProtectRedactionWarning(const WCHAR* format, const WCHAR* policyName) {
  theApp.EnterPluginModuleState();
  CProtectRedationWarningDlg dialog(nullptr);
  // Filled before DoModal, because OnInitDialog copies it into the static once. A null format or
  // name counts as an empty text.
  dialog.m_message = qw::FormatWide(format ? format : u"", policyName ? policyName : u"");
  const INT_PTR result = dialog.DoModal();
  theApp.LeavePluginModuleState();
  return result;
}

INT_PTR ShowFormatWarning() {
  theApp.EnterPluginModuleState();
  // Equal to IDOK, so a suppressed warning answers as if the user had agreed.
  INT_PTR result = 1;
  if (HostAppGetPrefInt(kSettingSection, kDontShowPreference) == 0) {
    CFormatWarningDlg dialog(nullptr);
    result = dialog.DoModal();
    // A tick counts only together with OK: after a cancel the preference stays 0 and the warning
    // comes back next time.
    if (result == IDOK && dialog.m_dontShowAgain) HostAppSetPrefInt(kSettingSection, kDontShowPreference, 1);
  }
  theApp.LeavePluginModuleState();
  return result;
}
