// The host's open documents. A document is a PDF file the host parsed; its
// parser owns the PDF document. The host's list is the live set: a handle
// is only ever compared with it, and its object is freed on close.
//
// A file handler a plug-in registered may take a file before the host reads
// it: the host then parses the bytes the handler serves (read from it as
// the parser needs them, never copied whole), asks it for the
// document's permissions, writes saves through it and tells it of the close.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Handles.h"
#include "UiModel.h"
#include "PdfModel.h"
#include "Tables.h"
#include "Views.h"
#include "host/file_handlers.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace qhost {

namespace {

constexpr const char* kDocumentKind = "HostDocument";
constexpr const char* kFileHandlerKind = "FileHandler";
constexpr const char* kDocEventKind = "DocEventHandler";
constexpr const char* kSaveAsTypeKind = "SaveAsType";
// Served bytes are read, and saved bytes handed over, in blocks of this size.
constexpr uint32_t kBlockSize = 1u << 20;

// The document handle is the object's address.
struct DocumentObject {
  explicit DocumentObject(pdf::Parser* p) : parser(p) { pdf::TrackParser(parser, true); }
  ~DocumentObject() {
    pdf::TrackParser(parser, false);
    pdf::DestroyParser(parser);
  }
  DocumentObject(const DocumentObject&) = delete;
  DocumentObject& operator=(const DocumentObject&) = delete;

  pdf::Parser* parser;
  bool modified = false;
  // What the security handler allowed of the document's JavaScript.
  bool javaScriptAllowed = true;
  // The file handler that took the file, if one did; the host talks to no other.
  const void* handler = nullptr;
  // Set by HostAppBeginSaveToPath / HostAppSetSaveTarget until the save ends.
  std::optional<std::u16string> saveTarget;
  bool closing = false;
  // What the plug-in gave as the file's header (26/67).
  std::u16string headerText;
  // The viewer's own answers about the document (tests set them).
  DocumentState state;
  // What the plug-in last said of reopening the document after its close
  // (26/70); reopening is allowed until it says otherwise.
  int32_t closeState = 1;
};

DocumentObject* Object(HostDocument document) { return reinterpret_cast<DocumentObject*>(document); }

bool IsOpen(Host& host, HostDocument document) {
  for (HostDocument open : host.OpenDocuments()) {
    if (open == document) return true;
  }
  return false;
}

// A null document is "no document"; any other that is not open is a fault
// of the caller and is recorded.
bool CheckDocument(HostDocument document, const char* operation) {
  if (!document) return false;
  if (IsOpen(Host::Instance(), document)) return true;
  Host::Instance().HandleError(std::string(operation) + " on a dead " + kDocumentKind);
  return false;
}

// The document's file handler slot, while its plug-in is loaded.
template <class Proc>
Proc HandlerSlot(HostDocument document, int n, void** client) {
  const void* table = Object(document)->handler;
  if (!table) return nullptr;
  const std::vector<const void*> callable = Host::Instance().CallableTables(kFileHandlerKind);
  if (std::find(callable.begin(), callable.end(), table) == callable.end()) return nullptr;
  *client = ClientData(table);
  return SlotIn<Proc>(table, n);
}

// Calls slot n of every document event handler that has it.
template <class Proc, class... Args>
void RaiseDocEvent(int n, Args... args) {
  RaiseEvent<Proc>(kDocEventKind, n, args...);
}

// The bytes a file handler serves for a document it took, read through its
// slot 5 in blocks as the parser asks for them, while its plug-in is loaded.
class ServedSource : public pdf::ByteSource {
 public:
  ServedSource(HostDocument document, uint32_t size) : document_(document), size_(size) {}
  uint64_t Size() override { return size_; }
  bool Read(uint64_t offset, char* out, size_t size) override {
    if (offset > size_ || size > size_ - offset) return false;
    void* client = nullptr;
    auto read = HandlerSlot<file_handler::ReadProc>(document_, file_handler::kRead, &client);
    if (!read) return false;
    for (size_t done = 0; done < size;) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kBlockSize, size - done));
      if (read(client, document_, static_cast<uint32_t>(offset + done), out + done, n) != 1) return false;
      done += n;
    }
    return true;
  }

 private:
  HostDocument document_;
  uint32_t size_;
};

// Parses what the taking handler serves; the reason of a failure in `error`.
int32_t ParseServed(const void* table, HostDocument document, pdf::Parser* parser, const std::string& name,
                    std::string* error) {
  auto getSize = SlotIn<file_handler::GetSizeProc>(table, file_handler::kGetSize);
  uint32_t size = 0;
  if (!getSize || !SlotIn<file_handler::ReadProc>(table, file_handler::kRead) ||
      getSize(ClientData(table), document, &size) != 1) {
    *error = "the file handler gave no size";
    return pdf::kParseFailed;
  }
  return pdf::ParseSource(parser, std::make_shared<ServedSource>(document, size), name, error);
}

