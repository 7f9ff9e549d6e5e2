/*
 * Serves the plain content of a protected ".ppdf" file to the host through a table of handler
 * slots, and encrypts it again when the host saves. Opening checks the file with the RMS client,
 * validates the content, takes the key and registers a record and a context with theApp, where
 * later slots find them by document. Reads come from a buffer, a window over the client handle, or
 * a plain file once protection was removed. A save is prepared, then written as plain bytes to an
 * output file, then committed, which puts protected bytes there. The commit closes the source, and
 * the next read opens it again.
 */
#include "rms/PpdfHandler.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "commands/PermissionRequest.h"
#include "extpolicy/AuditLogger.h"
#include "extpolicy/ExtensionConfigStore.h"
#include "host/file_handlers.h"
#include "rms/DocumentRecords.h"
#include "rms/ProtectedPdfHandler.h"
#include "rms/RmsClientApi.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientLoader.h"
#include "rms/RmsSecurityContext.h"
#include "shell/CallbackTables.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/text.h"
#include "win32/files.h"
#include "win32/system.h"
#include "win32/window.h"

namespace {

// Divides two ways of holding content: anything smaller is kept whole in memory, anything of this
// size or larger is served through one window. OpenTaken, ReadContent and EncryptInto must all
// draw the line at the same place, because ReadContent tells the two cases apart by contentSize
// alone.
constexpr uint32_t kWindowSize = kRecordContentBufferLimit;
constexpr UINT kTwoProtectionsString = 1250;
constexpr UINT kServerUnreachableString = 1037;
constexpr UINT kLoggingOffString = 1159;
constexpr UINT kCannotSaveString = 1263;
constexpr UINT kDamagedFileString = 1279;
constexpr UINT kIconError = 16;
constexpr UINT kIconInformation = 64;
constexpr int32_t kParseOk = 0;
constexpr int32_t kObjectReference = 9;
constexpr WCHAR kServiceServerName[] = u"ADRMS";
// The working copy a save encrypts into, beside the ".ppdf" file.
constexpr WCHAR kWriteCopyPrefix[] = u"~$$";
// Names tried for the working copy before a save gives up.
constexpr int kWorkingCopyAttempts = 64;

// Gives null for an empty string as well as for a null handle, so callers need one test only.
const WCHAR* Buffer(WStr text) {
  if (!text || HostWideStringIsEmpty(text)) return nullptr;
  return HostWideStringGetBuffer(text);
}

std::u16string Text(WStr text) {
  const WCHAR* buffer = Buffer(text);
  return buffer ? std::u16string(buffer) : std::u16string();
}

// Resets the handle, so a second call does nothing. The save code relies on this: Commit may close
// the output and then call DiscardPlainOutput, which closes it again.
void CloseFile(HANDLE& file) {
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  file = INVALID_HANDLE_VALUE;
}

// The client handle is opened on top of sourceFile, so callers close it first and the file handle
// after it.
void CloseClientFile(ProtectedFileRecord* record) {
  if (record->clientFileHandle) rmsclient::IpcCloseHandle(record->clientFileHandle);
  record->clientFileHandle = nullptr;
}

// For reading, binary, others may read but not write.
HANDLE OpenSource(const WCHAR* path, DWORD access = GENERIC_READ) {
  if (!path || !*path) return INVALID_HANDLE_VALUE;
  // Sharing is checked both ways: the open also fails while another handle has the file open for
  // writing. While this handle lives, the file cannot be opened for writing or deleted, which is
  // why a save closes it first.
  return CreateFileW(path, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool ReadExactly(HANDLE file, uint64_t offset, void* buffer, uint32_t count) {
  if (file == INVALID_HANDLE_VALUE || (!buffer && count)) return false;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    DWORD read = 0;
    // A successful read of zero bytes means the end of the file. It counts as a failure here,
    // since the caller asked for the exact count and the loop would otherwise never end.
    if (!ReadFile(file, bytes + done, count - done, &read, nullptr) || read == 0) return false;
    done += read;
  }
  return true;
}

// Up to `count` bytes at `offset`; the count read, or -1 on an error.
int64_t ReadUpTo(HANDLE file, uint64_t offset, uint8_t* buffer, uint32_t count) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return -1;
  uint32_t done = 0;
  while (done < count) {
    DWORD read = 0;
    if (!ReadFile(file, buffer + done, count - done, &read, nullptr)) return -1;
    // Unlike in ReadExactly, the end of the file is no error: the short count is returned, as the
    // last chunk of a large content needs it.
    if (read == 0) break;
    done += read;
  }
  return done;
}

bool WriteExactly(HANDLE file, const void* data, uint32_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t done = 0;
  while (done < count) {
    DWORD written = 0;
    // A write that succeeds with zero bytes is treated as a failure, or the loop would repeat
    // without progress.
    if (!WriteFile(file, bytes + done, count - done, &written, nullptr) || written == 0) return false;
    done += written;
  }
  return true;
}

// A record whose ppdf flag is not set gives null, so the slots leave documents with another kind
// of record alone. OpenTaken sets the flag just before it registers the record.
ProtectedFileRecord* PpdfRecordOf(HostDocument doc) {
  ProtectedFileRecord* record = nullptr;
  if (!doc || theApp.FindFileRecord(doc, &record) != 0 || !record || !record->ppdf) return nullptr;
  return record;
}

RmsDocContext* ContextOf(HostDocument doc) {
  RmsDocContext* context = nullptr;
  if (!doc || theApp.FindDocContext(doc, &context) != 0) return nullptr;
  return context;
}

std::u16string HostTitle() {
  CHostWideString title;
  HostAppGetTitle(title);
  return title.Text() ? title.Text() : u"";
}

void ShowString(UINT id, UINT icon, HWND owner) {
  CHostWideString text;
  if (!LoadResString(id, text) || !text.Text()) return;
  ShowPluginMessageBox(text.Text(), nullptr, icon, owner);
}

// The client's own text for a failure, when it has one.
void ShowClientError(HRESULT result) {
  LPWSTR text = nullptr;
  if (SUCCEEDED(rmsclient::IpcGetErrorMessageText(result, 0, &text)) && text && *text)
    ShowPluginMessageBox(text, nullptr, kIconError, GetDialogParentWindow());
  if (text) rmsclient::IpcFreeMemory(text);
}

// A content the client could not read whole: its own text for the failure,
// else that of a damaged file.
void ShowReadFailure(HRESULT result) {
  LPWSTR text = nullptr;
  if (FAILED(result) && SUCCEEDED(rmsclient::IpcGetErrorMessageText(result, 0, &text)) && text && *text) {
    ShowPluginMessageBox(text, nullptr, kIconError, GetDialogParentWindow());
  } else {
    ShowString(kDamagedFileString, kIconError, GetDialogParentWindow());
  }
  if (text) rmsclient::IpcFreeMemory(text);
}

void ShowTwoProtections() {
  CHostWideString format;
  if (!LoadResString(kTwoProtectionsString, format) || !format.Text()) return;
  std::u16string text = format.Text();
  const size_t at = text.find(u"%s");
  // The title is put in by plain replacement, so a percent sign in it is never read as part of a
  // format.
  if (at != std::u16string::npos) text.replace(at, 2, HostTitle());
  ShowPluginMessageBox(text.c_str(), nullptr, kIconInformation, GetDialogParentWindow());
}

IPC_PROMPT_CONTEXT PromptContext() {
  IPC_PROMPT_CONTEXT prompt{};
  prompt.size = sizeof(IPC_PROMPT_CONTEXT);
  prompt.flags = 0;
  prompt.parentWindow = GetDialogParentWindow();
  return prompt;
}

// A licence from the file, into the record; false (after the client's
// text) when the client cannot read it.
bool StoreLicenceFromFile(ProtectedFileRecord* record, const WCHAR* path) {
  IPC_BUFFER* licence = nullptr;
  const HRESULT hr = rmsclient::IpcfGetSerializedLicenseFromFile(path, &licence);
  if (FAILED(hr) || !licence) {
    ShowClientError(hr);
    return false;
  }
  HostByteStringSetBytes(record->licence, static_cast<const uint8_t*>(licence->data), licence->size);
  rmsclient::IpcFreeMemory(licence);
  return true;
}

// "Opened" with "Fail" for an open that ended.
void LogFailedOpen(HostDocument doc, const WCHAR* path) {
  if (!theApp.m_auditLogger) return;
  WCHAR user[261] = {};
  // One less than the array's length, so the zeroed last element still ends the text. An account
  // without a principal name, such as a local one, ends the function at the next line and nothing
  // is logged.
  ULONG size = 260;
  if (!GetUserNameExW(NameUserPrincipal, user, &size) || !user[0]) return;
  std::u16string server;
  if (!theApp.GetLogServerForDocument(doc, server) || !theApp.GetServerLogStatus(server.c_str())) return;
  CHostWideString fileName;
  GetFileNameFromPath(path, fileName);
  theApp.m_auditLogger->LogAction(user, u"Opened", fileName.Text() ? fileName.Text() : u"", u"", u"", 0, u"Fail",
                                  server, nullptr, 0, 1);
}

// Another vendor's rights management in the trailer's encryption dictionary.
bool HasOtherVendorDrmFilter(HostPdfDoc pdf) {
  PdfParser parser = pdf ? HostPdfDocGetParser(pdf) : nullptr;
  PdfDict trailer = parser ? HostPdfParserGetTrailer(parser) : nullptr;
  PdfDict encrypt = trailer ? HostPdfDictGetDict(trailer, "Encrypt") : nullptr;
  if (!encrypt) return false;
  CHostByteString filter;
  HostPdfDictGetString(encrypt, "Filter", filter);
  return HostByteStringEqualEx(filter, "FOPN_foweb");
}

// -1 without catalog; 0 no XFA form; 1 an XFA form that needs rendering; 2 another.
int32_t GetXfaKind(HostPdfDoc pdf) {
  PdfDict root = pdf ? HostPdfDocGetRoot(pdf) : nullptr;
  if (!root) return -1;
  PdfDict form = HostPdfDictGetDict(root, "AcroForm");
  PdfObject xfa = form ? HostPdfDictGetElement(form, "XFA") : nullptr;
  PdfArray packets = xfa ? HostPdfObjectGetArray(xfa) : nullptr;
  const int32_t count = packets ? HostPdfArrayGetCount(packets) : 0;
  // Becomes true at the first packet that is a reference to a dictionary with a nonzero Length. An
  // array that holds only names and empty streams therefore counts as no form and gives 0.
  bool counting = false;
  for (int32_t i = 0; i < count && !counting; ++i) {
    PdfObject element = HostPdfArrayGetElement(packets, i);
    if (!element || HostPdfObjectGetType(element) != kObjectReference) continue;
    PdfDict dict = HostPdfObjectGetDict(element);
    if (dict) dict = HostPdfObjectGetDict(reinterpret_cast<PdfObject>(dict));
    counting = dict && HostPdfDictGetInteger(dict, "Length") != 0;
  }
  if (!counting) return 0;
  return HostPdfDictKeyExist(root, "NeedsRendering") && HostPdfDictGetBoolean(root, "NeedsRendering") ? 1 : 2;
}

// The content parses as a plain PDF the host can open.
bool IsOpenablePlainPdf(ProtectedFileRecord* record) {
  // The parser reads through callbacks that receive the record itself, so contentSize and the
  // content buffer must be filled before this function is called.
  FileReadCallbacks table{};
  table.header.size = sizeof(FileReadCallbacks);
  table.clientData = record;
  table.readBlock = &RecordContentRead;
  table.getSize = &RecordContentGetSize;
  table.release = &RecordContentRelease;
  FileRead reader = HostFileReadNew(&table);
  if (!reader) return false;
  PdfParser parser = HostPdfParserNew();
  bool ok = false;
  if (parser && HostPdfParserStartParseReader(parser, reader, 0, 0) == kParseOk) {
    HostPdfDoc pdf = HostPdfParserGetDocument(parser);
    // Of the XFA results only 1, a form that needs rendering, refuses the file. Content that still
    // has an encryption dictionary of its own is refused as well, since it would be protected
    // twice.
    ok = pdf && !HasOtherVendorDrmFilter(pdf) && GetXfaKind(pdf) != 1 && !HostPdfParserGetEncryptDict(parser);
  }
  HostFileReadDestroy(reader);
  if (parser) HostPdfParserDestroy(parser);
  return ok;
}

// The licensing address the licence names, cut to its server and pointed at
// the extended-policy service.
std::u16string ServiceAddressOf(ProtectedFileRecord* record) {
  // Borrows the bytes of record->licence without owning them, so the licence must not change while
  // this buffer is in use.
  IPC_BUFFER licence{const_cast<char*>(HostByteStringGetCStr(record->licence)),
                     static_cast<DWORD>(HostByteStringGetLength(record->licence))};
  LPVOID value = nullptr;
  std::u16string address;
  if (SUCCEEDED(rmsclient::IpcGetSerializedLicenseProperty(&licence, IPC_LICENSE_PROP_CONNECTION_INFO,
                                                            record->keyHandle, 0, &value)) &&
      value) {
    const auto* info = static_cast<const IPC_CONNECTION_INFO*>(value);
    // The intranet address wins; the extranet one is used only when the first is null or empty.
    // With neither, the address stays empty and is returned without a service path.
    if (info->intranetUrl && *info->intranetUrl) {
      address = info->intranetUrl;
    } else if (info->extranetUrl) {
      address = info->extranetUrl;
    }
  }
  if (value) rmsclient::IpcFreeMemory(value);
  return address.empty() ? address : MakeExtendedServiceUrl(address);
}

// Steps after the file was taken; true when the record and its context were
// added. `record` is destroyed when it returns false.
bool OpenTaken(std::unique_ptr<ProtectedFileRecord>& record, HostDocument doc, const WCHAR* path) {
  record->sourceFile = OpenSource(path);
  if (record->sourceFile == INVALID_HANDLE_VALUE) return false;

  IPC_PROMPT_CONTEXT prompt = PromptContext();
  HRESULT hr = rmsclient::IpcfOpenFileOnHandle(record->sourceFile, &prompt, 0, &record->clientFileHandle);
  // Without rights there is no key, but the licence can still be read from the file, and the
  // request to the author is made from it.
  if (hr == IPC_E_NO_RIGHTS) {
    if (StoreLicenceFromFile(record.get(), path)) RequestPermissionFromAuthor(record->licence, 0, nullptr);
    return false;
  }
  // The client takes the key here already: a cancel by the user is not an error to show.
  if (FAILED(hr) || !record->clientFileHandle) {
    if (hr != IPC_E_CANCELLED) ShowClientError(hr);
    return false;
  }

  // The content size, from the client's view of the whole file.
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(record->sourceFile, &length) || length.QuadPart < 0) return false;
  ULONGLONG rawStart = 0, rawEnd = 0;
  // Asks for the range that matches the whole protected file; the distance between the two results
  // is the content size. A start of 0 and an end of 5000 give a contentSize of 5000.
  hr = rmsclient::IpcfLogicalFileRangeToRawFileRange(record->clientFileHandle, 0,
                                                     static_cast<ULONGLONG>(length.QuadPart), &rawStart, &rawEnd);
  // A range that runs backwards or does not fit the served 32 bits is refused.
  if (FAILED(hr) || rawEnd < rawStart || rawEnd - rawStart > 0xFFFFFFFFull) return false;
  record->contentSize = static_cast<uint32_t>(rawEnd - rawStart);

