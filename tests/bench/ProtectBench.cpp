// Protecting and opening a large document through the plug-in's path (the
// host's save with the crypt handler attached, the host's open through the
// security handler decrypting every stream and string) against qpdf's own
// AES-256 encryption and decryption of the same file. Read the four
// timings side by side:
//   BM_Protect/plugin  vs  BM_Protect/qpdf_encrypt_aes256
//   BM_Open/plugin     vs  BM_Open/qpdf_decrypt
// and the whole protected save with its cover (the encrypted save, then the
// wrap into the embedded-payload or the classic cover), and the open of a
// cover through the file handler:
//   BM_ProtectCover/embedded, BM_ProtectCover/classic  vs  BM_Protect/qpdf_encrypt_aes256
//   BM_OpenCover/embedded                               vs  BM_Open/qpdf_decrypt
// Wall time throughout, as qpdf runs in a child process.
// The RMS client is loaded into this process with the licensing service of
// its stand-in and the extended-policy service set up as the tests do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>

#include "BenchPlugin.h"
#include "CoverTestSupport.h"
#include "MsipcInstall.h"
#include "ProtectTestSupport.h"
#include "rms/RmsClientLoader.h"
#include "shell/QIPCPlgApp.h"
#include "win32/paths.h"

namespace {

constexpr int kPages = 200;
constexpr size_t kPageTextBytes = 600 * 1024;  // about 250 KB once compressed

// Line art with pseudo-random coordinates: real work for the compressor
// and a content stream a reader would parse.
std::string PageContent(uint32_t seed) {
  std::string text;
  text.reserve(kPageTextBytes + 64);
  uint32_t x = seed * 2654435761u + 1;
  char line[64];
  while (text.size() < kPageTextBytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const int n = std::snprintf(line, sizeof line, "%u %u m %u %u l S\n", x % 6120, (x >> 8) % 7920,
                                (x >> 4) % 6120, (x >> 12) % 7920);
    text.append(line, static_cast<size_t>(n));
  }
  return text;
}

// The document, its licence and key, and qpdf's encrypted copy: made once.
struct Setup {
  std::string error;
  std::string folder;
  std::string plain;
  std::string qpdfEncrypted;
  int64_t bytes = 0;
  rmstest::Services services;
  rmstest::Licence licence;
  IPC_KEY_HANDLE key = nullptr;

  std::string Native(const std::string& name) const { return folder + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  Setup() {
    // Below the benchmark's state folder, where host paths map.
    folder = qw::GetSetting("STATE_DIR") + "/protect-bench";
    std::filesystem::create_directories(folder);
    plain = Native("plain.pdf");
    {
      QPDF pdf;
      pdf.emptyPDF();
      QPDFPageDocumentHelper pages(pdf);
      for (int i = 0; i < kPages; ++i) {
        QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
            "/BaseFont /Helvetica >> >> >> >>"));
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, PageContent(static_cast<uint32_t>(i))));
        pages.addPage(page, false);
      }
      QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
      info.replaceKey("/Title", QPDFObjectHandle::newString("Benchmark document"));
      pdf.getTrailer().replaceKey("/Info", info);
      QPDFWriter writer(pdf, plain.c_str());
      writer.setCompressStreams(true);
      writer.setObjectStreamMode(qpdf_o_disable);
      writer.write();
    }
    bytes = static_cast<int64_t>(std::filesystem::file_size(plain));
    qpdfEncrypted = Native("qpdf-encrypted.pdf");
    const std::string encrypt = "qpdf --encrypt u o 256 -- '" + plain + "' '" + qpdfEncrypted + "'";
    if (std::system(encrypt.c_str()) != 0) {
      error = "qpdf --encrypt failed";
      return;
    }

    if (!services.Start("protect-bench", MSIPCADMIN_BIN)) {
      error = "the extended-policy service did not start";
      return;
    }
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
    if (!qbench::BondPlugin()) {
      error = "the plug-in did not bond with the host";
      return;
    }
    const HRESULT loaded = LoadMsipcClientLibrary();
    if (loaded != S_OK && loaded != kMsipcAlreadyLoaded) {
      error = "the RMS client did not load";
      return;
    }
    if (!theApp.LoadWebServiceLibrary()) {
      error = "the transport library is not in the plugins folder";
      return;
    }
    rmstest::MakeLicence(services.licensingUrl, {u"VIEW"}, licence);
    if (!licence.bytes) {
      error = "no licence";
      return;
    }
    key = rmstest::AuthorKey(licence.bytes);
    if (!key) error = "no author's key";
    // The protected file the open benchmark reads.
    if (error.empty() && !Protect("protected.pdf")) error = "the protected save failed";
    // The cover the cover-open benchmark reads.
    if (error.empty() && !ProtectWithCover("cover.pdf", false)) error = "the protected save with a cover failed";
  }
  ~Setup() {
    if (key) rmsclient::IpcCloseHandle(key);
    services.Stop();
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // The protected save with its cover, as the protect commands run it.
  bool ProtectWithCover(const std::string& target, bool classic) {
    std::error_code ec;
    std::filesystem::remove(Native(target), ec);
    covertest::Preferences prefs;
    prefs.useMicrosoftIrmV1 = classic ? 1 : 2;
    covertest::ApplyPreferences(prefs);
    covertest::SharedCryptTable crypt;
    HostDocument doc = HostDocOpen(qw::NativePathToWin(plain).c_str(), nullptr, FALSE, FALSE);
    if (!doc) return false;
    const int32_t saved = covertest::EncryptOpenDocument(doc, Win(target), licence.bytes, key, 1);
    HostDocClose(doc, 0, 0, 0);
    return saved == 1 && std::filesystem::file_size(Native(target), ec) > static_cast<uintmax_t>(bytes);
  }

  bool Protect(const std::string& target) {
    std::error_code ec;
    std::filesystem::remove(Native(target), ec);
    rmstest::ProtectFile(qw::NativePathToWin(plain), Win(target), licence.bytes, key);
    return std::filesystem::exists(Native(target)) && std::filesystem::file_size(Native(target)) > 0;
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

bool Ready(benchmark::State& state) {
  const Setup& setup = TheSetup();
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return false;
  }
  return true;
}

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * TheSetup().bytes);
  state.counters["file_MB"] = static_cast<double>(TheSetup().bytes) / 1e6;
}

