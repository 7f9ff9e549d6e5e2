// The crypt handler against real content keys of the RMS client stand-in:
// the three stream formats in both directions with 16- and 4096-byte key
// blocks over many chunkings, large streams encrypted piecewise, nested
// streams, and the streams and keys it must refuse.
//
// Formats are checked against the client itself: each ciphertext is also
// decrypted in one client call and compared with the format's plaintext.
//
// The client, once loaded, stays in its process; every case that loads it
// runs in a forked child, which also keeps the test's own byte buffers of
// the host out of the other tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FreshProcess.h"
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
#include "win32/module.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

using qtest::RunChild;
using Bytes = std::vector<uint8_t>;

std::string g_serviceDir;

enum class Format { kOwn, kMicrosoft, kDeprecated };

const char* Name(Format format) {
  switch (format) {
    case Format::kOwn:
      return "own filter";
    case Format::kMicrosoft:
      return "Microsoft filter";
    case Format::kDeprecated:
      return "deprecated encryption";
  }
  return "?";
}

constexpr Format kFormats[] = {Format::kOwn, Format::kMicrosoft, Format::kDeprecated};
constexpr uint32_t kBlockSizes[] = {16, 4096};

// ---- The host's byte buffers, as this test keeps them.

struct TestBuffer {
  Bytes bytes;
  BinaryBuffer handle() { return reinterpret_cast<BinaryBuffer>(this); }
};

void AppendToTestBuffer(BinaryBuffer buffer, const uint8_t* data, uint32_t size) {
  auto* target = reinterpret_cast<TestBuffer*>(buffer);
  target->bytes.insert(target->bytes.end(), data, data + size);
}

// ---- The table, called as the host calls it.

class Table {
 public:
  Table() {
    std::memset(&table_, 0, sizeof table_);
    table_.header.size = sizeof table_;
    FillCryptHandlerCallbacks(&table_);
  }
  void SetClientData(void* data) { table_.clientData = data; }
  void* clientData() const { return table_.clientData; }

  template <auto Fn, class... Args>
  auto Call(int slot, Args... args) {
    auto fn = reinterpret_cast<decltype(Fn)>(CallbackSlot(&table_, slot));
    EXPECT_EQ(reinterpret_cast<void*>(fn), reinterpret_cast<void*>(Fn)) << "slot " << slot;
    return fn(table_.clientData, args...);
  }

  CryptHandlerCallbacks table_;
};

// ---- Content keys and documents.

// The author's content key of a fresh licence whose key blocks are
// `blockSize` bytes.
class ContentKey {
 public:
  explicit ContentKey(uint32_t blockSize) {
    qw::SetSetting("MSIPC_BLOCK_SIZE", blockSize == 16 ? "16" : "4096");
    IPC_TEMPLATE_ISSUER_LIST* issuers = nullptr;
    IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(rmsclient::IpcGetTemplateIssuerList(nullptr, 0, &prompt, &issuers), S_OK);
    if (!issuers || !issuers->count) return;
    HRESULT hr = E_FAIL;
    RightsPolicy policy(&issuers->entries[0], &hr);
    EXPECT_EQ(hr, S_OK);
    policy.GrantAnyoneRight(u"VIEW");
    EXPECT_EQ(policy.Serialize(&bytes_, &key_), S_OK);
    rmsclient::IpcFreeMemory(issuers);
    uint32_t reported = 0;
    EXPECT_EQ(GetKeyBlockSize(key_, &reported), 0);
    EXPECT_EQ(reported, blockSize);
  }
  ~ContentKey() {
    if (key_) rmsclient::IpcCloseHandle(key_);
    if (bytes_) HostByteStringDestroy(bytes_);
  }
  ContentKey(const ContentKey&) = delete;
  ContentKey& operator=(const ContentKey&) = delete;
  IPC_KEY_HANDLE get() const { return key_; }

 private:
  BStr bytes_ = nullptr;
  IPC_KEY_HANDLE key_ = nullptr;
};

// An open protected document as the crypt handler sees it.
class TestDocument : public CryptHandlerContext {
 public:
  TestDocument(IPC_KEY_HANDLE key, Format format, bool keyUsable = true) : key_(key), format_(format) {
    EXPECT_EQ(SUCCEEDED(PrepareStreamStates(key)), keyUsable);
  }
  IPC_KEY_HANDLE GetKeyHandle() const override { return key_; }
  int32_t IsMakerFilter() const override { return format_ == Format::kOwn; }
  int32_t UsesDeprecatedEncryption() override { return format_ == Format::kDeprecated; }

 private:
  IPC_KEY_HANDLE key_;
  Format format_;
};

// The handler context the host is given for the document.
void* Ctx(TestDocument& doc) { return static_cast<CryptHandlerContext*>(&doc); }

// The state of a protect operation, for the shared table.
struct ProtectContext {
  ProtectContext(IPC_KEY_HANDLE key, Format format) {
    EXPECT_EQ(PrepareStreamState(&state, key), S_OK);
    state.ownFilter = format == Format::kOwn;
    state.deprecatedEncryption = format == Format::kDeprecated;
  }
  ~ProtectContext() { ReleaseStreamState(&state); }
  RmsEncryptContext state{};
};

// ---- Streams through the slots. A chunking is a cycle of chunk sizes; an
// empty one hands the stream over whole.

using Chunking = std::vector<size_t>;

