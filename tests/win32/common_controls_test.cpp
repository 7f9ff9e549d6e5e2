// The window core's common controls and dialogs: menus shown to the scripted
// user, report lists with their header, window frames, scroll bars, the
// message box and the Open, Save As and Color dialogs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "win32/commctrl.h"
#include "win32/commdlg.h"
#include "win32/dialog.h"
#include "win32/dialog_user.h"
#include "win32/files.h"
#include "win32/menu.h"
#include "win32/module.h"
#include "win32/scroll.h"
#include "win32/shobjidl.h"

namespace {

// Each test runs against a visible host window of its own at (50, 50), 400 by 300 pixels. The
// queues of menu and dialog scripts outlive a test, so TearDown turns what is left in them into a
// failure: a test passes only if each script it queued was played and each menu it loaded was
// destroyed.
class CommonControls : public ::testing::Test {
 protected:
  // The records are cleared first because tests read them by index from 0. The menu count is taken
  // here so that TearDown compares against it and not against zero.
  void SetUp() override {
    qw::ClearMenuRecords();
    qw::ClearDialogRecords();
    menus_ = qw::MenuCount();
    host_ = CreateWindowExW(0, u"Static", u"host", WS_POPUP | WS_VISIBLE, 50, 50, 400, 300, nullptr, nullptr, nullptr,
                            nullptr);
  }
  void TearDown() override {
    DestroyWindow(host_);
    EXPECT_EQ(qw::MenuCount(), menus_) << "menus leaked";
    EXPECT_EQ(qw::PendingMenuScripts(), 0u);
    EXPECT_EQ(qw::PendingDialogScripts(), 0u);
    // Dropped only after the check above, so that a leftover dialog script fails this test and is
    // not played in the next one.
    qw::ClearDialogScripts();
  }
  HWND host_ = nullptr;
  size_t menus_ = 0;
};

TEST_F(CommonControls, MenusFromResourcesAreShownToTheScriptedUser) {
  // Loads the menu whose first popup has four entries: the item 40002, a separator, the item 40003
  // and a submenu that holds 40004.
  HMENU menu = LoadMenuW(nullptr, MAKEINTRESOURCEW(178));
  ASSERT_NE(menu, nullptr);
  HMENU popup = GetSubMenu(menu, 0);
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(GetMenuItemCount(popup), 4);
  EXPECT_EQ(GetMenuItemID(popup, 0), 40002u);
  EXPECT_EQ(GetMenuItemID(popup, 3), static_cast<UINT>(-1)) << "a submenu has no id";
  WCHAR text[32] = {};
  GetMenuStringW(popup, 40004, text, 32, MF_BYCOMMAND);  // found in the submenu
  EXPECT_EQ(std::u16string(text), u"Full Control");
  // The script must be queued before TrackPopupMenu, which plays it while the call runs. It gets a
  // view of the menu as shown and returns the id to choose; IdOf finds that id by the full label,
  // ampersand included.
  qw::QueueMenuScript([](const qw::MenuView& view) {
    EXPECT_EQ(view.items.size(), 4u);
    EXPECT_TRUE(view.items[1].separator);
    EXPECT_TRUE(view.items[3].popup);
    EXPECT_EQ(view.x, 10);
    return view.IdOf(u"&Change");
  });
  // With TPM_RETURNCMD the result is the chosen id itself and not a success flag, so 0 below means
  // that nothing was chosen.
  EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 10, 20, 0, host_, nullptr), 40003);
  // An item the menu does not show cannot be chosen; no script: dismissed.
  qw::QueueMenuScript([](const qw::MenuView&) { return 40099u; });
  // The first of these two calls gets 0 because its script names an id the menu lacks, the second
  // because no script is left. The record at index 2 belongs to the second, which is why that one
  // is marked unexpected.
  EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 0, 0, 0, host_, nullptr), 0);
  EXPECT_EQ(TrackPopupMenu(popup, TPM_RETURNCMD, 0, 0, 0, host_, nullptr), 0);
  const auto records = qw::MenuRecords();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].chosen, 40003u);
  EXPECT_TRUE(records[2].unexpected);
  // By position, so this removes the item 40002 at index 0 and leaves the separator, 40003 and the
  // submenu.
  EXPECT_TRUE(DeleteMenu(popup, 0, MF_BYPOSITION));
  EXPECT_EQ(GetMenuItemCount(popup), 3);
  EXPECT_TRUE(DestroyMenu(menu));  // the submenus go with it
  EXPECT_FALSE(IsMenu(popup));
}

