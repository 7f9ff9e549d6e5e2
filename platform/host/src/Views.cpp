// Document views and page views (31, 32), the page-draw contexts (145, 177),
// and the draw and print events raised with them.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "Handles.h"
#include "PageContent.h"
#include "Render.h"
#include "Tables.h"
#include "Views.h"
#include "host/drawing.h"
#include "host/file_handlers.h"

namespace qhost {
namespace {

using pdf::Guarded;

// CallableTables picks out tables by these kind strings. Document events go through RaiseEvent,
// while print tables are walked by hand because PrintTablesOf first has to ask each one about the
// document.
constexpr const char* kDocEventKind = "DocEventHandler";
constexpr const char* kPrintEventKind = "PrintEventHandler";

struct DocViewObject;
struct PageViewObject {
  // Back pointer to the owner. It stays valid because the view sits on the heap and owns this
  // object, so moving its unique_ptr does not change the address.
  DocViewObject* view = nullptr;
  int32_t index = 0;
  RECT rect{};
  PdfPage page = nullptr;  // the view's own
};
// What a DocView handle points at. One exists per document at most, in Views(), and its pages are
// in the order ViewGetPageView indexes them, which need not be the order of the document.
struct DocViewObject {
  HostDocument doc = nullptr;
  int32_t rotation = 0;
  float zoom = 1;
  std::vector<std::unique_ptr<PageViewObject>> pages;
  // PageViewObject does not destroy its PdfPage itself, so dropping or replacing a view relies on
  // this loop to give the pages back.
  ~DocViewObject() {
    for (auto& page : pages) pdf::DestroyPage(page->page);
  }
};

// Guards Views(). It is recursive, so code reached while it is held may take it again on the same
// thread. Like the map below it is allocated and never deleted, so it stays usable during static
// destruction.
std::recursive_mutex& Lock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}
std::map<HostDocument, std::unique_ptr<DocViewObject>>& Views() {
  static auto* views = new std::map<HostDocument, std::unique_ptr<DocViewObject>>;
  return *views;
}

// Compares handle values only, so a handle to a closed document is answered without being
// followed.
bool IsOpen(HostDocument doc) {
  for (HostDocument open : Host::Instance().OpenDocuments()) {
    if (open == doc) return true;
  }
  return false;
}

// Null when the document is not open. The open check comes first, so the host is asked for the PDF
// document of a live handle only.
pdf::Document* PdfOf(HostDocument doc) {
  return IsOpen(doc) ? reinterpret_cast<pdf::Document*>(Host::Instance().PdfDocumentOf(doc)) : nullptr;
}

// Brings degrees of either sign to 0 to 3 quarter turns. C++ keeps the sign in a remainder, hence
// the added 4: -90 gives -1, then 3, and 450 gives 5, then 1. Degrees short of a quarter turn are
// cut off.
int Turns(int32_t rotation) { return ((rotation / 90) % 4 + 4) % 4; }

// Size in pixels of a page as displayed. The outputs are written on success only, and without a
// null check, so callers must pass real pointers.
bool SizeOf(pdf::Document* doc, int32_t pageIndex, int32_t rotation, int dpi, int* width, int* height) {
  PdfPage page = pdf::NewPageOf(doc, pageIndex);
  if (!page || dpi <= 0) {
    if (page) pdf::DestroyPage(page);
    return false;
  }
  const RectF box = pdf::BoxOfPage(page);
  // The page's own rotation and the view's add up. Two quarter turns from each make 4, which is
  // upright again.
  const int turns = (pdf::QuarterTurnsOfPage(page) + Turns(rotation)) % 4;
  pdf::DestroyPage(page);
  // Page units are 72 to the inch: a box 612 by 792 at 96 dpi gives 816 by 1056. The floor of 1
  // keeps a tiny or empty box from giving a size of zero.
  const int w = std::max(1, static_cast<int>(std::lround((box.right - box.left) * dpi / 72.0)));
  const int h = std::max(1, static_cast<int>(std::lround((box.top - box.bottom) * dpi / 72.0)));
  *width = turns % 2 ? h : w;
  *height = turns % 2 ? w : h;
  return true;
}

// Under the lock. A document shows its first page at 96 dots per inch until
// told otherwise.
DocViewObject* ViewOf(HostDocument doc) {
  auto found = Views().find(doc);
  if (found != Views().end()) return found->second.get();
  pdf::Document* pdfDoc = PdfOf(doc);
  if (!pdfDoc) return nullptr;
  auto view = std::make_unique<DocViewObject>();
  view->doc = doc;
  int width = 0, height = 0;
  // If the first page cannot be measured, the view is still made and kept, with no page views in
  // it.
  if (SizeOf(pdfDoc, 0, 0, 96, &width, &height)) {
    auto page = std::make_unique<PageViewObject>();
    page->view = view.get();
    page->rect = RECT{0, 0, width, height};
    page->page = pdf::NewPageOf(pdfDoc, 0);
    view->pages.push_back(std::move(page));
  }
  return Views().emplace(doc, std::move(view)).first->second.get();
}

// Checks a handle by looking for its address among the live views. It is not dereferenced before
// it is found, so a stale handle is reported through HandleError and answered with null.
DocViewObject* LiveView(DocView v, const char* operation) {
  auto* view = reinterpret_cast<DocViewObject*>(v);
  std::lock_guard lock(Lock());
  for (const auto& [doc, live] : Views()) {
    if (live.get() == view) return view;
  }
  Host::Instance().HandleError(std::string(operation) + " on a " + (view ? "dead " : "null ") + "DocView");
  return nullptr;
}
// Page views have no registry of their own. One is live exactly while some view in the map owns
// it, so replacing a document's view ends its old page views too.
PageViewObject* LivePageView(PageView pv, const char* operation) {
  auto* pageView = reinterpret_cast<PageViewObject*>(pv);
  std::lock_guard lock(Lock());
  for (const auto& [doc, view] : Views()) {
    for (const auto& page : view->pages) {
      if (page.get() == pageView) return pageView;
    }
  }
  Host::Instance().HandleError(std::string(operation) + " on a " + (pageView ? "dead " : "null ") + "PageView");
  return nullptr;
}

// ---- 26/24, 31, 32
DocView DocGetView(HostDocument doc) {
  if (!doc) return nullptr;
  std::lock_guard lock(Lock());
  return reinterpret_cast<DocView>(ViewOf(doc));
}
HostDocument ViewGetDoc(DocView v) {
  auto* view = LiveView(v, "HostDocViewGetDoc");
  return view ? view->doc : nullptr;
}
int32_t ViewCountPageViews(DocView v) {
  auto* view = LiveView(v, "HostDocViewCountPageViews");
  return view ? static_cast<int32_t>(view->pages.size()) : 0;
}
PageView ViewGetPageView(DocView v, int32_t index) {
  auto* view = LiveView(v, "HostDocViewGetPageView");
  if (!view || index < 0 || static_cast<size_t>(index) >= view->pages.size()) return nullptr;
  return reinterpret_cast<PageView>(view->pages[static_cast<size_t>(index)].get());
}
// The first placement of the view counts as the current page; null when the view has none.
PageView ViewGetCurrentPageView(DocView v) { return ViewGetPageView(v, 0); }
int32_t ViewGetRotation(DocView v) {
  auto* view = LiveView(v, "HostDocViewGetRotation");
  return view ? view->rotation : 0;
}
float ViewGetZoom(DocView v) {
  auto* view = LiveView(v, "HostDocViewGetZoom");
  return view ? view->zoom : 1;
}
PdfPage PageViewGetPage(PageView pv) {
  auto* page = LivePageView(pv, "HostPageViewGetPage");
  // The page is lent: the view owns it and destroys it when it is dropped or replaced.
  return page ? page->page : nullptr;
}
int32_t PageViewGetPageIndex(PageView pv) {
  auto* page = LivePageView(pv, "HostPageViewGetPageIndex");
  return page ? page->index : 0;
}
void PageViewGetDeviceRect(PageView pv, RECT* out) {
  auto* page = LivePageView(pv, "HostPageViewGetDeviceRect");
  // For a dead handle the caller's rectangle is left as it was.
  if (page && out) *out = page->rect;
}

// ---- 145, 177: contexts live for the event they are handed to.
struct PageDrawContextObject {
  PdfPage page = nullptr;
  int32_t index = 0;
  RECT rect{};
};
// Entry i of both vectors belongs to document page first + i, so the two must stay the same
// length.
struct PagesDrawContextObject {
  int32_t first = 0;
  std::vector<PdfPage> pages;
  std::vector<RECT> rects;
};
HandleSet<PageDrawContextObject>& PageContexts() {
  static auto* set = new HandleSet<PageDrawContextObject>("PageDrawContext");
  return *set;
}
HandleSet<PagesDrawContextObject>& PagesContexts() {
  static auto* set = new HandleSet<PagesDrawContextObject>("PagesDrawContext");
  return *set;
}
PdfPage PageContextGetPage(PageDrawContext c) {
  auto* context = PageContexts().Get(c, "HostPageDrawContextGetPage");
  return context ? context->page : nullptr;
}
int32_t PageContextGetPageIndex(PageDrawContext c) {
  auto* context = PageContexts().Get(c, "HostPageDrawContextGetPageIndex");
  return context ? context->index : 0;
}
void PageContextGetDeviceRect(PageDrawContext c, RECT* out) {
  auto* context = PageContexts().Get(c, "HostPageDrawContextGetDeviceRect");
  if (context && out) *out = context->rect;
}
int32_t PagesContextCountPages(PagesDrawContext c) {
  auto* context = PagesContexts().Get(c, "HostPagesDrawContextCountPages");
  return context ? static_cast<int32_t>(context->pages.size()) : 0;
}
int32_t PagesContextGetRange(PagesDrawContext c) {
  auto* context = PagesContexts().Get(c, "HostPagesDrawContextGetRange");
  return context ? context->first : 0;
}
// Takes a page index of the document, not a position in the context. With first 3 and three pages,
// 3 to 5 pass, and 4 reads entry 1. A null context fails, which spares the callers a check of
// their own.
bool InPagesContext(const PagesDrawContextObject* context, int32_t index) {
  return context && index >= context->first && index - context->first < static_cast<int32_t>(context->pages.size());
}
PdfPage PagesContextGetPage(PagesDrawContext c, int32_t index) {
  auto* context = PagesContexts().Get(c, "HostPagesDrawContextGetPage");
  return InPagesContext(context, index) ? context->pages[static_cast<size_t>(index - context->first)] : nullptr;
}
void PagesContextGetDeviceRect(PagesDrawContext c, int32_t index, RECT* out) {
  auto* context = PagesContexts().Get(c, "HostPagesDrawContextGetDeviceRect");
  if (InPagesContext(context, index) && out) *out = context->rects[static_cast<size_t>(index - context->first)];
}

}  // namespace

