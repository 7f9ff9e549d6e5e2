/*
 * Lets the user manage watermark profiles in a tree, with the profiles at the top level and their
 * markups below them, and returns the chosen one. Each tree item has a node in m_nodes, and a
 * profile's node owns the loaded profile. A selection change sets the buttons, selects the same
 * markup in the profile's parser and redraws the preview. Commands change the parser, save the
 * profile and then bring the tree and `markupNames` into line. A markup is found by its place
 * among its siblings, so tree, parser and `markupNames` must keep the same order. OK copies the
 * result into members that can still be read after the window is gone.
 */
#include "watermark/WatermarkManageDlg.h"

#include <algorithm>

#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "controls/FolderPicker.h"
#include "mfc/afxdlgs.h"
#include "watermark/WatermarkSettingDlg.h"
#include "win32/controls.h"
#include "win32/dialog.h"
#include "win32/input.h"
#include "win32/text.h"

namespace {

constexpr UINT kStringFiles = 1024;
constexpr UINT kStringEditCaption = 1049;
constexpr UINT kStringDeleteProfile = 1050;
constexpr UINT kStringDeleteMarkup = 1051;
constexpr UINT kStringFolderInvalid = 1227;
constexpr UINT kIconWarning = 48;
constexpr UINT kYesNoQuestion = 36;

}  // namespace

// An empty text is blank as well, since the test then has no character to fail on. Only the space
// counts: a tab makes the text non-blank.
bool IsBlankName(const std::u16string& text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c == u' '; });
}

// ---- the tree

BEGIN_MESSAGE_MAP(CProfileTreeCtrl, CTreeCtrl)
  ON_WM_LBUTTONDBLCLK()
END_MESSAGE_MAP()

void CProfileTreeCtrl::OnLButtonDblClk(UINT, CPoint point) {
  // The base class is not called, so a double click starts renaming the item under the pointer and
  // does nothing beside it.
  m_doubleClicked = HitTest(point);
  if (m_doubleClicked) EditLabel(m_doubleClicked);
}

// ---- the export choice

BEGIN_MESSAGE_MAP(CExportWatermarkDlg, CDialog)
  ON_MESSAGE(WM_NCCREATE, &CExportWatermarkDlg::OnNcCreate)
END_MESSAGE_MAP()

CExportWatermarkDlg::CExportWatermarkDlg(CWnd* parent) : CDialog(kExportWatermarkTemplate, parent) {}

BOOL CExportWatermarkDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kExportWatermarkTemplate);
  HostUIPrepareDialog(m_hWnd);
  // A choice of 1 stands for the encoded form, anything else for XML; OnOK stores the same two
  // values, and OnExport passes them on.
  CheckDlgButton(m_hWnd, m_choice == 1 ? kExportEncodedRadio : kExportXmlRadio, BST_CHECKED);
  return TRUE;
}

void CExportWatermarkDlg::OnOK() {
  // Read while the radio buttons still exist: when DoModal returns to OnExport, the window is
  // destroyed and only m_choice is left.
  m_choice = IsDlgButtonChecked(m_hWnd, kExportEncodedRadio) == BST_CHECKED ? 1 : 0;
  CDialog::OnOK();
}

LRESULT CExportWatermarkDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

// ---- the manager

BEGIN_MESSAGE_MAP(CWatermarkManageDlg, CDialog)
  ON_BN_CLICKED(kNewProfileButton, &CWatermarkManageDlg::OnNewProfile)
  ON_BN_CLICKED(kAddMarkupButton, &CWatermarkManageDlg::OnAdd)
  ON_BN_CLICKED(kEditMarkupButton, &CWatermarkManageDlg::OnEdit)
  ON_BN_CLICKED(kDeleteButton, &CWatermarkManageDlg::OnDelete)
  ON_BN_CLICKED(kImportButton, &CWatermarkManageDlg::OnImport)
  ON_BN_CLICKED(kExportButton, &CWatermarkManageDlg::OnExport)
  ON_NOTIFY(TVN_SELCHANGEDW, kProfileTreeControl, &CWatermarkManageDlg::OnSelChanged)
  ON_NOTIFY(TVN_BEGINLABELEDITW, kProfileTreeControl, &CWatermarkManageDlg::OnBeginLabelEdit)
  ON_NOTIFY(TVN_ENDLABELEDITW, kProfileTreeControl, &CWatermarkManageDlg::OnEndLabelEdit)
  ON_NOTIFY(NM_DBLCLK, kProfileTreeControl, &CWatermarkManageDlg::OnTreeDoubleClick)
  ON_MESSAGE(WM_DRAWITEM, &CWatermarkManageDlg::OnDrawItem)
  ON_MESSAGE(WM_VSCROLL, &CWatermarkManageDlg::OnVScroll)
  ON_MESSAGE(WM_NCCREATE, &CWatermarkManageDlg::OnNcCreate)
