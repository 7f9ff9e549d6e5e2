// The batch file list in the batch dialog's template, driven by the
// scripted user: extension filters taken literally, the columns of a file
// row, sorting in the shell's logical order and by size, moving the
// selected rows as one block, deleting and selecting from the keyboard;
// and the folder scan under it, which follows no link to a folder.
#include "batch/BatchFileList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "StateDir.h"
#include "batch/FileScan.h"
#include "mfc/afxwin.h"
#include "win32/clipboard.h"
#include "win32/commctrl.h"
#include "win32/dialog_user.h"
#include "win32/diagnostics.h"
#include "win32/dragdrop.h"
#include "win32/input.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

// The one id serves both the dialog's constructor and the queued script, which is looked up by
// template id; with different numbers the script would never meet its dialog and DoModal would
// have no user.
constexpr UINT kAddFilesTemplate = 1230;
// The control id inside that template. DDX_Control binds the list object to it, and the scripted
// user names the list by it.
constexpr int kList = 22133;
using Rows = std::vector<std::vector<std::u16string>>;

std::u16string Win(const std::string& native) { return qw::NativePathToWin(native); }

// Replaces a file that is already there. The tests look only at name and size, so the content is
// filler.
void WriteBytes(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(size, 'x');
}

// An owner that counts what a drop added.
struct DropOwner {
  // -1 means that the callback never ran, which the drop cases keep apart from 0, a callback that
  // reported no added file.
  int added = -1;
};

// The batch dialog's template with the list in it, without an owner unless
// a test sets one: the list's own behaviour.
class ListDialog : public CDialog {
 public:
  ListDialog() : CDialog(kAddFilesTemplate) {}
  kiv::CKZ_ListCtrl<DropOwner> list;
  // Fills the list from inside OnInitDialog, the first moment at which the control has a window
  // and its columns.
  std::function<void(ListDialog&)> onInit;

 protected:
  void DoDataExchange(CDataExchange* pDX) override {
    CDialog::DoDataExchange(pDX);
    // Attaches `list` to the template's control. This runs through the base class's OnInitDialog,
    // so `list` has no window before that call.
    DDX_Control(pDX, kList, list);
  }
  BOOL OnInitDialog() override {
    // Has to come first: the base call runs the data exchange that gives `list` its window, and
    // InsertColumn below needs one.
    CDialog::OnInitDialog();
    // The order fixes the column numbers the tests use: 0 name, 1 location, 2 size, 3 modified.
    // Inserting at the header's current count appends each title behind the one before.
    for (const char16_t* title : {u"Name", u"Location", u"Size", u"Modified"})
      list.InsertColumn(list.GetHeaderCtrl()->GetItemCount(), title, LVCFMT_LEFT, 80);
    // Run may be handed an empty function, as in the refused text drag, and calling an empty
    // std::function would throw.
    if (onInit) onInit(*this);
    return TRUE;
  }
};

// Gives each test its own scratch folder and a clean dialog record. What the dialogs did is judged
// in TearDown, so a test body need not check for dialogs nobody scripted or left open.
class BatchFileListTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    // Without this, TearDown would also judge dialogs recorded by earlier tests in the same
    // process.
    qw::ClearDialogRecords();
    dir_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    for (const qw::DialogRecord& r : qw::DialogRecords()) {
      EXPECT_FALSE(r.unexpected) << r.templateId;
      EXPECT_FALSE(r.leftOpen) << r.templateId;
    }
    // A script still queued after a failed test would otherwise answer the next test's dialog,
    // since the tests share one template id.
    qw::ClearDialogScripts();
    qtest::PluginTest::TearDown();
  }

  // Runs the dialog: `init` fills the list, `script` is the user.
  static void Run(std::function<void(ListDialog&)> init, qw::DialogScript script) {
    // DoModal returns only after the script has cancelled the dialog, so callers may capture their
    // locals by reference in both functions. The list is destroyed when Run returns; whatever a
    // test wants from it must be read inside `init` or `script`.
    ListDialog dialog;
    dialog.onInit = std::move(init);
    // Queued before DoModal because that call blocks until the dialog closes. The Cancel stands
    // outside the test's own script, so an ASSERT that returns early from the script still lets
    // the dialog end.
    qw::QueueDialogScript(static_cast<int>(kAddFilesTemplate), [script](qw::DialogUser& user) {
      script(user);
      user.Cancel();
    });
    dialog.DoModal();
  }

  static std::vector<std::u16string> Names(const Rows& rows) {
    std::vector<std::u16string> names;
    // at() throws for a row without columns, where operator[] would be undefined.
    for (const auto& row : rows) names.push_back(row.at(0));
    return names;
  }

  std::string dir_;
};

