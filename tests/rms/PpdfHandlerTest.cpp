// The ".ppdf" file handler with real files the RMS client stand-in protected
// as a whole: opened through the host as the author or a reader, content
// that is not a plain PDF refused, the moving window over large contents,
// and saves that never leave the user's file half written nor a plain copy
// on disk.
//
// The client, once loaded, stays in its process; the cases run in forked
// children.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CoverTestSupport.h"
#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "PluginFixture.h"
#include "ProtectTestSupport.h"
#include "StateDir.h"
#include "host/file_handlers.h"
#include "rms/DocumentRecords.h"
#include "rms/PpdfHandler.h"
#include "rms/ProtectedPdfHandler.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "shell/CallbackTables.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"

namespace {

using rmstest::kAuthor;
using rmstest::kReader;
using rmstest::SetUser;

// Started in the parent before a case forks, so the children use the running service; its
// licensing URL goes into the licences made below and into the service address the records are
// checked against.
rmstest::Services g_services;
// The boundary between the two ways content is held: below it the record keeps the whole content
// in one buffer, from it on a window at most this wide. The cases therefore work with sizes one
// below, at and one above it.
constexpr uint32_t kLimit = kRecordContentBufferLimit;
// OpenAs expects this page count, so the one-page documents of PdfOfSize are opened with
// HostDocOpen directly.
constexpr int kPages = 2;

// Incompressible-looking bytes that differ at every offset class.
uint8_t PatternAt(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 11); }

// Each byte depends only on its offset, so a case can check a slice from the middle of a file
// without keeping the file. PatternAt(1), for example, is 2654435761 >> 11 = 1296111, whose low
// byte is 239.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(PatternAt(i));
  return bytes;
}

// Replaces an existing file, which the loops that write the same name twice rely on. A failed
// ASSERT leaves only this helper; the calling test runs on.
void WriteNative(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  }
  std::fclose(file);
}

