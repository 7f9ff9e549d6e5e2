/*
 * Builds and maintains the template menus under the two protect drop-downs of the host's ribbon,
 * and wires the fixed buttons to their commands. RibbonManager finds panels and elements by name
 * and creates items; its TemplateMenuBuilder keeps one record per issuer and drop-down with the
 * positions of the official and custom blocks. Each insertion or removal has to update those
 * positions, since later refreshes, renames and removals find items by index. Data for a command
 * travels on the ribbon element itself as a TemplateMenuItem, which the host frees. Menus are
 * filled when the restrict drop-down is first opened, not at registration, and static texts are
 * reloaded separately.
 */
#include "commands/RibbonManager.h"

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "commands/CommandCallbacks.h"
#include "commands/MessageBar.h"
#include "commands/ProtectCommands.h"
#include "policyui/TemplateStore.h"
#include "rms/DocumentRecords.h"
#include "rms/RmsSecurityContext.h"
#include "rms/TemplateLists.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/module.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

constexpr char kCategory[] = "Ribbon_Category_Protect";
constexpr char kProtectPanel[] = "AD RMS Protect";
constexpr char kRedactionPanel[] = "Protect_Panel_Redaction";
constexpr char kRestrictAccess[] = "PE_RestrictAccess";
constexpr char kProtectRedaction[] = "PE_ProtectRedation";
constexpr char kSeparatorName[] = "sperator";
constexpr char kSettingSection[] = "RMS\\Setting";
constexpr int32_t kWaitCursor = 32514;

constexpr UINT kProtectString = 1217;
constexpr UINT kPanelString = 1062;
constexpr UINT kRestrictedAccessString = 1032;
constexpr UINT kRestrictedAccessTip = 1168;
constexpr UINT kRefreshTemplatesString = 1222;
constexpr UINT kRefreshTemplatesTip = 1176;
constexpr UINT kOfficialTip = 1170;
constexpr UINT kCustomTip = 1171;
constexpr UINT kChangePermissionString = 1030;
constexpr UINT kViewPermissionString = 1029;

// The one shared text buffer of the ribbon's texts; the manager owns it.
WStr g_ribbonText = nullptr;

// The static elements whose texts follow the language, in the order they are set.
struct StaticTexts {
  const char* parent;  // null: an element of a panel
  const char* name;
  bool redactionPanel;
  UINT title;
  UINT tooltip;
  UINT description;
};
// An entry with a parent is looked up among that element's items, one without directly on its
// panel; redactionPanel picks the panel in both cases. The two no-issuer entries take their
// description from a different string than their title.
constexpr StaticTexts kStaticTexts[] = {
    {nullptr, kRestrictAccess, false, 1032, 1168, 1032},
    {kRestrictAccess, "subItem_unRestrictAccess", false, 1219, 1169, 1219},
    {kRestrictAccess, "subItem_noIssuer", false, 1218, 1174, 1226},
    {nullptr, "PE_BatchEncrypt", false, 1269, 1270, 1269},
    {nullptr, kProtectRedaction, true, 1256, 1257, 1256},
    {kProtectRedaction, "subItem_unProtectRedation", true, 1258, 1169, 1258},
    {kProtectRedaction, "subItem_noIssuerRedaction", true, 1218, 1174, 1226},
    {nullptr, "PE_Management", false, 1163, 1172, 1163},
    {"PE_Management", "subItem_templateMana", false, 1220, 1173, 1220},
    {"PE_Management", "subItem_watermarkMana", false, 1221, 1175, 1221},
};

// Given to the host as the free procedure of client data that m_frameFlags owns; a procedure that
// really freed it would release the flag twice.
void FreeNothing(void*) {}

// The suffix keeps the two drop-downs apart: the same template id "T1" becomes element "T1" in one
// and "T1Redaction" in the other. Null text gives an empty name, or just the suffix. The bytes are
// copied into the result before the host string goes.
std::string ToByteName(const WCHAR* text, bool redaction) {
  CHostByteString name;
  HostByteStringFromWideText(name, text ? text : u"");
  if (redaction) HostByteStringAppendText(name, "Redaction");
  const char* bytes = HostByteStringGetCStr(name);
  return bytes ? bytes : "";
}

std::u16string TextOf(WStr text) {
  const WCHAR* buffer = text ? HostWideStringGetBuffer(text) : nullptr;
  return buffer ? buffer : u"";
}

// The caller owns the new string; menu items and issuer records destroy theirs in their
// destructors.
WStr NewText(const WCHAR* text) { return HostWideStringNewFromText(text ? text : u"", -1); }

void AttachProcs(RibbonElement element, RibbonStateProc enabled, RibbonCommandProc execute, RibbonStateProc marked) {
  HostRibbonElementSetEnabledProc(element, enabled);
  HostRibbonElementSetExecuteProc(element, execute);
  HostRibbonElementSetMarkedProc(element, marked);
}

