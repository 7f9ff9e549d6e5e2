// The main road through the host's ribbon, end to end: Init registers the
// ribbon items, the Restricted Access drop-down lists every issuer's
// templates, a template item protects a real PDF into its cover, another
// authorised user opens it with the right permissions and the protection
// bar, a user without rights is refused, and the owner takes the protection
// off. Then the formats UseMicrosoftIRMV1 asks for, and saves that fail.
//
// The RMS client, once loaded, stays in its process: every case runs in a
// forked child that starts the plug-in as the host does.
#include <gtest/gtest.h>

#include <qpdf/QPDF.hh>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "CoverTestSupport.h"
#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "OutsideTools.h"
#include "PluginFixture.h"
#include "StateDir.h"
#include "TemplateTestSupport.h"
#include "commands/ProtectCommands.h"
#include "commands/RestrictPolicy.h"
#include "commands/RibbonManager.h"
#include "com/mail_program.h"
#include "rms/CQSDataProcess.h"
#include "rms/DocumentRecords.h"
#include "rms/TemplateLists.h"
#include "policyui/IdentificationSettingDlg.h"
#include "policyui/MoreOptionsDlg.h"
#include "policyui/TemplateStore.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/PluginEntry.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog_user.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/shell.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

// Drives the plug-in through the host's ribbon and security dialog and checks the files and the
// state this leaves behind. The suite prepares one service with its users and templates; a test
// then usually forks a child, in which StartPlugin sets user and preferences, runs Init and waits
// for the templates before any menu is opened. From there Open switches the user and opens a file,
// Choose runs a template's item, and helpers read back bytes, bars, events and message boxes. What
// a child changes in memory ends with it, but files in the scratch folder stay for the parent and
// for later children. Answers and dialog scripts must be queued before the action that brings the
// box up.
constexpr char kAlice[] = "alice@example.com";
constexpr char kBob[] = "bob@example.com";
constexpr char kCarol[] = "carol@example.com";
// A path of element names joined by slashes; appending a further name addresses an item inside the
// drop-down.
constexpr char kRestrict[] = "Ribbon_Category_Protect/AD RMS Protect/PE_RestrictAccess";
constexpr char kRedaction[] = "Ribbon_Category_Protect/Protect_Panel_Redaction/PE_ProtectRedation";
constexpr char kProjectTeam[] = "Example Partners - Project Team";
constexpr int kFormatWarning = 1083;
constexpr int32_t kNo = 7;

std::string g_serviceDir;

std::string Utf8(const std::u16string& text) { return qw::WideToUtf8(text); }
std::u16string Win(const std::string& native) { return qw::NativePathToWin(native); }

qhost::Host& TheHost() { return qhost::Host::Instance(); }

// An element the host does not know gives a blank record, so a check on its name or title fails
// with a readable message instead of a crash.
qhost::RibbonElementInfo Info(RibbonElement element) {
  auto info = TheHost().RibbonInfo(element);
  return info ? *info : qhost::RibbonElementInfo{};
}

std::vector<std::string> ItemNames(RibbonElement parent) {
  std::vector<std::string> names;
  for (RibbonElement item : TheHost().RibbonItems(parent)) names.push_back(Info(item).name);
  return names;
}

// The item of the drop-down whose title is `title`, in any issuer block.
RibbonElement FindItemTitled(RibbonElement parent, const std::string& title) {
  // Searches depth first in ribbon order, so the first match wins when several issuer blocks hold
  // the same title. Only an element without children can match; a sub-menu that has the title is
  // searched instead of being returned.
  for (RibbonElement item : TheHost().RibbonItems(parent)) {
    if (Utf8(Info(item).title) == title && TheHost().RibbonItems(item).empty()) return item;
    if (RibbonElement inner = FindItemTitled(item, title)) return inner;
  }
  return nullptr;
}

// The host's log as one text, appended to failure messages and searched for refused calls.
std::string Journal() {
  std::string text;
  for (const auto& line : TheHost().Journal()) text += line + "\n";
  return text;
}

class RibbonProtectTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    // Checked first, because the tests have nothing to drive when the plug-in does not bond with
    // the host.
    ASSERT_NE(qtest::BondPlugin(), nullptr);
    g_serviceDir = qw::GetSetting("STATE_DIR") + "/ribbon-service";
    qw::SetSetting("MSIPC_SERVICE_DIR", g_serviceDir);
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, g_serviceDir, "init --sample");
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, g_serviceDir, "add-user carol@example.com");
    // These three templates differ only in the application data they carry: a watermark, an
    // extended policy, or both. Together with a template that has neither, they span the columns
    // of the format table further down.
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, g_serviceDir,
                         "add-template \"Example Partners\" \"Watermarked\" --id {00000000-0000-0000-0000-0000000000A1} "
                         "--grant ANYONE=VIEW --appdata QXRMSDWM-Confidential=" +
                             Base64Text(u"<WatermarkSettings/>"));
    // An extended policy that limits nothing: the service need not be asked.
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, g_serviceDir,
                         "add-template \"Example Partners\" \"Extended\" --id {00000000-0000-0000-0000-0000000000A2} "
                         "--grant ANYONE=VIEW --appdata QXRMSExtension=" +
                             Base64Text(u"<QXRMSRightExt version=\"1.0\"><RightInfo/></QXRMSRightExt>"));
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, g_serviceDir,
                         "add-template \"Example Partners\" \"Both\" --id {00000000-0000-0000-0000-0000000000A3} "
                         "--grant ANYONE=VIEW --appdata QXRMSDWM-Confidential=" +
                             Base64Text(u"<WatermarkSettings/>") + " --appdata QXRMSExtension=" +
                             Base64Text(u"<QXRMSRightExt version=\"1.0\"><RightInfo/></QXRMSRightExt>"));
    // Rights and request addresses the view-permission pane shows.
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, g_serviceDir,
                         "add-template \"Example Partners\" \"Edit Limited\" --grant bob@example.com=VIEW,EDIT,LIMITEDEDIT");
    // The referral is a web address, which the pane's link is expected to hand to the shell.
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, g_serviceDir,
                         "add-template \"Example Partners\" \"Modify Only\" --grant bob@example.com=VIEW,MODIFY "
                         "--referral https://rights.example.com/ask");
    // The scheme is in capitals on purpose: the link still has to be taken for a mail address.
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, g_serviceDir,
                         "add-template \"Example Partners\" \"Mail Desk\" --grant bob@example.com=VIEW,PRINT "
                         "--referral MAILTO:desk@example.com");
    // Neither mail nor web, so the pane must show this address and not open it.
    qtest::RunMsipcAdmin(MSIPCADMIN_BIN, g_serviceDir,
                         "add-template \"Example Partners\" \"Odd Desk\" --grant bob@example.com=VIEW "
                         "--referral file:///etc/passwd");
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }

  // A value as licences carry it: UTF-16LE text, compressed and Base64-encoded.
  static std::string Base64Text(const std::u16string& text) {
    CHostWideString out;
    // The length is in bytes, two per UTF-16 unit and without a terminator: the 20 characters of
    // "<WatermarkSettings/>" pass as 40.
    CQSDataProcess::EncodeDataW(text.data(), static_cast<uint32_t>(text.size() * 2), out);
    // The single quotes keep the value one argument of the command line it is pasted into.
    return "'" + Utf8(out.Text()) + "'";
  }

  void SetUp() override {
    qtest::PluginTest::SetUp();
    // The folder is named after the running test, so tests do not meet each other's files. The
    // document is made in the parent, before the fork, and the child finds it there.
    folder_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    plain_ = folder_ + "/report.pdf";
    covertest::MakePlainPdf(plain_, 3, "Quarterly report");
  }

  // In the child: the plug-in initialised as the host starts it, its
  // template loader through; the drop-down opened once, as a user would.
  static void StartPlugin(const char* user, int useMicrosoftIrmV1 = -1, bool open = true, int interoperability = -1) {
    // User, preferences and administrator values come before PluginInit, so that they are in place
    // when the plug-in starts.
    qw::SetSetting("USER_PRINCIPAL", user);
    covertest::Preferences preferences;
    preferences.useMicrosoftIrmV1 = useMicrosoftIrmV1;
    covertest::ApplyPreferences(preferences);
    // -1 leaves the administrator's value unset; any other number is written and the preferences
    // are loaded at once.
    if (interoperability != -1) {
      covertest::SetAdminValue(u"RMSInteroperability", static_cast<DWORD>(interoperability));
      ASSERT_TRUE(theApp.LoadAdminPreferences());
    }
    ASSERT_EQ(PluginInit(), 1);
    // The templates are loaded in the background. Opening the drop-down before the loader is
    // through could build the blocks from an incomplete list.
    WaitForTemplateLoader();
    ASSERT_TRUE(AreTemplatesLoaded());
    // A caller passes false to change the host's behaviour before the blocks are built for the
    // first time.
    if (open) {
      ASSERT_TRUE(TheHost().OpenRibbonDropDown(TheHost().FindRibbonElement(nullptr, kRestrict)));
    }
  }

  static HostDocument Open(const std::string& path, const char* user) {
    // The rights are those of the user set at the moment of opening, so the switch comes first.
    // The user stays set afterwards and is also the one who protects or saves next. A refused
    // document comes back as null.
    qw::SetSetting("USER_PRINCIPAL", user);
    return TheHost().OpenDocumentFile(Win(path).c_str());
  }

  // Chooses the template's item for the active document.
  static bool Choose(const std::string& title) {
    RibbonElement item = FindItemTitled(TheHost().FindRibbonElement(nullptr, kRestrict), title);
    EXPECT_NE(item, nullptr) << title;
    if (!item) return false;
    // A disabled item is recorded as a failure but still executed, so the return value tells what
    // the host made of the call.
    EXPECT_TRUE(TheHost().IsRibbonElementEnabled(item)) << title;
    return TheHost().ExecuteRibbonElement(item);
  }

  std::string folder_;
  std::string plain_;
};

