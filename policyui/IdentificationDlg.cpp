/*
 * Lets the user edit one language, name and description in a modal dialog and hands them back
 * through public members. The caller sets m_lcid before opening it: 0 asks for a new entry and
 * leaves out the languages in m_excluded, any other value offers that language alone. The edit
 * handlers copy the typed text into m_name and m_description, and UpdateOk judges these members,
 * not the controls. OnOK reads the language, asks the template store about the name and closes
 * only when no other template holds it.
 */
#include "policyui/IdentificationDlg.h"

#include <algorithm>

#include "policyui/TemplateStore.h"
#include "shell/DialogLayout.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

constexpr int kLanguages = 22186, kName = 22190, kDescription = 22187;
constexpr UINT kNameLimit = 100;
constexpr UINT kStringNameUsed = 1158;
constexpr UINT kInformation = 64;

// What the enumeration callback fills; valid while one dialog fills its list.
struct FillState {
  bool changing = false;
  LCID entry = 0;
  const std::vector<LCID>* excluded = nullptr;
  HWND combo = nullptr;
};
// EnumSystemLocalesW hands its callback no context, so FillLanguages leaves the settings here and
// resets them afterwards.
FillState g_fill;

// TRUE goes on to the next locale, FALSE ends the enumeration.
BOOL AddLocaleProc(LPWSTR text) {
  LCID lcid = 0;
  for (const WCHAR* c = text; c && *c; ++c) {
    // The locale arrives in hexadecimal: "0409" grows through 0, 4 and 64 to 1033. A character
    // that is no hex digit skips the locale.
    const int digit = *c >= u'0' && *c <= u'9' ? *c - u'0' : *c >= u'a' && *c <= u'f' ? *c - u'a' + 10
                    : *c >= u'A' && *c <= u'F' ? *c - u'A' + 10 : -1;
    if (digit < 0) return TRUE;
    lcid = lcid * 16 + static_cast<LCID>(digit);
  }
  if (g_fill.changing && lcid != g_fill.entry) return TRUE;
  if (!g_fill.changing && g_fill.excluded) {
    for (LCID excluded : *g_fill.excluded)
      if (excluded == lcid) return TRUE;
  }
  WCHAR name[128] = {};
  if (GetLocaleInfoW(lcid, LOCALE_SLANGUAGE, name, 128) <= 0) return TRUE;
  // A sorted box need not append, so the LCID is attached at the index the box returns.
  const auto index = static_cast<int>(SendMessageW(g_fill.combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name)));
  if (index < 0) return TRUE;
  SendMessageW(g_fill.combo, CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(lcid));
  // When changing an entry its language is the only item; otherwise the system's language is
  // preselected if it was not excluded.
  if (g_fill.changing || lcid == GetSystemDefaultLCID())
    SendMessageW(g_fill.combo, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  return g_fill.changing ? FALSE : TRUE;
}

// Text other than blanks (U+0020); other white space counts as text.
bool HasText(const std::u16string& text) { return text.find_first_not_of(u' ') != std::u16string::npos; }

}  // namespace

BEGIN_MESSAGE_MAP(CIdentificationSettingDlg, CDialog)
  ON_EN_CHANGE(kName, &CIdentificationSettingDlg::OnChangeName)
  ON_EN_CHANGE(kDescription, &CIdentificationSettingDlg::OnChangeDescription)
  ON_MESSAGE(WM_NCCREATE, &CIdentificationSettingDlg::OnNcCreate)
END_MESSAGE_MAP()

CIdentificationSettingDlg::CIdentificationSettingDlg(CWnd* parent) : CDialog(kIdentificationTemplate, parent) {}

CIdentificationSettingDlg::~CIdentificationSettingDlg() = default;

void CIdentificationSettingDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kLanguages, m_languages);
}

BOOL CIdentificationSettingDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kIdentificationTemplate);
  HostUIPrepareDialog(m_hWnd);
  // OnChangeName relies on this limit: its buffer holds 100 characters, the terminator and one
  // spare.
  SendDlgItemMessageW(m_hWnd, kName, EM_LIMITTEXT, kNameLimit, 0);
  InitControls();
  return TRUE;
}

void CIdentificationSettingDlg::InitControls() {
  if (m_lcid != 0) {
    SetDlgItemTextW(m_hWnd, kName, m_name.c_str());
    SetDlgItemTextW(m_hWnd, kDescription, m_description.c_str());
    m_initialName = m_name;
  }
  FillLanguages();
  // Without a preselected language the first one is taken, so that OnOK finds a selection whenever
  // the list has items.
  if (m_languages.GetCurSel() < 0 && m_languages.GetCount() > 0) m_languages.SetCurSel(0);
  UpdateOk();
}

void CIdentificationSettingDlg::FillLanguages() {
  g_fill = FillState{m_lcid != 0, m_lcid, &m_excluded, m_languages.m_hWnd};
  EnumSystemLocalesW(&AddLocaleProc, LCID_SUPPORTED);
  g_fill = FillState{};
}

void CIdentificationSettingDlg::UpdateOk() {
  if (HWND ok = ::GetDlgItem(m_hWnd, IDOK)) ::EnableWindow(ok, HasText(m_name) && HasText(m_description));
}

void CIdentificationSettingDlg::OnChangeName() {
  WCHAR text[kNameLimit + 2] = {};
  GetDlgItemTextW(m_hWnd, kName, text, kNameLimit + 2);
  m_name = text;
  UpdateOk();
}

void CIdentificationSettingDlg::OnChangeDescription() {
  HWND edit = ::GetDlgItem(m_hWnd, kDescription);
  // The description has no length limit here, so the buffer is sized from the control, with one
  // more place for the terminator that is cut off again.
  const int length = ::GetWindowTextLengthW(edit);
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  ::GetWindowTextW(edit, text.data(), length + 1);
  text.resize(static_cast<size_t>(length));
  m_description = text;
  UpdateOk();
}

void CIdentificationSettingDlg::OnOK() {
  const int selection = m_languages.GetCurSel();
  if (selection >= 0) {
    m_lcid = static_cast<LCID>(m_languages.GetItemData(selection));
    // A failed length query returns a negative number; the maximum turns it into a buffer of one
    // character.
    std::u16string text(static_cast<size_t>(std::max(0, m_languages.GetLBTextLen(selection))) + 1, u'\0');
    m_languages.GetLBText(selection, text.data());
    text.resize(text.find(u'\0'));
    m_languageName = text;
  }
  // A name that differs from the initial one only in letter case skips the store.
  if (!qw::EqualsNoCase(m_name, m_initialName)) {
    CHostWideString found;
    // A hit with the edited template's own ID is accepted. For a new template m_templateId is
    // empty, so a hit with an ID is refused.
    if (FindTemplateIdByName(m_lcid, m_name.c_str(), found) == 1 && found.Text() &&
        !qw::EqualsNoCase(found.Text(), m_templateId)) {
      WCHAR caption[256] = {};
      ::GetWindowTextW(m_hWnd, caption, 256);
      const std::u16string message = qw::FormatWide(LoadResText(kStringNameUsed).c_str(), m_name.c_str());
      ShowPluginMessageBox(message.c_str(), caption, kInformation, m_hWnd);
      return;
    }
  }
  EndDialog(IDOK);
}

LRESULT CIdentificationSettingDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }
