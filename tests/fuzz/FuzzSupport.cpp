/*
 * Brings a fuzz target's process up in layers and runs an input through the plug-in as the host
 * would. StartPluginWithClient calls BondPlugin, which calls StartHost; each does its work once,
 * inside a function-local static, so a target may call the layer it needs for every input. The
 * host is one instance for the whole process, so OpenAsTheHostDoes clears what an input leaves
 * there, and HandleCheck compares the handle counts around an input. A failed setup step or check
 * aborts the process.
 */
#include "FuzzSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ClientInstall.h"
#include "Core.h"
#include "PluginBond.h"
#include "StateDir.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsClientLoader.h"
#include "shell/HostHft.h"
#include "shell/QIPCPlgApp.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace fuzz {

void Fail(const std::string& why) {
  std::fprintf(stderr, "fuzz target setup: %s\n", why.c_str());
  // abort skips the atexit handlers, so the state folder stays on disk after a failed run.
  std::abort();
}

void StartHost() {
  static const bool started = [] {
    if (!qtest::MakeStateDir()) Fail("no state folder");
    std::atexit(qtest::RemoveStateDir);
    // The data-protection key of the user who wrote the seeds, so that
    // sealed seeds open here too.
    std::error_code ec;
    // copy_file reports through ec, so a run without the key file simply goes on. The copy is made
    // before Start, so the key is in place when the host comes up.
    const std::string key = qtest::StateDir() + "/dpapi.key";
    if (std::filesystem::copy_file(QUELT_FUZZ_USER_KEY, key, ec))
      std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    qhost::Host::Instance().Start();
    return true;
  }();
  (void)started;
}

void BondPlugin() {
  static const bool bonded = [] {
    StartHost();
    std::string error;
    if (!qtest::BondPluginEntry(qtest::MakeScratchDir("no-plugins"), &error)) Fail("plug-in not bonded: " + error);
    return true;
  }();
  (void)bonded;
}

void StartPluginWithClient() {
  static const bool started = [] {
    BondPlugin();
    // The service fuzz_seeds signed the seeds' licences with, so that
    // protected seeds open; made here when the seeds were not written yet.
    const std::string folder = QUELT_FUZZ_SERVICE_DIR;
    qw::SetSetting("MSIPC_SERVICE_DIR", folder);
    qw::SetSetting("USER_PRINCIPAL", kAuthor);
    msipc::Service service(folder);
    std::string error;
    // MakeLicensingService empties the folder first, so it must not run when a service exists: the
    // one that signed the seeds' licences would be lost.
    if (!service.Exists() && !MakeLicensingService(folder, &error)) Fail("no licensing service: " + error);
    if (!qtest::SetClientInstallLocation(MSIPC_INSTALL_DIR)) Fail("client not installed");
    if (LoadMsipcClientLibrary() != S_OK) Fail("client not loaded");
    if (!qtest::RegisterTablesAsInit()) Fail("no tables");
    return true;
  }();
  (void)started;
}

std::string StatePath(const std::string& name) { return qtest::StateDir() + "/" + name; }

std::u16string WinPath(const std::string& nativePath) { return qw::NativePathToWin(nativePath); }

void WriteFile(const std::string& nativePath, const uint8_t* data, size_t size) {
  std::ofstream file(nativePath, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!file) Fail("cannot write " + nativePath);
}

std::string ReadFile(const std::string& nativePath) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream file(nativePath, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::u16string WideText(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  // The bytes 41 00 42 give size 3, so one character, 0x0041, and the 42 is dropped. Unpaired
  // surrogates pass through unchanged.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
  return text;
}

void OpenAsTheHostDoes(const std::string& nativePath) {
  qhost::Host& host = qhost::Host::Instance();
  const std::u16string path = WinPath(nativePath);
  if (HostDocument doc = HostDocOpen(path.c_str(), nullptr, FALSE, FALSE)) {
    HostPdfDoc pdf = HostDocGetPdfDoc(doc);
    const int32_t pages = HostPdfDocGetPageCount(pdf);
    for (int32_t i = 0; i < pages && i < 4; ++i) HostPdfDocGetPage(pdf, i);
    HostPdfDocGetInfo(pdf);
    HostDocClose(doc, 0, 0, 0);
  }
  // Stands outside the if, so a document that failed to open must leave no record either.
  if (theApp.GetFileRecordCount() != 0 || theApp.GetDocContextCount() != 0) {
    std::fprintf(stderr, "after the close the plug-in still holds %d file records and %d document contexts\n",
                 theApp.GetFileRecordCount(), theApp.GetDocContextCount());
    std::abort();
  }
  // Looks the path up again after each removal, until no record is found for it.
  ContentViewRecord* view = nullptr;
  while (theApp.FindContentViewRecord(path.c_str(), &view) && view) theApp.RemoveContentViewRecord(view);
  host.ClearMessageBoxes();
  host.ClearJournal();
}

HandleCheck::HandleCheck() : before_(qhost::Host::Instance().Handles()) {}

HandleCheck::~HandleCheck() {
  const qhost::HandleStats after = qhost::Host::Instance().Handles();
  for (const auto& [kind, count] : after.live) {
    const auto was = before_.live.find(kind);
    const int64_t before = was == before_.live.end() ? 0 : was->second;
    // A kind with no entry in before_ counts as 0. A drop stops the run as a rise does: 2 before
    // and 1 after aborts too.
    if (count != before) {
      std::fprintf(stderr, "the input left %lld live %s handles (before: %lld)\n", static_cast<long long>(count),
                   kind.c_str(), static_cast<long long>(before));
      std::abort();
    }
  }
  if (after.errors.size() != before_.errors.size()) {
    std::fprintf(stderr, "the input released a handle that was not live: %s\n", after.errors.back().c_str());
    std::abort();
  }
}

}  // namespace fuzz
