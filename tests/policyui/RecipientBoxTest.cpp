/*
 * Drives the recipient box with scripted keys and mouse actions inside a live dialog and checks
 * that its text, token list, underlining and selection stay in agreement. Play runs one dialog:
 * OnInitDialog attaches and formats the box and lets the setup fill it, then the queued script
 * acts as the user and makes its checks, and Cancel ends the modal loop. Checks on the box have to
 * run inside the script, because the control's window is gone once DoModal returns. Dialog records
 * are shared state, cleared before a test and examined after it.
 */
#include "policyui/RecipientBox.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "PluginFixture.h"
#include "shell/QIPCPlgApp.h"
#include "win32/clipboard.h"
#include "win32/dialog_user.h"
#include "win32/diagnostics.h"
#include "win32/text.h"

namespace {

constexpr int kRestrictTemplate = 176;
constexpr int kReadBox = 1041;

// The restrict-access dialog's template with only its Read box bound, and
// the box's protected-edit notifications answered by the box, as the
// dialog answers them.
class BoxHost : public CDialog {
 public:
  BoxHost() : CDialog(kRestrictTemplate) {}
  CRichEditCtrlEx box;
  // Runs last in OnInitDialog, when the box already has its window and format, so it may call the
  // box's methods. An empty function is skipped.
  std::function<void(BoxHost&)> onInit;

 protected:
  void DoDataExchange(CDataExchange* pDX) override {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, kReadBox, box);
  }
  BOOL OnInitDialog() override {
    // The base call comes first: it runs DoDataExchange, which ties box to the control's window.
    // InitFormat would have no window to work on before that.
    CDialog::OnInitDialog();
    box.InitFormat();
    if (onInit) onInit(*this);
    return TRUE;
  }
  // A nonzero result refuses the edit of protected text and zero lets it through, so the box's
  // answer has to reach *result unchanged.
  afx_msg void OnProtectedNotify(NMHDR* header, LRESULT* result) {
    *result = box.OnProtected(reinterpret_cast<ENPROTECTED*>(header));
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(BoxHost, CDialog)
ON_NOTIFY(EN_PROTECTED, kReadBox, &BoxHost::OnProtectedNotify)
END_MESSAGE_MAP()

using Tokens = std::vector<std::pair<LONG, std::u16string>>;

// Reduces the tokens to start and text so that cases can list them briefly. The length is checked
// here against the text instead, and a mismatch fails the test without stopping it.
Tokens TokensOf(const CRichEditCtrlEx& box) {
  Tokens tokens;
  for (const RecipientToken& t : box.Tokens()) {
    EXPECT_EQ(t.length, static_cast<LONG>(t.text.size())) << qw::WideToUtf8(t.text);
    tokens.emplace_back(t.start, t.text);
  }
  return tokens;
}

// Equal cpMin and cpMax mean a caret without a selection.
CHARRANGE SelectionOf(HWND box) {
  CHARRANGE range{};
  SendMessageW(box, EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&range));
  return range;
}

// A point inside the cell of character `index`.
POINT CellOf(HWND box, LONG index) {
  POINTL at{};
  SendMessageW(box, EM_POSFROMCHAR, reinterpret_cast<WPARAM>(&at), index);
  // The offset moves from the character's top left corner into the left part of its cell, so a
  // click there puts the caret in front of `index` and not behind it.
  return {at.x + 3, at.y + 8};
}

// Whether character `index` shows as part of a token (underlined).
bool Underlined(HWND box, LONG index) {
  // The format can only be asked for the selection, so the character is selected for a moment. The
  // old selection is put back because the cases compare it after the underline checks.
  CHARRANGE saved = SelectionOf(box);
  SendMessageW(box, EM_SETSEL, static_cast<WPARAM>(index), index + 1);
  CHARFORMAT2W format{};
  format.cbSize = sizeof format;
  const auto mask = static_cast<DWORD>(SendMessageW(box, EM_GETCHARFORMAT, SCF_SELECTION, reinterpret_cast<LPARAM>(&format)));
  SendMessageW(box, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&saved));
  // The returned mask tells which attributes the control reports as uniform over the selection;
  // the effect bit means something only when its mask bit is set.
  return (mask & CFM_UNDERLINE) && (format.dwEffects & CFE_UNDERLINE);
}

class RecipientBoxTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    // Records left by an earlier test would otherwise be counted against this one in TearDown.
    qw::ClearDialogRecords();
  }
  void TearDown() override {
    for (const qw::DialogRecord& r : qw::DialogRecords()) {
      EXPECT_FALSE(r.unexpected);
      EXPECT_FALSE(r.leftOpen);
      EXPECT_TRUE(r.refused.empty()) << (r.refused.empty() ? "" : r.refused[0]);
    }
    // A script still waiting means that a dialog the test counted on never opened.
    EXPECT_EQ(qw::PendingDialogScripts(), 0u);
    qtest::PluginTest::TearDown();
  }
  // Runs the host dialog: `setup` fills the box as the dialog would, then
  // `script` acts as the user; the dialog closes after.
  void Play(const std::function<void(CRichEditCtrlEx&)>& setup,
            const std::function<void(qw::DialogUser&, CRichEditCtrlEx&)>& script) {
    // The module state is entered before the host is built and left after DoModal returns, so the
    // dialog's whole life falls between the two calls.
    theApp.EnterPluginModuleState();
    BoxHost host;
    host.onInit = [&](BoxHost& h) {
      if (setup) setup(h.box);
    };
    // Queued before DoModal, which blocks until the dialog ends. Capturing by reference is fine
    // for the same reason: host and script outlive the modal loop.
    qw::QueueDialogScript(kRestrictTemplate, [&](qw::DialogUser& user) {
      script(user, host.box);
      // Still reached when an ASSERT fails in the script, since that only returns from the
      // script's own function. Without it the modal loop would go on.
      user.Cancel();
    });
    host.DoModal();
    theApp.LeavePluginModuleState();
  }
};

// Each name has nine characters and the box writes "; " between them, so the tokens cover 0 to 9
// and 11 to 20, ends excluded.
void TwoTokens(CRichEditCtrlEx& box) { box.SetResolvedNames(u"ann@x.com;bob@x.com"); }

// The box of every case starts as "ann@x.com; bob@x.com" with both as
// tokens (at 0 and 11) unless the case sets it up otherwise.
struct EditCase {
  const char* name;
  std::function<void(CRichEditCtrlEx&)> setup;
  // Null when the case only looks at what the setup left in the box.
  std::function<void(qw::DialogUser&, HWND)> edit;
  std::u16string text;
  Tokens tokens;
  CHARRANGE selection{-1, -1};  // checked unless -1
  // Characters outside the tokens show plain (not after a token was cut
  // partly: what is left of it keeps its look, as in the real control).
  bool plainOutsideTokens = true;
};

