/*
 * Runs the dialog that edits one watermark markup beside a live preview. m_values is the working
 * copy: OnInitDialog fills it, the handlers change it from the controls, and OnOK stores it into
 * the caller's markup object after its checks. Handlers of settings that show in the preview also
 * pass the new value to m_previewMarkup, a private profile with one markup, and call
 * RefreshPreview. m_previewMarkup is null until the boxes are first filled and again after
 * ReleasePreview, and handlers test for that, so notifications arriving then draw nothing.
 * Cancelling leaves the caller's object as it was.
 */
#include "watermark/WatermarkSettingDlg.h"

#include <algorithm>
#include <cmath>

#include "controls/EditGrammar.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "watermark/WatermarkManageDlg.h"
#include "watermark/WatermarkMarkupParse.h"
#include "win32/commdlg.h"
#include "win32/controls.h"
#include "win32/dialog.h"
#include "win32/gdi.h"
#include "win32/input.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/text.h"
#include "win32/updown.h"

namespace {

constexpr UINT kStringDuplicateName = 1058;
constexpr UINT kStringNameRequired = 1059;
constexpr UINT kStringTextRequired = 1060;
constexpr UINT kStringBadPageRange = 1061;
constexpr UINT kIconInformation = 0x40;
constexpr WCHAR kPercentSign = u'%';

// Text limits of the number boxes.
constexpr int kDistanceLimit = 9;
constexpr int kRotationLimit = 10;
constexpr int kPercentLimit = 4;
constexpr int kPageNumberLimit = 9;

// The last entry is no variable: the list returns to it after a choice, and OnDynamicTextChosen
// ignores it. The others are handed to DynamicVariableToken by their position, so their order
// matters.
constexpr UINT kDynamicTextItems[] = {1081, 1180, 1181, 1182, 1183, 1184, 1185,
                                      1186, 1187, 1188, 1189, 1190, 1191};
// A unit's position in this table is the number kept in m_values.unit, so reordering the entries
// would change the meaning of stored markups. The same holds for the anchor and subset tables
// below.
constexpr UINT kUnitItems[] = {1192, 1193, 1194, 1195, 1196, 1197};
constexpr UINT kVerticalAnchorItems[] = {1198, 1199, 1200};
constexpr UINT kHorizontalAnchorItems[] = {1201, 1199, 1202};
constexpr UINT kSubsetItems[] = {1203, 1204, 1205};
constexpr const WCHAR* kFontSizes[] = {u"8",  u"9",  u"10", u"11", u"12", u"14", u"16", u"18",
                                       u"20", u"22", u"24", u"26", u"28", u"36", u"48", u"72"};
constexpr int kDefaultSizeItem = 10;  // "24"

// Bitmaps of the drawn buttons, off then on: underline, left, center, right.
constexpr UINT kButtonBitmaps[] = {1031, 1030, 1023, 1022, 1025, 1024, 1029, 1028};

// A plain edit's whole number ("%d" or more digits after a sign); false
// without digits.
bool WholeNumber(const std::u16string& text, int64_t* value) {
  // Takes the whole text or nothing: "-12" gives -12, while "12a", "-" and an empty text give
  // false and leave the value unwritten.
  size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) negative = text[at++] == u'-';
  if (at >= text.size() || text[at] < u'0' || text[at] > u'9') return false;
  int64_t number = 0;
  for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
    // Capping after each digit keeps the product within 64 bits however long the text is:
    // "99999999999" ends as 2147483647.
    number = std::min<int64_t>(number * 10 + (text[at] - u'0'), INT32_MAX);
  }
  if (at != text.size()) return false;
  *value = negative ? -number : number;
  return true;
}

// An up-down notification begins with the NMHDR that the message map hands over, so the cast
// reaches the step in iDelta. Valid for UDN_DELTAPOS alone.
const NMUPDOWN& SpinStep(const NMHDR* header) { return *reinterpret_cast<const NMUPDOWN*>(header); }

int CollectFamily(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM data) {
  auto* names = reinterpret_cast<std::vector<std::u16string>*>(data);
  // Vertical fonts (their names begin with "@") are not offered.
  if (font->lfFaceName[0] != u'@') names->push_back(font->lfFaceName);
  // A non-zero result keeps the enumeration going; 0 would stop it at this family.
  return 1;
}

}  // namespace

// Text set by code can raise change notifications as typing does, so those handlers have to cope
// with being called while the dialog fills its boxes. CB_SETCURSEL raises no CBN_SELCHANGE, so
// code that selects a list item has to bring m_values and the preview up to date itself.
BEGIN_MESSAGE_MAP(CWatermarkSettingDlg, CDialog)
  ON_CONTROL(EN_KILLFOCUS, kMarkupNameBox, &CWatermarkSettingDlg::OnNameKillFocus)
  ON_EN_CHANGE(kMarkupTextBox, &CWatermarkSettingDlg::OnTextChange)
  ON_CBN_SELCHANGE(kDynamicTextList, &CWatermarkSettingDlg::OnDynamicTextChosen)
  ON_CBN_SELCHANGE(kFontList, &CWatermarkSettingDlg::OnFontChosen)
  ON_CBN_SELCHANGE(kFontSizeBox, &CWatermarkSettingDlg::OnSizeChosen)
  ON_CONTROL(CBN_EDITCHANGE, kFontSizeBox, &CWatermarkSettingDlg::OnSizeEditChange)
  ON_CONTROL(CBN_SETFOCUS, kFontSizeBox, &CWatermarkSettingDlg::OnSizeSetFocus)
  ON_CONTROL(CBN_KILLFOCUS, kFontSizeBox, &CWatermarkSettingDlg::OnSizeKillFocus)
  ON_BN_CLICKED(kUnderlineButton, &CWatermarkSettingDlg::OnUnderline)
  ON_BN_CLICKED(kColorButton, &CWatermarkSettingDlg::OnColor)
  ON_BN_CLICKED(kAlignLeftButton, &CWatermarkSettingDlg::OnAlignLeft)
  ON_BN_CLICKED(kAlignCenterButton, &CWatermarkSettingDlg::OnAlignCenter)
  ON_BN_CLICKED(kAlignRightButton, &CWatermarkSettingDlg::OnAlignRight)
  ON_BN_CLICKED(kRotationMinus45, &CWatermarkSettingDlg::OnRotationMinus45)
  ON_BN_CLICKED(kRotationNone, &CWatermarkSettingDlg::OnRotationNone)
  ON_BN_CLICKED(kRotation45, &CWatermarkSettingDlg::OnRotation45)
  ON_EN_CHANGE(kRotationBox, &CWatermarkSettingDlg::OnRotationChange)
  ON_CONTROL(EN_KILLFOCUS, kRotationBox, &CWatermarkSettingDlg::OnRotationKillFocus)
  ON_NOTIFY(UDN_DELTAPOS, kRotationSpin, &CWatermarkSettingDlg::OnRotationSpin)
  ON_EN_CHANGE(kOpacityBox, &CWatermarkSettingDlg::OnOpacityChange)
  ON_CONTROL(EN_KILLFOCUS, kOpacityBox, &CWatermarkSettingDlg::OnOpacityKillFocus)
  ON_NOTIFY(UDN_DELTAPOS, kOpacitySpin, &CWatermarkSettingDlg::OnOpacitySpin)
  ON_BN_CLICKED(kScaleCheck, &CWatermarkSettingDlg::OnScaleCheck)
  ON_EN_CHANGE(kScaleBox, &CWatermarkSettingDlg::OnScaleChange)
  ON_CONTROL(EN_KILLFOCUS, kScaleBox, &CWatermarkSettingDlg::OnScaleKillFocus)
  ON_NOTIFY(UDN_DELTAPOS, kScaleSpin, &CWatermarkSettingDlg::OnScaleSpin)
  ON_EN_CHANGE(kVerticalBox, &CWatermarkSettingDlg::OnVerticalChange)
  ON_EN_CHANGE(kHorizontalBox, &CWatermarkSettingDlg::OnHorizontalChange)
  ON_CONTROL(EN_KILLFOCUS, kVerticalBox, &CWatermarkSettingDlg::OnVerticalKillFocus)
  ON_CONTROL(EN_KILLFOCUS, kHorizontalBox, &CWatermarkSettingDlg::OnHorizontalKillFocus)
  ON_NOTIFY(UDN_DELTAPOS, kVerticalSpin, &CWatermarkSettingDlg::OnVerticalSpin)
  ON_NOTIFY(UDN_DELTAPOS, kHorizontalSpin, &CWatermarkSettingDlg::OnHorizontalSpin)
  ON_CBN_SELCHANGE(kVerticalUnitList, &CWatermarkSettingDlg::OnVerticalUnit)
  ON_CBN_SELCHANGE(kHorizontalUnitList, &CWatermarkSettingDlg::OnHorizontalUnit)
  ON_CBN_SELCHANGE(kVerticalAnchorList, &CWatermarkSettingDlg::OnVerticalAnchor)
  ON_CBN_SELCHANGE(kHorizontalAnchorList, &CWatermarkSettingDlg::OnHorizontalAnchor)
  ON_BN_CLICKED(kAllPagesRadio, &CWatermarkSettingDlg::OnAllPages)
  ON_BN_CLICKED(kPageFromToRadio, &CWatermarkSettingDlg::OnPageFromTo)
  ON_BN_CLICKED(kPageListRadio, &CWatermarkSettingDlg::OnPageList)
  ON_CONTROL(EN_KILLFOCUS, kPageListBox, &CWatermarkSettingDlg::OnPagesKillFocus)
  ON_CONTROL(EN_UPDATE, kPageFromBox, &CWatermarkSettingDlg::OnFromUpdate)
  ON_CONTROL(EN_UPDATE, kPageToBox, &CWatermarkSettingDlg::OnToUpdate)
  ON_CONTROL(EN_KILLFOCUS, kPageFromBox, &CWatermarkSettingDlg::OnFromKillFocus)
  ON_CONTROL(EN_KILLFOCUS, kPageToBox, &CWatermarkSettingDlg::OnToKillFocus)
  ON_NOTIFY(UDN_DELTAPOS, kPageFromSpin, &CWatermarkSettingDlg::OnFromSpin)
  ON_NOTIFY(UDN_DELTAPOS, kPageToSpin, &CWatermarkSettingDlg::OnToSpin)
  ON_CBN_SELCHANGE(kSubsetList, &CWatermarkSettingDlg::OnSubset)
  ON_MESSAGE(WM_HSCROLL, &CWatermarkSettingDlg::OnHScroll)
  ON_MESSAGE(WM_DRAWITEM, &CWatermarkSettingDlg::OnDrawItem)
  ON_MESSAGE(WM_VSCROLL, &CWatermarkSettingDlg::OnVScroll)
  ON_MESSAGE(WM_NCCREATE, &CWatermarkSettingDlg::OnNcCreate)
