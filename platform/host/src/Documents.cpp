// The host's open documents. A document stands for a file the host opened;
// its content is not read here. The host's list is the live set: a handle
// is only ever compared with it, and its object is freed on close.
#include <algorithm>
#include <filesystem>

#include "Handles.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace qhost {
namespace {

constexpr const char* kDocumentKind = "HostDocument";

// The document handle is the object's address, its PDF document handle the
// address of its second field.
struct DocumentObject {
  int32_t document = 0;
  int32_t pdf = 0;
};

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
  Note("doc.Open " + qw::WideToUtf8(winPath));
  return AddDocument(winPath, native);
}

HostDocument Host::OpenDocumentForTest(const std::u16string& path) { return AddDocument(path, {}); }

HostDocument Host::AddDocument(const std::u16string& path, const std::string& nativePath) {
  auto* object = new DocumentObject();
  OpenDocument open{reinterpret_cast<HostDocument>(object), reinterpret_cast<HostPdfDoc>(&object->pdf), path,
                    nativePath};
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

HostPdfDoc Host::PdfDocumentOf(HostDocument document) {
  std::lock_guard lock(mutex_);
  for (const auto& open : documents_) {
    if (open.document == document) return open.pdf;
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
}

}  // namespace qhost
