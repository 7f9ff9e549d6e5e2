// The dialog "Permission" with every option of an ad-hoc restriction: the
// users and their levels, an expiry, extra rights for every user, where to
// request more, whether a connection is required, a security watermark and
// an extended policy. It writes the user's defaults and saves the
// restriction as a custom template; on OK the caller builds the licence
// from its result.
#pragma once

#include <cstdint>
#include <string>

#include "com/outlook.h"
#include "host/host_types.h"
#include "controls/Link.h"
#include "controls/SortListCtrl.h"
#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"

inline constexpr UINT kMoreOptionsTemplate = 177;

// What the Add Users step works on: the Read and Change lists and the
// Anyone states (in), the user's choice and whether it changed anything
// (out).
struct AddUsersLists {
  int anyoneRead = 0;
  std::u16string readUsers;
  int anyoneChange = 0;
  std::u16string changeUsers;
  int changed = 0;
};
// The restrict-access dialog in its Add Users mode: IDOK with the lists
// replaced. It belongs to that dialog, which installs it; without one the
// Add button does nothing.
typedef INT_PTR (*AddUsersDialogRunner)(CWnd* parent, outlook::_Application* outlook, AddUsersLists* lists);
void SetAddUsersDialogRunner(AddUsersDialogRunner runner);

// The validity of an expiry chosen at `chosen` (local time; date, hour,
// minute and seconds) seen at `now`: false when it is not later than now
// by year, month, day, hour and minute; else the minutes from now, a part
// of a minute counting as one.
bool ExpiryValidityMinutes(const SYSTEMTIME& chosen, const SYSTEMTIME& now, int32_t* minutes);

struct RestrictDialogValues;
class CRestrictedAccessMoreOptionsDlg;
// The result the policy builder takes (BuildPolicyFromMoreOptionsDialog):
// the dialog's result fields after IDOK.
void CopyMoreOptionsResult(const CRestrictedAccessMoreOptionsDlg& dialog, RestrictDialogValues* values);

class CRestrictedAccessMoreOptionsDlg : public CDialog {
 public:
  explicit CRestrictedAccessMoreOptionsDlg(CWnd* parent = nullptr);
  ~CRestrictedAccessMoreOptionsDlg() override;

  INT_PTR DoModal() override;

  // ---- set by the caller, read back after IDOK
  CDateTimeCtrl m_expiryDate;
  SYSTEMTIME m_expiryShown{};
  CSortListCtrl m_userList;
  CEdit m_requestAddressEdit;
  CEdit m_watermarkNameEdit;
  std::u16string m_currentUser;
  int m_restrict = 1;
  int m_newProtection = 1;
  int m_changed = 0;
  int m_expires = 0;
  int64_t m_expiryTime = 0;  // seconds since 1970, local calendar time
  int32_t m_validityMinutes = 0;
  int m_allowPrint = 0;
  int m_allowCopy = 0;
  int m_allowProgrammatic = 1;
  int m_allowCommentAndFill = 0;
  int m_requestPermission = 0;
  std::u16string m_requestPermissionUrl;
  int m_requireConnection = 0;
  int m_deprecatedEncryption = 1;
  int m_saveAsCopy = 0;
  int m_anyoneRead = 0;
  std::u16string m_readUsers;
  int m_anyoneChange = 0;
  std::u16string m_changeUsers;
  std::u16string m_fullControlUsers;
  int m_useWatermark = 0;
  std::u16string m_watermarkName;
  WStr m_watermarkMarkup = nullptr;  // compressed Base64 profile
  CDateTimeCtrl m_expiryClock;
  outlook::_Application* m_outlook = nullptr;  // a reference the dialog releases
  int m_hasExtendedPolicy = 0;
  int m_serverExtendedRights = 1;
  std::u16string m_openTimes, m_printTimes, m_pageRange, m_ipFrom, m_ipTo, m_extendedPolicyText;
  CLink m_extendedPolicyLink;

  // Message 0x469 of the user list: 1 when the row's name is the current user.
  LRESULT OnIsCurrentUser(WPARAM wParam, LPARAM lParam);
  // 0 after a message (the dialog stays), else 1.
  int SaveAndValidate();
  // Nonzero when valid; shows message 1015 for a "mailto:" entry that is no
  // e-mail address. A web address must be absolute http or https.
  int ValidateRequestAddress(const std::u16string& address);

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;
  void OnOK() override;

  void FillUserList();
  void InitControls();
  void EnableControls(BOOL enable);
  void HideWatermarkRow();
  void FitVerticalScrollBar(CWnd* window);

  void OnRestrictClicked();
  void OnExpiresClicked();
  void OnPrintClicked();
  void OnCopyClicked();
  void OnProgrammaticClicked();
  void OnCommentClicked();
  void OnRequireConnectionClicked();
  void OnRequestClicked();
  void OnWatermarkClicked();
  void OnSelectWatermark();
  void OnRequestAddressChanged();
  void OnUserListItemChanged(NMHDR* header, LRESULT* result);
  void OnExpiryDateChange(NMHDR* header, LRESULT* result);
  void OnExpiryTimeChange(NMHDR* header, LRESULT* result);
  void OnAddUsers();
  void OnRemoveUser();
  void OnSetDefaults();
  void OnSaveAsTemplate();
  static void OnExtendedPolicy(LONG_PTR dialog);
  LRESULT OnVScroll(WPARAM wParam, LPARAM lParam);
  LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);

  DECLARE_MESSAGE_MAP()

 private:
  int Checked(int id) const;
  void SetChecked(int id, int checked);
  void Enable(int id, BOOL enable);
  std::u16string ItemText(int id) const;
  void ExpiryChanged(const SYSTEMTIME* date, const SYSTEMTIME* clock);
  int m_scrollPos = 0;
  int m_scrollPage = 0;
  int m_scrollMax = 0;
  int m_lineHeight = 1;
};
