// The custom-template wizard and editor as a user runs them: the
// identification entry dialog and what it refuses, the identification page
// with its sortable list, and the template file the wizard writes, read
// back by the custom template reader.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "FreshProcess.h"
#include "MsipcInstall.h"
#include "PluginFixture.h"
#include "ScopedSetting.h"
#include "StateDir.h"
#include "TemplateTestSupport.h"
#include "commands/RestrictPolicy.h"
#include "policyui/AddUserOrGroupDlg.h"
#include "policyui/IdentificationEditPage.h"
#include "policyui/IdentificationSettingDlg.h"
#include "policyui/RightsTemplate.h"
#include "policyui/SortListCtrlV2.h"
#include "policyui/TemplateSheets.h"
#include "policyui/TemplateStore.h"
#include "policyui/UserRightEditPage.h"
#include "rms/RightsPolicy.h"
#include "rms/RmsClientApi.h"
#include "rms/RmsClientLoader.h"
#include "shell/Helpers.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/dialog_user.h"
#include "watermark/WatermarkProfiles.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/prsht.h"
#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;
using namespace templatetest;

constexpr int kLanguageBox = 22186, kNameEdit = 22190, kDescriptionEdit = 22187;
// Control ids are unique only within one dialog or page: 1033 is Edit here, but Remove on the
// users page, whose tests declare constants of their own.
constexpr int kList = 1046, kAdd = 1013, kEdit = 1033, kRemove = 1047;
// FormatWide puts the typed name in place of %s. The result is compared with the message character
// by character, the two blanks after the period included.
constexpr char16_t kUsedName[] = u"The name \"%s\" has been used in another template.  Please enter a different name.";

// Set once by SetUpTestSuite and read by Admin, so Admin must not run before that.
std::string g_serviceDir;

// The page's user, holding the rights.
void AddUserWithRights(CUserRightEditPage& page, const WCHAR* id, std::initializer_list<const WCHAR*> rights) {
  // The rights go straight into the user's entry and bypass the check boxes, so nothing they imply
  // is added here. Tests of implied rights must click the boxes instead.
  page.AddUsers(id);
  UserRightsEntry* user = page.FindUser(id);
  // A fatal assertion returns from this helper only; the calling test carries on after the
  // failure.
  ASSERT_NE(user, nullptr);
  for (const WCHAR* right : rights) {
    CHostWideString text(right, -1);
    HostWideStringArrayAdd(user->rights, text);
  }
}

// The rights the page's user holds, in sorted order.
std::vector<std::u16string> SortedRights(CUserRightEditPage& page, const WCHAR* id) {
  // An unknown user gives an empty list, just like a user without rights, because the loop tests
  // the pointer first. Where the difference matters, check FindUser as well.
  std::vector<std::u16string> out;
  UserRightsEntry* user = page.FindUser(id);
  for (int32_t i = 0; user && i < HostWideStringArrayGetSize(user->rights); ++i)
    out.push_back(TextOf(HostWideStringArrayGetAt(user->rights, i)));
  std::sort(out.begin(), out.end());
  return out;
}

// A wizard with an identification, shown at the page holding `control`.
void GoToPageWith(qw::DialogUser& user, int control) {
  // Click reports only that the button took the click; a page that refuses Next stays in view. The
  // limit of four steps keeps such a page from holding the loop for ever, and the assertion after
  // it then fails.
  for (int step = 0; step < 4 && !user.IsVisible(control); ++step) EXPECT_TRUE(user.Click(IDC_NEXT_BUTTON));
  ASSERT_TRUE(user.IsVisible(control));
}


// The callers here drop the returned text, so a command that did not take shows up only later, for
// instance as an empty issuer list in the read-back test.
std::string Admin(const std::string& args) {
  return qtest::RunMsipcAdmin(std::string(MSIPCADMIN_BIN), g_serviceDir, args);
}

