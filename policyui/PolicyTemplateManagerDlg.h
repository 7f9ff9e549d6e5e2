// The custom templates of the store, created, edited and deleted; every
// change goes to the ribbon's template drop-downs at once.
#pragma once

#include <memory>

#include "controls/PngControls.h"
#include "mfc/afxwin.h"
#include "msipc/msipc.h"
#include "policyui/SortListCtrlV2.h"
#include "policyui/TemplateStore.h"

inline constexpr UINT kTemplateManagerTemplate = 1033;

class CPolicyTemplateManagerDlg : public CDialog {
  DECLARE_DYNAMIC(CPolicyTemplateManagerDlg)

 public:
  explicit CPolicyTemplateManagerDlg(CWnd* parent = nullptr);
  ~CPolicyTemplateManagerDlg() override;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;

  afx_msg void OnItemchangedTemplateList(NMHDR* pNMHDR, LRESULT* pResult);
  afx_msg void OnDblclkTemplateList(NMHDR* pNMHDR, LRESULT* pResult);
  afx_msg void OnClickedCreate();
  afx_msg void OnClickedEdit();
  afx_msg void OnClickedDelete();
  afx_msg void OnClickedRefresh();
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);

  void InitColumns();
  void FillTemplateList();
  void UpdateButtons();
  void InitBanner();
  void AddTemplateRow(const std::u16string& path);
  void EditRow(int row);
  void TakeFirstIssuer();

  TemplateStore m_store;
  // The issuer list the issuer belongs to, held while the dialog uses it.
  std::shared_ptr<const IPC_TEMPLATE_ISSUER_LIST> m_issuers;
  const IPC_TEMPLATE_ISSUER* m_issuer = nullptr;
  HFONT m_bannerFont = nullptr;
  CPolicyTemplateSortListCtrlV2 m_list;
  CPNGButton m_refresh;
  CButton m_create, m_edit, m_delete;
  CPNGStatic m_banner;

  DECLARE_MESSAGE_MAP()
};

// Runs the manager over the owner; its result.
INT_PTR ShowTemplateManager(HWND owner);
