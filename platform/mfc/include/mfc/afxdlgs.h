// The common file dialog of MFC over the system's (win32/commdlg.h),
// answered by the scripted user there; property sheets and their pages over
// the system's (win32/prsht.h).
#pragma once

#include <string>
#include <vector>

#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"
#include "win32/commdlg.h"
#include "win32/prsht.h"

#define ID_APPLY_NOW IDC_APPLY_BUTTON
#define ID_WIZBACK IDC_BACK_BUTTON
#define ID_WIZNEXT IDC_NEXT_BUTTON
#define ID_WIZFINISH IDC_FINISH_BUTTON
#define AFX_IDC_TAB_CONTROL IDC_TABCONTROL

// A position in a list of MFC, as GetNextPathName walks it.
typedef struct __POSITION* POSITION;

class CFileDialog {
 public:
  // `filter` is MFC's form: "description|pattern|...||".
  explicit CFileDialog(BOOL openFileDialog, LPCWSTR defaultExtension = nullptr, LPCWSTR fileName = nullptr,
                       DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCWSTR filter = nullptr,
                       CWnd* parent = nullptr, DWORD size = 0, BOOL vistaStyle = TRUE);
  virtual ~CFileDialog() = default;
  CFileDialog(const CFileDialog&) = delete;
  CFileDialog& operator=(const CFileDialog&) = delete;

  // IDOK when the user confirmed a name, IDCANCEL otherwise.
  virtual INT_PTR DoModal();
  std::u16string GetPathName() const { return m_fileBuffer.c_str(); }
  std::u16string GetFileName() const;
  // The chosen files one by one (several with OFN_ALLOWMULTISELECT): the
  // position starts at GetStartPosition and is null after the last.
  POSITION GetStartPosition() const;
  std::u16string GetNextPathName(POSITION& position) const;
  // Gives the dialog a buffer of `length` characters for the chosen names.
  void SetFileBufferLength(size_t length);

  OPENFILENAMEW m_ofn{};

 private:
  BOOL m_open;
  std::u16string m_filter;      // NUL-separated, as the system takes it
  std::u16string m_defaultExt;  // kept for m_ofn.lpstrDefExt
  std::u16string m_fileBuffer;  // the name in and out
};

class CPropertySheet;

// A page of a property sheet or wizard: a child dialog that the sheet makes
// when it is first shown, bound to this object. What the sheet tells it
// (prsht.h) becomes the virtual calls below, with MFC's defaults: a page
// shown again refreshes its controls (UpdateData(FALSE)), a page left saves
// them (UpdateData(TRUE), whose failure keeps it), OK applies (OnApply:
// OnOK, TRUE), Cancel resets (OnReset: OnCancel). OnOK and OnCancel do not
// end anything here.
class CPropertyPage : public CDialog {
  DECLARE_DYNAMIC(CPropertyPage)

 public:
  // The tab's text is the string nIDCaption, else the template's caption.
  explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0);
  ~CPropertyPage() override;

  // PSM_CHANGED or PSM_UNCHANGED to the sheet (Apply follows it).
  void SetModified(BOOL bChanged = TRUE);
  void CancelToClose();

  virtual BOOL OnSetActive();
  virtual BOOL OnKillActive();
  virtual BOOL OnApply();
  virtual void OnReset();
  void OnOK() override;
  void OnCancel() override;
  virtual BOOL OnQueryCancel();
  // 0 goes on, -1 stays, a page's template id goes to that page.
  virtual LRESULT OnWizardBack();
  virtual LRESULT OnWizardNext();
  // FALSE keeps the wizard open.
  virtual BOOL OnWizardFinish();

  PROPSHEETPAGEW m_psp{};

 protected:
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

  bool m_bFirstSetActive = true;
  std::u16string m_caption;
  friend class CPropertySheet;
};

// A property sheet (or, with SetWizardMode or PSH_WIZARD, a wizard) over the
// pages added to it. DoModal runs it on the system's sheet, with the pages'
// templates taken from the current module state's resources; it returns the
// button that ended it (IDOK, ID_WIZFINISH) or IDCANCEL, -1 when it cannot
// be made.
class CPropertySheet : public CWnd {
  DECLARE_DYNAMIC(CPropertySheet)

 public:
  CPropertySheet();
  explicit CPropertySheet(UINT nIDCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
  explicit CPropertySheet(LPCWSTR pszCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
  ~CPropertySheet() override;

  void AddPage(CPropertyPage* pPage);
  int GetPageCount() const { return static_cast<int>(m_pages.size()); }
  CPropertyPage* GetPage(int nPage) const;
  int GetPageIndex(const CPropertyPage* pPage) const;
  CPropertyPage* GetActivePage() const;
  int GetActiveIndex() const;
  // Before the sheet exists: the page it opens on.
  BOOL SetActivePage(int nPage);
  BOOL SetActivePage(CPropertyPage* pPage);
  void SetTitle(LPCWSTR lpszText, UINT nStyle = 0);
  void SetWizardMode() { m_psh.dwFlags |= PSH_WIZARD; }
  BOOL IsWizard() const { return (m_psh.dwFlags & (PSH_WIZARD | PSH_WIZARD97)) != 0; }
  // Posted, as the system's macro does.
  void SetWizardButtons(DWORD dwFlags);
  BOOL PressButton(int nButton);
  // The sheet's tab control: an object of the sheet's, bound to it while
  // the sheet exists.
  CTabCtrl* GetTabControl() const;

  virtual INT_PTR DoModal();
  // The system's set-up (pages, tab, first page); TRUE.
  virtual BOOL OnInitDialog();

  PROPSHEETHEADERW m_psh{};

 protected:
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT HandleInitDialog(WPARAM wParam, LPARAM lParam);
  LRESULT HandleDestroy(WPARAM wParam, LPARAM lParam);

  std::vector<CPropertyPage*> m_pages;
  std::vector<PROPSHEETPAGEW> m_pageRecords;
  std::u16string m_caption;
  CWnd* m_pParentWnd = nullptr;
  int m_nModalResult = IDCANCEL;
  mutable CTabCtrl m_tabControl;

  DECLARE_MESSAGE_MAP()
};