// The parent only starts the services and makes the folder; what needs the client happens in the
// child. There the order is StartChild, which makes policy_, then ProtectWhole, which uses its
// licence handle, then an open through the host or straight through the handler's functions.
class PpdfHandlerTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    // Found beside the running test binary by way of /proc/self/exe, so the working directory the
    // tests are started from does not matter.
    const std::string admin =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "msipcadmin").string();
    // Started once for both suites; stopped when the program ends.
    if (!g_services.live) {
      ASSERT_TRUE(g_services.Start("ppdf", admin));
    }
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    // A forked child inherits the modules of its parent. A client loaded here would reach later
    // cases already initialised, and the case without a usable client could no longer be tested.
    ASSERT_EQ(GetModuleHandleW(u"MSIPC.dll"), nullptr) << "the client must only ever be loaded in child processes";
    qw::SetSetting("HOST_NAME", "localhost");
    // One folder per test, named after it, so that Files() lists nothing another test left.
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // Two spellings of one file: the standard library calls take the native path, the host, the
  // client and the handler take the Windows one.
  std::string Native(const std::string& name) const { return folder_ + "/" + name; }
  std::u16string Win(const std::string& name) const { return qw::NativePathToWin(Native(name)); }

  // The handlers registered as Init registers them, and a policy of the
  // author granting the reader `rights`.
  // With `extranetOnly` the licence names the server only as its second
  // (extranet) address.
  void StartChild(const std::vector<std::u16string>& rights, bool extranetOnly = false) {
    covertest::StartPluginAsInit();
    SetUser(kAuthor);
    // The issuer only borrows its address strings. They belong to g_services, which outlives the
    // policy made from them.
    IPC_TEMPLATE_ISSUER issuer{{g_services.licensingUrl.c_str(), nullptr}, u"Live"};
    if (extranetOnly) issuer.connectionInfo = {u"", g_services.licensingUrl.c_str()};
    RightsPolicy* made = nullptr;
    ASSERT_EQ(CreateRightsPolicyFromScratch(&made, &issuer), S_OK);
    // Owned before the first assertion that can leave the function, so a failing grant does not
    // leak the policy.
    policy_.reset(made);
    ASSERT_EQ(policy_->SetOwner(kUserTypeEmail, kAuthor), 0);
    // The author gets rights of his own because the save cases open and change the document as the
    // author, while the reader holds just what `rights` lists.
    ASSERT_EQ(policy_->GrantUserRight(kAuthor, u"OWNER"), 0);
    for (const auto& right : rights) ASSERT_EQ(policy_->GrantUserRight(kReader, right.c_str()), 0);
    policy_->AddDescriptor(1033, u"Board papers", u"Board only", u"Live");
    // Serialising puts the grants into the policy's licence handle.
    BStr bytes = nullptr;
    IPC_KEY_HANDLE key = nullptr;
    ASSERT_EQ(policy_->Serialize(&bytes, &key), S_OK);
    // Only the effect on the licence handle is wanted. The bytes and the key handle belong to the
    // caller and are released unused.
    if (bytes) HostByteStringDestroy(bytes);
    if (key) rmsclient::IpcCloseHandle(key);
  }

  // Protects the file `plain` as a whole; the client names the result
  // "<plain without extension>.ppdf".
  void ProtectWhole(const std::string& plain) {
    // Needed although StartChild set the same user: a loop may have switched to the reader in its
    // previous round before protecting the next file.
    SetUser(kAuthor);
    IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr, nullptr, nullptr};
    LPWSTR out = nullptr;
    // With flags 0 the plain input stays beside the container. The cases count on it: they compare
    // sizes with board.pdf, and the file lists taken before a save include it.
    ASSERT_EQ(rmsclient::IpcfEncryptFile(Win(plain).c_str(), policy_->GetLicenseHandle(),
                                         IPCF_ENCRYPT_SOURCE_LICENSE_HANDLE, 0, &prompt, nullptr, &out),
              S_OK);
    // The name is allocated by the client and has to go back through its own free function. The
    // callers rely on the naming rule instead of this value.
    ASSERT_NE(out, nullptr);
    rmsclient::IpcFreeMemory(out);
  }

  std::string Title(HostDocument doc) {
    return covertest::DictString(HostPdfDocGetInfo(HostDocGetPdfDoc(doc)), "Title");
  }

  // Leaves `user` set for whatever follows, and the caller closes the document. ASSERT cannot be
  // used in a function that returns a value, so a failed open gives null and the caller has to
  // check for it.
  HostDocument OpenAs(const char16_t* user, const std::string& name) {
    SetUser(user);
    HostDocument doc = HostDocOpen(Win(name).c_str(), nullptr, FALSE, FALSE);
    EXPECT_NE(doc, nullptr) << name;
    if (!doc) return nullptr;
    HostPdfDoc pdf = HostDocGetPdfDoc(doc);
    EXPECT_EQ(HostPdfDocGetPageCount(pdf), kPages);
    // The host counts pages from 0, PageText from 1.
    for (int i = 0; i < kPages; ++i) EXPECT_EQ(rmstest::PageContent(pdf, i), covertest::PageText(i + 1)) << i;
    return doc;
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      names.push_back(entry.path().filename().string());
    // directory_iterator gives no particular order; sorting makes two listings comparable with ==.
    std::sort(names.begin(), names.end());
    return names;
  }

  // The client data of the handler registered with the host, which its functions take as first
  // argument. Passing it makes a direct call work on the same state as the host's calls; cases
  // that pass a flag of their own stay apart from that state.
  void* TakenFlag() const { return theApp.m_ppdfFileHandler->clientData; }

  std::string folder_;
  std::unique_ptr<RightsPolicy> policy_;
};

// Null if the document has no record. The record stays the application's and goes away when the
// document closes, so the pointer must not be used after HostDocClose.
ProtectedFileRecord* RecordOf(HostDocument doc) {
  ProtectedFileRecord* record = nullptr;
  return theApp.FindFileRecord(doc, &record) == 0 ? record : nullptr;
}

