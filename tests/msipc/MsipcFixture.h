// The fixture of the RMS client stand-in's tests: the library loaded as the
// plug-in loads it (from the folder registered in HKLM, by file name, through
// GetProcAddress), its licensing service set up with the admin command.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "StateDir.h"
#include "msipc/diagnostics.h"
#include "msipc/msipc.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace msipctest {

// The literal has its top bit set and so lies outside a signed 32-bit HRESULT; the cast turns it
// into the negative failure code that results are compared with.
inline constexpr HRESULT kValidityEnded = static_cast<HRESULT>(0x80040220u);
inline constexpr HRESULT kLicenceDamaged = static_cast<HRESULT>(0x8007000Du);
inline const char16_t* const kAuthor = u"Author@Example.com";

// One pointer per library entry, null until SetUpTestSuite binds it. The list here and the
// MSIPC_BIND list there must stay in step: an entry added only here stays null, and calling it
// crashes the test.
struct Api {
#define MSIPC_ENTRY(name) PFN_##name name = nullptr;
  MSIPC_ENTRY(IpcGetTemplateIssuerList)
  MSIPC_ENTRY(IpcGetTemplateList)
  MSIPC_ENTRY(IpcCreateLicenseFromScratch)
  MSIPC_ENTRY(IpcCreateLicenseFromTemplateID)
  MSIPC_ENTRY(IpcSetLicenseProperty)
  MSIPC_ENTRY(IpcGetLicenseProperty)
  MSIPC_ENTRY(IpcGetSerializedLicenseProperty)
  MSIPC_ENTRY(IpcSerializeLicense)
  MSIPC_ENTRY(IpcGetKey)
  MSIPC_ENTRY(IpcGetKeyProperty)
  MSIPC_ENTRY(IpcAccessCheck)
  MSIPC_ENTRY(IpcEncrypt)
  MSIPC_ENTRY(IpcDecrypt)
  MSIPC_ENTRY(IpcProtectWindow)
  MSIPC_ENTRY(IpcUnprotectWindow)
  MSIPC_ENTRY(IpcfIsFileEncrypted)
  MSIPC_ENTRY(IpcfGetSerializedLicenseFromFile)
  MSIPC_ENTRY(IpcfOpenFileOnHandle)
  MSIPC_ENTRY(IpcfReadFile)
  MSIPC_ENTRY(IpcfWriteFile)
  MSIPC_ENTRY(IpcfSetEndOfFile)
  MSIPC_ENTRY(IpcfLogicalFileRangeToRawFileRange)
  MSIPC_ENTRY(IpcfEncryptFile)
  MSIPC_ENTRY(IpcSetGlobalProperty)
  MSIPC_ENTRY(IpcGetErrorMessageText)
  MSIPC_ENTRY(IpcFreeMemory)
  MSIPC_ENTRY(IpcCloseHandle)
  MSIPC_ENTRY(MsipcGetOutstanding)
  MSIPC_ENTRY(MsipcIsWindowProtected)
  MSIPC_ENTRY(MsipcGetPromptCount)
#undef MSIPC_ENTRY
};

// Shared by all test sources that include this header, since an inline variable is one object per
// program. A non-null IpcFreeMemory also serves as the sign that the set-up has been done.
inline Api g_api;
inline std::string g_serviceDir;

// Runs the admin tool through the shell and returns its output with the error stream merged in.
// The service folder must be set first, and arguments with spaces need their own quotes. A
// non-zero exit is recorded as a test failure but does not stop the caller; if the process cannot
// be started the result is empty.
inline std::string Admin(const std::string& args) {
  const std::string cmd = std::string(MSIPCADMIN_BIN) + " --dir " + g_serviceDir + " " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The loop above has read to the end of the output, so the tool cannot be stuck on a full pipe
  // while pclose waits for it.
  EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
  return out;
}

inline void SetUser(const char16_t* principal) { qw::SetSetting("USER_PRINCIPAL", qw::WideToUtf8(principal)); }

