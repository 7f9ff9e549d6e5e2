/*
 * Saves an open document under RMS protection in one of two forms. For a protected PDF, it
 * attaches an encryption dictionary, a crypt handler and a temporary-stream provider to the host's
 * writer, saves, wraps the written file in a cover from the post-save callback, and then detaches
 * everything from the open document. For a ".ppdf" file, the host first saves plain content, and
 * the callback moves it aside and has the RMS client encrypt it. The callbacks get their input
 * through a record on the caller's stack, so they must run before the save call returns. File-wide
 * maps hold the provider tables and open temporary streams, keyed so that one client's leftovers
 * can be dropped after its save.
 */
#include "rms/FileEncryptor.h"

#include <map>
#include <new>
#include <string>

#include "rms/CryptHandler.h"
#include "rms/DocumentRecords.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/WrapperFile.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/text.h"

namespace {

constexpr char kSettingSection[] = "RMS\\Setting";
// Mode of 176/1: a new file, owner-only, never an existing name or a link.
constexpr int32_t kCreateExclusive = 2;
// Names tried per stream before the provider gives up ("<target>.PE.temp",
// then "<target>.PE.1.temp" ...).
constexpr int kTempNameAttempts = 64;
// The type an object must report before OpenCopyTempStream may cast it to a PdfStream.
constexpr int32_t kStreamObjectType = 7;

// The client lets ReleaseTempStreams find the streams a save left open; the path is kept because
// deleting the file needs its name, not its stream.
struct OpenTempStream {
  void* client = nullptr;
  std::u16string path;
};

// Streams handed out, by stream: the file each one owns.
std::map<void*, OpenTempStream>& OpenTempStreams() {
  static std::map<void*, OpenTempStream> streams;
  return streams;
}

// One table per client and provider while its save runs; nodes of a map
// keep their addresses.
std::map<RmsEncryptContext*, TempStreamProvider>& ProtectTables() {
  static std::map<RmsEncryptContext*, TempStreamProvider> tables;
  return tables;
}
std::map<RmsEncryptContext*, TempStreamProvider>& CopyTables() {
  static std::map<RmsEncryptContext*, TempStreamProvider> tables;
  return tables;
}

// Creates the client's table or refills the existing one at the same address, so a pointer handed
// out earlier stays valid until ReleaseTempStreams erases the entry. Null means the table could
// not be allocated.
const TempStreamProvider* ProviderFor(std::map<RmsEncryptContext*, TempStreamProvider>& tables,
                                      RmsEncryptContext* client, TempStreamGetProc get,
                                      TempStreamReleaseProc release) {
  try {
    TempStreamProvider& table = tables[client];
    table.header.size = static_cast<uint32_t>(sizeof(TempStreamProvider));
    table.header.reserved = 0;
    table.clientData = client;
    table.getStream = get;
    table.releaseStream = release;
    return &table;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Decimal text of a non-negative number, built from the last digit forward: 12 gives "2", then
// "12". The loop body runs before its test, so 0 gives "0" and not an empty string.
std::u16string Counter(int n) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
    n /= 10;
  } while (n > 0);
  return digits;
}

// A new file beside the client's target: "<target><infix>.temp", or with a
// counter before ".temp" when that name is taken (by a file or a link).
void* OpenTempStreamFile(void* client, const char16_t* infix) {
  try {
    auto* context = static_cast<RmsEncryptContext*>(client);
    if (!context || !context->targetPath || HostWideStringIsEmpty(context->targetPath)) return nullptr;
    const WCHAR* target = HostWideStringGetBuffer(context->targetPath);
    if (!target) return nullptr;
    const std::u16string base = std::u16string(target) + infix;
    // For the target "a.pdf" and the infix ".PE" the names run "a.pdf.PE.temp", "a.pdf.PE.1.temp"
    // and so on up to "a.pdf.PE.63.temp".
    for (int n = 0; n < kTempNameAttempts; ++n) {
      const std::u16string name = n == 0 ? base + u".temp" : base + u"." + Counter(n) + u".temp";
      FileStream stream = HostFileStreamOpenPath(name.c_str(), kCreateExclusive, 0);
      // A failed open is taken as a used name whatever its cause, so a folder that cannot be
      // written to costs all the attempts before null is returned.
      if (!stream) continue;
      try {
        // A stream must be in the map before it is handed out, since closing finds the file to
        // delete there. If the entry cannot be stored, the stream and its file are undone at once.
        OpenTempStreams()[stream] = OpenTempStream{client, name};
      } catch (const std::bad_alloc&) {
        HostFileStreamDestroy(stream);
        DeleteFileW(name.c_str());
        return nullptr;
      }
      return stream;
    }
  } catch (...) {
  }
  return nullptr;
}

// Closes before deleting, because Windows normally refuses to delete a file that is still open
// without delete sharing. After the close the pointer serves purely as a map key. A stream that is
// not in the map is closed and no file is deleted.
void CloseTempStreamFile(void* stream) {
  if (!stream) return;
  HostFileStreamDestroy(static_cast<FileStream>(stream));
  auto& streams = OpenTempStreams();
  const auto it = streams.find(stream);
  if (it == streams.end()) return;
  DeleteFileW(it->second.path.c_str());
  streams.erase(it);
}

// Step 1 of the wrap: a document opened from a ".ppdf" file lets go of that
// file, which is deleted unless saves keep it as a copy.
void ReleasePpdfSource(ProtectedFileRecord* record) {
  if (!record || !record->ppdf) return;
  if (record->clientFileHandle) {
    if (record->sourceFile != INVALID_HANDLE_VALUE) {
      CloseHandle(record->sourceFile);
      record->sourceFile = INVALID_HANDLE_VALUE;
    }
    rmsclient::IpcCloseHandle(record->clientFileHandle);
    record->clientFileHandle = nullptr;
  }
  // A policy of -1 leaves the choice to the user's preference; any other value overrides it.
  // Policy 0 with preference 1 gives 0, so the source file is deleted; policy -1 with preference 1
  // keeps it.
  const int32_t policy = theApp.GetSaveAsCopyNamePolicy();
  const int32_t saveAsCopy = policy != -1 ? policy : HostAppGetPrefInt(kSettingSection, "SaveAsCopyName");
  if (saveAsCopy == 1) return;
  if (record->path && !HostWideStringIsEmpty(record->path)) {
    if (const WCHAR* path = HostWideStringGetBuffer(record->path)) DeleteFileW(path);
  }
}

// Lets go of the RMS client's open file of a ".ppdf" record.
void CloseClientFile(ProtectedFileRecord* record) {
  // Unlike ReleasePpdfSource, this leaves the file on disk. Both handles are reset after closing
  // so that the record, which closes what it still holds when destroyed, does not close them
  // twice.
  if (!record || !record->clientFileHandle) return;
  if (record->sourceFile != INVALID_HANDLE_VALUE) {
    CloseHandle(record->sourceFile);
    record->sourceFile = INVALID_HANDLE_VALUE;
  }
  rmsclient::IpcCloseHandle(record->clientFileHandle);
  record->clientFileHandle = nullptr;
}

constexpr UINT kErrorIcon = 16;
constexpr char16_t kPpdfSuffix[] = u".ppdf";
constexpr size_t kPpdfSuffixLength = 5;

// The strict comparison refuses a path that is nothing but the suffix and keeps the subtraction
// from wrapping on shorter ones. Case does not matter: "a.PPDF" matches.
bool HasPpdfSuffix(const std::u16string& path) {
  return path.size() > kPpdfSuffixLength &&
         qw::EqualsNoCase(std::u16string_view(path).substr(path.size() - kPpdfSuffixLength), kPpdfSuffix);
}

std::u16string DocumentFilePath(HostDocument doc) {
  CHostWideString path;
  HostDocGetFilePath(doc, path);
  const WCHAR* text = path.Text();
  return text ? std::u16string(text) : std::u16string();
}

// Shows nothing when the client has no text for the code. The text is the client's allocation and
// must go back through IpcFreeMemory, even if the lookup failed after setting it.
void ShowClientError(HRESULT hr) {
  LPWSTR text = nullptr;
  if (SUCCEEDED(rmsclient::IpcGetErrorMessageText(hr, 0, &text)) && text) {
    ShowPluginMessageBox(text, nullptr, kErrorIcon, GetDialogParentWindow());
  }
  if (text) rmsclient::IpcFreeMemory(text);
}

void RestoreModified(HostDocument doc, BOOL wasModified) {
  if (wasModified) {
    HostDocSetModified(doc);
  } else {
    HostDocClearModified(doc);
  }
}

}  // namespace