// Unlike the getters that take a view, this gives null for a null or closed document without
// reporting an error.
DocView DocumentView(HostDocument doc) { return DocGetView(doc); }

void DropDocumentView(HostDocument doc) {
  std::lock_guard lock(Lock());
  // Destroys the view's pages as well. Handles to the view and its page views are reported as dead
  // from here on.
  Views().erase(doc);
}

// Builds the new view completely before touching the map, so a refused argument or a missing page
// leaves the old view in place. An empty list is accepted and shows no pages.
bool ShowPages(HostDocument doc, const std::vector<PageViewPlacement>& pages, int32_t rotation, float zoom) {
  pdf::Document* pdfDoc = PdfOf(doc);
  // Written as a negated comparison so that a NaN zoom is refused along with zero and negative
  // ones.
  if (!pdfDoc || rotation % 90 != 0 || !(zoom > 0)) return false;
  auto view = std::make_unique<DocViewObject>();
  view->doc = doc;
  // Normalises to 0, 90, 180 or 270: -90 becomes 270, and 450 becomes 90.
  view->rotation = ((rotation % 360) + 360) % 360;
  view->zoom = zoom;
  for (const PageViewPlacement& placement : pages) {
    auto page = std::make_unique<PageViewObject>();
    page->view = view.get();
    page->index = placement.pageIndex;
    page->rect = placement.rect;
    page->page = pdf::NewPageOf(pdfDoc, placement.pageIndex);
    if (!page->page) return false;
    view->pages.push_back(std::move(page));
  }
  std::lock_guard lock(Lock());
  // The assignment destroys the previous view, so plug-ins have to fetch the view and its page
  // views again.
  Views()[doc] = std::move(view);
  return true;
}

