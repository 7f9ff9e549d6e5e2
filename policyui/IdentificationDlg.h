// The dialog "Identification Information": one language, name and
// description of a custom template. A name another custom template uses for
// the same language is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mfc/afxwin.h"

inline constexpr UINT kIdentificationTemplate = 22137;

class CIdentificationSettingDlg : public CDialog {
 public:
  explicit CIdentificationSettingDlg(CWnd* parent = nullptr);
  ~CIdentificationSettingDlg() override;

  LCID m_lcid = 0;  // 0: a new entry; out: the chosen language
  std::u16string m_languageName;
  std::u16string m_name;
  std::u16string m_description;
  std::u16string m_initialName;
  std::vector<LCID> m_excluded;  // languages that have an entry already (a new entry)
  std::u16string m_templateId;   // of the template being edited; empty for a new one

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  void InitControls();
  void FillLanguages();
  void OnChangeName();
  void OnChangeDescription();
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);
  DECLARE_MESSAGE_MAP()

 private:
  void UpdateOk();
  CComboBox m_languages;
};