// Returns 1 when the protected file was saved and 0 otherwise. The open document carries the
// encryption just for the length of the save: the dictionary enters the trailer, the writer
// encrypts through the context's key, and RemoveEncryption takes both away again on success and on
// failure.
int32_t CQIPCFileEncryptor::EncryptPdf(HostDocument doc, PdfDict encryptDict, RmsEncryptContext* context,
                                       const WCHAR* targetPath, const WCHAR* serverName) {
  if (!doc || !encryptDict || !context || !context->key || !context->blockSize || !context->scratch || !targetPath)
    return 0;
  // Without the shared crypt table the save would be written in the clear.
  CryptHandlerCallbacks* table = theApp.m_cryptHandlerCallbacks;
  if (!table) return 0;

  // Metadata is encrypted when the administrator says so, else when the user
  // asked for it.
  const int32_t metadataPolicy = theApp.GetEncryptMetadataPolicy();
  // Policy 0 turns metadata encryption off even when the preference is 1; with policy -1 the
  // preference must be exactly 1 to turn it on.
  const BOOL encryptMetadata = metadataPolicy != -1 ? (metadataPolicy != 0 ? TRUE : FALSE)
                                                     : (HostAppGetPrefInt(kSettingSection, "EncryptMetadata") == 1);
  // PDF takes a missing "EncryptMetadata" as true, so just the false case is written. The same
  // flag goes to the crypt handler below; the two must agree, or a reader would misread the
  // metadata stream.
  if (!encryptMetadata) HostPdfDictSetAtBoolean(encryptDict, "EncryptMetadata", FALSE);

  // Owned here and lent to the context during the save, so it must outlive every use of the
  // context's target path.
  WStr target = HostWideStringNew();
  HostWideStringSetText(target, targetPath);
  PdfWriter writer = HostDocGetWriter(doc);
  HostPdfDoc pdf = HostDocGetPdfDoc(doc);
  PdfParser parser = HostPdfDocGetParser(pdf);
  // The host has no progress windows; the contexts of the flows carry none.

  const uint32_t number = HostPdfDocAddObject(pdf, reinterpret_cast<PdfObject>(encryptDict));
  // The trailer refers to the dictionary by object number; RemoveEncryption later follows this
  // entry to find and delete the object.
  HostPdfDictSetAtReference(HostPdfParserGetTrailer(parser), "Encrypt", pdf, number);

  // The table is shared by the whole application, so it serves one context at a time. It is
  // cleared again below, before the caller can free the context.
  table->clientData = context;
  void* cryptHandle = HostPdfWriterSetCryptHandler(writer, encryptDict, table, encryptMetadata);

  WStr previousTarget = context->targetPath;
  // Has to be in place before the save opens a temporary stream: OpenTempStreamFile derives its
  // file names from it and returns null without it.
  context->targetPath = target;
  HostPdfWriterSetTempStreamProvider(writer, ProtectTempStreamProvider(context));

  EncryptPostSaveRecord record;
  record.ownFilter = context->ownFilter;
  record.reserved = 0;
  if (serverName) record.serverName = serverName;

  // Read before the flag is forced on, so that the earlier state can be restored.
  const BOOL wasModified = HostDocIsModified(doc);
  HostDocSetModified(doc);

  BOOL began = FALSE;
  // Starts as a failure, so a missing crypt handler skips the save and still goes through the
  // clean-up. The host reports success as 0, which the return statement turns into 1.
  int32_t result = 1;
  // A save without the crypt handler attached would be a plain file.
  if (cryptHandle) {
    BStr scratch = HostByteStringNew();
    began = HostAppBeginSaveToPath(doc, target, scratch);
    HostByteStringDestroy(scratch);
    if (began && HostDocHasSaveTarget(doc) == 0) HostAppSetSaveTarget(doc, targetPath);
    result = HostDocSaveAs(doc, target, &CQIPCFileEncryptor::WrapAfterSave, &record, 0, 0);
    HostPdfWriterReleaseCryptHandler(writer, cryptHandle);
  }

  // The writer keeps no table pointing at the caller's context.
  HostPdfWriterSetTempStreamProvider(writer, nullptr);
  // Must follow the detaching above, since it frees the table the writer was using. It also closes
  // and deletes temporary files the writer did not give back.
  ReleaseTempStreams(context);

  if (result == 0) {
    if (!wasModified) HostDocClearModified(doc);
    RemoveEncryption(doc);
  } else {
    // The open document stays as it was: no "Encrypt", no crypt handler.
    RemoveEncryption(doc);
    // Has to come after RemoveEncryption, which marks the document as modified when it finds an
    // "Encrypt" entry.
    RestoreModified(doc, wasModified);
  }
  table->clientData = nullptr;

  // Balances a successful begin and still needs the target string, which is therefore destroyed
  // last.
  if (began) HostAppEndSaveToPath(target);
  // The context never names the string released here.
  context->targetPath = previousTarget;
  HostWideStringDestroy(target);
  return result == 0 ? 1 : 0;
}