TEST_F(PpdfHandlerTest, TheReaderOpensAPpdfFileInEitherLetterCaseButNotADoubleExtension) {
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"});
    covertest::MakePlainPdf(Native("board.pdf"), kPages);
    ProtectWhole("board.pdf");
    // Copies of one container, so the three files differ in name only and a different outcome can
    // only come from the extension.
    std::filesystem::copy_file(Native("board.ppdf"), Native("UPPER.PPDF"));
    std::filesystem::copy_file(Native("board.ppdf"), Native("twice.ppdf.pdf"));
    EXPECT_EQ(PpdfHandlerIsTaken(TakenFlag()), 0);

    for (const char* name : {"board.ppdf", "UPPER.PPDF"}) {
      SCOPED_TRACE(name);
      const int32_t records = theApp.GetFileRecordCount();
      HostDocument doc = OpenAs(kReader, name);
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(Title(doc), "Plain title");
      ProtectedFileRecord* record = RecordOf(doc);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->ppdf, 1);
      EXPECT_EQ(std::u16string(HostWideStringGetBuffer(record->path)), Win(name));
      EXPECT_EQ(std::u16string(HostWideStringGetBuffer(record->user)), kReader);
      // The expected address is the licensing URL with its last segment replaced: one ending in
      // "/a/b" gives "/a/qxrmsext/qxrmsextservice.asmx".
      EXPECT_EQ(record->serverName, g_services.licensingUrl.substr(0, g_services.licensingUrl.rfind(u'/')) +
                                            u"/qxrmsext/qxrmsextservice.asmx");
      uint32_t size = 0;
      EXPECT_EQ(PpdfHandlerGetSize(TakenFlag(), doc, &size), 1);
      EXPECT_EQ(size, rmstest::ReadFile(Native("board.pdf")).size());
      // Held whole: the bytes are the plain file's.
      char head[8] = {};
      EXPECT_EQ(PpdfHandlerRead(TakenFlag(), doc, 0, head, 5), 1);
      EXPECT_EQ(std::string(head, 5), "%PDF-");
      // From size - 2 only two bytes are left, so three would end one past the content. The
      // request fails as a whole instead of returning the two bytes there are.
      EXPECT_EQ(PpdfHandlerRead(TakenFlag(), doc, size - 2, head, 3), 0) << "a read past the end is refused";
      EXPECT_EQ(PpdfHandlerIsTaken(TakenFlag()), 1);
      HostDocClose(doc, 0, 0, 0);
      EXPECT_EQ(theApp.GetFileRecordCount(), records) << "the close removes the record";
    }
    // A result of 0 with the flag still 0 means the handler declines the file, although the
    // content is a protected container: the last extension decides. An open it claims returns 1
    // even when it then fails.
    int32_t flag = 0;
    EXPECT_EQ(PpdfHandlerOpen(&flag, nullptr, Win("twice.ppdf.pdf").c_str()), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(host().MessageBoxes().empty());
  });
}

// The expected address is the same as for a licence with both parts in the usual place. Built from
// the empty first address, it would have no server in it.
TEST_F(PpdfHandlerTest, ALicenceWithoutAFirstAddressTakesTheServiceFromTheSecond) {
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"}, true);
    covertest::MakePlainPdf(Native("board.pdf"), kPages);
    ProtectWhole("board.pdf");
    HostDocument doc = OpenAs(kReader, "board.ppdf");
    ASSERT_NE(doc, nullptr);
    ProtectedFileRecord* record = RecordOf(doc);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->serverName, g_services.licensingUrl.substr(0, g_services.licensingUrl.rfind(u'/')) +
                                          u"/qxrmsext/qxrmsextservice.asmx");
    HostDocClose(doc, 0, 0, 0);
  });
}

TEST_F(PpdfHandlerTest, AKeyRequestTheUserCancelsEndsTheOpenWithoutAMessage) {
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"});
    covertest::MakePlainPdf(Native("board.pdf"), kPages);
    ProtectWhole("board.pdf");
    host().ClearMessageBoxes();
    qw::SetSetting("MSIPC_CONSENT", "cancel");
    SetUser(kReader);
    const int32_t records = theApp.GetFileRecordCount();
    int32_t flag = 0;
    // The handler is called directly because the host would only report a null document. Its own
    // result tells a claimed file that was not opened, 1, from a declined one, 0.
    EXPECT_EQ(PpdfHandlerOpen(&flag, reinterpret_cast<HostDocument>(0x53), Win("board.ppdf").c_str()), 1);
    qw::SetSetting("MSIPC_CONSENT", "");
    EXPECT_EQ(theApp.GetFileRecordCount(), records);
    EXPECT_TRUE(host().MessageBoxes().empty());
  });
}

TEST_F(PpdfHandlerTest, ContentThatIsItselfAnEncryptedPdfIsRefusedWithTheHostsTitle) {
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"});
    covertest::MakePlainPdf(Native("plain.pdf"), kPages);
    rmstest::Licence licence;
    rmstest::MakeLicence(g_services.licensingUrl, {u"VIEW"}, licence);
    IPC_KEY_HANDLE key = rmstest::AuthorKey(licence.bytes);
    // The order makes the case: first the PDF is encrypted inside its own format, then
    // ProtectWhole wraps that result, so what comes out of the container is still an encrypted
    // PDF.
    rmstest::ProtectFile(Win("plain.pdf"), Win("double.pdf"), licence.bytes, key);
    rmsclient::IpcCloseHandle(key);
    ProtectWhole("double.pdf");
    host().ClearMessageBoxes();

    const int32_t records = theApp.GetFileRecordCount();
    // Opened as the author, who holds OWNER on the container, so missing rights cannot be the
    // reason for the refusal.
    SetUser(kAuthor);
    int32_t flag = 0;
    EXPECT_EQ(PpdfHandlerOpen(&flag, reinterpret_cast<HostDocument>(0x51), Win("double.ppdf").c_str()), 1)
        << "claimed";
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(theApp.GetFileRecordCount(), records) << "nothing opened";
    const auto boxes = host().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              u"This document has been protected by two different methods, and cannot be opened by " +
                  host().Title() + u". Please contact the document provider.");
    // The mask keeps the icon bits of the message box flags and ignores the buttons. The value
    // differs from the 16 expected for damaged content, so the two refusals are told apart.
    EXPECT_EQ(boxes[0].flags & 0xF0u, 64u);
  });
}