  // The header line, for the host to show.
  char head[10] = {};
  DWORD read = 0;
  // One element of the array stays zero behind the nine bytes. "%PDF-1.7" and a line break become
  // "PDF-1.7" after the trims. A failure here only leaves the header text unset and does not
  // refuse the open.
  if (SUCCEEDED(rmsclient::IpcfReadFile(record->clientFileHandle, 0, 9, head, &read)) && read <= 9) {
    CHostByteString bytes(reinterpret_cast<const uint8_t*>(head), read);
    CHostWideString header;
    HostWideStringFromByteString(header, bytes);
    HostWideStringTrim(header);
    HostWideStringTrimChars(header, u"%");
    HostDocSetHeaderText(doc, header);
  }

  // The content, whole or its first window, in a buffer that holds nothing
  // but what was read: a read that fails or stops short refuses the open.
  const uint32_t held = record->contentSize >= kWindowSize ? kWindowSize : record->contentSize;
  // Empty content still gets a buffer of one byte, because ReadContent takes a null buffer as a
  // sign that the content must come from elsewhere.
  record->contentBuffer = new (std::nothrow) uint8_t[held ? held : 1]();
  if (!record->contentBuffer) return false;
  read = 0;
  if (held) {
    hr = rmsclient::IpcfReadFile(record->clientFileHandle, 0, held, record->contentBuffer, &read);
    if (FAILED(hr) || read != held) {
      // A short read without an error code is passed on as S_OK, which makes ShowReadFailure
      // choose the damaged-file text.
      ShowReadFailure(FAILED(hr) ? hr : S_OK);
      return false;
    }
    // The window bounds matter only for large content. Smaller content is served by offset
    // straight from the buffer, and ReadContent never looks at the bounds.
    if (record->contentSize >= kWindowSize) {
      record->windowStart = 0;
      record->windowEnd = read;
    }
  }
  if (!IsOpenablePlainPdf(record.get())) {
    ShowTwoProtections();
    return false;
  }

