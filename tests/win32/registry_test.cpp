/*
 * Checks the registry functions on the user, machine and classes roots, from value types and
 * access rights down to the hive files on disk. A typical test gets a key from Create, moves raw
 * bytes through Set and Query and closes the key, while the fixture removes the test's own tree
 * and compares the count of open keys. The later tests treat the hive file as the state that
 * processes share: they drop the caches, write from forked children and put an unreadable file in
 * its place. Tests that work outside the fixture's key under HKCU have to clean up themselves.
 */
#include "win32/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "StateDir.h"
#include "win32/diagnostics.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

// Copies memory as it is stored, so numbers keep the byte order of the host.
std::vector<BYTE> Bytes(const void* data, size_t size) {
  const BYTE* p = static_cast<const BYTE*>(data);
  return std::vector<BYTE>(p, p + size);
}

std::vector<BYTE> StringBytes(const std::u16string& text) {  // with the terminating zero
  // c_str() guarantees a zero after the text, so reading one unit past size() is valid; "hello"
  // gives 12 bytes.
  return Bytes(text.c_str(), (text.size() + 1) * sizeof(WCHAR));
}

// A file that can't be opened gives an empty string, not an error.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test has its own key below HKCU\Software\QueltTests, removed
// afterwards, and must close every key it opens.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is taken before the test opens anything, and TearDown compares against it.
    keys_ = qw::OpenRegistryKeyCount();
    path_ = u"Software\\QueltTests\\" + qw::Utf8ToWide(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removes what an interrupted earlier run may have left, so that "created" and "missing"
    // results can be relied on.
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  void TearDown() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    // Runs even after a fatal assertion, so a test that made the machine hive writable can't pass
    // that on to the next one.
    qw::ClearSetting("MACHINE_WRITABLE");
    EXPECT_EQ(qw::OpenRegistryKeyCount(), keys_) << "keys leaked";
  }

  // An empty name gives the test's own key, without a trailing backslash that would add an empty
  // path part.
  std::u16string Sub(const std::u16string& name) const { return name.empty() ? path_ : path_ + u"\\" + name; }

  // Under HKCU the name is relative to the test's own key. Under other roots it is used as given,
  // and TearDown does not remove it. The caller must close the returned key.
  HKEY Create(const std::u16string& name = u"", REGSAM access = KEY_ALL_ACCESS, HKEY root = HKEY_CURRENT_USER) {
    HKEY key = nullptr;
    const std::u16string sub = root == HKEY_CURRENT_USER ? Sub(name) : name;
    EXPECT_EQ(RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, access, nullptr, &key, nullptr), ERROR_SUCCESS);
    return key;
  }

  // A null name addresses the key's default value. The size is passed in bytes and nothing is
  // added to the data.
  LONG Set(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& data) {
    return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  }

  // Type and bytes of a value, through the size query first, as callers do.
  LONG Query(HKEY key, const char16_t* name, DWORD* type, std::vector<BYTE>* data) {
    DWORD size = 0;
    LONG status = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
    // On failure the caller's data stays as it was.
    if (status != ERROR_SUCCESS) return status;
    // The filler makes bytes that the second call fails to write show up in a comparison.
    data->assign(size, 0xCC);
    status = RegQueryValueExW(key, name, nullptr, type, data->data(), &size);
    // Cuts the data to the size the second call reported, so a difference between the two calls is
    // visible as well.
    data->resize(size);
    return status;
  }

  size_t keys_ = 0;
  std::u16string path_;
};