// The administrator's EncryptMetadata, else the user's preference.
int32_t NewItemEncryptMetadata() {
  const int32_t policy = theApp.GetEncryptMetadataPolicy();
  // -1 means that the administrator set nothing; other values are passed on unchanged. The
  // preference counts as on only when it is exactly 1.
  if (policy != -1) return policy;
  return HostAppGetPrefInt(kSettingSection, "EncryptMetadata") == 1 ? 1 : 0;
}

// The issuer's texts are copied, so an item stays usable after its record is deleted, as happens
// when a frame closes. The template fields are left for AddTemplateItem; the restrict and refresh
// commands do without them. Returns null when memory runs out.
TemplateMenuItem* NewMenuItem(RibbonElement element, const IssuerMenuRecord* record) {
  auto* item = new (std::nothrow) TemplateMenuItem;
  if (!item) return nullptr;
  item->element = element;
  item->issuerName = NewText(TextOf(record->issuerName).c_str());
  item->issuerExtranetUrl = NewText(TextOf(record->issuerExtranetUrl).c_str());
  return item;
}

// The official templates of the shared list, sorted by name.
std::vector<const IPC_TEMPLATE_INFO*> SortedTemplates() {
  // The entries are borrowed from the shared list, not copied, so callers use them at once and
  // keep none. Entries the list cannot deliver are left out, and a missing list or failed count
  // gives an empty result, which callers treat as "no official templates".
  std::vector<const IPC_TEMPLATE_INFO*> entries;
  RmsTemplateList* list = GetSharedTemplateList();
  if (!list) return entries;
  int32_t count = 0;
  if (list->GetCount(&count) != 0) return entries;
  for (int32_t i = count - 1; i >= 0; --i) {
    const IPC_TEMPLATE_INFO* info = nullptr;
    if (list->GetTemplate(i, &info) == 0 && info) entries.push_back(info);
  }
  if (entries.size() > 1) SortTemplatesByName(entries.data(), static_cast<int32_t>(entries.size()));
  return entries;
}

// -1 when the element is not directly under this parent; items of nested menus are not searched.
int32_t IndexOf(RibbonElement parent, RibbonElement element) {
  const int32_t count = HostRibbonElementCountItems(parent);
  for (int32_t i = 0; i < count; ++i) {
    if (HostRibbonElementGetItem(parent, i) == element) return i;
  }
  return -1;
}

TemplateMenuItem* MenuItemAt(RibbonElement parent, int32_t index) {
  RibbonElement element = HostRibbonElementGetItem(parent, index);
  // The cast holds only because items in these menus carry a TemplateMenuItem or nothing.
  // Separators give null, so callers test the pointer and then the kind.
  return element ? static_cast<TemplateMenuItem*>(HostRibbonElementGetClientData(element)) : nullptr;
}

bool SameIssuer(const IssuerMenuRecord* record, const IPC_TEMPLATE_ISSUER* issuer) {
  if (HostWideStringCompareTextEx(record->issuerName, issuer->displayName ? issuer->displayName : u"") != 0) return false;
  // An issuer without an extranet address matches on its display name alone; with one, both have
  // to agree.
  const WCHAR* extranet = issuer->connectionInfo.extranetUrl;
  return !extranet || !*extranet || HostWideStringCompareTextEx(record->issuerExtranetUrl, extranet) == 0;
}

const char* RestrictItemName(int32_t redaction) {
  return redaction ? "subItem_RestrictAccessRedaction" : "subItem_RestrictAccess";
}
const char* RefreshItemName(int32_t redaction) {
  return redaction ? "subItem_RefreshTemplatesRedaction" : "subItem_RefreshTemplates";
}

RibbonProcRecord TemplateProcs(int32_t redaction) {
  RibbonProcRecord procs;
  procs.enabled = redaction ? &IsTemplateItemRedactionEnabled : &IsTemplateItemEnabled;
  procs.execute = &OnApplyTemplate;
  procs.marked = &IsTemplateItemMarked;
  return procs;
}

}  // namespace

// ---- records

TemplateMenuItem::TemplateMenuItem() = default;

// Command items have no template texts, so each string is tested before it is destroyed.
TemplateMenuItem::~TemplateMenuItem() {
  for (WStr text : {issuerName, issuerExtranetUrl, templateName, templateReference})
    if (text) HostWideStringDestroy(text);
}

// The host calls this for the client data of a menu element, so an item must not be deleted
// elsewhere once it is attached.
void FreeTemplateMenuItem(void* item) { delete static_cast<TemplateMenuItem*>(item); }

IssuerMenuRecord::IssuerMenuRecord() = default;

IssuerMenuRecord::~IssuerMenuRecord() {
  if (issuerName) HostWideStringDestroy(issuerName);
  if (issuerExtranetUrl) HostWideStringDestroy(issuerExtranetUrl);
}