void BM_Protect_Plugin(benchmark::State& state) {
  if (!Ready(state)) return;
  Setup& setup = TheSetup();
  for (auto _ : state) {
    if (!setup.Protect("protected-again.pdf")) {
      state.SkipWithError("the protected save failed");
      return;
    }
  }
  Finish(state);
}

void BM_Protect_QpdfEncryptAes256(benchmark::State& state) {
  if (!Ready(state)) return;
  const Setup& setup = TheSetup();
  const std::string command =
      "qpdf --encrypt u o 256 -- '" + setup.plain + "' '" + setup.Native("qpdf-again.pdf") + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("qpdf --encrypt failed");
      return;
    }
  }
  Finish(state);
}

void BM_Open_Plugin(benchmark::State& state) {
  if (!Ready(state)) return;
  const Setup& setup = TheSetup();
  const std::u16string path = setup.Win("protected.pdf");
  rmstest::SetUser(rmstest::kReader);
  for (auto _ : state) {
    theApp.m_openHandOver = 1;  // as a file handler hands the file over
    HostDocument doc = HostDocOpen(path.c_str(), nullptr, FALSE, FALSE);
    if (!doc) {
      state.SkipWithError("the protected file did not open");
      return;
    }
    theApp.RemoveDocContext(doc);
    HostDocClose(doc, 0, 0, 0);
  }
  Finish(state);
}

void BM_ProtectCover(benchmark::State& state, bool classic) {
  if (!Ready(state)) return;
  Setup& setup = TheSetup();
  for (auto _ : state) {
    if (!setup.ProtectWithCover("cover-again.pdf", classic)) {
      state.SkipWithError("the protected save with a cover failed");
      return;
    }
  }
  Finish(state);
}

// The host asks the plug-in's file handler, which serves the payload of the
// cover; the security handler then decrypts it.
void BM_OpenCover(benchmark::State& state) {
  if (!Ready(state)) return;
  const Setup& setup = TheSetup();
  const std::u16string path = setup.Win("cover.pdf");
  rmstest::SetUser(rmstest::kReader);
  for (auto _ : state) {
    HostDocument doc = HostDocOpen(path.c_str(), nullptr, FALSE, FALSE);
    if (!doc || !HostDocIsSecured(doc)) {
      state.SkipWithError("the cover did not open through the file handler");
      return;
    }
    HostDocClose(doc, 0, 0, 0);
  }
  Finish(state);
}

void BM_Open_QpdfDecrypt(benchmark::State& state) {
  if (!Ready(state)) return;
  const Setup& setup = TheSetup();
  const std::string command =
      "qpdf --password=u --decrypt '" + setup.qpdfEncrypted + "' '" + setup.Native("qpdf-decrypted.pdf") + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("qpdf --decrypt failed");
      return;
    }
  }
  Finish(state);
}

BENCHMARK(BM_Protect_Plugin)->Name("BM_Protect/plugin")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Protect_QpdfEncryptAes256)
    ->Name("BM_Protect/qpdf_encrypt_aes256")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_Open_Plugin)->Name("BM_Open/plugin")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_ProtectCover, embedded, false)
    ->Name("BM_ProtectCover/embedded")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ProtectCover, classic, true)
    ->Name("BM_ProtectCover/classic")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_OpenCover)->Name("BM_OpenCover/embedded")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Open_QpdfDecrypt)
    ->Name("BM_Open/qpdf_decrypt")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
