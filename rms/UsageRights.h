// The usage rights the module works with, by the names they carry in
// licences, and which of them include others.
#pragma once

#include "win32/types.h"

inline constexpr const WCHAR* kRightOwner = u"OWNER";
inline constexpr const WCHAR* kRightView = u"VIEW";
inline constexpr const WCHAR* kRightEdit = u"EDIT";
inline constexpr const WCHAR* kRightPrint = u"PRINT";
inline constexpr const WCHAR* kRightExport = u"EXPORT";
inline constexpr const WCHAR* kRightModify = u"MODIFY";
inline constexpr const WCHAR* kRightExtract = u"EXTRACT";
inline constexpr const WCHAR* kRightPrintLow = u"PRINTLOW";
inline constexpr const WCHAR* kRightFillForm = u"FILLFORM";
inline constexpr const WCHAR* kRightAnnotate = u"ANNOTATE";
inline constexpr const WCHAR* kRightAssemble = u"ASSEMBLE";
inline constexpr const WCHAR* kRightPrintHigh = u"PRINTHIGH";
inline constexpr const WCHAR* kRightExtractAccess = u"EXTRACTACCESS";
inline constexpr const WCHAR* kRightViewRightsData = u"VIEWRIGHTSDATA";
inline constexpr const WCHAR* kRightRunJavaScript = u"RUNJAVASCRIPT";
inline constexpr const WCHAR* kRightObjModel = u"OBJMODEL";
inline constexpr const WCHAR* kRightComment = u"COMMENT";
inline constexpr const WCHAR* kRightDocEdit = u"DOCEDIT";
inline constexpr const WCHAR* kRightLimitedEdit = u"LIMITEDEDIT";

// True when a user who holds `granted` may exercise `requested`; names are
// compared without regard to case, and a missing one gives false.
bool RightImplies(const WCHAR* granted, const WCHAR* requested);
