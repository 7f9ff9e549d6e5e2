// Drawing and the controls' look and feel: contexts that record and paint,
// text measured with real fonts, bitmaps, owner draw, the paint cycle of a
// capture, edits that take typed keys, combo box parts, list boxes, and the
// scripted user's mouse.
#include "win32/gdi.h"

#include <gtest/gtest.h>

#include <vector>

#include "win32/controls.h"
#include "win32/dialog_user.h"
#include "win32/diagnostics.h"
#include "win32/input.h"

namespace {

// A top-level window whose procedure records what it is sent and can answer
// WM_DRAWITEM by filling the item.
struct Recorder {
  // The three logs are static because a window procedure is a plain callback with no object to
  // hold them. SetUp empties them, so a test reads only what its own windows sent.
  static inline std::vector<UINT> messages;
  // Holds copies, because lParam points to a struct that belongs to the sender and is good only
  // while the message runs. Read the sizes and state bits afterwards, but don't draw through the
  // copied hDC.
  static inline std::vector<DRAWITEMSTRUCT> drawn;
  static inline std::vector<std::pair<int, int>> commands;  // id, code
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    messages.push_back(message);
    if (message == WM_DRAWITEM) {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      drawn.push_back(*item);
      HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
      FillRect(item->hDC, &item->rcItem, red);
      // The brush is made and deleted inside the message, since TearDown compares the count of GDI
      // objects with the one taken in SetUp.
      DeleteObject(red);
      return TRUE;
    }
    // WM_COMMAND carries the control id in the low word and the notification code in the high
    // word. The message still goes on to DefWindowProcW, unlike WM_DRAWITEM, which is answered
    // here with TRUE.
    if (message == WM_COMMAND) commands.emplace_back(LOWORD(wParam), HIWORD(wParam));
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
};

class GdiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::messages.clear();
    Recorder::drawn.clear();
    Recorder::commands.clear();
    // The static initializer registers the class once per process. SetUp runs for every test, and
    // a second registration of the same name would fail.
    static const WNDCLASSW wc = [] {
      WNDCLASSW c{};
      c.lpfnWndProc = &Recorder::Proc;
      c.lpszClassName = u"GdiTestHost";
      RegisterClassW(&c);
      return c;
    }();
    (void)wc;
    // A popup without a frame, so client point (0, 0) is screen point (100, 100). The mouse test
    // computes its screen positions from this.
    host_ = CreateWindowExW(0, u"GdiTestHost", u"host", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200, nullptr, nullptr,
                            nullptr, nullptr);
    ASSERT_NE(host_, nullptr);
    // Taken after the host exists, so whatever creating it needed is part of the baseline and not
    // counted as a leak.
    objects_ = qw::GdiObjectCount();
  }
  void TearDown() override {
    // Destroying the host also destroys its children, so the objects they hold are gone before the
    // counts are compared.
    DestroyWindow(host_);
    EXPECT_EQ(qw::GdiObjectCount(), objects_) << "GDI objects leaked";
  }
  // Takes the edges of the child in host coordinates and turns them into a size: {10, 10, 50, 30}
  // becomes 40 by 20 at (10, 10). For a child window the menu argument carries the control id,
  // hence the cast.
  HWND Child(LPCWSTR cls, LPCWSTR text, DWORD style, int id, RECT r) {
    return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                           r.bottom - r.top, host_, reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr,
                           nullptr);
  }
  HWND host_ = nullptr;
  size_t objects_ = 0;
};

