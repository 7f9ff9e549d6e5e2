// What the mail program's and the system's COM servers share: an object of
// one interface with its reference count, and the class factory a server's
// DllGetClassObject hands out.
#pragma once

#include <atomic>

#include "win32/com.h"

namespace qcom {

template <class Interface, const IID& kIid>
class ComObject : public Interface {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == kIid) {
      this->AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// Makes `Class` objects; `Ready` says whether the server can make one now.
template <class Class, HRESULT (*Ready)()>
class ClassFactory : public ComObject<IClassFactory, IID_IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return E_INVALIDARG;
    if (HRESULT hr = Ready(); FAILED(hr)) return hr;
    auto* object = new Class;
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// A server's DllGetClassObject for its one class.
template <class Factory>
HRESULT GetClassObject(REFCLSID clsid, REFCLSID served, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(clsid == served)) return REGDB_E_CLASSNOTREG;
  auto* factory = new Factory;
  const HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

}  // namespace qcom