  // The licence has to be in the record before the key is requested: the buffer below points into
  // it, and a permission request uses it too.
  if (!StoreLicenceFromFile(record.get(), path)) return false;

  IPC_BUFFER licence{const_cast<char*>(HostByteStringGetCStr(record->licence)),
                     static_cast<DWORD>(HostByteStringGetLength(record->licence))};
  HWND parent = GetDialogParentWindow();
  if (parent) EnableWindow(parent, FALSE);
  hr = rmsclient::IpcGetKey(&licence, 0, &prompt, nullptr, &record->keyHandle);
  // Enabled again before the result is examined, so none of the early returns below can leave the
  // host's window disabled.
  if (parent) EnableWindow(parent, TRUE);
  if (hr == IPC_E_NO_RIGHTS) {
    RequestPermissionFromAuthor(record->licence, 0, nullptr);
    return false;
  }
  if (hr == IPC_E_SERVER_UNREACHABLE) {
    ShowString(kServerUnreachableString, kIconError, GetDialogParentWindow());
    return false;
  }
  if (hr == IPC_E_CANCELLED) return false;
  if (FAILED(hr) || !record->keyHandle) {
    ShowClientError(hr);
    return false;
  }
  // Needs the key handle to query the licence, so it cannot run before IpcGetKey has succeeded.
  // The log check further down depends on the name found here.
  record->serverName = ServiceAddressOf(record.get());
  if (!record->serverName.empty() && theApp.m_configStore) {
    ExtensionServerConfig* known = nullptr;
    if (!theApp.m_configStore->FindServer(record->serverName.c_str(), &known))
      theApp.m_configStore->RefreshServer(kServiceServerName, record->serverName.c_str(), nullptr);
  }

