/*
 * Shows the protection preferences inside the host's preferences dialog and writes them back on
 * request. The host works through a callback table whose client block owns the page and its title:
 * create builds the dialog, whose initialisation fills the controls from policies, preferences and
 * the registry, apply saves the choices, and destroy frees page and title. A policy of -1 leaves a
 * choice to the user, and only then is it saved. Apply does nothing without a created page, while
 * destroy can be repeated because it clears the pointers it frees.
 */
#include "shell/PreferencePage.h"

#include <cstdlib>
#include <string>

#include "mfc/afxstate.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/controls.h"
#include "win32/gdi.h"
#include "win32/module.h"
#include "win32/registry.h"
#include "win32/text.h"

namespace {

constexpr int kLogFile = 1005;
constexpr int kSaveAsCopy = 1006;
constexpr int kEncryptMetadata = 1025;
constexpr int kDeprecatedEncryption = 1085;
constexpr int kOpenSetting = 1070;
constexpr int kCloudLabel = 1165;
constexpr int kCloud = 1166;
constexpr int kInfoIcon = 1167;

constexpr UINT kTitleString = 1063;
constexpr UINT kInTheBrowserString = 1223;
constexpr UINT kInHostString = 1224;
constexpr UINT kCommercialCloudString = 1291;
constexpr UINT kGccHighCloudString = 1292;
constexpr UINT kRestartTipString = 1293;
constexpr UINT kChinaCloudString = 1294;

constexpr char kSettingSection[] = "RMS\\Setting";
constexpr WCHAR kOpenSettingKey[] =
    u"Software\\AppDataLow\\Software\\Quelt Software\\Quelt PDF Vavuzo\\plugins\\RMS\\OpenSetting";
constexpr WCHAR kOpenTypeValue[] = u"IEOpenType";
constexpr WCHAR kOpenInBrowser[] = u"OpenInBrowser";
constexpr WCHAR kOpenInLocal[] = u"OpenInLocal";

constexpr UINT kInfoIconId = 1244;

// The screen's logical pixels per inch across, divided by 96.
double ScreenScale(HWND window) {
  HDC dc = GetDC(window);
  const double scale = GetDeviceCaps(dc, LOGPIXELSX) / 96.0;
  ReleaseDC(window, dc);
  return scale;
}

std::u16string ResText(UINT id) { return LoadResText(id); }

}  // namespace

IMPLEMENT_DYNAMIC(CRMSPreferSetting, CDialog)

BEGIN_MESSAGE_MAP(CRMSPreferSetting, CDialog)
  ON_WM_CREATE()
  ON_BN_CLICKED(kSaveAsCopy, &CRMSPreferSetting::OnSaveAsCopyClicked)
  ON_CBN_SELCHANGE(kCloud, &CRMSPreferSetting::OnCloudSelChange)
END_MESSAGE_MAP()

CRMSPreferSetting::CRMSPreferSetting(CWnd* parent) : CDialog(kPreferencePageTemplate, parent) {}

CRMSPreferSetting::~CRMSPreferSetting() {
  if (m_icon) DestroyIcon(m_icon);
}

void CRMSPreferSetting::DoDataExchange(CDataExchange* pDX) {
  CDialog::DoDataExchange(pDX);
  DDX_Control(pDX, kLogFile, m_logFile);
  DDX_Control(pDX, kSaveAsCopy, m_saveAsCopy);
  DDX_Control(pDX, kEncryptMetadata, m_encryptMetadata);
  DDX_Control(pDX, kOpenSetting, m_openSetting);
  DDX_Control(pDX, kCloud, m_cloud);
  DDX_Control(pDX, kInfoIcon, m_infoIcon);
}

int CRMSPreferSetting::OnCreate(LPCREATESTRUCTW createStruct) {
  if (CDialog::OnCreate(createStruct) == -1) return -1;
  // The style is set while the window is being created, before the dialog's controls exist, so the
  // controls inherit the mirrored layout.
  if (HostAppIsRightToLeftUI() && !(GetExStyle() & WS_EX_LAYOUTRTL)) ModifyStyleEx(0, WS_EX_LAYOUTRTL);
  return 0;
}

