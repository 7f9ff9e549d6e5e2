// HostAppConvertToPdf: the host turns a file of another kind into a new PDF.
// Plain text is set in a monospaced face, page after page; a picture
// (PNG, JPEG, GIF, BMP, TIFF) fills one page of its own size; office
// documents and web pages go through LibreOffice in headless mode when it
// is installed. Anything else fails with a code and a reason the host
// keeps, and the target is never left half-written.
#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "Handles.h"
#include "win32/fontconfig.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/text.h"

// Turns a source file into a PDF by one of three routes chosen from its extension: text set with
// cairo, a picture painted on one page, or a LibreOffice child process. ConvertToPdf checks both
// paths first, then gives the chosen converter a PendingPdf, whose temporary file becomes the
// target only through Commit. Failures inside the converters go through Fail, which stores the
// reason and returns the code, so each can be returned in one statement. The reason is a single
// text shared by the process, guarded by its own mutex and cleared by a successful conversion.
extern char** environ;

namespace qhost {
namespace {

namespace fs = std::filesystem;

std::mutex& ErrorMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
// Read or write it only with ErrorMutex held; LastConversionError returns a copy for that reason.
std::string& LastError() {
  static auto* text = new std::string;
  return *text;
}

constexpr int32_t kConverted = 0;
constexpr int32_t kUnsupported = 1;   // no converter for this kind of file
constexpr int32_t kUnreadable = 2;    // the source is missing, unreadable or damaged
constexpr int32_t kNotWritten = 3;    // the PDF could not be written
constexpr int32_t kConverterFailed = 4;

// Pages of plain text: A4, 2 cm margins, 10-point monospaced lines.
constexpr double kPageWidth = 595.0;
constexpr double kPageHeight = 842.0;
constexpr double kMargin = 56.7;
constexpr double kFontSize = 10.0;
constexpr double kLineHeight = 12.0;
constexpr size_t kMaxTextBytes = 64u << 20;
constexpr int64_t kMaxPicturePixels = 100'000'000;

// Takes ErrorMutex, which is not recursive, so it must not be called with that lock held.
int32_t Fail(int32_t code, const std::string& reason) {
  std::lock_guard lock(ErrorMutex());
  LastError() = reason;
  return code;
}

// Lower case and without the dot: "Report.DOCX" gives "docx", a name without an extension gives an
// empty string. The unsigned char parameter matters, because tolower is undefined for negative
// values.
std::string Extension(const std::string& native) {
  std::string ext = fs::path(native).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

bool IsOneOf(const std::string& ext, std::initializer_list<const char*> list) {
  for (const char* item : list) {
    if (ext == item) return true;
  }
  return false;
}

// The text of a file as UTF-8: UTF-16 behind its byte-order mark, UTF-8
// (with or without one), anything else read as Windows-1252.
std::string DecodeText(const std::string& bytes) {
  // Starts at 2 to skip the byte-order mark and drops an odd byte at the end. The bytes 41 00 make
  // 0x0041 when little-endian; big-endian needs 00 41 for the same character.
  auto utf16 = [&](bool little) {
    std::u16string wide;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
      const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
      wide.push_back(static_cast<char16_t>(little ? (a | b << 8) : (b | a << 8)));
    }
    return qw::WideToUtf8(wide);
  };
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return utf16(true);
  if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return utf16(false);
  std::string text = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bytes.substr(3) : bytes;
  // The validity test is a round trip: text that does not come back byte for byte from UTF-16 was
  // not clean UTF-8 and falls through to the single-byte reading.
  if (qw::Utf8ToWide(text).size() && qw::WideToUtf8(qw::Utf8ToWide(text)) == text) return text;
  static const char16_t kHigh[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                     0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
  std::u16string wide;
  // Only 0x80 to 0x9F go through the table; any other byte is its own code point, so 0xE9 becomes
  // U+00E9.
  for (unsigned char c : text) wide.push_back(c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : c);
  return qw::WideToUtf8(wide);
}

// Lines as they are set: tabs to the next multiple of eight columns, control
// characters dropped, long lines broken at the column limit; a form feed
// starts a new page (an empty line marked by `pageBreak`).
struct SetLine {
  std::string text;
  bool pageBreak = false;
};

// Collects characters in `current` and flushes it at each line end or when it reaches `columns`.
// The result has at least one line even for empty text, and a final newline adds no extra line
// after it.
std::vector<SetLine> SetLines(const std::string& utf8, size_t columns) {
  std::vector<SetLine> lines;
  std::u16string current;
  auto flush = [&] {
    lines.push_back({qw::WideToUtf8(current), false});
    current.clear();
  };
  const std::u16string wide = qw::Utf8ToWide(utf8);
  for (size_t i = 0; i < wide.size(); ++i) {
    const char16_t c = wide[i];
    if (c == u'\r') {
      // CR LF counts as one line end; a lone CR or a lone LF ends a line as well.
      if (i + 1 < wide.size() && wide[i + 1] == u'\n') ++i;
      flush();
    } else if (c == u'\n') {
      flush();
    } else if (c == u'\f') {
      // Text before the form feed becomes a line of its own first, so it stays on the page being
      // ended.
      if (!current.empty()) flush();
      lines.push_back({"", true});
    } else if (c == u'\t') {
      // At least one blank is always added: with 2 characters present the tab fills up to 8, with
      // 8 present it goes on to 16. The column limit stops it early.
      do current.push_back(u' ');
      while (current.size() % 8 != 0 && current.size() < columns);
    } else if (c >= 0x20) {
      current.push_back(c);
    }
    if (current.size() >= columns) flush();
  }
  if (!current.empty() || lines.empty()) flush();
  return lines;
}

// The monospaced face the text is set in, found through fontconfig.
cairo_font_face_t* MonospaceFace() {
  if (!qw::FontconfigReady()) return nullptr;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("monospace"));
  // Both substitutions must run before the match: they apply the configured aliases and fill in
  // the defaults that FcFontMatch expects in its pattern.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return nullptr;
  cairo_font_face_t* face = cairo_ft_font_face_create_for_pattern(match);
  // The face keeps what it needs from the pattern, so the match can be released here.
  FcPatternDestroy(match);
  return face;
}

// Writes into a new file beside the target that replaces it when complete.
struct PendingPdf {
  std::string target;
  // Empty once committed, which tells the destructor there is nothing to remove.
  std::string temporary;
  explicit PendingPdf(std::string path) : target(std::move(path)) {
    // For "/out/a.pdf" this is "/out/.a.pdf.converting". Being in the same folder keeps both names
    // on one file system, which rename requires.
    temporary = (fs::path(target).parent_path() / ("." + fs::path(target).filename().string() + ".converting")).string();
  }
  // Covers every failing return of a converter, including those before the file was created, since
  // removing a missing file is no error here.
  ~PendingPdf() {
    std::error_code ignored;
    if (!temporary.empty()) fs::remove(temporary, ignored);
  }
  bool Commit() {
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) return false;
    temporary.clear();
    return true;
  }
};

// Ends the last page, finishes the file and lets it take the target's place.
int32_t FinishPdf(cairo_t* cr, cairo_surface_t* surface, PendingPdf& out) {
  cairo_show_page(cr);
  cairo_destroy(cr);
  // Finishing writes out the rest of the PDF, so a write error may show only now. The status has
  // to be read after this and before the surface is destroyed.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return Fail(kNotWritten, cairo_status_to_string(status));
  return out.Commit() ? kConverted : Fail(kNotWritten, "cannot write the PDF");
}

int32_t ConvertText(const std::string& source, PendingPdf& out) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return Fail(kUnreadable, "cannot read the file");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string bytes = buffer.str();
  if (bytes.size() > kMaxTextBytes) return Fail(kUnsupported, "the text is too long to convert");
  // A zero byte marks binary data unless the file starts with 0xFF or 0xFE, because UTF-16 text
  // normally contains zero bytes.
  if (bytes.find('\0') != std::string::npos && !(bytes.size() >= 2 && (bytes[0] == '\xFF' || bytes[0] == '\xFE')))
    return Fail(kUnreadable, "not a text file");