END_MESSAGE_MAP()

CWatermarkSettingDlg::CWatermarkSettingDlg(CWnd* parent)
    : CDialog(kWatermarkSettingTemplate, parent), m_values(NewWatermarkSettingValues(HostAppGetMeasurementUnit())) {}

CWatermarkSettingDlg::~CWatermarkSettingDlg() {
  // The bitmaps were loaded without LR_SHARED, so they belong to the dialog and have to be deleted
  // here.
  for (HBITMAP bitmap : m_bitmaps) {
    if (bitmap) DeleteObject(bitmap);
  }
}

// Has to be called before the dialog opens, since OnInitDialog reads both members. The object is
// not copied, so it must outlive the dialog. With a null object the dialog works on its default
// values and OnOK stores nothing.
void CWatermarkSettingDlg::SetMarkup(CQSWatermarkMarkupParse* markups, bool editMode) {
  m_markups = markups;
  m_editMode = editMode;
}

void CWatermarkSettingDlg::DoDataExchange(CDataExchange* pDX) {
  // Attaches the control members to their windows. The name and text boxes have no member and are
  // reached by their identifiers through BoxText and SetBoxText.
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kDynamicTextList, m_dynamicText);
  DDX_Control(pDX, kFontList, m_font);
  DDX_Control(pDX, kFontSizeBox, m_size);
  DDX_Control(pDX, kColorButton, m_color);
  DDX_Control(pDX, kRotationBox, m_rotation);
  DDX_Control(pDX, kOpacityBox, m_opacity);
  DDX_Control(pDX, kScaleBox, m_scale);
  DDX_Control(pDX, kVerticalBox, m_vertical);
  DDX_Control(pDX, kHorizontalBox, m_horizontal);
  DDX_Control(pDX, kPageListBox, m_pages);
}

std::u16string CWatermarkSettingDlg::BoxText(int id) const {
  HWND box = ::GetDlgItem(m_hWnd, id);
  const int length = box ? GetWindowTextLengthW(box) : 0;
  // One character more than the length leaves room for the terminating zero, which the resize
  // below cuts off again: a text of 3 characters is read into 4. A missing control gives an empty
  // text.
  std::u16string text(static_cast<size_t>(length) + 1, u'\0');
  if (box) GetWindowTextW(box, text.data(), length + 1);
  text.resize(static_cast<size_t>(length));
  return text;
}

void CWatermarkSettingDlg::SetBoxText(int id, const std::u16string& text) {
  ::SetDlgItemTextW(m_hWnd, id, text.c_str());
}