TEST_F(Registry, ValueTypesRoundTripWithTheirSizes) {
  HKEY key = Create();
  const DWORD dword = 0xDEADBEEF;
  const ULONGLONG qword = 0x0123456789ABCDEFull;
  const BYTE binary[] = {0, 1, 2, 0xFF, 0};
  // The literal adds its own zero after the written one, so the list ends in two: 9 characters, 18
  // bytes.
  const char16_t multi[] = u"one\0two\0";
  const struct {
    const char16_t* name;
    DWORD type;
    std::vector<BYTE> data;
  } cases[] = {
      {u"Text", REG_SZ, StringBytes(u"hello")},
      {u"Expand", REG_EXPAND_SZ, StringBytes(u"%TEMP%\\x")},
      {u"Multi", REG_MULTI_SZ, Bytes(multi, sizeof(multi))},
      {u"Number", REG_DWORD, Bytes(&dword, sizeof(dword))},
      {u"Big", REG_QWORD, Bytes(&qword, sizeof(qword))},
      {u"Blob", REG_BINARY, Bytes(binary, sizeof(binary))},
      {u"Empty", REG_BINARY, {}},
      // Sizes stay as the caller gave them: no zero added, none removed.
      {u"Unterminated", REG_SZ, Bytes(u"abc", 6)},
      {u"OddSize", REG_SZ, Bytes(u"abc", 5)},
      {nullptr, REG_SZ, StringBytes(u"default value")},
  };
  // All values are written before the first is read, so one that overwrote another would be
  // noticed.
  for (const auto& c : cases) ASSERT_EQ(Set(key, c.name, c.type, c.data), ERROR_SUCCESS);
  for (const auto& c : cases) {
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_EQ(Query(key, c.name, &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
  RegCloseKey(key);
}

TEST_F(Registry, QuerySizesAndShortBuffers) {
  HKEY key = Create();
  const std::u16string text(140, u'x');  // longer than a 260-byte buffer holds
  ASSERT_EQ(Set(key, u"Long", REG_SZ, StringBytes(text)), ERROR_SUCCESS);
  // 140 characters and the zero, two bytes each: 282 bytes.
  const DWORD needed = 141 * 2;

  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Long", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(RegQueryValueExW(key, u"Long", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS) << "existence only";

  // 130 characters are 260 bytes, 22 fewer than needed. The call must fail and still report the
  // full size, so that a caller can allocate and try again.
  WCHAR small[130];
  size = sizeof(small);
  EXPECT_EQ(RegQueryValueExW(key, u"Long", nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, needed);

  std::vector<WCHAR> big(200);
  // The size is both input and output, so it has to be set to the buffer's capacity, here 400
  // bytes, before the call.
  size = static_cast<DWORD>(big.size() * sizeof(WCHAR));
  EXPECT_EQ(RegQueryValueExW(key, u"Long", nullptr, &type, reinterpret_cast<BYTE*>(big.data()), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(std::u16string(big.data()), text);

  BYTE buffer[4];
  // A buffer without a size is an error because its capacity is unknown; leaving out both, as
  // above, only asks whether the value exists.
  EXPECT_EQ(RegQueryValueExW(key, u"Long", nullptr, &type, buffer, nullptr), ERROR_INVALID_PARAMETER);
  DWORD reserved = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"Long", &reserved, &type, nullptr, &size), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND)
      << "no default value yet";
  RegCloseKey(key);
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirOwn) {
  HKEY key = Create(u"MixedCase\\Inner");
  const DWORD one = 1, two = 2;
  ASSERT_EQ(Set(key, u"ValueName", REG_DWORD, Bytes(&one, 4)), ERROR_SUCCESS);
  // Reaches the value written above, since only the case differs: the data is replaced but the
  // first spelling stays.
  ASSERT_EQ(Set(key, u"VALUENAME", REG_DWORD, Bytes(&two, 4)), ERROR_SUCCESS);
  RegCloseKey(key);

  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, Sub(u"mixedcase\\INNER").c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                            &key, &disposition),
            ERROR_SUCCESS);
  // The path differs only in case, so it must open the existing key and not create a second one.
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  WCHAR name[32];
  DWORD length = 32, type = 0, value = 0, size = 4;
  ASSERT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"ValueName");
  EXPECT_EQ(value, 2u);
  // The call above left the name's length, 9, in this variable, so the capacity has to be set
  // again.
  length = 32;
  // Nothing at index 1 proves that both writes went to a single value.
  EXPECT_EQ(RegEnumValueW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);

  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Sub(u"").c_str(), 0, KEY_READ, &parent), ERROR_SUCCESS);
  length = 32;
  ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  // This key was only created on the way to "Inner", yet it keeps the spelling used then.
  EXPECT_EQ(std::u16string(name), u"MixedCase");
  RegCloseKey(parent);
}