TEST_F(PpdfHandlerTest, WithoutAUsableClientTheFileIsClaimedButNotOpened) {
  const std::string empty = qtest::MakeScratchDir("ppdf-no-client");
  qtest::InFreshProcess([&] {
    qtest::RegisterClientInstallLocation(empty);
    // StartChild is not used here, so the lists that the open and the record count work on have to
    // be made by hand.
    for (PtrArray* array : {&theApp.m_fileRecords, &theApp.m_docContexts})
      if (!*array) *array = HostPtrArrayNew();
    host().QueueMessageBoxAnswer({7, false});  // no download
    int32_t flag = 0;
    // No such file was made: the name is enough for the claim, and the missing client ends the
    // open before a record is kept.
    EXPECT_EQ(PpdfHandlerOpen(&flag, reinterpret_cast<HostDocument>(0x52), u"C:\\somewhere\\x.ppdf"), 1);
    EXPECT_EQ(PpdfHandlerIsTaken(&flag), 1);
    EXPECT_EQ(theApp.GetFileRecordCount(), 0);
  });
  // Done in the parent after the child has ended, so that later cases find the client again.
  qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
}

TEST_F(PpdfHandlerTest, LargeContentsAreServedThroughAWindowThatRefillsFromTheReadsOffset) {
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"});
    // The bytes are no PDF, which does not matter here: PpdfReadContent is called on a record
    // filled by hand, with no document and no parsing. Both rounds read this one file; the first
    // sets contentSize one byte below its real length.
    WriteNative(Native("big.bin"), Pattern(kLimit + 1));
    ProtectWhole("big.bin");
    SetUser(kAuthor);
    for (const uint32_t size : {kLimit, kLimit + 1}) {
      SCOPED_TRACE(size);
      ProtectedFileRecord record;
      record.ppdf = 1;
      record.contentSize = size;
      record.sourceFile = CreateFileW(Win("big.ppdf").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(record.sourceFile, INVALID_HANDLE_VALUE);
      ASSERT_EQ(rmsclient::IpcfOpenFileOnHandle(record.sourceFile, nullptr, 0, &record.clientFileHandle), S_OK);
      // No buffer yet, as after a large save: made on the first read.
      std::vector<uint8_t> got(32);
      ASSERT_EQ(PpdfReadContent(&record, 0, got.data(), 16), 1);
      ASSERT_NE(record.contentBuffer, nullptr);
      EXPECT_EQ(record.windowStart, 0u);
      EXPECT_EQ(record.windowEnd, kLimit);
      for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], PatternAt(i)) << i;
      // Inside the window: no refill.
      ASSERT_EQ(PpdfReadContent(&record, kLimit - 16, got.data(), 16), 1);
      EXPECT_EQ(record.windowStart, 0u);
      for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], PatternAt(kLimit - 16 + i)) << i;
      // Up to the content's end: a read crossing the window's end refills
      // it from the read's offset; one ending with the window does not.
      const uint32_t crossing = size - kLimit + 4;
      ASSERT_EQ(PpdfReadContent(&record, kLimit - 4, got.data(), crossing), 1);
      EXPECT_EQ(record.windowStart, size > kLimit ? kLimit - 4 : 0u);
      EXPECT_EQ(record.windowEnd, size);
      for (uint32_t i = 0; i < crossing; ++i) EXPECT_EQ(got[i], PatternAt(kLimit - 4 + i)) << i;
      // Refused: past the end, overrunning it, wider than a window.
      EXPECT_EQ(PpdfReadContent(&record, size, got.data(), 1), 0);
      EXPECT_EQ(PpdfReadContent(&record, size - 1, got.data(), 2), 0);
      // In 32 bits 0xFFFFFFF0 + 32 wraps round to 16, which would pass a plain comparison with the
      // content size. The range check must not be fooled by the wrapped sum.
      EXPECT_EQ(PpdfReadContent(&record, 0xFFFFFFF0u, got.data(), 32), 0);
      // Only the larger size can show this refusal: the range lies within the content but is one
      // byte wider than a window. With kLimit the same read would just fit.
      if (size > kLimit) {
        std::vector<uint8_t> whole(size);
        EXPECT_EQ(PpdfReadContent(&record, 0, whole.data(), size), 0);
      }
    }
  });
}