template <class Fn>
void ForEachChunk(const Bytes& data, const Chunking& chunking, Fn fn) {
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    const size_t n = chunking.empty() ? data.size() : std::min(chunking[i % chunking.size()], data.size() - at);
    fn(data.data() + at, static_cast<uint32_t>(n));
    at += n;
  }
}

Bytes EncryptOnce(Table& table, void* context, const Bytes& plain, uint32_t object = 7) {
  const uint32_t capacity = table.Call<&RmsCryptEncryptedSize>(7, context, object, 0u, plain.data(),
                                                               static_cast<uint32_t>(plain.size()));
  Bytes out(capacity);
  uint32_t written = 0;
  EXPECT_EQ(table.Call<&RmsCryptEncryptBuffer>(8, context, object, 0u, plain.data(),
                                               static_cast<uint32_t>(plain.size()), out.data(), &written),
            1);
  EXPECT_LE(written, capacity);
  out.resize(written);
  return out;
}

Bytes EncryptPiecewise(Table& table, void* context, const Bytes& plain, const Chunking& chunking,
                       uint32_t declaredSize = 0) {
  const uint32_t size = declaredSize ? declaredSize : static_cast<uint32_t>(plain.size());
  EXPECT_EQ(table.Call<&RmsCryptBeginEncrypt>(10, context, 7u, 0u, size), 1);
  TestBuffer out;
  ForEachChunk(plain, chunking, [&](const uint8_t* chunk, uint32_t n) {
    EXPECT_EQ(table.Call<&RmsCryptEncryptStream>(11, context, 7u, 0u, chunk, n, out.handle()), 1);
  });
  EXPECT_EQ(table.Call<&RmsCryptEndEncrypt>(12, context, out.handle()), 1);
  return out.bytes;
}

// Decrypts one stream; `ok` is false when any slot failed.
Bytes Decrypt(Table& table, TestDocument& doc, const Bytes& cipher, const Chunking& chunking, bool* ok,
              uint32_t limit = 0) {
  *ok = table.Call<&RmsCryptBeginDecrypt>(4, Ctx(doc), 12u) == Ctx(doc);
  if (limit) {
    EXPECT_EQ(table.Call<&RmsCryptSeek>(3, Ctx(doc), limit), limit);
  }
  TestBuffer out;
  ForEachChunk(cipher, chunking, [&](const uint8_t* chunk, uint32_t n) {
    *ok = table.Call<&RmsCryptDecryptStream>(5, Ctx(doc), chunk, n, out.handle()) == 1 && *ok;
  });
  *ok = table.Call<&RmsCryptEndDecrypt>(6, Ctx(doc), out.handle()) == 1 && *ok;
  return out.bytes;
}

Bytes Decrypt(Table& table, TestDocument& doc, const Bytes& cipher, const Chunking& chunking) {
  bool ok = false;
  Bytes plain = Decrypt(table, doc, cipher, chunking, &ok);
  EXPECT_TRUE(ok);
  return plain;
}

// ---- What the client makes of the ciphertext in one call.

Bytes ClientDecrypt(IPC_KEY_HANDLE key, const Bytes& cipher, bool final, uint32_t firstBlock = 0) {
  Bytes out(cipher.size());
  DWORD written = 0;
  EXPECT_EQ(rmsclient::IpcDecrypt(key, firstBlock, final ? TRUE : FALSE, cipher.data(),
                                  static_cast<DWORD>(cipher.size()), out.data(), static_cast<DWORD>(out.size()),
                                  &written),
            S_OK);
  out.resize(written);
  return out;
}

Bytes ClientEncrypt(IPC_KEY_HANDLE key, const Bytes& plain, bool final) {
  Bytes out(plain.size() + 16);
  DWORD written = 0;
  EXPECT_EQ(rmsclient::IpcEncrypt(key, 0, final ? TRUE : FALSE, plain.data(), static_cast<DWORD>(plain.size()),
                                  out.data(), static_cast<DWORD>(out.size()), &written),
            S_OK);
  out.resize(written);
  return out;
}

Bytes Prefixed(const Bytes& plain, uint32_t length) {
  Bytes out(4 + plain.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  std::copy(plain.begin(), plain.end(), out.begin() + 4);
  return out;
}

// The ciphertext in the format's layout, read back by the client alone.
void ExpectFormat(IPC_KEY_HANDLE key, Format format, uint32_t blockSize, const Bytes& plain, const Bytes& cipher) {
  switch (format) {
    case Format::kOwn: {
      const size_t pad = 16 - plain.size() % 16;
      Bytes expected = plain;
      expected.insert(expected.end(), pad, static_cast<uint8_t>(pad));
      EXPECT_EQ(cipher.size(), expected.size());
      EXPECT_EQ(ClientDecrypt(key, cipher, false), expected);
      break;
    }
    case Format::kMicrosoft:
      EXPECT_EQ(ClientDecrypt(key, cipher, true), Prefixed(plain, static_cast<uint32_t>(plain.size())));
      break;
    case Format::kDeprecated: {
      Bytes expected = Prefixed(plain, static_cast<uint32_t>(plain.size()));
      expected.resize((expected.size() + blockSize - 1) / blockSize * blockSize, 0);
      EXPECT_EQ(cipher.size(), expected.size());
      EXPECT_EQ(ClientDecrypt(key, cipher, false), expected);
      break;
    }
  }
}

Bytes Pattern(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

std::vector<Chunking> ChunkingsFor(uint32_t bs) {
  return {{}, {1}, {bs - 1}, {bs + 1}, {3 * size_t{bs}}, {7, 2 * size_t{bs} + 3, 1}, {2 * size_t{bs} - 1, bs + 5}};
}

// Runs the body in a forked child with the client loaded and the host's
// buffer entry answered by the test.
void WithClient(const std::function<void()>& body) {
  EXPECT_EXIT(RunChild([&] {
                qhost::Host::Instance().Define<qhost::entries::HostBinaryBufferAppend>(&AppendToTestBuffer);
                ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
                body();
              }),
              ::testing::ExitedWithCode(0), "");
}

class CryptHandlerTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    g_serviceDir = qtest::StateDir() + "/crypt-handler-service";
    qw::SetSetting("MSIPC_SERVICE_DIR", g_serviceDir);
    setenv("QUELT_USER_PRINCIPAL", "author@example.com", 1);
    const std::string cmd = std::string(MSIPCADMIN_BIN) + " --dir " + g_serviceDir + " init --sample >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  void SetUp() override {
    qtest::PluginTest::SetUp();
    ASSERT_EQ(GetModuleHandleW(u"MSIPC.dll"), nullptr) << "the client must only ever be loaded in child processes";
  }
};

