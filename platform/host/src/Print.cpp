// The host's print path: the print dialog's choices go to the print
// handlers first (any may stop the print), then every chosen page is
// printed as the printer receives it (painted, then drawn over by the
// print handlers) and laid into a PDF file, one page per printed sheet.
#include <cairo-pdf.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "Tables.h"
#include "Views.h"
#include "host/drawing.h"
#include "host/entries.h"
#include "host/file_handlers.h"
#include "win32/gdi.h"
#include "win32/text.h"

namespace qhost {
namespace {

constexpr const char* kDocEventKind = "DocEventHandler";
constexpr int32_t kMaxCopies = 999;
constexpr uint32_t kPrintPermission = 0x4;
constexpr int32_t kMinDpi = 18;
constexpr int32_t kMaxDpi = 600;

// Looks the entry up by category and selector on each call and casts it to the type the entry
// declares, so the function defined for an entry must match that type exactly.
template <class Entry>
typename Entry::Fn Entry_(Host& host) {
  return reinterpret_cast<typename Entry::Fn>(host.Resolve(Entry::category, Entry::selector, 0));
}

// The page the view shows first is the current page; 0 without a view.
int32_t CurrentPageIndex(Host& host, HostDocument doc) {
  DocView view = Entry_<entries::HostDocGetView>(host)(doc);
  PageView page = view ? Entry_<entries::HostDocViewGetCurrentPageView>(host)(view) : nullptr;
  return page ? Entry_<entries::HostPageViewGetPageIndex>(host)(page) : 0;
}

// The 0-based indexes the job prints, in order; false with the reason.
bool PagesToPrint(Host& host, HostDocument doc, const PrintJob& job, std::vector<int32_t>* indexes,
                  std::string* whyNot) {
  const int32_t count = Entry_<entries::HostPdfDocGetPageCount>(host)(host.PdfDocumentOf(doc));
  // Listed pages win over both codes. Their order and repeats are kept: 3, 1, 3 becomes the
  // indexes 2, 0, 2. One number out of range fails the whole job, even if earlier ones were
  // already added.
  if (!job.pages.empty()) {
    for (int32_t number : job.pages) {
      if (number < 1 || number > count) {
        *whyNot = "the document has no page " + std::to_string(number) + " (it has " + std::to_string(count) + ")";
        return false;
      }
      indexes->push_back(number - 1);
    }
    return true;
  }
  // A '4' in the range code prints the current page alone, and the subset code is then not looked
  // at.
  if (job.rangeCode.find('4') != std::string::npos) {
    indexes->push_back(CurrentPageIndex(host, doc));
    return true;
  }
  for (int32_t i = 0; i < count; ++i) {
    const bool odd = (i + 1) % 2 == 1;
    // A '0' takes every page and a '1' the odd ones; a code with neither, even an empty one, takes
    // the even ones. Parity goes by page number, not index: of 5 pages, '1' gives the indexes 0,
    // 2, 4 and neither gives 1, 3. A one-page document asked for even pages ends with the error
    // below.
    if (job.subsetCode.find('0') != std::string::npos || (job.subsetCode.find('1') != std::string::npos && odd) ||
        (job.subsetCode.find('1') == std::string::npos && job.subsetCode.find('0') == std::string::npos && !odd)) {
      indexes->push_back(i);
    }
  }
  if (indexes->empty()) {
    *whyNot = "no page of the document is in the chosen range";
    return false;
  }
  return true;
}

// Slot 11 of every table that prints the document; false when one stops it.
bool AskBeforePrint(Host& host, HostDocument doc, const PrintJob& job) {
  // The array and strings made here are lent to the handlers and destroyed after the loop, which
  // is why a refusal breaks out instead of returning.
  IntArray pages = Entry_<entries::HostIntArrayNew>(host)();
  for (int32_t number : job.pages) Entry_<entries::HostIntArrayAdd>(host)(pages, number);
  WStr printer = Entry_<entries::HostWideStringNewFromText>(host)(job.printer.c_str(),
                                                                   static_cast<int32_t>(job.printer.size()));
  const std::string systemName = qw::WideToUtf8(job.printer);
  auto bytes = [&host](const std::string& text) {
    return Entry_<entries::HostByteStringNewFromText>(host)(text.c_str(), static_cast<int32_t>(text.size()));
  };
  BStr range = bytes(job.rangeCode);
  BStr subset = bytes(job.subsetCode);
  BStr system = bytes(systemName);
  const int32_t rangeKind = job.pages.empty() ? 1 : 0;
  const int32_t printerFlag = job.printer.empty() ? 0 : 1;
  bool goOn = true;
  for (const void* table : PrintTablesOf(doc)) {
    auto before = SlotIn<print_events::BeforePrintProc>(table, print_events::kBeforePrint);
    if (!before) continue;
    // Zero from a handler stops the print, and the tables after it are not asked. A table without
    // this slot has no say.
    if (before(ClientData(table), doc, job.copies, rangeKind, pages, nullptr, nullptr, printerFlag, nullptr, printer,
               range, subset, nullptr, nullptr, system) == 0) {
      goOn = false;
      break;
    }
  }
  Entry_<entries::HostByteStringDestroy>(host)(system);
  Entry_<entries::HostByteStringDestroy>(host)(subset);
  Entry_<entries::HostByteStringDestroy>(host)(range);
  Entry_<entries::HostWideStringDestroy>(host)(printer);
  Entry_<entries::HostIntArrayDestroy>(host)(pages);
  return goOn;
}

// One printed sheet: the page as the printer received it, at the page's size.
bool AddSheet(cairo_surface_t* pdf, HDC dc, int32_t dpi, std::string* whyNot) {
  int width = 0, height = 0, stride = 0;
  // The pixels belong to the DC and the image surface below only borrows them, so that surface is
  // destroyed here, before the caller deletes the DC.
  uint8_t* pixels = qw::ImageDCPixels(dc, &width, &height, &stride);
  if (!pixels) {
    *whyNot = "no picture to print onto";
    return false;
  }
  // PDF sizes are in points, 72 to the inch. At 150 dpi the scale is 0.48, so a picture 1275
  // pixels wide makes a sheet 612 points wide.
  const double scale = 72.0 / dpi;
  // The size must be set before anything is drawn on the sheet. It is set for each one, as pages
  // may differ.
  cairo_pdf_surface_set_size(pdf, width * scale, height * scale);
  cairo_surface_t* image = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, stride);
  cairo_t* cr = cairo_create(pdf);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  cairo_show_page(cr);
  // A cairo context keeps its first error, so one check after all the calls covers them, but it
  // has to come before the context is destroyed.
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(image);
  if (status != CAIRO_STATUS_SUCCESS) {
    *whyNot = cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace

// Everything that can be refused without side effects is checked first, then the handlers are
// asked, and only then is a file created. The sheets go to a temporary file that takes the
// target's name once complete, so a failed print leaves an earlier file at that path as it was.
bool Host::PrintDocument(HostDocument document, const PrintJob& job, const std::string& outPdf, std::string* whyNot,
                         const std::function<void(int, int)>& progress) {
  std::string ignored;
  std::string& reason = whyNot ? *whyNot : ignored;
  if (!document || PdfDocumentOf(document) == nullptr) {
    reason = "the document is not open";
    return false;
  }
  // A viewer prints a secured document only when its permissions allow it.
  if (Entry_<entries::HostDocIsSecured>(*this)(document) &&
      (Entry_<entries::HostDocGetPermissions>(*this)(document) & kPrintPermission) == 0) {
    reason = "the document's permissions do not allow printing";
    return false;
  }
  if (job.copies < 1 || job.copies > kMaxCopies) {
    reason = "copies must be 1 to " + std::to_string(kMaxCopies);
    return false;
  }
  // The sheets are renamed over the path: a device or a pipe there would be replaced.
  std::error_code existing;
  if (std::filesystem::exists(outPdf, existing) && !std::filesystem::is_regular_file(outPdf, existing)) {
    reason = "cannot write the file: not a regular file";
    return false;
  }
  if (job.dpi < kMinDpi || job.dpi > kMaxDpi) {
    reason = "the resolution must be " + std::to_string(kMinDpi) + " to " + std::to_string(kMaxDpi);
    return false;
  }
  std::vector<int32_t> indexes;
  // Resolved before the handlers are asked, so they are not consulted about a job that has no
  // valid pages.
  if (!PagesToPrint(*this, document, job, &indexes, &reason)) return false;
  // Taken now because the closing note needs it after handlers have run, when the document may no
  // longer be open.
  const std::string name = qw::WideToUtf8(DocumentPath(document));
  if (!AskBeforePrint(*this, document, job)) {
    Note("print.Refused " + name);
    reason = "the print was refused";
    return false;
  }
  Note("print.Start " + name + " on " + qw::WideToUtf8(job.printer));

  // Beside the target, so the rename stays within one file system. The process id keeps two
  // processes printing to the same path apart.
  const std::string temp = outPdf + ".part-" + std::to_string(::getpid());
  // This size is only a starting value; AddSheet sets the real one for each sheet.
  cairo_surface_t* pdf = cairo_pdf_surface_create(temp.c_str(), 612, 792);
  bool printed = cairo_surface_status(pdf) == CAIRO_STATUS_SUCCESS;
  if (!printed) reason = std::string("cannot write the file: ") + cairo_status_to_string(cairo_surface_status(pdf));
  const int total = static_cast<int>(indexes.size()) * job.copies;
  int done = 0;
  // Copies are the outer loop, so they come out collated: two copies of pages 1 and 2 print as 1,
  // 2, 1, 2. Progress then runs from 1 of 4 to 4 of 4. A break below leaves only the inner loop;
  // `printed` ends this one.
  for (int32_t copy = 0; printed && copy < job.copies; ++copy) {
    for (int32_t index : indexes) {
      int width = 0, height = 0;
      if (!DisplayedPageSize(document, index, 0, job.dpi, &width, &height)) {
        reason = "page " + std::to_string(index + 1) + " has no size";
        printed = false;
        break;
      }
      HDC dc = qw::CreateImageDC(width, height, job.dpi);
      if (!dc) {
        reason = "page " + std::to_string(index + 1) + " is too large at this resolution";
        printed = false;
        break;
      }
      PrintNeedsTransparency(document, index);
      // A sheet is added only when its page printed in full. The DC is deleted either way, so a
      // long job holds one page picture at a time.
      printed = PrintPage(document, index, dc, true, &reason) && AddSheet(pdf, dc, job.dpi, &reason);
      DeleteDC(dc);
      if (!printed) break;
      if (progress) progress(++done, total);
    }
  }
  // Finishing writes out what cairo still holds, so a full disk may show only now. The status must
  // be read after this and before the surface is destroyed, and the rename must wait for both.
  cairo_surface_finish(pdf);
  if (printed && cairo_surface_status(pdf) != CAIRO_STATUS_SUCCESS) {
    reason = std::string("cannot write the file: ") + cairo_status_to_string(cairo_surface_status(pdf));
    printed = false;
  }
  cairo_surface_destroy(pdf);
  std::error_code ec;
  if (printed) {
    std::filesystem::rename(temp, outPdf, ec);
    if (ec) {
      reason = "cannot write the file: " + ec.message();
      printed = false;
    }
  }
  // Also reached when the rename failed, so no partial file is left behind.
  if (!printed) std::filesystem::remove(temp, ec);
  // The print ran (whether its file could be written or not): it has ended.
  Note(std::string(printed ? "print.Done " : "print.Failed ") + name);
  // Asked again because a handler may have closed the document during the print. The event follows
  // failed prints too, but not the early returns above, where no print had started.
  if (PdfDocumentOf(document)) {
    RaiseEvent<doc_events::PrintFinishedProc>(kDocEventKind, doc_events::kPrintFinished, document);
  }
  return printed;
}

}  // namespace qhost
