/*
 * Runs the restrict-access dialog and the More Options dialog and copies what the user confirmed
 * into one set of values. For a new protection the first dialog is shown, and its result 0 leads
 * on to More Options. For a change of an existing policy the first dialog is not shown: it serves
 * to load the defaults and the policy, and its members then fill More Options. The outcome names
 * the dialog whose values were taken; when the user cancels, the caller's values stay untouched.
 */
#include "policyui/RestrictDialogs.h"

#include "com/outlook.h"
#include "extpolicy/RightsExtension.h"
#include "policyui/MoreOptionsDlg.h"
#include "policyui/OutlookAddressBook.h"
#include "policyui/RestrictedAccessDlg.h"
#include "rms/CQSDataProcess.h"
#include "rms/RightsPolicy.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"

namespace {

// The More Options dialog learns whether the policy's server keeps
// extended rights (its counts need it).
void TellExtendedRights(CRestrictedAccessMoreOptionsDlg& more, const RightsPolicy* policy) {
  // Without a policy, or with an empty service address, the dialog keeps the value it started
  // with.
  if (!policy) return;
  std::u16string service;
  policy->GetServiceUrl(&service);
  if (!service.empty()) more.m_serverExtendedRights = theApp.ServerHasExtendedRights(service.c_str()) ? 1 : 0;
}

void CarryWatermark(const CRestrictedAccessDlg& first, CRestrictedAccessMoreOptionsDlg& more) {
  // With no watermark chosen, More Options keeps its own watermark settings.
  if (!first.m_useWatermark) return;
  more.m_useWatermark = 1;
  more.m_watermarkName = first.m_watermarkName;
  HostWideStringCopy(more.m_watermarkMarkup, first.m_watermarkMarkup);
}

// The values both dialogs carry, by the same names.
template <class Dialog>
void TakeCommonValues(const Dialog& dialog, RestrictDialogValues* values) {
  // Both dialog classes must keep these member names and compatible types, or one instantiation
  // stops compiling. What differs between them, above all the form of the expiry, is added by the
  // two callers.
  values->restrict = dialog.m_restrict;
  values->ownerName = dialog.m_currentUser;
  values->readAnyone = dialog.m_anyoneRead;
  values->changeAnyone = dialog.m_anyoneChange;
  values->readList = dialog.m_readUsers;
  values->changeList = dialog.m_changeUsers;
  values->fullControlList = dialog.m_fullControlUsers;
  // Only whether there is an expiry; the first dialog adds a point in time, More Options a number
  // of minutes.
  values->expiry = dialog.m_expires;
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
  // The buffer can be null, and a std::u16string must not be assigned from a null pointer.
  values->watermarkMarkup = markup ? markup : u"";
}

void TakeMoreOptionsValues(const CRestrictedAccessMoreOptionsDlg& more, RestrictDialogValues* values) {
  TakeCommonValues(more, values);
  values->expiryMinutes = more.m_validityMinutes;
  values->extendedPolicy = more.m_hasExtendedPolicy;
  values->extendedPolicyValue = more.m_extendedPolicyText;
}

// The extended policy the current licence carries, shown for a change.
void CarryExtendedPolicy(const RightsPolicy* current, CRestrictedAccessMoreOptionsDlg& more) {
  // `current` must not be null. A policy that cannot be found, decoded or parsed leaves the dialog
  // as it was, because nothing is written to it before all three steps succeed.
  CHostWideString stored;
  if (current->FindExtendedPolicy(stored) != 0 || !stored.Text()) return;
  const std::u16string text = CQSDataProcess::DecodeWideText(stored.Text());
  RightsExtension extension;
  if (text.empty() || !extension.ParseRightInfoText(text.c_str())) return;
  // The dialog keeps the stored, still encoded text; the decoded form serves to fill the fields
  // below.
  more.m_extendedPolicyText = stored.Text();
  more.m_hasExtendedPolicy = 1;
  CHostWideString from, to, pages;
  extension.GetIpRange(from, to);
  extension.GetPages(pages);
  more.m_ipFrom = from.Text() ? from.Text() : u"";
  more.m_ipTo = to.Text() ? to.Text() : u"";
  more.m_pageRange = pages.Text() ? pages.Text() : u"";
  // -1 means that no count is set, and the field then keeps its initial content; a count of 3
  // shows as "3".
  if (extension.GetOpenTimes() != -1) more.m_openTimes = qw::FormatWide(u"%d", extension.GetOpenTimes());
  if (extension.GetPrintTimes() != -1) more.m_printTimes = qw::FormatWide(u"%d", extension.GetPrintTimes());
}

// The restrict-access dialog as the More Options dialog's "Add...".
INT_PTR RunAddUsersDialog(CWnd* parent, outlook::_Application* outlook, AddUsersLists* lists) {
  CRestrictedAccessDlg dialog(parent);
  dialog.m_outlook = outlook;
  // With no lists to fill there is nothing to ask, so the caller sees a cancel.
  if (!lists) return IDCANCEL;
  dialog.m_restrict = 1;
  dialog.m_addUsersMode = 1;
  dialog.m_anyoneRead = lists->anyoneRead;
  dialog.m_readUsers = lists->readUsers;
  dialog.m_anyoneChange = lists->anyoneChange;
  dialog.m_changeUsers = lists->changeUsers;
  const INT_PTR result = dialog.DoModal();
  // The lists serve as input and output, and are written back only on OK, so a cancel leaves the
  // caller's names as they were.
  if (result == IDOK) {
    lists->anyoneRead = dialog.m_anyoneRead;
    lists->readUsers = dialog.m_readUsers;
    lists->anyoneChange = dialog.m_anyoneChange;
    lists->changeUsers = dialog.m_changeUsers;
    lists->changed = dialog.m_changed;
  }
  return result;
}

}  // namespace