// ---- Round trips

TEST_F(CryptHandlerTest, EveryFormatRoundTripsWithBothBlockSizesOverChunkings) {
  WithClient([] {
    for (uint32_t bs : kBlockSizes) {
      ContentKey key(bs);
      ASSERT_NE(key.get(), nullptr);
      const std::vector<size_t> sizes = {1, 4, 5, 15, 16, 17, 31, bs - 4, bs - 1, bs, bs + 1,
                                         2 * size_t{bs}, 3 * size_t{bs} + 5, 5 * size_t{bs} - 4};
      for (Format format : kFormats) {
        TestDocument doc(key.get(), format);
        Table table;
        for (size_t size : sizes) {
          SCOPED_TRACE(std::string(Name(format)) + ", block size " + std::to_string(bs) + ", " +
                       std::to_string(size) + " bytes");
          const Bytes plain = Pattern(size, static_cast<uint32_t>(size));
          const Bytes cipher = EncryptOnce(table, Ctx(doc), plain);
          ExpectFormat(key.get(), format, bs, plain, cipher);
          for (const Chunking& chunking : ChunkingsFor(bs)) {
            SCOPED_TRACE("chunking of " + std::to_string(chunking.empty() ? 0 : chunking[0]));
            EXPECT_EQ(Decrypt(table, doc, cipher, chunking), plain);
          }
        }
        EXPECT_TRUE(doc.savedStreamStates.empty());
      }
    }
  });
}

TEST_F(CryptHandlerTest, SharedTableEncryptsWithTheProtectOperationsContext) {
  WithClient([] {
    ContentKey key(16);
    // The document reads the Microsoft format; the protect operation's own
    // filter decides while it is the client data.
    TestDocument doc(key.get(), Format::kMicrosoft);
    ProtectContext protect(key.get(), Format::kOwn);
    Table table;
    table.SetClientData(&protect.state);
    const Bytes plain = Pattern(100, 3);
    const Bytes cipher = EncryptOnce(table, Ctx(doc), plain);
    ExpectFormat(key.get(), Format::kOwn, 16, plain, cipher);
    EXPECT_EQ(table.Call<&RmsCryptEncryptedSize>(7, Ctx(doc), 1u, 0u, plain.data(), 100u), 116u);

    table.SetClientData(nullptr);
    EXPECT_EQ(table.Call<&RmsCryptEncryptedSize>(7, Ctx(doc), 1u, 0u, plain.data(), 100u), 136u);
    ExpectFormat(key.get(), Format::kMicrosoft, 16, plain, EncryptOnce(table, Ctx(doc), plain));
    // Decryption always follows the document.
    TestDocument own(key.get(), Format::kOwn);
    EXPECT_EQ(Decrypt(table, own, cipher, {5}), plain);
  });
}

// Streams above 0x3200000 bytes go piecewise and give what one call gives.
TEST_F(CryptHandlerTest, LargeStreamsArePiecewiseAndDecryptToTheSameBytes) {
  WithClient([] {
    constexpr uint32_t bs = 4096;
    ContentKey key(bs);
    for (Format format : kFormats) {
      SCOPED_TRACE(Name(format));
      TestDocument doc(key.get(), format);
      Table table;
      EXPECT_EQ(table.Call<&RmsCryptBeginEncrypt>(10, Ctx(doc), 1u, 0u, kPiecewiseStreamThreshold), 0);
      const Bytes plain = Pattern(size_t{kPiecewiseStreamThreshold} + 1, 1);
      const Bytes cipher = EncryptPiecewise(table, Ctx(doc), plain, {1, bs - 1, bs + 1, 3 * size_t{bs}, (1u << 20) + 3});
      EXPECT_TRUE(cipher == EncryptOnce(table, Ctx(doc), plain));
      if (format != Format::kOwn) {
        const Bytes head = ClientDecrypt(key.get(), Bytes(cipher.begin(), cipher.begin() + bs), false);
        EXPECT_EQ(Bytes(head.begin(), head.begin() + 4), (Bytes{0x03, 0x20, 0x00, 0x01}));
      }
      EXPECT_TRUE(Decrypt(table, doc, cipher, {(1u << 20) + 7}) == plain);
    }
  });
}