// Each case puts one file on disk, offers it to a list with the given filters, and checks the
// result twice: by the row AddFile returns and by the rows the user sees.
TEST_F(BatchFileListTest, FiltersTestWholeExtensionsLiterallyInAnyCase) {
  struct Case {
    const char16_t* include;
    const char16_t* exclude;
    const char* file;
    bool added;
  };
  // A filter word has to fit the whole extension: "*.doc" refuses c.docx, and "*.pdf" refuses
  // d.pd. An empty include filter lets j.txt and k.anything in, and an exclude filter refuses only
  // what it lists.
  const std::vector<Case> cases = {
      {u"*.pdf;*.ppdf;*.doc", u"", "a.pdf", true},
      {u"*.pdf;*.ppdf;*.doc", u"", "A.PDF", true},
      {u"*.pdf;*.ppdf;*.doc", u"", "b.ppdf", true},
      {u"*.pdf;*.ppdf;*.doc", u"", "c.docx", false},
      {u"*.pdf;*.ppdf;*.doc", u"", "d.pd", false},
      // Characters special to patterns are only characters.
      {u"*.pdf;*.ppdf;*.doc", u"", "e.p.f", false},
      {u"*.pdf;*.(doc)", u"", "f.(doc", false},
      {u"*.pdf;*.(doc)", u"", "g.doc", true},
      {u"*.c++;*.pdf", u"", "h.c", true},
      {u"", u"*.exe", "i.exe", false},
      {u"", u"*.exe", "j.txt", true},
      {u"", u"", "k.anything", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_ + "/" + c.file;
    WriteBytes(path, 10);
    // Starts below zero, so that only a row index returned by AddFile counts as added in the check
    // after the dialog.
    int row = -2;
    Run(
        [&](ListDialog& d) {
          d.list.m_includeFilter = c.include;
          d.list.m_excludeFilter = c.exclude;
          row = d.list.AddFile(Win(path));
        },
        [&](qw::DialogUser& user) { EXPECT_EQ(user.ListViewRows(kList).size(), c.added ? 1u : 0u); });
    EXPECT_EQ(row >= 0, c.added);
    // Leaves the folder empty for the next case, whose name may differ only in case, as A.PDF does
    // from a.pdf.
    fs::remove(path);
  }
}

// Three kinds of row are compared: a file that exists, a path with no file behind it, and a plain
// text row. All three are kept in the list, in the order they were added.
TEST_F(BatchFileListTest, AFileRowShowsNameLocationSizeAndDateInTheUsersForm) {
  fs::create_directories(dir_ + "/folder");
  const std::string path = dir_ + "/folder/report.pdf";
  // 1536 bytes are 1.5 times 1024, which the size column has to show as "1.50 KB".
  WriteBytes(path, 1536);
  Run(
      [&](ListDialog& d) {
        // The same number goes to FormatModifiedDate in the check below, so the shown and the
        // expected date are built for one language.
        d.list.m_uiLanguage = 49033;
        d.list.AddFile(Win(path));
        d.list.AddFile(Win(dir_ + "/folder/missing.pdf"));
        d.list.AddTextRow(u"a text row");
      },
      [&](qw::DialogUser& user) {
        const Rows rows = user.ListViewRows(kList);
        // An ASSERT, because the lines after it index up to rows[2].
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0][0], u"report.pdf");
        EXPECT_EQ(rows[0][1], Win(dir_ + "/folder"));
        EXPECT_EQ(rows[0][2], u"1.50 KB");
        // The expected date is computed from the file, since its modification time is the moment
        // the test ran.
        EXPECT_EQ(rows[0][3], FormatModifiedDate(Win(path), 49033));
        EXPECT_EQ(rows[0][3].back(), u' ') << "this language's dates end with a blank";
        // A file that is not there: no size, the time origin as its date.
        EXPECT_EQ(rows[1][0], u"missing.pdf");
        EXPECT_EQ(rows[1][2], u"");
        EXPECT_EQ(rows[2][0], u"a text row");
        // AddTextRow puts its one text into the location column as well as the name column.
        EXPECT_EQ(rows[2][1], u"a text row");
      });
}