TEST_F(CommonControls, AReportListKeepsRowsColumnsAndSelection) {
  // For a child window the menu parameter carries the control id. The id 5 is what DialogUser uses
  // below to find the list.
  HWND list = CreateWindowExW(0, WC_LISTVIEWW, nullptr, WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 300, 200, host_,
                              reinterpret_cast<HMENU>(5), nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  ASSERT_NE(header, nullptr);
  for (int c = 0; c < 2; ++c) {
    // Both columns are 120 wide, which gives the row width of 240 checked further down. The
    // message returns the index of the new column.
    LVCOLUMNW column{LVCF_TEXT | LVCF_WIDTH, 0, 120, const_cast<LPWSTR>(c ? u"Level" : u"Name"), 0, c, 0, 0};
    EXPECT_EQ(SendMessageW(list, LVM_INSERTCOLUMNW, c, reinterpret_cast<LPARAM>(&column)), c);
  }
  EXPECT_EQ(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0), 2);
  for (int r = 0; r < 3; ++r) {
    const char16_t* names[] = {u"c", u"a", u"b"};
    // Each row goes in at its own index with that index as its data: "c" has 0, "a" has 1 and "b"
    // has 2. Only the first column gets a text, so "Level" reads back empty.
    LVITEMW item{LVIF_TEXT | LVIF_PARAM, r, 0, 0, 0, const_cast<LPWSTR>(names[r]), 0, 0, static_cast<LPARAM>(r), 0};
    SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
  }
  qw::DialogUser user(host_);
  EXPECT_EQ(user.ListViewRows(5), (std::vector<std::vector<std::u16string>>{{u"c", u""}, {u"a", u""}, {u"b", u""}}));
  // Sorting by the rows' data: 0, 1, 2 descending.
  SendMessageW(list, LVM_SORTITEMS, 0,
               reinterpret_cast<LPARAM>(+[](LPARAM a, LPARAM b, LPARAM) { return static_cast<int>(b - a); }));
  // The callback compares the rows' data and not their texts: b - a puts 2 first, so the order
  // becomes "b", "a", "c". Neither an ascending nor a descending sort by text would start with
  // "b".
  EXPECT_EQ(user.ListViewRows(5)[0][0], u"b");
  // The left member is an input here: it names which rectangle is wanted, and the message
  // overwrites it with the result.
  RECT row{LVIR_BOUNDS, 0, 0, 0};
  SendMessageW(list, LVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&row));
  // Row 1 starts below the header and one whole row, so its top is the header's height plus a
  // row's height.
  EXPECT_EQ(row.top, qw::kListHeaderHeight + (row.bottom - row.top));
  EXPECT_EQ(row.right, 240);
  EXPECT_TRUE(user.ClickRow(5, 2));
  // The search starts after the given index: from -1 it covers every row and finds 2, while from 2
  // no row is left and it gives -1.
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 2);
  EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, 2, LVNI_SELECTED), -1);
  SendMessageW(list, LVM_DELETEITEM, 0, 0);
  EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 2);
}

