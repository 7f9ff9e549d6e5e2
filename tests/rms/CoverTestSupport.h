// Pieces shared by the tests of the protected save and of the cover
// document: plain fixtures, the administrator's values, one run of the
// encrypting save and what a cover says about itself, read through the
// host's parser and payload reader and, independently, through qpdf.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "PluginBond.h"
#include "ProtectTestSupport.h"
#include "ScopedSetting.h"
#include "host/host.h"
#include "host/pdf_handlers.h"
#include "rms/CryptHandler.h"
#include "rms/EncryptionDict.h"
#include "rms/FileEncryptor.h"
#include "rms/RmsClientLoader.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace covertest {

inline std::string PageText(int page) {
  return "BT /F1 18 Tf 72 700 Td (Original page " + std::to_string(page) + ") Tj ET";
}

// A plain PDF of `pages` text pages with an Info title.
inline void MakePlainPdf(const std::string& path, int pages, const std::string& title = "Plain title") {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  QPDFObjectHandle font = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  for (int i = 0; i < pages; ++i) {
    QPDFObjectHandle page =
        pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] >>"));
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", QPDFObjectHandle::newDictionary());
    resources.getKey("/Font").replaceKey("/F1", font);
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, PageText(i + 1)));
    helper.addPage(page, false);
  }
  QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
  info.replaceKey("/Title", QPDFObjectHandle::newString(title));
  pdf.getTrailer().replaceKey("/Info", info);
  QPDFWriter writer(pdf, path.c_str());
  writer.setStaticID(true);
  writer.write();
}

// With the RMS client loaded: a plain PDF of `pages` pages at `plain`
// (native path) protected into `target` (host path) with a licence the
// author signed granting the reader `rights`.
inline void MakeProtectedPdf(const std::u16string& licensingUrl, const std::string& plain, const std::u16string& target,
                             int pages, rmstest::Licence& licence, const std::vector<std::u16string>& rights = {u"VIEW"}) {
  rmstest::MakeLicence(licensingUrl, rights, licence);
  IPC_KEY_HANDLE key = rmstest::AuthorKey(licence.bytes);
  ASSERT_NE(key, nullptr);
  MakePlainPdf(plain, pages);
  rmstest::ProtectFile(qw::NativePathToWin(plain), target, licence.bytes, key);
  rmsclient::IpcCloseHandle(key);
}

// ---- the administrator's values under RMS\Preferences, read by Init
inline void SetAdminValue(const WCHAR* name, DWORD value) {
  qtest::ScopedSetting writable("MACHINE_WRITABLE", "1");
  const std::u16string key = std::u16string(qhost::Host::kManagedRegistryRoot) + u"\\RMS\\Preferences";
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(handle);
}
inline void ClearAdminValues() {
  qtest::ScopedSetting writable("MACHINE_WRITABLE", "1");
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, qhost::Host::kManagedRegistryRoot);
}
// Administrator values (-1: not set) and user preferences, then Init's read.
struct Preferences {
  int adminEncryptMetadata = -1;
  int userEncryptMetadata = 0;
  int adminSaveAsCopyName = -1;
  int userSaveAsCopyName = 0;
  int useMicrosoftIrmV1 = -1;
};
inline void ApplyPreferences(const Preferences& p) {
  ClearAdminValues();
  if (p.adminEncryptMetadata != -1) SetAdminValue(u"EncryptMetadata", static_cast<DWORD>(p.adminEncryptMetadata));
  if (p.adminSaveAsCopyName != -1) SetAdminValue(u"SaveAsCopyName", static_cast<DWORD>(p.adminSaveAsCopyName));
  if (p.useMicrosoftIrmV1 != -1) SetAdminValue(u"UseMicrosoftIRMV1", static_cast<DWORD>(p.useMicrosoftIrmV1));
  HostAppSetPrefInt("RMS\\Setting", "EncryptMetadata", p.userEncryptMetadata);
  HostAppSetPrefInt("RMS\\Setting", "SaveAsCopyName", p.userSaveAsCopyName);
  ASSERT_TRUE(theApp.LoadAdminPreferences());
}

// In a child process: the RMS client, the transport library, the plug-in's
// strings and record arrays, and its tables registered as Init registers
// them (document events, both file handlers, both security handlers).
inline void StartPluginAsInit() {
  ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
  ASSERT_TRUE(theApp.LoadWebServiceLibrary());
  ASSERT_TRUE(qtest::RegisterTablesAsInit());
}

// The shared crypt table, as Init makes it; restores what was there.
struct SharedCryptTable {
  SharedCryptTable() {
    table.header.size = sizeof(CryptHandlerCallbacks);
    FillCryptHandlerCallbacks(&table);
    previous = theApp.m_cryptHandlerCallbacks;
    theApp.m_cryptHandlerCallbacks = &table;
  }
  ~SharedCryptTable() { theApp.m_cryptHandlerCallbacks = previous; }
  SharedCryptTable(const SharedCryptTable&) = delete;
  SharedCryptTable& operator=(const SharedCryptTable&) = delete;
  CryptHandlerCallbacks table{};
  CryptHandlerCallbacks* previous = nullptr;
};