TEST_F(GdiTest, MemoryContextsPaintTheirBitmapAndRecordEveryCall) {
  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, 20, 10);
  // The bitmap that was selected before must be kept and put back later: a bitmap can't be deleted
  // while a context holds it.
  HGDIOBJ old = SelectObject(dc, bitmap);
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  RECT r{2, 2, 8, 6};
  FillRect(dc, &r, blue);
  // This attempt must fail and leave the bitmap whole, since its pixels are read below. The delete
  // that counts comes after the old bitmap is selected again.
  EXPECT_FALSE(DeleteObject(bitmap)) << "a selected bitmap is not deleted";
  const std::vector<qw::DrawCall> calls = qw::DrawCallsOf(dc);
  // Only the fill shows up as a drawing call; selecting objects and the refused delete add nothing
  // to the record.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "FillRect");
  EXPECT_EQ(calls[0].color, RGB(0, 0, 255));
  SelectObject(dc, old);
  int w = 0, h = 0;
  const std::vector<uint32_t> pixels = qw::PixelsOf(bitmap, &w, &h);
  ASSERT_EQ(w, 20);
  // Index 3 * 20 + 4 is the pixel at x = 4, y = 3, inside the filled area, which spans 2 to 7
  // across and 2 to 5 down because right and bottom are exclusive. Pixel 0 lies outside and stays
  // black.
  EXPECT_EQ(pixels[3 * 20 + 4] & 0xFFFFFF, 0x0000FFu);  // BGRA: blue
  EXPECT_EQ(pixels[0] & 0xFFFFFF, 0u);
  BITMAP bm{};
  EXPECT_EQ(GetObjectW(bitmap, sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmBitsPixel, 32);
  // 20 pixels of 4 bytes each; no padding is needed.
  EXPECT_EQ(bm.bmWidthBytes, 80);
  DeleteObject(blue);
  DeleteObject(bitmap);
  DeleteDC(dc);
}

TEST_F(GdiTest, BitmapRowsArePaddedToWordsAsWindowsDoes) {
  const unsigned char bits[] = {1, 2, 3, 0, 4, 5, 6, 0};  // 1 x 2 pixels of 24 bits
  HBITMAP bitmap = CreateBitmap(1, 2, 1, 24, bits);
  BITMAP bm{};
  GetObjectW(bitmap, sizeof bm, &bm);
  // One pixel of 24 bits takes 3 bytes, and a row is rounded up to an even number, so 4. The zeros
  // at positions 3 and 7 of the input are this padding, and byte 4 starts the second row.
  EXPECT_EQ(bm.bmWidthBytes, 4);
  unsigned char back[8] = {};
  EXPECT_EQ(GetBitmapBits(bitmap, sizeof back, back), 8);
  EXPECT_EQ(back[4], 4);
  DeleteObject(bitmap);
  EXPECT_EQ(CreateBitmap(0, 1, 1, 32, nullptr), nullptr);
  EXPECT_EQ(CreateBitmap(1, 1, 1, 7, nullptr), nullptr);
}

TEST_F(GdiTest, TextIsMeasuredWithARealFont) {
  HDC dc = GetDC(host_);
  SIZE one{}, two{};
  GetTextExtentPoint32W(dc, u"W", 1, &one);
  GetTextExtentPoint32W(dc, u"WW", 2, &two);
  EXPECT_GT(one.cx, 0);
  EXPECT_EQ(two.cx, 2 * one.cx);
  SIZE dot{};
  GetTextExtentPoint32W(dc, u"i", 1, &dot);
  EXPECT_LT(dot.cx, one.cx) << "a proportional face";
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  EXPECT_EQ(tm.tmHeight, one.cy);
  LOGFONTW big{};
  // A negative height asks for the height of the characters themselves, 24 pixels, not of the
  // whole line cell. The remaining fields stay zero, which leaves the choice of face to the
  // system.
  big.lfHeight = -24;
  HFONT font = CreateFontIndirectW(&big);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE large{};
  GetTextExtentPoint32W(dc, u"W", 1, &large);
  EXPECT_GT(large.cx, one.cx);
  // Starts with no width or height. DT_CALCRECT draws nothing and stretches the rectangle to the
  // text, so its width must equal the extent measured just before.
  RECT calc{10, 10, 10, 10};
  DrawTextW(dc, u"W", -1, &calc, DT_CALCRECT | DT_SINGLELINE);
  EXPECT_EQ(calc.right - calc.left, large.cx);
  // The font has to leave the context before it can be deleted; otherwise it would survive and
  // TearDown would count it.
  SelectObject(dc, old);
  DeleteObject(font);
  ReleaseDC(host_, dc);
}