// Clicks the column headers as a user would and reads the rows back. The files are added in an
// order that is sorted neither by name nor by size, so that each click has to move rows.
TEST_F(BatchFileListTest, SortingByAColumnUsesLogicalOrderAndSizesByTheirBytes) {
  // Sizes of 900 bytes, 1.5 KB, 2 MB and 3 GB (the large ones sparse).
  const std::vector<std::pair<std::string, uintmax_t>> files = {
      {"file10.pdf", 2u << 20}, {"file2.pdf", 900}, {"File1.pdf", 3ull << 30}, {"file2b.pdf", 1536}};
  // The file is created empty and then stretched with resize_file, so no gigabytes are written.
  // 3ull << 30 is 3221225472, more than a signed 32-bit number holds, so the sort must use a wider
  // type.
  for (const auto& [name, size] : files) {
    std::ofstream(dir_ + "/" + name).close();
    fs::resize_file(dir_ + "/" + name, size);
  }
  Run(
      [&](ListDialog& d) {
        for (const auto& file : files) d.list.AddFile(Win(dir_ + "/" + file.first));
      },
      [&](qw::DialogUser& user) {
        // The first click sorts upwards. The digits count as a number, so file2 precedes file10,
        // and the capital in File1.pdf makes no difference.
        user.ClickColumn(kList, 0);
        EXPECT_EQ(Names(user.ListViewRows(kList)),
                  (std::vector<std::u16string>{u"File1.pdf", u"file2.pdf", u"file2b.pdf", u"file10.pdf"}));
        // A second click on the same column turns the order round.
        user.ClickColumn(kList, 0);
        EXPECT_EQ(Names(user.ListViewRows(kList)),
                  (std::vector<std::u16string>{u"file10.pdf", u"file2b.pdf", u"file2.pdf", u"File1.pdf"}));
        // Another column starts upwards again, although the name column was last sorted downwards.
        // Compared as text, "1.50 KB" would come before "900 bytes"; by bytes, 900 comes before
        // 1536.
        user.ClickColumn(kList, 2);
        const Rows bySize = user.ListViewRows(kList);
        std::vector<std::u16string> sizes;
        for (const auto& row : bySize) sizes.push_back(row[2]);
        EXPECT_EQ(sizes, (std::vector<std::u16string>{u"900 bytes", u"1.50 KB", u"2.00 MB", u"3.00 GB"}));
        // The header shows the direction on the sort column only.
        HWND header = reinterpret_cast<HWND>(SendMessageW(user.Item(kList), LVM_GETHEADER, 0, 0));
        // Column 0 carried the arrow until the last click, so this also proves that the old mark
        // is taken away.
        for (int column = 0; column < 4; ++column) {
          HDITEMW item{};
          // With HDI_FORMAT alone only item.fmt is filled in; the other members keep their zeros.
          item.mask = HDI_FORMAT;
          SendMessageW(header, HDM_GETITEMW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&item));
          EXPECT_EQ((item.fmt & HDF_SORTUP) != 0, column == 2) << column;
          EXPECT_EQ(item.fmt & HDF_SORTDOWN, 0) << column;
        }
      });
  // Two texts of one size are equal, whatever their unit's case.
  EXPECT_EQ(kiv::xlistctrl::CompareRowTexts(u"1.5 KB", u"1536", 2), 0);
  EXPECT_EQ(kiv::xlistctrl::CompareRowTexts(u"2 mb", u"2.00 MB", 2), 0);
  // 1 MB is 1024 KB and so more than 999 KB, while a comparison of the digits alone would put 999
  // after 1.
  EXPECT_LT(kiv::xlistctrl::CompareRowTexts(u"999 KB", u"1 MB", 2), 0);
}

