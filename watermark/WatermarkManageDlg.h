// The watermark manager: every profile of the watermark folder as a tree
// with its markups as children, the buttons that create, import, export and
// delete profiles and add, edit and delete markups, renaming by editing a
// label, and the preview of the selection. The protection commands run it
// to manage the profiles, or to choose the profile of a protection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shell/DialogLayout.h"
#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"
#include "watermark/WatermarkPreview.h"
#include "watermark/WatermarkProfiles.h"

inline constexpr UINT kWatermarkManagerTemplate = 149;
inline constexpr UINT kExportWatermarkTemplate = 175;

// The manager's controls.
inline constexpr int kProfileTreeControl = 1084;
inline constexpr int kNewProfileButton = 1079;
inline constexpr int kAddMarkupButton = 1080;
inline constexpr int kEditMarkupButton = 1011;
inline constexpr int kDeleteButton = 1081;
inline constexpr int kImportButton = 1082;
inline constexpr int kExportButton = 1083;
inline constexpr int kManagerPreviewControl = 1087;
inline constexpr int kExportXmlRadio = 1076;
inline constexpr int kExportEncodedRadio = 1077;

// The tree: a double click on an item opens its label for editing.
class CProfileTreeCtrl : public CTreeCtrl {
 public:
  HTREEITEM m_doubleClicked = nullptr;

 protected:
  afx_msg void OnLButtonDblClk(UINT flags, CPoint point);
  DECLARE_MESSAGE_MAP()
};

// How a profile is exported: 0 its XML file, 1 the encoded form.
class CExportWatermarkDlg : public CDialog {
 public:
  explicit CExportWatermarkDlg(CWnd* parent = nullptr);
  int m_choice = 0;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);
  DECLARE_MESSAGE_MAP()
};

class CWatermarkManageDlg : public CDialog {
 public:
  explicit CWatermarkManageDlg(CWnd* parent = nullptr);
  ~CWatermarkManageDlg() override;

  // After OK: the chosen profile's file path and its whole XML text.
  void GetSelection(std::u16string* path, std::u16string* markupText) const;
  // The labels of the markups of the selection's profile, and the place of
  // the selected markup among them (-1 when a profile is selected).
  void SelectedProfileLabels(std::vector<std::u16string>* labels, int32_t* selectedMarkup) const;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

  void OnNewProfile();
  void OnAdd();
  void OnEdit();
  void OnDelete();
  void OnImport();
  void OnExport();
  void OnSelChanged(NMHDR* header, LRESULT* result);
  void OnBeginLabelEdit(NMHDR* header, LRESULT* result);
  void OnEndLabelEdit(NMHDR* header, LRESULT* result);
  void OnTreeDoubleClick(NMHDR* header, LRESULT* result);
  LRESULT OnDrawItem(WPARAM wParam, LPARAM lParam);
  LRESULT OnVScroll(WPARAM wParam, LPARAM lParam);
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);
  DECLARE_MESSAGE_MAP()

 private:
  // One tree item: a profile (with its file and markup object) or a markup.
  struct CTreeItem {
    HTREEITEM item = nullptr;
    int32_t entry = 0;  // 0 profile, 1 markup
    std::unique_ptr<WatermarkProfile> profile;
  };

  CTreeItem* NodeOf(HTREEITEM item) const;
  // The profile of an item: the item's own, or its parent's for a markup.
  CTreeItem* ProfileNodeOf(HTREEITEM item) const;
  // A markup's place among its profile's children: its index in the profile.
  int32_t MarkupIndexOf(HTREEITEM item) const;
  HTREEITEM AddProfileToTree(std::unique_ptr<WatermarkProfile> profile);
  HTREEITEM AddMarkupItem(HTREEITEM profileItem, const std::u16string& name);
  void FreeNode(HTREEITEM item);
  void EnableForSelection(HTREEITEM item);
  void EnableButtons(bool add, bool edit, bool remove, bool exportProfile, bool ok);
  int32_t Ask(UINT id, const std::u16string& label);
  void ReleasePreview();

  CProfileTreeCtrl m_tree;
  std::vector<std::unique_ptr<CTreeItem>> m_nodes;
  std::unique_ptr<CMemPreview> m_preview;
  bool m_editingLabel = false;
  std::u16string m_resultText;
  std::u16string m_resultPath;
};

// Empty, or spaces only: no name.
bool IsBlankName(const std::u16string& text);

// The markup editor of the manager's Add and Edit: IDOK after it changed the
// object (an appended markup in add mode, the selected one replaced in edit
// mode), IDCANCEL otherwise.
INT_PTR RunWatermarkSettingDialog(CWatermarkManageDlg* owner, CQSWatermarkMarkupParse* markups, bool editMode,
                                  const std::u16string& caption);