TEST_F(RecipientBoxTest, EditsKeepTheTokenListInStep) {
  // Puts the caret in front of character `index`, or selects the token when the index lies inside
  // one. The cases below use both effects to choose their starting point.
  auto click = [](qw::DialogUser& user, HWND box, LONG index) {
    const POINT at = CellOf(box, index);
    EXPECT_TRUE(user.LeftClickAt(kReadBox, at.x, at.y));
  };
  const std::vector<EditCase> cases = {
      {"appended tokens and a plain name, without the trailing separator",
       [](CRichEditCtrlEx& box) {
         // The second argument decides between a token (1) and plain text (0). Each name brings
         // its own separator, hence the final RemoveTrailingSeparator.
         box.AppendName(u"a", 1);
         box.AppendName(u"b", 1);
         box.AppendName(u"c", 0);
         box.RemoveTrailingSeparator();
       },
       nullptr, u"a; b; c", {{0, u"a"}, {3, u"b"}}},
      {"resolved names are trimmed, empty entries dropped",
       [](CRichEditCtrlEx& box) { box.SetResolvedNames(u" ann@x.com ; ;bob@x.com;"); }, nullptr,
       u"ann@x.com; bob@x.com", {{0, u"ann@x.com"}, {11, u"bob@x.com"}}},
      {"typing in front of a token moves it",
       TwoTokens,
       [](qw::DialogUser& user, HWND) {
         // Five characters typed at position 0 move the token starts from 0 and 11 to 5 and 16.
         user.PressKeyOn(kReadBox, VK_HOME);
         user.TypeKeys(kReadBox, u"zed; ");
       },
       u"zed; ann@x.com; bob@x.com", {{5, u"ann@x.com"}, {16, u"bob@x.com"}}, {5, 5}},
      {"typing after the last token is plain",
       TwoTokens,
       [](qw::DialogUser& user, HWND) {
         // End puts the caret at 20 and four typed characters take it to 24. They must not join
         // the token they touch.
         user.PressKeyOn(kReadBox, VK_END);
         user.TypeKeys(kReadBox, u"; cy");
       },
       u"ann@x.com; bob@x.com; cy", {{0, u"ann@x.com"}, {11, u"bob@x.com"}}, {24, 24}},
      {"typing over a selected token replaces it by plain text",
       TwoTokens,
       [&](qw::DialogUser& user, HWND box) {
         // Index 4 is inside the first token, so the click selects 0 to 9. Nine characters go and
         // one comes, which moves the second token from 11 to 3.
         click(user, box, 4);
         user.TypeKeys(kReadBox, u"q");
       },
       u"q; bob@x.com", {{3, u"bob@x.com"}}},
      {"typing over part of a token leaves plain text",
       TwoTokens,
       [](qw::DialogUser& user, HWND) {
         // The range 2 to 5 is "n@x". The cut name leaves the token list, and the second token
         // moves by minus three plus one, from 11 to 9.
         user.SelectText(kReadBox, 2, 5);
         user.TypeKeys(kReadBox, u"Q");
       },
       u"anQ.com; bob@x.com", {{9, u"bob@x.com"}}, {3, 3}, false},
      {"Backspace right after a token removes it whole",
       TwoTokens,
       [&](qw::DialogUser& user, HWND box) {
         // Index 9 is the token's end, which gives a caret and no selection, so Backspace itself
         // has to take the whole token. The other one moves from 11 to 2.
         click(user, box, 9);
         user.PressKeyOn(kReadBox, VK_BACK);
       },
       u"; bob@x.com", {{2, u"bob@x.com"}}, {0, 0}},
      {"Delete at a token's start removes it whole",
       TwoTokens,
       [&](qw::DialogUser& user, HWND box) {
         // The caret stands at the token's first character. The separator before it stays, and so
         // does the caret at 11.
         click(user, box, 11);
         user.PressKeyOn(kReadBox, VK_DELETE);
       },
       u"ann@x.com; ", {{0, u"ann@x.com"}}, {11, 11}},
      {"Backspace on plain text removes one character",
       [](CRichEditCtrlEx& box) {
         box.AppendName(u"ann@x.com", 1);
         box.AppendName(u"zz", 0);
         box.RemoveTrailingSeparator();
       },
       [](qw::DialogUser& user, HWND) {
         user.PressKeyOn(kReadBox, VK_END);
         user.PressKeyOn(kReadBox, VK_BACK);
       },
       u"ann@x.com; z", {{0, u"ann@x.com"}}, {12, 12}},
      {"Backspace at the start changes nothing, and the next edit is followed",
       TwoTokens,
       [](qw::DialogUser& user, HWND) {
         // The Backspace at 0 deletes nothing, so it must leave no pending change behind. The
         // typed character then moves the tokens by exactly one, to 1 and 12.
         user.PressKeyOn(kReadBox, VK_HOME);
         user.PressKeyOn(kReadBox, VK_BACK);
         user.TypeKeys(kReadBox, u"z");
       },
       u"zann@x.com; bob@x.com", {{1, u"ann@x.com"}, {12, u"bob@x.com"}}, {1, 1}},
      {"deleting everything leaves an empty box without tokens",
       TwoTokens,
       [](qw::DialogUser& user, HWND) {
         user.PressKeyOn(kReadBox, 'A', {VK_CONTROL});
         user.PressKeyOn(kReadBox, VK_DELETE);
       },
       u"", {}, {0, 0}},
      {"Ctrl+V pastes plain text",
       TwoTokens,
       [](qw::DialogUser& user, HWND) {
         // The eleven pasted characters take the caret from 20 to 31. An address that arrives by
         // pasting does not become a token.
         qw::SetClipboardText(u"; dan@x.com");
         user.PressKeyOn(kReadBox, VK_END);
         user.PressKeyOn(kReadBox, 'V', {VK_CONTROL});
       },
       u"ann@x.com; bob@x.com; dan@x.com", {{0, u"ann@x.com"}, {11, u"bob@x.com"}}, {31, 31}},
      {"pasting over a token leaves plain text",
       TwoTokens,
       [&](qw::DialogUser& user, HWND box) {
         // The pasted text is as long as the token it replaces, so positions alone would not show
         // the change. The list must drop the token and the new text must lose the underline.
         qw::SetClipboardText(u"eve@x.com");
         click(user, box, 13);
         user.PressKeyOn(kReadBox, 'V', {VK_CONTROL});
       },
       u"ann@x.com; eve@x.com", {{0, u"ann@x.com"}}, {20, 20}},
      {"plain text set in place of tokens drops them",
       [](CRichEditCtrlEx& box) {
         TwoTokens(box);
         // The text is the same as before; only the tokens go. They are kept apart from the text
         // and not derived from it.
         box.SetPlainText(u"ann@x.com; bob@x.com");
       },
       nullptr, u"ann@x.com; bob@x.com", {}},
      {"Right and Left step over a token",
       TwoTokens,
       [&](qw::DialogUser& user, HWND box) {
         // The caret starts on the blank before the second token. The first Right reaches its
         // start at 11, the next jumps to its end at 20, and Left jumps back.
         click(user, box, 10);
         user.PressKeyOn(kReadBox, VK_RIGHT);
         EXPECT_EQ(SelectionOf(box).cpMin, 11);
         user.PressKeyOn(kReadBox, VK_RIGHT);
         EXPECT_EQ(SelectionOf(box).cpMin, 20);
         user.PressKeyOn(kReadBox, VK_LEFT);
       },
       u"ann@x.com; bob@x.com", {{0, u"ann@x.com"}, {11, u"bob@x.com"}}, {11, 11}},
      {"Shift with an arrow gives a caret, never a selection into a token",
       TwoTokens,
       [&](qw::DialogUser& user, HWND box) {
         // The first press moves from 10 to 11 and the second crosses the token to 20. Both ends
         // of the range move together, so nothing is selected.
         click(user, box, 10);
         user.PressKeyOn(kReadBox, VK_RIGHT, {VK_SHIFT});
         user.PressKeyOn(kReadBox, VK_RIGHT, {VK_SHIFT});
       },
       u"ann@x.com; bob@x.com", {{0, u"ann@x.com"}, {11, u"bob@x.com"}}, {20, 20}},
      {"Up snaps to the nearer end of the token above, a tie to its end",
       [](CRichEditCtrlEx& box) { box.SetResolvedNames(u"bo@x.com"); },
       [&](qw::DialogUser& user, HWND box) {
         user.PressKeyOn(kReadBox, VK_END);
         // The control counts the line break as one character, so the second line starts at 9,
         // although Text() returns it as "\r\n".
         user.PressKeyOn(kReadBox, VK_RETURN);
         user.TypeKeys(kReadBox, u"abcdefgh");
         // Column 3 lies three characters from the token's start and five from its end, so Up goes
         // to 0. Column 4 is four from both, and the tie goes to the end at 8.
         click(user, box, 9 + 3);
         user.PressKeyOn(kReadBox, VK_UP);
         EXPECT_EQ(SelectionOf(box).cpMin, 0);
         click(user, box, 9 + 4);
         user.PressKeyOn(kReadBox, VK_UP);
       },
       u"bo@x.com\r\nabcdefgh", {{0, u"bo@x.com"}}, {8, 8}},
      {"Shift+End from inside a token selects all of it and what follows",
       TwoTokens,
       [](qw::DialogUser& user, HWND) {
         // SelectText places the caret inside the token directly, which a click would not do.
         // Extending to 20 then has to pull the start back from 3 to 0.
         user.SelectText(kReadBox, 3, 3);
         user.PressKeyOn(kReadBox, VK_END, {VK_SHIFT});
       },
       u"ann@x.com; bob@x.com", {{0, u"ann@x.com"}, {11, u"bob@x.com"}}, {0, 20}},
      {"a click inside a token selects it",
       TwoTokens, [&](qw::DialogUser& user, HWND box) { click(user, box, 14); }, u"ann@x.com; bob@x.com",
       {{0, u"ann@x.com"}, {11, u"bob@x.com"}}, {11, 20}},
      {"a click on a token's boundary leaves a caret",
       TwoTokens, [&](qw::DialogUser& user, HWND box) { click(user, box, 11); }, u"ann@x.com; bob@x.com",
       {{0, u"ann@x.com"}, {11, u"bob@x.com"}}, {11, 11}},
      {"a double click on a token selects it",
       TwoTokens,
       [](qw::DialogUser& user, HWND box) {
         const POINT at = CellOf(box, 16);
         user.DoubleClickAt(kReadBox, at.x, at.y);
       },
       u"ann@x.com; bob@x.com", {{0, u"ann@x.com"}, {11, u"bob@x.com"}}, {11, 20}},
      {"a double click on a plain name selects the word",
       [](CRichEditCtrlEx& box) {
         box.AppendName(u"ann@x.com", 1);
         box.AppendName(u"zed", 0);
         box.RemoveTrailingSeparator();
       },
       [](qw::DialogUser& user, HWND box) {
         // Index 12 is the middle letter of the plain name at 11 to 14, which shows that word
         // selection still works outside tokens.
         const POINT at = CellOf(box, 12);
         user.DoubleClickAt(kReadBox, at.x, at.y);
       },
       u"ann@x.com; zed", {{0, u"ann@x.com"}}, {11, 14}},
      {"a drag from one token into another selects both whole",
       TwoTokens,
       [](qw::DialogUser& user, HWND box) {
         // Both ends of the drag fall inside tokens, so 3 is widened down to 0 and 13 up to 20.
         const POINT from = CellOf(box, 3), to = CellOf(box, 13);
         user.DragAt(kReadBox, from.x, from.y, to.x, to.y);
       },
       u"ann@x.com; bob@x.com", {{0, u"ann@x.com"}, {11, u"bob@x.com"}}, {0, 20}},
      {"a drag backwards out of a token keeps the token whole",
       TwoTokens,
       [](qw::DialogUser& user, HWND box) {
         // The drag starts inside the second token and ends on the separator. The starting side
         // widens to 20, while the other end stays at 10.
         const POINT from = CellOf(box, 13), to = CellOf(box, 10);
         user.DragAt(kReadBox, from.x, from.y, to.x, to.y);
       },
       u"ann@x.com; bob@x.com", {{0, u"ann@x.com"}, {11, u"bob@x.com"}}, {10, 20}},
  };
  // Each case gets a dialog of its own, so no text, token or selection carries over from the case
  // before.
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Play(c.setup, [&](qw::DialogUser& user, CRichEditCtrlEx& box) {
      if (c.edit) c.edit(user, box.m_hWnd);
      // Compared as UTF-8 so that a failure prints readable text.
      EXPECT_EQ(qw::WideToUtf8(box.Text()), qw::WideToUtf8(c.text));
      EXPECT_EQ(TokensOf(box), c.tokens);
      // What the list says is what the box shows: each token underlined,
      // the rest plain.
      const std::u16string text = box.Text();
      // Here i counts the control's positions and at counts the units of Text(). They part at a
      // line break, which is one position but two units, so at skips one more there.
      for (LONG i = 0, at = 0; c.plainOutsideTokens && at < static_cast<LONG>(text.size()); ++i, ++at) {
        if (text[static_cast<size_t>(at)] == u'\r') {
          ++at;
          continue;
        }
        bool inToken = false;
        for (const RecipientToken& t : box.Tokens()) inToken = inToken || (i >= t.start && i < t.start + t.length);
        EXPECT_EQ(Underlined(box.m_hWnd, i), inToken) << "character " << i;
      }
      // This has to come after the underline loop, which moves the selection and restores it for
      // each character.
      if (c.selection.cpMin >= 0) {
        const CHARRANGE s = SelectionOf(box.m_hWnd);
        EXPECT_EQ(s.cpMin, c.selection.cpMin);
        EXPECT_EQ(s.cpMax, c.selection.cpMax);
      }
    });
  }
}