// A window with a frame of 5 pixels on the left and 20 on the right.
LRESULT FramedProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCALCSIZE) {
    // On entry the rectangle is the window's, on return it is the client area. The cast holds for
    // both forms of the message, because NCCALCSIZE_PARAMS begins with that same rectangle.
    auto* rect = reinterpret_cast<RECT*>(lParam);
    rect->left += 5;
    rect->right -= 20;
    return 0;
  }
  if (message == WM_NCHITTEST) {
    // Both the mouse position and this rectangle are in screen coordinates. For the window below,
    // which spans 60 to 160, x from 140 on is the frame and the rest counts as client area.
    RECT r;
    GetWindowRect(hwnd, &r);
    return GET_X_LPARAM(lParam) >= r.right - 20 ? HTBORDER : HTCLIENT;
  }
  // The count belongs to the procedure and not to one window, and nothing resets it. WM_USER reads
  // it back, so the test needs no access to the variable.
  static int frameClicks = 0;
  if (message == WM_NCLBUTTONDOWN) ++frameClicks;
  if (message == WM_USER) return frameClicks;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(CommonControls, FramesTakeTheirWidthFromTheClientAreaAndGetTheirOwnMouseMessages) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &FramedProc;
  wc.lpszClassName = u"QueltFramed";
  RegisterClassW(&wc);
  HWND framed = CreateWindowExW(0, u"QueltFramed", nullptr, WS_CHILD | WS_VISIBLE, 10, 10, 100, 30, host_, nullptr,
                                nullptr, nullptr);
  RECT client;
  GetClientRect(framed, &client);
  // 100 pixels less 5 on the left and 20 on the right.
  EXPECT_EQ(client.right, 75);
  POINT origin{0, 0};
  ClientToScreen(framed, &origin);
  // The host's position, the child's position in it and the left frame: client coordinates start
  // inside the frame, not at the window's edge.
  EXPECT_EQ(origin.x, 50 + 10 + 5);
  qw::DialogUser user(host_);
  user.LeftClickAtWindow(framed, 80, 5);  // right of the client area: the frame
  EXPECT_EQ(SendMessageW(framed, WM_USER, 0, 0), 1);
  // The window goes before its class, since a class that still has windows cannot be unregistered.
  DestroyWindow(framed);
  UnregisterClassW(u"QueltFramed", nullptr);
}

TEST_F(CommonControls, ScrollPositionsStayInTheirRange) {
  // The range is 0 to 100 with a page of 30 and a requested position of 90. The last position that
  // still shows a full page is 100 - 30 + 1 = 71, and the call returns the position it really set.
  SCROLLINFO info{sizeof info, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 100, 30, 90, 0};
  EXPECT_EQ(SetScrollInfo(host_, SB_VERT, &info, TRUE), 71) << "at most max - page + 1";
  // The size and the mask are inputs to GetScrollInfo, so the structure is refilled with zeros
  // elsewhere. The page of 30 can then only come from the bar itself.
  info = {sizeof info, SIF_ALL, 0, 0, 0, 0, 0};
  GetScrollInfo(host_, SB_VERT, &info);
  EXPECT_EQ(info.nPage, 30u);
  // A page that covers the range disables the bar (or hides it).
  ShowScrollBar(host_, SB_VERT, TRUE);
  // A page of 200 is larger than the range 0 to 100. SIF_DISABLENOSCROLL makes the bar stay in
  // place but disabled, so the WS_VSCROLL style remains.
  info = {sizeof info, SIF_PAGE | SIF_DISABLENOSCROLL, 0, 0, 200, 0, 0};
  SetScrollInfo(host_, SB_VERT, &info, TRUE);
  EXPECT_FALSE(qw::ScrollBarEnabled(host_, SB_VERT));
  EXPECT_TRUE(GetWindowLongPtrW(host_, GWL_STYLE) & WS_VSCROLL);
  // The same page without SIF_DISABLENOSCROLL hides the bar instead, which takes WS_VSCROLL out of
  // the window's style.
  info.fMask = SIF_PAGE;
  SetScrollInfo(host_, SB_VERT, &info, TRUE);
  EXPECT_FALSE(GetWindowLongPtrW(host_, GWL_STYLE) & WS_VSCROLL);
}

