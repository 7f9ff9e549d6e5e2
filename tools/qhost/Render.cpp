// qhost render: one page of a document as the user sees it, watermarks
// included, written as a PNG. The document is opened through the plug-in's
// file and security handlers as the host opens a file the user chose; the
// host paints the page and raises the page-view draw event (or, with
// --print, prints it and raises the print events) for the plug-in to draw
// over it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Documents.h"
#include "host/drawing.h"
#include "host/entries.h"
#include "win32/gdi.h"
#include "win32/settings.h"

namespace {

// The three resolutions, in dots per inch, serve the default, the range check and the help text
// together.
constexpr int kDefaultDpi = 96;
constexpr int kMinDpi = 18;
constexpr int kMaxDpi = 1200;

void PrintUsage(FILE* out) {
  std::fprintf(out,
               "usage: qhost render FILE [--page N] [--as USER] [--dpi D] [--print] -o OUT.png\n"
               "\n"
               "Opens FILE through the plug-in as the host opens a document the user chose,\n"
               "and writes page N as that user sees it, security watermarks included, as a PNG.\n"
               "\n"
               "  --page N     the page, from 1 (default 1)\n"
               "  --as USER    the user who opens it (an e-mail address; default the machine's user)\n"
               "  --dpi D      dots per inch, %d to %d (default %d)\n"
               "  --print      the page as it prints, not as the screen shows it\n"
               "  -o OUT.png   where the picture goes\n"
               "  --help       this text\n",
               kMinDpi, kMaxDpi, kDefaultDpi);
}

// The whole text must be a number: strtol has to stop at the terminator, so "12x" fails. The cap
// of 1000000 makes the cast to int lossless and also catches values strtol clamps on overflow.
// Zero passes, so callers test their own minimum.
bool ReadNumber(const std::string& text, int* value) {
  char* end = nullptr;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || !end || *end || number < 0 || number > 1000000) return false;
  *value = static_cast<int>(number);
  return true;
}

int RunRender(const std::vector<std::string>& args) {
  using qhost::cli::Failed;
  auto usageError = [](const std::string& word, const std::string& reason) {
    return qhost::cli::UsageError(word, reason, "render");
  };
  std::string file, out, user;
  int page = 1, dpi = kDefaultDpi;
  bool print = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (qhost::cli::IsHelp(arg)) {
      PrintUsage(stdout);
      return 0;
    }
    const bool takesValue = arg == "--page" || arg == "--as" || arg == "--dpi" || arg == "-o";
    if (takesValue && i + 1 >= args.size()) return usageError(arg, "needs a value");
    if (arg == "--page") {
      // The index moves in the first test, so args[i] in the message is the value typed, not the
      // option. ReadNumber lets 0 through; the second test refuses it, as pages count from 1.
      if (!ReadNumber(args[++i], &page) || page < 1) return usageError(args[i], "not a page number");
    } else if (arg == "--dpi") {
      if (!ReadNumber(args[++i], &dpi) || dpi < kMinDpi || dpi > kMaxDpi) {
        return usageError(args[i], "the resolution must be " + std::to_string(kMinDpi) + " to " +
                                       std::to_string(kMaxDpi) + " dots per inch");
      }
    } else if (arg == "--as") {
      user = args[++i];
    } else if (arg == "-o") {
      out = args[++i];
    } else if (arg == "--print") {
      print = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return usageError(arg, "unknown option");
    } else if (file.empty()) {
      file = arg;
    } else {
      return usageError(arg, "one document at a time (" + file + " is the FILE)");
    }
  }
  if (file.empty()) return usageError("render", "FILE is missing");
  if (out.empty()) return usageError("render", "no output given (-o OUT.png)");
  if (std::string problem = qhost::cli::CheckInputFile(file); !problem.empty()) return Failed(file, problem);
  if (std::string problem = qhost::cli::CheckOutputFile(out); !problem.empty()) return Failed(out, problem);
  // The user is given as a setting here, not through OpenAsUser, and is set before the Session is
  // built so that it is in place from the session's start. Without --as the setting is left as it
  // is.
  if (!user.empty()) qw::SetSetting("USER_PRINCIPAL", user);

  qhost::cli::Session session;
  if (!session.ok()) return Failed(file, session.errors().front());
  qhost::Host& host = session.host();
  std::string whyNot;
  HostDocument doc = host.OpenDocumentFile(qhost::cli::UserPathToHost(file).c_str(), &whyNot);
  // The host may fail without giving a reason, so a general one stands in.
  if (!doc) return Failed(file, whyNot.empty() ? "the host did not open it" : whyNot);
  // The page count comes from the host's own entry table: Resolve finds the entry by category and
  // selector, the cast gives it its type, and it is called with the PDF document behind `doc`.
  const auto pageCount = reinterpret_cast<qhost::entries::HostPdfDocGetPageCount::Fn>(
      host.Resolve(qhost::entries::HostPdfDocGetPageCount::category, qhost::entries::HostPdfDocGetPageCount::selector,
                   0))(host.PdfDocumentOf(doc));
  int status = 0;
  int width = 0, height = 0;
  // `page` counts from 1 while the drawing calls take page - 1. In a document of 3 pages, page 3
  // passes and becomes index 2; page 4 is refused.
  if (page > pageCount) {
    status = Failed(file, "has " + std::to_string(pageCount) + " page" + (pageCount == 1 ? "" : "s") + ", not " +
                              std::to_string(page));
  } else if (!qhost::DisplayedPageSize(doc, page - 1, 0, dpi, &width, &height)) {
    status = Failed(file, "page " + std::to_string(page) + " has no size");
  }
  // Failures above set `status` instead of returning, so drawing is skipped but the document is
  // still closed at the end.
  if (status == 0) {
    HDC dc = qw::CreateImageDC(width, height, dpi);
    std::string error;
    bool drawn = false;
    // A null device context is reported as a page too large. `drawn` stays false, so the error is
    // printed by the same branch as a failed drawing.
    if (!dc) {
      error = "the page is too large at this resolution";
    } else if (print) {
      drawn = qhost::PrintPage(doc, page - 1, dc, true, &error);
    } else {
      // The page is placed to fill the image exactly, then the view is drawn; if placing it fails,
      // the view is not drawn. The scale turns points, 72 to the inch, into pixels: 96 dpi gives
      // about 1.33.
      drawn = qhost::ShowPages(doc, {{page - 1, RECT{0, 0, width, height}}}, 0, static_cast<float>(dpi) / 72.0f) &&
              qhost::DrawDocumentView(doc, dc, true, &error);
    }
    // A picture that cannot be written is blamed on OUT, a page that cannot be drawn on FILE. The
    // PNG is written only from a page that was drawn.
    if (drawn && !qhost::WriteImageDCPng(dc, out, &error)) {
      status = Failed(out, error);
    } else if (!drawn) {
      status = Failed(file, error.empty() ? "the page cannot be drawn" : error);
    } else {
      std::printf("Rendered page %d of %s%s, %d by %d pixels at %d dots per inch, to %s\n", page, file.c_str(),
                  print ? " as printed" : "", width, height, dpi, out.c_str());
    }
    // Released after the PNG was written from it, and only if it was created.
    if (dc) DeleteDC(dc);
  }
  // Reached by each outcome once the document is open, so a new failure above should set `status`
  // rather than return.
  host.CloseDocument(doc);
  return status;
}

}  // namespace

QHOST_SUBCOMMAND(render, "write a page as the user sees it, watermarks included, as a PNG", RunRender);
