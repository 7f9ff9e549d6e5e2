// The mail program's automation server (its OUTLOOK.EXE, loaded in the
// caller's process): the application, its MAPI namespace, the address
// lists, recipients and address entries over the address book file, and the
// Select Names dialog played by its scripted user.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "com/address_book.h"
#include "com/com_object.h"
#include "com/mail_program.h"
#include "com/outlook.h"
#include "win32/text.h"

using namespace outlook;

namespace {

// Serves the mail program's objects from a snapshot of the address book. The class factory makes
// an Application, whose GetNamespace makes a NameSpace that loads the book once and shares it with
// the recipients and dialogs created from it. A Person keeps a typed name until Resolve copies the
// matching entry, and the address members then answer from that copy. The Select Names dialog
// passes its wells to a script and, on confirmation, rebuilds its People from the result. Objects
// start with one reference, which goes to the caller or to the owning object, and the interface
// members check that the mail program is running before they do their work.
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BA);

// S_OK while the program runs, the failure code otherwise. Being asked on each call, it makes
// objects already handed out start failing as soon as the program stops; as the factory's Ready
// check it also blocks new ones.
HRESULT Gone() { return qcom::IsMailProgramRunning() ? S_OK : kServerUnavailable; }

// Passing the length keeps an empty text a real, zero-length BSTR, so a caller can tell it from
// the null that an unresolved recipient's get_Address gives.
BSTR Text(const std::u16string& text) { return SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size())); }

template <class Interface, const IID& kIid>
using Object = qcom::ComObject<Interface, kIid>;

// Passes the creation reference on to the caller without an AddRef, or drops it, and so deletes
// the new object, when there is nowhere to put it. Callers name T explicitly because the new
// object's class and the interface of `out` differ, which would defeat deduction.
template <class T>
HRESULT Hand(T* object, T** out) {
  if (!out) {
    object->Release();
    return E_POINTER;
  }
  *out = object;
  return S_OK;
}

// Object needs an IID with static storage as its template argument, and QueryInterface on a Folder
// answers to this one besides IUnknown.
constexpr IID kIidFolder = {0x00063006, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Gives the SMTP address of an Exchange user, whose own entry reports the Exchange address
// instead.
class SmtpOwner : public Object<_ExchangeUser, IID__ExchangeUser> {
 public:
  explicit SmtpOwner(std::u16string smtp) : smtp_(std::move(smtp)) {}
  HRESULT get_PrimarySmtpAddress(BSTR* address) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *address = Text(smtp_);
    return S_OK;
  }

 private:
  std::u16string smtp_;
};

class SmtpList : public Object<_ExchangeDistributionList, IID__ExchangeDistributionList> {
 public:
  explicit SmtpList(std::u16string smtp) : smtp_(std::move(smtp)) {}
  HRESULT get_PrimarySmtpAddress(BSTR* address) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *address = Text(smtp_);
    return S_OK;
  }

 private:
  std::u16string smtp_;
};

class Entry : public Object<AddressEntry, IID_AddressEntry> {
 public:
  explicit Entry(qcom::AddressEntry entry) : entry_(std::move(entry)) {}
  HRESULT get_Address(BSTR* address) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *address = Text(entry_.exchangeAddress.empty() ? entry_.smtpAddress : entry_.exchangeAddress);
    return S_OK;
  }
  HRESULT get_Name(BSTR* name) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *name = Text(entry_.displayName);
    return S_OK;
  }
  // Both conditions matter: a group with an Exchange address gives null here and answers through
  // GetExchangeDistributionList, and a user without one gives null from both.
  HRESULT GetExchangeUser(_ExchangeUser** user) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *user = entry_.kind == qcom::EntryKind::kUser && !entry_.exchangeAddress.empty()
                ? new SmtpOwner(entry_.smtpAddress)
                : nullptr;
    return S_OK;
  }
  HRESULT GetExchangeDistributionList(_ExchangeDistributionList** list) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *list = entry_.kind == qcom::EntryKind::kGroup && !entry_.exchangeAddress.empty()
                ? new SmtpList(entry_.smtpAddress)
                : nullptr;
    return S_OK;
  }

 private:
  qcom::AddressEntry entry_;
};