bool DisplayedPageSize(HostDocument doc, int32_t pageIndex, int32_t rotation, int dpi, int* width, int* height) {
  pdf::Document* pdfDoc = PdfOf(doc);
  // The pointers are tested here because SizeOf writes through them unchecked.
  return pdfDoc && width && height && SizeOf(pdfDoc, pageIndex, rotation, dpi, width, height);
}

bool PaintPage(HostDocument doc, int32_t pageIndex, HDC dc, const RECT& rect, int32_t rotation, std::string* error) {
  pdf::Document* pdfDoc = PdfOf(doc);
  if (!pdfDoc) {
    *error = "the document is not open";
    return false;
  }
  return PaintPageContent(pdfDoc, pageIndex, dc, rect, Turns(rotation), error);
}

// The draw event follows the content, so what plug-ins draw lands on top. It is raised even when
// paintContent is false, but not after a page fails to paint; pages painted before the failure
// remain.
bool DrawDocumentView(HostDocument doc, HDC dc, bool paintContent, std::string* error) {
  DocView handle = nullptr;
  {
    std::lock_guard lock(Lock());
    DocViewObject* view = ViewOf(doc);
    if (!view) {
      *error = "the document is not open";
      return false;
    }
    if (paintContent) {
      for (const auto& page : view->pages) {
        if (!PaintPage(doc, page->index, dc, page->rect, view->rotation, error)) return false;
      }
    }
    handle = reinterpret_cast<DocView>(view);
  }
  // Raised after the lock's block has ended, so plug-in code does not run with the views locked.
  RaiseEvent<doc_events::PageViewDrawProc>(kDocEventKind, doc_events::kPageViewDraw, handle, dc);
  return true;
}

