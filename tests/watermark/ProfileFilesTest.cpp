// Profile files: the folder, unique names, new, list and load, save,
// rename, delete, import and export with their messages, and the encoded
// text export. Files round-trip byte for byte, and every refusal leaves the
// folder as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "PluginFixture.h"
#include "StateDir.h"
#include "WatermarkTestSupport.h"
#include "rms/CQSDataProcess.h"
#include "shell/HostStrings.h"
#include "watermark/WatermarkProfiles.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

namespace fs = std::filesystem;
using wmtest::Markup;
using wmtest::MarkupXml;
using wmtest::FileOf;
using wmtest::Profile;
using wmtest::ReadBytes;

// EXPECT_TRUE records a failed conversion but does not stop the test, so the caller goes on with
// whatever the string holds.
std::string Native(const std::u16string& path) {
  std::string native;
  EXPECT_TRUE(qw::WinPathToNative(path, &native));
  return native;
}
// The stream is a temporary, so it is closed, and the bytes are on disk, when the statement ends.
// Binary mode keeps line ends and the two-byte mark as given, and an existing file is replaced.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// Decodes little-endian UTF-16 after skipping two bytes, which it does not check. The casts to
// uint8_t prevent sign extension: E9 00 gives 0x00E9 and not 0xFFE9. An odd last byte is dropped,
// and fewer than four bytes give an empty text.
std::u16string TextOf(const std::string& bytes) {
  std::u16string text;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    text += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
  }
  return text;
}

class ProfileFilesTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    // The translator is a global of the program and not of the fixture. TearDown has to destroy it
    // and clear the pointer, or the next test would start with a dangling one.
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    ASSERT_EQ(GetWatermarkFolder(&folder_), S_OK);
    ASSERT_FALSE(folder_.empty());
    // Tests append bare file names to this path, as in folder_ + u"Board.xml", and that works only
    // with the closing backslash.
    EXPECT_EQ(folder_.back(), u'\\');
    // The tests count on an empty folder. A "New Profile.xml" left by an earlier test would turn
    // the first expected name into "New Profile(1)".
    for (const auto& entry : fs::directory_iterator(Native(folder_))) fs::remove_all(entry.path());
    outside_ = qtest::MakeScratchDir("outside");
    // The import test expects this title as the caption of its message box.
    owner_ = CreateWindowExW(0, u"Static", u"Security Watermark Manager", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                             nullptr);
  }
  void TearDown() override {
    DestroyWindow(owner_);
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    PluginTest::TearDown();
  }
  // The folder's files and their bytes.
  std::map<std::string, std::string> Folder() const {
    // Keyed by file name, so comparing two of these maps with == finds an added, missing or
    // renamed file as well as a changed byte.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(Native(folder_))) {
      files[entry.path().filename().string()] = ReadBytes(entry.path().string());
    }
    return files;
  }
  std::u16string Outside(const std::string& name) const { return qw::NativePathToWin(outside_ + "/" + name); }
  std::vector<qhost::MessageBoxRecord> Boxes() const { return host().MessageBoxes(); }

  std::u16string folder_;
  std::string outside_;
  HWND owner_ = nullptr;
};

