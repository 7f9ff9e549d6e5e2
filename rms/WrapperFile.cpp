/*
 * Combines a cover PDF with a protected payload file, in one of two forms. The embedded form
 * builds a new file around the payload and swaps it in; the classic form appends the cover to the
 * payload. The CWrapperFile constructor opens and measures the payload, a save method then parses
 * a cover and fills CoverEntries, and WriteCover picks the form. The host's writers send their
 * bytes back through the sink callbacks, which note failures in the shared WrapperFileSink.
 * WriteNewCover chooses where the cover comes from. Each save first resets the outcome that Wrote
 * and UsedBuiltInCover report, so read them before the next save.
 */
#include "rms/WrapperFile.h"

#include <atomic>
#include <exception>
#include <memory>
#include <new>

#include "extpolicy/ExtensionConfigStore.h"
#include "mfc/afxstate.h"
#include "rms/CQSDataProcess.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace {

constexpr char kCoverSentence[] =
    "This PDF document is protected by Quelt. To view the document, you will need a compatible PDF document "
    "reader. You can download the latest version of Quelt Vavuzo and Quelt PDF Editor at";
constexpr WCHAR kWebsiteService[] = u"quelt website";
constexpr char kProductPagePath[] = "/products/rms/";
constexpr WCHAR kConstructorLogTag[] = u"RMS plugin->CWrapperFile::CWrapperFile";
constexpr char kDefaultProductPage[] = "https://www.quelt.com/products/rms/";

constexpr uint32_t kRedactionTag = 0x10000804;
constexpr uint8_t kRedactionMarker[8] = {'Q', 'u', 'e', 'l', 't', 'L', 'c', 'z'};
// Save compares this with the Type entry of an existing classic cover to decide whether that cover
// may be reused.
constexpr char kOldMakerType[] = "QueltRMS";
constexpr int32_t kBuiltInCoverId = 1045;
constexpr int32_t kBuiltInCoverRegionalId = 1243;
constexpr WCHAR kBuiltInCoverKind[] = u"BinaryPDF";
constexpr WCHAR kBesideHostFileName[] = u"\\WRAPPERPDF.pdf";
constexpr DWORD kModulePathLength = 1040;
constexpr int32_t kPayloadWriterFlags = 4;

// The largest payload that is accepted, inclusive: 4294967295 bytes pass, one byte more is
// refused, because lengths and offsets are carried in 32 bits.
constexpr uint64_t kDefaultPayloadLimit = 0xFFFFFFFFull;
std::atomic<uint64_t> g_payloadLimit{kDefaultPayloadLimit};
// Writes still allowed before a failure is simulated; negative turns the simulation off. The count
// is shared by every sink in the process.
std::atomic<int> g_sinkWritesBeforeFault{-1};

// A write the test seam turns into a failure.
bool InjectedWriteFault() {
  // Counts down without a lock. With 2, two writes pass and lower the count to 0; the third and
  // all later ones fail, since 0 is not lowered further. A failed exchange reloads `left`, so the
  // loop tests the new value.
  int left = g_sinkWritesBeforeFault.load();
  while (left >= 0) {
    if (left == 0) return true;
    if (g_sinkWritesBeforeFault.compare_exchange_weak(left, left - 1)) return false;
  }
  return false;
}