// A bubble sort in place: C, A, B becomes A, C, B and then A, B, C in the first pass, and each
// pass leaves its largest name at the end. Case is ignored and a null name sorts as empty. Equal
// names are not swapped, so they keep their incoming order. A count of 0 or 1 does nothing, but
// the entries themselves must not be null.
void SortTemplatesByName(const IPC_TEMPLATE_INFO** entries, int32_t count) {
  if (!entries) return;
  for (int32_t pass = 0; pass + 1 < count; ++pass) {
    for (int32_t i = 0; i + 1 < count - pass; ++i) {
      const WCHAR* a = entries[i]->name ? entries[i]->name : u"";
      const WCHAR* b = entries[i + 1]->name ? entries[i + 1]->name : u"";
      if (qw::CompareNoCase(a, b) > 0) std::swap(entries[i], entries[i + 1]);
    }
  }
}

// ---- the template menu builder

TemplateMenuBuilder::TemplateMenuBuilder() : m_records(HostPtrArrayNew()) {}

// The host array holds bare pointers, so the records are deleted before the array is destroyed.
TemplateMenuBuilder::~TemplateMenuBuilder() {
  Clear();
  if (m_records) HostPtrArrayDestroy(m_records);
}

// Deletes the records only; the ribbon elements they describe stay in the menu. Afterwards the
// refresh, rename and removal methods no longer find those items.
void TemplateMenuBuilder::Clear() {
  if (!m_records) return;
  for (int32_t i = HostPtrArrayGetSize(m_records) - 1; i >= 0; --i)
    delete static_cast<IssuerMenuRecord*>(HostPtrArrayGetAt(m_records, i));
  HostPtrArrayRemoveAll(m_records);
}

int32_t TemplateMenuBuilder::RecordCount() const { return m_records ? HostPtrArrayGetSize(m_records) : 0; }

IssuerMenuRecord* TemplateMenuBuilder::RecordAt(int32_t index) const {
  return static_cast<IssuerMenuRecord*>(HostPtrArrayGetAt(m_records, index));
}

// A null drop-down keeps the previous target, so callers look the element up first and skip
// AddIssuer when it is missing.
void TemplateMenuBuilder::SetTarget(RibbonElement dropDown, int32_t redaction) {
  if (!dropDown) return;
  m_target = dropDown;
  m_redaction = redaction;
}

// Creates one template button and attaches what its command needs. The name comes from the
// template id while the reference is the id for official items and the file path for custom ones.
// Returns null only when the host made no element; callers advance their positions on a non-null
// result, which is why block bookkeeping is left to them.
RibbonElement TemplateMenuBuilder::AddTemplateItem(IssuerMenuRecord* record, const WCHAR* id, const WCHAR* name,
                                                   int32_t position, int32_t kind, LCID lcid, const WCHAR* reference,
                                                   int32_t encryptMetadata) {
  const RibbonProcRecord procs = TemplateProcs(record->redaction);
  const std::string elementName = ToByteName(id, record->redaction != 0);
  RibbonElement element = RibbonManager::AddButtonItem(record->parent, elementName.c_str(), name, position, &procs);
  if (!element) return nullptr;
  TemplateMenuItem* item = NewMenuItem(element, record);
  if (item) {
    item->lcid = static_cast<int32_t>(lcid);
    item->kind = kind;
    item->templateName = NewText(name);
    item->templateReference = NewText(reference);
    item->encryptMetadata = encryptMetadata;
    // From here the host owns the item and releases it through FreeTemplateMenuItem.
    HostRibbonElementSetClientData(element, item, &FreeTemplateMenuItem);
  }
  RibbonManager::SetItemTooltipById(element, kind == kMenuItemOfficial ? kOfficialTip : kCustomTip);
  return element;
}

