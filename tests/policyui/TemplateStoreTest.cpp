/*
 * Checks how a store lists, adds, deletes and refreshes template records, and how a template id is
 * found by name, using real files in the unofficial-templates folder. A test typically writes its
 * texts with Write, fills a store by Reload, and compares what GetAt and NamesOf give back. The
 * tests share that folder, so the fixture empties it before and after each one. A store keeps the
 * list it read: a file changed behind its back shows only after the next Reload.
 */
#include "policyui/TemplateStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "ScopedSetting.h"
#include "TemplateTestSupport.h"
#include "shell/HostStrings.h"

namespace {

using namespace templatetest;

class TemplateStoreTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    host().SetAppDataAvailable(true);
    folder_ = TemplatesFolder();
    // An empty folder would turn a path into \a.xml. A fatal failure in SetUp keeps the test body
    // from running and writing there.
    ASSERT_FALSE(folder_.empty());
    ClearTemplatesFolder();
  }
  void TearDown() override {
    // One test switches app data off. It must be on again before the clearing, because
    // ClearTemplatesFolder asks for the folder anew and ignores errors, so files could stay behind
    // unnoticed.
    host().SetAppDataAvailable(true);
    ClearTemplatesFolder();
    PluginTest::TearDown();
  }

  // Gives back the path even when the write fails, since that is recorded as a non-fatal failure
  // only. A subfolder in the name must exist beforehand.
  std::u16string Write(const std::u16string& file, const XrmlText& text) {
    const std::u16string path = folder_ + u"\\" + file;
    EXPECT_TRUE(WriteTemplateFile(path, text.Wide()));
    return path;
  }

  static std::vector<std::u16string> NamesOf(const TemplateStore& store) {
    std::vector<std::u16string> names;
    int32_t count = 0;
    store.GetCount(&count);
    for (int32_t i = 0; i < count; ++i) {
      TemplateRecord* record = nullptr;
      if (store.GetAt(i, &record) == 0) names.push_back(TextOf(record->name));
    }
    return names;
  }

  // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole text comes back.
  static std::u16string FileOf(const TemplateRecord* record) {
    const std::u16string path = TextOf(record->path);
    return path.substr(path.rfind(u'\\') + 1);
  }

  std::u16string folder_;
};

TEST_F(TemplateStoreTest, ReloadListsTemplateFilesSortedByName) {
  // The files are written out of name order. The expected Alpha, alpha, beta, Gamma needs a
  // comparison that ignores case; by code unit Gamma would come before alpha.
  XrmlText official = Named("beta", "Microsoft Official Rights Template");
  Write(u"b.xml", official);
  Write(u"a.xml", Named("Alpha"));
  Write(u"c.xml", Named("alpha"));
  XrmlText noId = Named("Gamma");
  // This descriptor has no ID element: the template is still listed and its id reads back empty.
  // The upper-case GAMMA.XML also shows that the extension is matched in any case.
  noId.descriptor = "<DESCRIPTOR><OBJECT><NAME>LCID 1033:NAME Gamma:DESCRIPTION g;</NAME></OBJECT></DESCRIPTOR>";
  Write(u"GAMMA.XML", noId);
  // Never listed: another extension, a subfolder, a folder named like a
  // template, text that does not parse, another body type, no usable
  // identification entry, a missing required element.
  Write(u"notes.txt", Named("Text file"));
  std::filesystem::create_directory(Native(folder_ + u"\\sub"));
  Write(u"sub\\nested.xml", Named("Nested"));
  std::filesystem::create_directory(Native(folder_ + u"\\folder.xml"));
  ASSERT_TRUE(WriteTemplateFile(folder_ + u"\\broken.xml", u"<XrML><BODY"));
  Write(u"licence.xml", Named("Licence", "Publishing License"));
  XrmlText noNames = Named("x");
  // Names supplies a valid id, so the entry for LCID 0 is the only thing that keeps this file out.
  noNames.descriptor = Names("LCID 0:NAME Zero:DESCRIPTION z;");
  Write(u"nonames.xml", noNames);
  XrmlText noIssued = Named("No issued time");
  // Text() writes this member as it stands, so an empty one drops the ISSUEDTIME element
  // altogether.
  noIssued.issued = "";
  Write(u"noissued.xml", noIssued);

  TemplateStore store;
  EXPECT_EQ(store.Reload(), 0);
  EXPECT_EQ(NamesOf(store), (std::vector<std::u16string>{u"Alpha", u"alpha", u"beta", u"Gamma"}));

  TemplateRecord* record = nullptr;
  ASSERT_EQ(store.GetAt(0, &record), 0);
  EXPECT_EQ(TextOf(record->path), folder_ + u"\\a.xml");
  EXPECT_EQ(TextOf(record->description), u"about Alpha");
  EXPECT_EQ(TextOf(record->templateId), u"{5A1E0001-0000-4000-8000-000000000001}");
  EXPECT_EQ(record->lcid, 1033u);
  EXPECT_EQ(record->official, 0);
  ASSERT_EQ(store.GetAt(1, &record), 0);
  EXPECT_EQ(FileOf(record), u"c.xml");
  ASSERT_EQ(store.GetAt(2, &record), 0);
  EXPECT_EQ(record->official, 1);
  ASSERT_EQ(store.GetAt(3, &record), 0);
  EXPECT_EQ(TextOf(record->templateId), u"");

  // A reload starts afresh.
  DeleteFileW((folder_ + u"\\b.xml").c_str());
  EXPECT_EQ(store.Reload(), 0);
  EXPECT_EQ(NamesOf(store), (std::vector<std::u16string>{u"Alpha", u"alpha", u"Gamma"}));
}