TEST_F(ProfileFilesTest, NewProfilesAreNumberedAndListedWithTheirMarkups) {
  WatermarkProfile first, second, third;
  ASSERT_EQ(NewWatermarkProfile(owner_, &first), 1);
  ASSERT_EQ(NewWatermarkProfile(owner_, &second), 1);
  EXPECT_EQ(first.name, u"New Profile");
  EXPECT_EQ(second.name, u"New Profile(1)");
  EXPECT_EQ(ReadBytes(Native(first.path)), FileOf(u"<?xml version=\"1.0\"?><WatermarkSettings version=\"1\"/>"));
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_TRUE(first.markups && first.markups->IsValid());
  EXPECT_EQ(first.markups->GetMarkupCount(), 0);
  // The number freed is taken again.
  ASSERT_TRUE(DeleteProfile(second));
  ASSERT_EQ(NewWatermarkProfile(owner_, &third), 1);
  EXPECT_EQ(third.name, u"New Profile(1)");

  // Listing: ".xml" files only, valid ones only; the others stay on disk.
  const std::string folder = Native(folder_);
  // The extension is matched without regard to case: this file is expected in the listing below.
  WriteBytes(folder + "/Template.XML", FileOf(wmtest::DefaultProfile()));
  WriteBytes(folder + "/notes.txt", FileOf(wmtest::DefaultProfile()));
  WriteBytes(folder + "/backup.xml.bak", FileOf(wmtest::DefaultProfile()));
  // Three kinds of invalid content: a wrong root element, a single byte, which is less than one
  // UTF-16 unit, and no bytes.
  WriteBytes(folder + "/broken.xml", FileOf(u"<Other/>"));
  WriteBytes(folder + "/short.xml", "\xFF");
  WriteBytes(folder + "/empty.xml", "");
  // A directory whose name ends in ".xml" must not be listed.
  fs::create_directory(folder + "/folder.xml");
  std::vector<std::u16string> names;
  ListProfileFiles(&names);
  // Names come in code unit order: '(' (0x28) sorts before '.' (0x2E), so "New Profile(1).xml"
  // precedes "New Profile.xml", and capitals precede small letters. The listing does not look at
  // contents, so the three broken files are still in it.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"New Profile(1).xml", u"New Profile.xml", u"Template.XML",
                                                 u"broken.xml", u"empty.xml", u"short.xml"}));
  const std::vector<WatermarkProfile> tree = LoadProfileTree();
  // Six files are listed and three load. The tree keeps the listing's order, which puts Template
  // at index 2.
  ASSERT_EQ(tree.size(), 3u);
  EXPECT_EQ(tree[2].name, u"Template");
  EXPECT_EQ(tree[2].markupNames, (std::vector<std::u16string>{u"Highly Confidential", u"Open time", u"Current User"}));
  EXPECT_EQ(tree[2].markups->GetSelectedIndex(), 2);
  EXPECT_TRUE(fs::exists(folder + "/broken.xml"));
  // Files that do not load are passed over without a message.
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ProfileFilesTest, SavesRenamesAndRefusalsKeepTheFolder) {
  WatermarkProfile profile;
  ASSERT_EQ(NewWatermarkProfile(owner_, &profile), 1);
  profile.markups->SetName(u"Mark");
  profile.markups->SetText(u"A\r\nB");
  // Appending comes after the setters, since it is the step that turns the values just set into a
  // markup of the profile.
  profile.markups->AppendMarkup(0);
  ASSERT_EQ(SaveWatermarkProfile(profile), 1);
  const std::string saved = ReadBytes(Native(profile.path));
  EXPECT_EQ(TextOf(saved), profile.markups->GetSettingsText());
  WatermarkProfile reread;
  ASSERT_TRUE(LoadProfile(profile.path, &reread));
  // An XML parser turns a raw CR LF into a single LF, so this shows that the line break survives
  // writing and reading.
  EXPECT_EQ(reread.markups->GetText(), u"A\r\nB");

  // A rename updates both the name and the path in the caller's struct. The file's bytes stay the
  // same.
  ASSERT_EQ(RenameProfile(&profile, u"Board"), 1);
  EXPECT_EQ(profile.name, u"Board");
  EXPECT_EQ(ReadBytes(Native(profile.path)), saved);
  EXPECT_EQ(profile.path, folder_ + u"Board.xml");

  // Refused names and a name another file has change nothing.
  WatermarkProfile other;
  // "New Profile" is free again after the rename, so this file takes it and serves as the taken
  // name at the end of the list below.
  ASSERT_EQ(NewWatermarkProfile(owner_, &other), 1);
  const auto before = Folder();
  // Covers a character that is refused although it is no separator, absolute and parent paths, a
  // subfolder, a drive prefix, a wildcard, an empty name, a trailing dot and a name in use.
  for (const std::u16string& name :
       {std::u16string(u"A&B"), std::u16string(u"/root"), std::u16string(u"\\root"), std::u16string(u"..\\..\\x"),
        std::u16string(u"sub\\x"), std::u16string(u"C:x"), std::u16string(u"a*b"), std::u16string(u""),
        std::u16string(u"dots."), std::u16string(u"New Profile")}) {
    SCOPED_TRACE(qw::WideToUtf8(name));
    EXPECT_EQ(RenameProfile(&profile, name.c_str()), 0);
    EXPECT_EQ(profile.name, u"Board");
  }
  EXPECT_EQ(Folder(), before);

  // A save that cannot complete leaves the file as it was.
  qw::InjectWriteFailure(profile.path + u".tmp", 10);
  profile.markups->SetName(u"Changed");
  // The changed name has to reach the markup's text. If the text to save equalled the file, the
  // comparison below would pass even after an overwrite.
  profile.markups->UpdateSelectedMarkup();
  EXPECT_EQ(SaveWatermarkProfile(profile), 0);
  qw::ClearFileFaults();
  // The map holds file names too, so a ".tmp" file left behind by the failed save would also show
  // here.
  EXPECT_EQ(Folder(), before);
  EXPECT_TRUE(Boxes().empty());
}

