// The plug-in's part of the host's ribbon: the static elements of the
// category "Ribbon_Category_Protect" get their procedures and client data,
// their texts follow the user-interface language, and the two template
// drop-downs ("PE_RestrictAccess" and "PE_ProtectRedation") list, per
// licensing server, "Restricted Access", "Refresh Templates", the official
// templates and the custom templates.
#pragma once

#include <cstdint>

#include "host/host_types.h"
#include "msipc/msipc.h"

struct TemplateRecord;

// The procedures and client data AddButtonItem attaches, in this order.
struct RibbonProcRecord {
  RibbonStateProc enabled = nullptr;
  RibbonCommandProc execute = nullptr;
  RibbonStateProc marked = nullptr;
  RibbonCommandProc dropDown = nullptr;
  RibbonFreeProc freeProc = nullptr;
  void* clientData = nullptr;
};

// Kinds of template menu items.
inline constexpr int32_t kMenuItemCommand = 0;
inline constexpr int32_t kMenuItemOfficial = 1;
inline constexpr int32_t kMenuItemCustom = 2;

// The client data of every dynamic button item but the issuer sub-menus.
struct TemplateMenuItem {
  TemplateMenuItem();
  ~TemplateMenuItem();
  TemplateMenuItem(const TemplateMenuItem&) = delete;
  TemplateMenuItem& operator=(const TemplateMenuItem&) = delete;

  int32_t lcid = 0;
  RibbonElement element = nullptr;
  int32_t kind = kMenuItemCommand;
  WStr issuerName = nullptr;
  WStr issuerExtranetUrl = nullptr;
  WStr templateName = nullptr;
  WStr templateReference = nullptr;  // official: the identifier; custom: the file path
  int32_t encryptMetadata = 0;
};
static_assert(sizeof(TemplateMenuItem) == 64, "TemplateMenuItem is a 64-byte record");

// Runs the destructor and frees the record (the host's free procedure).
void FreeTemplateMenuItem(void* item);

// One issuer's block of items in one drop-down of one frame window.
struct IssuerMenuRecord {
  IssuerMenuRecord();
  ~IssuerMenuRecord();
  IssuerMenuRecord(const IssuerMenuRecord&) = delete;
  IssuerMenuRecord& operator=(const IssuerMenuRecord&) = delete;

  RibbonElement parent = nullptr;
  int32_t firstOfficial = -1;
  int32_t officialCount = 0;
  int32_t firstCustom = -1;  // -1: no custom block laid out
  int32_t customCount = 0;
  WStr issuerName = nullptr;
  WStr issuerExtranetUrl = nullptr;
  HWND owner = nullptr;  // the frame's main window when it was built
  int32_t redaction = 0;
};

class TemplateMenuBuilder {
 public:
  TemplateMenuBuilder();
  ~TemplateMenuBuilder();
  TemplateMenuBuilder(const TemplateMenuBuilder&) = delete;
  TemplateMenuBuilder& operator=(const TemplateMenuBuilder&) = delete;

  void SetTarget(RibbonElement dropDown, int32_t redaction);
  void AddIssuer(const IPC_TEMPLATE_ISSUER* issuer, int32_t issuerIndex, BOOL singleIssuer);
  // Replaces the official items of every block of that issuer with the
  // shared template list.
  void RefreshServerItems(const IPC_TEMPLATE_ISSUER* issuer);
  void AddCustomTemplateItem(const TemplateRecord* record);
  void RemoveCustomTemplateItem(const TemplateRecord* record);
  void RenameCustomTemplateItem(const WCHAR* oldPath, const TemplateRecord* record);
  // Takes one custom item out of its block (its template file is gone),
  // keeping the block's count and separator right; false when no block holds it.
  bool RemoveCustomItemElement(RibbonElement element);
  void RefreshTexts();
  void RemoveFrameRecords(HWND frame);
  void Clear();

  int32_t RecordCount() const;
  IssuerMenuRecord* RecordAt(int32_t index) const;

 private:
  int32_t AddOfficialItems(IssuerMenuRecord* record, int32_t position, int32_t encryptMetadata);
  void AddCustomItems(IssuerMenuRecord* record, int32_t position, int32_t encryptMetadata);
  RibbonElement AddTemplateItem(IssuerMenuRecord* record, const WCHAR* id, const WCHAR* name, int32_t position,
                                int32_t kind, LCID lcid, const WCHAR* reference, int32_t encryptMetadata);

  RibbonElement m_target = nullptr;
  int32_t m_redaction = 0;
  PtrArray m_records = nullptr;
};

class RibbonManager {
 public:
  RibbonManager();
  ~RibbonManager();
  RibbonManager(const RibbonManager&) = delete;
  RibbonManager& operator=(const RibbonManager&) = delete;

  // Wires the static elements of the ribbon of the frame being built (or the
  // active one); false when a required one is missing.
  BOOL RegisterRibbonItems();
  void BuildTemplateMenus(const IPC_TEMPLATE_ISSUER* issuer, int32_t issuerIndex, BOOL singleIssuer);
  void HideNoIssuerItems();
  void RefreshTexts();
  void OnFrameClosed(HWND frame);
  TemplateMenuBuilder* GetTemplateMenus() { return &m_menus; }
  BOOL IsMenuBuilt() const { return m_menusBuilt != 0; }
  BOOL IsMenuPending() const { return m_menusBuilt == 0; }

  // Operations of the template menus.
  static RibbonElement AddButtonItem(RibbonElement parent, const char* name, const WCHAR* title, int32_t index,
                                     const RibbonProcRecord* procs);
  static BOOL AddMenuSeparator(RibbonElement parent, int32_t index);
  static void SetItemTooltipById(RibbonElement element, UINT stringId);
  // The text of a string in the shared ribbon text buffer ("Unknown" when
  // the string is missing), valid until the next call; null without a buffer.
  static const WCHAR* LoadRibbonText(UINT stringId);

  static RibbonPanel FindProtectPanel();
  static RibbonPanel FindRedactionPanel();
  static RibbonElement FindRestrictPanelElement(const char* name);
  static RibbonElement FindRedactionPanelElement(const char* name);

 private:
  int32_t m_menusBuilt = 0;
  TemplateMenuBuilder m_menus;
  PtrArray m_frameFlags = nullptr;  // int32_t records, one per frame window
};

// The drop-down procedure of "PE_RestrictAccess" (client data: the frame's flag record).
void OnRestrictAccessDropDown(void* frameFlag);
// Case-insensitive ascending order of names; equal names keep their order.
void SortTemplatesByName(const IPC_TEMPLATE_INFO** entries, int32_t count);