// Opens the sink's file when it is not open: reading and writing, others
// may only read, never created.
bool OpenSink(WrapperFileSink* sink) {
  if (sink->file != INVALID_HANDLE_VALUE) return true;
  // Sharing for reading alone keeps other programs from changing the file while it is open.
  // OPEN_EXISTING means the file must be there beforehand, which holds for a temporary file
  // because GetTempFileNameW creates it.
  sink->file = CreateFileW(sink->path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (sink->file == INVALID_HANDLE_VALUE) return false;
  // CloseSink leaves this flag set, so it says that the file could be opened, not that a handle is
  // held now. CanWrap relies on that after the host has released the sink.
  sink->open = TRUE;
  return true;
}

// May be called repeatedly: resetting the handle makes a second call do nothing and lets OpenSink
// open the file again later.
void CloseSink(WrapperFileSink* sink) {
  if (sink->file != INVALID_HANDLE_VALUE) CloseHandle(sink->file);
  sink->file = INVALID_HANDLE_VALUE;
}

bool WriteAll(HANDLE file, const void* data, uint32_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    if (InjectedWriteFault()) return false;
    DWORD written = 0;
    // WriteFile may take fewer bytes than asked, so the loop goes on with the rest. A successful
    // write of 0 bytes counts as failure, as the loop would otherwise not end.
    if (!WriteFile(file, bytes, size, &written, nullptr) || written == 0) return false;
    bytes += written;
    size -= written;
  }
  return true;
}

// Writes at `offset` from the start, or at the end when `offset` is null.
BOOL SinkWrite(void* client, const void* data, const uint32_t* offset, uint32_t size) {
  // Each failure sets `failed`, which stays set until the sink's owner clears it. The writing
  // methods check it as well as the host's result, so a lost write counts even if the host reports
  // success. Exceptions are turned into FALSE here because the caller is the host.
  auto* sink = static_cast<WrapperFileSink*>(client);
  if (!sink) return FALSE;
  try {
    if (!OpenSink(sink) || (size > 0 && !data)) {
      sink->failed = true;
      return FALSE;
    }
    LARGE_INTEGER distance{};
    distance.QuadPart = offset ? static_cast<LONGLONG>(*offset) : 0;
    // Both directions start from a distance of 0 or the given offset: a null `offset` seeks to the
    // end for appending, while a pointer to 0 overwrites from the start. The pointer, not its
    // value, makes the difference.
    if (!SetFilePointerEx(sink->file, distance, nullptr, offset ? FILE_BEGIN : FILE_END) ||
        !WriteAll(sink->file, data, size)) {
      sink->failed = true;
      return FALSE;
    }
    return TRUE;
  } catch (...) {
    sink->failed = true;
    return FALSE;
  }
}

// Keeps the trailing separator: "C:\docs\a.pdf" gives "C:\docs\". A path without a separator gives
// an empty string, which the embedded form treats as a failure.
std::u16string FolderOf(const std::u16string& path) {
  const size_t cut = path.find_last_of(u"\\/");
  return cut == std::u16string::npos ? std::u16string() : path.substr(0, cut + 1);
}

// 8-bit text of a host byte string (empty for none).
std::string ByteText(BStr text) {
  const char* c = text ? HostByteStringGetCStr(text) : nullptr;
  return c ? std::string(c, static_cast<size_t>(HostByteStringGetLength(text))) : std::string();
}

// Copies the converted text into a string and frees the buffer, which the caller of
// WideToAnsiBuffer owns. A failed conversion gives an empty string.
std::string AnsiText(const WCHAR* text) {
  char* buffer = nullptr;
  if (!WideToAnsiBuffer(&buffer, text)) return {};
  std::string result(buffer);
  delete[] buffer;
  return result;
}

// "WRAPPERPDF.pdf" in the host program's folder; empty when the program's
// path cannot be had.
std::u16string CoverFileBesideHost() {
  WCHAR path[kModulePathLength] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, kModulePathLength);
  // A path that does not fit makes GetModuleFileNameW return the full buffer size, so 1040 or more
  // means a truncated path and is refused.
  if (length == 0 || length >= kModulePathLength) return {};
  std::u16string folder(path, length);
  const size_t cut = folder.find_last_of(u'\\');
  if (cut == std::u16string::npos) return {};
  // Trailing separators are dropped because the appended name starts with one: "C:\host.exe"
  // becomes "C:" and then "C:\WRAPPERPDF.pdf". Whether that file exists is not checked here;
  // SaveFromTemplate finds out when it parses it.
  folder.resize(cut);
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  return folder + kBesideHostFileName;
}

