/*
 * Shows the same four pages in two sheets, a wizard for new templates and an editor for existing
 * ones, and turns their contents into a template file. Both SaveTemplate methods go through
 * CTemplatePages::Save, which collects the pages into a policy, serialises it, adds an expiry in
 * days if chosen, checks the ID and writes the file. The wizard also enlarges its window for a
 * banner and a step panel, which are redrawn when a page sends kWizardStepMessage. OnInitDialog
 * activates page 0, so the pages must be added before a sheet is shown.
 */
#include "policyui/TemplateSheets.h"

#include <algorithm>
#include <cmath>

#include "policyui/DpiFont.h"
#include "policyui/RightsTemplate.h"
#include "policyui/TemplateStore.h"
#include "rms/RightsPolicy.h"
#include "shell/DialogLayout.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/files.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

constexpr int kBannerId = 8738;
// The four step labels take 12289 to 12292, so the separator has the next number; a fifth label
// would collide with it.
constexpr int kFirstStepId = 12289;
constexpr int kSeparatorId = 12293;
constexpr UINT kStepImage = 1060;
constexpr UINT kBannerImage = 1091;
constexpr UINT kStepLabelStrings[4] = {1098, 1099, 1100, 1101};
constexpr UINT kStepTitleStrings[4] = {1207, 1208, 1209, 1210};
constexpr UINT kTabTitleStrings[4] = {1211, 1212, 1213, 1214};

int Trunc(double value) { return static_cast<int>(value); }

const WCHAR* Text(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

bool IsHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// The sheet's own button, moved to (x, y) with the size w x h.
void Place(HWND sheet, int id, int x, int y, int w, int h) {
  if (HWND button = GetDlgItem(sheet, id)) MoveWindow(button, x, y, w, h, TRUE);
}

// The button's size and the sheet window's right and bottom edge in the
// sheet's client coordinates.
bool ButtonFrame(HWND sheet, int id, SIZE* size, POINT* corner) {
  // The corner is taken from the window's outer edge, not the client area's, so the callers'
  // offsets include the border. Without the button, size and corner stay unset.
  HWND button = GetDlgItem(sheet, id);
  if (!button) return false;
  RECT r, window;
  GetWindowRect(button, &r);
  GetWindowRect(sheet, &window);
  *size = {r.right - r.left, r.bottom - r.top};
  POINT bottomRight{window.right, window.bottom};
  ScreenToClient(sheet, &bottomRight);
  *corner = bottomRight;
  return true;
}

}  // namespace

bool IsGuidText(const std::u16string& text) {
  std::u16string_view core(text);
  // Length 38 is 36 plus two braces, which must both be there; a lone brace gives 37 and fails the
  // next length test.
  if (core.size() == 38) {
    if (core.front() != u'{' || core.back() != u'}') return false;
    core = core.substr(1, 36);
  }
  if (core.size() != 36) return false;
  for (size_t i = 0; i < core.size(); ++i) {
    // Dashes belong at 8, 13, 18 and 23, which splits the 36 characters into groups of 8, 4, 4, 4
    // and 12.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? core[i] != u'-' : !IsHex(core[i])) return false;
  }
  return true;
}

// ---- the pages and the file

std::vector<CTemplateEditPage*> CTemplatePages::All() { return {&m_identification, &m_userRights, &m_expiration, &m_extendPolicy}; }