// A reader of the values has to go by the outcome: this dialog fills expiryPoint, while More
// Options fills expiryMinutes.
void TakeRestrictDialogValues(const CRestrictedAccessDlg& dialog, RestrictDialogValues* values) {
  TakeCommonValues(dialog, values);
  values->expiryPoint = dialog.m_expiryTime;
}

RestrictDialogOutcome RunRestrictPeopleDialogs(const RightsPolicy* current, const RightsPolicy* policy,
                                               const std::u16string& userName, RestrictDialogValues* values,
                                               int32_t* modified) {
  // Checked before the mail program is created, so this early return has nothing to release.
  if (!values) return kRestrictCancelled;
  CWnd* owner = CWnd::FromHandle(HostAppGetMainWindow());
  // Both dialogs share the mail program; each holds a reference of its own.
  outlook::_Application* outlook = CreateOutlookApplication();
  // Adds one reference per dialog, apart from the one the creation gave this function; without a
  // mail program both dialogs get null.
  auto share = [outlook] {
    if (outlook) outlook->AddRef();
    return outlook;
  };
  RestrictDialogOutcome outcome = kRestrictCancelled;
  CRestrictedAccessDlg first(owner);
  first.m_currentUser = userName;
  first.m_outlook = share();
  CRestrictedAccessMoreOptionsDlg more(owner);
  more.m_outlook = share();
  more.m_currentUser = userName;
  INT_PTR result = 0;
  if (!current) {
    result = first.DoModal();
    // IDOK ends here with the first dialog's values. Result 0 goes on to More Options below, and
    // any other result, such as IDCANCEL, leaves the outcome cancelled.
    if (result == IDOK) {
      TakeRestrictDialogValues(first, values);
      outcome = kRestrictFirstDialog;
    }
  } else {
    // A change: the first dialog only loads the defaults and the licence.
    first.m_newProtection = 0;
    first.m_restrict = 1;
    // The cast is needed because the member is a pointer to a non-const policy.
    first.m_policy = const_cast<RightsPolicy*>(current);
    // The defaults come first so that what the policy says can replace them.
    first.LoadDefaults();
    first.LoadFromPolicy(current);
    more.m_newProtection = 0;
    more.m_changed = first.m_changed;
    more.m_fullControlUsers = first.m_fullControlUsers;
    // The time is carried only along with the flag; otherwise More Options keeps its own initial
    // time.
    if (first.m_expires) {
      more.m_expires = 1;
      more.m_expiryTime = first.m_expiryTime;
    }
    more.m_allowProgrammatic = first.m_allowProgrammatic;
    more.m_allowCommentAndFill = first.m_allowCommentAndFill;
    // These two can only switch a right on; when it is off in the first dialog, More Options keeps
    // its initial value.
    if (first.m_allowPrint) more.m_allowPrint = 1;
    if (first.m_allowCopy) more.m_allowCopy = 1;
    CarryExtendedPolicy(current, more);
  }
  // More Options: asked for from the first dialog (result 0), or a change.
  if (current || result == 0) {
    // Common to both ways in: `first` now holds either what the user entered before asking for
    // More Options or what was loaded from the policy.
    more.m_anyoneRead = first.m_anyoneRead;
    more.m_readUsers = first.m_readUsers;
    more.m_anyoneChange = first.m_anyoneChange;
    more.m_changeUsers = first.m_changeUsers;
    more.m_deprecatedEncryption = first.m_deprecatedEncryption;
    if (first.m_requestPermission) {
      more.m_requestPermission = 1;
      more.m_requestPermissionUrl = first.m_requestPermissionUrl;
    }
    if (first.m_requireConnection) more.m_requireConnection = 1;
    if (first.m_saveAsCopy) more.m_saveAsCopy = 1;
    CarryWatermark(first, more);
    // The server is looked up from `policy`, not from `current`, which is null for a new
    // protection.
    TellExtendedRights(more, policy);
    if (more.DoModal() == IDOK) {
      TakeMoreOptionsValues(more, values);
      // Written only when More Options is confirmed; after the first dialog's OK or a cancel the
      // caller's variable keeps its value, so it needs one beforehand.
      if (modified) *modified = more.m_changed;
      outcome = kRestrictMoreOptions;
    }
  }
  // Gives back the reference from the creation. Both dialogs are still alive here, each with the
  // reference that `share` added.
  if (outlook) outlook->Release();
  return outcome;
}

// RunAddUsersDialog is local to this file, so registering its address here is what lets other code
// reach it.
void InstallRestrictDialogs() {
  SetRestrictDialogRunner(&RunRestrictPeopleDialogs);
  SetAddUsersDialogRunner(&RunAddUsersDialog);
}