// Owns a host parser for a scope. The document it hands out is not released separately, so the
// holder has to stay alive until the cover has been written.
class ParserHolder {
 public:
  ParserHolder() : m_parser(HostPdfParserNew()) {}
  ~ParserHolder() {
    if (m_parser) HostPdfParserDestroy(m_parser);
  }
  ParserHolder(const ParserHolder&) = delete;
  ParserHolder& operator=(const ParserHolder&) = delete;
  PdfParser get() const { return m_parser; }
  // The parsed document, or null when the bytes are not a PDF.
  HostPdfDoc ParsePath(const WCHAR* path) {
    if (!m_parser || HostPdfParserStartParse(m_parser, path, 0) != 0) return nullptr;
    return HostPdfParserGetDocument(m_parser);
  }
  // The callers keep `data` in place until the cover is written: resource bytes stay valid while
  // the module is loaded, and WriteNewCover frees a decoded cover after the save returns.
  HostPdfDoc ParseMemory(const uint8_t* data, uint32_t size) {
    if (!m_parser || HostPdfParserStartParseMemory(m_parser, data, size, 0) != 0) return nullptr;
    return HostPdfParserGetDocument(m_parser);
  }

 private:
  PdfParser m_parser;
};

}  // namespace

// ---- Sink callbacks: the host writers call them; nothing may escape into the host.

uint32_t WrapperSinkGetSize(void* client) {
  // Gives 0 for an empty file and equally for a null client, a file that cannot be opened or a
  // size beyond 32 bits. Unlike a failed write, none of these marks the sink as failed.
  auto* sink = static_cast<WrapperFileSink*>(client);
  if (!sink) return 0;
  try {
    LARGE_INTEGER size{};
    if (!OpenSink(sink) || !GetFileSizeEx(sink->file, &size) || size.QuadPart < 0 ||
        static_cast<uint64_t>(size.QuadPart) > 0xFFFFFFFFull) {
      return 0;
    }
    return static_cast<uint32_t>(size.QuadPart);
  } catch (...) {
    return 0;
  }
}

BOOL WrapperSinkWriteAt(void* client, const void* data, uint32_t offset, uint32_t size) {
  return SinkWrite(client, data, &offset, size);
}

BOOL WrapperSinkAppend(void* client, const void* data, uint32_t size) {
  return SinkWrite(client, data, nullptr, size);
}

// Closes the handle but leaves the sink object to its owner. The payload's sink can therefore be
// reopened by OpenSink, for instance to cut off a failed classic wrap.
void WrapperSinkRelease(void* client) {
  auto* sink = static_cast<WrapperFileSink*>(client);
  if (!sink) return;
  try {
    CloseSink(sink);
  } catch (...) {
  }
}

// ---- CWrapperFile

struct CWrapperFile::CoverEntries {
  // Embedded-payload form.
  std::u16string cryptFilter;
  std::u16string fileName;
  std::u16string description;
  float cryptFilterVersion = 1.0f;
  // Classic form.
  std::string type;
  int32_t version = 1;
  std::string application;
  // NewCoverEntries leaves this and the classic description empty; each save method fills them in
  // itself.
  std::string address;
  std::string classicDescription;
};

void CWrapperFile::SetPayloadLimitForTesting(uint64_t limit) {
  // 0 restores the default limit. The constructor reads the limit once, so a change affects only
  // wrappers created afterwards.
  g_payloadLimit.store(limit ? limit : kDefaultPayloadLimit);
}

void CWrapperFile::SetSinkWriteFaultForTesting(int writes) { g_sinkWritesBeforeFault.store(writes < 0 ? -1 : writes); }

