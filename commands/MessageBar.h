// The protection message bar above a protected document, and the usage
// event that tells the host a protection took place.
#pragma once

#include <cstdint>

#include "host/host_types.h"
#include "msipc/msipc.h"

class RightsPolicy;
struct RmsDocContext;

inline constexpr char kProtectionBarName[] = "RMSV2MessageBar";
inline constexpr char kProtectionBarButtonName[] = "RMSV2MessageBarBtnNames";

// Adds and shows the bar for the active document when it has none yet.
void ShowProtectionMessageBar(RmsDocContext* context);
// True when the bar's button of `context` changes the permissions ("Change
// Permission"), false when it shows them ("View Permission").
bool BarOffersPermissionChange(RmsDocContext* context);
// 1 when the event was sent; 0 when the policy has no descriptor.
int32_t ReportProtectEvent(RightsPolicy* policy, BStr licenseBytes, IPC_KEY_HANDLE key);

// The bar buttons' callbacks (client data: the RmsDocContext).
void OnViewPermissionButton(void* context);
void OnChangePermissionButton(void* context);
