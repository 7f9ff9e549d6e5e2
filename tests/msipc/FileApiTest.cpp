// Whole-file protection of the RMS client stand-in: protected files written
// with IpcfEncryptFile, opened on a system file handle, read and rewritten
// in place.
#include <fstream>
#include <iterator>
#include <memory>

#include "MsipcFixture.h"
#include "win32/files.h"

namespace {

using namespace msipctest;

constexpr HRESULT kNotProtected = static_cast<HRESULT>(0x8007000Bu);
const char16_t* const kReader = u"reader@example.com";

std::string ReadNative(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteNative(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed + i / 4096) & 0xFF);
  return s;
}

struct FileCloser {
  void operator()(void* h) const { CloseHandle(h); }
};
using SystemFile = std::unique_ptr<void, FileCloser>;

class FileApiTest : public MsipcTest {
 protected:
  void SetUp() override {
    MsipcTest::SetUp();
    dir_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  std::string Native(const std::string& name) const { return dir_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // A licence of the author (every right) that lets the reader view.
  IPC_LICENSE_HANDLE Policy() {
    IPC_LICENSE_HANDLE h = Scratch();
    Grant(h, {{{IPC_USER_TYPE_SPECIAL, IPC_USER_OWNER}, {u"OWNER"}}, {{IPC_USER_TYPE_EMAIL, kReader}, {u"VIEW"}}});
    return h;
  }

  // Protects `content` written to `name`; the protected file's native path.
  std::string Protect(const std::string& name, const std::string& content, DWORD flags = 0) {
    WriteNative(Native(name), content);
    IPC_PROMPT_CONTEXT p = Prompt();
    LPWSTR out = nullptr;
    EXPECT_EQ(g_api.IpcfEncryptFile(Win(name).c_str(), Policy(), IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE, flags, &p, nullptr,
                                    &out),
              S_OK);
    if (!out) return "";
    std::string native;
    EXPECT_TRUE(qw::WinPathToNative(Keep(out), &native));
    return native;
  }

  SystemFile OpenSystem(const std::string& native, bool write = false) {
    HANDLE h = CreateFileW(qw::NativePathToWin(native).c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    return SystemFile(h == INVALID_HANDLE_VALUE ? nullptr : h);
  }

  HRESULT Open(HANDLE file, IPC_FILE_HANDLE* out) {
    *out = nullptr;
    const HRESULT hr = g_api.IpcfOpenFileOnHandle(file, nullptr, 0, out);
    if (*out) Hold(*out);
    return hr;
  }

  std::string ReadAll(IPC_FILE_HANDLE f, uint64_t size) {
    std::string s(size + 7, '\0');
    DWORD read = 0;
    EXPECT_EQ(g_api.IpcfReadFile(f, 0, static_cast<DWORD>(s.size()), s.data(), &read), S_OK);
    s.resize(read);
    return s;
  }

  uint64_t Length(IPC_FILE_HANDLE f, const std::string& native) {
    ULONGLONG a = 0, b = 0;
    EXPECT_EQ(g_api.IpcfLogicalFileRangeToRawFileRange(f, 0, ReadNative(native).size(), &a, &b), S_OK);
    return b - a;
  }

  std::string dir_;
};

TEST_F(FileApiTest, ProtectsAFileAndReadsItBackInPieces) {
  for (const char* blockSize : {"", "16"}) {
    SCOPED_TRACE(blockSize);
    qw::SetSetting("MSIPC_BLOCK_SIZE", blockSize);
    const size_t bs = *blockSize ? 16 : 4096;
    const std::string content = "%PDF-1.7\n" + Pattern(3 * bs + 100, 5) + "SECRET-MARKER";
    const std::string name = std::string("report.final") + (*blockSize ? "16" : "") + ".pdf";
    const std::string path = Protect(name, content, IPCF_ENCRYPT_FLAG_REMOVE_PLAIN_INPUT);
    EXPECT_EQ(path, Native(std::string("report.final") + (*blockSize ? "16" : "") + ".ppdf"));
    EXPECT_EQ(GetFileAttributesW(Win(name).c_str()), INVALID_FILE_ATTRIBUTES);  // the plain input is gone

    const std::string raw = ReadNative(path);
    EXPECT_EQ(raw.find("SECRET-MARKER"), std::string::npos);
    EXPECT_EQ(raw.find("%PDF"), std::string::npos);
    DWORD status = 99;
    ASSERT_EQ(g_api.IpcfIsFileEncrypted(qw::NativePathToWin(path).c_str(), &status), S_OK);
    EXPECT_EQ(status, IPCF_FILE_STATUS_PROTECTED);
    WriteNative(Native("plain.pdf"), content);
    ASSERT_EQ(g_api.IpcfIsFileEncrypted(Win("plain.pdf").c_str(), &status), S_OK);
    EXPECT_EQ(status, IPCF_FILE_STATUS_PLAIN);

    // The licence in the header is the signed licence the readers use.
    IPC_BUFFER* licence = nullptr;
    ASSERT_EQ(g_api.IpcfGetSerializedLicenseFromFile(qw::NativePathToWin(path).c_str(), &licence), S_OK);
    Keep(licence);
    EXPECT_NE(raw.find(Bytes(licence)), std::string::npos);
    LPVOID owner = nullptr;
    ASSERT_EQ(g_api.IpcGetSerializedLicenseProperty(licence, IPC_LICENSE_PROP_OWNER, nullptr, 0, &owner), S_OK);
    EXPECT_EQ(std::u16string(static_cast<IPC_USER*>(Keep(owner))->id), kAuthor);

    SetUser(kReader);
    SystemFile file = OpenSystem(path);
    IPC_FILE_HANDLE f = nullptr;
    ASSERT_EQ(Open(file.get(), &f), S_OK);
    ASSERT_EQ(Length(f, path), content.size());
    ULONGLONG a = 0, b = 0;
    ASSERT_EQ(g_api.IpcfLogicalFileRangeToRawFileRange(f, bs, 10, &a, &b), S_OK);
    EXPECT_EQ(b - a, 10u);
    // Plain byte i is raw byte (header size + i); the header ends where the padded content begins.
    EXPECT_EQ(a, raw.size() - (content.size() + 16 - content.size() % 16) + bs);
    EXPECT_EQ(ReadAll(f, content.size()), content);

    struct Piece {
      uint64_t offset;
      DWORD count;
      size_t expected;
    } pieces[] = {
        {0, 9, 9},                                          // the header text
        {2 * bs, static_cast<DWORD>(bs), bs},               // block 2 alone
        {bs - 5, 10, 10},                                   // across a block boundary
        {content.size() - 4, 100, 4},                       // cut at the end
        {content.size(), 10, 0},                            // at the end
        {content.size() + 1000, 10, 0},                     // past it
    };
    for (const auto& piece : pieces) {
      SCOPED_TRACE(piece.offset);
      std::string buf(piece.count, '\0');
      DWORD read = 77;
      ASSERT_EQ(g_api.IpcfReadFile(f, piece.offset, piece.count, buf.data(), &read), S_OK);
      ASSERT_EQ(read, piece.expected);
      EXPECT_EQ(buf.substr(0, read), content.substr(std::min<size_t>(piece.offset, content.size()), piece.expected));
    }
    DWORD buffers = 0, handles = 0;
    ASSERT_EQ(g_api.MsipcGetOutstanding(&buffers, &handles), S_OK);
    EXPECT_GE(handles, 2u);  // the licence and the open file
    SetUser(kAuthor);
  }
}

TEST_F(FileApiTest, RefusesUsersWithoutRightsAndAlteredFiles) {
  const std::string content = Pattern(10000, 1);
  const std::string path = Protect("doc.pdf", content);
  const std::string other = Protect("other.pdf", Pattern(100, 2));
  const std::string raw = ReadNative(path);
  ASSERT_GT(raw.size(), 16u);

  // Someone without rights may read the licence (to ask for rights) but not the content.
  SetUser(u"stranger@example.com");
  {
    SystemFile file = OpenSystem(path);
    IPC_FILE_HANDLE f = nullptr;
    EXPECT_EQ(Open(file.get(), &f), IPC_E_NO_RIGHTS);
    EXPECT_EQ(f, nullptr);
    IPC_BUFFER* licence = nullptr;
    EXPECT_EQ(g_api.IpcfGetSerializedLicenseFromFile(qw::NativePathToWin(path).c_str(), &licence), S_OK);
    Keep(licence);
  }
  SetUser(kReader);

  const uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(raw[12])) |
                     static_cast<uint32_t>(static_cast<unsigned char>(raw[13])) << 8 |
                     static_cast<uint32_t>(static_cast<unsigned char>(raw[14])) << 16;
  const std::string otherRaw = ReadNative(other);
  const size_t otherN = static_cast<unsigned char>(otherRaw[12]) | static_cast<unsigned char>(otherRaw[13]) << 8 |
                        static_cast<unsigned char>(otherRaw[14]) << 16;
  auto flip = [&](size_t at) {
    std::string s = raw;
    s[at] = static_cast<char>(s[at] ^ 0x20);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    HRESULT open;
    DWORD status;  // of IpcfIsFileEncrypted, or 99 when it fails
  } cases[] = {
      {"magic", flip(1), kNotProtected, IPCF_FILE_STATUS_PLAIN},
      {"version", flip(8), kLicenceDamaged, 99},
      {"licence length past the file", flip(14), kLicenceDamaged, 99},
      {"a licence byte", flip(16 + n / 2), kLicenceDamaged, IPCF_FILE_STATUS_PROTECTED},
      {"the header MAC", flip(16 + n + 3), kLicenceDamaged, IPCF_FILE_STATUS_PROTECTED},
      {"another file's licence",
       otherRaw.substr(0, 16 + otherN) + raw.substr(16 + n), kLicenceDamaged, IPCF_FILE_STATUS_PROTECTED},
      {"cut content", raw.substr(0, raw.size() - 5), kLicenceDamaged, 99},
      {"no content", raw.substr(0, 16 + n + 32), kLicenceDamaged, 99},
      {"empty", "", kNotProtected, IPCF_FILE_STATUS_PLAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteNative(Native("altered.ppdf"), c.bytes);
    DWORD status = 99;
    const HRESULT is = g_api.IpcfIsFileEncrypted(Win("altered.ppdf").c_str(), &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(SUCCEEDED(is), c.status != 99);
    SystemFile file = OpenSystem(Native("altered.ppdf"));
    IPC_FILE_HANDLE f = nullptr;
    EXPECT_EQ(Open(file.get(), &f), c.open);
  }
  // A file that is not there.
  DWORD status = 99;
  EXPECT_EQ(g_api.IpcfIsFileEncrypted(Win("missing.ppdf").c_str(), &status), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// Writes and cuts, checked against a plain model, each time through a fresh
// open so that what is on disk is what is read.
TEST_F(FileApiTest, RewritesTheContentInPlace) {
  for (const char* blockSize : {"", "16"}) {
    SCOPED_TRACE(blockSize);
    qw::SetSetting("MSIPC_BLOCK_SIZE", blockSize);
    const uint64_t bs = *blockSize ? 16 : 4096;
    std::string model = Pattern(2 * bs + 7, 3);
    const std::string path = Protect(*blockSize ? "small.pdf" : "big.pdf", model);
    struct Step {
      const char* name;
      bool cut;
      uint64_t at;     // write offset, or new length
      size_t count;    // bytes written
    } steps[] = {
        {"inside block 1", false, bs + 3, 5},
        {"over a block boundary", false, bs - 2, 4},
        {"a whole block", false, bs, static_cast<size_t>(bs)},
        {"past the end, leaving a gap", false, 3 * bs + 9, 20},
        {"cut inside a block", true, bs + 1, 0},
        {"cut to a block boundary", true, 2 * bs, 0},
        {"grow with zeros", true, 4 * bs + 3, 0},
        {"cut to nothing", true, 0, 0},
        {"write into the empty file", false, 0, static_cast<size_t>(bs) + 1},
        // As the plug-in saves: a chunk padded with zeros, then the true length.
        {"padded chunk", false, 0, static_cast<size_t>(3 * bs)},
        {"true length", true, 2 * bs + 5, 0},
    };
    unsigned seed = 10;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      {
        SystemFile file = OpenSystem(path, true);
        IPC_FILE_HANDLE f = nullptr;
        ASSERT_EQ(Open(file.get(), &f), S_OK);
        if (step.cut) {
          ASSERT_EQ(g_api.IpcfSetEndOfFile(f, step.at), S_OK);
          model.resize(step.at, '\0');
        } else {
          const std::string data = Pattern(step.count, ++seed);
          DWORD written = 0;
          ASSERT_EQ(g_api.IpcfWriteFile(f, step.at, static_cast<DWORD>(data.size()), data.data(), &written), S_OK);
          EXPECT_EQ(written, data.size());
          if (model.size() < step.at + data.size()) model.resize(step.at + data.size(), '\0');
          model.replace(step.at, data.size(), data);
        }
      }
      SystemFile file = OpenSystem(path);
      IPC_FILE_HANDLE f = nullptr;
      ASSERT_EQ(Open(file.get(), &f), S_OK);
      EXPECT_EQ(Length(f, path), model.size());
      EXPECT_EQ(ReadAll(f, model.size()), model);
      // One padded cipher stream after the header, never more.
      const std::string raw = ReadNative(path);
      ULONGLONG a = 0, b = 0;
      ASSERT_EQ(g_api.IpcfLogicalFileRangeToRawFileRange(f, 0, 0, &a, &b), S_OK);
      EXPECT_EQ(raw.size() - a, model.size() + 16 - model.size() % 16);
    }
  }
}

TEST_F(FileApiTest, WritesNothingThroughAReadOnlyHandle) {
  const std::string content = Pattern(5000, 4);
  const std::string path = Protect("ro.pdf", content);
  const std::string before = ReadNative(path);
  SystemFile file = OpenSystem(path);
  IPC_FILE_HANDLE f = nullptr;
  ASSERT_EQ(Open(file.get(), &f), S_OK);
  EXPECT_TRUE(FAILED(g_api.IpcfWriteFile(f, 10, 4, "abcd", nullptr)));
  EXPECT_TRUE(FAILED(g_api.IpcfSetEndOfFile(f, 100)));
  EXPECT_EQ(ReadNative(path), before);
  EXPECT_EQ(ReadAll(f, content.size()), content);
}

TEST_F(FileApiTest, NamesTheOutputAfterTheInputAndReplacesAnEarlierOne) {
  ASSERT_TRUE(CreateDirectoryW(Win("out").c_str(), nullptr));
  WriteNative(Native("out/letter.ppdf"), "an earlier file");
  WriteNative(Native("letter.pdf"), "%PDF-1.4 letter");
  IPC_PROMPT_CONTEXT p = Prompt();
  const std::u16string folders[] = {Win("out"), Win("out") + u"\\"};
  for (const auto& folder : folders) {
    LPWSTR out = nullptr;
    ASSERT_EQ(g_api.IpcfEncryptFile(Win("letter.pdf").c_str(), Policy(), IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE, 0, &p,
                                    folder.c_str(), &out),
              S_OK);
    EXPECT_EQ(std::u16string(Keep(out)), Win("out/letter.ppdf"));
    DWORD status = 0;
    ASSERT_EQ(g_api.IpcfIsFileEncrypted(out, &status), S_OK);
    EXPECT_EQ(status, IPCF_FILE_STATUS_PROTECTED);
  }
  EXPECT_EQ(ReadNative(Native("letter.pdf")), "%PDF-1.4 letter");  // kept without the removal flag
  // Only the output is left in its folder.
  EXPECT_EQ(GetFileAttributesW(Win("out/letter.pdf").c_str()), INVALID_FILE_ATTRIBUTES);

  // Protecting a protected file of the output's own name replaces it.
  LPWSTR again = nullptr;
  ASSERT_EQ(g_api.IpcfEncryptFile(Win("out/letter.ppdf").c_str(), Policy(), IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE,
                                  IPCF_ENCRYPT_FLAG_REMOVE_PLAIN_INPUT, &p, nullptr, &again),
            S_OK);
  Keep(again);
  DWORD status = 0;
  ASSERT_EQ(g_api.IpcfIsFileEncrypted(again, &status), S_OK);
  EXPECT_EQ(status, IPCF_FILE_STATUS_PROTECTED);

  LPWSTR none = nullptr;
  EXPECT_EQ(g_api.IpcfEncryptFile(Win("absent.pdf").c_str(), Policy(), IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE, 0, &p,
                                  nullptr, &none),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(none, nullptr);
}

TEST_F(FileApiTest, RefusesBadArgumentsAndForeignHandles) {
  const std::string path = Protect("args.pdf", "content");
  SystemFile file = OpenSystem(path);
  IPC_FILE_HANDLE f = nullptr;
  ASSERT_EQ(Open(file.get(), &f), S_OK);
  IPC_LICENSE_HANDLE licence = Policy();
  auto* asFile = reinterpret_cast<IPC_FILE_HANDLE>(licence);
  IPC_PROMPT_CONTEXT wrongSize = Prompt();
  wrongSize.size = 32;
  IPC_FILE_HANDLE out = nullptr;
  char buf[8];
  DWORD n = 0;
  ULONGLONG a = 0, b = 0;
  LPWSTR path16 = nullptr;
  EXPECT_EQ(g_api.IpcfOpenFileOnHandle(file.get(), nullptr, 1, &out), E_INVALIDARG);
  EXPECT_EQ(g_api.IpcfOpenFileOnHandle(file.get(), &wrongSize, 0, &out), E_INVALIDARG);
  EXPECT_EQ(g_api.IpcfOpenFileOnHandle(INVALID_HANDLE_VALUE, nullptr, 0, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_api.IpcfReadFile(asFile, 0, 8, buf, &n), E_INVALIDARG);
  EXPECT_EQ(g_api.IpcfReadFile(f, 0, 8, buf, nullptr), E_INVALIDARG);
  EXPECT_EQ(g_api.IpcfWriteFile(asFile, 0, 1, "x", nullptr), E_INVALIDARG);
  EXPECT_EQ(g_api.IpcfSetEndOfFile(asFile, 0), E_INVALIDARG);
  EXPECT_EQ(g_api.IpcfLogicalFileRangeToRawFileRange(asFile, 0, 1, &a, &b), E_INVALIDARG);
  EXPECT_EQ(g_api.IpcfEncryptFile(Win("args.pdf").c_str(), licence, 2, 0, nullptr, nullptr, &path16), E_INVALIDARG);
  EXPECT_EQ(g_api.IpcfEncryptFile(Win("args.pdf").c_str(), licence, IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE, 0x40, nullptr,
                                  nullptr, &path16),
            E_INVALIDARG);
  EXPECT_EQ(path16, nullptr);
  // The range is cut to the content.
  ASSERT_EQ(g_api.IpcfLogicalFileRangeToRawFileRange(f, 3, ~0ull, &a, &b), S_OK);
  EXPECT_EQ(b - a, 4u);
  ASSERT_EQ(g_api.IpcfLogicalFileRangeToRawFileRange(f, 100, 5, &a, &b), S_OK);
  EXPECT_EQ(b, a);
  LPWSTR text = nullptr;
  ASSERT_EQ(g_api.IpcGetErrorMessageText(kNotProtected, 0, &text), S_OK);
  Keep(text);
}

}  // namespace