class TemplateWizardTest : public qtest::PluginTest {
 protected:
  static void SetUpTestSuite() {
    // Runs once, before the first test of the suite. The directory has to be known before the
    // first Admin call, and the service has to be made before an issuer is added to it.
    g_serviceDir = qtest::StateDir() + "/wizard-service";
    qw::SetSetting("MSIPC_SERVICE_DIR", g_serviceDir);
    // The last argument overwrites a principal already in the environment, so the author is the
    // same whoever runs the tests.
    setenv("QUELT_USER_PRINCIPAL", "author@example.com", 1);
    Admin("init --force");  // a repeated run finds the service it made
    Admin("add-issuer Example https://rms.example.com/_wmcs/licensing");
    qtest::RegisterClientInstallLocation(MSIPC_INSTALL_DIR);
  }
  void SetUp() override {
    PluginTest::SetUp();
    // The translator lives from here until TearDown, inside the life of the base fixture. A sheet
    // or dialog must not outlast the test that made it.
    g_resourceProvider = HostLangCreateTranslator(GetPluginInstanceHandle());
    std::u16string folder;
    ASSERT_TRUE(GetUnofficialTemplatesFolder(folder));
    ASSERT_TRUE(qw::WinPathToNative(folder, &folder_));
    // The name search and Files() look at the whole folder, so a template left by an earlier test
    // would change their results.
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
    qw::ClearDialogRecords();
  }
  void TearDown() override {
    // Each dialog shown in the test is judged here. One that nobody expected, one left open, or a
    // step that was refused to the simulated user fails the test even when its own checks all
    // held.
    for (const qw::DialogRecord& r : qw::DialogRecords()) {
      EXPECT_FALSE(r.unexpected) << r.templateId;
      EXPECT_FALSE(r.leftOpen) << r.templateId;
      EXPECT_TRUE(r.refused.empty()) << r.templateId << ": " << (r.refused.empty() ? "" : r.refused[0]);
    }
    // A script still waiting means that its dialog never opened. The rest are cleared after the
    // count, so they cannot drive a dialog of the next test.
    EXPECT_EQ(qw::PendingDialogScripts(), 0u);
    qw::ClearDialogScripts();
    HostLangDestroyTranslator(g_resourceProvider);
    g_resourceProvider = nullptr;
    PluginTest::TearDown();
  }
  // A template file of the folder with one identification entry.
  void WriteTemplate(const std::string& file, const std::string& id, const std::string& names) const {
    // Unlike Names, this helper takes the id as an argument, because the name search must be able
    // to tell the edited template from the others.
    XrmlText t;
    t.descriptor = "<DESCRIPTOR><OBJECT><ID type=\"MS-GUID\">" + id + "</ID><NAME>" + names +
                   "</NAME></OBJECT></DESCRIPTOR>";
    const std::u16string text = t.Wide();
    std::ofstream out(folder_ + "/" + file, std::ios::binary);
    // The mark for UTF-16LE, followed by the code units as they lie in memory, two bytes each.
    // That layout is right on a little-endian machine.
    out.write("\xFF\xFE", 2);
    out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    // A directory is walked in no particular order, so the names are sorted before anything
    // compares them.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string folder_;
};

// Everything the entry dialog refuses, or takes, with the message it shows.
TEST_F(TemplateWizardTest, TheEntryDialogRefusesANameAnotherTemplateUsesForItsLanguage) {
  WriteTemplate("a.xml", "{11111111-1111-4111-8111-111111111111}", "LCID 1033:NAME confidential:DESCRIPTION Staff;");
  struct Case {
    const char* what;
    LCID lcid;                  // 0: a new entry
    std::u16string initialName;  // of a changed entry
    std::u16string templateId;  // the template being edited
    bool pageHasIt;             // the page already holds that language and name
    std::u16string language;    // chosen in the box
    std::u16string name;
    bool refused;
  };
  // The file holds the name in lower case, so refusing Confidential shows a search that ignores
  // case. The last two cases carry the file's own id. That takes the file out of the search and
  // frees its name, but an entry that the page holds already for the same language and name is
  // refused all the same.
  const Case cases[] = {
      {"a name another template has for the language", 0, u"", u"", false, u"English (United States)",
       u"Confidential", true},
      {"the same name for another language", 0, u"", u"", false, u"German (Germany)", u"Confidential", false},
      {"a name no template has", 0, u"", u"", false, u"English (United States)", u"Budget", false},
      {"a changed entry differing only in case is not searched", 1033, u"CONFIDENTIAL", u"", false,
       u"English (United States)", u"Confidential", false},
      {"the template's own saved name", 0, u"", u"{11111111-1111-4111-8111-111111111111}", false,
       u"English (United States)", u"Confidential", false},
      {"its own name, which the page holds already", 0, u"", u"{11111111-1111-4111-8111-111111111111}", true,
       u"English (United States)", u"Confidential", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host().ClearMessageBoxes();
    CIdentificationEditPage page;
    // The page is never shown in this test. It only lends the dialog the entries that are not
    // saved to any file yet.
    if (c.pageHasIt) page.AddIdentification(1033, u"confidential", u"Staff");
    CIdentificationSettingDlg dialog(nullptr);
    dialog.m_lcid = c.lcid;
    dialog.m_name = c.initialName;
    dialog.m_description = u"Staff only";
    dialog.m_templateId = c.templateId;
    dialog.m_page = &page;
    if (c.refused) host().QueueMessageBoxAnswer({IDOK, false});
    // Queued ahead of DoModal, which returns only when the dialog has ended; the script runs
    // inside that call. This is also why it may refer to the loop's variables.
    qw::QueueDialogScript(kIdentificationSettingTemplate, [&](qw::DialogUser& user) {
      // A changed entry opens with its language already given by m_lcid. The later check of
      // m_languageName then shows that the dialog found English (United States) from 1033 by
      // itself.
      if (c.lcid == 0) {
        EXPECT_TRUE(user.Choose(kLanguageBox, c.language));
      }
      EXPECT_TRUE(user.Type(kNameEdit, c.name));
      EXPECT_TRUE(user.Type(kDescriptionEdit, u"Staff only"));
      EXPECT_TRUE(user.Ok());
      // A refused OK leaves the dialog open, so the script has to cancel it. Otherwise TearDown
      // would report it as left open.
      EXPECT_EQ(user.Ended(), !c.refused);
      if (c.refused) {
        EXPECT_TRUE(user.Cancel());
      }
    });
    // Each modal run stands between these two calls, which must stay paired. The result is kept in
    // a variable and checked afterwards, so no assertion can leave the function between them.
    theApp.EnterPluginModuleState();
    const INT_PTR result = dialog.DoModal();
    theApp.LeavePluginModuleState();
    EXPECT_EQ(result, c.refused ? IDCANCEL : IDOK);
    if (c.refused) {
      ASSERT_EQ(host().MessageBoxes().size(), 1u);
      EXPECT_EQ(host().MessageBoxes()[0].text, qw::FormatWide(kUsedName, c.name.c_str()));
      EXPECT_EQ(host().MessageBoxes()[0].flags, MB_ICONINFORMATION);
    } else {
      EXPECT_TRUE(host().MessageBoxes().empty());
      EXPECT_EQ(dialog.m_name, c.name);
      EXPECT_EQ(dialog.m_languageName, c.language);
    }
  }
}

TEST_F(TemplateWizardTest, TheEntryDialogTakesOnlyRealTextAndOffersTheLanguagesNotUsedYet) {
  CIdentificationSettingDlg dialog(nullptr);
  // Languages that the template has entries for already. The box must leave them out, since a
  // template has one entry for each language it offers.
  dialog.m_excludedLcids = {1033, 1031};
  qw::QueueDialogScript(kIdentificationSettingTemplate, [&](qw::DialogUser& user) {
    const auto languages = user.Items(kLanguageBox);
    EXPECT_EQ(std::count(languages.begin(), languages.end(), u"English (United States)"), 0);
    EXPECT_EQ(std::count(languages.begin(), languages.end(), u"German (Germany)"), 0);
    EXPECT_TRUE(std::is_sorted(languages.begin(), languages.end(),
                               [](const auto& a, const auto& b) { return qw::CompareNoCase(a, b) < 0; }));
    // The system's language is used: the first of the list is chosen.
    EXPECT_EQ(user.Selection(kLanguageBox), 0);
    // Name and description are both still empty here, and OK stays off until each holds text.
    EXPECT_FALSE(user.IsEnabled(IDOK));
    EXPECT_TRUE(user.Type(kNameEdit, u"   "));
    EXPECT_TRUE(user.Type(kDescriptionEdit, u"Staff"));
    EXPECT_FALSE(user.IsEnabled(IDOK)) << "blanks are no name";
    EXPECT_TRUE(user.Type(kNameEdit, u"\t"));
    EXPECT_TRUE(user.IsEnabled(IDOK)) << "other white space counts as text";
    // The name takes 100 characters; the 101st typed is refused.
    EXPECT_TRUE(user.Type(kNameEdit, u""));
    // The box was emptied first, so the tab does not count towards the limit: 101 characters are
    // typed into it and 100 stay. OK hands over exactly these.
    EXPECT_TRUE(user.TypeKeys(kNameEdit, std::u16string(101, u'n')));
    EXPECT_EQ(user.Text(kNameEdit).size(), 100u);
    EXPECT_TRUE(user.Choose(kLanguageBox, u"French (France)"));
    EXPECT_TRUE(user.Ok());
  });
  theApp.EnterPluginModuleState();
  EXPECT_EQ(dialog.DoModal(), IDOK);
  theApp.LeavePluginModuleState();
  // The dialog turns the chosen French (France) into 1036 when it ends with OK.
  EXPECT_EQ(dialog.m_lcid, 1036u);
  EXPECT_EQ(dialog.m_name, std::u16string(100, u'n'));
}

// The editor's first page on a template of three languages: the list sorts
// by the clicked column, Edit and Remove follow the selection, and OK with
// no entry left is refused on that page.
TEST_F(TemplateWizardTest, TheIdentificationPageSortsByColumnAndKeepsAnEntry) {
  XrmlText t;
  // One file holds three languages, in the order 1033, 1031, 1036. Neither that order nor its
  // reverse is sorted by name, so each sort below visibly moves rows.
  t.descriptor = Names(
      "LCID 1033:NAME Beta:DESCRIPTION Second;\nLCID1031:NAME alpha:DESCRIPTION First;\nLCID1036:NAME Gamma:"
      "DESCRIPTION Third;");
  RightsTemplateRecord tpl;
  ASSERT_EQ(tpl.LoadFromText(t.Wide().c_str()), 0);
  CPolicyTemplateEditSheet sheet(u"Edit", nullptr, 0);
  // With this flag the sheet has no Apply button, which leaves OK and Cancel as the ways out.
  sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
  sheet.LoadTemplate(&tpl);
  // The page passes this id on to the entry dialog, where it keeps the template's own saved name
  // from counting as used.
  EXPECT_EQ(sheet.m_identification.m_templateId, u"{5A1E0001-0000-4000-8000-000000000001}");
  host().QueueMessageBoxAnswer({IDOK, false});
  qw::QueueDialogScript(qw::kPropertySheetTemplate, [&](qw::DialogUser& user) {
    using Rows = std::vector<std::vector<std::u16string>>;
    const Rows loaded = user.ListViewRows(kList);
    // A fatal assertion inside a script returns from the script alone. The sheet is then still
    // open and the test goes on after DoModal.
    ASSERT_EQ(loaded.size(), 3u) << sheet.m_identification.GetEntryCount() << " " << qw::WideToUtf8(loaded[0][1]);
    EXPECT_EQ(loaded[0][1], u"Gamma") << "taken from the last entry to the first";
    // Reads column 1, the name; column 0 is the language and column 2 the description. Rows are
    // fetched anew on each call, so the result always shows the present order.
    auto names = [&] {
      std::vector<std::u16string> out;
      for (const auto& row : user.ListViewRows(kList)) out.push_back(row[1]);
      return out;
    };
    auto& list = sheet.m_identification;
    (void)list;
    EXPECT_TRUE(user.ClickColumn(kList, 1));
    // The order ignores case: by code unit Beta and Gamma would stand before alpha. Each further
    // click on the same column turns the direction round, which is why the third click gives this
    // list again.
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"alpha", u"Beta", u"Gamma"}));
    EXPECT_TRUE(user.ClickColumn(kList, 1));
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"Gamma", u"Beta", u"alpha"}));
    EXPECT_TRUE(user.ClickColumn(kList, 1));
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"alpha", u"Beta", u"Gamma"}));
    EXPECT_TRUE(user.ClickColumn(kList, 0));  // by language: English, French, German
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"Beta", u"Gamma", u"alpha"}));
    // Edit follows one selected row, Remove any.
    EXPECT_FALSE(user.IsEnabled(kEdit));
    EXPECT_FALSE(user.IsEnabled(kRemove));
    EXPECT_TRUE(user.ClickRow(kList, 0));
    // Rows 0 and 1 are Beta and Gamma in the order sorted by language, so Remove takes both and
    // leaves alpha. Edit goes off because it can open only one entry at a time.
    EXPECT_TRUE(user.ControlClickRow(kList, 1));
    EXPECT_FALSE(user.IsEnabled(kEdit));
    EXPECT_TRUE(user.IsEnabled(kRemove));
    EXPECT_TRUE(user.Click(kRemove));
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"alpha"}));
    // A double click on no row opens nothing.
    EXPECT_TRUE(user.DoubleClickRow(kList, -1));
    EXPECT_TRUE(user.ClickRow(kList, 0));
    EXPECT_TRUE(user.Click(kRemove));
    // Leaves through the page's check with an empty list. The message box takes the answer queued
    // before the sheet was shown, and the sheet stays open.
    EXPECT_TRUE(user.Ok());
    EXPECT_FALSE(user.Ended()) << "a template needs an identification";
    EXPECT_TRUE(user.Cancel());
  });
  theApp.EnterPluginModuleState();
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  theApp.LeavePluginModuleState();
  ASSERT_EQ(host().MessageBoxes().size(), 1u);
  EXPECT_EQ(host().MessageBoxes()[0].text, u"You must enter at least one Rights Template Identification on the list.");
  EXPECT_EQ(host().MessageBoxes()[0].flags, MB_ICONEXCLAMATION);
}