TEST_F(CryptHandlerTest, PiecewiseStreamsEndingOnABlockBoundary) {
  WithClient([] {
    ContentKey key(4096);
    Table table;
    {
      // Own filter: the 16 padding bytes come from slot 12 alone.
      TestDocument doc(key.get(), Format::kOwn);
      const Bytes plain = Pattern(size_t{kPiecewiseStreamThreshold} + 4096, 1);
      const Bytes cipher = EncryptPiecewise(table, Ctx(doc), plain, {(1u << 20)});
      ExpectFormat(key.get(), Format::kOwn, 4096, plain, cipher);
      EXPECT_EQ(Decrypt(table, doc, cipher, {}), plain);
    }
    {
      // Microsoft filter: slot 12 encrypts one zero byte with the final flag.
      TestDocument doc(key.get(), Format::kMicrosoft);
      const Bytes plain = Pattern(size_t{kPiecewiseStreamThreshold} + 4096 - 4, 2);
      const Bytes cipher = EncryptPiecewise(table, Ctx(doc), plain, {(1u << 20) + 1});
      EXPECT_EQ(cipher.size(), plain.size() + 4 + 16);
      Bytes expected = Prefixed(plain, static_cast<uint32_t>(plain.size()));
      expected.push_back(0);
      EXPECT_EQ(ClientDecrypt(key.get(), cipher, true), expected);
      EXPECT_EQ(Decrypt(table, doc, cipher, {4096 * 3 + 1}), plain);
    }
  });
}

// Small streams through slots 10 to 12: the own filter stores no length, so
// a stream declared large may be fed in any chunking.
TEST_F(CryptHandlerTest, PiecewiseChunkingsAndAbandonedStreams) {
  WithClient([] {
    for (uint32_t bs : kBlockSizes) {
      ContentKey key(bs);
      TestDocument doc(key.get(), Format::kOwn);
      Table table;
      const Bytes plain = Pattern(5 * size_t{bs} + 9, 9);
      for (const Chunking& chunking : ChunkingsFor(bs)) {
        SCOPED_TRACE("block size " + std::to_string(bs) + ", chunking of " +
                     std::to_string(chunking.empty() ? 0 : chunking[0]));
        // A stream left without its end must not leak into the next one.
        EXPECT_EQ(table.Call<&RmsCryptBeginEncrypt>(10, Ctx(doc), 1u, 0u,
                                                    kPiecewiseStreamThreshold + 1),
                  1);
        TestBuffer dropped;
        EXPECT_EQ(table.Call<&RmsCryptEncryptStream>(11, Ctx(doc), 1u, 0u, plain.data(), bs + 3,
                                                     dropped.handle()),
                  1);
        const Bytes cipher = EncryptPiecewise(table, Ctx(doc), plain, chunking, kPiecewiseStreamThreshold + 1);
        ExpectFormat(key.get(), Format::kOwn, bs, plain, cipher);
        EXPECT_EQ(Decrypt(table, doc, cipher, chunking), plain);
      }
      // The Microsoft formats: the declared size leads the plaintext.
      for (Format format : {Format::kMicrosoft, Format::kDeprecated}) {
        TestDocument ms(key.get(), format);
        for (const Chunking& chunking : ChunkingsFor(bs)) {
          SCOPED_TRACE(std::string(Name(format)) + ", block size " + std::to_string(bs) + ", chunking of " +
                       std::to_string(chunking.empty() ? 0 : chunking[0]));
          const Bytes cipher = EncryptPiecewise(table, Ctx(ms), plain, chunking, kPiecewiseStreamThreshold + 7);
          Bytes expected = Prefixed(plain, kPiecewiseStreamThreshold + 7);
          if (format == Format::kDeprecated) {
            expected.resize((expected.size() + bs - 1) / bs * bs, 0);
            EXPECT_EQ(cipher.size(), expected.size());
          }
          EXPECT_EQ(ClientDecrypt(key.get(), cipher, format == Format::kMicrosoft), expected);
        }
      }
    }
  });
}

TEST_F(CryptHandlerTest, DeprecatedVariantStoresWholeBlocksWithoutTheFinalFlag) {
  WithClient([] {
    ContentKey key(16);
    TestDocument doc(key.get(), Format::kDeprecated);
    Table table;
    const Bytes plain = {1, 2, 3, 4, 5};
    const Bytes cipher = EncryptOnce(table, Ctx(doc), plain);
    ASSERT_EQ(cipher.size(), 16u);
    // Zero-filled, not padded: a final call would have left seven 07 bytes.
    Bytes expected = Prefixed(plain, 5);
    expected.resize(16, 0);
    EXPECT_EQ(ClientDecrypt(key.get(), cipher, false), expected);
    EXPECT_EQ(Decrypt(table, doc, cipher, {1}), plain);
  });
}

// ---- Own-filter padding

