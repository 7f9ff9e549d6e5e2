// Protecting and opening documents through the plug-in's path (the host's
// save with the crypt handler attached, the host's open through the
// security handler decrypting every stream and string, and both wrapped in
// or served from a cover) against qpdf's own AES-256 encryption and
// decryption of the same file, in the same iteration, so both sides see the
// same machine and the same page cache.
//
// Files: line-art documents of 1, 10, 50 and 200 MB (about 243 KB a page)
// and one of 20,000 small pages, made with libqpdf on first use, and the
// user's own file named by QUELT_BENCH_PDF. Select sizes with the filter,
// e.g. --benchmark_filter='/(1|10|50)MB/'. Each row reports the plug-in's
// wall time (the row's Time), qpdf's (qpdf_ms), their ratio, the plug-in's
// MB/s, and the peak resident memory above the process's base of both
// sides (peak_MiB and qpdf_peak_MiB, and peak_per_file, the plug-in's peak
// over the file's size). After the run, a table of medians.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "BenchSession.h"
#include "CoverTestSupport.h"
#include "win32/paths.h"

extern char** environ;

namespace {

// ---- Memory: the resident set's peak, reset before each measured step.

int64_t StatusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') return std::atoll(line.c_str() + n + 1);
  }
  return 0;
}

// The current resident size, after resetting the peak to it. Free heap
// memory goes back to the system first, so that memory a step reuses from
// an earlier one counts as the step's.
int64_t ResetPeakKiB() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return StatusKiB("VmRSS");
}

// ---- qpdf as a child: its wall time and its peak resident size.

struct ChildRun {
  bool ok = false;
  double ms = 0;
  int64_t peakKiB = 0;
};

// The child's own peak comes from GNU time when it is there: a child
// spawned straight from this process counts this process's pages, which
// it shares until it runs qpdf, in its peak.
ChildRun RunChild(const std::vector<std::string>& command) {
  const std::string peakFile = qw::GetSetting("STATE_DIR") + "/child-peak.txt";
  const bool timed = ::access("/usr/bin/time", X_OK) == 0;
  std::vector<std::string> args;
  if (timed) args = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ChildRun run;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return run;
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peakKiB = usage.ru_maxrss;
  if (timed) {
    std::ifstream peak(peakFile);
    int64_t kib = 0;
    if (peak >> kib) run.peakKiB = kib;
  }
  return run;
}

// What qpdf itself takes before it reads a file.
int64_t QpdfBaseKiB() {
  static const int64_t base = RunChild({"qpdf", "--version"}).peakKiB;
  return base;
}

// ---- The documents.

constexpr size_t kLargePageText = 600 * 1024;  // about 243 KB a page once compressed
constexpr size_t kSmallPageText = 3 * 1024;
constexpr int kManyPages = 20000;

// Line art with pseudo-random coordinates: real work for the compressor
// and a content stream a reader would parse.
std::string PageContent(uint32_t seed, size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  uint32_t x = seed * 2654435761u + 1;
  char line[64];
  while (text.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const int n = std::snprintf(line, sizeof line, "%u %u m %u %u l S\n", x % 6120, (x >> 8) % 7920,
                                (x >> 4) % 6120, (x >> 12) % 7920);
    text.append(line, static_cast<size_t>(n));
  }
  return text;
}

void WriteDocument(const std::string& path, int pages, size_t pageText) {
  QPDF pdf;
  pdf.emptyPDF();
  QPDFPageDocumentHelper helper(pdf);
  for (int i = 0; i < pages; ++i) {
    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
        "/BaseFont /Helvetica >> >> >> >>"));
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, PageContent(static_cast<uint32_t>(i), pageText)));
    helper.addPage(page, false);
  }
  QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
  info.replaceKey("/Title", QPDFObjectHandle::newString("Benchmark document"));
  pdf.getTrailer().replaceKey("/Info", info);
  QPDFWriter writer(pdf, path.c_str());
  writer.setCompressStreams(true);
  writer.setObjectStreamMode(qpdf_o_disable);
  writer.write();
}