  LPVOID user = nullptr;
  if (SUCCEEDED(rmsclient::IpcGetKeyProperty(record->keyHandle, IPC_KEY_PROP_USER_ID, 0, &user)) && user)
    HostWideStringSetText(record->user, static_cast<const WCHAR*>(user));
  if (user) rmsclient::IpcFreeMemory(user);
  // When logging is on for this server, a missing internet connection refuses the open even though
  // the key was already granted.
  if (theApp.GetServerLogStatus(record->serverName.c_str()) && !IsInternetConnected()) {
    ShowString(kLoggingOffString, kIconError, GetDialogParentWindow());
    return false;
  }

  auto context = std::make_unique<RmsDocContext>(1);
  auto security = std::make_unique<RmsSecurityContext>(1);
  // Licence, key and user must all be in the record by now, and the permissions are computed only
  // after the security context has been given them.
  security->InitFromLicense(record->licence, record->keyHandle, record->user);
  security->RecomputePermissions();
  context->securityContext = security.release();
  context->path = path;
  context->document = doc;
  HostWideStringSetText(record->path, path);
  record->docContext = context.get();
  record->document = doc;
  record->ppdf = 1;
  record->writtenCount = 0;
  if (theApp.AddFileRecord(record.get()) != 0) return false;
  // Ownership passes to theApp only after the record was added. On a failure before this point the
  // caller's unique_ptr still holds the record and destroys it.
  ProtectedFileRecord* added = record.release();
  if (theApp.AddDocContext(context.get()) != 0) {
    // The context dies with its unique_ptr when this function returns, so the record must not keep
    // pointing at it while it is being removed. The caller's pointer is already empty here, so
    // nothing is destroyed twice.
    added->docContext = nullptr;
    theApp.RemoveFileRecord(doc);
    return false;
  }
  context.release();
  return true;
}

// Returns 0 to leave the file to the host and 1 to claim it. A path with another extension, or a
// file the client does not report as protected, gives 0 and leaves *taken alone. Once the file is
// known to be protected the result is 1 even when opening fails, and the failure is logged.
int32_t TakeFile(int32_t* taken, HostDocument doc, const WCHAR* path) {
  if (!path || !*path) return 0;
  std::u16string extension;
  SplitPath(path, nullptr, nullptr, nullptr, &extension);
  std::u16string lower = extension;
  // Only ASCII letters are lowered, which is enough for this comparison: "PPDF" and "Ppdf" both
  // match. SplitPath gives the extension without its dot.
  for (auto& ch : lower)
    if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch - u'A' + u'a');
  if (lower != u"ppdf") return 0;

  HWND parent = GetDialogParentWindow();
  if (QVerifyMSIPCClient(parent) != S_OK || QSCheckMSIPCClientValid(parent) != 0) {
    // Claimed, so that the host does not show the protected bytes; not opened.
    if (taken) *taken = 1;
    return 1;
  }
  DWORD status = 0;
  if (FAILED(rmsclient::IpcfIsFileEncrypted(path, &status)) || status != IPCF_FILE_STATUS_PROTECTED) {
    LogFailedOpen(doc, path);
    return 0;
  }
  if (taken) *taken = 1;
  auto record = std::make_unique<ProtectedFileRecord>();
  record->document = doc;
  record->SetMode(kFileModeDefault);
  if (!OpenTaken(record, doc, path)) {
    record.reset();
    LogFailedOpen(doc, path);
    return 1;
  }
  return 1;
}

