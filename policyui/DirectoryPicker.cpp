/*
 * Asks the user for directory objects and turns the selection into a ';'-separated list of mail
 * addresses. PickDirectoryUsers runs the whole sequence: it creates the picker, has
 * InitDirectoryPicker set scope and filters, shows the dialog, and lets ReadDirectorySelection
 * append to the caller's string. COM is started and ended within that one call.
 */
#include "policyui/DirectoryPicker.h"

#include "shell/HostStrings.h"
#include "win32/text.h"

namespace {

constexpr UINT kStringNoMailAddress = 1134;
constexpr UINT kInformationIcon = 0x40;

}  // namespace

HRESULT InitDirectoryPicker(IDsObjectPicker* picker, const WCHAR* targetComputer) {
  if (!picker) return E_INVALIDARG;
  DSOP_SCOPE_INIT_INFO scope{};
  scope.cbSize = sizeof scope;
  scope.flType = DSOP_SCOPE_TYPE_UPLEVEL_JOINED_DOMAIN | DSOP_SCOPE_TYPE_DOWNLEVEL_JOINED_DOMAIN;
  if (targetComputer) scope.flType |= DSOP_SCOPE_TYPE_TARGET_COMPUTER;
  scope.FilterFlags.Uplevel.flBothModes = DSOP_FILTER_USERS | DSOP_FILTER_UNIVERSAL_GROUPS_DL |
                                          DSOP_FILTER_UNIVERSAL_GROUPS_SE | DSOP_FILTER_GLOBAL_GROUPS_DL |
                                          DSOP_FILTER_GLOBAL_GROUPS_SE | DSOP_FILTER_DOMAIN_LOCAL_GROUPS_DL |
                                          DSOP_FILTER_DOMAIN_LOCAL_GROUPS_SE;
  scope.FilterFlags.flDownlevel = DSOP_DOWNLEVEL_FILTER_USERS;
  // ReadDirectorySelection looks at the first fetched attribute of each object, so "mail" has to
  // stay first here.
  LPCWSTR attributes[] = {u"mail"};
  DSOP_INIT_INFO info{};
  info.cbSize = sizeof info;
  info.pwzTargetComputer = targetComputer;
  info.cDsScopeInfos = 1;
  info.aDsScopeInfos = &scope;
  info.flOptions = DSOP_FLAG_MULTISELECT;
  info.cAttributesToFetch = 1;
  info.apwzAttributeNames = attributes;
  return picker->Initialize(&info);
}

HRESULT ReadDirectorySelection(IDataObject* selection, std::u16string& result) {
  if (!selection) return E_INVALIDARG;
  FORMATETC format{static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CFSTR_DSOP_DS_SELECTION_LIST)), nullptr,
                   DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  const HRESULT hr = selection->GetData(&format, &medium);
  if (FAILED(hr)) return hr;
  auto* list = static_cast<DS_SELECTION_LIST*>(GlobalLock(medium.hGlobal));
  if (!list) {
    ReleaseStgMedium(&medium);
    return E_POINTER;
  }
  for (ULONG i = 0; i < list->cItems; ++i) {
    const DS_SELECTION& picked = list->aDsSelection[i];
    const VARIANT* mail = picked.pvarFetchedAttributes;
    if (!mail) continue;
    if (mail->vt == VT_BSTR) {
      // Text the caller already had in result is kept and separated as well: "a" becomes "a;b".
      if (!result.empty()) result += u';';
      if (mail->bstrVal) result += mail->bstrVal;
    } else if (mail->vt == VT_EMPTY) {
      CHostWideString format;
      LoadResString(kStringNoMailAddress, format);
      const std::u16string text = qw::FormatWide(format.Text() ? format.Text() : u"", picked.pwzName ? picked.pwzName : u"");
      ShowPluginMessageBox(text.c_str(), nullptr, kInformationIcon, nullptr);
      // Leaving the loop instead of returning still unlocks the memory and releases the medium;
      // addresses read so far stay in result.
      break;
    }
  }
  GlobalUnlock(medium.hGlobal);
  ReleaseStgMedium(&medium);
  return hr;
}

HRESULT PickDirectoryUsers(HWND owner, const WCHAR* targetComputer, std::u16string& result) {
  // S_FALSE, given when COM is already started on the thread, passes this test and still needs its
  // CoUninitialize; a failure must not be balanced by one.
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) return hr;
  IDsObjectPicker* picker = nullptr;
  hr = CoCreateInstance(CLSID_DsObjectPicker, nullptr, CLSCTX_INPROC_SERVER, IID_IDsObjectPicker,
                        reinterpret_cast<void**>(&picker));
  if (FAILED(hr) || !picker) {
    CoUninitialize();
    // A null picker with a success code would otherwise be reported as success.
    return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  hr = InitDirectoryPicker(picker, targetComputer);
  if (SUCCEEDED(hr)) {
    IDataObject* selection = nullptr;
    hr = picker->InvokeDialog(owner, &selection);
    // hr keeps the dialog's own result, so S_OK means that the dialog was accepted, not that an
    // address was added.
    if (hr == S_OK && selection) ReadDirectorySelection(selection, result);
    if (selection) selection->Release();
  }
  // The picker has to be released before COM is ended.
  picker->Release();
  CoUninitialize();
  return hr;
}