// The host writes plain content to the target path and EncryptPpdfAfterSave replaces it with the
// protected file. A successful save is not enough for a result of 1: the callback reports its own
// outcome through the record's failed flag.
int32_t CQIPCFileEncryptor::EncryptPpdf(HostDocument doc, const WCHAR* targetPath, RightsPolicy* policy) {
  // Without a licence the host's plain output would stay under the ".ppdf" name.
  if (!doc || !targetPath || !*targetPath || !policy || !policy->GetLicenseHandle()) return 0;
  PpdfPostSaveRecord record;
  record.policy = policy;
  record.documentPath = DocumentFilePath(doc);

  const BOOL wasModified = HostDocIsModified(doc);
  HostDocSetModified(doc);
  CHostWideString target(targetPath, -1);
  if (HostDocSaveAs(doc, target, &CQIPCFileEncryptor::EncryptPpdfAfterSave, &record, 0, 1) != 0) return 0;
  // Saved, but nothing was protected: the document keeps its changes.
  if (record.failed) return 0;
  if (!wasModified) HostDocClearModified(doc);
  return 1;
}

// "C:\d\a.ppdf" becomes "C:\d\a.pdf", or "C:\d\~$a.pdf" when hidden; a path without the suffix
// just gains ".pdf". Hiding changes the name alone and sets no file attribute. Without a backslash
// the prefix goes to the front.
std::u16string CQIPCFileEncryptor::PlainCopyPath(const std::u16string& path, bool hidden) {
  std::u16string copy = HasPpdfSuffix(path) ? path.substr(0, path.size() - kPpdfSuffixLength) : path;
  copy += u".pdf";
  if (hidden) {
    const size_t slash = copy.rfind(u'\\');
    copy.insert(slash == std::u16string::npos ? 0 : slash + 1, u"~$");
  }
  return copy;
}