TEST_F(ProfileFilesTest, ImportsCopyValidFilesAndRefuseTheRest) {
  const std::u16string profileText = Profile(MarkupXml(Markup{}));
  WriteBytes(outside_ + "/a.xml", FileOf(profileText));
  WatermarkProfile first, second;
  ASSERT_EQ(ImportWatermarkProfile(owner_, Outside("a.xml"), &first), 1);
  ASSERT_EQ(ImportWatermarkProfile(owner_, Outside("a.xml"), &second), 1);
  EXPECT_EQ(first.name, u"a");
  // A second import of the same file does not overwrite the first. It gets a number in the way new
  // profiles do.
  EXPECT_EQ(second.name, u"a(1)");
  EXPECT_EQ(ReadBytes(Native(second.path)), ReadBytes(outside_ + "/a.xml"));
  EXPECT_TRUE(Boxes().empty());

  // Taken after the two good imports. The one comparison further down covers the four refusals
  // that follow.
  const auto before = Folder();
  // Another extension is ignored without a word.
  WriteBytes(outside_ + "/a.txt", FileOf(profileText));
  WatermarkProfile ignored;
  EXPECT_EQ(ImportWatermarkProfile(owner_, Outside("a.txt"), &ignored), 0);
  EXPECT_TRUE(Boxes().empty());
  // An invalid file is removed again, with message 1053.
  WriteBytes(outside_ + "/other.xml", FileOf(u"<?xml version=\"1.0\"?><Other/>"));
  // The answer has to be queued before the call that shows the box. 1 is IDOK.
  host().QueueMessageBoxAnswer({1, false});
  EXPECT_EQ(ImportWatermarkProfile(owner_, Outside("other.xml"), &ignored), 0);
  // A name that is no file name of the folder (it came from elsewhere) is refused.
  WriteBytes(outside_ + "/a:b.xml", FileOf(profileText));
  host().QueueMessageBoxAnswer({1, false});
  EXPECT_EQ(ImportWatermarkProfile(owner_, Outside("a:b.xml"), &ignored), 0);
  // A file that cannot be read.
  host().QueueMessageBoxAnswer({1, false});
  EXPECT_EQ(ImportWatermarkProfile(owner_, Outside("missing.xml"), &ignored), 0);
  EXPECT_EQ(Folder(), before);
  const auto boxes = Boxes();
  // Four refusals but three boxes, as the ".txt" file was ignored silently.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].text, u"The imported watermark file is invalid.");
  // 64 is MB_ICONINFORMATION with a plain OK button. The two failures that carry an error code use
  // 16, MB_ICONERROR.
  EXPECT_EQ(boxes[0].flags, 64u);
  EXPECT_EQ(boxes[0].caption, u"Security Watermark Manager");
  // 0x8007007b is the HRESULT form of Win32 error 123 (0x7b), ERROR_INVALID_NAME.
  EXPECT_EQ(boxes[1].text,
            u"Failed to import the selected watermark file. Please contact the administrator. The error code is "
            u"0x8007007b.");
  EXPECT_EQ(boxes[1].flags, 16u);
  // The code and its full stop are 11 characters, so a match at size - 11 means that the message
  // ends with them. 0x80070002 is "file not found".
  EXPECT_EQ(boxes[2].text.find(u"0x80070002."), boxes[2].text.size() - 11);
}

