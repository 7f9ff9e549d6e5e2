// The rich edit control as its callers rely on it: which edits notify the
// parent, which ask it before protected text changes (and stop when it
// says no), the insertion format, line breaks, and the clipboard's text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win32/clipboard.h"
#include "win32/richedit.h"

namespace {

// Drives a rich edit control with window messages, as a child of a parent window that belongs to
// the test, and records what the control reports back. ParentProc is a plain function without
// access to the fixture, so it reaches the running test's record through g_parent. The tests
// select, replace and format text, then compare the text with the recorded notifications.
// Notifications of changes and of protected text are expected only after EM_SETEVENTMASK has asked
// for them.
struct Parent {
  std::vector<std::string> seen;
  // Returned to the control when it asks about protected text: 0 allows the edit, anything else
  // refuses it.
  LRESULT protectedAnswer = 0;
};
Parent* g_parent = nullptr;

LRESULT ParentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND && HIWORD(wParam) == EN_CHANGE) {
    g_parent->seen.push_back("change");
    return 0;
  }
  if (message == WM_NOTIFY && reinterpret_cast<NMHDR*>(lParam)->code == static_cast<UINT>(EN_PROTECTED)) {
    // ENPROTECTED begins with the NMHDR just examined, so the same pointer can be read as the
    // larger struct once the code is known.
    const auto* note = reinterpret_cast<ENPROTECTED*>(lParam);
    g_parent->seen.push_back("protected " + std::to_string(note->chrg.cpMin) + "-" + std::to_string(note->chrg.cpMax));
    return g_parent->protectedAnswer;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

class RichEdit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the windows exist, because ParentProc can be called as soon as the parent is
    // created.
    g_parent = &parent_;
    WNDCLASSW wc{};
    wc.lpfnWndProc = &ParentProc;
    wc.lpszClassName = u"RichEditParent";
    // Runs again for each test with its result ignored; all that matters is that the class exists
    // by the next line.
    RegisterClassW(&wc);
    host_ = CreateWindowExW(0, u"RichEditParent", u"", WS_POPUP, 0, 0, 300, 200, nullptr, nullptr, nullptr, nullptr);
    box_ = CreateWindowExW(0, RICHEDIT_CLASSW, u"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN, 0, 0, 200,
                           100, host_, reinterpret_cast<HMENU>(static_cast<intptr_t>(7)), nullptr, nullptr);
  }
  void TearDown() override {
    // Destroying the parent also destroys its child box_. The record is detached only afterwards,
    // as ParentProc still receives messages during the destruction.
    DestroyWindow(host_);
    g_parent = nullptr;
  }
  std::u16string Text() const {
    WCHAR text[256] = {};
    GetWindowTextW(box_, text, 256);
    return text;
  }
  void Select(LONG start, LONG end) { SendMessageW(box_, EM_SETSEL, static_cast<WPARAM>(start), end); }
  void Replace(const char16_t* text) { SendMessageW(box_, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text)); }
  // The mask names the attributes to change and effects their new state, so a mask bit with
  // effects 0 switches that attribute off. With an empty selection this sets the format of the
  // next typed text.
  void Format(DWORD mask, DWORD effects) {
    CHARFORMAT2W format{};
    format.cbSize = sizeof format;
    format.dwMask = mask;
    format.dwEffects = effects;
    SendMessageW(box_, EM_SETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
  }
  // True only if the whole selection has the effect: the returned mask leaves out attributes that
  // vary within it. The CFM_ and CFE_ constants used here share their bits, so one argument serves
  // both tests.
  bool SelectionIs(DWORD effect) {
    CHARFORMAT2W format{};
    format.cbSize = sizeof format;
    const auto mask = static_cast<DWORD>(SendMessageW(box_, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format)));
    return (mask & effect) && (format.dwEffects & effect);
  }
  Parent parent_;
  HWND host_ = nullptr;
  HWND box_ = nullptr;
};

TEST_F(RichEdit, TellsOfTextChangesOnlyWhenAskedAndNeverOfFormats) {
  Replace(u"quiet");
  EXPECT_TRUE(parent_.seen.empty()) << "no ENM_CHANGE, no EN_CHANGE";
  SendMessageW(box_, EM_SETEVENTMASK, 0, ENM_CHANGE);
  Replace(u"!");
  SetWindowTextW(box_, u"set");
  Select(0, 3);
  Format(CFM_BOLD, CFE_BOLD);
  // The two entries come from the "!" and from SetWindowTextW; "quiet" preceded the event mask,
  // and making text bold adds none.
  EXPECT_EQ(parent_.seen, (std::vector<std::string>{"change", "change"}));
  EXPECT_FALSE(SendMessageW(box_, EM_GETMODIFY, 0, 0)) << "setting the text is no user's edit";
  SendMessageW(box_, WM_CHAR, u'x', 0);
  EXPECT_TRUE(SendMessageW(box_, EM_GETMODIFY, 0, 0));
}

