/*
 * Lists the policy templates of the store and lets the user create, edit, delete and reload them.
 * Each row carries a pointer to its TemplateRecord, so the handlers go from selected row to
 * record, change the store, and then bring the row and the ribbon's template menu into line.
 * UpdateButtons follows each change of the selection. m_issuer, the first issuer of the shared
 * list, is passed to the create and edit dialogs and may be null.
 */
#include "policyui/PolicyTemplateManagerDlg.h"

#include <cmath>

#include "commands/RestrictPolicy.h"
#include "commands/RibbonManager.h"
#include "policyui/DpiFont.h"
#include "policyui/TemplatePage.h"
#include "rms/TemplateLists.h"
#include "shell/DialogLayout.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/text.h"

namespace {

constexpr int kList = 1007, kRefresh = 1013, kCreate = 1033, kEdit = 1071, kDelete = 1072, kBanner = 1127;
constexpr UINT kNameColumn = 1083, kDescriptionColumn = 1084, kRefreshString = 1094;
constexpr UINT kDeleteQuestion = 1157, kBannerString = 1215, kNotDeletedString = 1261;
constexpr UINT kRefreshImage = 1052, kBannerImage = 1092;

// Turns a missing string or buffer into an empty one, so the result can go straight to the list
// control or into a u16string.
const WCHAR* Text(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

TemplateMenuBuilder* Menus() { return theApp.m_ribbonManager ? theApp.m_ribbonManager->GetTemplateMenus() : nullptr; }

}  // namespace

IMPLEMENT_DYNAMIC(CPolicyTemplateManagerDlg, CDialog)

BEGIN_MESSAGE_MAP(CPolicyTemplateManagerDlg, CDialog)
ON_NOTIFY(LVN_ITEMCHANGED, kList, &CPolicyTemplateManagerDlg::OnItemchangedTemplateList)
ON_NOTIFY(NM_DBLCLK, kList, &CPolicyTemplateManagerDlg::OnDblclkTemplateList)
ON_BN_CLICKED(kCreate, &CPolicyTemplateManagerDlg::OnClickedCreate)
ON_BN_CLICKED(kEdit, &CPolicyTemplateManagerDlg::OnClickedEdit)
ON_BN_CLICKED(kDelete, &CPolicyTemplateManagerDlg::OnClickedDelete)
ON_BN_CLICKED(kRefresh, &CPolicyTemplateManagerDlg::OnClickedRefresh)
ON_MESSAGE(WM_NCCREATE, &CPolicyTemplateManagerDlg::OnNcCreate)
END_MESSAGE_MAP()

CPolicyTemplateManagerDlg::CPolicyTemplateManagerDlg(CWnd* parent) : CDialog(kTemplateManagerTemplate, parent) {}

CPolicyTemplateManagerDlg::~CPolicyTemplateManagerDlg() {
  if (m_bannerFont) DeleteObject(m_bannerFont);
}

void CPolicyTemplateManagerDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kList, m_list);
  DDX_Control(pDX, kRefresh, m_refresh);
  DDX_Control(pDX, kCreate, m_create);
  DDX_Control(pDX, kEdit, m_edit);
  DDX_Control(pDX, kDelete, m_delete);
  DDX_Control(pDX, kBanner, m_banner);
}

// m_issuer points into the list that m_issuers holds, so the two are cleared and set together;
// keeping the pointer after m_issuers is reset would leave it without an owner.
void CPolicyTemplateManagerDlg::TakeFirstIssuer() {
  m_issuer = nullptr;
  m_issuers.reset();
  if (RmsTemplateIssuerList* list = GetSharedIssuerList()) {
    m_issuers = list->GetList();
    if (m_issuers && m_issuers->count > 0) m_issuer = &m_issuers->entries[0];
  }
}

BOOL CPolicyTemplateManagerDlg::OnInitDialog() {
  // Runs DoDataExchange, which attaches the control members; nothing below could use m_list or the
  // buttons before it. Columns then come before rows, and the rows before the button states.
  CDialog::OnInitDialog();
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kTemplateManagerTemplate);
  HostUIPrepareDialog(m_hWnd);
  TakeFirstIssuer();
  InitColumns();
  m_store.Reload();
  FillTemplateList();
  UpdateButtons();
  InitBanner();
  FitVerticalScrollBar(m_hWnd);
  return TRUE;
}

void CPolicyTemplateManagerDlg::InitColumns() {
  m_list.InsertColumns(LoadResText(kNameColumn).c_str(), LoadResText(kDescriptionColumn).c_str(), nullptr);
  m_list.SizeColumnsEvenly();
}

