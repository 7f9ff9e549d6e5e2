// The restrict-access dialog ("Permission"): who may read and who may change
// the document, by e-mail address or "Anyone". It serves a new restriction
// (shown), a change of permission (never shown: it loads the defaults and the
// current policy for the More Options dialog), and the More Options dialog's
// "Add..." (Add Users mode). It grants nothing itself: its callers build the
// policy from its fields.
#pragma once

#include <cstdint>
#include <string>

#include "controls/PngControls.h"
#include "host/host_types.h"
#include "mfc/afxwin.h"
#include "policyui/NameCheck.h"
#include "policyui/RecipientBox.h"

class RightsPolicy;
namespace outlook {
struct _Application;
}

inline constexpr UINT kRestrictedAccessTemplate = 176;

class CRestrictedAccessDlg : public CDialog {
  DECLARE_DYNAMIC(CRestrictedAccessDlg)

 public:
  explicit CRestrictedAccessDlg(CWnd* parent);
  ~CRestrictedAccessDlg() override;

  // From the host preferences (and the default watermark, imported once).
  void LoadDefaults();
  // From an existing policy: 1 on success; 0 for a null policy or a user
  // entry that cannot be read (the fields filled so far stay).
  int LoadFromPolicy(const RightsPolicy* policy);
  // The running name check has ended (its worker joined).
  bool IsNameCheckRunning() const { return m_nameCheck.IsRunning(); }

  CRichEditCtrlEx m_readBox;
  CRichEditCtrlEx m_changeBox;

  std::u16string m_currentUser;
  int m_restrict = 0;
  int m_addUsersMode = 0;
  int m_anyoneRead = 0;
  std::u16string m_readUsers;
  int m_anyoneChange = 0;
  std::u16string m_changeUsers;
  std::u16string m_fullControlUsers;
  int m_newProtection = 1;
  int m_changed = 0;
  RightsPolicy* m_policy = nullptr;
  int m_expires = 0;
  int64_t m_expiryTime = 0;
  int m_allowPrint = 0;
  int m_allowCopy = 0;
  int m_allowProgrammatic = 1;
  int m_requestPermission = 1;
  int m_allowCommentAndFill = 0;
  std::u16string m_requestPermissionUrl;
  int m_requireConnection = 0;
  int m_deprecatedEncryption = 1;
  int m_saveAsCopy = 0;
  int m_useWatermark = 0;
  std::u16string m_watermarkName;
  WStr m_watermarkMarkup = nullptr;
  // Set by the caller with a reference the dialog releases; null when the
  // mail program cannot be used.
  outlook::_Application* m_outlook = nullptr;
  unsigned m_nameCount = 0;
  int m_addressBookAvailable = 1;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL PreTranslateMessage(MSG* pMsg) override;
  BOOL OnInitDialog() override;
  void OnOK() override;
  ULONG GetGestureStatus(CPoint) override { return 0; }

  void EnableControls(BOOL enable);
  void StartNameCheck(CRichEditCtrlEx& box);
  void OnAddressBookResult(HRESULT result, const std::u16string& readList, const std::u16string& changeList);

  afx_msg void OnRestrictClicked();
  afx_msg void OnAnyoneRead();
  afx_msg void OnAnyoneChange();
  afx_msg void OnReadAddressBook();
  afx_msg void OnChangeAddressBook();
  afx_msg void OnCheckReadNames();
  afx_msg void OnCheckChangeNames();
  afx_msg void OnMoreOptions();
  afx_msg void OnReadProtected(NMHDR* header, LRESULT* result);
  afx_msg void OnChangeProtected(NMHDR* header, LRESULT* result);
  afx_msg LRESULT OnNcCreate(WPARAM wParam, LPARAM lParam);
  afx_msg LRESULT OnNameCheckResult(WPARAM index, LPARAM serial);
  afx_msg LRESULT OnNameCheckDone(WPARAM handed, LPARAM serial);
  afx_msg void OnDestroy();

  DECLARE_MESSAGE_MAP()

 private:
  void OnAddressBook(bool readButton);
  // The enabled box's text into its list field (m_changed when it differs);
  // false after message 1015 for an invalid entry.
  bool TakeList(CRichEditCtrlEx& box, std::u16string& list, bool stripLineBreaks);
  void ShowInRead(const std::u16string& text);
  void ShowInChange(const std::u16string& text);
  void Redraw(CWnd& control);
  void Enable(int id, BOOL enable);

  CButton m_restrictCheck;
  CPNGButton m_anyoneReadButton;
  CPNGButton m_readBookButton;
  CButton m_moreOptionsButton;
  CPNGButton m_anyoneChangeButton;
  CPNGButton m_changeBookButton;
  CPNGButton m_checkReadButton;
  CPNGButton m_checkChangeButton;
  CToolTipCtrl m_toolTip;
  NameCheckRun m_nameCheck;
  CRichEditCtrlEx* m_checkedBox = nullptr;  // the box of the running check
};