TEST_F(CommonControls, MessageBoxesAndTheColorDialogAreAnsweredByScripts) {
  // Scripts are queued by the template of the dialog they answer and must be there before the call
  // that opens it, since that call returns only once the dialog has ended.
  qw::QueueDialogScript(qw::kMessageBoxTemplate, [](qw::DialogUser& user) {
    EXPECT_EQ(user.Caption(), u"Question");
    EXPECT_EQ(user.Text(qw::kMessageBoxText), u"Proceed?");
    EXPECT_EQ(user.Text(qw::kMessageBoxIcon), u"question");
    EXPECT_FALSE(user.IsVisible(IDOK));
    user.Click(IDNO);
  });
  EXPECT_EQ(MessageBoxW(host_, u"Proceed?", u"Question", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(MessageBoxW(host_, u"Nobody answers", u"", MB_OKCANCEL), IDCANCEL) << "unexpected: cancelled";
  EXPECT_TRUE(qw::DialogRecords().back().unexpected);

  COLORREF custom[16] = {};
  custom[1] = RGB(10, 20, 30);
  CHOOSECOLORW choose{sizeof choose, host_, nullptr, RGB(1, 2, 3), nullptr, CC_RGBINIT, 0, nullptr, nullptr};
  // The array of custom colours is still null, so the call fails before any dialog needs an
  // answer, and no script is queued for it.
  EXPECT_FALSE(ChooseColorW(&choose)) << "the custom colours are required";
  EXPECT_EQ(CommDlgExtendedError(), CDERR_DIALOGFAILURE);
  choose.lpCustColors = custom;
  qw::QueueDialogScript(qw::kChooseColorTemplate, [](qw::DialogUser& user) {
    // CC_RGBINIT makes the dialog start from rgbResult, here (1, 2, 3), so the green box shows 2.
    EXPECT_EQ(user.Text(COLOR_GREEN_BOX), u"2");
    EXPECT_EQ(user.ListItems(COLOR_CUSTOM1).size(), 16u);
    EXPECT_EQ(user.ListItems(COLOR_CUSTOM1)[1], u"10, 20, 30");
    user.Type(COLOR_RED_BOX, u"300");
    user.Ok();
    EXPECT_FALSE(user.Ended()) << "beyond 255 is refused";
    // A chosen custom colour shows in the boxes and takes the boxes' colour.
    user.ChooseInList(COLOR_CUSTOM1, u"10, 20, 30");
    EXPECT_EQ(user.Text(COLOR_RED_BOX), u"10");
    user.Type(COLOR_RED_BOX, u"200");
    // The entry chosen in the list is the one replaced, so slot 1 takes (200, 20, 30) and not the
    // first slot.
    user.Click(COLOR_ADD);
    EXPECT_EQ(user.ListItems(COLOR_CUSTOM1)[1], u"200, 20, 30");
    user.Ok();
  });
  EXPECT_TRUE(ChooseColorW(&choose));
  EXPECT_EQ(choose.rgbResult, RGB(200, 20, 30));
  EXPECT_EQ(custom[1], RGB(200, 20, 30));
  // Without a choice the first takes it; a cancelled dialog keeps what it added.
  qw::QueueDialogScript(qw::kChooseColorTemplate, [](qw::DialogUser& user) {
    // This dialog starts from the colour the last one returned, (200, 20, 30). Typing only the
    // blue value therefore adds (200, 20, 255).
    user.Type(COLOR_BLUE_BOX, u"255");
    user.Click(COLOR_ADD);
    user.Cancel();
  });
  EXPECT_FALSE(ChooseColorW(&choose));
  EXPECT_EQ(custom[0], RGB(200, 20, 255));
}

TEST_F(CommonControls, TheOpenDialogTakesAnExistingFileIntoTheCallersBuffer) {
  WCHAR temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::u16string folder = std::u16string(temp) + u"open-dialog";
  CreateDirectoryW(folder.c_str(), nullptr);
  // The handle is closed at once, because only the file's existence matters to the dialog.
  CloseHandle(CreateFileW((folder + u"\\report.pdf").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  CloseHandle(CreateFileW((folder + u"\\notes.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  WCHAR file[MAX_PATH] = {};
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = host_;
  // Pairs of label and pattern, each ended by a null. The literal's own terminator adds the second
  // null that ends the list.
  ofn.lpstrFilter = u"PDF files\0*.pdf\0";
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrInitialDir = folder.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST;
  qw::QueueDialogScript(qw::kOpenFileTemplate, [](qw::DialogUser& user) {
    // The filter hides notes.txt, which lies in the same folder.
    EXPECT_EQ(user.ListItems(lst1), std::vector<std::u16string>{u"report.pdf"});
    user.Type(cmb13, u"missing.pdf");
    user.Ok();
    EXPECT_FALSE(user.Ended()) << "a file that must exist";
    user.ChooseInList(lst1, u"report.pdf");
    user.Ok();
  });
  EXPECT_TRUE(GetOpenFileNameW(&ofn));
  EXPECT_EQ(std::u16string(file), folder + u"\\report.pdf");
  // A buffer too small for the path fails the dialog.
  ofn.nMaxFile = 5;
  qw::QueueDialogScript(qw::kOpenFileTemplate, [](qw::DialogUser& user) {
    user.ChooseInList(lst1, u"report.pdf");
    user.Ok();
  });
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
  // Cancelling returns FALSE as well; only the extended error tells the two apart.
  EXPECT_EQ(CommDlgExtendedError(), FNERR_BUFFERTOOSMALL);
}

// A folder of its own under the temporary folder, with empty files.
std::u16string DialogFolder(const std::u16string& name, const std::vector<std::u16string>& files) {
  WCHAR temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::u16string folder = std::u16string(temp) + name;
  CreateDirectoryW(folder.c_str(), nullptr);
  for (const auto& file : files) {
    CloseHandle(CreateFileW((folder + u"\\" + file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  }
  return folder;
}

// A Save As of PDF files into `file` (MAX_PATH characters) that asks
// before it replaces one.
OPENFILENAMEW SaveAsOf(HWND owner, WCHAR* file, LPCWSTR filter) {
  // The structure keeps the pointers `file` and `filter` and copies neither, so both must outlive
  // every dialog opened with it.
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner;
  ofn.lpstrFilter = filter;
  ofn.lpstrFile = file;
  ofn.nMaxFile = MAX_PATH;
  ofn.lpstrDefExt = u"pdf";
  ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT;
  return ofn;
}

TEST_F(CommonControls, TheSaveAsDialogAddsTheExtensionAndAsksBeforeItReplacesAFile) {
  const std::u16string folder = DialogFolder(u"save-dialog", {u"report.pdf", u"notes.txt"});
  WCHAR file[MAX_PATH] = {};
  const std::u16string initial = folder + u"\\draft.pdf";
  // Copies no terminator; the array was zeroed, so the name ends where the copy stops.
  initial.copy(file, initial.size());
  OPENFILENAMEW ofn = SaveAsOf(host_, file, u"PDF files\0*.pdf\0");
  // The captured folder is still alive when this runs, because the script is played inside
  // GetSaveFileNameW. The message box scripts are queued from within it, each just before the Ok
  // that raises the question.
  qw::QueueDialogScript(qw::kOpenFileTemplate, [&](qw::DialogUser& user) {
    // In the initial name's folder, with its name, showing the matching files.
    EXPECT_EQ(user.Caption(), u"Save As");
    EXPECT_EQ(user.Text(IDOK), u"&Save");
    EXPECT_FALSE(user.IsVisible(chx1));
    EXPECT_EQ(user.Text(cmb13), u"draft.pdf");
    EXPECT_EQ(user.ListItems(lst1), std::vector<std::u16string>{u"report.pdf"});
    user.Type(cmb13, folder + u"\\missing\\a.pdf");
    user.Ok();
    EXPECT_FALSE(user.Ended()) << "a folder that is not there";
    // A file that is there: the user is asked, and says No, then Yes.
    qw::QueueDialogScript(qw::kMessageBoxTemplate, [](qw::DialogUser& box) {
      EXPECT_EQ(box.Text(qw::kMessageBoxText), u"report.pdf already exists.\nDo you want to replace it?");
      box.Click(IDNO);
    });
    // Without an extension the name becomes report.pdf before the dialog looks for the file, so
    // the question is asked about that name.
    user.Type(cmb13, u"report");
    user.Ok();
    EXPECT_FALSE(user.Ended()) << "not replaced";
    qw::QueueDialogScript(qw::kMessageBoxTemplate, [](qw::DialogUser& box) { box.Click(IDYES); });
    // The typed name is still in the box, so a second Ok raises the question again, this time
    // answered with Yes.
    user.Ok();
  });
  EXPECT_TRUE(GetSaveFileNameW(&ofn));
  EXPECT_EQ(std::u16string(file), folder + u"\\report.pdf") << "the default extension is added";
  // nFileExtension is an offset in characters into the buffer, pointing just past the dot.
  EXPECT_EQ(file + ofn.nFileExtension, std::u16string(u"pdf"));

  // A new name: no question.
  qw::QueueDialogScript(qw::kOpenFileTemplate, [](qw::DialogUser& user) {
    // The buffer is input as well as output: it still holds the path of report.pdf, and the new
    // name lands in that folder.
    user.Type(cmb13, u"fresh.pdf");
    user.Ok();
  });
  EXPECT_TRUE(GetSaveFileNameW(&ofn));
  EXPECT_EQ(std::u16string(file), folder + u"\\fresh.pdf");
}

TEST_F(CommonControls, QueuedFileDialogAnswersArePlayedOnTheDialog) {
  const std::u16string folder = DialogFolder(u"answered-dialog", {u"report.pdf"});
  WCHAR file[MAX_PATH] = {};
  OPENFILENAMEW ofn = SaveAsOf(host_, file, u"PDF files\0*.pdf\0All\0*.*\0");
  qw::ClearFileDialogs();
  // A name that is there is replaced without a question to script.
  qw::QueueFileDialogAnswer(folder + u"\\report", [](const qw::FileDialogRecord& dialog) {
    EXPECT_TRUE(dialog.save);
    EXPECT_EQ(dialog.filter, (std::vector<std::u16string>{u"PDF files", u"*.pdf", u"All", u"*.*"}));
    EXPECT_EQ(dialog.defaultExtension, u"pdf");
    // This is sizeof(OPENFILENAMEW) in a 64-bit build, as SaveAsOf stored it.
    EXPECT_EQ(dialog.structSize, 152u);
  });
  EXPECT_EQ(qw::PendingFileDialogAnswers(), 1u);
  EXPECT_TRUE(GetSaveFileNameW(&ofn));
  EXPECT_EQ(std::u16string(file), folder + u"\\report.pdf");
  EXPECT_EQ(qw::PendingFileDialogAnswers(), 0u);

  ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST;
  qw::QueueFileDialogAnswer(folder + u"\\report.pdf");
  EXPECT_TRUE(GetOpenFileNameW(&ofn));
  // No value means the user cancels. That is still an answer, unlike the call after it, which
  // finds the queue empty.
  qw::QueueFileDialogAnswer(std::nullopt);
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
  // Nobody answers: cancelled, and recorded so.
  EXPECT_FALSE(GetOpenFileNameW(&ofn));
  // A cleared answer answers nothing.
  qw::QueueFileDialogAnswer(folder + u"\\report.pdf");
  qw::ClearFileDialogs();
  EXPECT_EQ(qw::PendingFileDialogAnswers(), 0u);
  EXPECT_FALSE(GetOpenFileNameW(&ofn));

  const auto records = qw::FileDialogRecords();
  // ClearFileDialogs dropped the earlier records too, so the only one left is from the last call.
  // Its initial name is the path that the last successful dialog left in the buffer.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].save);
  EXPECT_TRUE(records[0].unexpected);
  EXPECT_EQ(records[0].answer, std::nullopt);
  EXPECT_EQ(records[0].initialName, folder + u"\\report.pdf");
}

}  // namespace

namespace {

// What a parent hears from its controls: (id, notification code).
std::vector<std::pair<int, int>> g_heard;
// A notification packs the control id into the low word and the code into the high word. The
// message still goes on to the default procedure, so listening changes nothing.
LRESULT ListeningProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND) g_heard.emplace_back(LOWORD(wParam), HIWORD(wParam));
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Reads at most 127 characters; a longer text comes back cut.
std::u16string TextOf(HWND window) {
  WCHAR text[128] = {};
  GetWindowTextW(window, text, 128);
  return text;
}

TEST_F(CommonControls, EditsTellOfFocusTakeReplacementsAndLimitsAndMultiLineEditsTakeEnter) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = &ListeningProc;
  wc.lpszClassName = u"QwListeningParent";
  RegisterClassW(&wc);
  HWND parent = CreateWindowExW(0, u"QwListeningParent", u"", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr, nullptr,
                                nullptr);
  auto child = [&](LPCWSTR cls, DWORD style, int id) {
    return CreateWindowExW(0, cls, u"", WS_CHILD | WS_VISIBLE | style, 0, 0, 100, 20, parent,
                           reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
  };
  HWND line = child(WC_EDITW, ES_AUTOHSCROLL, 10);
  HWND lines = child(WC_EDITW, ES_MULTILINE | ES_WANTRETURN, 11);
  HWND combo = child(WC_COMBOBOXW, CBS_DROPDOWN, 12);
  // Cleared after the controls are made, so that only what follows is compared.
  g_heard.clear();
  SetFocus(line);
  SendMessageW(line, WM_CHAR, u'a', 1);
  SendMessageW(line, WM_CHAR, u'\r', 1);  // the dialog's, not the line's
  SetFocus(lines);
  // The whole list is compared, so an extra or reordered notification fails too. The typed letter
  // gives an update and then a change, Enter gives nothing, and the old control loses the focus
  // before the new one gets it.
  EXPECT_EQ(g_heard, (std::vector<std::pair<int, int>>{
                         {10, EN_SETFOCUS}, {10, EN_UPDATE}, {10, EN_CHANGE}, {10, EN_KILLFOCUS}, {11, EN_SETFOCUS}}));
  EXPECT_EQ(TextOf(line), u"a");
  SendMessageW(lines, WM_CHAR, u'x', 1);
  SendMessageW(lines, WM_CHAR, u'\r', 1);
  SendMessageW(lines, WM_CHAR, u'y', 1);
  // Enter is stored as two characters, a carriage return and a line feed.
  EXPECT_EQ(TextOf(lines), u"x\r\ny");
  // The selection is replaced and the caret follows; the limit cuts what is typed.
  SendMessageW(lines, EM_SETSEL, 0, 1);
  SendMessageW(lines, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(u"$DATE$"));
  EXPECT_EQ(TextOf(lines), u"$DATE$\r\ny");
  DWORD start = 0, end = 0;
  SendMessageW(lines, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  // The six characters of "$DATE$" replaced the "x", so the caret stands at 6.
  EXPECT_EQ(start, 6u);
  SendMessageW(line, EM_LIMITTEXT, 3, 0);
  SendMessageW(line, EM_SETSEL, 1, 1);
  // With a limit of 3 and "a" already there, only two of the five characters fit, which gives
  // "abc".
  SendMessageW(line, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(u"bcdef"));
  EXPECT_EQ(TextOf(line), u"abc");
  SendMessageW(line, WM_CHAR, u'z', 1);
  EXPECT_EQ(TextOf(line), u"abc") << "full";
  SetWindowTextW(line, u"longer by program");
  // The limit holds for typed and inserted text, not for a text set by the program.
  EXPECT_EQ(TextOf(line), u"longer by program");
  // A drop-down box tells of its edit part as its own.
  COMBOBOXINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetComboBoxInfo(combo, &info));
  g_heard.clear();
  SetFocus(info.hwndItem);
  SendMessageW(info.hwndItem, WM_CHAR, u'7', 1);
  SetFocus(line);
  // The edit part is a window of its own, yet the parent hears of it under the box's id 12 and
  // with the box's codes.
  EXPECT_EQ(g_heard, (std::vector<std::pair<int, int>>{
                         {11, EN_KILLFOCUS}, {12, CBN_SETFOCUS}, {12, CBN_EDITCHANGE}, {12, CBN_KILLFOCUS}, {10, EN_SETFOCUS}}));
  // An end of 0xFFFF selects up to the end of the text, here the single character "7", hence 0 to
  // 1 below.
  SendMessageW(combo, CB_SETEDITSEL, 0, MAKELPARAM(0, 0xFFFF));
  SendMessageW(info.hwndItem, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 1u);
  DestroyWindow(parent);
}

}  // namespace
