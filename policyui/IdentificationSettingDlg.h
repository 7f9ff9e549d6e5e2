// The small dialog that asks for one identification entry of a custom
// template: a language, a name and a description. On OK it refuses a name
// that another custom template already uses for the same language.
#pragma once

#include <string>
#include <vector>

#include "controls/TooltipLists.h"
#include "mfc/afxwin.h"

class CIdentificationEditPage;

inline constexpr UINT kIdentificationSettingTemplate = 22137;

class CIdentificationSettingDlg : public CDialog {
  DECLARE_DYNAMIC(CIdentificationSettingDlg)

 public:
  explicit CIdentificationSettingDlg(CWnd* parent = nullptr);
  ~CIdentificationSettingDlg() override;

  // In: 0 for a new entry, else the language of the entry being changed.
  // Out (after IDOK): the chosen language.
  LCID m_lcid = 0;
  std::u16string m_languageName;  // out: the chosen language's display name
  std::u16string m_name;          // in and out
  std::u16string m_description;   // in and out
  std::u16string m_initialName;   // the name the changed entry had
  // For a new entry: the languages that have an entry already.
  std::vector<LCID> m_excludedLcids;
  // The page whose own entries are checked too (may be null).
  CIdentificationEditPage* m_page = nullptr;
  // The template being edited; empty for a new one.
  std::u16string m_templateId;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  afx_msg void OnChangeName();
  afx_msg void OnChangeDescription();
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);

  void InitControls();
  void FillLanguages();
  void UpdateOkButton();

  CTTComboBox m_languages;
  CEdit m_nameEdit;
  CEdit m_descriptionEdit;

  DECLARE_MESSAGE_MAP()
};