END_MESSAGE_MAP()

CWatermarkManageDlg::CWatermarkManageDlg(CWnd* parent) : CDialog(kWatermarkManagerTemplate, parent) {}

CWatermarkManageDlg::~CWatermarkManageDlg() = default;

// Either pointer may be null if the caller does not want that part. Both results are set in OnOK
// alone, so a cancelled dialog leaves them empty.
void CWatermarkManageDlg::GetSelection(std::u16string* path, std::u16string* markupText) const {
  if (path) *path = m_resultPath;
  if (markupText) *markupText = m_resultText;
}

void CWatermarkManageDlg::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  // Attaches m_tree to the tree control. This runs inside CDialog::OnInitDialog, so m_tree cannot
  // be used before that call.
  DDX_Control(pDX, kProfileTreeControl, m_tree);
}

BOOL CWatermarkManageDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kWatermarkManagerTemplate);
  HostUIPrepareDialog(m_hWnd);
  // Made before the tree is filled, because adding profiles moves the selection and each change
  // draws the preview if there is one.
  m_preview = std::make_unique<CMemPreview>(::GetDlgItem(m_hWnd, kManagerPreviewControl));
  for (WatermarkProfile& profile : LoadProfileTree()) {
    // Each loaded profile is moved into an object of its own, which then belongs to its tree node.
    AddProfileToTree(std::make_unique<WatermarkProfile>(std::move(profile)));
  }
  if (HTREEITEM first = m_tree.GetRootItem()) {
    m_tree.SelectItem(first);
    // Called directly as well: when the first item is already selected, SelectItem sends no change
    // notification and the buttons would keep their old state.
    EnableForSelection(first);
  } else {
    EnableButtons(false, false, false, false, false);
  }
  FitVerticalScrollBar(m_hWnd);
  return TRUE;
}

// A null item finds nothing, so callers can pass the tree's selection without testing it first.
CWatermarkManageDlg::CTreeItem* CWatermarkManageDlg::NodeOf(HTREEITEM item) const {
  for (const auto& node : m_nodes) {
    if (item && node->item == item) return node.get();
  }
  return nullptr;
}

// Leads from a markup to the profile above it and from a profile to itself. Commands can therefore
// reach the file to change from either kind of item.
CWatermarkManageDlg::CTreeItem* CWatermarkManageDlg::ProfileNodeOf(HTREEITEM item) const {
  CTreeItem* node = NodeOf(item);
  if (node && node->entry == 1) node = NodeOf(m_tree.GetParentItem(item));
  return node && node->entry == 0 ? node : nullptr;
}

// Counts the siblings before the item: the third markup of a profile gives 2. The result is used
// as an index into both the parser and `markupNames`; -1 means the item was not found.
int32_t CWatermarkManageDlg::MarkupIndexOf(HTREEITEM item) const {
  int32_t index = 0;
  for (HTREEITEM child = m_tree.GetChildItem(m_tree.GetParentItem(item)); child;
       child = m_tree.GetNextSiblingItem(child), ++index) {
    if (child == item) return index;
  }
  return -1;
}

// Takes ownership of the profile; if the tree refuses the item, the profile is freed on return.
// Otherwise the last markup, or the profile itself when it has none, ends up selected.
HTREEITEM CWatermarkManageDlg::AddProfileToTree(std::unique_ptr<WatermarkProfile> profile) {
  HTREEITEM item = m_tree.InsertItem(profile->name.c_str(), 2, 0);
  if (!item) return nullptr;
  auto node = std::make_unique<CTreeItem>();
  node->item = item;
  node->profile = std::move(profile);
  // Copied now because `node` is null once it has been moved into m_nodes.
  const std::vector<std::u16string> names = node->profile->markupNames;
  // The node must be in the list before the item is selected: the selection handler looks it up
  // and would otherwise disable the buttons.
  m_nodes.push_back(std::move(node));
  m_tree.SelectItem(item);
  for (const std::u16string& name : names) m_tree.SelectItem(AddMarkupItem(item, name));
  m_tree.Expand(item, TVE_EXPAND);
  return item;
}

