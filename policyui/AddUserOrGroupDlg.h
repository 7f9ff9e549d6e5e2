// The dialog "Add Users or Groups" of a custom template's users and rights:
// e-mail addresses of users or groups (typed, or from the address book), or
// Anyone.
#pragma once

#include <string>

#include "com/outlook.h"
#include "mfc/afxwin.h"

inline constexpr UINT kAddUserOrGroupTemplate = 1042;

class CAddUserOrGroupDlg : public CDialog {
  DECLARE_DYNAMIC(CAddUserOrGroupDlg)

 public:
  explicit CAddUserOrGroupDlg(CWnd* parent = nullptr);
  ~CAddUserOrGroupDlg() override;

  int m_anyone = 0;            // 1: Anyone is chosen; 0: the addresses are
  std::u16string m_addresses;  // as typed, ';'-separated
  outlook::_Application* m_outlook = nullptr;  // a reference the dialog releases

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void UpdateControls();
  void OnAnyone();
  void OnAddresses();
  void OnAddressesChanged();
  void OnBrowse();
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);
  DECLARE_MESSAGE_MAP()

  CEdit m_addressEdit;

 private:
  std::u16string EditText() const;
  void EnableOk();
};
