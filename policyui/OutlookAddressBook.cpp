/*
 * Drives Outlook through COM automation, to let the user pick recipients and to turn typed names
 * into SMTP addresses. Check turns a failing HRESULT into an AutomationError, which is caught
 * before it can reach a caller, while Ref, Text and Answer free what they hold as the stack
 * unwinds. Picking runs on the calling thread, with a second thread that only looks for the
 * dialog's window and raises it. Resolving feeds a NameCheckQueue, one result per name.
 * Application and name space references passed in are released here, whatever the outcome.
 */
#include "policyui/OutlookAddressBook.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "mfc/afxwin.h"
#include "policyui/NameCheck.h"
#include "shell/Helpers.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "win32/files.h"
#include "win32/registry.h"
#include "win32/text.h"

using namespace outlook;

namespace {

constexpr UINT kStringOutlookError = 1007;
constexpr UINT kErrorIcon = 0x10;
constexpr HRESULT kServerUnavailable = static_cast<HRESULT>(0x800706BA);

// A failing automation call, carrying its HRESULT.
struct AutomationError {
  HRESULT hr;
};

// Success codes other than S_OK pass too, and a call may succeed yet hand back a null object, so
// callers still test the Ref where null has a meaning.
void Check(HRESULT hr) {
  if (FAILED(hr)) throw AutomationError{hr};
}

// Holds one reference; released on every path.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : p_(adopted) {}
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  // Drops the reference held before a call overwrites the pointer, so one Ref can be filled
  // repeatedly without a leak.
  T** Out() {
    Reset();
    return &p_;
  }
  // A null object throws like a failing call, so a chain of calls needs no null test between its
  // steps.
  T* operator->() const {
    if (!p_) throw AutomationError{E_POINTER};
    return p_;
  }
  T* Get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A BSTR for one call, freed after it.
class Text {
 public:
  explicit Text(const std::u16string& text) : b_(SysAllocStringLen(text.c_str(), static_cast<UINT>(text.size()))) {}
  ~Text() { SysFreeString(b_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

// A BSTR a call handed back, taken into a string.
class Answer {
 public:
  // Out does not free an earlier string, so one Answer takes the result of one call.
  ~Answer() { SysFreeString(b_); }
  BSTR* Out() { return &b_; }
  std::u16string Take() const { return b_ ? std::u16string(b_, SysStringLen(b_)) : std::u16string(); }

 private:
  BSTR b_ = nullptr;
};

// Tries the entry as an Exchange user, then as an Exchange distribution list, and takes the plain
// Address when it is neither. Both getters can succeed with null, which means "not of this kind"
// and leads to the next attempt.
std::u16string PrimarySmtpOf(AddressEntry* entry) {
  Ref<_ExchangeUser> user;
  Check(entry->GetExchangeUser(user.Out()));
  Answer address;
  if (user) {
    Check(user->get_PrimarySmtpAddress(address.Out()));
    return address.Take();
  }
  Ref<_ExchangeDistributionList> list;
  Check(entry->GetExchangeDistributionList(list.Out()));
  if (list) {
    Check(list->get_PrimarySmtpAddress(address.Out()));
    return address.Take();
  }
  Check(entry->get_Address(address.Out()));
  return address.Take();
}

// A recipient without an address book entry still has an address of its own, which is used as it
// stands.
std::u16string RecipientAddress(Recipient* recipient) {
  Ref<AddressEntry> entry;
  Check(recipient->get_AddressEntry(entry.Out()));
  if (entry) return PrimarySmtpOf(entry.Get());
  Answer address;
  Check(recipient->get_Address(address.Out()));
  return address.Take();
}

// The separator goes between entries only: "a" and then "b" give "a;b", the form GetSemicolonToken
// splits again.
void AppendEntry(std::u16string& list, const std::u16string& entry) {
  if (!list.empty()) list += u';';
  list += entry;
}

// What Select Names and its raiser thread share: the title to look for and the
// stop flag. Owned by both; the dialog's side joins the thread before leaving.
struct RaiserState {
  std::mutex guard;
  std::u16string title = u"Temp Name";
  std::atomic<int32_t> stop{0};
  std::u16string Title() {
    std::lock_guard lock(guard);
    return title;
  }
};

// Topmost and straight back: the window comes above the others but does not stay pinned there.
// Neither call moves or resizes it.
void Raise(HWND window) {
  ShowWindow(window, SW_SHOW);
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

UINT OutlookDialogRaiserProc(LPVOID parameter) {
  // The parameter is a heap copy of the shared pointer, which this thread now owns. It takes its
  // own share first and then deletes the copy, so the state lives until the thread returns.
  auto state = *static_cast<std::shared_ptr<RaiserState>*>(parameter);
  delete static_cast<std::shared_ptr<RaiserState>*>(parameter);
  while (state->stop.load() == 0) {
    // Polls for a dialog by class and title: first the two fixed titles, then the one set by
    // SetTitle, read afresh each round because it changes while the loop runs. The first window
    // found is raised and ends the thread.
    HWND found = FindWindowW(u"#32770", u"Microsoft Outlook");
    if (!found) found = FindWindowW(u"#32770", u"Microsoft Office Outlook");
    if (state->stop.load() != 0) break;
    if (!found) found = FindWindowW(u"#32770", state->Title().c_str());
    if (found) {
      Raise(found);
      break;
    }
    std::this_thread::yield();
  }
  return 0;
}

// The raiser thread of one Select Names: stopped and joined when it goes.
class Raiser {
 public:
  Raiser() : state_(std::make_shared<RaiserState>()) {}
  ~Raiser() {
    // The flag comes before the wait; a thread that has found no window would otherwise poll on
    // and the join would never end.
    state_->stop = 1;
    if (thread_) {
      WaitForSingleObject(thread_->m_hThread, INFINITE);
      delete thread_;
    }
  }
  void Start() {
    // The copy passes to the thread, which deletes it; it is deleted here only when no thread was
    // created.
    auto* shared = new std::shared_ptr<RaiserState>(state_);
    thread_ = AfxBeginThread(&OutlookDialogRaiserProc, shared, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED, nullptr);
    if (!thread_) {
      delete shared;
      return;
    }
    // Joined before the dialog's side goes, so the object stays until then.
    thread_->m_bAutoDelete = FALSE;
    thread_->ResumeThread();
  }
  void SetTitle(const std::u16string& title) {
    std::lock_guard lock(state_->guard);
    state_->title = title;
  }
  void Stop() { state_->stop = 1; }

 private:
  std::shared_ptr<RaiserState> state_;
  CWinThread* thread_ = nullptr;
};

}  // namespace

// Looks for a mail profile, the registered automation class and the program file, without starting
// Outlook. One profile key with entries is enough, and the keys after it are then not read.
BOOL IsOutlookUsable() {
  std::vector<std::u16string> profiles;
  if (EnumRegistrySubKeys(HKEY_CURRENT_USER,
                          u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles",
                          profiles) == 0 &&
      EnumRegistrySubKeys(HKEY_CURRENT_USER, u"Software\\Microsoft\\Office\\15.0\\Outlook\\Profiles", profiles) == 0 &&
      EnumRegistrySubKeys(HKEY_CURRENT_USER, u"Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles", profiles) == 0)
    return FALSE;
  if (FAILED(CoInitialize(nullptr))) return FALSE;
  CLSID clsid{};
  const HRESULT found = CLSIDFromProgID(u"Outlook.Application", &clsid);
  // Balances the successful CoInitialize before the lookup's result is tested, so a missing class
  // does not leave COM initialised once too often.
  CoUninitialize();
  if (FAILED(found)) return FALSE;
  std::u16string path =
      ReadRegistryString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\OUTLOOK.EXE",
                         u"Path");
  if (path.empty()) return FALSE;
  while (!path.empty() && path.back() == u'\\') path.pop_back();
  // Trailing backslashes are gone by now, so "C:\Office\" and "C:\Office" both give
  // "C:\Office\OUTLOOK.EXE".
  path += u"\\OUTLOOK.EXE";
  WIN32_FIND_DATAW data{};
  HANDLE search = FindFirstFileW(path.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return FALSE;
  FindClose(search);
  return TRUE;
}

_Application* CreateOutlookApplication() {
  if (HostAppGetPrefInt("RMS\\Setting", "DisableOutlookFeature") == 1) return nullptr;
  if (!IsOutlookUsable()) return nullptr;
  // A local server may answer: created for IUnknown, run, then asked.
  IUnknown* unknown = nullptr;
  if (FAILED(CoCreateInstance(CLSID_Application, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown))) ||
      !unknown)
    return nullptr;
  _Application* application = nullptr;
  if (FAILED(OleRun(unknown)) ||
      FAILED(unknown->QueryInterface(IID__Application, reinterpret_cast<void**>(&application))))
    application = nullptr;
  // A successful QueryInterface holds its own reference, so this one is released on success and
  // failure alike.
  unknown->Release();
  return application;
}

HRESULT ShowOutlookSelectNames(_Application* given, int mode, const WCHAR* toLabel, const WCHAR* ccLabel,
                               std::u16string& list1, std::u16string& list2, int* usedOutlook) {
  if (usedOutlook) *usedOutlook = 0;
  // Declared first and so released last, after the name space and the raiser thread are gone.
  Ref<_Application> application(given);
  if (!application) return 1;
  if (usedOutlook) *usedOutlook = 1;
  Raiser raiser;
  HWND main = FindWindowW(u"rctrl_renwnd32", nullptr);
  // With a visible main window it is enough to bring that forward. Otherwise the dialog may open
  // behind other windows, and as Display blocks this thread, another one has to find and raise it.
  if (!main || !IsWindowVisible(main)) {
    raiser.Start();
  } else {
    Raise(main);
  }
  Ref<_NameSpace> nameSpace;
  try {
    Check(application->GetNamespace(Text(u"MAPI"), nameSpace.Out()));
    Ref<MAPIFolder> folder;
    Check(nameSpace->GetDefaultFolder(olFolderContacts, folder.Out()));

    Ref<AddressList> chosen;
    Ref<AddressLists> lists;
    Check(nameSpace->get_AddressLists(lists.Out()));
    long count = 0;
    if (lists) Check(lists->get_Count(&count));
    // Outlook collections count from 1. The global address list is preferred; setting `chosen`
    // ends the loop, and the first list stands in when there is no global one.
    for (long i = 1; i <= count && !chosen; ++i) {
      Ref<AddressList> list;
      Check(lists->Item(i, list.Out()));
      long type = -1;
      Check(list->get_AddressListType(&type));
      if (type == olExchangeGlobalAddressList) Check(lists->Item(i, chosen.Out()));
    }
    if (count >= 1 && !chosen) Check(lists->Item(1, chosen.Out()));

    Ref<_SelectNamesDialog> dialog;
    Check(nameSpace->GetSelectNamesDialog(dialog.Out()));
    Answer captionText;
    Check(dialog->get_Caption(captionText.Out()));
    std::u16string caption = captionText.Take();
    if (chosen) {
      Check(dialog->put_InitialAddressList(chosen.Get()));
      Answer name;
      Check(chosen->get_Name(name.Out()));
      // Builds the title the raiser looks for: the caption "Select Names" with the list "Contacts"
      // gives "Select Names: Contacts". It is handed over before Display, since this thread is
      // busy once the dialog is up.
      caption += u": " + name.Take();
    }
    raiser.SetTitle(caption);
    Check(dialog->put_AllowMultipleSelection(VARIANT_TRUE));
    Ref<Recipients> recipients;
    Check(dialog->get_Recipients(recipients.Out()));
    // Adds each name of a semicolon list as a recipient. The type decides which box of the dialog
    // shows it, and later which list it returns to.
    auto addAll = [&recipients](const std::u16string& list, long type) {
      std::u16string token;
      for (int index = 0; GetSemicolonToken(list.c_str(), index, token); ++index) {
        Ref<Recipient> recipient;
        Check(recipients->Add(Text(token), recipient.Out()));
        Check(recipient->put_Type(type));
      }
    };
    if (mode == 1) {
      Check(dialog->put_NumberOfRecipientSelectors(2));
      Check(dialog->put_ToLabel(Text(toLabel ? toLabel : u"")));
      Check(dialog->put_CcLabel(Text(ccLabel ? ccLabel : u"")));
      addAll(list1, olTo);
      addAll(list2, olCC);
    } else {
      Check(dialog->put_NumberOfRecipientSelectors(1));
      Check(dialog->put_ToLabel(Text(toLabel ? toLabel : u"")));
      addAll(list2, olTo);
    }
    VARIANT_BOOL confirmed = VARIANT_FALSE;
    Check(dialog->Display(&confirmed));
    // A cancel leaves both lists as the caller passed them, because they are cleared only after
    // this point.
    if (!confirmed) {
      nameSpace->Logoff();
      raiser.Stop();
      return 1;
    }
    Ref<Recipients> chosenRecipients;
    Check(dialog->get_Recipients(chosenRecipients.Out()));
    // From here the lists are rebuilt from the dialog, recipients kept from before included. They
    // hold the whole choice only when the function returns 0.
    list1.clear();
    list2.clear();
    long chosenCount = 0;
    Check(chosenRecipients->get_Count(&chosenCount));
    for (long i = 1; i <= chosenCount; ++i) {
      Ref<Recipient> recipient;
      Check(chosenRecipients->Item(i, recipient.Out()));
      const std::u16string address = RecipientAddress(recipient.Get());
      long type = 0;
      Check(recipient->get_Type(&type));
      // Mode 1 sorts by type: To into list 1, Cc into list 2. Otherwise there is one box, and its
      // To recipients go to list 2. Recipients of another type are left out.
      if (mode == 1) {
        if (type == olTo) AppendEntry(list1, address);
        else if (type == olCC) AppendEntry(list2, address);
      } else if (type == olTo) {
        AppendEntry(list2, address);
      }
    }
    nameSpace->Logoff();
    raiser.Stop();
    return 0;
  } catch (const AutomationError& error) {
    // The name space is declared outside the try block so that it can be logged off here; it is
    // null when GetNamespace itself failed.
    if (nameSpace) nameSpace->Logoff();
    raiser.Stop();
    return error.hr;
  }
}

namespace {

// One name; an automation error makes it unresolved, its HRESULT into `*failure`.
bool ResolveOne(_NameSpace* given, std::u16string& name, HRESULT* failure) {
  Ref<_NameSpace> nameSpace(given);
  try {
    Ref<Recipient> recipient;
    Check(nameSpace->CreateRecipient(Text(name), recipient.Out()));
    if (!recipient) return false;
    VARIANT_BOOL resolved = VARIANT_FALSE;
    Check(recipient->Resolve(&resolved));
    Check(recipient->get_Resolved(&resolved));
    if (!resolved) return false;
    Ref<AddressEntry> entry;
    Check(recipient->get_AddressEntry(entry.Out()));
    if (!entry) return false;
    const std::u16string address = PrimarySmtpOf(entry.Get());
    if (address.empty()) return false;
    name = address;
    return true;
  } catch (const AutomationError& error) {
    if (failure) *failure = error.hr;
    return false;
  }
}

}  // namespace

bool ResolveRecipientName(_NameSpace* nameSpace, std::u16string& name) {
  return ResolveOne(nameSpace, name, nullptr);
}

bool ResolveRecipientNames(_Application* given, std::vector<std::u16string>& names, NameCheckQueue& results,
                           HWND owner) {
  Ref<_Application> application(given);
  if (!application) return false;
  if (!results.ClearStaleCancel()) return false;
  try {
    Ref<_NameSpace> nameSpace;
    Check(application->GetNamespace(Text(u"MAPI"), nameSpace.Out()));
    if (!nameSpace) return false;
    while (!names.empty()) {
      // A copy, as ResolveOne may replace it while the entry must stay in `names` until its result
      // is queued.
      std::u16string name = names.front();
      HRESULT failure = S_OK;
      // ResolveOne releases the reference it is given, so each round needs one more; without it
      // the name space would be gone after the first name.
      nameSpace.Get()->AddRef();
      const bool resolved = ResolveOne(nameSpace.Get(), name, &failure);
      // A lost program fails every call: say so once, and stop.
      if (failure == kServerUnavailable) throw AutomationError{failure};
      // Other failures just mark this name unresolved and the loop goes on. If the server is lost
      // at the second of three names, one result is queued and two names remain in `names`.
      results.Append({name, resolved});
      names.erase(names.begin());
    }
    return true;
  } catch (const AutomationError& error) {
    if (error.hr == kServerUnavailable)
      ShowPluginMessageBox(LoadResText(kStringOutlookError).c_str(), nullptr, kErrorIcon, owner);
    return false;
  }
}