// The protect flow's part before the pipeline: the licence's dictionary
// and the author's key in a stream state, then EncryptPdf of the open
// document to `target`.
inline int32_t EncryptOpenDocument(HostDocument doc, const std::u16string& target, BStr licence, IPC_KEY_HANDLE key,
                                   int32_t ownFilter) {
  RmsSecurityData data;
  data.SetLicense(licence);
  data.SetV(5);
  data.SetIrmVersion(2);
  PdfDict dict = HostPdfDictNew();
  EXPECT_EQ(data.WriteEncryptDict(&dict, ownFilter, nullptr), 0);
  RmsEncryptContext state{};
  EXPECT_EQ(PrepareStreamState(&state, key), S_OK);
  state.ownFilter = ownFilter;
  const int32_t result = CQIPCFileEncryptor::EncryptPdf(doc, dict, &state, target.c_str(), nullptr);
  EXPECT_EQ(CQIPCFileEncryptor::ProviderTableCount(), 0u) << "the save's provider tables went with it";
  EXPECT_EQ(state.targetPath, nullptr) << "the context names no released string";
  EXPECT_EQ(theApp.m_cryptHandlerCallbacks ? theApp.m_cryptHandlerCallbacks->clientData : nullptr, nullptr);
  HostPdfObjectRelease(reinterpret_cast<PdfObject>(dict));
  ReleaseStreamState(&state);
  return result;
}

// What the host's parser and payload reader find in a cover.
struct CoverInfo {
  int parse = -1;  // the parser's result
  int kind = -1;   // 0 no cover, 1 classic, 2 embedded payload
  std::u16string filterName;
  float filterVersion = 0;
  std::u16string fileName;
  uint32_t payloadSize = 0;
  std::string type;  // classic: the Wrapper dictionary's entries
  int version = 0;
  int wrapperOffset = 0;
  std::string application;
  std::string description;
};

inline std::string DictString(PdfDict dict, const char* key) {
  CHostByteString text;
  if (!dict || !HostPdfDictGetString(dict, key, text)) return "";
  return std::string(HostByteStringGetCStr(text), static_cast<size_t>(HostByteStringGetLength(text)));
}

inline CoverInfo ReadCover(const std::u16string& path) {
  CoverInfo info;
  PdfParser parser = HostPdfParserNew();
  info.parse = HostPdfParserStartParse(parser, path.c_str(), 0);
  HostPdfDoc doc = info.parse == 0 ? HostPdfParserGetDocument(parser) : nullptr;
  if (doc) {
    PayloadReader reader = HostPayloadReaderNew(doc);
    info.kind = HostPayloadReaderGetKind(reader);
    if (info.kind == 2) {
      CHostWideString name;
      HostPayloadReaderGetCryptFilter(reader, name, &info.filterVersion);
      info.filterName = name.Text();
      CHostWideString file;
      HostPayloadReaderGetFileName(reader, file);
      info.fileName = file.Text();
      info.payloadSize = HostPayloadReaderGetPayloadSize(reader);
    }
    HostPayloadReaderDestroy(reader);
    if (info.kind == 1) {
      PdfDict wrapper = HostPdfDictGetDict(HostPdfParserGetTrailer(parser), "Wrapper");
      info.type = DictString(wrapper, "Type");
      info.version = wrapper ? HostPdfDictGetInteger(wrapper, "Version") : 0;
      info.wrapperOffset = wrapper ? HostPdfDictGetInteger(wrapper, "WrapperOffset") : 0;
      info.application = DictString(wrapper, "Application");
      info.description = DictString(wrapper, "Description");
    }
  }
  HostPdfParserDestroy(parser);
  return info;
}

// The encryption dictionary of an encrypted PDF's bytes, read by qpdf with
// the trailer's key renamed (qpdf knows only the standard filter).
inline QPDFObjectHandle EncryptDictOf(QPDF& pdf, std::string* bytes) {
  const size_t at = bytes->rfind("/Encrypt");
  if (at == std::string::npos) return QPDFObjectHandle::newNull();
  bytes->replace(at, 8, "/Encrypx");
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("payload", bytes->data(), bytes->size());
  return pdf.getTrailer().getKey("/Encrypx");
}

// The decoded content of every page of a plain PDF, read by qpdf.
inline std::vector<std::string> QpdfPageContents(const std::string& path) {
  std::vector<std::string> contents;
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processFile(path.c_str());
  for (QPDFObjectHandle page : pdf.getAllPages()) {
    QPDFObjectHandle stream = page.getKey("/Contents");
    std::string text;
    if (stream.isStream()) {
      const auto data = stream.getStreamData(qpdf_dl_generalized);
      text.assign(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    }
    contents.push_back(text);
  }
  return contents;
}

// Files in `folder` whose names contain `part`.
inline std::vector<std::string> FilesContaining(const std::string& folder, const std::string& part) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos) names.push_back(name);
  }
  return names;
}

}  // namespace covertest