TEST_F(RibbonProtectTest, TheDropDownListsEveryIssuersBlockOnceAndTheRedactionTwin) {
  qtest::InFreshProcess([] {
    StartPlugin(kAlice);
    RibbonElement restrict = TheHost().FindRibbonElement(nullptr, kRestrict);
    // Two issuers: a sub-menu each at positions 1 and 2; "connect" is hidden.
    EXPECT_EQ(ItemNames(restrict), (std::vector<std::string>{"subItem_unRestrictAccess", "Example Corporation",
                                                              "Example Partners", "subItem_noIssuer"}));
    // The last item, subItem_noIssuer, is still in the list but invisible, because there are
    // issuers to show.
    EXPECT_FALSE(Info(TheHost().RibbonItems(restrict)[3]).visible);
    RibbonElement corporation = TheHost().RibbonItems(restrict)[1];
    const auto items = TheHost().RibbonItems(corporation);
    // Six items: "Restricted Access", "Refresh Templates", a separator and three official
    // templates, which therefore start at index 3.
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(Info(items[0]).name, "subItem_RestrictAccess");
    EXPECT_EQ(Utf8(Info(items[0]).title), "Restricted Access");
    EXPECT_EQ(Utf8(Info(items[0]).tooltip), "Specify a list of users and their permissions");
    EXPECT_EQ(Utf8(Info(items[0]).keyTip), "R");
    EXPECT_EQ(Info(items[1]).name, "subItem_RefreshTemplates");
    EXPECT_EQ(Utf8(Info(items[1]).keyTip), "E");
    EXPECT_EQ(Info(items[2]).name, "sperator");
    EXPECT_EQ(Info(items[2]).kind, kRibbonItemSeparator);
    // Official templates sorted by name, each for its template identifier.
    std::vector<std::string> titles;
    for (size_t i = 3; i < items.size(); ++i) {
      titles.push_back(Utf8(Info(items[i]).title));
      EXPECT_EQ(Utf8(Info(items[i]).tooltip), "Official Rights Management Permission Policies");
      EXPECT_EQ(Info(items[i]).name.front(), '{');
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Example Corporation - Confidential",
                                                "Example Corporation - Confidential View Only",
                                                "Example Corporation - Expires in 7 days"}));
    // The redaction drop-down's items all end in "Redaction".
    RibbonElement redaction = TheHost().FindRibbonElement(nullptr, kRedaction);
    // Only the first drop-down was opened, yet the redaction items are there too: one opening
    // fills both.
    for (RibbonElement block : TheHost().RibbonItems(redaction)) {
      for (RibbonElement item : TheHost().RibbonItems(block)) {
        const auto info = Info(item);
        if (info.kind != kRibbonItemSeparator) {
          EXPECT_TRUE(info.name.ends_with("Redaction")) << info.name;
        }
      }
    }
    // A second opening in the same frame builds nothing again.
    ASSERT_TRUE(TheHost().OpenRibbonDropDown(restrict));
    // Still six: without the check for blocks already built, every opening would add the same
    // items again.
    EXPECT_EQ(TheHost().RibbonItems(corporation).size(), 6u);
    // The template manager waits for the menus; then it is available.
    EXPECT_TRUE(TheHost().IsRibbonElementEnabled(
        TheHost().FindRibbonElement(nullptr, "Ribbon_Category_Protect/AD RMS Protect/PE_Management/subItem_templateMana")));
    EXPECT_EQ(PluginUnload(), 1);
  });
}

TEST_F(RibbonProtectTest, AFrameWindowGetsItsOwnBlocksAndLosesThemWhenItCloses) {
  qtest::InFreshProcess([] {
    StartPlugin(kAlice);
    // Taken as a baseline, so the test holds for any number of issuers and drop-downs. The new
    // frame must add exactly the same number of records.
    const int32_t before = theApp.m_ribbonManager->GetTemplateMenus()->RecordCount();
    HWND frame = TheHost().CreateFrameWindow();
    RibbonElement restrict = TheHost().FindRibbonElement(frame, kRestrict);
    ASSERT_NE(restrict, nullptr);
    EXPECT_TRUE(Info(restrict).hasDropDownProc) << "the new frame's items are wired";
    ASSERT_TRUE(TheHost().OpenRibbonDropDown(restrict));
    EXPECT_EQ(ItemNames(restrict).size(), 4u);
    EXPECT_EQ(theApp.m_ribbonManager->GetTemplateMenus()->RecordCount(), 2 * before);
    TheHost().CloseFrameWindow(frame);
    // The records point at ribbon elements of their frame, so they have to go when the frame
    // closes.
    EXPECT_EQ(theApp.m_ribbonManager->GetTemplateMenus()->RecordCount(), before);
    EXPECT_EQ(PluginUnload(), 1);
  });
}