struct BenchFile {
  std::string name;     // the rows' last component
  int pages = 0;        // generated: its pages and their text
  size_t pageText = 0;
  std::string userPath; // else the user's own file
};

// One document with its protected forms and qpdf's encrypted copy, made
// on first use.
struct Corpus {
  BenchFile file;
  std::string error;
  std::string folder, plain, qpdfEncrypted;
  int64_t bytes = 0;

  std::string Native(const std::string& name) const { return folder + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  explicit Corpus(BenchFile s) : file(std::move(s)) {
    qbench::Session& session = qbench::TheSession();
    if (!session.error.empty()) {
      error = session.error;
      return;
    }
    folder = qw::GetSetting("STATE_DIR") + "/protect-bench/" + file.name;
    std::filesystem::create_directories(folder);
    plain = Native("plain.pdf");
    std::error_code ec;
    if (!file.userPath.empty()) {
      std::filesystem::copy_file(file.userPath, plain, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) {
        error = "QUELT_BENCH_PDF: " + ec.message();
        return;
      }
    } else {
      std::fprintf(stderr, "making the %s document...\n", file.name.c_str());
      WriteDocument(plain, file.pages, file.pageText);
    }
    bytes = static_cast<int64_t>(std::filesystem::file_size(plain));
    qpdfEncrypted = Native("qpdf-encrypted.pdf");
    if (!RunChild({"qpdf", "--encrypt", "u", "o", "256", "--", plain, qpdfEncrypted}).ok) {
      error = "qpdf --encrypt failed";
      return;
    }
    // The files the open benchmarks read.
    if (!Protect("protected.pdf")) error = "the protected save failed";
    else if (!ProtectWithCover("cover.pdf", false)) error = "the protected save with a cover failed";
  }

  bool Protect(const std::string& target) {
    std::error_code ec;
    std::filesystem::remove(Native(target), ec);
    const qbench::Session& session = qbench::TheSession();
    rmstest::ProtectFile(qw::NativePathToWin(plain), Win(target), session.licence.bytes, session.key);
    return std::filesystem::exists(Native(target), ec) && std::filesystem::file_size(Native(target), ec) > 0;
  }

  // The administrator's choice of cover form, written only when it changes:
  // writing it is the administrator's work, not the protect's.
  static void ChooseCoverForm(bool classic) {
    static int chosen = -1;
    const int wanted = classic ? 1 : 2;
    if (chosen == wanted) return;
    covertest::Preferences prefs;
    prefs.useMicrosoftIrmV1 = wanted;
    covertest::ApplyPreferences(prefs);
    chosen = wanted;
  }

  // The protected save with its cover, as the protect commands run it.
  bool ProtectWithCover(const std::string& target, bool classic) {
    std::error_code ec;
    std::filesystem::remove(Native(target), ec);
    ChooseCoverForm(classic);
    covertest::SharedCryptTable crypt;
    HostDocument doc = HostDocOpen(qw::NativePathToWin(plain).c_str(), nullptr, FALSE, FALSE);
    if (!doc) return false;
    const qbench::Session& session = qbench::TheSession();
    const int32_t saved = covertest::EncryptOpenDocument(doc, Win(target), session.licence.bytes, session.key, 1);
    HostDocClose(doc, 0, 0, 0);
    return saved == 1 && std::filesystem::file_size(Native(target), ec) > static_cast<uintmax_t>(bytes);
  }

  bool Open(const std::string& name) {
    rmstest::SetUser(rmstest::kReader);
    theApp.m_openHandOver = 1;  // as a file handler hands the file over
    HostDocument doc = HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
    if (!doc) return false;
    theApp.RemoveDocContext(doc);
    HostDocClose(doc, 0, 0, 0);
    return true;
  }

  // The host asks the plug-in's file handler, which serves the cover's
  // payload; the security handler then decrypts it.
  bool OpenCover(const std::string& name) {
    rmstest::SetUser(rmstest::kReader);
    HostDocument doc = HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
    const bool secured = doc && HostDocIsSecured(doc);
    if (doc) HostDocClose(doc, 0, 0, 0);
    return secured;
  }
};

Corpus& TheCorpus(const BenchFile& file) {
  static std::map<std::string, std::unique_ptr<Corpus>> corpora;
  auto& slot = corpora[file.name];
  if (!slot) {
    // One generated document on disk at a time keeps the state folder small.
    for (auto& [name, other] : corpora) {
      if (other && name != file.name && !other->folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(other->folder, ec);
        other.reset();
      }
    }
    slot = std::make_unique<Corpus>(file);
  }
  return *slot;
}

// ---- The rows.

enum class Op { kProtect, kProtectEmbedded, kProtectClassic, kOpen, kOpenCover };

struct OpInfo {
  Op op;
  const char* row;      // BM_<what>/<how>
  const char* label;    // in the summary
  bool protect;         // against qpdf --encrypt, else --decrypt
};

constexpr OpInfo kOps[] = {
    {Op::kProtect, "BM_Protect/plugin", "protect", true},
    {Op::kProtectEmbedded, "BM_ProtectCover/embedded", "protect, embedded cover", true},
    {Op::kProtectClassic, "BM_ProtectCover/classic", "protect, classic cover", true},
    {Op::kOpen, "BM_Open/plugin", "open", false},
    {Op::kOpenCover, "BM_OpenCover/embedded", "open from a cover", false},
};

bool RunPlugin(Corpus& corpus, Op op) {
  switch (op) {
    case Op::kProtect:
      return corpus.Protect("protected-again.pdf");
    case Op::kProtectEmbedded:
      return corpus.ProtectWithCover("cover-again.pdf", false);
    case Op::kProtectClassic:
      return corpus.ProtectWithCover("cover-again.pdf", true);
    case Op::kOpen:
      return corpus.Open("protected.pdf");
    case Op::kOpenCover:
      return corpus.OpenCover("cover.pdf");
  }
  return false;
}

ChildRun RunQpdf(const Corpus& corpus, bool protect) {
  if (protect) return RunChild({"qpdf", "--encrypt", "u", "o", "256", "--", corpus.plain, corpus.Native("qpdf-again.pdf")});
  return RunChild({"qpdf", "--password=u", "--decrypt", corpus.qpdfEncrypted, corpus.Native("qpdf-decrypted.pdf")});
}

struct Sample {
  double pluginMs, qpdfMs, peakMiB, qpdfPeakMiB, fileMB;
  int pages;
};
std::map<std::pair<std::string, int>, std::vector<Sample>>& Samples() {
  static std::map<std::pair<std::string, int>, std::vector<Sample>> samples;
  return samples;
}

int PagesOf(const Corpus& corpus) {
  if (corpus.file.pages) return corpus.file.pages;
  QPDF pdf;
  pdf.processFile(corpus.plain.c_str());
  return static_cast<int>(QPDFPageDocumentHelper(pdf).getAllPages().size());
}

void BM_ProtectOrOpen(benchmark::State& state, BenchFile file, OpInfo info) {
  Corpus& corpus = TheCorpus(file);
  if (!corpus.error.empty()) {
    state.SkipWithError(corpus.error.c_str());
    return;
  }
  const int pages = PagesOf(corpus);
  if (info.op == Op::kProtectEmbedded || info.op == Op::kProtectClassic) {
    Corpus::ChooseCoverForm(info.op == Op::kProtectClassic);
  }
  double qpdfMs = 0, pluginMs = 0, peakMiB = 0, qpdfPeakMiB = 0;
  for (auto _ : state) {
    const int64_t base = ResetPeakKiB();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = RunPlugin(corpus, info.op);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const int64_t peak = StatusKiB("VmHWM") - base;
    if (!ok) {
      state.SkipWithError("the plug-in's step failed");
      return;
    }
    state.SetIterationTime(ms / 1000);
    const ChildRun qpdf = RunQpdf(corpus, info.protect);
    if (!qpdf.ok) {
      state.SkipWithError("qpdf failed");
      return;
    }
    pluginMs += ms;
    qpdfMs += qpdf.ms;
    peakMiB = std::max(peakMiB, static_cast<double>(peak) / 1024);
    qpdfPeakMiB = std::max(qpdfPeakMiB, static_cast<double>(qpdf.peakKiB - QpdfBaseKiB()) / 1024);
  }
  const double n = static_cast<double>(state.iterations());
  const double fileMB = static_cast<double>(corpus.bytes) / 1e6;
  state.SetBytesProcessed(state.iterations() * corpus.bytes);
  state.counters["file_MB"] = fileMB;
  state.counters["pages"] = pages;
  state.counters["qpdf_ms"] = qpdfMs / n;
  state.counters["ratio"] = pluginMs / qpdfMs;
  state.counters["ms_per_MB"] = pluginMs / n / fileMB;
  state.counters["qpdf_ms_per_MB"] = qpdfMs / n / fileMB;
  state.counters["peak_MiB"] = peakMiB;
  state.counters["peak_per_file"] = peakMiB * 1048576 / static_cast<double>(corpus.bytes);
  state.counters["qpdf_peak_MiB"] = qpdfPeakMiB;
  Samples()[{file.name, static_cast<int>(info.op)}].push_back(
      {pluginMs / n, qpdfMs / n, peakMiB, qpdfPeakMiB, fileMB, pages});
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The table of medians over the repetitions, one line per file and step.
void PrintSummary() {
  if (Samples().empty()) return;
  std::printf("\n| file | pages | step | plug-in ms | qpdf ms | ratio | ms/MB | qpdf ms/MB | MB/s | peak MiB | "
              "peak / file | qpdf peak MiB |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [key, samples] : Samples()) {
    std::vector<double> plugin, qpdf, peak, qpeak;
    for (const Sample& s : samples) {
      plugin.push_back(s.pluginMs);
      qpdf.push_back(s.qpdfMs);
      peak.push_back(s.peakMiB);
      qpeak.push_back(s.qpdfPeakMiB);
    }
    const Sample& first = samples.front();
    const double p = Median(plugin), q = Median(qpdf);
    std::printf("| %s | %d | %s | %.0f | %.0f | %.2f | %.1f | %.1f | %.0f | %.0f | %.2f | %.0f |\n", key.first.c_str(),
                first.pages, kOps[key.second].label, p, q, p / q, p / first.fileMB, q / first.fileMB,
                first.fileMB / (p / 1000), Median(peak), Median(peak) * 1048576 / (first.fileMB * 1e6), Median(qpeak));
  }
}

std::vector<BenchFile> Files() {
  std::vector<BenchFile> files;
  for (int mb : {1, 10, 50, 200}) {
    files.push_back({std::to_string(mb) + "MB", static_cast<int>(mb * 1e6 / 243000 + 0.5), kLargePageText, ""});
  }
  files.push_back({std::to_string(kManyPages) + "pages", kManyPages, kSmallPageText, ""});
  if (const char* own = std::getenv("QUELT_BENCH_PDF"); own && *own) files.push_back({"own", 0, 0, own});
  return files;
}

// Repetitions (QUELT_BENCH_REPETITIONS, default 5) give the medians.
int Repetitions() {
  const char* value = std::getenv("QUELT_BENCH_REPETITIONS");
  const int n = value ? std::atoi(value) : 0;
  return n > 0 ? n : 5;
}

const bool registered = [] {
  for (const BenchFile& file : Files()) {
    for (const OpInfo& info : kOps) {
      benchmark::RegisterBenchmark((std::string(info.row) + "/" + file.name).c_str(), BM_ProtectOrOpen, file, info)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->Repetitions(Repetitions())
          ->ReportAggregatesOnly(true)
          ->UseManualTime();
    }
  }
  qbench::AddSummary(&PrintSummary);
  return true;
}();

}  // namespace
