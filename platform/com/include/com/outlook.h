// The mail program's automation objects as a program binds them early (the
// interfaces of its type library, only the members the plug-in calls).
// Texts are BSTRs the caller frees with SysFreeString; objects come with a
// reference the caller releases. A failing member returns a negative HRESULT.
#pragma once

#include "win32/com.h"

typedef short VARIANT_BOOL;
#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

namespace outlook {

enum OlDefaultFolders : long { olFolderContacts = 10 };
enum OlAddressListType : long { olExchangeGlobalAddressList = 0, olExchangeContainer = 1, olOutlookAddressBook = 2 };
enum OlMailRecipientType : long { olTo = 1, olCC = 2 };

struct _ExchangeUser : IUnknown {
  virtual HRESULT get_PrimarySmtpAddress(BSTR* address) = 0;
};
struct _ExchangeDistributionList : IUnknown {
  virtual HRESULT get_PrimarySmtpAddress(BSTR* address) = 0;
};
struct AddressEntry : IUnknown {
  // The entry's own address: the Exchange address for an Exchange entry.
  virtual HRESULT get_Address(BSTR* address) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
  // S_OK with null when the entry is no Exchange user (or list).
  virtual HRESULT GetExchangeUser(_ExchangeUser** user) = 0;
  virtual HRESULT GetExchangeDistributionList(_ExchangeDistributionList** list) = 0;
};
struct Recipient : IUnknown {
  virtual HRESULT get_Type(long* type) = 0;
  virtual HRESULT put_Type(long type) = 0;
  // S_OK with null while unresolved.
  virtual HRESULT get_AddressEntry(AddressEntry** entry) = 0;
  virtual HRESULT get_Address(BSTR* address) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT Resolve(VARIANT_BOOL* resolved) = 0;
  virtual HRESULT get_Resolved(VARIANT_BOOL* resolved) = 0;
};
struct Recipients : IUnknown {
  virtual HRESULT Add(BSTR name, Recipient** recipient) = 0;
  virtual HRESULT get_Count(long* count) = 0;
  // From 1.
  virtual HRESULT Item(long index, Recipient** recipient) = 0;
};
struct AddressList : IUnknown {
  virtual HRESULT get_AddressListType(long* type) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
};
struct AddressLists : IUnknown {
  virtual HRESULT get_Count(long* count) = 0;
  virtual HRESULT Item(long index, AddressList** list) = 0;
};
struct _SelectNamesDialog : IUnknown {
  virtual HRESULT get_Caption(BSTR* caption) = 0;
  virtual HRESULT put_InitialAddressList(AddressList* list) = 0;
  virtual HRESULT put_AllowMultipleSelection(VARIANT_BOOL allow) = 0;
  virtual HRESULT get_Recipients(Recipients** recipients) = 0;
  virtual HRESULT put_NumberOfRecipientSelectors(long count) = 0;
  virtual HRESULT put_ToLabel(BSTR label) = 0;
  virtual HRESULT put_CcLabel(BSTR label) = 0;
  // VARIANT_TRUE when the user confirmed.
  virtual HRESULT Display(VARIANT_BOOL* confirmed) = 0;
};
struct MAPIFolder : IUnknown {};
struct _NameSpace : IUnknown {
  virtual HRESULT GetDefaultFolder(long folder, MAPIFolder** result) = 0;
  virtual HRESULT get_AddressLists(AddressLists** lists) = 0;
  virtual HRESULT CreateRecipient(BSTR name, Recipient** recipient) = 0;
  virtual HRESULT GetSelectNamesDialog(_SelectNamesDialog** dialog) = 0;
  virtual HRESULT Logoff() = 0;
};
struct _Application : IUnknown {
  virtual HRESULT GetNamespace(BSTR type, _NameSpace** nameSpace) = 0;
};

inline constexpr CLSID CLSID_Application = {0x0006F03A, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID__Application = {0x00063001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID__NameSpace = {0x00063002, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_AddressLists = {0x00063048, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_AddressList = {0x00063049, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID__SelectNamesDialog = {0x000630C8, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_Recipients = {0x0006303B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_Recipient = {0x00063045, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_AddressEntry = {0x0006304B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID__ExchangeUser = {0x000630C9, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID__ExchangeDistributionList = {0x000630CA, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

}  // namespace outlook