// One recipient: the name as typed, its well, and the matched entry once resolved. A null
// resolved_ is the unresolved state that the getters test.
class Person : public Object<Recipient, IID_Recipient> {
 public:
  Person(std::shared_ptr<const qcom::AddressBook> book, std::u16string name, long type)
      : book_(std::move(book)), name_(std::move(name)), type_(type) {}
  HRESULT get_Type(long* type) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *type = type_;
    return S_OK;
  }
  HRESULT put_Type(long type) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    type_ = type;
    return S_OK;
  }
  HRESULT get_AddressEntry(AddressEntry** entry) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *entry = resolved_ ? new Entry(*resolved_) : nullptr;
    return S_OK;
  }
  HRESULT get_Address(BSTR* address) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    if (!resolved_) {
      *address = nullptr;
    } else {
      *address = Text(resolved_->exchangeAddress.empty() ? resolved_->smtpAddress : resolved_->exchangeAddress);
    }
    return S_OK;
  }
  // The name changes with resolution: "bob" reads back as typed at first, then as the entry's
  // display name.
  HRESULT get_Name(BSTR* name) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *name = Text(resolved_ ? resolved_->displayName : name_);
    return S_OK;
  }
  // An ambiguous or unknown name is no error: the call still returns S_OK and reports
  // VARIANT_FALSE. The entry is copied because the lookup only points at it. `resolved` may be
  // null, which Replace relies on.
  HRESULT Resolve(VARIANT_BOOL* resolved) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    const qcom::LookupResult found = book_->Lookup(name_);
    if (found.resolution == qcom::Resolution::kResolved) resolved_ = std::make_unique<qcom::AddressEntry>(*found.entry);
    if (resolved) *resolved = resolved_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_Resolved(VARIANT_BOOL* resolved) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *resolved = resolved_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  const std::u16string& TypedName() const { return name_; }

 private:
  std::shared_ptr<const qcom::AddressBook> book_;
  std::u16string name_;
  long type_;
  std::unique_ptr<qcom::AddressEntry> resolved_;
};

// Holds one reference to each Person in people_, released in the destructor or when Replace swaps
// the list.
class People : public Object<Recipients, IID_Recipients> {
 public:
  explicit People(std::shared_ptr<const qcom::AddressBook> book) : book_(std::move(book)) {}
  ~People() {
    for (Person* p : people_) p->Release();
  }
  HRESULT Add(BSTR name, Recipient** recipient) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    if (!name || !*name) return E_INVALIDARG;
    // The creation reference belongs to the list and the AddRef below to the caller. Without an
    // out pointer the count goes 1, 2 and back to 1, leaving the list's own.
    auto* person = new Person(book_, name, olTo);
    people_.push_back(person);
    person->AddRef();
    if (recipient) {
      *recipient = person;
    } else {
      person->Release();
    }
    return S_OK;
  }
  HRESULT get_Count(long* count) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *count = static_cast<long>(people_.size());
    return S_OK;
  }
  HRESULT Item(long index, Recipient** recipient) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    // Indexes start at 1: with three people 1 to 3 map to slots 0 to 2, and 0 or 4 is refused.
    if (index < 1 || index > static_cast<long>(people_.size())) return E_INVALIDARG;
    people_[static_cast<size_t>(index - 1)]->AddRef();
    *recipient = people_[static_cast<size_t>(index - 1)];
    return S_OK;
  }
  // The wells as the dialog shows them.
  void Wells(std::vector<std::u16string>* to, std::vector<std::u16string>* cc) const {
    for (Person* p : people_) {
      long type = olTo;
      // Any type other than olCC, including one the caller set itself, lands in the To well.
      p->get_Type(&type);
      (type == olCC ? cc : to)->push_back(p->TypedName());
    }
  }
  // What the user left in the wells, each name resolved as the dialog does on OK.
  void Replace(const std::vector<std::u16string>& to, const std::vector<std::u16string>& cc) {
    // Releasing drops only the list's references, so a Recipient the caller still holds stays
    // alive but is no longer part of this collection.
    for (Person* p : people_) p->Release();
    people_.clear();
    for (const auto* well : {&to, &cc}) {
      for (const auto& name : *well) {
        // The address of the vector being walked tells the wells apart. A name that does not
        // resolve still joins the list, so the caller must check get_Resolved.
        auto* person = new Person(book_, name, well == &to ? olTo : olCC);
        person->Resolve(nullptr);
        people_.push_back(person);
      }
    }
  }

 private:
  std::shared_ptr<const qcom::AddressBook> book_;
  std::vector<Person*> people_;
};

class List : public Object<AddressList, IID_AddressList> {
 public:
  explicit List(std::u16string name) : name_(std::move(name)) {}
  HRESULT get_AddressListType(long* type) override {
    // The comparison is exact, including case; any other name, such as "Contacts", counts as an
    // Outlook address book.
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *type = name_ == u"Global Address List" ? olExchangeGlobalAddressList : olOutlookAddressBook;
    return S_OK;
  }
  HRESULT get_Name(BSTR* name) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *name = Text(name_);
    return S_OK;
  }
  const std::u16string& Name() const { return name_; }

 private:
  std::u16string name_;
};

class Lists : public Object<AddressLists, IID_AddressLists> {
 public:
  explicit Lists(std::vector<std::u16string> names) : names_(std::move(names)) {}
  HRESULT get_Count(long* count) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *count = static_cast<long>(names_.size());
    return S_OK;
  }
  HRESULT Item(long index, AddressList** list) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    if (index < 1 || index > static_cast<long>(names_.size())) return E_INVALIDARG;
    *list = new List(names_[static_cast<size_t>(index - 1)]);
    return S_OK;
  }

 private:
  std::vector<std::u16string> names_;
};

