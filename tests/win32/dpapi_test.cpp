/*
 * Checks that data protected by CryptProtectData comes back from CryptUnprotectData for the same
 * key and entropy, and that a changed, cut or foreign blob fails with a definite error. The key is
 * a file in the folder named by the STATE_DIR setting, which the fixture points at a scratch
 * folder before each test. The first Protect makes that key, so a test that needs it absent must
 * look before calling Protect. Protect and Unprotect copy each result into a vector and free the
 * returned memory, which lets the tests flip, cut and search a blob or alter the key file between
 * the two calls.
 */
#include "win32/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "StateDir.h"
#include "win32/files.h"
#include "win32/settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened gives an empty vector, so callers check the size before they rely
// on the content.
Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Each test gets a state folder of its own, so it starts without a key.
class DpapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The setting is not tied to a test, so its former value is kept here and put back in
    // TearDown.
    saved_ = qw::GetSetting("STATE_DIR");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    stateDir_ = qtest::MakeScratchDir(std::string("dpapi-") + info->name());
    qw::SetSetting("STATE_DIR", stateDir_);
  }
  void TearDown() override { qw::SetSetting("STATE_DIR", saved_); }

  // Built from the test's own folder and not from the current setting, so it still names the first
  // key after a test has switched STATE_DIR.
  std::string KeyPath() const { return stateDir_ + "/dpapi.key"; }

  // Protects the bytes; the blob as a vector.
  static Bytes Protect(const Bytes& data, const WCHAR* description = nullptr, DATA_BLOB* entropy = nullptr) {
    // DATA_BLOB has no const form; the cast only serves to pass input. An empty vector gives a
    // count of 0, which is valid input.
    DATA_BLOB in{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
    DATA_BLOB out{};
    EXPECT_TRUE(CryptProtectData(&in, description, entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    Bytes blob(out.pbData, out.pbData + out.cbData);
    EXPECT_EQ(LocalFree(out.pbData), nullptr);
    return blob;
  }

  // The unprotected bytes, or the last error as the failure.
  static bool Unprotect(const Bytes& blob, Bytes* data, DWORD* error, std::u16string* description = nullptr,
                        DATA_BLOB* entropy = nullptr) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
    DATA_BLOB out{};
    LPWSTR text = nullptr;
    // Cleared first, so that an error left by an earlier call cannot pass for this one's.
    SetLastError(0);
    if (!CryptUnprotectData(&in, description ? &text : nullptr, entropy, nullptr, nullptr, 0, &out)) {
      *error = GetLastError();
      // A failed call hands out nothing, so there is nothing to free on this path.
      EXPECT_EQ(out.pbData, nullptr);
      EXPECT_EQ(out.cbData, 0u);
      return false;
    }
    data->assign(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    if (description) {
      *description = text;
      LocalFree(text);
    }
    return true;
  }

  std::string saved_;
  std::string stateDir_;
};

TEST_F(DpapiTest, RoundTripsDataOfEverySizeWithItsDescription) {
  // Covers no data at all, a single byte, both sides of a 16-byte boundary and one byte past 4096.
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{4097}}) {
    SCOPED_TRACE(size);
    Bytes data(size);
    // Gives 3, 10, 17 and so on, wrapping at 256: index 36 gives 255 and index 37 gives 6. Shifted
    // or swapped bytes would therefore show.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    const Bytes blob = Protect(data, u"RMS setting");
    Bytes back;
    DWORD error = 0;
    std::u16string description;
    ASSERT_TRUE(Unprotect(blob, &back, &error, &description)) << error;
    EXPECT_EQ(back, data);
    EXPECT_EQ(description, u"RMS setting");
  }
}

TEST_F(DpapiTest, EachProtectionUsesAFreshNonce) {
  const Bytes data = ToBytes("same text twice");
  // Both calls use the same key and the same data, so only the nonce can make the blobs differ.
  EXPECT_NE(Protect(data), Protect(data));
}