// Opens the record's file again after a save replaced it.
bool Reopen(ProtectedFileRecord* record) {
  CloseClientFile(record);
  CloseFile(record->sourceFile);
  record->sourceFile = OpenSource(Buffer(record->path));
  if (record->sourceFile == INVALID_HANDLE_VALUE) return false;
  if (FAILED(rmsclient::IpcfOpenFileOnHandle(record->sourceFile, nullptr, 0, &record->clientFileHandle)) ||
      !record->clientFileHandle) {
    // The source is closed again, so a failed attempt leaves neither handle open. The reopen flag
    // stays set in that case, and the next read tries once more.
    CloseFile(record->sourceFile);
    return false;
  }
  record->reopen = 0;
  return true;
}

// Takes the first source that applies: the whole content in memory, then the window over the
// client handle, then the plain file on disk. The result is 1 only when all `count` bytes were
// delivered. The range check subtracts instead of adding, so a large offset and count cannot wrap
// around.
int32_t ReadContent(ProtectedFileRecord* record, uint32_t offset, void* buffer, uint32_t count) {
  if (!record || (!buffer && count)) return 0;
  // Past the end, or more than a window holds.
  if (offset > record->contentSize || count > record->contentSize - offset) return 0;
  if (record->contentBuffer && record->contentSize < kWindowSize) {
    std::memcpy(buffer, record->contentBuffer + offset, count);
    return 1;
  }
  if (record->clientFileHandle) {
    // A single request must fit into one window, so a caller that wants more has to split it.
    if (count > kWindowSize) return 0;
    // The end is tested by subtraction here too. With a window from 1000 to 5000, a request for
    // 200 bytes at 4900 finds only 100 left, so the window is loaded again starting at 4900.
    const bool inWindow = record->contentBuffer && offset >= record->windowStart && offset <= record->windowEnd &&
                          count <= record->windowEnd - offset;
    if (!inWindow) {
      if (!record->contentBuffer) {
        // A large save freed it.
        record->contentBuffer = new (std::nothrow) uint8_t[kWindowSize]();
        if (!record->contentBuffer) return 0;
      } else {
        // Clears the old plain bytes first, so a shorter window near the end of the content leaves
        // none of them behind it.
        std::memset(record->contentBuffer, 0, record->windowEnd - record->windowStart);
      }
      record->windowStart = offset;
      // Cannot overflow, since the sum never exceeds contentSize. The request was already checked
      // against the window size and the rest of the content, so it lies wholly inside the new
      // window.
      record->windowEnd = offset + std::min(kWindowSize, record->contentSize - offset);
      const DWORD length = record->windowEnd - record->windowStart;
      DWORD read = 0;
      if (FAILED(rmsclient::IpcfReadFile(record->clientFileHandle, record->windowStart, length,
                                         record->contentBuffer, &read)) ||
          read != length) {
        // An empty window makes the next request load again instead of serving a buffer that was
        // only partly filled.
        record->windowStart = record->windowEnd = 0;
        return 0;
      }
    }
    if (count) std::memcpy(buffer, record->contentBuffer + (offset - record->windowStart), count);
    return 1;
  }
  // Saved plain after its protection was removed.
  HANDLE file = OpenSource(Buffer(record->path));
  if (file == INVALID_HANDLE_VALUE) return 0;
  const bool ok = ReadExactly(file, offset, buffer, count);
  CloseFile(file);
  return ok ? 1 : 0;
}

// ---- saving

std::u16string FolderOf(const std::u16string& path) {
  // The separator stays with the folder, so FolderOf and NameOf joined give the path back:
  // "docs/a.ppdf" splits into "docs/" and "a.ppdf". A path without a separator has an empty
  // folder.
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash + 1);
}

std::u16string NameOf(const std::u16string& path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The ".ppdf" file opened for reading with reading denied to others, then
// the source and the client handle opened again.
bool CheckSourceNotInUse(ProtectedFileRecord* record) {
  // Our own handles must go first: the probe below shares nothing, so a handle still held here
  // would make it fail and the file would seem to be in use.
  CloseClientFile(record);
  CloseFile(record->sourceFile);
  const WCHAR* path = Buffer(record->path);
  if (!path) return false;
  HANDLE probe = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) {
    // Both handles are closed at this point. The flag makes the next read open them again, so the
    // document stays readable after a refused save.
    record->reopen = 1;
    return false;
  }
  CloseFile(probe);
  return Reopen(record);
}

// Closes and deletes the plain output: no plain copy of protected content
// stays behind a failed save.
void DiscardPlainOutput(RmsDocContext* context, ProtectedFileRecord* record, const WCHAR* outputPath) {
  // The handle has to be closed before the delete, because the output was opened without sharing
  // and Windows would refuse to remove it. With the count back at 0, the next save starts afresh.
  CloseFile(context->plainOutput.handle);
  context->plainOutput.open = 0;
  record->writtenCount = 0;
  if (outputPath && *outputPath) DeleteFileW(outputPath);
}

