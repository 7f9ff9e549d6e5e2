// Modules and their resources: the program's own table (embedded from
// data/program.manifest), a loaded module's (data/module.manifest), and the
// same module read as a data file without loading it.

#include "ScopedSetting.h"
#include "win32/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "StateDir.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/resources.h"
#include "win32/settings.h"
#include "win32/system.h"

namespace {

// A bare file name, to be found by the library search. ModuleNativePath shows where the file lies:
// in the folder of the test program.
constexpr char16_t kModuleName[] = u"qw_test_module.so";

// Asks Linux for the path of the running program. readlink adds no terminator, so the string is
// built from the returned length; a failure gives an empty path instead of reading the buffer.
std::string ProgramFolder() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return std::filesystem::path(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0))
      .parent_path()
      .string();
}

std::string ModuleNativePath() { return ProgramFolder() + "/qw_test_module.so"; }
std::u16string ModuleWinPath() { return qw::NativePathToWin(ModuleNativePath()); }

// Builds the path from __FILE__, so the tests need the source tree in place when they run, not
// only when they are built.
std::string DataFile(const std::string& name) {
  return (std::filesystem::path(__FILE__).parent_path() / "data" / name).string();
}

// Returns the bytes unchanged. A file that can't be opened gives an empty string and no error, so
// a caller that needs the content should check for that.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// n is the length without the terminator, and 0 when there is no such text. A missing text and an
// empty one therefore look the same here; tests that care call LoadStringW themselves.
std::u16string LoadText(HMODULE module, UINT id) {
  WCHAR buffer[256];
  const int n = LoadStringW(module, id, buffer, 256);
  return std::u16string(buffer, static_cast<size_t>(n));
}

// Walks the usual chain: find, load, lock, then copy as many bytes as SizeofResource reports. The
// result is a copy, so it stays usable after the module is freed. "<missing>" makes a failed
// search differ from an empty resource.
std::string ResourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
  HRSRC found = FindResourceW(module, name, type);
  if (!found) return "<missing>";
  const void* data = LockResource(LoadResource(module, found));
  return std::string(static_cast<const char*>(data), SizeofResource(module, found));
}

bool IsLoaded(const std::string& nativePath) {
  // RTLD_NOLOAD returns a handle only if the file is loaded already, but that handle still counts
  // as a reference. Without the dlclose this check would itself keep the module loaded.
  void* handle = dlopen(nativePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) dlclose(handle);
  return handle != nullptr;
}

using qtest::ScopedSetting;

// ---- the program's own string table ----

struct StringCase {
  UINT id;
  std::u16string text;
};

class ProgramStrings : public ::testing::TestWithParam<StringCase> {};

// The buffer is filled with # first, so a terminator found after the text must have been written
// by the call.
TEST_P(ProgramStrings, CopyModeReturnsTheTerminatedText) {
  WCHAR buffer[128];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  const int n = LoadStringW(nullptr, GetParam().id, buffer, 128);
  ASSERT_EQ(n, static_cast<int>(GetParam().text.size()));
  EXPECT_EQ(std::u16string(buffer), GetParam().text);
}

TEST_P(ProgramStrings, PointerModeReturnsTheReadOnlyTextAndItsLength) {
  // With size 0 the buffer argument is taken as the address of a pointer, which is set to the text
  // inside the resource. That text need not end in a zero, so only the returned length marks its
  // end.
  const WCHAR* text = nullptr;
  const int n =
      LoadStringW(GetModuleHandleW(nullptr), GetParam().id, reinterpret_cast<LPWSTR>(&text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text, static_cast<size_t>(n)), GetParam().text);
}

// Strings are stored in blocks of 16, block = id / 16 + 1. So 15 is the last slot of block 1, 16
// the first of block 2, and 1076 falls in block 68. Lengths count UTF-16 units, so the emoji in
// 201 counts as two.
INSTANTIATE_TEST_SUITE_P(Texts, ProgramStrings,
                         ::testing::Values(StringCase{1, u"First"},
                                           StringCase{15, u"Last of block one"},
                                           StringCase{16, u"First of block two"},
                                           StringCase{200, u"Tab\tQuote\" Backslash\\ CRLF\r\n"},
                                           StringCase{201, u"Caf\u00e9 A Grüße 日本 😀"},
                                           StringCase{1076, u"Send Mail failed to send message."}));

