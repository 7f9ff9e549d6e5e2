// The users and groups a custom template grants rights to, the rights of
// each (eleven usage rights as a check list) and the address users may
// request more permissions from: the second page of the wizard and the
// second tab of the editor.
#pragma once

#include <string>

#include "controls/TooltipLists.h"
#include "host/host_types.h"
#include "policyui/TemplatePage.h"

struct UserRightsEntry;

inline constexpr UINT kUserRightPageTemplate = 1035;

class CUserRightEditPage : public CTemplateEditPage {
  DECLARE_DYNAMIC(CUserRightEditPage)

 public:
  CUserRightEditPage();
  ~CUserRightEditPage() override;

  void LoadFromTemplate(const RightsTemplateRecord* tpl) override;
  int32_t WriteToPolicy(RightsPolicy* policy) const override;

  // Each name of the ';'-list (blanks trimmed) that is no user yet becomes
  // an e-mail user without rights; the rows of all the names are selected.
  void AddUsers(const WCHAR* names);
  // The special user ANYONE, when missing; its row is selected.
  void AddAnyone();
  UserRightsEntry* FindUser(const WCHAR* id) const;
  UserRightsEntry* FindAnyone() const;
  int32_t GetUserCount() const;
  // Nonzero when the address is a "mailto:" list of e-mail addresses or an
  // absolute http or https address; otherwise the message (in the editor
  // the sheet shows `pageIndex` first) and 0.
  int32_t ValidateRequestAddress(const std::u16string& address, CPropertySheet* sheet, int pageIndex);

  int m_requestPermission = 0;
  std::u16string m_requestAddress;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  void SetUpPage() override;
  void UpdateWizardButtons() override;
  BOOL ApplyChecks() override;
  LRESULT OnWizardNext() override;
  void OnOK() override;

  afx_msg void OnUsersChanged();
  afx_msg void OnAdd();
  afx_msg void OnRemove();
  afx_msg void OnRightChanged();
  afx_msg void OnRequestClicked();
  afx_msg void OnAddressChanged();

  void RefreshRights();
  void ApplyRightToSelection(const WCHAR* right, bool grant);
  // The selected rows' users, from the last selected to the first.
  std::vector<UserRightsEntry*> SelectedUsers() const;
  int AddRow(UserRightsEntry* user);
  void SelectRowOf(const UserRightsEntry* user);
  UserRightsEntry* NewUser(int32_t type, const WCHAR* id);
  void RemoveUser(UserRightsEntry* user);
  std::u16string AddressFromEdit() const;

  PtrArray m_users = nullptr;  // UserRightsEntry*, owned
  int m_clearOnFirstChange = 0;
  CListBox m_userList;
  CTTCheckListBox m_rights;
  CButton m_remove;
  CEdit m_addressEdit;

  DECLARE_MESSAGE_MAP()
};