// Keeps one People for its whole life, so a Recipients pointer fetched before Display shows the
// confirmed names afterwards, and may outlive the dialog through its own reference.
class SelectNames : public Object<_SelectNamesDialog, IID__SelectNamesDialog> {
 public:
  explicit SelectNames(std::shared_ptr<const qcom::AddressBook> book) : people_(new People(std::move(book))) {}
  ~SelectNames() { people_->Release(); }
  HRESULT get_Caption(BSTR* caption) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    *caption = Text(u"Select Names");
    return S_OK;
  }
  HRESULT put_InitialAddressList(AddressList* list) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    if (!list) return E_POINTER;
    // Only the name is kept, with no reference to the list. It stays null if get_Name fails, which
    // leaves the initial list empty; SysFreeString accepts null.
    BSTR name = nullptr;
    list->get_Name(&name);
    initialList_ = name ? name : u"";
    SysFreeString(name);
    return S_OK;
  }
  HRESULT put_AllowMultipleSelection(VARIANT_BOOL) override { return Gone(); }
  HRESULT get_Recipients(Recipients** recipients) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    people_->AddRef();
    *recipients = people_;
    return S_OK;
  }
  HRESULT put_NumberOfRecipientSelectors(long count) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    selectors_ = count;
    return S_OK;
  }
  HRESULT put_ToLabel(BSTR label) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    toLabel_ = label ? label : u"";
    return S_OK;
  }
  HRESULT put_CcLabel(BSTR label) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    ccLabel_ = label ? label : u"";
    return S_OK;
  }
  HRESULT Display(VARIANT_BOOL* confirmed) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    qcom::SelectNamesView view;
    view.caption = u"Select Names";
    view.addressList = initialList_;
    view.selectors = selectors_;
    view.toLabel = toLabel_;
    view.ccLabel = ccLabel_;
    people_->Wells(&view.to, &view.cc);
    // The script edits the wells in `view` itself, so the lines around this call copy the people
    // out and back in.
    const bool confirm = qcom::internal::RunSelectNamesScript(view);
    // Cancelling leaves the people as they were. With fewer than two selectors there is no Cc
    // well, so whatever the script left in view.cc is dropped.
    if (confirm) people_->Replace(view.to, selectors_ >= 2 ? view.cc : std::vector<std::u16string>{});
    if (confirmed) *confirmed = confirm ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }

 private:
  People* people_;
  std::u16string initialList_, toLabel_, ccLabel_;
  long selectors_ = 1;
};

class Folder : public Object<MAPIFolder, kIidFolder> {};

class NameSpace : public Object<_NameSpace, IID__NameSpace> {
 public:
  // The file is read here and not again by this object; later edits show only in a namespace made
  // afterwards. Shared ownership lets recipients and dialogs outlive the namespace.
  NameSpace() : book_(std::make_shared<qcom::AddressBook>(qcom::LoadAddressBook())) {}
  HRESULT GetDefaultFolder(long folder, MAPIFolder** result) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    // Contacts is the one folder offered, and the Folder handed out has no members beyond
    // IUnknown.
    if (folder != olFolderContacts) return E_INVALIDARG;
    return Hand<MAPIFolder>(new Folder, result);
  }
  HRESULT get_AddressLists(AddressLists** lists) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    return Hand<AddressLists>(new Lists(book_->AddressLists()), lists);
  }
  HRESULT CreateRecipient(BSTR name, Recipient** recipient) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    if (!name || !*name) return E_INVALIDARG;
    return Hand<Recipient>(new Person(book_, name, olTo), recipient);
  }
  HRESULT GetSelectNamesDialog(_SelectNamesDialog** dialog) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    return Hand<_SelectNamesDialog>(new SelectNames(book_), dialog);
  }
  HRESULT Logoff() override { return Gone(); }

 private:
  std::shared_ptr<const qcom::AddressBook> book_;
};

class Application : public Object<_Application, IID__Application> {
 public:
  HRESULT GetNamespace(BSTR type, _NameSpace** nameSpace) override {
    if (HRESULT hr = Gone(); FAILED(hr)) return hr;
    // The type is matched without regard to case, so "mapi" works too; null or another name is
    // refused. Each accepted call builds a new NameSpace and so rereads the book.
    if (!type || !qw::EqualsNoCase(type, u"MAPI")) return E_INVALIDARG;
    return Hand<_NameSpace>(new NameSpace, nameSpace);
  }
};

using Factory = qcom::ClassFactory<Application, &Gone>;

}  // namespace

// C linkage keeps the exported name undecorated for lookup by name. The factory is handed out even
// while the program is stopped; the failure then comes from CreateInstance.
extern "C" QW_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  return qcom::GetClassObject<Factory>(clsid, CLSID_Application, iid, out);
}