  cairo_font_face_t* face = MonospaceFace();
  if (!face) return Fail(kConverterFailed, "no monospaced font is installed");
  cairo_surface_t* surface = cairo_pdf_surface_create(out.temporary.c_str(), kPageWidth, kPageHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_font_face(cr, face);
  cairo_set_font_size(cr, kFontSize);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, "M", &extents);
  // The width of one M stands for every column, as the face is monospaced. Should the font report
  // no advance, 0.6 of the size is used, here 6 points.
  const double advance = extents.x_advance > 0 ? extents.x_advance : kFontSize * 0.6;
  // With a 6-point advance: 595 - 113.4 leaves 481.6 points, or 80 columns. At least one column is
  // kept so that SetLines always has room for a character.
  const auto columns = static_cast<size_t>(std::max(1.0, std::floor((kPageWidth - 2 * kMargin) / advance)));
  // 842 - 113.4 leaves 728.6 points, which at 12 points a line gives 60 lines.
  const auto perPage = static_cast<size_t>(std::floor((kPageHeight - 2 * kMargin) / kLineHeight));

  size_t onPage = 0;
  for (const SetLine& line : SetLines(DecodeText(bytes), columns)) {
    // The page is turned only when another line arrives, so exactly 60 lines stay on one page. A
    // form feed right after a full page turns it once, not twice.
    if (line.pageBreak || onPage == perPage) {
      cairo_show_page(cr);
      onPage = 0;
      if (line.pageBreak) continue;
    }
    // Cairo places text by its baseline, hence the added font size: the first line sits at 66.7
    // points and the sixtieth at 774.7, above the bottom margin at 785.3.
    cairo_move_to(cr, kMargin, kMargin + kFontSize + onPage * kLineHeight);
    if (!line.text.empty()) cairo_show_text(cr, line.text.c_str());
    ++onPage;
  }
  const int32_t result = FinishPdf(cr, surface, out);
  cairo_font_face_destroy(face);
  return result;
}