TEST_F(Registry, EnumeratesSubKeysInStableOrder) {
  HKEY key = Create();
  // "beta" is created first, so the order expected below can't be the order of creation.
  for (const char16_t* name : {u"beta", u"Alpha", u"gamma-long-name"}) {
    HKEY child = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(key, name, 0, nullptr, 0, KEY_READ, nullptr, &child, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(child);
  }
  std::vector<std::u16string> names;
  WCHAR name[256];
  DWORD length = 256;
  FILETIME written{};
  for (DWORD i = 0; RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, &written) == ERROR_SUCCESS; ++i) {
    EXPECT_EQ(length, qw::WideLen(name)) << "characters without the zero";
    // The high half of a FILETIME is non-zero for any present-day time, so zero would mean that no
    // time was filled in.
    EXPECT_NE(written.dwHighDateTime, 0u);
    names.push_back(name);
    // Without this reset the 4 left by "beta" would be taken as the capacity for
    // "gamma-long-name", and the loop would end early with ERROR_MORE_DATA.
    length = 256;
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma-long-name"}));

  length = 15;  // "gamma-long-name" needs 16 with its zero
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  length = 16;
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(length, 15u);
  length = 256;
  EXPECT_EQ(RegEnumKeyExW(key, 3, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

TEST_F(Registry, SubKeyPathsAndEmptySubKeys) {
  // One call creates the missing parents "a" and "a\b" as well.
  HKEY deep = Create(u"a\\b\\c");
  RegCloseKey(deep);
  HKEY a = nullptr, c = nullptr, same = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Sub(u"a").c_str(), 0, KEY_ALL_ACCESS, &a), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(a, u"b\\c", 0, KEY_ALL_ACCESS, &c), ERROR_SUCCESS);
  const DWORD value = 7;
  ASSERT_EQ(Set(c, u"v", REG_DWORD, Bytes(&value, 4)), ERROR_SUCCESS);
  // A null and an empty subkey name must both open the key itself.
  for (const char16_t* empty : {static_cast<const char16_t*>(nullptr), u""}) {
    ASSERT_EQ(RegOpenKeyExW(c, empty, 0, KEY_QUERY_VALUE, &same), ERROR_SUCCESS);
    EXPECT_NE(same, c) << "a new handle of the same key";
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_EQ(Query(same, u"v", &type, &data), ERROR_SUCCESS);
    // Closes only the new handle; c must stay usable for the next round and for its own close.
    RegCloseKey(same);
  }
  // The non-null start value shows that a failed open sets the result to null.
  HKEY missing = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExW(a, u"b\\nothing", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  RegCloseKey(c);
  RegCloseKey(a);
}

TEST_F(Registry, HandleAccessRightsAreChecked) {
  // The child gives the enumeration something to find, so a success there is a real one.
  RegCloseKey(Create(u"k\\child"));
  const DWORD value = 1;
  // Each row opens the same key with one set of rights and lists the result expected for querying,
  // setting and enumerating. KEY_WOW64_64KEY in the last row must not take any right away.
  const struct {
    REGSAM access;
    LONG query, set, enumerate;
  } cases[] = {
      {KEY_QUERY_VALUE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {KEY_SET_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
      {KEY_ENUMERATE_SUB_KEYS, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {KEY_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
      {KEY_ALL_ACCESS | KEY_WOW64_64KEY, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Sub(u"k").c_str(), 0, c.access, &key), ERROR_SUCCESS);
    DWORD size = 4;
    DWORD got = 0;
    const LONG set = Set(key, u"v", REG_DWORD, Bytes(&value, 4));
    EXPECT_EQ(set, c.set) << c.access;
    // When the tested handle may not write, another one stores the value. The query below then
    // fails only for lack of rights, not because the value is missing.
    if (set != ERROR_SUCCESS) {
      HKEY writer = Create(u"k");
      Set(writer, u"v", REG_DWORD, Bytes(&value, 4));
      RegCloseKey(writer);
    }
    EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size), c.query)
        << c.access;
    WCHAR name[16];
    DWORD length = 16;
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), c.enumerate) << c.access;
    // Deleting a value needs the same right as setting one, so both share a column.
    EXPECT_EQ(RegDeleteValueW(key, u"v"), c.set) << c.access;
    RegCloseKey(key);
  }
}

TEST_F(Registry, MachineHiveIsReadOnlyForUsers) {
  const std::u16string path = u"SOFTWARE\\QueltTests\\Machine";
  // Must be on before the key is created, since creating it changes the machine hive.
  qw::SetSetting("MACHINE_WRITABLE", "1");
  HKEY key = Create(path, KEY_ALL_ACCESS, HKEY_LOCAL_MACHINE);
  ASSERT_NE(key, nullptr);
  ASSERT_EQ(Set(key, u"InstallLocation", REG_SZ, StringBytes(u"C:\\Program Files\\X\\")), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_TRUE(std::filesystem::exists(qw::MachineStateDir() + "/machine.reg"));
  // From here on the calls run as for an ordinary user, against the key prepared above.
  qw::ClearSetting("MACHINE_WRITABLE");

  // One right that allows changes is enough for a refusal, even next to KEY_READ in the last
  // entry.
  for (REGSAM access : {KEY_SET_VALUE, KEY_CREATE_SUB_KEY, DELETE_ACCESS, KEY_WRITE, KEY_ALL_ACCESS,
                        REGSAM(KEY_READ | KEY_SET_VALUE)}) {
    HKEY denied = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &denied), ERROR_ACCESS_DENIED) << access;
    EXPECT_EQ(denied, nullptr);
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, access, nullptr, &denied, nullptr),
              ERROR_ACCESS_DENIED)
        << access;
  }
  HKEY created = nullptr;
  // Asking for KEY_READ does not help here: the key doesn't exist, and creating it would change
  // the hive.
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (path + u"\\New").c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                            &created, nullptr),
            ERROR_ACCESS_DENIED);
  const DWORD value = 1;
  // The predefined root is used without being opened first, so the refusal can't depend on rights
  // checked at opening.
  EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, u"Direct", REG_DWORD, Bytes(&value, 4)), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_ACCESS_DENIED);
  // A missing key is reported as missing, not as denied, although the hive is read-only.
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NoSuchKey"), ERROR_FILE_NOT_FOUND);

  // Reading is allowed, also through an existing key "created" for reading.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_EQ(Query(key, u"InstallLocation", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, StringBytes(u"C:\\Program Files\\X\\"));
  EXPECT_EQ(Set(key, u"InstallLocation", REG_SZ, StringBytes(u"changed")), ERROR_ACCESS_DENIED);
  RegCloseKey(key);

  // The test's tree in the machine hive can only be removed while writing is allowed; TearDown
  // clears the setting again.
  qw::SetSetting("MACHINE_WRITABLE", "1");
  EXPECT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\QueltTests"), ERROR_SUCCESS);
}