TEST_F(GdiTest, OwnerDrawnButtonsAskTheirParentAndThePictureShowsIt) {
  HWND button = Child(WC_BUTTONW, u"", BS_OWNERDRAW, 7, {10, 10, 50, 30});
  qw::Capture picture = qw::CaptureWindow(host_);
  ASSERT_EQ(Recorder::drawn.size(), 1u);
  EXPECT_EQ(Recorder::drawn[0].CtlType, static_cast<UINT>(ODT_BUTTON));
  EXPECT_EQ(Recorder::drawn[0].CtlID, 7u);
  // rcItem is in the button's own coordinates: 50 - 10 = 40. In the host's picture the same button
  // starts at (10, 10), so (15, 15) is inside it and (5, 5) is bare host.
  EXPECT_EQ(Recorder::drawn[0].rcItem.right, 40);
  EXPECT_EQ(Recorder::drawn[0].itemState & ODS_SELECTED, 0u);
  EXPECT_EQ(picture.Color(15, 15), RGB(255, 0, 0));
  EXPECT_EQ(picture.Color(5, 5), GetSysColor(COLOR_BTNFACE));
  // Held down, and then disabled.
  SendMessageW(button, BM_SETSTATE, TRUE, 0);
  // Each capture makes the button ask its parent again, so the newest entry of the log shows the
  // state that was just set.
  qw::CaptureWindow(button);
  EXPECT_NE(Recorder::drawn.back().itemState & ODS_SELECTED, 0u);
  EnableWindow(button, FALSE);
  qw::CaptureWindow(button);
  EXPECT_NE(Recorder::drawn.back().itemState & ODS_DISABLED, 0u);
}

TEST_F(GdiTest, ControlsPaintTheirTextInTheirFont) {
  Child(WC_STATICW, u"Hello", SS_LEFT, 8, {0, 0, 200, 20});
  qw::Capture picture = qw::CaptureWindow(host_);
  bool found = false;
  for (const qw::DrawCall& call : picture.calls)
    if (call.op == "Text" && call.text == u"Hello") found = true;
  EXPECT_TRUE(found);
  // Some ink where the text is.
  int dark = 0;
  // Looks only at the low byte of each colour, which is red in a COLORREF. That is enough to tell
  // dark text from the light face behind it.
  for (int x = 0; x < 60; ++x)
    for (int y = 0; y < 20; ++y) dark += (picture.Color(x, y) & 0xFF) < 0x80;
  EXPECT_GT(dark, 10);
}

TEST_F(GdiTest, EditsTakeTypedKeysAtTheirSelection) {
  HWND edit = Child(WC_EDITW, u"", 0, 9, {0, 0, 100, 20});
  qw::DialogUser user(host_);
  EXPECT_TRUE(user.TypeKeys(9, u"1234"));
  EXPECT_EQ(user.Text(9), u"1234");
  // Selects "23" in "1234", so the typed x replaces both characters. The caret then stands after
  // "1x", and two backspaces remove x and 1, leaving "4" with the caret at 0.
  user.SelectText(9, 1, 3);
  user.TypeKeys(9, u"x");
  EXPECT_EQ(user.Text(9), u"1x4");
  user.TypeKeys(9, u"\b\b");
  EXPECT_EQ(user.Text(9), u"4");
  // Set to 9 beforehand, so that the zeros below can come only from EM_GETSEL.
  DWORD start = 9, end = 9;
  SendMessageW(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  EXPECT_EQ(start, 0u);
  EXPECT_EQ(end, 0u);
  int changes = 0;
  for (const auto& [id, code] : Recorder::commands) changes += id == 9 && code == EN_CHANGE;
  // Four digits, one x and two backspaces make 7. Typing over a selection counts as one change,
  // not as a removal and an insertion.
  EXPECT_EQ(changes, 7);  // every key that changed the text
}

TEST_F(GdiTest, ComboBoxesHaveAnEditAndAListThatIsNeverNarrowerThanThem) {
  HWND combo = Child(WC_COMBOBOXW, nullptr, CBS_DROPDOWN, 10, {0, 0, 120, 24});
  COMBOBOXINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetComboBoxInfo(combo, &info));
  ASSERT_NE(info.hwndItem, nullptr);
  ASSERT_NE(info.hwndList, nullptr);
  EXPECT_EQ(info.rcButton.right - info.rcButton.left, 17);
  SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"one"));
  SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"two"));
  SendMessageW(combo, CB_SETCURSEL, 1, 0);
  qw::DialogUser user(host_);
  EXPECT_EQ(user.Text(10), u"two");
  // 60 is less than the width of the control itself, so the list keeps 120; 224 is larger and is
  // taken as it is.
  SendMessageW(combo, CB_SETDROPPEDWIDTH, 60, 0);
  EXPECT_EQ(SendMessageW(combo, CB_GETDROPPEDWIDTH, 0, 0), 120);
  SendMessageW(combo, CB_SETDROPPEDWIDTH, 224, 0);
  EXPECT_TRUE(user.DropDown(10));
  EXPECT_TRUE(IsWindowVisible(info.hwndList));
  RECT list;
  GetWindowRect(info.hwndList, &list);
  EXPECT_EQ(list.right - list.left, 224);
  EXPECT_EQ(SendMessageW(info.hwndList, LB_GETCOUNT, 0, 0), 2);
  // A click on the first entry picks it and closes the list.
  RECT first;
  // The rectangle is in the list's client coordinates, so two pixels below its top is a point on
  // the first row.
  SendMessageW(info.hwndList, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&first));
  user.LeftClickAtWindow(info.hwndList, 5, first.top + 2);
  EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 0);
  EXPECT_FALSE(IsWindowVisible(info.hwndList));
  std::vector<int> codes;
  for (const auto& [id, code] : Recorder::commands)
    if (id == 10) codes.push_back(code);
  // The order matters: the list closes before the new choice is told. The earlier CB_SETCURSEL
  // adds no code, because a selection set by message isn't notified.
  EXPECT_EQ(codes, (std::vector<int>{CBN_DROPDOWN, CBN_CLOSEUP, CBN_SELCHANGE}));
}

