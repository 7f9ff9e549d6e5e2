/*
 * Turns the answers of the restrict dialogs into a RightsPolicy and shows the watermark manager. A
 * launcher calls the installed dialog runner, which fills a RestrictDialogValues, and passes the
 * result to one shared builder that is told which dialog was confirmed. The runner is a
 * module-wide pointer and has to be installed before a restrict launcher can show anything. Inside
 * the builder the order matters: the user lists are granted first, because the extra rights go to
 * the users the policy holds by then.
 */
#include "commands/RestrictPolicy.h"

#include <ctime>
#include <memory>

#include "rms/CQSDataProcess.h"
#include "rms/DocumentRecords.h"
#include "rms/LicenceAppData.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsSecurityContext.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "watermark/WatermarkManageDlg.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

constexpr UINT kRestrictedAccessString = 1032;
constexpr UINT kRestrictedAccessDescriptionString = 1031;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMinutesPerDay = 1440;

// Null until SetRestrictDialogRunner is called; while it is null both restrict launchers return 1,
// the same result as a cancelled dialog.
RestrictDialogRunner g_restrictDialogRunner = nullptr;

// The current local time as seconds since 1970, as the dialog's expiry point is kept.
int64_t LocalNowSeconds() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  FILETIME file{};
  if (now.wYear < 1900 || !SystemTimeToFileTime(&now, &file)) return 0;
  // The two 32-bit halves form a count of 100-nanosecond ticks since 1601. Dividing by 10,000,000
  // gives seconds, and 11,644,473,600 seconds lie between 1601 and 1970. No time-zone conversion
  // is made, so the result compares directly with the local expiryPoint.
  const uint64_t ticks = (uint64_t{file.dwHighDateTime} << 32) | file.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000000ULL) - 11644473600LL;
}

// Keeps the first failure of a run of steps.
struct FirstFailure {
  int32_t result = 0;
  void Take(int32_t step) {
    // Later failures are dropped, but their steps still run: one refused right does not stop the
    // remaining grants, and a failed build can leave the policy partly filled.
    if (result == 0 && step != 0) result = step;
  }
};

// Grants the right to every entry of the list; blank entries are no users.
void GrantToList(RightsPolicy* policy, const std::u16string& list, const WCHAR* const* rights, FirstFailure* failure) {
  std::u16string token;
  for (int index = 0; GetSemicolonToken(list.c_str(), index, token); ++index) {
    const std::u16string user(qw::Trim(token));
    // A list such as "ann; ;bob" therefore grants two users and reports no failure for the gap.
    if (user.empty()) continue;
    for (const WCHAR* const* right = rights; *right; ++right) failure->Take(policy->GrantUserRight(user.c_str(), *right));
  }
}

enum class Builder { kFirstDialog, kMoreOptions };