TEST_F(Registry, ClassesRootIsTheUsersClasses) {
  HKEY key = Create(u".qtest", KEY_ALL_ACCESS, HKEY_CLASSES_ROOT);
  ASSERT_EQ(Set(key, nullptr, REG_SZ, StringBytes(u"Quelt.Test")), ERROR_SUCCESS);
  RegCloseKey(key);
  HKEY viaUser = nullptr;
  // The key made through HKEY_CLASSES_ROOT is looked up under the user's Software\Classes, in
  // another case, to show that both names lead to the same key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Classes\\.QTEST", 0, KEY_READ, &viaUser), ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_EQ(Query(viaUser, nullptr, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, StringBytes(u"Quelt.Test"));
  RegCloseKey(viaUser);
  // This key lies outside the test's own tree, so TearDown would not remove it.
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u".qtest"), ERROR_SUCCESS);
}

TEST_F(Registry, DeletingValuesAndTrees) {
  HKEY key = Create(u"tree\\branch\\leaf");
  const DWORD value = 5;
  ASSERT_EQ(Set(key, u"v", REG_DWORD, Bytes(&value, 4)), ERROR_SUCCESS);
  // Deleting ignores case too: "V" removes "v", and the second attempt finds nothing.
  EXPECT_EQ(RegDeleteValueW(key, u"V"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"v"), ERROR_FILE_NOT_FOUND);
  // Stored again so that the errors after the tree is deleted come from the key's deletion and not
  // from a missing value.
  ASSERT_EQ(Set(key, u"v", REG_DWORD, Bytes(&value, 4)), ERROR_SUCCESS);

  // Deletes the parent of the key that is still open as "key".
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, Sub(u"TREE\\branch").c_str()), ERROR_SUCCESS);
  HKEY gone = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Sub(u"tree\\branch").c_str(), 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  // A handle to a deleted key reports it.
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(Set(key, u"v", REG_DWORD, Bytes(&value, 4)), ERROR_KEY_DELETED);
  // A handle to a deleted key still counts as open and has to be closed.
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, Sub(u"tree\\branch").c_str()), ERROR_FILE_NOT_FOUND);

  // Without a subkey the key stays and loses its content.
  HKEY tree = Create(u"tree");
  RegCloseKey(Create(u"tree\\x"));
  ASSERT_EQ(Set(tree, u"w", REG_DWORD, Bytes(&value, 4)), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(tree, nullptr), ERROR_SUCCESS);
  WCHAR name[8];
  DWORD length = 8;
  EXPECT_EQ(RegEnumKeyExW(tree, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(RegQueryValueExW(tree, u"w", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  RegCloseKey(tree);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, nullptr), ERROR_ACCESS_DENIED) << "a whole hive is never emptied";
}

TEST_F(Registry, InvalidHandlesAndArguments) {
  HKEY key = Create();
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // The number of a closed handle must not be accepted again.
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  // Closing a predefined root succeeds, and the root stays usable, as the calls below show.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  HKEY result = nullptr;
  EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x80000003u), u"x", 0, KEY_READ, &result), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"x", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
  // A null pointer can't supply the 4 bytes announced.
  EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"x", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
}

