/*
 * Chooses the file that a protected document is written to and asks the user when that name is
 * taken. ChooseProtectedOutputPath derives a candidate from the document's path or a suggested
 * name, then settles it through ConfirmOverwrite or, after a refusal, ChooseProtectedSavePath. The
 * format comes from the plug-in's preference, which the caller and redaction mode can override in
 * favour of PDF. The path functions report 0 for a usable path and 1 for none, and write the
 * output only on success.
 */
#include "commands/OutputPath.h"

#include "mfc/afxdlgs.h"
#include "rms/DocumentRecords.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/text.h"

namespace {

constexpr UINT kStringNoUi = 1039;
constexpr UINT kStringProtectedSuffix = 1045;
constexpr UINT kStringReplace = 1046;
constexpr UINT kStringFiles = 1024;
constexpr UINT kStringAllFiles = 1025;
constexpr UINT kInformationIcon = 64;
constexpr UINT kYesNoQuestion = 36;
constexpr int32_t kAnswerYes = 6;

bool EndsWithNoCase(const std::u16string& text, const std::u16string& suffix) {
  // The length is compared first; otherwise the subtraction would wrap around for a text shorter
  // than the suffix.
  return text.size() >= suffix.size() && qw::EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

std::u16string CutDocumentSuffix(const std::u16string& path) {
  // Only a real suffix is cut: a short path or a name without one keeps
  // everything it has.
  if (EndsWithNoCase(path, u".ppdf")) return path.substr(0, path.size() - 5);
  if (EndsWithNoCase(path, u".pdf")) return path.substr(0, path.size() - 4);
  const size_t dot = path.find_last_of(u'.');
  const size_t slash = path.find_last_of(u"\\/");
  // A dot before the last separator belongs to a folder: in "C:\v1.2\plan" the dot is at 5 and the
  // separator at 7, so the path is returned whole.
  if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// Works with two values: `candidate`, a newly built name, and `changed`, which says whether the
// name needs a closer look. For "C:\a\plan.pdf" going to PPDF, `candidate` becomes
// "C:\a\plan.ppdf", and for a copy the suffix text stands before the extension. If no such file
// exists, that name is the result.
int32_t ChooseProtectedOutputPath(HostDocument doc, int32_t saveAsCopy, std::u16string* outPath, int32_t keepPdf,
                                  const WCHAR* suggested, int32_t confirm) {
  if (!doc || !outPath) return 1;
  const bool hasSuggestion = suggested && *suggested;
  std::u16string base;
  if (hasSuggestion) {
    base = suggested;
  } else {
    CHostWideString path;
    HostDocGetFilePath(doc, path);
    base = path.Text() ? path.Text() : u"";
  }
  const HWND mainWindow = HostAppGetMainWindow();
  if (HostAppIsNoUIMode()) {
    ShowPluginMessageBoxById(kStringNoUi, kInformationIcon, mainWindow, FALSE);
    return 1;
  }
  RmsDocContext* context = nullptr;
  const bool ppdfDocument = theApp.FindDocContext(doc, &context) == 0 && context && context->ppdf;
  // Either `keepPdf` or redaction mode is enough to keep the output a PDF, whatever format is
  // preferred.
  const bool toPpdf = theApp.PrefersPpdfFormat() && !keepPdf && !theApp.m_redactionMode;

  std::u16string candidate;
  bool changed = false;
  if (saveAsCopy) {
    candidate = CutDocumentSuffix(base) + LoadResText(kStringProtectedSuffix) + (toPpdf ? u".ppdf" : u".pdf");
    changed = true;
  } else if (!toPpdf) {
    // The format stays the same, so no candidate is built; `confirm` only decides whether the code
    // below goes on to look at the name.
    changed = confirm != 0;
  } else if (ppdfDocument) {
    changed = true;
  } else {
    candidate = CutDocumentSuffix(base) + u".ppdf";
    changed = true;
  }

  const bool ppdfToPdf = ppdfDocument && !toPpdf;
  // A PPDF going back to PDF needs a new name even if `changed` is false. `base` moves along with
  // `candidate`, because the final branch leaves `base` alone for a PPDF that is not saved as a
  // copy: "plan.ppdf" must come out as "plan.pdf" there.
  if (ppdfToPdf) {
    if (!saveAsCopy) candidate = CutDocumentSuffix(base) + u".pdf";
    base = candidate;
  } else if (!changed) {
    *outPath = base;
    return 0;
  }
  if (candidate.empty()) {
    // No new name was built. The document's own path is then returned without a question, while a
    // suggested name goes on to the check for an existing file.
    if (!hasSuggestion) {
      *outPath = base;
      return 0;
    }
    candidate = base;
  }
  const DWORD attributes = GetFileAttributesW(candidate.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    // A folder of that name is never replaced: the user picks another name.
    const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!folder && ConfirmOverwrite(candidate) == 0) {
      base = candidate;
    } else {
      std::u16string chosen;
      // Reached for a folder and for a refused replacement. Cancelling the dialog ends with 1 and
      // leaves `*outPath` as it was.
      if (ChooseProtectedSavePath(mainWindow, nullptr, &chosen, toPpdf ? 1 : 0) != 0) return 1;
      base = chosen;
    }
  } else if (!(ppdfDocument && !saveAsCopy)) {
    base = candidate;
  }
  *outPath = base;
  return 0;
}

int32_t ConfirmOverwrite(const std::u16string& path) {
  // Only the file name appears in the question; a path without a backslash is shown whole.
  const size_t slash = path.find_last_of(u'\\');
  const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  const std::u16string question = qw::FormatWide(LoadResText(kStringReplace).c_str(), name.c_str());
  return ShowPluginMessageBox(question.c_str(), nullptr, kYesNoQuestion, HostAppGetMainWindow()) == kAnswerYes ? 0
                                                                                                              : 1;
}

int32_t ChooseProtectedSavePath(HWND owner, const WCHAR* initialName, std::u16string* outPath, int32_t ppdf) {
  if (!outPath) return 1;
  std::u16string filter;
  BuildProtectedFileFilter(&filter, ppdf);
  theApp.EnterPluginModuleState();
  CFileDialog dialog(FALSE, nullptr, initialName, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, filter.c_str(),
                     CWnd::FromHandle(owner), 0, TRUE);
  const WCHAR* extension = ppdf ? u"ppdf" : u"pdf";
  // The dialog appends this extension when the user types a name without one, so "plan" becomes
  // "plan.pdf". The pointer must last through DoModal, which a string literal does.
  dialog.m_ofn.lpstrDefExt = extension;
  dialog.m_ofn.lStructSize = 152;
  const INT_PTR result = dialog.DoModal();
  // Left before the result is examined, so that a cancelled dialog restores the module state as
  // well.
  theApp.LeavePluginModuleState();
  if (result != IDOK) return 1;
  *outPath = dialog.GetPathName();
  return 0;
}

int32_t BuildProtectedFileFilter(std::u16string* out, int32_t ppdf) {
  return BuildFileFilter(ppdf ? u"PPDF" : u"PDF", ppdf ? u"ppdf" : u"pdf", out, 0);
}

// Each entry is a label and a pattern, both ended by a bar. The bar added last makes the closing
// pair that ends an MFC filter, with or without the all-files entry.
int32_t BuildFileFilter(const WCHAR* typeName, const WCHAR* extension, std::u16string* out, int32_t withAllFiles) {
  if (!typeName || !extension || !out) return 0;
  const std::u16string files = LoadResText(kStringFiles);
  std::u16string text = std::u16string(typeName) + u" " + files + u" (*." + extension + u")|*." + extension + u"|";
  if (withAllFiles) text += LoadResText(kStringAllFiles) + u" (*.*)|*.*|";
  text += u"|";
  *out = text;
  return 0;
}