HTREEITEM CWatermarkManageDlg::AddMarkupItem(HTREEITEM profileItem, const std::u16string& name) {
  HTREEITEM item = m_tree.InsertItem(name.c_str(), 3, 1, profileItem);
  if (!item) return nullptr;
  auto node = std::make_unique<CTreeItem>();
  node->item = item;
  // Marks the node as a markup. It owns no profile; ProfileNodeOf finds that through the tree
  // parent.
  node->entry = 1;
  m_nodes.push_back(std::move(node));
  return item;
}

// Removes the nodes of an item and of everything below it, children first. It reads the children
// from the tree, so it must run before the item is deleted there. Freeing a profile's node frees
// the profile too.
void CWatermarkManageDlg::FreeNode(HTREEITEM item) {
  for (HTREEITEM child = m_tree.GetChildItem(item); child; child = m_tree.GetNextSiblingItem(child)) FreeNode(child);
  m_nodes.erase(std::remove_if(m_nodes.begin(), m_nodes.end(),
                               [item](const std::unique_ptr<CTreeItem>& node) { return node->item == item; }),
                m_nodes.end());
}

void CWatermarkManageDlg::EnableButtons(bool add, bool edit, bool remove, bool exportProfile, bool ok) {
  ::EnableWindow(::GetDlgItem(m_hWnd, kAddMarkupButton), add);
  ::EnableWindow(::GetDlgItem(m_hWnd, kEditMarkupButton), edit);
  ::EnableWindow(::GetDlgItem(m_hWnd, kDeleteButton), remove);
  ::EnableWindow(::GetDlgItem(m_hWnd, kExportButton), exportProfile);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), ok);
}

// Besides the buttons, this moves the parser's own selection to the chosen markup, since the
// preview draws from the parser.
void CWatermarkManageDlg::EnableForSelection(HTREEITEM item) {
  HWND preview = ::GetDlgItem(m_hWnd, kManagerPreviewControl);
  CTreeItem* node = NodeOf(item);
  CTreeItem* profile = ProfileNodeOf(item);
  if (!node || !profile) {
    ::EnableWindow(::GetDlgItem(m_hWnd, kAddMarkupButton), FALSE);
    ::EnableWindow(::GetDlgItem(m_hWnd, kDeleteButton), FALSE);
    ::EnableWindow(::GetDlgItem(m_hWnd, kExportButton), FALSE);
    ::EnableWindow(::GetDlgItem(m_hWnd, IDOK), FALSE);
    return;
  }
  CQSWatermarkMarkupParse* markups = profile->profile->markups.get();
  if (node->entry == 1) {
    // By its place, not its name: two markups may share a name.
    markups->SelectMarkup(MarkupIndexOf(item));
    // Export handles whole profiles, so it is off for a markup, and Edit is off for a profile.
    // Adding works from both, because a markup leads to its profile.
    EnableButtons(true, true, true, false, true);
    if (m_preview) m_preview->Draw(preview, markups, 0);
  } else {
    EnableButtons(true, false, true, true, true);
    if (m_preview) m_preview->Draw(preview, markups, 1);
  }
}

void CWatermarkManageDlg::OnSelChanged(NMHDR*, LRESULT* result) {
  EnableForSelection(m_tree.GetSelectedItem());
  *result = 0;
}

int32_t CWatermarkManageDlg::Ask(UINT id, const std::u16string& label) {
  WCHAR caption[256] = {};
  ::GetWindowTextW(m_hWnd, caption, 256);
  // The label goes in as an argument and not as part of the format, so a percent sign in a name is
  // shown as it is.
  const std::u16string text = qw::FormatWide(LoadResText(id).c_str(), label.c_str());
  return ShowPluginMessageBox(text.c_str(), caption, kYesNoQuestion, m_hWnd);
}

void CWatermarkManageDlg::OnNewProfile() {
  auto profile = std::make_unique<WatermarkProfile>();
  // A profile that was not created leaves the tree unchanged, and the unused object is freed on
  // return.
  if (!NewWatermarkProfile(m_hWnd, profile.get())) return;
  HTREEITEM item = AddProfileToTree(std::move(profile));
  if (!item) return;
  // Adding the profile may have left its last markup selected; the new name belongs to the
  // profile, so that is selected again.
  m_tree.SelectItem(item);
  // A tree control starts label editing only while it has the focus.
  m_tree.SetFocus();
  m_tree.EditLabel(item);
}

