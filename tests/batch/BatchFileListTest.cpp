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
#include "win32/commctrl.h"
#include "win32/dialog_user.h"
#include "win32/diagnostics.h"
#include "win32/input.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace {

namespace fs = std::filesystem;

constexpr UINT kAddFilesTemplate = 1230;
constexpr int kList = 22133;
using Rows = std::vector<std::vector<std::u16string>>;

std::u16string Win(const std::string& native) { return qw::NativePathToWin(native); }

void WriteBytes(const std::string& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(size, 'x');
}

// The batch dialog's template with a bare list in it: no owner, so the
// list's own behaviour alone.
class ListDialog : public CDialog {
 public:
  ListDialog() : CDialog(kAddFilesTemplate) {}
  kiv::xlistctrl list;
  std::function<void(ListDialog&)> onInit;

 protected:
  void DoDataExchange(CDataExchange* pDX) override {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, kList, list);
  }
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    for (const char16_t* title : {u"Name", u"Location", u"Size", u"Modified"})
      list.InsertColumn(list.GetHeaderCtrl()->GetItemCount(), title, LVCFMT_LEFT, 80);
    if (onInit) onInit(*this);
    return TRUE;
  }
};

class BatchFileListTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    qw::ClearDialogRecords();
    dir_ = qtest::MakeScratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    for (const qw::DialogRecord& r : qw::DialogRecords()) {
      EXPECT_FALSE(r.unexpected) << r.templateId;
      EXPECT_FALSE(r.leftOpen) << r.templateId;
    }
    qw::ClearDialogScripts();
    qtest::PluginTest::TearDown();
  }

  // Runs the dialog: `init` fills the list, `script` is the user.
  static void Run(std::function<void(ListDialog&)> init, qw::DialogScript script) {
    ListDialog dialog;
    dialog.onInit = std::move(init);
    qw::QueueDialogScript(static_cast<int>(kAddFilesTemplate), [script](qw::DialogUser& user) {
      script(user);
      user.Cancel();
    });
    dialog.DoModal();
  }

  static std::vector<std::u16string> Names(const Rows& rows) {
    std::vector<std::u16string> names;
    for (const auto& row : rows) names.push_back(row.at(0));
    return names;
  }

  std::string dir_;
};

TEST_F(BatchFileListTest, FiltersTestWholeExtensionsLiterallyInAnyCase) {
  struct Case {
    const char16_t* include;
    const char16_t* exclude;
    const char* file;
    bool added;
  };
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
    int row = -2;
    Run(
        [&](ListDialog& d) {
          d.list.m_includeFilter = c.include;
          d.list.m_excludeFilter = c.exclude;
          row = d.list.AddFile(Win(path));
        },
        [&](qw::DialogUser& user) { EXPECT_EQ(user.ListViewRows(kList).size(), c.added ? 1u : 0u); });
    EXPECT_EQ(row >= 0, c.added);
    fs::remove(path);
  }
}

TEST_F(BatchFileListTest, AFileRowShowsNameLocationSizeAndDateInTheUsersForm) {
  fs::create_directories(dir_ + "/folder");
  const std::string path = dir_ + "/folder/report.pdf";
  WriteBytes(path, 1536);
  Run(
      [&](ListDialog& d) {
        d.list.m_uiLanguage = 49033;
        d.list.AddFile(Win(path));
        d.list.AddFile(Win(dir_ + "/folder/missing.pdf"));
        d.list.AddTextRow(u"a text row");
      },
      [&](qw::DialogUser& user) {
        const Rows rows = user.ListViewRows(kList);
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[0][0], u"report.pdf");
        EXPECT_EQ(rows[0][1], Win(dir_ + "/folder"));
        EXPECT_EQ(rows[0][2], u"1.50 KB");
        EXPECT_EQ(rows[0][3], FormatModifiedDate(Win(path), 49033));
        EXPECT_EQ(rows[0][3].back(), u' ') << "this language's dates end with a blank";
        // A file that is not there: no size, the time origin as its date.
        EXPECT_EQ(rows[1][0], u"missing.pdf");
        EXPECT_EQ(rows[1][2], u"");
        EXPECT_EQ(rows[2][0], u"a text row");
        EXPECT_EQ(rows[2][1], u"a text row");
      });
}