int32_t WritePlain(HostDocument doc, const void* data, uint32_t size, const WCHAR* outputPath) {
  // The first call of a save creates the output and sets the count to 0; later calls append at the
  // handle's position. The file is opened for reading too, because EncryptInto reads the bytes
  // back through the same handle.
  ProtectedFileRecord* record = PpdfRecordOf(doc);
  RmsDocContext* context = ContextOf(doc);
  if (!record || !context || (!data && size)) return 0;
  PlainOutputFile& output = context->plainOutput;
  if (!output.open) {
    if (!outputPath || !*outputPath) return 0;
    // Owner-only: it holds the plain content until the commit overwrites it.
    output.handle = CreateFileW(outputPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (output.handle == INVALID_HANDLE_VALUE) return 0;
    record->writtenCount = 0;
    output.open = 1;
  }
  // Keeps the total within 32 bits. With 0xFFFFFFF0 bytes written, 15 more are accepted and 16 are
  // refused. A failure throws away the whole output, not just this block.
  if (size > 0xFFFFFFFFu - record->writtenCount || !WriteExactly(output.handle, data, size)) {
    DiscardPlainOutput(context, record, outputPath);
    return 0;
  }
  record->writtenCount += size;
  return 1;
}

// Encrypts the `n` plain bytes of the output into the open working copy.
// On success `*content` holds the new whole content (null for a large one).
bool EncryptInto(IPC_FILE_HANDLE client, HANDLE output, uint32_t n, std::unique_ptr<uint8_t[]>* content) {
  // Small content is read back whole and later becomes the record's buffer. Empty content takes
  // the other branch, where no chunk is written and only the end of the file is set.
  if (n >= 1 && n < kWindowSize) {
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[n]);
    if (!bytes || !ReadExactly(output, 0, bytes.get(), n)) return false;
    DWORD written = 0;
    if (FAILED(rmsclient::IpcfWriteFile(client, 0, n, bytes.get(), &written))) return false;
    *content = std::move(bytes);
  } else {
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kWindowSize]);
    if (!chunk) return false;
    // Rounds up, in 64 bits because the sum may exceed 32. Content of exactly one window gives 1
    // chunk; two windows and one byte give 3, the last holding that byte and zeros.
    const uint64_t chunks = (static_cast<uint64_t>(n) + kWindowSize - 1) / kWindowSize;
    for (uint64_t i = 0; i < chunks; ++i) {
      // Without this, a short last read would be followed by bytes of the previous chunk.
      std::memset(chunk.get(), 0, kWindowSize);
      const uint64_t at = i * kWindowSize;
      if (ReadUpTo(output, at, chunk.get(), kWindowSize) < 0) return false;
      DWORD written = 0;
      // The last chunk is padded with zeros; the cut below trims it.
      if (FAILED(rmsclient::IpcfWriteFile(client, at, kWindowSize, chunk.get(), &written))) return false;
    }
    content->reset();
  }
  // The working copy starts as a copy of the old file, so this also cuts off old content that
  // reaches beyond the new end.
  return SUCCEEDED(rmsclient::IpcfSetEndOfFile(client, n));
}

// Ends a save in one of four ways. With protection removed, the output stays plain. When the
// host's writing failed, the output is deleted. An unmodified document that is closing gets a copy
// of its existing protected file. Otherwise the plain bytes are encrypted through a working copy,
// whose protected bytes then replace them in the output.
int32_t Commit(HostDocument doc, const WCHAR* outputPath, int32_t success) {
  ProtectedFileRecord* record = PpdfRecordOf(doc);
  RmsDocContext* context = ContextOf(doc);
  if (!record || !context) return 0;
  const uint32_t n = record->writtenCount;
  PlainOutputFile& output = context->plainOutput;

  if (context->protectionRemoved) {
    CloseFile(output.handle);
    output.open = 0;
    if (record->protectionRemoved) {
      record->contentSize = n;
      record->writtenCount = 0;
      // With both the client handle and the buffer gone, ReadContent falls through to its last
      // source and reads the plain file at the record's path.
      CloseClientFile(record);
      CloseFile(record->sourceFile);
      delete[] record->contentBuffer;
      record->contentBuffer = nullptr;
      record->windowStart = record->windowEnd = 0;
    }
    return 1;
  }
  // The host's writing failed: nothing is encrypted and no plain bytes stay.
  if (!success || !outputPath || !*outputPath) {
    DiscardPlainOutput(context, record, outputPath);
    return 0;
  }
  const std::u16string ppdfPath = Text(record->path);
  if (ppdfPath.empty()) {
    DiscardPlainOutput(context, record, outputPath);
    return 0;
  }

  std::unique_ptr<uint8_t[]> content;
  bool encrypted = false;
  // Both conditions are needed: a document that stays open or was changed goes through encryption,
  // while this case never uses the plain bytes the host wrote.
  const bool unchanged = !HostDocIsModified(doc) && context->willClose;
  if (!unchanged) {
    // The working copy beside the ".ppdf" file takes the new content; the
    // ".ppdf" file itself is only read.
    CloseClientFile(record);
    CloseFile(record->sourceFile);
    // Set before anything below can fail, so reads after a failed save still open the ".ppdf" file
    // again.
    record->reopen = 1;
    // A name of its own: a file someone keeps under the first choice stays.
    std::u16string work;
    bool ok = false;
    // For "a.ppdf" the names tried are "~$$a.ppdf", "~$$(1)a.ppdf" and so on up to 63. Only taken
    // names move the loop on; the first free one gets a single copy attempt, which refuses to
    // overwrite. If every name is taken, `ok` stays false and the save fails.
    for (int attempt = 0; attempt < kWorkingCopyAttempts; ++attempt) {
      work = FolderOf(ppdfPath) + kWriteCopyPrefix +
             (attempt == 0 ? std::u16string() : u"(" + qw::Utf8ToWide(std::to_string(attempt)) + u")") +
             NameOf(ppdfPath);
      if (GetFileAttributesW(work.c_str()) != INVALID_FILE_ATTRIBUTES) continue;
      ok = CopyFileW(ppdfPath.c_str(), work.c_str(), TRUE) != 0;
      break;
    }
    // CopyFileW carries the attributes over, and a read-only ".ppdf" would give a working copy
    // that cannot be opened for writing.
    if (ok) SetFileAttributesW(work.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE file = ok ? OpenSource(work.c_str(), GENERIC_READ | GENERIC_WRITE) : INVALID_HANDLE_VALUE;
    IPC_FILE_HANDLE client = nullptr;
    // The plain output must still be open here, since EncryptInto reads it through its handle. The
    // && chain stops at the first failure, and the cleanup below runs in either case.
    ok = file != INVALID_HANDLE_VALUE && SUCCEEDED(rmsclient::IpcfOpenFileOnHandle(file, nullptr, 0, &client)) &&
         client && EncryptInto(client, output.handle, n, &content);
    if (client) rmsclient::IpcCloseHandle(client);
    CloseFile(file);
    // The output was opened without sharing, so CopyFileW could not overwrite it while this handle
    // is open.
    CloseFile(output.handle);
    output.open = 0;
    // The protected bytes overwrite the plain ones in the output.
    ok = ok && CopyFileW(work.c_str(), outputPath, FALSE) != 0;
    // Runs whether or not the save succeeded, so the working copy is not left beside the document.
    DeleteFileW(work.c_str());
    if (!ok) {
      DiscardPlainOutput(context, record, outputPath);
      return 0;
    }
    encrypted = true;
  } else {
    CloseFile(output.handle);
    output.open = 0;
    if (!CopyFileW(ppdfPath.c_str(), outputPath, FALSE)) {
      DiscardPlainOutput(context, record, outputPath);
      return 0;
    }
  }
  // The output was created with the temporary attribute, and the copy over it may bring attributes
  // such as read-only from the ".ppdf" file.
  SetFileAttributesW(outputPath, FILE_ATTRIBUTE_NORMAL);
  // On the unchanged path these handles are still open, and they would keep others from writing to
  // or replacing the ".ppdf" file.
  CloseClientFile(record);
  CloseFile(record->sourceFile);
  record->reopen = 1;
  // Only newly encrypted content changes what reads must return. For large content the released
  // pointer is null, and ReadContent allocates a window at the next read. On the unchanged path
  // the old buffer, bounds and size still describe the file.
  if (encrypted) {
    delete[] record->contentBuffer;
    record->contentBuffer = content.release();
    record->windowStart = record->windowEnd = 0;
    record->contentSize = n;
  }
  record->writtenCount = 0;
  return 1;
}

}  // namespace