BOOL CWatermarkSettingDlg::OnInitDialog() {
  // The base call runs DoDataExchange, so m_font, m_size and the other control members can be used
  // only after it.
  CDialog::OnInitDialog();
  const std::pair<int, int> limits[] = {{kVerticalBox, kDistanceLimit}, {kHorizontalBox, kDistanceLimit},
                                        {kRotationBox, kRotationLimit}, {kOpacityBox, kPercentLimit},
                                        {kScaleBox, kPercentLimit},     {kPageFromBox, kPageNumberLimit},
                                        {kPageToBox, kPageNumberLimit}};
  // The limits bound what the user can type, not what code sets, so the handlers still clamp the
  // numbers they read.
  for (const auto& [id, limit] : limits) SendDlgItemMessageW(m_hWnd, id, EM_LIMITTEXT, static_cast<WPARAM>(limit), 0);
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kWatermarkSettingTemplate);
  HostUIPrepareDialog(m_hWnd);
  // Set after the translation, so that a caption given by the caller wins over the title of the
  // template.
  if (!m_caption.empty()) ::SetWindowTextW(m_hWnd, m_caption.c_str());

  FillLists();
  for (size_t i = 0; i < m_bitmaps.size(); ++i) {
    // With sizes of 0 and no LR_DEFAULTSIZE the bitmaps load at their own size; DrawBitmapButton
    // stretches them to the button.
    m_bitmaps[i] = static_cast<HBITMAP>(
        LoadImageW(GetPluginInstanceHandle(), MAKEINTRESOURCEW(kButtonBitmaps[i]), IMAGE_BITMAP, 0, 0, 0));
  }
  SendDlgItemMessageW(m_hWnd, kOpacitySlider, TBM_SETRANGE, TRUE, MAKELPARAM(0, kMaxOpacity));
  SendDlgItemMessageW(m_hWnd, kOpacitySlider, TBM_SETPOS, TRUE, m_values.opacity);
  const std::pair<int, int> spins[] = {{kRotationSpin, kRotationBox},   {kOpacitySpin, kOpacityBox},
                                       {kScaleSpin, kScaleBox},         {kVerticalSpin, kVerticalBox},
                                       {kHorizontalSpin, kHorizontalBox}, {kPageFromSpin, kPageFromBox},
                                       {kPageToSpin, kPageToBox}};
  for (const auto& [spin, box] : spins) {
    // Ties each spin to its box. The numbers are still written by the UDN_DELTAPOS handlers, which
    // turn down the spin's own change.
    SendDlgItemMessageW(m_hWnd, spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(::GetDlgItem(m_hWnd, box)), 0);
  }
  FillFonts();

  const int valueControls[] = {kMarkupNameBox,   kMarkupTextBox,      kDynamicTextList,    kFontList,
                               kFontSizeBox,     kUnderlineButton,    kColorButton,        kAlignLeftButton,
                               kAlignCenterButton, kAlignRightButton, kRotationBox,        kRotationSpin,
                               kOpacitySlider,   kOpacityBox,         kOpacitySpin,        kScaleCheck,
                               kVerticalBox,     kVerticalSpin,       kHorizontalBox,      kHorizontalSpin};
  for (int id : valueControls) ::EnableWindow(::GetDlgItem(m_hWnd, id), TRUE);
  ::EnableWindow(::GetDlgItem(m_hWnd, kScaleBox), m_values.scaleOn);
  ::EnableWindow(::GetDlgItem(m_hWnd, kScaleSpin), m_values.scaleOn);
  // Font size and scale exclude each other, so no size is selected while the scale is on.
  if (m_values.scaleOn) m_size.SetCurSel(-1);

  // The preview measures its control here, so the control must exist and have its final size by
  // now.
  m_preview = std::make_unique<CMemPreview>(::GetDlgItem(m_hWnd, kEditorPreviewControl));
  if (m_editMode && m_markups) LoadFromMarkup();
  // Filling the boxes may raise change notifications. The preview markup does not exist yet, so
  // these can update m_values but draw nothing.
  ShowValues();

  // The preview's own profile holds one markup: the working values.
  m_previewMarkup = std::make_unique<CQSWatermarkMarkupParse>(u"<WatermarkSettings version=\"1\"/>");
  // The values are stored first and the markup is appended afterwards, the same order OnOK uses
  // for a new markup. The 0 is the number of markups the fresh profile holds.
  StoreToMarkup(m_previewMarkup.get());
  m_previewMarkup->AppendMarkup(0);
  m_textWasEmpty = m_values.text.empty();
  RefreshPreview();
  FitVerticalScrollBar(m_hWnd);
  return TRUE;
}

void CWatermarkSettingDlg::FillLists() {
  for (UINT id : kDynamicTextItems) m_dynamicText.AddString(LoadResText(id).c_str());
  const std::pair<int, std::vector<UINT>> lists[] = {
      {kVerticalUnitList, {std::begin(kUnitItems), std::end(kUnitItems)}},
      {kHorizontalUnitList, {std::begin(kUnitItems), std::end(kUnitItems)}},
      {kVerticalAnchorList, {std::begin(kVerticalAnchorItems), std::end(kVerticalAnchorItems)}},
      {kHorizontalAnchorList, {std::begin(kHorizontalAnchorItems), std::end(kHorizontalAnchorItems)}},
      {kSubsetList, {std::begin(kSubsetItems), std::end(kSubsetItems)}}};
  // Items are added in table order, and their positions are later read back as values, so the
  // lists must not sort them. The temporary text lives until the end of the statement, long enough
  // for the message to use it.
  for (const auto& [list, items] : lists) {
    for (UINT id : items) SendDlgItemMessageW(m_hWnd, list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(LoadResText(id).c_str()));
  }
}

void CWatermarkSettingDlg::FillFonts() {
  std::vector<std::u16string> families;
  HDC dc = ::GetDC(m_font.m_hWnd);
  EnumFontFamiliesW(dc, nullptr, &CollectFamily, reinterpret_cast<LPARAM>(&families));
  std::sort(families.begin(), families.end());
  // Removing repeats works only on a sorted list, because std::unique compares neighbours.
  families.erase(std::unique(families.begin(), families.end()), families.end());
  // A context from GetDC starts with the system font, so the list's own font is selected for the
  // widths to be right. If the list has none, nothing is selected and there is nothing to put
  // back.
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(m_font.SendMessage(WM_GETFONT)));
  int widest = 0;
  for (const std::u16string& name : families) {
    m_font.AddString(name.c_str());
    SIZE size{};
    GetTextExtentPoint32W(dc, name.c_str(), static_cast<int>(name.size()), &size);
    // The widest name sets the width of the dropped list, so long family names are not cut off
    // there.
    widest = std::max(widest, static_cast<int>(size.cx));
  }
  if (old) SelectObject(dc, old);
  ::ReleaseDC(m_font.m_hWnd, dc);
  m_font.SetDroppedWidth(static_cast<UINT>(widest));
  LOGFONTW system{};
  GetObjectW(GetStockObject(SYSTEM_FONT), sizeof system, &system);
  // A face that is not in the list gives -1, which leaves the list without a selection; ShowValues
  // then takes the face name from the system font itself.
  m_font.SetCurSel(m_font.FindStringExact(-1, system.lfFaceName));
  for (const WCHAR* size : kFontSizes) m_size.AddString(size);
  m_size.SetCurSel(kDefaultSizeItem);
}

void CWatermarkSettingDlg::LoadFromMarkup() {
  ::LoadFromMarkup(*m_markups, &m_values);
  // The colour button paints from its own copy of the colour, so it has to be updated along with
  // m_values; OnColor does the same.
  m_color.m_color = m_values.color;
}

void CWatermarkSettingDlg::StoreToMarkup(CQSWatermarkMarkupParse* markups) const { ::StoreToMarkup(m_values, markups); }

// Writes m_values into the controls and also settles two values that may still be open: the font
// name and the scale. OnInitDialog must therefore call it before it stores the values into the
// preview markup.
void CWatermarkSettingDlg::ShowValues() {
  if (!m_values.name.empty()) SetBoxText(kMarkupNameBox, m_values.name);
  SetBoxText(kMarkupTextBox, m_values.text);
  m_dynamicText.SetCurSel(m_dynamicText.GetCount() - 1);
  if (!m_values.fontName.empty()) {
    const int item = m_font.FindStringExact(-1, m_values.fontName.c_str());
    // A font that is not installed here has no list item, so its name is written into the box as
    // text and m_values keeps it for saving.
    if (item >= 0) m_font.SetCurSel(item);
    else ::SetWindowTextW(m_font.m_hWnd, m_values.fontName.c_str());
  } else {
    // The system font; its face when the screen does not list it.
    CString current;
    if (m_font.GetCurSel() >= 0) m_font.GetLBText(m_font.GetCurSel(), current);
    m_values.fontName = current.GetString();
    if (m_values.fontName.empty()) {
      LOGFONTW system{};
      GetObjectW(GetStockObject(SYSTEM_FONT), sizeof system, &system);
      m_values.fontName = system.lfFaceName;
    }
  }
  ShowSizeText();
  ShowRotation();
  CheckRotationButton();
  ShowOpacity();
  SendDlgItemMessageW(m_hWnd, kOpacitySlider, TBM_SETPOS, TRUE, m_values.opacity);
  if (m_values.scaleOn) {
    // Selecting -1 also empties the edit part, which removes the size that ShowSizeText has just
    // put there.
    m_size.SetCurSel(-1);
    CheckDlgButton(m_hWnd, kScaleCheck, BST_CHECKED);
    ::EnableWindow(::GetDlgItem(m_hWnd, kScaleBox), TRUE);
    ::EnableWindow(::GetDlgItem(m_hWnd, kScaleSpin), TRUE);
  } else {
    // With the scale off, the box starts at 50, which is what ticking the check box will then
    // apply.
    m_values.scale = 50;
  }
  ShowScale();
  m_vertical.SetValue(m_values.vertical);
  m_horizontal.SetValue(m_values.horizontal);
  // Both lists show the same unit, because a markup has one unit for its two distances.
  SendDlgItemMessageW(m_hWnd, kVerticalUnitList, CB_SETCURSEL, static_cast<WPARAM>(m_values.unit), 0);
  SendDlgItemMessageW(m_hWnd, kHorizontalUnitList, CB_SETCURSEL, static_cast<WPARAM>(m_values.unit), 0);
  SendDlgItemMessageW(m_hWnd, kVerticalAnchorList, CB_SETCURSEL, static_cast<WPARAM>(m_values.verticalAnchor), 0);
  SendDlgItemMessageW(m_hWnd, kHorizontalAnchorList, CB_SETCURSEL, static_cast<WPARAM>(m_values.horizontalAnchor), 0);
  ShowPageRange();
  SetBoxText(kPageFromBox, qw::FormatWide(u"%d", m_values.from));
  SetBoxText(kPageToBox, qw::FormatWide(u"%d", m_values.to));
  SendDlgItemMessageW(m_hWnd, kSubsetList, CB_SETCURSEL, static_cast<WPARAM>(m_values.subset), 0);
}