void TemplateMenuBuilder::AddIssuer(const IPC_TEMPLATE_ISSUER* issuer, int32_t issuerIndex, BOOL singleIssuer) {
  if (!issuer || !m_target) return;
  RibbonElement parent = nullptr;
  // A single issuer puts its items straight into the drop-down; several issuers each get a submenu
  // of their own. In the second case an issuer without a display name has nothing to be shown as
  // and is skipped.
  if (singleIssuer) {
    parent = m_target;
  } else if (issuer->displayName && *issuer->displayName) {
    const std::string name = ToByteName(issuer->displayName, m_redaction != 0);
    // A position past the items there would be refused: it is clamped.
    int32_t position = issuerIndex + 1;
    // For issuerIndex 2 the wanted position is 3; if the drop-down holds only two items, the
    // submenu goes to position 2, the end.
    const int32_t count = HostRibbonElementCountItems(m_target);
    if (position > count) position = count;
    parent = RibbonManager::AddButtonItem(m_target, name.c_str(), issuer->displayName, position, nullptr);
  }
  if (!parent) return;

  auto* record = new IssuerMenuRecord;
  record->issuerName = NewText(issuer->displayName);
  record->issuerExtranetUrl = NewText(issuer->connectionInfo.extranetUrl);
  record->owner = HostAppGetMainWindow();
  record->redaction = m_redaction;
  record->parent = parent;
  // The array takes the record over; it is deleted by Clear or, when its frame closes, by
  // RemoveFrameRecords.
  HostPtrArrayAdd(m_records, record);

  const int32_t c = HostRibbonElementCountItems(parent);
  const int32_t encryptMetadata = NewItemEncryptMetadata();
  struct Command {
    const char* name;
    UINT title;
    UINT tooltip;
    const WCHAR* keyTip;
    RibbonProcRecord procs;
  };
  RibbonProcRecord restrictProcs;
  restrictProcs.enabled = m_redaction ? &IsRestrictAccessRedactionEnabled : &IsRestrictAccessEnabled;
  restrictProcs.execute = &OnRestrictAccess;
  restrictProcs.marked = &IsRestrictAccessMarked;
  RibbonProcRecord refreshProcs;
  refreshProcs.enabled = &AlwaysEnabled;
  refreshProcs.execute = &OnRefreshTemplates;
  refreshProcs.marked = &NeverMarked;
  const Command commands[] = {
      {RestrictItemName(m_redaction), kRestrictedAccessString, kRestrictedAccessTip, u"R", restrictProcs},
      {RefreshItemName(m_redaction), kRefreshTemplatesString, kRefreshTemplatesTip, u"E", refreshProcs},
  };
  // Everything is appended behind what the parent already holds. In an empty submenu with 4
  // official templates the commands take 0 and 1, a separator 2, the official items 3 to 6, the
  // next separator 7, and the custom items start at 8. Positions advance only for items the host
  // really made.
  int32_t position = c;
  for (const auto& command : commands) {
    const std::u16string title = LoadResText(command.title);
    RibbonElement element = RibbonManager::AddButtonItem(parent, command.name, title.c_str(), position, &command.procs);
    if (!element) continue;
    ++position;
    if (TemplateMenuItem* item = NewMenuItem(element, record))
      HostRibbonElementSetClientData(element, item, &FreeTemplateMenuItem);
    RibbonManager::SetItemTooltipById(element, command.tooltip);
    HostRibbonElementSetKeyTip(element, command.keyTip);
  }
  position = AddOfficialItems(record, position, encryptMetadata);
  // With interoperability on, the custom block is never set up and firstCustom keeps its initial
  // value, which the custom-item methods test for.
  if (!theApp.GetRmsInteroperability()) AddCustomItems(record, position, encryptMetadata);
}

int32_t TemplateMenuBuilder::AddOfficialItems(IssuerMenuRecord* record, int32_t position, int32_t encryptMetadata) {
  const auto entries = SortedTemplates();
  if (entries.empty()) return position;
  // The separator is added only when there are templates, and firstOfficial is set only after it
  // exists; RefreshServerItems relies on this to tell whether it still has to make one.
  if (!RibbonManager::AddMenuSeparator(record->parent, position)) return position;
  record->firstOfficial = position + 1;
  int32_t next = position + 1;
  for (const IPC_TEMPLATE_INFO* info : entries) {
    // Only items the host made take a position, so the ones after stay in place.
    if (AddTemplateItem(record, info->templateId, info->name, next, kMenuItemOfficial, info->lcid, info->templateId,
                        encryptMetadata))
      ++next;
  }
  record->officialCount = next - record->firstOfficial;
  return next;
}

void TemplateMenuBuilder::AddCustomItems(IssuerMenuRecord* record, int32_t position, int32_t encryptMetadata) {
  // The templates are read afresh from the store for each issuer record, so each menu shows the
  // same set of files.
  TemplateStore store;
  store.Reload();
  // Set even when there are no custom templates: it marks where the separator and first item go
  // when AddCustomTemplateItem creates one later.
  record->firstCustom = position;
  int32_t count = 0;
  if (store.GetCount(&count) != 0 || count == 0) return;
  if (!RibbonManager::AddMenuSeparator(record->parent, position)) return;
  record->firstCustom = position + 1;
  int32_t next = record->firstCustom;
  for (int32_t i = 0; i < count; ++i) {
    TemplateRecord* custom = nullptr;
    if (store.GetAt(i, &custom) != 0 || !custom) continue;
    if (AddTemplateItem(record, TextOf(custom->templateId).c_str(), TextOf(custom->name).c_str(), next,
                        kMenuItemCustom, custom->lcid, TextOf(custom->path).c_str(), encryptMetadata))
      ++next;
  }
  record->customCount = next - record->firstCustom;
}

