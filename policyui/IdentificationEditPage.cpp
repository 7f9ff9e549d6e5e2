/*
 * Keeps a template's language, name and description entries and shows them in a sortable list.
 * m_entries owns the entries, and each row's item data points to its entry, so sorting moves rows
 * without touching the array. LoadFromTemplate fills the array, SetUpPage turns it into rows, and
 * adding, editing and removing then keep both in step. WriteToPolicy reads the array alone. In the
 * wizard the number of entries decides whether Next is offered; in the editor changes mark the
 * page as modified.
 */
#include "policyui/IdentificationEditPage.h"

#include <vector>

#include "policyui/DpiFont.h"
#include "policyui/IdentificationSettingDlg.h"
#include "policyui/RightsTemplate.h"
#include "rms/RightsPolicy.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"

namespace {

constexpr int kIntroStatic = 1124;
constexpr int kList = 1046;
constexpr int kAddButton = 1013;
constexpr int kEditButton = 1033;
constexpr int kRemoveButton = 1047;
constexpr UINT kLanguageColumn = 1078, kNameColumn = 1077, kDescriptionColumn = 1079;
constexpr UINT kNoEntryString = 1140;
constexpr int kStep = 1;

// Never returns null, so the result can go straight into a list column or a std::u16string.
const WCHAR* Text(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

int SelectedCount(const CListCtrl& list) {
  int count = 0;
  // Each search starts after the row given; -1 starts before the first row.
  for (int row = list.GetNextItem(-1, LVNI_SELECTED); row >= 0; row = list.GetNextItem(row, LVNI_SELECTED)) ++count;
  return count;
}

}  // namespace

IMPLEMENT_DYNAMIC(CIdentificationEditPage, CTemplateEditPage)

BEGIN_MESSAGE_MAP(CIdentificationEditPage, CTemplateEditPage)
ON_NOTIFY(LVN_ITEMCHANGED, kList, &CIdentificationEditPage::OnItemChanged)
ON_NOTIFY(NM_DBLCLK, kList, &CIdentificationEditPage::OnDoubleClick)
ON_BN_CLICKED(kAddButton, &CIdentificationEditPage::OnAdd)
ON_BN_CLICKED(kEditButton, &CIdentificationEditPage::OnEdit)
ON_BN_CLICKED(kRemoveButton, &CIdentificationEditPage::OnRemove)
END_MESSAGE_MAP()

CIdentificationEditPage::CIdentificationEditPage()
    : CTemplateEditPage(kIdentificationPageTemplate, kStep), m_entries(HostPtrArrayNew()) {}

CIdentificationEditPage::~CIdentificationEditPage() {
  // The array stores plain pointers, so the entries are deleted before the array that leads to
  // them.
  for (int32_t i = 0, n = HostPtrArrayGetSize(m_entries); i < n; ++i)
    delete static_cast<DescriptorEntry*>(HostPtrArrayGetAt(m_entries, i));
  HostPtrArrayDestroy(m_entries);
}

DescriptorEntry* CIdentificationEditPage::AddIdentification(LCID lcid, const WCHAR* name, const WCHAR* description) {
  // Only null texts are refused here; an empty name or description is accepted.
  if (lcid == 0 || !name || !description) return nullptr;
  auto* entry = new DescriptorEntry();
  entry->lcid = lcid;
  HostWideStringSetText(entry->name, name);
  HostWideStringSetText(entry->description, description);
  GetLanguageName(lcid, entry->languageName);
  HostPtrArrayAdd(m_entries, entry);
  return entry;
}

int32_t CIdentificationEditPage::HasIdentification(LCID lcid, const WCHAR* name) const {
  for (int32_t i = 0, n = HostPtrArrayGetSize(m_entries); i < n; ++i) {
    const auto* entry = static_cast<const DescriptorEntry*>(HostPtrArrayGetAt(m_entries, i));
    // A null name is compared as an empty one. Both the language and the name must match, so the
    // same name in another language is no hit.
    if (entry->lcid == lcid && HostWideStringCompareTextEx(entry->name, name ? name : u"") == 0) return 1;
  }
  return 0;
}

int32_t CIdentificationEditPage::GetEntryCount() const { return HostPtrArrayGetSize(m_entries); }

void CIdentificationEditPage::LoadFromTemplate(const RightsTemplateRecord* tpl) {
  // In the wizard the call does nothing, which leaves the array and m_templateId as they were.
  if (m_wizard || !tpl) return;
  int32_t count = 0;
  tpl->GetDescriptorCount(&count);
  // Three descriptors are added in the order 2, 1, 0. One that cannot be read is skipped and the
  // rest still load.
  for (int32_t i = count - 1; i >= 0; --i) {
    DescriptorEntry* entry = nullptr;
    if (tpl->GetDescriptor(i, &entry) == 0 && entry)
      AddIdentification(entry->lcid, Text(entry->name), Text(entry->description));
  }
  CHostWideString id;
  if (tpl->GetTemplateId(id) == 0) m_templateId = Text(id);
}

int32_t CIdentificationEditPage::WriteToPolicy(RightsPolicy* policy) const {
  if (!policy) return 0;
  for (int32_t i = 0, n = HostPtrArrayGetSize(m_entries); i < n; ++i) {
    const auto* entry = static_cast<const DescriptorEntry*>(HostPtrArrayGetAt(m_entries, i));
    // The order comes from the array, so sorting the list on screen does not change the order of
    // the descriptors.
    policy->AddDescriptor(entry->lcid, Text(entry->name), Text(entry->description), nullptr);
  }
  return 1;
}

void CIdentificationEditPage::DoDataExchange(CDataExchange* pDX) {
  CTemplateEditPage::DoDataExchange(pDX);
  DDX_Control(pDX, kList, m_list);
  DDX_Control(pDX, kAddButton, m_add);
  DDX_Control(pDX, kEditButton, m_edit);
  DDX_Control(pDX, kRemoveButton, m_remove);
}

void CIdentificationEditPage::SetUpPage() {
  m_list.InsertColumns(LoadResText(kLanguageColumn).c_str(), LoadResText(kNameColumn).c_str(),
                       LoadResText(kDescriptionColumn).c_str(), nullptr);
  m_list.SizeColumnsEvenly();
  for (int32_t i = 0, n = HostPtrArrayGetSize(m_entries); i < n; ++i) {
    auto* entry = static_cast<DescriptorEntry*>(HostPtrArrayGetAt(m_entries, i));
    // The row returned by the insertion is used for the other columns, whatever place the list
    // gave it.
    const int row = m_list.InsertItem(m_list.GetItemCount(), Text(entry->languageName));
    m_list.SetItemText(row, 1, Text(entry->name));
    m_list.SetItemText(row, 2, Text(entry->description));
    m_list.SetItemData(row, reinterpret_cast<DWORD_PTR>(entry));
  }
  UpdateButtons();
  // The font is made once and kept in m_font; a second set-up uses it again.
  if (!m_font) m_font = CreateDpiScaledFont(m_hWnd, FALSE);
  SetDlgItemFont(m_hWnd, kIntroStatic, m_font);
}

void CIdentificationEditPage::UpdateButtons() {
  const int selected = SelectedCount(m_list);
  // Editing works on one entry, so it needs exactly one selected row; removing takes one or more.
  m_edit.EnableWindow(selected == 1);
  m_remove.EnableWindow(selected >= 1);
}

void CIdentificationEditPage::UpdateWizardButtons() {
  // Next stays away while there is no entry, so the wizard cannot leave this page forwards without
  // one.
  PostWizardButtons(HostPtrArrayGetSize(m_entries) == 0 ? PSWIZB_CANCEL : (PSWIZB_NEXT | PSWIZB_CANCEL));
}

void CIdentificationEditPage::OnItemChanged(NMHDR*, LRESULT* pResult) {
  UpdateButtons();
  *pResult = 0;
}

void CIdentificationEditPage::OnAdd() {
  theApp.EnterPluginModuleState();
  // Compared with the count after the dialog, this tells whether a row was added.
  const int before = m_list.GetItemCount();
  CIdentificationSettingDlg dialog(this);
  dialog.m_templateId = m_templateId;
  dialog.m_page = this;
  // m_lcid stays 0, so the dialog treats this as a new entry; the excluded languages keep a second
  // entry for a listed language from being offered.
  for (int row = 0; row < before; ++row)
    dialog.m_excludedLcids.push_back(reinterpret_cast<const DescriptorEntry*>(m_list.GetItemData(row))->lcid);
  if (dialog.DoModal() == IDOK) {
    const int row = m_list.InsertItem(before, dialog.m_languageName.c_str());
    m_list.SetItemText(row, 1, dialog.m_name.c_str());
    m_list.SetItemText(row, 2, dialog.m_description.c_str());
    // The earlier selection is cleared so that only the new row is selected and Edit applies to
    // it.
    for (int other = m_list.GetNextItem(-1, LVNI_SELECTED); other >= 0; other = m_list.GetNextItem(other, LVNI_SELECTED))
      m_list.SetItemState(other, 0, LVIS_SELECTED);
    m_list.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    DescriptorEntry* entry = AddIdentification(dialog.m_lcid, dialog.m_name.c_str(), dialog.m_description.c_str());
    // The row must carry its entry before anyone edits or removes it, since both start from the
    // item data.
    m_list.SetItemData(row, reinterpret_cast<DWORD_PTR>(entry));
    // Sorting can move the row, so it comes after the last use of its index.
    m_list.Resort();
  }
  if (m_wizard)
    UpdateWizardButtons();
  else if (m_list.GetItemCount() != before)
    SetModified();
  theApp.LeavePluginModuleState();
}

void CIdentificationEditPage::OnEdit() { EditRow(m_list.GetNextItem(-1, LVNI_SELECTED)); }

void CIdentificationEditPage::OnDoubleClick(NMHDR* pNMHDR, LRESULT* pResult) {
  // A double click beside the rows reports -1, which EditRow turns away.
  EditRow(reinterpret_cast<const NMITEMACTIVATE*>(pNMHDR)->iItem);
  *pResult = 0;
}

void CIdentificationEditPage::EditRow(int row) {
  if (row < 0) return;
  auto* entry = reinterpret_cast<DescriptorEntry*>(m_list.GetItemData(row));
  if (!entry) return;
  theApp.EnterPluginModuleState();
  CIdentificationSettingDlg dialog(this);
  dialog.m_templateId = m_templateId;
  dialog.m_page = this;
  // A non-zero LCID puts the dialog in change mode, where only this language is offered. The
  // language column therefore needs no update below.
  dialog.m_lcid = entry->lcid;
  dialog.m_name = Text(entry->name);
  dialog.m_description = Text(entry->description);
  if (dialog.DoModal() == IDOK) {
    m_list.SetItemText(row, 1, dialog.m_name.c_str());
    m_list.SetItemText(row, 2, dialog.m_description.c_str());
    // The entry is changed in place, so its address, and with it the row's item data, stays valid.
    HostWideStringSetText(entry->name, dialog.m_name.c_str());
    HostWideStringSetText(entry->description, dialog.m_description.c_str());
    m_list.Resort();
    if (!m_wizard) SetModified();
  }
  theApp.LeavePluginModuleState();
}

// Finds the entry by address and takes it out of the array before deleting it. An entry that is
// not in the array is left alone.
void CIdentificationEditPage::RemoveEntry(DescriptorEntry* entry) {
  for (int32_t i = 0, n = HostPtrArrayGetSize(m_entries); i < n; ++i) {
    if (HostPtrArrayGetAt(m_entries, i) != entry) continue;
    HostPtrArrayRemoveAt(m_entries, i, 1);
    delete entry;
    return;
  }
}

void CIdentificationEditPage::OnRemove() {
  // The search restarts at the top after each deletion because later rows move up: with rows 1 and
  // 2 selected, deleting row 1 turns row 2 into row 1, and a search continuing after 1 would miss
  // it.
  for (int row = m_list.GetNextItem(-1, LVNI_SELECTED); row >= 0; row = m_list.GetNextItem(-1, LVNI_SELECTED)) {
    auto* entry = reinterpret_cast<DescriptorEntry*>(m_list.GetItemData(row));
    // The row goes before its entry, so no row is left pointing to deleted memory.
    m_list.DeleteItem(row);
    RemoveEntry(entry);
    if (!m_wizard) SetModified();
    // UpdateButtons is about to disable Remove; moving the focus first keeps the keyboard usable.
    m_add.SetFocus();
  }
  if (m_wizard && m_list.GetItemCount() == 0) {
    UpdateWizardButtons();
    m_add.SetFocus();
  }
  UpdateButtons();
}

BOOL CIdentificationEditPage::ApplyChecks() {
  if (m_list.GetItemCount() > 0) return TRUE;
  // The sheet switches to this page first, so the user sees the empty list the message speaks of.
  if (CPropertySheet* sheet = Sheet()) sheet->SetActivePage(this);
  ShowPluginMessageBox(LoadResText(kNoEntryString).c_str(), nullptr, MB_ICONEXCLAMATION, m_hWnd);
  return FALSE;
}