int32_t PpdfReadContent(ProtectedFileRecord* record, uint32_t offset, void* buffer, uint32_t count) {
  return ReadContent(record, offset, buffer, count);
}

// ---- the slots

int32_t PpdfHandlerOpen(void* clientData, HostDocument doc, const WCHAR* path) {
  // Exceptions must not pass through the host's call into this slot, so they are turned into a
  // plain failure value, as in the other slots that do real work.
  try {
    return TakeFile(static_cast<int32_t*>(clientData), doc, path);
  } catch (...) {
    return 0;
  }
}

uint32_t PpdfHandlerGetPermissions(void*, HostDocument doc, uint32_t hostValue) {
  try {
    ProtectedFileRecord* record = PpdfRecordOf(doc);
    // Without a record or a security context there is nothing to restrict by, so the host's own
    // value goes back unchanged.
    if (!record || !record->docContext || !record->docContext->securityContext) return hostValue;
    const uint32_t permissions = record->docContext->securityContext->GetPermissions(doc);
    RmsDocContext* context = ContextOf(doc);
    if (!context || context->protectionRemoved) return permissions;
    ApplySaveAsFeature(doc);
    return permissions;
  } catch (...) {
    return hostValue;
  }
}

int32_t PpdfHandlerGetSize(void*, HostDocument doc, uint32_t* size) {
  try {
    ProtectedFileRecord* record = PpdfRecordOf(doc);
    if (!record || !size) return 0;
    *size = record->contentSize;
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t PpdfHandlerRead(void*, HostDocument doc, uint32_t offset, void* buffer, uint32_t count) {
  try {
    ProtectedFileRecord* record = PpdfRecordOf(doc);
    if (!record) return 0;
    if (record->reopen) {
      // A save may have put the document under another name.
      CHostWideString current;
      HostDocGetFilePath(doc, current);
      if (current.Text() && *current.Text()) {
        // The path has to be updated before Reopen, which opens whatever record->path names. When
        // the host gives no path, the former one is kept.
        HostWideStringSetText(record->path, current.Text());
        if (RmsDocContext* context = ContextOf(doc)) context->path = current.Text();
      }
      if (!Reopen(record)) return 0;
    }
    const int32_t result = ReadContent(record, offset, buffer, count);
    if (result) theApp.m_openHandOver = 1;
    return result;
  } catch (...) {
    return 0;
  }
}

int32_t PpdfHandlerWrite(void*, HostDocument doc, const void* data, uint32_t size, const WCHAR* outputPath) {
  try {
    return WritePlain(doc, data, size, outputPath);
  } catch (...) {
    return 0;
  }
}

int32_t PpdfHandlerWriteAndCommit(void*, HostDocument doc, const void* data, uint32_t size,
                                  const WCHAR* outputPath) {
  try {
    if (!WritePlain(doc, data, size, outputPath)) return 0;
    Commit(doc, outputPath, 1);
    return 1;
  } catch (...) {
    return 0;
  }
}

int32_t PpdfHandlerCommitSave(void*, HostDocument doc, const WCHAR* path, int32_t success) {
  try {
    return Commit(doc, path, success);
  } catch (...) {
    return 0;
  }
}

// A result of 0 refuses the save. The check on the source comes first, so a file in use is
// reported before the host has written any plain bytes.
int32_t PpdfHandlerPrepareSave(void*, HostDocument doc) {
  try {
    ProtectedFileRecord* record = PpdfRecordOf(doc);
    if (!record) return 0;
    if (!CheckSourceNotInUse(record)) {
      CHostWideString text;
      if (LoadResString(kCannotSaveString, text) && text.Text())
        ShowPluginMessageBox(text.Text(), nullptr, kIconInformation, HostAppGetMainWindow());
      return 0;
    }
    RmsDocContext* context = ContextOf(doc);
    // A missing context counts as closing, so no separate target is worked out for it.
    const int32_t willClose = context ? context->willClose : 1;
    if (!record->protectionRemoved || willClose) return 1;
    std::u16string target = Text(record->path);
    // Takes off the five characters of ".ppdf", so "docs/a.ppdf" becomes "docs/a.pdf".
    // MakeUniquePdfPath then puts the name to use into saveTarget.
    if (target.size() >= 5) target.erase(target.size() - 5);
    target += u".pdf";
    theApp.MakeUniquePdfPath(target.c_str(), record->saveTarget);
    return 1;
  } catch (...) {
    return 0;
  }
}

void PpdfHandlerClose(void*, HostDocument doc) {
  try {
    ProtectedFileRecord* record = PpdfRecordOf(doc);
    if (!record) return;
    std::u16string server;
    // Logging comes before the removals below, because it needs the record's user and looks up the
    // server by the document.
    if (theApp.m_auditLogger && theApp.GetLogServerForDocument(doc, server) &&
        theApp.GetServerLogStatus(server.c_str())) {
      CHostWideString fileName;
      GetDocumentFileName(doc, fileName);
      const WCHAR* user = Buffer(record->user);
      theApp.m_auditLogger->LogAction(user ? user : u"", u"Closed", fileName.Text() ? fileName.Text() : u"", u"",
                                      u"", 0, u"Success", server, nullptr, 0, 1);
    }
    if (RmsDocContext* context = ContextOf(doc)) {
      const WCHAR* path = Buffer(record->path);
      if (context->ppdf && !context->workingCopyPath.empty() && context->willClose) {
        if (path) CopyFileW(context->workingCopyPath.c_str(), path, FALSE);
        DeleteFileW(context->workingCopyPath.c_str());
        context->workingCopyPath.clear();
      } else if (!context->willClose && record->protectionRemoved && Buffer(record->saveTarget) &&
                 record->reopenCopy) {
        // Copied out first: theApp owns the record, and saveTarget must not be read after
        // RemoveFileRecord.
        const std::u16string target = Text(record->saveTarget);
        theApp.RemoveFileRecord(doc);
        theApp.RemoveDocContext(doc);
        HostDocOpen(target.c_str(), nullptr, TRUE, TRUE);
        return;
      }
    }
    theApp.RemoveFileRecord(doc);
    theApp.RemoveDocContext(doc);
  } catch (...) {
  }
}

int32_t PpdfHandlerSlot8Default(void*) { return -1; }
int32_t PpdfHandlerSlot9Default(void*) { return -1; }
int32_t PpdfHandlerSlot10Default(void*) { return 1; }
int32_t PpdfHandlerSlot11Default(void*) { return 1; }
int32_t PpdfHandlerSlot12Default(void*) { return 0; }
int32_t PpdfHandlerSlot13Default(void*) { return 0; }
int32_t PpdfHandlerSlot21Default(void*) { return 1; }

int32_t PpdfHandlerGetWillCloseFlag(void*, HostDocument doc) {
  try {
    RmsDocContext* context = ContextOf(doc);
    // Without a context the answer is 0, not closing, whereas PpdfHandlerPrepareSave assumes 1 in
    // that case.
    return context ? context->willClose : 0;
  } catch (...) {
    return 0;
  }
}

int32_t PpdfHandlerIsTaken(void* clientData) {
  // Reads the flag that TakeFile sets through the same kind of pointer. TakeFile only ever writes
  // 1, so the variable's owner has to set it to 0 before an open.
  return clientData ? *static_cast<const int32_t*>(clientData) : 0;
}

// Fills only the slots named here and leaves the others as the caller set them. The casts drop
// each function's type, so the compiler cannot notice a mismatch: a signature changed above must
// still be the one the host calls at that slot number.
void FillPpdfFileHandler(FileHandlerCallbacks* table) {
  if (!table) return;
  table->Slot(2) = reinterpret_cast<void*>(&PpdfHandlerOpen);
  table->Slot(3) = reinterpret_cast<void*>(&PpdfHandlerGetPermissions);
  table->Slot(4) = reinterpret_cast<void*>(&PpdfHandlerGetSize);
  table->Slot(5) = reinterpret_cast<void*>(&PpdfHandlerRead);
  table->Slot(6) = reinterpret_cast<void*>(&PpdfHandlerWrite);
  table->Slot(7) = reinterpret_cast<void*>(&PpdfHandlerClose);
  table->Slot(8) = reinterpret_cast<void*>(&PpdfHandlerSlot8Default);
  table->Slot(9) = reinterpret_cast<void*>(&PpdfHandlerSlot9Default);
  table->Slot(10) = reinterpret_cast<void*>(&PpdfHandlerSlot10Default);
  table->Slot(11) = reinterpret_cast<void*>(&PpdfHandlerSlot11Default);
  table->Slot(12) = reinterpret_cast<void*>(&PpdfHandlerSlot12Default);
  table->Slot(13) = reinterpret_cast<void*>(&PpdfHandlerSlot13Default);
  table->Slot(14) = reinterpret_cast<void*>(&PpdfHandlerGetWillCloseFlag);
  table->Slot(15) = reinterpret_cast<void*>(&PpdfHandlerPrepareSave);
  table->Slot(16) = reinterpret_cast<void*>(&PpdfHandlerIsTaken);
  table->Slot(21) = reinterpret_cast<void*>(&PpdfHandlerSlot21Default);
  table->Slot(22) = reinterpret_cast<void*>(&PpdfHandlerCommitSave);
  table->Slot(26) = reinterpret_cast<void*>(&PpdfHandlerWriteAndCommit);
}