void CPolicyTemplateManagerDlg::FillTemplateList() {
  m_list.DeleteAllItems();
  int32_t count = 0;
  m_store.GetCount(&count);
  for (int32_t i = 0; i < count; ++i) {
    TemplateRecord* record = nullptr;
    if (m_store.GetAt(i, &record) != 0) continue;
    // Appended at the current end and not at `i`, because records the store could not give are
    // skipped and the two numbers drift apart.
    const int row = m_list.InsertItem(m_list.GetItemCount(), Text(record->name));
    m_list.SetItemText(row, 1, Text(record->description));
    // The row keeps the record itself, not its index in the store, so sorting the rows does not
    // break the link.
    m_list.SetItemData(row, reinterpret_cast<DWORD_PTR>(record));
  }
  if (m_list.GetItemCount() > 1) m_list.SortByColumn(0, TRUE);
}

// Edit needs exactly one selected row, Delete at least one, and a single official template in the
// selection turns both off. Two custom templates selected give Delete without Edit. Create and
// Refresh depend only on there being an issuer.
void CPolicyTemplateManagerDlg::UpdateButtons() {
  const BOOL issuers = GetTemplateIssuerCount() > 0;
  m_create.EnableWindow(issuers);
  m_refresh.EnableWindow(issuers);
  int selected = 0;
  bool official = false;
  for (int row = m_list.GetNextItem(-1, LVNI_SELECTED); row >= 0; row = m_list.GetNextItem(row, LVNI_SELECTED)) {
    ++selected;
    official = official || reinterpret_cast<const TemplateRecord*>(m_list.GetItemData(row))->official;
  }
  m_edit.EnableWindow(selected == 1 && !official);
  m_delete.EnableWindow(selected >= 1 && !official);
}

void CPolicyTemplateManagerDlg::InitBanner() {
  m_refresh.SetImages(kRefreshImage, kRefreshImage, kRefreshImage);
  m_refresh.SetTextColor(RGB(0, 0, 255));
  m_refresh.SetText(LoadResText(kRefreshString).c_str());
  m_banner.ModifyStyle(SS_TYPEMASK, SS_OWNERDRAW);
  m_banner.SetDrawMode(3);
  m_banner.SetTextColor(RGB(255, 255, 255));
  m_banner.SetImage(kBannerImage, TRUE);
  double scale = ScreenScaleOf(m_hWnd);
  if (scale == 2.5) scale = 1.5;
  // The banner text is shifted right by spaces that grow with the screen scale: 35 at scale 1, and
  // 53 at 1.5 (52.5 rounded up). A scale of 2.5 is treated as 1.5 and gets 53 as well.
  const auto indent = static_cast<size_t>(std::ceil(scale * 35));
  m_banner.SetText((std::u16string(indent, u' ') + LoadResText(kBannerString)).c_str());
  m_banner.SetStretch(TRUE);
  // Created once and kept, since the control uses the font without owning it; the destructor
  // deletes it.
  if (!m_bannerFont) m_bannerFont = CreateDpiScaledFont(m_hWnd, TRUE);
  m_banner.SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_bannerFont), TRUE);
  RECT client;
  m_banner.GetClientRect(&client);
  // Moves the banner to the dialog's top left corner at the size of its client area.
  m_banner.MoveWindow(0, 0, client.right, client.bottom);
}

void CPolicyTemplateManagerDlg::OnItemchangedTemplateList(NMHDR*, LRESULT* pResult) {
  UpdateButtons();
  *pResult = 0;
}

void CPolicyTemplateManagerDlg::OnDblclkTemplateList(NMHDR* pNMHDR, LRESULT* pResult) {
  // A double-click beside the rows gives -1, which EditRow ignores.
  EditRow(reinterpret_cast<const NMITEMACTIVATE*>(pNMHDR)->iItem);
  *pResult = 0;
}

void CPolicyTemplateManagerDlg::OnClickedCreate() {
  std::u16string path;
  if (RunCreatePolicyTemplateWizard(&path, m_hWnd, m_issuer) == 0) AddTemplateRow(path);
}

void CPolicyTemplateManagerDlg::AddTemplateRow(const std::u16string& path) {
  TemplateRecord* record = m_store.Add(path.c_str());
  if (!record) return;
  const int row = m_list.InsertItem(m_list.GetItemCount(), Text(record->name));
  m_list.SetItemText(row, 1, Text(record->description));
  // Set before the row is selected below: selecting it notifies UpdateButtons, which reads the
  // record of each selected row without a null test.
  m_list.SetItemData(row, reinterpret_cast<DWORD_PTR>(record));
  // The old selection is cleared so that the new template ends up as the only one selected, ready
  // for Edit.
  for (int other = m_list.GetNextItem(-1, LVNI_SELECTED); other >= 0; other = m_list.GetNextItem(other, LVNI_SELECTED))
    m_list.SetItemState(other, 0, LVIS_SELECTED);
  m_list.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  if (TemplateMenuBuilder* menus = Menus()) menus->AddCustomTemplateItem(record);
}