void RaisePageDraw(HostDocument doc, int32_t pageIndex, const RECT& rect, HDC dc) {
  PdfPage page = pdf::NewPageOf(PdfOf(doc), pageIndex);
  if (!page) return;
  PageDrawContext context = PageContexts().Make<PageDrawContext>(page, pageIndex, rect);
  RaiseEvent<doc_events::PageDrawProc>(kDocEventKind, doc_events::kPageDraw, context, dc);
  // The context is released before its page is destroyed, so no live context refers to a destroyed
  // page.
  PageContexts().Release(context, "RaisePageDraw");
  pdf::DestroyPage(page);
}

void RaisePagesDraw(HostDocument doc, int32_t first, const std::vector<RECT>& rects, HDC dc) {
  pdf::Document* pdfDoc = PdfOf(doc);
  std::vector<PdfPage> pages;
  for (size_t i = 0; i < rects.size(); ++i) {
    PdfPage page = pdf::NewPageOf(pdfDoc, first + static_cast<int32_t>(i));
    // Stops at the first page that cannot be made, which keeps the range unbroken. With first 8,
    // five rectangles and a ten-page document, pages 8 and 9 are kept.
    if (!page) break;
    pages.push_back(page);
  }
  if (pages.empty()) return;
  // Cuts the rectangles to the number of pages found, keeping both lists the same length. If no
  // page was found, no event is raised.
  const std::vector<RECT> shown(rects.begin(), rects.begin() + static_cast<std::ptrdiff_t>(pages.size()));
  PagesDrawContext context = PagesContexts().Make<PagesDrawContext>(first, pages, shown);
  RaiseEvent<doc_events::PagesDrawProc>(kDocEventKind, doc_events::kPagesDraw, context, dc);
  PagesContexts().Release(context, "RaisePagesDraw");
  for (PdfPage page : pages) pdf::DestroyPage(page);
}

// Calls into the plug-ins each time, so they are asked about the document again for every page
// printed or checked. An answer other than 1 leaves the table out, even if it is not zero.
std::vector<const void*> PrintTablesOf(HostDocument doc) {
  std::vector<const void*> tables;
  for (const void* table : Host::Instance().CallableTables(kPrintEventKind)) {
    auto ours = SlotIn<print_events::IsOurDocumentProc>(table, print_events::kIsOurDocument);
    if (!ours || ours(ClientData(table), doc) == 1) tables.push_back(table);
  }
  return tables;
}

