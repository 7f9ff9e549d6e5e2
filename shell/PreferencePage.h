// The plug-in's page in the host's preferences dialog and the callback table
// through which the host creates, applies and destroys it.
#pragma once

#include <cstddef>

#include "host/plugin_abi.h"
#include "mfc/afxcmn.h"
#include "mfc/afxwin.h"

inline constexpr UINT kPreferencePageTemplate = 1032;

// The page: the user's protection preferences, where links in protected
// documents open, and the cloud environment. Values the administrator set
// are shown and cannot be changed.
class CRMSPreferSetting : public CDialog {
  DECLARE_DYNAMIC(CRMSPreferSetting)

 public:
  explicit CRMSPreferSetting(CWnd* parent = nullptr);
  ~CRMSPreferSetting() override;

  // Writes the page's values to the user's preferences.
  void Apply();

  BOOL PreTranslateMessage(MSG* msg) override;
  ULONG GetGestureStatus(CPoint) override { return 0; }

  CButton m_logFile;         // 1005
  CButton m_saveAsCopy;      // 1006
  CButton m_encryptMetadata; // 1025
  CComboBox m_openSetting;   // 1070
  CComboBox m_cloud;         // 1166
  CStatic m_infoIcon;        // 1167
  CToolTipCtrl m_toolTip;
  HICON m_icon = nullptr;
  int32_t m_saveAsCopyName = 0;
  int32_t m_cloudChanged = 0;
  int32_t m_cloudSelection = -1;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;

  afx_msg int OnCreate(LPCREATESTRUCTW createStruct);
  afx_msg void OnSaveAsCopyClicked();
  afx_msg void OnCloudSelChange();

 private:
  void LoadProtectionOptions();
  void LoadOpenSetting();
  void LoadCloudEnvironment();
  void SaveOpenSetting();
  void SaveCloudEnvironment();

  DECLARE_MESSAGE_MAP()
};

// Client data of the table: the page's title and the page, null until the
// page is created.
struct PreferencePageClientData {
  WStr title;
  CRMSPreferSetting* page;
};
static_assert(sizeof(PreferencePageClientData) == 16);

typedef void (*CreatePreferencePageProc)(void* clientData, HWND parent);
typedef void (*PreferencePageProc)(void* clientData);
typedef void (*GetPreferencePageTitleProc)(void* clientData, WStr title);

struct PreferencePageCallbacks {
  HostCallbackTableHeader header;
  void* clientData;
  CreatePreferencePageProc create;        // slot 2
  PreferencePageProc destroy;             // slot 3
  PreferencePageProc apply;               // slot 4
  GetPreferencePageTitleProc getTitle;    // slot 5
};
static_assert(sizeof(PreferencePageCallbacks) == 48);
static_assert(offsetof(PreferencePageCallbacks, clientData) == 8);
static_assert(offsetof(PreferencePageCallbacks, create) == 16);
static_assert(offsetof(PreferencePageCallbacks, getTitle) == 40);

void CreatePreferencePage(void* clientData, HWND parent);
void DestroyPreferencePage(void* clientData);
void ApplyPreferencePage(void* clientData);
void GetPreferencePageTitle(void* clientData, WStr title);

// A new zero-filled table with its zero-filled client block and the four
// operations; freed with FreePreferencePageCallbacks (which destroys a page
// still open).
PreferencePageCallbacks* NewPreferencePageCallbacks();
void FreePreferencePageCallbacks(PreferencePageCallbacks* table);
// Destroys the page and the client block and clears the slots, keeping the
// table itself for a host that still holds it.
void ReleasePreferencePageCallbacks(PreferencePageCallbacks* table);