TEST_F(DpapiTest, KeyFileIsMadeOnFirstUseReadableByItsOwnerOnly) {
  ASSERT_FALSE(std::filesystem::exists(KeyPath()));
  Protect(ToBytes("x"));
  struct stat st {};
  ASSERT_EQ(stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // A narrow umask does not widen it, a wide one does not take the owner's write away.
  std::filesystem::remove(KeyPath());
  // This mask would turn a requested 0600 into 0400, so the expected mode shows that creation does
  // not depend on the mask. It applies to the whole process and is put back before the assertion,
  // which may leave the test early.
  const mode_t old = umask(0277);
  Protect(ToBytes("x"));
  umask(old);
  ASSERT_EQ(stat(KeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DpapiTest, UnprotectNeverMakesAKey) {
  Bytes back;
  DWORD error = 0;
  // A well-formed header with no description, a nonce, no data and a tag.
  Bytes blob = ToBytes("QDPB");
  // 12 bytes of header, 12 of nonce and 16 of tag make 40, all zero after the first four letters
  // except the byte set next.
  blob.resize(12 + 12 + 16, 0);
  blob[4] = 1;
  EXPECT_FALSE(Unprotect(blob, &back, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
  // A key made at this point could not open any existing blob and would only hide that the right
  // one is absent.
  EXPECT_FALSE(std::filesystem::exists(KeyPath()));
}

TEST_F(DpapiTest, OutputNeverStartsWithTheByteOrderMarkNorShowsDataOrKey) {
  // A UTF-16LE text with its byte-order mark, and a password in it.
  const char raw[] = "\xFF\xFE<\0Q\0X\0R\0M\0S\0S\0e\0t\0t\0i\0n\0g\0 PWD=s3cret";
  // Built by size, because the text holds null bytes; a string made from the pointer alone would
  // stop after "<". The subtraction drops the literal's terminator.
  const Bytes data(raw, raw + sizeof raw - 1);
  const Bytes blob = Protect(data);
  ASSERT_GE(blob.size(), 2u);
  EXPECT_FALSE(blob[0] == 0xFF && blob[1] == 0xFE);
  EXPECT_FALSE(Contains(blob, ToBytes("PWD=s3cret")));
  // Bytes 2 to 13 are the first six UTF-16 characters after the mark, "<QXRMS".
  EXPECT_FALSE(Contains(blob, Bytes(data.begin() + 2, data.begin() + 14)));
  const Bytes key = ReadFileBytes(KeyPath());
  // The size also fixes the search below: 32 bytes hold 25 runs of 8, starting at 0 to 24.
  ASSERT_EQ(key.size(), 32u);
  // Not the key, nor any 8-byte run of it.
  for (size_t at = 0; at + 8 <= key.size(); ++at)
    EXPECT_FALSE(Contains(blob, Bytes(key.begin() + at, key.begin() + at + 8))) << at;
}

TEST_F(DpapiTest, AnyChangedByteFailsWithInvalidData) {
  const Bytes blob = Protect(ToBytes("configuration text"), u"desc");
  for (size_t at = 0; at < blob.size(); ++at) {
    Bytes changed = blob;
    // Flips the lowest bit of one byte at a time over the whole blob, so the header, description
    // and nonce must be covered by the check as well as the data.
    changed[at] ^= 0x01;
    Bytes back;
    DWORD error = 0;
    EXPECT_FALSE(Unprotect(changed, &back, &error)) << "byte " << at;
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA)) << "byte " << at;
  }
  // A single byte, a blob that ends early and one that lacks only its last byte.
  for (size_t cut : {size_t{1}, size_t{16}, blob.size() - 1}) {
    Bytes back;
    DWORD error = 0;
    EXPECT_FALSE(Unprotect(Bytes(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(cut)), &back, &error));
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
  }
}

TEST_F(DpapiTest, AnotherKeyFailsWithInvalidData) {
  const Bytes blob = Protect(ToBytes("for this user only"));

  // Another user: another state folder, another key.
  const std::string other = qtest::MakeScratchDir("dpapi-other-user");
  qw::SetSetting("STATE_DIR", other);
  // Makes the other folder's key, so that the failure below comes from a different key and not
  // from an absent one.
  Protect(ToBytes("their own data"));
  Bytes back;
  DWORD error = 0;
  EXPECT_FALSE(Unprotect(blob, &back, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));

  // The user's own key file replaced by that one.
  qw::SetSetting("STATE_DIR", stateDir_);
  // Would the key be remembered from the first Protect, the blob would still open here; the
  // failure shows that the file is what counts.
  std::filesystem::copy_file(other + "/dpapi.key", KeyPath(), std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(Unprotect(blob, &back, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
}

TEST_F(DpapiTest, EntropyMustMatch) {
  Bytes salt = ToBytes("salt");
  DATA_BLOB entropy{static_cast<DWORD>(salt.size()), salt.data()};
  const Bytes blob = Protect(ToBytes("salted"), nullptr, &entropy);
  Bytes back;
  DWORD error = 0;
  ASSERT_TRUE(Unprotect(blob, &back, &error, nullptr, &entropy));
  EXPECT_EQ(back, ToBytes("salted"));
  // Left out or different, the entropy fails like a damaged blob, so the error does not tell which
  // it was.
  EXPECT_FALSE(Unprotect(blob, &back, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_INVALID_DATA));
  Bytes pepper = ToBytes("pepper");
  DATA_BLOB wrong{static_cast<DWORD>(pepper.size()), pepper.data()};
  EXPECT_FALSE(Unprotect(blob, &back, &error, nullptr, &wrong));
}

TEST_F(DpapiTest, KeyFileOthersCanReadIsRefused) {
  const Bytes blob = Protect(ToBytes("data"));
  ASSERT_EQ(chmod(KeyPath().c_str(), 0644), 0);
  Bytes back;
  DWORD error = 0;
  EXPECT_FALSE(Unprotect(blob, &back, &error));
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  DATA_BLOB in{4, const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  // Protecting is refused as well; what the four input bytes hold does not matter here.
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Refused, not replaced: the key is still there for its owner to mend.
  ASSERT_EQ(chmod(KeyPath().c_str(), 0600), 0);
  // The old blob opens again, so the refusals left the key's bytes unchanged.
  ASSERT_TRUE(Unprotect(blob, &back, &error));
  EXPECT_EQ(back, ToBytes("data"));
}

TEST_F(DpapiTest, BadArgumentsFail) {
  Bytes data = ToBytes("abc");
  DATA_BLOB in{3, data.data()};
  DATA_BLOB out{};
  struct Case {
    const char* name;
    DATA_BLOB* in;
    void* reserved;
    CRYPTPROTECT_PROMPTSTRUCT* prompt;
    DWORD flags;
    DWORD error;
  };
  // Claims three bytes but points at none, unlike an empty blob with a count of 0, which is
  // accepted.
  DATA_BLOB noBytes{3, nullptr};
  CRYPTPROTECT_PROMPTSTRUCT prompt{sizeof(CRYPTPROTECT_PROMPTSTRUCT), CRYPTPROTECT_PROMPT_ON_PROTECT, nullptr,
                                   u"?"};
  int reserved = 0;
  const Case cases[] = {
      {"no input", nullptr, nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"input without bytes", &noBytes, nullptr, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"reserved given", &in, &reserved, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"prompt asked for", &in, nullptr, &prompt, 0, ERROR_NOT_SUPPORTED},
      {"machine scope", &in, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, ERROR_NOT_SUPPORTED},
  };
  // Each row goes to both functions and must give the same error. They share one output, which has
  // to stay null throughout.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CryptProtectData(c.in, nullptr, nullptr, c.reserved, c.prompt, c.flags, &out));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_EQ(out.pbData, nullptr);
    EXPECT_FALSE(CryptUnprotectData(c.in, nullptr, nullptr, c.reserved, c.prompt, c.flags, &out));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(LocalHeap, BlocksAreZeroedOnRequestAndFreedToNull) {
  auto* block = static_cast<uint8_t*>(LocalAlloc(LPTR, 64));
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(std::all_of(block, block + 64, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(LocalFree(block), nullptr);
  // A block of no bytes is still a real pointer that has to be freed.
  void* empty = LocalAlloc(LMEM_FIXED, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(LocalFree(empty), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  // Only fixed blocks are offered, where the handle is the pointer itself.
  EXPECT_EQ(LocalAlloc(0x0002u /* movable */, 8), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
