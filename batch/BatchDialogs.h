// The dialogs of batch protection: the add-files dialog that builds and
// checks the list of files, its output options, the choice of issuer and
// template, and the report of the files that failed; and the batch command
// that runs them around the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/BatchFileList.h"
#include "batch/BatchRun.h"
#include "mfc/afxcmn.h"
#include "mfc/afxdlgs.h"
#include "mfc/afxwin.h"

inline constexpr UINT kBatchAddFilesTemplate = 1230;
inline constexpr UINT kBatchOutputTemplate = 1231;
inline constexpr UINT kBatchTemplateChoiceTemplate = 1233;
inline constexpr UINT kBatchErrorsTemplate = 22152;
inline constexpr UINT kBatchAddMenu = 1273;

// Controls and commands, for the scripted user.
enum BatchControl : int {
  kBatchAddButton = 22130,
  kBatchCountLabel = 22131,
  kBatchFileList = 22133,
  kBatchMoveUp = 22134,
  kBatchMoveDown = 22135,
  kBatchRemove = 22136,
  kBatchOutputOptions = 22138,
  kBatchAddFilesCommand = 40005,
  kBatchAddFolderCommand = 40006,
  kOutputSameFolder = 22140,
  kOutputChosenFolder = 22141,
  kOutputInfoIcon = 22196,
  kOutputBrowse = 22142,
  kOutputFolderEdit = 22143,
  kChoiceTemplates = 22199,
  kChoiceIssuers = 22200,
  kErrorsTree = 22195,
};

// The file dialog of Add Files, with the host's document-management
// connectors added.
class CBatchEncryptFileDialog : public CFileDialog {
 public:
  CBatchEncryptFileDialog(const WCHAR* filter, CWnd* parent);
  // Hands a connector control's notification to the host.
  void OnItemSelected(DWORD controlId, DWORD itemId);
};

class CQX_ToolTipCtrl : public CToolTipCtrl {
 public:
  ~CQX_ToolTipCtrl() override = default;
  BOOL Create(CWnd* owner, DWORD style);
  // One tool per window: a window registered before loses its old tool.
  void SetTool(CWnd* window, const WCHAR* text, const RECT& rect, UINT toolId);
  void RelayEvent(MSG* msg);

 private:
  CWnd* m_owner = nullptr;
  std::vector<CWnd*> m_tools;
};

class CDlgBatchEncryptOutput : public CDialog {
  DECLARE_DYNAMIC(CDlgBatchEncryptOutput)

 public:
  explicit CDlgBatchEncryptOutput(CWnd* parent);
  ~CDlgBatchEncryptOutput() override;

  std::u16string m_folder;  // empty: next to each source

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  BOOL OnInitDialog() override;
  afx_msg void OnBrowse();
  afx_msg void OnChooseFolder();
  afx_msg void OnChooseSameFolder();
  afx_msg void OnDestroy();
  afx_msg LRESULT OnNcCreate(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  void ReopenFolder();
  HANDLE m_folderHandle;
  CQX_ToolTipCtrl m_tooltip;
};

class CDlgBatchEncryptAddFiles : public CDialog {
  DECLARE_DYNAMIC(CDlgBatchEncryptAddFiles)

 public:
  explicit CDlgBatchEncryptAddFiles(CWnd* parent);
  ~CDlgBatchEncryptAddFiles() override;

  std::vector<BatchFileEntry> m_entries;  // filled by OK, in list order
  kiv::CKZ_ListCtrl<CDlgBatchEncryptAddFiles> m_fileList;

  // The list's callbacks.
  static bool PrepareEntry(CDlgBatchEncryptAddFiles* dialog, const std::u16string& path);
  static void AttachEntry(CDlgBatchEncryptAddFiles* dialog, int row, const std::u16string& path);