// Selects the matching list item when there is one, and otherwise writes the size as plain text,
// such as "13", which is not in the list. While the scale is on no item is selected, so callers
// that leave scale mode have to call ScaleOff first.
void CWatermarkSettingDlg::ShowSizeText() {
  const int item = m_size.FindStringExact(-1, m_values.sizeText.c_str());
  if (item >= 0 && !m_values.scaleOn) m_size.SetCurSel(item);
  else ::SetWindowTextW(m_size.m_hWnd, m_values.sizeText.c_str());
}

void CWatermarkSettingDlg::ShowRotation() { m_rotation.SetValue(m_values.rotation, kDegreeSign); }

void CWatermarkSettingDlg::CheckRotationButton() {
  // Angles other than -45, 0 and 45 count as custom: 30 checks kRotationCustom. The four buttons
  // are set one by one because CheckDlgButton does not clear the rest of a group.
  const int checked = m_values.rotation == -45 ? kRotationMinus45
                      : m_values.rotation == 0 ? kRotationNone
                      : m_values.rotation == 45 ? kRotation45
                                                : kRotationCustom;
  for (int id : {kRotationMinus45, kRotationNone, kRotation45, kRotationCustom}) {
    CheckDlgButton(m_hWnd, id, id == checked ? BST_CHECKED : BST_UNCHECKED);
  }
}

void CWatermarkSettingDlg::ShowOpacity() {
  m_opacity.SetValue(static_cast<UINT>(m_values.opacity), kPercentSign);
}

void CWatermarkSettingDlg::ShowScale() {
  m_scale.SetValue(static_cast<UINT>(m_values.scale), kPercentSign);
}

// Shows range type 0 for all pages, 1 for from and to, and 2 for a page list, and enables the
// boxes of the chosen type. The other boxes keep their text, so switching back and forth loses
// nothing typed.
void CWatermarkSettingDlg::ShowPageRange() {
  const int type = m_values.rangeType;
  CheckDlgButton(m_hWnd, kAllPagesRadio, type == 0 ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kPageFromToRadio, type == 1 ? BST_CHECKED : BST_UNCHECKED);
  CheckDlgButton(m_hWnd, kPageListRadio, type == 2 ? BST_CHECKED : BST_UNCHECKED);
  if (type == 2) SetBoxText(kPageListBox, m_values.pages);
  ::EnableWindow(::GetDlgItem(m_hWnd, kPageListBox), type == 2);
  for (int id : {kPageFromBox, kPageFromSpin, kPageToBox, kPageToSpin}) ::EnableWindow(::GetDlgItem(m_hWnd, id), type == 1);
}

void CWatermarkSettingDlg::RefreshPreview() {
  if (!m_preview || !m_previewMarkup) return;
  // The setters called by the handlers take effect in the profile with this update, so it must
  // come before the drawing. For an empty text the old picture stays; OnTextChange deals with that
  // case.
  m_previewMarkup->UpdateSelectedMarkup();
  if (!m_values.text.empty()) m_preview->Draw(::GetDlgItem(m_hWnd, kEditorPreviewControl), m_previewMarkup.get(), 0);
}

// ---- the text and its font

void CWatermarkSettingDlg::OnNameKillFocus() { m_values.name = BoxText(kMarkupNameBox); }

// Keeps the text even when it is empty, so OnOK can refuse it. The preview follows while there is
// text, and m_textWasEmpty records the state for the next change, so that emptying the box clears
// the preview once.
void CWatermarkSettingDlg::OnTextChange() {
  m_values.text = BoxText(kMarkupTextBox);
  if (!m_previewMarkup) return;
  m_previewMarkup->SetText(m_values.text.c_str());
  if (!m_values.text.empty()) {
    RefreshPreview();
  } else if (!m_textWasEmpty && m_preview) {
    // Once, so that the last mark goes.
    m_previewMarkup->UpdateSelectedMarkup();
    // Draw is called directly, since RefreshPreview skips an empty text.
    m_preview->Draw(::GetDlgItem(m_hWnd, kEditorPreviewControl), m_previewMarkup.get(), 0);
  }
  m_textWasEmpty = m_values.text.empty();
}

// Inserts the variable at the caret, or over the selection, in the text box. The insertion raises
// EN_CHANGE, so OnTextChange updates m_values and the preview and nothing more is needed here. The
// TRUE sent with the message lets the user undo the insertion.
void CWatermarkSettingDlg::OnDynamicTextChosen() {
  const int item = m_dynamicText.GetCurSel();
  if (item < 0 || item == m_dynamicText.GetCount() - 1) return;
  const std::u16string token = DynamicVariableToken(item);
  HWND text = ::GetDlgItem(m_hWnd, kMarkupTextBox);
  ::SendMessageW(text, EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(token.c_str()));
  // The list offers the next variable afresh.
  m_dynamicText.SetCurSel(m_dynamicText.GetCount() - 1);
  ::SetFocus(text);
}

void CWatermarkSettingDlg::OnFontChosen() {
  const int item = m_font.GetCurSel();
  if (item < 0) return;
  CString name;
  m_font.GetLBText(item, name);
  m_values.fontName = name.GetString();
  if (!m_previewMarkup) return;
  m_previewMarkup->SetFontName(m_values.fontName.c_str());
  RefreshPreview();
}

// Leaves scale mode without drawing, so callers set the font size they want and refresh
// afterwards. m_values.scale keeps its number, and ticking the check box again brings it back. A
// scale of 0 tells the preview markup to go by the font size.
void CWatermarkSettingDlg::ScaleOff() {
  m_values.scaleOn = false;
  CheckDlgButton(m_hWnd, kScaleCheck, BST_UNCHECKED);
  ::EnableWindow(::GetDlgItem(m_hWnd, kScaleBox), FALSE);
  ::EnableWindow(::GetDlgItem(m_hWnd, kScaleSpin), FALSE);
  if (m_previewMarkup) m_previewMarkup->SetScale(0);
}

