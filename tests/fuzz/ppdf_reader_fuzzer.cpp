// The ".ppdf" reader: a file the RMS client protected as a whole, opened as
// the host opens a document, so the ".ppdf" file handler has the client
// read its header, licence and content and serves the plain PDF inside.
// The first byte of an input chooses what it is: the protected file's
// bytes, or the plain content, which the author protects with a licence of
// the run before the file is opened.
#include <cstdio>
#include <memory>

#include "FuzzSupport.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "shell/HostHft.h"
#include "win32/settings.h"

namespace {

std::string g_protected;
std::string g_plain;
std::u16string g_plainWin;
std::unique_ptr<RightsPolicy> g_policy;

// The author's policy, committed to its licence handle.
std::unique_ptr<RightsPolicy> AuthorPolicy() {
  IPC_TEMPLATE_ISSUER issuer{{u"https://rms.example.com/_wmcs/licensing", nullptr}, u"Live"};
  RightsPolicy* made = nullptr;
  if (CreateRightsPolicyFromScratch(&made, &issuer) != S_OK || !made) fuzz::Fail("no policy");
  std::unique_ptr<RightsPolicy> policy(made);
  policy->GrantUserRight(u"reader@example.com", u"VIEW");
  policy->AddDescriptor(1033, u"Board papers", u"Board only", u"Live");
  BStr bytes = nullptr;
  IPC_KEY_HANDLE key = nullptr;
  if (const HRESULT hr = policy->Serialize(&bytes, &key); hr != S_OK)
    fuzz::Fail("policy not serialised: " + std::to_string(static_cast<uint32_t>(hr)));
  if (bytes) HostByteStringDestroy(bytes);
  if (key) rmsclient::IpcCloseHandle(key);
  return policy;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::StartPluginWithClient();
  g_protected = fuzz::StatePath("document.ppdf");
  g_plain = fuzz::StatePath("content.pdf");
  g_plainWin = fuzz::WinPath(g_plain);
  g_policy = AuthorPolicy();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::HandleCheck handles;
  if (data[0] & 1) {
    fuzz::WriteFile(g_plain, data + 1, size - 1);
    LPWSTR output = nullptr;
    const HRESULT hr =
        rmsclient::IpcfEncryptFile(g_plainWin.c_str(), g_policy->GetLicenseHandle(), IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE,
                                   0, nullptr, nullptr, &output);
    if (output) rmsclient::IpcFreeMemory(output);
    if (FAILED(hr)) return 0;
    // The client names its output after the input.
    std::rename(fuzz::StatePath("content.ppdf").c_str(), g_protected.c_str());
  } else {
    fuzz::WriteFile(g_protected, data + 1, size - 1);
  }
  fuzz::OpenAsTheHostDoes(g_protected);
  return 0;
}