// Every case starts from rows "0" to "5", whose texts are their first positions, so the expected
// order reads directly as where each row went.
TEST_F(BatchFileListTest, SelectedRowsMoveAsOneBlock) {
  struct Case {
    const char* what;
    std::vector<int> selected;
    std::function<bool(kiv::xlistctrl&)> move;
    bool moved;
    std::vector<std::u16string> order;
  };
  // The target is a row index counted before the move; -1 stands for the space below the last row.
  auto to = [](int target) { return [target](kiv::xlistctrl& l) { return l.MoveSelectedItems(target); }; };
  auto down = [](kiv::xlistctrl& l) { return l.MoveSelectionDown(); };
  auto up = [](kiv::xlistctrl& l) { return l.MoveSelectionUp(); };
  // With rows 1 and 3 dragged onto 4, the rest is 0 2 4 5 and the block lands behind 4, giving 0 2
  // 4 1 3 5. Onto row 0, above the selection, it lands in front. Rows 1 and 5 onto 3 lie on both
  // sides of the target and land behind it: 0 2 3 1 5 4. Moving down or up steps past the
  // neighbour of the block's outer row, and scattered rows close up.
  const std::vector<Case> cases = {
      {"onto row 4", {1, 3}, to(4), true, {u"0", u"2", u"4", u"1", u"3", u"5"}},
      {"onto row 5", {1, 3}, to(5), true, {u"0", u"2", u"4", u"5", u"1", u"3"}},
      {"onto row 0", {1, 3}, to(0), true, {u"1", u"3", u"0", u"2", u"4", u"5"}},
      {"below the last row", {1, 3}, to(-1), true, {u"0", u"2", u"4", u"5", u"1", u"3"}},
      {"around the target", {1, 5}, to(3), true, {u"0", u"2", u"3", u"1", u"5", u"4"}},
      {"down", {1, 3}, down, true, {u"0", u"2", u"4", u"1", u"3", u"5"}},
      {"up", {1, 3}, up, true, {u"1", u"3", u"0", u"2", u"4", u"5"}},
      {"down from the last row", {5}, down, false, {u"0", u"1", u"2", u"3", u"4", u"5"}},
      {"up from the first row", {0}, up, false, {u"0", u"1", u"2", u"3", u"4", u"5"}},
      {"onto itself", {2}, to(2), false, {u"0", u"1", u"2", u"3", u"4", u"5"}},
      {"nothing selected", {}, to(3), false, {u"0", u"1", u"2", u"3", u"4", u"5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as the opposite of the expected value, so a move that never ran fails the check.
    bool moved = !c.moved;
    std::vector<int> selectedAfter;
    Run(
        [&](ListDialog& d) {
          for (int i = 0; i < 6; ++i) d.list.AddTextRow(qw::Utf8ToWide(std::to_string(i)));
          for (int row : c.selected) d.list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
          moved = c.move(d.list);
          // Read here because the list's window is gone once Run returns.
          selectedAfter = d.list.SelectedRows();
        },
        [&](qw::DialogUser& user) { EXPECT_EQ(Names(user.ListViewRows(kList)), c.order); });
    EXPECT_EQ(moved, c.moved);
    // Compares only how many rows are selected; the order check above already shows where they
    // went.
    EXPECT_EQ(selectedAfter.size(), c.selected.size()) << "the moved rows stay selected";
  }
}

// Keys go to the list through the scripted user, so the test covers the control's own key
// handling. The rows and the selection left behind are both checked.
TEST_F(BatchFileListTest, DeleteAndSelectAllFromTheKeyboard) {
  struct Case {
    const char* what;
    std::vector<int> selected;
    UINT key;
    bool control;
    std::vector<std::u16string> rows;
    std::vector<int> selectedAfter;
  };
  // After Delete the row above the first deleted one is selected: without rows 2 and 4 that is row
  // 1. Where there is no row above, it is row 0, and Delete with nothing selected also ends on row
  // 0. The letter A without Ctrl leaves the selection empty.
  const std::vector<Case> cases = {
      {"Delete with rows 2 and 4", {2, 4}, VK_DELETE, false, {u"0", u"1", u"3", u"5"}, {1}},
      {"Delete with row 0", {0}, VK_DELETE, false, {u"1", u"2", u"3", u"4", u"5"}, {0}},
      {"Delete with nothing", {}, VK_DELETE, false, {u"0", u"1", u"2", u"3", u"4", u"5"}, {0}},
      {"Ctrl+A", {}, 'A', true, {u"0", u"1", u"2", u"3", u"4", u"5"}, {0, 1, 2, 3, 4, 5}},
      {"A alone", {}, 'A', false, {u"0", u"1", u"2", u"3", u"4", u"5"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> selectedAfter;
    // Points into the dialog that Run owns, so it may be used only inside the script.
    kiv::xlistctrl* list = nullptr;
    Run(
        [&](ListDialog& d) {
          list = &d.list;
          for (int i = 0; i < 6; ++i) d.list.AddTextRow(qw::Utf8ToWide(std::to_string(i)));
          for (int row : c.selected) d.list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
        },
        [&](qw::DialogUser& user) {
          if (c.control)
            user.PressKeyOn(kList, c.key, {VK_CONTROL});
          else
            user.PressKeyOn(kList, c.key);
          EXPECT_EQ(Names(user.ListViewRows(kList)), c.rows);
          selectedAfter = list->SelectedRows();
        });
    EXPECT_EQ(selectedAfter, c.selectedAfter);
  }
}

// The tree holds files at three depths and two links to folders. Following the first link would
// walk the tree in a circle, and following the second would bring in o.pdf.
TEST_F(BatchFileListTest, TheFolderScanFindsItsExtensionsAtAnyDepthAndFollowsNoLink) {
  fs::create_directories(dir_ + "/tree/sub/deeper");
  WriteBytes(dir_ + "/tree/x.PDF", 1);
  WriteBytes(dir_ + "/tree/sub/y.txt", 1);
  WriteBytes(dir_ + "/tree/sub/deeper/z.pdfx", 1);
  WriteBytes(dir_ + "/tree/sub/deeper/w.pdf", 1);
  WriteBytes(dir_ + "/tree/noextension", 1);
  // A link back up the tree, and one to a folder outside it.
  fs::create_directory_symlink(dir_ + "/tree", dir_ + "/tree/sub/loop");
  fs::create_directories(dir_ + "/outside");
  WriteBytes(dir_ + "/outside/o.pdf", 1);
  fs::create_directory_symlink(dir_ + "/outside", dir_ + "/tree/elsewhere");

  std::vector<std::u16string> found;
  // The word list may have empty entries between bars, and a word may come with or without its
  // dot. x.PDF fits "pdf" in capitals, while z.pdfx does not.
  FindFilesRecursive(Win(dir_ + "/tree"), u"|pdf|.txt|", found);
  // Directory order is not fixed, so the result is sorted before it is compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::u16string>{Win(dir_ + "/tree/sub/deeper/w.pdf"), Win(dir_ + "/tree/sub/y.txt"),
                                                Win(dir_ + "/tree/x.PDF")}));
  // No words: every file (a name without extension too).
  std::vector<std::u16string> every;
  // The folder is given with a closing backslash this time, and the scan has to take both forms.
  FindFilesRecursive(Win(dir_ + "/tree") + u"\\", u"", every);
  // The five are x.PDF, y.txt, z.pdfx, w.pdf and noextension. o.pdf, or a file met twice through
  // the loop, would raise the count.
  EXPECT_EQ(every.size(), 5u);
  // A folder that is not there gives nothing.
  std::vector<std::u16string> none;
  FindFilesRecursive(Win(dir_ + "/absent"), u"pdf", none);
  EXPECT_TRUE(none.empty());
}

// ---- drag and drop

// The list as the user sees it after a first look (the first paint
// registers its drop target).
HWND ShownList(qw::DialogUser& user) {
  user.PointAway();
  return user.Item(kList);
}

// Looks only at the top level of the temporary folder. Callers compare with a list taken earlier,
// so .msg files that were there before do not disturb the test.
std::vector<std::string> TemporaryMail() {
  std::vector<std::string> names;
  std::string native;
  qw::WinPathToNative(qw::TempFolder(), &native);
  for (const auto& e : fs::directory_iterator(native))
    if (e.path().extension() == ".msg") names.push_back(e.path().filename().string());
  return names;
}

// Each case drops one data object on a shown list and checks four things: the effect reported to
// the source, the rows, the count the owner hears, and the mail files written to the temporary
// folder.
TEST_F(BatchFileListTest, DropsOfFilesFoldersAndMailItemsAddWhatTheFiltersLet) {
  fs::create_directories(dir_ + "/tree/sub");
  for (const char* name : {"a.pdf", "b.txt", "c.exe", "noextension", "tree/x.pdf", "tree/sub/y.PDF", "tree/sub/z.doc"})
    WriteBytes(dir_ + "/" + name, 10);
  // Turns names relative to the scratch folder into the data object that a drag from the file
  // manager would carry.
  auto files = [&](std::vector<std::string> names) {
    std::vector<std::u16string> paths;
    for (const std::string& n : names) paths.push_back(Win(dir_ + "/" + n));
    return qw::MakeFileDrop(paths);
  };
  // Attachment.msg, the one item marked false, is not expected as a row or as a file, so three
  // items give two of each.
  const std::vector<qw::MailItem> mail = {{u"Meeting notes.msg", {1, 2, 3}, true},
                                          {u"Budget.msg", {4, 5}, true},
                                          {u"Attachment.msg", {6}, false}};
  struct Case {
    const char* what;
    const char16_t* include;
    std::shared_ptr<qw::DataObject> data;
    DWORD effect;
    std::vector<std::u16string> rows;
    int added;  // what the owner hears; -1: not called
    size_t mailFiles;
  };
  // One file without extension refuses the whole drop, a.pdf included, and the owner is not
  // called. A file the filter merely keeps out is different: c.exe is skipped while its neighbours
  // are added, and a drop in which nothing passes still calls the owner, with 0.
  const std::vector<Case> cases = {
      {"two files", u"*.pdf;*.txt", files({"a.pdf", "b.txt"}), DROPEFFECT_COPY, {u"a.pdf", u"b.txt"}, 2, 0},
      {"a folder's whole tree", u"*.pdf", files({"tree"}), DROPEFFECT_COPY, {u"x.pdf", u"y.PDF"}, 2, 0},
      {"one of two without extension", u"", files({"a.pdf", "noextension"}), DROPEFFECT_NONE, {}, -1, 0},
      {"an excluded and a non-included file", u"*.pdf;*.txt", files({"a.pdf", "c.exe", "b.txt"}), DROPEFFECT_COPY,
       {u"a.pdf", u"b.txt"}, 2, 0},
      {"nothing the filter lets", u"*.txt", files({"a.pdf"}), DROPEFFECT_NONE, {}, 0, 0},
      {"mail items where mail is let in", u"*.msg;*.pdf", qw::MakeMailDrop(mail), DROPEFFECT_COPY,
       {u"Meeting notes.msg", u"Budget.msg"}, 2, 2},
      {"mail items with the batch's filter", u"\t*.pdf;*.ppdf;*.txt;", qw::MakeMailDrop(mail), DROPEFFECT_NONE, {}, -1, 0},
  };
  // The user's clipboard holds text of their own throughout.
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  // The clipboard owns the memory once SetClipboardData takes it, so the test does not free it.
  // GHND zeroes the block, which makes it an ended, empty text.
  SetClipboardData(CF_UNICODETEXT, GlobalAlloc(GHND, 8));
  CloseClipboard();
  const auto clipboard = qw::ClipboardFormats();
  const auto mailBefore = TemporaryMail();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DropOwner owner;
    Run(
        [&](ListDialog& d) {
          d.list.m_includeFilter = c.include;
          // The list keeps a bare pointer, so the owner is declared outside Run and outlives the
          // dialog.
          d.list.Owner_ = &owner;
          d.list.AfterDropCallback = [](DropOwner* o, int added) { o->added = added; };
        },
        [&](qw::DialogUser& user) {
          EXPECT_EQ(qw::DropOn(ShownList(user), c.data, 40, 60), c.effect);
          // Messages posted during the drop are handled before the rows are read.
          user.Pump();
          EXPECT_EQ(Names(user.ListViewRows(kList)), c.rows);
          // While the list lives, its saved mail is on disk; after Run the same folder has to look
          // as it did before the drop.
          EXPECT_EQ(TemporaryMail().size(), mailBefore.size() + c.mailFiles);
        });
    EXPECT_EQ(owner.added, c.added);
    EXPECT_EQ(qw::ClipboardFormats(), clipboard) << "the user's clipboard is never touched";
    EXPECT_EQ(TemporaryMail(), mailBefore) << "the saved mail goes with the list";
  }
  // A drag that offers neither files nor mail items is refused at once.
  auto text = std::make_shared<qw::DataObject>();
  // The letter h and a terminator, in UTF-16 bytes.
  text->Set(CF_UNICODETEXT, {'h', 0, 0, 0});
  Run({}, [&](qw::DialogUser& user) {
    EXPECT_EQ(qw::DropOn(ShownList(user), text, 40, 60), DROPEFFECT_NONE);
    EXPECT_TRUE(user.ListViewRows(kList).empty());
  });
}

