// Security watermarks on a 400-page protected document whose licence carries
// the default profile, page after page at 96 dots per inch. Read side by side:
//   BM_PagePaint/without_marks   the host paints the page alone (poppler)
//   BM_PagePaint/with_marks      the same and the page-view event drawing
//                                the watermarks over it
//   BM_MarksOnly                 the watermarks alone (the layout is kept)
//   BM_LayoutDefaultProfile      measuring and placing the profile for one
//                                page size, done once per page size
// Time per page throughout. The RMS client is loaded into this process as
// for the protect benchmarks.
#include <benchmark/benchmark.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <filesystem>
#include <string>

#include "BenchPlugin.h"
#include "MsipcInstall.h"
#include "ProtectedDocuments.h"
#include "WatermarkTestSupport.h"
#include "host/drawing.h"
#include "rms/RmsClientLoader.h"
#include "shell/QIPCPlgApp.h"
#include "watermark/WatermarkMarkupParse.h"
#include "watermark/WatermarkTextAttri.h"
#include "win32/gdi.h"
#include "win32/paths.h"

namespace {

constexpr int kPages = 400;
constexpr int kDpi = 96;

// A page of text lines and a frame, as a report would have.
std::string PageContent(int page) {
  // The frame leaves 36 points of margin on a 612 by 792 page. The ' operator moves down one
  // leading of 12 points before it shows its text, so the first line stands at 740 - 12 = 728 and
  // the 55th at 740 - 660 = 80, still inside the frame.
  std::string text = "0.5 g 36 36 540 720 re S 0 g BT /F1 10 Tf 12 TL 54 740 Td";
  char line[128];
  for (int i = 0; i < 55; ++i) {
    std::snprintf(line, sizeof line, " (Page %d, line %d: the quarterly figures as the board saw them.) '", page, i);
    text += line;
  }
  return text + " ET";
}

// Builds the plain file, protects it, opens it as the reader and makes the picture to draw on. The
// constructor stops at the first failure and leaves its reason in `error`; `doc` and `dc` then
// stay null unless already made, which the destructor allows for. Callers must look at `error`
// before using the other members.
struct Setup {
  std::string error;
  std::string folder;
  HostDocument doc = nullptr;
  HDC dc = nullptr;
  int width = 0, height = 0;

  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(folder + "/" + name); }

  Setup() {
    folder = qw::GetSetting("STATE_DIR") + "/watermark-bench";
    std::filesystem::create_directories(folder);
    {
      // The inner block ends the writer and the PDF before the file is handed on to be protected.
      QPDF pdf;
      pdf.emptyPDF();
      QPDFPageDocumentHelper pages(pdf);
      for (int i = 0; i < kPages; ++i) {
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
            "/BaseFont /Helvetica >> >> >> >>"));
        // Each page gets a content stream of its own, with its number in the text, so the pages
        // are not copies of one another.
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, PageContent(i + 1)));
        pages.addPage(page, false);
      }
      QPDFWriter writer(pdf, (folder + "/plain.pdf").c_str());
      writer.setCompressStreams(true);
      writer.write();
    }
    protecttest::StartServices("watermark-bench");
    if (!protecttest::Services().live) {
      error = "the extended-policy service did not start";
      return;
    }
    if (!qbench::BondPlugin()) {
      error = "the plug-in did not bond with the host";
      return;
    }
    const HRESULT loaded = LoadMsipcClientLibrary();
    // Another benchmark in the same process may have loaded the client first, so "already loaded"
    // counts as success.
    if (loaded != S_OK && loaded != kMsipcAlreadyLoaded) {
      error = "the RMS client did not load";
      return;
    }
    rmstest::Licence licence;
    protecttest::MakeLicence({{u"Watermark Template", wmtest::DefaultProfile()}}, u"", licence);
    if (!licence.bytes) {
      error = "no licence";
      return;
    }
    protecttest::Protect(Win("plain.pdf"), Win("protected.pdf"), licence);
    // The user is switched before the document is opened, so that the opening runs under the
    // reader's identity.
    rmstest::SetUser(rmstest::kReader);
    doc = HostDocOpen(Win("protected.pdf").c_str(), nullptr, FALSE, FALSE);
    // Measuring the first page is enough because all pages share one media box. At 96 dots per
    // inch, 612 by 792 points come to 816 by 1056 pixels, and one picture of that size serves them
    // all.
    if (!doc || !qhost::DisplayedPageSize(doc, 0, 0, kDpi, &width, &height)) {
      error = "the protected document did not open";
      return;
    }
    dc = qw::CreateImageDC(width, height, kDpi);
  }
  ~Setup() {
    // The document is closed while the services are still running; they are stopped last.
    if (dc) DeleteDC(dc);
    if (doc) HostDocClose(doc, 0, 0, 0);
    protecttest::Services().Stop();
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // The view shows page `index` alone, filling the picture.
  bool Show(int index) { return qhost::ShowPages(doc, {{index, RECT{0, 0, width, height}}}, 0, kDpi / 72.0f); }
};