  // 0, 1 (a portfolio) or -1 (cannot be opened).
  int CheckPortfolio(const std::u16string& path);
  // The entry for a PDF that passes every check, else null (its message shown).
  BatchFileEntry* CheckPdfFile(const std::u16string& path);

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  afx_msg void OnAddMenu();
  afx_msg void OnAddFiles();
  afx_msg void OnAddFolder();
  afx_msg void OnOutputOptions();
  afx_msg void OnMoveUp();
  afx_msg void OnMoveDown();
  afx_msg void OnRemove();
  afx_msg void OnListFocus(NMHDR* header, LRESULT* result);
  afx_msg void OnListChanged(NMHDR* header, LRESULT* result);
  afx_msg void OnDeleteRow(NMHDR* header, LRESULT* result);
  afx_msg LRESULT OnNcCreate(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  void UpdateButtons();
  void SetMoveButtons();
  void UpdateCount(int rows);
  // The open document of the path among the host's, or null.
  HostDocument FindOpenDocument(const std::u16string& path);
  bool ReaderEdition();
  void ReleaseEntry(BatchFileEntry& entry);

  BYTE m_fromConnector = 0;
  BatchFileEntry* m_pending = nullptr;
  std::u16string m_outputFolder;
  HANDLE m_folderHandle;
};

// An owner-drawn list box with separator rows that keeps its horizontal
// scroll range as wide as its widest item.
class CListBoxEx : public CListBox {
 public:
  ~CListBoxEx() override = default;
  int AddString(const WCHAR* text);
  void DrawItem(LPDRAWITEMSTRUCT item) override;
  // A row's height: 20 for a row with text, 5 for the separator (at 96
  // pixels per inch). The stand-in's list box draws every row at its one
  // item height.
  int MeasureItem(int row) const;
  virtual void DrawItemBackground(CDC* dc, const CRect& rect, bool selected);
  virtual void DrawItemText(CDC* dc, const CRect& rect, const WCHAR* text);
  virtual void EraseBackground(CDC* dc);

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  int m_widestItem = 0;
  int m_itemMargin = 0;
};

// One issuer of the template choice, with its rows once shown.
struct TemplateIssuer {
  std::u16string name;
  std::u16string intranetUrl;
  std::u16string extranetUrl;
  std::vector<BatchTemplate> templates;
  bool loaded = false;
};

class CDlgBatchSelectTemplate : public CDialog {
  DECLARE_DYNAMIC(CDlgBatchSelectTemplate)

 public:
  explicit CDlgBatchSelectTemplate(CWnd* parent);
  ~CDlgBatchSelectTemplate() override;

  BatchTemplate m_chosen;  // kind 0 until Start Encryption

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  afx_msg void OnIssuerChanged();
  afx_msg void OnTemplateChanged();
  afx_msg LRESULT OnNcCreate(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  void LoadIssuers();
  void LoadIssuerTemplates(TemplateIssuer& issuer);
  void ShowTemplates(TemplateIssuer& issuer);

  CListBoxEx m_issuersList;
  CListBoxEx m_templatesList;
  std::vector<TemplateIssuer> m_issuers;
  int32_t m_lastTemplateRow = -1;
  BOOL m_upPressed = FALSE;
  BOOL m_downPressed = FALSE;
};

class CDlgBatchEncrypt_Error : public CDialog {
  DECLARE_DYNAMIC(CDlgBatchEncrypt_Error)

 public:
  explicit CDlgBatchEncrypt_Error(CWnd* parent);
  ~CDlgBatchEncrypt_Error() override;
  INT_PTR ShowErrors(const std::vector<BatchError>& errors);

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  afx_msg LRESULT OnNcCreate(WPARAM, LPARAM);
  DECLARE_MESSAGE_MAP()

 private:
  CTreeCtrl m_tree;
  std::vector<BatchError> m_errors;
};

// The ribbon's Batch Encrypt: the dialogs, the run, the clean-up and the
// report.
void RunBatchEncryptCommand();