HRESULT CTemplatePages::Save(const IPC_TEMPLATE_ISSUER* issuer, std::u16string* path) {
  // 1 is S_FALSE, which SUCCEEDED accepts, so callers have to compare the result with S_OK.
  if (!issuer || !path) return 1;
  // Tested again: the date may have passed while the wizard stood open.
  if (!IsExpirationDateValid()) return E_INVALIDARG;
  HRESULT hr = S_OK;
  RightsPolicy policy(issuer, &hr);
  if (hr != S_OK) return hr;
  for (CTemplateEditPage* page : All()) page->WriteToPolicy(&policy);
  CHostByteString bytes;
  hr = policy.SerializeForTemplate(bytes);
  if (hr != S_OK) return hr;
  CHostWideString text;
  const auto utf8 = [&](BStr from) {
    HostWideStringFromUTF8(text, HostByteStringGetCStr(from), HostByteStringGetLength(from));
  };
  // The ID check and the file both use text, not bytes, so text is decoded again whenever bytes is
  // serialised anew.
  utf8(bytes);
  if (const int32_t days = ExpiryDays(); days > 0) {
    // A template whose expiry cannot be set is not written: it would protect
    // for longer than the user chose.
    TemplateXmlTree tree;
    // The tests stop at the first failure, so a tree that did not parse is neither edited nor
    // serialised.
    if (tree.Parse(Text(text)) != 0 || tree.SetIntervalTimeDays(days) != 0 || tree.Serialize(bytes) != 0)
      return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    utf8(bytes);
  }
  // The file is named by the template's ID: an ID that is not a GUID (or
  // none) would make a name of its own choosing, or ".xml".
  RightsTemplateRecord readBack;
  readBack.LoadFromText(Text(text));
  CHostWideString id;
  if (readBack.GetTemplateId(id) != 0 || !IsGuidText(Text(id))) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  std::u16string folder;
  if (!GetUnofficialTemplatesFolder(folder) || folder.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  const std::u16string target = folder + u"\\" + Text(id) + u".xml";
  // Written beside the target and moved over it once complete, so a failed
  // write leaves the file that was there.
  const std::u16string partial = target + u".partial";
  const auto size = static_cast<DWORD>(HostWideStringGetLength(text)) * 2u;
  hr = WriteWholeFile(partial.c_str(), CREATE_ALWAYS, Text(text), size, TRUE);
  if (hr != S_OK) {
    DeleteFileW(partial.c_str());
    return hr;
  }
  if (!MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Read before DeleteFileW, which may overwrite the last error. A last error of 0 becomes
    // E_FAIL, because HRESULT_FROM_WIN32(0) is S_OK and would report success.
    const DWORD error = GetLastError();
    DeleteFileW(partial.c_str());
    return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
  }
  *path = target;
  return S_OK;
}

// ---- the wizard

IMPLEMENT_DYNAMIC(CPolicyTemplateCreateSheet, CPropertySheet)

BEGIN_MESSAGE_MAP(CPolicyTemplateCreateSheet, CPropertySheet)
ON_MESSAGE(WM_NCCREATE, &CPolicyTemplateCreateSheet::OnNcCreate)
ON_MESSAGE(kWizardStepMessage, &CPolicyTemplateCreateSheet::OnWizardStep)
END_MESSAGE_MAP()

CPolicyTemplateCreateSheet::CPolicyTemplateCreateSheet(LPCWSTR caption, CWnd* parent, UINT firstPage)
    : CPropertySheet(caption, parent, firstPage) {}

CPolicyTemplateCreateSheet::~CPolicyTemplateCreateSheet() {
  if (m_normalFont) DeleteObject(m_normalFont);
  if (m_boldFont) DeleteObject(m_boldFont);
}

void CPolicyTemplateCreateSheet::AddPages() {
  // Each page needs its flag before it is activated, since OnSetActive places it and sends the
  // step only when the flag is set.
  for (CTemplateEditPage* page : All()) {
    page->m_wizard = 1;
    AddPage(page);
  }
  m_extendPolicy.PreloadDefaultWatermark();
}

HRESULT CPolicyTemplateCreateSheet::SaveTemplate(std::u16string* path, HWND, const IPC_TEMPLATE_ISSUER* issuer) {
  return Save(issuer, path);
}

// The order matters: the window grows first, the existing children move by the same panel width
// and banner height, and only then are the statics created, so they are not moved along. They
// exist before page 0 is activated here, because a page's activation sends the step that fills
// them. Centring waits until the window has been enlarged.
BOOL CPolicyTemplateCreateSheet::OnInitDialog() {
  CPropertySheet::OnInitDialog();
  HostUIPrepareDialog(m_hWnd);
  if (CWnd* tab = GetTabControl()) HostUIPrepareDialog(tab->m_hWnd);
  const double s = ScreenScaleOf(m_hWnd);
  RECT window;
  GetWindowRect(&window);
  const int w = window.right - window.left, h = window.bottom - window.top;
  // Measured before the window grows: a width of 700 gives 300 + 30 = 330 for the panel.
  m_panelWidth = Trunc(3.0 * w / 7.0) + 30;
  m_bannerHeight = Trunc(64 * s);
  SetWindowPos(nullptr, 0, 0, w + m_panelWidth, h + m_bannerHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
    RECT r;
    ::GetWindowRect(child, &r);
    POINT at{r.left, r.top};
    ::ScreenToClient(m_hWnd, &at);
    ::SetWindowPos(child, nullptr, at.x + m_panelWidth, at.y + m_bannerHeight, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  CreateNavigationStatics();
  SetActivePage(0);
  CenterWindowOver(m_pParentWnd ? m_pParentWnd->m_hWnd : ::GetParent(m_hWnd), m_hWnd);
  FitVerticalScrollBar(m_hWnd);
  return TRUE;
}

void CPolicyTemplateCreateSheet::CreateNavigationStatics() {
  const double s = ScreenScaleOf(m_hWnd);
  RECT window;
  GetWindowRect(&window);
  const int width = window.right - window.left;
  const DWORD style = WS_CHILD | WS_VISIBLE | SS_OWNERDRAW;
  m_banner.Create(u"", style, RECT{0, 0, width, m_bannerHeight}, this, kBannerId);
  m_banner.SetStretch(TRUE);
  const int stepHeight = Trunc(24 * s), gap = Trunc(8 * s);
  int top = m_bannerHeight + gap;
  // At scale 1 the banner is 64 high and the labels start at 72, 104, 136 and 168.
  for (int i = 0; i < 4; ++i) {
    CPNGStatic& label = m_stepLabels[i];
    label.Create(u"", style, RECT{5, top, m_panelWidth - 2, top + stepHeight}, this, kFirstStepId + static_cast<UINT>(i));
    label.SetImage(kStepImage, FALSE);
    label.SetDrawMode(0);
    label.SetStretch(TRUE);
    label.SetTextIndent(5);
    label.SetText(LoadResText(kStepLabelStrings[i]).c_str());
    top += stepHeight + gap;
  }
  // The separator is 5 pixels wide and its bottom is the full window height, which reaches past
  // the client area and is clipped there.
  const int separatorTop = GetSystemMetrics(SM_CYCAPTION) + gap + m_bannerHeight;
  m_separator.Create(u"", style, RECT{m_panelWidth + 5, separatorTop, m_panelWidth + 10, window.bottom - window.top},
                     this, kSeparatorId);
  m_separator.EnableBackgroundFill();
}

LRESULT CPolicyTemplateCreateSheet::OnWizardStep(WPARAM, LPARAM lParam) {
  const int step = HIWORD(lParam);
  const double s = ScreenScaleOf(m_hWnd);
  // The spaces indent the title within the banner and stop growing at scale 1.5: scale 1 gives 25,
  // 1.5 gives ceil(37.5) = 38, and 2 also gives 38.
  const std::u16string prefix(static_cast<size_t>(std::ceil(std::min(s, 1.5) * 25)), u' ');
  std::u16string title;
  for (int i = 0; i < 4; ++i) {
    // Steps count from 1, the arrays from 0. A step outside 1 to 4 gives no label mode 2 and
    // leaves the title empty.
    const bool current = step == i + 1;
    m_stepLabels[i].SetDrawMode(current ? 2 : 0);
    if (current) title = LoadResText(kStepTitleStrings[i]);
  }
  m_banner.SetDrawMode(3);
  m_banner.SetTextColor(RGB(255, 255, 255));
  m_banner.SetImage(kBannerImage, TRUE);
  m_banner.SetText((prefix + title).c_str());
  // Made at the first step and kept for the later ones; the destructor deletes them.
  if (!m_boldFont) m_boldFont = CreateDpiScaledFont(m_hWnd, TRUE);
  if (!m_normalFont) m_normalFont = CreateDpiScaledFont(m_hWnd, FALSE);
  m_banner.SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_boldFont), TRUE);
  m_banner.Invalidate(TRUE);
  for (CPNGStatic& label : m_stepLabels) {
    label.SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_normalFont), TRUE);
    label.Invalidate(TRUE);
  }
  ArrangeButtonsForArabic(step);
  return 0;
}