// The first call builds the setup and later calls share it. Since the benchmarks reach it through
// Ready before their loops, the cost of protecting 400 pages is in none of the timings.
Setup& TheSetup() {
  static Setup setup;
  return setup;
}

bool Ready(benchmark::State& state) {
  if (!TheSetup().error.empty()) {
    state.SkipWithError(TheSetup().error.c_str());
    return false;
  }
  return true;
}

void BM_PagePaint(benchmark::State& state, bool withMarks) {
  if (!Ready(state)) return;
  Setup& setup = TheSetup();
  std::string error;
  int page = 0;
  for (auto _ : state) {
    // The index wraps after the last page: pass 399 draws index 399 and pass 400 starts again at
    // 0. Successive passes thus draw different pages.
    const int index = page++ % kPages;
    const bool drawn = withMarks ? setup.Show(index) && qhost::DrawDocumentView(setup.doc, setup.dc, true, &error)
                                 : qhost::PaintPage(setup.doc, index, setup.dc, RECT{0, 0, setup.width, setup.height},
                                                    0, &error);
    if (!drawn) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["pages"] = kPages;
}

void BM_MarksOnly(benchmark::State& state) {
  if (!Ready(state)) return;
  Setup& setup = TheSetup();
  std::string error;
  int page = 0;
  for (auto _ : state) {
    // The false asks for the marks without the page beneath. Switching the view to the next page
    // is part of the measured time, as it is in the run with marks.
    if (!setup.Show(page++ % kPages) || !qhost::DrawDocumentView(setup.doc, setup.dc, false, &error)) {
      state.SkipWithError("the view did not draw");
      return;
    }
  }
}

// Works on a sample page of its own rather than the protected document. The profile is parsed once
// before the loop, and constructing the layout object is what is timed. The date and time are
// fixed texts, so the measured strings have the same length in each run.
void BM_LayoutDefaultProfile(benchmark::State& state) {
  if (!Ready(state)) return;
  wmtest::SamplePage page;
  CQSWatermarkMarkupParse markups(wmtest::DefaultProfile().c_str());
  wmtest::Values values;
  wmtest::Values::Set(&values.data.currentUser, rmstest::kReader);
  wmtest::Values::Set(&values.data.dateText, u"12/31/2026");
  wmtest::Values::Set(&values.data.timeText, u"11:59:59 PM");
  for (auto _ : state) {
    CWatermarkTextAttri layout(page.doc, RectF{0, 0, 612, 792}, &markups, &values.data);
    // Using the record count keeps the compiler from discarding the layout as unused.
    benchmark::DoNotOptimize(layout.GetRecordCount());
  }
  // The fonts are dropped while the sample document they belong to still exists.
  DropWatermarkDefaultFonts(page.doc);
}

BENCHMARK_CAPTURE(BM_PagePaint, without_marks, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PagePaint, with_marks, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarksOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LayoutDefaultProfile)->Unit(benchmark::kMicrosecond);

}  // namespace
