// The application-specific data the module makes travel with a licence:
// the dynamic watermarks to draw and the extended policy. The entries are
// kept and found by RightsPolicy (rms/RightsPolicy.h); their values are
// texts compressed and Base64-encoded by CQSDataProcess.
#pragma once

#include <cstddef>

#include "win32/types.h"

// "QXRMSDWM-" + the watermark profile's name: the profile's markup.
inline constexpr const WCHAR* kDynamicWatermarkPrefix = u"QXRMSDWM-";
inline constexpr size_t kDynamicWatermarkPrefixLength = 9;
// A watermark name may end in this suffix and an LCID.
inline constexpr const WCHAR* kWatermarkLcidSuffix = u"_LCID_";
// The extended policy's RightInfo text.
inline constexpr const WCHAR* kExtendedPolicyName = u"QXRMSExtension";
// "1": the user must contact the server each time (written elsewhere only).
inline constexpr const WCHAR* kNoLicenceCacheName = u"NOLICCACHE";
// Names of other viewers' entries, recognised but not interpreted.
inline constexpr const WCHAR* kViewerDataPrefix = u"VIEWER";