// Covers a token that touches plain text with no separator between them, and then text that has
// separators but no names.
TEST_F(RecipientBoxTest, NamesAreNormalisedBetweenSeparators) {
  Play(
      [](CRichEditCtrlEx& box) {
        // Builds "a b; " with the token at 2. The two Backspaces remove the separator, so "b"
        // stands between plain names with only blanks around it.
        box.SetPlainText(u"a ");
        box.AppendName(u"b", 1);
      },
      [](qw::DialogUser& user, CRichEditCtrlEx& box) {
        user.PressKeyOn(kReadBox, VK_END);
        user.PressKeyOn(kReadBox, VK_BACK);
        user.PressKeyOn(kReadBox, VK_BACK);
        user.TypeKeys(kReadBox, u" c");
        ASSERT_EQ(box.Text(), u"a b c");
        ASSERT_EQ(TokensOf(box), (Tokens{{2, u"b"}}));
        std::u16string text = box.Text();
        // The token's position is what splits the text: separators go in at its two ends, and the
        // blanks next to them stay.
        box.NormalizeNameText(text);
        EXPECT_EQ(text, u"a ;b; c");
        std::u16string list;
        // Here the names come out trimmed, each closed by a separator.
        box.GetNameList(box.Text(), list);
        EXPECT_EQ(list, u"a;b;c;");
        // The next text is not the box's own, so the token still recorded at position 2 would be
        // applied to the wrong characters.
        box.ClearTokens();
        std::u16string lines = u" ;; x\r\ny";
        // A line break separates names just as a semicolon does, and the empty entries are
        // dropped.
        box.NormalizeNameText(lines);
        EXPECT_EQ(lines, u"x;y");
        // Blank entries add nothing, and the names left in list by the call above are replaced,
        // not added to.
        box.GetNameList(u" ; ", list);
        EXPECT_EQ(list, u"");
      });
}