TEST_F(TemplateWizardTest, TheSortableListSortsOnlyColumnsItHas) {
  // Declared before the sheet and therefore destroyed after it, so the sheet never holds a pointer
  // to a page that is gone.
  CIdentificationEditPage page;
  // The entries go in as b, a. An unsorted list starts with b and a sorted one with a, so the
  // first row is enough to tell them apart.
  page.AddIdentification(1033, u"b", u"x");
  page.AddIdentification(1031, u"a", u"y");
  CPolicyTemplateEditSheet sheet(u"Edit", nullptr, 0);
  sheet.AddPage(&page);
  qw::QueueDialogScript(qw::kPropertySheetTemplate, [&](qw::DialogUser& user) {
    // FromHandlePermanent gives the C++ object attached to the window, or null if there is none.
    // The cast holds only because the page attaches a CSortListCtrlV2 to this list.
    auto* list = static_cast<CSortListCtrlV2*>(CWnd::FromHandlePermanent(user.Item(kList)));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->m_columnCount, 3);
    // With three columns the valid numbers are 0 to 2. Both 3 and -1 return FALSE and leave the
    // rows as they were, which the next check confirms.
    EXPECT_FALSE(list->SortByColumn(3, TRUE));
    EXPECT_FALSE(list->SortByColumn(-1, TRUE));
    EXPECT_EQ(user.ListViewRows(kList)[0][1], u"b");
    EXPECT_TRUE(list->SortByColumn(1, TRUE));
    EXPECT_EQ(user.ListViewRows(kList)[0][1], u"a");
    EXPECT_EQ(list->m_sortColumn, 0) << "an owner's sort is not remembered";
    RECT window;
    list->GetWindowRect(&window);
    // Three columns share the window's width after 17, 2 and 2 are taken off, rounded down. A list
    // 321 wide gives (321 - 21) / 3 = 100 for each. Changing the column count changes the divisor
    // too.
    EXPECT_EQ(list->GetColumnWidth(0), ((window.right - window.left) - 17 - 2 - 2) / 3);
    EXPECT_TRUE(user.Cancel());
  });
  theApp.EnterPluginModuleState();
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  theApp.LeavePluginModuleState();
}

// The wizard with its identification page: Next only with an entry; a
// cancelled wizard writes nothing.
TEST_F(TemplateWizardTest, TheWizardGoesOnOnceATemplateHasAnIdentification) {
  // An empty issuer is enough, because the run is cancelled before anything would be written.
  IPC_TEMPLATE_ISSUER issuer{};
  qw::QueueDialogScript(qw::kWizardTemplate, [&](qw::DialogUser& user) {
    EXPECT_EQ(user.Caption(), u"Create Policy Template Wizard");
    EXPECT_FALSE(user.IsEnabled(IDC_NEXT_BUTTON));
    // Queued from inside the wizard's script and before the click on Add, because the entry dialog
    // opens and ends within that click.
    qw::QueueDialogScript(kIdentificationSettingTemplate, [](qw::DialogUser& entry) {
      EXPECT_TRUE(entry.Choose(kLanguageBox, u"English (United States)"));
      EXPECT_TRUE(entry.Type(kNameEdit, u"Budget"));
      EXPECT_TRUE(entry.Type(kDescriptionEdit, u"Finance only"));
      EXPECT_TRUE(entry.Ok());
    });
    EXPECT_TRUE(user.Click(kAdd));
    EXPECT_EQ(user.ListViewRows(kList),
              (std::vector<std::vector<std::u16string>>{{u"English (United States)", u"Budget", u"Finance only"}}));
    EXPECT_TRUE(user.IsEnabled(IDC_NEXT_BUTTON));
    // Next must follow the list in both directions: removing the only entry turns it off again.
    EXPECT_TRUE(user.ClickRow(kList, 0));
    EXPECT_TRUE(user.Click(kRemove));
    EXPECT_FALSE(user.IsEnabled(IDC_NEXT_BUTTON));
    EXPECT_TRUE(user.Cancel());
  });
  std::u16string path;
  // The result 1 stands for a cancelled wizard. The path must stay empty, since there is no file
  // it could name.
  EXPECT_EQ(RunCreatePolicyTemplateWizard(&path, nullptr, &issuer), 1);
  EXPECT_TRUE(path.empty());
  EXPECT_TRUE(Files().empty());
}

