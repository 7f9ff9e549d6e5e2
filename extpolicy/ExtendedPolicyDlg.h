// The dialog "Extended Policy": the IPv4 range the document may be used
// from, the pages that may be shown, and the allowed numbers of opens and
// prints of an ad-hoc policy. The more-options dialog hands in the current
// values as texts and takes back the checks, the texts and the
// "QXRMSExtension" value for the publishing licence.
#pragma once

#include <cstdint>
#include <string>

#include "controls/NumericEdits.h"
#include "extpolicy/ExtendedPolicyValues.h"
#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"

inline constexpr UINT kExtendedPolicyTemplate = 22148;

class CExtendedPolicyDlg : public CDialog {
 public:
  explicit CExtendedPolicyDlg(CWnd* parent = nullptr);
  ~CExtendedPolicyDlg() override;

  // Set by the caller before DoModal; read after IDOK.
  std::u16string m_result;  // the "QXRMSExtension" value; empty when no right was built
  std::u16string m_openCount;
  std::u16string m_printCount;
  std::u16string m_pages;
  std::u16string m_ipFrom;
  std::u16string m_ipTo;
  int m_modified = 0;
  int m_pageCheck = 0;
  int m_openCheck = 0;
  int m_printCheck = 0;
  int m_ipCheck = 0;
  int m_showCounts = 1;  // 0 hides the two count rows (so does extended rights off plug-in wide)
  // The pages of the document the policy is for (0: not known, pages are
  // then checked only for their form). Taken from the active document when
  // the caller leaves it 0.
  int32_t m_pageCount = 0;

  // The values as one record (the texts and checks above).
  ExtendedPolicyValues Values() const;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void InitControls();
  void OnBnClickedOk();
  void OnIpCheck();
  void OnPageCheck();
  void OnOpenCheck();
  void OnPrintCheck();
  void OnFieldChanged();
  void OnOpenCountChanged();
  void OnPrintCountChanged();
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);
  std::u16string BuildRightInfoText() const;

  CIPAddressCtrl m_ipFromCtrl;
  CIPAddressCtrl m_ipToCtrl;
  CPageNoInputEdit m_pageEdit;

  DECLARE_MESSAGE_MAP()

 private:
  void TakeControls();
  void ClearLeadingZero(int id);
};