// A one-page PDF of exactly `total` bytes: a large stream of pattern bytes
// beside the page.
std::string PdfOfSize(size_t total) {
  // Without `data` the stream's bytes are left out (for measuring).
  auto build = [](size_t n, bool data) {
    std::string pdf = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    size_t missing = 0;  // the stream bytes left out so far
    auto object = [&](const std::string& body) {
      // Taken before the object's text is appended, since the cross-reference table needs the
      // offset of its first byte. Adding `missing` gives the measuring run the same offsets, and
      // so the same digits, as the run with data.
      offsets.push_back(pdf.size() + missing);
      pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    const std::string content = covertest::PageText(1);
    object("<< /Type /Catalog /Pages 2 0 R /Big 4 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 5 0 R >>");
    object("<< /Length " + std::to_string(n) + " >>\nstream\n" + (data ? Pattern(n) : std::string()) +
           "\nendstream");
    // Set only after the stream object is added, so its own offset is not shifted; what follows
    // it, the content stream and the table, is.
    if (!data) missing = n;
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    const size_t xref = pdf.size() + missing;
    pdf += "xref\n0 6\n0000000000 65535 f \n";
    char entry[32];
    for (const size_t at : offsets) {
      // Cross-reference entries have a fixed width of 20 bytes, here 10 + 1 + 5 + 1 + 1 and a
      // space with a newline, because readers find them by position.
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
      pdf += entry;
    }
    pdf += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
  };
  // A first guess that leaves 1000 bytes for the rest of the file; `total` must be larger than
  // that or the subtraction wraps.
  size_t n = total - 1000;
  for (int i = 0; i < 4; ++i) {
    const size_t size = build(n, false).size() + n;
    if (size == total) break;
    // Corrects the stream length by the measured difference. One pass may not do, because /Length
    // and startxref are decimal text and can change width with n. For a total of 200000 and F
    // bytes around the stream, the first pass measures 199000 + F and sets n to 200000 - F; the
    // digits stay six wide, so the second pass measures exactly 200000.
    n = n + total - size;
  }
  return build(n, true);
}

// The client's own read, and one that answers a byte less than it was asked
// for past the file's header line, as a client may at a damaged end.
std::atomic<PFN_IpcfReadFile> g_clientRead{nullptr};
HRESULT ShortRead(IPC_FILE_HANDLE file, ULONGLONG offset, DWORD count, LPVOID buffer, DWORD* read) {
  const HRESULT hr = g_clientRead.load()(file, offset, count, buffer, read);
  // The result stays a success, so only the returned count tells that a byte is missing: asked for
  // 200000, it reports 199999. Requests of up to 9 bytes, the length of "%PDF-1.7\n", pass
  // unchanged so the open gets as far as reading the content. A read that was already short is
  // left alone.
  if (SUCCEEDED(hr) && count > 9 && *read == count) *read = count - 1;
  return hr;
}

// The content is read through the client once the file is open: a read
// that fails there (the file's bytes cannot be read past its start) or
// stops short refuses the open and says the file is damaged, rather than
// parsing a buffer that was never filled.
TEST_F(PpdfHandlerTest, AContentReadThatFailsOrStopsShortRefusesTheOpenAndSaysWhy) {
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"});
    WriteNative(Native("big.pdf"), PdfOfSize(200000));
    ProtectWhole("big.pdf");
    // The size of the container, not of the PDF in it: the injected failure counts bytes read from
    // the container.
    const uint64_t size = std::filesystem::file_size(Native("big.ppdf"));
    CHostWideString damaged;
    // Loaded from the plug-in's own strings, so the check follows the text the user would see.
    ASSERT_TRUE(LoadResString(1279, damaged));
    for (const bool shortRead : {false, true}) {
      SCOPED_TRACE(shortRead ? "short read" : "failed read");
      host().ClearMessageBoxes();
      if (shortRead) {
        // The real function has to be stored before the table entry is replaced, because ShortRead
        // calls on through it.
        g_clientRead = g_rmsClientApi.IpcfReadFile.load();
        g_rmsClientApi.IpcfReadFile = &ShortRead;
      } else {
        // Each handle reads the header and a block or two to open the file;
        // the reads of the whole content cross the file's size.
        qw::InjectReadFailure(Win("big.ppdf"), size);
      }
      const int32_t records = theApp.GetFileRecordCount();
      SetUser(kReader);
      int32_t flag = 0;
      EXPECT_EQ(PpdfHandlerOpen(&flag, reinterpret_cast<HostDocument>(0x53), Win("big.ppdf").c_str()), 1)
          << "claimed";
      qw::ClearFileFaults();
      // Put back before the checks, so that nothing after this open reads through the shortened
      // function.
      if (shortRead) g_rmsClientApi.IpcfReadFile = g_clientRead.load();
      EXPECT_EQ(theApp.GetFileRecordCount(), records) << "nothing opened";
      const auto boxes = host().MessageBoxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, std::u16string(damaged.Text()));
      EXPECT_EQ(boxes[0].flags & 0xF0u, 16u);
    }
  });
}

