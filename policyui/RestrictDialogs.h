// The restrict-by-people dialogs as the protect and change-permission
// commands run them: what the user confirmed goes back as the values the
// commands build the policy from.
#pragma once

#include <string>

#include "commands/RestrictPolicy.h"

class CRestrictedAccessDlg;

// The commands' dialog runner: for a new protection the restrict-access
// dialog (and More Options when the user asks for it); for a change of
// `current` the More Options dialog filled from it.
RestrictDialogOutcome RunRestrictPeopleDialogs(const RightsPolicy* current, const RightsPolicy* policy,
                                               const std::u16string& userName, RestrictDialogValues* values,
                                               int32_t* modified);
// What a confirmed restrict-access dialog hands on.
void TakeRestrictDialogValues(const CRestrictedAccessDlg& dialog, RestrictDialogValues* values);
// Installs the runner with the commands (at Init).
void InstallRestrictDialogs();