CWrapperFile::CWrapperFile(const WCHAR* payloadPath) {
  m_payloadSink.path = payloadPath ? payloadPath : u"";

  CHostWideString base;
  HostExtGetServiceUrl(kWebsiteService, base);
  const WCHAR* baseText = base.Text();
  // The product page comes from the first source that gives one: the host's service address with
  // the product path appended, then the registry value, then the built-in default. It has to be
  // settled before the cover description below, which includes it.
  if (baseText && *baseText) {
    m_productPageAddress = AnsiText(baseText) + kProductPagePath;
  } else {
    const std::u16string configured =
        ReadRegistryString(HKEY_LOCAL_MACHINE, kProductPageKey, kProductPageValue);
    m_productPageAddress = configured.empty() ? std::string(kDefaultProductPage) : qw::WideToUtf8(configured);
  }
  const std::u16string wideAddress = qw::Utf8ToWide(m_productPageAddress);
  HostExtLogUrl(wideAddress.c_str(), kConstructorLogTag);

  m_coverDescription = std::string(kCoverSentence) + m_productPageAddress;
  // Owned by this object and destroyed in the destructor.
  m_payloadPath = HostWideStringNewFromText(m_payloadSink.path.c_str(), -1);

  if (!m_payloadSink.path.empty() && OpenSink(&m_payloadSink)) {
    LARGE_INTEGER size{};
    if (GetFileSizeEx(m_payloadSink.file, &size)) {
      // The length is stored only when the size is within the limit, so the conversion to 32 bits
      // loses nothing. An oversized payload sets a flag instead, and CanWrap then turns down every
      // save.
      if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > g_payloadLimit.load()) {
        m_payloadTooLarge = true;
      } else {
        m_payloadLength = static_cast<uint32_t>(size.QuadPart);
      }
    }
  }

  m_writeCallbacks.header.size = sizeof(FileWriteCallbacks);
  // Points into this object, so the callbacks are valid only while it stays alive at the same
  // address.
  m_writeCallbacks.clientData = &m_payloadSink;
  m_writeCallbacks.append = &WrapperSinkAppend;
  m_writeCallbacks.release = &WrapperSinkRelease;
}

CWrapperFile::~CWrapperFile() {
  ClosePayloadFile();
  if (m_payloadPath) HostWideStringDestroy(m_payloadPath);
}

void CWrapperFile::ClosePayloadFile() {
  CloseSink(&m_payloadSink);
  // Clearing the flag makes CanWrap false, so once the payload has been closed here this object
  // wraps nothing more.
  m_payloadSink.open = FALSE;
}

// Only an opened payload that fits in 32 bits is wrapped; anything else
// leaves the protected PDF as it is.
bool CWrapperFile::CanWrap() const { return !m_payloadTooLarge && m_payloadSink.open && m_payloadLength > 0; }

// Fills the entries for both forms, whichever will be written. With `makerFilter` the classic
// version is 3 under extended policy and 2 otherwise; without it the version is 1 and
// `extendedPolicy` has no effect.
CWrapperFile::CoverEntries CWrapperFile::NewCoverEntries(BOOL makerFilter, BOOL extendedPolicy) {
  CoverEntries entries;
  if (makerFilter) {
    entries.cryptFilter = u"QueltRMS";
    entries.cryptFilterVersion = 4.0f;
    entries.fileName = u"QueltIRMServices Protected PDF.pdf";
    entries.description = u"This embedded file is encrypted using QueltIRMServices filter";
    entries.type = "QueltRMSV2";
    entries.version = extendedPolicy ? 3 : 2;
  } else {
    entries.cryptFilter = u"MicrosoftIRMServices";
    entries.cryptFilterVersion = 2.0f;
    entries.fileName = u"MicrosoftIRMServices Protected PDF.pdf";
    entries.description = u"This embedded file is encrypted using MicrosoftIRMServices filter";
    entries.type = "MicrosoftIRMServices";
    entries.version = 1;
  }
  CHostByteString product;
  CHostByteString version;
  HostAppGetProductName(product);
  HostAppGetVersion(version);
  entries.application = ByteText(product) + " " + ByteText(version);
  return entries;
}