// The stored bytes of the own filter for `plain`, which ends in its padding:
// its whole key blocks, then the cipher of the last block (its rest padded
// with zeros) cut to what that block holds.
Bytes OwnFilterStored(IPC_KEY_HANDLE key, const Bytes& plain, uint32_t bs) {
  const size_t whole = plain.size() / bs * bs;
  Bytes out = whole ? ClientEncrypt(key, Bytes(plain.begin(), plain.begin() + whole), false) : Bytes();
  if (whole == plain.size()) return out;
  Bytes last(plain.begin() + whole, plain.end());
  last.resize(bs, 0);
  Bytes cipher(bs);
  DWORD written = 0;
  EXPECT_EQ(rmsclient::IpcEncrypt(key, static_cast<DWORD>(whole / bs), FALSE, last.data(), bs, cipher.data(), bs,
                                  &written),
            S_OK);
  out.insert(out.end(), cipher.begin(), cipher.begin() + (plain.size() - whole));
  return out;
}

// The padding is at most 16 bytes, whatever the key's block size, in a
// stream that ends on a key block and in one whose last key block is partial
// (which only larger blocks make).
TEST_F(CryptHandlerTest, OwnFilterPaddingByteDecidesTheStreamsEnd) {
  WithClient([] {
    struct Shape {
      uint32_t bs;
      size_t stored;
    };
    for (const Shape shape : {Shape{16, 48}, Shape{4096, 4096}, Shape{4096, 48}, Shape{4096, 4096 + 48}}) {
      SCOPED_TRACE("block size " + std::to_string(shape.bs) + ", " + std::to_string(shape.stored) + " bytes");
      ContentKey key(shape.bs);
      TestDocument doc(key.get(), Format::kOwn);
      Table table;
      const Bytes body = Pattern(shape.stored - 1, 4);
      struct Case {
        uint8_t last;
        bool ok;
      } cases[] = {{0, true}, {1, true}, {16, true}, {17, false}, {0xFF, false}};
      for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.last));
        Bytes plain = body;
        plain.push_back(c.last);
        const Bytes cipher = OwnFilterStored(key.get(), plain, shape.bs);
        ASSERT_EQ(cipher.size(), shape.stored);
        for (const Chunking& chunking : ChunkingsFor(shape.bs)) {
          bool ok = false;
          const Bytes out = Decrypt(table, doc, cipher, chunking, &ok);
          EXPECT_EQ(ok, c.ok);
          if (c.ok) {
            EXPECT_EQ(out, Bytes(plain.begin(), plain.end() - c.last));
          }
        }
      }
    }
  });
}

// ---- Microsoft-format lengths

TEST_F(CryptHandlerTest, MicrosoftLengthIsCheckedAgainstLimitAndDecryptedBytes) {
  WithClient([] {
    for (uint32_t bs : kBlockSizes) {
      ContentKey key(bs);
      TestDocument doc(key.get(), Format::kMicrosoft);
      Table table;
      const Bytes body = Pattern(3 * size_t{bs} + 20, 5);
      const auto stream = [&](uint32_t length) { return ClientEncrypt(key.get(), Prefixed(body, length), true); };
      for (const Chunking& chunking : ChunkingsFor(bs)) {
        SCOPED_TRACE("block size " + std::to_string(bs) + ", chunking of " +
                     std::to_string(chunking.empty() ? 0 : chunking[0]));
        bool ok = false;
        // A stated length shorter than the stream ends it there, in every chunking.
        EXPECT_EQ(Decrypt(table, doc, stream(5), chunking, &ok), Bytes(body.begin(), body.begin() + 5));
        EXPECT_TRUE(ok);
        // Longer than the bytes handed over (the padding counts as handed over).
        Decrypt(table, doc, stream(static_cast<uint32_t>(body.size()) + 13), chunking, &ok);
        EXPECT_FALSE(ok);
        // Above the limit of slot 3, and at it.
        const uint32_t length = static_cast<uint32_t>(body.size());
        Decrypt(table, doc, stream(length), chunking, &ok, length + 3);
        EXPECT_FALSE(ok);
        EXPECT_EQ(Decrypt(table, doc, stream(length), chunking, &ok, length + 4), body);
        EXPECT_TRUE(ok);
        // Lengths whose prefixed size wraps 32 bits, with and without a limit.
        for (uint32_t huge : {0xFFFFFFFDu, 0xFFFFFFFFu, kMaxStreamSize + 1}) {
          const Bytes out = Decrypt(table, doc, stream(huge), chunking, &ok);
          EXPECT_FALSE(ok);
          EXPECT_LE(out.size(), body.size());
          Decrypt(table, doc, stream(huge), chunking, &ok, 0xFFFFFFFFu);
          EXPECT_FALSE(ok);
        }
      }
      // Streams held back whole until slot 6, whose first decrypted block
      // holds a length that wraps 32 bits.
      for (size_t size : {size_t{8}, size_t{bs} + 8}) {
        for (uint32_t huge : {0xFFFFFFFDu, 0xFFFFFFFFu}) {
          SCOPED_TRACE(std::to_string(size) + " bytes stating " + std::to_string(huge));
          const Bytes cipher = ClientEncrypt(key.get(), Prefixed(Bytes(size, 3), huge), true);
          for (uint32_t limit : {0u, 0xFFFFFFFFu}) {
            bool ok = true;
            EXPECT_TRUE(Decrypt(table, doc, cipher, {}, &ok, limit).empty());
            EXPECT_FALSE(ok);
          }
        }
      }
      // A whole ciphertext of at most four bytes.
      bool ok = true;
      Decrypt(table, doc, Bytes{1, 2, 3, 4}, {}, &ok);
      EXPECT_FALSE(ok);
      EXPECT_TRUE(doc.savedStreamStates.empty());
    }
  });
}