int32_t ConvertPicture(const std::string& source, PendingPdf& out) {
  int width = 0, height = 0;
  // Reads only the size, so the pixel limit below can refuse a huge picture before it is decoded.
  if (!gdk_pixbuf_get_file_info(source.c_str(), &width, &height) || width <= 0 || height <= 0)
    return Fail(kUnreadable, "not a picture the host can read");
  // Widened to 64 bits before multiplying, since two int dimensions could overflow.
  if (static_cast<int64_t>(width) * height > kMaxPicturePixels) return Fail(kUnsupported, "the picture is too large");
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(source.c_str(), &error);
  if (!loaded) {
    std::string reason = error && error->message ? error->message : "damaged picture";
    if (error) g_error_free(error);
    return Fail(kUnreadable, reason);
  }
  // The picture's own orientation (a camera's EXIF tag) counts.
  GdkPixbuf* pixbuf = gdk_pixbuf_apply_embedded_orientation(loaded);
  g_object_unref(loaded);
  // Read again because applying the orientation may swap width and height.
  width = gdk_pixbuf_get_width(pixbuf);
  height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);

  cairo_surface_t* image = cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, width, height);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; data && y < height; ++y) {
    // Both images can pad their rows, so each row starts from its own stride and not from width
    // times channels.
    const guchar* from = pixels + static_cast<size_t>(y) * rowstride;
    auto* to = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < width; ++x, from += channels) {
      const uint32_t a = alpha ? from[3] : 255;
      // Cairo expects colours already multiplied by alpha. Adding 127 rounds to nearest: 201 at
      // alpha 128 gives 25728 / 255, which would truncate to 100, but becomes 101.
      auto premultiply = [a](uint32_t c) { return (c * a + 127) / 255; };
      // Packed as a 32-bit value and not byte by byte, because cairo defines these formats in the
      // machine's own byte order.
      to[x] = a << 24 | premultiply(from[0]) << 16 | premultiply(from[1]) << 8 | premultiply(from[2]);
    }
  }
  // Cairo must be told that the pixels were changed behind its back before the image is used as a
  // source.
  cairo_surface_mark_dirty(image);
  g_object_unref(pixbuf);

  // One page of the picture's size at 96 pixels per inch.
  const double scale = 72.0 / 96.0;
  cairo_surface_t* surface = cairo_pdf_surface_create(out.temporary.c_str(), width * scale, height * scale);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  cairo_set_source_surface(cr, image, 0, 0);
  cairo_paint(cr);
  const int32_t result = FinishPdf(cr, surface, out);
  cairo_surface_destroy(image);
  return result;
}