TEST_F(RecipientBoxTest, ProtectedEditsAreAllowedAsPlainTextExceptAnEmptyNotice) {
  Play(TwoTokens, [](qw::DialogUser&, CRichEditCtrlEx& box) {
    // Nonzero means the edit is refused, here for a missing notice.
    EXPECT_NE(box.OnProtected(nullptr), 0);
    ENPROTECTED notice{};
    notice.chrg = {0, 0};
    notice.msg = WM_CHAR;
    EXPECT_EQ(box.OnProtected(&notice), 0) << "an empty range";
    // The range now covers the first token, so the refusal comes from the empty message and
    // parameters and not from the range.
    notice.chrg = {0, 9};
    notice.msg = 0;
    EXPECT_NE(box.OnProtected(&notice), 0) << "no message and no parameters";
    notice.msg = WM_COPY;
    EXPECT_EQ(box.OnProtected(&notice), 0);
    // Copying a token out takes its text.
    SendMessageW(box.m_hWnd, EM_SETSEL, 0, 9);
    SendMessageW(box.m_hWnd, WM_COPY, 0, 0);
    // The clipboard must be open while its data is read. The handle stays the clipboard's property
    // and is not freed here; a missing one reads as empty text and fails the comparison.
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE copied = GetClipboardData(CF_UNICODETEXT);
    EXPECT_EQ(std::u16string(copied ? static_cast<const char16_t*>(GlobalLock(copied)) : u""), u"ann@x.com");
    CloseClipboard();
    // Neither the notices handed in directly nor the copy may change the tokens.
    EXPECT_EQ(TokensOf(box), (Tokens{{0, u"ann@x.com"}, {11, u"bob@x.com"}}));
  });
}

}  // namespace