bool PrintNeedsTransparency(HostDocument doc, int32_t pageIndex) {
  PdfPage page = pdf::NewPageOf(PdfOf(doc), pageIndex);
  if (!page) return false;
  bool needed = false;
  for (const void* table : PrintTablesOf(doc)) {
    auto proc = SlotIn<print_events::PageTransparencyProc>(table, print_events::kPageTransparency);
    // Every table is asked, even after one has said yes.
    if (proc && proc(ClientData(table), doc, page, pageIndex) != 0) needed = true;
  }
  pdf::DestroyPage(page);
  return needed;
}

// Paints the page over the whole image, then lets the print tables draw on it. On failure it fills
// in the error, which must not be null.
bool PrintPage(HostDocument doc, int32_t pageIndex, HDC dc, bool paintContent, std::string* error) {
  pdf::Document* pdfDoc = PdfOf(doc);
  int width = 0, height = 0, stride = 0;
  if (!pdfDoc || !qw::ImageDCPixels(dc, &width, &height, &stride)) {
    *error = pdfDoc ? "no picture to print onto" : "the document is not open";
    return false;
  }
  const RECT rect{0, 0, width, height};
  if (paintContent && !PaintPageContent(pdfDoc, pageIndex, dc, rect, 0, error)) return false;
  PdfPage page = pdf::NewPageOf(pdfDoc, pageIndex);
  if (!page) {
    *error = "the document has no page " + std::to_string(pageIndex + 1);
    return false;
  }
  // Maps page coordinates to the pixels of the image. The callbacks get this matrix, and the
  // render device is made with it, so both describe the same placement.
  const Matrix pageToDevice = pdf::DisplayMatrixOf(page, rect, 0);
  RenderDevice device = NewRenderDevice(dc, true, pageToDevice);
  for (const void* table : PrintTablesOf(doc)) {
    auto proc = SlotIn<print_events::PageDrawProc>(table, print_events::kPageDraw);
    // Each table gets its own copy, whose address holds for that call only.
    const Matrix copy = pageToDevice;
    if (proc) proc(ClientData(table), doc, page, device, &copy, pageIndex);
  }
  DestroyRenderDevice(device);
  pdf::DestroyPage(page);
  return true;
}

// The functions bound here are local to this file, so this list is what makes them reachable as
// host entries. A new entry function needs its line here.
void DefineViewEntries(Host& host) {
  using namespace entries;
  host.Define<HostDocGetView>(&Guarded<&DocGetView>::Call);
  host.Define<HostDocViewGetDoc>(&Guarded<&ViewGetDoc>::Call);
  host.Define<HostDocViewCountPageViews>(&Guarded<&ViewCountPageViews>::Call);
  host.Define<HostDocViewGetPageView>(&Guarded<&ViewGetPageView>::Call);
  host.Define<HostDocViewGetCurrentPageView>(&Guarded<&ViewGetCurrentPageView>::Call);
  host.Define<HostDocViewGetRotation>(&Guarded<&ViewGetRotation>::Call);
  host.Define<HostDocViewGetZoom>(&Guarded<&ViewGetZoom>::Call);
  host.Define<HostPageViewGetPage>(&Guarded<&PageViewGetPage>::Call);
  host.Define<HostPageViewGetPageIndex>(&Guarded<&PageViewGetPageIndex>::Call);
  host.Define<HostPageViewGetDeviceRect>(&Guarded<&PageViewGetDeviceRect>::Call);
  host.Define<HostPageDrawContextGetPage>(&Guarded<&PageContextGetPage>::Call);
  host.Define<HostPageDrawContextGetPageIndex>(&Guarded<&PageContextGetPageIndex>::Call);
  host.Define<HostPageDrawContextGetDeviceRect>(&Guarded<&PageContextGetDeviceRect>::Call);
  host.Define<HostPagesDrawContextCountPages>(&Guarded<&PagesContextCountPages>::Call);
  host.Define<HostPagesDrawContextGetRange>(&Guarded<&PagesContextGetRange>::Call);
  host.Define<HostPagesDrawContextGetPage>(&Guarded<&PagesContextGetPage>::Call);
  host.Define<HostPagesDrawContextGetDeviceRect>(&Guarded<&PagesContextGetDeviceRect>::Call);
}

}  // namespace qhost