TEST(LoadString, TruncatesToTheBufferAndTerminates) {
  WCHAR buffer[6];
  // Six units leave room for five characters and the zero, which cuts "First of block two" to
  // "First".
  EXPECT_EQ(LoadStringW(nullptr, 16, buffer, 6), 5);
  EXPECT_EQ(std::u16string(buffer), u"First");
  // Room for the terminator alone: nothing is copied and the result is 0, yet the zero is still
  // written.
  WCHAR one[1] = {u'#'};
  EXPECT_EQ(LoadStringW(nullptr, 16, one, 1), 0);
  EXPECT_EQ(one[0], 0);
}

TEST(LoadString, MissingIdsReturnZeroAndLeaveTheBuffer) {
  // 2 sits in an existing block without a text; 5000's block does not exist.
  for (UINT id : {2u, 14u, 5000u}) {
    WCHAR buffer[8] = u"keep";
    SetLastError(0);
    EXPECT_EQ(LoadStringW(nullptr, id, buffer, 8), 0) << id;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND)) << id;
    EXPECT_EQ(std::u16string(buffer), u"keep") << id;
    // Pointer mode must report the missing text in the same way.
    const WCHAR* text = nullptr;
    EXPECT_EQ(LoadStringW(nullptr, id, reinterpret_cast<LPWSTR>(&text), 0), 0) << id;
  }
}

