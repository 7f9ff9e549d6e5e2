// When content protected with a custom template expires (never, on a date
// and time, or some days after it is protected) and whether users must
// re-verify their permissions after some days: the third page of the
// wizard and the third tab of the editor, whose date test every page of the
// editor runs before it accepts OK.
#pragma once

#include "mfc/afxcmn.h"
#include "policyui/TemplatePage.h"

inline constexpr UINT kExpirationPolicyPageTemplate = 1036;

class CExpirationPolicyEditPage : public CTemplateEditPage {
  DECLARE_DYNAMIC(CExpirationPolicyEditPage)

 public:
  CExpirationPolicyEditPage();
  ~CExpirationPolicyEditPage() override;

  // True unless the content expires on a date that is past or lies in the
  // present minute.
  BOOL IsExpirationDateValid() const;
  void LoadFromTemplate(const RightsTemplateRecord* tpl) override;
  int32_t WriteToPolicy(RightsPolicy* policy) const override;

  enum Mode { kNeverExpires = 0, kExpiresOnDate = 1, kExpiresAfterDays = 2 };
  int m_days = 1;         // 1 to 9999
  SYSTEMTIME m_date{};    // local time
  int m_mode = kNeverExpires;
  int m_reverifyDays = 0;  // 0 to 9999
  int m_reverify = 0;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  void SetUpPage() override;
  void UpdateWizardButtons() override;
  LRESULT OnWizardNext() override;

  afx_msg void OnModeClicked();
  afx_msg void OnReverifyClicked();
  afx_msg void OnDaysSpin(NMHDR* pNMHDR, LRESULT* pResult);
  afx_msg void OnReverifySpin(NMHDR* pNMHDR, LRESULT* pResult);
  afx_msg void OnDaysUpdate();
  afx_msg void OnReverifyUpdate();
  afx_msg void OnDateChanged(NMHDR* pNMHDR, LRESULT* pResult);
  afx_msg void OnTimeChanged(NMHDR* pNMHDR, LRESULT* pResult);

  void InitControls();
  void EnableMode(int mode, BOOL enable);
  // The date picker's day at the time picker's time of day.
  SYSTEMTIME ChosenMoment() const;

  CDateTimeCtrl m_datePicker;
  CDateTimeCtrl m_timePicker;
  CEdit m_daysEdit;
  CEdit m_reverifyEdit;

  DECLARE_MESSAGE_MAP()
};