// Runs again at each step, since step 4 has Finish where the others have Next. Positions go from
// the right edge leftwards: with corner.x 800, scale 1 and a Back button 90 wide, Cancel is at
// 698, Next or Finish at 600 and Back at 507.
void CPolicyTemplateCreateSheet::ArrangeButtonsForArabic(int step) {
  if (!HostAppIsRightToLeftUI() || GetSystemDefaultLangID() != 1025) return;
  SIZE size;
  POINT corner;
  if (!GetDlgItem(IDCANCEL) || !ButtonFrame(m_hWnd, IDC_BACK_BUTTON, &size, &corner)) return;
  const double s = ScreenScaleOf(m_hWnd);
  const int y = Trunc(corner.y - 35 * s);
  const int x0 = Trunc(corner.x - 12 * s) - size.cx;
  const int x1 = Trunc(x0 - 8 * s) - size.cx;
  Place(m_hWnd, IDCANCEL, x0, y, size.cx, size.cy);
  Place(m_hWnd, step == 4 ? IDC_FINISH_BUTTON : IDC_NEXT_BUTTON, x1, y, size.cx, size.cy);
  Place(m_hWnd, IDC_BACK_BUTTON, Trunc(x1 - 3 * s) - size.cx, y, size.cx, size.cy);
}

