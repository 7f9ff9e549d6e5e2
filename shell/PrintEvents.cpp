/*
 * Decides whether a protected document may be printed and draws its watermarks on the printed
 * pages. FillPrintEventCallbacks puts the handlers into the host's event table; OnBeforePrint
 * checks the remaining prints and the printer, counts the print and logs the result, while the
 * page handlers work on one page at a time. They share the document records held by theApp, and a
 * document without a usable record gets neither checks nor watermarks. The handlers that do more
 * than a lookup catch their exceptions so that none reaches the host.
 */
#include "shell/PrintEvents.h"

#include <string>

#include "extpolicy/AuditLogger.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "extpolicy/ServiceClient.h"
#include "host/file_handlers.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "shell/CallbackTables.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "watermark/WatermarkDraw.h"
#include "win32/text.h"

namespace {

constexpr UINT kInformationIcon = 64;
constexpr UINT kPrintsExceededString = 1232;
constexpr UINT kPrinterRestrictedString = 1160;

void ShowPrintMessage(UINT id) {
  const std::u16string text = LoadResText(id);
  ShowPluginMessageBox(text.c_str(), nullptr, kInformationIcon, HostAppGetMainWindow());
}

std::u16string Number(int32_t value) { return qw::Utf8ToWide(std::to_string(value)); }

bool Contains(const std::u16string& text, char16_t digit) { return text.find(digit) != std::u16string::npos; }

std::u16string ByteText(BStr text) {
  if (!text) return {};
  CHostWideString wide;
  // The text is copied into the result before the wide string is released at the end of the
  // function.
  HostWideStringFromByteString(wide, text);
  return wide.Text() ? wide.Text() : u"";
}

RmsDocContext* ProtectedContextOf(HostDocument doc) {
  RmsDocContext* context = nullptr;
  if (!doc || theApp.FindDocContextByPdfDoc(HostDocGetPdfDoc(doc), &context) != 0 || !context) return nullptr;
  // A context whose protection was removed, or that has no security context, counts as
  // unprotected, so callers may use securityContext without a test.
  return context->protectionRemoved || !context->securityContext ? nullptr : context;
}

}  // namespace

void FillPrintEventCallbacks(PrintEventCallbacks* table) {
  if (!table) return;
  table->Slot(print_events::kIsOurDocument) = reinterpret_cast<void*>(&IsOurPrintDocument);
  table->Slot(print_events::kBeforePrint) = reinterpret_cast<void*>(&OnBeforePrint);
  table->Slot(print_events::kPageDraw) = reinterpret_cast<void*>(&OnPrintPageDraw);
  table->Slot(print_events::kPageDrawTwin) = reinterpret_cast<void*>(&OnPrintPageDraw);
  table->Slot(print_events::kPageTransparency) = reinterpret_cast<void*>(&OnPrintPageTransparency);
}

void OnPrintPageDraw(void*, HostDocument doc, PdfPage page, RenderDevice device, const Matrix* pageToDevice,
                     int32_t pageIndex) {
  try {
    RmsDocContext* context = ProtectedContextOf(doc);
    if (!context || !pageToDevice) return;
    // Each drawing gets its own copy of the matrix.
    DrawDynamicWatermarksOnPrintPage(context, doc, page, pageIndex, *pageToDevice, device);
    if (context->securityContext->IsPageRangeRestricted()) {
      DrawHidePageWatermarksOnPrintPage(context, doc, page, pageIndex, *pageToDevice, device);
    }
  } catch (...) {
  }
}

int32_t OnPrintPageTransparency(void*, HostDocument doc, PdfPage page, int32_t pageIndex) {
  try {
    RmsDocContext* context = ProtectedContextOf(doc);
    return context ? PageNeedsWatermarkTransparency(context, doc, page, pageIndex) : 0;
  } catch (...) {
    return 0;
  }
}

// Looser than ProtectedContextOf: a document whose protection was removed still counts as ours.
int32_t IsOurPrintDocument(void*, HostDocument doc) {
  RmsDocContext* context = nullptr;
  return doc && theApp.FindDocContext(doc, &context) == 0 && context ? 1 : 0;
}

// Joins runs of consecutive numbers: 1, 2, 3, 5, 7, 8 becomes "1-3,5,7-8". The order is kept and
// repeats are not merged, so 3, 2 gives "3,2" and 2, 2 gives "2,2".
std::u16string PageListToRangeText(IntArray pages) {
  const int32_t count = pages ? HostIntArrayGetSize(pages) : 0;
  if (count < 1) return {};
  if (count == 1) return Number(HostIntArrayGetAt(pages, 0));
  std::u16string text;
  auto closeRun = [&text](int32_t start, int32_t last, bool more) {
    text += start == last ? Number(start) : Number(start) + u"-" + Number(last);
    if (more) text += u",";
  };
  int32_t start = HostIntArrayGetAt(pages, 0);
  int32_t previous = start;
  for (int32_t i = 1; i < count; ++i) {
    const int32_t number = HostIntArrayGetAt(pages, i);
    if (number == previous + 1) {
      previous = number;
      continue;
    }
    closeRun(start, previous, true);
    start = previous = number;
  }
  // The last run is still open when the loop ends.
  closeRun(start, previous, false);
  return text;
}

// Turns the host's codes into text: '4' in the range is the current page, '0' the whole document,
// narrowed by the subset. Other range codes give an empty text.
std::u16string PrintChoiceToRangeText(HostDocument doc, BStr rangeCode, BStr subsetCode) {
  const std::u16string range = ByteText(rangeCode);
  const std::u16string subset = ByteText(subsetCode);
  if (!doc) return {};
  if (Contains(range, u'4')) {
    DocView view = HostDocGetView(doc);
    PageView page = view ? HostDocViewGetCurrentPageView(view) : nullptr;
    // The page index starts at 0, the page number in the text at 1.
    return page ? Number(HostPageViewGetPageIndex(page) + 1) : std::u16string();
  }
  if (!Contains(range, u'0')) return {};
  const int32_t count = HostPdfDocGetPageCount(HostDocGetPdfDoc(doc));
  if (Contains(subset, u'0')) {
    if (count < 1) return {};
    return count == 1 ? u"1" : u"1-" + Number(count);
  }
  std::u16string text;
  // Subset '1' takes the odd pages and anything else but '0' the even ones: with 5 pages, "1,3,5"
  // or "2,4". A one-page document has no even pages and gives an empty text.
  for (int32_t number = Contains(subset, u'1') ? 1 : 2; number <= count; number += 2) {
    text += Number(number) + u",";
  }
  if (!text.empty()) text.pop_back();
  return text;
}

int32_t OnBeforePrint(void*, HostDocument doc, int32_t copies, int32_t rangeKind, IntArray pages, void*, void*,
                      int32_t printerFlag, void*, WStr printerName, BStr rangeCode, BStr subsetCode, void*, void*,
                      BStr systemPrinterName) {
  try {
    // Stays 1 when the print goes ahead; each path that returns 0 resets it first.
    theApp.m_printing = 1;
    RmsDocContext* context = nullptr;
    if (!doc || theApp.FindDocContext(doc, &context) != 0 || !context || context->protectionRemoved ||
        !context->securityContext) {
      // Documents without active protection are neither counted nor logged.
      return 1;
    }
    RmsSecurityContext* security = context->securityContext;
    CHostWideString fileName;
    GetDocumentFileName(doc, fileName);
    const std::u16string printer = ByteText(systemPrinterName);
    theApp.m_pageRangeDocument = doc;
    const std::u16string range =
        rangeKind == 0 ? PageListToRangeText(pages) : PrintChoiceToRangeText(doc, rangeCode, subsetCode);
    std::u16string server;
    theApp.GetLogServerForDocument(doc, server);
    // Without a store or a server there is no limit, and the test of limited below then keeps a
    // null store from being used.
    const BOOL limited = theApp.m_configStore && !server.empty()
                             ? theApp.m_configStore->GetPrinterLimitStatus(server.c_str())
                             : FALSE;
    // The printer is checked before a print is counted: a printer that may
    // not be used costs no print.
    const BOOL listed = limited && theApp.m_configStore->IsPrinterListed(server.c_str(), printer.c_str());
    const bool logs = !server.empty() && theApp.GetServerLogStatus(server.c_str()) != 0 && theApp.m_auditLogger;
    const WCHAR* auditPrinter = printerName ? HostWideStringGetBuffer(printerName) : nullptr;
    WStr user = security->GetUserName();
    const WCHAR* userText = user ? HostWideStringGetBuffer(user) : nullptr;
    auto log = [&](const WCHAR* result) {
      if (!logs) return;
      theApp.m_auditLogger->LogAction(userText ? userText : u"", u"Printed", fileName.Text() ? fileName.Text() : u"",
                                      auditPrinter ? auditPrinter : u"", range.c_str(), copies, result, server,
                                      nullptr, 0, 1);
    };
    // Owners, and documents with no print-times request, skip both the query and the decrease.
    const bool counted = !security->HasOwnerRight() && !security->GetPrintTimesRequest().empty();
    const std::u16string service = security->GetServiceUrl();
    if (counted) {
      int32_t remaining = 0;
      // A query that fails refuses the print without a message.
      if (CallGetDocPrintTimes(security->GetPrintTimesRequest().c_str(), service.c_str(), doc, &remaining) != 0) {
        theApp.m_printing = 0;
        return 0;
      }
      if (remaining < 1) {
        ShowPrintMessage(kPrintsExceededString);
        theApp.m_printing = 0;
        return 0;
      }
    }
    // With a limit in force, the printer must be on the server's list and printerFlag must be
    // nonzero.
    if (limited && (printerFlag == 0 || !listed)) {
      log(u"Fail");
      ShowPrintMessage(kPrinterRestrictedString);
      theApp.m_printing = 0;
      return 0;
    }
    // The count is lowered only after the other checks have passed, and a failure here refuses the
    // print before Success is logged.
    if (counted && CallDecreasePrintTimes(security->GetDecreasePrintTimesRequest().c_str(), service.c_str()) != 0) {
      theApp.m_printing = 0;
      return 0;
    }
    log(u"Success");
    return 1;
  } catch (...) {
    theApp.m_printing = 0;
    return 0;
  }
}