void CWatermarkManageDlg::OnAdd() {
  HTREEITEM selected = m_tree.GetSelectedItem();
  CTreeItem* profile = ProfileNodeOf(selected);
  if (!profile) return;
  WatermarkProfile& file = *profile->profile;
  // The file is saved only after the editor was closed with OK, and the tree gets its item only
  // after the save succeeded.
  if (RunWatermarkSettingDialog(this, file.markups.get(), false, u"") == IDOK && SaveWatermarkProfile(file)) {
    const std::u16string name = file.markups->GetName();
    // The name goes to the end of the list, just as the new item goes to the end of the profile's
    // children, which keeps their indexes equal.
    file.markupNames.push_back(name);
    HTREEITEM item = AddMarkupItem(profile->item, name);
    m_tree.Expand(profile->item, TVE_EXPAND);
    m_tree.SelectItem(item);
  }
  m_tree.SetFocus();
}

void CWatermarkManageDlg::OnEdit() {
  HTREEITEM selected = m_tree.GetSelectedItem();
  CTreeItem* node = NodeOf(selected);
  CTreeItem* profile = ProfileNodeOf(selected);
  if (!node || !profile || node->entry != 1) return;
  WatermarkProfile& file = *profile->profile;
  // Selected again by place, so that the editor opens on the markup shown in the tree whatever the
  // parser had selected before.
  file.markups->SelectMarkup(MarkupIndexOf(selected));
  if (RunWatermarkSettingDialog(this, file.markups.get(), true, LoadResText(kStringEditCaption)) == IDOK &&
      SaveWatermarkProfile(file)) {
    const std::u16string name = file.markups->GetName();
    m_tree.SetItemText(selected, name.c_str());
    const int32_t index = file.markups->GetSelectedIndex();
    if (index >= 0 && index < static_cast<int32_t>(file.markupNames.size())) file.markupNames[static_cast<size_t>(index)] = name;
    // The selection has not changed, so no notification would redraw the preview with the edited
    // markup.
    if (m_preview) m_preview->Draw(::GetDlgItem(m_hWnd, kManagerPreviewControl), file.markups.get(), 0);
  }
  m_tree.SetFocus();
}

void CWatermarkManageDlg::OnDelete() {
  HTREEITEM selected = m_tree.GetSelectedItem();
  CTreeItem* node = NodeOf(selected);
  CTreeItem* profile = ProfileNodeOf(selected);
  if (!node || !profile) return;
  const std::u16string label = m_tree.GetItemText(selected).GetString();
  if (node->entry == 0) {
    // The question comes first, and the file is deleted only on Yes. If the deletion fails, the
    // item stays in the tree.
    if (Ask(kStringDeleteProfile, label) != IDYES || !DeleteProfile(*profile->profile)) return;
  } else {
    if (Ask(kStringDeleteMarkup, label) != IDYES) return;
    WatermarkProfile& file = *profile->profile;
    const int32_t index = MarkupIndexOf(selected);
    file.markups->SelectMarkup(index);
    // The deletion acts on the parser's selected markup. If the selection did not take, it would
    // remove a different one, so the command stops.
    if (file.markups->GetSelectedIndex() != index) return;
    file.markups->DeleteSelectedMarkup();
    if (!SaveWatermarkProfile(file)) return;
    // Closes the gap in the names as the tree does: deleting index 1 of A, B, C leaves A, C, and C
    // is index 1 in both.
    if (index < static_cast<int32_t>(file.markupNames.size())) file.markupNames.erase(file.markupNames.begin() + index);
  }
  // From here on `node` is gone, and for a profile `profile` as well; neither may be used below.
  FreeNode(selected);
  m_tree.DeleteItem(selected);
  // The tree may have moved its selection during the deletion. Setting buttons and preview once
  // more uses the places that the markups have now.
  if (HTREEITEM now = m_tree.GetSelectedItem()) {
    EnableForSelection(now);
    m_tree.SetFocus();
  }
  // With the last profile gone there is no selection to work from, so all five buttons are turned
  // off and the preview is drawn without markups.
  if (!m_tree.GetRootItem()) {
    EnableButtons(false, false, false, false, false);
    if (m_preview) m_preview->Draw(::GetDlgItem(m_hWnd, kManagerPreviewControl), nullptr, 0);
  }
}

