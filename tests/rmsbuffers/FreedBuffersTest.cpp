// No buffer the crypt handler (or the RMS client beneath it) releases still
// holds plain text. This program replaces the global allocation functions,
// so every block freed while a stream is ciphered is searched for the
// stream's plain text before it goes back to the heap; it is a program of
// its own so that no other test runs on these allocation functions.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "MsipcInstall.h"
#include "PluginFixture.h"
#include "StateDir.h"
#include "host/entries.h"
#include "rms/CryptHandler.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "shell/CallbackTables.h"
#include "shell/HostHft.h"
#include "win32/settings.h"

// ---- The allocation functions, watching what is freed.

namespace {

constexpr char kMarker[] = "PLAINTXT";  // the plain text repeats it
constexpr size_t kMarkerSize = sizeof kMarker - 1;
std::atomic<bool> g_watching{false};
std::atomic<int> g_freedWithPlainText{0};

void Inspect(void* block) {
  if (!block || !g_watching.load(std::memory_order_relaxed)) return;
  const size_t size = malloc_usable_size(block);
  if (memmem(block, size, kMarker, kMarkerSize)) g_freedWithPlainText.fetch_add(1);
}

void* Allocate(size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  return block;
}

void* AllocateAligned(size_t size, std::align_val_t align) {
  const size_t a = static_cast<size_t>(align);
  void* block = std::aligned_alloc(a, (std::max<size_t>(size, 1) + a - 1) / a * a);
  if (!block) throw std::bad_alloc();
  return block;
}

void Release(void* block) noexcept {
  Inspect(block);
  std::free(block);
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new(size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void* operator new[](size_t size, std::align_val_t align) { return AllocateAligned(size, align); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, size_t) noexcept { Release(block); }
void operator delete[](void* block, size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete(void* block, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { Release(block); }
void operator delete(void* block, size_t, std::align_val_t) noexcept { Release(block); }
void operator delete[](void* block, size_t, std::align_val_t) noexcept { Release(block); }

namespace {

using Bytes = std::vector<uint8_t>;

// Counts the blocks freed with plain text in them while it lives.
struct Watch {
  Watch() {
    g_freedWithPlainText = 0;
    g_watching = true;
  }
  ~Watch() { g_watching = false; }
  int Found() const { return g_freedWithPlainText.load(); }
};

// The host's byte buffer: room made before the watch, so that it never
// grows (and frees a block of plain text of its own) while watched.
Bytes* g_output = nullptr;
void AppendToOutput(BinaryBuffer, const uint8_t* data, uint32_t size) {
  if (g_output->size() + size > g_output->capacity()) {
    ADD_FAILURE() << "the test's output buffer would grow";
    return;
  }
  g_output->insert(g_output->end(), data, data + size);
}

Bytes PlainText(size_t size) {
  Bytes plain(size);
  for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(kMarker[i % kMarkerSize]);
  return plain;
}

class FreedBuffersTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = qtest::StateDir() + "/freed-buffers-service";
    qw::SetSetting("MSIPC_SERVICE_DIR", dir);
    setenv("QUELT_USER_PRINCIPAL", "author@example.com", 1);
    const std::string cmd = std::string(MSIPCADMIN_BIN) + " --dir " + dir + " init --sample >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  void SetUp() override {
    qtest::PluginTest::SetUp();
    qhost::Host::Instance().Define<qhost::entries::HostBinaryBufferAppend>(&AppendToOutput);
    const HRESULT loaded = LoadMsipcClientLibrary();
    ASSERT_TRUE(loaded == S_OK || loaded == kMsipcAlreadyLoaded);
  }
};

// A content key of a fresh licence with key blocks of `blockSize` bytes.
struct ContentKey {
  explicit ContentKey(uint32_t blockSize) {
    qw::SetSetting("MSIPC_BLOCK_SIZE", blockSize == 16 ? "16" : "4096");
    IPC_TEMPLATE_ISSUER_LIST* issuers = nullptr;
    IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(rmsclient::IpcGetTemplateIssuerList(nullptr, 0, &prompt, &issuers), S_OK);
    if (!issuers || !issuers->count) return;
    HRESULT hr = E_FAIL;
    RightsPolicy policy(&issuers->entries[0], &hr);
    policy.GrantAnyoneRight(u"VIEW");
    EXPECT_EQ(policy.Serialize(&bytes, &key), S_OK);
    rmsclient::IpcFreeMemory(issuers);
  }
  ~ContentKey() {
    if (key) rmsclient::IpcCloseHandle(key);
    if (bytes) HostByteStringDestroy(bytes);
  }
  BStr bytes = nullptr;
  IPC_KEY_HANDLE key = nullptr;
};

class Document : public CryptHandlerContext {
 public:
  Document(IPC_KEY_HANDLE key, bool own) : key_(key), own_(own) { EXPECT_EQ(PrepareStreamStates(key), S_OK); }
  IPC_KEY_HANDLE GetKeyHandle() const override { return key_; }
  int32_t IsMakerFilter() const override { return own_ ? 1 : 0; }
  int32_t UsesDeprecatedEncryption() override { return 0; }

 private:
  IPC_KEY_HANDLE key_;
  bool own_;
};

// Every slot, with both filters and both block sizes: a protect's whole and
// piecewise encryption through the shared table, then the document's
// decryption in chunks that do not meet the key blocks, growing its work
// buffer; the states are released, the document destroyed. No block freed
// on the way may hold plain text.
TEST_F(FreedBuffersTest, NoReleasedBufferHoldsPlainText) {
  const Bytes small = PlainText(3 * 4096 + 21);
  const Bytes large = PlainText(kPiecewiseStreamThreshold + 4096 * 3 + 7);
  for (uint32_t bs : {16u, 4096u}) {
    ContentKey key(bs);
    ASSERT_NE(key.key, nullptr);
    for (bool own : {true, false}) {
      SCOPED_TRACE(std::string(own ? "own filter" : "Microsoft filter") + ", block size " + std::to_string(bs));
      Bytes cipher(small.size() + 8192), whole, piecewise;
      piecewise.reserve(large.size() + 8192);
      Bytes decrypted;
      decrypted.reserve(small.size() + large.size() + 8192);
      {
        Watch watch;
        {
          RmsEncryptContext state{};
          ASSERT_EQ(PrepareStreamState(&state, key.key), S_OK);
          state.ownFilter = own ? 1 : 0;
          CryptHandlerCallbacks table{};
          table.header.size = sizeof table;
          table.clientData = &state;
          FillCryptHandlerCallbacks(&table);
          uint32_t written = 0;
          ASSERT_TRUE(table.encryptBuffer(table.clientData, nullptr, 1, 0, small.data(),
                                          static_cast<uint32_t>(small.size()), cipher.data(), &written));
          cipher.resize(written);
          ASSERT_TRUE(table.beginEncrypt(table.clientData, nullptr, 2, 0, static_cast<uint32_t>(large.size())));
          g_output = &piecewise;
          for (size_t at = 0, step = 1; at < large.size(); at += step, step = step * 3 + 5) {
            step = std::min(step, large.size() - at);
            ASSERT_TRUE(table.encryptStream(table.clientData, nullptr, 2, 0, large.data() + at,
                                            static_cast<uint32_t>(step), nullptr));
          }
          ASSERT_TRUE(table.endEncrypt(table.clientData, nullptr, nullptr));
          ReleaseStreamState(&state);
        }
        {
          auto document = std::make_unique<Document>(key.key, own);
          void* context = static_cast<CryptHandlerContext*>(document.get());
          CryptHandlerCallbacks table{};
          table.header.size = sizeof table;
          FillCryptHandlerCallbacks(&table);
          g_output = &decrypted;
          for (const Bytes* stream : {&cipher, &piecewise}) {
            void* s = table.beginDecrypt(nullptr, context, 3);
            // Small chunks, then ever larger ones: the work buffer grows.
            for (size_t at = 0, step = 7; at < stream->size(); at += step, step = step * 2 + 1) {
              step = std::min(step, stream->size() - at);
              ASSERT_TRUE(table.decryptStream(nullptr, s, stream->data() + at, static_cast<uint32_t>(step), nullptr));
            }
            ASSERT_TRUE(table.endDecrypt(nullptr, s, nullptr));
          }
          document.reset();
        }
        EXPECT_EQ(watch.Found(), 0) << "blocks released with plain text in them";
      }
      // The streams made it through: the watch saw real work.
      ASSERT_EQ(decrypted.size(), small.size() + large.size());
      EXPECT_TRUE(std::equal(small.begin(), small.end(), decrypted.begin()));
      EXPECT_TRUE(std::equal(large.begin(), large.end(), decrypted.begin() + small.size()));
    }
  }
}

// The watch itself finds a released block of plain text.
TEST_F(FreedBuffersTest, TheWatchSeesPlainTextReleased) {
  Watch watch;
  auto* block = new std::vector<uint8_t>(PlainText(64));
  delete block;
  EXPECT_GT(watch.Found(), 0);
}

}  // namespace