TEST_F(RibbonProtectTest, ProtectOpenRefuseAndUnprotectThroughTheRibbon) {
  qtest::InFreshProcess([this] {
    StartPlugin(kAlice);
    const std::string original = rmstest::ReadFile(plain_);
    HostDocument doc = Open(plain_, kAlice);
    ASSERT_NE(doc, nullptr);
    // Events from starting and opening are dropped, so the single event expected below belongs to
    // the protection.
    TheHost().ClearUsageEvents();
    ASSERT_TRUE(Choose(kProjectTeam));
    // Saved over the document itself, in its cover.
    const std::string saved = rmstest::ReadFile(plain_);
    EXPECT_NE(saved, original) << Journal();
    // The first eight bytes are the header of the cover, which replaced the header of the plain
    // file.
    EXPECT_EQ(saved.compare(0, 8, "%PDF-2.0"), 0);
    // Searches the raw bytes: no page text may be readable in the saved file.
    EXPECT_EQ(saved.find("Original page"), std::string::npos);
    EXPECT_EQ(qtest::QpdfCheck(plain_), 0);
    const auto events = TheHost().UsageEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].group, "Protect");
    EXPECT_EQ(events[0].action, "RMSProtect");
    EXPECT_EQ(events[0].properties.at("RightPolicyTemplates"), kProjectTeam);
    // The key is left out altogether when the template has no watermark, not written with an empty
    // value.
    EXPECT_EQ(events[0].properties.count("WatermarkTemplates"), 0u);
    const auto progress = TheHost().ProgressWindows();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(Utf8(progress.back().text), "Encrypting...");
    EXPECT_FALSE(progress.back().open);
    TheHost().CloseDocument(doc);

    // Bob holds VIEW and COMMENT: he reads the pages, may annotate and fill
    // forms, and his bar shows the policy with "View Permission".
    doc = Open(plain_, kBob);
    ASSERT_NE(doc, nullptr) << TheHost().LastOpenError();
    const uint32_t bobs = HostDocGetPermissions(doc);
    // Bits of the PDF permission mask: 0x4 printing, 0x8 changing, 0x10 copying. None of them
    // follows from VIEW and COMMENT.
    EXPECT_EQ(bobs & (0x4 | 0x8 | 0x10), 0u);
    // 0x20 is annotating and 0x100 filling forms; both must be set, which gives 0x120.
    EXPECT_EQ(bobs & (0x20 | 0x100), 0x120u);
    // The page index counts from 0 and PageText from 1, so index 1 is the second page.
    EXPECT_EQ(rmstest::PageContent(HostDocGetPdfDoc(doc), 1), covertest::PageText(2));
    const auto bars = TheHost().MessageBars(doc);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_TRUE(bars[0].shown);
    EXPECT_EQ(Utf8(bars[0].title), "AD RMS Protection");
    EXPECT_EQ(Utf8(bars[0].text), std::string(kProjectTeam) + " - Alice and Bob may view and comment.");
    ASSERT_EQ(bars[0].buttons.size(), 1u);
    EXPECT_EQ(Utf8(bars[0].buttons[0].text), "View Permission");
    EXPECT_EQ(bars[0].value128, 24);
    // Not his document: he may neither protect it again nor take it off.
    EXPECT_FALSE(TheHost().IsRibbonElementEnabled(
        FindItemTitled(TheHost().FindRibbonElement(nullptr, kRestrict), kProjectTeam)));
    // Kept for the owner's part further down. The host evaluates enabled and marked for the
    // document that is active at the time, so the same element gives different answers for Bob and
    // Alice.
    RibbonElement unrestricted = TheHost().FindRibbonElement(nullptr, std::string(kRestrict) + "/subItem_unRestrictAccess");
    EXPECT_FALSE(TheHost().IsRibbonElementEnabled(unrestricted));
    EXPECT_FALSE(TheHost().IsRibbonElementMarked(unrestricted));
    TheHost().CloseDocument(doc);

    // Carol holds nothing: refused, and asked whether to ask the author.
    TheHost().QueueMessageBoxAnswer({kNo, false});
    EXPECT_EQ(Open(plain_, kCarol), nullptr);
    const auto boxes = TheHost().MessageBoxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(Utf8(boxes.back().text),
              "You need permission to open this document. Do you want to request permission from alice@example.com?");

    // Alice owns it: she takes the protection off and saves it plain.
    doc = Open(plain_, kAlice);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(HostDocGetPermissions(doc) & 0x8, 0x8u);
    ASSERT_TRUE(TheHost().IsRibbonElementEnabled(unrestricted));
    ASSERT_TRUE(TheHost().ExecuteRibbonElement(unrestricted));
    // The mark on this item stands for "no protection": it appears as soon as the protection is
    // off, before the document is saved.
    EXPECT_TRUE(TheHost().IsRibbonElementMarked(unrestricted));
    EXPECT_FALSE(TheHost().MessageBars(doc).at(0).shown) << "the bar goes with the protection";
    // Snapshot is available again once the restrictions are lifted.
    EXPECT_TRUE(TheHost().GetDocumentState(doc).features.at("Snapshot"));
    const std::string plainAgain = folder_ + "/plain-again.pdf";
    // Saved under a new name, so the result can be read without touching the file that was opened.
    ASSERT_TRUE(TheHost().SaveDocument(doc, Win(plainAgain)));
    TheHost().CloseDocument(doc);
    // Read with a separate library and without a password, so the result does not depend on the
    // plug-in being able to open its own files.
    QPDF check;
    check.processFile(plainAgain.c_str());
    EXPECT_FALSE(check.isEncrypted());
    EXPECT_EQ(covertest::QpdfPageContents(plainAgain).at(0), covertest::PageText(1));
    EXPECT_EQ(qtest::QpdfCheck(plainAgain), 0);
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// What a protected file is made of, read from the bytes.
struct Output {
  // When this is true the other fields keep their defaults, because such a file is not looked
  // into.
  bool ppdf = false;
  int coverKind = -1;         // 1 classic, 2 embedded
  std::string filter;         // the payload's encryption filter
  int v = 0;                  // the payload's encryption dictionary V
};

// Follows the catalog's associated files to the first one's embedded stream. The bytes are taken
// as stored, without undoing stream filters. A cover without such a file gives an empty string,
// and then no encryption dictionary is expected to be found.
std::string EmbeddedPayload(const std::string& path) {
  QPDF cover;
  cover.processFile(path.c_str());
  QPDFObjectHandle files = cover.getRoot().getKey("/AF");
  if (!files.isArray() || files.getArrayNItems() == 0) return {};
  QPDFObjectHandle stream = files.getArrayItem(0).getKey("/EF").getKey("/F");
  if (!stream.isStream()) return {};
  auto data = stream.getRawStreamData();
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

Output ReadOutput(const std::string& path) {
  Output out;
  const std::string bytes = rmstest::ReadFile(path);
  // The name alone decides here; the content of a ".ppdf" is not checked.
  if (path.ends_with(".ppdf")) {
    out.ppdf = true;
    return out;
  }
  const covertest::CoverInfo cover = covertest::ReadCover(Win(path));
  out.coverKind = cover.kind;
  // In an embedded cover the payload is a stream of its own; in a classic one it is everything
  // before the wrapper. An offset of -1 is raised to 0 and gives an empty payload, where a cast to
  // size_t would have taken the whole file.
  std::string payload =
      cover.kind == 2 ? EmbeddedPayload(path) : bytes.substr(0, static_cast<size_t>(std::max(cover.wrapperOffset, 0)));
  QPDF pdf;
  // The handle belongs to the QPDF object, so pdf and payload stay in scope until the entries have
  // been read.
  QPDFObjectHandle dict = covertest::EncryptDictOf(pdf, &payload);
  if (dict.isDictionary()) {
    out.filter = dict.getKey("/Filter").getName();
    // A missing or odd V stays 0, which no row with a cover expects.
    out.v = dict.getKey("/V").isInteger() ? dict.getKey("/V").getIntValueAsInt() : 0;
  }
  return out;
}

struct FormatRow {
  int useMicrosoftIrmV1;
  const char* templateTitle;
  // For a ".ppdf" row the filter and V below are placeholders and are not compared.
  bool ppdf;
  const char* filter;  // "/QueltRMS" or "/MicrosoftIRMServices"
  int v;
  // True exactly in the rows that have a filter other than Microsoft's. Values 0 and 3 give the
  // same results; 2 differs from them only for the plain template, which gets a cover instead of a
  // ".ppdf". Value 1 is the one with V 4, and there a watermark alone is enough for the warning.
  bool warned;
};

// Part of the output's format comes from the administrator's value, part
// from what the policy carries (a watermark, an extended policy).
const FormatRow kFormats[] = {
    {0, kProjectTeam, true, "", 0, false},
    {0, "Watermarked", false, "/MicrosoftIRMServices", 5, false},
    {0, "Extended", false, "/QueltRMS", 5, true},
    {0, "Both", false, "/QueltRMS", 5, true},
    {1, kProjectTeam, false, "/MicrosoftIRMServices", 4, false},
    {1, "Watermarked", false, "/QueltRMS", 4, true},
    {1, "Extended", false, "/QueltRMS", 4, true},
    {1, "Both", false, "/QueltRMS", 4, true},
    {2, kProjectTeam, false, "/MicrosoftIRMServices", 5, false},
    {2, "Watermarked", false, "/MicrosoftIRMServices", 5, false},
    {2, "Extended", false, "/QueltRMS", 5, true},
    {2, "Both", false, "/QueltRMS", 5, true},
    {3, kProjectTeam, true, "", 0, false},
    {3, "Watermarked", false, "/MicrosoftIRMServices", 5, false},
    {3, "Extended", false, "/QueltRMS", 5, true},
    {3, "Both", false, "/QueltRMS", 5, true},
};

TEST_F(RibbonProtectTest, UseMicrosoftIrmV1DecidesTheFormatWithTheWatermarkAndTheExtendedPolicy) {
  int row = 0;
  for (const FormatRow& format : kFormats) {
    SCOPED_TRACE(std::to_string(format.useMicrosoftIrmV1) + " " + format.templateTitle);
    // Every row gets a file of its own, since the one before it has been protected or replaced by
    // then.
    const std::string input = folder_ + "/doc" + std::to_string(row++) + ".pdf";
    covertest::MakePlainPdf(input, 1);
    qtest::InFreshProcess([&] {
      StartPlugin(kAlice, format.useMicrosoftIrmV1);
      HostDocument doc = Open(input, kAlice);
      ASSERT_NE(doc, nullptr);
      bool warned = false;
      qw::ClearDialogScripts();
      // The script is queued for every row, also where no warning is expected. If the dialog comes
      // up unasked, the flag shows it; if it does not, the unused script is cleared further down.
      qw::QueueDialogScript(kFormatWarning, [&warned](qw::DialogUser& user) {
        warned = true;
        EXPECT_EQ(Utf8(user.Text(1103)).rfind("This file will be saved with a dynamic security watermark", 0), 0u);
        user.Ok();
      });
      ASSERT_TRUE(Choose(format.templateTitle));
      EXPECT_EQ(warned, format.warned);
      qw::ClearDialogScripts();
      TheHost().CloseDocument(doc);  // a ".ppdf" takes its place at the close
      // Cuts the four characters of ".pdf" and adds the new ending: "doc0.pdf" becomes
      // "doc0.ppdf".
      const std::string expected = format.ppdf ? input.substr(0, input.size() - 4) + ".ppdf" : input;
      ASSERT_TRUE(fs::exists(expected)) << Journal();
      const Output out = ReadOutput(expected);
      EXPECT_EQ(out.ppdf, format.ppdf);
      if (!format.ppdf) {
        // Only the value 1 gives the classic cover; the other rows with a cover have the embedded
        // one.
        EXPECT_EQ(out.coverKind, format.useMicrosoftIrmV1 == 1 ? 1 : 2);
        EXPECT_EQ(out.filter, format.filter);
        EXPECT_EQ(out.v, format.v);
      }
      EXPECT_EQ(PluginUnload(), 1);
    });
  }
}

TEST_F(RibbonProtectTest, ASaveThatFailsLeavesTheOriginalByteForByte) {
  struct Fault {
    const char* name;
    bool readOnly;
  };
  for (const Fault fault : {Fault{"read-only target", true}, Fault{"full disk", false}}) {
    SCOPED_TRACE(fault.name);
    // Made anew for each fault, because the child before it ends by protecting this file
    // successfully.
    covertest::MakePlainPdf(plain_, 3, "Quarterly report");
    qtest::InFreshProcess([&] {
      StartPlugin(kAlice);
      const std::string original = rmstest::ReadFile(plain_);
      HostDocument doc = Open(plain_, kAlice);
      ASSERT_NE(doc, nullptr);
      TheHost().ClearUsageEvents();
      // The fault is set after the document is open, so that it hits the save and not the reading.
      if (fault.readOnly) {
        ASSERT_TRUE(SetFileAttributesW(Win(plain_).c_str(), FILE_ATTRIBUTE_READONLY));
      } else {
        qw::InjectWriteFailure(u"", 1024);
      }
      // The return value is left aside: what counts is the state of the disk and of the document,
      // checked next.
      Choose(kProjectTeam);
      // Taken back before the checks, so that the second attempt below can write.
      qw::ClearFileFaults();
      EXPECT_EQ(rmstest::ReadFile(plain_), original);
      // A save that failed must also clear away its intermediate file.
      EXPECT_TRUE(covertest::FilesContaining(folder_, ".save").empty());
      EXPECT_TRUE(TheHost().UsageEvents().empty()) << "no protection took place";
      // The open document is plain as it was, and can be protected still.
      EXPECT_FALSE(HostDocIsSecured(doc)) << Journal();
      // Needed for the read-only case: the retry writes to the same path, and so does the next
      // round's new document.
      SetFileAttributesW(Win(plain_).c_str(), FILE_ATTRIBUTE_NORMAL);
      ASSERT_TRUE(Choose(kProjectTeam));
      EXPECT_NE(rmstest::ReadFile(plain_), original);
      TheHost().CloseDocument(doc);
      EXPECT_EQ(PluginUnload(), 1);
    });
  }
}

// ---- the restrict-by-people road, with the values its dialogs hand over

RestrictDialogOutcome g_outcome = kRestrictCancelled;
// Plays the user at the dialogs. It names Bob as a reader even when g_outcome says cancelled, so
// the cancelled run also proves that values filled in by then are not used.
RestrictDialogOutcome PlayRestrictDialogs(const RightsPolicy*, const RightsPolicy*, const std::u16string& userName,
                                          RestrictDialogValues* values, int32_t*) {
  EXPECT_EQ(userName, u"alice@example.com") << "the current user, from a key of an empty policy";
  values->readList = u"bob@example.com";
  return g_outcome;
}

TEST_F(RibbonProtectTest, RestrictedAccessProtectsForThePeopleNamedAndItsOwnerMayChangeIt) {
  qtest::InFreshProcess([this] {
    StartPlugin(kAlice);
    SetRestrictDialogRunner(&PlayRestrictDialogs);
    const std::string original = rmstest::ReadFile(plain_);
    HostDocument doc = Open(plain_, kAlice);
    ASSERT_NE(doc, nullptr);
    // Takes the item of the first issuer block that has one, so the protection is made with that
    // issuer; the last check on the mark relies on this.
    RibbonElement restrictedAccess = FindItemTitled(TheHost().FindRibbonElement(nullptr, kRestrict), "Restricted Access");
    ASSERT_NE(restrictedAccess, nullptr);
    // Cancelled: nothing is saved.
    g_outcome = kRestrictCancelled;
    ASSERT_TRUE(TheHost().ExecuteRibbonElement(restrictedAccess));
    // Both runs use the same item and the same open document, so a cancelled run must also leave
    // the document fit for the next one.
    EXPECT_EQ(rmstest::ReadFile(plain_), original);
    g_outcome = kRestrictFirstDialog;
    ASSERT_TRUE(TheHost().ExecuteRibbonElement(restrictedAccess));
    EXPECT_NE(rmstest::ReadFile(plain_), original) << Journal();
    TheHost().CloseDocument(doc);

    doc = Open(plain_, kBob);
    ASSERT_NE(doc, nullptr) << TheHost().LastOpenError();
    // Printing, changing, copying and annotating are all off, since the dialogs' values name Bob
    // as a reader and nothing else.
    EXPECT_EQ(HostDocGetPermissions(doc) & (0x4 | 0x8 | 0x10 | 0x20), 0u) << "read only";
    TheHost().CloseDocument(doc);
    // Its owner's bar offers to change the permissions, also after a language change.
    doc = Open(plain_, kAlice);
    ASSERT_NE(doc, nullptr);
    auto bars = TheHost().MessageBars(doc);
    ASSERT_EQ(bars.size(), 1u);
    // rfind with position 0 tests for a prefix; what follows this sentence in the bar is not
    // checked.
    EXPECT_EQ(Utf8(bars[0].text).rfind("Restricted Access - Permission is currently restricted.", 0), 0u);
    EXPECT_EQ(Utf8(bars[0].buttons.at(0).text), "Change Permission");
    // Loads the texts again, as after a language change. The button must still be chosen by
    // ownership and not fall back to "View Permission".
    theApp.m_ribbonManager->RefreshTexts();
    bars = TheHost().MessageBars(doc);
    EXPECT_EQ(Utf8(bars[0].buttons.at(0).text), "Change Permission");
    EXPECT_EQ(Utf8(Info(TheHost().FindRibbonElement(nullptr, "Ribbon_Category_Protect/AD RMS Protect/PE_BatchEncrypt"))
                       .tooltip),
              "Batch apply RMS protection");
    // The block of the issuer it was protected with marks "Restricted Access".
    EXPECT_TRUE(TheHost().IsRibbonElementMarked(restrictedAccess));
    TheHost().CloseDocument(doc);
    SetRestrictDialogRunner(nullptr);
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// ---- the host's document security dialog and its method "RMS Encryption"

// The dialog's entry for this module's method.
qhost::SecurityMethodChoice RmsMethod(HostDocument doc) {
  // Opens the security dialog and leaves it open, so the caller has to close it. If the method is
  // not listed, a failure is recorded and a blank choice returned, so that the test can go on.
  for (const auto& choice : TheHost().OpenSecurityDialog(doc)) {
    if (choice.name == "RMS Encryption") return choice;
  }
  ADD_FAILURE() << "the dialog does not list the method";
  return {};
}

TEST_F(RibbonProtectTest, TheSecurityDialogChangesAndRemovesTheOwnersProtectionAndRefusesOthers) {
  qtest::InFreshProcess([this] {
    StartPlugin(kAlice);
    SetRestrictDialogRunner(&PlayRestrictDialogs);
    HostDocument doc = Open(plain_, kAlice);
    ASSERT_NE(doc, nullptr);
    // An unprotected document: the method does not apply, but may be applied.
    qhost::SecurityMethodChoice method = RmsMethod(doc);
    EXPECT_EQ(Utf8(method.title), "RMS Protection");
    EXPECT_FALSE(method.applies);
    EXPECT_TRUE(method.canChange);
    EXPECT_FALSE(method.owner);
    TheHost().CloseSecurityDialog();
    ASSERT_TRUE(Choose(kProjectTeam));
    TheHost().CloseDocument(doc);
    // Read after the close, as the baseline both for Bob's refused attempt and for Alice's change.
    const std::string protectedBytes = rmstest::ReadFile(plain_);

    // Bob may read it, not change or remove its protection.
    doc = Open(plain_, kBob);
    ASSERT_NE(doc, nullptr) << TheHost().LastOpenError();
    method = RmsMethod(doc);
    EXPECT_TRUE(method.applies);
    EXPECT_FALSE(method.canChange);
    EXPECT_FALSE(method.owner);
    // Refused by the return value, and the next checks make sure that neither bar, permissions nor
    // file were touched on the way.
    EXPECT_FALSE(TheHost().RemoveSecurityMethod("RMS Encryption"));
    TheHost().CloseSecurityDialog();
    EXPECT_TRUE(TheHost().MessageBars(doc).at(0).shown) << "the protection stands";
    EXPECT_EQ(HostDocGetPermissions(doc) & 0x8, 0u);
    TheHost().CloseDocument(doc);
    EXPECT_EQ(rmstest::ReadFile(plain_), protectedBytes);

    // Alice, its owner, changes the permissions: Bob may now only read, and
    // the pages are the same.
    doc = Open(plain_, kAlice);
    ASSERT_NE(doc, nullptr);
    method = RmsMethod(doc);
    EXPECT_TRUE(method.applies);
    EXPECT_TRUE(method.canChange);
    EXPECT_TRUE(method.owner);
    // It was protected with a template: asked whether to replace that
    // policy, she says Yes and names Bob as a reader.
    g_outcome = kRestrictFirstDialog;
    // 6 is the Yes button. The question comes up inside ApplySecurityMethod, so the answer has to
    // wait for it.
    TheHost().QueueMessageBoxAnswer({6, false});
    // Starts at -1, so that the 1 below is known to come from the call.
    int32_t result = -1;
    EXPECT_TRUE(TheHost().ApplySecurityMethod("RMS Encryption", &result));
    EXPECT_EQ(result, 1) << Journal();
    TheHost().CloseSecurityDialog();
    // The document is closed before its bytes are compared and before Bob opens the same path.
    TheHost().CloseDocument(doc);
    EXPECT_NE(rmstest::ReadFile(plain_), protectedBytes);
    doc = Open(plain_, kBob);
    ASSERT_NE(doc, nullptr) << TheHost().LastOpenError();
    EXPECT_EQ(HostDocGetPermissions(doc) & (0x4 | 0x8 | 0x10 | 0x20), 0u) << "read only";
    // The change goes from one protection to another, so the page content must survive being
    // decrypted and encrypted again.
    EXPECT_EQ(rmstest::PageContent(HostDocGetPdfDoc(doc), 1), covertest::PageText(2));
    TheHost().CloseDocument(doc);

    // Alice removes the protection: the bar goes, the document is modified,
    // and its save opens anywhere.
    doc = Open(plain_, kAlice);
    ASSERT_NE(doc, nullptr);
    // Called for its side effect: it opens the dialog in which the method is removed.
    RmsMethod(doc);
    EXPECT_TRUE(TheHost().RemoveSecurityMethod("RMS Encryption"));
    TheHost().CloseSecurityDialog();
    EXPECT_FALSE(TheHost().MessageBars(doc).at(0).shown);
    EXPECT_TRUE(TheHost().GetDocumentState(doc).features.at("Snapshot"));
    // Removal changes the open document only. It is marked as modified because the file on disk
    // stays protected until a save.
    EXPECT_TRUE(HostDocIsModified(doc));
    EXPECT_FALSE(RmsMethod(doc).applies) << "its protection is off";
    TheHost().CloseSecurityDialog();
    const std::string plainAgain = folder_ + "/plain-again.pdf";
    ASSERT_TRUE(TheHost().SaveDocument(doc, Win(plainAgain)));
    TheHost().CloseDocument(doc);
    QPDF check;
    check.processFile(plainAgain.c_str());
    EXPECT_FALSE(check.isEncrypted());
    EXPECT_EQ(covertest::QpdfPageContents(plainAgain).at(1), covertest::PageText(2));
    SetRestrictDialogRunner(nullptr);
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// ---- the drop-down's blocks when the host makes fewer items, and custom templates

qhost::entries::HostRibbonElementAddItem::Fn g_addItem = nullptr;
// The title RefusingAddItem turns down; it must be set before the replacement is installed.
std::string g_refusedTitle;
RibbonItem RefusingAddItem(RibbonElement parent, int32_t kind, const char* name, const WCHAR* title, int32_t index,
                           BOOL first, int32_t a, int32_t b) {
  // Null is what the host returns for an item it does not make. Everything else goes on to the
  // real function, with the title tested first because it can be null.
  if (title && Utf8(title) == g_refusedTitle) return nullptr;
  return g_addItem(parent, kind, name, title, index, first, a, b);
}

// An issuer has one record for each drop-down, told apart by the redaction flag. The first match
// is returned, which with several frames is the record made earliest. The record stays with the
// menu builder, so callers see its counts change.
IssuerMenuRecord* RecordOf(const std::string& issuer, int32_t redaction = 0) {
  TemplateMenuBuilder* menus = theApp.m_ribbonManager->GetTemplateMenus();
  for (int32_t i = 0; i < menus->RecordCount(); ++i) {
    IssuerMenuRecord* record = menus->RecordAt(i);
    if (record->redaction == redaction && Utf8(HostWideStringGetBuffer(record->issuerName)) == issuer) return record;
  }
  return nullptr;
}

TEST_F(RibbonProtectTest, AnItemTheHostDoesNotMakeTakesNoPlace) {
  qtest::InFreshProcess([] {
    // The drop-down stays closed here: the blocks have to be built while the replaced function is
    // in place.
    StartPlugin(kAlice, -1, false);
    // The host's own function is fetched before the replacement goes in; it serves both to forward
    // calls and to put the entry back.
    g_addItem = reinterpret_cast<qhost::entries::HostRibbonElementAddItem::Fn>(TheHost().Resolve(154, 0, 0));
    g_refusedTitle = "Example Corporation - Confidential View Only";
    TheHost().DefineRaw(154, 0, reinterpret_cast<void*>(&RefusingAddItem));
    ASSERT_TRUE(TheHost().OpenRibbonDropDown(TheHost().FindRibbonElement(nullptr, kRestrict)));
    // Put back straight after the build, so that the refresh further down can make all the items.
    TheHost().DefineRaw(154, 0, reinterpret_cast<void*>(g_addItem));
    IssuerMenuRecord* record = RecordOf("Example Corporation");
    ASSERT_NE(record, nullptr);
    // Items 0 to 2 are the two commands and the separator. One of three templates was refused, so
    // two official items follow and the custom block starts at 3 + 2 = 5, not at 6.
    EXPECT_EQ(record->firstOfficial, 3);
    EXPECT_EQ(record->officialCount, 2);
    EXPECT_EQ(record->firstCustom, 5) << "right after the items that are there";
    const auto items = TheHost().RibbonItems(record->parent);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(Utf8(Info(items[4]).title), "Example Corporation - Expires in 7 days");

    // "Refresh Templates" of that block replaces its official items; a
    // separator of someone else's in their place is passed over.
    ASSERT_NE(TheHost().Resolve(154, 0, 0), nullptr);
    // Goes in at 3 + 2 = 5, right behind the two official items, where a third would stand if the
    // host had made it.
    HostRibbonElementAddItem(record->parent, kRibbonItemSeparator, "foreign", u"", record->firstOfficial + 2, 0, 0, 0);
    RibbonElement refresh = HostRibbonElementFindItem(record->parent, "subItem_RefreshTemplates");
    // The host makes every item again by now, so the template refused before must appear as well.
    ASSERT_TRUE(TheHost().ExecuteRibbonElement(refresh));
    std::vector<std::string> titles;
    for (RibbonElement item : TheHost().RibbonItems(record->parent)) titles.push_back(Utf8(Info(item).title));
    // Only the presence of the three titles is checked, not their positions.
    for (const char* name : {"Example Corporation - Confidential", "Example Corporation - Confidential View Only",
                             "Example Corporation - Expires in 7 days"})
      EXPECT_NE(std::find(titles.begin(), titles.end(), name), titles.end()) << name;
    EXPECT_EQ(PluginUnload(), 1);
  });
}

TEST_F(RibbonProtectTest, ABlockLaidOutPastTheTargetsItemsIsClampedToTheEnd) {
  // A redaction drop-down without its own items: the issuer sub-menus' positions lie past its count.
  qtest::InFreshProcess([] {
    // Set before the plug-in starts, because Init registers these items.
    TheHost().SetRibbonOmissions(
        {"Ribbon_Category_Protect/Protect_Panel_Redaction/PE_ProtectRedation/subItem_unProtectRedation",
         "Ribbon_Category_Protect/Protect_Panel_Redaction/PE_ProtectRedation/subItem_noIssuerRedaction"});
    StartPlugin(kAlice);
    // The sub-menus ask for positions 1 and 2, but the drop-down is empty. The first goes to the
    // end, at 0, and the second to the new end, at 1, so their order is kept.
    EXPECT_EQ(ItemNames(TheHost().FindRibbonElement(nullptr, kRedaction)),
              (std::vector<std::string>{"Example CorporationRedaction", "Example PartnersRedaction"}));
    EXPECT_EQ(PluginUnload(), 1);
  });
}

TEST_F(RibbonProtectTest, CustomTemplatesHaveTheirBlockAndAMissingFileLeavesItRight) {
  qtest::InFreshProcess([] {
    const std::u16string path = templatetest::TemplatesFolder() + u"\\Board.xml";
    // Emptied before the one file is written and before the plug-in starts, so that the loader
    // finds exactly one custom template.
    templatetest::ClearTemplatesFolder();
    ASSERT_TRUE(templatetest::WriteTemplateFile(path, templatetest::Named("Board only").Wide()));
    StartPlugin(kAlice);
    IssuerMenuRecord* record = RecordOf("Example Partners");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->customCount, 1);
    const auto items = TheHost().RibbonItems(record->parent);
    // The custom block comes last and has one item, so the list ends right at firstCustom.
    ASSERT_EQ(items.size(), static_cast<size_t>(record->firstCustom + 1));
    // The custom block has a separator of its own just before its first item; it is not counted in
    // customCount.
    EXPECT_EQ(Info(items[record->firstCustom - 1]).name, "sperator");
    RibbonElement custom = items[record->firstCustom];
    EXPECT_EQ(Utf8(Info(custom).title), "Board only");
    EXPECT_EQ(Utf8(Info(custom).tooltip), "Custom Rights Management Permission Policies");

    // The file went: the first choice says so and takes the item and its separator away.
    const std::string plain = qtest::MakeScratchDir("custom") + "/a.pdf";
    covertest::MakePlainPdf(plain, 1);
    HostDocument doc = Open(plain, kAlice);
    ASSERT_NE(doc, nullptr);
    // Deleted behind the plug-in's back: the ribbon still shows the item, and the loss is noticed
    // when it is chosen.
    std::filesystem::remove(templatetest::Native(path));
    TheHost().QueueMessageBoxAnswer({1, false});
    // Copied, because choosing the item changes the record.
    const int32_t firstCustom = record->firstCustom;
    ASSERT_TRUE(TheHost().ExecuteRibbonElement(custom));
    ASSERT_FALSE(TheHost().MessageBoxes().empty());
    EXPECT_EQ(Utf8(TheHost().MessageBoxes().back().text),
              "Template not found. Check if the template was moved, renamed, or deleted.");
    EXPECT_EQ(record->customCount, 0);
    // The separator goes with the last custom item, so the block's start moves back by one. With
    // firstCustom at 9 there were 10 items; two go, 8 remain, and the record then says 8.
    EXPECT_EQ(record->firstCustom, firstCustom - 1);
    EXPECT_EQ(TheHost().RibbonItems(record->parent).size(), static_cast<size_t>(firstCustom - 1));
    // A custom template made now goes to the top of the block again.
    TemplateRecord made;
    made.name = HostWideStringNewFromText(u"Made later", -1);
    made.path = HostWideStringNewFromText(path.c_str(), -1);
    made.templateId = HostWideStringNewFromText(u"{00000000-0000-0000-0000-0000000000B1}", -1);
    made.lcid = 1033;
    theApp.m_ribbonManager->GetTemplateMenus()->AddCustomTemplateItem(&made);
    EXPECT_EQ(record->customCount, 1);
    // The position is read from the record after the call, so the check holds the record and the
    // ribbon to each other.
    EXPECT_EQ(Utf8(Info(TheHost().RibbonItems(record->parent).at(record->firstCustom)).title), "Made later");
    TheHost().CloseDocument(doc);
    templatetest::ClearTemplatesFolder();
    EXPECT_EQ(PluginUnload(), 1);
  });
}

TEST_F(RibbonProtectTest, WithInteroperabilityThereIsNoCustomBlockToAddTo) {
  qtest::InFreshProcess([] {
    StartPlugin(kAlice, -1, true, 1);
    IssuerMenuRecord* record = RecordOf("Example Partners");
    ASSERT_NE(record, nullptr);
    // -1 means that the block has no place for custom templates.
    EXPECT_EQ(record->firstCustom, -1);
    const size_t before = TheHost().RibbonItems(record->parent).size();
    TemplateRecord made;
    made.name = HostWideStringNewFromText(u"Made later", -1);
    made.path = HostWideStringNewFromText(u"C:\\nowhere.xml", -1);
    made.templateId = HostWideStringNewFromText(u"{00000000-0000-0000-0000-0000000000B2}", -1);
    // Must return without asking the host for anything; the journal check below would show an
    // insertion tried at -1.
    theApp.m_ribbonManager->GetTemplateMenus()->AddCustomTemplateItem(&made);
    EXPECT_EQ(TheHost().RibbonItems(record->parent).size(), before);
    EXPECT_EQ(Journal().find("AddItemRefused"), std::string::npos) << "nothing is tried at -1";
    // The template manager's item is still found, but has nothing to execute in this mode.
    EXPECT_FALSE(Info(TheHost().FindRibbonElement(
                          nullptr, "Ribbon_Category_Protect/AD RMS Protect/PE_Management/subItem_templateMana"))
                     .hasExecuteProc);
    EXPECT_EQ(PluginUnload(), 1);
    // Takes back the value StartPlugin wrote, so that interoperability does not stay on for a
    // later test.
    covertest::ClearAdminValues();
  });
}

TEST_F(RibbonProtectTest, TheSharedRibbonTextHasOneOwner) {
  // Runs in the test's own process, without StartPlugin: nothing here needs the RMS client. The
  // translator is therefore made and destroyed by hand.
  g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
  // Counted after the translator exists, so that only strings made by the ribbon manager can
  // change the number.
  const int64_t live = TheHost().Handles().live["WStr"];
  const size_t errors = TheHost().Handles().errors.size();
  {
    // The inner block ends the manager's life before the checks; its destructor is what releases
    // the shared text.
    RibbonManager manager;
    EXPECT_EQ(Utf8(RibbonManager::LoadRibbonText(1032)), "Restricted Access");
    // An identifier without a text gives a fixed word and not null.
    EXPECT_EQ(Utf8(RibbonManager::LoadRibbonText(64999)), "Unknown");
  }
  // Null after the manager is gone, so no caller gets a pointer to the released string.
  EXPECT_EQ(RibbonManager::LoadRibbonText(1032), nullptr);
  EXPECT_EQ(TheHost().Handles().live["WStr"], live);
  // A second release of the same string would add an entry to the host's error list even though
  // the live count came out right.
  EXPECT_EQ(TheHost().Handles().errors.size(), errors) << "released once";
  HostLangDestroyTranslator(g_resourceProvider);
  // Reset, so that no later test in this process uses the destroyed translator.
  g_resourceProvider = nullptr;
}

// ---- the security page's view-permission pane

// What the pane shows, by its labels' ids: each right's value, the two
// expirations, and the title.
struct PaneView {
  std::map<int, std::u16string> text;
  std::vector<qhost::HostLabelRecord> labels;
  // Null when the dialog does not list the method or has no pane for it; text and labels are then
  // empty.
  HWND window = nullptr;
};
// Reads everything while the dialog is open and leaves it open, so that the caller can click in
// the pane; the caller closes it.
PaneView ShowPane(HostDocument doc) {
  PaneView view;
  for (const auto& choice : TheHost().OpenSecurityDialog(doc))
    if (choice.name == "RMS Encryption" && choice.pane) view.window = choice.pane;
  if (!view.window) return view;
  for (int id : {1129, 1102, 1088, 1087, 1090, 1094, 1097, 1096, 1095, 1093, 1092, 1104, 1130, 1131, 1106}) {
    // Zeroed for every control, so that one without text gives an empty string and not the text of
    // the one before.
    WCHAR text[512] = {};
    GetWindowTextW(GetDlgItem(view.window, id), text, 512);
    view.text[id] = text;
  }
  view.labels = TheHost().HostLabels(view.window);
  return view;
}
// The rows top to bottom: Full Control, View, Printing, Changing, Assembly,
// Copying, Copying for Accessibility, Commenting, Filling, JavaScript; "+"
// for allowed.
std::string Rows(const PaneView& view) {
  // The identifiers are in the order of display, not of number. Any other text becomes "?", so
  // that a missing or untranslated value cannot pass for a refusal. A view that was never filled
  // makes at() throw.
  std::string rows;
  for (int id : {1088, 1087, 1090, 1094, 1097, 1096, 1095, 1093, 1092, 1104})
    rows += view.text.at(id) == u"Allowed" ? "+" : view.text.at(id) == u"Not Allowed" ? "-" : "?";
  return rows;
}

TEST_F(RibbonProtectTest, TheSecurityPageShowsWhatEachUserMayDoAndWhereToAskForMore) {
  qtest::InFreshProcess([this] {
    qw::SetSetting("MAIL_OUTBOX", qtest::MakeScratchDir("pane-outbox"));
    StartPlugin(kAlice);
    // Read with the rows above: "-+-++---+-" allows View, Changing, Assembly and Filling, which
    // MODIFY brings together. In the first case LIMITEDEDIT takes back what EDIT would give, and
    // only View is left.
    struct Case {
      const char* templateTitle;
      std::string readerRows;
      const char* readerTitle;
    } cases[] = {
        {"Edit Limited", "-+--------", "Edit Limited"},
        {"Modify Only", "-+-++---+-", "Modify Only"},
        {"Mail Desk", "-++-------", "Mail Desk"},
        {"Odd Desk", "-+--------", "Odd Desk"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.templateTitle);
      // The files stay in the folder under their template's title; the checks after the loop open
      // them again.
      const std::string path = folder_ + "/" + c.readerTitle + ".pdf";
      covertest::MakePlainPdf(path, 2, "Pane");
      HostDocument doc = Open(path, kAlice);
      ASSERT_NE(doc, nullptr);
      ASSERT_TRUE(Choose(c.templateTitle)) << Journal();
      TheHost().CloseDocument(doc);
      // The owner, on a document the host does not restrict, may do all.
      doc = Open(path, kAlice);
      ASSERT_NE(doc, nullptr) << TheHost().LastOpenError();
      PaneView owner = ShowPane(doc);
      ASSERT_NE(owner.window, nullptr);
      // The same document gives the owner every row, whatever the template grants to Bob.
      EXPECT_EQ(Rows(owner), "++++++++++");
      EXPECT_EQ(owner.text[1130], u"Unlimited");
      EXPECT_EQ(owner.text[1131], u"Unlimited");
      EXPECT_EQ(owner.text[1102], u"alice@example.com");
      TheHost().CloseSecurityDialog();
      // The pane is destroyed with the dialog, so its handle must not be used from here on.
      EXPECT_FALSE(IsWindow(owner.window));
      EXPECT_TRUE(TheHost().HostLabels(nullptr).empty()) << "the labels go with the pane";
      TheHost().CloseDocument(doc);

      doc = Open(path, kBob);
      ASSERT_NE(doc, nullptr) << TheHost().LastOpenError();
      PaneView reader = ShowPane(doc);
      ASSERT_NE(reader.window, nullptr);
      EXPECT_EQ(Rows(reader), c.readerRows);
      EXPECT_EQ(reader.text[1129].find(qw::Utf8ToWide(c.readerTitle)), 0u) << Utf8(reader.text[1129]);
      EXPECT_EQ(reader.text[1102], u"bob@example.com");
      EXPECT_EQ(reader.text[1106], u"Request additional permissions...");
      TheHost().CloseSecurityDialog();
      TheHost().CloseDocument(doc);
    }

    // The labels: five headings, the link, and the rest in word-breaking text.
    HostDocument doc = Open(folder_ + "/Modify Only.pdf", kBob);
    ASSERT_NE(doc, nullptr);
    PaneView view = ShowPane(doc);
    // Five headings, one link and 24 other labels; the loop below sorts them by their identifiers.
    ASSERT_EQ(view.labels.size(), 30u);
    for (const auto& label : view.labels) {
      SCOPED_TRACE(label.itemId);
      EXPECT_EQ(label.kind, 9);
      EXPECT_FALSE(label.underline);
      const bool heading = label.itemId == 1132 || label.itemId == 1134 || label.itemId == 1086 ||
                           label.itemId == 1135 || label.itemId == 1136;
      if (heading) {
        EXPECT_EQ(label.points, 14);
        EXPECT_EQ(label.color, 0x323232u);
      } else if (label.itemId == 1106) {
        EXPECT_EQ(label.points, 12);
        EXPECT_EQ(label.color, 0x895433u);
      } else {
        EXPECT_EQ(label.points, 12);
        EXPECT_EQ(label.color, 0x3C3C3Cu);
        EXPECT_EQ(label.format, 16u);
      }
    }
    // A web referral opens with the shell.
    qw::ClearShellOpenRequests();
    // Works on the pane's own window, as the link is a control of the pane and not of the host's
    // dialog.
    qw::DialogUser pane(view.window);
    EXPECT_TRUE(pane.Click(1106));
    EXPECT_EQ(qw::ShellOpenedUrls(), std::vector<std::u16string>{u"https://rights.example.com/ask"});
    TheHost().CloseSecurityDialog();
    // A locked document: no changing, assembling or filling either.
    qhost::DocumentState state = TheHost().GetDocumentState(doc);
    state.locked = true;
    TheHost().SetDocumentState(doc, state);
    // Without the lock this reader has "-+-++---+-"; Changing, Assembly and Filling go, and View
    // stays.
    EXPECT_EQ(Rows(ShowPane(doc)), "-+--------");
    TheHost().CloseSecurityDialog();
    TheHost().CloseDocument(doc);

    // The owner under the host's own limit: no Full Control, the masked rows
    // follow the mask (changing 0x8 and commenting 0x20 only).
    doc = Open(folder_ + "/Modify Only.pdf", kAlice);
    ASSERT_NE(doc, nullptr);
    state = TheHost().GetDocumentState(doc);
    state.permissionMask = 0x8 | 0x20;
    TheHost().SetDocumentState(doc, state);
    view = ShowPane(doc);
    // Four rows follow the mask: Changing and Commenting are in it, Assembly and Filling are not.
    // Printing and Copying stay allowed although 0x4 and 0x10 are missing from it.
    EXPECT_EQ(Rows(view), "-+++-+++-+");
    EXPECT_EQ(view.text[1094], u"Allowed");      // changing
    EXPECT_EQ(view.text[1093], u"Allowed");      // commenting
    EXPECT_EQ(view.text[1097], u"Not Allowed");  // assembling
    EXPECT_EQ(view.text[1092], u"Not Allowed");  // filling
    EXPECT_EQ(view.text[1088], u"Not Allowed");  // full control
    // An owner under a limit is no longer shown as having everything, so the expiry is not given
    // as unlimited either.
    EXPECT_NE(view.text[1130], u"Unlimited");
    TheHost().CloseSecurityDialog();
    TheHost().CloseDocument(doc);

    // A "mailto:" referral mails the rest of it; an address that is neither
    // mail nor web is shown, never opened.
    doc = Open(folder_ + "/Mail Desk.pdf", kBob);
    ASSERT_NE(doc, nullptr);
    qcom::ClearComposeRecords();
    view = ShowPane(doc);
    EXPECT_TRUE(qw::DialogUser(view.window).Click(1106));
    const auto mails = qcom::ComposeRecords();
    ASSERT_EQ(mails.size(), 1u);
    // The recipient is the address without its scheme, although the template wrote the scheme in
    // capitals.
    EXPECT_EQ(mails[0].to, std::vector<std::u16string>{u"desk@example.com"});
    TheHost().CloseSecurityDialog();
    TheHost().CloseDocument(doc);
    doc = Open(folder_ + "/Odd Desk.pdf", kBob);
    ASSERT_NE(doc, nullptr);
    qw::ClearShellOpenRequests();
    // The address is shown in a message box; its answer must be waiting before the click.
    TheHost().QueueMessageBoxAnswer({1, false});
    view = ShowPane(doc);
    EXPECT_TRUE(qw::DialogUser(view.window).Click(1106));
    EXPECT_TRUE(qw::ShellOpenRequests().empty());
    const auto boxes = TheHost().MessageBoxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(Utf8(boxes.back().text),
              "Additional permissions for this document are requested at: file:///etc/passwd");
    TheHost().ClearMessageBoxes();
    TheHost().CloseSecurityDialog();
    TheHost().CloseDocument(doc);
    qw::ClearSetting("MAIL_OUTBOX");
    EXPECT_EQ(PluginUnload(), 1);
  });
}

// ---- Save as template from the more-options dialog

TEST_F(RibbonProtectTest, SaveAsTemplateStoresTheRestrictionAsACustomTemplateOfTheRibbon) {
  qtest::InFreshProcess([] {
    templatetest::ClearTemplatesFolder();
    StartPlugin(kAlice);
    IssuerMenuRecord* record = RecordOf("Example Corporation");
    ASSERT_NE(record, nullptr);
    // Compared after the save, so the test does not depend on how many custom templates the block
    // had.
    const int32_t customBefore = record->customCount;
    CRestrictedAccessMoreOptionsDlg dialog;
    dialog.m_currentUser = u"alice@example.com";
    dialog.m_readUsers = u"carol@example.com";
    dialog.m_changeUsers = u"bob@example.com";
    // Both scripts are queued before DoModal, which does not return until the dialog ends. The
    // inner dialog opens during the click on 1033, while the outer script is still running, so its
    // own script must be ready by then.
    qw::QueueDialogScript(kIdentificationSettingTemplate, [](qw::DialogUser& user) {
      user.Type(22190, u"Board");
      user.Type(22187, u"For the board");
      user.Ok();
    });
    qw::QueueDialogScript(kMoreOptionsTemplate, [](qw::DialogUser& user) {
      user.SetChecked(22121, true);  // print content
      user.Click(1033);
      EXPECT_FALSE(user.Ended()) << "the dialog stays open";
      // Cancelling ends the dialog without restricting anything, but the template was stored at
      // the click and stays. That is why IDCANCEL and a saved file go together below.
      user.Cancel();
    });
    TheHost().QueueMessageBoxAnswer({1, false});
    theApp.EnterPluginModuleState();
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    theApp.LeavePluginModuleState();
    const auto boxes = TheHost().MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(Utf8(boxes[0].text), "This restrict access policy has been successfully saved into a custom template.");
    TheHost().ClearMessageBoxes();

    // One file named by the template's identifier, a template of the store.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(templatetest::Native(templatetest::TemplatesFolder())))
      files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    EXPECT_EQ(name.front(), '{') << name;
    EXPECT_EQ(name.substr(name.size() - 5), "}.xml") << name;
    // A new store that reads the folder afresh, so the file is proved to be loadable and not just
    // present.
    TemplateStore store;
    ASSERT_EQ(store.Reload(), 0);
    int32_t count = 0;
    store.GetCount(&count);
    ASSERT_EQ(count, 1);
    TemplateRecord* saved = nullptr;
    ASSERT_EQ(store.GetAt(0, &saved), 0);
    EXPECT_EQ(Utf8(HostWideStringGetBuffer(saved->name)), "Board");
    // The ribbon offers it at once.
    EXPECT_EQ(record->customCount, customBefore + 1);
    EXPECT_NE(FindItemTitled(TheHost().FindRibbonElement(nullptr, kRestrict), "Board"), nullptr);
    // Change users get the seven rights of a template, every user the print right.
    const std::string text = rmstest::ReadFile(files[0].string());
    // The file is UTF-16 with a two-byte mark in front: 10 bytes hold (10 - 2) / 2 = 4 units. The
    // bytes are copied, since the string's buffer may not be read as char16_t directly.
    std::u16string wide((text.size() - 2) / 2, u'\0');
    std::memcpy(wide.data(), text.data() + 2, wide.size() * 2);
    const std::string xml = Utf8(wide);
    for (const char* right : {"ASSEMBLE", "MODIFY", "FILLFORM", "ANNOTATE", "EXTRACTACCESS", "PRINT"})
      EXPECT_NE(xml.find(right), std::string::npos) << right;
    EXPECT_NE(xml.find("bob@example.com"), std::string::npos);
    EXPECT_NE(xml.find("carol@example.com"), std::string::npos);
    EXPECT_EQ(PluginUnload(), 1);
  });
}

}  // namespace