TEST_F(PpdfHandlerTest, ContentBelowTheLimitIsHeldWholeAndFromTheLimitOnThroughTheWindow) {
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"});
    for (const uint32_t size : {kLimit - 1, kLimit}) {
      SCOPED_TRACE(size);
      const std::string pdf = PdfOfSize(size);
      // PdfOfSize stops after a few corrections, settled or not. One byte off would put the
      // content on the wrong side of the limit and the case would test nothing.
      ASSERT_EQ(pdf.size(), size);
      WriteNative(Native("big.pdf"), pdf);
      ProtectWhole("big.pdf");
      SetUser(kReader);
      HostDocument doc = HostDocOpen(Win("big.ppdf").c_str(), nullptr, FALSE, FALSE);
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(rmstest::PageContent(HostDocGetPdfDoc(doc), 0), covertest::PageText(1));
      ProtectedFileRecord* record = RecordOf(doc);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->contentSize, size);
      ASSERT_NE(record->contentBuffer, nullptr);
      if (size < kLimit) {
        // An empty window, windowEnd 0, marks a buffer that holds the whole content.
        EXPECT_EQ(record->windowEnd, 0u) << "held whole";
        EXPECT_EQ(std::memcmp(record->contentBuffer, pdf.data(), size), 0);
      } else {
        // Where the window stands depends on what the host read last, so only its being filled and
        // its width are checked.
        EXPECT_GT(record->windowEnd, record->windowStart) << "a window";
        EXPECT_LE(record->windowEnd - record->windowStart, kLimit);
      }
      HostDocClose(doc, 0, 0, 0);
    }
  });
}

// board_ holds the container as it was last saved successfully. A save that works has to refresh
// it, since the failure cases that follow compare the file on disk with it.
class PpdfSaveTest : public PpdfHandlerTest {
 protected:
  // board.ppdf, protected by the author from board.pdf.
  void MakeBoard() {
    covertest::MakePlainPdf(Native("board.pdf"), kPages);
    ProtectWhole("board.pdf");
    board_ = rmstest::ReadFile(Native("board.ppdf"));
    // The container starts with these four bytes; a plain PDF there would make the later
    // comparisons meaningless.
    ASSERT_EQ(board_.compare(0, 4, "IPCF"), 0);
  }
  // Opened as the author, as the reader is granted only VIEW in these cases. Marking the document
  // modified matters: an unchanged one can be copied as it is at closing and would not be
  // encrypted again.
  HostDocument OpenBoardModified() {
    HostDocument doc = OpenAs(kAuthor, "board.ppdf");
    if (!doc) return nullptr;
    CHostByteString title("Saved again", -1);
    HostPdfDictSetAtString(HostPdfDocGetInfo(HostDocGetPdfDoc(doc)), "Title", title);
    HostDocSetModified(doc);
    return doc;
  }
  int32_t SaveOver(HostDocument doc) {
    CHostWideString path(Win("board.ppdf").c_str(), -1);
    return HostDocSaveAs(doc, path, nullptr, nullptr, 0, 0);
  }
  std::string board_;
};

