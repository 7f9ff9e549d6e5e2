/*
 * Asks for one language, name and description and returns them in public members after IDOK. With
 * m_lcid 0 the box lists the supported locales except those in m_excludedLcids; otherwise it holds
 * the given language alone. Typing updates m_name and m_description, which decide whether OK is
 * enabled. OnOK compares the name with the template store and with the entries of m_page, and the
 * dialog stays open when the name is taken.
 */
#include "policyui/IdentificationSettingDlg.h"

#include <algorithm>
#include <cstdlib>

#include "policyui/IdentificationEditPage.h"
#include "policyui/TemplateStore.h"
#include "shell/DialogLayout.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

constexpr int kLanguageBox = 22186;
constexpr int kNameEdit = 22190;
constexpr int kDescriptionEdit = 22187;
constexpr int kNameLimit = 100;
constexpr UINT kNameUsedString = 1158;

// What the locale enumeration fills; valid while one dialog fills its list.
struct FillState {
  bool changing = false;
  LCID own = 0;
  const std::vector<LCID>* excluded = nullptr;
  CComboBox* box = nullptr;
  LCID systemDefault = 0;
};
// The locale callback receives only a text, so the box and the filter reach it through this
// variable while FillLanguages runs.
FillState g_fill;

// Gives an empty text when the system has no name for the locale.
std::u16string LanguageDisplayName(LCID lcid) {
  WCHAR name[128] = {};
  return GetLocaleInfoW(lcid, LOCALE_SLANGUAGE, name, 128) > 0 ? std::u16string(name) : std::u16string();
}

// Returns the item's real index, which in a sorted box need not be the last, or a negative value
// when adding failed.
int AddLanguage(CComboBox* box, LCID lcid) {
  const int item = box->AddString(LanguageDisplayName(lcid).c_str());
  if (item >= 0) box->SetItemData(item, lcid);
  return item;
}

// Each locale arrives as its LCID in hexadecimal.
BOOL AddLocaleProc(LPWSTR text) {
  // Read to base 16: "0407" gives 4 * 256 + 7 = 1031.
  const LCID lcid = static_cast<LCID>(std::strtoul(qw::WideToUtf8(text ? text : u"").c_str(), nullptr, 16));
  if (g_fill.changing) {
    // Only the entry's own language is wanted; once it is added, FALSE ends the enumeration early.
    if (lcid != g_fill.own) return TRUE;
    g_fill.box->SetCurSel(AddLanguage(g_fill.box, lcid));
    return FALSE;
  }
  if (std::find(g_fill.excluded->begin(), g_fill.excluded->end(), lcid) != g_fill.excluded->end()) return TRUE;
  const int item = AddLanguage(g_fill.box, lcid);
  // The system's language is the suggestion for a new entry, unless it was excluded above.
  if (item >= 0 && lcid == g_fill.systemDefault) g_fill.box->SetCurSel(item);
  return TRUE;
}

std::u16string GetText(const CWnd& window) {
  CString text;
  window.GetWindowText(text);
  return std::u16string(text.GetString());
}

// Empty, or only blanks (other white space counts as text).
bool Blank(const std::u16string& text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c == u' '; });
}

}  // namespace

IMPLEMENT_DYNAMIC(CIdentificationSettingDlg, CDialog)

BEGIN_MESSAGE_MAP(CIdentificationSettingDlg, CDialog)
ON_EN_CHANGE(kNameEdit, &CIdentificationSettingDlg::OnChangeName)
ON_EN_CHANGE(kDescriptionEdit, &CIdentificationSettingDlg::OnChangeDescription)
ON_MESSAGE(WM_NCCREATE, &CIdentificationSettingDlg::OnNcCreate)
END_MESSAGE_MAP()

CIdentificationSettingDlg::CIdentificationSettingDlg(CWnd* parent) : CDialog(kIdentificationSettingTemplate, parent) {}

CIdentificationSettingDlg::~CIdentificationSettingDlg() = default;

void CIdentificationSettingDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kLanguageBox, m_languages);
  DDX_Control(pDX, kNameEdit, m_nameEdit);
  DDX_Control(pDX, kDescriptionEdit, m_descriptionEdit);
}

BOOL CIdentificationSettingDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kIdentificationSettingTemplate);
  HostUIPrepareDialog(m_hWnd);
  m_nameEdit.SendMessage(EM_LIMITTEXT, kNameLimit);
  InitControls();
  COMBOBOXINFO info{};
  info.cbSize = sizeof info;
  // Typing in the box's edit part is switched off, so the language shown is one from the list with
  // an LCID behind it.
  if (m_languages.GetComboBoxInfo(&info) && info.hwndItem) ::SendMessageW(info.hwndItem, EM_SETREADONLY, TRUE, 0);
  return TRUE;
}

void CIdentificationSettingDlg::InitControls() {
  if (m_lcid != 0) {
    m_nameEdit.SetWindowText(m_name.c_str());
    m_descriptionEdit.SetWindowText(m_description.c_str());
    // Keeps the name as it was before the user types, for the comparison in OnOK.
    m_initialName = m_name;
  }
  FillLanguages();
  // Covers the case where the system's language is excluded or was not listed.
  if (m_languages.GetCurSel() < 0) m_languages.SetCurSel(0);
  UpdateOkButton();
}

void CIdentificationSettingDlg::FillLanguages() {
  g_fill = FillState{m_lcid != 0, m_lcid, &m_excludedLcids, &m_languages, GetSystemDefaultLCID()};
  EnumSystemLocalesW(&AddLocaleProc, LCID_SUPPORTED);
  g_fill = FillState{};
}

void CIdentificationSettingDlg::UpdateOkButton() {
  // Both texts need a character other than a blank, or OK stays disabled.
  if (CWnd* ok = GetDlgItem(IDOK)) ok->EnableWindow(!Blank(m_name) && !Blank(m_description));
}

void CIdentificationSettingDlg::OnChangeName() {
  m_name = GetText(m_nameEdit);
  UpdateOkButton();
}

void CIdentificationSettingDlg::OnChangeDescription() {
  m_description = GetText(m_descriptionEdit);
  UpdateOkButton();
}

void CIdentificationSettingDlg::OnOK() {
  const int item = m_languages.GetCurSel();
  if (item >= 0) {
    // The LCID comes from the item data, the display name from the item's text; the caller shows
    // the latter in its list.
    m_lcid = static_cast<LCID>(m_languages.GetItemData(item));
    CString language;
    m_languages.GetLBText(item, language);
    m_languageName = language.GetString();
  }
  // Keeping the old name, even in other letter case, needs no check.
  if (!qw::EqualsNoCase(m_name, m_initialName)) {
    CHostWideString foundId;
    if (FindTemplateIdByName(m_lcid, m_name.c_str(), foundId)) {
      const WCHAR* found = foundId.Text() ? foundId.Text() : u"";
      const bool otherTemplate = !qw::EqualsNoCase(found, m_templateId);
      // The page is asked only after the store had a hit. If the hit is the edited template
      // itself, the name is still free when the page no longer has an entry with that language and
      // name.
      const bool onThePage = m_page && m_page->HasIdentification(m_lcid, m_name.c_str());
      if (otherTemplate || onThePage) {
        const std::u16string text = qw::FormatWide(LoadResText(kNameUsedString).c_str(), m_name.c_str());
        ShowPluginMessageBox(text.c_str(), GetText(*this).c_str(), MB_ICONINFORMATION, m_hWnd);
        return;
      }
    }
  }
  EndDialog(IDOK);
}

LRESULT CIdentificationSettingDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }
