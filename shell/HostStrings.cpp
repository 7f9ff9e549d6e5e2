/*
 * Wraps the host's string handles in owning holders and builds the plug-in's resource texts and
 * message boxes on them. Texts come through one translator, g_resourceProvider, which PluginInit
 * sets and TearDown clears; while it is null, loading fails and the boxes return 2 without being
 * shown.
 */
#include "shell/HostStrings.h"

#include <vector>

#include "mfc/afxstate.h"
#include "shell/HostHft.h"
#include "win32/window.h"

HostTranslator g_resourceProvider = nullptr;

CHostWideString::CHostWideString() : m_handle(HostWideStringNew()) {}
CHostWideString::CHostWideString(const WCHAR* text, int32_t length)
    : m_handle(HostWideStringNewFromText(text, length)) {}
CHostWideString::~CHostWideString() {
  if (m_handle) HostWideStringDestroy(m_handle);
}
const WCHAR* CHostWideString::Text() const { return m_handle ? HostWideStringGetBuffer(m_handle) : u""; }

CHostByteString::CHostByteString() : m_handle(HostByteStringNew()) {}
CHostByteString::CHostByteString(const char* text, int32_t length)
    : m_handle(HostByteStringNewFromText(text, length)) {}
CHostByteString::CHostByteString(const uint8_t* data, uint32_t count)
    : m_handle(HostByteStringNewFromBytes(data, count)) {}
CHostByteString::~CHostByteString() {
  // A holder whose creation failed has nothing to release.
  if (m_handle) HostByteStringDestroy(m_handle);
}

BOOL LoadResString(UINT id, WStr text) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  if (!text || !g_resourceProvider) return FALSE;
  // The first call passes no buffer and only asks for the length. The buffer has one zeroed
  // element more than the second call is told of, so the text ends in a zero whether or not the
  // loader writes one.
  const int32_t length = HostLangLoadString(g_resourceProvider, id, nullptr, 0);
  if (length <= 0) return FALSE;
  std::vector<WCHAR> buffer(static_cast<size_t>(length) + 1, 0);
  HostLangLoadString(g_resourceProvider, id, buffer.data(), length);
  HostWideStringSetText(text, buffer.data());
  return TRUE;
}

void GetAppTitle(WStr text) { HostAppGetTitle(text); }

int32_t ShowPluginMessageBoxById(UINT id, UINT flags, HWND owner, BOOL ownerCaption) {
  if (!g_resourceProvider) return 2;
  CHostWideString text;
  if (!LoadResString(id, text)) return 2;
  CHostWideString caption;
  if (ownerCaption) {
    WCHAR ownerText[260] = {};
    if (GetWindowTextW(owner, ownerText, 260) <= 0) return 2;
    HostWideStringSetText(caption, ownerText);
  } else {
    GetAppTitle(caption);
  }
  return HostUIMessageBox(text.Text(), flags, caption.Text(), 0, owner);
}

int32_t ShowPluginMessageBox(const WCHAR* text, const WCHAR* caption, UINT flags, HWND owner) {
  if (!g_resourceProvider) return 2;
  if (caption) return HostUIMessageBox(text, flags, caption, 0, owner);
  CHostWideString title;
  GetAppTitle(title);
  return HostUIMessageBox(text, flags, title.Text(), 0, owner);
}

BOOL ConfirmChangeSecurity() {
  CHostWideString label;
  if (!LoadResString(1225, label)) return FALSE;
  if (HostUserPrefsGetInt("RMS", "ShowWarning", 0) == 1) return TRUE;
  CHostWideString text;
  if (!LoadResString(1253, text)) return FALSE;
  HostMessageCheckBox check{1, label.Get(), 0};
  if (HostUIMessageBoxWithCheck(text.Text(), 1, 2, u"", &check, HostAppGetMainWindow()) != 1) return FALSE;
  // Stored only after the box returned 1; any other answer leaves the preference as it was, so the
  // question comes back next time.
  HostUserPrefsSetInt("RMS", "ShowWarning", check.checked ? 1 : 0);
  return TRUE;
}

HWND GetDialogParentWindow() {
  HWND main = HostAppGetMainWindow();
  // A disabled main window usually has a modal dialog open over it, so the thread's active window
  // becomes the parent instead. The disabled main window is still the last resort.
  if (main && IsWindowEnabled(main)) return main;
  HWND active = GetActiveWindow();
  return active ? active : main;
}

std::u16string LoadResText(UINT id) {
  CHostWideString text;
  LoadResString(id, text);
  // A failed load leaves the new string as created, so the result is empty.
  return text.Text() ? std::u16string(text.Text()) : std::u16string();
}