void CWatermarkSettingDlg::OnSizeChosen() {
  const int item = m_size.GetCurSel();
  if (item < 0) return;
  CString text;
  // The text is taken from the list item, because the edit part still holds the old text while
  // CBN_SELCHANGE is being handled.
  m_size.GetLBText(item, text);
  m_values.sizeText = text.GetString();
  ScaleOff();
  if (!m_previewMarkup) return;
  m_previewMarkup->SetFontSize(static_cast<float>(IntegerTextValue(m_values.sizeText)));
  RefreshPreview();
}

// Runs as the user types a size. A text that is not accepted leaves sizeText at the last good
// size, to which OnSizeKillFocus returns. Typing turns the scale off in either case.
void CWatermarkSettingDlg::OnSizeEditChange() {
  const std::u16string text = BoxText(kFontSizeBox);
  const uint32_t size = UIntegerTextValue(text);
  // A size of 0 draws nothing: it is not a size.
  if (ClassifyUIntegerText(text) == kTextIncomplete && size > 0) {
    // Formatting the number again drops leading zeros, so "012" becomes "12" and finds its list
    // item.
    m_values.sizeText = qw::FormatWide(u"%d", static_cast<int>(std::min<uint32_t>(size, INT32_MAX)));
    const int item = m_size.FindStringExact(-1, m_values.sizeText.c_str());
    if (item >= 0) {
      m_size.SetCurSel(item);
      // Selecting an item marks the whole text, and the next digit would replace it. A start of -1
      // removes the marking, so that after "1" and "2" a further digit is added to "12".
      m_size.SendMessage(CB_SETEDITSEL, 0, MAKELPARAM(0xFFFF, 0xFFFF));
    }
    if (m_previewMarkup) m_previewMarkup->SetFontSize(static_cast<float>(size));
  }
  ScaleOff();
  RefreshPreview();
}

// Entering the size box is enough to leave scale mode. ScaleOff comes first, because ShowSizeText
// selects a list item only while the scale is off; the last size then applies to the preview
// again.
void CWatermarkSettingDlg::OnSizeSetFocus() {
  ScaleOff();
  ShowSizeText();
  if (!m_previewMarkup) return;
  m_previewMarkup->SetFontSize(static_cast<float>(IntegerTextValue(m_values.sizeText)));
  RefreshPreview();
}

void CWatermarkSettingDlg::OnSizeKillFocus() {
  const std::u16string text = BoxText(kFontSizeBox);
  // Uses the same test as OnSizeEditChange: a text that was not accepted while typing is replaced
  // by the last good size.
  if (ClassifyUIntegerText(text) != kTextIncomplete || UIntegerTextValue(text) == 0) ShowSizeText();
}

void CWatermarkSettingDlg::OnUnderline() {
  // Flips between 0 and 1. The button is drawn by OnDrawItem, so it has to be invalidated to
  // change to its other bitmap.
  m_values.underline = m_values.underline ? 0 : 1;
  ::InvalidateRect(::GetDlgItem(m_hWnd, kUnderlineButton), nullptr, TRUE);
  if (!m_previewMarkup) return;
  m_previewMarkup->SetUnderline(m_values.underline);
  RefreshPreview();
}

// Splits the host's settings path into a root key and the path below it:
// "HKEY_CURRENT_USER\Software\Host" gives that root and "Software\Host", to which the key of the
// custom colours is appended. A text without HKEY_CURRENT_USER is looked up under
// HKEY_LOCAL_MACHINE. An empty text gives false and leaves both outputs unset.
bool CWatermarkSettingDlg::CustomColorsKey(HKEY* root, std::u16string* path) const {
  CHostWideString settings;
  HostAppGetRegistryRoot(settings);
  std::u16string full = settings.Text() ? settings.Text() : u"";
  if (full.empty()) return false;
  const bool user = full.find(u"HKEY_CURRENT_USER") != std::u16string::npos;
  *root = user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  const std::u16string rootName = user ? u"HKEY_CURRENT_USER" : u"HKEY_LOCAL_MACHINE";
  size_t at = full.find(rootName);
  at = at == std::u16string::npos ? 0 : at + rootName.size();
  while (at < full.size() && full[at] == u'\\') ++at;
  *path = full.substr(at) + kCustomColorsKey;
  return true;
}

bool CWatermarkSettingDlg::ReadCustomColors(std::array<COLORREF, 16>* colors) const {
  HKEY root = nullptr;
  std::u16string path;
  if (!CustomColorsKey(&root, &path)) return false;
  // Room for more than 64 bytes, so that a longer value is seen and ignored.
  BYTE data[2 * kCustomColorsSize] = {};
  // Goes in as the size of the buffer and comes back as the size of the stored value, which the
  // function called below needs to judge it.
  DWORD size = sizeof data;
  if (!ReadRegistryBinary(root, path.c_str(), kCustomColorsValue, &size, data)) return false;
  return ::ReadCustomColors(data, size, colors);
}

void CWatermarkSettingDlg::SaveCustomColors(const std::array<COLORREF, 16>& colors) const {
  HKEY root = nullptr;
  std::u16string path;
  if (!CustomColorsKey(&root, &path)) return;
  BYTE data[kCustomColorsSize] = {};
  for (size_t i = 0; i < colors.size(); ++i) {
    // Stores each colour as four bytes, lowest first, whatever the byte order in memory:
    // 0x00112233 becomes 33 22 11 00, and 16 colours fill 64 bytes.
    for (size_t b = 0; b < 4; ++b) data[4 * i + b] = static_cast<BYTE>(colors[i] >> (8 * b));
  }
  // The key must exist already; a failed write is of no consequence.
  WriteRegistryValue(root, path.c_str(), kCustomColorsValue, REG_BINARY, data, kCustomColorsSize);
}

void CWatermarkSettingDlg::OnColor() {
  // The dialog keeps its own custom colours unless exactly 16 are stored.
  static std::array<COLORREF, 16> s_custom{};
  // The colour dialog writes into this copy. It goes back to s_custom and the registry only when
  // the user confirms, so cancelling discards edited custom colours.
  std::array<COLORREF, 16> custom = s_custom;
  ReadCustomColors(&custom);
  CHOOSECOLORW choose{};
  choose.lStructSize = sizeof choose;
  choose.hwndOwner = nullptr;
  choose.rgbResult = m_values.color;
  choose.lpCustColors = custom.data();
  // CC_RGBINIT makes the dialog start at the colour given in rgbResult.
  choose.Flags = CC_RGBINIT | CC_FULLOPEN;
  if (ChooseColorW(&choose)) {
    s_custom = custom;
    m_values.color = choose.rgbResult;
    m_color.m_color = m_values.color;
    m_color.Invalidate();
    if (m_previewMarkup) {
      m_previewMarkup->SetColor(m_values.color);
      RefreshPreview();
    }
    SaveCustomColors(custom);
  }
  ::SetFocus(m_color.m_hWnd);
}

// Returns at once for the alignment already set, which spares a redraw. Otherwise the three
// buttons are invalidated together, because the one that was on changes as well as the new one.
void CWatermarkSettingDlg::SetAlign(int32_t align) {
  if (m_values.align == align) return;
  m_values.align = align;
  for (int id : {kAlignLeftButton, kAlignCenterButton, kAlignRightButton}) ::InvalidateRect(::GetDlgItem(m_hWnd, id), nullptr, TRUE);
  if (!m_previewMarkup) return;
  m_previewMarkup->SetTextAlign(align);
  RefreshPreview();
}
void CWatermarkSettingDlg::OnAlignLeft() { SetAlign(0); }
void CWatermarkSettingDlg::OnAlignCenter() { SetAlign(1); }
void CWatermarkSettingDlg::OnAlignRight() { SetAlign(2); }

// ---- rotation, opacity and scale