TEST_F(CryptHandlerTest, SizesNear4GiBAreRefusedForEncryption) {
  WithClient([] {
    ContentKey key(4096);
    TestDocument doc(key.get(), Format::kMicrosoft);
    Table table;
    const Bytes data(16, 1);
    for (uint32_t size : {kMaxStreamSize + 1, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(size);
      EXPECT_EQ(table.Call<&RmsCryptEncryptedSize>(7, Ctx(doc), 1u, 0u, data.data(), size), 0u);
      Bytes out(64);
      uint32_t written = 99;
      EXPECT_EQ(table.Call<&RmsCryptEncryptBuffer>(8, Ctx(doc), 1u, 0u, data.data(), size,
                                                   out.data(), &written),
                0);
      EXPECT_EQ(written, 0u);
      EXPECT_EQ(table.Call<&RmsCryptBeginEncrypt>(10, Ctx(doc), 1u, 0u, size), 0);
    }
    EXPECT_EQ(table.Call<&RmsCryptEncryptedSize>(7, Ctx(doc), 1u, 0u, data.data(), kMaxStreamSize),
              kMaxStreamSize + 4096 + 20);
    uint32_t written = 99;
    EXPECT_EQ(table.Call<&RmsCryptEncryptBuffer>(8, Ctx(doc), 1u, 0u, data.data(), 0u, nullptr,
                                                 &written),
              0);
    EXPECT_EQ(written, 0u);
  });
}

// ---- Metadata packets

TEST_F(CryptHandlerTest, OnlyAStreamsFirstChunkCanMakeItPassThrough) {
  WithClient([] {
    ContentKey key(16);
    Table table;
    const Bytes packet = [] {
      const std::string text = "xpacket begin='' id='metadata of the document'";
      return Bytes(text.begin(), text.end());
    }();
    for (Format format : {Format::kOwn, Format::kMicrosoft}) {
      SCOPED_TRACE(Name(format));
      TestDocument doc(key.get(), format);
      // From the first chunk on, unchanged; slot 6 adds nothing.
      EXPECT_EQ(Decrypt(table, doc, packet, {9}), packet);
      EXPECT_EQ(Decrypt(table, doc, packet, {}), packet);

      // A later chunk that begins with the same bytes is decrypted: block 3
      // of a stream is replaced by them.
      const Bytes plain = Pattern(100, 6);
      Bytes cipher = EncryptOnce(table, Ctx(doc), plain);
      const Bytes forged(packet.begin(), packet.begin() + 16);
      std::copy(forged.begin(), forged.end(), cipher.begin() + 48);
      const Bytes garbled = ClientDecrypt(key.get(), forged, false, 3);
      Bytes expected = plain;
      const size_t at = format == Format::kOwn ? 48 : 44;  // behind the four-byte length
      std::copy(garbled.begin(), garbled.end(), expected.begin() + at);
      EXPECT_EQ(Decrypt(table, doc, cipher, {48, 100}), expected);
      // A first chunk shorter than the seven bytes is not a packet.
      bool ok = true;
      EXPECT_NE(Decrypt(table, doc, packet, {6}, &ok), packet);
    }
  });
}

// ---- Nested streams

TEST_F(CryptHandlerTest, InnerStreamsLeaveTheOuterStreamAsItWas) {
  WithClient([] {
    for (uint32_t bs : kBlockSizes) {
      ContentKey key(bs);
      for (Format format : {Format::kOwn, Format::kMicrosoft}) {
        SCOPED_TRACE(std::string(Name(format)) + ", block size " + std::to_string(bs));
        TestDocument doc(key.get(), format);
        Table table;
        void* ctx = Ctx(doc);
        const Bytes outerPlain = Pattern(6 * size_t{bs} + 11, 7);
        const Bytes innerPlain = Pattern(2 * size_t{bs} + 3, 8);
        const Bytes outer = EncryptOnce(table, Ctx(doc), outerPlain);
        const Bytes inner = EncryptOnce(table, Ctx(doc), innerPlain);
        // An inner stream that fails at its end: a padding byte above 16, or
        // a stated length beyond its bytes.
        Bytes unsound = Pattern(2 * size_t{bs} + 16, 9);
        unsound.back() = 17;
        const Bytes broken = format == Format::kOwn
                                 ? ClientEncrypt(key.get(), unsound, false)
                                 : ClientEncrypt(key.get(), Prefixed(innerPlain, 4 * bs), true);

        struct Inner {
          const char* name;
          const Bytes* cipher;
          bool ok;
        } inners[] = {{"sound", &inner, true}, {"failing", &broken, false}};
        for (const Inner& in : inners) {
          SCOPED_TRACE(in.name);
          TestBuffer out;
          ASSERT_EQ(table.Call<&RmsCryptBeginDecrypt>(4, ctx, 21u), ctx);
          EXPECT_EQ(table.Call<&RmsCryptSeek>(3, ctx, static_cast<uint32_t>(outer.size())), outer.size());
          // More than one key block held back when the inner stream begins.
          const uint32_t first = bs + 5;
          EXPECT_EQ(table.Call<&RmsCryptDecryptStream>(5, ctx, outer.data(), first, out.handle()), 1);
          const uint32_t second = bs - 2;
          EXPECT_EQ(table.Call<&RmsCryptDecryptStream>(5, ctx, outer.data() + first, second, out.handle()), 1);

          ASSERT_EQ(table.Call<&RmsCryptBeginDecrypt>(4, ctx, 22u), ctx);
          EXPECT_EQ(doc.currentStreamObject, 22);
          TestBuffer innerOut;
          bool ok = true;
          ForEachChunk(*in.cipher, {bs + 1}, [&](const uint8_t* chunk, uint32_t n) {
            ok = table.Call<&RmsCryptDecryptStream>(5, ctx, chunk, n, innerOut.handle()) == 1 && ok;
          });
          // A third stream nested inside, already a metadata packet.
          ASSERT_EQ(table.Call<&RmsCryptBeginDecrypt>(4, ctx, 23u), ctx);
          const Bytes packet = {'x', 'p', 'a', 'c', 'k', 'e', 't', '!'};
          TestBuffer packetOut;
          EXPECT_EQ(table.Call<&RmsCryptDecryptStream>(5, ctx, packet.data(), 8u, packetOut.handle()), 1);
          EXPECT_EQ(table.Call<&RmsCryptEndDecrypt>(6, ctx, packetOut.handle()), 1);
          EXPECT_EQ(packetOut.bytes, packet);
          EXPECT_EQ(doc.currentStreamObject, -1);

          ok = table.Call<&RmsCryptEndDecrypt>(6, ctx, innerOut.handle()) == 1 && ok;
          EXPECT_EQ(ok, in.ok);
          if (in.ok) {
            EXPECT_EQ(innerOut.bytes, innerPlain);
          }
          EXPECT_EQ(doc.savedStreamStates.size(), 1u);

          // The outer stream resumes with its held-back bytes and counters.
          ForEachChunk(Bytes(outer.begin() + first + second, outer.end()), {3 * size_t{bs} + 1},
                       [&](const uint8_t* chunk, uint32_t n) {
                         EXPECT_EQ(table.Call<&RmsCryptDecryptStream>(5, ctx, chunk, n, out.handle()), 1);
                       });
          EXPECT_EQ(doc.currentStreamObject, 21);
          EXPECT_EQ(table.Call<&RmsCryptEndDecrypt>(6, ctx, out.handle()), 1);
          EXPECT_EQ(out.bytes, outerPlain);
          EXPECT_TRUE(doc.savedStreamStates.empty());
          EXPECT_EQ(doc.currentStreamObject, -1);
        }
        if (format == Format::kMicrosoft) {
          // A limit given before an inner stream still bounds the outer one.
          const uint32_t length = static_cast<uint32_t>(outerPlain.size());
          ASSERT_EQ(table.Call<&RmsCryptBeginDecrypt>(4, ctx, 31u), ctx);
          EXPECT_EQ(table.Call<&RmsCryptSeek>(3, ctx, length + 3), length + 3);
          bool innerOk = false;
          EXPECT_EQ(Decrypt(table, doc, inner, {}, &innerOk), innerPlain);
          EXPECT_TRUE(innerOk);
          TestBuffer out;
          BOOL ok = 1;
          ForEachChunk(outer, {bs + 1}, [&](const uint8_t* chunk, uint32_t n) {
            ok = table.Call<&RmsCryptDecryptStream>(5, ctx, chunk, n, out.handle()) && ok;
          });
          ok = table.Call<&RmsCryptEndDecrypt>(6, ctx, out.handle()) && ok;
          EXPECT_EQ(ok, 0);
          EXPECT_TRUE(doc.savedStreamStates.empty());
        }
        // Without an open stream there is nothing to decrypt or end.
        TestBuffer none;
        EXPECT_EQ(table.Call<&RmsCryptDecryptStream>(5, ctx, outer.data(), 16u, none.handle()), 0);
        EXPECT_EQ(table.Call<&RmsCryptEndDecrypt>(6, ctx, none.handle()), 0);
        EXPECT_TRUE(none.bytes.empty());
      }
    }
  });
}

// A save of the still-protected document runs through the same document
// while one of its streams is being read.
TEST_F(CryptHandlerTest, EncryptingDoesNotDisturbAStreamBeingDecrypted) {
  WithClient([] {
    ContentKey key(16);
    TestDocument doc(key.get(), Format::kOwn);
    Table table;
    void* ctx = Ctx(doc);
    const Bytes plain = Pattern(200, 10);
    const Bytes cipher = EncryptOnce(table, Ctx(doc), plain);
    TestBuffer out;
    ASSERT_EQ(table.Call<&RmsCryptBeginDecrypt>(4, ctx, 5u), ctx);
    EXPECT_EQ(table.Call<&RmsCryptDecryptStream>(5, ctx, cipher.data(), 40u, out.handle()), 1);

    const Bytes other = Pattern(77, 11);
    const Bytes written = EncryptPiecewise(table, Ctx(doc), other, {5, 30}, kPiecewiseStreamThreshold + 1);
    ExpectFormat(key.get(), Format::kOwn, 16, other, written);

    EXPECT_EQ(table.Call<&RmsCryptDecryptStream>(5, ctx, cipher.data() + 40, static_cast<uint32_t>(cipher.size() - 40),
                                                 out.handle()),
              1);
    EXPECT_EQ(table.Call<&RmsCryptEndDecrypt>(6, ctx, out.handle()), 1);
    EXPECT_EQ(out.bytes, plain);
  });
}

// ---- Keys the handler cannot work with

// Block sizes as a client might report them.
DWORD g_reportedBlockSize = 0;
int g_freed = 0;

HRESULT ReportBlockSize(IPC_KEY_HANDLE, DWORD property, LCID, LPVOID* value) {
  if (property != IPC_KEY_PROP_BLOCK_SIZE) return E_INVALIDARG;
  *value = &g_reportedBlockSize;
  return S_OK;
}

HRESULT CountFree(LPVOID) {
  ++g_freed;
  return S_OK;
}

TEST_F(CryptHandlerTest, KeysWithUnusableBlockSizesAreRefused) {
  qtest::InFreshProcess([] {
    qhost::Host::Instance().Define<qhost::entries::HostBinaryBufferAppend>(&AppendToTestBuffer);
    g_rmsClientApi.IpcGetKeyProperty.store(&ReportBlockSize);
    g_rmsClientApi.IpcFreeMemory.store(&CountFree);
    auto* key = reinterpret_cast<IPC_KEY_HANDLE>(uintptr_t{0x1000});
    const struct {
      DWORD size;
      bool usable;
    } cases[] = {{0, false}, {8, false}, {17, false}, {24, false}, {4080, true}, {4112, false},
                 {8192, false}, {0xFFFFFFF0u, false}, {16, true}, {48, true}, {4096, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.size);
      g_reportedBlockSize = c.size;
      g_freed = 0;
      uint32_t blockSize = 12345;
      EXPECT_EQ(GetKeyBlockSize(key, &blockSize), c.usable ? 0 : 1);
      EXPECT_EQ(blockSize, c.usable ? c.size : 12345u);
      EXPECT_EQ(g_freed, 1);

      RmsEncryptContext state{};
      EXPECT_EQ(SUCCEEDED(PrepareStreamState(&state, key)), c.usable);
      EXPECT_EQ(state.scratch != nullptr, c.usable);
      ReleaseStreamState(&state);
    }
    uint32_t blockSize = 0;
    EXPECT_EQ(GetKeyBlockSize(nullptr, &blockSize), 1);
    EXPECT_EQ(GetKeyBlockSize(key, nullptr), 1);

    // A document whose key was refused has no stream states: every slot
    // fails instead of dividing by its block size.
    g_reportedBlockSize = 0;
    TestDocument doc(key, Format::kMicrosoft, false);
    Table table;
    void* ctx = Ctx(doc);
    const Bytes data(64, 7);
    TestBuffer out;
    EXPECT_EQ(table.Call<&RmsCryptBeginDecrypt>(4, ctx, 1u), ctx);
    EXPECT_EQ(table.Call<&RmsCryptSeek>(3, ctx, 100u), 100u);
    EXPECT_EQ(table.Call<&RmsCryptDecryptStream>(5, ctx, data.data(), 64u, out.handle()), 0);
    EXPECT_EQ(table.Call<&RmsCryptEndDecrypt>(6, ctx, out.handle()), 0);
    EXPECT_TRUE(doc.savedStreamStates.empty());
    EXPECT_EQ(table.Call<&RmsCryptEncryptedSize>(7, ctx, 1u, 0u, data.data(), 64u), 0u);
    uint32_t written = 5;
    Bytes cipher(256);
    EXPECT_EQ(table.Call<&RmsCryptEncryptBuffer>(8, ctx, 1u, 0u, data.data(), 64u, cipher.data(), &written), 0);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(table.Call<&RmsCryptBeginEncrypt>(10, ctx, 1u, 0u, kPiecewiseStreamThreshold + 1), 0);
    EXPECT_EQ(table.Call<&RmsCryptEncryptStream>(11, ctx, 1u, 0u, data.data(), 64u, out.handle()), 0);
    EXPECT_EQ(table.Call<&RmsCryptEndEncrypt>(12, ctx, out.handle()), 0);
    EXPECT_TRUE(out.bytes.empty());
    UnbindRmsClientApi();
  });
}

TEST(CryptHandlerTableTest, FillsSlotsTwoToTwelveAndNothingElse) {
  CryptHandlerCallbacks table{};
  table.header.size = 104;
  int marker = 0;
  table.clientData = &marker;
  FillCryptHandlerCallbacks(&table);
  EXPECT_EQ(table.header.size, 104u);
  EXPECT_EQ(table.clientData, &marker);
  const void* expected[] = {
      reinterpret_cast<void*>(&RmsCryptDecryptedSize), reinterpret_cast<void*>(&RmsCryptSeek),
      reinterpret_cast<void*>(&RmsCryptBeginDecrypt),  reinterpret_cast<void*>(&RmsCryptDecryptStream),
      reinterpret_cast<void*>(&RmsCryptEndDecrypt),    reinterpret_cast<void*>(&RmsCryptEncryptedSize),
      reinterpret_cast<void*>(&RmsCryptEncryptBuffer), reinterpret_cast<void*>(&RmsCryptSlot9Default),
      reinterpret_cast<void*>(&RmsCryptBeginEncrypt),  reinterpret_cast<void*>(&RmsCryptEncryptStream),
      reinterpret_cast<void*>(&RmsCryptEndEncrypt)};
  for (int slot = 2; slot <= 12; ++slot) EXPECT_EQ(CallbackSlot(&table, slot), expected[slot - 2]) << slot;
  EXPECT_EQ(RmsCryptDecryptedSize(nullptr, nullptr, 1234), 1234u);
}

}  // namespace
