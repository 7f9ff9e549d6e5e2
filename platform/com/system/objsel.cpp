// The system's "objsel.dll": the directory object picker over the address
// book (the joined domain's users and groups), played by its scripted user.
// The selection is a data object with one DS_SELECTION_LIST in a global
// block, each object's first fetched attribute its "mail" (VT_EMPTY for an
// object without an address).
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "com/address_book.h"
#include "com/com_object.h"
#include "com/mail_program.h"
#include "com/objsel.h"
#include "win32/text.h"

namespace {

template <class Interface, const IID& kIid>
using Object = qcom::ComObject<Interface, kIid>;

// The picked objects, laid out as the list the reader locks: the header and
// its entries, then the attribute values, then the texts.
class Selection : public Object<IDataObject, IID_IDataObject> {
 public:
  explicit Selection(std::vector<qcom::AddressEntry> picked) : picked_(std::move(picked)) {}
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (!format || !medium) return E_INVALIDARG;
    if (format->cfFormat != RegisterClipboardFormatW(CFSTR_DSOP_DS_SELECTION_LIST) ||
        !(format->tymed & TYMED_HGLOBAL))
      return DV_E_FORMATETC;
    const size_t n = picked_.size();
    const size_t head = sizeof(DS_SELECTION_LIST) + (n > 0 ? n - 1 : 0) * sizeof(DS_SELECTION);
    size_t textBytes = 0;
    for (const auto& e : picked_) textBytes += (e.displayName.size() + 1) * sizeof(WCHAR);
    auto* block = static_cast<uint8_t*>(GlobalAlloc(GMEM_ZEROINIT, head + n * sizeof(VARIANT) + textBytes));
    if (!block) return E_OUTOFMEMORY;
    auto* list = reinterpret_cast<DS_SELECTION_LIST*>(block);
    auto* values = reinterpret_cast<VARIANT*>(block + head);
    auto* texts = reinterpret_cast<WCHAR*>(block + head + n * sizeof(VARIANT));
    list->cItems = static_cast<ULONG>(n);
    list->cFetchedAttributes = 1;
    for (size_t i = 0; i < n; ++i) {
      DS_SELECTION& s = list->aDsSelection[i];
      std::memcpy(texts, picked_[i].displayName.c_str(), (picked_[i].displayName.size() + 1) * sizeof(WCHAR));
      s.pwzName = texts;
      s.pwzClass = const_cast<LPWSTR>(picked_[i].kind == qcom::EntryKind::kGroup ? u"group" : u"user");
      texts += picked_[i].displayName.size() + 1;
      s.pvarFetchedAttributes = &values[i];
      if (!picked_[i].smtpAddress.empty()) {
        // Freed with the block's owner: the data object keeps the strings.
        values[i].vt = VT_BSTR;
        values[i].bstrVal = Keep(picked_[i].smtpAddress);
      }
    }
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  ~Selection() override {
    for (BSTR b : kept_) SysFreeString(b);
  }

 private:
  BSTR Keep(const std::u16string& text) {
    kept_.push_back(SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size())));
    return kept_.back();
  }
  std::vector<qcom::AddressEntry> picked_;
  std::vector<BSTR> kept_;
};

class Picker : public Object<IDsObjectPicker, IID_IDsObjectPicker> {
 public:
  HRESULT Initialize(DSOP_INIT_INFO* info) override {
    if (!info || info->cbSize != sizeof(DSOP_INIT_INFO) || info->cDsScopeInfos == 0 || !info->aDsScopeInfos)
      return E_INVALIDARG;
    multiselect_ = (info->flOptions & DSOP_FLAG_MULTISELECT) != 0;
    initialized_ = true;
    return S_OK;
  }
  HRESULT InvokeDialog(HWND, IDataObject** selection) override {
    if (!selection) return E_POINTER;
    *selection = nullptr;
    if (!initialized_) return E_UNEXPECTED;
    const qcom::AddressBook book = qcom::LoadAddressBook();
    qcom::PickerView view;
    for (const auto& entry : book.Entries()) view.offered.push_back(entry.displayName);
    if (!qcom::internal::RunPickerScript(view)) return S_FALSE;
    std::vector<qcom::AddressEntry> picked;
    for (const auto& name : view.picked) {
      const qcom::LookupResult found = book.Lookup(name);
      if (found.entry) picked.push_back(*found.entry);
      if (!multiselect_ && !picked.empty()) break;
    }
    if (picked.empty()) return S_FALSE;
    *selection = new Selection(std::move(picked));
    return S_OK;
  }

 private:
  bool initialized_ = false;
  bool multiselect_ = false;
};


HRESULT Always() { return S_OK; }
using Factory = qcom::ClassFactory<Picker, &Always>;

}  // namespace

extern "C" QW_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  return qcom::GetClassObject<Factory>(clsid, CLSID_DsObjectPicker, iid, out);
}