TEST_F(GdiTest, ListBoxesFindTheNearestEntry) {
  HWND list = Child(WC_LISTBOXW, nullptr, LBS_NOTIFY, 11, {0, 0, 100, 100});
  for (const char16_t* text : {u"a", u"b", u"c"}) SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  const int height = static_cast<int>(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0));
  // The answer packs the index in the low word and a flag in the high word. One pixel past the
  // first row is entry 1 with flag 0; y = 90 lies below the three rows, so the last entry, 2,
  // comes back with flag 1.
  EXPECT_EQ(SendMessageW(list, LB_ITEMFROMPOINT, 0, MAKELPARAM(5, height + 1)), MAKELONG(1, 0));
  EXPECT_EQ(SendMessageW(list, LB_ITEMFROMPOINT, 0, MAKELPARAM(5, 90)), MAKELONG(2, 1));
}

TEST_F(GdiTest, TheMouseMovesClicksAndLeaves) {
  // SS_NOTIFY makes a static control report clicks; without it no STN_CLICKED would reach the
  // host.
  Child(WC_STATICW, u"link", SS_NOTIFY, 12, {0, 0, 50, 20});
  HWND plain = Child(WC_STATICW, u"label", 0, 13, {0, 30, 50, 50});
  qw::DialogUser user(host_);
  EXPECT_TRUE(user.Click(12));
  ASSERT_FALSE(Recorder::commands.empty());
  EXPECT_EQ(Recorder::commands.back(), std::make_pair(12, static_cast<int>(STN_CLICKED)));
  TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, plain, HOVER_DEFAULT};
  // The pointer has to be over the window before tracking is asked for, because leave tracking
  // concerns a pointer that is already inside.
  user.PointAtWindow(plain, 5, 5);
  TrackMouseEvent(&track);
  POINT at;
  GetCursorPos(&at);
  // Host at 100, child at 0 and point 5 give 105 across; 100 + 30 + 5 gives 135 down.
  EXPECT_EQ(at.x, 105);
  EXPECT_EQ(at.y, 135);
  EXPECT_EQ(WindowFromPoint(at), plain);
  user.PointAway();
  // A leave request is used up by the one message it causes, so no tracking flags may remain.
  EXPECT_EQ(qw::detail::TrackedMouse(plain), 0u) << "the leave was told once";
}

}  // namespace