TEST_F(PpdfSaveTest, ASavedDocumentIsProtectedAgainAndFailuresLeaveTheFileAsItWas) {
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"});
    MakeBoard();
    const std::vector<std::string> before = Files();

    {
      SCOPED_TRACE("a save");
      HostDocument doc = OpenBoardModified();
      ASSERT_NE(doc, nullptr);
      ASSERT_EQ(SaveOver(doc), 0);
      HostDocClose(doc, 0, 0, 0);
      EXPECT_EQ(Files(), before) << "no working copy and no plain output stay";
      const std::string saved = rmstest::ReadFile(Native("board.ppdf"));
      EXPECT_EQ(saved.compare(0, 4, "IPCF"), 0);
      EXPECT_NE(saved, board_);
      // Reopened as the reader, not the author who saved, to show that the new container still
      // carries the reader's grant.
      doc = OpenAs(kReader, "board.ppdf");
      ASSERT_NE(doc, nullptr);
      EXPECT_EQ(Title(doc), "Saved again");
      HostDocClose(doc, 0, 0, 0);
      board_ = saved;
    }

    {
      SCOPED_TRACE("a file of the working copy's first name");
      // The name the save would try first for its working copy. It has to choose another one, and
      // must neither overwrite this file nor remove it when cleaning up.
      const std::string mine = Native("~$$board.ppdf");
      std::ofstream(mine, std::ios::binary) << "someone's own file";
      HostDocument doc = OpenBoardModified();
      ASSERT_NE(doc, nullptr);
      ASSERT_EQ(SaveOver(doc), 0);
      HostDocClose(doc, 0, 0, 0);
      EXPECT_EQ(rmstest::ReadFile(mine), "someone's own file");
      std::remove(mine.c_str());
      EXPECT_EQ(Files(), before);
      board_ = rmstest::ReadFile(Native("board.ppdf"));
    }

    struct Failure {
      const char* name;
      std::u16string path;  // empty: any
      uint64_t afterBytes;
    };
    // The first entry breaks off after 100 bytes in whichever file is being written, which the
    // plain output reaches first. The second fails the working copy from its first byte.
    const Failure failures[] = {
        {"the plain output", u"", 100},
        {"the working copy", Win("~$$board.ppdf"), 0},
    };
    for (const Failure& failure : failures) {
      SCOPED_TRACE(failure.name);
      HostDocument doc = OpenBoardModified();
      ASSERT_NE(doc, nullptr);
      qw::InjectWriteFailure(failure.path, failure.afterBytes);
      EXPECT_NE(SaveOver(doc), 0);
      qw::ClearFileFaults();
      EXPECT_EQ(rmstest::ReadFile(Native("board.ppdf")), board_) << "the file is untouched";
      EXPECT_EQ(Files(), before) << "nothing left behind";
      // The document still reads its content.
      char head[5] = {};
      // Asked of the handler itself, to show that the failed save left the record with a content
      // it can still serve.
      EXPECT_EQ(PpdfHandlerRead(TakenFlag(), doc, 0, head, 5), 1);
      HostDocClose(doc, 0, 0, 0);
    }

    {
      SCOPED_TRACE("held by another program");
      HostDocument doc = OpenBoardModified();
      ASSERT_NE(doc, nullptr);
      host().ClearMessageBoxes();
      qw::SetHeldByOtherProgram(Win("board.ppdf"), true);
      EXPECT_NE(SaveOver(doc), 0);
      qw::SetHeldByOtherProgram(Win("board.ppdf"), false);
      const auto boxes = host().MessageBoxes();
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text,
                u"The document could not be saved. \nThe file may be read-only, or opened by another user. Please "
                u"save the document with a different name or in a different folder.");
      EXPECT_EQ(rmstest::ReadFile(Native("board.ppdf")), board_);
      EXPECT_EQ(Files(), before);
      HostDocClose(doc, 0, 0, 0);
    }

    {
      SCOPED_TRACE("read-only");
      HostDocument doc = OpenBoardModified();
      ASSERT_NE(doc, nullptr);
      // The host replaces a file only as the system lets it: a read-only
      // one stays as it was.
      ASSERT_TRUE(SetFileAttributesW(Win("board.ppdf").c_str(), FILE_ATTRIBUTE_READONLY));
      const std::string before = rmstest::ReadFile(Native("board.ppdf"));
      const int32_t saved = SaveOver(doc);
      // Reset before the checks, so the reopening below and the removal of the folder do not meet
      // a read-only file. The result of the save was kept for that reason.
      SetFileAttributesW(Win("board.ppdf").c_str(), FILE_ATTRIBUTE_NORMAL);
      HostDocClose(doc, 0, 0, 0);
      EXPECT_NE(saved, 0);
      EXPECT_EQ(rmstest::ReadFile(Native("board.ppdf")), before);
      doc = OpenAs(kReader, "board.ppdf");
      ASSERT_NE(doc, nullptr);
      HostDocClose(doc, 0, 0, 0);
    }
  });
}