TEST_F(TemplateStoreTest, ShowsTheSystemLanguageElseTheFirstEntry) {
  XrmlText t;
  // With system language 1033 no entry matches and the first, Deutsch, is shown; with 1036 the
  // second wins over the first. LCID1036 without a blank must parse like LCID 1031.
  t.descriptor = Names("LCID 1031:NAME Deutsch:DESCRIPTION de;\nLCID1036:NAME Francais:DESCRIPTION fr;");
  Write(u"t.xml", t);
  const struct {
    const char* system;
    const char16_t* name;
    LCID lcid;
  } cases[] = {{"1033", u"Deutsch", 1031}, {"1036", u"Francais", 1036}};
  for (const auto& c : cases) {
    qtest::ScopedSetting system("SYSTEM_LCID", c.system);
    TemplateStore store;
    store.Reload();
    TemplateRecord* record = nullptr;
    ASSERT_EQ(store.GetAt(0, &record), 0);
    EXPECT_EQ(TextOf(record->name), c.name);
    EXPECT_EQ(record->lcid, c.lcid);
  }
}

TEST_F(TemplateStoreTest, GetAtAndGetCountCheckTheirArguments) {
  Write(u"a.xml", Named("A"));
  TemplateStore store;
  TemplateRecord* record = nullptr;
  // Before the first Reload the store is empty, so even index 0 is out of range. Here 1 means
  // refused and 0 means done.
  EXPECT_EQ(store.GetAt(0, &record), 1);
  store.Reload();
  int32_t count = 0;
  EXPECT_EQ(store.GetCount(&count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(store.GetCount(nullptr), 1);
  EXPECT_EQ(store.GetAt(0, &record), 0);
  // With one record, -1 lies below the range, 1 equals the count and 2 lies beyond it.
  for (int32_t index : {-1, 1, 2}) EXPECT_EQ(store.GetAt(index, &record), 1) << index;
  EXPECT_EQ(store.GetAt(0, nullptr), 1);
}

TEST_F(TemplateStoreTest, AddAppendsWithoutLookingForTheSamePath) {
  const std::u16string b = Write(u"b.xml", Named("B"));
  const std::u16string a = Write(u"a.xml", Named("A"));
  TemplateStore store;
  store.Reload();
  TemplateRecord* added = store.Add(b.c_str());
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(TextOf(added->path), b);
  // Appended, so the order holds only until the next reload.
  ASSERT_NE(store.Add(a.c_str()), nullptr);
  // Reload sorted the two files to A, B; the two calls of Add then put B and A at the end, in call
  // order.
  EXPECT_EQ(NamesOf(store), (std::vector<std::u16string>{u"A", u"B", u"B", u"A"}));
  EXPECT_EQ(store.Add((folder_ + u"\\missing.xml").c_str()), nullptr);
  EXPECT_EQ(store.Add(nullptr), nullptr);
  int32_t count = 0;
  store.GetCount(&count);
  EXPECT_EQ(count, 4);
}

TEST_F(TemplateStoreTest, DeleteRemovesTheRecordAndItsFile) {
  const std::u16string a = Write(u"a.xml", Named("A"));
  Write(u"b.xml", Named("B"));
  TemplateStore store, other;
  store.Reload();
  other.Reload();

  TemplateRecord* record = nullptr;
  ASSERT_EQ(store.GetAt(0, &record), 0);
  BOOL fileDeleted = FALSE;
  EXPECT_EQ(store.Delete(record, &fileDeleted), 0);
  EXPECT_TRUE(fileDeleted);
  EXPECT_FALSE(FileExists(a.c_str()));
  EXPECT_EQ(NamesOf(store), (std::vector<std::u16string>{u"B"}));
  // Another store sees it only after it reloads.
  EXPECT_EQ(NamesOf(other), (std::vector<std::u16string>{u"A", u"B"}));
  TemplateRecord* foreign = nullptr;
  ASSERT_EQ(other.GetAt(0, &foreign), 0);
  // The record belongs to the other store, so this one does not find it among its own and refuses.
  EXPECT_EQ(store.Delete(foreign), 1);
  other.Reload();
  EXPECT_EQ(NamesOf(other), (std::vector<std::u16string>{u"B"}));

  EXPECT_EQ(store.Delete(nullptr), 1);
  TemplateStore empty;
  EXPECT_EQ(empty.Delete(foreign), 1);
}

TEST_F(TemplateStoreTest, DeleteReportsAFileThatCouldNotBeDeleted) {
  const std::u16string a = Write(u"a.xml", Named("A"));
  const std::u16string b = Write(u"b.xml", Named("B"));
  TemplateStore store;
  store.Reload();

  // Gone already, and replaced by a folder: neither can be deleted as a file.
  DeleteFileW(a.c_str());
  DeleteFileW(b.c_str());
  std::filesystem::create_directory(Native(b));
  for (const char16_t* name : {u"A", u"B"}) {
    TemplateRecord* record = nullptr;
    // Index 0 serves both passes: once the record of A is removed, that of B moves up.
    ASSERT_EQ(store.GetAt(0, &record), 0);
    ASSERT_EQ(TextOf(record->name), name);
    // Starts as TRUE, so the check below holds only if Delete really writes FALSE. The result 0
    // speaks for the record alone; the fate of the file is told through this flag.
    BOOL fileDeleted = TRUE;
    EXPECT_EQ(store.Delete(record, &fileDeleted), 0) << qw::WideToUtf8(name);
    EXPECT_FALSE(fileDeleted) << qw::WideToUtf8(name);
  }
  EXPECT_TRUE(NamesOf(store).empty());
  EXPECT_TRUE(std::filesystem::is_directory(Native(b)));
}

TEST_F(TemplateStoreTest, RefreshRecordRereadsInPlace) {
  const std::u16string a = Write(u"a.xml", Named("A"));
  TemplateStore store;
  store.Reload();
  TemplateRecord* record = nullptr;
  ASSERT_EQ(store.GetAt(0, &record), 0);

  const std::u16string renamed = Write(u"renamed.xml", Named("Renamed", "Microsoft Official Rights Template"));
  // The record is filled from another file than the one it came from. The pointer stays valid, so
  // a caller holding it sees the new name, path and flag.
  EXPECT_EQ(store.RefreshRecord(record, renamed.c_str()), 0);
  EXPECT_EQ(TextOf(record->name), u"Renamed");
  EXPECT_EQ(TextOf(record->path), renamed);
  EXPECT_EQ(record->official, 1);

  // An unreadable file leaves the record as it was; the result is still 0.
  EXPECT_EQ(store.RefreshRecord(record, (folder_ + u"\\missing.xml").c_str()), 0);
  EXPECT_EQ(TextOf(record->name), u"Renamed");
  EXPECT_EQ(TextOf(record->path), renamed);
  EXPECT_EQ(store.RefreshRecord(record, nullptr), 1);
  EXPECT_EQ(store.RefreshRecord(nullptr, a.c_str()), 1);
}

TEST_F(TemplateStoreTest, WithoutAnAppDataFolderTheStoreIsEmpty) {
  Write(u"a.xml", Named("A"));
  TemplateStore store;
  store.Reload();
  ASSERT_EQ(NamesOf(store).size(), 1u);
  // The file is still on disk; only the way to its folder is gone. Reload drops the record it had
  // and still reports 0.
  host().SetAppDataAvailable(false);
  EXPECT_EQ(store.Reload(), 0);
  EXPECT_TRUE(NamesOf(store).empty());
  CHostWideString id;
  // Here 0 means not found, unlike the store's methods, where it means success.
  EXPECT_EQ(FindTemplateIdByName(1033, u"A", id), 0);
}

TEST_F(TemplateStoreTest, FindTemplateIdByName) {
  XrmlText t;
  t.descriptor = Names("LCID 1033:NAME Confidential:DESCRIPTION c;\nLCID1031:NAME Vertraulich:DESCRIPTION v;");
  Write(u"t.xml", t);
  // Searched although its text lacks a required element after the names.
  XrmlText partial;
  partial.work = false;
  // The id is handed back as the file has it, without being checked for the form of a GUID.
  partial.descriptor =
      "<DESCRIPTOR><OBJECT><ID>{PARTIAL}</ID><NAME>LCID 1036:NAME Partiel:DESCRIPTION p;</NAME></OBJECT></DESCRIPTOR>";
  Write(u"p.xml", partial);
  Write(u"n.txt", Named("Notes"));

  // Names match in any letter case but otherwise exactly, a trailing blank included, and only
  // against the entry for the given language: Vertraulich exists for 1031, so 1033 does not find
  // it.
  const struct {
    LCID lcid;
    const char16_t* name;
    int32_t found;
    const char16_t* id;
  } cases[] = {
      {1031, u"vertraulich", 1, u"{5A1E0001-0000-4000-8000-000000000001}"},
      {1033, u"CONFIDENTIAL", 1, u"{5A1E0001-0000-4000-8000-000000000001}"},
      {1033, u"Vertraulich", 0, u"unchanged"},
      {1036, u"partiel", 1, u"{PARTIAL}"},
      {1033, u"Notes", 0, u"unchanged"},
      {1033, u"Confidential ", 0, u"unchanged"},
  };
  for (const auto& c : cases) {
    // Preset, so that a miss can be seen to leave the caller's string alone.
    CHostWideString id(u"unchanged", -1);
    EXPECT_EQ(FindTemplateIdByName(c.lcid, c.name, id), c.found) << qw::WideToUtf8(c.name);
    EXPECT_EQ(TextOf(id), c.id) << qw::WideToUtf8(c.name);
  }
}

}  // namespace