// The permissions the host itself would give, or the taking handler's answer.
uint32_t EffectivePermissions(HostDocument document) {
  DocumentObject* object = Object(document);
  uint32_t value = object->parser->doc ? pdf::Permissions(object->parser->doc.get()) : 0;
  void* client = nullptr;
  if (auto getPermissions = HandlerSlot<file_handler::GetPermissionsProc>(document, file_handler::kGetPermissions,
                                                                          &client)) {
    value = getPermissions(client, document, value);
  }
  return value;
}

std::string RandomHex(size_t count) {
  static const char* digits = "0123456789abcdef";
  std::random_device random;
  std::string out;
  for (size_t i = 0; i < count; ++i) out += digits[random() & 15];
  return out;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A name beside the target that nothing has; the handler creates the file.
std::string UniqueNameBeside(const std::filesystem::path& target) {
  for (;;) {
    const std::string name =
        (target.parent_path() / ("." + target.filename().string() + "." + RandomHex(12) + ".save")).string();
    if (!Exists(name)) return name;
  }
}

std::string Canonical(const std::string& native) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(native, ec);
  return ec ? native : canonical.string();
}

// A save of a taken document: the host serializes it, the handler writes
// the bytes into a new file beside the target (slot 6, block by block) and
// commits it (slot 22), and the host renames that file over the target. The
// same holds for a save to the document's own file. Any failure leaves the
// target as it was.
bool SaveThroughHandler(HostDocument document, const std::string& nativeTarget, std::string* error) {
  Host& host = Host::Instance();
  DocumentObject* object = Object(document);
  void* client = nullptr;
  auto write = HandlerSlot<file_handler::WriteProc>(document, file_handler::kWrite, &client);
  if (!write) {
    *error = "the file handler of the document cannot write";
    return false;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(nativeTarget, ec)) {
    *error = "the target is a folder";
    return false;
  }
  if (auto prepare = HandlerSlot<file_handler::PrepareSaveProc>(document, file_handler::kPrepareSave, &client)) {
    if (prepare(client, document) == 0) {
      *error = "the file handler refused the save";
      return false;
    }
  }
  auto commit = HandlerSlot<file_handler::CommitSaveProc>(document, file_handler::kCommitSave, &client);
  const std::string output = UniqueNameBeside(nativeTarget);
  const std::u16string outputWin = qw::NativePathToWin(output);
  auto fail = [&](const std::string& why, bool tellHandler) {
    if (tellHandler && commit) commit(client, document, outputWin.c_str(), 0);
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
    *error = why;
    return false;
  };

  // Once the handler commits it serves the new file: nothing may be read
  // from the old bytes after that, so they are all taken first. The bytes
  // then go to the handler as they are made.
  try {
    pdf::DetachFromSource(object->parser->doc.get());
  } catch (std::exception& e) {
    return fail(std::string("the document's bytes could not be read: ") + e.what(), true);
  }
  uint64_t at = 0;
  std::string writeError;
  const pdf::SaveOutput toHandler = [&](const char* data, size_t size) {
    const uint32_t n = static_cast<uint32_t>(size);
    if (write(client, document, data, n, outputWin.c_str()) != 1) {
      writeError = "the file handler failed to write " + std::to_string(n) + " bytes at " + std::to_string(at);
      return false;
    }
    at += n;
    return true;
  };
  if (!pdf::SerializeDocument(object->parser->doc.get(), toHandler, error)) {
    return fail(writeError.empty() ? *error : writeError, true);
  }
  if (commit && commit(client, document, outputWin.c_str(), 1) != 1) {
    return fail("the file handler did not commit the save", false);
  }
  struct stat st {};
  if (::lstat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("the file handler wrote no file", false);
  }
  // The system's move honours what protects the target (read-only, held by another program).
  if (!MoveFileExW(outputWin.c_str(), qw::NativePathToWin(nativeTarget).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail("cannot replace the target (error " + std::to_string(GetLastError()) + ")", false);
  if (auto rewritten =
          HandlerSlot<file_handler::TakeRewrittenFlagProc>(document, file_handler::kTakeRewrittenFlag, &client)) {
    host.Note("doc.Rewritten " + std::to_string(rewritten(client, document)));
  }
  return true;
}

HostDocument DocOpen(const WCHAR* path, void*, BOOL, BOOL) { return Host::Instance().OpenDocumentFile(path); }
HostDocument GetActiveDoc() { return Host::Instance().ActiveDocument(); }
HostPdfDoc DocGetPdfDoc(HostDocument document) {
  return CheckDocument(document, "HostDocGetPdfDoc") ? Host::Instance().PdfDocumentOf(document) : nullptr;
}
void DocGetFilePath(HostDocument document, WStr out) {
  std::u16string path;
  if (CheckDocument(document, "HostDocGetFilePath")) path = Host::Instance().DocumentPath(document);
  if (auto* text = WideStrings().Get(out, "HostDocGetFilePath")) text->text = path;
}
void DocClose(HostDocument document, int32_t, int32_t, int32_t) {
  if (CheckDocument(document, "HostDocClose")) Host::Instance().CloseDocument(document);
}
void DocSetModified(HostDocument document) {
  if (CheckDocument(document, "HostDocSetModified")) Object(document)->modified = true;
}
BOOL DocIsModified(HostDocument document) {
  return CheckDocument(document, "HostDocIsModified") && Object(document)->modified;
}
// The plug-in's word on reopening the document; never while the host quits.
void DocSetCloseState(HostDocument document, int32_t state) {
  if (CheckDocument(document, "HostDocSetCloseState")) Object(document)->closeState = state;
}
int32_t DocQueryCloseState(HostDocument document) {
  if (!CheckDocument(document, "HostDocQueryCloseState") || Host::Instance().Quitting()) return 0;
  return Object(document)->closeState;
}
// The viewer's own limit on the document's permissions, when it has one.
BOOL DocGetPermissionMask(HostDocument document, uint32_t* mask) {
  if (!CheckDocument(document, "HostDocGetPermissionMask") || !mask) return FALSE;
  *mask = Object(document)->state.permissionMask;
  return *mask != 0;
}
void DocClearModified(HostDocument document) {
  if (CheckDocument(document, "HostDocClearModified")) Object(document)->modified = false;
}
void DocSetExtendedPermissions(HostDocument document, BOOL javaScriptAllowed) {
  if (CheckDocument(document, "HostDocSetExtendedPermissions")) Object(document)->javaScriptAllowed = javaScriptAllowed != 0;
}
PdfParser DocGetParser(HostDocument document) {
  if (!CheckDocument(document, "HostDocGetParser")) return nullptr;
  return reinterpret_cast<PdfParser>(Object(document)->parser);
}
PdfWriter DocGetWriter(HostDocument document) {
  if (!CheckDocument(document, "HostDocGetWriter") || !Object(document)->parser->doc) return nullptr;
  return reinterpret_cast<PdfWriter>(&Object(document)->parser->doc->writer);
}
BOOL DocIsSecured(HostDocument document) {
  if (!CheckDocument(document, "HostDocIsSecured") || !Object(document)->parser->doc) return FALSE;
  return pdf::IsSecured(Object(document)->parser->doc.get()) || !Object(document)->state.securityMethod.empty();
}

// ---- The viewer's own state of a document.
void DocEnableFeature(HostDocument document, const char* feature, BOOL enable) {
  if (!CheckDocument(document, "HostDocEnableFeature") || !feature) return;
  Object(document)->state.features[feature] = enable != 0;
  Host::Instance().Note(std::string("doc.Feature ") + feature + (enable ? " on" : " off"));
}
int32_t DocGetAccessStatus(HostDocument document) {
  return CheckDocument(document, "HostDocGetAccessStatus") ? Object(document)->state.accessStatus : 0;
}
BOOL DocCanChangeSecurity(HostDocument document) {
  return CheckDocument(document, "HostDocCanChangeSecurity") && Object(document)->state.canChangeSecurity;
}
BOOL DocCanReplaceSecurity(HostDocument document) {
  return CheckDocument(document, "HostDocCanReplaceSecurity") && Object(document)->state.canReplaceSecurity;
}
// The host restores the document's unprotected state: its security method
// takes the protection off, so a later save writes it plain.
BOOL DocQueryRestoreState(HostDocument document) {
  if (!CheckDocument(document, "HostDocQueryRestoreState") || !Object(document)->state.restoreAllowed) return FALSE;
  return Host::Instance().RemoveDocumentSecurity(document) ? TRUE : FALSE;
}
void DocGetSecurityMethodName(HostDocument document, WStr out) {
  std::u16string name;
  if (CheckDocument(document, "HostDocGetSecurityMethodName")) name = Object(document)->state.securityMethod;
  if (auto* text = WideStrings().Get(out, "HostDocGetSecurityMethodName")) text->text = name;
}
BOOL DocIsLocked(HostDocument document) {
  return CheckDocument(document, "HostDocIsLocked") && Object(document)->state.locked;
}
BOOL DocHasRedactionMarks(HostDocument document) {
  return CheckDocument(document, "HostDocHasRedactionMarks") && Object(document)->state.redactionMarks;
}
BOOL DocIsReadOnly(HostDocument document) {
  return CheckDocument(document, "HostDocIsReadOnly") && Object(document)->state.readOnly;
}
// The redacted copy is a plain copy of the document (this host applies no
// marks) in the user's temporary folder; its path goes into `outPath`.
BOOL DocCreateRedactedCopy(HostDocument document, WStr outPath) {
  auto* out = WideStrings().Get(outPath, "HostDocCreateRedactedCopy");
  if (!CheckDocument(document, "HostDocCreateRedactedCopy") || !out) return FALSE;
  if (Object(document)->state.redactedCopyFails || !Object(document)->parser->doc) return FALSE;
  WCHAR folder[1040] = {};
  if (!GetTempPathW(1040, folder)) return FALSE;
  std::string nativeFolder;
  if (!qw::WinPathToNative(folder, &nativeFolder)) return FALSE;
  const std::string native = nativeFolder + "/redacted-" + RandomHex(12) + ".pdf";
  std::string error;
  if (!pdf::SaveDocument(Object(document)->parser->doc.get(), native, &error)) {
    Host::Instance().Note("doc.RedactedCopyFailed " + error);
    return FALSE;
  }
  out->text = qw::NativePathToWin(native);
  Host::Instance().Note("doc.RedactedCopy");
  return TRUE;
}
uint32_t DocGetPermissions(HostDocument document) {
  if (!CheckDocument(document, "HostDocGetPermissions")) return 0;
  return EffectivePermissions(document);
}
BOOL DocHasPermission(HostDocument document, uint32_t bit) {
  if (!CheckDocument(document, "HostDocHasPermission")) return FALSE;
  return (EffectivePermissions(document) & bit) != 0;
}
// kind 0: a PDF save, 1: a plain save the caller protects as a whole
// afterwards; the host writes both the same way.
int32_t DocSaveAs(HostDocument document, WStr path, PostSaveProc proc, void* data, int32_t, int32_t kind) {
  auto* target = WideStrings().Get(path, "HostDocSaveAs");
  if (!CheckDocument(document, "HostDocSaveAs") || !target) return 1;
  Host::Instance().Note("doc.SaveAs kind " + std::to_string(kind));
  const std::u16string written = target->text;
  const bool saved = Host::Instance().SaveDocumentAs(document, written, [&] {
    if (proc) proc(document, path, data);
  });
  return saved ? 0 : 1;
}

// ---- Save targets: a save the plug-in runs to a path of its choosing.
BOOL AppBeginSaveToPath(HostDocument document, WStr target, BStr) {
  auto* text = WideStrings().Get(target, "HostAppBeginSaveToPath");
  if (!CheckDocument(document, "HostAppBeginSaveToPath") || !text) return FALSE;
  Object(document)->saveTarget = text->text;
  Host::Instance().Note("doc.BeginSaveToPath " + qw::WideToUtf8(text->text));
  return TRUE;
}
void AppSetSaveTarget(HostDocument document, const WCHAR* target) {
  if (!CheckDocument(document, "HostAppSetSaveTarget")) return;
  if (!target) {
    Host::Instance().HandleError("HostAppSetSaveTarget without a target");
    return;
  }
  Object(document)->saveTarget = std::u16string(target);
  Host::Instance().Note("doc.SetSaveTarget " + qw::WideToUtf8(target));
}
void AppEndSaveToPath(WStr target) {
  auto* text = WideStrings().Get(target, "HostAppEndSaveToPath");
  if (!text) return;
  for (HostDocument document : Host::Instance().OpenDocuments()) {
    auto& saveTarget = Object(document)->saveTarget;
    if (saveTarget && *saveTarget == text->text) saveTarget.reset();
  }
  Host::Instance().Note("doc.EndSaveToPath " + qw::WideToUtf8(text->text));
}
int32_t DocHasSaveTarget(HostDocument document) {
  return CheckDocument(document, "HostDocHasSaveTarget") && Object(document)->saveTarget ? 1 : 0;
}

void DocSetHeaderText(HostDocument document, WStr text) {
  auto* header = WideStrings().Get(text, "HostDocSetHeaderText");
  if (!CheckDocument(document, "HostDocSetHeaderText") || !header) return;
  Object(document)->headerText = header->text;
  Host::Instance().Note("doc.HeaderText " + qw::WideToUtf8(header->text));
}

// One save-as type's offer for the document: slot 14 must accept it, slot 8
// name it, slots 9 and 10 own that name.
std::optional<SaveAsTypeOffer> OfferOf(const void* table, HostDocument document) {
  void* client = ClientData(table);
  auto applies = SlotIn<save_as_type::AppliesToDocProc>(table, save_as_type::kAppliesToDoc);
  auto getName = SlotIn<save_as_type::GetNameProc>(table, save_as_type::kGetName);
  auto getFilter = SlotIn<save_as_type::GetTextProc>(table, save_as_type::kGetFilter);
  auto getExtension = SlotIn<save_as_type::GetTextProc>(table, save_as_type::kGetExtension);
  if (!applies || !getName || !getFilter || !getExtension) return std::nullopt;
  if (applies(client, 0, document) != 1) return std::nullopt;
  SaveAsTypeOffer offer;
  BStr name = ByteStrings().Make<BStr>();
  const bool named = getName(client, 0, name) == 1;
  if (auto* text = ByteStrings().Get(name, "save-as type name")) offer.name = text->bytes;
  ByteStrings().Release(name, "save-as type name");
  if (!named || offer.name.empty()) return std::nullopt;
  auto text = [&](save_as_type::GetTextProc proc, std::u16string* out) {
    WStr value = WideStrings().Make<WStr>();
    const bool given = proc(client, offer.name.c_str(), value) == 1;
    if (auto* object = WideStrings().Get(value, "save-as type text")) *out = object->text;
    WideStrings().Release(value, "save-as type text");
    return given;
  };
  if (!text(getFilter, &offer.filter) || !text(getExtension, &offer.extension)) return std::nullopt;
  return offer;
}

}  // namespace

HostDocument Host::OpenDocumentFile(const WCHAR* path) { return OpenDocumentFile(path, nullptr); }

HostDocument Host::OpenDocumentFile(const WCHAR* path, std::string* whyNot) {
  if (!path) {
    HandleError("HostDocOpen without a path");
    if (whyNot) *whyNot = "no path";
    return nullptr;
  }
  const std::u16string winPath(path);
  {
    std::lock_guard lock(mutex_);
    openedPaths_.push_back(winPath);
  }
  std::string native;
  std::string notAFile;
  struct stat st {};
  if (!qw::WinPathToNative(winPath, &native)) {
    notAFile = "not a path on this machine";
  } else if (::stat(native.c_str(), &st) != 0) {
    notAFile = errno == ENOENT || errno == ENOTDIR ? "no such file" : std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    notAFile = "a folder, not a file";
  } else if (!S_ISREG(st.st_mode)) {
    notAFile = "not a regular file";
  } else if (::access(native.c_str(), R_OK) != 0) {
    notAFile = "cannot be read: " + std::string(std::strerror(errno));
  }
  if (!notAFile.empty()) {
    Note("doc.OpenFailed " + qw::WideToUtf8(winPath) + ": " + notAFile);
    if (whyNot) *whyNot = notAFile;
    std::lock_guard lock(mutex_);
    lastOpenError_ = notAFile;
    return nullptr;
  }
  native = Canonical(native);
  HostDocument previous = nullptr;
  HostDocument alreadyOpen = nullptr;
  {
    // A file already open is not opened twice: its document comes to the front.
    std::lock_guard lock(mutex_);
    for (const auto& open : documents_) {
      if (open.nativePath == native) {
        activeDocument_ = alreadyOpen = open.document;
        Note("doc.Activate " + qw::WideToUtf8(open.path));
        break;
      }
    }
    previous = activeDocument_;
  }
  if (alreadyOpen) {
    AnnounceActiveDocument();
    return alreadyOpen;
  }
  // The document exists before the file handlers are asked, so that they
  // can look it up; it goes again when the open fails.
  auto* parser = pdf::NewParser();
  HostDocument document = AddDocument(winPath, native, parser);
  const void* taker = nullptr;
  int order = 0;
  for (const void* table : CallableTables(kFileHandlerKind)) {
    ++order;
    auto open = SlotIn<file_handler::OpenProc>(table, file_handler::kOpen);
    if (open && open(ClientData(table), document, winPath.c_str()) == 1) {
      taker = table;
      break;
    }
  }
  std::string error = "not a PDF file";
  int32_t status = pdf::kParseFailed;
  if (taker) {
    Object(document)->handler = taker;
    Note("doc.TakenBy " + std::to_string(order));
    status = ParseServed(taker, document, parser, native, &error);
  } else {
    // Read where the bytes lie; a file that cannot be read parses as no bytes.
    std::shared_ptr<pdf::ByteSource> source = pdf::FileSource::Open(native);
    if (!source) source = std::make_shared<pdf::MemorySource>(std::string());
    status = pdf::ParseSource(parser, std::move(source), native, &error);
  }
  bool opened = status == pdf::kParseOk;
  if (status == pdf::kParseNeedsHandler) opened = pdf::OpenThroughSecurityHandler(parser->doc.get(), &error);
  // A viewer shows nothing of a document without pages, so it is refused.
  if (opened) opened = pdf::HasPages(parser->doc.get(), &error);
  if (!opened) {
    Note("doc.OpenFailed " + qw::WideToUtf8(winPath) + ": " + error);
    if (whyNot) *whyNot = error;
    {
      std::lock_guard lock(mutex_);
      lastOpenError_ = error;
    }
    // The handler that took the file hears of the close like any other, so
    // it drops what it keeps for the document.
    if (taker) {
      CloseDocument(document);
    } else {
      ForgetDocument(document);
    }
    {
      std::lock_guard lock(mutex_);
      for (const auto& open : documents_) {
        if (open.document == previous) activeDocument_ = previous;
      }
    }
    AnnounceActiveDocument();
    return nullptr;
  }
  Note("doc.Open " + qw::WideToUtf8(winPath));
  {
    std::lock_guard lock(mutex_);
    lastOpenError_.clear();
  }
  RaiseDocEvent<doc_events::DocProc>(doc_events::kDidOpen, document);
  // The document is shown; its view is the document itself here.
  if (IsOpen(*this, document))
    RaiseDocEvent<doc_events::ViewReadyProc>(doc_events::kViewReady, document, DocumentView(document));
  AnnounceActiveDocument();
  return document;
}

std::string Host::PluginOfTable(const void* table) {
  int32_t id = 0;
  for (const auto& record : Registrations()) {
    if (record.table == table) id = record.pluginId;
  }
  for (const auto& plugin : Plugins()) {
    if (id && plugin->id == id) return plugin->internalName;
  }
  return {};
}

DocumentProtection Host::ProtectionOf(HostDocument document) {
  DocumentProtection protection;
  if (!IsOpen(*this, document)) return protection;
  DocumentObject* object = Object(document);
  if (object->handler) protection.fileHandlerPlugin = PluginOfTable(object->handler);
  pdf::Document* doc = object->parser->doc.get();
  if (!doc) return protection;
  protection.filter = doc->filter;
  if (doc->securityHandler) {
    protection.throughSecurityHandler = true;
    protection.securityHandlerPlugin = PluginOfTable(doc->securityHandler);
  }
  int revision = 0;
  int permissions = 0;
  if (doc->qpdf && doc->qpdf->isEncrypted(revision, permissions)) protection.standardRevision = revision;
  protection.permissions = EffectivePermissions(document);
  return protection;
}

HostDocument Host::OpenDocumentForTest(const std::u16string& path) {
  return AddDocument(path, {}, pdf::NewEmptyParser());
}

bool Host::SaveDocument(HostDocument document, const std::u16string& path) {
  return SaveDocumentAs(document, path, [] {});
}

bool Host::SaveDocumentAs(HostDocument document, const std::u16string& path,
                          const std::function<void()>& afterWrite) {
  std::string native;
  std::string error = "not a local path";
  bool saved = false;
  if (IsOpen(*this, document)) RaiseDocEvent<doc_events::DocProc>(doc_events::kWillSave, document);
  if (!IsOpen(*this, document)) {
    error = "the document is not open";
  } else if (qw::WinPathToNative(path, &native)) {
    if (Object(document)->handler) {
      saved = SaveThroughHandler(document, native, &error);
    } else {
      saved = pdf::SaveDocument(Object(document)->parser->doc.get(), native, &error);
    }
  }
  if (!saved) {
    Note("doc.SaveFailed " + qw::WideToUtf8(path) + ": " + error);
    return false;
  }
  native = Canonical(native);
  {
    std::lock_guard lock(mutex_);
    for (auto& open : documents_) {
      if (open.document == document) {
        open.path = path;
        open.nativePath = native;
      }
    }
  }
  Object(document)->modified = false;
  Note("doc.Save " + qw::WideToUtf8(path));
  afterWrite();
  if (IsOpen(*this, document)) {
    RaiseDocEvent<doc_events::DidSaveProc>(doc_events::kDidSave, document, int32_t{0}, int32_t{0});
  }
  return true;
}

HostDocument Host::AddDocument(const std::u16string& path, const std::string& nativePath, void* parser) {
  auto* object = new DocumentObject(static_cast<pdf::Parser*>(parser));
  OpenDocument open{reinterpret_cast<HostDocument>(object), path, nativePath};
  {
    std::lock_guard lock(mutex_);
    documents_.push_back(open);
    activeDocument_ = open.document;
  }
  CountHandle(kDocumentKind, +1);
  return open.document;
}

std::vector<HostDocument> Host::OpenDocuments() {
  std::lock_guard lock(mutex_);
  std::vector<HostDocument> result;
  for (const auto& open : documents_) result.push_back(open.document);
  return result;
}

HostDocument Host::ActiveDocument() {
  std::lock_guard lock(mutex_);
  return activeDocument_;
}

void Host::SetActiveDocument(HostDocument document) {
  if (document && !IsOpen(*this, document)) {
    HandleError(std::string("SetActiveDocument of a dead ") + kDocumentKind);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    activeDocument_ = document;
  }
  AnnounceActiveDocument();
}

void Host::AnnounceActiveDocument() {
  HostDocument previous = nullptr;
  HostDocument current = nullptr;
  {
    std::lock_guard lock(mutex_);
    current = activeDocument_;
    previous = announcedActive_;
    if (previous == current) return;
    announcedActive_ = current;
  }
  if (previous && IsOpen(*this, previous)) RaiseDocEvent<doc_events::DocProc>(doc_events::kDeactivate, previous);
  if (current && IsOpen(*this, current)) RaiseDocEvent<doc_events::DocProc>(doc_events::kActivate, current);
}

void Host::EditDocument(HostDocument document) {
  if (!CheckDocument(document, "EditDocument")) return;
  Object(document)->modified = true;
  Note("doc.Edit " + qw::WideToUtf8(DocumentPath(document)));
  RaiseDocEvent<doc_events::DocProc>(doc_events::kDidChange, document);
}

bool Host::CloseDocument(HostDocument document) {
  if (!document || !IsOpen(*this, document)) {
    HandleError(std::string("CloseDocument of a ") + (document ? "dead " : "null ") + kDocumentKind);
    return false;
  }
  DocumentObject* object = Object(document);
  // A close asked for from inside the close events is the same close.
  if (object->closing) return false;
  object->closing = true;
  bool wasActive = false;
  {
    std::lock_guard lock(mutex_);
    if (announcedActive_ == document) {
      announcedActive_ = nullptr;
      wasActive = true;
    }
  }
  if (wasActive) RaiseDocEvent<doc_events::DocProc>(doc_events::kDeactivate, document);
  RaiseDocEvent<doc_events::DocProc>(doc_events::kStopRevocation, document);
  RaiseDocEvent<doc_events::WillCloseProc>(doc_events::kWillClose, document, int32_t{1});
  void* client = nullptr;
  if (auto close = HandlerSlot<file_handler::CloseProc>(document, file_handler::kClose, &client)) {
    close(client, document);
  }
  // The handle is still open for lookups while the did-close event runs.
  RaiseDocEvent<doc_events::DocProc>(doc_events::kDidClose, document);
  const bool forgotten = ForgetDocument(document);
  // The document that comes to the front hears of it.
  AnnounceActiveDocument();
  return forgotten;
}

bool Host::ForgetDocument(HostDocument document) {
  std::u16string path;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(documents_.begin(), documents_.end(),
                           [document](const OpenDocument& open) { return open.document == document; });
    if (it != documents_.end()) {
      found = true;
      path = it->path;
      documents_.erase(it);
      // The most recently opened of the others comes to the front.
      if (activeDocument_ == document) activeDocument_ = documents_.empty() ? nullptr : documents_.back().document;
      if (announcedActive_ == document) announcedActive_ = nullptr;
    }
  }
  if (!found) {
    HandleError(std::string("CloseDocument of a ") + (document ? "dead " : "null ") + kDocumentKind);
    return false;
  }
  Note("doc.Close " + qw::WideToUtf8(path));
  ui::ForgetDocumentBars(document);
  CountHandle(kDocumentKind, -1);
  DropDocumentView(document);
  if (Object(document)->parser->doc) DropPageRaster(Object(document)->parser->doc.get());
  delete reinterpret_cast<DocumentObject*>(document);
  return true;
}

