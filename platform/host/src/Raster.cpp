// Pictures of pages: poppler renders the document's content as the host
// holds it (decrypted, when a security handler opened it), from the plain
// bytes the host writes of it once per open document.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "PageContent.h"
#include "Views.h"
#include "win32/fontconfig.h"
#include "win32/gdi.h"

namespace qhost {
namespace {

// The order of the members matters: they are destroyed in reverse, so the poppler document goes
// while the bytes it reads are still there.
struct RasterSource {
  std::string bytes;  // poppler reads them in place
  std::unique_ptr<poppler::document> document;
};

// This lock and the map below are never deleted, so they stay usable while other statics are
// destroyed at exit.
std::mutex& Lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::map<pdf::Document*, std::unique_ptr<RasterSource>>& Sources() {
  static auto* sources = new std::map<pdf::Document*, std::unique_ptr<RasterSource>>;
  return *sources;
}

void QuietPoppler(const std::string& message, void*) { Host::Instance().Note("render.Poppler " + message); }

// Under the lock.
RasterSource* SourceOf(pdf::Document* doc, std::string* error) {
  // A cached copy is returned as it is, so later changes to the document are not drawn until
  // DropPageRaster has removed it.
  auto found = Sources().find(doc);
  if (found != Sources().end()) return found->second.get();
  static const bool quiet = [] {
    poppler::set_debug_error_function(&QuietPoppler, nullptr);
    // Poppler would start fontconfig itself and never finish it; started
    // here, it is finished at the process's exit like every other user's.
    qw::FontconfigReady();
    return true;
  }();
  (void)quiet;
  auto source = std::make_unique<RasterSource>();
  try {
    QPDFWriter writer(*doc->qpdf);
    writer.setOutputMemory();
    // The copy is written without encryption, so poppler needs no password to open it.
    writer.setPreserveEncryption(false);
    writer.write();
    std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
    source->bytes.assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (std::exception& e) {
    *error = std::string("cannot write the document for drawing: ") + e.what();
    return nullptr;
  }
  source->document.reset(
      poppler::document::load_from_raw_data(source->bytes.data(), static_cast<int>(source->bytes.size())));
  if (!source->document || source->document->is_locked()) {
    *error = "poppler cannot read the document";
    return nullptr;
  }
  // Moving the pointer into the map leaves the RasterSource where it is, so the address poppler
  // was given stays good. Only a success is stored; after a failure the next call tries again.
  return Sources().emplace(doc, std::move(source)).first->second.get();
}

}  // namespace

// The map is keyed by address, so this has to run before a document is freed: a new one at the
// same address would otherwise be drawn from the old copy.
void DropPageRaster(pdf::Document* doc) {
  std::lock_guard lock(Lock());
  Sources().erase(doc);
}

bool PaintPageContent(pdf::Document* doc, int32_t pageIndex, HDC dc, const RECT& rect, int viewTurns,
                      std::string* error) {
  int width = 0, height = 0, stride = 0;
  uint8_t* pixels = qw::ImageDCPixels(dc, &width, &height, &stride);
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  if (!pixels || w <= 0 || h <= 0) {
    *error = "no picture to paint into";
    return false;
  }
  PdfPage handle = pdf::NewPageOf(doc, pageIndex);
  if (!handle) {
    *error = "the document has no page " + std::to_string(pageIndex + 1);
    return false;
  }
  const RectF box = pdf::BoxOfPage(handle);
  // The double remainder keeps the sum within 0 to 3 when it is negative: 1 page turn and -2 view
  // turns give -1, then 3.
  const int turns = ((pdf::QuarterTurnsOfPage(handle) + viewTurns) % 4 + 4) % 4;
  pdf::DestroyPage(handle);
  // At least one point a side, so the resolutions below never divide by zero. An odd number of
  // turns swaps the sides.
  const float boxWidth = std::max(box.right - box.left, 1.0f), boxHeight = std::max(box.top - box.bottom, 1.0f);
  const float shownWidth = turns % 2 ? boxHeight : boxWidth, shownHeight = turns % 2 ? boxWidth : boxHeight;

  // Held until the pixels are copied, so DropPageRaster cannot free the source while poppler is
  // drawing from it.
  std::lock_guard lock(Lock());
  RasterSource* source = SourceOf(doc, error);
  if (!source) return false;
  std::unique_ptr<poppler::page> page(source->document->create_page(pageIndex));
  if (!page) {
    *error = "poppler cannot read page " + std::to_string(pageIndex + 1);
    return false;
  }
  poppler::page_renderer renderer;
  renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
  renderer.set_paper_color(0xFFFFFFFF);
  renderer.set_image_format(poppler::image::format_argb32);
  // The resolution is worked out for each axis so that the page fills the rectangle: 306 pixels
  // for 612 points is 36 dpi. Only the view's turns are passed, since poppler applies the page's
  // own rotation itself.
  const poppler::image image = renderer.render_page(page.get(), w * 72.0 / shownWidth, h * 72.0 / shownHeight, -1,
                                                    -1, -1, -1, static_cast<poppler::rotation_enum>(viewTurns % 4));
  if (!image.is_valid() || image.format() != poppler::image::format_argb32) {
    *error = "poppler cannot draw page " + std::to_string(pageIndex + 1);
    return false;
  }
  const char* data = image.const_data();
  // Poppler rounds the size itself, so the picture may differ slightly from the rectangle; the
  // smaller of the two is copied.
  const int rows = std::min(image.height(), h), columns = std::min(image.width(), w);
  for (int y = 0; y < rows; ++y) {
    const int row = rect.top + y;
    if (row < 0 || row >= height) continue;
    // Clips the row to the DC. With rect.left at -10, 100 columns and a DC 50 wide, first is 10
    // and last is 60, so 50 pixels land from column 0.
    const int first = std::max(0, -rect.left), last = std::min(columns, width - rect.left);
    if (last <= first) continue;
    std::memcpy(pixels + static_cast<size_t>(row) * stride + static_cast<size_t>(rect.left + first) * 4,
                data + static_cast<size_t>(y) * image.bytes_per_row() + static_cast<size_t>(first) * 4,
                static_cast<size_t>(last - first) * 4);
  }
  return true;
}

}  // namespace qhost