void CWatermarkSettingDlg::OnRotationMinus45() {
  // The button writes the box and then runs the handler for typed angles, so clamping, button
  // state and preview take a single path. The other two fixed angles work alike.
  m_rotation.SetValue(-45, kDegreeSign);
  OnRotationChange();
}
void CWatermarkSettingDlg::OnRotationNone() {
  m_rotation.SetValue(0, kDegreeSign);
  OnRotationChange();
}
void CWatermarkSettingDlg::OnRotation45() {
  m_rotation.SetValue(45, kDegreeSign);
  OnRotationChange();
}

void CWatermarkSettingDlg::OnRotationChange() {
  if (m_rotation.CheckText() == kTextInvalid) return;
  const int typed = m_rotation.GetValue();
  const int32_t rotation = ClampRotation(typed);
  // An angle out of range is corrected in the box at once. The box is rewritten only when the
  // clamped angle differs, so the caret is not disturbed during normal typing and a notification
  // raised by the rewrite does not cause another.
  if (rotation != typed) m_rotation.SetValue(rotation, kDegreeSign);
  m_values.rotation = rotation;
  CheckRotationButton();
  if (!m_previewMarkup) return;
  m_previewMarkup->SetRotation(rotation);
  RefreshPreview();
}

void CWatermarkSettingDlg::OnRotationKillFocus() {
  // A text that is unfinished when the focus leaves is replaced by the angle last taken over.
  if (m_rotation.CheckText() != kTextComplete) ShowRotation();
}

void CWatermarkSettingDlg::OnRotationSpin(NMHDR* header, LRESULT* result) {
  *result = 1;  // the box is written here, not by the spin
  const int64_t next = static_cast<int64_t>(m_values.rotation) + SpinStep(header).iDelta;
  // A step beyond the limits is ignored here, whereas the opacity and scale spins clamp theirs.
  // The sum is formed in 64 bits so that a large step cannot overflow.
  if (next < kMinRotation || next > kMaxRotation) return;
  m_rotation.SetValue(static_cast<int>(next), kDegreeSign);
  OnRotationChange();
}

LRESULT CWatermarkSettingDlg::OnHScroll(WPARAM wParam, LPARAM lParam) {
  // Other scroll bars send this message too, so anything but the opacity slider is left alone.
  if (reinterpret_cast<HWND>(lParam) != ::GetDlgItem(m_hWnd, kOpacitySlider)) return 0;
  HWND slider = reinterpret_cast<HWND>(lParam);
  const int page = static_cast<int>(::SendMessageW(slider, TBM_GETPAGESIZE, 0, 0));
  int opacity = m_values.opacity;
  // The position is worked out from m_values.opacity and the kind of movement. With opacity 3 and
  // a page of 20, TB_PAGEUP gives max(0, -17) = 0. Codes not listed, such as the end of a drag,
  // change nothing and do not redraw.
  switch (LOWORD(wParam)) {
    case TB_LINEUP: opacity = std::max(0, opacity - 1); break;
    case TB_LINEDOWN: opacity = std::min(kMaxOpacity, opacity + 1); break;
    case TB_PAGEUP: opacity = std::max(0, opacity - page); break;
    case TB_PAGEDOWN: opacity = std::min(kMaxOpacity, opacity + page); break;
    case TB_THUMBPOSITION:
    // The position travels in the high word as a signed 16-bit number, so it is cast before it is
    // clamped.
    case TB_THUMBTRACK: opacity = ClampOpacity(static_cast<int16_t>(HIWORD(wParam))); break;
    case TB_TOP: opacity = 0; break;
    case TB_BOTTOM: opacity = kMaxOpacity; break;
    default: return 0;
  }
  m_values.opacity = opacity;
  ::SendMessageW(slider, TBM_SETPOS, TRUE, opacity);
  ShowOpacity();
  if (m_previewMarkup) {
    m_previewMarkup->SetOpacity(opacity);
    RefreshPreview();
  }
  return 0;
}

void CWatermarkSettingDlg::OnOpacityChange() {
  if (m_opacity.CheckText() == kTextInvalid) return;
  // A number above the maximum is clamped in m_values but stays in the box until the focus leaves,
  // when OnOpacityKillFocus corrects it. Setting the slider from code sends no WM_HSCROLL, so the
  // box and the slider do not call each other in a circle.
  m_values.opacity = ClampOpacity(m_opacity.GetValue());
  SendDlgItemMessageW(m_hWnd, kOpacitySlider, TBM_SETPOS, TRUE, m_values.opacity);
  if (!m_previewMarkup) return;
  m_previewMarkup->SetOpacity(m_values.opacity);
  RefreshPreview();
}

void CWatermarkSettingDlg::OnOpacityKillFocus() {
  if (m_opacity.CheckText() != kTextComplete || m_opacity.GetValue() > static_cast<UINT>(kMaxOpacity)) ShowOpacity();
}

void CWatermarkSettingDlg::OnOpacitySpin(NMHDR* header, LRESULT* result) {
  *result = 1;
  m_values.opacity = ClampOpacity(static_cast<int64_t>(m_values.opacity) + SpinStep(header).iDelta);
  // The box must be written before OnOpacityChange is called, since that handler reads the opacity
  // back from it. OnScaleSpin depends on the same order.
  ShowOpacity();
  OnOpacityChange();
}

// Switches between scale and font size. Ticking applies the remembered percentage and clears the
// size selection; unticking goes back to the last size text.
void CWatermarkSettingDlg::OnScaleCheck() {
  if (IsDlgButtonChecked(m_hWnd, kScaleCheck) == BST_CHECKED) {
    m_values.scaleOn = true;
    ::EnableWindow(::GetDlgItem(m_hWnd, kScaleBox), TRUE);
    ::EnableWindow(::GetDlgItem(m_hWnd, kScaleSpin), TRUE);
    m_size.SetCurSel(-1);
    if (m_previewMarkup) m_previewMarkup->SetScale(m_values.scale);
  } else {
    // ScaleOff comes before ShowSizeText, which would not select the matching size while the scale
    // still counted as on.
    ScaleOff();
    ShowSizeText();
    if (m_previewMarkup) m_previewMarkup->SetFontSize(static_cast<float>(IntegerTextValue(m_values.sizeText)));
  }
  RefreshPreview();
}

void CWatermarkSettingDlg::OnScaleChange() {
  if (m_scale.CheckText() == kTextInvalid) return;
  m_values.scale = ClampScale(m_scale.GetValue());
  // The number is remembered even with the scale off, but it must not reach the preview then,
  // because a scale other than 0 would take the place of the font size.
  if (!m_previewMarkup || !m_values.scaleOn) return;
  m_previewMarkup->SetScale(m_values.scale);
  RefreshPreview();
}

void CWatermarkSettingDlg::OnScaleKillFocus() {
  const UINT typed = m_scale.GetValue();
  // Numbers outside the range are put right here and not while typing, since the first digit of a
  // good number may itself lie below the minimum.
  if (m_scale.CheckText() != kTextComplete || typed < static_cast<UINT>(kMinScale) || typed > static_cast<UINT>(kMaxScale))
    ShowScale();
}

void CWatermarkSettingDlg::OnScaleSpin(NMHDR* header, LRESULT* result) {
  *result = 1;
  m_values.scale = ClampScale(static_cast<int64_t>(m_values.scale) + SpinStep(header).iDelta);
  ShowScale();
  OnScaleChange();
}

// ---- position

void CWatermarkSettingDlg::DistanceChange(int box, float* value) {
  auto& edit = box == kVerticalBox ? m_vertical : m_horizontal;
  if (edit.CheckText() != kTextComplete) return;
  *value = edit.GetValue();
  if (!m_previewMarkup) return;
  m_previewMarkup->SetLocationValues(m_values.horizontal, m_values.vertical);
  RefreshPreview();
}