// Replaces the official block of each record of this issuer, in both drop-downs, and shifts the
// custom block along. The separator is kept when the new list is empty and serves again at the
// next refresh, because firstOfficial stays set.
void TemplateMenuBuilder::RefreshServerItems(const IPC_TEMPLATE_ISSUER* issuer) {
  if (!issuer) return;
  const int32_t encryptMetadata = NewItemEncryptMetadata();
  for (int32_t r = 0; r < RecordCount(); ++r) {
    IssuerMenuRecord* record = RecordAt(r);
    if (!record || !SameIssuer(record, issuer)) continue;
    for (int32_t n = record->officialCount; n > 0; --n) {
      // The same index is read each time because removing an item moves the following ones down
      // into its place.
      TemplateMenuItem* item = MenuItemAt(record->parent, record->firstOfficial);
      // A separator or a foreign item carries no record of ours: it stays.
      if (!item || item->kind != kMenuItemOfficial) continue;
      HostRibbonElementRemove(item->element);
      --record->officialCount;
      // The custom block lies behind the official one, so each removal moves it up by one.
      if (record->firstCustom > 0) --record->firstCustom;
    }
    const auto entries = SortedTemplates();
    if (entries.empty()) continue;
    // No official block was ever made here, so the separator goes right behind the refresh
    // command: with refresh at 1, the separator takes 2 and firstOfficial becomes 3. The custom
    // block moves down for the separator now and for each item below.
    if (record->firstOfficial == -1) {
      RibbonElement refresh = HostRibbonElementFindItem(record->parent, RefreshItemName(record->redaction));
      const int32_t at = refresh ? IndexOf(record->parent, refresh) : -1;
      if (at < 0 || !RibbonManager::AddMenuSeparator(record->parent, at + 1)) continue;
      record->firstOfficial = at + 2;
      if (record->firstCustom != -1) ++record->firstCustom;
    }
    // Each item is inserted at the front of the block, so going through the sorted list backwards
    // leaves it in order: inserting C, B, A shows A, B, C.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (!AddTemplateItem(record, (*it)->templateId, (*it)->name, record->firstOfficial, kMenuItemOfficial,
                           (*it)->lcid, (*it)->templateId, encryptMetadata))
        continue;
      ++record->officialCount;
      if (record->firstCustom != -1) ++record->firstCustom;
    }
  }
}

// Puts a newly created template at the top of the custom block of each issuer menu, not in any
// sorted place. The caller keeps ownership of the record; its texts are copied into the items.
void TemplateMenuBuilder::AddCustomTemplateItem(const TemplateRecord* custom) {
  if (!custom) return;
  const int32_t encryptMetadata = NewItemEncryptMetadata();
  for (int32_t r = 0; r < RecordCount(); ++r) {
    IssuerMenuRecord* record = RecordAt(r);
    // Without a custom block (interoperability on) the item has no place.
    if (!record || record->firstCustom < 0) continue;
    // The first custom item brings the separator along: with firstCustom at 7, the separator takes
    // 7 and the item 8. RemoveCustomAt undoes this when the last one goes.
    if (record->customCount == 0 && RibbonManager::AddMenuSeparator(record->parent, record->firstCustom))
      ++record->firstCustom;
    if (!AddTemplateItem(record, TextOf(custom->templateId).c_str(), TextOf(custom->name).c_str(),
                         record->firstCustom, kMenuItemCustom, custom->lcid, TextOf(custom->path).c_str(),
                         encryptMetadata))
      return;
    ++record->customCount;
  }
}

namespace {
// Takes the custom item at `index` of the record's block out, with the
// separator before the block when it was the last one.
void RemoveCustomAt(IssuerMenuRecord* record, int32_t index) {
  RibbonElement element = HostRibbonElementGetItem(record->parent, index);
  if (element) HostRibbonElementRemove(element);
  if (--record->customCount == 0) {
    if (RibbonElement separator = HostRibbonElementGetItem(record->parent, record->firstCustom - 1))
      HostRibbonElementRemove(separator);
    --record->firstCustom;
  }
}
}  // namespace

// Items are matched by file path, not by id or name, once in each issuer menu.
void TemplateMenuBuilder::RemoveCustomTemplateItem(const TemplateRecord* custom) {
  if (!custom) return;
  for (int32_t r = 0; r < RecordCount(); ++r) {
    IssuerMenuRecord* record = RecordAt(r);
    if (!record || record->firstCustom < 0) continue;
    for (int32_t i = record->firstCustom; i < record->firstCustom + record->customCount; ++i) {
      TemplateMenuItem* item = MenuItemAt(record->parent, i);
      if (!item || item->kind != kMenuItemCustom || HostWideStringCompareEx(item->templateReference, custom->path) != 0)
        continue;
      // The removal shifts the remaining indexes and changes customCount, so the search of this
      // record ends here.
      RemoveCustomAt(record, i);
      break;
    }
  }
}

// Used when only the ribbon element is known. An element belongs to one menu, so the search stops
// at the first hit; false means that it lies in no custom block.
bool TemplateMenuBuilder::RemoveCustomItemElement(RibbonElement element) {
  for (int32_t r = 0; r < RecordCount(); ++r) {
    IssuerMenuRecord* record = RecordAt(r);
    if (!record || record->firstCustom < 0) continue;
    const int32_t at = IndexOf(record->parent, element);
    if (at >= record->firstCustom && at < record->firstCustom + record->customCount) {
      RemoveCustomAt(record, at);
      return true;
    }
  }
  return false;
}