TEST_F(RichEdit, ALineBreakIsOneCharacterButTwoInTheText) {
  SetWindowTextW(box_, u"ab\ncd");
  EXPECT_EQ(Text(), u"ab\r\ncd");
  // Without GTL_USECRLF a line break counts once: a, b, break, c, d make 5, while the window text
  // with CR LF has 6. 1200 is the code page for UTF-16.
  GETTEXTLENGTHEX chars{GTL_NUMCHARS | GTL_PRECISE, 1200};
  EXPECT_EQ(SendMessageW(box_, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&chars), 0), 5);
  EXPECT_EQ(GetWindowTextLengthW(box_), 6);
  POINTL at{};
  SendMessageW(box_, EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&at), 3);
  EXPECT_EQ(at.y, 1 + kRichEditLineHeight) << "c starts the second line";
  EXPECT_EQ(SendMessageW(box_, EM_CHARFROMPOS, 0, reinterpret_cast<LPARAM>(&at)), 3);
}

TEST_F(RichEdit, TypingContinuesInTheFormatBeforeTheCaretUntilOneIsSet) {
  Replace(u"ab");
  Select(0, 1);
  Format(CFM_UNDERLINE, CFE_UNDERLINE);
  Select(1, 1);
  SendMessageW(box_, WM_CHAR, u'x', 0);
  Select(1, 2);
  EXPECT_TRUE(SelectionIs(CFM_UNDERLINE)) << "typed after an underlined a";
  Select(2, 2);
  // The caret stands behind the underlined x, so y would be underlined too if the insertion format
  // weren't cleared first.
  Format(CFM_UNDERLINE, 0);
  SendMessageW(box_, WM_CHAR, u'y', 0);
  Select(2, 3);
  EXPECT_FALSE(SelectionIs(CFM_UNDERLINE));
  EXPECT_EQ(Text(), u"axyb");
}

TEST_F(RichEdit, AnEditOfProtectedTextWaitsForTheParentsConsent) {
  SendMessageW(box_, EM_SETEVENTMASK, 0, ENM_PROTECTED);
  Replace(u"keep; free");
  Select(0, 4);
  Format(CFM_PROTECTED, CFE_PROTECTED);
  parent_.protectedAnswer = 1;
  // Only characters 1 to 3 of this range are protected, yet the parent is told of the whole edit,
  // 1-6.
  Select(1, 6);
  SendMessageW(box_, WM_CHAR, u'z', 0);
  EXPECT_EQ(Text(), u"keep; free") << "refused";
  Select(4, 4);
  // Backspace at 4 would delete character 3, so the control asks about 3-4 although the caret is
  // just outside the protected word.
  SendMessageW(box_, WM_KEYDOWN, VK_BACK, 0);
  EXPECT_EQ(Text(), u"keep; free");
  Select(6, 10);
  Replace(u"open");  // no protected character: not asked
  EXPECT_EQ(Text(), u"keep; open");
  EXPECT_EQ(parent_.seen, (std::vector<std::string>{"protected 1-6", "protected 3-4"}));
  parent_.protectedAnswer = 0;
  Select(0, 4);
  SendMessageW(box_, WM_CLEAR, 0, 0);
  EXPECT_EQ(Text(), u"; open");
  SetWindowTextW(box_, u"replaced whole");  // never asked
  // The third entry comes from WM_CLEAR, which was allowed; replacing the whole text added none.
  EXPECT_EQ(parent_.seen.size(), 3u);
}

TEST_F(RichEdit, ThePastedTextComesFromTheClipboardInEitherForm) {
  qw::SetClipboardText(u"caf\u00e9");
  ASSERT_TRUE(OpenClipboard(box_));
  HANDLE bytes = GetClipboardData(CF_TEXT);
  ASSERT_NE(bytes, nullptr);
  // The narrow form is UTF-8 here, so é takes the two bytes C3 A9. The handle still belongs to the
  // clipboard and isn't freed.
  EXPECT_EQ(std::string(static_cast<const char*>(GlobalLock(bytes))), "caf\xC3\xA9");
  EXPECT_TRUE(CloseClipboard());
  EXPECT_FALSE(CloseClipboard()) << "closed already";
  REPASTESPECIAL special{};
  SendMessageW(box_, EM_PASTESPECIAL, CF_TEXT, reinterpret_cast<LPARAM>(&special));
  EXPECT_EQ(Text(), u"caf\u00e9");
}

}  // namespace
