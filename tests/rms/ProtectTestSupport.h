// Pieces of the protect-save-open round trip shared by the tests (and the
// benchmark) that protect real files with a licence of the RMS client
// stand-in: the licensing services, the licence and its author's key, the
// protect flow and reading a document back. The client must be loaded.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ExtServiceTestSupport.h"
#include "LiveService.h"
#include "MsipcInstall.h"
#include "host/pdf_handlers.h"
#include "rms/CryptHandler.h"
#include "rms/EncryptionDict.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsSecurityContext.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace rmstest {

inline const char16_t* const kAuthor = u"author@example.com";
inline const char16_t* const kReader = u"reader@example.com";
inline const char16_t* const kStranger = u"stranger@example.com";

inline void SetUser(const char16_t* principal) { qw::SetSetting("USER_PRINCIPAL", qw::WideToUtf8(principal)); }

// The extended-policy service on the loopback and the client's licensing
// service beside it with the issuer "Live" at that host.
struct Services {
  std::unique_ptr<itest::LiveService> live;
  exttest::TestDirs dirs;
  std::string rmsDir;
  std::u16string licensingUrl;

  // `name` keeps the folders of one user apart; `msipcAdmin` is the
  // client's administration command.
  bool Start(const std::string& name, const std::string& msipcAdmin) {
    setenv("no_proxy", "127.0.0.0/8,localhost", 1);
    setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
    dirs = exttest::MakeTestDirs(name);
    live = std::make_unique<itest::LiveService>(dirs.state);
    if (!live->Started()) return false;
    const std::u16string url = live->Url();
    licensingUrl = url.substr(0, url.find(u"/qxrmsext/")) + u"/licensing";
    rmsDir = qw::GetSetting("STATE_DIR") + "/" + name + "-service";
    qw::SetSetting("MSIPC_SERVICE_DIR", rmsDir);
    // A fresh service on every start: one left by an earlier start in this
    // process (a repeated run) already holds the issuer.
    qtest::RunMsipcAdmin(msipcAdmin, rmsDir, "init --force");
    qtest::RunMsipcAdmin(msipcAdmin, rmsDir, "add-issuer Live " + qw::WideToUtf8(licensingUrl));
    return true;
  }
  void Stop() {
    if (live) live->Stop();
    live.reset();
  }
};

// A licence the author signed granting the reader `rights`; owns its bytes.
struct Licence {
  Licence() = default;
  ~Licence() {
    if (bytes) HostByteStringDestroy(bytes);
  }
  Licence(const Licence&) = delete;
  Licence& operator=(const Licence&) = delete;
  BStr bytes = nullptr;
  std::u16string contentId;  // filled by the tests that read it
};

inline void MakeLicence(const std::u16string& licensingUrl, const std::vector<std::u16string>& rights,
                        Licence& licence) {
  SetUser(kAuthor);
  IPC_TEMPLATE_ISSUER issuer{{licensingUrl.c_str(), nullptr}, u"Live"};
  RightsPolicy* made = nullptr;
  ASSERT_EQ(CreateRightsPolicyFromScratch(&made, &issuer), S_OK);
  std::unique_ptr<RightsPolicy> policy(made);
  ASSERT_EQ(policy->SetOwner(kUserTypeEmail, kAuthor), 0);
  for (const auto& right : rights) ASSERT_EQ(policy->GrantUserRight(kReader, right.c_str()), 0);
  policy->AddDescriptor(1033, u"Board papers", u"Board only", u"Live");
  IPC_KEY_HANDLE authorKey = nullptr;
  ASSERT_EQ(policy->Serialize(&licence.bytes, &authorKey), S_OK);
  ASSERT_NE(licence.bytes, nullptr);
  rmsclient::IpcCloseHandle(authorKey);
}

// The author's key of the licence, as the protect flow holds it.
inline IPC_KEY_HANDLE AuthorKey(BStr bytes) {
  SetUser(kAuthor);
  IPC_BUFFER buffer{const_cast<char*>(HostByteStringGetCStr(bytes)),
                    static_cast<DWORD>(HostByteStringGetLength(bytes))};
  IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr, nullptr, nullptr};
  IPC_KEY_HANDLE key = nullptr;
  EXPECT_EQ(rmsclient::IpcGetKey(&buffer, 0, &prompt, nullptr, &key), S_OK);
  return key;
}

inline std::string ReadFile(const std::string& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
    std::fclose(file);
  }
  return bytes;
}

// The decoded content of a page.
inline std::string PageContent(HostPdfDoc pdf, int index) {
  PdfDict page = HostPdfDocGetPage(pdf, index);
  if (!page) return "<no page>";
  PdfStream contents = HostPdfDictGetStream(page, "Contents");
  if (!contents) return "<no contents>";
  PdfStreamAcc acc = HostPdfStreamAccNew();
  std::string data;
  if (HostPdfStreamAccLoadAllData(acc, contents, 0, 0, 0))
    data.assign(reinterpret_cast<const char*>(HostPdfStreamAccGetData(acc)), HostPdfStreamAccGetSize(acc));
  HostPdfStreamAccDestroy(acc);
  return data;
}

// The protect flow on the file `plain`: the licence's dictionary in the
// trailer, the shared crypt handler with the author's key on the writer,
// then a save to `target` (both host paths), under the module's own filter
// or, with `ownFilter` 0, under "MicrosoftIRMServices".
inline void ProtectFile(const std::u16string& plain, const std::u16string& target, BStr licence, IPC_KEY_HANDLE key,
                        bool redaction = false, int32_t ownFilter = 1) {
  HostDocument doc = HostDocOpen(plain.c_str(), nullptr, FALSE, FALSE);
  ASSERT_NE(doc, nullptr);
  HostPdfDoc pdf = HostDocGetPdfDoc(doc);
  RmsSecurityData data;
  data.SetLicense(licence);
  data.SetV(5);
  data.SetIrmVersion(2);
  PdfDict dict = HostPdfDictNew();
  theApp.m_redactionMode = redaction ? 1 : 0;
  ASSERT_EQ(data.WriteEncryptDict(&dict, ownFilter, nullptr), 0);
  theApp.m_redactionMode = 0;
  const uint32_t number = HostPdfDocAddObject(pdf, reinterpret_cast<PdfObject>(dict));
  ASSERT_NE(number, 0u);
  HostPdfDictSetAtReference(HostPdfParserGetTrailer(HostPdfDocGetParser(pdf)), "Encrypt", pdf, number);

  RmsEncryptContext state{};
  ASSERT_EQ(PrepareStreamState(&state, key), S_OK);
  state.ownFilter = ownFilter;
  CryptHandlerCallbacks crypt{};
  crypt.header.size = sizeof(CryptHandlerCallbacks);
  crypt.clientData = &state;
  FillCryptHandlerCallbacks(&crypt);
  PdfWriter writer = HostDocGetWriter(doc);
  void* handle = HostPdfWriterSetCryptHandler(writer, dict, &crypt, TRUE);
  EXPECT_NE(handle, nullptr);
  CHostWideString path(target.c_str(), -1);
  EXPECT_EQ(HostDocSaveAs(doc, path, nullptr, nullptr, 0, 0), 0);
  HostPdfWriterReleaseCryptHandler(writer, handle);
  HostPdfObjectRelease(reinterpret_cast<PdfObject>(dict));
  HostDocClose(doc, 0, 0, 0);
  ReleaseStreamState(&state);
}

}  // namespace rmstest