// Moves the plain file the host just wrote to a ".pdf" name, has the client encrypt it, and then
// finishes in one of three ways: a copy is moved to the requested name, a ".ppdf" document lets go
// of its old client file, and a newly protected document leaves its renaming to the pending
// record.
void CQIPCFileEncryptor::EncryptPpdfAfterSave(HostDocument doc, WStr path, void* data) {
  auto* record = static_cast<PpdfPostSaveRecord*>(data);
  // Called by the host: nothing may escape.
  try {
    if (!record) return;
    // Set first, so that each early return and any exception counts as a failure; it is cleared in
    // one place, at the very end.
    record->failed = 1;
    const WCHAR* writtenText = path ? HostWideStringGetBuffer(path) : nullptr;
    if (!record->policy || !writtenText || !*writtenText) return;
    const std::u16string written = writtenText;

    const bool copy = record->policy->GetSaveAsCopy() != 0;
    ProtectedFileRecord* fileRecord = nullptr;
    if (theApp.FindFileRecord(doc, &fileRecord) != 0) fileRecord = nullptr;
    const bool ppdf = fileRecord && fileRecord->ppdf;

    // The plain source is deleted at close only when it is the file the
    // protected one replaces, never some other file of that name.
    const std::u16string plainName = PlainCopyPath(written, false);
    // Saving the open "C:\d\a.pdf" as "C:\d\a.ppdf" makes the former the source. Had the open
    // document been "C:\d\b.pdf", the source would stay empty.
    const std::u16string source =
        !copy && !ppdf && qw::EqualsNoCase(plainName, record->documentPath) ? plainName : std::u16string();
    // The visible name is used just when a ".ppdf" document is saved in place. In the other cases
    // "a.pdf" may be the open document itself, and the move below, which does not replace files,
    // would fail on it.
    const std::u16string plainCopy = PlainCopyPath(written, !(ppdf && !copy));

    // Never over an existing file. A plain PDF must not stay under the
    // ".ppdf" name either.
    if (!MoveFileExW(written.c_str(), plainCopy.c_str(), 0)) {
      DeleteFileW(written.c_str());
      ShowPluginMessageBoxById(kStringDocumentNotSaved, kErrorIcon, GetDialogParentWindow(), FALSE);
      return;
    }

    IPC_PROMPT_CONTEXT prompt{};
    prompt.size = sizeof(IPC_PROMPT_CONTEXT);
    prompt.flags = 0;
    prompt.parentWindow = HostAppGetMainWindow();
    LPWSTR output = nullptr;
    const HRESULT hr = rmsclient::IpcfEncryptFile(plainCopy.c_str(), record->policy->GetLicenseHandle(),
                                                  IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE,
                                                  IPCF_ENCRYPT_FLAG_REMOVE_PLAIN_INPUT, &prompt, nullptr, &output);
    // A success code without an output path also counts as a failure and is reported as E_FAIL.
    // The pending record then carries the plain copy's path, because the content no longer has the
    // name the host wrote.
    if (FAILED(hr) || !output) {
      if (output) rmsclient::IpcFreeMemory(output);
      ShowClientError(FAILED(hr) ? hr : E_FAIL);
      PendingPpdfRename pending;
      pending.document = doc;
      pending.plainCopyPath = plainCopy;
      pending.result = FAILED(hr) ? hr : E_FAIL;
      theApp.SetPendingPpdfRename(pending);
      return;
    }
    const std::u16string clientOutput = output;
    rmsclient::IpcFreeMemory(output);

    if (copy) {
      // Nothing needs moving when the client already chose the requested name. If the move fails,
      // the message names both paths, since the protected content is still under the client's
      // name.
      if (clientOutput != written && !MoveFileExW(clientOutput.c_str(), written.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        CHostWideString format;
        LoadResString(kStringPpdfMoveFailed, format);
        const std::u16string text =
            qw::FormatWide(format.Text() ? format.Text() : u"", written.c_str(), clientOutput.c_str());
        ShowPluginMessageBox(text.c_str(), nullptr, kErrorIcon, GetDialogParentWindow());
        return;
      }
    } else if (ppdf) {
      // The open handle belongs to the file as it was before this save. The removed-protection
      // mark is reset because the saved content is protected again.
      CloseClientFile(fileRecord);
      fileRecord->protectionRemoved = 0;
    } else {
      // No file is renamed here: the record passes on the client's output path, the wanted name
      // and the source, which is empty when no plain file is to be deleted.
      PendingPpdfRename pending;
      pending.document = doc;
      pending.result = 0;
      pending.sourcePath = source;
      pending.targetPath = written;
      pending.clientOutputPath = clientOutput;
      pending.plainCopyPath = plainCopy;
      theApp.SetPendingPpdfRename(pending);
    }
    record->failed = 0;
  } catch (...) {
  }
}

// Returns 0 when an "Encrypt" entry was removed and 1 when there was none. The writer's security
// is reset in both cases, so this also suits a document whose dictionary is already gone.
int32_t CQIPCFileEncryptor::RemoveEncryption(HostDocument doc) {
  PdfWriter writer = HostDocGetWriter(doc);
  HostPdfWriterResetSecurity(writer);
  HostPdfWriterSetCryptHandler(writer, nullptr, nullptr, FALSE);

  PdfParser parser = HostDocGetParser(doc);
  PdfDict trailer = parser ? HostPdfParserGetTrailer(parser) : nullptr;
  PdfDict dict = trailer ? HostPdfDictGetDict(trailer, "Encrypt") : nullptr;
  if (!dict) return 1;
  const uint32_t number = HostPdfObjectGetObjNum(reinterpret_cast<PdfObject>(dict));
  // The entry goes too: a reference to a deleted object is no document's
  // encryption.
  HostPdfDictRemoveAt(trailer, "Encrypt");
  // Number 0 marks a dictionary stored directly in the trailer, which has no object of its own to
  // delete.
  if (number != 0) HostPdfDocDeleteObject(HostDocGetPdfDoc(doc), number);
  HostPdfObjectRelease(reinterpret_cast<PdfObject>(dict));
  HostDocSetModified(doc);
  return 0;
}

// Puts the encrypted PDF the host just wrote into a cover. The wrap also happens for a document
// without a file record; such a document merely has no source to release and no streams to close.
void CQIPCFileEncryptor::WrapAfterSave(HostDocument doc, WStr path, void* data) {
  // Called by the host: nothing may escape.
  try {
    const auto* record = static_cast<const EncryptPostSaveRecord*>(data);
    if (!record || !path || HostWideStringIsEmpty(path)) return;
    ProtectedFileRecord* fileRecord = nullptr;
    if (theApp.FindFileRecord(doc, &fileRecord) != 0) fileRecord = nullptr;
    ReleasePpdfSource(fileRecord);

    const BOOL classicForm = theApp.ShouldWarnWatermarkFormat() ? TRUE : FALSE;
    const WCHAR* written = HostWideStringGetBuffer(path);
    if (!written) return;
    CoverTemplateSource source = CoverTemplateSource::kNone;
    {
      // The inner block destroys the wrapper before the record's streams are dealt with below.
      CWrapperFile wrapper(written);
      source = WriteNewCover(wrapper, doc, record->ownFilter ? TRUE : FALSE, theApp.m_extendedPolicy ? TRUE : FALSE,
                             classicForm, record->serverName.empty() ? nullptr : record->serverName.c_str());
    }
    if (!fileRecord) return;
    // A cover from the server closes the streams in the classic form alone, and kNone leaves them
    // open.
    const bool closeStreams = source == CoverTemplateSource::kBesideHost || source == CoverTemplateSource::kBuiltIn ||
                              (source == CoverTemplateSource::kServer && classicForm);
    if (closeStreams) fileRecord->CloseStreams();
  } catch (...) {
  }
}

void* CQIPCFileEncryptor::OpenProtectTempStream(void* client, PdfObject) {
  return OpenTempStreamFile(client, u".PE");
}

void CQIPCFileEncryptor::CloseProtectTempStream(void*, void* stream) { CloseTempStreamFile(stream); }

// Null is the answer for anything that is not a stream and for streams whose raw size is below the
// threshold; a size equal to it gets a file.
void* CQIPCFileEncryptor::OpenCopyTempStream(void* client, PdfObject object) {
  if (!object || HostPdfObjectGetType(object) != kStreamObjectType) return nullptr;
  if (HostPdfStreamGetRawSize(reinterpret_cast<PdfStream>(object)) < kCopyTempStreamThreshold) return nullptr;
  return OpenTempStreamFile(client, u".CO");
}

void CQIPCFileEncryptor::CloseCopyTempStream(void*, void* stream) { CloseTempStreamFile(stream); }

// The returned table stays valid until ReleaseTempStreams is called for the same client, so the
// writer must be detached from it before that.
const TempStreamProvider* CQIPCFileEncryptor::ProtectTempStreamProvider(RmsEncryptContext* client) {
  return ProviderFor(ProtectTables(), client, &CQIPCFileEncryptor::OpenProtectTempStream,
                     &CQIPCFileEncryptor::CloseProtectTempStream);
}

const TempStreamProvider* CQIPCFileEncryptor::CopyTempStreamProvider(RmsEncryptContext* client) {
  return ProviderFor(CopyTables(), client, &CQIPCFileEncryptor::OpenCopyTempStream,
                     &CQIPCFileEncryptor::CloseCopyTempStream);
}

// Drops both of the client's tables and then whatever streams it still has open, deleting their
// files. Other clients' streams are skipped, and erase supplies the next position because the
// erased iterator is no longer valid.
void CQIPCFileEncryptor::ReleaseTempStreams(void* client) {
  ProtectTables().erase(static_cast<RmsEncryptContext*>(client));
  CopyTables().erase(static_cast<RmsEncryptContext*>(client));
  auto& streams = OpenTempStreams();
  for (auto it = streams.begin(); it != streams.end();) {
    if (it->second.client != client) {
      ++it;
      continue;
    }
    HostFileStreamDestroy(static_cast<FileStream>(it->first));
    DeleteFileW(it->second.path.c_str());
    it = streams.erase(it);
  }
}

// Counts streams opened and not yet closed, each of which still has a file on disk.
size_t CQIPCFileEncryptor::OpenTempStreamCount() { return OpenTempStreams().size(); }

// A client that holds both a protect table and a copy table counts twice.
size_t CQIPCFileEncryptor::ProviderTableCount() { return ProtectTables().size() + CopyTables().size(); }