TEST(LoadString, RefusesANullBuffer) {
  // With a size other than 0 there has to be a buffer; only size 0 changes what the argument
  // means.
  EXPECT_EQ(LoadStringW(nullptr, 1, nullptr, 10), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(LoadString, UsesTheUserLanguageBlockByBlock) {
  // The language is chosen for a whole block, not for each id. The inner blocks below nest a
  // second setting over this one, which then decides until its scope ends.
  ScopedSetting german("USER_LCID", "1031");
  EXPECT_EQ(LoadText(nullptr, 1), u"Erste");
  EXPECT_EQ(LoadText(nullptr, 1076), u"E-Mail konnte nicht gesendet werden.");
  // A block the language lacks comes from 1033; a German block hides the
  // English texts of that block, as on Windows.
  EXPECT_EQ(LoadText(nullptr, 202), u"Only in English");
  EXPECT_EQ(LoadText(nullptr, 15), u"");
  {
    // There is no French table, so the text comes from 1033.
    ScopedSetting french("USER_LCID", "1036");
    EXPECT_EQ(LoadText(nullptr, 1), u"First");
  }
  {
    // en-GB has block 1 only; block 68 exists in 1031 and 1033, and 1033 wins.
    ScopedSetting british("USER_LCID", "2057");
    EXPECT_EQ(LoadText(nullptr, 1), u"First (en-GB)");
    EXPECT_EQ(LoadText(nullptr, 1076), u"Send Mail failed to send message.");
  }
}

// ---- other kinds ----

TEST(FindResource, ServesNamedKindsByNumberOrNameWithoutRegardToCase) {
  const std::string watermark = ReadAll(DataFile("watermark.xml"));
  // Guards the comparisons below: ReadAll gives an empty string for a file it can't open, and the
  // test would then compare with nothing.
  ASSERT_FALSE(watermark.empty());
  EXPECT_EQ(ResourceBytes(nullptr, MAKEINTRESOURCEW(101), u"WATERMARK"), watermark);
  // A name written as # and digits means the number, so "#101" finds the same entry as
  // MAKEINTRESOURCEW(101).
  EXPECT_EQ(ResourceBytes(nullptr, u"#101", u"watermark"), watermark);
  EXPECT_EQ(ResourceBytes(nullptr, u"default", u"Watermark"), watermark);
  EXPECT_EQ(ResourceBytes(nullptr, MAKEINTRESOURCEW(7), RT_RCDATA),
            ReadAll(DataFile("program_payload.txt")));
}

TEST(FindResource, FallsBackTo1033ForAnotherLanguage) {
  // FindResourceExW takes the kind before the name, the reverse of FindResourceW.
  HRSRC found = FindResourceExW(nullptr, u"WATERMARK", MAKEINTRESOURCEW(101), 1031);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(SizeofResource(nullptr, found), ReadAll(DataFile("watermark.xml")).size());
}

TEST(FindResource, TellsAMissingKindFromAMissingName) {
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(101), u"NOSUCHKIND"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(102), u"WATERMARK"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  // After # only digits may follow; the x makes the name invalid instead of being ignored.
  EXPECT_EQ(FindResourceW(nullptr, u"#10x", u"WATERMARK"), nullptr);
}

TEST(FindResource, RefusesAResourceOfAnotherModule) {
  HMODULE module = LoadLibraryW(kModuleName);
  ASSERT_NE(module, nullptr);
  HRSRC ofModule = FindResourceW(module, MAKEINTRESOURCEW(7), RT_RCDATA);
  ASSERT_NE(ofModule, nullptr);
  // A found resource belongs to the module it was found in. Asking the program for it must fail
  // and not hand out the module's bytes.
  EXPECT_EQ(LoadResource(nullptr, ofModule), nullptr);
  EXPECT_EQ(SizeofResource(nullptr, ofModule), 0u);
  // Must be freed here, because this test lies outside the LoadedModule fixture, whose tests
  // expect to start with the module unloaded.
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(RegisterModuleResources, AddsAndRemovesATableOfTheProgram) {
  // A second table for the program: one entry of kind "EXTRA", id 1, data "abcd".
  alignas(16) static unsigned char blob[80] = {};
  qw::ResourceBlobHeader header{};
  std::memcpy(header.magic, qw::kResourceMagic, 8);
  header.count = 1;
  header.size = sizeof blob;
  // The table is laid out by hand: header at 0, entry at 16, the name of the kind at 48 and the
  // data at 64. The entry repeats these positions: kind number 0 with its name at 48, id 1,
  // language 1033, then data at 64 with length 4.
  qw::ResourceBlobEntry entry{0, 48, 1, 0, 1033, 64, 4, 0};
  std::memcpy(blob, &header, sizeof header);
  std::memcpy(blob + 16, &entry, sizeof entry);
  // 12 bytes are five characters and a terminator of two bytes each, which ends at 60, before the
  // data.
  std::memcpy(blob + 48, u"EXTRA", 12);
  std::memcpy(blob + 64, "abcd", 4);

  // The first argument is an address inside the program, and the table then answers for the null
  // module next to the built-in one.
  qw::RegisterModuleResources(&blob, blob, sizeof blob);
  EXPECT_EQ(ResourceBytes(nullptr, MAKEINTRESOURCEW(1), u"extra"), "abcd");
  EXPECT_EQ(LoadText(nullptr, 1), u"First");  // the build's table still serves
  // A table is removed by the address of its bytes, the same one that was registered.
  qw::UnregisterModuleResources(blob);
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), u"EXTRA"), nullptr);
}

TEST(RegisterModuleResources, RefusesAMalformedTable) {
  struct Case {
    const char* what;
    size_t cut;       // bytes kept of an 80-byte table
    uint32_t count;   // entry count written into the header
    uint32_t offset;  // data offset of the entry
    bool sound;
  };
  // Each bad row breaks one rule. 8 bytes don't even hold the header; nine entries run past byte
  // 80; data at 78 with length 4 would end at 82. In the last row the data fits, 40 + 4 = 44, but
  // the header says 80 bytes while 64 are passed.
  const Case cases[] = {{"sound", 80, 1, 64, true},
                        {"short", 8, 1, 64, false},
                        {"too many entries", 80, 9, 64, false},
                        {"data past the end", 80, 1, 78, false},
                        {"size mismatch", 64, 1, 40, false}};
  for (const Case& c : cases) {
    alignas(16) static unsigned char blob[80];
    std::memset(blob, 0, sizeof blob);
    qw::ResourceBlobHeader header{};
    std::memcpy(header.magic, qw::kResourceMagic, 8);
    header.count = c.count;
    header.size = 80;
    qw::ResourceBlobEntry entry{99, 0, 1, 0, 1033, c.offset, 4, 0};
    std::memcpy(blob, &header, sizeof header);
    std::memcpy(blob + 16, &entry, sizeof entry);
    qw::RegisterModuleResources(&blob, blob, c.cut);
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(99)) != nullptr, c.sound)
        << c.what;
    // The same buffer is used again in the next round. If the sound table stayed registered, it
    // would be found there and a malformed one would seem to be accepted.
    qw::UnregisterModuleResources(blob);
  }
}

