#include "policyui/RestrictDialogs.h"

#include "com/outlook.h"
#include "policyui/OutlookAddressBook.h"
#include "policyui/RestrictedAccessDlg.h"
#include "shell/HostHft.h"

void TakeRestrictDialogValues(const CRestrictedAccessDlg& dialog, RestrictDialogValues* values) {
  values->restrict = dialog.m_restrict;
  values->ownerName = dialog.m_currentUser;
  values->readAnyone = dialog.m_anyoneRead;
  values->changeAnyone = dialog.m_anyoneChange;
  values->readList = dialog.m_readUsers;
  values->changeList = dialog.m_changeUsers;
  values->fullControlList = dialog.m_fullControlUsers;
  values->expiry = dialog.m_expires;
  values->expiryPoint = dialog.m_expiryTime;
  values->print = dialog.m_allowPrint;
  values->copy = dialog.m_allowCopy;
  values->programmaticAccess = dialog.m_allowProgrammatic;
  values->comment = dialog.m_allowCommentAndFill;
  values->requestPermission = dialog.m_requestPermission;
  values->requestAddress = dialog.m_requestPermissionUrl;
  values->requireConnection = dialog.m_requireConnection;
  values->saveAsCopy = dialog.m_saveAsCopy;
  values->deprecatedEncryption = dialog.m_deprecatedEncryption;
  values->watermark = dialog.m_useWatermark;
  values->watermarkName = dialog.m_watermarkName;
  const WCHAR* markup = HostWideStringGetBuffer(dialog.m_watermarkMarkup);
  values->watermarkMarkup = markup ? markup : u"";
}

RestrictDialogOutcome RunRestrictPeopleDialogs(const RightsPolicy* current, const RightsPolicy*,
                                               const std::u16string& userName, RestrictDialogValues* values,
                                               int32_t*) {
  if (!values) return kRestrictCancelled;
  // Both dialogs share the mail program; each holds a reference of its own.
  outlook::_Application* outlook = CreateOutlookApplication();
  RestrictDialogOutcome outcome = kRestrictCancelled;
  if (!current) {
    CRestrictedAccessDlg first(CWnd::FromHandle(HostAppGetMainWindow()));
    first.m_currentUser = userName;
    if (outlook) outlook->AddRef();
    first.m_outlook = outlook;
    const INT_PTR result = first.DoModal();
    if (result == IDOK) {
      TakeRestrictDialogValues(first, values);
      outcome = kRestrictFirstDialog;
    }
    // More Options (result 0) continues in the More Options dialog, which
    // is not part of the module yet: the road ends there, nothing protected.
  }
  if (outlook) outlook->Release();
  return outcome;
}

void InstallRestrictDialogs() { SetRestrictDialogRunner(&RunRestrictPeopleDialogs); }