// Tests wrap what the library gives them in Keep or Hold, and TearDown releases it and checks that
// the library counts nothing outstanding. The helpers below already do this for their own results.
class MsipcTest : public ::testing::Test {
 protected:
  // Once per program: every suite of the area shares the service and the loaded library.
  static void SetUpTestSuite() {
    // IpcFreeMemory is bound near the end of the list, so a set-up that failed earlier leaves it
    // null and this shortcut is not taken.
    if (g_api.IpcFreeMemory) return;
    g_serviceDir = qtest::StateDir() + "/msipc-service";
    qw::SetSetting("MSIPC_SERVICE_DIR", g_serviceDir);
    setenv("QUELT_USER_PRINCIPAL", "Author@Example.com", 1);
    Admin("init --sample");
    Admin("add-user reader@example.com");
    Admin("add-user stranger@example.com");

    // The value must end in a backslash because the file name is appended to it directly when the
    // library is loaded.
    const std::u16string folder = qw::NativePathToWin(MSIPC_INSTALL_DIR) + u"\\";
    // Set only around the two registry writes, then cleared, so the tests run without it.
    qw::SetSetting("MACHINE_WRITABLE", "1");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\MSIPC\\CurrentVersion", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The registry counts bytes, not characters, and a REG_SZ includes its terminator: a folder of
    // 10 characters is stored as (10 + 1) * 2 = 22 bytes.
    ASSERT_EQ(RegSetValueExW(key, u"InstallLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             static_cast<DWORD>((folder.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    qw::ClearSetting("MACHINE_WRITABLE");

    // Read back the way the plug-in does.
    WCHAR location[MAX_PATH] = {};
    DWORD size = sizeof location, type = 0;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\MSIPC\\CurrentVersion", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(RegQueryValueExW(key, u"InstallLocation", nullptr, &type, reinterpret_cast<BYTE*>(location), &size),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The module is never freed, because the pointers in g_api lead into it for the rest of the
    // program.
    HMODULE module = LoadLibraryW((std::u16string(location) + u"MSIPC.dll").c_str());
    ASSERT_NE(module, nullptr) << qw::LastModuleLoadError();
// The member, its PFN_ type and the exported name share one spelling. The ASSERT leaves
// SetUpTestSuite at the first export that is not found, so later entries stay null.
#define MSIPC_BIND(name) \
  g_api.name = reinterpret_cast<PFN_##name>(GetProcAddress(module, #name)); \
  ASSERT_NE(g_api.name, nullptr) << #name;
    MSIPC_BIND(IpcGetTemplateIssuerList)
    MSIPC_BIND(IpcGetTemplateList)
    MSIPC_BIND(IpcCreateLicenseFromScratch)
    MSIPC_BIND(IpcCreateLicenseFromTemplateID)
    MSIPC_BIND(IpcSetLicenseProperty)
    MSIPC_BIND(IpcGetLicenseProperty)
    MSIPC_BIND(IpcGetSerializedLicenseProperty)
    MSIPC_BIND(IpcSerializeLicense)
    MSIPC_BIND(IpcGetKey)
    MSIPC_BIND(IpcGetKeyProperty)
    MSIPC_BIND(IpcAccessCheck)
    MSIPC_BIND(IpcEncrypt)
    MSIPC_BIND(IpcDecrypt)
    MSIPC_BIND(IpcProtectWindow)
    MSIPC_BIND(IpcUnprotectWindow)
    MSIPC_BIND(IpcfIsFileEncrypted)
    MSIPC_BIND(IpcfGetSerializedLicenseFromFile)
    MSIPC_BIND(IpcfOpenFileOnHandle)
    MSIPC_BIND(IpcfReadFile)
    MSIPC_BIND(IpcfWriteFile)
    MSIPC_BIND(IpcfSetEndOfFile)
    MSIPC_BIND(IpcfLogicalFileRangeToRawFileRange)
    MSIPC_BIND(IpcfEncryptFile)
    MSIPC_BIND(IpcSetGlobalProperty)
    MSIPC_BIND(IpcGetErrorMessageText)
    MSIPC_BIND(IpcFreeMemory)
    MSIPC_BIND(IpcCloseHandle)
    MSIPC_BIND(MsipcGetOutstanding)
    MSIPC_BIND(MsipcIsWindowProtected)
    MSIPC_BIND(MsipcGetPromptCount)
#undef MSIPC_BIND
  }

  void SetUp() override {
    // Ends the test here if the library was not bound, before a null pointer is called.
    ASSERT_NE(g_api.IpcFreeMemory, nullptr);
    // Tests may change the user and these settings freely, because each test starts by putting
    // them back.
    SetUser(kAuthor);
    qw::ClearSetting("MSIPC_UNREACHABLE");
    qw::ClearSetting("MSIPC_EXPIRED_TEMPLATES");
    qw::ClearSetting("MSIPC_CONSENT");
    qw::ClearSetting("MSIPC_BLOCK_SIZE");
  }

  // Every test hands back everything it was given.
  void TearDown() override {
    // Handles are closed before buffers are freed. A test must not release anything it has passed
    // to Hold or Keep, or it would be released twice here.
    for (IPC_HANDLE h : handles_) EXPECT_EQ(g_api.IpcCloseHandle(h), S_OK);
    for (void* b : buffers_) EXPECT_EQ(g_api.IpcFreeMemory(b), S_OK);
    // The counts start at 99 so that a call that reports success without writing them cannot pass
    // for zero.
    DWORD buffers = 99, handles = 99;
    ASSERT_EQ(g_api.MsipcGetOutstanding(&buffers, &handles), S_OK);
    EXPECT_EQ(buffers, 0u);
    EXPECT_EQ(handles, 0u);
  }

  // Registers a buffer for IpcFreeMemory in TearDown and returns it unchanged, so a call's result
  // can be wrapped in place. The const is cast away because the list holds plain void pointers.
  template <typename T>
  T* Keep(T* buffer) {
    buffers_.push_back(const_cast<void*>(static_cast<const void*>(buffer)));
    return buffer;
  }
  // The counterpart of Keep for handles, which TearDown gives to IpcCloseHandle.
  template <typename T>
  T Hold(T handle) {
    handles_.push_back(handle);
    return handle;
  }

  IPC_PROMPT_CONTEXT Prompt(DWORD flags = IPC_PROMPT_FLAG_SILENT) {
    IPC_PROMPT_CONTEXT p{};
    p.size = sizeof p;
    p.flags = flags;
    return p;
  }

  IPC_TEMPLATE_ISSUER_LIST* Issuers() {
    IPC_PROMPT_CONTEXT p = Prompt();
    IPC_TEMPLATE_ISSUER_LIST* list = nullptr;
    EXPECT_EQ(g_api.IpcGetTemplateIssuerList(nullptr, 0, &p, &list), S_OK);
    return Keep(list);
  }

  // Uses the first issuer, so the service must have at least one. The issuer list stays allocated
  // until TearDown.
  IPC_LICENSE_HANDLE Scratch() {
    IPC_TEMPLATE_ISSUER_LIST* issuers = Issuers();
    IPC_LICENSE_HANDLE h = nullptr;
    EXPECT_EQ(g_api.IpcCreateLicenseFromScratch(&issuers->entries[0], 0, &h), S_OK);
    return Hold(h);
  }

  void Grant(IPC_LICENSE_HANDLE h, std::vector<std::pair<IPC_USER, std::vector<LPCWSTR>>> users) {
    // The list is a header followed by a variable number of entries, so it is built in a byte
    // buffer sized for the user count. The entries only point at the rights arrays in users, which
    // lives until the call returns.
    std::vector<unsigned char> mem(IpcListSize<IPC_USER_RIGHTS_LIST>(static_cast<DWORD>(users.size())));
    auto* list = reinterpret_cast<IPC_USER_RIGHTS_LIST*>(mem.data());
    // This is the size of the declared structure, not of the whole buffer; count tells how many
    // entries follow.
    list->size = sizeof(IPC_USER_RIGHTS_LIST);
    list->count = static_cast<DWORD>(users.size());
    for (size_t i = 0; i < users.size(); ++i)
      list->entries[i] = {users[i].first, static_cast<DWORD>(users[i].second.size()), users[i].second.data()};
    ASSERT_EQ(g_api.IpcSetLicenseProperty(h, IPC_LICENSE_PROP_USER_RIGHTS, FALSE, list), S_OK);
  }

  // Serialises with flags 0; the licence bytes and the author's key.
  IPC_BUFFER* Serialize(IPC_LICENSE_HANDLE h, IPC_KEY_HANDLE* key = nullptr) {
    IPC_PROMPT_CONTEXT p = Prompt(0);
    IPC_BUFFER* bytes = nullptr;
    IPC_KEY_HANDLE k = nullptr;
    EXPECT_EQ(g_api.IpcSerializeLicense(h, IPC_SERIALIZE_SOURCE_LICENSE_HANDLE, 0, &p, &k, &bytes), S_OK);
    // The key is held even when the caller did not ask for it, since the library hands one out
    // either way.
    if (k) Hold(k);
    if (key) *key = k;
    return Keep(bytes);
  }

  // Returns the result unchecked so that tests can expect refusals as well as success; a key is
  // held only if one came back.
  HRESULT GetKey(const IPC_BUFFER* bytes, IPC_KEY_HANDLE* key, DWORD flags = IPC_PROMPT_FLAG_SILENT) {
    IPC_PROMPT_CONTEXT p = Prompt(flags);
    *key = nullptr;
    const HRESULT hr = g_api.IpcGetKey(bytes, 0, &p, nullptr, key);
    if (*key) Hold(*key);
    return hr;
  }

  bool Allows(IPC_KEY_HANDLE key, LPCWSTR right) {
    BOOL granted = FALSE;
    EXPECT_EQ(g_api.IpcAccessCheck(key, right, &granted), S_OK);
    return granted != FALSE;
  }

 private:
  // The test framework makes a new fixture object for each test, so both lists start empty.
  std::vector<IPC_HANDLE> handles_;
  std::vector<void*> buffers_;
};

// Copies by length, so zero bytes in the data are kept.
inline std::string Bytes(const IPC_BUFFER* b) { return std::string(static_cast<const char*>(b->data), b->size); }

}  // namespace msipctest