// Uses the PDF at `templatePath` as cover and falls back to the built-in one when the path is null
// or does not parse. UsedBuiltInCover then tells the caller which of them was written.
void CWrapperFile::SaveFromTemplate(const WCHAR* templatePath, BOOL makerFilter, BOOL extendedPolicy,
                                    BOOL classicForm, BOOL redactionNotice) {
  m_wrote = false;
  m_usedBuiltIn = false;
  if (!CanWrap()) return;
  if (!templatePath) {
    SaveFromBuiltInTemplate(makerFilter, extendedPolicy, classicForm, nullptr, 0);
    return;
  }
  ParserHolder parser;
  HostPdfDoc cover = parser.ParsePath(templatePath);
  if (!cover) {
    SaveFromBuiltInTemplate(makerFilter, extendedPolicy, classicForm, nullptr, 0);
    return;
  }
  // The notice is drawn into the parsed cover, so this must come before WriteCover. The template
  // file itself is not written here.
  if (redactionNotice) {
    RemoveSensitivityLabelProperties(cover);
    DrawRedactionNotice(cover);
  }
  CoverEntries entries = NewCoverEntries(makerFilter, extendedPolicy);
  entries.address = m_productPageAddress;
  entries.classicDescription = m_coverDescription;
  m_wrote = WriteCover(cover, entries, classicForm, redactionNotice != FALSE);
}

// Takes the cover from `coverData`, or from the module's resources when that is null. Given bytes
// that are not a PDF end the save with nothing written; they do not lead to the resource cover.
void CWrapperFile::SaveFromBuiltInTemplate(BOOL makerFilter, BOOL extendedPolicy, BOOL classicForm,
                                           const uint8_t* coverData, uint32_t coverDataSize) {
  m_wrote = false;
  m_usedBuiltIn = false;
  if (!CanWrap()) return;
  ParserHolder parser;
  HostPdfDoc cover = nullptr;
  if (coverData) {
    cover = parser.ParseMemory(coverData, coverDataSize);
  } else {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    const int32_t id = HostExtGetRegionalEdition() == 0 ? kBuiltInCoverRegionalId : kBuiltInCoverId;
    HINSTANCE module = GetPluginInstanceHandle();
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), kBuiltInCoverKind);
    HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
    const auto* bytes = loaded ? static_cast<const uint8_t*>(LockResource(loaded)) : nullptr;
    const DWORD size = resource ? SizeofResource(module, resource) : 0;
    if (!bytes || size == 0) return;
    cover = parser.ParseMemory(bytes, size);
  }
  if (!cover) return;
  CoverEntries entries = NewCoverEntries(makerFilter, extendedPolicy);
  entries.address = m_productPageAddress;
  entries.classicDescription = m_coverDescription;
  m_wrote = WriteCover(cover, entries, classicForm, false);
  // Set only for the resource cover, so a cover passed in as bytes is not reported as built in.
  m_usedBuiltIn = m_wrote && !coverData;
}

void CWrapperFile::SaveFromFileBesideHost(BOOL makerFilter, BOOL extendedPolicy, BOOL classicForm) {
  const std::u16string beside = CoverFileBesideHost();
  if (beside.empty()) {
    SaveFromBuiltInTemplate(makerFilter, extendedPolicy, classicForm, nullptr, 0);
  } else {
    SaveFromTemplate(beside.c_str(), makerFilter, extendedPolicy, classicForm, FALSE);
  }
}