// The page lives inside the host's dialog: Enter and Escape belong to that
// dialog's buttons, never to the page.
BOOL CRMSPreferSetting::PreTranslateMessage(MSG* msg) {
  // TRUE stops the message from being dispatched, so neither key turns into an OK or Cancel
  // command for the page.
  if (msg->message == WM_KEYDOWN && (msg->wParam == VK_RETURN || msg->wParam == VK_ESCAPE)) return TRUE;
  return CDialog::PreTranslateMessage(msg);
}

BOOL CRMSPreferSetting::OnInitDialog() {
  // The base call runs DoDataExchange, which attaches the control members; the steps below that
  // use them depend on this.
  CDialog::OnInitDialog();
  HostLangTranslateDialog(g_resourceProvider, m_hWnd, kPreferencePageTemplate);
  HostUIPrepareDialog(m_hWnd);

  // The information icon explains when the cloud choice takes effect.
  const double scale = ScreenScale(m_hWnd);
  // At 120 dots per inch the scale is 1.25, giving a 20-pixel icon and a tooltip at most 275
  // pixels wide.
  const int iconSize = static_cast<int>(16 * scale);
  if (m_icon) DestroyIcon(m_icon);
  // Loaded without LR_SHARED, so the page owns the icon: it is destroyed before a reload and in
  // the destructor.
  m_icon = static_cast<HICON>(
      LoadImageW(GetPluginInstanceHandle(), MAKEINTRESOURCEW(kInfoIconId), IMAGE_ICON, iconSize, iconSize, 0));
  m_infoIcon.SetIcon(m_icon);
  m_toolTip.Create(this, TTS_ALWAYSTIP | TTS_NOPREFIX);
  m_toolTip.AddTool(&m_infoIcon, ResText(kRestartTipString).c_str());
  m_toolTip.SetMaxTipWidth(static_cast<int>(220 * scale));
  m_toolTip.SetDelayTime(TTDT_INITIAL, 300);
  m_toolTip.SetWindowPos(&wndTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  m_toolTip.Activate(TRUE);

  LoadProtectionOptions();
  LoadOpenSetting();
  LoadCloudEnvironment();

  // With the combo box hidden the user cannot change it, so m_cloudChanged stays 0 and Apply
  // leaves the stored area type alone.
  if (IsAipSyncAuthApp()) {
    GetDlgItem(kCloudLabel)->ShowWindow(SW_HIDE);
    m_cloud.ShowWindow(SW_HIDE);
    m_infoIcon.ShowWindow(SW_HIDE);
  }
  return TRUE;
}

// Policy values 0 and 1 force the copy-name box and lock it. Only -1 reads the user's preference,
// which is also kept in m_saveAsCopyName because Apply saves that member rather than the box.
void CRMSPreferSetting::LoadProtectionOptions() {
  switch (theApp.GetSaveAsCopyNamePolicy()) {
    case 0:
      m_saveAsCopy.SetCheck(BST_UNCHECKED);
      m_saveAsCopy.EnableWindow(FALSE);
      break;
    case 1:
      m_saveAsCopy.SetCheck(BST_CHECKED);
      m_saveAsCopy.EnableWindow(FALSE);
      break;
    case -1:
      m_saveAsCopyName = HostAppGetPrefInt(kSettingSection, "SaveAsCopyName");
      m_saveAsCopy.SetCheck(m_saveAsCopyName == 1 ? BST_CHECKED : BST_UNCHECKED);
      break;
    default:
      break;
  }

  // The box is not bound to a member: set it through the dialog, not by
  // casting the temporary window object to a button.
  CheckDlgButton(m_hWnd, kDeprecatedEncryption, theApp.GetDeprecatedEncryptionPolicy() ? BST_CHECKED : BST_UNCHECKED);
  GetDlgItem(kDeprecatedEncryption)->EnableWindow(FALSE);

  const int32_t encryptPolicy = theApp.GetEncryptMetadataPolicy();
  // Any policy other than -1 locks the box, and any nonzero one ticks it.
  if (encryptPolicy == -1) {
    m_encryptMetadata.SetCheck(HostAppGetPrefInt(kSettingSection, "EncryptMetadata") == 1 ? BST_CHECKED : BST_UNCHECKED);
    m_encryptMetadata.EnableWindow(TRUE);
  } else {
    m_encryptMetadata.SetCheck(encryptPolicy != 0 ? BST_CHECKED : BST_UNCHECKED);
    m_encryptMetadata.EnableWindow(FALSE);
  }
}

void CRMSPreferSetting::LoadOpenSetting() {
  m_openSetting.AddString(ResText(kInTheBrowserString).c_str());
  CHostWideString title;
  HostAppGetTitle(title);
  const std::u16string inHost = qw::FormatWide(ResText(kInHostString).c_str(), title.Text() ? title.Text() : u"");
  // The browser entry must stay at index 0 and the host entry at 1: the selection below and
  // SaveOpenSetting both go by position.
  m_openSetting.InsertString(1, inHost.c_str());
  const std::u16string openType = ReadRegistryString(HKEY_CURRENT_USER, kOpenSettingKey, kOpenTypeValue);
  // Compared without regard to case; an empty or unknown value selects the host entry.
  m_openSetting.SetCurSel(qw::EqualsNoCase(openType, kOpenInBrowser) ? 0 : 1);
  HostExtPrepareComboBox(m_openSetting.m_hWnd);
}

// Item data holds the number saved as AzureAreaType, because positions vary: with the China entry
// the data runs 0, 1, 2, and without it GCC High sits at index 1 but still carries 2.
void CRMSPreferSetting::LoadCloudEnvironment() {
  m_cloud.AddString(ResText(kCommercialCloudString).c_str());
  m_cloud.SetItemData(0, 0);
  const bool hasChina = HostExtGetRegionalEdition() == 0;
  if (hasChina) {
    m_cloud.InsertString(1, ResText(kChinaCloudString).c_str());
    m_cloud.SetItemData(1, 1);
  }
  const int gccHigh = m_cloud.InsertString(hasChina ? 2 : 1, ResText(kGccHighCloudString).c_str());
  m_cloud.SetItemData(gccHigh, 2);
  HostExtPrepareComboBox(m_cloud.m_hWnd);

  const int32_t areaType = HostAppGetPrefInt(kSettingSection, "AzureAreaType");
  if (areaType >= 8) return;
  // Types with no entry, such as 3, or 1 when China is not offered, keep -1, which clears the
  // selection. The stored number survives Apply until the user picks an entry.
  int index = -1;
  if (areaType == 0) index = 0;
  if (areaType == 1 && hasChina) index = 1;
  if (areaType == 2) index = gccHigh;
  m_cloud.SetCurSel(index);
  m_cloudSelection = m_cloud.GetCurSel();
  m_cloudChanged = 0;
}

void CRMSPreferSetting::OnSaveAsCopyClicked() { m_saveAsCopyName = m_saveAsCopy.GetCheck(); }

// Windows sends this notification for the user's choice and not for SetCurSel, so filling the box
// does not count as a change.
void CRMSPreferSetting::OnCloudSelChange() { m_cloudChanged = 1; }

void CRMSPreferSetting::Apply() {
  // A value fixed by policy is not written, so the user's own stored choice returns if the policy
  // is lifted.
  if (theApp.GetSaveAsCopyNamePolicy() == -1) HostAppSetPrefInt(kSettingSection, "SaveAsCopyName", m_saveAsCopyName);
  if (theApp.GetEncryptMetadataPolicy() == -1) {
    HostAppSetPrefInt(kSettingSection, "EncryptMetadata", m_encryptMetadata.GetCheck() == BST_CHECKED ? 1 : 0);
  }
  SaveOpenSetting();
  SaveCloudEnvironment();
}

void CRMSPreferSetting::SaveOpenSetting() {
  // Written on each Apply, changed or not; every position but 0 is saved as local.
  WriteRegistryString(HKEY_CURRENT_USER, kOpenSettingKey, kOpenTypeValue,
                      m_openSetting.GetCurSel() != 0 ? kOpenInLocal : kOpenInBrowser);
}

void CRMSPreferSetting::SaveCloudEnvironment() {
  const int selection = m_cloud.GetCurSel();
  // The flag keeps an untouched setting as it is, and a negative selection has no item data to
  // read.
  if (!m_cloudChanged || selection < 0) return;
  HostAppSetPrefInt(kSettingSection, "AzureAreaType", static_cast<int32_t>(m_cloud.GetItemData(selection)));
  m_cloudChanged = 0;
  m_cloudSelection = selection;
}

// ---- The host's callbacks

void CreatePreferencePage(void* clientData, HWND parent) {
  // Switches MFC to the plug-in's module state until return, so that the dialog template is looked
  // up in this module and not in the host.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  auto* data = static_cast<PreferencePageClientData*>(clientData);
  if (HostAppIsNoUIMode() || !data) return;
  // A second creation replaces nothing: the host shows one page.
  if (data->page) return;
  data->title = HostWideStringNew();
  LoadResString(kTitleString, data->title);
  auto* page = new CRMSPreferSetting(CWnd::FromHandle(parent));
  if (!page->Create(kPreferencePageTemplate, CWnd::FromHandle(parent))) {
    // On failure both allocations are undone and data->page stays null, so a later call can try
    // again.
    delete page;
    HostWideStringDestroy(data->title);
    data->title = nullptr;
    return;
  }
  data->page = page;
  HostAppAddPreferencePage(parent, page->m_hWnd, HostWideStringGetBuffer(data->title));
}

void DestroyPreferencePage(void* clientData) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  auto* data = static_cast<PreferencePageClientData*>(clientData);
  if (!data) return;
  if (data->title) HostWideStringDestroy(data->title);
  data->title = nullptr;
  delete data->page;
  data->page = nullptr;
}

