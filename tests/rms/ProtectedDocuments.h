// Protected documents whose licences carry watermark profiles, opened through
// the host as a reader opens them: the RMS client stand-in with its
// licensing service and the extended-policy service on the loopback, the
// plug-in's tables registered as Init registers them, plain PDFs of pages of
// any size and rotation, and the protect flow of the RMS tests. The client,
// once loaded, stays in its process: cases run in forked children.
#pragma once

#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "CoverTestSupport.h"
#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "ProtectTestSupport.h"
#include "rms/CQSDataProcess.h"
#include "rms/LicenceAppData.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"

namespace protecttest {

inline std::string BesideTheTests(const std::string& program) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / program).string();
}

// The services of the test program, started by its first suite.
inline rmstest::Services& Services() {
  static rmstest::Services services;
  return services;
}
inline void StartServices(const std::string& name) {
  ASSERT_TRUE(Services().Start(name, BesideTheTests("msipcadmin")));
  qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
}
inline void ServiceAdmin(std::vector<std::string> args) {
  args.push_back("--state");
  args.push_back(Services().dirs.state);
  const exttest::ToolRun run = exttest::RunTool(args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
}

// In the child: the client and the plug-in's document, print, file and
// security handlers registered.
inline void StartPlugin() {
  covertest::StartPluginAsInit();
  HostAppRegisterPrintEventHandler(theApp.m_printEventCallbacks);
}

// A wide text as the licence's application data carries it.
inline std::u16string Encoded(const std::u16string& text) {
  CHostWideString value;
  CQSDataProcess::EncodeDataW(text.data(), static_cast<uint32_t>(text.size() * sizeof(char16_t)), value);
  return value.Text() ? value.Text() : u"";
}

// A licence the author signed for the reader (VIEW and PRINT) carrying the
// profiles by name, and the extended policy `rightInfo` when not empty.
inline void MakeLicence(const std::vector<std::pair<std::u16string, std::u16string>>& profiles,
                        const std::u16string& rightInfo, rmstest::Licence& licence) {
  rmstest::SetUser(rmstest::kAuthor);
  IPC_TEMPLATE_ISSUER issuer{{Services().licensingUrl.c_str(), nullptr}, u"Live"};
  RightsPolicy* made = nullptr;
  ASSERT_EQ(CreateRightsPolicyFromScratch(&made, &issuer), S_OK);
  std::unique_ptr<RightsPolicy> policy(made);
  ASSERT_EQ(policy->SetOwner(kUserTypeEmail, rmstest::kAuthor), 0);
  for (const char16_t* right : {u"VIEW", u"PRINT"}) ASSERT_EQ(policy->GrantUserRight(rmstest::kReader, right), 0);
  policy->AddDescriptor(1033, u"Board papers", u"Board only", u"Live");
  for (const auto& [name, profile] : profiles) {
    ASSERT_EQ(policy->AddAppData((kDynamicWatermarkPrefix + name).c_str(), Encoded(profile).c_str(), 0), 0);
  }
  if (!rightInfo.empty()) {
    const std::u16string text = u"<?xml version=\"1.0\" encoding=\"UTF-8\"?><QXRMSRightExt version=\"1.0\"><RightInfo>" +
                                rightInfo + u"</RightInfo></QXRMSRightExt>";
    ASSERT_EQ(policy->AddAppData(kExtendedPolicyName, Encoded(text).c_str(), 0), 0);
  }
  IPC_KEY_HANDLE authorKey = nullptr;
  ASSERT_EQ(policy->Serialize(&licence.bytes, &authorKey), S_OK);
  CHostWideString id;
  ASSERT_EQ(policy->ReadContentId(licence.bytes, authorKey, id), S_OK);
  licence.contentId = id.Text() ? id.Text() : u"";
  rmsclient::IpcCloseHandle(authorKey);
}

struct PageShape {
  float width = 612;
  float height = 792;
  int rotate = 0;
};
inline std::vector<PageShape> Letters(int count) { return std::vector<PageShape>(static_cast<size_t>(count)); }

// A plain PDF of those pages, each with a grey frame and its number, and an
// Info title unless `title` is empty.
inline void MakePdf(const std::string& path, const std::vector<PageShape>& pages, const std::string& title = "") {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  QPDFObjectHandle font = pdf.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  for (size_t i = 0; i < pages.size(); ++i) {
    const PageShape& shape = pages[i];
    const std::string w = std::to_string(shape.width), h = std::to_string(shape.height);
    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 " + w + " " + h + "] /Rotate " + std::to_string(shape.rotate) + " >>"));
    QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", QPDFObjectHandle::newDictionary());
    resources.getKey("/Font").replaceKey("/F1", font);
    page.replaceKey("/Resources", resources);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(
                                     &pdf, "0.6 g 20 20 " + std::to_string(shape.width - 40) + " " +
                                               std::to_string(shape.height - 40) + " re S 0 g BT /F1 14 Tf 40 40 Td (Page " +
                                               std::to_string(i + 1) + ") Tj ET"));
    helper.addPage(page, false);
  }
  if (!title.empty()) {
    QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
    info.replaceKey("/Title", QPDFObjectHandle::newString(title));
    pdf.getTrailer().replaceKey("/Info", info);
  }
  QPDFWriter writer(pdf, path.c_str());
  writer.setStaticID(true);
  writer.write();
}

// The author protects the plain file into `target` (host paths).
inline void Protect(const std::u16string& plain, const std::u16string& target, const rmstest::Licence& licence) {
  IPC_KEY_HANDLE key = rmstest::AuthorKey(licence.bytes);
  ASSERT_NE(key, nullptr);
  rmstest::ProtectFile(plain, target, licence.bytes, key);
  rmsclient::IpcCloseHandle(key);
}

}  // namespace protecttest