// --- persistence ---

TEST_F(Registry, ValuesPersistInTheUsersHiveFile) {
  HKEY key = Create(u"Persist");
  // Holds characters that a text file could lose: a tab, a line break, a percent sign and a
  // character that takes two UTF-16 units. "%41" would come back as "A" if it were decoded without
  // having been escaped.
  const std::u16string text = u"tab\there, percent %41, line\nbreak, caf\u00E9 \U0001F600";
  ASSERT_EQ(Set(key, u"odd\tname%", REG_SZ, StringBytes(text)), ERROR_SUCCESS);
  RegCloseKey(key);
  // The key's name must be in the file by now, without any explicit call to save.
  EXPECT_NE(ReadFileText(qw::UserStateDir() + "/user.reg").find("Persist"), std::string::npos);

  // Makes the reads below come from the file, not from memory.
  qw::DropRegistryCaches();
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, Sub(u"persist").c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_EQ(Query(key, u"ODD\tNAME%", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, StringBytes(text));
  RegCloseKey(key);
}

// Runs `body` in a child process and returns its exit status.
template <class Body>
int InChild(Body body) {
  const pid_t pid = fork();
  // _exit ends the child without running the test program's exit handlers or the remaining tests a
  // second time.
  if (pid == 0) _exit(body());
  int status = -1;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, which can't be mistaken for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Registry, ChangesOfOtherProcessesAreSeen) {
  HKEY key = Create();
  DWORD value = 1;
  ASSERT_EQ(Set(key, u"v", REG_DWORD, Bytes(&value, 4)), ERROR_SUCCESS);
  // Another process changes the value and adds one, without this process
  // being told: the next access reads the file again.
  ASSERT_EQ(InChild([&] {
              // The child uses the handle it inherited through fork, and its copy goes away when
              // it exits.
              const DWORD two = 2;
              return Set(key, u"v", REG_DWORD, Bytes(&two, 4)) == ERROR_SUCCESS &&
                             Set(key, u"w", REG_DWORD, Bytes(&two, 4)) == ERROR_SUCCESS
                         ? 0
                         : 1;
            }),
            0);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  // The parent wrote 1 itself, so 2 can only come from the child's change.
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(RegQueryValueExW(key, u"w", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Registry, ConcurrentProcessesLoseNoChanges) {
  // The key has to exist before the fork, because the children open it with a call that doesn't
  // create keys.
  RegCloseKey(Create());
  constexpr int kChildren = 4, kValues = 25;
  std::vector<pid_t> children;
  // All children are started before any is waited for, so their 4 * 25 = 100 writes can overlap.
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    if (pid == 0) {
      HKEY key = nullptr;
      if (RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) _exit(1);
      for (int i = 0; i < kValues; ++i) {
        // The value identifies its writer: child 3 stores 3024 as "c3-24". Values stay distinct as
        // long as kValues is at most 1000.
        const DWORD value = c * 1000 + i;
        const std::u16string name = qw::FormatWide(u"c%d-%d", c, i);
        if (Set(key, name.c_str(), REG_DWORD, Bytes(&value, 4)) != ERROR_SUCCESS) _exit(2);
      }
      // Without this the child would go on with the loop and fork children of its own.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  // If one process wrote the hive back from an outdated copy, values of another would be missing
  // here.
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kValues; ++i) {
      DWORD value = 0, size = 4;
      const std::u16string name = qw::FormatWide(u"c%d-%d", c, i);
      ASSERT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                ERROR_SUCCESS)
          << qw::WideToUtf8(name);
      EXPECT_EQ(value, static_cast<DWORD>(c * 1000 + i));
    }
  }
  RegCloseKey(key);
}

TEST_F(Registry, UnreadableHiveIsReportedAndLeftAlone) {
  const std::string saved = qw::GetSetting("STATE_DIR");
  const std::string dir = qtest::MakeScratchDir("corrupt-hive");
  const std::string garbage = "not a hive\n\x01\x02";
  // The temporary stream closes the file at the end of the statement, so the content is written
  // before the registry reads it.
  std::ofstream(dir + "/user.reg", std::ios::binary) << garbage;
  // From here on the user's hive is the garbage file. The checks up to the restore are non-fatal
  // on purpose, since a fatal one would leave the test with this setting still in place.
  qw::SetSetting("STATE_DIR", dir);
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_BADDB);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ, &key), ERROR_BADDB);
  const DWORD value = 1;
  EXPECT_EQ(Set(HKEY_CURRENT_USER, u"v", REG_DWORD, Bytes(&value, 4)), ERROR_BADDB);
  // Has to happen before TearDown, which deletes the test's key in the regular hive.
  qw::SetSetting("STATE_DIR", saved);
  // None of the failed calls, including the two that would write, may replace the file with a new
  // hive.
  EXPECT_EQ(ReadFileText(dir + "/user.reg"), garbage);
}

}  // namespace
