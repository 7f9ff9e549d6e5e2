// The restrict-by-people road: what the user confirmed in the restrict
// dialogs becomes a rights policy (descriptor, owner, users and rights,
// extra rights, expiry, request address, must-connect rule, watermark and
// extended policy); and the launchers of the dialogs that manage templates
// and watermarks.
#pragma once

#include <cstdint>
#include <string>

#include "host/host_types.h"
#include "msipc/msipc.h"

class RightsPolicy;
struct RmsDocContext;
struct TemplateRecord;

// What a confirmed restrict dialog hands on (the first dialog, or the More
// Options dialog with all of it).
struct RestrictDialogValues {
  int32_t restrict = 1;  // 0: take the protection off
  std::u16string ownerName;
  int32_t readAnyone = 0;
  int32_t changeAnyone = 0;
  std::u16string readList;         // ";"-separated e-mail addresses
  std::u16string changeList;
  std::u16string fullControlList;
  int32_t expiry = 0;
  int64_t expiryPoint = 0;    // first dialog: seconds since 1970, local time
  int32_t expiryMinutes = 0;  // More Options: a duration
  int32_t print = 0;
  int32_t copy = 0;
  int32_t programmaticAccess = 0;
  int32_t comment = 0;  // comment and form filling
  int32_t requestPermission = 0;
  std::u16string requestAddress;
  int32_t requireConnection = 0;
  int32_t saveAsCopy = 0;
  int32_t deprecatedEncryption = 0;  // carried between the dialogs only
  int32_t watermark = 0;
  std::u16string watermarkName;
  std::u16string watermarkMarkup;
  int32_t extendedPolicy = 0;
  std::u16string extendedPolicyValue;  // compressed Base64 RightInfo
};

// Which dialog the user confirmed.
enum RestrictDialogOutcome : int32_t {
  kRestrictCancelled = 0,
  kRestrictFirstDialog = 1,
  kRestrictMoreOptions = 2,
};

// Shows the restrict dialogs: for a new protection (`current` null) the
// first dialog and, when asked for, More Options; for a change only More
// Options filled from `current`, with `*modified` set when the user changed
// anything. The dialogs belong to the rights-policy dialogs, which install
// their runner here; without one nothing is shown and the road is cancelled.
typedef RestrictDialogOutcome (*RestrictDialogRunner)(const RightsPolicy* current, const RightsPolicy* policy,
                                                      const std::u16string& userName, RestrictDialogValues* values,
                                                      int32_t* modified);
void SetRestrictDialogRunner(RestrictDialogRunner runner);

// 0 when a dialog was confirmed and the policy filled (or the protection is
// to be removed); 1 when cancelled or an argument is missing; otherwise the
// builder's failure.
int32_t RunRestrictDialogs(RightsPolicy* policy, const std::u16string& userName, int32_t* remove, int32_t* copy);
// As above for a change of `current`'s permissions into `policy`;
// `*changed` is 0 when the user changed nothing.
int32_t RunChangePermissionDialogs(RightsPolicy* current, RightsPolicy* policy, int32_t* remove, int32_t* changed,
                                   int32_t* copy);

// 1 for a missing argument; 0 with `*remove` set when the protection is to
// be taken off; else the first failure of its steps (0 when all succeeded).
// An expiry point in the past is refused (E_INVALIDARG).
int32_t BuildPolicyFromRestrictDialog(RightsPolicy* policy, const RestrictDialogValues* values, int32_t* remove,
                                      int32_t* copy);
int32_t BuildPolicyFromMoreOptionsDialog(RightsPolicy* policy, const RestrictDialogValues* values, int32_t* remove,
                                         int32_t* copy);

// 0 with the user name held by the active document's security context; 1
// without an active protected document (the text is untouched).
int32_t GetActiveDocumentUserName(std::u16string* name);

// Launchers of dialogs that later parts of the module show; each reports
// nothing itself.
// The custom-template manager over the host's main window; its result.
int32_t RunTemplateManager();
// The custom-template wizard (commands/TemplateLaunchers.cpp): 0 when it
// finished and the template file was written (`outPath` is its path), 1 for
// a missing argument or a cancelled wizard, else the save's failure.
int32_t RunCreatePolicyTemplateWizard(std::u16string* outPath, HWND parent, const IPC_TEMPLATE_ISSUER* issuer);
// The custom-template editor on the record's file: 0 when OK wrote the file
// (the previous file removed when its name differs), 1 for a missing
// argument or a cancelled editor, else the save's failure.
int32_t RunEditPolicyTemplateSheet(TemplateRecord* record, std::u16string* outPath, HWND owner,
                                   const IPC_TEMPLATE_ISSUER* issuer);
int32_t LaunchWatermarkManager();
int32_t RunWatermarkManager();
int32_t ChooseWatermarkFromManager(WStr outName, WStr markup);