// Wraps the payload again with the cover of an existing wrapped file, keeping that cover's entries
// where its form matches the requested one. If the existing file does not parse, nothing is
// written and there is no fallback. `replaced` is set to 1 after a successful embedded wrap and
// otherwise left untouched, so the caller must initialise it.
void CWrapperFile::Save(const WCHAR* existingCoverPath, BOOL makerFilter, BOOL extendedPolicy, BOOL classicForm,
                        int* replaced) {
  m_wrote = false;
  m_usedBuiltIn = false;
  if (!CanWrap() || !existingCoverPath) return;
  ParserHolder parser;
  HostPdfDoc cover = parser.ParsePath(existingCoverPath);
  if (!cover) return;

  int32_t kind = 0;
  CHostByteString type;
  CHostByteString application;
  CHostByteString description;
  int32_t version = 1;
  CHostWideString cryptFilter;
  CHostWideString fileName;
  float cryptFilterVersion = 1.0f;
  if (PayloadReader reader = HostPayloadReaderNew(cover)) {
    // Kind 1 is the classic form, whose entries sit in the trailer's Wrapper dictionary. Kind 2 is
    // the embedded form, whose entries come from the reader. They are copied out before the reader
    // is destroyed.
    kind = HostPayloadReaderGetKind(reader);
    if (kind == 1) {
      PdfDict trailer = HostPdfParserGetTrailer(parser.get());
      PdfDict wrapper = trailer ? HostPdfDictGetDict(trailer, "Wrapper") : nullptr;
      if (wrapper) {
        HostPdfDictGetString(wrapper, "Type", type);
        HostPdfDictGetString(wrapper, "Application", application);
        HostPdfDictGetString(wrapper, "Description", description);
        // Looks for the key first, so a missing version stays 1 rather than taking whatever the
        // host returns for an absent entry.
        if (HostPdfDictKeyExist(wrapper, "Version")) version = HostPdfDictGetInteger(wrapper, "Version");
      }
    } else if (kind == 2) {
      HostPayloadReaderGetCryptFilter(reader, cryptFilter, &cryptFilterVersion);
      HostPayloadReaderGetFileName(reader, fileName);
    }
    HostPayloadReaderDestroy(reader);
  }

  // `type` is filled for kind 1 alone and stays empty for other covers, which therefore pass this
  // test and go on.
  if (HostByteStringEqualEx(type, kOldMakerType)) {
    // Covers of the first maker format are not carried over.
    SaveFromFileBesideHost(makerFilter, extendedPolicy, classicForm);
    return;
  }

  // The old cover's own entries; a cover of the other form (or none) gives
  // the entries a new cover of this form would get.
  CoverEntries entries = NewCoverEntries(makerFilter, extendedPolicy);
  if (classicForm) {
    if (kind == 1) {
      entries.type = ByteText(type);
      entries.version = version;
      entries.application = ByteText(application);
      entries.classicDescription = ByteText(description);
      // No address was read from the old dictionary, so a classic cover that is carried over is
      // written with an empty one beside its old description.
      entries.address.clear();
    } else {
      entries.address = m_productPageAddress;
      entries.classicDescription = m_coverDescription;
    }
  } else if (kind == 2) {
    const WCHAR* name = cryptFilter.Text();
    const WCHAR* file = fileName.Text();
    // The old cover's values win over `makerFilter`: that would give version 4.0, but an old cover
    // that reads 2.0 is written with 2.0 again. The embedded description is not read from the old
    // cover and stays the one from NewCoverEntries.
    entries.cryptFilter = name ? name : u"";
    entries.fileName = file ? file : u"";
    entries.cryptFilterVersion = cryptFilterVersion;
  }
  m_wrote = WriteCover(cover, entries, classicForm, false);
  if (m_wrote && !classicForm && replaced) *replaced = 1;
}

// The common end of all save methods. An exception while writing becomes false, so the caller sees
// a save that wrote nothing.
bool CWrapperFile::WriteCover(HostPdfDoc cover, const CoverEntries& entries, BOOL classicForm, bool redactionMarker) {
  if (!cover || !CanWrap()) return false;
  try {
    return classicForm ? WriteClassicForm(cover, entries, redactionMarker)
                       : WriteEmbeddedPayloadForm(cover, entries, redactionMarker);
  } catch (...) {
    return false;
  }
}

