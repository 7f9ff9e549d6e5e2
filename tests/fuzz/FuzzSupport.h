// What the fuzz targets share: a fresh state folder per run, the plug-in
// bonded with the host (and, for the targets that open protected files, the
// RMS client with a licensing service of its own), files of an input, and a
// check that an input leaves no host handle behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host.h"

namespace fuzz {

// Stops the run: the setup a target needs failed.
[[noreturn]] void Fail(const std::string& why);

// A fresh state folder, removed when the run ends, holding the
// data-protection key of the user who wrote the seeds (when they were
// written), and the host started.
void StartHost();
// StartHost, then the plug-in bonded through the handshake and setup
// (without its Init).
void BondPlugin();
// BondPlugin, then the RMS client installed with the licensing service of
// the fuzz build (the one fuzz_seeds protected the seeds with), loaded by
// the plug-in, and the plug-in's tables registered as Init registers them.
// The acting user is kAuthor.
void StartPluginWithClient();
inline constexpr const char* kAuthor = "author@example.com";
inline constexpr const char* kReader = "reader@example.com";
inline constexpr const char16_t kLicensingUrl[] = u"https://rms.example.com/_wmcs/licensing";
// A licensing service anew in `folder`: the issuer "Live" at kLicensingUrl,
// the users kAuthor and kReader. False with a reason when it cannot be made.
bool MakeLicensingService(const std::string& folder, std::string* error);

// A path in the run's state folder, and its Windows form.
std::string StatePath(const std::string& name);
std::u16string WinPath(const std::string& nativePath);
void WriteFile(const std::string& nativePath, const uint8_t* data, size_t size);
std::string ReadFile(const std::string& nativePath);

// The input as wide text: pairs of bytes, little-endian (an odd last byte
// dropped).
std::u16string WideText(const uint8_t* data, size_t size);

// Opens the file as the host opens a document (through the plug-in's file
// and security handlers), reads what a viewer reads of it and closes it.
// Stops the run when the plug-in kept a record of the document after its
// close. Message boxes the open showed are answered Cancel and forgotten,
// and what the plug-in recorded of the file for a later open goes, so each
// input opens as the first.
void OpenAsTheHostDoes(const std::string& nativePath);

// Live host handles before an input; the destructor stops the run when the
// input left one behind or released one twice.
class HandleCheck {
 public:
  HandleCheck();
  ~HandleCheck();
  HandleCheck(const HandleCheck&) = delete;
  HandleCheck& operator=(const HandleCheck&) = delete;

 private:
  qhost::HandleStats before_;
};

}  // namespace fuzz