void CWatermarkManageDlg::OnImport() {
  // An MFC filter ends with two bars: the format supplies the first and the addition the second.
  const std::u16string filter = qw::FormatWide(u"XML %s (*.xml)|*.XML|", LoadResText(kStringFiles).c_str()) + u"|";
  CFileDialog dialog(TRUE, nullptr, nullptr, OFN_FILEMUSTEXIST | OFN_HIDEREADONLY, filter.c_str(), this);
  if (dialog.DoModal() != IDOK) return;
  auto profile = std::make_unique<WatermarkProfile>();
  if (!ImportWatermarkProfile(m_hWnd, dialog.GetPathName(), profile.get())) return;
  if (HTREEITEM item = AddProfileToTree(std::move(profile))) EnableForSelection(item);
}

void CWatermarkManageDlg::OnExport() {
  HTREEITEM selected = m_tree.GetSelectedItem();
  CTreeItem* node = NodeOf(selected);
  // A markup cannot be exported alone, even if the command arrives while one is selected.
  if (!node || node->entry != 0) return;
  CExportWatermarkDlg choice(this);
  if (choice.DoModal() != IDOK) return;
  // Repeats until a folder is chosen or the picker is left. A confirmed choice without a folder
  // path shows a warning and opens a fresh picker.
  for (;;) {
    CXFolderDlg picker(nullptr);
    if (picker.Browse(m_hWnd) != 1) return;
    if (!picker.m_chosenFolder.empty()) {
      ExportWatermarkProfile(m_hWnd, *node->profile, choice.m_choice, picker.m_chosenFolder);
      return;
    }
    CHostWideString title;
    GetAppTitle(title);
    ShowPluginMessageBox(LoadResText(kStringFolderInvalid).c_str(), title.Text(), kIconWarning,
                         HostAppGetMainWindow());
  }
}

void CWatermarkManageDlg::OnBeginLabelEdit(NMHDR*, LRESULT* result) {
  // PreTranslateMessage needs this flag to know whether Enter and Escape should end an edit. The
  // zero result lets the editing begin.
  m_editingLabel = true;
  *result = 0;
}

// The tree takes over the typed text only when the result is 1. It starts as 0, so each early
// return keeps the old label.
void CWatermarkManageDlg::OnEndLabelEdit(NMHDR* header, LRESULT* result) {
  m_editingLabel = false;
  *result = 0;
  const auto* info = reinterpret_cast<const NMTVDISPINFOW*>(header);
  // A null text means that the editing was cancelled.
  if (!info->item.pszText) return;
  const std::u16string text = info->item.pszText;
  if (IsBlankName(text)) return;
  HTREEITEM item = info->item.hItem;
  CTreeItem* node = NodeOf(item);
  CTreeItem* profile = ProfileNodeOf(item);
  if (!node || !profile) return;
  WatermarkProfile& file = *profile->profile;
  if (node->entry == 0) {
    // The label follows the profile only if the renaming succeeded.
    if (!RenameProfile(&file, text.c_str())) return;
    *result = 1;
    return;
  }
  // A change of case alone is refused too: the edited item is compared as well.
  for (HTREEITEM child = m_tree.GetChildItem(profile->item); child; child = m_tree.GetNextSiblingItem(child)) {
    // The tree still shows the old label at this point. With markups Draft and Final, renaming
    // Final to "draft" is refused because of the first, and to "final" because of itself.
    if (qw::EqualsNoCase(std::u16string(m_tree.GetItemText(child).GetString()), text)) return;
  }
  const int32_t index = MarkupIndexOf(item);
  file.markups->SelectMarkup(index);
  // The new name would otherwise be written to whichever markup the parser still has selected.
  if (file.markups->GetSelectedIndex() != index) return;
  const std::u16string name = file.markups->GetName();
  if (!qw::EqualsNoCase(name, text)) {
    file.markups->SetName(text.c_str());
    // The name is set on the parser's current settings and then written back into the markup,
    // which has to happen before the profile is saved.
    file.markups->UpdateSelectedMarkup();
    if (!SaveWatermarkProfile(file)) return;
    if (index < static_cast<int32_t>(file.markupNames.size())) file.markupNames[static_cast<size_t>(index)] = text;
  }
  *result = 1;
}