int32_t BuildPolicy(Builder builder, RightsPolicy* policy, const RestrictDialogValues* values, int32_t* remove,
                    int32_t* copy) {
  if (!policy || !values || !remove) return 1;
  // Removal returns before the policy or *copy is touched, so the caller has to test *remove
  // before using the policy.
  if (!values->restrict) {
    *remove = 1;
    return 0;
  }
  *remove = 0;
  FirstFailure failure;
  failure.Take(policy->AddDescriptor(GetSystemDefaultLCID(), LoadResText(kRestrictedAccessString).c_str(),
                                     LoadResText(kRestrictedAccessDescriptionString).c_str(), nullptr));
  if (!values->ownerName.empty()) failure.Take(policy->SetOwner(kUserTypeEmail, values->ownerName.c_str()));
  static const WCHAR* const kFullControl[] = {u"OWNER", nullptr};
  static const WCHAR* const kRead[] = {u"VIEW", nullptr};
  static const WCHAR* const kChange[] = {u"EDIT", u"EXTRACT", u"EXTRACTACCESS", nullptr};
  GrantToList(policy, values->fullControlList, kFullControl, &failure);
  // Change for anyone makes the read and change lists pointless, so neither is read. Read for
  // anyone replaces only the read list, as the named change users still get more than reading. The
  // full-control list above is granted in each case.
  if (values->changeAnyone) {
    for (const WCHAR* const* right = kChange; *right; ++right) failure.Take(policy->GrantAnyoneRight(*right));
  } else {
    if (values->readAnyone) {
      failure.Take(policy->GrantAnyoneRight(u"VIEW"));
    } else {
      GrantToList(policy, values->readList, kRead, &failure);
    }
    GrantToList(policy, values->changeList, kChange, &failure);
  }

  if (values->expiry) {
    if (builder == Builder::kFirstDialog) {
      const int64_t now = LocalNowSeconds();
      const int64_t ahead = values->expiryPoint - now;
      // A point that has passed protects nothing anyone could open: refused.
      // Less than a day ahead keeps its minutes (rounded up) instead of
      // becoming "no expiry".
      if (ahead <= 0) {
        failure.Take(static_cast<int32_t>(E_INVALIDARG));
      } else {
        // Whole days win over the remainder: 36 hours ahead is 129600 s, so 1 day and 1440
        // minutes. Below a day the minutes count: 5430 s ahead gives 0 days and (5430 + 59) / 60 =
        // 91 minutes.
        const int64_t days = ahead / kSecondsPerDay;
        const int64_t minutes = days > 0 ? days * kMinutesPerDay : (ahead + 59) / 60;
        failure.Take(policy->SetValidityMinutes(static_cast<uint32_t>(minutes)));
      }
    } else if (values->expiryMinutes > 0) {
      // A duration of zero or less does not get here: no validity is set and no failure is
      // reported.
      failure.Take(policy->SetValidityMinutes(static_cast<uint32_t>(values->expiryMinutes)));
    }
  }
  if (values->requestPermission && !values->requestAddress.empty())
    failure.Take(policy->SetReferralUrl(values->requestAddress.c_str()));
  if (values->requireConnection) failure.Take(policy->SetIntervalTime(0));
  // Only ever set, never cleared, so the caller initialises *copy to 0.
  if (values->saveAsCopy && copy) *copy = 1;
  // Comes from the application-wide setting; the dialog's own deprecatedEncryption value is not
  // used.
  policy->SetDeprecatedEncryption(theApp.GetDeprecatedEncryptionPolicy());

  if (values->print || values->copy || values->programmaticAccess || values->comment) {
    int32_t count = 0;
    // The extra rights go to the entries already in the policy, so this block has to follow all
    // the list grants. The count is read once, before the loop starts granting.
    policy->GetUserRightsCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      UserRightsEntry* entry = nullptr;
      if (policy->GetUserRightsAt(i, &entry) != 0 || !entry) continue;
      // A copy of the id, so that the text passed to the grants does not depend on the entry while
      // the policy is being changed.
      CHostWideString id;
      HostWideStringCopy(id, entry->userId);
      const WCHAR* user = id.Text();
      if (values->print) failure.Take(policy->GrantUserRight(user, u"PRINT"));
      if (values->copy) {
        failure.Take(policy->GrantUserRight(user, u"EXPORT"));
        failure.Take(policy->GrantUserRight(user, u"EXTRACT"));
      }
      if (values->programmaticAccess) failure.Take(policy->GrantUserRight(user, u"RUNJAVASCRIPT"));
      if (values->comment) {
        failure.Take(policy->GrantUserRight(user, u"FILLFORM"));
        failure.Take(policy->GrantUserRight(user, u"ANNOTATE"));
      }
    }
  }
  if (values->watermark) {
    const std::u16string name = std::u16string(kDynamicWatermarkPrefix) + values->watermarkName;
    failure.Take(policy->AddAppData(name.c_str(), values->watermarkMarkup.c_str(), 0));
  }
  if (builder == Builder::kMoreOptions && values->extendedPolicy)
    failure.Take(policy->AddAppData(kExtendedPolicyName, values->extendedPolicyValue.c_str(), 0));
  return failure.result;
}

}  // namespace

void SetRestrictDialogRunner(RestrictDialogRunner runner) { g_restrictDialogRunner = runner; }

int32_t BuildPolicyFromRestrictDialog(RightsPolicy* policy, const RestrictDialogValues* values, int32_t* remove,
                                      int32_t* copy) {
  return BuildPolicy(Builder::kFirstDialog, policy, values, remove, copy);
}