// ---- a loaded module ----

class LoadedModule : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every test gives back what it took: the module is unloaded again.
    EXPECT_FALSE(IsLoaded(ModuleNativePath()));
  }
};

TEST_F(LoadedModule, HasResourcesOfItsOwn) {
  // The fixture checks the state only after a test, so this makes sure that the load below is the
  // first.
  ASSERT_FALSE(IsLoaded(ModuleNativePath()));
  HMODULE module = LoadLibraryW(kModuleName);
  ASSERT_NE(module, nullptr) << qw::LastModuleLoadError();
  EXPECT_NE(module, GetModuleHandleW(nullptr));
  EXPECT_EQ(LoadText(module, 1), u"Module first");
  EXPECT_EQ(LoadText(nullptr, 1), u"First");
  EXPECT_EQ(ResourceBytes(module, MAKEINTRESOURCEW(7), RT_RCDATA),
            ReadAll(DataFile("module_payload.txt")));
  EXPECT_EQ(ResourceBytes(nullptr, MAKEINTRESOURCEW(7), RT_RCDATA),
            ReadAll(DataFile("program_payload.txt")));
  // The program has a text 16, but the module has none. A search in a module must not fall back to
  // the program's table.
  EXPECT_EQ(LoadText(module, 16), u"");
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(LoadedModule, CodeInsideFindsItsOwnHandle) {
  HMODULE module = LoadLibraryW(ModuleWinPath().c_str());
  ASSERT_NE(module, nullptr) << qw::LastModuleLoadError();
  // The pointer types must match the functions in the module by hand; nothing checks them. The
  // plain names work because the module declares both as extern "C".
  auto self = reinterpret_cast<HMODULE (*)()>(GetProcAddress(module, "QwTestModuleSelf"));
  auto load = reinterpret_cast<int (*)(UINT, LPWSTR, int)>(
      GetProcAddress(module, "QwTestModuleLoadString"));
  ASSERT_NE(self, nullptr);
  ASSERT_NE(load, nullptr);
  // The module finds itself through an address in its own code without adding a reference, so the
  // single FreeLibrary at the end is enough.
  EXPECT_EQ(self(), module);
  WCHAR buffer[32];
  EXPECT_EQ(load(1, buffer, 32), 12);
  EXPECT_EQ(std::u16string(buffer), u"Module first");

  HMODULE fromAddress = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(self), &fromAddress));
  EXPECT_EQ(fromAddress, module);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(LoadedModule, IsFoundByFileNameOrPathAndNamesItsFile) {
  HMODULE module = LoadLibraryW(kModuleName);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetModuleHandleW(kModuleName), module);
  // Module names are compared without regard to case, even though the file system underneath tells
  // upper from lower.
  EXPECT_EQ(GetModuleHandleW(u"QW_TEST_MODULE.SO"), module);
  EXPECT_EQ(GetModuleHandleW(ModuleWinPath().c_str()), module);

  WCHAR path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  EXPECT_EQ(std::u16string(path, n), ModuleWinPath());
  // Native paths appear under drive Z:, with the root folder as Z:\.
  EXPECT_EQ(std::u16string(path, 3), u"Z:\\");
  // Too small: truncated, terminated, the size returned.
  WCHAR small[4];
  EXPECT_EQ(GetModuleFileNameW(module, small, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::u16string(small), u"Z:\\");
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(LoadedModule, CountsLoadsAndUnloadsOnTheLastFree) {
  HMODULE first = LoadLibraryW(kModuleName);
  // Name and full path lead to the same module, so this adds to its count and returns the same
  // handle.
  HMODULE second = LoadLibraryW(ModuleWinPath().c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  HMODULE third = nullptr;
  // Flags of 0 make this call take a reference too, unlike GetModuleHandleW. That makes three, to
  // be matched by three frees: after two the module still serves, after the third it is gone.
  ASSERT_TRUE(GetModuleHandleExW(0, kModuleName, &third));
  EXPECT_EQ(third, first);

  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_TRUE(IsLoaded(ModuleNativePath()));
  EXPECT_EQ(LoadText(first, 1), u"Module first");
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_FALSE(IsLoaded(ModuleNativePath()));

  // The stale handle serves nothing and cannot be freed again.
  EXPECT_EQ(GetModuleHandleW(kModuleName), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  WCHAR buffer[8];
  // Every call with the stale handle has to recognise it as dead and refuse, since the memory of
  // the module may be unmapped by now.
  EXPECT_EQ(LoadStringW(first, 1, buffer, 8), 0);
  EXPECT_EQ(GetProcAddress(first, "QwTestModuleSelf"), nullptr);
  EXPECT_FALSE(FreeLibrary(first));

  // Loaded again, the same handle serves again.
  HMODULE again = LoadLibraryW(kModuleName);
  EXPECT_EQ(again, first);
  EXPECT_EQ(LoadText(again, 1), u"Module first");
  EXPECT_TRUE(FreeLibrary(again));
}

TEST_F(LoadedModule, ExportsOnlyItsOwnSymbols) {
  HMODULE module = LoadLibraryW(kModuleName);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(GetProcAddress(module, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // Defined by a library the module uses, not by the module.
  EXPECT_EQ(GetProcAddress(module, "LoadStringW"), nullptr);
  // A small number in place of a name asks for an export by ordinal; that is refused, and the
  // number must not be read as an address.
  EXPECT_EQ(GetProcAddress(module, reinterpret_cast<LPCSTR>(1)), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(LoadedModule, IsSearchedInTheSystemFolder) {
  const std::string folder = qtest::MakeScratchDir("system-folder");
  const std::string copy = folder + "/qw_copy_module.so";
  // The copy has a name of its own, so the search can't find it in the program's folder or take it
  // for the module already known. The first load has to fail to show that SYSTEM_DIR makes the
  // second one work.
  std::filesystem::copy_file(ModuleNativePath(), copy);
  EXPECT_EQ(LoadLibraryW(u"qw_copy_module.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  ScopedSetting system("SYSTEM_DIR", folder);
  HMODULE module = LoadLibraryW(u"qw_copy_module.so");
  ASSERT_NE(module, nullptr) << qw::LastModuleLoadError();
  EXPECT_EQ(LoadText(module, 1), u"Module first");
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_FALSE(IsLoaded(copy));
}

TEST(LoadLibrary, ReportsMissingAndUnloadableFiles) {
  EXPECT_EQ(LoadLibraryW(u"no_such_module.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryW(u"Z:\\no\\such\\module.so"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

  const std::string text = qtest::MakeScratchDir("not-a-module") + "/text.so";
  // The unnamed stream is closed at the end of this statement, so the text is on disk before the
  // load looks at it.
  std::ofstream(text) << "not a module";
  EXPECT_EQ(LoadLibraryW(qw::NativePathToWin(text).c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
  EXPECT_FALSE(qw::LastModuleLoadError().empty());
  // Reading as a data file runs no code but still needs a valid module file, so the error is the
  // same.
  EXPECT_EQ(LoadLibraryExW(qw::NativePathToWin(text).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE),
            nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
}

TEST(GetModuleHandleEx, FindsTheProgramFromAnAddressInIt) {
  HMODULE module = nullptr;
  // Static, so it lies in the program's own image. The local variable further down lies on the
  // stack, which belongs to no module.
  static int inProgram = 0;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&inProgram), &module));
  EXPECT_EQ(module, GetModuleHandleW(nullptr));
  int onStack = 0;
  EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                  reinterpret_cast<LPCWSTR>(&onStack), &module));
  // module held the program's handle from the call before, so null here shows that a failed call
  // clears the result.
  EXPECT_EQ(module, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(GetModuleHandle, NamesTheProgramsFile) {
  WCHAR path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::string native;
  // Turns the Windows path back into a native one and compares folders, which checks the
  // conversion in both directions.
  ASSERT_TRUE(qw::WinPathToNative(std::u16string_view(path, n), &native));
  EXPECT_EQ(std::filesystem::path(native).parent_path().string(), ProgramFolder());
}

// ---- a module read as a data file ----

TEST(DataFile, ServesResourcesWithoutLoadingTheModule) {
  HMODULE data = LoadLibraryExW(ModuleWinPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr);
  // The handle serves resources only. The file was never loaded as code, so it has no entry by
  // module name and no functions to look up.
  EXPECT_FALSE(IsLoaded(ModuleNativePath()));
  EXPECT_EQ(GetModuleHandleW(kModuleName), nullptr);
  EXPECT_EQ(LoadText(data, 1), u"Module first");
  EXPECT_EQ(ResourceBytes(data, MAKEINTRESOURCEW(7), RT_RCDATA),
            ReadAll(DataFile("module_payload.txt")));
  EXPECT_EQ(GetProcAddress(data, "QwTestModuleSelf"), nullptr);
  EXPECT_TRUE(FreeLibrary(data));
  WCHAR buffer[8];
  // After the free the handle is refused like that of an unloaded module, and a second free fails.
  EXPECT_EQ(LoadStringW(data, 1, buffer, 8), 0);
  EXPECT_FALSE(FreeLibrary(data));
}

// ---- version information read from files ----

// A minimal ELF64 file: a ".qwres" section holding `blob`, and the section names.
std::string ElfWithSection(const std::string& blob) {
  // The length is given because the text contains zeros and would otherwise stop at the first.
  // ".qwres" starts at 1 and ".shstrtab" at 8, the offsets used as sh_name below; 1 + 7 + 10 makes
  // 18.
  const std::string names = std::string("\0.qwres\0.shstrtab\0", 18);
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_ehsize = sizeof eh;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  // Section 0 is the empty one that ELF requires, then come the resources and the names, which is
  // why e_shstrndx is 2.
  eh.e_shnum = 3;
  eh.e_shstrndx = 2;
  // Places the parts one after another: the header takes 64 bytes, then blob, names and section
  // table, the last rounded up to a multiple of 8. With a blob of 64 the names start at 128 and
  // end at 146, so the table starts at 152.
  const size_t blobAt = 64, namesAt = blobAt + blob.size(),
               sectionsAt = (namesAt + names.size() + 7) & ~size_t{7};
  eh.e_shoff = sectionsAt;
  Elf64_Shdr sections[3] = {};
  sections[1].sh_name = 1;
  sections[1].sh_type = SHT_PROGBITS;
  sections[1].sh_offset = blobAt;
  sections[1].sh_size = blob.size();
  sections[2].sh_name = 8;
  sections[2].sh_type = SHT_STRTAB;
  sections[2].sh_offset = namesAt;
  sections[2].sh_size = names.size();
  // Filled with zeros first, so the gap before the section table is defined.
  std::string file(sectionsAt + sizeof sections, '\0');
  std::memcpy(file.data(), &eh, sizeof eh);
  std::memcpy(file.data() + blobAt, blob.data(), blob.size());
  std::memcpy(file.data() + namesAt, names.data(), names.size());
  std::memcpy(file.data() + sectionsAt, sections, sizeof sections);
  return file;
}

// A resource table with one RCDATA entry and no version.
std::string TableWithoutVersion() {
  std::string blob(64, '\0');
  qw::ResourceBlobHeader header{};
  std::memcpy(header.magic, qw::kResourceMagic, 8);
  header.count = 1;
  header.size = 64;
  // Kind 10 is RT_RCDATA, with its 4 bytes of data at 48. The table itself is sound, so a search
  // for a version fails for want of the kind and not because of damage.
  qw::ResourceBlobEntry entry{10, 0, 1, 0, 1033, 48, 4, 0};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + 16, &entry, sizeof entry);
  std::memcpy(blob.data() + 48, "abcd", 4);
  return blob;
}

// Gives each file a folder of its own. The stream is closed before the path is returned, so the
// bytes are complete when a test opens it.
std::u16string WriteScratch(const std::string& name, const std::string& bytes) {
  const std::string path = qtest::MakeScratchDir("version-" + name) + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return qw::NativePathToWin(path);
}

struct FixedVersion {
  DWORD ms = 0, ls = 0, productMs = 0, productLs = 0;
};

// Goes through the three calls in their required order: ask the size, fill a buffer of that size,
// look up the root block. The result points into that buffer, so the numbers are copied out before
// it is released. Returns false at the first step that fails.
bool ReadFixedVersion(const std::u16string& path, FixedVersion* version) {
  // Starts at 99 so the check can see that the call sets it to 0, also when it finds no version.
  DWORD handle = 99;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  EXPECT_EQ(handle, 0u);
  if (size == 0) return false;
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return false;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), u"\\", reinterpret_cast<LPVOID*>(&fixed), &length)) return false;
  EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  *version = {fixed->dwFileVersionMS, fixed->dwFileVersionLS, fixed->dwProductVersionMS,
              fixed->dwProductVersionLS};
  return true;
}

TEST(FileVersion, IsReadFromAModuleFileWithoutLoadingIt) {
  ASSERT_FALSE(IsLoaded(ModuleNativePath()));
  FixedVersion v;
  ASSERT_TRUE(ReadFixedVersion(ModuleWinPath(), &v));
  EXPECT_EQ(v.ms, 0x00050006u);
  EXPECT_EQ(v.ls, 0x00070008u);
  EXPECT_EQ(v.productMs, 0x00050006u);
  EXPECT_EQ(v.productLs, 0x00070008u);
  // Compared with the check at the start, this shows that reading the version left nothing loaded.
  EXPECT_FALSE(IsLoaded(ModuleNativePath()));
}

TEST(FileVersion, IsReadFromTheProgramsOwnFile) {
  WCHAR path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  FixedVersion v;
  ASSERT_TRUE(ReadFixedVersion(std::u16string(path, n), &v));
  EXPECT_EQ(v.ms, 0x00010002u);
  EXPECT_EQ(v.ls, 0x00030004u);
}

TEST(FileVersion, FilesWithoutOneFail) {
  struct Case {
    const char* what;
    std::u16string path;
    DWORD error;
  };
  std::string truncated = ElfWithSection(TableWithoutVersion());
  // The section table is the last part of the file, so the cut takes 40 bytes from its last
  // 64-byte header and leaves the rest intact.
  truncated.resize(truncated.size() - 40);  // the section table runs past the end
  // The error tells how far the reader got. A missing folder is a path error; a file without a
  // readable resource table has no resource data; a sound table that lacks a version misses only
  // that kind. The garbage case is a valid ELF file whose table bytes don't start with the magic.
  const Case cases[] = {
      {"missing file", u"Z:\\no\\such\\file.so", ERROR_PATH_NOT_FOUND},
      {"text file", WriteScratch("text.txt", "no module"), ERROR_RESOURCE_DATA_NOT_FOUND},
      {"module without resources", qw::NativePathToWin(ProgramFolder() + "/system/comctl32.dll"),
       ERROR_RESOURCE_DATA_NOT_FOUND},
      {"resources without a version",
       WriteScratch("plain.so", ElfWithSection(TableWithoutVersion())),
       ERROR_RESOURCE_TYPE_NOT_FOUND},
      {"damaged section table", WriteScratch("damaged.so", truncated),
       ERROR_RESOURCE_DATA_NOT_FOUND},
      {"damaged table", WriteScratch("garbage.so", ElfWithSection(std::string(64, 'x'))),
       ERROR_RESOURCE_DATA_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), &handle), 0u) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST(FileVersion, RefusesAShortBufferAndOtherSubBlocks) {
  // The handle pointer may be null, as the value it would receive is always 0.
  const DWORD size = GetFileVersionInfoSizeW(ModuleWinPath().c_str(), nullptr);
  ASSERT_GT(size, 0u);
  std::vector<unsigned char> data(size);
  // One byte less than the reported size is refused as a whole, not filled in part.
  EXPECT_FALSE(GetFileVersionInfoW(ModuleWinPath().c_str(), 0, size - 1, data.data()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_TRUE(GetFileVersionInfoW(ModuleWinPath().c_str(), 0, size, data.data()));
  LPVOID value = nullptr;
  UINT length = 0;
  // The buffer is valid at this point, so the refusal concerns the sub-block alone. Code that
  // needs a version has to use the fixed numbers of the root block, as ReadFixedVersion does.
  EXPECT_FALSE(
      VerQueryValueW(data.data(), u"\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
}

}  // namespace