void ApplyPreferencePage(void* clientData) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  auto* data = static_cast<PreferencePageClientData*>(clientData);
  if (data && data->page && data->page->m_hWnd) data->page->Apply();
}

void GetPreferencePageTitle(void* clientData, WStr title) {
  (void)clientData;
  if (HostAppIsNoUIMode() || !title) return;
  LoadResString(kTitleString, title);
}

PreferencePageCallbacks* NewPreferencePageCallbacks() {
  auto* table = static_cast<PreferencePageCallbacks*>(std::calloc(1, sizeof(PreferencePageCallbacks)));
  // The zero fill leaves title and page null, which CreatePreferencePage and DestroyPreferencePage
  // rely on.
  auto* data = static_cast<PreferencePageClientData*>(std::calloc(1, sizeof(PreferencePageClientData)));
  if (!table || !data) {
    std::free(table);
    std::free(data);
    return nullptr;
  }
  table->header.size = sizeof(PreferencePageCallbacks);
  table->clientData = data;
  table->create = &CreatePreferencePage;
  table->destroy = &DestroyPreferencePage;
  table->apply = &ApplyPreferencePage;
  table->getTitle = &GetPreferencePageTitle;
  return table;
}

void ReleasePreferencePageCallbacks(PreferencePageCallbacks* table) {
  if (!table) return;
  // Null client data is tolerated here, so a released table can be released again or passed to
  // FreePreferencePageCallbacks.
  DestroyPreferencePage(table->clientData);
  std::free(table->clientData);
  table->clientData = nullptr;
  table->create = nullptr;
  table->destroy = nullptr;
  table->apply = nullptr;
  table->getTitle = nullptr;
}

void FreePreferencePageCallbacks(PreferencePageCallbacks* table) {
  if (!table) return;
  DestroyPreferencePage(table->clientData);
  std::free(table->clientData);
  std::free(table);
}