void Host::CloseAllDocuments() {
  for (;;) {
    HostDocument last = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (documents_.empty()) break;
      last = documents_.back().document;
    }
    if (!CloseDocument(last)) ForgetDocument(last);
  }
}

std::u16string Host::DocumentPath(HostDocument document) {
  std::lock_guard lock(mutex_);
  for (const auto& open : documents_) {
    if (open.document == document) return open.path;
  }
  return {};
}

bool Host::DocumentAllowsJavaScript(HostDocument document) {
  std::lock_guard lock(mutex_);
  for (const auto& open : documents_) {
    if (open.document == document) return Object(document)->javaScriptAllowed;
  }
  return false;
}

HostPdfDoc Host::PdfDocumentOf(HostDocument document) {
  std::lock_guard lock(mutex_);
  for (const auto& open : documents_) {
    if (open.document == document) return reinterpret_cast<HostPdfDoc>(Object(document)->parser->doc.get());
  }
  return nullptr;
}

std::vector<std::u16string> Host::OpenedPaths() {
  std::lock_guard lock(mutex_);
  return openedPaths_;
}

std::u16string Host::DocumentHeaderText(HostDocument document) {
  std::lock_guard lock(mutex_);
  for (const auto& open : documents_) {
    if (open.document == document) return Object(document)->headerText;
  }
  return {};
}