int32_t BuildPolicyFromMoreOptionsDialog(RightsPolicy* policy, const RestrictDialogValues* values, int32_t* remove,
                                         int32_t* copy) {
  return BuildPolicy(Builder::kMoreOptions, policy, values, remove, copy);
}

int32_t RunRestrictDialogs(RightsPolicy* policy, const std::u16string& userName, int32_t* remove, int32_t* copy) {
  if (!policy || !remove || !g_restrictDialogRunner) return 1;
  RestrictDialogValues values;
  values.ownerName = userName;
  int32_t modified = 0;
  // The module state is held only while the dialogs are up and left before the outcome is
  // examined, so no return path can skip the matching call.
  theApp.EnterPluginModuleState();
  const RestrictDialogOutcome outcome = g_restrictDialogRunner(nullptr, policy, userName, &values, &modified);
  theApp.LeavePluginModuleState();
  switch (outcome) {
    case kRestrictFirstDialog:
      return BuildPolicyFromRestrictDialog(policy, &values, remove, copy);
    case kRestrictMoreOptions:
      return BuildPolicyFromMoreOptionsDialog(policy, &values, remove, copy);
    default:
      return 1;
  }
}

int32_t RunChangePermissionDialogs(RightsPolicy* current, RightsPolicy* policy, int32_t* remove, int32_t* changed,
                                   int32_t* copy) {
  if (!current || !policy || !remove || !g_restrictDialogRunner) return 1;
  RestrictDialogValues values;
  // The result is ignored on purpose of the flow: on failure the name stays empty, and the builder
  // then sets no owner.
  GetActiveDocumentUserName(&values.ownerName);
  int32_t modified = 0;
  theApp.EnterPluginModuleState();
  const RestrictDialogOutcome outcome = g_restrictDialogRunner(current, policy, values.ownerName, &values, &modified);
  theApp.LeavePluginModuleState();
  if (outcome != kRestrictMoreOptions) return 1;
  // Taking the protection off counts as a change even when the runner reports nothing modified.
  if (!values.restrict || modified) {
    if (changed) *changed = 1;
    return BuildPolicyFromMoreOptionsDialog(policy, &values, remove, copy);
  }
  // Here the policy is not filled, and *remove and *copy keep the caller's values, so *changed has
  // to be tested before the policy is used.
  if (changed) *changed = 0;
  return 0;
}

int32_t GetActiveDocumentUserName(std::u16string* name) {
  HostDocument doc = HostAppGetActiveDoc();
  RmsDocContext* context = nullptr;
  if (!name || !doc || theApp.FindDocContext(doc, &context) != 0 || !context || !context->securityContext) return 1;
  const WCHAR* text = HostWideStringGetBuffer(context->securityContext->GetUserName());
  *name = text ? text : u"";
  return 0;
}


int32_t RunWatermarkManager() {
  theApp.EnterPluginModuleState();
  INT_PTR result = IDCANCEL;
  {
    // The inner block destroys the dialog while the plug-in's module state is still in force.
    CWnd* main = CWnd::FromHandle(HostAppGetMainWindow());
    CWatermarkManageDlg dialog(main);
    result = dialog.DoModal();
  }
  theApp.LeavePluginModuleState();
  return static_cast<int32_t>(result);
}

int32_t LaunchWatermarkManager() {
  RunWatermarkManager();
  return 0;
}

int32_t ChooseWatermarkFromManager(WStr outName, WStr markup) {
  if (!outName || !markup) return 1;
  theApp.EnterPluginModuleState();
  std::u16string path, text;
  INT_PTR result = IDCANCEL;
  {
    CWatermarkManageDlg dialog(nullptr);
    result = dialog.DoModal();
    if (result == IDOK) dialog.GetSelection(&path, &text);
  }
  theApp.LeavePluginModuleState();
  if (result != IDOK) return 1;
  // The length is in bytes: 10 characters are passed as 20. Both outputs are written only after
  // OK.
  CQSDataProcess::EncodeDataW(text.data(), static_cast<uint32_t>(text.size() * sizeof(char16_t)), markup);
  std::u16string name;
  SplitPath(path.c_str(), nullptr, nullptr, &name, nullptr);
  HostWideStringSetText(outName, name.c_str());
  return 0;
}