LRESULT CPolicyTemplateCreateSheet::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

// ---- the editor

IMPLEMENT_DYNAMIC(CPolicyTemplateEditSheet, CPropertySheet)

BEGIN_MESSAGE_MAP(CPolicyTemplateEditSheet, CPropertySheet)
ON_MESSAGE(WM_NCCREATE, &CPolicyTemplateEditSheet::OnNcCreate)
END_MESSAGE_MAP()

CPolicyTemplateEditSheet::CPolicyTemplateEditSheet(LPCWSTR caption, CWnd* parent, UINT firstPage)
    : CPropertySheet(caption, parent, firstPage) {}

CPolicyTemplateEditSheet::~CPolicyTemplateEditSheet() = default;

// Two passes: each page has the editor's flag and belongs to the sheet before the first one loads
// its part.
void CPolicyTemplateEditSheet::LoadTemplate(const RightsTemplateRecord* tpl) {
  for (CTemplateEditPage* page : All()) {
    page->m_wizard = 0;
    AddPage(page);
  }
  for (CTemplateEditPage* page : All()) page->LoadFromTemplate(tpl);
}

HRESULT CPolicyTemplateEditSheet::SaveTemplate(std::u16string* path, HWND owner, const IPC_TEMPLATE_ISSUER* issuer) {
  if (!owner) return 1;
  const HRESULT hr = Save(issuer, path);
  if (hr != S_OK) return hr;
  // The old file goes only after the new one is in place, so a failed save keeps it. The
  // comparison ignores case as Windows file names usually do; with a case-sensitive one, a path
  // differing only in case would get the file just written deleted.
  if (!m_path.empty() && !qw::EqualsNoCase(m_path, *path)) DeleteFileW(m_path.c_str());
  m_path = *path;
  return S_OK;
}

BOOL CPolicyTemplateEditSheet::OnInitDialog() {
  CPropertySheet::OnInitDialog();
  HostLangTranslatePropertyPage(g_resourceProvider, m_hWnd, static_cast<UINT>(GetDlgCtrlID()), 0);
  HostUIPrepareDialog(m_hWnd);
  SetTabTitles();
  SetActivePage(0);
  ArrangeButtonsForArabic();
  return TRUE;
}

void CPolicyTemplateEditSheet::SetTabTitles() {
  CWnd* tab = GetTabControl();
  if (!tab) return;
  for (int i = 0; i < 4 && i < GetPageCount(); ++i) {
    std::u16string title = LoadResText(kTabTitleStrings[i]);
    TCITEMW item{};
    item.mask = TCIF_TEXT;
    item.pszText = title.data();
    tab->SendMessage(TCM_SETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
  }
  if (HFONT font = m_identification.GetPageFont(); font && m_identification.m_hWnd) {
    for (HWND child = ::GetWindow(m_identification.m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
      ::SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
}

// With corner.x 600, scale 1 and a Cancel button 80 wide, Cancel lands at 508 and OK at 423, both
// in Cancel's size.
void CPolicyTemplateEditSheet::ArrangeButtonsForArabic() {
  if (!HostAppIsRightToLeftUI() || GetSystemDefaultLangID() != 1025) return;
  SIZE size;
  POINT corner;
  if (!GetDlgItem(IDOK) || !ButtonFrame(m_hWnd, IDCANCEL, &size, &corner)) return;
  const double s = ScreenScaleOf(m_hWnd);
  const int y = Trunc(corner.y - 30 * s);
  const int x0 = Trunc(corner.x - 12 * s) - size.cx;
  Place(m_hWnd, IDCANCEL, x0, y, size.cx, size.cy);
  Place(m_hWnd, IDOK, Trunc(x0 - 5 * s) - size.cx, y, size.cx, size.cy);
}

LRESULT CPolicyTemplateEditSheet::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }
