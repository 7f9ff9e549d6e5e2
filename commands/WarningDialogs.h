// The two warnings before a protection whose result readers see
// differently: a Protect Redactions protection, and a file with a dynamic
// watermark or extended rights that only the maker's products open.
#pragma once

#include <cstdint>
#include <string>

#include "mfc/afxwin.h"

inline constexpr UINT kProtectRedactionWarningTemplate = 1226;
inline constexpr UINT kFormatWarningTemplate = 1083;

class CProtectRedationWarningDlg : public CDialog {
  DECLARE_DYNAMIC(CProtectRedationWarningDlg)

 public:
  explicit CProtectRedationWarningDlg(CWnd* parent = nullptr);
  ~CProtectRedationWarningDlg() override;

  std::u16string m_message;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);

  CStatic m_messageStatic;

  DECLARE_MESSAGE_MAP()
};

class CFormatWarningDlg : public CDialog {
  DECLARE_DYNAMIC(CFormatWarningDlg)

 public:
  explicit CFormatWarningDlg(CWnd* parent = nullptr);
  ~CFormatWarningDlg() override;

  int m_dontShowAgain = 0;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);
  void OnOkClicked();

  DECLARE_MESSAGE_MAP()
};

// The dialog's result: IDOK (1) to go on, IDCANCEL (2) when the user cancels.
// `format` holds one "%s" for the policy's name.
INT_PTR ShowProtectRedactionWarning(const WCHAR* format, const WCHAR* policyName);
// 1 to go on (also when the user switched the warning off); anything else
// when the dialog was closed otherwise.
INT_PTR ShowFormatWarning();

// The icon size of the warnings for the screen's scale (logical pixels per
// inch / 96): 32 below 1.2, 48 below 2.0, 80 from 2.0.
int WarningIconSize(double scale);