TEST_F(ProfileFilesTest, ExportsRoundTripByteForByte) {
  const std::u16string text = wmtest::DefaultProfile();
  WriteBytes(Native(folder_) + "/P.xml", FileOf(text));
  WatermarkProfile profile;
  ASSERT_TRUE(LoadProfile(folder_ + u"P.xml", &profile));
  const std::u16string target = qw::NativePathToWin(outside_);

  host().QueueMessageBoxAnswer({1, false});
  // The third argument picks the form: 0 writes NAME.xml and 1 writes NAME.txt. The target is a
  // folder, and the file name comes from the profile's name.
  ASSERT_EQ(ExportWatermarkProfile(owner_, profile, 0, target), 1);
  EXPECT_EQ(ReadBytes(outside_ + "/P.xml"), FileOf(text));
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, u"The watermark 'P' has been exported successfully.");

  // The XML export imported again is the same file.
  fs::remove(Native(folder_) + "/P.xml");
  WatermarkProfile back;
  // P.xml was removed from the folder first, so the import gets the name "P" back and not "P(1)".
  // The export to P.txt below relies on that.
  ASSERT_EQ(ImportWatermarkProfile(owner_, target + u"\\P.xml", &back), 1);
  EXPECT_EQ(ReadBytes(Native(back.path)), FileOf(text));

  // The encoded form: the licence's name and the compressed Base64 of the
  // text with its terminating zero.
  host().QueueMessageBoxAnswer({1, false});
  ASSERT_EQ(ExportWatermarkProfile(owner_, back, 1, target), 1);
  const std::u16string encoded = TextOf(ReadBytes(outside_ + "/P.txt"));
  // TextOf skips the first two bytes unseen, so the byte order mark is checked here on its own.
  EXPECT_EQ(ReadBytes(outside_ + "/P.txt").substr(0, 2), "\xFF\xFE");
  const std::u16string head = u"Name:\r\nQXRMSDWM-P\r\nValue:\r\n";
  ASSERT_EQ(encoded.substr(0, head.size()), head);
  EXPECT_EQ(encoded, EncodeProfileExport(u"P", text));
  CHostWideString value(encoded.substr(head.size()).c_str(), -1);
  uint8_t* decoded = nullptr;
  uint32_t length = 0;
  CQSDataProcess::DecodeDataW(value, &decoded, &length);
  // The length is in bytes: two for each UTF-16 unit, plus the terminating zero. A text of 3 units
  // would give 8. It is an ASSERT because the next line reads that many bytes from the buffer.
  ASSERT_EQ(length, (text.size() + 1) * 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(decoded), text.size() + 1), text + u'\0');
  // The decoder allocates the buffer and the caller has to free it with delete[].
  delete[] decoded;

  // An existing target: No writes nothing and shows nothing more.
  WriteBytes(outside_ + "/P.txt", "kept");
  // Clears the earlier records, so that the count below covers this export alone.
  host().ClearMessageBoxes();
  // 7 is IDNO. The flags checked below, 36, are MB_YESNO (4) plus MB_ICONQUESTION (32).
  host().QueueMessageBoxAnswer({7, false});
  EXPECT_EQ(ExportWatermarkProfile(owner_, back, 1, target), 0);
  EXPECT_EQ(ReadBytes(outside_ + "/P.txt"), "kept");
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].flags, 36u);
  EXPECT_EQ(Boxes()[0].text, qw::NativePathToWin(outside_ + "/P.txt") + u" already exists. Do you want to replace it?");

  // A profile whose name would leave the folder is not exported.
  WatermarkProfile escaping;
  escaping.name = u"..\\..\\evil";
  // The path is a valid one, which leaves the name as the reason for the refusal.
  escaping.path = back.path;
  host().QueueMessageBoxAnswer({1, false});
  // Joined to "outside\sub", the two ".." steps would lead to the parent of the outside folder,
  // which is where the next line looks for the file.
  EXPECT_EQ(ExportWatermarkProfile(owner_, escaping, 0, target + u"\\sub"), 0);
  EXPECT_FALSE(fs::exists(outside_ + "/../evil.xml"));
  EXPECT_NE(Boxes().back().text.find(u"0x8007007b"), std::u16string::npos);
}

}  // namespace
