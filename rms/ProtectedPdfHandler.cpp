/*
 * Decides at open time whether a PDF is one this module serves, then gives the host the protected
 * bytes and takes back the saved ones. TakeFile sorts the file by what the host parser reports and
 * adds a ProtectedFileRecord to theApp; later callbacks find that record, and the RmsDocContext,
 * by document. ReadAt serves reads from the file itself or from an extracted temporary copy. In a
 * save, slot 15 attaches stream providers, slots 6 and 26 append output and slot 22 closes it and
 * renews the cover, sharing plainOutput and writtenCount. Declining with 0 leaves the host to open
 * the file itself.
 */
#include "rms/ProtectedPdfHandler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "extpolicy/AuditLogger.h"
#include "host/file_handlers.h"
#include "host/pdf_handlers.h"
#include "rms/DocumentRecords.h"
#include "rms/FileEncryptor.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "rms/RmsSecurityContext.h"
#include "rms/WrapperFile.h"
#include "shell/CallbackTables.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/text.h"

namespace {

// The narrow forms are compared with strings from PDF dictionaries, the wide forms with the name
// the payload reader reports; each pair must stay the same text.
constexpr char kOwnFilter[] = "QueltRMS";
constexpr char kMicrosoftFilter[] = "MicrosoftIRMServices";
constexpr WCHAR kOwnFilterWide[] = u"QueltRMS";
constexpr WCHAR kMicrosoftFilterWide[] = u"MicrosoftIRMServices";
// The newest crypt filter versions of embedded payloads this module reads.
constexpr float kMicrosoftPayloadVersion = 2.0f;
// An inclusive limit: 4.0 is accepted, 4.5 is declined.
constexpr float kOwnPayloadVersion = 4.0f;
// The newest classic cover version this module reads.
constexpr int32_t kClassicCoverVersion = 4;
constexpr WCHAR kLabelPluginName[] = u"QueltInnerPluginRIVEzeru";
constexpr WCHAR kLabelPluginFile[] = u"RIVEzeru.qpi";
constexpr WCHAR kLabelPropertyMark[] = u"MSIP_LABEL_";

// Parse results that TakeFile acts on; with any other result the file is declined.
constexpr int32_t kParseOk = 0;
constexpr int32_t kParseNeedsSecurityHandler = 4;
constexpr int32_t kKindNoCover = 0;
constexpr int32_t kKindClassicCover = 1;
constexpr int32_t kKindEmbeddedPayload = 2;
// A payload size that does not fit the served 32 bits.
constexpr uint32_t kUnknownPayloadSize = 0xFFFFFFFFu;

// Folds a null and an empty host string into nullptr, so callers have one case to test. The text
// still belongs to the host string.
const WCHAR* Buffer(WStr text) {
  if (!text || HostWideStringIsEmpty(text)) return nullptr;
  return HostWideStringGetBuffer(text);
}

// `share` is what other handles may do meanwhile; the open fails if a handle already out there has
// access that `share` leaves out. A null or empty path gives INVALID_HANDLE_VALUE, the same as a
// failed open.
HANDLE OpenForReading(const WCHAR* path, DWORD share) {
  if (!path || !*path) return INVALID_HANDLE_VALUE;
  return CreateFileW(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Resets the caller's handle as well, so closing twice is harmless; the record's destructor and
// CloseStreams rely on that.
void CloseFile(HANDLE& file) {
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
}

// The file's length; false when it cannot be read.
bool LengthOf(HANDLE file, uint64_t* length) {
  LARGE_INTEGER size{};
  if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size) || size.QuadPart < 0) return false;
  *length = static_cast<uint64_t>(size.QuadPart);
  return true;
}

// Exactly `count` bytes at `offset`; a short read fails.
bool ReadExactly(HANDLE file, uint64_t offset, void* buffer, uint32_t count) {
  // A null buffer is accepted for a zero count, which then succeeds once the seek does.
  if (file == INVALID_HANDLE_VALUE || (!buffer && count)) return false;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  // ReadFile may deliver less than asked, so the loop goes on from `done`. A read of 0 bytes means
  // the end of the file and must fail, or the loop would not end: 10 bytes asked at offset 95 of a
  // 100-byte file give 5, then 0, then false, with the buffer partly filled.
  while (done < count) {
    DWORD read = 0;
    if (!ReadFile(file, bytes + done, count - done, &read, nullptr) || read == 0) return false;
    done += read;
  }
  return true;
}

// Writes at the current file position, so a caller that needs a certain offset seeks first. A zero
// count succeeds without touching the file or `data`.
bool WriteExactly(HANDLE file, const void* data, uint32_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < count) {
    DWORD written = 0;
    if (!WriteFile(file, bytes + done, count - done, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

// The host parser, released when the holder goes unless released before.
class ParserHolder {
 public:
  // The host may return no parser; users of Get test for null before parsing.
  ParserHolder() : m_parser(HostPdfParserNew()) {}
  ~ParserHolder() { Release(); }
  ParserHolder(const ParserHolder&) = delete;
  ParserHolder& operator=(const ParserHolder&) = delete;
  PdfParser Get() const { return m_parser; }
  // Called early where the parser has to be gone before the file is opened again; anything
  // obtained from the parser must be read out before that.
  void Release() {
    if (m_parser) HostPdfParserDestroy(m_parser);
    m_parser = nullptr;
  }

 private:
  PdfParser m_parser;
};

// Works on a document that belongs to the parser, so it has to go before the parser does. TakeFile
// declares it after the ParserHolder, and the explicit releases keep the same order.
class PayloadReaderHolder {
 public:
  explicit PayloadReaderHolder(HostPdfDoc doc) : m_reader(HostPayloadReaderNew(doc)) {}
  ~PayloadReaderHolder() { Release(); }
  PayloadReaderHolder(const PayloadReaderHolder&) = delete;
  PayloadReaderHolder& operator=(const PayloadReaderHolder&) = delete;
  PayloadReader Get() const { return m_reader; }
  void Release() {
    if (m_reader) HostPayloadReaderDestroy(m_reader);
    m_reader = nullptr;
  }

 private:
  PayloadReader m_reader;
};

bool IsRmsFilter(BStr filter) {
  return HostByteStringEqualEx(filter, kOwnFilter) || HostByteStringEqualEx(filter, kMicrosoftFilter);
}

// Returns a borrowed pointer, or null for a null document or a failed lookup. FindFileRecord
// reports success as 0.
ProtectedFileRecord* RecordOf(HostDocument doc) {
  ProtectedFileRecord* record = nullptr;
  if (!doc || theApp.FindFileRecord(doc, &record) != 0) return nullptr;
  return record;
}

RmsDocContext* ContextOf(HostDocument doc) {
  RmsDocContext* context = nullptr;
  if (!doc || theApp.FindDocContext(doc, &context) != 0) return nullptr;
  return context;
}

// Hands a new record to the application object; false (the record gone)
// when it was not added.
bool AddRecord(std::unique_ptr<ProtectedFileRecord> record) {
  // Ownership passes once the add has succeeded (0). On failure the unique_ptr still holds the
  // record and destroys it, which for an extracted payload also deletes the temporary file.
  if (theApp.AddFileRecord(record.get()) != 0) return false;
  record.release();
  return true;
}

// Leaves the size to the caller, since the field depends on the mode: payloadLength for a
// protected PDF or an extracted payload, contentSize for a classic cover.
std::unique_ptr<ProtectedFileRecord> NewRecord(HostDocument doc, const WCHAR* path, int32_t mode) {
  auto record = std::make_unique<ProtectedFileRecord>();
  HostWideStringSetText(record->path, path);
  record->document = doc;
  record->ppdf = 0;
  record->SetMode(mode);
  return record;
}

// An RMS-protected PDF file: its encryption dictionary names one of the
// two filters, and the whole file is served.
int32_t TakeProtectedPdf(ParserHolder& parser, HostDocument doc, const WCHAR* path) {
  PdfDict encrypt = HostPdfParserGetEncryptDict(parser.Get());
  if (!encrypt) return 0;
  // Version and filter are copied out here because the dictionary goes with the parser, which is
  // released before the file is opened.
  const int32_t version = HostPdfDictGetInteger(encrypt, "Version");
  CHostByteString filter;
  HostPdfDictGetString(encrypt, "Filter", filter);
  if (!IsRmsFilter(filter)) return 0;
  parser.Release();

  // Sharing writes but not reads makes this open fail while another handle is reading the file, so
  // a handle held by the parser must be gone by now. The file is just measured here; ReadAt opens
  // it again when the host asks for bytes.
  HANDLE file = OpenForReading(path, FILE_SHARE_WRITE);
  if (file == INVALID_HANDLE_VALUE) return 0;
  uint64_t length = 0;
  const bool measured = LengthOf(file, &length);
  CloseFile(file);
  // The served size is 32 bits.
  if (!measured || length == 0 || length > 0xFFFFFFFFull) return 0;

  auto record = NewRecord(doc, path, kFileModeProtectedPdf);
  // The range check above makes this cast exact: a file of 0xFFFFFFFF bytes is still taken, one
  // byte more is declined.
  record->payloadLength = static_cast<uint32_t>(length);
  record->SetVersion(version);
  return AddRecord(std::move(record)) ? 1 : 0;
}

// A name of the document's custom properties that marks a sensitivity label.
bool HasLabelProperty(HostPdfDoc pdf) {
  WStrArray names = HostWideStringArrayNew();
  if (!names) return false;
  bool found = false;
  HostPdfDocGetCustomPropertyNames(pdf, names);
  const int32_t count = HostWideStringArrayGetSize(names);
  for (int32_t i = 0; i < count && !found; ++i) {
    WStr name = HostWideStringArrayGetAt(names, i);
    if (!name) continue;
    // Upper-casing makes the match ignore case, because the mark is in capitals:
    // "msip_label_x_enabled" is found. The mark may stand anywhere in the name, and the first hit
    // ends the loop.
    HostWideStringMakeUpper(name);
    found = HostWideStringFind(name, kLabelPropertyMark, 0) >= 0;
  }
  HostWideStringArrayDestroy(names);
  return found;
}

// Writes the payload into the record's temporary file; true when all of it
// arrived.
bool ExtractPayload(PayloadReaderHolder& reader, ProtectedFileRecord* record) {
  // The host pushes the payload through this sink into the record: PayloadSinkWrite opens the
  // temporary file at the first block and PayloadSinkRelease closes it. Path and payloadLength
  // must therefore be set in the record before this runs.
  StreamWriteCallbacks sink{};
  sink.header.size = sizeof(StreamWriteCallbacks);
  sink.clientData = record;
  sink.getSize = &PayloadSinkGetSize;
  sink.reserved = nullptr;
  sink.writeBlock = &PayloadSinkWrite;
  sink.release = &PayloadSinkRelease;
  StreamWrite writer = HostStreamWriteNew(&sink);
  int32_t result = -1;
  if (writer) {
    result = HostPayloadReaderStartExtract(reader.Get(), &writer, 0);
    int32_t more = result;
    while (more != 0) more = HostPayloadReaderContinue(reader.Get(), 0);
  }
  // The reader was given the writer, so it goes first.
  reader.Release();
  if (writer) {
    HostStreamWriteDestroy(writer);
  } else {
    // Without a writer nobody else would call the sink's release, so it is called by hand to leave
    // the record in the same closed state.
    PayloadSinkRelease(record);
  }
  if (result < 0) return false;
  // FILE_SHARE_READ refuses to open a file that another handle may write, so this check has to
  // follow the closing of the sink's handle.
  HANDLE file = OpenForReading(record->payloadPath.c_str(), FILE_SHARE_READ);
  uint64_t length = 0;
  const bool measured = LengthOf(file, &length);
  CloseFile(file);
  // A payload announced as 5000 bytes of which 4096 arrived fails here. Where the size was
  // unknown, PayloadSinkRelease has already put the real length into payloadLength, so the two
  // agree.
  return measured && length == record->payloadLength;
}

// A cover with an embedded payload.
int32_t TakeEmbeddedPayload(ParserHolder& parser, PayloadReaderHolder& reader, HostPdfDoc pdf, HostDocument doc,
                            const WCHAR* path) {
  // The crypt filter decides whether the payload is one this module reads: the name picks the
  // version limit, and an unknown name is declined before anything is written to disk.
  CHostWideString name;
  float version = 0;
  HostPayloadReaderGetCryptFilter(reader.Get(), name, &version);
  CHostWideString fileName;
  HostPayloadReaderGetFileName(reader.Get(), fileName);
  if (HostWideStringEqualText(name, kMicrosoftFilterWide)) {
    if (version > kMicrosoftPayloadVersion) return 0;
  } else if (HostWideStringEqualText(name, kOwnFilterWide)) {
    if (version > kOwnPayloadVersion) return 0;
  } else {
    return 0;
  }

  // A labelled cover belongs to the sensitivity-label plug-in; without it
  // the host shows the cover and the security handler does not match it.
  if (!IsSiblingPluginAvailable(kLabelPluginName, kLabelPluginFile) && HasLabelProperty(pdf)) {
    reader.Release();
    parser.Release();
    theApp.m_skipContextMatch = 1;
    theApp.m_openHandOver = 0;
    return 0;
  }

  // A compressed payload's size is known once it is extracted
  // (kUnknownPayloadSize until then, see PayloadSinkRelease).
  const uint32_t size = HostPayloadReaderGetPayloadSize(reader.Get());
  if (size == 0) return 0;
  const std::u16string temporary = MakeTempFileName();
  if (temporary.empty()) return 0;

  auto made = NewRecord(doc, path, kFileModeExtractedPayload);
  // The fraction is dropped: a payload version of 1.5 is recorded as 1. The limits above were
  // tested on the full value.
  made->SetVersion(static_cast<int32_t>(version));
  made->SetPayloadPath(temporary);  // deleted with the record
  made->payloadLength = size;
  // Kept because `made` is empty after the move. It may be used until RemoveFileRecord is called
  // for the document.
  ProtectedFileRecord* record = made.get();
  if (!AddRecord(std::move(made))) return 0;
  if (!ExtractPayload(reader, record)) {
    // A payload that cannot be read whole is not served; the host shows the cover.
    theApp.RemoveFileRecord(doc);
    return 0;
  }
  return 1;
}

// The four bytes at the offset must begin the protected PDF. True when
// they do, or when the file cannot be opened (the reads will fail then).
bool PayloadStartsAt(const WCHAR* path, uint32_t offset) {
  HANDLE file = OpenForReading(path, FILE_SHARE_READ);
  if (file == INVALID_HANDLE_VALUE) return true;
  uint64_t length = 0;
  char head[4] = {};
  // Testing for 4 bytes first keeps `length - 4` from wrapping below zero. In a 1000-byte file 996
  // is the highest offset accepted.
  const bool ok = LengthOf(file, &length) && length >= 4 && offset <= length - 4 &&
                  ReadExactly(file, offset, head, sizeof head) && std::memcmp(head, "%PDF", 4) == 0;
  CloseFile(file);
  return ok;
}

// A classic cover: the protected PDF is the file's first WrapperOffset bytes.
int32_t TakeClassicCover(ParserHolder& parser, HostDocument doc, const WCHAR* path) {
  // Trailer and wrapper dictionaries belong to the parser, so type, version and offset are all
  // read before the parser is released further down.
  PdfDict trailer = HostPdfParserGetTrailer(parser.Get());
  PdfDict wrapper = trailer ? HostPdfDictGetDict(trailer, "Wrapper") : nullptr;
  if (!wrapper) return 0;
  CHostByteString type;
  HostPdfDictGetString(wrapper, "Type", type);
  if (!HostByteStringEqualEx(type, kOwnFilter) && !HostByteStringEqualEx(type, "QueltRMSV2") &&
      !HostByteStringEqualEx(type, kMicrosoftFilter))
    return 0;
  const int32_t version = HostPdfDictGetInteger(wrapper, "Version");
  if (version > kClassicCoverVersion) return 0;
  const int32_t offset = HostPdfDictGetInteger(wrapper, "WrapperOffset");
  // Zero and negative values are refused before the cast, which would turn -1 into 4294967295.
  if (offset <= 0) return 0;
  parser.Release();
  const auto wrapperOffset = static_cast<uint32_t>(offset);
  if (!PayloadStartsAt(path, wrapperOffset)) return 0;
  // In no-UI mode the payload is tried out first, and a probe result of 0 declines the document so
  // that the cover is shown. With a UI the probe is skipped.
  if (HostAppIsNoUIMode() && !ProbeCoverPayload(path, wrapperOffset)) return 0;

  auto record = NewRecord(doc, path, kFileModeDefault);
  record->contentSize = wrapperOffset;
  record->SetVersion(version);
  return AddRecord(std::move(record)) ? 1 : 0;
}

// Tries the cases from cheapest to dearest: a remembered decision for this path, then the parse,
// then the kind of payload. Returns 1 when a record was added for the document and 0 when the host
// should open the file itself.
int32_t TakeFile(HostDocument doc, const WCHAR* path) {
  if (!path || !*path) return 0;
  ContentViewRecord* view = nullptr;
  if (theApp.FindContentViewRecord(path, &view) && view) {
    // The two requests are used up by this open, whichever way it ends. A record left by
    // ProbeCoverPayload has contentAllowed 0 and stops the open here, before any parsing.
    view->switchRequested = 0;
    view->reopen = 0;
    // The cover is to be shown: the host opens the file itself.
    if (!view->contentAllowed || view->cover) return 0;
  }

  // Declared before the payload reader below, so that on every way out the reader is destroyed
  // first.
  ParserHolder parser;
  if (!parser.Get()) return 0;
  const int32_t parsed = HostPdfParserStartParse(parser.Get(), path, 0);
  int32_t taken = 0;
  if (parsed == kParseNeedsSecurityHandler) {
    taken = TakeProtectedPdf(parser, doc, path);
  } else if (parsed == kParseOk) {
    HostPdfDoc pdf = HostPdfParserGetDocument(parser.Get());
    if (!pdf) return 0;
    PayloadReaderHolder reader(pdf);
    // A missing reader counts as "no cover", so the file is still checked for an encryption
    // dictionary of its own.
    switch (reader.Get() ? HostPayloadReaderGetKind(reader.Get()) : kKindNoCover) {
      case kKindEmbeddedPayload:
        taken = TakeEmbeddedPayload(parser, reader, pdf, doc, path);
        break;
      case kKindClassicCover:
        reader.Release();
        taken = TakeClassicCover(parser, doc, path);
        break;
      default:
        reader.Release();
        // A file that parsed without a security handler may still carry an encryption dictionary;
        // TakeProtectedPdf declines when it has none or names another filter.
        taken = TakeProtectedPdf(parser, doc, path);
        break;
    }
  }
  parser.Release();
  // Set just for a document that was taken; declining leaves the flag as it was, except on the
  // labelled-cover path, which clears it.
  if (taken) theApp.m_openHandOver = 1;
  return taken;
}

// ---- the payload probe of a classic cover

struct CoverProbeRecord {
  // Client data of the probe's file reader. It is allocated in ProbeCoverPayload and freed by
  // CoverProbeRelease, together with its handle.
  HANDLE file = INVALID_HANDLE_VALUE;
  int32_t opened = 0;
  uint32_t wrapperOffset = 0;
};

int32_t CoverProbeRead(void* client, void* buffer, uint32_t offset, uint32_t size) {
  try {
    auto* probe = static_cast<CoverProbeRecord*>(client);
    if (!probe || !probe->opened) return 0;
    // Comparing with the remaining room avoids an overflow of `offset + size`. With wrapperOffset
    // 1000 and offset 900, a size of 100 passes and 101 fails.
    if (offset > probe->wrapperOffset || size > probe->wrapperOffset - offset) return 0;
    return ReadExactly(probe->file, offset, buffer, size) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Reports the wrapper offset instead of the file length, so the parser sees a file that ends where
// the wrapper begins.
uint32_t CoverProbeGetSize(void* client) {
  auto* probe = static_cast<CoverProbeRecord*>(client);
  return probe ? probe->wrapperOffset : 0;
}

void CoverProbeRelease(void* client) {
  auto* probe = static_cast<CoverProbeRecord*>(client);
  if (!probe) return;
  if (probe->opened) CloseFile(probe->file);
  delete probe;
}

// Clears the busy flag however the probe ends.
struct BusyFlag {
  // The flag is a plain 1 or 0, not a count, so two of these must not be nested: the inner one
  // would clear it while the outer is still at work.
  BusyFlag() { theApp.m_fileHandlerBusy = 1; }
  ~BusyFlag() { theApp.m_fileHandlerBusy = 0; }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;
};

// Both results are assigned even when the answer is false, so a caller must go by the return value
// and not by a non-null pointer.
bool HasContextAndRecord(HostDocument doc, RmsDocContext** context, ProtectedFileRecord** record) {
  *context = ContextOf(doc);
  *record = RecordOf(doc);
  return *context && (*context)->securityContext && *record;
}

// The first block of a save creates the output file and empties an existing one. Later blocks
// ignore outputPath and are appended at the file position, until ProtectedPdfHandlerCommitSave
// closes the file and clears `open`.
int32_t WriteOutput(HostDocument doc, const void* data, uint32_t size, const WCHAR* outputPath) {
  RmsDocContext* context = nullptr;
  ProtectedFileRecord* record = nullptr;
  if (!HasContextAndRecord(doc, &context, &record)) return 0;
  if (!data && size) return 0;
  PlainOutputFile& output = context->plainOutput;
  if (!output.open) {
    if (!outputPath || !*outputPath) return 0;
    output.handle = CreateFileW(outputPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output.handle == INVALID_HANDLE_VALUE) return 0;
    // The count starts afresh with each output file, since the commit takes it as the new file's
    // size.
    record->writtenCount = 0;
    output.open = 1;
  }
  // The written count is the served size of the next read.
  if (size > 0xFFFFFFFFu - record->writtenCount) return 0;
  if (!WriteExactly(output.handle, data, size)) return 0;
  // Cannot wrap, thanks to the check above: at 0xFFFFFFF0 bytes written there is room for 15 more,
  // and a block of 16 is refused before it is written.
  record->writtenCount += size;
  return 1;
}

}  // namespace

// ---- ProtectedFileRecord

ProtectedFileRecord::ProtectedFileRecord()
    : path(HostWideStringNew()),
      licence(HostByteStringNew()),
      user(HostWideStringNew()),
      saveTarget(HostWideStringNew()),
      savedPath(HostWideStringNew()) {}

// Order matters at the end: the streams on the temporary file were opened without sharing
// deletion, so they must be closed before DeleteFileW can remove it. The mode test limits the
// deletion to extracted payloads.
ProtectedFileRecord::~ProtectedFileRecord() {
  if (path) HostWideStringDestroy(path);
  if (user) HostWideStringDestroy(user);
  if (clientFileHandle) rmsclient::IpcCloseHandle(clientFileHandle);
  clientFileHandle = nullptr;
  CloseFile(sourceFile);
  if (keyHandle) rmsclient::IpcCloseHandle(keyHandle);
  keyHandle = nullptr;
  if (licence) HostByteStringDestroy(licence);
  delete[] contentBuffer;
  if (saveTarget) HostWideStringDestroy(saveTarget);
  if (savedPath) HostWideStringDestroy(savedPath);
  CloseStreams();
  CloseFile(extractionFile);
  if (mode == kFileModeExtractedPayload && !payloadPath.empty()) DeleteFileW(payloadPath.c_str());
}

void ProtectedFileRecord::CloseStreams() {
  CloseFile(dataStream);
  CloseLockStream();
}

void ProtectedFileRecord::CloseLockStream() { CloseFile(lockStream); }

// Holds the cover open while the temporary copy is being served. FILE_SHARE_READ lets others read
// the cover but not write or delete it. If the open fails the handle stays invalid and the next
// read tries again.
void ProtectedFileRecord::OpenLockStream() {
  if (lockStream != INVALID_HANDLE_VALUE) return;
  if (const WCHAR* cover = Buffer(path)) lockStream = OpenForReading(cover, FILE_SHARE_READ);
}

// Serves a range whole or not at all: with 1000 bytes served, 20 bytes at offset 990 give 0, not a
// short read. Streams are opened at the first read and reused afterwards.
int32_t ProtectedFileRecord::ReadAt(HostDocument doc, uint32_t offset, void* buffer, uint32_t count) {
  int32_t result = 0;
  const uint32_t served = GetSize();
  // The order of the two tests keeps the subtraction from going below zero.
  const bool inRange = offset <= served && count <= served - offset;
  if (mode == kFileModeExtractedPayload) {
    if (dataStream == INVALID_HANDLE_VALUE) dataStream = OpenForReading(payloadPath.c_str(), FILE_SHARE_READ);
    if (dataStream != INVALID_HANDLE_VALUE && inRange) result = ReadExactly(dataStream, offset, buffer, count) ? 1 : 0;
    if (lockStream == INVALID_HANDLE_VALUE) OpenLockStream();
  } else {
    // A finished save sets pathChanged, because the document may now live in another file. The
    // path is asked from the host again and the old stream dropped, so that the open below reaches
    // the new file.
    if (pathChanged) {
      HostDocument from = doc ? doc : document;
      if (from) HostDocGetFilePath(from, path);
      CloseFile(dataStream);
      pathChanged = 0;
    }
    if (dataStream == INVALID_HANDLE_VALUE) dataStream = OpenForReading(Buffer(path), FILE_SHARE_READ);
    if (dataStream != INVALID_HANDLE_VALUE && inRange) result = ReadExactly(dataStream, offset, buffer, count) ? 1 : 0;
  }
  // Gives up both the data stream and the lock on the cover after each read; the next read opens
  // them again.
  if (closeAfterRead) CloseStreams();
  return result;
}

// ---- the slots

int32_t ProtectedPdfHandlerOpen(void*, HostDocument doc, const WCHAR* path) {
  // Exceptions are stopped here, as in the other callbacks that use try, so that none unwinds into
  // the host. An open that throws counts as declined.
  try {
    return TakeFile(doc, path);
  } catch (...) {
    return 0;
  }
}

// A modified document in a session with a UI gets "Save As" whatever the policy says; in the other
// cases GetAllowSaveAs decides.
void ApplySaveAsFeature(HostDocument doc) {
  if (HostDocIsModified(doc) && !HostAppIsNoUIMode()) {
    HostDocEnableFeature(doc, "SaveAs", TRUE);
  } else {
    HostDocEnableFeature(doc, "SaveAs", theApp.GetAllowSaveAs() ? TRUE : FALSE);
  }
}

uint32_t ProtectedPdfHandlerGetPermissions(void*, HostDocument doc, uint32_t hostValue) {
  try {
    RmsDocContext* context = ContextOf(doc);
    // Without a security context this module has nothing to restrict, and the host's own value is
    // returned unchanged.
    if (!context || !context->securityContext) return hostValue;
    RmsSecurityContext* security = context->securityContext;
    uint32_t permissions = security->GetPermissions(doc);
    uint32_t mask = 0;
    // A mask of 0 counts as "no mask" and does not take away all permissions. Otherwise the mask
    // can only remove bits: 0b1110 with mask 0b0110 gives 0b0110.
    if (HostDocGetPermissionMask(doc, &mask) && mask != 0) {
      permissions &= mask;
      security->SetPermissionFilter(mask);
    }
    // Once protection is removed, the state of "Save As" is left alone.
    if (context->protectionRemoved) return permissions;
    ApplySaveAsFeature(doc);
    return permissions;
  } catch (...) {
    return hostValue;
  }
}

int32_t ProtectedPdfHandlerGetSize(void*, HostDocument doc, uint32_t* size) {
  try {
    ProtectedFileRecord* record = RecordOf(doc);
    if (!record || !size) return 0;
    *size = record->GetSize();
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t ProtectedPdfHandlerRead(void*, HostDocument doc, uint32_t offset, void* buffer, uint32_t count) {
  try {
    ProtectedFileRecord* record = RecordOf(doc);
    return record ? record->ReadAt(doc, offset, buffer, count) : 0;
  } catch (...) {
    return 0;
  }
}

int32_t ProtectedPdfHandlerWrite(void*, HostDocument doc, const void* data, uint32_t size, const WCHAR* outputPath) {
  try {
    return WriteOutput(doc, data, size, outputPath);
  } catch (...) {
    return 0;
  }
}

// Does the same as slot 6: the block is appended and the output stays open. Closing the file and
// updating the record happen in ProtectedPdfHandlerCommitSave.
int32_t ProtectedPdfHandlerWriteAndCommit(void*, HostDocument doc, const void* data, uint32_t size,
                                          const WCHAR* outputPath) {
  try {
    return WriteOutput(doc, data, size, outputPath);
  } catch (...) {
    return 0;
  }
}

// Just writes the audit entry; record and context are not released here. Nothing is logged without
// a security context, a logger, or a log server for the document whose status allows it.
void ProtectedPdfHandlerClose(void*, HostDocument doc) {
  try {
    RmsDocContext* context = ContextOf(doc);
    if (!context || !context->securityContext || !theApp.m_auditLogger) return;
    std::u16string server;
    if (!theApp.GetLogServerForDocument(doc, server) || !theApp.GetServerLogStatus(server.c_str())) return;
    CHostWideString fileName;
    GetDocumentFileName(doc, fileName);
    const WCHAR* user = Buffer(context->securityContext->GetUserName());
    theApp.m_auditLogger->LogAction(user ? user : u"", u"Closed", fileName.Text() ? fileName.Text() : u"", u"", u"",
                                    0, u"Success", server, nullptr, 0, 1);
  } catch (...) {
  }
}

// Fixed answers for slots that need no work here; none of them looks at the document.
int32_t ProtectedPdfHandlerSlot8Default(void*) { return -1; }
int32_t ProtectedPdfHandlerSlot9Default(void*) { return -1; }
int32_t ProtectedPdfHandlerSlot10Default(void*) { return 1; }
int32_t ProtectedPdfHandlerSlot11Default(void*) { return 1; }
int32_t ProtectedPdfHandlerSlot12Default(void*) { return 0; }
int32_t ProtectedPdfHandlerSlot13Default(void*) { return 0; }
int32_t ProtectedPdfHandlerSlot16Default(void*) { return 0; }
int32_t ProtectedPdfHandlerSlot21Default(void*) { return 1; }

int32_t ProtectedPdfHandlerTakeRewrittenFlag(void*, HostDocument doc) {
  try {
    RmsDocContext* context = nullptr;
    ProtectedFileRecord* record = nullptr;
    if (!HasContextAndRecord(doc, &context, &record)) return 0;
    // With protection removed from an extracted payload the answer is 1 whether or not a cover was
    // rewritten.
    if (record->mode == kFileModeExtractedPayload && context->protectionRemoved) {
      record->rewritten = 0;
      return 1;
    }
    // Reading the flag clears it, so one rewrite is reported once; ProtectedPdfHandlerCommitSave
    // sets it again after the next.
    const int32_t rewritten = record->rewritten;
    record->rewritten = 0;
    return rewritten;
  } catch (...) {
    return 0;
  }
}

// Prepares the host's writer before output arrives. A document without a writer has nothing to
// attach, and that counts as success.
int32_t ProtectedPdfHandlerPrepareSave(void*, HostDocument doc) {
  try {
    RmsDocContext* context = nullptr;
    ProtectedFileRecord* record = nullptr;
    if (!HasContextAndRecord(doc, &context, &record)) return 0;
    PdfWriter writer = HostDocGetWriter(doc);
    if (!writer) return 1;
    RmsEncryptContext* state = &context->securityContext->encryptState;
    // Set before the provider is made, since the provider is given this state to work with. The
    // state sits inside the security context, which must stay alive until the commit detaches the
    // provider.
    state->targetPath = record->path;
    // Exactly one provider is attached: the copying one when the output is to be plain, the
    // protecting one otherwise. The commit clears both, so it need not know which was chosen.
    if (context->protectionRemoved) {
      HostPdfWriterSetCopyStreamProvider(writer, CQIPCFileEncryptor::CopyTempStreamProvider(state));
    } else {
      HostPdfWriterSetTempStreamProvider(writer, CQIPCFileEncryptor::ProtectTempStreamProvider(state));
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

// Ends a save in a fixed order: detach providers, update the record, close the output, and then
// wrap the new file in its cover. Returns 0 when no output was open, that is, when nothing came
// through WriteOutput.
int32_t ProtectedPdfHandlerCommitSave(void*, HostDocument doc, const WCHAR* path, int32_t success) {
  try {
    RmsDocContext* context = nullptr;
    ProtectedFileRecord* record = nullptr;
    if (!HasContextAndRecord(doc, &context, &record)) return 0;
    // The save is over: the writer lets go of the providers slot 15 gave it,
    // and they go with the streams they still hand out.
    if (PdfWriter writer = HostDocGetWriter(doc)) {
      HostPdfWriterSetTempStreamProvider(writer, nullptr);
      HostPdfWriterSetCopyStreamProvider(writer, nullptr);
    }
    if (context->securityContext) CQIPCFileEncryptor::ReleaseTempStreams(&context->securityContext->encryptState);
    if (!context->plainOutput.open) return 0;
    // A failed save leaves sizes and streams as they were, so reads go on from the old file; the
    // output is closed in both cases.
    if (success) {
      record->contentSize = record->writtenCount;
      if (record->mode == kFileModeExtractedPayload) {
        // Reads continue from the temporary file, so its stream stays open. Just the lock on the
        // cover goes, because it would keep the cover from being rewritten below.
        record->CloseLockStream();
      } else {
        // The host replaces the file it read from; the next read opens the new one.
        if (record->mode == kFileModeProtectedPdf) record->payloadLength = record->writtenCount;
        record->CloseStreams();
      }
      record->pathChanged = 1;
    }
    // This handle shares reading alone, so it has to be closed before the wrapper can write to the
    // same file.
    CloseFile(context->plainOutput.handle);
    context->plainOutput.open = 0;
    record->writtenCount = 0;

    if (context->protectionRemoved || !success || record->mode == kFileModeProtectedPdf) return 1;
    // A document from a cover, still protected: the cover goes around the new file.
    const WCHAR* cover = Buffer(record->path);
    if (!path || !*path || !cover) return 1;
    // Copied because the path is needed again after the wrapper has done its work, independently
    // of the host string.
    const std::u16string coverPath = cover;
    int replaced = 0;
    {
      // The inner block destroys the wrapper before the cover's attributes are read and the lock
      // is taken again.
      CWrapperFile wrapper(path);
      wrapper.Save(coverPath.c_str(), context->securityContext->IsMakerFilter() ? TRUE : FALSE,
                   theApp.m_extendedPolicy ? TRUE : FALSE, record->mode == kFileModeDefault ? TRUE : FALSE,
                   &replaced);
    }
    if (replaced) record->rewritten = 1;
    if (record->mode == kFileModeExtractedPayload) {
      // A read-only cover is locked again at once. For any other cover the lock stays off until
      // the next ReadAt takes it.
      const DWORD attributes = GetFileAttributesW(coverPath.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) record->OpenLockStream();
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

// The casts drop the signatures, so the compiler cannot check a function against its slot; a
// changed parameter list has to be matched to the host's slot by hand. Slots not assigned here,
// such as 17 to 20, keep what the table held.
void FillProtectedPdfFileHandler(FileHandlerCallbacks* table) {
  if (!table) return;
  table->clientData = nullptr;
  table->Slot(2) = reinterpret_cast<void*>(&ProtectedPdfHandlerOpen);
  table->Slot(3) = reinterpret_cast<void*>(&ProtectedPdfHandlerGetPermissions);
  table->Slot(4) = reinterpret_cast<void*>(&ProtectedPdfHandlerGetSize);
  table->Slot(5) = reinterpret_cast<void*>(&ProtectedPdfHandlerRead);
  table->Slot(6) = reinterpret_cast<void*>(&ProtectedPdfHandlerWrite);
  table->Slot(7) = reinterpret_cast<void*>(&ProtectedPdfHandlerClose);
  table->Slot(8) = reinterpret_cast<void*>(&ProtectedPdfHandlerSlot8Default);
  table->Slot(9) = reinterpret_cast<void*>(&ProtectedPdfHandlerSlot9Default);
  table->Slot(10) = reinterpret_cast<void*>(&ProtectedPdfHandlerSlot10Default);
  table->Slot(11) = reinterpret_cast<void*>(&ProtectedPdfHandlerSlot11Default);
  table->Slot(12) = reinterpret_cast<void*>(&ProtectedPdfHandlerSlot12Default);
  table->Slot(13) = reinterpret_cast<void*>(&ProtectedPdfHandlerSlot13Default);
  table->Slot(14) = reinterpret_cast<void*>(&ProtectedPdfHandlerTakeRewrittenFlag);
  table->Slot(15) = reinterpret_cast<void*>(&ProtectedPdfHandlerPrepareSave);
  table->Slot(16) = reinterpret_cast<void*>(&ProtectedPdfHandlerSlot16Default);
  table->Slot(21) = reinterpret_cast<void*>(&ProtectedPdfHandlerSlot21Default);
  table->Slot(22) = reinterpret_cast<void*>(&ProtectedPdfHandlerCommitSave);
  table->Slot(26) = reinterpret_cast<void*>(&ProtectedPdfHandlerWriteAndCommit);
}

// ---- the payload probe

int32_t ProbeCoverPayload(const WCHAR* path, uint32_t wrapperOffset) {
  // Answers 0 for a redaction-protected payload that this user cannot open, or when an exception
  // occurs; all other outcomes, including a payload that does not parse, answer 1 and let the
  // normal open go on.
  try {
    BusyFlag busy;
    // A raw pointer because the host reader takes it over as client data and gives it back through
    // CoverProbeRelease.
    auto* probe = new CoverProbeRecord;
    probe->file = OpenForReading(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    // A failed open is not an error at this point: CoverProbeRead then answers 0 to each request.
    probe->opened = probe->file != INVALID_HANDLE_VALUE ? 1 : 0;
    probe->wrapperOffset = wrapperOffset;
    FileReadCallbacks table{};
    table.header.size = sizeof(FileReadCallbacks);
    table.clientData = probe;
    table.readBlock = &CoverProbeRead;
    table.getSize = &CoverProbeGetSize;
    table.release = &CoverProbeRelease;
    FileRead reader = HostFileReadNew(&table);
    if (!reader) {
      // With no reader created, the release callback has no caller, so the probe is freed by hand.
      CoverProbeRelease(probe);
      return 1;
    }
    // The reader goes first, then the parser.
    struct ReaderRelease {
      FileRead reader;
      ~ReaderRelease() { HostFileReadDestroy(reader); }
    };
    ParserHolder parser;
    ReaderRelease readerRelease{reader};
    int32_t result = 1;
    if (parser.Get() && HostPdfParserStartParseReader(parser.Get(), reader, 0, 0) == kParseNeedsSecurityHandler) {
      auto security = std::make_unique<RmsSecurityContext>(0);
      PdfDict encrypt = HostPdfParserGetEncryptDict(parser.Get());
      // Redaction protection is read from the encryption dictionary alone, so other payloads need
      // neither the RMS client nor an attempt to open them.
      if (security->LoadSecurityData(nullptr, encrypt) == 0 && security->IsRedactionProtected()) {
        RmsSecurityContext::OpenScope scope;
        scope.path = path;
        scope.extendedChecks = false;
        // The client is verified first, and Open is not tried when that fails.
        if (QVerifyMSIPCClient(GetDialogParentWindow()) != S_OK || security->Open(scope) != 0) {
          auto view = std::make_unique<ContentViewRecord>();
          view->contentAllowed = 0;
          view->cover = 0;
          view->path = path;
          // Here true means added, unlike AddFileRecord with its 0. The entry is what lets
          // TakeFile decline the same path at the next open without another probe.
          if (theApp.AddContentViewRecord(view.get())) view.release();
          result = 0;
        }
      }
    }
    return result;
  } catch (...) {
    // Declining shows the cover.
    return 0;
  }
}

// ---- the extraction sink

uint32_t PayloadSinkGetSize(void* client) {
  try {
    auto* record = static_cast<ProtectedFileRecord*>(client);
    uint64_t length = 0;
    // Before the first block there is no open file, and the size is 0.
    if (!record || !record->extractionOpen || !LengthOf(record->extractionFile, &length)) return 0;
    // Caps instead of truncating: a 5 GB file reports 0xFFFFFFFF, not its low 32 bits.
    return length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(length);
  } catch (...) {
    return 0;
  }
}

BOOL PayloadSinkWrite(void* client, const void* data, uint32_t offset, uint32_t size) {
  try {
    auto* record = static_cast<ProtectedFileRecord*>(client);
    if (!record || (!data && size)) return FALSE;
    if (!record->extractionOpen) {
      // MakeTempFileName created the file; it is neither created nor truncated here.
      record->extractionFile = CreateFileW(record->payloadPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (record->extractionFile == INVALID_HANDLE_VALUE) return FALSE;
      record->extractionOpen = 1;
    }
    LARGE_INTEGER at{};
    // Each block goes to its own offset, so the result does not depend on blocks arriving in
    // order.
    at.QuadPart = offset;
    if (!SetFilePointerEx(record->extractionFile, at, nullptr, FILE_BEGIN)) return FALSE;
    return WriteExactly(record->extractionFile, data, size) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

void PayloadSinkRelease(void* client) {
  try {
    auto* record = static_cast<ProtectedFileRecord*>(client);
    if (!record) return;
    uint64_t length = 0;
    // The length has to be taken while the file is still open. Just a record of unknown size is
    // corrected; an announced size stays, so that ExtractPayload can detect a short payload. A 5
    // GB result keeps the marker and fails that comparison.
    if (record->GetSize() == kUnknownPayloadSize && record->extractionOpen &&
        LengthOf(record->extractionFile, &length) && length != 0 && length < kUnknownPayloadSize)
      record->payloadLength = static_cast<uint32_t>(length);
    CloseFile(record->extractionFile);
    // Makes a second call harmless: it finds no open file and changes nothing.
    record->extractionOpen = 0;
  } catch (...) {
  }
}

// ---- the content reader over a ".ppdf" record

uint32_t RecordContentGetSize(void* client) {
  auto* record = static_cast<ProtectedFileRecord*>(client);
  return record ? record->contentSize : 0;
}

int32_t RecordContentRead(void* client, void* buffer, uint32_t offset, uint32_t size) {
  try {
    auto* record = static_cast<ProtectedFileRecord*>(client);
    if (!record || (!buffer && size)) return 0;
    // The same overflow-free range test as in CoverProbeRead; it guards both the copy and the
    // client read below.
    if (offset > record->contentSize || size > record->contentSize - offset) return 0;
    // Small content is copied from memory. Content at or above the limit, or without a buffer, is
    // read through the RMS client handle, and with neither source the read fails.
    if (record->contentBuffer && record->contentSize < kRecordContentBufferLimit) {
      std::memcpy(buffer, record->contentBuffer + offset, size);
      return 1;
    }
    if (!record->clientFileHandle) return 0;
    DWORD read = 0;
    // A short read counts as a failure even when the call itself succeeds, so the caller gets all
    // the bytes or 0.
    if (FAILED(rmsclient::IpcfReadFile(record->clientFileHandle, offset, size, buffer, &read)) || read != size)
      return 0;
    return 1;
  } catch (...) {
    return 0;
  }
}

// The client is a ProtectedFileRecord that the reader merely borrows, so nothing is freed here and
// the record has to outlive the reader.
void RecordContentRelease(void*) {}