void CWatermarkSettingDlg::DistanceKillFocus(int box, float value) {
  auto& edit = box == kVerticalBox ? m_vertical : m_horizontal;
  // Puts the last accepted distance back in place of an unfinished one.
  if (edit.CheckText() != kTextComplete) edit.SetValue(value);
}

void CWatermarkSettingDlg::DistanceSpin(int box, float* value, const NMHDR* header) {
  auto& edit = box == kVerticalBox ? m_vertical : m_horizontal;
  // Each step is a tenth of the current unit: 1.2 with a delta of -1 gives 1.1.
  float next = *value + 0.1f * static_cast<float>(SpinStep(header).iDelta);
  // Repeated float steps can miss zero by a hair, for instance at -0.00001, which could be shown
  // as a negative zero.
  if (next > -0.001f && next < 0) next = 0;
  // The distance is read back from the box afterwards, so m_values agrees with what the user sees.
  edit.SetValue(next);
  *value = edit.GetValue();
  if (!m_previewMarkup) return;
  m_previewMarkup->SetLocationValues(m_values.horizontal, m_values.vertical);
  RefreshPreview();
}

void CWatermarkSettingDlg::OnVerticalChange() { DistanceChange(kVerticalBox, &m_values.vertical); }
void CWatermarkSettingDlg::OnHorizontalChange() { DistanceChange(kHorizontalBox, &m_values.horizontal); }
void CWatermarkSettingDlg::OnVerticalKillFocus() { DistanceKillFocus(kVerticalBox, m_values.vertical); }
void CWatermarkSettingDlg::OnHorizontalKillFocus() { DistanceKillFocus(kHorizontalBox, m_values.horizontal); }
void CWatermarkSettingDlg::OnVerticalSpin(NMHDR* header, LRESULT* result) {
  *result = 1;
  DistanceSpin(kVerticalBox, &m_values.vertical, header);
}
void CWatermarkSettingDlg::OnHorizontalSpin(NMHDR* header, LRESULT* result) {
  *result = 1;
  DistanceSpin(kHorizontalBox, &m_values.horizontal, header);
}

// Takes the unit from the list the user changed and copies it to the other one, which raises no
// notification and so does not lead back here. The numbers in the distance boxes are not
// converted.
void CWatermarkSettingDlg::UnitChosen(int list, int other) {
  const auto unit = static_cast<int32_t>(SendDlgItemMessageW(m_hWnd, list, CB_GETCURSEL, 0, 0));
  if (unit < 0) return;
  m_values.unit = unit;
  SendDlgItemMessageW(m_hWnd, other, CB_SETCURSEL, static_cast<WPARAM>(unit), 0);
  if (!m_previewMarkup) return;
  m_previewMarkup->SetLocationUnit(unit);
  RefreshPreview();
}
void CWatermarkSettingDlg::OnVerticalUnit() { UnitChosen(kVerticalUnitList, kHorizontalUnitList); }
void CWatermarkSettingDlg::OnHorizontalUnit() { UnitChosen(kHorizontalUnitList, kVerticalUnitList); }

void CWatermarkSettingDlg::OnVerticalAnchor() {
  const auto anchor = static_cast<int32_t>(SendDlgItemMessageW(m_hWnd, kVerticalAnchorList, CB_GETCURSEL, 0, 0));
  if (anchor < 0) return;
  m_values.verticalAnchor = anchor;
  if (!m_previewMarkup) return;
  // Joins the two anchors into one number from 0 to 8, three for each horizontal position:
  // horizontal 2 and vertical 1 give 3 * 2 + 1 = 7. OnHorizontalAnchor must use the same formula.
  m_previewMarkup->SetLocationType(3 * m_values.horizontalAnchor + m_values.verticalAnchor);
  RefreshPreview();
}

void CWatermarkSettingDlg::OnHorizontalAnchor() {
  const auto anchor = static_cast<int32_t>(SendDlgItemMessageW(m_hWnd, kHorizontalAnchorList, CB_GETCURSEL, 0, 0));
  if (anchor < 0) return;
  m_values.horizontalAnchor = anchor;
  if (!m_previewMarkup) return;
  // Both anchors are sent again, since the preview markup takes them as a single number.
  m_previewMarkup->SetLocationType(3 * m_values.horizontalAnchor + m_values.verticalAnchor);
  RefreshPreview();
}

// ---- pages

void CWatermarkSettingDlg::OnAllPages() {
  // The page choice does not go to the preview markup, because the preview shows one sample page
  // whatever the range. OnOK stores the choice with the other values.
  m_values.rangeType = 0;
  ShowPageRange();
}
void CWatermarkSettingDlg::OnPageFromTo() {
  m_values.rangeType = 1;
  ShowPageRange();
}
void CWatermarkSettingDlg::OnPageList() {
  m_values.rangeType = 2;
  ShowPageRange();
}
// Takes the list as typed; whether it is a proper page list is checked in OnOK.
void CWatermarkSettingDlg::OnPagesKillFocus() { m_values.pages = BoxText(kPageListBox); }

// Replaces an empty, non-numeric, zero or negative entry with 1 while the user types. If writing
// the box raises the notification again, it finds "1" and stops there. A good number is not stored
// yet; PageNumberKillFocus does that.
void CWatermarkSettingDlg::PageNumberUpdate(int box, int32_t* value) {
  int64_t number = 0;
  if (!WholeNumber(BoxText(box), &number) || number <= 0) {
    SetBoxText(box, u"1");
    *value = 1;
  }
}

void CWatermarkSettingDlg::PageNumberKillFocus(int box, int32_t* value) {
  int64_t number = 0;
  if (WholeNumber(BoxText(box), &number)) *value = ClampPageNumber(number);
  // The box is rewritten in either case: "007" comes back as "7", and a text that is no number
  // gives way to the last stored page.
  SetBoxText(box, qw::FormatWide(u"%d", *value));
}

void CWatermarkSettingDlg::PageNumberSpin(int box, int32_t* value, const NMHDR* header) {
  const int64_t next = static_cast<int64_t>(*value) + SpinStep(header).iDelta;
  // A step below the first page is ignored; at the upper end ClampPageNumber holds the number.
  if (next < kMinPageNumber) return;
  *value = ClampPageNumber(next);
  SetBoxText(box, qw::FormatWide(u"%d", *value));
}

void CWatermarkSettingDlg::OnFromUpdate() { PageNumberUpdate(kPageFromBox, &m_values.from); }
void CWatermarkSettingDlg::OnToUpdate() { PageNumberUpdate(kPageToBox, &m_values.to); }
void CWatermarkSettingDlg::OnFromKillFocus() { PageNumberKillFocus(kPageFromBox, &m_values.from); }
void CWatermarkSettingDlg::OnToKillFocus() { PageNumberKillFocus(kPageToBox, &m_values.to); }
void CWatermarkSettingDlg::OnFromSpin(NMHDR* header, LRESULT* result) {
  *result = 1;
  PageNumberSpin(kPageFromBox, &m_values.from, header);
}
void CWatermarkSettingDlg::OnToSpin(NMHDR* header, LRESULT* result) {
  *result = 1;
  PageNumberSpin(kPageToBox, &m_values.to, header);
}

void CWatermarkSettingDlg::OnSubset() {
  const auto subset = static_cast<int32_t>(SendDlgItemMessageW(m_hWnd, kSubsetList, CB_GETCURSEL, 0, 0));
  // A list without a selection gives -1, which leaves the stored subset alone. Like the page
  // range, the subset does not affect the preview.
  if (subset >= 0) m_values.subset = subset;
}

