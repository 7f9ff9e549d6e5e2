// The template's identification for each language (a language, a name and
// a description): the first page of the custom-template wizard and the
// first tab of the editor. Each entry becomes one descriptor of the policy
// the template is made from.
#pragma once

#include "host/host_types.h"
#include "policyui/SortListCtrlV2.h"
#include "policyui/TemplatePage.h"

struct DescriptorEntry;
class RightsPolicy;
class RightsTemplateRecord;

inline constexpr UINT kIdentificationPageTemplate = 1034;

class CIdentificationEditPage : public CTemplateEditPage {
  DECLARE_DYNAMIC(CIdentificationEditPage)

 public:
  CIdentificationEditPage();
  ~CIdentificationEditPage() override;

  // The new entry, appended (it keeps the language's display name); null
  // when the LCID is 0 or a text is missing.
  DescriptorEntry* AddIdentification(LCID lcid, const WCHAR* name, const WCHAR* description);
  // 1 when an entry has the LCID and the name (letters of either case alike).
  int32_t HasIdentification(LCID lcid, const WCHAR* name) const;
  // Editor only: the template's entries, last first, and its ID.
  void LoadFromTemplate(const RightsTemplateRecord* tpl) override;
  // 0 without a policy, else 1: one descriptor per entry, in order.
  int32_t WriteToPolicy(RightsPolicy* policy) const override;
  int32_t GetEntryCount() const;

  // In the editor, the ID of the template being edited; it goes to the
  // entry dialog for its name check.
  std::u16string m_templateId;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  void SetUpPage() override;
  void UpdateWizardButtons() override;
  BOOL ApplyChecks() override;

  afx_msg void OnItemChanged(NMHDR* pNMHDR, LRESULT* pResult);
  afx_msg void OnDoubleClick(NMHDR* pNMHDR, LRESULT* pResult);
  afx_msg void OnAdd();
  afx_msg void OnEdit();
  afx_msg void OnRemove();

  void UpdateButtons();
  void EditRow(int row);
  void RemoveEntry(DescriptorEntry* entry);

  PtrArray m_entries = nullptr;  // DescriptorEntry*, owned
  CIdentificationSortListCtrlV2 m_list;
  CButton m_add, m_edit, m_remove;

  DECLARE_MESSAGE_MAP()
};
