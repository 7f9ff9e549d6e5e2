// The custom-template wizard and editor: property sheets over the template
// pages. When the user finishes, a policy made from scratch for the template
// issuer takes each page's part, the RMS client serialises it as a template,
// and the template is written to the user's custom-template folder as
// <template ID>.xml (UTF-16LE behind FF FE).
#pragma once

#include <string>
#include <vector>

#include "controls/PngControls.h"
#include "host/host_types.h"
#include "mfc/afxdlgs.h"
#include "msipc/msipc.h"
#include "policyui/ExpirationPolicyEditPage.h"
#include "policyui/ExtendPolicyEditPage.h"
#include "policyui/IdentificationEditPage.h"
#include "policyui/TemplatePage.h"
#include "policyui/UserRightEditPage.h"

struct TemplateRecord;

// The pages both sheets show, in order.
class CTemplatePages {
 public:
  CIdentificationEditPage m_identification;
  CUserRightEditPage m_userRights;
  CExpirationPolicyEditPage m_expiration;
  CExtendPolicyEditPage m_extendPolicy;

  std::vector<CTemplateEditPage*> All();
  // The content expires this many days after protection (0: no such rule).
  int32_t ExpiryDays() const {
    return m_expiration.m_mode == CExpirationPolicyEditPage::kExpiresAfterDays ? m_expiration.m_days : 0;
  }
  // The expiration date lies ahead (or no date is chosen).
  BOOL IsExpirationDateValid() const { return m_expiration.IsExpirationDateValid(); }
  // Writes the template file; see the sheets' SaveTemplate.
  HRESULT Save(const IPC_TEMPLATE_ISSUER* issuer, std::u16string* path);
};

class CPolicyTemplateCreateSheet : public CPropertySheet, public CTemplatePages {
  DECLARE_DYNAMIC(CPolicyTemplateCreateSheet)

 public:
  CPolicyTemplateCreateSheet(LPCWSTR caption, CWnd* parent, UINT firstPage);
  ~CPolicyTemplateCreateSheet() override;

  // Every page in the wizard's way, in order.
  void AddPages();
  // 0 with the written file's path; 1 for a missing argument; else the
  // failure (the licence's, the serialisation's, the interval edit's, a
  // template ID that is not a GUID, or the file's).
  HRESULT SaveTemplate(std::u16string* path, HWND owner, const IPC_TEMPLATE_ISSUER* issuer);
  BOOL OnInitDialog() override;

  int m_panelWidth = 0;
  int m_bannerHeight = 0;

 protected:
  ULONG GetGestureStatus(CPoint) override { return 0; }
  void CreateNavigationStatics();
  void ArrangeButtonsForArabic(int step);
  LRESULT OnWizardStep(WPARAM wParam, LPARAM lParam);
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);

  CPNGStatic m_banner;
  CPNGStatic m_stepLabels[4];
  CPNGStatic m_separator;
  HFONT m_normalFont = nullptr;
  HFONT m_boldFont = nullptr;

  DECLARE_MESSAGE_MAP()
};

class CPolicyTemplateEditSheet : public CPropertySheet, public CTemplatePages {
  DECLARE_DYNAMIC(CPolicyTemplateEditSheet)

 public:
  CPolicyTemplateEditSheet(LPCWSTR caption, CWnd* parent, UINT firstPage);
  ~CPolicyTemplateEditSheet() override;

  // Every page with the editor's flag, each taking its part of the template.
  void LoadTemplate(const RightsTemplateRecord* tpl);
  // As the wizard's; afterwards the file edited before is deleted when the
  // new one has another name, and the new one is the file edited.
  HRESULT SaveTemplate(std::u16string* path, HWND owner, const IPC_TEMPLATE_ISSUER* issuer);
  BOOL CheckExpirationDate() const { return IsExpirationDateValid(); }
  BOOL OnInitDialog() override;

  std::u16string m_path;                 // the file being edited
  TemplateRecord* m_record = nullptr;    // not owned

 protected:
  ULONG GetGestureStatus(CPoint) override { return 0; }
  void SetTabTitles();
  void ArrangeButtonsForArabic();
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);

  DECLARE_MESSAGE_MAP()
};

// True for "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of hexadecimal digits,
// with or without braces around it.
bool IsGuidText(const std::u16string& text);
