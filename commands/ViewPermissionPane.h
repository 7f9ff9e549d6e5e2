// The pane "Protection Policy Information" on the security page of the
// host's document properties: what the current user may do with the open
// protected document (each right allowed or not, the licence's and the
// content's expiry), and a link to ask for more.
#pragma once

#include <string>

#include "controls/Link.h"
#include "controls/SortListCtrl.h"
#include "host/host_types.h"
#include "mfc/afxwin.h"

class RightsPolicy;
class RmsSecurityContext;

inline constexpr UINT kViewPermissionTemplate = 22147;
// Sent by the pane to itself: HIWORD(wParam) the row, LOWORD nonzero when allowed.
#define WM_VIEWPERM_SETRIGHT 0x478

class CViewPermSubDlg_Ribbon : public CDialog {
 public:
  explicit CViewPermSubDlg_Ribbon(CWnd* parent);
  ~CViewPermSubDlg_Ribbon() override;

  // The document's context (not owned); set before the window is created.
  RmsSecurityContext* m_securityContext = nullptr;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void FillPolicyInformation();
  void ShowRights();
  void PrepareRequestLink();
  void CreateHostLabels();
  void ResetValues();
  LRESULT OnSetRight(WPARAM wParam, LPARAM lParam);
  LRESULT OnLinkHotChanged(WPARAM wParam, LPARAM lParam);
  void OnUserListItemChanged(NMHDR* header, LRESULT* result);
  LRESULT OnCreateWindow(WPARAM wParam, LPARAM lParam);
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);
  static void ExplainNoAddress(LONG_PTR argument);
  static void ShowRequestAddress(LONG_PTR pane);
  DECLARE_MESSAGE_MAP()

  CStatic m_title;
  CSortListCtrl m_userList;
  CStatic m_values[12];
  CLink m_requestLink;
  RightsPolicy* m_policy = nullptr;
  WStr m_allowedText = nullptr;
  WStr m_notAllowedText = nullptr;
  HostControl m_hostLabels[30] = {};
  std::u16string m_requestAddress;  // a referral neither mail nor web: shown, never opened
};

// The pane for the context as a modeless child of `parent`, created in the
// plug-in's module state; null when it cannot be made. The caller destroys
// the window and deletes the object.
CViewPermSubDlg_Ribbon* CreateViewPermissionPane(RmsSecurityContext* context, HWND parent);