// The cover goes into a new file beside the payload and replaces the
// payload only when it is complete; on any failure the payload stays.
bool CWrapperFile::WriteEmbeddedPayloadForm(HostPdfDoc cover, const CoverEntries& entries, bool redactionMarker) {
  PayloadWriter writer = HostPayloadWriterNew(cover);
  if (!writer) return false;
  HostPayloadWriterSetCryptFilter(writer, entries.cryptFilter.c_str(), entries.fileName.c_str(),
                                  entries.description.c_str(), entries.cryptFilterVersion);
  FileRead payload = HostFileReadOpenPath(m_payloadSink.path.c_str());
  if (!payload) {
    HostPayloadWriterDestroy(writer);
    return false;
  }
  HostPayloadWriterSetPayload(writer, payload);
  if (redactionMarker) {
    HostPayloadWriterAddTaggedData(writer, kRedactionTag, kRedactionMarker, sizeof kRedactionMarker);
  }

  WCHAR tempPath[MAX_PATH] = {};
  const std::u16string folder = FolderOf(m_payloadSink.path);
  // The temporary file is created in the payload's own folder, hence on the same volume, so the
  // final move is a rename; MoveFileExW is not given the flag that would allow copying across
  // volumes.
  if (folder.empty() || GetTempFileNameW(folder.c_str(), u"qlt", 0, tempPath) == 0) {
    HostPayloadWriterDestroy(writer);
    HostFileReadDestroy(payload);
    return false;
  }
  // The callbacks hold a bare pointer to this sink, so it has to outlive the stream, which is
  // destroyed further down.
  auto temp = std::make_unique<WrapperFileSink>();
  temp->path = tempPath;
  StreamWriteCallbacks callbacks{};
  callbacks.header.size = sizeof(StreamWriteCallbacks);
  callbacks.clientData = temp.get();
  callbacks.getSize = &WrapperSinkGetSize;
  callbacks.reserved = nullptr;
  callbacks.writeBlock = &WrapperSinkWriteAt;
  callbacks.release = &WrapperSinkRelease;
  StreamWrite stream = HostStreamWriteNew(&callbacks);

  bool finished = stream != nullptr;
  if (stream) {
    // A positive result asks for another step, 0 means done and a negative one means failure. A
    // failed write also ends the loop, even if the host would carry on.
    int32_t more = HostPayloadWriterStart(writer, &stream, kPayloadWriterFlags);
    while (more > 0 && !temp->failed) more = HostPayloadWriterContinue(writer, 0);
    finished = more == 0;
  }
  // The writer goes first, as it was given both the payload reader and the stream. The reader must
  // be gone before the payload file is replaced below.
  HostPayloadWriterDestroy(writer);
  HostFileReadDestroy(payload);
  if (stream) HostStreamWriteDestroy(stream);
  // Needed before the check below: that open shares reading only and would fail while a handle
  // with write access is still held.
  CloseSink(temp.get());

  bool complete = finished && !temp->failed;
  if (complete) {
    complete = false;
    HANDLE check = CreateFileW(tempPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (check != INVALID_HANDLE_VALUE) {
      LARGE_INTEGER size{};
      // The host's success is not enough; the finished file must also open and contain something
      // before it may replace the payload.
      complete = GetFileSizeEx(check, &size) && size.QuadPart > 0;
      CloseHandle(check);
    }
  }
  if (complete) {
    // The payload handle does not share deletion, so replacing the file while it is open would
    // fail. If the move fails after this, the payload is intact but this object can no longer wrap
    // it.
    ClosePayloadFile();
    complete = MoveFileExW(tempPath, m_payloadSink.path.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
  }
  if (!complete) DeleteFileW(tempPath);
  return complete;
}

// The cover is appended to the payload file; a wrap that fails is cut off
// again, so the file is the payload it was.
bool CWrapperFile::WriteClassicForm(HostPdfDoc cover, const CoverEntries& entries, bool redactionMarker) {
  FileWriteCallbacks callbacks = m_writeCallbacks;
  // Clears a failure left by an earlier attempt, which would otherwise make this one count as
  // failed.
  m_payloadSink.failed = false;
  FileWrite fileWriter = HostFileWriteNew(&callbacks);
  if (!fileWriter) return false;
  // The payload's length is passed because the bytes the host appends start right after it.
  WrapperWriter writer = HostWrapperWriterNew(cover, m_payloadLength);
  if (!writer) {
    HostFileWriteDestroy(fileWriter);
    return false;
  }
  HostWrapperWriterSetInfo(writer, entries.type.c_str(), entries.version, entries.application.c_str(),
                           entries.address.c_str(), entries.classicDescription.c_str());
  if (redactionMarker) {
    HostWrapperWriterAddTaggedData(writer, kRedactionTag, kRedactionMarker, sizeof kRedactionMarker);
  }
  bool complete = HostWrapperWriterWrite(writer, &fileWriter) != FALSE && !m_payloadSink.failed;
  // The host may already have closed the file through the release callback, so it is reopened if
  // needed. With a payload of 1000 bytes and 300 appended before the failure, the file is cut back
  // to 1000.
  if (!complete && OpenSink(&m_payloadSink)) {
    LARGE_INTEGER length{};
    length.QuadPart = m_payloadLength;
    if (SetFilePointerEx(m_payloadSink.file, length, nullptr, FILE_BEGIN)) SetEndOfFile(m_payloadSink.file);
  }
  HostWrapperWriterDestroy(writer);
  HostFileWriteDestroy(fileWriter);
  return complete;
}

// Tries the cover sources in order: redaction mode, the server's configured cover, the file beside
// the host program, the built-in cover. The first that applies decides, and its failure does not
// lead on to the next one here.
CoverTemplateSource WriteNewCover(CWrapperFile& wrapper, HostDocument doc, BOOL makerFilter, BOOL extendedPolicy,
                                  BOOL classicForm, const WCHAR* serverName) {
  auto outcome = [&wrapper](CoverTemplateSource source) {
    // What happened overrides the source that was asked for: nothing written gives kNone, and a
    // save method's own fallback gives kBuiltIn. A missing file beside the host is thus reported
    // as kBuiltIn.
    if (!wrapper.Wrote()) return CoverTemplateSource::kNone;
    return wrapper.UsedBuiltInCover() ? CoverTemplateSource::kBuiltIn : source;
  };

  if (theApp.m_redactionMode) {
    if (theApp.m_redactionReprotect) {
      CHostWideString current;
      HostDocGetFilePath(doc, current);
      const WCHAR* path = current.Text();
      wrapper.Save(path ? path : u"", makerFilter, extendedPolicy, classicForm, nullptr);
    } else {
      wrapper.SaveFromTemplate(theApp.m_redactionCopyPath.c_str(), makerFilter, extendedPolicy, classicForm, TRUE);
    }
    return outcome(CoverTemplateSource::kRedaction);
  }

  if (serverName && *serverName && theApp.m_configStore) {
    bool serverCover = false;
    std::u16string coverText;
    {
      // The lock covers the lookup and the copy of the text only. `server` points into the store
      // and is not used after the lock ends; decoding and writing work on the copy.
      ExtensionConfigLock lock(*theApp.m_configStore);
      ExtensionServerConfig* server = nullptr;
      if (theApp.m_configStore->FindServer(serverName, &server) && server && server->wrapperStatus) {
        serverCover = true;
        coverText = server->wrapperFileData;
      }
    }
    if (serverCover) {
      uint8_t* data = nullptr;
      uint32_t length = 0;
      CHostWideString text(coverText.c_str(), static_cast<int32_t>(coverText.size()));
      CQSDataProcess::DecodeDataW(text, &data, &length);
      // A text that decodes to nothing is passed as null, which selects the built-in cover. The
      // decoded buffer is freed after the save, since the parsed cover may still read from it
      // until then.
      wrapper.SaveFromBuiltInTemplate(makerFilter, extendedPolicy, classicForm, length > 0 ? data : nullptr, length);
      delete[] data;
      return outcome(CoverTemplateSource::kServer);
    }
  }

  const std::u16string beside = CoverFileBesideHost();
  if (!beside.empty()) {
    wrapper.SaveFromTemplate(beside.c_str(), makerFilter, extendedPolicy, classicForm, FALSE);
    return outcome(CoverTemplateSource::kBesideHost);
  }
  wrapper.SaveFromBuiltInTemplate(makerFilter, extendedPolicy, classicForm, nullptr, 0);
  return outcome(CoverTemplateSource::kBuiltIn);
}
