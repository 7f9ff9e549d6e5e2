// The ciphers on one 16 MiB buffer: the crypt handler (the shared table's
// encryption, as a protect runs it, and a document's decryption in the
// host's 64 KiB chunks) and the RMS client's block cipher, each against
// OpenSSL's EVP AES-128-CBC on the same buffer in the same iteration.
// `of_evp` is the share of EVP's speed a row reaches (1 = as fast).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSession.h"
#include "host/entries.h"
#include "host/host.h"
#include "rms/CryptHandler.h"
#include "rms/RmsClientApi.h"
#include "shell/CallbackTables.h"

namespace {

// Times three ways to encrypt and three to decrypt 16 MiB, and sets each beside an EVP pass run
// straight after it. A row takes its key from the shared session and is skipped with the session's
// error if that failed to start. Encryption reads one random plaintext; decryption first makes its
// ciphertext through the handler, outside the timing, and the handler's rows collect their output
// through a replaced host entry that appends to a global string. Both directions add up the two
// sides' seconds and hand the sums to one report.
constexpr size_t kBufferSize = 16 << 20;
constexpr size_t kHostChunk = 65536;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

const std::vector<uint8_t>& Plain() {
  static const std::vector<uint8_t> plain = [] {
    std::vector<uint8_t> bytes(kBufferSize);
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }();
  return plain;
}

// EVP AES-128-CBC over the buffer, one context for the whole run.
double EvpSeconds(bool encrypt, const uint8_t* in, uint8_t* out) {
  static const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const unsigned char iv[16] = {};
  const auto start = Clock::now();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0);
  // With padding on, a decrypting update would hold back the last block for a final call. With it
  // off, the 16,777,216 bytes, 1,048,576 whole blocks, all come out of one update.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(kBufferSize));
  EVP_CIPHER_CTX_free(ctx);
  return Seconds(start);
}

// An open protected document as the crypt handler sees it.
class BenchDocument : public CryptHandlerContext {
 public:
  // The key is borrowed: the session closes it, so the document must not outlive the session.
  BenchDocument(IPC_KEY_HANDLE key, bool ownFilter) : key_(key), own_(ownFilter) { PrepareStreamStates(key); }
  IPC_KEY_HANDLE GetKeyHandle() const override { return key_; }
  int32_t IsMakerFilter() const override { return own_ ? 1 : 0; }
  int32_t UsesDeprecatedEncryption() override { return 0; }

 private:
  IPC_KEY_HANDLE key_;
  bool own_;
};

// The host's byte buffer, as the host keeps it (one string it appends to),
// without the host's handle checks.
std::string* g_sink = nullptr;
void AppendToSink(BinaryBuffer, const uint8_t* data, uint32_t size) { g_sink->append(reinterpret_cast<const char*>(data), size); }

// Resolve runs before Define, so previous holds the entry that was in place and the destructor can
// put it back for later benchmarks.
struct SinkEntry {
  SinkEntry() {
    previous = qhost::Host::Instance().Resolve(12, 4, 0);
    qhost::Host::Instance().Define<qhost::entries::HostBinaryBufferAppend>(&AppendToSink);
  }
  ~SinkEntry() { qhost::Host::Instance().DefineRaw(12, 4, previous); }
  void* previous;
};

// kClient calls the RMS client directly; the other two go through the handler's table and differ
// in the own-filter flag.
enum class Who { kClient, kHandlerOwn, kHandlerMicrosoft };

// The crypt handler's table: a protect's shared one when given its state,
// else a document's own.
CryptHandlerCallbacks Table(RmsEncryptContext* protect) {
  CryptHandlerCallbacks table{};
  table.header.size = sizeof table;
  table.clientData = protect;
  FillCryptHandlerCallbacks(&table);
  return table;
}

// Both times are sums over the same iterations: 40 ms for ours and 10 ms for EVP give an of_evp of
// 0.25.
void Report(benchmark::State& state, double ours, double evp) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferSize));
  state.counters["of_evp"] = evp / ours;
}

void BM_Encrypt(benchmark::State& state, Who who) {
  qbench::Session& session = qbench::TheSession();
  if (!session.error.empty()) {
    state.SkipWithError(session.error.c_str());
    return;
  }
  const std::vector<uint8_t>& plain = Plain();
  std::vector<uint8_t> out(kBufferSize + 8192);
  RmsEncryptContext context{};
  PrepareStreamState(&context, session.key);
  context.ownFilter = who == Who::kHandlerOwn ? 1 : 0;
  const CryptHandlerCallbacks table = Table(&context);
  double ours = 0, evp = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bool ok = false;
    if (who == Who::kClient) {
      DWORD n = 0;
      ok = rmsclient::IpcEncrypt(session.key, 0, FALSE, plain.data(), kBufferSize, out.data(),
                                 static_cast<DWORD>(out.size()), &n) == S_OK;
    } else {
      uint32_t n = 0;
      ok = table.encryptBuffer(table.clientData, nullptr, 1, 0, plain.data(), kBufferSize, out.data(), &n) != 0;
    }
    const double s = Seconds(start);
    if (!ok) {
      state.SkipWithError("encryption failed");
      break;
    }
    state.SetIterationTime(s);
    ours += s;
    evp += EvpSeconds(true, plain.data(), out.data());
  }
  // A failed iteration leaves the loop with break, not return, so the prepared state is still
  // released here.
  ReleaseStreamState(&context);
  Report(state, ours, evp);
}