// Finds items by the path before the edit and updates them in place, so no position changes. The
// item's reference has to take the new path, as later renames and removals search by it. The
// element name, made from the template id, is not changed.
void TemplateMenuBuilder::RenameCustomTemplateItem(const WCHAR* oldPath, const TemplateRecord* custom) {
  if (!oldPath || !custom) return;
  for (int32_t r = 0; r < RecordCount(); ++r) {
    IssuerMenuRecord* record = RecordAt(r);
    if (!record || record->firstCustom < 0) continue;
    for (int32_t i = record->firstCustom; i < record->firstCustom + record->customCount; ++i) {
      TemplateMenuItem* item = MenuItemAt(record->parent, i);
      if (!item || item->kind != kMenuItemCustom || HostWideStringCompareTextEx(item->templateReference, oldPath) != 0)
        continue;
      HostWideStringCopy(item->templateReference, custom->path);
      HostWideStringCopy(item->templateName, custom->name);
      HostRibbonElementSetTitle(item->element, TextOf(custom->name).c_str());
      break;
    }
  }
}

// Only the two commands get new titles. Template items are titled with the template's own name,
// which does not follow the language, so just their tooltips are reloaded.
void TemplateMenuBuilder::RefreshTexts() {
  for (int32_t r = 0; r < RecordCount(); ++r) {
    IssuerMenuRecord* record = RecordAt(r);
    if (!record) continue;
    struct Command {
      const char* name;
      UINT title;
      UINT tooltip;
    };
    const Command commands[] = {{RestrictItemName(record->redaction), kRestrictedAccessString, kRestrictedAccessTip},
                                {RefreshItemName(record->redaction), kRefreshTemplatesString, kRefreshTemplatesTip}};
    for (const auto& command : commands) {
      // The commands are found by name, because their positions are not recorded.
      RibbonElement element = HostRibbonElementFindItem(record->parent, command.name);
      if (!element) continue;
      const std::u16string title = LoadResText(command.title);
      HostRibbonElementSetTitle(element, title.c_str());
      HostRibbonElementSetDescription(element, title.c_str());
      RibbonManager::SetItemTooltipById(element, command.tooltip);
    }
    for (int32_t i = 0; record->firstOfficial >= 0 && i < record->officialCount; ++i) {
      if (RibbonElement element = HostRibbonElementGetItem(record->parent, record->firstOfficial + i))
        RibbonManager::SetItemTooltipById(element, kOfficialTip);
    }
    for (int32_t i = 0; record->firstCustom >= 0 && i < record->customCount; ++i) {
      if (RibbonElement element = HostRibbonElementGetItem(record->parent, record->firstCustom + i))
        RibbonManager::SetItemTooltipById(element, kCustomTip);
    }
  }
}

// Runs backwards because each removal shifts the records behind it. The menu elements are not
// touched here.
void TemplateMenuBuilder::RemoveFrameRecords(HWND frame) {
  for (int32_t i = RecordCount() - 1; i >= 0; --i) {
    IssuerMenuRecord* record = RecordAt(i);
    if (!record || record->owner != frame) continue;
    HostPtrArrayRemoveAt(m_records, i, 1);
    delete record;
  }
}

// ---- the ribbon manager

RibbonManager::RibbonManager() : m_frameFlags(HostPtrArrayNew()) {
  // The text buffer is shared by the static helpers, which return null or do nothing until a
  // manager has been constructed.
  if (!g_ribbonText) g_ribbonText = HostWideStringNew();
}

RibbonManager::~RibbonManager() {
  // The buffer has this one owner and goes once.
  if (g_ribbonText) HostWideStringDestroy(g_ribbonText);
  g_ribbonText = nullptr;
  if (m_frameFlags) {
    for (int32_t i = HostPtrArrayGetSize(m_frameFlags) - 1; i >= 0; --i) {
      // The flags were allocated with calloc in RegisterRibbonItems, so they are released with
      // free and not with delete.
      std::free(HostPtrArrayGetAt(m_frameFlags, i));
      HostPtrArrayRemoveAt(m_frameFlags, i, 1);
    }
    HostPtrArrayDestroy(m_frameFlags);
  }
}

RibbonPanel RibbonManager::FindProtectPanel() {
  RibbonBar bar = HostAppGetRibbonBar(nullptr);
  RibbonCategory category = bar ? HostRibbonBarGetCategory(bar, kCategory) : nullptr;
  return category ? HostRibbonCategoryGetPanel(category, kProtectPanel) : nullptr;
}

RibbonPanel RibbonManager::FindRedactionPanel() {
  RibbonBar bar = HostAppGetRibbonBar(nullptr);
  RibbonCategory category = bar ? HostRibbonBarGetCategory(bar, kCategory) : nullptr;
  return category ? HostRibbonCategoryGetPanel(category, kRedactionPanel) : nullptr;
}

RibbonElement RibbonManager::FindRestrictPanelElement(const char* name) {
  RibbonPanel panel = FindProtectPanel();
  return panel ? HostRibbonPanelGetElement(panel, name) : nullptr;
}