// A drag runs as a modal loop inside the begin-drag notification, driven by a queued script. The
// cases drop rows 1 and 3 on the list itself, on its header and on a foreign window.
TEST_F(BatchFileListTest, DraggingRowsReordersThemAndOffersOtherProgramsNothing) {
  // Another program's window that takes any drop and records what it got.
  struct Editor : qw::DropTargetSink {
    std::vector<UINT> offered;
    void DragEnter(qw::DataObject* data, DWORD, POINT, DWORD* effect) override {
      // Remembers the formats on offer, which tell what another program could read from a row
      // drag.
      offered = data->Formats();
      *effect = DROPEFFECT_COPY;
    }
    void DragOver(DWORD, POINT, DWORD* effect) override { *effect = DROPEFFECT_COPY; }
    void DragLeave() override {}
    void Drop(qw::DataObject*, DWORD, POINT, DWORD* effect) override { *effect = DROPEFFECT_COPY; }
  };
  struct Case {
    const char* what;
    std::function<void(qw::DragUser&, HWND list, HWND editor)> drag;
    std::vector<std::u16string> order;
  };
  // LVM_GETITEMRECT reads the kind of rectangle wanted from r.left and then overwrites the whole
  // structure, so LVIR_BOUNDS has to be set again for each call.
  auto rowPoint = [](HWND list, int row, int* x, int* y) {
    RECT r{LVIR_BOUNDS, 0, 0, 0};
    SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r));
    *x = (r.left + r.right) / 2;
    *y = (r.top + r.bottom) / 2;
  };
  const std::vector<Case> cases = {
      {"onto row 4",
       [&](qw::DragUser& d, HWND list, HWND) {
         int x, y;
         rowPoint(list, 4, &x, &y);
         EXPECT_EQ(d.Over(list, x, y), DROPEFFECT_MOVE);
         d.Drop();
       },
       {u"0", u"2", u"4", u"1", u"3", u"5"}},
      {"onto row 0",
       [&](qw::DragUser& d, HWND list, HWND) {
         int x, y;
         rowPoint(list, 0, &x, &y);
         d.Over(list, x, y);
         d.Drop();
       },
       {u"1", u"3", u"0", u"2", u"4", u"5"}},
      {"below the last row",
       [&](qw::DragUser& d, HWND list, HWND) {
         // This point lies under the six rows, and the block goes to the end, as with target -1 in
         // the move test.
         d.Over(list, 20, 240);
         d.Drop();
       },
       {u"0", u"2", u"4", u"5", u"1", u"3"}},
      {"onto the header",
       [&](qw::DragUser& d, HWND list, HWND) {
         EXPECT_EQ(d.Over(list, 20, 5), DROPEFFECT_NONE);
         d.Drop();
       },
       {u"0", u"1", u"2", u"3", u"4", u"5"}},
      {"out to an editor",
       [&](qw::DragUser& d, HWND, HWND editor) {
         // The editor accepts the drop as a copy, and the list still has to keep all its rows in
         // their places.
         d.Over(editor, 5, 5);
         d.Drop();
       },
       {u"0", u"1", u"2", u"3", u"4", u"5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Editor editor;
    HWND editorWindow = CreateWindowExW(0, u"Static", u"editor", WS_POPUP | WS_VISIBLE, 600, 0, 100, 100, nullptr,
                                        nullptr, nullptr, nullptr);
    // The window keeps a pointer to `editor`, so the target is revoked below before either of them
    // goes away.
    ASSERT_TRUE(qw::RegisterDropTargetWindow(editorWindow, &editor));
    Run(
        [&](ListDialog& d) {
          for (int i = 0; i < 6; ++i) d.list.AddTextRow(qw::Utf8ToWide(std::to_string(i)));
          d.list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
          d.list.SetItemState(3, LVIS_SELECTED, LVIS_SELECTED);
        },
        [&](qw::DialogUser& user) {
          HWND list = ShownList(user);
          // Has to be queued before the notification is sent, because SendMessageW returns only
          // when the drag is over.
          qw::QueueDragScript([&](qw::DragUser& d) {
            c.drag(d, list, editorWindow);
          });
          // The list tells its parent that the user began dragging rows.
          NMLISTVIEW begin{};
          begin.hdr.hwndFrom = list;
          begin.hdr.idFrom = kList;
          begin.hdr.code = LVN_BEGINDRAG;
          // begin.iItem stays 0, yet rows 1 and 3 are the ones that move: the drag takes the
          // selection, not the row named in the notification.
          SendMessageW(GetParent(list), WM_NOTIFY, kList, reinterpret_cast<LPARAM>(&begin));
          // Zero shows that the drag really started and used up its script; otherwise the
          // unchanged orders would pass without any drag.
          EXPECT_EQ(qw::PendingDragScripts(), 0u);
          EXPECT_EQ(Names(user.ListViewRows(kList)), c.order);
        });
    if (std::string(c.what) == "out to an editor") {
      // The private row format is the only one on offer, so a foreign program finds no text or
      // files to take.
      ASSERT_EQ(editor.offered.size(), 1u);
      EXPECT_EQ(editor.offered[0], RegisterClipboardFormatW(kiv::kRowDragFormat));
    }
    qw::RevokeDropTargetWindow(editorWindow);
    DestroyWindow(editorWindow);
  }
  // With nothing selected no drag starts.
  Run([](ListDialog& d) { d.list.AddTextRow(u"0"); },
      [&](qw::DialogUser& user) {
        HWND list = ShownList(user);
        NMLISTVIEW begin{};
        begin.hdr.hwndFrom = list;
        begin.hdr.idFrom = kList;
        begin.hdr.code = LVN_BEGINDRAG;
        // No drag script is queued here, so a drag that began anyway would be counted by the check
        // that follows.
        SendMessageW(GetParent(list), WM_NOTIFY, kList, reinterpret_cast<LPARAM>(&begin));
      });
  EXPECT_EQ(qw::UnexpectedDrags(), 0u);
}

}  // namespace
