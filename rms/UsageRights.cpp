#include "rms/UsageRights.h"

#include <initializer_list>

#include "win32/text.h"

namespace {

struct Implication {
  const WCHAR* requested;
  std::initializer_list<const WCHAR*> impliedBy;
};

// Rights not listed as requested ("OWNER", "VIEWRIGHTSDATA", "EDIT",
// "PRINT", "EXPORT", "COMMENT", "DOCEDIT", "LIMITEDEDIT", unknown names) are
// implied only by themselves and by "OWNER". "VIEW" is implied by every right.
const Implication kImplications[] = {
    {kRightPrintLow, {kRightPrintHigh, kRightPrint}},
    {kRightPrintHigh, {kRightPrint}},
    {kRightFillForm, {kRightAnnotate, kRightModify, kRightEdit}},
    {kRightAnnotate, {kRightEdit}},
    {kRightAssemble, {kRightModify, kRightEdit}},
    {kRightModify, {kRightEdit}},
    {kRightExtractAccess, {kRightExtract, kRightExport}},
    {kRightExtract, {kRightExport}},
    {kRightRunJavaScript, {kRightObjModel}},
    {kRightObjModel, {kRightRunJavaScript}},
};

}  // namespace

bool RightImplies(const WCHAR* granted, const WCHAR* requested) {
  if (!granted || !requested) return false;
  if (qw::EqualsNoCase(granted, requested) || qw::EqualsNoCase(granted, kRightOwner)) return true;
  if (qw::EqualsNoCase(requested, kRightView)) return true;
  for (const auto& row : kImplications) {
    if (!qw::EqualsNoCase(requested, row.requested)) continue;
    for (const WCHAR* right : row.impliedBy)
      if (qw::EqualsNoCase(granted, right)) return true;
    return false;
  }
  return false;
}