void BM_Decrypt(benchmark::State& state, Who who) {
  qbench::Session& session = qbench::TheSession();
  if (!session.error.empty()) {
    state.SkipWithError(session.error.c_str());
    return;
  }
  const bool own = who != Who::kHandlerMicrosoft;
  // The ciphertext as the handler stores it (the client's: its blocks alone).
  std::vector<uint8_t> cipher(kBufferSize + 8192);
  uint32_t cipherSize = 0;
  {
    RmsEncryptContext context{};
    PrepareStreamState(&context, session.key);
    context.ownFilter = own ? 1 : 0;
    const CryptHandlerCallbacks table = Table(&context);
    table.encryptBuffer(table.clientData, nullptr, 1, 0, Plain().data(), kBufferSize, cipher.data(), &cipherSize);
    ReleaseStreamState(&context);
  }
  // The client's row encrypts with the own-filter flag too, then keeps only the first 16,777,216
  // bytes, as many as the plaintext has.
  if (who == Who::kClient) cipherSize = kBufferSize;
  cipher.resize(cipherSize);
  BenchDocument document(session.key, own);
  // The cast to the base comes first because a void pointer must be turned back into the type it
  // was made from, and the handler does not know BenchDocument.
  void* handlerContext = static_cast<CryptHandlerContext*>(&document);
  const CryptHandlerCallbacks table = Table(nullptr);
  SinkEntry sinkEntry;
  std::string sink;
  g_sink = &sink;
  std::vector<uint8_t> out(kBufferSize);
  double ours = 0, evp = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    bool ok = true;
    if (who == Who::kClient) {
      DWORD n = 0;
      ok = rmsclient::IpcDecrypt(session.key, 0, FALSE, cipher.data(), kBufferSize, out.data(), kBufferSize, &n) == S_OK;
    } else {
      sink.clear();
      // Reserving up front spares the appends from reallocating inside the timed part.
      sink.reserve(cipher.size());
      void* stream = table.beginDecrypt(nullptr, handlerContext, 1);
      table.seek(nullptr, stream, static_cast<uint32_t>(cipher.size()));
      // The last chunk is whatever remains: 16,777,232 bytes would go as 256 full chunks and one
      // of 16. A failed chunk ends the loop.
      for (size_t at = 0; at < cipher.size() && ok; at += kHostChunk) {
        ok = table.decryptStream(nullptr, stream, cipher.data() + at,
                                 static_cast<uint32_t>(std::min(kHostChunk, cipher.size() - at)), nullptr) != 0;
      }
      // endDecrypt stands first in the chain so that it runs even after a failed chunk. The size
      // test checks the length of the plaintext, not its content.
      ok = table.endDecrypt(nullptr, stream, nullptr) != 0 && ok && sink.size() == kBufferSize;
    }
    const double s = Seconds(start);
    if (!ok) {
      state.SkipWithError("decryption failed");
      break;
    }
    state.SetIterationTime(s);
    ours += s;
    // EVP uses its own key here, so its output is meaningless; only the time for the same amount
    // of data counts.
    evp += EvpSeconds(false, cipher.data(), out.data());
  }
  g_sink = nullptr;
  Report(state, ours, evp);
}

// Manual time makes a row count only the seconds given to SetIterationTime; otherwise the EVP pass
// in each iteration would be included.
BENCHMARK_CAPTURE(BM_Encrypt, client, Who::kClient)->Name("BM_Cipher/encrypt/client")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encrypt, handler_own, Who::kHandlerOwn)->Name("BM_Cipher/encrypt/handler_own_filter")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encrypt, handler_ms, Who::kHandlerMicrosoft)->Name("BM_Cipher/encrypt/handler_microsoft_filter")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decrypt, client, Who::kClient)->Name("BM_Cipher/decrypt/client")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decrypt, handler_own, Who::kHandlerOwn)->Name("BM_Cipher/decrypt/handler_own_filter")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decrypt, handler_ms, Who::kHandlerMicrosoft)->Name("BM_Cipher/decrypt/handler_microsoft_filter")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