RibbonElement RibbonManager::FindRedactionPanelElement(const char* name) {
  RibbonPanel panel = FindRedactionPanel();
  return panel ? HostRibbonPanelGetElement(panel, name) : nullptr;
}

// Wires the fixed elements of the protect panel and gives the drop-down its fill flag. Returns
// FALSE at the first missing element, leaving those before it wired. The template items are not
// made here; they come when the drop-down opens.
BOOL RibbonManager::RegisterRibbonItems() {
  auto* flag = static_cast<int32_t*>(std::calloc(1, sizeof(int32_t)));
  if (!flag) return FALSE;
  // The flag goes into the array before any lookup can fail, so the destructor frees it on each
  // return path.
  HostPtrArrayAdd(m_frameFlags, flag);
  RibbonPanel panel = FindProtectPanel();
  if (!panel) return FALSE;
  RibbonElement restrict = HostRibbonPanelGetElement(panel, kRestrictAccess);
  if (!restrict) return FALSE;
  // The flag starts at 0, meaning "not filled yet", and reaches OnRestrictAccessDropDown as its
  // argument.
  HostRibbonElementSetClientData(restrict, flag, &FreeNothing);
  HostRibbonElementSetDropDownProc(restrict, &OnRestrictAccessDropDown);
  RibbonElement unrestricted = HostRibbonElementFindItem(restrict, "subItem_unRestrictAccess");
  if (!unrestricted) return FALSE;
  AttachProcs(unrestricted, &IsUnrestrictedAccessEnabled, &OnUnrestrictedAccess, &IsUnrestrictedAccessMarked);
  RibbonElement noIssuer = HostRibbonElementFindItem(restrict, "subItem_noIssuer");
  if (!noIssuer) return FALSE;
  AttachProcs(noIssuer, &AlwaysEnabled, &OnConnectToServers, &NeverMarked);
  RibbonElement batch = HostRibbonPanelGetElement(panel, "PE_BatchEncrypt");
  if (!batch) return FALSE;
  AttachProcs(batch, &IsBatchEncryptEnabled, &OnBatchEncrypt, &NeverMarked);
  // With interoperability on, the template and watermark managers are not wired, and their absence
  // is no failure.
  if (theApp.GetRmsInteroperability()) return TRUE;
  RibbonElement management = HostRibbonPanelGetElement(panel, "PE_Management");
  RibbonElement templates = management ? HostRibbonElementFindItem(management, "subItem_templateMana") : nullptr;
  RibbonElement watermarks = management ? HostRibbonElementFindItem(management, "subItem_watermarkMana") : nullptr;
  if (!templates || !watermarks) return FALSE;
  AttachProcs(templates, &IsTemplateManagerEnabled, &OnTemplateManager, &NeverMarked);
  AttachProcs(watermarks, &IsWatermarkManagerEnabled, &OnWatermarkManager, &NeverMarked);
  return TRUE;
}

// Adds the issuer to both drop-downs. SetTarget has to come before each AddIssuer, since the
// builder holds one target and redaction mode at a time. A missing panel or button skips only its
// own half.
void RibbonManager::BuildTemplateMenus(const IPC_TEMPLATE_ISSUER* issuer, int32_t issuerIndex, BOOL singleIssuer) {
  if (!issuer) return;
  m_menusBuilt = 1;
  if (RibbonElement restrict = FindRestrictPanelElement(kRestrictAccess)) {
    m_menus.SetTarget(restrict, 0);
    m_menus.AddIssuer(issuer, issuerIndex, singleIssuer);
  }
  if (RibbonElement redaction = FindRedactionPanelElement(kProtectRedaction)) {
    m_menus.SetTarget(redaction, 1);
    m_menus.AddIssuer(issuer, issuerIndex, singleIssuer);
  }
}

// The items are hidden, not removed, so RefreshTexts can still find them by name and keep their
// texts current.
void RibbonManager::HideNoIssuerItems() {
  if (RibbonElement restrict = FindRestrictPanelElement(kRestrictAccess)) {
    if (RibbonElement item = HostRibbonElementFindItem(restrict, "subItem_noIssuer"))
      HostRibbonElementSetVisible(item, FALSE);
  }
  if (RibbonElement redaction = FindRedactionPanelElement(kProtectRedaction)) {
    if (RibbonElement item = HostRibbonElementFindItem(redaction, "subItem_noIssuerRedaction"))
      HostRibbonElementSetVisible(item, FALSE);
  }
}

// A null result means that the host made nothing, and callers then leave their positions alone.
// Passing null for procs gives a plain item, which is how issuer submenus are made.
RibbonElement RibbonManager::AddButtonItem(RibbonElement parent, const char* name, const WCHAR* title, int32_t index,
                                           const RibbonProcRecord* procs) {
  if (!parent) return nullptr;
  RibbonItem item = HostRibbonElementAddItem(parent, kRibbonItemButton, name, title, index, index == 0, 0, 0);
  RibbonElement element = item ? HostRibbonItemGetElement(item) : nullptr;
  if (!element) return nullptr;
  if (procs) {
    AttachProcs(element, procs->enabled, procs->execute, procs->marked);
    if (procs->dropDown) HostRibbonElementSetDropDownProc(element, procs->dropDown);
    if (procs->clientData && procs->freeProc) HostRibbonElementSetClientData(element, procs->clientData, procs->freeProc);
  }
  std::u16string description = title ? title : u"";
  // The ampersand is dropped from the description only: "&Refresh" stays so in the title and is
  // described as "Refresh".
  std::erase(description, u'&');
  HostRibbonElementSetDescription(element, description.c_str());
  return element;
}