// ---- drawing

void CWatermarkSettingDlg::FocusRectangle(const DRAWITEMSTRUCT& item) {
  if (!(item.itemState & ODS_FOCUS)) return;
  RECT focus = item.rcItem;
  // Drawn one pixel inside the edge, so the focus mark does not cover the button's frame.
  InflateRect(&focus, -1, -1);
  DrawFocusRect(item.hDC, &focus);
}

void CWatermarkSettingDlg::DrawBitmapButton(const DRAWITEMSTRUCT& item, HBITMAP bitmap) {
  RECT inside = item.rcItem;
  // Leaves a border of one pixel for the frame drawn below. Without a bitmap the button still gets
  // its frame and focus mark.
  InflateRect(&inside, -1, -1);
  if (bitmap) {
    HDC source = CreateCompatibleDC(item.hDC);
    HGDIOBJ old = SelectObject(source, bitmap);
    BITMAP info{};
    GetObjectW(bitmap, sizeof info, &info);
    StretchBlt(item.hDC, inside.left, inside.top, inside.right - inside.left, inside.bottom - inside.top, source, 0, 0,
               info.bmWidth, info.bmHeight, SRCCOPY);
    // The button's bitmap must leave this context again, because a bitmap can be selected into
    // only one context at a time and could not be deleted later.
    SelectObject(source, old);
    DeleteDC(source);
  }
  COLORREF frame = GetTextColor(item.hDC);
  // In high contrast the frame takes the system's button text colour, or the grey one for a
  // disabled button, so that it stays visible against the theme.
  if (HostExtIsHighContrast()) frame = GetSysColor((item.itemState & ODS_DISABLED) ? COLOR_GRAYTEXT : COLOR_BTNTEXT);
  HBRUSH brush = CreateSolidBrush(frame);
  FrameRect(item.hDC, &item.rcItem, brush);
  DeleteObject(brush);
  FocusRectangle(item);
}

// Returns TRUE for the controls it has drawn itself and FALSE for the rest.
LRESULT CWatermarkSettingDlg::OnDrawItem(WPARAM wParam, LPARAM lParam) {
  const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
  if (!item) return FALSE;
  const int id = static_cast<int>(wParam);
  if (id == kEditorPreviewControl) {
    if (!m_preview) return FALSE;
    const RECT& rect = m_preview->GetControlRect();
    // A repaint copies the finished picture and lays nothing out again, so it shows the state of
    // the last Draw.
    BitBlt(item->hDC, 0, 0, rect.right - rect.left, rect.bottom - rect.top, m_preview->GetPictureDC(), 0, 0, SRCCOPY);
    return TRUE;
  }
  if (id == kUnderlineButton) {
    DrawBitmapButton(*item, m_bitmaps[m_values.underline ? 1 : 0]);
    return TRUE;
  }
  const int aligns[] = {kAlignLeftButton, kAlignCenterButton, kAlignRightButton};
  for (int32_t align = 0; align < 3; ++align) {
    if (id != aligns[align]) continue;
    // Bitmaps 0 and 1 belong to the underline button, and each alignment has an off and on pair
    // after them: right alignment switched on gives 2 + 2 * 2 + 1 = 7.
    DrawBitmapButton(*item, m_bitmaps[static_cast<size_t>(2 + 2 * align + (m_values.align == align ? 1 : 0))]);
    return TRUE;
  }
  if (id == kColorButton) {
    m_color.DrawItem(const_cast<DRAWITEMSTRUCT*>(item));
    FocusRectangle(*item);
    return TRUE;
  }
  return FALSE;
}

LRESULT CWatermarkSettingDlg::OnVScroll(WPARAM wParam, LPARAM lParam) {
  // The dialog's own bar, for a dialog taller than the screen.
  if (!lParam) ScrollByLines(m_hWnd, LOWORD(wParam));
  return 0;
}

// Default is evaluated as an argument, so the standard handling of the message is finished before
// the mirroring begins.
LRESULT CWatermarkSettingDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

// ---- closing

int32_t CWatermarkSettingDlg::Information(UINT id, bool hostCaption) {
  if (hostCaption) return ShowPluginMessageBox(LoadResText(id).c_str(), nullptr, kIconInformation, m_hWnd);
  return ShowPluginMessageBoxById(id, kIconInformation, m_hWnd, TRUE);
}

void CWatermarkSettingDlg::OnOK() {
  // The boxes whose value is taken as they lose the focus, which a click
  // on OK need not have taken from them.
  m_values.name = BoxText(kMarkupNameBox);
  if (m_values.rangeType == 2) m_values.pages = BoxText(kPageListBox);
  // The same handlers serve here as for a lost focus, so both page numbers are read, clamped and
  // written back before they are compared below.
  OnFromKillFocus();
  OnToKillFocus();
  int32_t count = m_markups ? m_markups->GetMarkupCount() : 0;
  if (m_owner) {
    std::vector<std::u16string> labels;
    int32_t own = -1;
    m_owner->SelectedProfileLabels(&labels, &own);
    // With an owner, its list of labels decides the number of markups, and a new markup is
    // appended with that count.
    count = static_cast<int32_t>(labels.size());
    for (int32_t i = 0; i < count; ++i) {
      // When editing, the markup's own label is skipped, or keeping its name would count as a
      // duplicate. The comparison ignores letter case, so "Draft" clashes with "DRAFT".
      if (m_editMode && i == own) continue;
      if (qw::EqualsNoCase(labels[static_cast<size_t>(i)], m_values.name)) {
        Information(kStringDuplicateName, false);
        return;
      }
    }
  }
  // A range that runs backwards is not refused: from 5 to 3 becomes 5 to 5, and the box shows the
  // change.
  if (m_values.from > m_values.to) {
    m_values.to = m_values.from;
    SetBoxText(kPageToBox, qw::FormatWide(u"%d", m_values.to));
  }
  // From here on a refused entry shows a message, puts the focus on its box and returns with the
  // dialog still open. The caller's markup object has not been touched by then.
  if (IsBlankName(m_values.name)) {
    Information(kStringNameRequired, false);
    ::SetFocus(::GetDlgItem(m_hWnd, kMarkupNameBox));
    return;
  }
  if (IsBlankName(m_values.text)) {
    Information(kStringTextRequired, false);
    ::SetFocus(::GetDlgItem(m_hWnd, kMarkupTextBox));
    return;
  }
  // The page list is checked only when it is the chosen range, so an unfinished list behind
  // another choice does not block OK.
  if (m_values.rangeType == 2 && m_pages.CheckText() != kTextComplete) {
    Information(kStringBadPageRange, true);
    ::SetFocus(m_pages.m_hWnd);
    // Marks the whole list, so that typing replaces it.
    m_pages.SendMessage(EM_SETSEL, 0, -1);
    return;
  }
  if (m_markups) {
    StoreToMarkup(m_markups);
    // An edited markup is written over the selected one, so the selection in the caller's object
    // must still be the markup that was opened. A new markup is added as a further entry.
    if (m_editMode) m_markups->UpdateSelectedMarkup();
    else m_markups->AppendMarkup(count);
  }
  // Released before the dialog ends, so that notifications sent while the window closes find no
  // preview and do not draw.
  ReleasePreview();
  EndDialog(IDOK);
}

// Leaves both pointers null, which the handlers and OnDrawItem test before they use them.
void CWatermarkSettingDlg::ReleasePreview() {
  m_preview.reset();
  m_previewMarkup.reset();
}

void CWatermarkSettingDlg::OnCancel() {
  // Nothing has to be undone, because the edits so far are in m_values and the preview's own
  // profile.
  ReleasePreview();
  EndDialog(IDCANCEL);
}