// A nonzero result stops the tree's default handling of the double click, which would expand or
// collapse a profile while its label is being edited.
void CWatermarkManageDlg::OnTreeDoubleClick(NMHDR*, LRESULT* result) { *result = 1; }

LRESULT CWatermarkManageDlg::OnDrawItem(WPARAM wParam, LPARAM lParam) {
  const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
  // Other controls' requests are reported as not handled, as are requests after ReleasePreview,
  // when there is no picture left.
  if (static_cast<int>(wParam) != kManagerPreviewControl || !draw || !m_preview) return FALSE;
  // The picture unscaled, at the preview's top left.
  const RECT& rect = m_preview->GetControlRect();
  BitBlt(draw->hDC, 0, 0, rect.right - rect.left, rect.bottom - rect.top, m_preview->GetPictureDC(), 0, 0, SRCCOPY);
  return TRUE;
}

LRESULT CWatermarkManageDlg::OnVScroll(WPARAM wParam, LPARAM lParam) {
  // The dialog's own bar, for a dialog taller than the screen.
  if (!lParam) ScrollByLines(m_hWnd, LOWORD(wParam));
  return 0;
}

LRESULT CWatermarkManageDlg::OnNcCreate(WPARAM, LPARAM) { return MirrorForRightToLeft(*this, Default()); }

BOOL CWatermarkManageDlg::PreTranslateMessage(MSG* msg) {
  if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) {
    // Both keys end a label's editing and keep what was typed; otherwise
    // they do nothing: the dialog closes through its buttons only.
    if (m_editingLabel) m_tree.EndEditLabelNow(FALSE);
    // Swallowed here, because dialog handling would otherwise turn Enter into OK and Escape into
    // Cancel.
    return TRUE;
  }
  return CDialog::PreTranslateMessage(msg);
}

// May be called more than once. OnOK and OnCancel call it before ending the dialog, while the
// preview control still exists.
void CWatermarkManageDlg::ReleasePreview() {
  if (!m_preview) return;
  m_preview.reset();
}

// A selected markup returns the profile it belongs to. Without a selection the dialog stays open.
void CWatermarkManageDlg::OnOK() {
  CTreeItem* profile = ProfileNodeOf(m_tree.GetSelectedItem());
  if (!profile) return;
  m_resultPath = profile->profile->path;
  m_resultText = profile->profile->markups->GetSettingsText();
  // The results are copied before the dialog ends, so GetSelection needs neither the tree nor the
  // profiles.
  ReleasePreview();
  EndDialog(IDOK);
}

// The window's close button arrives here as well. The result members are not touched.
void CWatermarkManageDlg::OnCancel() {
  ReleasePreview();
  EndDialog(IDCANCEL);
}

// Takes the labels in tree order, so `selectedMarkup` is an index into `labels`: with B selected
// among A, B, C it is 1. It stays -1 when the profile itself is selected, and without a profile
// the list is empty too.
void CWatermarkManageDlg::SelectedProfileLabels(std::vector<std::u16string>* labels, int32_t* selectedMarkup) const {
  labels->clear();
  *selectedMarkup = -1;
  HTREEITEM selected = m_tree.GetSelectedItem();
  const CTreeItem* profile = ProfileNodeOf(selected);
  if (!profile) return;
  for (HTREEITEM child = m_tree.GetChildItem(profile->item); child; child = m_tree.GetNextSiblingItem(child)) {
    // Set before the label is added, when the list's size equals the index this label is about to
    // get.
    if (child == selected) *selectedMarkup = static_cast<int32_t>(labels->size());
    labels->push_back(m_tree.GetItemText(child).GetString());
  }
}

// The editor works on the caller's `markups`, which must stay alive until this returns. Saving is
// left to the caller, which checks for IDOK.
INT_PTR RunWatermarkSettingDialog(CWatermarkManageDlg* owner, CQSWatermarkMarkupParse* markups, bool editMode,
                                  const std::u16string& caption) {
  CWatermarkSettingDlg editor(owner);
  editor.SetOwner(owner);
  // The values have to be set before DoModal, because the dialog is created and initialised inside
  // that call.
  editor.SetMarkup(markups, editMode);
  editor.SetCaption(caption);
  return editor.DoModal();
}