// LibreOffice's program: the setting HOST_OFFICE_PROGRAM, else "soffice" on
// the search path; empty when it is not installed.
std::string OfficeProgram() {
  const std::string configured = qw::GetSetting("HOST_OFFICE_PROGRAM", "");
  // A configured program that is not executable counts as not installed; the search path is not
  // tried in its place.
  if (!configured.empty()) return access(configured.c_str(), X_OK) == 0 ? configured : std::string();
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    for (const char* name : {"soffice", "libreoffice"}) {
      // An empty entry in PATH means the current folder. Earlier folders win, and within one
      // folder "soffice" comes before "libreoffice".
      const std::string candidate = (fs::path(folder.empty() ? "." : folder) / name).string();
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return {};
}

// The source is copied under a fixed name into a private folder, so that
// its own name never reaches the converter's command line, and the program
// runs without a shell in a profile of its own.
int32_t ConvertWithOffice(const std::string& program, const std::string& source, const std::string& ext,
                          PendingPdf& out) {
  // Must be a writable array: mkdtemp replaces the X characters in place with the name it chose.
  char pattern[] = "/tmp/quelt-convert-XXXXXX";
  if (!mkdtemp(pattern)) return Fail(kConverterFailed, "cannot make a working folder");
  const fs::path work = pattern;
  // Removes the folder on each return from here on, together with the input copy, the profile and
  // the produced PDF.
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } cleanup{work};
  const fs::path input = work / ("document." + ext);
  std::error_code ec;
  if (!fs::copy_file(source, input, ec)) return Fail(kUnreadable, "cannot read the file");

  std::vector<std::string> args = {program,        "--headless",  "--norestore",
                                   "--nolockcheck", "-env:UserInstallation=file://" + (work / "profile").string(),
                                   "--convert-to", "pdf",         "--outdir", work.string(), input.string()};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged and alive until the
  // spawn call returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 are the child's standard output and error; both are discarded.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return Fail(kConverterFailed, "cannot start LibreOffice");
  const auto limit = std::chrono::seconds(std::stoi(qw::GetSetting("HOST_CONVERT_TIMEOUT_SECONDS", "120")));
  // The steady clock keeps the limit right when the system time is changed during a conversion.
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  for (;;) {
    // Polls without blocking, every 50 ms, so that the time limit can be checked between tries.
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return Fail(kConverterFailed, "LibreOffice vanished");
    if (std::chrono::steady_clock::now() - start > limit) {
      kill(child, SIGKILL);
      // After the kill this waits for the child to end, so no zombie stays behind.
      waitpid(child, &status, 0);
      return Fail(kConverterFailed, "LibreOffice did not finish in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The converter names its output after the input, which was copied as "document" with the
  // source's extension.
  const fs::path produced = work / "document.pdf";
  // An exit status of 0 is not enough: the PDF must really be there.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::is_regular_file(produced, ec))
    return Fail(kConverterFailed, "LibreOffice could not convert the file");
  // Copied instead of renamed, because the working folder under /tmp may be on another file system
  // than the target.
  if (!fs::copy_file(produced, out.temporary, fs::copy_options::overwrite_existing, ec))
    return Fail(kNotWritten, "cannot write the PDF");
  return out.Commit() ? kConverted : Fail(kNotWritten, "cannot write the PDF");
}

int32_t ConvertToPdf(const WCHAR* source, const WCHAR* target, HWND, int32_t, int32_t, int32_t) {
  std::string from, to;
  if (!source || !target || !qw::WinPathToNative(source, &from) || !qw::WinPathToNative(target, &to))
    return Fail(kUnreadable, "not a path");
  Host::Instance().Note("app.ConvertToPdf " + qw::WideToUtf8(source));
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) return Fail(kUnreadable, "no such file");
  // symlink_status does not follow links, so even a link that leads nowhere counts as an existing
  // target and is not replaced.
  if (fs::exists(fs::symlink_status(to, ec))) return Fail(kNotWritten, "the target exists already");
  const std::string ext = Extension(from);
  // Created only after the target was found free. Its destructor clears the temporary file
  // whichever converter ran.
  PendingPdf out(to);
  int32_t result = kUnsupported;
  if (IsOneOf(ext, {"txt", "text"})) {
    result = ConvertText(from, out);
  } else if (IsOneOf(ext, {"png", "jpg", "jpeg", "jpe", "gif", "bmp", "dib", "tif", "tiff"})) {
    result = ConvertPicture(from, out);
  } else if (IsOneOf(ext, {"htm", "html", "shtml", "rtf", "doc", "docx", "dot", "dotx", "docm", "dotm", "wps",
                           "ppt", "pptx", "pot", "potx", "pptm", "ppsx", "ppsm", "potm", "xls", "xlt", "xlsx",
                           "xltx", "xlsm", "xlsb", "xltm", "vsd", "mpp"})) {
    const std::string program = OfficeProgram();
    result = program.empty() ? Fail(kUnsupported, "converting this kind of file needs LibreOffice, which is not installed")
                             : ConvertWithOffice(program, from, ext, out);
  } else {
    result = Fail(kUnsupported, "the host cannot convert this kind of file");
  }
  if (result == kConverted) {
    std::lock_guard lock(ErrorMutex());
    LastError().clear();
  } else {
    // LastConversionError takes ErrorMutex itself, so this branch must not hold it.
    Host::Instance().Note("app.ConvertToPdf failed: " + LastConversionError());
  }
  return result;
}

int32_t CountDocs() { return static_cast<int32_t>(Host::Instance().OpenDocuments().size()); }
HostDocument GetDocByIndex(int32_t index) {
  const auto documents = Host::Instance().OpenDocuments();
  // The open documents are listed anew on each call, so an index from an earlier count may be past
  // the end once a document has closed; that gives null, as does a negative index.
  return index >= 0 && static_cast<size_t>(index) < documents.size() ? documents[index] : nullptr;
}

}  // namespace

std::string LastConversionError() {
  std::lock_guard lock(ErrorMutex());
  return LastError();
}

void DefineConvertEntries(Host& host) {
  using namespace entries;
  host.Define<HostAppConvertToPdf>(&ConvertToPdf);
  host.Define<HostAppCountDocs>(&CountDocs);
  host.Define<HostAppGetDocByIndex>(&GetDocByIndex);
}

}  // namespace qhost