// The wizard's file, read back by the custom template reader and the store.
TEST_F(TemplateWizardTest, AWizardsTemplateFileReadsBackWithItsIdentifications) {
  // The body runs in a child process and passes only when that process exits with code 0. What
  // loading the client library leaves in memory thus does not reach the other tests.
  EXPECT_EXIT(qtest::RunChild([this] {
                ASSERT_EQ(LoadMsipcClientLibrary(), S_OK);
                // Asks the client library to show no window of its own, since nobody is there to
                // answer one.
                IPC_PROMPT_CONTEXT prompt{sizeof(IPC_PROMPT_CONTEXT), IPC_PROMPT_FLAG_SILENT, nullptr, nullptr,
                                          nullptr, nullptr};
                IPC_TEMPLATE_ISSUER_LIST* issuers = nullptr;
                ASSERT_EQ(rmsclient::IpcGetTemplateIssuerList(nullptr, 0, &prompt, &issuers), S_OK);
                // Guards the use of entries[0] in each save further down.
                ASSERT_GT(issuers->count, 0u);
                // The pages as the user left them.
                CPolicyTemplateCreateSheet sheet(u"Create Policy Template Wizard", nullptr, 0);
                sheet.AddPages();
                // The description holds a semicolon, the character that also ends an entry in the
                // descriptor text. It must come back whole, so the writer and the reader have to
                // agree on how they treat it.
                ASSERT_NE(sheet.m_identification.AddIdentification(1033, u"Budget", u"Finance; only"), nullptr);
                ASSERT_NE(sheet.m_identification.AddIdentification(1031, u"Haushalt", u"Finance; only"), nullptr);
                AddUserWithRights(sheet.m_userRights, u"alice@example.com", {u"VIEW", u"PRINT"});
                AddUserWithRights(sheet.m_userRights, u"bob@example.com", {u"OWNER"});
                sheet.m_userRights.AddAnyone();
                // Anyone is a special user with an accessor of its own, so the right is added by
                // hand instead of through the helper above.
                CHostWideString view(u"VIEW", -1);
                HostWideStringArrayAdd(sheet.m_userRights.FindAnyone()->rights, view);
                sheet.m_userRights.m_requestPermission = 1;
                sheet.m_userRights.m_requestAddress = u"mailto:owner@example.com";
                // Two separate periods: the content expires after 3 days, while the licence is
                // verified again after 30. They come back through GetIntervalDays and
                // GetUsageLicenseDays, and different numbers would show the two being mixed up.
                sheet.m_expiration.m_mode = CExpirationPolicyEditPage::kExpiresAfterDays;
                sheet.m_expiration.m_days = 3;
                sheet.m_expiration.m_reverify = 1;
                sheet.m_expiration.m_reverifyDays = 30;
                sheet.m_extendPolicy.m_watermark = 1;
                sheet.m_extendPolicy.m_watermarkName = u"Draft";
                sheet.m_extendPolicy.m_watermarkValue = u"eJwLAQ==";
                // Only the open count and the pages are switched on. The read-back therefore also
                // expects the print and address conditions to be off, not merely blank.
                sheet.m_extendPolicy.m_values.openCheck = 1;
                sheet.m_extendPolicy.m_values.openCount = u"5";
                sheet.m_extendPolicy.m_values.pageCheck = 1;
                sheet.m_extendPolicy.m_values.pages = u"1-3";
                std::u16string path;
                ASSERT_EQ(sheet.SaveTemplate(&path, nullptr, &issuers->entries[0]), S_OK);
                ASSERT_FALSE(path.empty());
                RightsTemplateRecord read;
                ASSERT_EQ(read.LoadFromFile(path.c_str()), 0);
                CHostWideString id;
                ASSERT_EQ(read.GetTemplateId(id), 0);
                EXPECT_TRUE(IsGuidText(HostWideStringGetBuffer(id)));
                const std::u16string name = std::u16string(HostWideStringGetBuffer(id)) + u".xml";
                // Compares only the end of the path with the id and .xml, since the folder in
                // front differs from machine to machine.
                EXPECT_EQ(path.substr(path.size() - name.size()), name);
                int32_t count = 0;
                read.GetDescriptorCount(&count);
                ASSERT_EQ(count, 2);
                std::vector<std::string> entries;
                for (int32_t i = 0; i < count; ++i) {
                  DescriptorEntry* d = nullptr;
                  read.GetDescriptor(i, &d);
                  entries.push_back(std::to_string(d->lcid) + " " + qw::WideToUtf8(TextOf(d->name)) + " / " +
                                    qw::WideToUtf8(TextOf(d->description)));
                }
                // Sorted as text, so the check does not depend on the order in which the file
                // lists its languages.
                std::sort(entries.begin(), entries.end());
                EXPECT_EQ(entries, (std::vector<std::string>{"1031 Haushalt / Finance; only",
                                                              "1033 Budget / Finance; only"}));
                // The users with their rights, the request address, the expiry.
                read.GetUserCount(&count);
                std::map<std::u16string, std::vector<std::u16string>> users;
                for (int32_t i = 0; i < count; ++i) {
                  UserRightsEntry* u = nullptr;
                  read.GetUser(i, &u);
                  // Indexing the map creates a missing user. One that was never written shows up
                  // below as an empty list of rights, which fails the comparison instead of the
                  // lookup.
                  auto& rights = users[TextOf(u->userId)];
                  for (int32_t r = 0; r < HostWideStringArrayGetSize(u->rights); ++r)
                    rights.push_back(TextOf(HostWideStringArrayGetAt(u->rights, r)));
                  std::sort(rights.begin(), rights.end());
                }
                EXPECT_EQ(users[u"alice@example.com"], (std::vector<std::u16string>{u"PRINT", u"VIEW"}));
                // A user is made holding VIEW (the policy builder's rule).
                EXPECT_EQ(users[u"bob@example.com"], (std::vector<std::u16string>{u"OWNER", u"VIEW"}));
                EXPECT_EQ(users[u"ANYONE"], (std::vector<std::u16string>{u"VIEW"}));
                WCHAR* referral = nullptr;
                ASSERT_EQ(read.GetReferralAddress(&referral), 0);
                EXPECT_EQ(std::u16string(referral), u"mailto:owner@example.com");
                // The address arrives in an array that the caller owns and must free with
                // delete[]. The check above has copied the text by then.
                delete[] referral;
                int32_t days = 0;
                read.GetIntervalDays(&days);
                EXPECT_EQ(days, 3) << "the content expires 3 days after protection";
                read.GetUsageLicenseDays(&days);
                EXPECT_EQ(days, 30);
                // The application data: the watermark under its name, the
                // conditions as RightInfo.
                read.GetAppDataCount(&count);
                std::map<std::u16string, std::u16string> data;
                for (int32_t i = 0; i < count; ++i) {
                  AppDataEntry* a = nullptr;
                  read.GetAppData(i, &a);
                  // As with the users, a name that is missing from the file reads back as an empty
                  // value.
                  data[TextOf(a->name)] = TextOf(a->value);
                }
                EXPECT_EQ(data[u"QXRMSDWM-Draft"], u"eJwLAQ==");
                ExtendedPolicyValues values;
                ASSERT_TRUE(ReadExtendedPolicyValue(data[u"QXRMSExtension"], &values));
                EXPECT_EQ(values.openCount, u"5");
                EXPECT_EQ(values.pages, u"1-3");
                EXPECT_FALSE(values.printCheck);
                EXPECT_FALSE(values.ipCheck);
                // The editor takes it all back.
                CExtendPolicyEditPage page;
                page.LoadFromTemplate(&read);
                EXPECT_EQ(page.m_watermarkName, u"Draft");
                EXPECT_EQ(page.m_values.openCount, u"5");
                CExpirationPolicyEditPage expiration;
                expiration.LoadFromTemplate(&read);
                EXPECT_EQ(expiration.m_mode, CExpirationPolicyEditPage::kExpiresAfterDays);
                EXPECT_EQ(expiration.m_days, 3);
                EXPECT_EQ(expiration.m_reverifyDays, 30);
                CUserRightEditPage rights;
                rights.LoadFromTemplate(&read);
                // The three are alice, bob and Anyone. The file holds one principal more, which
                // the page leaves out when it loads.
                EXPECT_EQ(rights.GetUserCount(), 3) << "the owner placeholder is left out";
                EXPECT_EQ(rights.m_requestAddress, u"mailto:owner@example.com");
                TemplateStore store;
                store.Reload();
                int32_t stored = 0;
                store.GetCount(&stored);
                EXPECT_EQ(stored, 1);
                EXPECT_EQ(Files().size(), 1u) << "nothing but the template is left in the folder";
                // The editor's save: the new file replaces the one edited, and a
                // save that fails leaves the one there was.
                TemplateRecord* record = nullptr;
                ASSERT_EQ(store.GetAt(0, &record), 0);
                CPolicyTemplateEditSheet editor(u"Edit", nullptr, 0);
                // Tells the editor which file it is replacing. Without it a save could not know
                // what to remove once the new file is there.
                editor.m_path = TextOf(record->path);
                editor.LoadTemplate(&read);
                std::u16string edited;
                // Never shown; it exists only to be the owner window that the editor's save
                // insists on.
                HWND owner = CreateWindowExW(0, u"Static", u"Owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                             nullptr, nullptr);
                EXPECT_EQ(editor.SaveTemplate(&edited, nullptr, &issuers->entries[0]), 1) << "an owner is needed";
                // Makes a write fail in the middle of the next save. The old file has to survive
                // this, so the editor may remove it only after the new one is written completely.
                qw::InjectWriteFailure(u"", 10);
                EXPECT_NE(editor.SaveTemplate(&edited, owner, &issuers->entries[0]), S_OK);
                // Must come before the save that is meant to work, or that one would run into the
                // same fault.
                qw::ClearFileFaults();
                EXPECT_EQ(Files().size(), 1u);
                EXPECT_TRUE(FileExists(path.c_str())) << "a failed save keeps the file";
                ASSERT_EQ(editor.SaveTemplate(&edited, owner, &issuers->entries[0]), S_OK);
                EXPECT_EQ(Files().size(), 1u) << "one file per template";
                // The file is looked for under the path the save reports, not under the old one.
                // Callers should go on with the reported path.
                EXPECT_TRUE(FileExists(edited.c_str()));
                RightsTemplateRecord again;
                ASSERT_EQ(again.LoadFromFile(edited.c_str()), 0);
                again.GetDescriptorCount(&count);
                EXPECT_EQ(count, 2);
                DestroyWindow(owner);
                // The list was allocated by the client library, so the library frees it, and only
                // after the last save that used one of its entries.
                rmsclient::IpcFreeMemory(issuers);
              }),
              ::testing::ExitedWithCode(0), "");
}

// What the extended policy page refuses on Finish, each with its message.
TEST_F(TemplateWizardTest, TheExtendedPolicyPageRefusesIncompleteConditions) {
  // This switch belongs to the application object that the tests share, so it is set back at the
  // end.
  theApp.SetExtendedRightsEnabled(TRUE);
  struct Case {
    const char* what;
    // What the user does on the page before pressing Finish. The script calls it once the page is
    // in view.
    std::function<void(qw::DialogUser&)> set;
    const char16_t* message;  // null: the wizard finishes
  };
  // Builds the step for cases that tick one box and leave its value blank. The id is captured by
  // value, because the returned function outlives this call.
  auto tick = [](int id) { return [id](qw::DialogUser& u) { EXPECT_TRUE(u.SetChecked(id, true)); }; };
  const Case cases[] = {
      {"a watermark without a profile", tick(1064), u"Please select a security watermark."},
      {"an address range with one end blank",
       [](qw::DialogUser& u) {
         EXPECT_TRUE(u.SetChecked(1067, true));
         EXPECT_TRUE(u.Type(1137, u"10.0.0.1"));
       },
       u"Please specify a valid IP address."},
      {"an address range whose start is after its end",
       [](qw::DialogUser& u) {
         EXPECT_TRUE(u.SetChecked(1067, true));
         EXPECT_TRUE(u.Type(1137, u"10.0.0.9"));
         EXPECT_TRUE(u.Type(1138, u"10.0.0.1"));
       },
       u"Please specify a valid IP address."},
      {"pages that are no range",
       [](qw::DialogUser& u) {
         EXPECT_TRUE(u.SetChecked(1140, true));
         EXPECT_TRUE(u.Type(1075, u"3-1"));
       },
       u"Please specify a valid page range."},
      {"accesses without a number", tick(1085), u"Please specify the allowed number of accesses."},
      {"prints without a number", tick(22121), u"Please specify the allowed number of prints."},
      {"a complete set",
       [](qw::DialogUser& u) {
         EXPECT_TRUE(u.SetChecked(1067, true));
         EXPECT_TRUE(u.Type(1137, u"10.0.0.1"));
         EXPECT_TRUE(u.Type(1138, u"10.0.0.9"));
         EXPECT_TRUE(u.SetChecked(1140, true));
         EXPECT_TRUE(u.Type(1075, u"1-3"));
         EXPECT_TRUE(u.SetChecked(1085, true));
         EXPECT_TRUE(u.TypeKeys(1069, u"5x0"));  // the letter is refused
         EXPECT_EQ(u.Text(1069), u"50");
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host().ClearMessageBoxes();
    CPolicyTemplateCreateSheet sheet(u"Create Policy Template Wizard", nullptr, 0);
    sheet.AddPages();
    // The sheet is shown directly instead of through RunCreatePolicyTemplateWizard, so its pages
    // can be prepared before and read after. The wizard style must then be set here.
    sheet.m_psh.dwFlags |= PSH_WIZARD;
    // Whatever default profile an earlier test left: none chosen.
    sheet.m_extendPolicy.m_watermark = 0;
    sheet.m_extendPolicy.m_watermarkName.clear();
    sheet.m_extendPolicy.m_watermarkValue.clear();
    // The least that the earlier pages accept: one identification and one user with a right.
    // Without them Next would stop before the page under test.
    sheet.m_identification.AddIdentification(1033, u"Budget", u"Finance");
    AddUserWithRights(sheet.m_userRights, u"alice@example.com", {u"VIEW"});
    if (c.message) host().QueueMessageBoxAnswer({IDOK, false});
    qw::QueueDialogScript(qw::kWizardTemplate, [&](qw::DialogUser& user) {
      GoToPageWith(user, 1064);
      ASSERT_TRUE(user.IsVisible(IDC_FINISH_BUTTON));
      c.set(user);
      EXPECT_TRUE(user.Click(IDC_FINISH_BUTTON));
      EXPECT_EQ(user.Ended(), c.message == nullptr);
      if (!user.Ended()) {
        // A refused Finish keeps the wizard on its page, and cancelling is then the only way for
        // the script to end it.
        EXPECT_TRUE(user.Cancel());
      }
    });
    theApp.EnterPluginModuleState();
    const INT_PTR result = sheet.DoModal();
    theApp.LeavePluginModuleState();
    // A finished wizard ends with ID_WIZFINISH, not with IDOK.
    EXPECT_EQ(result, c.message ? IDCANCEL : ID_WIZFINISH);
    if (c.message) {
      ASSERT_EQ(host().MessageBoxes().size(), 1u);
      EXPECT_EQ(host().MessageBoxes()[0].text, c.message);
      EXPECT_EQ(host().MessageBoxes()[0].flags, MB_ICONINFORMATION);
    } else {
      EXPECT_TRUE(host().MessageBoxes().empty());
      // The page's members keep their values after the window is gone, so they can be checked
      // here. The letter typed between the digits has left no trace.
      EXPECT_EQ(sheet.m_extendPolicy.m_values.openCount, u"50");
      EXPECT_EQ(sheet.m_extendPolicy.m_values.ipTo, u"10.0.0.9");
    }
  }
  theApp.SetExtendedRightsEnabled(FALSE);
}

// What the expiration page keeps its fields to, and the dates Next refuses.
TEST_F(TemplateWizardTest, TheExpirationPageKeepsItsNumbersInRangeAndRefusesAPastDate) {
  constexpr int kNever = 1054, kOnDate = 1002, kAfterDays = 1056, kDay = 1055, kTime = 1128;
  constexpr int kDays = 1058, kDaysSpin = 1059, kReverify = 1060, kReverifyDays = 1061;
  CPolicyTemplateCreateSheet sheet(u"Create Policy Template Wizard", nullptr, 0);
  sheet.AddPages();
  sheet.m_psh.dwFlags |= PSH_WIZARD;
  sheet.m_identification.AddIdentification(1033, u"Budget", u"Finance");
  AddUserWithRights(sheet.m_userRights, u"alice@example.com", {u"VIEW"});
  // One answer for each refusal the script provokes: the present minute first, then a day already
  // past.
  host().QueueMessageBoxAnswer({IDOK, false});
  host().QueueMessageBoxAnswer({IDOK, false});
  qw::QueueDialogScript(qw::kWizardTemplate, [&](qw::DialogUser& user) {
    GoToPageWith(user, kOnDate);
    // A new template never expires, lasts 1 day when it does, and re-verifies never.
    EXPECT_TRUE(user.IsChecked(kNever));
    EXPECT_EQ(user.Text(kDays), u"1");
    EXPECT_FALSE(user.IsEnabled(kDays));
    EXPECT_FALSE(user.IsChecked(kReverify));
    EXPECT_FALSE(user.IsEnabled(kReverifyDays));
    // The days: 0 or nothing is 1, more than 9999 is 9999; the spin steps.
    EXPECT_TRUE(user.Click(kAfterDays));
    EXPECT_FALSE(user.IsChecked(kNever));
    // What is typed, what the box then shows, and the number the page stores.
    struct Typed {
      const char16_t* typed;
      const char16_t* shown;
      int days;
    };
    // The box and the stored number are corrected while typing, before Next is pressed: 12345
    // shows as 9999 and is stored as 9999. The 30 comes last because the spin test below starts
    // from it.
    for (const Typed& t : {Typed{u"0", u"1", 1}, Typed{u"", u"1", 1}, Typed{u"12345", u"9999", 9999},
                           Typed{u"30", u"30", 30}}) {
      EXPECT_TRUE(user.Type(kDays, t.typed));
      EXPECT_EQ(user.Text(kDays), t.shown) << qw::WideToUtf8(t.typed);
      EXPECT_EQ(sheet.m_expiration.m_days, t.days) << qw::WideToUtf8(t.typed);
    }
    RECT spin;
    GetClientRect(user.Item(kDaysSpin), &spin);
    // The page takes the spin's step away from the days: the spin keeps the
    // default range of 100 down to 0, whose up arrow proposes -1.
    EXPECT_TRUE(user.LeftClickAtWindow(user.Item(kDaysSpin), spin.right / 2, 1));
    // A click near the top edge hits the up arrow: 30 - (-1) = 31. The click near the bottom edge
    // proposes +1, and 31 - 1 leads back to 30.
    EXPECT_EQ(user.Text(kDays), u"31");
    EXPECT_TRUE(user.LeftClickAtWindow(user.Item(kDaysSpin), spin.right / 2, spin.bottom - 1));
    EXPECT_EQ(user.Text(kDays), u"30");
    // Re-verification takes 0 and stops at 9999.
    EXPECT_TRUE(user.SetChecked(kReverify, true));
    EXPECT_TRUE(user.IsEnabled(kReverifyDays));
    // Zero is a valid value here, so an empty box gives 0 and not 1 as for the expiry days. 10000
    // is the first number above the limit.
    for (const Typed& t : {Typed{u"0", u"0", 0}, Typed{u"", u"0", 0}, Typed{u"10000", u"9999", 9999},
                           Typed{u"7", u"7", 7}}) {
      EXPECT_TRUE(user.Type(kReverifyDays, t.typed));
      EXPECT_EQ(user.Text(kReverifyDays), t.shown) << qw::WideToUtf8(t.typed);
      EXPECT_EQ(sheet.m_expiration.m_reverifyDays, t.days) << qw::WideToUtf8(t.typed);
    }
    // On a date: this very minute is refused, a later one is taken.
    EXPECT_TRUE(user.Click(kOnDate));
    EXPECT_FALSE(user.IsEnabled(kDays));
    EXPECT_TRUE(user.IsEnabled(kDay));
    SYSTEMTIME now{};
    // Read once and reused for each date below. Should the minute change before Next is pressed,
    // the chosen moment lies in the past and is refused all the same.
    GetLocalTime(&now);
    EXPECT_TRUE(user.PickDate(kDay, now.wYear, now.wMonth, now.wDay));
    EXPECT_TRUE(user.PickTime(kTime, now.wHour, now.wMinute));
    // The click itself succeeds even though the page refuses to go on; that the page is still in
    // view is what shows the refusal.
    EXPECT_TRUE(user.Click(IDC_NEXT_BUTTON));
    EXPECT_TRUE(user.IsVisible(kOnDate)) << "the present minute is no expiry";
    SYSTEMTIME later{};
    FILETIME file{};
    // Local time is put through FILETIME merely to add to it, and comes back the same way, so no
    // time zone enters. The detour carries over into hours, days and years: 23:59 on 31 December
    // becomes 00:01 on 1 January.
    SystemTimeToFileTime(&now, &file);
    uint64_t ticks = (static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    // FILETIME counts in units of 100 ns, so two minutes are 2 * 60 * 10,000,000. The picker gets
    // no seconds: at 10:00:59 one minute more would mean 10:01:00, a second away, while two
    // minutes give 10:02:00 and leave the test time to press Next.
    ticks += 2ull * 60 * 10000000;
    file = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    FileTimeToSystemTime(&file, &later);
    EXPECT_TRUE(user.PickDate(kDay, later.wYear, later.wMonth, later.wDay));
    EXPECT_TRUE(user.PickTime(kTime, later.wHour, later.wMinute));
    EXPECT_TRUE(sheet.m_expiration.IsExpirationDateValid());
    EXPECT_TRUE(user.Click(IDC_NEXT_BUTTON));
    EXPECT_FALSE(user.IsVisible(kOnDate));
    // Back to a day that has passed: refused again.
    EXPECT_TRUE(user.Click(IDC_BACK_BUTTON));
    EXPECT_TRUE(user.PickTime(kTime, 0, 0));
    // Midnight of the current day is only just reached or barely past in these two minutes, so the
    // last refusal cannot be tested. The return leaves the script, not the test.
    if (now.wHour == 0 && now.wMinute < 2) {
      EXPECT_TRUE(user.Cancel());  // no earlier moment today
      return;
    }
    EXPECT_TRUE(user.PickDate(kDay, now.wYear, now.wMonth, now.wDay));
    EXPECT_FALSE(sheet.m_expiration.IsExpirationDateValid());
    EXPECT_TRUE(user.Click(IDC_NEXT_BUTTON));
    EXPECT_TRUE(user.IsVisible(kOnDate));
    EXPECT_TRUE(user.Cancel());
  });
  theApp.EnterPluginModuleState();
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  theApp.LeavePluginModuleState();
  for (const auto& box : host().MessageBoxes()) {
    EXPECT_EQ(box.text, u"The expiration date is not valid. Please select a date after today.");
    EXPECT_EQ(box.flags, MB_ICONINFORMATION);
  }
  // The refusal of the present minute always happens. The second one is missing when the script
  // stopped early after midnight, so the count is not fixed at two.
  EXPECT_GE(host().MessageBoxes().size(), 1u);
  host().ClearMessageBoxes();
}

// The users page in the editor: rights follow what they imply, several
// users selected start unchecked and the first change replaces their rights.
TEST_F(TemplateWizardTest, TheUsersPageGrantsRightsWithWhatTheyImply) {
  constexpr int kUsers = 1048, kRights = 1050, kRemoveUser = 1033;
  XrmlText t;
  // Three principals for two users: the Internal OWNER entry stands for the owner of the content
  // and is no address. Alice appears under two rights and must be merged into one row.
  t.rights = Right("VIEW", Email("alice@example.com")) + Right("PRINT", Email("alice@example.com")) +
             Right("OWNER", Email("bob@example.com") + Internal("OWNER"));
  RightsTemplateRecord tpl;
  ASSERT_EQ(tpl.LoadFromText(t.Wide().c_str()), 0);
  CPolicyTemplateEditSheet sheet(u"Edit", nullptr, 0);
  sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
  sheet.LoadTemplate(&tpl);
  EXPECT_EQ(sheet.m_userRights.GetUserCount(), 2) << "the owner placeholder is no user of the page";
  // Checks a right's box as a person does: a click in the box before its text.
  auto clickRight = [](qw::DialogUser& user, int row) {
    RECT r{};
    // Gives the row's rectangle within the list. The click goes 2 pixels in from its left edge, at
    // half height, where the box is drawn.
    SendMessageW(user.Item(kRights), LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r));
    EXPECT_TRUE(user.LeftClickAtWindow(user.Item(kRights), r.left + 2, (r.top + r.bottom) / 2));
  };
  // Collects the ticked row numbers. The rows keep a fixed order, on which the numbers below rely:
  // 0 is Full Control, 1 View Document, 2 and 3 low and high resolution printing, 8 Commenting.
  // Inserting a right in the list shifts them.
  auto checked = [](qw::DialogUser& user) {
    std::vector<int> rows;
    HWND list = user.Item(kRights);
    auto* box = static_cast<CCheckListBox*>(CWnd::FromHandlePermanent(list));
    for (int row = 0; row < box->GetCount(); ++row)
      if (box->GetCheck(row)) rows.push_back(row);
    return rows;
  };
  auto rightsOf = [&](const WCHAR* id) { return SortedRights(sheet.m_userRights, id); };
  qw::QueueDialogScript(qw::kPropertySheetTemplate, [&](qw::DialogUser& user) {
    EXPECT_EQ(user.Tabs(IDC_TABCONTROL), (std::vector<std::u16string>{u"Template Identification", u"Users and Rights",
                                                                      u"Expiration Policy", u"Extended Policy"}));
    EXPECT_TRUE(user.ClickTab(IDC_TABCONTROL, 1));
    EXPECT_EQ(user.ListItems(kUsers), (std::vector<std::u16string>{u"alice@example.com", u"bob@example.com"}));
    // No user is selected yet, so there is nobody whose rights the list could show or change.
    EXPECT_FALSE(user.IsEnabled(kRights));
    EXPECT_EQ(user.Text(1049), u"Rights for user:");
    // Full Control shows every right.
    EXPECT_TRUE(user.ChooseInList(kUsers, u"bob@example.com"));
    EXPECT_EQ(user.Text(1049), u"Rights for bob@example.com:");
    EXPECT_EQ(checked(user).size(), 11u);
    // Unchecking View Document takes every right away.
    clickRight(user, 1);
    EXPECT_TRUE(checked(user).empty());
    EXPECT_TRUE(rightsOf(u"bob@example.com").empty());
    // Taking low resolution away takes high resolution with it; high resolution
    // brings low resolution and View.
    EXPECT_TRUE(user.ChooseInList(kUsers, u"alice@example.com"));
    EXPECT_EQ(checked(user), (std::vector<int>{1, 2, 3})) << "PRINT shows as the print levels it implies";
    clickRight(user, 2);
    // Only the print rows went; View stays, because printing implies viewing and not the other way
    // round.
    EXPECT_EQ(checked(user), (std::vector<int>{1}));
    clickRight(user, 3);
    EXPECT_EQ(checked(user), (std::vector<int>{1, 2, 3}));
    // The stored rights name PRINT beside both levels, though the list has rows for the levels
    // only. Comparing ticked rows alone would miss it.
    EXPECT_EQ(rightsOf(u"alice@example.com"), (std::vector<std::u16string>{u"PRINT", u"PRINTHIGH", u"PRINTLOW", u"VIEW"}));
    // Two users: the list starts unchecked, and Commenting gives both exactly what it implies.
    EXPECT_TRUE(user.ControlChooseInList(kUsers, u"bob@example.com"));
    EXPECT_EQ(user.SelectedInList(kUsers).size(), 2u);
    EXPECT_EQ(user.Text(1049), u"Rights for selected users:");
    EXPECT_TRUE(checked(user).empty());
    // Before this click alice holds four rights and bob none. Afterwards both hold the same three:
    // Commenting with FILLFORM and VIEW, which it brings along. Alice's print rights are gone,
    // since the first change to several users replaces what each had.
    clickRight(user, 8);
    EXPECT_EQ(rightsOf(u"alice@example.com"), (std::vector<std::u16string>{u"ANNOTATE", u"FILLFORM", u"VIEW"}));
    EXPECT_EQ(rightsOf(u"bob@example.com"), (std::vector<std::u16string>{u"ANNOTATE", u"FILLFORM", u"VIEW"}));
    // Both users are still selected, so one click removes them together.
    EXPECT_TRUE(user.Click(kRemoveUser));
    EXPECT_TRUE(user.ListItems(kUsers).empty());
    EXPECT_TRUE(user.Cancel());
  });
  theApp.EnterPluginModuleState();
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  theApp.LeavePluginModuleState();
}

// A user read from a file holding "OWNER" alone (as another program may
// write it), or "VIEW" and "OWNER" (as a policy made for a template holds
// it), shows every right. Taking Full Control away leaves the user holding
// the ten rights still shown, by name.
TEST_F(TemplateWizardTest, TheUsersPageHoldsTheRightsItShowsWhenOneIsTakenAway) {
  constexpr int kUsers = 1048, kRights = 1050;
  XrmlText t;
  // Carol stands under two rights and bob under OWNER alone, yet the page must show the same
  // eleven ticks for both.
  t.rights = Right("VIEW", Email("carol@example.com")) +
             Right("OWNER", Email("bob@example.com") + Email("carol@example.com"));
  RightsTemplateRecord tpl;
  ASSERT_EQ(tpl.LoadFromText(t.Wide().c_str()), 0);
  CPolicyTemplateEditSheet sheet(u"Edit", nullptr, 0);
  sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
  sheet.LoadTemplate(&tpl);
  auto rightsOf = [&](const WCHAR* id) { return SortedRights(sheet.m_userRights, id); };
  // Listed in the sorted order that SortedRights gives. OWNER is missing because it was taken
  // away, and PRINT because the rows stand for its two levels.
  const std::vector<std::u16string> kTen = {u"ANNOTATE", u"ASSEMBLE", u"EXTRACT", u"EXTRACTACCESS", u"FILLFORM",
                                            u"MODIFY",   u"PRINTHIGH", u"PRINTLOW", u"RUNJAVASCRIPT", u"VIEW"};
  qw::QueueDialogScript(qw::kPropertySheetTemplate, [&](qw::DialogUser& user) {
    EXPECT_TRUE(user.ClickTab(IDC_TABCONTROL, 1));
    HWND list = user.Item(kRights);
    auto* box = static_cast<CCheckListBox*>(CWnd::FromHandlePermanent(list));
    for (const WCHAR* id : {u"bob@example.com", u"carol@example.com"}) {
      SCOPED_TRACE(qw::WideToUtf8(id));
      EXPECT_TRUE(user.ChooseInList(kUsers, id));
      ASSERT_EQ(box->GetCount(), 11);
      for (int row = 0; row < box->GetCount(); ++row) EXPECT_EQ(box->GetCheck(row), 1) << row;
      RECT r{};
      // Row 0 is Full Control. Clearing it unticks that row alone, unlike View Document in the
      // test above, which takes all the others with it.
      SendMessageW(list, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r));
      EXPECT_TRUE(user.LeftClickAtWindow(list, r.left + 2, (r.top + r.bottom) / 2));  // Full Control
      EXPECT_EQ(box->GetCheck(0), 0);
      for (int row = 1; row < box->GetCount(); ++row) EXPECT_EQ(box->GetCheck(row), 1) << row;
      // The ten names must now be stored one by one. For a user who held OWNER alone, dropping it
      // without writing them would leave no rights behind the ticks.
      EXPECT_EQ(rightsOf(id), kTen);
    }
    EXPECT_TRUE(user.Cancel());
  });
  theApp.EnterPluginModuleState();
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  theApp.LeavePluginModuleState();
}

// Add runs the add-users dialog: the addresses it names become users
// without rights (one already there is not doubled, whatever its letter
// case), Anyone becomes the special user, and the rows named are the ones
// selected; the editor is changed. A cancelled dialog adds nothing.
TEST_F(TemplateWizardTest, TheUsersPageAddsWhomTheAddUsersDialogNames) {
  constexpr int kUsers = 1048, kAddUser = 1013, kAddresses = 1068, kAnyoneRadio = 1002;
  XrmlText t;
  t.rights = Right("VIEW", Email("alice@example.com"));
  RightsTemplateRecord tpl;
  ASSERT_EQ(tpl.LoadFromText(t.Wide().c_str()), 0);
  CPolicyTemplateEditSheet sheet(u"Edit", nullptr, 0);
  // The flag that hides Apply is not set here, because the state of that button is what shows
  // whether adding users counts as a change.
  sheet.LoadTemplate(&tpl);
  // Three scripts wait for the same dialog and are used in the order queued, one for each click on
  // Add further down.
  qw::QueueDialogScript(kAddUserOrGroupTemplate, [](qw::DialogUser& user) {
    // The blanks around the addresses are dropped. Alice is there already in another spelling, so
    // three names add only two rows.
    EXPECT_TRUE(user.Type(kAddresses, u" bob@example.com; Alice@example.com ;carol@example.com"));
    EXPECT_TRUE(user.Ok());
  });
  qw::QueueDialogScript(kAddUserOrGroupTemplate, [](qw::DialogUser& user) {
    EXPECT_TRUE(user.Click(kAnyoneRadio));
    EXPECT_TRUE(user.Ok());
  });
  qw::QueueDialogScript(kAddUserOrGroupTemplate, [](qw::DialogUser& user) {
    EXPECT_TRUE(user.Type(kAddresses, u"dave@example.com"));
    EXPECT_TRUE(user.Cancel());
  });
  qw::QueueDialogScript(qw::kPropertySheetTemplate, [&](qw::DialogUser& user) {
    EXPECT_TRUE(user.ClickTab(IDC_TABCONTROL, 1));
    EXPECT_FALSE(user.IsEnabled(IDC_APPLY_BUTTON));
    EXPECT_TRUE(user.Click(kAddUser));
    // Alice keeps the spelling she had. She is selected with the new users because the dialog
    // named her, not because she was added.
    const std::vector<std::u16string> named = {u"alice@example.com", u"bob@example.com", u"carol@example.com"};
    EXPECT_EQ(user.ListItems(kUsers), named);
    EXPECT_EQ(user.SelectedInList(kUsers), named);
    EXPECT_EQ(user.Text(1049), u"Rights for selected users:");
    EXPECT_TRUE(user.IsEnabled(IDC_APPLY_BUTTON));
    EXPECT_TRUE(user.Click(kAddUser));
    EXPECT_EQ(user.ListItems(kUsers).size(), 4u);
    // Only the user from the latest dialog stays selected; the three from before are let go.
    EXPECT_EQ(user.SelectedInList(kUsers), std::vector<std::u16string>{u"ANYONE"});
    EXPECT_TRUE(user.Click(kAddUser));
    EXPECT_EQ(user.ListItems(kUsers).size(), 4u) << "a cancelled dialog adds nobody";
    EXPECT_TRUE(user.Cancel());
  });
  theApp.EnterPluginModuleState();
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  theApp.LeavePluginModuleState();
  // Cancelling the sheet does not take the users back out of the page's data, so they can still be
  // counted here. Whoever cancels must discard the sheet, not reuse it.
  EXPECT_EQ(sheet.m_userRights.GetUserCount(), 4);
  ASSERT_NE(sheet.m_userRights.FindUser(u"bob@example.com"), nullptr);
  EXPECT_EQ(HostWideStringArrayGetSize(sheet.m_userRights.FindUser(u"bob@example.com")->rights), 0);
  EXPECT_EQ(HostWideStringArrayGetSize(sheet.m_userRights.FindUser(u"alice@example.com")->rights), 1)
      << "a user named again keeps the rights it had";
  EXPECT_NE(sheet.m_userRights.FindAnyone(), nullptr);
  EXPECT_EQ(sheet.m_userRights.FindUser(u"dave@example.com"), nullptr);
}

// The editor's pages write their values into their boxes when they are made,
// which tells EN_CHANGE as typing would. The sheet does not know a page that
// is still being made, as on Windows, so Apply stays off until the user
// changes something.
TEST_F(TemplateWizardTest, TheEditorsPagesAreUnchangedUntilTheUserChangesThem) {
  constexpr int kRequestAddress = 1052, kDays = 1058;
  XrmlText t;
  RightsTemplateRecord tpl;
  ASSERT_EQ(tpl.LoadFromText(t.Wide().c_str()), 0);
  CPolicyTemplateEditSheet sheet(u"Edit", nullptr, 0);
  sheet.LoadTemplate(&tpl);
  // Set after LoadTemplate, which fills the pages from the template and would overwrite these
  // values.
  sheet.m_userRights.m_requestPermission = 1;
  sheet.m_userRights.m_requestAddress = u"mailto:owner@example.com";
  sheet.m_expiration.m_mode = CExpirationPolicyEditPage::kExpiresAfterDays;
  sheet.m_expiration.m_days = 3;
  sheet.m_expiration.m_reverify = 1;
  sheet.m_expiration.m_reverifyDays = 7;
  sheet.m_extendPolicy.m_values.openCheck = 1;
  sheet.m_extendPolicy.m_values.openCount = u"5";
  sheet.m_extendPolicy.m_values.pageCheck = 1;
  sheet.m_extendPolicy.m_values.pages = u"1-3";
  qw::QueueDialogScript(qw::kPropertySheetTemplate, [&](qw::DialogUser& user) {
    // A page is made when its tab is first opened, so each step here fills the boxes of a new page
    // and gives it the chance to report a change by mistake.
    for (int tab : {1, 2, 3}) {
      EXPECT_TRUE(user.ClickTab(IDC_TABCONTROL, tab));
      EXPECT_FALSE(user.IsEnabled(IDC_APPLY_BUTTON)) << "tab " << tab;
    }
    // Going back proves that the boxes really received their values. With empty boxes the checks
    // in the loop would prove nothing.
    EXPECT_TRUE(user.ClickTab(IDC_TABCONTROL, 2));
    EXPECT_EQ(user.Text(kDays), u"3");
    EXPECT_TRUE(user.ClickTab(IDC_TABCONTROL, 1));
    EXPECT_EQ(user.Text(kRequestAddress), u"mailto:owner@example.com");
    // The first change made by the user has to turn Apply on. It would stay off if a page
    // suppressed change notices for good and not only while it is being made.
    EXPECT_TRUE(user.Type(kRequestAddress, u"mailto:boss@example.com"));
    EXPECT_TRUE(user.IsEnabled(IDC_APPLY_BUTTON));
    EXPECT_TRUE(user.Cancel());
  });
  theApp.EnterPluginModuleState();
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  theApp.LeavePluginModuleState();
}

// What the editor's OK refuses on the users page, with the message.
TEST_F(TemplateWizardTest, TheUsersPageRefusesAnIncompleteListOrRequestAddress) {
  constexpr int kRequest = 1051, kAddress = 1052;
  struct Case {
    const char* what;
    // Null stands for a user added without a right, which the page must refuse to accept.
    std::vector<std::pair<const WCHAR*, const WCHAR*>> users;  // id, right (null: none)
    int request;
    const char16_t* address;
    const char16_t* message;  // null: accepted
    UINT flags;
  };
  // Shared by the cases whose address is filled in but malformed; a blank one has a message of its
  // own.
  const char16_t* invalid =
      u"The email address you entered is invalid. Email addresses must be in the following format: "
      u"someone@example.com, .edu or .org. Please check your email address and try again.";
  // After a leading mailto: the text is split at semicolons. In the list with the empty piece, a
  // and b are valid addresses and the empty pieces are passed over, so it is accepted. mailto:
  // alone leaves no address, and nobody has no domain, so both are refused. Without mailto: the
  // text has to be a web address, which ftp is not.
  const Case cases[] = {
      {"no user", {}, 0, u"", u"You must add at least one user to the Rights Template.", MB_ICONEXCLAMATION},
      {"a user without rights", {{u"alice@example.com", u"VIEW"}, {u"bob@example.com", nullptr}}, 0, u"",
       u"Some users or groups have not been granted rights. You have to grant every user on the list at least one "
       u"right.",
       MB_ICONEXCLAMATION},
      {"a blank request address", {{u"alice@example.com", u"VIEW"}}, 1, u"   ",
       u"The 'User can request additional permissions from' field must be filled in order to proceed.",
       MB_ICONINFORMATION},
      {"mailto: alone", {{u"alice@example.com", u"VIEW"}}, 1, u"mailto:", invalid, MB_ICONEXCLAMATION},
      {"a mailto: list with an entry that is no address", {{u"alice@example.com", u"VIEW"}}, 1,
       u"mailto:a@example.com;nobody", invalid, MB_ICONEXCLAMATION},
      {"an address that is no web address", {{u"alice@example.com", u"VIEW"}}, 1, u"ftp://example.com/ask", invalid,
       MB_ICONEXCLAMATION},
      {"two addresses with an empty piece and a trailing ;", {{u"alice@example.com", u"VIEW"}}, 1,
       u" mailto:a@example.com;;b@example.com; ", nullptr, 0},
      {"a web address", {{u"alice@example.com", u"VIEW"}}, 1, u"https://example.com/ask", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host().ClearMessageBoxes();
    XrmlText t;
    RightsTemplateRecord tpl;
    ASSERT_EQ(tpl.LoadFromText(t.Wide().c_str()), 0);
    CPolicyTemplateEditSheet sheet(u"Edit", nullptr, 0);
    sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;
    sheet.LoadTemplate(&tpl);
    if (c.message) host().QueueMessageBoxAnswer({IDOK, false});
    qw::QueueDialogScript(qw::kPropertySheetTemplate, [&](qw::DialogUser& user) {
      EXPECT_TRUE(user.ClickTab(IDC_TABCONTROL, 1));
      // Remove every user, then add those of the case.
      for (const auto& item : user.ListItems(1048)) {
        // The loop walks the names as read at its start and picks each by its text, so it does not
        // matter that rows move up as others are removed.
        EXPECT_TRUE(user.ChooseInList(1048, item));
        EXPECT_TRUE(user.Click(1033));
      }
      for (const auto& [id, right] : c.users) {
        // The users go in through the page's own methods while it is on screen, so no add-users
        // dialog opens and no script is needed for one.
        if (right)
          AddUserWithRights(sheet.m_userRights, id, {right});
        else
          sheet.m_userRights.AddUsers(id);
      }
      if (c.request) {
        EXPECT_TRUE(user.SetChecked(kRequest, true));
        EXPECT_TRUE(user.Type(kAddress, c.address));
      }
      EXPECT_TRUE(user.Ok());
      EXPECT_EQ(user.Ended(), c.message == nullptr);
      if (!user.Ended()) {
        // Only a refused OK reaches this line; an accepted one has ended the sheet already.
        EXPECT_TRUE(user.Cancel());
      }
    });
    theApp.EnterPluginModuleState();
    const INT_PTR result = sheet.DoModal();
    theApp.LeavePluginModuleState();
    EXPECT_EQ(result, c.message ? IDCANCEL : IDOK);
    if (c.message) {
      ASSERT_EQ(host().MessageBoxes().size(), 1u);
      EXPECT_EQ(host().MessageBoxes()[0].text, c.message);
      EXPECT_EQ(host().MessageBoxes()[0].flags, c.flags);
    } else {
      EXPECT_TRUE(host().MessageBoxes().empty());
      // Only the blanks at the two ends go. The doubled semicolon and the last one stay as typed,
      // though the check passes over the empty pieces.
      EXPECT_EQ(sheet.m_userRights.m_requestAddress, std::u16string(qw::Trim(c.address))) << "kept without its blanks";
    }
  }
}

// A new wizard offers the default watermark profile when its file is there
// and is a profile.
TEST_F(TemplateWizardTest, ANewWizardOffersTheDefaultWatermarkProfileWhenItIsThere) {
  std::u16string folder;
  ASSERT_EQ(GetWatermarkFolder(&folder), S_OK);
  // The folder comes with its closing separator, so none is added. The file's name without its
  // extension is also the profile name expected at the end.
  const std::u16string file = folder + u"Watermark Template.xml";
  DeleteFileW(file.c_str());
  {
    // The profile is looked for while a sheet and its pages are made, so each state of the file
    // needs a new sheet.
    CPolicyTemplateCreateSheet sheet(u"Create Policy Template Wizard", nullptr, 0);
    sheet.AddPages();
    EXPECT_EQ(sheet.m_extendPolicy.m_watermark, 0) << "no profile file";
  }
  // Not a profile.
  ASSERT_EQ(WriteWholeFile(file.c_str(), CREATE_ALWAYS, u"<notes/>", 16, TRUE), S_OK);
  {
    // The file now holds the eight characters of <notes/>, 16 bytes in UTF-16. It is readable text
    // but no profile, so being present is not enough to switch the watermark on.
    CPolicyTemplateCreateSheet sheet(u"Create Policy Template Wizard", nullptr, 0);
    sheet.AddPages();
    EXPECT_EQ(sheet.m_extendPolicy.m_watermark, 0) << "not a profile";
  }
  // The plug-in's own default profile, as it installs it.
  HMODULE module = GetPluginInstanceHandle();
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1090), u"WATERMARK");
  ASSERT_NE(found, nullptr);
  const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
  const DWORD size = SizeofResource(module, found);
  // More than two bytes are needed, because the next step skips two and subtracts them from an
  // unsigned size, which would wrap round for a smaller one.
  ASSERT_GT(size, 2u);
  // The first two bytes are skipped because the last argument makes WriteWholeFile put a
  // byte-order mark of its own in front. Passing the whole resource would leave two marks.
  ASSERT_EQ(WriteWholeFile(file.c_str(), CREATE_ALWAYS, bytes + 2, size - 2, TRUE), S_OK);
  CPolicyTemplateCreateSheet sheet(u"Create Policy Template Wizard", nullptr, 0);
  sheet.AddPages();
  EXPECT_EQ(sheet.m_extendPolicy.m_watermark, 1);
  EXPECT_EQ(sheet.m_extendPolicy.m_watermarkName, u"Watermark Template");
  EXPECT_FALSE(sheet.m_extendPolicy.m_watermarkValue.empty());
  // The profile lies outside the templates folder, so the fixture does not remove it, and later
  // wizards would start with its watermark switched on.
  DeleteFileW(file.c_str());
}

// A template's file is named after its id, so a text must have the exact form of a GUID before it
// may become part of a path. Braces are optional but must come in pairs, and letter case does not
// matter. Each refused text breaks one rule: it is empty, is a path, lacks the closing brace, has
// a G among the hex digits, or has a plus sign where a hyphen belongs.
TEST(TemplateIds, OnlyGuidsNameTemplateFiles) {
  EXPECT_TRUE(IsGuidText(u"{5A1E0001-0000-4000-8000-000000000001}"));
  EXPECT_TRUE(IsGuidText(u"5a1e0001-0000-4000-8000-00000000000f"));
  EXPECT_FALSE(IsGuidText(u""));
  EXPECT_FALSE(IsGuidText(u"..\\..\\evil"));
  EXPECT_FALSE(IsGuidText(u"{5A1E0001-0000-4000-8000-000000000001"));
  EXPECT_FALSE(IsGuidText(u"{5A1E0001-0000-4000-8000-00000000000G}"));
  EXPECT_FALSE(IsGuidText(u"{5A1E0001+0000-4000-8000-000000000001}"));
}

}  // namespace