// All separators get the same name, so they can be told apart only by position.
BOOL RibbonManager::AddMenuSeparator(RibbonElement parent, int32_t index) {
  return parent && HostRibbonElementAddItem(parent, kRibbonItemSeparator, kSeparatorName, u"", index, 0, 0, 0) ? TRUE
                                                                                                             : FALSE;
}

void RibbonManager::SetItemTooltipById(RibbonElement element, UINT stringId) {
  if (const WCHAR* text = LoadRibbonText(stringId)) HostRibbonElementSetTooltip(element, text);
}

// The returned pointer leads into the one shared buffer, and the next call overwrites it, so each
// text has to be used before another is loaded. A string that cannot be loaded gives "Unknown";
// null comes back only when there is no buffer or the host returns none for it.
const WCHAR* RibbonManager::LoadRibbonText(UINT stringId) {
  if (!g_ribbonText) return nullptr;
  if (!LoadResString(stringId, g_ribbonText)) HostWideStringSetText(g_ribbonText, u"Unknown");
  return HostWideStringGetBuffer(g_ribbonText);
}

// Reapplies the static texts after a change of language, then the message bar's button, then the
// template menus. Missing panels and elements are skipped one by one, so a partly available ribbon
// is still refreshed as far as possible.
void RibbonManager::RefreshTexts() {
  RibbonBar bar = HostAppGetRibbonBar(nullptr);
  RibbonCategory category = bar ? HostRibbonBarGetCategory(bar, kCategory) : nullptr;
  if (category) HostRibbonCategorySetTitle(category, LoadRibbonText(kProtectString));
  if (RibbonPanel panel = FindProtectPanel()) HostRibbonPanelSetTitle(panel, LoadRibbonText(kPanelString));
  for (const auto& element : kStaticTexts) {
    RibbonElement found = nullptr;
    if (element.parent) {
      RibbonElement parent =
          element.redactionPanel ? FindRedactionPanelElement(element.parent) : FindRestrictPanelElement(element.parent);
      found = parent ? HostRibbonElementFindItem(parent, element.name) : nullptr;
    } else {
      found = element.redactionPanel ? FindRedactionPanelElement(element.name) : FindRestrictPanelElement(element.name);
    }
    if (!found) continue;
    HostRibbonElementSetTitle(found, LoadRibbonText(element.title));
    HostRibbonElementSetTooltip(found, LoadRibbonText(element.tooltip));
    HostRibbonElementSetDescription(found, LoadRibbonText(element.description));
  }
  HostDocument doc = HostAppGetActiveDoc();
  RmsDocContext* context = nullptr;
  // An empty bar name means that no bar was recorded for this document; one that was recorded may
  // be gone by now, so the host is asked too.
  if (doc && theApp.FindDocContext(doc, &context) == 0 && context && context->barName[0] &&
      HostMessageBarExists(doc, context->barName)) {
    // The button keeps what it does; only its text follows the language.
    const UINT text = context->barChangesPermission ? kChangePermissionString : kViewPermissionString;
    HostMessageBarSetButtonText(doc, context->barName, context->barButtonName, LoadRibbonText(text));
  }
  m_menus.RefreshTexts();
}

// Drops the records made for this frame, so later refreshes do not use menu handles that belonged
// to a closed window.
void RibbonManager::OnFrameClosed(HWND frame) {
  if (frame) m_menus.RemoveFrameRecords(frame);
}

// ---- the drop-down

void OnRestrictAccessDropDown(void* frameFlag) {
  // Set before anything else, so the redaction mode is off even when the menus are already filled
  // and the function returns early.
  theApp.m_redactionMode = 0;
  if (!AreTemplatesLoaded()) {
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, MAKEINTRESOURCEW(kWaitCursor)));
    // Blocks this thread without a time limit until the template refresh signals its event,
    // because the menus are built from the lists it loads. Without an event there is nothing to
    // wait for. The wait cursor shows meanwhile, and the previous one is put back.
    if (HANDLE done = g_templateRefreshDone.load()) WaitForSingleObject(done, INFINITE);
    SetCursor(previous);
  }
  auto* flag = static_cast<int32_t*>(frameFlag);
  // The menus are filled once per flag: 0 lets the reload run, and the flag is then set so that
  // later openings return here. A null flag means that registration attached none, and nothing is
  // loaded.
  if (!flag || *flag) return;
  ReloadTemplateMenus();
  *flag = 1;
}