TEST_F(PpdfSaveTest, TheSlotsWriteOwnerOnlyOutputChunkLargeSavesAndCopyUnchangedDocumentsAsTheyAre) {
  qtest::InFreshProcess([this] {
    StartChild({u"VIEW"});
    MakeBoard();
    HostDocument doc = OpenAs(kAuthor, "board.ppdf");
    ASSERT_NE(doc, nullptr);
    RmsDocContext* context = nullptr;
    ASSERT_EQ(theApp.FindDocContext(doc, &context), 0);
    ProtectedFileRecord* record = RecordOf(doc);
    ASSERT_NE(record, nullptr);
    void* flag = TakenFlag();

    {
      SCOPED_TRACE("unchanged at will-close");
      const std::u16string out = Win("out1.tmp");
      ASSERT_EQ(PpdfHandlerPrepareSave(flag, doc), 1);
      // Bytes that are no PDF and differ from the document: if the commit used them instead of
      // copying the original container, the comparison with board_ would fail.
      ASSERT_EQ(PpdfHandlerWrite(flag, doc, "%PDF-junk", 9, out.c_str()), 1);
      struct stat st {};
      ASSERT_EQ(::stat(Native("out1.tmp").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "the plain output is the owner's only";
      context->willClose = 1;
      ASSERT_FALSE(HostDocIsModified(doc));
      ASSERT_EQ(PpdfHandlerCommitSave(flag, doc, out.c_str(), 1), 1);
      EXPECT_EQ(PpdfHandlerGetWillCloseFlag(flag, doc), 1);
      // Cleared again so that the commits below take the encrypting path.
      context->willClose = 0;
      EXPECT_EQ(rmstest::ReadFile(Native("out1.tmp")), board_) << "copied, not encrypted again";
      std::filesystem::remove(Native("out1.tmp"));
    }

    HostDocSetModified(doc);
    for (const uint32_t size : {kLimit, kLimit + 1}) {
      SCOPED_TRACE(size);
      const std::u16string out = Win("out2.tmp");
      const std::string plain = Pattern(size);
      ASSERT_EQ(PpdfHandlerPrepareSave(flag, doc), 1);
      constexpr uint32_t kBlock = 1 << 22;
      // The blocks are appended in order to the same output, each call going on where the last one
      // ended; the final block is cut to what is left.
      for (uint32_t at = 0; at < size; at += kBlock)
        ASSERT_EQ(PpdfHandlerWrite(flag, doc, plain.data() + at, std::min(kBlock, size - at), out.c_str()), 1);
      ASSERT_EQ(PpdfHandlerCommitSave(flag, doc, out.c_str(), 1), 1);
      EXPECT_EQ(record->contentSize, size);
      EXPECT_EQ(record->contentBuffer, nullptr) << "a large save frees the window";
      EXPECT_FALSE(std::filesystem::exists(Native("~$$board.ppdf")));

      // The output is protected and holds exactly the written bytes.
      HANDLE file = CreateFileW(out.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      IPC_FILE_HANDLE client = nullptr;
      ASSERT_EQ(rmsclient::IpcfOpenFileOnHandle(file, nullptr, 0, &client), S_OK);
      LARGE_INTEGER length{};
      ASSERT_TRUE(GetFileSizeEx(file, &length));
      ULONGLONG start = 0, end = 0;
      // The range asked for is as long as the container itself. The width of the answer is the
      // length of the content, which shows that no byte was added or lost.
      ASSERT_EQ(rmsclient::IpcfLogicalFileRangeToRawFileRange(client, 0, length.QuadPart, &start, &end), S_OK);
      EXPECT_EQ(end - start, size);
      char tail[8] = {};
      DWORD read = 0;
      ASSERT_EQ(rmsclient::IpcfReadFile(client, size - 8, 8, tail, &read), S_OK);
      EXPECT_EQ(std::string(tail, read), plain.substr(size - 8));
      rmsclient::IpcCloseHandle(client);
      CloseHandle(file);

      // As the host's rename does; the next read opens the new file and
      // makes the window again.
      std::filesystem::rename(Native("out2.tmp"), Native("board.ppdf"));
      char last[4] = {};
      // The end of the content is read because it must come from the new file: the commit freed
      // the buffer, and the old board.ppdf has been replaced by the rename.
      ASSERT_EQ(PpdfHandlerRead(flag, doc, size - 4, last, 4), 1);
      EXPECT_EQ(std::string(last, 4), plain.substr(size - 4));
      EXPECT_NE(record->contentBuffer, nullptr);
    }
    HostDocClose(doc, 1, 0, 0);
  });
}

}  // namespace
