// The host stand-in's own services: resolution, function tables, handles,
// message boxes, preferences and its cipher.
#include <gtest/gtest.h>

#include <vector>

#include "host/host.h"

namespace {

using namespace qhost;

// Exercises the host's services as a plug-in reaches them: an entry's category and selector are
// resolved to an address, which is cast to the entry's function type and called. The fixture
// starts the host before a test and shuts it down afterwards, so pointers are fetched inside the
// test. Effects are then read back from the one host instance, such as live handle counts,
// recorded errors and shown message boxes. The cipher test works on plain buffers and needs no
// running host.
template <class Entry>
typename Entry::Fn Get() {
  // The address is returned unchecked, so a null from an unknown entry reaches the caller.
  return reinterpret_cast<typename Entry::Fn>(Host::Instance().Resolve(Entry::category, Entry::selector, 1));
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { Host::Instance().Start(); }
  void TearDown() override { Host::Instance().Shutdown(); }
};

TEST_F(HostTest, ResolvesDefinedEntriesAndNothingElse) {
  EXPECT_NE(Get<entries::HostWideStringNew>(), nullptr);
  EXPECT_EQ(Host::Instance().Resolve(18, 9999, 1), nullptr);
  EXPECT_EQ(Host::Instance().Resolve(9999, 0, 1), nullptr);
  // A plug-in gets its resolver from a slot of the core table. Calling it from there must lead to
  // the same address as asking the host directly.
  auto resolve = reinterpret_cast<HostResolveProc>(
      reinterpret_cast<void* const*>(Host::Instance().CoreHft())[kCoreHftResolveSlot]);
  EXPECT_EQ(resolve(18, 0, 1), reinterpret_cast<void*>(Get<entries::HostWideStringNew>()));
}

TEST_F(HostTest, FunctionTablesAreFoundByNameAndVersion) {
  auto hftNew = Get<entries::HostHftNew>();
  auto hftRegister = Get<entries::HostHftRegister>();
  auto hftFind = Get<entries::HostHftFind>();
  auto hftSet = Get<entries::HostHftSetEntry>();
  Hft table = hftNew(2);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(hftNew(0), nullptr);
  EXPECT_TRUE(hftRegister("Some HFT", 1, table));
  EXPECT_FALSE(hftRegister("Some HFT", 1, table));  // a name and version is published once
  int marker = 0;
  // A table of two has slots 0 and 1, so this fills the last one and leaves slot 0 null, as the
  // reads below confirm.
  hftSet(table, 1, &marker);
  hftSet(table, 2, &marker);  // beyond the table: ignored
  EXPECT_EQ(hftFind("Some HFT", 1), table);
  EXPECT_EQ(hftFind("Some HFT", 2), nullptr);
  EXPECT_EQ(hftFind("Other HFT", 1), nullptr);
  EXPECT_EQ(reinterpret_cast<void* const*>(table)[0], nullptr);
  EXPECT_EQ(reinterpret_cast<void* const*>(table)[1], &marker);
}

TEST_F(HostTest, HandlesAreCountedAndBadReleasesRecorded) {
  auto wNew = Get<entries::HostWideStringNewFromText>();
  auto wDestroy = Get<entries::HostWideStringDestroy>();
  auto wText = Get<entries::HostWideStringGetBuffer>();
  // Live handles are compared with a count taken at the start, so handles that already exist do
  // not matter.
  const int64_t before = Host::Instance().Handles().live["WStr"];
  WStr text = wNew(u"hello", 4);
  // The count of 4 cuts "hello" to "hell".
  EXPECT_EQ(std::u16string(wText(text)), u"hell");
  EXPECT_EQ(Host::Instance().Handles().live["WStr"], before + 1);
  wDestroy(text);
  EXPECT_EQ(Host::Instance().Handles().live["WStr"], before);
  // Read after the valid release, so the two bad ones below must account for exactly two new
  // errors.
  const size_t errors = Host::Instance().Handles().errors.size();
  wDestroy(text);  // double release
  wDestroy(nullptr);
  EXPECT_EQ(Host::Instance().Handles().errors.size(), errors + 2);
}

TEST_F(HostTest, StringArraysOwnCopiesOfTheirTexts) {
  auto arrayNew = Get<entries::HostWideStringArrayNew>();
  auto arrayAdd = Get<entries::HostWideStringArrayAdd>();
  auto arrayAt = Get<entries::HostWideStringArrayGetAt>();
  auto arraySize = Get<entries::HostWideStringArrayGetSize>();
  auto arrayDestroy = Get<entries::HostWideStringArrayDestroy>();
  auto wNew = Get<entries::HostWideStringNewFromText>();
  auto wSet = Get<entries::HostWideStringSetText>();
  auto wDestroy = Get<entries::HostWideStringDestroy>();
  auto wText = Get<entries::HostWideStringGetBuffer>();
  const int64_t before = Host::Instance().Handles().live["WStr"];
  const size_t errors = Host::Instance().Handles().errors.size();
  WStrArray array = arrayNew();
  WStr text = wNew(u"first", -1);
  arrayAdd(array, text);
  // Changing the text after it was added shows whether the array kept a copy: it must still read
  // "first".
  wSet(text, u"changed");
  EXPECT_EQ(arraySize(array), 1);
  EXPECT_EQ(std::u16string(wText(arrayAt(array, 0))), u"first");
  // One past the last element gives null.
  EXPECT_EQ(arrayAt(array, 1), nullptr);
  wDestroy(text);
  // The text and the array are released separately. The live count returns to its start only if
  // the array releases its own copy too.
  arrayDestroy(array);
  EXPECT_EQ(Host::Instance().Handles().live["WStr"], before);
  EXPECT_EQ(Host::Instance().Handles().errors.size(), errors);
}

TEST_F(HostTest, MessageBoxesAnswerFromTheQueueAndFlagTheUnexpected) {
  auto box = Get<entries::HostUIMessageBox>();
  // Leaves exactly the two boxes below in the record.
  Host::Instance().ClearMessageBoxes();
  Host::Instance().QueueMessageBoxAnswer({6});
  EXPECT_EQ(box(u"Question?", 0x24, u"Caption", 0, nullptr), 6);
  // The queue held a single answer, so this box gets 2 and is recorded as unexpected.
  EXPECT_EQ(box(u"Again?", 0x24, u"Caption", 0, nullptr), 2);
  const auto boxes = Host::Instance().MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_TRUE(boxes[0].expected);
  EXPECT_EQ(boxes[0].text, u"Question?");
  EXPECT_EQ(boxes[0].flags, 0x24u);
  EXPECT_FALSE(boxes[1].expected);
}

TEST_F(HostTest, PreferencesPersistPerStore) {
  auto appSet = Get<entries::HostAppSetPrefInt>();
  auto appGet = Get<entries::HostAppGetPrefInt>();
  auto userSet = Get<entries::HostUserPrefsSetInt>();
  auto userGet = Get<entries::HostUserPrefsGetInt>();
  // Both keys must be unset here. The application store then gives 0, while the user store gives
  // the caller's default, 7.
  EXPECT_EQ(appGet("RMS\\Setting", "SaveAsCopyName"), 0);
  EXPECT_EQ(userGet("RMS", "ShowWarning", 7), 7);
  appSet("RMS\\Setting", "SaveAsCopyName", 1);
  userSet("RMS", "ShowWarning", -3);
  Host::Instance().Shutdown();  // a new run of the application sees the same values
  Host::Instance().Start();
  EXPECT_EQ(Get<entries::HostAppGetPrefInt>()("RMS\\Setting", "SaveAsCopyName"), 1);
  EXPECT_EQ(Get<entries::HostUserPrefsGetInt>()("RMS", "ShowWarning", 7), -3);
  EXPECT_EQ(Get<entries::HostUserPrefsGetInt>()("RMS\\Setting", "SaveAsCopyName", 5), 5);  // stores are separate
}

TEST_F(HostTest, AppDataFolderCanBeUnavailable) {
  auto wNew = Get<entries::HostWideStringNew>();
  auto wText = Get<entries::HostWideStringGetBuffer>();
  auto wDestroy = Get<entries::HostWideStringDestroy>();
  auto folder = Get<entries::HostAppGetAppDataFolder>();
  WStr out = wNew();
  ASSERT_TRUE(folder(out));
  const std::u16string path = wText(out);
  // rfind from position 0 tests for a prefix.
  EXPECT_EQ(path.rfind(u"C:\\users\\", 0), 0u) << std::string(path.begin(), path.end());
  EXPECT_NE(path.find(u"\\AppData\\Roaming\\"), std::u16string::npos);
  Host::Instance().SetAppDataAvailable(false);
  EXPECT_FALSE(folder(out));
  wDestroy(out);
}

TEST(HostCipher, IsItsOwnInverseAndKeyed) {
  const std::string key = "some key";
  std::vector<uint8_t> data(100000);
  // The product is cut to a byte, so i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> once = data;
  ASSERT_TRUE(Host::StreamCipher(reinterpret_cast<const uint8_t*>(key.data()), key.size(), once.data(), once.size()));
  EXPECT_NE(once, data);
  std::vector<uint8_t> other = data;
  const std::string otherKey = "other key";
  Host::StreamCipher(reinterpret_cast<const uint8_t*>(otherKey.data()), otherKey.size(), other.data(), other.size());
  EXPECT_NE(other, once);
  // The second pass with the same key must restore the data; the cipher works in place.
  Host::StreamCipher(reinterpret_cast<const uint8_t*>(key.data()), key.size(), once.data(), once.size());
  EXPECT_EQ(once, data);
}

}  // namespace
