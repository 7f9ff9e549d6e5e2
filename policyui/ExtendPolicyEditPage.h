// The plug-in's own conditions of a custom template: a security watermark,
// an allowed IP range, allowed pages and limits on accesses and prints; the
// last page of the wizard and the fourth tab of the editor. They travel as
// the application data "QXRMSDWM-" + profile name and "QXRMSExtension".
#pragma once

#include <string>

#include "controls/NumericEdits.h"
#include "extpolicy/ExtendedPolicyValues.h"
#include "mfc/afxcmn.h"
#include "policyui/TemplatePage.h"

inline constexpr UINT kExtendPolicyPageTemplate = 1037;

class CExtendPolicyEditPage : public CTemplateEditPage {
  DECLARE_DYNAMIC(CExtendPolicyEditPage)

 public:
  CExtendPolicyEditPage();
  ~CExtendPolicyEditPage() override;

  // Wizard only: the default profile "Watermark Template" when its file
  // exists and is a valid profile.
  void PreloadDefaultWatermark();
  void LoadFromTemplate(const RightsTemplateRecord* tpl) override;
  int32_t WriteToPolicy(RightsPolicy* policy) const override;
  // The RightInfo text of the conditions chosen.
  std::u16string BuildRightInfoText() const;

  int m_watermark = 0;
  std::u16string m_watermarkName;
  std::u16string m_watermarkValue;  // the profile's text, compressed and Base64-encoded
  ExtendedPolicyValues m_values;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  void SetUpPage() override;
  void UpdateWizardButtons() override;
  BOOL ApplyChecks() override;
  BOOL OnWizardFinish() override;
  bool KeepsHorizontalPlace(int id) const override;

  afx_msg void OnWatermarkClicked();
  afx_msg void OnSelectWatermark();
  afx_msg void OnConditionClicked();
  afx_msg void OnCountChanged();

  void UpdateControls();
  // The controls into the members, the addresses as dotted texts.
  void ReadControls();
  // The first failing test's message shown; FALSE then.
  BOOL CheckValues(bool editor);

  CButton m_watermarkBox;
  CButton m_select;
  CEdit m_nameEdit;
  CIPAddressCtrl m_ipFrom, m_ipTo;
  CPageNoInputEdit m_pagesEdit;

  DECLARE_MESSAGE_MAP()
};