std::vector<SaveAsTypeOffer> Host::SaveAsTypesFor(HostDocument document) {
  std::vector<SaveAsTypeOffer> offers;
  if (!IsOpen(*this, document)) return offers;
  for (const void* table : CallableTables(kSaveAsTypeKind)) {
    if (auto offer = OfferOf(table, document)) offers.push_back(std::move(*offer));
  }
  return offers;
}

bool Host::SaveAsWithType(HostDocument document, const std::u16string& path, const std::string& typeName) {
  const auto offers = SaveAsTypesFor(document);
  if (std::none_of(offers.begin(), offers.end(),
                   [&typeName](const SaveAsTypeOffer& offer) { return offer.name == typeName; })) {
    Note("doc.SaveAsTypeNotOffered " + typeName);
    return false;
  }
  Note("doc.SaveAs kind 0");
  return SaveDocumentAs(document, path, [] {});
}

void DefineDocumentEntries(Host& host) {
  using namespace entries;
  host.Define<HostDocOpen>(&DocOpen);
  host.Define<HostAppGetActiveDoc>(&GetActiveDoc);
  host.Define<HostDocGetPdfDoc>(&DocGetPdfDoc);
  host.Define<HostDocGetFilePath>(&DocGetFilePath);
  host.Define<HostDocClose>(&DocClose);
  host.Define<HostDocSetModified>(&DocSetModified);
  host.Define<HostDocIsModified>(&DocIsModified);
  host.Define<HostDocClearModified>(&DocClearModified);
  host.Define<HostDocSetCloseState>(&DocSetCloseState);
  host.Define<HostDocQueryCloseState>(&DocQueryCloseState);
  host.Define<HostDocGetPermissionMask>(&DocGetPermissionMask);
  host.Define<HostDocSetExtendedPermissions>(&DocSetExtendedPermissions);
  host.Define<HostDocGetParser>(&DocGetParser);
  host.Define<HostDocGetWriter>(&DocGetWriter);
  host.Define<HostDocIsSecured>(&DocIsSecured);
  host.Define<HostDocGetPermissions>(&DocGetPermissions);
  host.Define<HostDocHasPermission>(&DocHasPermission);
  host.Define<HostDocSaveAs>(&DocSaveAs);
  host.Define<HostAppBeginSaveToPath>(&AppBeginSaveToPath);
  host.Define<HostAppSetSaveTarget>(&AppSetSaveTarget);
  host.Define<HostAppEndSaveToPath>(&AppEndSaveToPath);
  host.Define<HostDocHasSaveTarget>(&DocHasSaveTarget);
  host.Define<HostDocSetHeaderText>(&DocSetHeaderText);
  host.Define<HostDocEnableFeature>(&DocEnableFeature);
  host.Define<HostDocGetAccessStatus>(&DocGetAccessStatus);
  host.Define<HostDocCanChangeSecurity>(&DocCanChangeSecurity);
  host.Define<HostDocCanReplaceSecurity>(&DocCanReplaceSecurity);
  host.Define<HostDocQueryRestoreState>(&DocQueryRestoreState);
  host.Define<HostDocGetSecurityMethodName>(&DocGetSecurityMethodName);
  host.Define<HostDocIsLocked>(&DocIsLocked);
  host.Define<HostDocHasRedactionMarks>(&DocHasRedactionMarks);
  host.Define<HostDocCreateRedactedCopy>(&DocCreateRedactedCopy);
  host.Define<HostDocIsReadOnly>(&DocIsReadOnly);
}

bool Host::RemoveDocumentSecurity(HostDocument document) {
  if (!IsOpen(*this, document)) return false;
  using IsApplicableProc = int32_t (*)(void*, HostDocument);
  using RemoveProc = int32_t (*)(void*);
  for (const void* table : CallableTables("SecurityMethod")) {
    auto applies = SlotIn<IsApplicableProc>(table, 4);
    if (!applies || applies(ClientData(table), document) != 1) continue;
    auto remove = SlotIn<RemoveProc>(table, 8);
    const bool removed = remove && remove(ClientData(table)) == 1;
    Note(std::string("doc.RemoveSecurity ") + (removed ? "done" : "refused"));
    return removed;
  }
  return true;
}

DocumentState Host::GetDocumentState(HostDocument document) {
  if (!IsOpen(*this, document)) return {};
  return Object(document)->state;
}

void Host::SetDocumentState(HostDocument document, const DocumentState& state) {
  if (!IsOpen(*this, document)) {
    HandleError("SetDocumentState of a document that is not open");
    return;
  }
  Object(document)->state = state;
}

std::string Host::LastOpenError() {
  std::lock_guard lock(mutex_);
  return lastOpenError_;
}

}  // namespace qhost
