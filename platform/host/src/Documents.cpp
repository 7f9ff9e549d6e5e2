// The host's open documents. A document is a PDF file the host parsed; its
// parser owns the PDF document. The host's list is the live set: a handle
// is only ever compared with it, and its object is freed on close.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Handles.h"
#include "PdfModel.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace qhost {
namespace {

constexpr const char* kDocumentKind = "HostDocument";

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
  return pdf::IsSecured(Object(document)->parser->doc.get());
}
uint32_t DocGetPermissions(HostDocument document) {
  if (!CheckDocument(document, "HostDocGetPermissions") || !Object(document)->parser->doc) return 0;
  return pdf::Permissions(Object(document)->parser->doc.get());
}
BOOL DocHasPermission(HostDocument document, uint32_t bit) {
  if (!CheckDocument(document, "HostDocHasPermission") || !Object(document)->parser->doc) return FALSE;
  return (pdf::Permissions(Object(document)->parser->doc.get()) & bit) != 0;
}
int32_t DocSaveAs(HostDocument document, WStr path, PostSaveProc proc, void* data, int32_t, int32_t) {
  auto* target = WideStrings().Get(path, "HostDocSaveAs");
  if (!CheckDocument(document, "HostDocSaveAs") || !target) return 1;
  if (!Host::Instance().SaveDocument(document, target->text)) return 1;
  if (proc) proc(document, path, data);
  return 0;
}

}  // namespace

HostDocument Host::OpenDocumentFile(const WCHAR* path) {
  if (!path) {
    HandleError("HostDocOpen without a path");
    return nullptr;
  }
  const std::u16string winPath(path);
  {
    std::lock_guard lock(mutex_);
    openedPaths_.push_back(winPath);
  }
  std::string native;
  std::error_code ec;
  if (!qw::WinPathToNative(winPath, &native) || !std::filesystem::is_regular_file(native, ec)) {
    Note("doc.OpenFailed " + qw::WideToUtf8(winPath));
    return nullptr;
  }
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(native, ec);
  if (!ec) native = canonical.string();
  {
    // A file already open is not opened twice: its document comes to the front.
    std::lock_guard lock(mutex_);
    for (const auto& open : documents_) {
      if (open.nativePath == native) {
        activeDocument_ = open.document;
        Note("doc.Activate " + qw::WideToUtf8(open.path));
        return open.document;
      }
    }
  }
  std::string bytes;
  {
    std::ifstream file(native, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  auto* parser = pdf::NewParser();
  pdf::TrackParser(parser, true);
  const int32_t status = pdf::ParseBytes(parser, std::move(bytes), native);
  std::string error = "not a PDF file";
  bool opened = status == pdf::kParseOk;
  if (status == pdf::kParseNeedsHandler) opened = pdf::OpenThroughSecurityHandler(parser->doc.get(), &error);
  pdf::TrackParser(parser, false);
  if (!opened) {
    pdf::DestroyParser(parser);
    Note("doc.OpenFailed " + qw::WideToUtf8(winPath) + ": " + error);
    return nullptr;
  }
  Note("doc.Open " + qw::WideToUtf8(winPath));
  return AddDocument(winPath, native, parser);
}

HostDocument Host::OpenDocumentForTest(const std::u16string& path) {
  return AddDocument(path, {}, pdf::NewEmptyParser());
}

bool Host::SaveDocument(HostDocument document, const std::u16string& path) {
  std::string native;
  std::string error = "not a local path";
  bool saved = false;
  if (IsOpen(*this, document) && qw::WinPathToNative(path, &native)) {
    saved = pdf::SaveDocument(Object(document)->parser->doc.get(), native, &error);
  }
  if (!saved) {
    Note("doc.SaveFailed " + qw::WideToUtf8(path) + ": " + error);
    return false;
  }
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(native, ec);
  if (!ec) native = canonical.string();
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
  std::lock_guard lock(mutex_);
  activeDocument_ = document;
}

bool Host::CloseDocument(HostDocument document) {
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
    }
  }
  if (!found) {
    HandleError(std::string("CloseDocument of a ") + (document ? "dead " : "null ") + kDocumentKind);
    return false;
  }
  Note("doc.Close " + qw::WideToUtf8(path));
  CountHandle(kDocumentKind, -1);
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
    CloseDocument(last);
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
  host.Define<HostDocSetExtendedPermissions>(&DocSetExtendedPermissions);
  host.Define<HostDocGetParser>(&DocGetParser);
  host.Define<HostDocGetWriter>(&DocGetWriter);
  host.Define<HostDocIsSecured>(&DocIsSecured);
  host.Define<HostDocGetPermissions>(&DocGetPermissions);
  host.Define<HostDocHasPermission>(&DocHasPermission);
  host.Define<HostDocSaveAs>(&DocSaveAs);
}

}  // namespace qhost