void CPolicyTemplateManagerDlg::OnClickedEdit() { EditRow(m_list.GetNextItem(-1, LVNI_SELECTED)); }

void CPolicyTemplateManagerDlg::EditRow(int row) {
  if (row < 0) return;
  auto* record = reinterpret_cast<TemplateRecord*>(m_list.GetItemData(row));
  // Tested here as well as in UpdateButtons, because a double-click gets here without the Edit
  // button.
  if (!record || record->official) return;
  // Copied before the edit, which can give the template another path; the menu still knows the
  // item by the old one.
  const std::u16string oldPath = Text(record->path);
  std::u16string path;
  if (RunEditPolicyTemplateSheet(record, &path, m_hWnd, m_issuer) != 0) return;
  if (m_store.RefreshRecord(record, path.c_str()) == 0) {
    // The row edited is the one double-clicked or the first selected.
    m_list.SetItemText(row, 0, Text(record->name));
    m_list.SetItemText(row, 1, Text(record->description));
  }
  if (TemplateMenuBuilder* menus = Menus()) menus->RenameCustomTemplateItem(oldPath.c_str(), record);
}

void CPolicyTemplateManagerDlg::OnClickedDelete() {
  if (m_list.GetNextItem(-1, LVNI_SELECTED) < 0) return;
  CString title;
  GetWindowText(title);
  if (ShowPluginMessageBox(LoadResText(kDeleteQuestion).c_str(), title.GetString(), MB_YESNO | MB_ICONQUESTION, m_hWnd) !=
      IDYES) {
    m_list.SetFocus();
    return;
  }
  std::u16string notDeleted;
  // Searches from the start each time because a deletion moves later rows up. With rows 1 and 3
  // selected, deleting row 1 turns row 3 into row 2, and the new search finds it there.
  for (int row = m_list.GetNextItem(-1, LVNI_SELECTED); row >= 0; row = m_list.GetNextItem(-1, LVNI_SELECTED)) {
    auto* record = reinterpret_cast<TemplateRecord*>(m_list.GetItemData(row));
    // The row goes before its record does, so no row is left pointing at a record the store has
    // deleted.
    m_list.DeleteItem(row);
    // The menu change runs outside the plug-in's module state, which is entered again before the
    // dialog goes on.
    theApp.LeavePluginModuleState();
    if (TemplateMenuBuilder* menus = Menus()) menus->RemoveCustomTemplateItem(record);
    theApp.EnterPluginModuleState();
    // Copied while the record still exists, for the message after the loop.
    const std::u16string path = Text(record->path);
    BOOL deleted = TRUE;
    m_store.Delete(record, &deleted);
    if (!deleted) notDeleted += (notDeleted.empty() ? u"" : u"\n") + path;
  }
  // A file that stays would come back on the next reload: the user is told.
  if (!notDeleted.empty()) {
    const std::u16string text = qw::FormatWide(LoadResText(kNotDeletedString).c_str(), notDeleted.c_str());
    ShowPluginMessageBox(text.c_str(), title.GetString(), MB_ICONEXCLAMATION, m_hWnd);
  }
  UpdateButtons();
}

void CPolicyTemplateManagerDlg::OnClickedRefresh() {
  // Fetches the issuers anew. The old pointer and list are then dropped, and TakeFirstIssuer picks
  // from the new list.
  LoadTemplateIssuerList(m_hWnd);
  m_issuer = nullptr;
  m_issuers.reset();
  if (GetTemplateIssuerCount() == 0) return;
  TakeFirstIssuer();
  // Templates are loaded for every issuer, although only the first one serves for creating and
  // editing.
  if (m_issuers)
    for (uint32_t i = 0; i < m_issuers->count; ++i) LoadIssuerTemplates(&m_issuers->entries[i], m_hWnd);
  m_store.Reload();
  // Rows hold pointers to the store's records, so a reload has to be followed by a refill.
  FillTemplateList();
  UpdateButtons();
}

// Default() handles the message first, and its result is passed on to the mirroring step.
LRESULT CPolicyTemplateManagerDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

INT_PTR ShowTemplateManager(HWND owner) {
  CPolicyTemplateManagerDlg dialog(CWnd::FromHandle(owner));
  return dialog.DoModal();
}