TEST_F(BatchFileListTest, SortingByAColumnUsesLogicalOrderAndSizesByTheirBytes) {
  // Sizes of 900 bytes, 1.5 KB, 2 MB and 3 GB (the large ones sparse).
  const std::vector<std::pair<std::string, uintmax_t>> files = {
      {"file10.pdf", 2u << 20}, {"file2.pdf", 900}, {"File1.pdf", 3ull << 30}, {"file2b.pdf", 1536}};
  for (const auto& [name, size] : files) {
    std::ofstream(dir_ + "/" + name).close();
    fs::resize_file(dir_ + "/" + name, size);
  }
  Run(
      [&](ListDialog& d) {
        for (const auto& file : files) d.list.AddFile(Win(dir_ + "/" + file.first));
      },
      [&](qw::DialogUser& user) {
        user.ClickColumn(kList, 0);
        EXPECT_EQ(Names(user.ListViewRows(kList)),
                  (std::vector<std::u16string>{u"File1.pdf", u"file2.pdf", u"file2b.pdf", u"file10.pdf"}));
        user.ClickColumn(kList, 0);
        EXPECT_EQ(Names(user.ListViewRows(kList)),
                  (std::vector<std::u16string>{u"file10.pdf", u"file2b.pdf", u"file2.pdf", u"File1.pdf"}));
        user.ClickColumn(kList, 2);
        const Rows bySize = user.ListViewRows(kList);
        std::vector<std::u16string> sizes;
        for (const auto& row : bySize) sizes.push_back(row[2]);
        EXPECT_EQ(sizes, (std::vector<std::u16string>{u"900 bytes", u"1.50 KB", u"2.00 MB", u"3.00 GB"}));
        // The header shows the direction on the sort column only.
        HWND header = reinterpret_cast<HWND>(SendMessageW(user.Item(kList), LVM_GETHEADER, 0, 0));
        for (int column = 0; column < 4; ++column) {
          HDITEMW item{};
          item.mask = HDI_FORMAT;
          SendMessageW(header, HDM_GETITEMW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&item));
          EXPECT_EQ((item.fmt & HDF_SORTUP) != 0, column == 2) << column;
          EXPECT_EQ(item.fmt & HDF_SORTDOWN, 0) << column;
        }
      });
  // Two texts of one size are equal, whatever their unit's case.
  EXPECT_EQ(kiv::xlistctrl::CompareRowTexts(u"1.5 KB", u"1536", 2), 0);
  EXPECT_EQ(kiv::xlistctrl::CompareRowTexts(u"2 mb", u"2.00 MB", 2), 0);
  EXPECT_LT(kiv::xlistctrl::CompareRowTexts(u"999 KB", u"1 MB", 2), 0);
}

TEST_F(BatchFileListTest, SelectedRowsMoveAsOneBlock) {
  struct Case {
    const char* what;
    std::vector<int> selected;
    std::function<bool(kiv::xlistctrl&)> move;
    bool moved;
    std::vector<std::u16string> order;
  };
  auto to = [](int target) { return [target](kiv::xlistctrl& l) { return l.MoveSelectedItems(target); }; };
  auto down = [](kiv::xlistctrl& l) { return l.MoveSelectionDown(); };
  auto up = [](kiv::xlistctrl& l) { return l.MoveSelectionUp(); };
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
    bool moved = !c.moved;
    std::vector<int> selectedAfter;
    Run(
        [&](ListDialog& d) {
          for (int i = 0; i < 6; ++i) d.list.AddTextRow(qw::Utf8ToWide(std::to_string(i)));
          for (int row : c.selected) d.list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
          moved = c.move(d.list);
          selectedAfter = d.list.SelectedRows();
        },
        [&](qw::DialogUser& user) { EXPECT_EQ(Names(user.ListViewRows(kList)), c.order); });
    EXPECT_EQ(moved, c.moved);
    EXPECT_EQ(selectedAfter.size(), c.selected.size()) << "the moved rows stay selected";
  }
}

TEST_F(BatchFileListTest, DeleteAndSelectAllFromTheKeyboard) {
  struct Case {
    const char* what;
    std::vector<int> selected;
    UINT key;
    bool control;
    std::vector<std::u16string> rows;
    std::vector<int> selectedAfter;
  };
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
    kiv::xlistctrl* list = nullptr;
    Run(
        [&](ListDialog& d) {
          list = &d.list;
          for (int i = 0; i < 6; ++i) d.list.AddTextRow(qw::Utf8ToWide(std::to_string(i)));
          for (int row : c.selected) d.list.SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
        },
        [&](qw::DialogUser& user) {
          if (c.control) qw::HoldKey(VK_CONTROL, true);
          user.PressKeyOn(kList, c.key);
          qw::HoldKey(VK_CONTROL, false);
          EXPECT_EQ(Names(user.ListViewRows(kList)), c.rows);
          selectedAfter = list->SelectedRows();
        });
    EXPECT_EQ(selectedAfter, c.selectedAfter);
  }
}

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
  FindFilesRecursive(Win(dir_ + "/tree"), u"|pdf|.txt|", found);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::u16string>{Win(dir_ + "/tree/sub/deeper/w.pdf"), Win(dir_ + "/tree/sub/y.txt"),
                                                Win(dir_ + "/tree/x.PDF")}));
  // No words: every file (a name without extension too).
  std::vector<std::u16string> every;
  FindFilesRecursive(Win(dir_ + "/tree") + u"\\", u"", every);
  EXPECT_EQ(every.size(), 5u);
  // A folder that is not there gives nothing.
  std::vector<std::u16string> none;
  FindFilesRecursive(Win(dir_ + "/absent"), u"pdf", none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
